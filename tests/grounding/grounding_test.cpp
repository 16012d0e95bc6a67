/*
 * Runs the whole ground_arguments pipeline over a small set of home, mail, ride, calendar and file
 * tools. The rows cover parsing edge cases and the steps that run even when grounding is inactive,
 * realistic requests labelled with the passes they go through, byte-for-byte return of unreadable
 * input, and two megabyte inputs. kPipeline only forwards to ground_arguments, with the flag
 * pointers passed straight through.
 */
#include "grounding/grounding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/grounding_harness.h"

namespace tarvex {
namespace {

const test::GroundingTextPass kPipeline = [](const std::string& calls, const GroundingContext& context,
                                             std::uint8_t* weak, std::uint8_t* strong) {
  return ground_arguments(calls, context, weak, strong);
};

// Both set_light and send_email declare a mail-like key, email and Email, and each tool marks
// different keys required; the mail and empty-value rows depend on which keys are required.
const char* kHomeTools = R"([
  {"name":"set_light","description":"Switch a light","parameters":{"type":"object","properties":{
    "room":{"type":"string","description":"the room"},"state":{"type":"string","enum":["on","off"]},
    "email":{"type":"string"},"brightness":{"type":"number"}},"required":["state"]}},
  {"name":"send_email","description":"Send an email","parameters":{"type":"object","properties":{
    "to":{"type":"string","description":"recipient address"},"subject":{"type":"string"},
    "body":{"type":"string"},"Email":{"type":"string"}},"required":["to"]}},
  {"name":"book_ride","description":"Book a ride","parameters":{"type":"object","properties":{
    "pickup_location":{"type":"string"},"dropoff_location":{"type":"string"},
    "origin":{"type":"string"},"destination":{"type":"string"}},"required":["origin"]}},
  {"name":"create_event","description":"Calendar","parameters":{"type":"object","properties":{
    "title":{"type":"string"},"start_time":{"type":"string"},"phone":{"type":"string"}},"required":["title"]}},
  {"name":"convert_file","description":"Convert a file","parameters":{"type":"object","properties":{
    "mime_type":{"type":"string"},"temp_c":{"type":"number"}},"required":["mime_type","temp_c"]}}
])";

// The edge cases of the whole pipeline.
TEST(Grounding, PipelineEdgeCases) {
  // A list that parses is written back without blanks, while anything else, trailing text, a
  // single object or an empty array, comes back exactly as given; identical calls collapse to one,
  // but a different order of members makes a different call, and string arguments still collapse
  // though per-call passes skip them.
  test::expect_grounding_cases(
      {
          {.label = "blanks between tokens go",
           .user_text = "turn the light on",
           .tools_json = kHomeTools,
           .calls = "[ {\"name\" : \"set_light\", \"arguments\" : {\"state\" : \"on\"}} ]",
           .expected = R"([{"name":"set_light","arguments":{"state":"on"}}])"},
          {.label = "trailing text: unchanged",
           .user_text = "x",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"set_light","arguments":{}}] tail)",
           .expected = R"([{"name":"set_light","arguments":{}}] tail)"},
          {.label = "an object: unchanged",
           .user_text = "x",
           .tools_json = kHomeTools,
           .calls = R"( {"name":"set_light"} )",
           .expected = R"( {"name":"set_light"} )"},
          {.label = "an empty array: unchanged",
           .user_text = "x",
           .tools_json = kHomeTools,
           .calls = "[ ]",
           .expected = "[ ]"},
          {.label = "duplicates collapse; argument order matters",
           .user_text = "turn on the light to 1.5",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"set_light","arguments":{"state":"on"}},{"name":"set_light","arguments":{"state":"on"}},)"
                    R"({"name":"set_light","arguments":{"state":"on","brightness":1.5}},)"
                    R"({"name":"set_light","arguments":{"brightness":1.5,"state":"on"}}])",
           .expected = R"([{"name":"set_light","arguments":{"state":"on"}},)"
                       R"({"name":"set_light","arguments":{"state":"on","brightness":1.5}},)"
                       R"({"name":"set_light","arguments":{"brightness":1.5,"state":"on"}}])"},
          {.label = "string arguments are not touched by per-call passes",
           .user_text = "turn on the light",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"set_light","arguments":"{}"},{"name":"set_light","arguments":"{}"}])",
           .expected = R"([{"name":"set_light","arguments":"{}"}])"},
          {.label = "blank user text: only the always steps",
           .user_text = " \t\n",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"book_ride","arguments":{"origin":"Home","destination":"home"}}])",
           .expected = R"([{"name":"book_ride","arguments":{"origin":"Home","destination":"home"}}])",
           .weak = true},
          {.label = "empty optional removed, empty required kept",
           .user_text = "x",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"send_email","arguments":{"to":"","subject":""}}])",
           .expected = R"([{"name":"send_email","arguments":{"to":""}}])"},
          {.label = "mail keys need an @ unless required",
           .user_text = "mail bob",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"send_email","arguments":{"to":"bob","Email":"bob","body":"bob"}}])",
           .expected = R"([{"name":"send_email","arguments":{"to":"bob","body":"bob"}}])"},
          {.label = "an enum value passes only the phone step",
           .user_text = "turn the light ON",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"set_light","arguments":{"state":"on"}}])",
           .expected = R"([{"name":"set_light","arguments":{"state":"on"}}])"},
          {.label = "an invalid first date in the context stops the date pass",
           .user_text = "call tomorrow",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"create_event","arguments":{"title":"Call","start_time":"2000-01-01T10:00"}}])",
           .expected = R"([{"name":"create_event","arguments":{"title":"Call","start_time":"2000-01-01T10:00"}}])",
           .context_line = "date: 2025-02-30; 2025-03-12"},
          {.label = "grounding switched off still resolves dates",
           .user_text = "call tomorrow",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"create_event","arguments":{"title":"Call","start_time":"2000-01-01T10:00"}}])",
           .expected = R"([{"name":"create_event","arguments":{"title":"Call","start_time":"2025-03-13T10:00"}}])",
           .context_line = "date: 2025-03-12",
           .grounding_enabled = false},
      },
      kPipeline);
}

// Realistic requests, each naming the passes it goes through.
TEST(Grounding, RealisticRequests) {
  // Each row repairs what the model changed from the user's words: the stated off state and the
  // casing of the room, a call removed by an exclusion, a pickup taken from "from the airport"
  // with a drop-off added from "to Union Square", and a subject put back to the user's quoted
  // wording with only its first letter capitalised.
  test::expect_grounding_cases(
      {
          {.label = "smart home: polarity of the state, casing of the room (device states, casing)",
           .user_text = "please switch off the Living Room light",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"set_light","arguments":{"state":"on","room":"living room"}}])",
           .expected = R"([{"name":"set_light","arguments":{"state":"off","room":"Living Room"}}])"},
          {.label = "smart home: exclusions remove one call (exclusion filter)",
           .user_text = "turn off all the lights except the kitchen",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"set_light","arguments":{"state":"off","room":"kitchen"}},)"
                    R"({"name":"set_light","arguments":{"state":"off","room":"hall"}}])",
           .expected = R"([{"name":"set_light","arguments":{"state":"off","room":"hall"}}])",
           .history = "the hall and the kitchen"},
          {.label = "travel: pickup and drop-off from cues (routes, places)",
           .user_text = "get me a ride from the airport to Union Square please",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"book_ride","arguments":{"origin":"airport","pickup_location":"SFO"}}])",
           .expected = R"([{"name":"book_ride","arguments":{"origin":"airport","pickup_location":"airport",)"
                       R"("dropoff_location":"Union Square"}}])"},
          {.label = "messaging: quoted wording and a title capital (quotes, titles)",
           .user_text = "email bob@example.com with the subject \"quarterly numbers, final\"",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"send_email","arguments":{"to":"bob@example.com","subject":"Quarterly Numbers, Final"}}])",
           .expected = R"([{"name":"send_email","arguments":{"to":"bob@example.com","subject":"Quarterly numbers, final"}}])"},
          {.label = "messaging: reported speech flags both (reported speech)",
           .user_text = "my boss texted 'email the team'",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"send_email","arguments":{"to":"team"}}])",
           .expected = R"([{"name":"send_email","arguments":{"to":"team"}}])",
           .weak = true,
           .strong = true},
          {.label = "calendar: relative date and phone number (dates, phone numbers)",
           .user_text = "schedule a call with Ann next friday at 9, her number is +1 (415) 555-1234",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"create_event","arguments":{"title":"call with Ann","start_time":"2025-01-01T09:00",)"
                    R"("phone":"5551234"}}])",
           .expected = R"([{"name":"create_event","arguments":{"title":"Call with Ann","start_time":"2025-03-21T09:00",)"
                       R"("phone":"+1 (415) 555-1234"}}])",
           .context_line = "date: 2025-03-12"},
          {.label = "files: MIME type and temperature unit (units)",
           .user_text = "convert it to pdf at 72 f",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"convert_file","arguments":{"mime_type":"PDF","temp_c":72}}])",
           .expected = R"([{"name":"convert_file","arguments":{"mime_type":"application/pdf","temp_c":22.0}}])"},
          {.label = "negation removes the negated call (negation filter)",
           .user_text = "don't email the team, just turn on the light",
           .tools_json = kHomeTools,
           .calls = R"([{"name":"send_email","arguments":{"to":"team"}},{"name":"set_light","arguments":{"state":"on"}}])",
           .expected = R"([{"name":"set_light","arguments":{"state":"on"}}])"},
      },
      kPipeline);
}

// None of these inputs parses as a single array, so each comes back byte for byte and neither flag
// is raised.
TEST(Grounding, UnreadableListsComeBackByteForByte) {
  GroundingContext c;
  c.user_text = "hello";
  std::uint8_t weak = 0;
  std::uint8_t strong = 0;
  for (const char* text : {"", "[", "[{\"name\":", "not json", "[1,]", "\"[]\"", "[] []"}) {
    EXPECT_EQ(ground_arguments(text, c, &weak, &strong), text);
  }
  EXPECT_EQ(weak, 0);
  EXPECT_EQ(strong, 0);
  // Null flag pointers are accepted; "[{}]" parses but its element is no call, so the text comes
  // back as given.
  EXPECT_EQ(ground_arguments("[{}]", c, nullptr, nullptr), "[{}]");
}

// Only that the run completes and keeps set_light is checked; the repeated clauses exercise
// negation, quotes, mail and dates together.
TEST(Grounding, MegabyteUserText) {
  std::string text;
  while (text.size() < (1u << 20))
    text += "turn on the kitchen light and email bob@example.com, don't forget \"the report\" by 5 tomorrow; ";
  GroundingContext c;
  c.user_text = text;
  c.context_line = "date: 2025-03-12";
  c.tools_json = kHomeTools;
  std::uint8_t weak = 0;
  std::uint8_t strong = 0;
  const std::string out = ground_arguments(
      R"([{"name":"set_light","arguments":{"state":"on","room":"kitchen"}},)"
      R"({"name":"send_email","arguments":{"to":"bob@example.com","subject":"the report"}},)"
      R"({"name":"create_event","arguments":{"title":"report","start_time":"2025-01-01T17:00"}}])",
      c, &weak, &strong);
  EXPECT_NE(out.find("set_light"), std::string::npos);
}

// The word, number and date forms that the passes read the user's values
// from, repeated over a megabyte: every pass still walks it in linear time.
TEST(Grounding, MegabyteOfStatedValueForms) {
  // The six_six option and the number, percent and date forms in the repeated text give the word,
  // number and date passes long runs of near matches to walk.
  const char* tools =
      R"([{"name":"report","description":"A report","parameters":{"type":"object","properties":{)"
      R"("location":{"type":"string"},"period":{"type":"string","enum":["year","six_months","six_six"]},)"
      R"("level":{"type":"number"},"start_date":{"type":"string"}},"required":["period"]}}])";
  std::string text;
  while (text.size() < (1u << 20))
    text += "six six six year 9.5.5% 0.95 percent% 2023 April 4th to April 8th 2023 1.2023.10.2 10/2/2023 ";
  // The stated period and both cities appear only once, at the very end, after the megabyte of
  // repeats.
  text += "six months in Beijing and Tokyo";
  GroundingContext c;
  c.user_text = text;
  c.context_line = "date: 2024-05-01";
  c.tools_json = tools;
  const std::string out = ground_arguments(
      R"([{"name":"report","arguments":{"period":"six_months","level":0.95,"start_date":"2023-04-04"}},)"
      R"({"name":"report","arguments":{"location":"Beijing"}},{"name":"report","arguments":{"location":"Tokyo"}}])",
      c, nullptr, nullptr);
  // The Tokyo call keeps its location and the first call keeps six_months.
  EXPECT_NE(out.find(R"("location":"Tokyo")"), std::string::npos);
  EXPECT_NE(out.find(R"("period":"six_months")"), std::string::npos);
}

}  // namespace
}  // namespace tarvex
