/*
 * Unit tests for the argument checks of the grounding stage: the word tables, the number and date
 * predicates, entity-phrase extraction, and the passes that judge, drop or reset tool-call
 * arguments against what the user said. Plain predicates are called directly on literal text. The
 * judging functions run inside the grounding harness, where call_pass wraps a lambda that gets
 * each parsed call and an env holding the context, the compacted user text and the parsed tool
 * specs and schemas. Each GroundingCase gives the calls as JSON, the JSON expected after the pass
 * and, where needed, the weak flag the pass should raise.
 */
#include "grounding/checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grounding/grounding.h"
#include "tests/support/grounding_harness.h"

namespace tarvex {
namespace {

// Pins the ends and a few inner entries of the shared word tables, so reordering or trimming one
// shows up here before it quietly changes the checks that scan them.
TEST(Checks, WordTablesAsListed) {
  EXPECT_EQ(category_words.back(), "level");
  EXPECT_EQ(action_values.back(), "lower");
  EXPECT_EQ(quantity_words.front(), "zero");
  EXPECT_EQ(quantity_words.back(), "empty");
  EXPECT_EQ(number_words[2].word, "single");
  EXPECT_EQ(number_words.back().digits, "0.25");
  EXPECT_EQ(entity_key_words.back(), "who");
  EXPECT_EQ(filler_words[12], "i'd");
  EXPECT_EQ(filler_words.back(), "thank");
  EXPECT_EQ(action_words.back(), "on");
}

TEST(Checks, NumberPredicates) {
  struct Row {
    const char* text;
    const char* number;
    bool expected;
  };
  // From these rows: thousands separators are dropped ("1,500" grounds 1500), trailing decimal
  // zeros do not matter ("2.5" grounds "2.50"), "half" grounds 0.5, and digits glued to letters
  // still count ("15b", "a5"). A digit run that is only part of a longer number or decimal does
  // not ("150" for 15, "3.5" for 5). A share matches only with a percent sign or word ("95%" and
  // "95percent" give 0.95, bare "95" does not).
  const Row rows[] = {
      {"about 1,500 people", "1500", true},
      {"it costs 2.5", "2.50", true},
      {"half an hour", "0.5", true},
      {"someone", "1", true},
      {"often", "10", true},
      {"version 1.15", "15", false},
      {"1,2345", "12345", true},
      {"room 15b", "15", true},
      {"a5", "5", true},
      {"15 and 150", "150", true},
      {"150", "15", false},
      {"3.5", "5", false},
      {"set 5.", "5", true},
      {"x", ".0", true},
      {"x", "", true},
      {"nothing here", "7", false},
      {"a 95% chance", "0.95", true},
      {"95percent", "0.950", true},
      {"95 people", "0.95", false},
  };
  // The stream message names the failing row, since one loop carries every row.
  for (const Row& r : rows) EXPECT_EQ(number_grounded_in_text(r.text, r.number), r.expected) << r.text << " / " << r.number;
  EXPECT_EQ(strip_trailing_decimal_zeros("2.50"), "2.5");
  EXPECT_EQ(strip_trailing_decimal_zeros("3.0"), "3");
  EXPECT_EQ(strip_trailing_decimal_zeros("3."), "3");
  // ".0" strips to nothing, which is why the ".0" and "" rows above count as grounded in any text.
  EXPECT_EQ(strip_trailing_decimal_zeros(".0"), "");
  EXPECT_EQ(strip_trailing_decimal_zeros("100"), "100");
  EXPECT_FALSE(find_whole_number("", "abc"));
  // A digit in the first argument is enough ("a3b"), and so is a quantity phrase such as "a few"
  // in the text; "a" alone, as in "set a timer", is not.
  EXPECT_TRUE(mentions_quantity("a3b", "nothing"));
  EXPECT_TRUE(mentions_quantity("x", "a few minutes"));
  EXPECT_FALSE(mentions_quantity("x", "set a timer"));
  EXPECT_TRUE(mentions_date_or_time("LastUpdate"));
  EXPECT_TRUE(mentions_date_or_time("attendees"));
  EXPECT_FALSE(mentions_date_or_time("room"));
}

TEST(Checks, EntityNames) {
  // The key, not the description, decides: "filename" expects a name, "city" does not even though
  // its description says "Name of the city", and "device_id" does with an empty description.
  EXPECT_TRUE(key_expects_entity_name("filename", "Name of the file"));
  EXPECT_FALSE(key_expects_entity_name("city", "Name of the city"));
  EXPECT_TRUE(key_expects_entity_name("device_id", ""));
  EXPECT_FALSE(key_expects_entity_name("level", "brightness"));
  ToolSpec set_light;
  set_light.name = "set_light";
  ToolSpec lights_on;
  lights_on.name = "lights_on";
  // The two calls differ only in the tool: for lights_on, whose name holds "lights", the phrase
  // loses that word and leaves "kitchen".
  EXPECT_EQ(entity_phrase_from_text("could you turn on the kitchen lights", &set_light), "kitchen lights");
  EXPECT_EQ(entity_phrase_from_text("could you turn on the kitchen lights", &lights_on), "kitchen");
  // Two candidate phrases ("bedroom fan", "hall light"), a run of number words or empty text all
  // give no phrase.
  EXPECT_EQ(entity_phrase_from_text("turn off the bedroom fan and the hall light", nullptr), "");
  EXPECT_EQ(entity_phrase_from_text("one two three four five", nullptr), "");
  EXPECT_EQ(entity_phrase_from_text("", nullptr), "");
  ToolSpec with_enum;
  with_enum.name = "play";
  with_enum.params.push_back({"genre", {}});
  with_enum.params.back().spec.enum_values = {"Jazz", "pop"};
  // The enum value "Jazz" matches "jazz" regardless of case and is left out, while "Kitchen radio"
  // keeps the user's capitals.
  EXPECT_EQ(entity_phrase_from_text("play some jazz, Kitchen radio", &with_enum), "Kitchen radio");
}

// One tool whose five string parameters all take enums, so every enum rule below has a key: room
// with a two-word value, state with the on/off toggle, model and kind as category keys, and level
// with digit values.
const char* kLightTools =
    R"([{"name":"set_light","parameters":{"type":"object","properties":{)"
    R"("room":{"type":"string","enum":["living room","bedroom"]},"state":{"type":"string","enum":["on","off"]},)"
    R"("model":{"type":"string","enum":["a1","b2"]},"kind":{"type":"string","enum":["lights","fan"]},)"
    R"("level":{"type":"string","enum":["2","3"]}},"required":["room","state","model","kind","level"]}}])";

// Runs one of three checks, chosen by which (0 enum, 1 free text, 2 number), on an object rebuilt
// from the call's name and arguments, since each check takes a whole call. Only a hit touches the
// weak flag; a clean call leaves it as the harness set it.
test::GroundingTextPass verdict_pass(int which) {
  return test::call_pass([which](GroundingCall& call, const test::GroundingPassEnv& env) {
    JsonValue whole;
    whole.kind = JsonKind::object;
    whole.members.push_back({"name", *call.name});
    whole.members.push_back({"arguments", *call.arguments});
    bool hit = false;
    if (which == 0) hit = enum_value_ungrounded(env.context, whole, env.tool_specs, env.tool_schemas, call.name->text);
    if (which == 1)
      hit = free_text_value_ungrounded(env.compact_text, whole, env.tool_specs, env.tool_schemas, call.name->text);
    if (which == 2)
      hit = number_value_ungrounded(env.compact_text, env.context, whole, env.tool_specs, env.tool_schemas,
                                    call.name->text);
    if (hit) *env.weak = 1;
  });
}

// Each row's call doubles as its expected output because the verdict passes never edit arguments;
// only the weak flag is judged.
std::string light_call(const char* args) {
  return std::string(R"([{"name":"set_light","arguments":)") + args + "}]";
}

TEST(Checks, EnumValueUngrounded) {
  std::vector<test::GroundingCase> rows;
  const auto row = [&](const char* label, const char* user, const char* args, bool weak) {
    rows.push_back({.label = label, .user_text = user, .tools_json = kLightTools, .calls = light_call(args),
                    .expected = light_call(args), .weak = weak});
  };
  row("compact forms", "turn on the Living-Room lights", R"({"room":"living room"})", false);
  row("short value as a whole word", "switch it off please", R"({"state":"off"})", false);
  // "offline" holds "off" only inside a longer word, so the short value counts as unsaid.
  row("short value inside a word", "switch it offline", R"({"state":"off"})", true);
  row("unsupported", "turn on the hall", R"({"room":"bedroom"})", true);
  row("category keys are never judged", "nothing", R"({"model":"b2","kind":"fan"})", false);
  row("two-letter digit values are never judged", "nothing", R"({"level":"2"})", false);
  // "disable" is taken as stating off, while "enable" states the other side, so off becomes weak.
  row("toggle agreement", "please disable it", R"({"state":"off"})", false);
  row("the other side stated", "please enable it", R"({"state":"off"})", true);
  test::expect_grounding_cases(rows, verdict_pass(0));
  // The user's "light" grounds the enum value "lights": a stem at the start of a word is enough,
  // and the case expects no weak flag.
  const std::string stem_tools =
      R"([{"name":"t","parameters":{"type":"object","properties":{"what":{"type":"string","enum":["lights","fans"]}},"required":["what"]}}])";
  test::expect_grounding_cases({{.label = "a stem at a word start",
                                 .user_text = "dim the light",
                                 .tools_json = stem_tools,
                                 .calls = R"([{"name":"t","arguments":{"what":"lights"}}])",
                                 .expected = R"([{"name":"t","arguments":{"what":"lights"}}])"}},
                               verdict_pass(0));
}

// Free-text parameters with descriptions and one default, so description words and the default can
// serve as grounding.
const char* kRoomTools =
    R"([{"name":"clean","parameters":{"type":"object","properties":{)"
    R"("room":{"type":"string","description":"which room"},"name":{"type":"string","description":"what to call it"},)"
    R"("mode":{"type":"string"},"label":{"type":"string","description":"Quick or deep","default":"normal"}},)"
    R"("required":["room","name","mode","label"]}}])";

TEST(Checks, FreeTextValueUngrounded) {
  const auto call = [](const char* args) { return std::string(R"([{"name":"clean","arguments":)") + args + "}]"; };
  std::vector<test::GroundingCase> rows;
  const auto row = [&](const char* label, const char* user, const char* history, const char* args, bool weak) {
    rows.push_back({.label = label, .user_text = user, .tools_json = kRoomTools, .calls = call(args),
                    .expected = call(args), .weak = weak, .history = history});
  };
  row("invented room", "clean up", "", R"({"room":"kitchen"})", true);
  // The history counts as said text and case is ignored: "Kitchen" there grounds "kitchen".
  row("room in the history", "clean up", "the Kitchen is dirty", R"({"room":"kitchen"})", false);
  // The same action word "on" is weak under name but passes under mode, so the key decides.
  row("action value", "clean it", "", R"({"name":"on"})", true);
  row("action key", "clean it", "", R"({"mode":"on"})", false);
  // "quick" appears in the description "Quick or deep", and "Normal" equals the default "normal"
  // apart from case; both pass.
  row("value named by the description", "clean it", "", R"({"label":"quick"})", false);
  row("equal to the default", "clean it", "", R"({"label":"Normal"})", false);
  // Digits or a month name as a room stay weak even though the user said them ("clean 12", "clean
  // may").
  row("digits as a room", "clean 12", "", R"({"room":"12"})", true);
  row("a month as a room", "clean may", "", R"({"room":"May"})", true);
  test::expect_grounding_cases(rows, verdict_pass(1));
}

TEST(Checks, NumberValueUngrounded) {
  const std::string tools =
      R"([{"name":"timer","parameters":{"type":"object","properties":{"minutes":{"type":"integer"},)"
      R"("n":{"type":"integer","default":1}},"required":["minutes","n"]}}])";
  const std::string calls = R"([{"name":"timer","arguments":{"minutes":5}}])";
  // minutes has no default, so its 5 needs grounding: no number said is weak; "a few" or any digit
  // in the context line, here in the date, is enough. n has a default, so the last row's 2 is
  // never judged.
  test::expect_grounding_cases(
      {
          {.label = "no number said", .user_text = "set a timer", .tools_json = tools, .calls = calls,
           .expected = calls, .weak = true},
          {.label = "a quantity word", .user_text = "set a timer for a few minutes", .tools_json = tools,
           .calls = calls, .expected = calls},
          {.label = "a digit in the context", .user_text = "set a timer", .tools_json = tools, .calls = calls,
           .expected = calls, .context_line = "date: 2025-01-01"},
          {.label = "a defaulted parameter is not judged", .user_text = "set a timer", .tools_json = tools,
           .calls = R"([{"name":"timer","arguments":{"n":2}}])",
           .expected = R"([{"name":"timer","arguments":{"n":2}}])"},
      },
      verdict_pass(2));
}

TEST(Checks, DropUngroundedArgs) {
  const std::string tools =
      R"([{"name":"task","parameters":{"type":"object","properties":{"title":{"type":"string"},)"
      R"("due":{"type":"string"},"time":{"type":"string"},"tag":{"type":"string"},"user_id":{"type":"string"},)"
      R"("start_year":{"type":"string"},"label":{"type":"string"},"count":{"type":"integer"}},"required":["title"]}}])";
  // Unlike the verdict passes, this one edits the arguments, so expected differs from calls.
  const test::GroundingTextPass pass = test::call_pass([](GroundingCall& call, const test::GroundingPassEnv& env) {
    drop_ungrounded_args(*call.arguments, env.context, env.compact_text, env.tool_specs, env.tool_schemas,
                         call.name->text);
  });
  // With nothing said, title (required), due and time (date and time values), tag (short), user_id
  // (an id) and start_year stay, while label with the very same text, count with no quantity said,
  // and extra, a key absent from the schema, are removed. In the second case the user said
  // "In-2026", "three" and "Zz Top", so all three stay.
  test::expect_grounding_cases(
      {
          {.label = "keeps dates, times, short values, ids and required ones",
           .user_text = "add a task",
           .tools_json = tools,
           .calls = R"([{"name":"task","arguments":{"title":"Invented","due":"2025-03-14T09:00","time":"7:30",)"
                    R"("tag":"ok","user_id":"u9","start_year":"in 2026","label":"in 2026","count":3,"extra":"zz top"}}])",
           .expected = R"([{"name":"task","arguments":{"title":"Invented","due":"2025-03-14T09:00","time":"7:30",)"
                       R"("tag":"ok","user_id":"u9","start_year":"in 2026"}}])"},
          {.label = "said values stay; a quantity word keeps numbers",
           .user_text = "add three tasks labelled In-2026 for Zz Top",
           .tools_json = tools,
           .calls = R"([{"name":"task","arguments":{"label":"in 2026","count":3,"extra":"zz top"}}])",
           .expected = R"([{"name":"task","arguments":{"label":"in 2026","count":3,"extra":"zz top"}}])"},
          {.label = "a number said with digits",
           .user_text = "add 1,500 tasks",
           .tools_json = tools,
           .calls = R"([{"name":"task","arguments":{"count":1500}}])",
           .expected = R"([{"name":"task","arguments":{"count":1500}}])"},
      },
      pass);
}

// A share from 0 to 1 that the user gave as a percentage is said; the other
// numbers are judged as before.
TEST(Checks, PercentagesThroughThePipeline) {
  // level's default 0.9 is a share from 0 to 1; mean and samples are said in every row's text, so
  // only level is at stake.
  const std::string tools =
      R"([{"name":"interval","description":"Interval of a sample mean","parameters":{"type":"object","properties":{)"
      R"("mean":{"type":"number"},"samples":{"type":"integer"},"level":{"type":"number","default":0.9}},)"
      R"("required":["mean","samples"]}}])";
  // An empty level leaves the argument out, which is the expected call whenever the level is
  // dropped.
  const auto with = [](const char* level) {
    std::string args = R"({"mean":10.5,"samples":30)";
    if (*level) args += std::string(R"(,"level":)") + level;
    return R"([{"name":"interval","arguments":)" + args + "}}]";
  };
  // Each row appends said to a fixed sentence and runs the whole ground_arguments pipeline, not
  // one check.
  const auto row = [&](const char* label, const char* said, const char* level, const char* kept) {
    return test::GroundingCase{.label = label,
                               .user_text = std::string("An interval of mean 10.5 over 30 samples at ") + said,
                               .tools_json = tools,
                               .calls = with(level),
                               .expected = with(kept)};
  };
  // "100%" keeps 1 but the pipeline writes it back as 1.0. "level 95" has no percent sign, "5%" is
  // 0.05 rather than 0.5, and "950%" is 9.5, above one; those three drop level. "7.5 %" with a
  // space and "95.0%" against 0.950 are still matched.
  test::expect_grounding_cases(
      {
          row("95%", "a 95% confidence level", "0.95", "0.95"),
          row("percent", "a 60 percent chance", "0.6", "0.6"),
          row("a percentage with a decimal", "7.5 %", "0.075", "0.075"),
          row("compared as numbers", "95.0% confidence", "0.950", "0.950"),
          row("all of it", "100%", "1", "1.0"),
          row("no percent sign", "level 95", "0.95", ""),
          row("another percentage", "5%", "0.5", ""),
          row("above one is no share", "950%", "9.5", ""),
      },
      ground_arguments);
}

TEST(Checks, ReconcileWithDefaults) {
  const std::string tools =
      R"([{"name":"play_music","parameters":{"type":"object","properties":{)"
      R"("genre":{"type":"string","default":"pop"},"level":{"type":"integer","default":50},)"
      R"("song":{"type":"string","default":"any"},"volume":{"type":"integer","default":7},)"
      R"("speed":{"type":"integer","default":"5"}},"required":["song","volume","speed"]}}])";
  const test::GroundingTextPass pass = test::call_pass([](GroundingCall& call, const test::GroundingPassEnv& env) {
    reconcile_args_with_defaults(*call.arguments, env.context, env.compact_text, env.tool_specs, env.tool_schemas,
                                 call.name->text);
  });
  // genre "Music" is a word of the tool name play_music and becomes the default "pop"; level 50 is
  // optional, unsaid and equal to its default, so it goes. Said, 50 stays. Required song "Jazz"
  // and volume 3 with no quantity said fall back to "any" and 7, but speed keeps 9 because its
  // default is the string "5".
  test::expect_grounding_cases(
      {
          {.label = "a tool-name word becomes the default; a repeated optional default goes",
           .user_text = "play music",
           .tools_json = tools,
           .calls = R"([{"name":"play_music","arguments":{"genre":"Music","level":50}}])",
           .expected = R"([{"name":"play_music","arguments":{"genre":"pop"}}])"},
          {.label = "a said default stays",
           .user_text = "play it at 50",
           .tools_json = tools,
           .calls = R"([{"name":"play_music","arguments":{"level":50}}])",
           .expected = R"([{"name":"play_music","arguments":{"level":50}}])"},
          {.label = "the entity phrase as a required value; a number without a said quantity",
           .user_text = "play the jazz",
           .tools_json = tools,
           .calls = R"([{"name":"play_music","arguments":{"song":"Jazz","volume":3}}])",
           .expected = R"([{"name":"play_music","arguments":{"song":"any","volume":7}}])"},
          {.label = "a string default is not written into a number",
           .user_text = "play the jazz",
           .tools_json = tools,
           .calls = R"([{"name":"play_music","arguments":{"speed":9}}])",
           .expected = R"([{"name":"play_music","arguments":{"speed":9}}])"},
      },
      pass);
}

}  // namespace
}  // namespace tarvex
