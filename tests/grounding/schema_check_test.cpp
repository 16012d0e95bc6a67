#include "grounding/schema_check.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/grounding.h"
#include "tests/support/grounding_harness.h"

namespace tarvex {
namespace {

const test::GroundingTextPass kPipeline = [](const std::string& calls, const GroundingContext& context,
                                             std::uint8_t* weak, std::uint8_t* strong) {
  return ground_arguments(calls, context, weak, strong);
};

// Texts are built by appending: GCC 12 misreads chains of `+` on strings
// as overlapping copies.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// One declared tool: its name, its properties object and its required list.
std::string tool(std::string_view name, std::string_view properties, std::string_view required = "") {
  return joined({R"({"name":")", name, R"(","description":"","parameters":{"type":"object","properties":)",
                 properties, R"(,"required":[)", required, "]}}"});
}

std::string call(std::string_view name, std::string_view arguments) {
  return joined({R"({"name":")", name, R"(","arguments":)", arguments, "}"});
}

// A JSON array of the given elements.
std::string array(std::initializer_list<std::string_view> elements) {
  std::string out = "[";
  for (std::string_view e : elements) {
    if (out.size() > 1) out.push_back(',');
    out.append(e);
  }
  out.push_back(']');
  return out;
}
std::string tools(std::string_view one) { return array({one}); }
std::string list(std::string_view one) { return array({one}); }

// A repair whose value breaks the schema gives way to the decoded value (or,
// for an added argument, to none); one whose value fits stays.
TEST(SchemaCheck, RepairsThatBreakTheSchemaAreUndone) {
  const std::string volume = tools(tool("set_volume", R"({"level":{"type":"integer","minimum":0,"maximum":100}})"));
  const std::string fan = tools(tool("set_fan", R"({"speed":{"type":"integer","minimum":10,"maximum":90}})"));
  const std::string zoom = tools(tool("zoom", R"({"percent":{"type":"integer","multipleOf":10}})"));
  const std::string thermostat = tools(tool(
      "set_thermostat",
      R"({"temperature":{"type":"integer","minimum":16,"maximum":30,"description":"target in celsius"}})",
      R"("temperature")"));
  const std::string heater = tools(tool(
      "set_heater", R"({"temperature":{"type":"integer","minimum":0,"maximum":100,"description":"in celsius"}})",
      R"("temperature")"));
  const std::string dial_enum =
      tools(tool("dial", R"({"phone":{"type":"string","enum":["5551234","4155551234"]}})", R"("phone")"));
  const std::string dial_free = tools(tool("dial", R"({"phone":{"type":"string","maxLength":20}})", R"("phone")"));
  const std::string note_pattern =
      tools(tool("create_note", R"({"title":{"type":"string","pattern":"^[a-z]{3,8}$"}})", R"("title")"));
  const std::string note_free = tools(tool("create_note", R"({"title":{"type":"string"}})", R"("title")"));
  const std::string export_pattern =
      tools(tool("export_report", R"({"mime_type":{"type":"string","pattern":"^(pdf|csv|txt)$"}})", R"("mime_type")"));
  const std::string export_free = tools(tool("export_report", R"({"mime_type":{"type":"string"}})", R"("mime_type")"));
  const std::string ride_short = tools(tool("book_ride", R"({"destination":{"type":"string","maxLength":6}})"));
  const std::string ride_short_required =
      tools(tool("book_ride", R"({"destination":{"type":"string","maxLength":6}})", R"("destination")"));
  const std::string ride_long = tools(tool("book_ride", R"({"destination":{"type":"string","maxLength":40}})"));
  const std::string contact_short =
      tools(tool("add_contact", R"({"contact_name":{"type":"string","maxLength":4}})", R"("contact_name")"));
  const std::string contact_free =
      tools(tool("add_contact", R"({"contact_name":{"type":"string"}})", R"("contact_name")"));
  const std::string table_enum = tools(
      tool("book_table", R"({"date":{"type":"string","enum":["2024-05-01","2024-05-02"]}})", R"("date")"));
  const std::string table_free = tools(tool("book_table", R"({"date":{"type":"string"}})", R"("date")"));
  const std::string today = "date: 2024-05-01T10:30:00 (Wednesday); locale: en-US";

  test::expect_grounding_cases(
      {
          {.label = "by-phrase above the maximum: not added",
           .user_text = "turn the volume up by 500",
           .tools_json = volume,
           .calls = list(call("set_volume", "{}")),
           .expected = list(call("set_volume", "{}"))},
          {.label = "by-phrase inside the bounds: added",
           .user_text = "turn the volume up by 50",
           .tools_json = volume,
           .calls = list(call("set_volume", "{}")),
           .expected = list(call("set_volume", R"({"level":50})"))},
          {.label = "by-phrase below the minimum: not added",
           .user_text = "lower the fan by 5",
           .tools_json = fan,
           .calls = list(call("set_fan", "{}")),
           .expected = list(call("set_fan", "{}"))},
          {.label = "by-phrase off the multiple: not added",
           .user_text = "zoom in by 15",
           .tools_json = zoom,
           .calls = list(call("zoom", "{}")),
           .expected = list(call("zoom", "{}"))},
          {.label = "by-phrase on the multiple: added",
           .user_text = "zoom in by 20",
           .tools_json = zoom,
           .calls = list(call("zoom", "{}")),
           .expected = list(call("zoom", R"({"percent":20})"))},
          {.label = "converted temperature below the minimum: the decoded number",
           .user_text = "set the thermostat to 22 f",
           .tools_json = thermostat,
           .calls = list(call("set_thermostat", R"({"temperature":22})")),
           .expected = list(call("set_thermostat", R"({"temperature":22})"))},
          {.label = "converted temperature inside the bounds: converted",
           .user_text = "set the heater to 72 f",
           .tools_json = heater,
           .calls = list(call("set_heater", R"({"temperature":72})")),
           .expected = list(call("set_heater", R"({"temperature":22})"))},
          {.label = "the user's phone number outside the enum: the decoded option",
           .user_text = "call +1 (415) 555-1234 now",
           .tools_json = dial_enum,
           .calls = list(call("dial", R"({"phone":"5551234"})")),
           .expected = list(call("dial", R"({"phone":"5551234"})"))},
          {.label = "the user's phone number within the length: restored",
           .user_text = "call +1 (415) 555-1234 now",
           .tools_json = dial_free,
           .calls = list(call("dial", R"({"phone":"5551234"})")),
           .expected = list(call("dial", R"({"phone":"+1 (415) 555-1234"})"))},
          {.label = "a title capital against the pattern: the decoded title",
           .user_text = "create a note",
           .tools_json = note_pattern,
           .calls = list(call("create_note", R"({"title":"requiqqq"})")),
           .expected = list(call("create_note", R"({"title":"requiqqq"})"))},
          {.label = "a title capital without a pattern: capitalised",
           .user_text = "create a note",
           .tools_json = note_free,
           .calls = list(call("create_note", R"({"title":"requiqqq"})")),
           .expected = list(call("create_note", R"({"title":"Requiqqq"})"))},
          {.label = "a MIME type against the pattern: the decoded extension",
           .user_text = "export the report",
           .tools_json = export_pattern,
           .calls = list(call("export_report", R"({"mime_type":"txt"})")),
           .expected = list(call("export_report", R"({"mime_type":"txt"})"))},
          {.label = "a MIME type without a pattern: converted",
           .user_text = "export the report",
           .tools_json = export_free,
           .calls = list(call("export_report", R"({"mime_type":"txt"})")),
           .expected = list(call("export_report", R"({"mime_type":"text/plain"})"))},
          {.label = "an added drop-off beyond the length: removed",
           .user_text = "get me a ride to Union Square Station please",
           .tools_json = ride_short,
           .calls = list(call("book_ride", "{}")),
           .expected = list(call("book_ride", "{}"))},
          {.label = "a replaced drop-off beyond the length: the decoded one",
           .user_text = "get me a ride to Union Square Station please",
           .tools_json = ride_short_required,
           .calls = list(call("book_ride", R"({"destination":"Pier 9"})")),
           .expected = list(call("book_ride", R"({"destination":"Pier 9"})"))},
          {.label = "an added drop-off within the length: added",
           .user_text = "get me a ride to Union Square Station please",
           .tools_json = ride_long,
           .calls = list(call("book_ride", "{}")),
           .expected = list(call("book_ride", R"({"destination":"Union Square Station"})"))},
          {.label = "a name from the text beyond the length: the decoded name",
           .user_text = "add contact Alexandra Richardson",
           .tools_json = contact_short,
           .calls = list(call("add_contact", R"({"contact_name":"Bob"})")),
           .expected = list(call("add_contact", R"({"contact_name":"Bob"})"))},
          {.label = "a name from the text without a limit: replaced",
           .user_text = "add contact Alexandra Richardson",
           .tools_json = contact_free,
           .calls = list(call("add_contact", R"({"contact_name":"Bob"})")),
           .expected = list(call("add_contact", R"({"contact_name":"Alexandra Richardson"})"))},
          {.label = "a resolved date outside the enum: the decoded date",
           .user_text = "book a table for next friday",
           .tools_json = table_enum,
           .calls = list(call("book_table", R"({"date":"2024-05-01"})")),
           .expected = list(call("book_table", R"({"date":"2024-05-01"})")),
           .weak = true,
           .context_line = today},
          {.label = "a resolved date without an enum: resolved",
           .user_text = "book a table for next friday",
           .tools_json = table_free,
           .calls = list(call("book_table", R"({"date":"2024-05-01"})")),
           .expected = list(call("book_table", R"({"date":"2024-05-10"})")),
           .context_line = today},
      },
      kPipeline);
}

// What a call is judged as: arguments that keep their repairs beside one that
// is undone, merges, renames, filters and duplicates.
TEST(SchemaCheck, CallsAfterTheUndo) {
  const std::string light = tools(tool(
      "set_light", R"({"room":{"type":"string"},"level":{"type":"integer","minimum":0,"maximum":100}})",
      R"("room")"));
  const std::string dinner = tools(tool(
      "book_table", R"({"date":{"type":"string","enum":["2024-05-01","2024-05-02"]},"title":{"type":"string"}})",
      R"("date","title")"));
  const std::string place = tools(tool("find_place", R"({"location":{"type":"string","maxLength":12}})"));
  const std::string place_long = tools(tool("find_place", R"({"location":{"type":"string","maxLength":40}})"));
  const std::string lights_strict = array({tool("enable_lights", "{}"),
                                            tool("disable_lights", R"({"reason":{"type":"string"}})", R"("reason")")});
  const std::string lights_loose = array({tool("enable_lights", "{}"), tool("disable_lights", "{}")});
  const std::string report = tools(tool(
      "export_report", R"({"mime_type":{"type":"string","pattern":"^(pdf|csv|txt)$"},"title":{"type":"string"}})",
      R"("mime_type","title")"));

  test::expect_grounding_cases(
      {
          {.label = "the other arguments keep their repairs",
           .user_text = "export the quarterly report",
           .tools_json = report,
           .calls = list(call("export_report", R"({"mime_type":"txt","title":"quarterly report"})")),
           .expected = list(call("export_report", R"({"mime_type":"txt","title":"Quarterly report"})"))},
          {.label = "a merge beyond the length: both decoded calls",
           .user_text = "go to Union Square in San Francisco",
           .tools_json = place,
           .calls = array({call("find_place", R"({"location":"Union Square"})"),
                           call("find_place", R"({"location":"San Francisco"})")}),
           .expected = array({call("find_place", R"({"location":"Union Square"})"),
                              call("find_place", R"({"location":"San Francisco"})")})},
          {.label = "a merge within the length: one call",
           .user_text = "go to Union Square in San Francisco",
           .tools_json = place_long,
           .calls = array({call("find_place", R"({"location":"Union Square"})"),
                           call("find_place", R"({"location":"San Francisco"})")}),
           .expected = list(call("find_place", R"({"location":"Union Square in San Francisco"})"))},
          {.label = "a renamed tool its arguments do not fit: the decoded call",
           .user_text = "turn off the lights",
           .tools_json = lights_strict,
           .calls = list(call("enable_lights", "{}")),
           .expected = list(call("enable_lights", "{}"))},
          {.label = "a renamed tool its arguments fit: renamed",
           .user_text = "turn off the lights",
           .tools_json = lights_loose,
           .calls = list(call("enable_lights", "{}")),
           .expected = list(call("disable_lights", "{}"))},
          {.label = "an excluded call stays removed",
           .user_text = "dim the lights in the hall by 500 except the kitchen",
           .tools_json = light,
           .calls = array({call("set_light", R"({"room":"kitchen"})"), call("set_light", R"({"room":"hall"})")}),
           .expected = list(call("set_light", R"({"room":"hall"})"))},
          {.label = "calls equal once their dates are undone are one call",
           .user_text = "book dinner for monday and friday",
           .tools_json = dinner,
           .calls = array({call("book_table", R"({"date":"2024-05-01","title":"dinner"})"),
                           call("book_table", R"({"date":"2024-05-01","title":"Dinner"})")}),
           .expected = list(call("book_table", R"({"date":"2024-05-01","title":"Dinner"})")),
           .weak = true,
           .context_line = "date: 2024-05-01"},
      },
      kPipeline);
}

}  // namespace
}  // namespace tarvex
