/*
 * Checks the layer that turns a finished turn into the host's result JSON. Calls are written with
 * the host's declared tool and argument names restored through the tool name maps. Numbers are
 * written in fixed point whatever the locale. Texts are escaped and any ill-formed UTF-8 is
 * repaired. Results are copied into caller buffers with truncation. Validation notes are built by
 * walking the calls text with grounding checks passed in as function pointers. The cursor helpers
 * used by that walk are run over heap copies sized to the text, so the address sanitizer catches
 * any read past the end.
 */
#include "session/result_json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "schema/schema.h"
#include "schema/tool_prep.h"
#include "tests/support/session_locale.h"

namespace tarvex {
namespace {

// The peak memory figure differs from run to run; everything else is exact.
std::string mask_peak(const std::string& json) {
  // Replaces the run-dependent peak figure with M, so `"peak_ram_mb":12.3}` becomes
  // `"peak_ram_mb":M}`.
  const std::string key = "\"peak_ram_mb\":";
  const size_t at = json.find(key);
  // A missing key is a failure, and the text is returned unchanged so the mismatch shows in the
  // comparison.
  if (at == std::string::npos) {
    ADD_FAILURE() << json;
    return json;
  }
  const size_t start = at + key.size();
  size_t end = start;
  while (end < json.size() && json[end] >= '0' && json[end] <= '9') ++end;
  // One or more digits, the point, exactly one decimal.
  const bool shaped = end > start && end + 2 <= json.size() && json[end] == '.' && json[end + 1] >= '0' &&
                      json[end + 1] <= '9' && (end + 2 == json.size() || json[end + 2] < '0' || json[end + 2] > '9');
  EXPECT_TRUE(shaped) << json;
  // If the shape is wrong, only the integer digits are masked, so the remainder still shows in the
  // failure.
  return json.substr(0, start) + "M" + json.substr(shaped ? end + 2 : end);
}

// The declared names use a hyphen and camel case, so each one differs from its normalised form.
const std::string kTools =
    "[{\"name\":\"Get-Weather\",\"parameters\":{\"type\":\"object\",\"properties\":{"
    "\"cityName\":{\"type\":\"string\"},"
    "\"Options\":{\"type\":\"object\",\"properties\":{\"unitSystem\":{\"type\":\"string\"}}}}}}]";

std::vector<ToolNameMap> weather_maps() {
  const ToolSet set = build_tool_set(kTools);
  EXPECT_EQ(set.name_maps.size(), 1u);
  return set.name_maps;
}

// The calls as the model writes them, with normalised names; kRestored is the same list in the
// host's spelling.
const std::string kCalls =
    "[{\"name\":\"get_weather\",\"arguments\":{\"city_name\":\"Paris\",\"options\":{\"unit_system\":\"metric\"}}}]";
const std::string kRestored =
    "[{\"name\":\"Get-Weather\",\"arguments\":{\"cityName\":\"Paris\",\"Options\":{\"unitSystem\":\"metric\"}}}]";
// Appended verbatim after the peak figure.
const std::string kNotes = ",\"validation\":{\"ungrounded\":[],\"negation\":false}";

TEST(ResultJson, TurnObjectsByteForByte) {
  const std::vector<ToolNameMap> maps = weather_maps();
  TurnResult call;
  call.has_calls = call.success = call.present = true;
  call.calls_text = kCalls;
  call.reasoning_text = "look up\tParis\x08";
  // Confidence gets four decimals (0.87661 becomes 0.8766) and speeds get one (123.46 becomes
  // 123.5 and 9.96 becomes 10.0).
  call.confidence = 0.87661;
  call.prefill_tps = 123.46;
  call.decode_tps = 9.96;
  call.validation_text = kNotes;

  // No calls make the type respond, with null reasoning and zero speeds.
  TurnResult respond;
  respond.success = true;
  respond.decode_tps = 4.0;

  TurnResult malformed;
  malformed.has_calls = true;
  // A raw newline inside a string and a missing closing brace make this unreadable; the error
  // quotes the text with its escapes.
  malformed.calls_text = "[{\"name\":\"get_weather\",\"arguments\":{\"city_name\":\"Pa\nris\"}]";
  malformed.reasoning_text = "r";
  malformed.confidence = 0.5;

  TurnResult truncated = malformed;
  truncated.truncated = true;
  // The truncated flag yields its own error and code instead of the malformed one.
  truncated.calls_text = "[{\"name\":\"get_weather\",\"argu";

  TurnResult suppressed = call;
  // Suppressed calls move to suppressed_calls and leave function_calls empty, while success stays
  // true.
  suppressed.suppressed = true;
  suppressed.confidence = 0.05;

  const std::string tail = ",\"prefill_tps\":123.5,\"decode_tps\":10.0,\"peak_ram_mb\":M";
  struct Case {
    const char* what;
    // A reference to the local results above, which outlive the array.
    const TurnResult& result;
    std::string json;
  };
  const Case cases[] = {
      {"call", call,
       "{\"type\":\"call\",\"success\":true,\"error\":null,\"error_code\":null,\"reason\":null,\"function_calls\":" +
           kRestored + ",\"suppressed_calls\":[],\"reasoning\":\"look up\\tParis\\u0008\",\"confidence\":0.8766" +
           tail + kNotes + "}"},
      {"respond", respond,
       "{\"type\":\"respond\",\"success\":true,\"error\":null,\"error_code\":null,\"reason\":null,"
       "\"function_calls\":[],\"suppressed_calls\":[],\"reasoning\":null,\"confidence\":0.0000,"
       "\"prefill_tps\":0.0,\"decode_tps\":4.0,\"peak_ram_mb\":M}"},
      {"malformed", malformed,
       "{\"type\":\"call\",\"success\":false,\"error\":\"malformed function_calls JSON: "
       "[{\\\"name\\\":\\\"get_weather\\\",\\\"arguments\\\":{\\\"city_name\\\":\\\"Pa\\nris\\\"}]\","
       "\"error_code\":\"malformed\",\"reason\":\"runtime_failure\",\"function_calls\":[],\"suppressed_calls\":[],"
       "\"reasoning\":\"r\",\"confidence\":0.5000,\"prefill_tps\":0.0,\"decode_tps\":0.0,\"peak_ram_mb\":M}"},
      {"truncated", truncated,
       "{\"type\":\"call\",\"success\":false,\"error\":\"tool call truncated: token budget exhausted\","
       "\"error_code\":\"truncated\",\"reason\":\"runtime_failure\",\"function_calls\":[],\"suppressed_calls\":[],"
       "\"reasoning\":\"r\",\"confidence\":0.5000,\"prefill_tps\":0.0,\"decode_tps\":0.0,\"peak_ram_mb\":M}"},
      {"suppressed", suppressed,
       "{\"type\":\"call\",\"success\":true,\"error\":null,\"error_code\":null,\"reason\":null,"
       "\"function_calls\":[],\"suppressed_calls\":" +
           kRestored + ",\"reasoning\":\"look up\\tParis\\u0008\",\"confidence\":0.0500" + tail + kNotes + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_peak(turn_result_json(c.result, maps)), c.json) << c.what;

  // 52.26 becomes 52.3. This shape has no error_code or reason members.
  EXPECT_EQ(mask_peak(no_tools_result_json(52.26)),
            "{\"type\":\"call\",\"success\":true,\"error\":null,\"function_calls\":[],\"suppressed_calls\":[],"
            "\"reasoning\":\"no tools declared, returning the empty call\",\"confidence\":1.0000,"
            "\"prefill_tps\":52.3,\"decode_tps\":0.0,\"peak_ram_mb\":M}");
  // The empty list of a forced empty call is still a call, with nothing returned.
  TurnResult empty = respond;
  empty.has_calls = true;
  empty.calls_text = "[]";
  const std::string empty_json = turn_result_json(empty, maps);
  EXPECT_EQ(empty_json.rfind("{\"type\":\"call\",\"success\":true,", 0), 0u) << empty_json;
  EXPECT_NE(empty_json.find("\"function_calls\":[],\"suppressed_calls\":[]"), std::string::npos);
}

TEST(ResultJson, NumbersMatchTheCLocaleFormsAndNonFiniteIsZero) {
  // The values include halves and quarters that binary can hold exactly (1.25, 0.125),
  // near-boundary roundings (0.00005, 0.99995) and 1e300. 1e300 needs about 300 integer digits,
  // which is why the buffer is 512 bytes.
  for (double v : {0.0, 1.0, 0.00005, 0.99995, 0.123456, 123.46, 1e6 + 0.05, 1e300, -2.5, 1.25, 0.125}) {
    for (int decimals : {1, 4}) {
      char expected[512];
      std::snprintf(expected, sizeof expected, "%.*f", decimals, v);
      std::string got;
      append_fixed(got, v, decimals);
      EXPECT_EQ(got, expected) << v;
    }
  }
  // Non-finite values are written as zero at each precision, so the two appends give "0.0000"
  // followed by "0.0".
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string got;
    append_fixed(got, v, 4);
    append_fixed(got, v, 1);
    EXPECT_EQ(got, "0.00000.0");
  }
  TurnResult r;
  r.success = true;
  r.confidence = std::nan("");
  r.decode_tps = std::numeric_limits<double>::infinity();
  const std::string json = turn_result_json(r, {});
  EXPECT_NE(json.find("\"confidence\":0.0000,\"prefill_tps\":0.0,\"decode_tps\":0.0,"), std::string::npos) << json;
}

TEST(ResultJson, NumbersIgnoreACommaDecimalLocale) {
  // The test is skipped when the machine has no comma-decimal locale.
  if (!test::enter_comma_decimal_locale()) GTEST_SKIP() << "no comma-decimal locale on this machine";
  TurnResult r;
  r.has_calls = r.success = true;
  r.confidence = 0.25;
  r.prefill_tps = 10.5;
  r.decode_tps = 3.74;
  const std::string json = turn_result_json(r, {});
  const std::string none = no_tools_result_json(7.5);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 7.5);
  // The locale is left before any check, so the comparisons and later tests run under the usual
  // locale.
  test::leave_comma_decimal_locale();
  EXPECT_STREQ(probe, "7,5");  // the locale really is in force
  EXPECT_NE(json.find("\"confidence\":0.2500,\"prefill_tps\":10.5,\"decode_tps\":3.7,\"peak_ram_mb\":"),
            std::string::npos)
      << json;
  EXPECT_NE(none.find("\"prefill_tps\":7.5,\"decode_tps\":0.0,\"peak_ram_mb\":"), std::string::npos) << none;
  // A comma decimal would break the JSON, so both texts must still parse as objects.
  EXPECT_EQ(parse_json_document(json).kind, JsonKind::object);
  EXPECT_EQ(parse_json_document(none).kind, JsonKind::object);
}

TEST(ResultJson, CopyIntoTheCallersBuffer) {
  const std::string text = "{\"type\":\"respond\"}";
  char buf[32];
  std::memset(buf, 'x', sizeof buf);
  // At most size - 1 bytes are copied, followed by a terminator, so size 1 writes only the
  // terminator and leaves buf[1] as 'x'.
  copy_result_text(text, buf, 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'x');
  std::memset(buf, 'x', sizeof buf);
  copy_result_text(text, buf, 0);
  copy_result_text(text, buf, -3);
  copy_result_text(text, nullptr, 10);
  // A size of zero or less, or a null buffer, writes nothing.
  EXPECT_EQ(buf[0], 'x');
  // Size 6 keeps five bytes of the text.
  copy_result_text(text, buf, 6);
  EXPECT_STREQ(buf, "{\"typ");
  copy_result_text(text, buf, static_cast<int32_t>(text.size()) + 1);
  EXPECT_EQ(std::string(buf), text);
  // A cut inside a UTF-8 sequence is not avoided.
  copy_result_text("\xC3\xA9", buf, 2);
  EXPECT_STREQ(buf, "\xC3");

  char small[8];
  // The write functions truncate the same way: eight bytes hold seven characters and the
  // terminator.
  write_no_tools_result(1.0, small, sizeof small);
  EXPECT_STREQ(small, "{\"type\"");
  TurnResult r;
  write_turn_result(r, {}, small, sizeof small);
  EXPECT_STREQ(small, "{\"type\"");
}

TEST(ResultJson, EscapesOfTheDriversOwnTexts) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
      {std::string("\x08\x0c\x01\x1f", 4), "\\u0008\\u000c\\u0001\\u001f"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x7f/caf\xC3\xA9 \xF0\x9F\x98\x80", "\x7f/caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_json_string(c.in), c.out);
  // The compact writer differs on backspace and form feed.
  std::string compact;
  // This writer adds the surrounding quotes.
  write_json_string(compact, "\x08\x0c");
  EXPECT_EQ(compact, "\"\\b\\f\"");
}

TEST(ResultJson, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    std::string in, out;
  } cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xED\x9F\xBF",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xED\x9F\xBF"},
      {"\x80", R},                              // a stray continuation byte
      {"a\xC3", "a" + R},                       // a lead byte at the end
      {"\xC3(", R + "("},                       // a lead byte without its continuation
      {"\xE2\x82", R},                          // one part, cut short
      {"\xF0\x9F\x98x", R + "x"},
      {"\xC0\xAF", R + R},                      // overlong forms
      {"\xE0\x80\x80", R + R + R},
      {"\xED\xA0\x80", R + R + R},              // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
      {"\xF5\x80\xFF\xFE", R + R + R + R},      // bytes no sequence starts with
  };
  for (const auto& c : cases) EXPECT_EQ(well_formed_utf8(c.in), c.out) << c.in;
  // In JSON text an encoded surrogate is a lone \u escape again.
  EXPECT_EQ(well_formed_json_text("[\"ping\xED\xA0\x80\",\"\xED\xBF\xBFx\",\"\xED\xA0\",\"\xC3\xA9\xFF\"]"),
            "[\"ping\\ud800\",\"\\udfffx\",\"" + R + R + "\",\"\xC3\xA9" + R + "\"]");
}

TEST(ResultJson, AHostsNameThatIsNoUtf8ComesBackAsTheHostWroteIt) {
  // The tools JSON spells a lone surrogate as an escape, which its reader
  // decodes to a surrogate's bytes; grounding may copy a default that holds
  // one. The result is UTF-8 and gives the escape back.
  const ToolSet set = build_tool_set("[{\"name\":\"ping\\ud800\",\"parameters\":{\"type\":\"object\","
                                     "\"properties\":{\"tag\":{\"type\":\"string\"}}}}]");
  ASSERT_EQ(set.name_maps.size(), 1u);
  TurnResult call;
  call.has_calls = call.success = call.present = true;
  call.calls_text = "[{\"name\":\"" + set.name_maps[0].name + "\",\"arguments\":{\"tag\":\"a\xED\xB0\x80\"}}]";
  // The restored names go through both the function_calls and the suppressed_calls paths.
  for (bool suppressed : {false, true}) {
    call.suppressed = suppressed;
    const std::string json = turn_result_json(call, set.name_maps);
    // Repair leaves the result unchanged, which shows it is already well-formed UTF-8.
    EXPECT_EQ(well_formed_utf8(json), json);
    EXPECT_TRUE(json.find("{\"name\":\"ping\\ud800\",\"arguments\":{\"tag\":\"a\\udc00\"}}") != std::string::npos)
        << json;
  }
}

TEST(ResultJson, RestoreDeclaredNames) {
  const std::vector<ToolNameMap> maps = weather_maps();
  // Both the tool name and the argument keys, nested ones included, return to their declared
  // spelling.
  EXPECT_EQ(restore_declared_names(kCalls, maps), kRestored);
  // A name at the wrong path keeps its normalised form; unknown tools and odd elements stay.
  EXPECT_EQ(restore_declared_names("[{\"name\":\"get_weather\",\"arguments\":{\"unit_system\":\"x\"}},"
                                   "{\"name\":\"other\",\"arguments\":{\"city_name\":1}},7,{\"name\":3}]",
                                   maps),
            "[{\"name\":\"Get-Weather\",\"arguments\":{\"unit_system\":\"x\"}},"
            "{\"name\":\"other\",\"arguments\":{\"city_name\":1}},7,{\"name\":3}]");
  // Arrays inside the arguments keep the path of their member.
  EXPECT_EQ(restore_declared_names(
                "[{\"name\":\"get_weather\",\"arguments\":{\"options\":[{\"unit_system\":1},{\"city_name\":2}]}}]",
                maps),
            "[{\"name\":\"Get-Weather\",\"arguments\":{\"Options\":[{\"unitSystem\":1},{\"city_name\":2}]}}]");
  // Only the first "name" and "arguments" members count.
  EXPECT_EQ(restore_declared_names("[{\"name\":\"get_weather\",\"name\":\"get_weather\",\"arguments\":{"
                                   "\"city_name\":1},\"arguments\":{\"city_name\":2}}]",
                                   maps),
            "[{\"name\":\"Get-Weather\",\"name\":\"get_weather\",\"arguments\":{\"cityName\":1},"
            "\"arguments\":{\"city_name\":2}}]");
  // Any readable list is written again compactly with the compact writer's escapes.
  EXPECT_EQ(restore_declared_names("[ {\"name\" : \"zzz\", \"t\":\"\\u0008\"} ]\n", maps),
            "[{\"name\":\"zzz\",\"t\":\"\\b\"}]");
  // Text that cannot be read, that is not an array, or that has anything after the array comes
  // back byte for byte.
  for (const std::string unchanged : {"[{\"name\":", "{\"name\":\"get_weather\"}", "[] x", "", "[ ]x"})
    EXPECT_EQ(restore_declared_names(unchanged, maps), unchanged);
  // With no name maps, even a readable list is returned untouched rather than rewritten.
  EXPECT_EQ(restore_declared_names("[ ]", {}), "[ ]");

  // A key maps to its alias only at its exact path. unit_system is found under options, but not at
  // the top level or one level deeper; an unmatched key is returned as given.
  EXPECT_EQ(alias_for(maps[0], {}, "city_name"), "cityName");
  EXPECT_EQ(alias_for(maps[0], {"options"}, "unit_system"), "unitSystem");
  EXPECT_EQ(alias_for(maps[0], {}, "unit_system"), "unit_system");
  EXPECT_EQ(alias_for(maps[0], {"options", "x"}, "unit_system"), "unit_system");
}

TEST(ResultJson, ComparisonKeyAndNegation) {
  // Spaces, hyphens and underscores are dropped and ASCII letters lowered. Other punctuation and
  // bytes above 0x7F are kept, so "!" stays.
  EXPECT_EQ(comparison_key("Living-Room_Lights 2"), "livingroomlights2");
  EXPECT_EQ(comparison_key("CAF\xC3\x89!"), "caf\xC3\x89!");
  EXPECT_EQ(comparison_key(" -_"), "");

  const struct {
    const char* text;
    bool negated;
  } cases[] = {
      {"please don't call mom", true},
      {"don't forget to call mom", false},
      {"Don't  worry, just call", false},
      {"don'tforget it", false},                         // the cancelling word needs no space
      {"never minding the rain, book it", false},        // a prefix test: minding cancels
      {"whenever you can, call Anna", true},             // no word boundary: whenever holds never
      {"don't forget this, and do not call him", true},  // a later phrase still counts
      {"dont  hesitate; I dont want that", true},        // a later occurrence of the same phrase
      {"Do Not Disturb mode on", false},
      {"I no longer need the alarm", true},
      {"make sure not to wake me", true},
      {"donot call", false},
      {"call mom", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_negation(c.text), c.negated) << c.text;
}

// Test-only stand-ins for the grounding checks the notes use: a number
// counts when its text occurs in the text, a key speaks of a date or a time
// when it holds "date" or "time".
bool standin_number_in_text(std::string_view text, std::string_view number) {
  return text.find(number) != std::string_view::npos;
}
bool standin_mentions_date_or_time(std::string_view text) {
  return text.find("date") != std::string_view::npos || text.find("time") != std::string_view::npos;
}
// Passed wherever the grounding checks are expected, so the notes can be tested on their own.
const ValidationChecks kStandins{&standin_number_in_text, &standin_mentions_date_or_time};

// The history holds a date line, "Living-Room" and the number 12. In the schema, room and level
// are checked, while mode, scene and order_id are the fields the cases treat as exempt.
SessionState notes_session() {
  SessionState s;
  s.history_text = "date: 2024-05-01 Wed 10:30\nTurn on the Living-Room light and set 12 minutes";
  s.last_user_text = "set 12 minutes";
  compile_tool_schemas(s.tool_schemas, std::string_view(
      "[{\"name\":\"set_light\",\"parameters\":{\"type\":\"object\",\"properties\":{"
      "\"room\":{\"type\":\"string\"},\"mode\":{\"type\":\"string\",\"enum\":[\"warm\",\"cold\"]},"
      "\"scene\":{\"type\":\"string\",\"grounded\":true},\"order_id\":{\"type\":\"string\"},"
      "\"level\":{\"type\":\"integer\"}}}}]"));
  return s;
}

// Checks the fixed opening and returns only the entries and the tail.
std::string notes(const std::string& calls, const SessionState& s, const ValidationChecks& checks = kStandins) {
  const std::string prefix = ",\"validation\":{\"ungrounded\":[";
  const std::string out = build_validation_notes(calls, s, checks);
  EXPECT_EQ(out.compare(0, prefix.size(), prefix), 0) << out;
  return out.substr(prefix.size());
}

TEST(ResultJson, ValidationNotes) {
  const SessionState s = notes_session();
  ASSERT_EQ(s.tool_schemas.size(), 1u);
  // Wraps argument members in one set_light call.
  const auto call = [](const std::string& args) {
    return "[{\"name\":\"set_light\",\"arguments\":{" + args + "}}]";
  };
  const struct {
    std::string calls, entries;
  } cases[] = {
      {call("\"room\":\"kitchen\""), "\"set_light.room\""},
      {call("\"room\":\"living room\""), ""},  // compared without spaces, hyphens and case
      {call("\"room\":\"ok\""), ""},           // two bytes or fewer are never checked
      {call("\"room\":\"2031-12-24\""), ""},   // dates of every shape
      {call("\"room\":\"2031-12-24T08:15\""), ""},
      {call("\"room\":\"2031-12-24T08:15:59\""), ""},
      {call("\"room\":\"2031-12-24 08:15\""), "\"set_light.room\""},
      {call("\"start_time\":\"2031-12-24 08:15\""), ""},  // a time key takes any date-like start
      {call("\"start_time\":\"2031/12/24\""), "\"set_light.start_time\""},
      {call("\"level\":12"), ""},
      {call("\"level\":-40.5e1"), "\"set_light.level\""},
      {call("\"mode\":\"sunset\",\"scene\":\"sunset\",\"order_id\":\"A77\""), ""},  // exempt by the schema
      {call("\"flag\":true,\"list\":[\"zzzz\"],\"obj\":{\"x\":\"zzzz\"},\"none\":null"), ""},
      {call("\"room\":\"say \\\"hi\\\"\""), "\"set_light.room\""},
      // Unknown tools are checked without exemptions; names as generated.
      {"[{\"name\":\"other\",\"arguments\":{\"mode\":\"sunset\",\"n\":7}}]", "\"other.mode\",\"other.n\""},
      // Arguments before the name, or without a name, are not walked.
      {"[{\"arguments\":{\"room\":\"kitchen\"},\"name\":\"set_light\"}]", ""},
      {"[{\"name\":\"set_light\",\"arguments\":{\"room\":\"attic\"}},"
       "{\"name\":\"set_light\",\"arguments\":{\"room\":\"cellar\"}}]",
       "\"set_light.room\",\"set_light.room\""},
      {" \n[ 5 , \"x\" , {\"name\" : \"set_light\" , \"arguments\" : { \"room\" : \"garage\" } } ]",
       "\"set_light.room\""},
      {"{\"name\":\"set_light\"}", ""},
  };
  // "living room" counts as grounded because its comparison key matches the one of "Living-Room"
  // in the history. The number 12 counts because its text occurs there; -40.5e1 does not.
  for (const auto& c : cases) EXPECT_EQ(notes(c.calls, s), c.entries + "],\"negation\":false}") << c.calls;

  // An escaped quote in a key survives the walk and is escaped again in the entry.
  EXPECT_EQ(notes(call("\"a\\\"b\":\"zzzz\""), s), "\"set_light.a\\\"b\"],\"negation\":false}");

  // Negation is judged on the last user text only.
  SessionState negated = s;
  negated.last_user_text = "please don't call mom";
  EXPECT_EQ(notes(call("\"room\":\"kitchen\""), negated), "\"set_light.room\"],\"negation\":true}");
  negated.last_user_text = "don't forget to call mom";
  EXPECT_EQ(notes("[]", negated), "],\"negation\":false}");

  // With grounding off, the notes have no entries and negation is false, even for a negated text.
  SessionState off = s;
  off.grounding_enabled = 0;
  off.last_user_text = "please don't call mom";
  EXPECT_EQ(build_validation_notes(call("\"room\":\"kitchen\""), off, kStandins),
            ",\"validation\":{\"ungrounded\":[],\"negation\":false}");

  // Without the grounding checks, the notes that rest on them are not written.
  EXPECT_EQ(notes(call("\"level\":99,\"room\":\"2031-12-24 08:15\",\"start_time\":\"2031-12-24 08:15\""), s, {}),
            "\"set_light.room\",\"set_light.start_time\"],\"negation\":false}");
}

// Any key accepts YYYY-MM-DD, optionally followed by T and HH:MM or HH:MM:SS; only the digit
// positions are tested. A key the check says speaks of a date or time takes any value that starts
// with a ten-byte date, and "updated" counts because it contains "date".
TEST(ResultJson, DatetimeValues) {
  const struct {
    const char* key;
    const char* value;
    bool datetime;
  } cases[] = {
      {"room", "2024-05-01", true},
      {"room", "2024-05-01T10:30", true},
      {"room", "2024-05-01T10:30:59", true},
      {"room", "9999-99-99T99:99", true},  // the digits' values are not checked
      {"room", "2024-05-01 10:30", false},
      {"room", "2024-05-01T10:3", false},
      {"room", "2024/05/01", false},
      {"due_date", "2024-05-01 10:30", true},
      {"due_date", "2024-05-01, noon", true},
      {"due_date", "2024-05-0", false},
      {"due_date", "24-05-01xx", false},
      {"updated", "2024-05-01 ", true},  // a plain substring test of the key
      {"room", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_datetime_value(c.key, c.value, kStandins), c.datetime) << c.key << " " << c.value;
}

// A view over exactly the text's bytes, so that the address sanitizer sees
// any read past its end.
struct ExactText {
  std::unique_ptr<char[]> bytes;
  std::string_view view;
  explicit ExactText(std::string_view s) : bytes(new char[s.size() + 1]) {
    // One spare byte is allocated but the view below stops at the text's size, so no terminator
    // lies inside it.
    std::memcpy(bytes.get(), s.data(), s.size());
    view = std::string_view(bytes.get(), s.size());
  }
};

TEST(ResultJson, CursorHelpersStayInsideTheText) {
  const struct {
    // A string read skips leading blanks and keeps the character after each backslash, so \n gives
    // n. In the first case pos ends at 11, just past the closing quote. Without an opening quote,
    // pos stays at 0.
    std::string text;
    bool read;
    std::string value;
    size_t end;
  } strings[] = {
      {"  \"ab\\\"c\\n\" x", true, "ab\"cn", 11},
      {"\"abc", false, "", 4},
      {"\"ab\\", false, "", 4},
      {"abc", false, "", 0},
      {"  ", false, "", 2},
  };
  for (const auto& c : strings) {
    const ExactText t(c.text);
    size_t pos = 0;
    std::string out;
    EXPECT_EQ(read_json_string(t.view, pos, out), c.read) << c.text;
    if (c.read) {
      EXPECT_EQ(out, c.value);
    }
    // Whatever the outcome, the cursor never moves past the end.
    EXPECT_LE(pos, c.text.size());
    if (c.read) {
      EXPECT_EQ(pos, c.end) << c.text;
    }
  }
  const struct {
    // A value that opens with a bracket or brace ends at the matching close, counting only its own
    // kind, as the second case shows; strings are skipped whole. A bare scalar ends before a
    // comma, a close or the end, so "12}" stops at 2. An unbalanced value fails.
    std::string text;
    bool skipped;
    size_t end;
  } values[] = {
      {"[1,[2],{\"]\":3}] tail", true, 15},
      {"{\"a\":\"}\\\"}\",\"b\":]} tail", true, 18},  // only braces count, none inside strings
      {"[[1]", false, 4},
      {"{\"a\":\"}", false, 7},
      {"true, 1", true, 4},
      {"12}", true, 2},
      {"abc", true, 3},
      {"\"x\\\"y\" ,", true, 6},
      {" ", false, 1},
  };
  for (const auto& c : values) {
    const ExactText t(c.text);
    size_t pos = 0;
    EXPECT_EQ(skip_json_value(t.view, pos), c.skipped) << c.text;
    EXPECT_LE(pos, c.text.size());
    if (c.skipped) {
      EXPECT_EQ(pos, c.end) << c.text;
    }
  }
}

// Every cut of a calls text, and some odd ones, end the walk without reading
// past the text or hanging.
TEST(ResultJson, NotesWalkOverEveryCutIsBounded) {
  const SessionState s = notes_session();
  // The full text has an escaped quote inside a nested array and a second tool named with an
  // escaped backslash.
  const std::string full =
      "[{\"name\":\"set_light\",\"arguments\":{\"room\":\"cellar\",\"level\":77,\"x\":[{\"y\":\"\\\"\"}],"
      "\"start_time\":\"2031-01-01 09:00\"}},{\"name\":\"b\\\\\",\"arguments\":{\"q\":\"zzzz\"}}]";
  // cellar and 77 are absent from the history, start_time passes as a time key, and the array x is
  // not checked. q of the unknown tool is reported with its name escaped again.
  EXPECT_EQ(notes(full, s), "\"set_light.room\",\"set_light.level\",\"b\\\\.q\"],\"negation\":false}");
  // Every prefix length, from empty to the whole text, is copied to an exact heap block, so any
  // read past the cut would be caught.
  for (size_t n = 0; n <= full.size(); ++n) {
    const ExactText t(std::string_view(full).substr(0, n));
    const std::string out = build_validation_notes(t.view, s, kStandins);
    // However the walk ends, the notes are closed with the negation member.
    EXPECT_TRUE(out.ends_with("],\"negation\":false}")) << n;
  }
  // Each malformed shape stops the walk with no entries.
  for (const std::string odd : {"[}", "[}}]", "[{]", "[{\"name\"}", "[{\"name\":\"a\",\"arguments\":{\"k\":}}]",
                                "[{\"name\":\"a\",\"arguments\":{\"k\"]", "[,,,", "[\"", "[{\"name\":\"a\",\"arguments\":{,}}]"}) {
    const ExactText t(odd);
    EXPECT_EQ(notes(std::string(t.view), s), "],\"negation\":false}") << odd;
  }
}

}  // namespace
}  // namespace tarvex
