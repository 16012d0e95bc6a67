/*
 * Tests route grounding: flagging or dropping calls whose origin and destination match, the
 * phrase_after and title_start_ok helpers over whitespace-split words, and filling pickup and
 * drop-off parameters from phrases such as "from … to" and "pick us up at". A last test checks
 * set_string_argument_unless_grounded against a compact text directly. The call cases run through
 * the harness's call_pass, which hands each call's arguments, name and an env holding the context,
 * compact text, tool specs, schemas and an optional weak flag.
 */
#include "grounding/routes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grounding/text_utils.h"
#include "schema/json.h"
#include "tests/support/grounding_harness.h"

namespace tarvex {
namespace {

// plan_trip leaves origin optional while plan_strict requires it, so one case can drop the key and
// the other must keep it and flag the call.
const char* kTripTools =
    R"([{"name":"plan_trip","parameters":{"type":"object","properties":{"origin":{"type":"string"},)"
    R"("destination":{"type":"string"},"from":{"type":"string"},"to":{"type":"string"}}}},)"
    R"({"name":"plan_strict","parameters":{"type":"object","properties":{"origin":{"type":"string"},)"
    R"("destination":{"type":"string"}},"required":["origin"]}}])";

TEST(Routes, SameOriginAndDestination) {
  const test::GroundingTextPass pass = test::call_pass([](GroundingCall& call, const test::GroundingPassEnv& env) {
    // The flag is set only when the check returns true and the harness gave a flag pointer; a
    // case's ".weak" states whether it should be raised.
    if (check_same_origin_destination(*call.arguments, env.tool_specs, call.name->text) && env.weak) *env.weak = 1;
  });
  // Comparison trims whitespace and ignores case (" Home\t" equals "home"). Only the first
  // origin-kind key ("from") and first destination-kind key ("to") compare, so "Oslo" against
  // "Rome" changes nothing. Blank strings and numbers never match, and blank user text does not
  // stop the flag.
  test::expect_grounding_cases(
      {
          {.label = "optional origin removed",
           .user_text = "go home",
           .tools_json = kTripTools,
           .calls = R"([{"name":"plan_trip","arguments":{"origin":" Home\t","destination":"home"}}])",
           .expected = R"([{"name":"plan_trip","arguments":{"destination":"home"}}])"},
          {.label = "required origin raises the weak flag",
           .user_text = "go home",
           .tools_json = kTripTools,
           .calls = R"([{"name":"plan_strict","arguments":{"origin":"Home","destination":"home"}}])",
           .expected = R"([{"name":"plan_strict","arguments":{"origin":"Home","destination":"home"}}])",
           .weak = true},
          {.label = "only the first keys of each kind compare",
           .user_text = "x",
           .tools_json = kTripTools,
           .calls = R"([{"name":"plan_trip","arguments":{"from":"Oslo","origin":"Rome","to":"Rome"}}])",
           .expected = R"([{"name":"plan_trip","arguments":{"from":"Oslo","origin":"Rome","to":"Rome"}}])"},
          {.label = "empty forms and non-strings stay",
           .user_text = "x",
           .tools_json = kTripTools,
           .calls = R"([{"name":"plan_trip","arguments":{"origin":" ","destination":" "}},)"
                    R"({"name":"plan_trip","arguments":{"origin":1,"destination":1}}])",
           .expected = R"([{"name":"plan_trip","arguments":{"origin":" ","destination":" "}},)"
                       R"({"name":"plan_trip","arguments":{"origin":1,"destination":1}}])"},
          {.label = "blank user text still raises",
           .user_text = " ",
           .tools_json = kTripTools,
           .calls = R"([{"name":"plan_strict","arguments":{"origin":"a","destination":"A"}}])",
           .expected = R"([{"name":"plan_strict","arguments":{"origin":"a","destination":"A"}}])",
           .weak = true},
      },
      pass);
}

TEST(Routes, PhraseAfterAndTitleStart) {
  // The words are from, the, airport, to, Union, Square, please, now.
  const std::vector<std::string> w = split_on_whitespace("from the airport to Union Square please now");
  // The phrase starts at the given index, skips leading articles, and stops before "to" and
  // "please", so index 1 ("the") gives "airport".
  EXPECT_EQ(phrase_after(w, 1), "airport");
  EXPECT_EQ(phrase_after(w, 4), "Union Square");
  EXPECT_EQ(phrase_after(w, 99), "");
  // A comma ends the phrase: on an article nothing is left, on "Hilton," the word is kept without
  // the comma.
  EXPECT_EQ(phrase_after(split_on_whitespace("the, Hilton"), 0), "");
  EXPECT_EQ(phrase_after(split_on_whitespace("the Hilton, Downtown"), 0), "Hilton");
  // At most five words are taken, so "six" is dropped.
  EXPECT_EQ(phrase_after(split_on_whitespace("one two three four five six"), 0), "one two three four five");
  EXPECT_EQ(phrase_after(split_on_whitespace("a an the Ritz"), 0), "Ritz");
  // Empty text, a phrase opening with "see", and clock times fail; a leading ordinal like "5th"
  // and a capitalised name pass.
  EXPECT_FALSE(title_start_ok(""));
  EXPECT_FALSE(title_start_ok("see the show"));
  EXPECT_FALSE(title_start_ok("5pm"));
  EXPECT_FALSE(title_start_ok("10:30"));
  EXPECT_TRUE(title_start_ok("5th Avenue"));
  EXPECT_TRUE(title_start_ok("Amsterdam"));
}

// book_ride has free string pickup and drop-off keys; book_fixed's pickup is an enum and its
// destination a number, so it has no free string slot to fill.
const char* kRideTools =
    R"([{"name":"book_ride","parameters":{"type":"object","properties":{"pickup_location":{"type":"string"},)"
    R"("dropoff_location":{"type":"string"},"seats":{"type":"integer"}}}},)"
    R"({"name":"book_fixed","parameters":{"type":"object","properties":{)"
    R"("pickup":{"type":"string","enum":["airport","hotel"]},"destination":{"type":"number"}}}}])";

TEST(Routes, PickupAndDropoff) {
  // The lambda gives the extractor the compact text, which lets a value like "central-station"
  // count as said.
  const test::GroundingTextPass pass = test::call_pass([](GroundingCall& call, const test::GroundingPassEnv& env) {
    extract_pickup_dropoff_args(*call.arguments, env.context, env.compact_text, env.tool_specs, env.tool_schemas,
                                call.name->text);
  });
  // New keys are appended after existing ones, as "seats" first shows. A time after "at" or a verb
  // after "to" is no place. A said value stays while an unsaid one is replaced by the latest
  // drop-off phrase. Equal pickup and drop-off phrases, short ones like "NY" and numeric ones like
  // "42" set nothing.
  test::expect_grounding_cases(
      {
          {.label = "from and to",
           .user_text = "get me a ride from the airport to Union Square please",
           .tools_json = kRideTools,
           .calls = R"([{"name":"book_ride","arguments":{"seats":2}}])",
           .expected = R"([{"name":"book_ride","arguments":{"seats":2,"pickup_location":"airport",)"
                       R"("dropoff_location":"Union Square"}}])"},
          {.label = "pick up at a time is no place",
           .user_text = "pick me up at 5pm",
           .tools_json = kRideTools,
           .calls = R"([{"name":"book_ride","arguments":{}}])",
           .expected = R"([{"name":"book_ride","arguments":{}}])"},
          {.label = "pick us up at, the comma ends the phrase",
           .user_text = "pick us up at the Hilton, Downtown",
           .tools_json = kRideTools,
           .calls = R"([{"name":"book_ride","arguments":{}}])",
           .expected = R"([{"name":"book_ride","arguments":{"pickup_location":"Hilton"}}])"},
          {.label = "a leading verb after to",
           .user_text = "take me to see the show",
           .tools_json = kRideTools,
           .calls = R"([{"name":"book_ride","arguments":{}}])",
           .expected = R"([{"name":"book_ride","arguments":{}}])"},
          {.label = "a grounded value is kept; a later drop-off replaces an earlier one",
           .user_text = "ride from Central Station to the mall, no, drop me off at Pier 39",
           .tools_json = kRideTools,
           .calls = R"([{"name":"book_ride","arguments":{"pickup_location":"central-station","dropoff_location":"Airport"}}])",
           .expected = R"([{"name":"book_ride","arguments":{"pickup_location":"central-station","dropoff_location":"Pier 39"}}])"},
          {.label = "equal phrases are both discarded",
           .user_text = "from Oslo to oslo",
           .tools_json = kRideTools,
           .calls = R"([{"name":"book_ride","arguments":{"pickup_location":"x"}}])",
           .expected = R"([{"name":"book_ride","arguments":{"pickup_location":"x"}}])"},
          {.label = "short and numeric phrases never overwrite",
           .user_text = "from NY to 42",
           .tools_json = kRideTools,
           .calls = R"([{"name":"book_ride","arguments":{"pickup_location":"x","dropoff_location":"y"}}])",
           .expected = R"([{"name":"book_ride","arguments":{"pickup_location":"x","dropoff_location":"y"}}])"},
          {.label = "enum or non-string parameters are not touched",
           .user_text = "from the hotel to Union Square",
           .tools_json = kRideTools,
           .calls = R"([{"name":"book_fixed","arguments":{}}])",
           .expected = R"([{"name":"book_fixed","arguments":{}}])"},
      },
      pass);
}

TEST(Routes, SetUnlessGrounded) {
  // "flytooslo" is passed as a compact, lowercase, space-free form of the user text.
  JsonValue args = parse_json_document(R"({"a":"Oslo","b":3,"c":"zz"})");
  // "Oslo" occurs in the compact text, so it is kept.
  set_string_argument_unless_grounded(args, "flytooslo", "a", "Bergen");
  // A number is never overwritten.
  set_string_argument_unless_grounded(args, "flytooslo", "b", "Bergen");
  set_string_argument_unless_grounded(args, "flytooslo", "c", "Bergen");
  // A missing key is added.
  set_string_argument_unless_grounded(args, "flytooslo", "d", "Bergen");
  // Numeric and two-letter values are refused, so "e" and "f" never appear.
  set_string_argument_unless_grounded(args, "flytooslo", "e", "1234");
  set_string_argument_unless_grounded(args, "flytooslo", "f", "a b");
  // An empty key adds nothing, as the output shows.
  set_string_argument_unless_grounded(args, "flytooslo", "", "Bergen");
  std::string out;
  write_json(out, args);
  EXPECT_EQ(out, R"({"a":"Oslo","b":3,"c":"Bergen","d":"Bergen"})");
}

}  // namespace
}  // namespace tarvex
