/*
 * Tests that the grounding repairs never leave a call that breaks its tool's JSON schema. Fixed
 * cases build tool declarations and decoded calls as JSON text through small string helpers, run
 * them with a user text through ground_arguments via kPipeline, and compare the returned call list
 * with the expected one. A repair whose new value fails a constraint falls back to the decoded
 * value. Calls produced by merges, renames, filters and duplicates are judged after that fallback.
 * A seeded random test then draws constrained tools, fitting calls and trigger phrases, and checks
 * with the reference validator that every returned call list still fits the schemas.
 */
#include "grounding/schema_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/checks.h"
#include "grounding/device_states.h"
#include "grounding/filters.h"
#include "grounding/grounding.h"
#include "grounding/names.h"
#include "grounding/places.h"
#include "grounding/units.h"
#include "schema/json.h"
#include "schema/schema.h"
#include "tests/support/grounding_harness.h"
#include "tests/support/reference_validator.h"

namespace tarvex {
namespace {

// Adapts ground_arguments to the harness's pass signature, forwarding the weak and strong byte
// pointers unchanged, so every test runs the same grounding pass.
const test::GroundingTextPass kPipeline = [](const std::string& calls, const GroundingContext& context,
                                             std::uint8_t* weak, std::uint8_t* strong) {
  return ground_arguments(calls, context, weak, strong);
};

// Texts are built by appending: GCC 12 misreads chains of `+` on strings
// as overlapping copies.
std::string joined(std::initializer_list<std::string_view> parts) {
  // Parts are appended in list order; an empty list yields an empty string.
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// One declared tool: its name, its properties object and its required list.
std::string tool(std::string_view name, std::string_view properties, std::string_view required = "") {
  // The required text is spliced between the brackets as it is, so callers pass names that are
  // already quoted and comma-separated; the default gives an empty required array.
  return joined({R"({"name":")", name, R"(","description":"","parameters":{"type":"object","properties":)",
                 properties, R"(,"required":[)", required, "]}}"});
}

// The arguments are spliced in raw, so they must already be JSON object text; for example
// call("zoom", "{}") gives {"name":"zoom","arguments":{}}.
std::string call(std::string_view name, std::string_view arguments) {
  return joined({R"({"name":")", name, R"(","arguments":)", arguments, "}"});
}

// A JSON array of the given elements.
std::string array(std::initializer_list<std::string_view> elements) {
  std::string out = "[";
  for (std::string_view e : elements) {
    // A comma goes in only once something follows the opening bracket, so array({"a","b"}) gives
    // [a,b] and an empty list gives [].
    if (out.size() > 1) out.push_back(',');
    out.append(e);
  }
  out.push_back(']');
  return out;
}
// These are single-element wrappers: tools is used for a declaration list and list for a call
// list, and both produce the same text.
std::string tools(std::string_view one) { return array({one}); }
std::string list(std::string_view one) { return array({one}); }

// A repair whose value breaks the schema gives way to the decoded value (or,
// for an added argument, to none); one whose value fits stays.
TEST(SchemaCheck, RepairsThatBreakTheSchemaAreUndone) {
  // Level is bounded 0 to 100, so "by 500" lands above the maximum and no level is added, while
  // "by 50" fits and is added as 50.
  const std::string volume = tools(tool("set_volume", R"({"level":{"type":"integer","minimum":0,"maximum":100}})"));
  // Fan speed is bounded 10 to 90, so "by 5" falls below the minimum and the missing speed stays
  // missing.
  const std::string fan = tools(tool("set_fan", R"({"speed":{"type":"integer","minimum":10,"maximum":90}})"));
  // With multipleOf 10, 15 leaves a remainder of 5 and is not added, while 20 fits and is added.
  const std::string zoom = tools(tool("zoom", R"({"percent":{"type":"integer","multipleOf":10}})"));
  // 22 degrees Fahrenheit is about -5.6 Celsius, which is under the minimum of 16, so the decoded
  // 22 stays. In the heater case, 72 Fahrenheit is about 22.2 Celsius, which is within 0 to 100,
  // and the expected value is 22.
  const std::string thermostat = tools(tool(
      "set_thermostat",
      R"({"temperature":{"type":"integer","minimum":16,"maximum":30,"description":"target in celsius"}})",
      R"("temperature")"));
  const std::string heater = tools(tool(
      "set_heater", R"({"temperature":{"type":"integer","minimum":0,"maximum":100,"description":"in celsius"}})",
      R"("temperature")"));
  // The enum holds only the bare digit forms, so the formatted number the user typed cannot
  // replace the decoded option. With the free declaration on the next line, its 17 characters fit
  // within maxLength 20 and the number is restored.
  const std::string dial_enum =
      tools(tool("dial", R"({"phone":{"type":"string","enum":["5551234","4155551234"]}})", R"("phone")"));
  const std::string dial_free = tools(tool("dial", R"({"phone":{"type":"string","maxLength":20}})", R"("phone")"));
  // The pattern allows only lowercase letters, so a capitalised title would break it and the
  // decoded title stays. Without a pattern, the capitalised title stands.
  const std::string note_pattern =
      tools(tool("create_note", R"({"title":{"type":"string","pattern":"^[a-z]{3,8}$"}})", R"("title")"));
  const std::string note_free = tools(tool("create_note", R"({"title":{"type":"string"}})", R"("title")"));
  // The pattern admits only the three bare extensions, so a converted MIME type would fail it and
  // the decoded extension stays; the free declaration accepts the conversion.
  const std::string export_pattern =
      tools(tool("export_report", R"({"mime_type":{"type":"string","pattern":"^(pdf|csv|txt)$"}})", R"("mime_type")"));
  const std::string export_free = tools(tool("export_report", R"({"mime_type":{"type":"string"}})", R"("mime_type")"));
  // "Union Square Station" is 20 characters, beyond maxLength 6. When the property is optional the
  // added argument is dropped, and when it is required the decoded "Pier 9" is kept. With
  // maxLength 40 the added destination stays.
  const std::string ride_short = tools(tool("book_ride", R"({"destination":{"type":"string","maxLength":6}})"));
  const std::string ride_short_required =
      tools(tool("book_ride", R"({"destination":{"type":"string","maxLength":6}})", R"("destination")"));
  const std::string ride_long = tools(tool("book_ride", R"({"destination":{"type":"string","maxLength":40}})"));
  // "Alexandra Richardson" has 20 characters, over maxLength 4, so the decoded "Bob" stays; with
  // no limit the name from the text replaces it.
  const std::string contact_short =
      tools(tool("add_contact", R"({"contact_name":{"type":"string","maxLength":4}})", R"("contact_name")"));
  const std::string contact_free =
      tools(tool("add_contact", R"({"contact_name":{"type":"string"}})", R"("contact_name")"));
  // The enum lists only two days, so a resolved date outside it gives way to the decoded one; the
  // free declaration on the next line accepts the resolved date.
  const std::string table_enum = tools(
      tool("book_table", R"({"date":{"type":"string","enum":["2024-05-01","2024-05-02"]}})", R"("date")"));
  const std::string table_free = tools(tool("book_table", R"({"date":{"type":"string"}})", R"("date")"));
  // Supplies the date and locale that the date cases run against.
  const std::string today = "date: 2024-05-01T10:30:00 (Wednesday); locale: en-US";

  // Each case gives the user text, the declared tools and the decoded calls, and expects the exact
  // returned call list; only the enum date case sets the weak flag.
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
  // Room is required and level is bounded 0 to 100. In the exclusion case, "by 500" therefore adds
  // no level, and only the hall call remains once the kitchen call is filtered out.
  const std::string light = tools(tool(
      "set_light", R"({"room":{"type":"string"},"level":{"type":"integer","minimum":0,"maximum":100}})",
      R"("room")"));
  // Both properties are required and the date is limited to an enum. Once each call's resolved
  // date is undone, the two calls hold the same date and the same capitalised title, so they
  // collapse into one call.
  const std::string dinner = tools(tool(
      "book_table", R"({"date":{"type":"string","enum":["2024-05-01","2024-05-02"]},"title":{"type":"string"}})",
      R"("date","title")"));
  // "Union Square in San Francisco" has 29 characters. Over maxLength 12 the merge is undone and
  // both decoded calls return, while maxLength 40 lets the single merged call stand.
  const std::string place = tools(tool("find_place", R"({"location":{"type":"string","maxLength":12}})"));
  const std::string place_long = tools(tool("find_place", R"({"location":{"type":"string","maxLength":40}})"));
  // disable_lights requires a reason, so renaming a call with empty arguments to it would leave a
  // required property missing, and the call keeps its decoded name. The loose pair has no required
  // property, so it accepts the rename.
  const std::string lights_strict = array({tool("enable_lights", "{}"),
                                            tool("disable_lights", R"({"reason":{"type":"string"}})", R"("reason")")});
  const std::string lights_loose = array({tool("enable_lights", "{}"), tool("disable_lights", "{}")});
  // The pattern undoes the MIME type while the title keeps its capitalisation. This shows that
  // undoing one argument leaves the repairs of its sibling arguments in place.
  const std::string report = tools(tool(
      "export_report", R"({"mime_type":{"type":"string","pattern":"^(pdf|csv|txt)$"},"title":{"type":"string"}})",
      R"("mime_type","title")"));

  // Each case compares the whole returned list, so the order and count of calls matter as well as
  // their values.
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

// A megabyte of user text whose spans the repairs copy into values too long
// for the schema: every value goes back to the decoded one.
TEST(SchemaCheck, MegabyteSpansGoBack) {
  // The ten-digit run is appended until the text reaches 1 << 20 = 1048576 bytes; since each step
  // adds 10 bytes, the loop stops at 1048580.
  std::string digits;
  while (digits.size() < (1u << 20)) digits += "4155551234";
  std::string properties = "{";
  std::string arguments = "{";
  // This builds forty string properties, phone0 to phone39, each capped at 20 characters and each
  // decoded as "5551234". Any span of the long digit run copied into one of them would exceed the
  // cap.
  for (int i = 0; i < 40; ++i) {
    const std::string key = "phone" + std::to_string(i);
    if (i > 0) {
      properties += ",";
      arguments += ",";
    }
    properties.append(joined({"\"", key, R"(":{"type":"string","maxLength":20})"}));
    arguments.append(joined({"\"", key, R"(":"5551234")"}));
  }
  properties += "}";
  arguments += "}";
  // The expected list is the decoded list itself, because every repair on this text must be
  // undone.
  const std::string calls = list(call("dial", arguments));
  test::expect_grounding_cases({{.label = "long phone spans",
                                 .user_text = joined({"call ", digits, " now"}),
                                 .tools_json = tools(tool("dial", properties)),
                                 .calls = calls,
                                 .expected = calls}},
                               kPipeline);
}

// A property a repair acts on: its key and type, the forms it may be
// constrained in, the values a model could decode for it and the words of the
// user that set its repair off.
struct PropertyKind {
  std::string_view key;
  std::string_view declaration;  // "type" and "description" members
  std::vector<std::string_view> constraints;  // extra members; "" for none
  // Each value is parsed and checked against the drawn constraint before use, so a value that
  // breaks the constraint is never put into a call.
  std::vector<std::string_view> values;       // JSON texts
  std::vector<std::string_view> phrases;
};

const std::vector<PropertyKind>& property_kinds() {
  // The vector is built once, on the first call. draw_tool keeps pointers into it and compares
  // them for identity, so the elements must stay at fixed addresses for the life of the program.
  // An empty constraint string stands for an unconstrained property.
  static const std::vector<PropertyKind> kinds = {
      {"level", R"("type":"integer","description":"the level")",
       {"", R"("minimum":0,"maximum":100)", R"("minimum":10,"maximum":90)", R"("multipleOf":10)",
        R"("maximum":10)", R"("enum":[1,2,3])"},
       {"0", "1", "3", "10", "20", "40", "90"},
       {"by 5", "by 15", "by 20%", "by 500", "by 50,"}},
      {"temperature", R"("type":"integer","description":"target in celsius")",
       {"", R"("minimum":16,"maximum":30)", R"("minimum":0,"maximum":100)", R"("multipleOf":5)"},
       {"20", "22", "25", "30", "72", "100"},
       {"22 f", "72 degrees fahrenheit", "25 \u00b0F", "30 celsius", "100 f"}},
      {"temp_f", R"("type":"number","description":"in fahrenheit")",
       {"", R"("maximum":80)", R"("multipleOf":2)", R"("enum":[70,72])"},
       {"70", "72", "22", "37.5"},
       {"22 degrees c", "37.5 celsius", "70 c"}},
      {"phone", R"("type":"string","description":"the number")",
       {"", R"("enum":["5551234","4155551234"])", R"("maxLength":10)", R"("pattern":"^[0-9]+$")"},
       {R"("5551234")", R"("4155551234")"},
       {"call +1 (415) 555-1234 now", "at 415.555.1234", "ring 555 1234"}},
      {"title", R"("type":"string","description":"the title")",
       {"", R"("pattern":"^[a-z ]+$")", R"("maxLength":8)", R"("enum":["buy milk","call mom"])",
        R"("minLength":9)"},
       {R"("buy milk")", R"("call mom")", R"("weekly sync")"},
       {"create a note", "called \"Buy milk today\"", "'weekly sync with dana'"}},
      {"mime_type", R"("type":"string","description":"the format")",
       {"", R"("pattern":"^(pdf|csv|txt)$")", R"("enum":["pdf","csv"])", R"("maxLength":5)"},
       {R"("pdf")", R"("csv")", R"("txt")"},
       {"export the report", "as a pdf", "save it as txt"}},
      {"destination", R"("type":"string","description":"where to go")",
       {"", R"("maxLength":6)", R"("maxLength":12)", R"("pattern":"^[A-Z][a-z]+$")", R"("enum":["Home","Work"])"},
       {R"("Home")", R"("Work")", R"("Pier 9")"},
       {"get me a ride to Union Square Station please", "from the airport to Oakland", "to the Hilton, Downtown"}},
      {"contact_name", R"("type":"string","description":"the name")",
       {"", R"("maxLength":4)", R"("pattern":"^[A-Z][a-z]+$")"},
       {R"("Bob")", R"("Ann")"},
       {"add contact Alexandra Richardson", "save Dr. Jane Doe", "for Maria"}},
      {"date", R"("type":"string","description":"the day")",
       {"", R"("enum":["2024-05-01","2024-05-02"])", R"("pattern":"^2024-05-0[1-3]$")", R"("maxLength":10)"},
       {R"("2024-05-01")", R"("2024-05-02")"},
       {"next friday", "tomorrow", "the day after tomorrow", "monday and friday", "on 3 of may"}},
      {"location", R"("type":"string","description":"the place")",
       {"", R"("maxLength":12)", R"("pattern":"^[A-Za-z ]+$")", R"("maxLength":20)"},
       {R"("Union Square")", R"("Oakland")", R"("Blue Bottle")"},
       {"meet at Blue Bottle in Oakland, CA", "at Union Square in San Francisco", "near 5th Avenue"}},
      {"state", R"("type":"string","description":"on or off")",
       {R"("enum":["on","off"])", R"("enum":["On","Off","Auto"])"},
       {R"("on")", R"("off")", R"("On")", R"("Off")"},
       {"turn off", "switch on", "don't turn on"}},
  };
  return kinds;
}

// Words of the repairs' own tables, strewn between the phrases.
std::vector<std::string_view> table_words() {
  // Collects the entries of the repair tables declared in the included grounding headers, so
  // random texts also carry words those tables hold that belong to no drawn property.
  std::vector<std::string_view> words;
  for (const MimeExtension& m : mime_extensions) words.push_back(m.extension);
  for (const ToggleFamily& f : toggle_families()) {
    words.insert(words.end(), f.on_verbs.begin(), f.on_verbs.end());
    words.insert(words.end(), f.off_verbs.begin(), f.off_verbs.end());
  }
  words.insert(words.end(), street_words.begin(), street_words.end());
  words.insert(words.end(), venue_nouns.begin(), venue_nouns.end());
  words.insert(words.end(), honorifics.begin(), honorifics.end());
  words.insert(words.end(), exclusion_phrases.begin(), exclusion_phrases.end());
  words.insert(words.end(), quantity_words.begin(), quantity_words.end());
  return words;
}

template <typename T>
const T& pick(std::mt19937& rng, const std::vector<T>& from) {
  // Draws a uniform index from 0 to size minus 1, so the vector must not be empty.
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

// Returns true with probability p; for example, chance(rng, 0.5) makes about half the properties
// required.
bool chance(std::mt19937& rng, double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; }

// Holds the tool declaration as JSON text plus, at matching indices, the property kinds it
// declares and whether each one is required.
struct DrawnTool {
  std::string declaration;
  std::string name;
  std::vector<const PropertyKind*> kinds;
  std::vector<bool> required;
};

DrawnTool draw_tool(std::mt19937& rng, std::string_view name) {
  const std::vector<PropertyKind>& kinds = property_kinds();
  DrawnTool t;
  t.name = name;
  std::string properties = "{";
  std::string required;
  // Makes one to three draws of property kinds. A draw that repeats a kind already taken is
  // skipped, so a tool ends with one to three distinct properties, and never zero, since the first
  // draw cannot repeat.
  const int count = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int i = 0; i < count; ++i) {
    const PropertyKind& k = pick(rng, kinds);
    bool repeated = false;
    for (const PropertyKind* seen : t.kinds) repeated = repeated || seen == &k;
    if (repeated) continue;
    if (!t.kinds.empty()) properties += ",";
    // The constraint is drawn per tool, so the same kind can be bounded differently across trials.
    // An empty constraint adds no comma and leaves the property unconstrained.
    const std::string_view constraint = pick(rng, k.constraints);
    properties.append(joined({"\"", k.key, "\":{", k.declaration, constraint.empty() ? "" : ",", constraint, "}"}));
    t.kinds.push_back(&k);
    // Each property is required with probability one half, and its quoted key joins the
    // comma-separated list passed to tool.
    t.required.push_back(chance(rng, 0.5));
    if (t.required.back()) required.append(joined({required.empty() ? "" : ",", "\"", k.key, "\""}));
  }
  properties += "}";
  t.declaration = tool(name, properties, required);
  return t;
}

const SchemaNode* property_node(const std::vector<ToolSchema>& schemas, std::string_view tool_name,
                                std::string_view key) {
  // Returns the parsed node for key in the named tool, or null when either is absent. The nodes
  // come from the prepared schemas, so values are checked against the constraints as the harness
  // parsed them.
  for (const ToolSchema& t : schemas) {
    if (t.name != tool_name) continue;
    for (const SchemaNode& p : t.parameters.properties) {
      if (p.name == key) return &p;
    }
  }
  return nullptr;
}

// Arguments the grammar could have written for `t`: values drawn among those
// that fit each property; false when a required property has none.
bool draw_arguments(std::mt19937& rng, const DrawnTool& t, const std::vector<ToolSchema>& schemas,
                    std::string& arguments) {
  arguments = "{";
  for (std::size_t i = 0; i < t.kinds.size(); ++i) {
    // An optional property is left out 40 percent of the time.
    if (!t.required[i] && chance(rng, 0.4)) continue;
    const SchemaNode* node = property_node(schemas, t.name, t.kinds[i]->key);
    std::vector<std::string_view> fitting;
    for (std::string_view v : t.kinds[i]->values) {
      const JsonValue value = parse_json_document(std::string(v));
      // A value is kept only if the reference validator accepts it for this property's node. For
      // example, with the "maximum":10 constraint on level, this keeps 0, 1, 3 and 10 of the seven
      // values.
      if (node != nullptr && test::reference_validate(*node, value, {})) fitting.push_back(v);
    }
    if (fitting.empty()) {
      // A required property with no fitting value makes the whole call impossible, so returning
      // false tells the caller to drop it; an optional property is simply omitted.
      if (t.required[i]) return false;
      continue;
    }
    if (arguments.size() > 1) arguments += ",";
    arguments.append(joined({"\"", t.kinds[i]->key, "\":", pick(rng, fitting)}));
  }
  arguments += "}";
  return true;
}

// Tools with constrained properties, calls that fit them and user texts
// made of the words the repairs look for: whatever the repairs do, every
// call that comes back fits its tool's schema.
TEST(SchemaCheck, EveryReturnedCallFitsItsSchema) {
  // The seed is fixed so that any failure can be reproduced from the trial number printed with it.
  constexpr std::uint32_t kSeed = 20240501;
  std::mt19937 rng(kSeed);
  const std::vector<std::string_view> words = table_words();
  // Sibling names, so that a repair of a call's polarity has a tool to go to.
  const std::vector<std::string_view> names = {"set_volume", "enable_lights", "disable_lights", "book_ride",
                                               "create_note", "export_report"};
  int checked = 0;
  int repaired = 0;
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<DrawnTool> drawn;
    std::string declared = "[";
    // Draws one to three tool names per trial and skips repeats, so each declared name is unique
    // and a call's name identifies a single tool.
    for (int i = std::uniform_int_distribution<int>(1, 3)(rng); i > 0; --i) {
      std::string_view name = pick(rng, names);
      bool repeated = false;
      for (const DrawnTool& d : drawn) repeated = repeated || d.name == name;
      if (repeated) continue;
      drawn.push_back(draw_tool(rng, name));
      if (declared.size() > 1) declared += ",";
      declared += drawn.back().declaration;
    }
    declared += "]";

    test::GroundingCase row;
    row.tools_json = declared;
    row.context_line = "date: 2024-05-01T10:30:00 (Wednesday); locale: en-US";
    // The parsed schemas come from the same tools text and context line that the grounding run
    // sees, so the generator and the final check judge by one schema.
    const test::PreparedTools prepared = test::prepare_grounding_tools(row);

    std::vector<std::string> calls;
    // Draws up to three calls, each for a random drawn tool; a call whose required properties have
    // no fitting value is dropped.
    for (int i = std::uniform_int_distribution<int>(1, 3)(rng); i > 0; --i) {
      const DrawnTool& t = pick(rng, drawn);
      std::string arguments;
      if (!draw_arguments(rng, t, prepared.schemas, arguments)) continue;
      calls.push_back(call(t.name, arguments));
    }
    std::string decoded = "[";
    for (std::size_t i = 0; i < calls.size(); ++i) {
      bool repeated = false;
      // A call text that exactly repeats an earlier one is kept only once, so the decoded list
      // holds distinct calls.
      for (std::size_t j = 0; j < i; ++j) repeated = repeated || calls[j] == calls[i];
      if (repeated) continue;
      if (decoded.size() > 1) decoded += ",";
      decoded += calls[i];
    }
    decoded += "]";
    // A trial with no call left is skipped and is not counted as checked.
    if (decoded == "[]") continue;
    // Guards the generator: a decoded list that already broke the schema would make the later
    // check meaningless.
    ASSERT_TRUE(test::reference_check_call_list(prepared.schemas, decoded, {})) << decoded;

    std::string text;
    for (int i = std::uniform_int_distribution<int>(1, 4)(rng); i > 0; --i) {
      if (!text.empty()) text += " ";
      // Mostly the phrases of the drawn properties' repairs, else a table word.
      text += chance(rng, 0.7) ? pick(rng, pick(rng, pick(rng, drawn).kinds)->phrases) : pick(rng, words);
    }
    row.user_text = text;
    row.calls = decoded;
    const test::GroundingOutcome got = test::run_grounding_case(row, kPipeline);
    std::string why;
    // The returned list, whatever the repairs changed, must pass the same reference check. The
    // failure message holds everything needed to replay the trial.
    EXPECT_TRUE(test::reference_check_call_list(prepared.schemas, got.calls, {}, &why))
        << "seed " << kSeed << ", trial " << trial << ": " << why << "\ntools: " << declared
        << "\nuser text: " << text << "\ndecoded: " << decoded << "\nreturned: " << got.calls;
    ++checked;
    // A trial counts as repaired when the returned text differs from the decoded text in any way.
    if (got.calls != decoded) ++repaired;
  }
  // The draws must reach the repairs, or the property says nothing.
  EXPECT_GT(checked, 300);
  // Requires more than a quarter of the checked trials to come back changed; for example, with 301
  // checked, 76 must differ.
  EXPECT_GT(repaired, checked / 4);
}

}  // namespace
}  // namespace tarvex
