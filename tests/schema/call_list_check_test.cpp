/*
 * Tests the loose JSON checker that works over a JsonCheckCursor: check_json_value moves the
 * cursor's pos past one value inside [pos, end) and returns false on malformed or cut-off input.
 * Two helpers wrap it, whole_text_passes for the driver's verdict and value_end for where the
 * value stopped. The tests run a fixed table of verdicts and end offsets, then the nesting cap
 * kJsonCheckMaxDepth, then random and edited texts compared with test::loose_check_reference on
 * both the verdict and the end offset.
 */
#include "schema/call_list_check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/json_check_reference.h"

namespace tarvex {
namespace {

// The driver's use: one value, then only blanks.
bool whole_text_passes(const std::string& text) {
  // The cursor spans the whole text, and check_json_value leaves c.pos just behind the value it
  // read.
  JsonCheckCursor c{text.data(), text.data() + text.size()};
  if (!check_json_value(c)) return false;
  while (c.pos < c.end && (*c.pos == ' ' || *c.pos == '\t' || *c.pos == '\n' || *c.pos == '\r')) ++c.pos;
  return c.pos == c.end;
}

// -1 on false, else where the value ended.
long long value_end(const std::string& text) {
  JsonCheckCursor c{text.data(), text.data() + text.size()};
  if (!check_json_value(c)) return -1;
  // The offset is measured from the start of the text, so leading blanks count: "  null," gives 6.
  return c.pos - text.data();
}

TEST(CallListCheck, Cases) {
  // The checker is loose about scalars: runs such as "1.2.3", "e", "+" and ".", and unknown
  // escapes like \q, all pass. Literals must be spelled out in full, and strings, arrays and
  // objects must close with the matching kind.
  const struct {
    const char* text;
    bool passes;
  } cases[] = {
      {"", false},
      {" \t\r\n", false},
      {"[]", true},
      {"[ ]", true},
      {"[{}]", true},
      {" [ { } , { \"a\" : [ 1 , \"x\" ] } ] \n", true},
      {"[{\"name\":\"f\",\"arguments\":{\"q\":\"a b\",\"n\":-3.5e2,\"ok\":true,\"v\":null}}]", true},
      {"[{\"name\":\"f\",\"arguments\":{\"q\":\"ab", false},  // cut inside a string
      {"[{\"name\":\"f\",\"arguments\":{", false},            // inside an object
      {"[1,2", false},                                        // inside an array
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"[,1]", false},
      {"1.2.3", true},
      {"e", true},
      {"+", true},
      {"-", true},
      {"[-,e,+]", true},
      {".", true},
      {"\"\\q\"", true},
      {"\"ab\\", false},
      {"\"ab\\\"", false},
      {"\"", false},
      {"tru", false},
      {"fals", false},
      {"nul", false},
      {"trueish", false},
      {"{\"a\" 1}", false},
      {"{\"a\"}", false},
      {"{:1}", false},
      {"{1:2}", false},
      {"{\"a", false},
      {"[1 2]", false},
      {"[1}", false},
      {"{\"a\":1]", false},
      {"]", false},
      {"x", false},
      {"[1]]", false},
  };
  // The input is streamed after a mismatch so the failing row names its text.
  for (const auto& c : cases) EXPECT_EQ(whole_text_passes(c.text), c.passes) << c.text;
}

TEST(CallListCheck, ValueEndsWhereTheValueEnds) {
  // Here "trueish" stops right behind the literal at 4, although whole_text_passes refuses it for
  // the trailing letters.
  EXPECT_EQ(value_end("trueish"), 4);
  EXPECT_EQ(value_end("  null,"), 6);
  EXPECT_EQ(value_end("-12x"), 3);
  // The escaped quote does not end the string, so the quoted a\"b spans 6 characters.
  EXPECT_EQ(value_end("\"a\\\"b\" 1"), 6);
  EXPECT_EQ(value_end("[1] ["), 3);

  const std::string obj = "{\"k\":[]} tail";
  JsonCheckCursor c{obj.data(), obj.data() + obj.size()};
  // check_json_object starts at the brace and stops behind its closing brace at offset 8, leaving
  // " tail" unread.
  ASSERT_TRUE(check_json_object(c));
  EXPECT_EQ(c.pos - obj.data(), 8);
  const std::string arr = "[]";
  JsonCheckCursor a{arr.data(), arr.data() + arr.size()};
  // An array under the cursor is not an object.
  EXPECT_FALSE(check_json_object(a));
  // The cursor's end bounds the scan, not the string's terminator.
  const std::string cut = "[1,2]";
  // With end at 4 the closing ']' lies outside the cursor, so the array counts as unclosed.
  JsonCheckCursor b{cut.data(), cut.data() + 4};
  EXPECT_FALSE(check_json_value(b));
}

// Builds levels containers around a 1: every third level (i % 3 == 2) is an object with key "k",
// the others are arrays. For example nested(3) is [[{"k":1}]].
std::string nested(size_t levels) {
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) {
    if (i % 3 == 2) {
      open += "{\"k\":";
      close += '}';
    } else {
      open += '[';
      close += ']';
    }
  }
  // Reversing the closers puts them in the opposite order to the openers, so each bracket pairs
  // correctly.
  return open + "1" + std::string(close.rbegin(), close.rend());
}

TEST(CallListCheck, DeepNestingHeldWithoutRecursion) {
  // Exactly kJsonCheckMaxDepth levels must pass, and one level more must fail.
  const std::string at_cap = nested(kJsonCheckMaxDepth);
  EXPECT_TRUE(whole_text_passes(at_cap));
  EXPECT_FALSE(whole_text_passes(nested(kJsonCheckMaxDepth + 1)));
  // A million unclosed brackets must be refused without exhausting the stack.
  EXPECT_FALSE(whole_text_passes(std::string(1000000, '[')));
  // A closer of the wrong kind deep inside, past the first word of the stack.
  std::string wrong = nested(300);
  // find returns the first '}' in the text. Because closers come in reverse order, that is the
  // closer of the innermost object.
  const size_t last_brace = wrong.find('}');
  ASSERT_NE(last_brace, std::string::npos);
  wrong[last_brace] = ']';
  EXPECT_FALSE(whole_text_passes(wrong));
  // The untouched text passes, so the failure above comes from the swapped closer alone.
  EXPECT_TRUE(whole_text_passes(nested(300)));
}

// Random texts over the characters that matter agree with the plain
// recursive reference, on the verdict and on where the value ends.
TEST(CallListCheck, AgreesWithRecursiveReference) {
  // The fixed seed makes every run draw the same texts.
  std::mt19937 rng(3);
  // Brackets, quotes and commas appear more than once, which weights the draw toward them. The
  // letters spell the literals' prefixes.
  const std::string alphabet = "[]{}[]{}\"\"::,,,  1-e.\\atrufnl";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  // Lengths run from 0 to 24 inclusive, so the empty text is drawn too.
  std::uniform_int_distribution<int> len(0, 24);
  int passed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const int n = len(rng);
    for (int k = 0; k < n; ++k) text.push_back(alphabet[pick(rng)]);
    // The reference returns -1 or the end offset, the same contract as value_end.
    const long long expected = test::loose_check_reference(text);
    ASSERT_EQ(value_end(text), expected) << text;
    passed += expected >= 0;
  }
  EXPECT_GT(passed, 1000);  // the alphabet reaches the passing paths too

  // Well-formed call lists with a few random edits.
  const std::string lists[] = {
      "[{\"name\":\"set_alarm\",\"arguments\":{\"time\":\"07:30\",\"days\":[1,2,-3.5e2],\"on\":true}}]",
      " [ { \"name\" : \"f\" , \"arguments\" : { \"a\" : { \"b\" : [ null , false , \"\\\"x\" ] } } } ] ",
  };
  for (int i = 0; i < 20000; ++i) {
    // The two well-formed lists alternate.
    std::string text = lists[i % 2];
    // Each text gets 1 to 3 edits, cycling with i. The loop stops early if an erase empties the
    // text.
    const int edits = 1 + i % 3;
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
      // 0 erases a character, 1 inserts a random alphabet character, and anything else overwrites
      // one.
      switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), alphabet[pick(rng)]); break;
        default: text[at] = alphabet[pick(rng)];
      }
    }
    ASSERT_EQ(value_end(text), test::loose_check_reference(text)) << text;
  }
}

}  // namespace
}  // namespace tarvex
