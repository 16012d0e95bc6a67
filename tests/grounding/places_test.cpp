/*
 * Tests place grounding: the word tables, deciding from key, description and tool text whether a
 * parameter holds a location, and ground_location_arg, which stretches a model-given place to the
 * matching span of the user's text. Further tests cover the span helpers over a tokenised
 * PlaceText, phrase normalisation, and the merging of one place split across calls. Merging is
 * checked alone through list_pass and through the full ground_arguments pipeline. The last test
 * grows the user text past a megabyte and checks that matching still finds a late span.
 */
#include "grounding/places.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/json.h"
#include "grounding/grounding.h"
#include "tests/support/grounding_harness.h"

namespace tarvex {
namespace {

// Builds a member whose value is a string of default content, so is_location_param is judged on
// the key, description and tool text alone.
JsonMember key(const char* k) {
  JsonMember m;
  m.key = k;
  m.value.kind = JsonKind::string;
  return m;
}

// Pins table ends and the third rewrite, so a reorder or an added entry at either end fails here.
// Each rewrite pattern and replacement is padded by spaces on both sides, so a substitution on a
// space-padded phrase swaps whole words and leaves neighbours separated.
TEST(Places, WordTablesAsListed) {
  EXPECT_EQ(merge_filler_words.front(), "in");
  EXPECT_EQ(merge_filler_words.back(), "s");
  EXPECT_EQ(span_skip_words.back(), "that");
  EXPECT_EQ(place_stop_words.back(), "maps");
  EXPECT_EQ(street_words.back(), "avenida");
  EXPECT_EQ(connector_words.back(), "apt");
  EXPECT_EQ(trailing_filler_words.back(), "or");
  EXPECT_EQ(venue_nouns.front(), "bakery");
  EXPECT_EQ(venue_nouns.back(), "deli");
  EXPECT_EQ(place_rewrites[2].replacement, " at ");
  for (const auto& rw : place_rewrites) {
    EXPECT_TRUE(rw.pattern.starts_with(" ") && rw.pattern.ends_with(" ")) << rw.pattern;
    EXPECT_TRUE(rw.replacement.starts_with(" ") && rw.replacement.ends_with(" "));
  }
}

// Rows show a location-like key is not enough alone ("pickup_location" with an empty description
// is false), yet "Location" and "where" pass bare. Id, email and website keys never pass; "query"
// passes only when the tool text speaks of a map or the description of an address. A "note" passes
// only for a venue's email address, not a guest's or a plain e-mail address.
TEST(Places, LocationParamByKeyAndDescription) {
  struct Row {
    const char* key;
    const char* description;
    const char* tool;
    bool expected;
  };
  const Row rows[] = {
      {"pickup_location", "", "ride", false},
      {"pickup_location", "Where to pick the rider up: an address", "ride", true},
      {"location_id", "the location", "t", false},
      {"placeId", "the place", "t", false},
      {"valid", "a venue", "t", false},
      {"email_address", "the address of the venue", "t", false},
      {"website", "venue site", "t", false},
      {"query", "search text", "web_search search the web", false},
      {"query", "search text", "find_on_map shows places on a map", true},
      {"query", "an address to look up", "search", true},
      {"Location", "", "t", true},
      {"where", "", "t", true},
      {"note", "the email address of the venue", "t", true},
      {"note", "the email address of the guest", "t", false},
      {"note", "the e-mail address", "t", false},
  };
  for (const Row& r : rows) {
    // The tool argument is free text, so rows may pass a name followed by its description.
    EXPECT_EQ(is_location_param(key(r.key), r.description, r.tool), r.expected) << r.key << " / " << r.description;
  }
}

// The result keeps the user's casing and may fill a missing inner word ("Café Flore" to "Café de
// Flore") but not reorder words. It stretches across "in Oakland, CA" or "near 5th Avenue", yet
// stops at a sentence end, "and then", a clock time or a bare number. Quotes let a trailing noun
// ("club") join; "which is at" is dropped, "which is located at" ends the span. After commas a
// year is taken but a loose trailing number is not. An empty value or empty text returns the value
// as given.
TEST(Places, GroundLocationArg) {
  struct Row {
    const char* value;
    const char* user;
    const char* expected;
  };
  const Row rows[] = {
      {"Blue Bottle", "meet me at Blue Bottle Coffee", "Blue Bottle"},
      {"Blue Bottle", "meet at Blue Bottle in Oakland, CA", "Blue Bottle in Oakland, CA"},
      {"Café de Flore", "lunch at café de flore tomorrow", "café de flore"},
      {"Café Flore", "coffee at Café de Flore", "Café de Flore"},
      {"Flore Café", "coffee at Café de Flore", "Flore Café"},  // words out of order: unchanged
      {"Blue Bottle", "meet at Blue Bottle. In Oakland, CA", "Blue Bottle"},
      {"Blue Bottle", "meet at Blue Bottle and then Oakland", "Blue Bottle"},
      {"Blue Bottle", "meet at Blue Bottle at 7pm", "Blue Bottle"},
      {"Joe's", "dinner at Joe's near 5th Avenue tonight", "Joe's near 5th Avenue"},
      {"Joe's", "dinner at Joe's near Grand Central Station", "Joe's"},
      {"Joe's", "dinner at Joe's near Grand, Central", "Joe's near Grand, Central"},
      {"Joe's", "dinner at Joe's near Oakland", "Joe's near Oakland"},
      {"Joe's", "dinner at Joe's near 5", "Joe's"},
      {"Blue Note", "see \"Blue Note\" club tonight", "Blue Note club"},
      {"Blue Note", "see Blue Note club tonight", "Blue Note"},
      {"Blue Note", "go to Blue Note which is at Main St", "Blue Note Main St"},
      {"Blue Note", "go to Blue Note which is located at Main St", "Blue Note"},
      {"Paris", "fly to Paris, France, 2024", "Paris, France, 2024"},  // the comma rule takes a year
      {"Paris", "fly to Paris, France 2024 maybe", "Paris, France"},
      {"Paris", "fly to Paris, may", "Paris"},
      {"", "fly to Paris", ""},
      {"Paris", "", "Paris"},
  };
  for (const Row& r : rows) {
    GroundingContext c;
    c.user_text = r.user;
    // Each row gets a fresh context, so no state carries between rows.
    EXPECT_EQ(ground_location_arg(r.value, c), r.expected) << r.value << " / " << r.user;
  }
}

// The earlier "the museum of art" is not a full match, so the span is taken from the later,
// complete occurrence.
TEST(Places, ValueWithSkipWordsAnchorsOnTheFirstFullMatch) {
  GroundingContext c;
  c.user_text = "the museum of art is shut, go to the museum of modern art instead";
  EXPECT_EQ(ground_location_arg("museum of modern art", c), "museum of modern art");
  // A skip word of the value must itself occur before the next other word.
  c.user_text = "museum modern art";
  // Here "of" is missing from the text, and the value is returned as given, not shortened to the
  // words that were found.
  EXPECT_EQ(ground_location_arg("museum of modern art", c), "museum of modern art");
  c.user_text = "museum the of modern art";
  // A stray "the" between matched words is kept, because the output is the user's span, not the
  // value.
  EXPECT_EQ(ground_location_arg("museum of modern art", c), "museum the of modern art");
}

// place_ends_after(t, i) asks whether a place can end after token i: a semicolon in the gap, a
// following stop word such as "map" or a following "on the map" ends it, as does the last token.
TEST(Places, SpanHelpers) {
  const PlaceText t = make_place_text("at Main St, Springfield; near the map on the map");
  // tokens: at Main St Springfield near the map on the map
  EXPECT_FALSE(place_ends_after(t, 0));
  EXPECT_TRUE(place_ends_after(t, 3));  // ';' in the gap
  EXPECT_TRUE(place_ends_after(t, 5));  // next is "map"
  EXPECT_TRUE(place_ends_after(t, 6));  // "on the map" follows
  EXPECT_TRUE(place_ends_after(t, t.tokens.size() - 1));
  bool street = false;
  bool comma = false;
  std::uint32_t count = 0;
  // From index 0 the span runs to "Springfield", index 3, and the flags report the street word
  // "St" and the comma crossed; count is 3.
  EXPECT_EQ(extend_place_span(t, 0, street, comma, count), 3u);
  EXPECT_TRUE(street);
  EXPECT_TRUE(comma);
  EXPECT_EQ(count, 3u);

  const PlaceText u = make_place_text("at the Plaza of Spain");
  // Only count is checked after this call; street and comma keep whatever this call leaves, since
  // they are not reset first.
  EXPECT_EQ(extend_place_span(u, 0, street, comma, count), 0u);  // a connector cannot come first
  EXPECT_EQ(count, 0u);

  struct Row {
    const char* token;
    bool expected;
  };
  // Years count only from 1999 to 2030 in these rows (2100 and "199" fail), clock tokens need a
  // digit with am or pm in any case or a colon, and a suffix after am or pm ("7pmish") still
  // counts while "123pm" does not.
  const Row rows[] = {{"1999", true}, {"2030", true}, {"2100", false}, {"7pm", true}, {"10am", true},
                      {"7pmish", true}, {"123pm", false}, {"7:30", true}, {"7", false}, {"pm", false},
                      {"10AM", true}, {"199", false}};
  for (const Row& r : rows) EXPECT_EQ(is_year_or_clock_token(r.token), r.expected) << r.token;
}

// Rows show curly quotes are removed, "which is located at" and ", on the map" vanish, and "IS
// LOCATED AT" becomes "at" regardless of case. A trailing "in the" or "which is near" is cut, but
// a lone trailing "The" stays. "at the map" is kept whole, and only punctuation yields an empty
// phrase.
TEST(Places, NormalizeLocationPhrase) {
  struct Row {
    const char* phrase;
    const char* expected;
  };
  const Row rows[] = {
      {"the \xE2\x80\x9C" "Blue Note\xE2\x80\x9D club which is located at Main St, on the map", "the Blue Note club Main St"},
      {"Joe's Diner", "Joe's Diner"},
      {"'Joe' s", "Joe s"},
      {"Cafe which is near", "Cafe"},
      {"Cafe IS LOCATED AT Main", "Cafe at Main"},
      {"Cafe located located at Main", "Cafe Main"},
      {"Cafe in the", "Cafe"},
      {"Cafe The", "Cafe The"},
      {"on the map", ""},
      {"at the map", "at the map"},
      {"", ""},
      {" ,.;", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(normalize_location_phrase(r.phrase), r.expected) << r.phrase;
}

// find_place's location has a description and its note has none; the tool description mentions a
// map, which the query rows above show can count.
const char* kPlaceTools =
    R"([{"name":"find_place","description":"Find a place on the map","parameters":{"type":"object",)"
    R"("properties":{"location":{"type":"string","description":"the place"},"note":{"type":"string"}}}}])";

// list_pass hands the whole calls array, since merging removes calls rather than editing one.
TEST(Places, MergeSplitPlaceCalls) {
  const test::GroundingTextPass pass = test::list_pass([](JsonValue& calls, const test::GroundingPassEnv& env) {
    merge_split_place_calls(calls, env.context.user_text, env.tool_specs, env.tool_schemas);
  });
  const std::string two =
      R"([{"name":"find_place","arguments":{"location":"Union Square"}},)"
      R"({"name":"find_place","arguments":{"location":"San Francisco"}}])";
  // Cases: a merge happens only when the gap holds filler words, the pieces appear in order
  // without overlap, the key is a place key, and the gap stays short. The merged value uses the
  // user's casing, as "san francisco" shows, and three pieces fold into one.
  test::expect_grounding_cases(
      {
          {.label = "halves joined by fillers",
           .user_text = "go to Union Square in San Francisco",
           .tools_json = kPlaceTools,
           .calls = two,
           .expected = R"([{"name":"find_place","arguments":{"location":"Union Square in San Francisco"}}])"},
          {.label = "a non-filler word between them",
           .user_text = "Union Square and then San Francisco",
           .tools_json = kPlaceTools,
           .calls = two,
           .expected = R"([{"name":"find_place","arguments":{"location":"Union Square"}},)"
                       R"({"name":"find_place","arguments":{"location":"San Francisco"}}])"},
          {.label = "three pieces",
           .user_text = "meet at Pier 39 in San Francisco in California",
           .tools_json = kPlaceTools,
           .calls = R"([{"name":"find_place","arguments":{"location":"Pier 39"}},)"
                    R"({"name":"find_place","arguments":{"location":"san francisco"}},)"
                    R"({"name":"find_place","arguments":{"location":"California"}}])",
           .expected =
               R"([{"name":"find_place","arguments":{"location":"Pier 39 in San Francisco in California"}}])"},
          {.label = "overlapping occurrences are not merged",
           .user_text = "meet at union square square",
           .tools_json = kPlaceTools,
           .calls = R"([{"name":"find_place","arguments":{"location":"union square"}},)"
                    R"({"name":"find_place","arguments":{"location":"square"}}])",
           .expected = R"([{"name":"find_place","arguments":{"location":"union square"}},)"
                       R"({"name":"find_place","arguments":{"location":"square"}}])"},
          {.label = "second half before the first",
           .user_text = "San Francisco, at Union Square",
           .tools_json = kPlaceTools,
           .calls = two,
           .expected = R"([{"name":"find_place","arguments":{"location":"Union Square"}},)"
                       R"({"name":"find_place","arguments":{"location":"San Francisco"}}])"},
          {.label = "not a place key",
           .user_text = "note Union Square in San Francisco",
           .tools_json = kPlaceTools,
           .calls = R"([{"name":"find_place","arguments":{"note":"Union Square"}},)"
                    R"({"name":"find_place","arguments":{"note":"San Francisco"}}])",
           .expected = R"([{"name":"find_place","arguments":{"note":"Union Square"}},)"
                       R"({"name":"find_place","arguments":{"note":"San Francisco"}}])"},
          {.label = "a gap of 25 bytes or more",
           .user_text = "Union Square in the in the in the in the at San Francisco",
           .tools_json = kPlaceTools,
           .calls = two,
           .expected = R"([{"name":"find_place","arguments":{"location":"Union Square"}},)"
                       R"({"name":"find_place","arguments":{"location":"San Francisco"}}])"},
      },
      pass);
}

// Two places joined by "and" or "or" are two calls; the two halves of one
// place still become one.
TEST(Places, PlacesAskedForApartThroughThePipeline) {
  // The location parameter is required, so the full pipeline cannot drop it from any call.
  const std::string tools =
      R"([{"name":"get_current_time","description":"The time at a place","parameters":{"type":"object",)"
      R"("properties":{"location":{"type":"string","description":"the city"}},"required":["location"]}}])";
  // Builds one call for an empty second name and two calls otherwise, so "expected" can state that
  // a merge removed the second call.
  const auto calls = [](const char* a, const char* b) {
    std::string out = std::string(R"([{"name":"get_current_time","arguments":{"location":")") + a + R"("}})";
    if (*b) out += std::string(R"(,{"name":"get_current_time","arguments":{"location":")") + b + R"("}})";
    return out + "]";
  };
  // Passing ground_arguments runs every pass, so "and", "or" and quoted cities must survive the
  // merge and stay two calls.
  test::expect_grounding_cases(
      {
          {.label = "and",
           .user_text = "What is the current time in Beijing and Tokyo right now?",
           .tools_json = tools,
           .calls = calls("Beijing", "Tokyo"),
           .expected = calls("Beijing", "Tokyo")},
          {.label = "quoted, with and",
           .user_text = "get current time in 'Los Angeles' and 'London'",
           .tools_json = tools,
           .calls = calls("Los Angeles", "London"),
           .expected = calls("Los Angeles", "London")},
          {.label = "or",
           .user_text = "Is it later in Beijing or Tokyo?",
           .tools_json = tools,
           .calls = calls("Beijing", "Tokyo"),
           .expected = calls("Beijing", "Tokyo")},
          {.label = "two halves of one place",
           .user_text = "What time is it at Union Square in San Francisco?",
           .tools_json = tools,
           .calls = calls("Union Square", "San Francisco"),
           .expected = calls("Union Square in San Francisco", "")},
      },
      ground_arguments);
}

TEST(Places, MegabyteUserTextStaysUsable) {
  std::string text;
  while (text.size() < (1u << 20)) text += "the union union the the square at ";
  text += "Union Station, Denver";
  GroundingContext c;
  c.user_text = text;
  // The late span is found and stretched across its comma to "Denver".
  EXPECT_EQ(ground_location_arg("Union Station", c), "Union Station, Denver");
  // "x" never occurs after these words, so the value is returned unchanged rather than matched in
  // part.
  EXPECT_EQ(ground_location_arg("the union square the x", c), "the union square the x");
}

}  // namespace
}  // namespace tarvex
