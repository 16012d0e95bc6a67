/*
 * Tests the three list-level filters, exclusion phrases, negated calls and reported speech,
 * through the grounding harness, then a few negation helpers directly and a megabyte input. Each
 * filter runs through filter_pass, which turns a true verdict into both flags; the rows therefore
 * show both what a filter removes and when it only flags.
 */
#include "grounding/filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/grounding_harness.h"

namespace tarvex {
namespace {

// The caller's rule: a true verdict raises both flags.
test::GroundingTextPass filter_pass(int which) {
  // which picks a single filter; a value outside 0 to 2 runs none and never flags.
  return test::list_pass([which](JsonValue& calls, const test::GroundingPassEnv& env) {
    bool hit = false;
    if (which == 0) hit = apply_exclusion_phrases(calls, env.context);
    if (which == 1) hit = drop_negated_calls(calls, env.context);
    // Reported speech reads only the context and leaves the calls untouched.
    if (which == 2) hit = detect_reported_speech(env.context);
    if (hit) *env.weak = *env.strong = 1;
  });
}

// Builds a list with one call per room, each carrying the room as its only argument.
std::string lights(std::initializer_list<const char*> rooms, const char* tool = "turn_off_light") {
  std::string s = "[";
  for (const char* r : rooms) {
    // A comma goes in once s holds more than the opening bracket.
    if (s.size() > 1) s += ",";
    s += std::string(R"({"name":")") + tool + R"(","arguments":{"room":")" + r + R"("}})";
  }
  return s + "]";
}

TEST(Filters, Exclusions) {
  // The rows expect an excluded value to be removed case-insensitively; when every call would go,
  // the list is kept and both flags are raised; the phrase must be a whole word, so skipping is
  // not skip; short values such as TV are never compared; a short term matches only by equality,
  // so "a b" spares abbey; the excluded span runs at most four words and ends at a delimiter such
  // as then; and a non-call element like 7 stays.
  test::expect_grounding_cases(
      {
          {.label = "one call excluded",
           .user_text = "turn off all the lights except the kitchen",
           .calls = lights({"kitchen", "hall", "bedroom"}),
           .expected = lights({"hall", "bedroom"}),
           .raw_tools = true},
          {.label = "every call excluded: unchanged, both flags",
           .user_text = "turn off all the lights except the kitchen",
           .calls = lights({"kitchen", "Kitchen"}),
           .expected = lights({"kitchen", "Kitchen"}),
           .weak = true,
           .strong = true,
           .raw_tools = true},
          {.label = "the phrase must stand between spaces",
           .user_text = "play it, skipping the intro",
           .calls = lights({"intro", "outro"}),
           .expected = lights({"intro", "outro"}),
           .raw_tools = true},
          {.label = "skip the intro",
           .user_text = "play it, skip the intro",
           .calls = lights({"intro", "outro"}),
           .expected = lights({"outro"}),
           .raw_tools = true},
          {.label = "short values are never compared",
           .user_text = "turn off everything except the tv",
           .calls = lights({"TV", "hall"}),
           .expected = lights({"TV", "hall"}),
           .raw_tools = true},
          {.label = "a short term matches only by equality",
           .user_text = "all rooms except a b, or hall",
           .calls = lights({"abbey", "hall"}),
           .expected = lights({"abbey", "hall"}),
           .raw_tools = true},
          {.label = "the span ends at a delimiter; four words at most",
           .user_text = "everything but not the living room then the hall",
           .calls = lights({"living room", "hall"}),
           .expected = lights({"hall"}),
           .raw_tools = true},
          {.label = "non-call elements are never affected",
           .user_text = "lights except kitchen",
           .calls = R"([{"name":"turn_off_light","arguments":{"room":"kitchen"}},7])",
           .expected = R"([7])",
           .raw_tools = true},
      },
      filter_pass(0));
}

TEST(Filters, Negations) {
  // A call is dropped when words of its name follow the negation within three words, so set_alarm
  // goes in "never set the alarm" but not with "morning" in between; a negated lone call is kept
  // with both flags; "don't forget" is an idiom, not a negation; a clause naming other argument
  // values spares the call with those values; and a name with no words, such as go_to, is never
  // negated.
  test::expect_grounding_cases(
      {
          {.label = "an idiom is no negation",
           .user_text = "don't forget to turn on the alarm",
           .calls = R"([{"name":"turn_on_alarm","arguments":{}}])",
           .expected = R"([{"name":"turn_on_alarm","arguments":{}}])",
           .raw_tools = true},
          {.label = "negated alone: kept, both flags",
           .user_text = "don't turn on the alarm",
           .calls = R"([{"name":"turn_on_alarm","arguments":{}}])",
           .expected = R"([{"name":"turn_on_alarm","arguments":{}}])",
           .weak = true,
           .strong = true,
           .raw_tools = true},
          {.label = "curly apostrophe",
           .user_text = "Don\xE2\x80\x99t turn on the alarm",
           .calls = R"([{"name":"turn_on_alarm","arguments":{}}])",
           .expected = R"([{"name":"turn_on_alarm","arguments":{}}])",
           .weak = true,
           .strong = true,
           .raw_tools = true},
          {.label = "the third word after the phrase",
           .user_text = "never set the alarm",
           .calls = R"([{"name":"set_alarm","arguments":{}},{"name":"other_thing","arguments":{}}])",
           .expected = R"([{"name":"other_thing","arguments":{}}])",
           .raw_tools = true},
          {.label = "the fourth word is too far",
           .user_text = "never set the morning alarm",
           .calls = R"([{"name":"set_alarm","arguments":{}}])",
           .expected = R"([{"name":"set_alarm","arguments":{}}])",
           .raw_tools = true},
          {.label = "the negated clause speaks of other values",
           .user_text = "don't turn on the kitchen light, turn on the bedroom light",
           .calls = R"([{"name":"turn_on","arguments":{"room":"bedroom"}},{"name":"turn_on","arguments":{"room":"kitchen"}},)"
                    R"({"name":"turn_on","arguments":{"on":true}}])",
           .expected = R"([{"name":"turn_on","arguments":{"room":"bedroom"}}])",
           .raw_tools = true},
          {.label = "a name without words is never negated",
           .user_text = "don't go to it",
           .calls = R"([{"name":"go_to","arguments":{}}])",
           .expected = R"([{"name":"go_to","arguments":{}}])",
           .raw_tools = true},
      },
      filter_pass(1));
  // The position points just past "never ", so the idiom is read from there.
  EXPECT_TRUE(is_negation_idiom("never mind", 6));
  EXPECT_FALSE(is_negation_idiom("never min", 6));
  // A position past the end of the text gives false.
  EXPECT_FALSE(is_negation_idiom("x", 5));
  // The call's room is kitchen, so a clause naming kitchen is about this call and not about other
  // values.
  const JsonValue call = parse_json_document(R"({"name":"turn_on","arguments":{"room":"kitchen"}})");
  EXPECT_FALSE(negation_is_about_other_values("turn on the kitchen, and more", 0, call));
  // With hall in place of kitchen the clause counts as speaking of other values, but only when
  // words follow the comma; the dots-only and no-comma rows below give false.
  EXPECT_TRUE(negation_is_about_other_values("turn on the hall, and more", 0, call));
  EXPECT_FALSE(negation_is_about_other_values("turn on the hall, ...", 0, call));
  EXPECT_FALSE(negation_is_about_other_values("turn on the hall", 0, call));
}

TEST(Filters, ReportedSpeech) {
  struct Row {
    const char* text;
    bool expected;
  };
  // The rows expect true when a reporting verb, matched even inside "unsaid" and in any case, is
  // followed soon enough by a quote, a curly quote or an apostrophe; a quote too far after "said",
  // no reporting verb, or only two stray high bytes gives false.
  const Row rows[] = {
      {"he said 'call mom'", true},
      {"he said he's late", true},
      {"she texted \xE2\x80\x9C" "call me\xE2\x80\x9D", true},
      {"he said that we should all meet up at some point later today 'ok'", false},
      {"the unsaid \"thing\"", true},
      {"call mom", false},
      {"she TOLD ME \"hi\"", true},
      {"said \xE2\x80", false},
  };
  for (const Row& r : rows) {
    // A fresh context per row, with only the user text set.
    GroundingContext c;
    c.user_text = r.text;
    EXPECT_EQ(detect_reported_speech(c), r.expected) << r.text;
  }
}

// Nothing here times the calls; a walk that grew faster than the input would show only as a slow
// run.
TEST(Filters, LongTextsStayLinear) {
  std::string text;
  while (text.size() < (1u << 20)) text += "don't turn on except the lamp ";
  GroundingContext c;
  c.user_text = text;
  JsonValue calls = parse_json_document(lights({"lamp", "hall"}, "turn_on"));
  // False though the lamp call is removed: the exclusions row earlier returns true only when every
  // call would go.
  EXPECT_FALSE(apply_exclusion_phrases(calls, c));
  EXPECT_EQ(calls.items.size(), 1u);
  // True for the one call left, which the repeated "don't turn on" negates.
  EXPECT_TRUE(drop_negated_calls(calls, c));
  EXPECT_FALSE(detect_reported_speech(c));
}

}  // namespace
}  // namespace tarvex
