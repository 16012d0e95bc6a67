// The call grammar's contract on schemas as hosts write them: every prefix
// it accepts can still be completed to an admitted call list. Schemas are
// generated as JSON text over the keywords that meet in practice (typed and
// untyped objects and arrays, grounded keys, enums, bounds, string limits,
// patterns and formats, "allOf", "anyOf", "uniqueItems", "minItems"),
// compiled, and walked byte by byte with random accepted bytes until the
// list closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "schema/call_grammar.h"
#include "schema/json.h"
#include "schema/schema.h"
#include "tests/support/grammar_completion.h"
#include "tests/support/reference_validator.h"

namespace tarvex {
namespace {

// ---- the dead ends met on hosts' schemas, each mended -----------------------

struct NextByte {
  const char* what;
  std::string tools;                   // the tools JSON
  const char* grounding;               // null: grounding off
  std::string prefix;                  // accepted whole
  std::string accepted;                // each must be taken next
  std::string refused;                 // each must be refused next
};

// One tool "t" with these properties and required names.
std::string tool_t(const std::string& properties, const std::string& required = "") {
  return "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"properties\":{" + properties + "}" +
         (required.empty() ? "" : ",\"required\":[" + required + "]") + "}}]";
}

std::string grid_tools(const std::string& bounds) {
  return tool_t("\"x\":{\"type\":\"array\"," + bounds + "\"items\":{\"type\":\"array\"," + bounds +
                    "\"items\":{\"enum\":[1111111111111111111]}}}",
                "\"x\"");
}

// The 6 x 6 grid of the long number, as a call's arguments.
std::string grid_arguments(int last_row) {
  std::string rows;
  for (int r = 0; r < 6; ++r) {
    rows += r ? ",[" : "[";
    for (int i = 0; i < (r == 5 ? last_row : 6); ++i) rows += i ? ",1111111111111111111" : "1111111111111111111";
    rows += "]";
  }
  return "{\"x\":[" + rows + "]}";
}

// An ordinary request, said again until it is at least `bytes` long.
std::string request_text(std::size_t bytes) {
  std::string t;
  while (t.size() < bytes) {
    t += "Please switch the kitchen lights to warm white at half brightness, then lock the front door "
         "and tell me when the washing machine is done. ";
  }
  return t;
}

// So many places where a number may begin that a search gives up.
std::string ones_text() {
  std::string t;
  for (int i = 0; i < 400; ++i) t += "11111111111111111111 ";
  return t + "room 203";
}

const char* const kDeviceCode = "\"device_id\":{\"type\":\"string\",\"pattern\":\"^[A-Z]{2}[0-9]+$\"}";
const char* const kSevens = "\"id\":{\"type\":\"integer\",\"minimum\":100,\"maximum\":299,\"multipleOf\":7}";
const char* const kUniqueChars =
    "\"arr\":{\"type\":\"array\",\"uniqueItems\":true,\"items\":{\"type\":\"string\",\"maxLength\":1,"
    "\"grounded\":true}}";

std::vector<NextByte> next_bytes() {
  const std::string call = "[{\"name\":\"t\",\"arguments\":";
  const std::string unique_objects =
      "\"arr\":{\"type\":\"array\",\"uniqueItems\":true,\"items\":{\"type\":\"object\",\"properties\":"
      "{\"k\":{\"enum\":[\"a\"]}},\"required\":[\"k\"],\"additionalProperties\":false}}";
  const std::string two_keys =
      "\"arr\":{\"type\":\"array\",\"uniqueItems\":true,\"items\":{\"type\":\"object\",\"properties\":"
      "{\"k\":{\"enum\":[\"a\",\"b\"]},\"n\":{\"type\":\"integer\"}},\"required\":[\"k\"]}}";
  const std::string one_key =
      "\"arr\":{\"type\":\"array\",\"uniqueItems\":true,\"items\":{\"type\":\"object\",\"properties\":"
      "{\"k\":{\"enum\":[\"a\",\"b\"]}},\"required\":[\"k\"]}}";
  const std::string unique_grid =
      "\"arr\":{\"type\":\"array\",\"uniqueItems\":true,\"items\":{\"type\":\"array\",\"items\":{\"enum\":[1]},"
      "\"maxItems\":2}}";
  // Items of two alternatives, 0 and null.
  const std::string zero_or_null = "{\"type\":[\"integer\",\"null\"],\"minimum\":0,\"maximum\":0,\"grounded\":true}";
  const std::string unique_bits = "\"ids\":{\"type\":\"array\",\"uniqueItems\":true,\"minItems\":2,\"items\":" +
                                  zero_or_null + "},\"bits\":{\"type\":\"array\",\"uniqueItems\":true," +
                                  "\"minItems\":3,\"items\":" + zero_or_null + "}";
  const std::string pattern_objects =
      "\"arr\":{\"type\":\"array\",\"uniqueItems\":true,\"items\":{\"type\":\"object\",\"properties\":"
      "{\"k\":{\"type\":\"string\",\"pattern\":\"^[ab]$\"}},\"required\":[\"k\"]}}";
  const std::string pattern_strings =
      "\"arr\":{\"type\":\"array\",\"uniqueItems\":true,\"items\":{\"type\":\"string\",\"pattern\":\"^[ab]$\"}}";
  const std::string unique_halves =
      "\"arr\":{\"type\":\"array\",\"uniqueItems\":true,\"items\":{\"type\":\"object\",\"properties\":"
      "{\"k\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":2},\"n\":{\"type\":\"number\",\"multipleOf\":0.5,"
      "\"minimum\":0,\"maximum\":1}},\"required\":[\"k\",\"n\"]}}";
  // Integers a step of 0.5 apart: each is one value, however many
  // multiples round to it.
  const std::string half_step_grid =
      "\"x\":{\"type\":\"array\",\"items\":{\"type\":\"array\",\"items\":{\"type\":[\"integer\",\"null\"],"
      "\"exclusiveMinimum\":2,\"maximum\":7,\"multipleOf\":0.5},\"minItems\":2,\"uniqueItems\":true},"
      "\"minItems\":2,\"uniqueItems\":true}";
  // An enum and a pattern that admit the same two strings.
  const std::string same_strings_twice =
      "\"arr\":{\"type\":\"array\",\"uniqueItems\":true,\"items\":{\"anyOf\":[{\"enum\":[\"a\",\"b\"]},"
      "{\"type\":\"string\",\"pattern\":\"^[ab]$\"}]}}";
  const std::string emptied_int = "{\"type\":\"integer\",\"allOf\":[{\"enum\":[1,2]},{\"minimum\":5}]}";
  const std::string full_grid = call + grid_arguments(6) + "}";
  const std::string two_digits = "\"id\":{\"type\":\"string\",\"pattern\":\"^[0-9]{2}$\"}";
  // Patterns and lengths one string keeps together: a format beside a
  // pattern, patterns an "allOf" gathers, a pattern beside a minimum length.
  const std::string clock = "{\"type\":\"string\",\"format\":\"time\",\"pattern\":";
  const std::string two_patterns =
      "{\"type\":\"string\",\"allOf\":[{\"pattern\":\"^(ab|c)$\"},{\"pattern\":\"^(a|cd|ab)$\"}]}";
  const std::string accents =
      "\"k\":{\"type\":\"string\",\"allOf\":[{\"pattern\":\"^(\xC3\xA9|\xC3\xA8)x$\"},"
      "{\"pattern\":\"^\xC3\xA9x|^\xC3\xA8y\"}]}";
  const std::string one_of_two = "\"k\":{\"type\":\"string\",\"pattern\":\"^[ab]$\",\"minLength\":2}";
  static const std::string request4 = request_text(400);
  static const std::string long_request = request_text(8000) + "The hall one is AB12.";
  static const std::string ones = ones_text();
  return {
      // Containers compare by value, and only the byte that makes a repeat
      // certain is refused.
      {"a second object with nothing left to differ", tool_t(unique_objects), nullptr,
       call + "{\"arr\":[{\"k\":\"a\"}", "]", ","},
      {"an object that can still differ", tool_t(one_key), nullptr, call + "{\"arr\":[{\"k\":\"a\"},{\"k\":\"",
       "b\\", "a"},
      {"an object that can still grow", tool_t(two_keys), nullptr, call + "{\"arr\":[{\"k\":\"a\"},{\"k\":\"",
       "ab", ""},
      {"the other member order of an earlier object", tool_t(two_keys), nullptr,
       call + "{\"arr\":[{\"k\":\"a\",\"n\":1},{\"n\":1,\"k\":\"", "b", "a"},
      {"an earlier object, spelt with an escape", tool_t(one_key), nullptr,
       call + "{\"arr\":[{\"k\":\"a\"},{\"k\":\"\\u006", "2", "1"},
      {"an array with no distinct value left", tool_t(unique_grid), nullptr, call + "{\"arr\":[[],[1],[1,1]",
       "]", ","},
      {"an array that can still differ", tool_t(unique_grid), nullptr, call + "{\"arr\":[[1],[1", ",", "]"},
      // Strings under a pattern count as the pattern admits them.
      {"a pattern's other string", tool_t(pattern_objects), nullptr, call + "{\"arr\":[{\"k\":\"a\"},{\"k\":\"",
       "b\\", "a"},
      {"a pattern's strings, element by element", tool_t(pattern_strings), nullptr, call + "{\"arr\":[\"a\",\"", "b",
       "a\""},
      {"a pattern's strings all taken", tool_t(pattern_strings), nullptr, call + "{\"arr\":[\"a\",\"b\"", "]", ","},
      {"a pattern's taken string, spelt with an escape", tool_t(pattern_strings), nullptr,
       call + "{\"arr\":[\"a\",\"\\u006", "2", "1"},
      // Numbers are equal by value alone: 5e-63 passes as a multiple of 0.5
      // and leaves 0 free.
      {"a number near an earlier one is another", tool_t(unique_halves), nullptr,
       call + "{\"arr\":[{\"k\":0,\"n\":5e-63},{\"k\":0,\"n\":0.5},{\"k\":0,\"n\":1},{\"k\":0,\"n", "\"", ""},
      {"and 0 is free", tool_t(unique_halves), nullptr,
       call + "{\"arr\":[{\"k\":0,\"n\":5e-63},{\"k\":0,\"n\":0.5},{\"k\":0,\"n\":1},{\"k\":0,\"n\":0", "}.e", ""},
      {"every value taken, the key's value refused", tool_t(unique_halves), nullptr,
       call + "{\"arr\":[{\"k\":0,\"n\":0},{\"k\":0,\"n\":0.5},{\"k\":0,\"n\":1},{\"k\":", "1", "0"},
      {"integers a half step apart, every one taken", tool_t(half_step_grid, "\"x\""), nullptr,
       call + "{\"x\":[[5,null,3,7,4,6", "]", ","},
      {"and one of them left", tool_t(half_step_grid, "\"x\""), nullptr, call + "{\"x\":[[5,null,3,7,4", ",]", ""},
      {"alternatives listing the same strings, every one taken", tool_t(same_strings_twice), nullptr,
       call + "{\"arr\":[\"a\",\"b\"", "]", ","},
      // Untyped containers are marked as the cursors apply them.
      {"untyped object needing a grounded number", tool_t("\"o\":{\"properties\":{\"id\":{\"type\":\"integer\"}},"
                                                          "\"required\":[\"id\"]}", "\"o\""),
       "turn off the lamp", call + "{\"o\":", "\"1", "{"},
      {"typed, the tool cannot be called", tool_t("\"o\":{\"type\":\"object\",\"properties\":{\"id\":"
                                                  "{\"type\":\"integer\"}},\"required\":[\"id\"]}", "\"o\""),
       "turn off the lamp", "[", "]", "{"},
      {"untyped items needing a grounded number",
       tool_t("\"s\":{\"items\":{\"type\":\"integer\",\"grounded\":true},\"minItems\":1}"), "turn off the lamp",
       call + "{\"s\":", "\"{", "["},
      {"untyped object with a child no value fits",
       tool_t("\"o\":{\"properties\":{\"n\":{\"type\":\"integer\",\"minimum\":5,\"maximum\":1}},\"required\":[\"n\"]}"),
       nullptr, call + "{\"o\":", "\"[", "{"},
      // A grounded number is one of the numbers the text holds: every JSON
      // number written in it, whole or as a piece.
      {"no number in the text meets the bound", tool_t("\"id\":{\"type\":\"integer\",\"minimum\":100}"),
       "set room 5 to 21 please", call + "{", "}", "\""},
      {"a piece of a longer number meets it", tool_t("\"id\":{\"type\":\"integer\",\"minimum\":100}"),
       "room 2100", call + "{\"id\":", "12", "0-"},
      {"the piece after a point", tool_t("\"n_id\":{\"type\":\"number\",\"minimum\":3000}"), "about 2.5e3",
       call + "{\"n_id\":", "5", "2"},
      {"a fraction is no integer", tool_t("\"n_id\":{\"type\":\"integer\",\"minimum\":3}"), "about 2.5",
       call + "{\"n_id\":", "5", "2"},
      {"a multiple among the numbers", tool_t("\"id\":{\"type\":\"integer\",\"multipleOf\":7}"), "at 5 or 21",
       call + "{\"id\":", "2", "5"},
      {"too few distinct numbers for a unique array",
       tool_t("\"ids\":{\"type\":\"array\",\"items\":{\"type\":\"integer\",\"grounded\":true},\"uniqueItems\":true,"
              "\"minItems\":3}"),
       "rooms 5 and 5", call + "{", "}", "\""},
      {"enough of them, counting the pieces",
       tool_t("\"ids\":{\"type\":\"array\",\"items\":{\"type\":\"integer\",\"grounded\":true},\"uniqueItems\":true,"
              "\"minItems\":3}"),
       "rooms 5 and 21", call + "{\"ids\":[21,", "125", "3"},
      // An enum "allOf" empties admits nothing, whatever type stands beside.
      {"enum emptied, type beside", tool_t("\"k\":" + emptied_int), nullptr, call + "{", "}", "\""},
      {"enum emptied, type after", tool_t("\"k\":{\"allOf\":[{\"enum\":[1,2]},{\"minimum\":5},{\"type\":\"integer\"}]}"),
       nullptr, call + "{", "}", "\""},
      {"enum emptied, nested, type list",
       tool_t("\"k\":{\"type\":[\"integer\",\"null\"],\"allOf\":[{\"allOf\":[{\"enum\":[1,2]},{\"minimum\":5}]}]}"),
       nullptr, call + "{", "}", "\""},
      // Repeats are found exactly, however long the call.
      {"the grid once more, up to its last free comma", grid_tools("\"maxItems\":6,"), nullptr,
       full_grid + "," + call.substr(1) + grid_arguments(5).substr(0, grid_arguments(5).size() - 3), "]", ","},
      // Without a grounding text, grounded values count like any other.
      {"too few values for a unique array, no text", tool_t(unique_bits), nullptr, call + "{\"", "i", "b"},
      {"enough of them", tool_t(unique_bits), nullptr, call + "{\"ids\":[0,", "n", "0"},
      // An empty grounding text holds nothing to ground on, for any type.
      {"empty text, grounded number", tool_t("\"id\":{\"type\":\"integer\"}"), "", call + "{", "}", "\""},
      {"empty text, grounded string", tool_t("\"id\":{\"type\":\"string\"}"), "", call + "{\"id\":\"", "\"", "a\\"},
      // A grounded string is a piece of the text that keeps its own limits
      // and patterns, from its opening quotation mark on.
      {"a piece as long as the minimum", tool_t("\"id\":{\"type\":\"string\",\"minLength\":2}"), "room",
       call + "{\"id\":\"", "ro\\", "mx"},
      {"a piece the pattern takes", tool_t(two_digits), "room 5 and 21", call + "{\"id\":\"", "2\\", "5r"},
      {"and under an escape", tool_t(two_digits), "room 5 and 21", call + "{\"id\":\"\\u003", "2", "15"},
      {"no piece of an empty text", tool_t("\"level_id\":{\"pattern\":\"a\"}"), "", call + "{\"level_id\":",
       "[{tfn", "\""},
      {"no piece in a longer request", tool_t(kDeviceCode), request4.c_str(), call + "{", "}", "\""},
      {"the piece at the end of a long one", tool_t(kDeviceCode), long_request.c_str(), call + "{\"device_id\":\"",
       "A", "Ba\""},
      {"and on along it", tool_t(kDeviceCode), long_request.c_str(), call + "{\"device_id\":\"AB", "1", "2\""},
      // A pattern that may match anywhere: a long text without its match
      // holds no piece, one that ends with it holds every piece leading there.
      {"no match anywhere in a long request", tool_t("\"level_id\":{\"type\":\"string\",\"pattern\":\"x\"}"),
       long_request.c_str(), call + "{", "}", "\""},
      {"a match at the end of a long one", tool_t("\"level_id\":{\"type\":\"string\",\"pattern\":\"12\\\\.$\"}"),
       long_request.c_str(), call + "{\"level_id\":\"The hall one", " ", "\".x"},
      // Values taken by earlier elements are no way on, escaped or not.
      {"an escape toward taken pieces only", tool_t(kUniqueChars), "room 5 and 21 or 5",
       call + "{\"arr\":[\"5\",\"a\",\"\",\"2\",\"1\",\" \",\"\\u00", "67", "23"},
      {"a grounded number after a search that gave up", tool_t(kSevens), ones.c_str(), call + "{\"id\":11", "29", "0"},
      // Every pattern, and the minimum, must hold of one and the same string.
      {"a format no string of the pattern meets",
       tool_t("\"at\":" + clock + "\"^[0-9]{2}:[0-9]{2}$\"}"), nullptr, call + "{", "}", "\""},
      {"a format and a pattern, met together", tool_t("\"at\":" + clock + "\"^[0-9]{2}:[0-9]{2}:00$\"}"), nullptr,
       call + "{\"at\":\"12:30", ":", "\"Z"},
      {"a date that cannot begin as the pattern does",
       tool_t("\"d\":{\"type\":\"string\",\"format\":\"date\",\"pattern\":\"^ro\"}"), nullptr, call + "{", "}",
       "\""},
      {"a date that can", tool_t("\"d\":{\"type\":\"string\",\"format\":\"date\",\"pattern\":\"^20\"}"), nullptr,
       call + "{\"d\":\"", "2\\", "1r"},
      {"and under an escape", tool_t("\"d\":{\"type\":\"string\",\"format\":\"date\",\"pattern\":\"^20\"}"),
       nullptr, call + "{\"d\":\"\\u00", "3", "67"},
      {"two patterns, one string fits both", tool_t("\"k\":" + two_patterns), nullptr, call + "{\"k\":\"", "a", "c"},
      {"and it alone", tool_t("\"k\":" + two_patterns), nullptr, call + "{\"k\":\"a", "b", "\""},
      {"two patterns under a pending sequence", tool_t(accents), nullptr, call + "{\"k\":\"\xC3", "\xA9", "\xA8"},
      {"and under a pending escape", tool_t(accents), nullptr, call + "{\"k\":\"\\u00e", "9", "8"},
      {"the one string of two patterns, taken",
       tool_t("\"arr\":{\"type\":\"array\",\"uniqueItems\":true,\"items\":" + two_patterns + "}"), nullptr,
       call + "{\"arr\":[\"ab\"", "]", ","},
      {"too few strings of two patterns for a unique array",
       tool_t("\"arr\":{\"type\":\"array\",\"uniqueItems\":true,\"minItems\":2,\"items\":" + two_patterns + "}"),
       nullptr, call + "{", "}", "\""},
      {"a pattern no string of the minimum length meets", tool_t(one_of_two), nullptr, call + "{", "}", "\""},
      {"required, the tool cannot be called", tool_t(one_of_two, "\"k\""), nullptr, "[", "]", "{"},
      {"a pattern's strings of the minimum length",
       tool_t("\"k\":{\"type\":\"string\",\"pattern\":\"^(a|bcd)$\",\"minLength\":2}"), nullptr,
       call + "{\"k\":\"", "b", "a"},
      {"a pattern whose lengths step over the limits",
       tool_t("\"k\":{\"type\":\"string\",\"pattern\":\"^(ab)+$\",\"minLength\":3,\"maxLength\":3}"), nullptr,
       call + "{", "}", "\""},
  };
}

TEST(GrammarContract, DeadEndsOfHostsSchemasAreMended) {
  for (const NextByte& k : next_bytes()) {
    std::vector<ToolSchema> tools;
    compile_tool_schemas(tools, k.tools);
    const std::string grounding = k.grounding != nullptr ? k.grounding : "";
    CallGrammar g;
    reset_call_grammar(g, &tools, false, {}, k.grounding != nullptr ? &grounding : nullptr);
    bool fed = true;
    for (std::size_t i = 0; i < k.prefix.size() && fed; ++i) {
      fed = accept_call_char(g, static_cast<unsigned char>(k.prefix[i]));
      EXPECT_TRUE(fed) << k.what << ": refused at " << i << " of " << k.prefix;
    }
    if (!fed) continue;
    for (char c : k.accepted) {
      CallGrammar next = g;
      EXPECT_TRUE(accept_call_char(next, static_cast<unsigned char>(c))) << k.what << ": " << c;
    }
    for (char c : k.refused) {
      CallGrammar next = g;
      EXPECT_FALSE(accept_call_char(next, static_cast<unsigned char>(c))) << k.what << ": " << c;
    }
  }
}

// A second call of a tool whose grid admits one value, written as the first
// was wherever the grammar lets it: every prefix still goes on, and the call
// ends in another spelling of the key, not as a repeat. A search that gave
// up on so long a call used to let the repeat begin and refuse it near its
// end.
TEST(GrammarContract, ARepeatIsFoundHoweverLongTheCall) {
  std::vector<ToolSchema> tools;
  compile_tool_schemas(tools, grid_tools("\"minItems\":6,\"maxItems\":6,"));
  const std::string first = "{\"name\":\"t\",\"arguments\":" + grid_arguments(6) + "}";
  CallGrammar g;
  reset_call_grammar(g, &tools, false);
  for (unsigned char c : "[" + first + ",") ASSERT_TRUE(accept_call_char(g, c));
  std::string second;
  while (g.state != 7) {
    const bool along = second.size() < first.size() && first.compare(0, second.size(), second) == 0;
    bool taken = false;
    for (int b = along ? -1 : 0; b < 256 && !taken; ++b) {
      const unsigned char c = b < 0 ? static_cast<unsigned char>(first[second.size()]) : static_cast<unsigned char>(b);
      CallGrammar trial = g;
      if (!accept_call_char(trial, c)) continue;
      g = std::move(trial);
      second.push_back(static_cast<char>(c));
      taken = true;
    }
    ASSERT_TRUE(taken) << "dead end after: " << second;
  }
  EXPECT_EQ(second.rfind("{\"name\":\"t\",\"arguments\":{\"\\u0078\":", 0), 0u) << second;
}

// ---- schemas as JSON text ---------------------------------------------------

class SchemaWriter {
 public:
  explicit SchemaWriter(std::mt19937_64& rng) : rng_(rng) {}

  std::string tools() {
    std::string out = "[";
    const int n = 1 + pick(2);
    for (int i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      out.append("{\"name\":\"").push_back(static_cast<char>('a' + i));
      out.append("\",\"parameters\":").append(object(0, true)).push_back('}');
    }
    out.push_back(']');
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  std::string number_text() {
    static const char* const kNumbers[] = {"0", "1", "2", "3", "5", "7", "12", "21", "100", "-4", "2.5", "0.5"};
    return kNumbers[pick(12)];
  }

  void bounds(std::string& out) {
    if (chance(50)) out.append(chance(20) ? ",\"exclusiveMinimum\":" : ",\"minimum\":").append(number_text());
    if (chance(40)) out.append(chance(20) ? ",\"exclusiveMaximum\":" : ",\"maximum\":").append(number_text());
    if (chance(20)) out.append(",\"multipleOf\":").append(chance(50) ? "2" : "0.5");
  }

  std::string enum_values() {
    static const char* const kValues[] = {"\"a\"", "\"b\"", "\"ab\"", "1", "2", "7", "100", "-4", "2.5",
                                          "true", "false", "null", "1111111111111111111"};
    std::string out = "[";
    const int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      out.append(kValues[pick(13)]);
    }
    out.push_back(']');
    return out;
  }

  // Pieces an "allOf" merges: enums, bounds, types, one after another.
  void all_of(std::string& out) {
    out.append("\"allOf\":[");
    const int n = 2 + pick(2);
    for (int i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      switch (pick(4)) {
        case 0: out.append("{\"enum\":").append(enum_values()).append("}"); break;
        case 1: out.append("{\"minimum\":").append(number_text()).append("}"); break;
        case 2: out.append("{\"maximum\":").append(number_text()).append("}"); break;
        default: out.append(chance(50) ? "{\"type\":\"integer\"}" : "{\"type\":\"number\"}"); break;
      }
    }
    out.push_back(']');
  }

  std::string scalar() {
    std::string out = "{";
    switch (pick(9)) {
      case 0:
      case 1:
        out.append(chance(50) ? "\"type\":\"integer\"" : "\"type\":\"number\"");
        bounds(out);
        if (chance(25)) out.append(",\"grounded\":true");
        break;
      case 2:
        if (chance(40)) out.append("\"type\":\"integer\",");
        out.append("\"enum\":").append(enum_values());
        break;
      case 3:
        if (chance(50)) out.append("\"type\":\"integer\",");
        all_of(out);
        break;
      case 4:
        out.append("\"type\":\"string\"");
        string_limits(out);
        if (chance(25)) out.append(",\"grounded\":true");
        break;
      case 5: out.append("\"type\":\"boolean\""); break;
      case 6:
        out.append("\"type\":[\"integer\",\"null\"]");
        bounds(out);
        break;
      case 7: {
        const std::string values = enum_values();
        out.append("\"const\":").append(values, 1, values.find_first_of(",]") - 1);
        break;
      }
      default: break;
    }
    out.push_back('}');
    return out;
  }

  // A run of [ab] of 8 to 14, which no table of scans holds: alone, after
  // an a or a b, tied to the start or the end.
  std::string ab_run() {
    static const char* const kLeads[] = {"", "a", "b", "^", "^a"};
    std::string out = kLeads[pick(5)];
    out.append("[ab]{").append(std::to_string(8 + pick(7))).append("}");
    if (chance(50)) out.push_back('$');
    return out;
  }

  // Limits, patterns and formats a string keeps, also where the grounding
  // text supplies it. Each may stand beside the others, so that a format
  // and a pattern, two patterns an "allOf" gathers, or a pattern and the
  // lengths must all hold of one string; often no string does.
  void string_limits(std::string& out) {
    if (chance(12)) {
      // Two or three runs together, with lengths about as long or none.
      out.append(",\"pattern\":\"").append(ab_run()).append("\",\"allOf\":[");
      const int more = 1 + pick(2);
      for (int i = 0; i < more; ++i) out.append(i ? "," : "").append("{\"pattern\":\"").append(ab_run()).append("\"}");
      out.append("]");
      if (chance(40)) out.append(",\"minLength\":").append(std::to_string(8 + pick(12)));
      if (chance(40)) out.append(",\"maxLength\":").append(std::to_string(10 + pick(12)));
      return;
    }
    static const char* const kPatterns[] = {
        "^[0-9]{2}$", "^[a-z]+$", "^ro", "[0-9]", "^[ab]$", "^.{1,3}$", "^(ab|cd)*$", "^[A-Z]{2}[0-9]+$",
        "^(a|bcd)$", "^[0-9]{2}:[0-9]{2}", "^2", "[a-z]$"};
    static const char* const kFormats[] = {"date", "time", "date-time", "email", "uuid",
                                           "ipv4", "ipv6", "duration",  "hostname"};
    auto pattern = [&] { return kPatterns[pick(12)]; };
    if (chance(35)) out.append(",\"pattern\":\"").append(pattern()).append("\"");
    if (chance(15)) out.append(",\"format\":\"").append(kFormats[pick(9)]).append("\"");
    if (chance(15)) {
      out.append(",\"allOf\":[{\"pattern\":\"").append(pattern()).append("\"},{\"pattern\":\"");
      out.append(pattern()).append("\"}]");
    }
    if (chance(30)) out.append(",\"minLength\":").append(std::to_string(pick(5)));
    if (chance(35)) out.append(",\"maxLength\":").append(std::to_string(1 + pick(6)));
  }

  // Alternatives of scalars, one of them maybe an enum the grounding text
  // has no part in.
  std::string alternatives() {
    std::string out = chance(50) ? "{\"anyOf\":[" : "{\"oneOf\":[";
    out.append(scalar()).append(",").append(chance(50) ? "{\"const\":\"ab\"}" : scalar());
    return out.append("]}");
  }

  std::string value(int depth) {
    if (depth >= 3) return scalar();
    switch (pick(9)) {
      case 0:
      case 1: return object(depth + 1, chance(70));
      case 2:
      case 3: return array(depth + 1);
      case 4: return alternatives();
      default: return scalar();
    }
  }

  std::string object(int depth, bool typed) {
    static const char* const kNames[] = {"id", "room_id", "k", "v", "x", "mode", "level_id", "n"};
    std::string out = "{";
    if (typed) out.append("\"type\":\"object\",");
    out.append("\"properties\":{");
    std::vector<std::string> names;
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      const std::string name = kNames[pick(8)];
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      if (!names.empty()) out.push_back(',');
      names.push_back(name);
      out.append("\"").append(name).append("\":").append(value(depth));
    }
    out.push_back('}');
    std::string required;
    for (const std::string& name : names) {
      if (!chance(50)) continue;
      if (!required.empty()) required.push_back(',');
      required.append("\"").append(name).append("\"");
    }
    if (!required.empty()) out.append(",\"required\":[").append(required).append("]");
    out.push_back('}');
    return out;
  }

  std::string array(int depth) {
    std::string out = "{";
    if (chance(75)) out.append("\"type\":\"array\",");
    out.append("\"items\":").append(value(depth));
    if (chance(40)) out.append(",\"minItems\":").append(std::to_string(pick(4)));
    if (chance(25)) out.append(",\"maxItems\":").append(std::to_string(1 + pick(3)));
    if (chance(50)) out.append(",\"uniqueItems\":true");
    out.push_back('}');
    return out;
  }

  std::mt19937_64& rng_;
};

// ---- walks ------------------------------------------------------------------

struct WalkReport {
  bool closed = false;
  std::string text;
  std::string failure;  // empty: none
};

// Steps the grammar by random accepted bytes. At every prefix some byte must
// be accepted (every byte value is offered before a dead end is declared);
// later in a call closing bytes are offered first, and after a call the list
// often goes on with a copy of an earlier one, so that repeats are met.
WalkReport walk(const CallGrammar& start, const std::string& hints, std::mt19937_64& rng) {
  WalkReport r;
  CallGrammar g = start;
  CallGrammar trial;
  std::string likely = hints + "\"{}[],:-.0123456789eE+truefalsn";
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string copy;
  std::uniform_real_distribution<double> unit(0, 1);
  const double patience = 20 + static_cast<double>(rng() % 60);
  auto offer = [&](char b) {
    trial = g;
    if (!accept_call_char(trial, static_cast<unsigned char>(b))) return false;
    std::swap(g, trial);
    r.text.push_back(b);
    return true;
  };
  while (g.state != 9) {
    if (r.text.size() > 4000) {
      r.failure = "did not close: " + r.text;
      return r;
    }
    if (!copy.empty()) {
      const char b = copy.front();
      copy.erase(0, 1);
      if (offer(b)) continue;
      copy.clear();
    }
    const std::vector<std::string>& calls = finished_call_keys(g);
    if (g.state == 7) {
      if (calls.size() < 4 && unit(rng) < 0.6 && offer(',')) {
        if (unit(rng) < 0.7) {
          const std::string& key = calls[rng() % calls.size()];
          const std::size_t bar = key.find('|');
          copy = "{\"name\":\"" + key.substr(0, bar) + "\",\"arguments\":" + key.substr(bar + 1) + "}";
        }
        continue;
      }
      if (offer(']')) break;
    }
    const double eager = std::min(0.97, static_cast<double>(g.arguments.size()) / patience);
    // A string that only a run of its own can close (a[ab]{10} at its end,
    // say) gets stretches of that run's characters once random bytes have
    // had their chance, closing as soon as it may; between them, random
    // bytes again, for the strings other patterns close.
    const std::size_t written = g.value_text.size();
    if (g.state == 5 && g.json.lexer == kLexString && written > 100 && (written - 100) / 50 % 2 == 0) {
      if (offer('"')) continue;
      std::string run = "ab";
      std::shuffle(run.begin(), run.end(), rng);
      if (std::any_of(run.begin(), run.end(), offer)) continue;
    }
    if (g.state == 5 && unit(rng) < eager) {
      std::string closers = g.json.lexer == kLexString ? "\"" : "}],";
      std::shuffle(closers.begin(), closers.end(), rng);
      if (std::any_of(closers.begin(), closers.end(), offer)) continue;
      // A string that cannot close yet may need a byte no hint holds (the
      // 'z' of a time that must end in a small letter).
      if (g.json.lexer == kLexString && unit(rng) < 0.3) {
        std::shuffle(all.begin(), all.end(), rng);
        if (std::any_of(all.begin(), all.end(), offer)) continue;
      }
    }
    std::shuffle(likely.begin(), likely.end(), rng);
    if (std::any_of(likely.begin(), likely.end(), offer)) continue;
    std::shuffle(all.begin(), all.end(), rng);
    if (std::any_of(all.begin(), all.end(), offer)) continue;
    // Nothing at all can be written when no tool is callable and the empty
    // list is refused: that is no prefix left without a way on.
    if (!r.text.empty()) r.failure = "dead end after: " + r.text;
    return r;
  }
  r.closed = true;
  return r;
}

// Where a search of a long text gives up, the rest of the value is left to
// its own constraints, which still hold: every walk from there closes.
TEST(GrammarContract, ASearchThatGivesUpStillLeadsToAnEnd) {
  struct GiveUp {
    std::string tools;
    std::string grounding;
    std::string prefix;
  };
  const std::string call = "[{\"name\":\"t\",\"arguments\":";
  std::string fives;
  while (fives.size() < 80000) fives += "5 ";
  const GiveUp cases[] = {
      {tool_t(kDeviceCode), request_text(80000), call + "{\"device_id\":"},
      {tool_t(kSevens), ones_text(), call + "{\"id\":"},
      {tool_t(kUniqueChars), fives, call + "{\"arr\":[\"\",\"5\",\" \","},
  };
  std::mt19937_64 rng(47);
  for (const GiveUp& k : cases) {
    std::vector<ToolSchema> tools;
    compile_tool_schemas(tools, k.tools);
    CallGrammar start;
    reset_call_grammar(start, &tools, false, {}, &k.grounding);
    for (unsigned char c : k.prefix) ASSERT_TRUE(accept_call_char(start, c)) << k.prefix;
    for (int i = 0; i < 4; ++i) {
      const WalkReport r = walk(start, test::completion_hints(tools), rng);
      EXPECT_TRUE(r.failure.empty() && r.closed) << k.prefix << r.text << ": " << r.failure;
    }
  }
}

TEST(GrammarContract, RandomSchemasAsTextWalkedToTheEnd) {
  // The last is a long request: its searches run far, yet within bounds.
  const std::string groundings[] = {"", "turn off the lamp", "set room 5 to 21 please",
                                    "ids 3 and 7 at 12.5, -4 or 100 and 1111111111111111111",
                                    request_text(3000) + "rooms 5 and 21, codes AB12 and cd ab"};
  std::mt19937_64 rng(4545);
  // Fewer under the emulator, where a step costs some twenty times more.
#if defined(__aarch64__)
  const int walks = 2000;
#else
  const int walks = 4000;
#endif
  std::vector<std::string> failures;
  int closed = 0;
  for (int i = 0; i < walks && failures.size() < 5; ++i) {
    SchemaWriter writer(rng);
    const std::string json = writer.tools();
    std::vector<ToolSchema> tools;
    compile_tool_schemas(tools, json);
    const int choice = static_cast<int>(rng() % 6);
    const std::string* grounding = choice < 5 ? &groundings[choice] : nullptr;
    const bool refuse_empty = rng() % 3 == 0;
    CallGrammar start;
    reset_call_grammar(start, &tools, refuse_empty, {}, grounding);
    const WalkReport r = walk(start, test::completion_hints(tools, grounding), rng);
    if (!r.failure.empty()) {
      failures.push_back(r.failure + "\n  schema: " + json + "\n  grounding: " +
                         (grounding ? "\"" + *grounding + "\"" : "off"));
      continue;
    }
    if (!r.closed) continue;  // no tool can be called, and the empty list is refused
    ++closed;
    test::ReferenceOptions options;
    options.refuse_empty_list = refuse_empty;
    options.grounding_text = grounding;
    std::string why;
    if (!test::reference_check_call_list(tools, r.text, options, &why)) {
      failures.push_back("not admitted (" + why + "): " + r.text + "\n  schema: " + json);
    }
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
  // Most lists close, or the walks would prove little.
  EXPECT_GT(closed, walks * 9 / 10);
}

// Whether `s` is UTF-8 as RFC 3629 has it, read from its table of
// well-formed byte sequences.
bool utf8_by_the_table(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b <= 0x7F) n = 1;
    else if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b == 0xE0) n = 3, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) n = 3;
    else if (b == 0xED) n = 3, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) n = 3;
    else if (b == 0xF0) n = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) n = 4;
    else if (b == 0xF4) n = 4, hi = 0x8F;
    else return false;
    if (s.size() - i < n) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n;
  }
  return true;
}

// Every string of the value, keys included, decoded.
bool strings_are_utf8(const JsonValue& v) {
  if (v.kind == JsonKind::string && !utf8_by_the_table(v.text)) return false;
  for (const JsonValue& item : v.items) {
    if (!strings_are_utf8(item)) return false;
  }
  for (const JsonMember& m : v.members) {
    if (!utf8_by_the_table(m.key) || !strings_are_utf8(m.value)) return false;
  }
  return true;
}

// Walks offered bytes that lead, continue or break UTF-8 sequences and
// surrogate escapes first: every list the grammar admits is UTF-8, as text
// and in every string it decodes to.
TEST(GrammarContract, AdmittedStringsAreWellFormedUtf8) {
  std::vector<ToolSchema> tools;
  compile_tool_schemas(tools,
                       "[{\"name\":\"t\",\"parameters\":{\"properties\":{\"free\":{\"type\":\"string\"},"
                       "\"code\":{\"type\":\"string\",\"pattern\":\"^[A-Z\xC3\x80-\xC3\x9E]{2}[0-9]{1,4}$\"},"
                       "\"short\":{\"type\":\"string\",\"maxLength\":2},\"city_id\":{\"type\":\"string\"},"
                       "\"pick\":{\"enum\":[\"\xC3\xA9\",\"\xE6\x97\xA5\xF0\x9F\x98\x80\"]},"
                       "\"list\":{\"type\":\"array\",\"items\":{\"type\":\"string\",\"maxLength\":1},\"uniqueItems\":true},"
                       "\"\xC3\xA9t\xC3\xA9\":{}}}},{\"name\":\"f\"}]");
  const std::string grounding = "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 ok";
  std::string hints = "\\u\"DdCcEe0189AaFf";
  for (int c = 0x80; c < 0x100; c += 3) hints.push_back(static_cast<char>(c));
  hints += "\xC3\xA9\xE0\xA0\xED\x9F\xF0\x90\xF4\x8F\xBF\x80\xC0\xC1\xF5";
  std::mt19937_64 rng(46);
  int closed = 0;
  for (int i = 0; i < 600; ++i) {
    CallGrammar start;
    reset_call_grammar(start, &tools, true, {}, i % 2 ? &grounding : nullptr);
    const WalkReport r = walk(start, hints, rng);
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    ASSERT_TRUE(r.closed);
    ++closed;
    EXPECT_TRUE(utf8_by_the_table(r.text)) << r.text;
    const JsonValue list = parse_json_document(r.text);
    EXPECT_EQ(list.kind, JsonKind::array) << r.text;
    EXPECT_TRUE(strings_are_utf8(list)) << r.text;
  }
  EXPECT_EQ(closed, 600);
}

}  // namespace
}  // namespace tarvex
