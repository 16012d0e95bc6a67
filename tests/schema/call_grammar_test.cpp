/*
 * Tests the streaming call-list grammar by feeding it texts byte by byte and checking the index of
 * the first refused byte, the state reached and what the grammar holds along the way. Small
 * builders assemble SchemaNode and ToolSchema trees, kit() holds the shared tool set, and
 * grammar_for resets a fresh CallGrammar for each text. Most expectations are written as texts
 * with a backtick before the byte that must be refused. random_walk drives a grammar through
 * random accepted bytes until the list closes. Its results are checked against a reference
 * validator, and ContractCheck confirms that every prefix it accepts can still be completed and
 * read back. The last tests repeat these checks over JSON-Schema-Test-Suite schemas and are
 * skipped when that suite is not installed.
 */
#include "schema/call_grammar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "schema/json.h"
#include "schema/pattern.h"
#include "schema/schema.h"
#include "tests/support/grammar_completion.h"
#include "tests/support/grammar_feed.h"
#include "tests/support/reference_validator.h"

namespace tarvex {
namespace {

using test::feed_grammar;

// ---- schema builders ------------------------------------------------------

SchemaNode typed(SchemaType t, std::string name = "") {
  // Starts from a default node and sets only the type and name, so every other constraint keeps
  // its default unless a builder below sets it.
  SchemaNode n;
  n.type = t;
  n.name = std::move(name);
  return n;
}

SchemaNode prop(std::string name, SchemaNode n) {
  // Overwrites any name the node already had. The name is the key the grammar matches in an
  // arguments object, as in the "city" and "days" cases.
  n.name = std::move(name);
  return n;
}

SchemaNode required(SchemaNode n) {
  // Required properties must appear before the object may close: get_weather refuses "{}" at its
  // closing brace because "city" is missing.
  n.required = 1;
  return n;
}

SchemaNode grounded(SchemaNode n) {
  // With a grounding text given, a grounded value must come from that text. The call_contact cases
  // accept "mom" and 5 for "call mom at 5" but refuse "dad" and 6; without grounding both are
  // accepted.
  n.grounded = 1;
  return n;
}

// Strings and numbers are kept apart, numbers as their text. "pick" lists the numbers "1" and "2",
// so 1 and 2 are accepted and 10 is refused at its 0.
SchemaNode enum_of(std::vector<std::string> strings, std::vector<std::string> numbers = {}) {
  SchemaNode n = typed(SchemaType::enumerated);
  n.enum_strings = std::move(strings);
  n.enum_numbers = std::move(numbers);
  return n;
}

// A bound counts only when its has_ flag is 1. bounded(number, 0, 0, 1, -5) for "cold" sets just a
// maximum of -5, so -10 is accepted and -3 refused at the closing brace.
SchemaNode bounded(SchemaType t, int has_min, double min, int has_max, double max) {
  SchemaNode n = typed(t);
  n.has_minimum = static_cast<std::uint8_t>(has_min);
  n.minimum = min;
  n.has_maximum = static_cast<std::uint8_t>(has_max);
  n.maximum = max;
  return n;
}

// -1 stands for no limit here. "code" uses (-1, 3), so "ab" plus one two-byte character fits
// because the length is counted in code points, while "abcd" is refused at the d.
SchemaNode string_limits(int min_length, int max_length) {
  SchemaNode n = typed(SchemaType::string);
  n.min_length = min_length;
  n.max_length = max_length;
  return n;
}

// Appends to the node's list of patterns rather than replacing it, so a node may carry more than
// one compiled pattern.
SchemaNode with_pattern(SchemaNode n, const std::string& pattern) {
  auto p = std::make_shared<CompiledPattern>();
  compile_pattern(pattern, *p);
  n.patterns.push_back(std::move(p));
  return n;
}

// -1 for either count means no limit, and the one item schema applies to every element. "pair"
// uses (2, 3): "[1]" is refused at the closing bracket and a fourth element at the comma before
// it.
SchemaNode array_of(SchemaNode item, int min_items = -1, int max_items = -1, bool unique = false) {
  SchemaNode n = typed(SchemaType::array);
  n.items.push_back(std::move(item));
  n.min_items = min_items;
  n.max_items = max_items;
  n.unique_items = unique ? 1 : 0;
  return n;
}

// No type is set on this node, so the alternatives alone decide which values fit. Each element of
// "mixed" may be either an integer or a string.
SchemaNode any_of(std::vector<SchemaNode> alternatives) {
  SchemaNode n;
  n.alternatives = std::move(alternatives);
  return n;
}

// Objects built here accept only their listed properties. "key not declared" refuses an unknown
// key at its first differing byte, and the ping test shows that an empty list admits only "{}".
SchemaNode object_of(std::vector<SchemaNode> properties) {
  SchemaNode n = typed(SchemaType::object);
  n.properties = std::move(properties);
  n.has_properties_object = 1;
  return n;
}

// Parameters are always an object of the given properties, marked present through has_parameters.
ToolSchema tool(std::string name, std::vector<SchemaNode> properties) {
  ToolSchema t;
  t.name = std::move(name);
  t.has_parameters = 1;
  t.parameters = object_of(std::move(properties));
  return t;
}

// has_parameters stays 0. The get_time cases show such a tool taking any JSON object as arguments,
// nested arrays and objects included.
ToolSchema tool_without_parameters(std::string name) {
  ToolSchema t;
  t.name = std::move(name);
  t.parameters.type = SchemaType::object;
  return t;
}

// "half" uses a step of 0.5: 1.5 and 2 are accepted, and 0.7 is refused only at the closing
// bracket, since until then it could still grow.
SchemaNode multiple(SchemaType t, double m) {
  SchemaNode n = typed(t);
  n.multiple_of = m;
  return n;
}

// The tools most cases below are written against.
const std::vector<ToolSchema>& kit() {
  // A function-local static built once on first use and then shared by every test that calls
  // kit(); the tests only read it.
  static const std::vector<ToolSchema> tools = [] {
    std::vector<ToolSchema> v;
    v.push_back(tool("get_weather", {
        required(prop("city", typed(SchemaType::string))),
        prop("unit", enum_of({"celsius", "fahrenheit"})),
        prop("days", bounded(SchemaType::integer, 1, 1, 1, 10)),
        prop("color", enum_of({"red", "green"})),
        prop("code", string_limits(-1, 3)),
    }));
    v.push_back(tool_without_parameters("get_time"));
    // Every property of this tool is grounded. The table passes a grounding text only in the cases
    // that set grounding_on.
    v.push_back(tool("call_contact", {
        prop("name", grounded(typed(SchemaType::string))),
        prop("number", grounded(typed(SchemaType::integer))),
        prop("short", grounded(string_limits(-1, 2))),
        prop("level", grounded(bounded(SchemaType::integer, 1, 0, 1, 5))),
    }));
    // With a minimum of 5, a lone 3 in "big" is refused at its closing bracket or comma rather
    // than at the digit, because a longer number such as 30 would still fit.
    SchemaNode strict_int = bounded(SchemaType::integer, 1, 5, 1, 100);
    SchemaNode open_interval = bounded(SchemaType::number, 1, 0, 1, 1);
    // Both bounds are exclusive, so in "unit" 0 is refused at the closing bracket and 1 at the
    // comma that follows it, while 0.5 is accepted.
    open_interval.exclusive_minimum = 1;
    open_interval.exclusive_maximum = 1;
    v.push_back(tool("lists", {
        prop("mixed", array_of(any_of({typed(SchemaType::integer), typed(SchemaType::string)}))),
        prop("tags", array_of(typed(SchemaType::string), -1, -1, true)),
        prop("nums", array_of(typed(SchemaType::number), -1, -1, true)),
        prop("pair", array_of(typed(SchemaType::integer), 2, 3)),
        prop("big", array_of(any_of({strict_int, typed(SchemaType::string)}))),
        prop("half", array_of(any_of({multiple(SchemaType::number, 0.5), typed(SchemaType::boolean)}))),
        prop("pick", array_of(any_of({enum_of({}, {"1", "2"}), typed(SchemaType::null)}))),
        prop("unit", array_of(any_of({open_interval, typed(SchemaType::null)}))),
        prop("cold", bounded(SchemaType::number, 0, 0, 1, -5)),
        prop("cold_int", bounded(SchemaType::integer, 0, 0, 1, -5)),
        prop("none", array_of(typed(SchemaType::integer), -1, 0)),
        prop("point", object_of({required(prop("x", typed(SchemaType::number))),
                                 prop("y", typed(SchemaType::number))})),
        prop("text", with_pattern(typed(SchemaType::string), "^[a-z]+$")),
        prop("flag", typed(SchemaType::boolean)),
    }));
    // Array elements of "entries" must be objects carrying the required integer "qty" between 0
    // and 9. The array holds at most three of them and no two may be equal.
    SchemaNode entry = object_of({prop("kind", enum_of({"a", "b"})),
                                  required(prop("qty", bounded(SchemaType::integer, 1, 0, 1, 9)))});
    // A string of at most two code points that must match the pattern "x", offered beside integers
    // that are multiples of 3.
    SchemaNode opt_string = with_pattern(string_limits(-1, 2), "x");
    v.push_back(tool("nested", {
        prop("entries", array_of(entry, -1, 3, true)),
        prop("choice", any_of({object_of({required(prop("x", typed(SchemaType::number)))}),
                               object_of({required(prop("y", typed(SchemaType::string)))}),
                               typed(SchemaType::null)})),
        prop("matrix", array_of(array_of(typed(SchemaType::integer), 1), 1)),
        prop("opt", any_of({opt_string, multiple(SchemaType::integer, 3)})),
        prop("id", grounded(typed(SchemaType::any))),
        prop("any", typed(SchemaType::any)),
    }));
    return v;
  }();
  return tools;
}

// Each test builds a fresh grammar this way. With refuse_empty, "[]" is refused at the closing
// bracket. A non-empty allowed list limits the names that can be written, and a non-null grounding
// restricts grounded values to what its text holds.
CallGrammar grammar_for(const std::vector<ToolSchema>& tools, bool refuse_empty = false,
                        std::vector<std::string> allowed = {}, const std::string* grounding = nullptr) {
  CallGrammar g;
  reset_call_grammar(g, &tools, refuse_empty, std::move(allowed), grounding);
  return g;
}

// prefix + decimal i (appended: GCC 12 warns wrongly about "literal" + string).
std::string numbered(const char* prefix, int i) {
  // numbered("p", 12) gives "p12". Building the string before appending keeps the concatenation on
  // std::string.
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

// A call list of one call with these arguments.
std::string call(const std::string& name, const std::string& arguments) {
  // Writes the exact compact spelling the grammar takes: call("ping", "{}") gives
  // [{"name":"ping","arguments":{}}]. A blank between tokens is refused.
  return "[{\"name\":\"" + name + "\",\"arguments\":" + arguments + "}]";
}

// Feeds `marked` without its backtick; returns the refused index and the
// index the backtick stood at (-1 for both when there is none).
std::pair<std::int64_t, std::int64_t> refusal(const CallGrammar& g, std::string marked) {
  // Only the first backtick counts. For "{`}" the mark stands at index 1, so 1 is expected and
  // "{}" is fed.
  const std::size_t mark = marked.find('`');
  std::int64_t expected = -1;
  if (mark != std::string::npos) {
    expected = static_cast<std::int64_t>(mark);
    marked.erase(mark, 1);
  }
  return {feed_grammar(g, marked).refused_at, expected};
}

// The do/while(0) makes the macro a single statement, so it can follow an if. The marked text is
// printed when the two indices differ.
#define EXPECT_REFUSAL(grammar, marked)                  \
  do {                                                   \
    const auto r_ = refusal((grammar), (marked));        \
    EXPECT_EQ(r_.first, r_.second) << (marked);          \
  } while (0)

// ---- the table ------------------------------------------------------------

// `text` marks the first refused byte with a backtick (removed before
// feeding); a text without one must be accepted entirely.
struct Case {
  // Shown on failure to name the case.
  const char* what;
  std::string text;
  bool refuse_empty = false;
  // Empty means every tool name may be written.
  std::vector<std::string> allowed = {};
  std::string grounding = "";
  // This flag alone decides whether a pointer to grounding is passed, so a case can leave
  // grounding off while its text stays unset.
  bool grounding_on = false;
};

std::vector<Case> cases() {
  // Each prefix opens one call up to its arguments. Cases then append the arguments text, closed
  // or cut off where the refusal is expected.
  const std::string w = "[{\"name\":\"get_weather\",\"arguments\":";
  const std::string t = "[{\"name\":\"get_time\",\"arguments\":";
  const std::string c = "[{\"name\":\"call_contact\",\"arguments\":";
  const std::string l = "[{\"name\":\"lists\",\"arguments\":";
  // Number cases show the refusal rules. "days":0 is refused at the 0 because no continuation of 0
  // reaches the minimum of 1, while "big":[3 is kept until the closing bracket because 30 would
  // fit. A maximum of 10 refuses "100" at its second 0. Unique numbers compare by value, so 1 and
  // 1.0, or 0 and -0, count as equal.
  return {
      {"empty list", "[]"},
      {"empty list refused", "[`]", true},
      {"blank after the bracket", "[` ]"},
      {"arguments before name", "[{\"`arguments\":{},\"name\":\"get_time\"}]"},
      {"shared name prefix", "[{\"name\":\"get_"},
      {"narrowed to one tool", "[{\"name\":\"get_w"},
      {"unknown name", "[{\"name\":\"get_`x"},
      {"allowed names", "[{\"name\":\"get_`w", false, {"get_time"}},
      {"allowed name written", t + "{}}]", false, {"get_time"}},
      {"incomplete name", "[{\"name\":\"get_wea`\""},
      {"duplicate call", t + "{\"a\":1}},{\"name\":\"get_time\",\"arguments\":{\"a\":1`}"},
      {"changed duplicate", t + "{\"a\":1}},{\"name\":\"get_time\",\"arguments\":{\"a\":2}}]"},
      {"two calls", w + "{\"city\":\"Oslo\"}},{\"name\":\"get_time\",\"arguments\":{}}]"},
      {"blank between calls", w + "{\"city\":\"Oslo\"}},` {"},
      {"leading zero", t + "{\"a\":0`1}"},
      {"point without digits", t + "{\"a\":1.`}"},
      {"point before exponent", t + "{\"a\":1.`e5}"},
      {"lone minus", t + "{\"a\":-`}"},
      {"full number", t + "{\"a\":-0.5e+3,\"b\":[1E5,0,-0,12.25e-01]}}]"},
      {"trailing comma in object", t + "{\"a\":1,`}"},
      {"trailing comma in array", t + "{\"a\":[1,`]}"},
      {"control character", t + "{\"a\":\"x`\x01"},
      {"unknown escape", t + "{\"a\":\"\\`x\"}"},
      {"unicode escape", t + "{\"a\":\"\\u00e9\\uD83D\\uDE00\"}}]"},
      {"bad unicode escape", t + "{\"a\":\"\\u00`g"},
      {"free arguments", t + "{\"x\":[1,{\"y\":null,\"z\":[]}],\"w\":true,\"v\":{},\"u\":\"]}\"}}]"},
      {"literal misspelt", t + "{\"a\":tru`s"},
      {"nothing after the list", "[]`]"},
      {"list must open", "`{"},
      {"required property missing", w + "{`}"},
      {"required then close", w + "{\"city\":\"a}b\"}}]"},
      {"integer refuses a point", w + "{\"city\":\"a\",\"days\":1`.5"},
      {"maximum refuses early", w + "{\"city\":\"a\",\"days\":10`0"},
      {"maximum admits its bound", w + "{\"city\":\"a\",\"days\":10}}]"},
      {"below the minimum whatever follows", w + "{\"city\":\"a\",\"days\":`0"},
      {"no negative reaches the minimum", w + "{\"days\":`-"},
      {"minimum at the close", l + "{\"big\":[3`]"},
      {"enum prefix", w + "{\"color\":\"gr"},
      {"enum wrong byte", w + "{\"color\":\"gr`x"},
      {"enum incomplete", w + "{\"color\":\"gre`\""},
      {"enum escaped", w + "{\"city\":\"x\",\"color\":\"\\u0072ed\"}}]"},
      {"enum with a number", w + "{\"color\":`1"},
      {"key not declared", w + "{\"city`x"},
      {"key written twice", w + "{\"city\":\"a\",\"c`it"},
      {"escaped key", w + "{\"\\u0063ity\":\"a\"}}]"},
      {"string for an integer", w + "{\"days\":`\""},
      {"max length in code points", w + "{\"city\":\"a\",\"code\":\"ab\xC3\xA9\"}}]"},
      {"max length exceeded", w + "{\"code\":\"abc`d"},
      {"grounded string", c + "{\"name\":\"mom\"}}]", false, {}, "call mom at 5", true},
      {"grounded string refused", c + "{\"name\":\"`dad", false, {}, "call mom at 5", true},
      {"grounded string ending in a lone surrogate", c + "{\"name\":\"mom\\u`D83D", false, {}, "call mom at 5", true},
      {"grounded number", c + "{\"number\":5}}]", false, {}, "call mom at 5", true},
      {"grounded number refused", c + "{\"number\":`6", false, {}, "call mom at 5", true},
      {"grounded number without digits", c + "{\"n`umber\"", false, {}, "call mom", true},
      {"grounding off", c + "{\"name\":\"dad\",\"number\":6}}]"},
      {"grounded keeps max length", c + "{\"short\":\"mo`m", false, {}, "call momma", true},
      {"grounded keeps bounds", c + "{\"level\":`7", false, {}, "level 7 or 3", true},
      {"grounded keeps integer", c + "{\"level\":2`.5", false, {}, "level 2.5", true},
      {"alternatives per element", l + "{\"mixed\":[1,\"a\",2,\"b\"]}}]"},
      {"alternatives refuse", l + "{\"mixed\":[1,`t"},
      {"unique strings", l + "{\"tags\":[\"a\",\"b\",\"a`\""},
      {"unique numbers", l + "{\"nums\":[1,2,1`,"},
      {"unique by value", l + "{\"nums\":[1,1.0`]"},
      {"unique by value zero", l + "{\"nums\":[0,-0`]"},
      {"unique distinct", l + "{\"nums\":[1,10,1.5],\"tags\":[\"]\",\"a]\"]}}]"},
      {"min items", l + "{\"pair\":[1`]"},
      {"max items at the comma", l + "{\"pair\":[1,2,3`,"},
      {"max items zero", l + "{\"none\":[`1"},
      {"max items zero empty", l + "{\"none\":[]}}]"},
      {"item minimum after alternatives", l + "{\"big\":[7,\"a\",3`]"},
      {"item minimum at the comma", l + "{\"big\":[3`,"},
      {"item maximum early", l + "{\"big\":[100`0"},
      {"item multiple", l + "{\"half\":[1.5,true,2,0.7`]"},
      {"item enum", l + "{\"pick\":[1,null,2,1`0"},
      {"item enum end", l + "{\"pick\":[1,null,2]}}]"},
      {"item exclusive minimum", l + "{\"unit\":[0.5,null,0`]"},
      {"item exclusive maximum", l + "{\"unit\":[1`,"},
      {"negative below maximum", l + "{\"cold\":-10}}]"},
      {"negative integer below maximum", l + "{\"cold_int\":-10,\"flag\":false}}]"},
      {"negative above maximum", l + "{\"cold\":-3`}"},
      {"nested object required", l + "{\"point\":{\"y\":1`}"},
      {"nested object", l + "{\"point\":{\"y\":1,\"x\":2},\"flag\":true}}]"},
      {"pattern", l + "{\"text\":\"abc\"}}]"},
      {"pattern refused where it cannot match", l + "{\"text\":\"ab`1"},
      {"pattern checked whole at the close", l + "{\"text\":\"`\""},
      {"boolean type", l + "{\"flag\":`n"},
      {"object type", l + "{\"point\":`["},
      {"array type", l + "{\"tags\":`\""},
  };
}

TEST(CallGrammar, TableOfTexts) {
  for (const Case& k : cases()) {
    std::string text = k.text;
    // Strips the mark exactly as refusal() does, so expected is -1 for texts that must be accepted
    // whole.
    const std::size_t mark = text.find('`');
    std::int64_t expected = -1;
    if (mark != std::string::npos) {
      expected = static_cast<std::int64_t>(mark);
      text.erase(mark, 1);
    }
    // Points into the case itself, which outlives the grammar built on the next line.
    const std::string* grounding = k.grounding_on ? &k.grounding : nullptr;
    const CallGrammar g = grammar_for(kit(), k.refuse_empty, k.allowed, grounding);
    const test::FeedResult r = feed_grammar(g, text);
    EXPECT_EQ(r.refused_at, expected) << k.what << ": " << text;
    // Only texts ending in ']' are whole lists. Those must also reach state 9, the state
    // random_walk runs until, while open prefixes are checked only for acceptance.
    if (expected < 0 && text.back() == ']') {
      EXPECT_EQ(r.state, 9) << k.what;
    }
  }
}

TEST(CallGrammar, StatesAlongACall) {
  // Each pair is a group of bytes and the state expected after them. State 3 holds across the
  // name's bytes, and after the comma that opens a second call, '{' returns to 2, as the first
  // call's brace did.
  const std::vector<std::pair<std::string, int>> steps = {
      {"[", 1}, {"{", 2}, {"\"name\":", 2}, {"\"", 3}, {"get_tim", 3}, {"e\"", 4},
      {",\"arguments\"", 4}, {":", 5}, {"{\"a\":[1]", 5}, {"}", 6}, {"}", 7}, {",", 8}, {"{", 2}};
  CallGrammar g = grammar_for(kit());
  for (const auto& [bytes, state] : steps) {
    // ASSERT stops at the first refused byte, because later states would be meaningless.
    for (unsigned char c : bytes) ASSERT_TRUE(accept_call_char(g, c)) << bytes;
    EXPECT_EQ(g.state, state) << bytes;
  }
  // A finished call is keyed as its name and its arguments text joined by '|'. The second call has
  // only just opened, so one key is expected.
  ASSERT_EQ(finished_call_keys(g).size(), 1u);
  EXPECT_EQ(finished_call_keys(g)[0], "get_time|{\"a\":[1]}");
  // The driver may ask whether the list can close by offering ']' to a copy.
  CallGrammar closed = feed_grammar(grammar_for(kit()), call("get_time", "{}")).grammar;
  EXPECT_EQ(closed.state, 9);
  // Once a list has closed, nothing may follow, not even another ']'.
  EXPECT_FALSE(accept_call_char(closed, ']'));
}

TEST(CallGrammar, EmptyToolListAdmitsOnlyTheEmptyList) {
  const std::vector<ToolSchema> none;
  // With no tools, "[]" is the only list; an opening brace at index 1 would begin a call that
  // cannot be named.
  EXPECT_EQ(feed_grammar(grammar_for(none), "[]").refused_at, -1);
  // No call can be written, so none may begin.
  EXPECT_EQ(feed_grammar(grammar_for(none), "[{").refused_at, 1);
  // With refuse_empty set as well, no list can be written at all, so the opening bracket at index
  // 0 is refused.
  EXPECT_EQ(feed_grammar(grammar_for(none, true), "[").refused_at, 0);
}

TEST(CallGrammar, ArrayGuards) {
  const std::string t = "[{\"name\":\"get_time\",\"arguments\":{\"a\":[";
  // elements("5", "5", 3) gives "5,5,5"; the first argument is used only for element 0.
  auto elements = [](const std::string& first, const std::string& rest, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ',';
      s += i == 0 ? first : rest;
    }
    return s;
  };
  std::string distinct;
  // Builds "0,1,...,63": 64 distinct numbers inside get_time's free arguments.
  for (int i = 0; i < 64; ++i) distinct += numbered(i ? "," : "", i);
  struct Guard {
    const char* what;
    std::string body;
    bool comma_refused;
  };
  // The guards show at most 64 elements in a free array, and no comma after seven equal elements,
  // whatever their kind. Six equal elements, or seven whose first differs, still let the comma
  // through.
  const std::vector<Guard> guards = {
      {"64 numbers", distinct, true},
      {"63 numbers", distinct.substr(0, distinct.rfind(',')), false},
      {"7 equal numbers", elements("5", "5", 7), true},
      {"6 equal numbers", elements("5", "5", 6), false},
      {"7 equal strings", elements("\"x\"", "\"x\"", 7), true},
      {"7 equal objects", elements("{\"k\":1}", "{\"k\":1}", 7), true},
      {"7 equal literals", elements("null", "null", 7), true},
      {"7 equal empty arrays", elements("[]", "[]", 7), true},
      {"7 equal nested arrays", elements("[1,[2]]", "[1,[2]]", 7), true},
      {"a different first", elements("6", "5", 7), false},
  };
  for (const Guard& g : guards) {
    const std::string text = t + g.body;
    const test::FeedResult r = feed_grammar(grammar_for(kit()), text);
    ASSERT_EQ(r.refused_at, -1) << g.what;
    // Each probe gets its own copy of the grammar, so testing ',' does not change what the ']'
    // probe sees.
    CallGrammar comma = r.grammar;
    EXPECT_EQ(accept_call_char(comma, ','), !g.comma_refused) << g.what;
    CallGrammar close = r.grammar;
    // The array may close at any count, so ']' must be taken even where ',' is refused.
    EXPECT_TRUE(accept_call_char(close, ']')) << g.what;
  }
  // Nested arrays count in the enclosing one: 64 of them and no more.
  std::string nested;
  // Builds "[0],[1],...,[63]": 64 one-element arrays, each counting as one element of the
  // enclosing array.
  for (int i = 0; i < 64; ++i) nested += numbered(i ? ",[" : "[", i) + "]";
  const test::FeedResult r = feed_grammar(grammar_for(kit()), t + nested);
  ASSERT_EQ(r.refused_at, -1);
  CallGrammar comma = r.grammar;
  EXPECT_FALSE(accept_call_char(comma, ','));
}

TEST(CallGrammar, ValueTextDecoding) {
  struct Decode {
    std::string literal;  // the string as written, without its quotation marks
    std::string decoded;
    std::uint64_t code_points;
  };
  // Each row holds a literal, the bytes it decodes to and its count of code points. An escaped
  // surrogate pair yields four bytes but a single code point.
  const std::vector<Decode> decodes = {
      {"abc", "abc", 3},
      {"\\n\\t\\b\\f\\r\\\"\\\\\\/", "\n\t\b\f\r\"\\/", 8},
      {"\\u00e9x", "\xC3\xA9x", 2},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80", 1},
      {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC", 2},
  };
  for (const Decode& d : decodes) {
    // Up to the closing quotation mark: value_text holds the decoded string.
    const std::string text = "[{\"name\":\"get_time\",\"arguments\":{\"k\":\"" + d.literal + "\"";
    // The text stops at the closing quote, before the object goes on, so value_text still holds
    // this string.
    const test::FeedResult r = feed_grammar(grammar_for(kit()), text);
    ASSERT_EQ(r.refused_at, -1) << d.literal;
    EXPECT_EQ(r.grammar.value_text, d.decoded) << d.literal;
    EXPECT_EQ(r.grammar.value_code_points, d.code_points) << d.literal;
  }
  // Inside an escape no character is produced yet.
  const test::FeedResult r = feed_grammar(grammar_for(kit()), "[{\"name\":\"get_time\",\"arguments\":{\"k\":\"a\\u00");
  ASSERT_EQ(r.refused_at, -1);
  EXPECT_EQ(r.grammar.char_produced, 0);
  EXPECT_EQ(r.grammar.value_text, "a");
  // For a number, value_text keeps the characters as written, with the sign, point and exponent
  // left unchanged.
  const test::FeedResult n = feed_grammar(grammar_for(kit()), "[{\"name\":\"get_time\",\"arguments\":{\"k\":-12.5e3");
  EXPECT_EQ(n.grammar.value_text, "-12.5e3");
}

// Inside strings only well-formed UTF-8 is admitted, refused at the first
// byte no well-formed sequence can start with: in a free string, under a
// pattern, a length limit and an enum, and in a key; escapes may spell no
// lone surrogate. The table's texts mark the refused byte with a backtick.
TEST(CallGrammar, StringsHoldOnlyWellFormedUtf8) {
  std::vector<ToolSchema> tools;
  // Tool t covers each kind of string context: a free string, pattern-bound strings, a length
  // limit, an enum and a non-ASCII key. Tool f has no parameters, so its keys are free.
  compile_tool_schemas(tools,
                       "[{\"name\":\"t\",\"parameters\":{\"properties\":{\"free\":{\"type\":\"string\"},"
                       "\"code\":{\"type\":\"string\",\"pattern\":\"^[A-Z]{2}[0-9]{1,4}$\"},"
                       "\"short\":{\"type\":\"string\",\"maxLength\":3},"
                       "\"pick\":{\"enum\":[\"\xC3\xA9\",\"\xE6\x97\xA5\"]},\"\xC3\xA9t\xC3\xA9\":{},"
                       "\"word\":{\"type\":\"string\",\"pattern\":\"^[a-z\xC3\xA0-\xC3\xBF\xE2\x82\xAC\xF0\x9F\x98\x80]+$\"}}}},"
                       "{\"name\":\"f\"}]");
  ASSERT_EQ(tools.size(), 2u);
  const std::string t = "[{\"name\":\"t\",\"arguments\":{";
  const std::string free = t + "\"free\":\"";
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"FF", free + "a`\xFF"},
      {"a lone continuation byte", free + "`\x80"},
      {"an encoded surrogate", free + "\xED`\xA0\x80"},
      {"above U+10FFFF", free + "\xF4`\x90\x80\x80"},
      {"a lead byte past F4", free + "`\xF5"},
      {"C0 and C1 lead nothing", free + "`\xC1\xBF"},
      {"a two-byte overlong", free + "`\xC0\xB3"},
      {"a three-byte overlong", free + "\xE0`\x80\xB3"},
      {"a four-byte overlong", free + "\xF0`\x80\x80\xB3"},
      {"a lead byte without its continuations", free + "\xE2\x82`x"},
      {"no close inside a sequence", free + "\xF0\x9F`\""},
      {"no escape inside a sequence", free + "\xC3`\\n"},
      {"the forms at the edges", free + "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                                        "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"}}]"},
      {"overlongs past a length limit", t + "\"short\":\"`\xC0\xB3\xC0\xB3\xC0\xB3"},
      {"three code points fill it", t + "\"short\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80`x"},
      {"an overlong digit under a pattern", t + "\"code\":\"CC`\xC0\xB3"},
      {"no letter the pattern takes begins with C3", t + "\"code\":\"`\xC3"},
      {"the pattern met", t + "\"code\":\"LH123\"}}]"},
      {"two-, three- and four-byte forms a pattern takes",
       t + "\"word\":\"caf\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xBF\"}}]"},
      {"an overlong of a letter the pattern takes", t + "\"word\":\"a`\xC1\xA1"},
      {"a form the pattern does not take", t + "\"word\":\"a\xE2\x82`\xAD"},
      {"an enum value begun", t + "\"pick\":\"\xC3`\xA8"},
      {"an enum value whole", t + "\"pick\":\"\xE6\x97\xA5\"}}]"},
      {"a key", t + "\"\xC3\xA9t\xC3\xA9\":1}}]"},
      {"an overlong in a key", "[{\"name\":\"f\",\"arguments\":{\"\xE0`\x83\xA9"},
      {"a key of free arguments", "[{\"name\":\"f\",\"arguments\":{\"\xF0\x9F\x98\x80`\xBF"},
      {"a surrogate pair", free + "\\uD83D\\uDE00\"}}]"},
      {"a high surrogate closed alone", free + "\\uD83D`\""},
      {"a high surrogate before a character", free + "\\uD83D`x"},
      {"a high surrogate before another escape", free + "\\uD83D\\`n"},
      {"a high surrogate before a character escaped", free + "\\uD83D\\u`0041"},
      {"two high surrogates", free + "\\uD83D\\uD`83D"},
      {"a low surrogate alone", free + "\\uD`E00"},
      {"a low surrogate in a key", "[{\"name\":\"f\",\"arguments\":{\"\\uD`C00"},
  };
  // SCOPED_TRACE attaches the row's description to any failure the macro reports.
  for (const auto& [what, marked] : rows) {
    SCOPED_TRACE(what);
    EXPECT_REFUSAL(grammar_for(tools), marked);
  }
}

TEST(CallGrammar, JsonAcceptorAlone) {
  struct Doc {
    std::string text;
    bool complete;  // accepted and done
  };
  const std::vector<Doc> docs = {
      {"{}", true}, {"[]", true}, {"[[],{}]", true}, {"{\"a\":{\"b\":[true,false,null]}}", true},
      {"{,}", false}, {"[,]", false}, {"{\"a\"}", false}, {"{\"a\":}", false}, {"[1}", false},
      {"{\"a\":1]", false}, {"[1,]", false}, {"[-]", false}, {"[1e]", false}, {"[1e+]", false},
      {"[.5]", false}, {"[+1]", false}, {"[nul]", false}, {"{} ", false}, {"[\"\\u12\"]", false},
  };
  for (const Doc& d : docs) {
    JsonAcceptor a;
    bool ok = true;
    // The && stops feeding at the first refused byte, so later bytes never reach the acceptor.
    for (unsigned char c : d.text) ok = ok && accept_json_char(a, c);
    EXPECT_EQ(ok && a.done, d.complete) << d.text;
  }
}

TEST(CallGrammar, ToolWithEmptyPropertiesAdmitsOnlyEmptyArguments) {
  const std::vector<ToolSchema> tools = {tool("ping", {})};
  EXPECT_EQ(feed_grammar(grammar_for(tools), call("ping", "{}")).refused_at, -1);
  // No key is declared, so the quote that would open one is refused and only "}" may follow the
  // brace.
  EXPECT_REFUSAL(grammar_for(tools), call("ping", "{`\"a\":1}"));
}

TEST(CallGrammar, EveryPropertyOfAWideObjectCanBeWrittenOnce) {
  std::vector<SchemaNode> props;
  // 300 integer properties named p0 to p299.
  for (int i = 0; i < 300; ++i) props.push_back(prop(numbered("p", i), typed(SchemaType::integer)));
  // Only the last property is required, so every call must write p299 at some point.
  props[299] = required(props[299]);
  const std::vector<ToolSchema> tools = {tool("wide", props)};
  // Keys are written out of order and on both sides of p255/p256, each exactly once.
  EXPECT_EQ(feed_grammar(grammar_for(tools), call("wide", "{\"p255\":1,\"p0\":2,\"p256\":3,\"p299\":4}")).refused_at, -1);
  // p299 has not been written, so the closing brace is refused.
  EXPECT_REFUSAL(grammar_for(tools), call("wide", "{\"p256\":1`}"));
  // After "p29" the key could still be p29 or one of p290 to p298, but the final 9 could only
  // spell p299 again.
  EXPECT_REFUSAL(grammar_for(tools), call("wide", "{\"p299\":1,\"p29`9\""));
}

// Prefixes that once led where no admitted list goes: each is now refused
// at the byte after which nothing could follow, and the nearest admitted
// text still reads back.
TEST(CallGrammar, ProbesOfPrefixesThatCouldNotBeCompleted) {
  std::vector<SchemaNode> wide;
  for (int i = 0; i < 300; ++i) wide.push_back(prop(numbered("p", i), typed(SchemaType::integer)));
  wide[299] = required(wide[299]);
  const std::vector<ToolSchema> tools = {
      tool_without_parameters("free"),
      tool("open", {prop("any", typed(SchemaType::any))}),
      tool("word", {prop("w", with_pattern(typed(SchemaType::string), "^[a-z]+$"))}),
      tool("wide", wide),
  };
  // The probes show one more opening bracket refused at this depth. The same nesting, closed
  // again, is admitted.
  const std::string deep = std::string(kMaxArgumentsDepth - 1, '[');
  const std::string deep_closed = deep + std::string(kMaxArgumentsDepth - 1, ']');
  struct Probe {
    const char* what;
    std::string marked;
    std::vector<std::string> allowed;
    // Fed separately and also read back, to show that refusing the probe did not shut out valid
    // lists beside it.
    std::string admitted;  // a complete list beside it; empty: none
  };
  // In "no tool left to name", the only allowed name matches no tool, so '{' is refused and only
  // "[]" is admitted.
  const std::vector<Probe> probes = {
      {"nesting past the reader", call("free", "{\"a\":" + deep + "`["), {},
       call("free", "{\"a\":" + deep_closed + "}")},
      {"nesting under an empty schema", call("open", "{\"any\":" + deep + "`{"), {},
       call("open", "{\"any\":" + deep + "1" + std::string(kMaxArgumentsDepth - 1, ']') + "}")},
      {"a pattern no continuation can match", call("word", "{\"w\":\"`1"), {}, call("word", "{\"w\":\"a\"}")},
      {"no tool left to name", "[`{", {"missing"}, "[]"},
      {"a required property past the 256th", call("wide", "{\"p0\":1`}"), {},
       call("wide", "{\"p0\":1,\"p299\":2}")},
  };
  for (const Probe& p : probes) {
    // Each probe uses a fresh grammar, so the admitted text is not fed after the refused one.
    EXPECT_REFUSAL(grammar_for(tools, false, p.allowed), p.marked);
    if (p.admitted.empty()) continue;
    const test::FeedResult r = feed_grammar(grammar_for(tools, false, p.allowed), p.admitted);
    EXPECT_TRUE(r.refused_at == -1 && r.state == 9) << p.what << ": " << p.admitted;
    EXPECT_TRUE(test::list_reads_back(p.admitted)) << p.what;
  }
}

TEST(CallGrammar, ValuesNoTextCanSatisfyAreNeverOffered) {
  std::vector<ToolSchema> tools;
  compile_tool_schemas(tools,
                       "[{\"name\":\"t\",\"parameters\":{\"properties\":{"
                       "\"n\":{\"type\":\"integer\",\"minimum\":5,\"maximum\":1},"
                       "\"s\":{\"type\":\"string\",\"pattern\":\"^abc$\",\"maxLength\":2},"
                       "\"e\":{\"enum\":[2x,\"toolong\"],\"maxLength\":3},"
                       "\"m\":{\"enum\":[1],\"multipleOf\":5},"
                       "\"k\":{\"allOf\":[{\"enum\":[1]},{\"minimum\":5}]},"
                       "\"ok\":{\"type\":\"integer\"}}}},"
                       "{\"name\":\"u\",\"parameters\":{\"properties\":{\"half\":{\"type\":\"integer\","
                       "\"exclusiveMinimum\":1,\"exclusiveMaximum\":2}},\"required\":[\"half\"]}},"
                       "{\"name\":\"v\",\"parameters\":{\"properties\":{\"x\":{\"allOf\":[{\"enum\":[1]},"
                       "{\"multipleOf\":5}]}},\"required\":[\"x\"]}}]");
  ASSERT_EQ(tools.size(), 3u);
  const CallGrammar g = grammar_for(tools);
  // n asks for an integer of at least 5 and at most 1, and s needs three characters under a limit
  // of two. Neither can take any value, so each key is refused at its first letter.
  EXPECT_REFUSAL(g, call("t", "{\"`n"));
  EXPECT_REFUSAL(g, call("t", "{\"`s"));
  EXPECT_REFUSAL(g, call("t", "{\"`e"));
  // An enum that its bounds or step empty admits no value, in either spelling.
  EXPECT_REFUSAL(g, call("t", "{\"`m\":\"abc\"}"));
  EXPECT_REFUSAL(g, call("t", "{\"`k\":1}"));
  EXPECT_EQ(feed_grammar(g, call("t", "{\"ok\":1}")).refused_at, -1);
  // A tool whose required property no value fits cannot be called.
  EXPECT_REFUSAL(g, "[{\"name\":\"`u");
  EXPECT_REFUSAL(g, "[{\"name\":\"`v");
}

// A string that several patterns and lengths must all fit, read together
// past any table of scans: a byte is taken exactly when some string that
// fits goes on with it, and whatever is taken still leads to a closed list.
TEST(CallGrammar, PatternsReadTogetherTakeExactlyTheBytesThatFit) {
  // Builds a one-tool list whose property s has the given schema, listed as required when asked.
  auto tool_s = [](const std::string& schema, bool required) {
    return "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"properties\":{\"s\":" + schema + "}" +
           (required ? ",\"required\":[\"s\"]" : "") + "}}]";
  };
  // Every value is x, an a and ten of [ab].
  const std::string x_then_run =
      "{\"type\":\"string\",\"pattern\":\"a[ab]{10}$\",\"allOf\":[{\"pattern\":\"x\"}],\"maxLength\":12}";
  // A value must end in an a and eight of [ab], must contain x, and may hold at most ten code
  // points. It is therefore exactly x followed by those nine, and only x can come first.
  const std::string x_then_short_run =
      "{\"type\":\"string\",\"pattern\":\"a[ab]{8}$\",\"allOf\":[{\"pattern\":\"x\"}],\"maxLength\":10}";
  // Both patterns end in the same n-character run of [ab], one preceded by a and the other by
  // second. With "b" the character before the run must be both a and b, so no string fits.
  auto two_runs = [](int n, const char* second) {
    const std::string run = "[ab]{" + std::to_string(n) + "}$";
    return "{\"type\":\"string\",\"pattern\":\"a" + run + "\",\"allOf\":[{\"pattern\":\"" + second + run + "\"}]}";
  };
  const std::string call = "[{\"name\":\"t\",\"arguments\":";
  struct Row {
    const char* what;
    std::string tools;
    std::string prefix;
    char byte;
    bool taken;
  };
  // For "b[ab]" a string must end in b, then a, then ten of [ab]. "abaaaaaaaaaa" has twelve
  // characters, so the close is refused there; one more a puts "ba" before the run, and the close
  // is accepted.
  const Row rows[] = {
      {"a first character no value holds", tool_s(x_then_run, true), call + "{\"s\":\"", '_', false},
      {"the first character of the only values", tool_s(x_then_run, true), call + "{\"s\":\"", 'x', true},
      {"the run after it", tool_s(x_then_run, true), call + "{\"s\":\"x", 'a', true},
      {"no other character after it", tool_s(x_then_run, true), call + "{\"s\":\"x", 'x', false},
      {"the last of the run", tool_s(x_then_run, true), call + "{\"s\":\"xabbbbbbbbb", 'b', true},
      {"the value closes whole", tool_s(x_then_run, true), call + "{\"s\":\"xabbbbbbbbbb", '"', true},
      {"an escape that can still give x", tool_s(x_then_run, true), call + "{\"s\":\"\\u007", '8', true},
      {"an escape that cannot", tool_s(x_then_run, true), call + "{\"s\":\"\\u007", '9', false},
      {"with a shorter run", tool_s(x_then_short_run, true), call + "{\"s\":\"", '_', false},
      {"runs no string meets, required", tool_s(two_runs(10, "b"), true), "[", '{', false},
      {"and a shorter pair", tool_s(two_runs(9, "b"), true), "[", '{', false},
      {"runs no string meets, not required", tool_s(two_runs(10, "b"), false), call + "{", '"', false},
      {"runs one string meets late", tool_s(two_runs(10, "b[ab]"), true), call + "{\"s\":\"abaaaaaaaaaa", '"', false},
      {"and closes where both end", tool_s(two_runs(10, "b[ab]"), true), call + "{\"s\":\"abaaaaaaaaaaa", '"', true},
      {"and goes on off the first way found", tool_s(two_runs(10, "b[ab]"), true), call + "{\"s\":\"bbbb", 'a',
       true},
  };
  for (const Row& row : rows) {
    std::vector<ToolSchema> tools;
    compile_tool_schemas(tools, row.tools);
    const std::string hints = test::completion_hints(tools);
    CallGrammar g = grammar_for(tools);
    // Confirms first that the prefix itself is accepted, so a refusal can only come from the byte
    // under test.
    const test::FeedResult fed = feed_grammar(g, row.prefix);
    ASSERT_EQ(fed.refused_at, -1) << row.what << ": " << row.prefix;
    // The prefix is fed into g itself, so that g, and the copy taken from it next, stand right
    // after the prefix.
    for (unsigned char c : row.prefix) accept_call_char(g, c);
    CallGrammar next = g;
    EXPECT_EQ(accept_call_char(next, static_cast<unsigned char>(row.byte)), row.taken)
        << row.what << ": " << row.prefix << row.byte;
    // Whether the byte was taken or not, a bounded search from the grammar the test now holds must
    // still find a way to a closed list.
    const test::CompletionSearch r = test::find_completion(row.taken ? next : g, 20000, 300, hints);
    EXPECT_TRUE(r.found) << row.what << ": no way on after " << row.prefix << (row.taken ? std::string(1, row.byte) : "");
  }
}

TEST(CallGrammar, ANumberTheUserNeverGaveIsNeverAskedFor) {
  // Without a digit in the grounding text no grounded number can be written:
  // a value that cannot do without one is not offered, and a tool that
  // requires one cannot be called.
  std::vector<ToolSchema> tools;
  compile_tool_schemas(tools,
                       "[{\"name\":\"dev\",\"parameters\":{\"properties\":{\"device_id\":{\"type\":\"integer\"}},"
                       "\"required\":[\"device_id\"]}},"
                       "{\"name\":\"aim\",\"parameters\":{\"properties\":{\"at\":{\"type\":\"object\",\"properties\":{"
                       "\"n\":{\"type\":\"number\",\"grounded\":true}},\"required\":[\"n\"]},"
                       "\"some\":{\"type\":\"array\",\"items\":{\"type\":\"integer\",\"grounded\":true},\"minItems\":1},"
                       "\"either\":{\"type\":[\"integer\",\"string\"],\"grounded\":true}}}}]");
  ASSERT_EQ(tools.size(), 2u);
  // none holds no digit; some holds exactly one, 3.
  const std::string none = "turn off the lamp";
  const std::string some = "lamp 3";
  EXPECT_REFUSAL(grammar_for(tools, false, {}, &none), "[{\"name\":\"`d");
  EXPECT_REFUSAL(grammar_for(tools, false, {}, &none), call("aim", "{\"`at"));
  EXPECT_REFUSAL(grammar_for(tools, false, {}, &none), call("aim", "{\"`some"));
  // "either" may also be a string, so it is still offered without a digit and takes a word drawn
  // from the grounding text.
  EXPECT_EQ(feed_grammar(grammar_for(tools, false, {}, &none), call("aim", "{\"either\":\"lamp\"}")).refused_at, -1);
  EXPECT_EQ(feed_grammar(grammar_for(tools, false, {}, &some), call("dev", "{\"device_id\":3}")).refused_at, -1);
  const std::string both = call("aim", "{\"at\":{\"n\":3},\"some\":[3]}");
  EXPECT_EQ(feed_grammar(grammar_for(tools, false, {}, &some), both).refused_at, -1);
}

TEST(CallGrammar, MoreAlternativesThanCursorsLeaveTheValueFree) {
  std::vector<SchemaNode> alternatives;
  // Alternative i admits only the integer i, for i from 0 to 16: seventeen alternatives in all.
  for (int i = 0; i < 17; ++i) alternatives.push_back(bounded(SchemaType::integer, 1, i, 1, i));
  const std::vector<ToolSchema> tools = {tool("many", {prop("v", any_of(alternatives))})};
  // With seventeen alternatives even a string is accepted, because the value is left
  // unconstrained.
  EXPECT_EQ(feed_grammar(grammar_for(tools), call("many", "{\"v\":\"free\"}")).refused_at, -1);
  // With sixteen the value is held to 0 through 15: 15 is accepted, 16 is refused at its 6, and a
  // string is refused at its quote.
  alternatives.pop_back();
  const std::vector<ToolSchema> fewer = {tool("many", {prop("v", any_of(alternatives))})};
  EXPECT_EQ(feed_grammar(grammar_for(fewer), call("many", "{\"v\":15}")).refused_at, -1);
  EXPECT_REFUSAL(grammar_for(fewer), call("many", "{\"v\":1`6}"));
  EXPECT_REFUSAL(grammar_for(fewer), call("many", "{\"v\":`\"x\"}"));
}

TEST(CallGrammar, ConstraintsBesideAlternativesHold) {
  // Item counts, uniqueness and grounding written beside "anyOf" or a type
  // list bind whichever alternative the value takes.
  std::vector<ToolSchema> tools;
  compile_tool_schemas(tools,
                       "[{\"name\":\"t\",\"parameters\":{\"properties\":{"
                       "\"few\":{\"maxItems\":1,\"anyOf\":[{\"type\":\"array\",\"items\":{\"type\":\"integer\"}},"
                       "{\"type\":\"null\"}]},"
                       "\"set\":{\"uniqueItems\":true,\"minItems\":2,\"anyOf\":[{\"type\":\"array\"},{\"type\":\"null\"}]},"
                       "\"who\":{\"type\":\"array\",\"items\":{\"grounded\":true,\"type\":[\"string\",\"null\"]}}}}}]");
  ASSERT_EQ(tools.size(), 1u);
  const std::string grounding = "call mom";
  // Grounding "call mom" makes "mom" the grounded string that "who" accepts, and null remains open
  // to it as the other type.
  const CallGrammar g = grammar_for(tools, false, {}, &grounding);
  EXPECT_EQ(feed_grammar(g, call("t", "{\"few\":[1],\"set\":[1,2],\"who\":[\"mom\",null]}")).refused_at, -1);
  EXPECT_EQ(feed_grammar(g, call("t", "{\"few\":null,\"set\":null}")).refused_at, -1);
  // "few" holds at most one item, so the comma that would start a second is refused.
  EXPECT_REFUSAL(g, call("t", "{\"few\":[1`,2]}"));
  EXPECT_REFUSAL(g, call("t", "{\"set\":[1,1`]}"));
  // "set" needs at least two items, so the close after one is refused.
  EXPECT_REFUSAL(g, call("t", "{\"set\":[1`]}"));
  EXPECT_REFUSAL(g, call("t", "{\"who\":[\"`dad\"]}"));
}

TEST(CallGrammar, UniqueElementsNeverLeadNowhere) {
  // A value whose every completion an earlier element took, or a comma with
  // no value left to take, is refused at once: a decoder must never write
  // itself into a corner. Grounded values count only what the text holds.
  std::vector<ToolSchema> tools;
  compile_tool_schemas(
      tools,
      "[{\"name\":\"u\",\"parameters\":{\"properties\":{"
      "\"ints\":{\"type\":\"array\",\"items\":{\"type\":\"integer\"},\"uniqueItems\":true},"
      "\"range\":{\"type\":\"array\",\"items\":{\"type\":\"integer\",\"minimum\":9,\"maximum\":10},\"uniqueItems\":true},"
      "\"point\":{\"type\":\"array\",\"items\":{\"type\":\"number\",\"minimum\":2,\"maximum\":2},\"uniqueItems\":true},"
      "\"steps\":{\"type\":\"array\",\"items\":{\"type\":\"number\",\"multipleOf\":0.1,\"minimum\":0.2,"
      "\"maximum\":0.3},\"uniqueItems\":true},"
      "\"picks\":{\"type\":\"array\",\"items\":{\"enum\":[\"a\",\"b\",1]},\"uniqueItems\":true},"
      "\"flags\":{\"type\":\"array\",\"items\":{\"type\":\"boolean\"},\"uniqueItems\":true},"
      "\"free\":{\"type\":\"array\",\"uniqueItems\":true},"
      "\"blank\":{\"type\":\"array\",\"items\":{\"type\":\"string\",\"maxLength\":0},\"uniqueItems\":true},"
      "\"many\":{\"type\":\"array\",\"items\":{\"type\":\"boolean\"},\"uniqueItems\":true,\"minItems\":3},"
      "\"said\":{\"type\":\"array\",\"items\":{\"type\":\"integer\",\"grounded\":true},\"uniqueItems\":true},"
      "\"words\":{\"type\":\"array\",\"items\":{\"type\":\"string\",\"grounded\":true},\"uniqueItems\":true},"
      "\"temp\":{\"type\":\"number\",\"grounded\":true}}}}]");
  ASSERT_EQ(tools.size(), 1u);
  // As the next lines show, this text lets a grounded integer be 21, 2 or 1 and a grounded string
  // be "ab at 21." or "ab"; a grounded number cannot go on to "21.".
  const std::string grounding = "ab at 21.";
  const CallGrammar g = grammar_for(tools, false, {}, &grounding);
  EXPECT_EQ(feed_grammar(g, call("u", "{\"ints\":[0,10,-1],\"range\":[10,9],\"point\":[2],\"steps\":[0.3,0.2],"
                                      "\"picks\":[\"a\",1,\"b\"],\"flags\":[true,false],\"free\":[null,{}],"
                                      "\"blank\":[\"\"],\"said\":[21,2,1],\"words\":[\"ab at 21.\",\"ab\"],"
                                      "\"temp\":21}"))
                .refused_at,
            -1);
  const std::string u = "[{\"name\":\"u\",\"arguments\":";
  // Among these, "range" takes only 9 and 10, so once 10 is written a 1 can lead nowhere new, and
  // after 10,9 the comma has nothing left. "many" needs three distinct booleans, of which only two
  // exist, so its key is refused at its first letter. "ints" refuses -0 because it equals 0.
  for (const std::string& marked : {
           u + "{\"ints\":[0,`0",
           u + "{\"ints\":[0,-`0",
           u + "{\"range\":[10,`1",
           u + "{\"range\":[10,9`,",
           u + "{\"point\":[2`,",
           u + "{\"steps\":[0.3,0.2`,",
           u + "{\"picks\":[\"a\",1,\"`a",
           u + "{\"picks\":[\"a\",1,\"b\"`,",
           u + "{\"picks\":[1,`1",
           u + "{\"flags\":[true,`t",
           u + "{\"flags\":[true,false`,",
           u + "{\"free\":[null,`n",
           u + "{\"blank\":[\"\"`,",
           u + "{\"`many\"",
           u + "{\"said\":[21,2,1`,",
           u + "{\"said\":[21,`5",
           u + "{\"words\":[\"ab at 21.\",\"ab at 21`.",
           u + "{\"temp\":21`.",
       }) {
    EXPECT_REFUSAL(g, marked);
  }
}

TEST(CallGrammar, RepeatedCallsNeverLeadNowhere) {
  // A call is refused at the byte after which every completion of its
  // arguments spells an earlier call of the list; elsewhere the repeat is
  // refused at its last '}'. A string value could still go on in another
  // spelling (an escape) until its last character, so the refusal falls there;
  // literals and numbers are refused as soon as what they can still become is
  // taken.
  std::vector<ToolSchema> tools;
  compile_tool_schemas(
      tools,
      "[{\"name\":\"set_lights\",\"parameters\":{\"properties\":{"
      "\"room\":{\"type\":\"string\",\"enum\":[\"kitchen\",\"bedroom\"]},"
      "\"state\":{\"type\":\"string\",\"enum\":[\"on\",\"off\"]}},\"required\":[\"room\",\"state\"]}},"
      "{\"name\":\"fan\",\"parameters\":{\"properties\":{\"room\":{\"enum\":[\"kitchen\"]},"
      "\"speed\":{\"type\":\"integer\",\"minimum\":1,\"maximum\":3}},\"required\":[\"room\"]}},"
      "{\"name\":\"power\",\"parameters\":{\"properties\":{\"on\":{\"type\":\"boolean\"}},\"required\":[\"on\"]}},"
      "{\"name\":\"timer\",\"parameters\":{\"properties\":{\"minutes\":{\"type\":\"integer\",\"minimum\":1,"
      "\"maximum\":20}},\"required\":[\"minutes\"]}},"
      "{\"name\":\"blank\",\"parameters\":{\"properties\":{\"\":{\"type\":\"boolean\"}},\"required\":[\"\"]}},"
      "{\"name\":\"note\",\"parameters\":{\"properties\":{\"text\":{\"type\":\"string\"}}}}]");
  ASSERT_EQ(tools.size(), 6u);
  // Opens one call object, without the list's bracket or the comma between calls.
  auto opened = [](const std::string& name) { return "{\"name\":\"" + name + "\",\"arguments\":"; };
  const std::string lights = opened("set_lights");
  // A complete set_lights call, reused as the earlier call the rows repeat.
  const std::string on = lights + "{\"room\":\"kitchen\",\"state\":\"on\"}}";
  struct Row {
    const char* what;
    std::string marked;  // the refused byte marked; none: accepted whole
  };
  const std::vector<Row> rows = {
      {"both enums taken", "[" + on + "," + lights + "{\"room\":\"kitchen\",\"state\":\"o`n"},
      {"one enum left untaken", "[" + on + "," + lights + "{\"room\":\"kitchen\",\"state\":\"off\"}}]"},
      {"the same values in another order", "[" + on + "," + lights + "{\"state\":\"on\",\"room\":\"kitchen\"}}]"},
      {"an optional property still open",
       "[" + opened("fan") + "{\"room\":\"kitchen\"}}," + opened("fan") + "{\"room\":\"kitchen\"`}"},
      {"the optional property written",
       "[" + opened("fan") + "{\"room\":\"kitchen\"}}," + opened("fan") + "{\"room\":\"kitchen\",\"speed\":2}}]"},
      {"a boolean, known by its first letter",
       "[" + opened("power") + "{\"on\":true}}," + opened("power") + "{\"on\":`t"},
      {"both booleans taken: the key's last byte",
       "[" + opened("power") + "{\"on\":true}}," + opened("power") + "{\"on\":false}}," + opened("power") +
           "{\"o`n"},
      {"a bounded integer", "[" + opened("timer") + "{\"minutes\":5}}," + opened("timer") + "{\"minutes\":`5"},
      {"an integer that can still grow",
       "[" + opened("timer") + "{\"minutes\":1}}," + opened("timer") + "{\"minutes\":1`}"},
      {"the third repeats the first",
       "[" + on + "," + lights + "{\"room\":\"bedroom\",\"state\":\"on\"}}," + lights +
           "{\"room\":\"kitchen\",\"state\":\"o`n"},
      {"a tool with every arguments text written",
       "[" + opened("blank") + "{\"\":true}}," + opened("blank") + "{\"\":false}},{\"name\":\"`b"},
      {"a free string can go on until it closes",
       "[" + opened("note") + "{\"text\":\"hi\"}}," + opened("note") + "{\"text\":\"hi`\""},
  };
  const std::string hints = test::completion_hints(tools);
  for (const Row& row : rows) {
    EXPECT_REFUSAL(grammar_for(tools), row.marked);
    // What stands before the refused byte still leads to a whole list.
    const std::string prefix = row.marked.substr(0, row.marked.find('`'));
    const test::FeedResult r = feed_grammar(grammar_for(tools), prefix);
    ASSERT_EQ(r.refused_at, -1) << row.what;
    // A bounded search for bytes that close the list; the completed text must also read back as a
    // valid list.
    const test::CompletionSearch done = test::find_completion(r.grammar, 20000, 300, hints);
    EXPECT_TRUE(done.found && test::list_reads_back(prefix + done.bytes)) << row.what << ": " << prefix;
  }
}

TEST(CallGrammar, EqualCursorsMerge) {
  // Every element splits into both alternatives and merges back at the comma.
  const std::string text = "[{\"name\":\"lists\",\"arguments\":{\"mixed\":[1,\"a\",2";
  // After the digit 2, a string can no longer fit, so one cursor is expected.
  test::FeedResult r = feed_grammar(grammar_for(kit()), text);
  ASSERT_EQ(r.refused_at, -1);
  EXPECT_EQ(r.grammar.cursors.size(), 1u);
  ASSERT_TRUE(accept_call_char(r.grammar, ','));
  // Still one after the comma, so cursors do not pile up from element to element.
  EXPECT_EQ(r.grammar.cursors.size(), 1u);
}

// ---- soundness: random walks to completion --------------------------------

// The reference must refuse what the grammar refuses, or the walks below
// would prove nothing.
TEST(CallGrammar, ReferenceValidatorRefusesInvalidLists) {
  const std::string grounding = "call mom at 5";
  // Each text breaks one rule: days 11 is over its maximum, a blank follows a comma, arguments
  // come before name, eight equal numbers appear, a call is repeated, or the list is never closed.
  const std::vector<std::string> invalid = {
      "[{\"name\":\"get_weather\",\"arguments\":{}}]",
      "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"a\",\"days\":11}}]",
      "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"a\",\"days\":1.5}}]",
      "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"a\",\"color\":\"blue\"}}]",
      "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"a\",\"code\":\"abcd\"}}]",
      "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"a\",\"other\":1}}]",
      "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"a\",\"city\":\"b\"}}]",
      "[{\"name\":\"get_time\",\"arguments\":{}},{\"name\":\"get_time\",\"arguments\":{}}]",
      "[{\"name\":\"get_time\",\"arguments\":{\"a\":[1,1,1,1,1,1,1,1]}}]",
      "[{\"name\":\"get_time\", \"arguments\":{}}]",
      "[{\"name\":\"nope\",\"arguments\":{}}]",
      "[{\"arguments\":{},\"name\":\"get_time\"}]",
      "[{\"name\":\"call_contact\",\"arguments\":{\"name\":\"dad\"}}]",
      "[{\"name\":\"call_contact\",\"arguments\":{\"level\":7}}]",
      "[{\"name\":\"lists\",\"arguments\":{\"nums\":[1,1.0]}}]",
      "[{\"name\":\"lists\",\"arguments\":{\"pair\":[1]}}]",
      "[{\"name\":\"lists\",\"arguments\":{\"big\":[3]}}]",
      "[{\"name\":\"lists\",\"arguments\":{\"half\":[0.7]}}]",
      "[{\"name\":\"lists\",\"arguments\":{\"cold\":-3}}]",
      "[{\"name\":\"lists\",\"arguments\":{\"point\":{\"y\":1}}}]",
      "[{\"name\":\"nested\",\"arguments\":{\"choice\":{\"z\":1}}}]",
      "[{\"name\":\"nested\",\"arguments\":{\"matrix\":[[]]}}]",
      "[{\"name\":\"get_time\",\"arguments\":{}}",
  };
  test::ReferenceOptions options;
  options.grounding_text = &grounding;
  for (const std::string& text : invalid) {
    EXPECT_FALSE(test::reference_check_call_list(kit(), text, options)) << text;
    const test::FeedResult r = feed_grammar(grammar_for(kit(), false, {}, &grounding), text);
    // The grammar must either refuse some byte or stop short of state 9.
    EXPECT_TRUE(r.refused_at != -1 || r.state != 9) << text;
  }
  // A valid list with a blank inside a string, showing the reference does not refuse everything.
  EXPECT_TRUE(test::reference_check_call_list(
      kit(), "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"a b\",\"days\":10}}]", options));
}

using PrefixObserver = std::function<void(const CallGrammar&, const std::string&)>;

// Steps a grammar by random accepted bytes until the list closes. Late in a
// call's arguments closing bytes are tried first, so that walks end; a walk
// that gets stuck backs up a few bytes. Half the calls after the first begin
// as a copy of an earlier one, followed as far as the grammar lets it, and a
// list mostly goes on to two or three calls. False when the walk stays stuck
// or grows too long. `observe` sees every accepted prefix, also those backed
// out of.
bool random_walk(const CallGrammar& start, std::mt19937_64& rng, std::string& text,
                 const PrefixObserver& observe = nullptr) {
  // Printable ASCII plus a few bytes outside it, among them a control byte the grammar must refuse
  // inside strings.
  static const std::string alphabet = [] {
    std::string a;
    for (int c = 0x20; c < 0x7F; ++c) a.push_back(static_cast<char>(c));
    a += "\xC3\xA9\xE2\x82\xAC\x01";
    return a;
  }();
  const std::string closers = "\"}]";
  // history.back() is the grammar after the whole text. Backing up pops entries, so no byte is fed
  // twice.
  std::vector<CallGrammar> history(1, start);  // history[i]: after i bytes
  CallGrammar trial;
  std::string order = alphabet;
  std::uniform_real_distribution<double> unit(0, 1);
  text.clear();
  // target lies between 20 and 119. It sets the arguments size at which closing becomes near
  // certain, since eager is that size divided by target, capped at 0.95.
  const double target = 20 + static_cast<double>(rng() % 100);
  int backtracks = 0;
  std::string copy;  // the rest of an earlier call being written again
  // Tries b on a copy of the current grammar and keeps it only when accepted, so a refused byte
  // leaves history and text unchanged.
  auto offer = [&](char b) {
    trial = history.back();
    if (!accept_call_char(trial, static_cast<unsigned char>(b))) return false;
    history.push_back(trial);
    text.push_back(b);
    if (observe) observe(trial, text);
    return true;
  };
  while (history.back().state != 9) {
    // Caps a walk that never closes at 1500 bytes.
    if (text.size() > 1500) return false;
    const CallGrammar& g = history.back();
    // Replays the copied call byte by byte until it ends or the grammar refuses a byte. A refusal
    // lets the walk diverge, typically where the repeat would complete an earlier call.
    if (!copy.empty()) {
      const char b = copy.front();
      copy.erase(0, 1);
      if (offer(b)) continue;
      copy.clear();  // refused: the walk goes its own way from here
    }
    const std::vector<std::string>& calls = finished_call_keys(g);
    // In state 7 after a call, a comma opens another call 60% of the time while fewer than three
    // are finished. Half of those replay an earlier call rebuilt from its key.
    if (g.state == 7 && calls.size() < 3 && unit(rng) < 0.6 && offer(',')) {
      if (unit(rng) < 0.5) {
        const std::string& key = calls[rng() % calls.size()];
        const std::size_t bar = key.find('|');
        // The key is split at its first '|' into the name and the arguments text, then written
        // back as a whole call object.
        copy = "{\"name\":\"" + key.substr(0, bar) + "\",\"arguments\":" + key.substr(bar + 1) + "}";
      }
      continue;
    }
    // Open a call first; then close values more and more eagerly.
    if (g.state == 1 && unit(rng) < 0.9 && offer('{')) continue;
    // For example, 30 bytes of arguments with a target of 60 give 0.5.
    const double eager = std::min(0.95, static_cast<double>(g.arguments.size()) / target);
    // Where a key or '}' may come next, a new key is begun with probability 1 - eager, so objects
    // grow early and stop growing late.
    if (g.state == 5 && g.json.lexer == kLexBetween && g.json.structure == kExpectKeyOrClose &&
        unit(rng) > eager && offer('"')) {
      continue;
    }
    if (g.state == 5 && unit(rng) < eager) {
      std::string c = closers;
      std::shuffle(c.begin(), c.end(), rng);
      // any_of stops at the first closer offer accepts, so at most one byte is added per step.
      if (std::any_of(c.begin(), c.end(), offer)) continue;
    }
    // A fresh shuffle each step keeps byte choices independent from one step to the next.
    std::shuffle(order.begin(), order.end(), rng);
    // Escapes mostly last: inside keys and enum values they often lead into
    // such dead ends.
    if (unit(rng) < 0.9) std::stable_partition(order.begin(), order.end(), [](char b) { return b != '\\'; });
    if (std::any_of(order.begin(), order.end(), offer)) continue;
    // After 40 dead ends the walk gives up. Otherwise it drops 1 to 8 bytes, never more than were
    // written, and abandons any copy in progress.
    if (++backtracks > 40) return false;
    const std::size_t back = std::min<std::size_t>(text.size(), 1 + rng() % 8);
    history.resize(history.size() - back);
    text.resize(text.size() - back);
    copy.clear();
  }
  return true;
}

TEST(CallGrammar, RandomWalksAreValidCallLists) {
  // The second grounding has no digit, so grounded numbers cannot be written under it.
  const std::string groundings[] = {"call mom at 5 or 12, level 3 momma x1 ab", "no digits here"};
  std::mt19937_64 rng(20240501);
  int complete = 0;
  int calls = 0;
  const int walks = 400;
  for (int i = 0; i < walks; ++i) {
    test::ReferenceOptions options;
    // The options vary with i, so the walks mix refuse-empty lists, both groundings and a
    // restricted name list. The same options go to the reference check below.
    options.refuse_empty_list = (i % 3) == 0;
    if (i % 4 == 1) options.grounding_text = &groundings[(i / 4) % 2];
    if (i % 5 == 2) options.allowed_names = {"lists", "nested"};
    const CallGrammar start = grammar_for(kit(), options.refuse_empty_list, options.allowed_names,
                                          options.grounding_text);
    std::string text;
    // A walk that stays stuck or grows too long is left out rather than failed; the counts below
    // bound how many may be.
    if (!random_walk(start, rng, text)) continue;
    ++complete;
    std::string why;
    EXPECT_TRUE(test::reference_check_call_list(kit(), text, options, &why)) << why << "\n" << text;
    // The accepted text is parsed again to count its calls.
    const JsonValue list = parse_json_document(text);
    ASSERT_EQ(list.kind, JsonKind::array) << text;
    calls += static_cast<int>(list.items.size());
  }
  // Most walks must end, or the check above proves little.
  EXPECT_GT(complete, walks * 2 / 3);
  EXPECT_GT(calls, walks / 2);
}

// Every prefix the grammar accepts must still be completable, and every list
// it completes must read back: a decoder that follows the grammar can then
// always close what it began.
struct ContractCheck {
  std::string hints;
  int prefixes = 0;
  int repeats = 0;  // prefixes inside a call that so far spells an earlier one
  std::vector<std::string> failures;
  void operator()(const CallGrammar& g, const std::string& text) {
    ++prefixes;
    // Counted before the failure cap, so prefixes and repeats cover every accepted prefix.
    repeats += g.state == 5 && g.repeat_node >= 0 ? 1 : 0;
    // Only eight failures are kept. After that no more searches run, which limits the cost when
    // the grammar is broken.
    if (failures.size() >= 8) return;
    const test::CompletionSearch r = test::find_completion(g, 20000, 300, hints);
    if (!r.found) {
      // The two messages tell a search that found no way on from one that gave up before finding
      // one.
      failures.push_back((r.exhausted ? "dead end after: " : "no completion found after: ") + text);
    } else if (!test::list_reads_back(text + r.bytes)) {
      failures.push_back("does not read back: " + text + r.bytes);
    }
  }
  void report() const {
    // Failures are reported only here, after the walks, so one failing prefix does not end the
    // run.
    for (const std::string& f : failures) ADD_FAILURE() << f;
  }
};

TEST(CallGrammar, EveryAcceptedPrefixOfTheRandomWalksCanBeCompleted) {
  const std::string groundings[] = {"call mom at 5 or 12, level 3 momma x1 ab", "no digits here"};
  std::mt19937_64 rng(515);
  ContractCheck check;
  // The hints come from kit() and the first grounding, which holds digits for grounded numbers.
  check.hints = test::completion_hints(kit(), &groundings[0]);
  int complete = 0;
  for (int i = 0; i < 240; ++i) {
    const std::string* grounding = i % 4 == 1 ? &groundings[(i / 4) % 2] : nullptr;
    std::vector<std::string> allowed;
    if (i % 5 == 2) allowed = {"lists", "nested"};
    const CallGrammar start = grammar_for(kit(), i % 3 == 0, allowed, grounding);
    std::string text;
    // std::ref makes the std::function hold a reference, so counts and failures build up in check
    // instead of in a copy.
    if (!random_walk(start, rng, text, std::ref(check))) continue;
    ++complete;
    EXPECT_TRUE(test::list_reads_back(text)) << text;
  }
  check.report();
  EXPECT_GT(complete, 160);
  EXPECT_GT(check.prefixes, 10000);
  // At least one prefix in twenty must lie inside a call that repeats an earlier one, so the
  // repeat rules are exercised.
  EXPECT_GT(check.repeats, check.prefixes / 20);
}

// A compiled tool list is read, never written, by the grammars that walk
// it: grammars on two threads over one list, each searching strings under
// patterns read together, reach what one thread alone reaches.
TEST(CallGrammarThreaded, GrammarsOnTwoThreadsShareOneCompiledToolList) {
  std::vector<ToolSchema> tools;
  compile_tool_schemas(
      tools,
      "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"properties\":{"
      "\"s\":{\"type\":\"string\",\"pattern\":\"a[ab]{10}$\",\"allOf\":[{\"pattern\":\"b[ab]{11}$\"}]},"
      "\"u\":{\"type\":\"string\",\"pattern\":\"a[ab]{10}$\",\"allOf\":[{\"pattern\":\"x\"}],\"maxLength\":12},"
      "\"arr\":{\"type\":\"array\",\"uniqueItems\":true,\"items\":{\"type\":\"string\",\"minLength\":3,"
      "\"allOf\":[{\"pattern\":\"^[ab]+$\"},{\"pattern\":\"b[ab]{2}$\"}]}},"
      "\"n\":{\"type\":\"number\",\"minimum\":1}}}}]");
  std::vector<std::string> lists;
  // Four values of s, two of u and three arrays give 24 lists. Some use escapes, so decoded values
  // are what is compared.
  for (const char* s : {"baaaaaaaaaaa", "bbbbbabbbbbbbbbb", "bbbbabbbbbbbb", "b\\u0061aaaaaaaaaa"}) {
    for (const char* u : {"xabbbbbbbbbb", "xabbbbbbbbb"}) {
      for (const char* arr : {"[\"baa\",\"abab\"]", "[\"bab\",\"bab\"]", "[\"bbb\",\"a\\u0062bb\",\"abba\"]"}) {
        lists.push_back(call("t", std::string("{\"s\":\"") + s + "\",\"u\":\"" + u + "\",\"arr\":" + arr +
                                      ",\"n\":12.5}"));
      }
    }
  }
  std::vector<int64_t> alone;
  // The refusal index each list gets on a single thread, as the reference for both threads.
  for (const std::string& text : lists) alone.push_back(feed_grammar(grammar_for(tools), text).refused_at);
  auto run = [&](std::vector<int64_t>& out, bool backwards) {
    // -2 marks entries not yet written. One thread walks forward and the other backward, so they
    // are busy with different lists at the same time.
    out.assign(lists.size(), -2);
    for (std::size_t k = 0; k < lists.size(); ++k) {
      const std::size_t i = backwards ? lists.size() - 1 - k : k;
      out[i] = feed_grammar(grammar_for(tools), lists[i]).refused_at;
    }
  };
  std::vector<int64_t> first;
  std::vector<int64_t> second;
  std::thread a(run, std::ref(first), false);
  std::thread b(run, std::ref(second), true);
  a.join();
  b.join();
  EXPECT_EQ(first, alone);
  EXPECT_EQ(second, alone);
  // Three of the values of s fit, one of u and two of arr: those lists are
  // taken whole, the others refused along the way.
  EXPECT_EQ(std::count(alone.begin(), alone.end(), -1), 6);
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// ---- completeness: valid instances of the JSON-Schema-Test-Suite ----------

const char* const kSuiteRoot = "/usr/share/json-schema-test-suite/tests";
// draft4 adds the boolean forms of exclusiveMinimum and exclusiveMaximum.
const char* const kSuiteDrafts[] = {"draft7", "draft4"};

// Keywords the grammar does not enforce: a group whose schema uses one is skipped.
const std::set<std::string> kSkippedKeywords = {
    "additionalItems", "additionalProperties", "contains", "dependencies", "if", "then", "else",
    "maxProperties", "minProperties", "not", "patternProperties", "propertyNames", "$id", "format",
};

// Files of the suite for the keywords the grammar supports.
const char* const kSuiteFiles[] = {
    "type.json", "enum.json", "const.json", "minimum.json", "maximum.json", "exclusiveMinimum.json",
    "exclusiveMaximum.json", "multipleOf.json", "minLength.json", "maxLength.json", "pattern.json",
    "items.json", "minItems.json", "maxItems.json", "uniqueItems.json", "properties.json", "required.json",
    "anyOf.json", "oneOf.json", "allOf.json", "ref.json", "default.json",
};

JsonValue read_json_file(const std::string& path) {
  // Reads the whole file in binary mode, so bytes reach the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_json_document(ss.str());
}

// Returns the first member with that key, or null. The pointer stays valid as long as v does.
const JsonValue* member(const JsonValue& v, const std::string& key) {
  for (const JsonMember& m : v.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Why a schema cannot be enforced, or empty when it can.
std::string unsupported_part(const JsonValue& schema) {
  if (schema.kind == JsonKind::boolean) return "boolean schema";
  if (schema.kind != JsonKind::object) return "";
  for (const JsonMember& m : schema.members) {
    if (kSkippedKeywords.count(m.key)) return "keyword " + m.key;
    // rfind with position 0 tests whether the text begins with the prefix.
    if (m.key == "$ref" && m.value.text.rfind("#/definitions/", 0) != 0) return "reference " + m.value.text;
    if (m.key == "items" && m.value.kind == JsonKind::array) return "items as a list";
    std::string why;
    if (m.key == "properties" || m.key == "definitions") {
      for (const JsonMember& p : m.value.members) {
        // Stops recursing once a reason has been found, so the first one is kept.
        if (why.empty()) why = unsupported_part(p.value);
      }
    } else if (m.key == "anyOf" || m.key == "oneOf" || m.key == "allOf") {
      for (const JsonValue& s : m.value.items) {
        if (why.empty()) why = unsupported_part(s);
      }
    } else if (m.key == "items") {
      why = unsupported_part(m.value);
    }
    if (!why.empty()) return why;
  }
  return "";
}

// A tool whose one property "v" has the schema; definitions move up to the
// parameters, where references are resolved.
std::string suite_tool_json(const std::string& name, const JsonValue& schema) {
  // Returns one tool object, not a list; callers add the brackets and commas. The schema is
  // written whole, and its definitions are written a second time at the parameters level.
  std::string json = "{\"name\":\"" + name + "\",\"parameters\":{\"type\":\"object\",\"properties\":{\"v\":";
  write_json(json, schema);
  json += "}";
  if (const JsonValue* defs = member(schema, "definitions")) {
    json += ",\"definitions\":";
    write_json(json, *defs);
  }
  return json + "}}";
}

// Valid instances the grammar refuses by design, with the reason.
struct KnownRefusal {
  const char* file;
  const char* group;
  const char* test;
  const char* reason;
};

// An object schema admits only its declared properties.
const char* const kClosed = "undeclared properties are refused";

// Entries are matched by file, group description and test description, all three exact.
const KnownRefusal kKnownRefusals[] = {
    {"properties.json", "object properties validation", "doesn't invalidate other properties", kClosed},
    {"anyOf.json", "anyOf complex types", "both anyOf valid (complex)", kClosed},
};

// Returns the reason, or null when the instance is expected to be accepted.
const char* known_refusal(const std::string& file, const std::string& group, const std::string& test) {
  for (const KnownRefusal& k : kKnownRefusals) {
    if (file == k.file && group == k.group && test == k.test) return k.reason;
  }
  return nullptr;
}

TEST(CallGrammar, AcceptsValidInstancesOfTheSchemaTestSuite) {
  // Skipped rather than failed when the suite is not installed.
  if (!std::filesystem::is_directory(kSuiteRoot)) GTEST_SKIP() << "json-schema-test-suite is not installed";
  int accepted = 0;
  int skipped_groups = 0;
  std::vector<std::string> refused;
  for (const char* draft : kSuiteDrafts) {
  for (const char* file : kSuiteFiles) {
      const std::string path = std::string(kSuiteRoot) + "/" + draft + "/" + file;
      // Not every draft has every file; a missing one is passed over.
      if (!std::filesystem::exists(path)) continue;  // a draft without that keyword
      const JsonValue groups = read_json_file(path);
      ASSERT_EQ(groups.kind, JsonKind::array) << path;
      for (const JsonValue& group : groups.items) {
        const JsonValue* schema = member(group, "schema");
        const JsonValue* tests = member(group, "tests");
        const JsonValue* group_name = member(group, "description");
        // Groups missing any of these parts are ignored.
        if (!schema || !tests || !group_name) continue;
        if (!unsupported_part(*schema).empty()) {
          ++skipped_groups;
          continue;
        }
        // Builds the same tool as suite_tool_json, wrapped as a one-tool list named t.
        std::string tools_json = "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"properties\":{\"v\":";
        write_json(tools_json, *schema);
        tools_json += "}";
        if (const JsonValue* defs = member(*schema, "definitions")) {
          tools_json += ",\"definitions\":";
          write_json(tools_json, *defs);
        }
        tools_json += "}}]";
        std::vector<ToolSchema> tools;
        compile_tool_schemas(tools, tools_json);
        ASSERT_EQ(tools.size(), 1u);
        for (const JsonValue& t : tests->items) {
          const JsonValue* data = member(t, "data");
          const JsonValue* valid = member(t, "valid");
          const JsonValue* name = member(t, "description");
          // Only instances marked valid are fed, and the boolean is read through its text.
          if (!data || !valid || !name || valid->text != "true") continue;
          std::string arguments = "{\"v\":";
          write_json(arguments, *data);
          arguments += "}";
          const std::string text = call("t", arguments);
          const test::FeedResult r = feed_grammar(grammar_for(tools), text);
          const bool ok = r.refused_at == -1 && r.state == 9;
          const char* reason = known_refusal(file, group_name->text, name->text);
          if (ok) {
            ++accepted;
            // A listed refusal that is now accepted also fails, so the list of exceptions must be
            // kept current.
            EXPECT_EQ(reason, nullptr) << "now accepted: " << file << " / " << group_name->text << " / " << name->text;
          } else if (reason == nullptr) {
            refused.push_back(std::string(file) + " / " + group_name->text + " / " + name->text + ": " + text +
                              " refused at " + std::to_string(r.refused_at));
          }
        }
      }
    }
  }
  for (const std::string& r : refused) ADD_FAILURE() << r;
  // At least 121 valid instances must be accepted, so skipping too many groups cannot pass
  // unnoticed.
  EXPECT_GT(accepted, 120);
  std::printf("suite: %d valid instances accepted, %d groups skipped\n", accepted, skipped_groups);
}

// The suite's schemas as a second corpus for the random walks.
TEST(CallGrammar, RandomWalksOverTheSchemaTestSuite) {
  if (!std::filesystem::is_directory(kSuiteRoot)) GTEST_SKIP() << "json-schema-test-suite is not installed";
  std::string tools_json = "[";
  int n = 0;
  for (const char* file : kSuiteFiles) {
    // Only draft7 is used here, one tool per supported group.
    const JsonValue groups = read_json_file(std::string(kSuiteRoot) + "/draft7/" + file);
    for (const JsonValue& group : groups.items) {
      const JsonValue* schema = member(group, "schema");
      if (!schema || !unsupported_part(*schema).empty()) continue;
      if (n) tools_json += ",";
      // Tools are named t0, t1 and so on.
      tools_json += suite_tool_json(numbered("t", n++), *schema);
    }
  }
  tools_json += "]";
  std::vector<ToolSchema> tools;
  compile_tool_schemas(tools, tools_json);
  ASSERT_EQ(tools.size(), static_cast<std::size_t>(n));
  std::mt19937_64 rng(77);
  int complete = 0;
  const int walks = 300;
  for (int i = 0; i < walks; ++i) {
    std::string text;
    // refuse_empty is set, so each completed walk holds at least one call.
    if (!random_walk(grammar_for(tools, true), rng, text)) continue;
    ++complete;
    std::string why;
    test::ReferenceOptions options;
    options.refuse_empty_list = true;
    EXPECT_TRUE(test::reference_check_call_list(tools, text, options, &why)) << why << "\n" << text;
  }
  // More than half the walks must close for the check to mean much.
  EXPECT_GT(complete, walks / 2);
}

// The contract over the suite: every prefix of every accepted valid
// instance, and every prefix the random walks over its schemas accept.
TEST(CallGrammar, EveryAcceptedPrefixOverTheSchemaTestSuiteCanBeCompleted) {
  if (!std::filesystem::is_directory(kSuiteRoot)) GTEST_SKIP() << "json-schema-test-suite is not installed";
  std::string tools_json = "[";
  std::vector<std::pair<std::string, std::string>> instances;  // tool, arguments
  int n = 0;
  for (const char* file : kSuiteFiles) {
    const JsonValue groups = read_json_file(std::string(kSuiteRoot) + "/draft7/" + file);
    for (const JsonValue& group : groups.items) {
      const JsonValue* schema = member(group, "schema");
      const JsonValue* tests = member(group, "tests");
      if (!schema || !tests || !unsupported_part(*schema).empty()) continue;
      const std::string name = numbered("t", n++);
      // n has already been incremented, so n > 1 means this is not the first tool.
      if (n > 1) tools_json += ",";
      tools_json += suite_tool_json(name, *schema);
      for (const JsonValue& t : tests->items) {
        const JsonValue* data = member(t, "data");
        if (!data) continue;
        std::string arguments = "{\"v\":";
        write_json(arguments, *data);
        // Invalid instances are kept as well, since their accepted prefixes must still lead to a
        // closed list.
        instances.emplace_back(name, arguments + "}");
      }
    }
  }
  tools_json += "]";
  std::vector<ToolSchema> tools;
  compile_tool_schemas(tools, tools_json);
  ContractCheck check;
  check.hints = test::completion_hints(tools);
  // Valid and invalid instances alike: whatever part of one is accepted
  // must still lead somewhere.
  for (const auto& [name, arguments] : instances) {
    CallGrammar g = grammar_for(tools, true);
    std::string text;
    for (unsigned char c : call(name, arguments)) {
      // Feeding stops at the first refused byte, and each prefix accepted before it is checked for
      // completion.
      if (!accept_call_char(g, c)) break;
      text.push_back(static_cast<char>(c));
      check(g, text);
    }
  }
  std::mt19937_64 rng(2121);
  for (int i = 0; i < 150; ++i) {
    std::string text;
    if (random_walk(grammar_for(tools, true), rng, text, std::ref(check))) {
      EXPECT_TRUE(test::list_reads_back(text)) << text;
    }
  }
  check.report();
  EXPECT_GT(check.prefixes, 10000);
  // At least one prefix in fifty must lie inside a repeated call.
  EXPECT_GT(check.repeats, check.prefixes / 50);
}

}  // namespace
}  // namespace tarvex
