/*
 * Tests the JSON reader, string decoder and writer by their visible results. parse_json_document
 * must consume the whole text or yield invalid, while parse_json_value reads one value from a
 * JsonParser and leaves pos and depth for the caller to inspect. decode_json_string and
 * json_hex4_value are checked on escapes and malformed input, and write_json and write_json_string
 * on compact output appended to the string given. Two seeded round trips then write random strings
 * and trees and require that reading them back gives the same value and the same text.
 */
#include "schema/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {
namespace {

// Builds a scalar with empty items and members so it compares equal to what the parser yields; the
// text is the value as spelled in the source, as the Scalars cases show.
JsonValue number(const std::string& t) { return JsonValue{JsonKind::number, t, {}, {}}; }
JsonValue string_value(const std::string& t) { return JsonValue{JsonKind::string, t, {}, {}}; }

// write_json appends to out, as CompactText shows with its prefix, so a fresh string gives just
// the value's text.
std::string written(const JsonValue& v) {
  std::string out;
  write_json(out, v);
  return out;
}

// The quoted literal write_json_string produces for s, quotes included.
std::string escaped(const std::string& s) {
  std::string out;
  write_json_string(out, s);
  return out;
}

TEST(JsonReader, BlanksAroundTokensAreSkipped) {
  // Space, tab, newline and carriage return may stand between tokens and around the whole
  // document.
  const JsonValue v = parse_json_document(" \t[ 1 ,\n2\r, 3 ] \n");
  ASSERT_EQ(v.kind, JsonKind::array);
  ASSERT_EQ(v.items.size(), 3u);
  EXPECT_EQ(v.items[0], number("1"));
  EXPECT_EQ(v.items[1], number("2"));
  EXPECT_EQ(v.items[2], number("3"));
  // Only the four blank bytes count: a form feed is trailing text.
  EXPECT_EQ(parse_json_document("[1]\f").kind, JsonKind::invalid);
}

TEST(JsonReader, ValueAloneIgnoresWhatFollows) {
  const std::string text = "[1]x";
  JsonParser p{text};
  const JsonValue v = parse_json_value(p);
  EXPECT_EQ(v.kind, JsonKind::array);
  // pos 3 is just past the closing bracket: parse_json_value stops after one value and leaves the
  // x unread, while parse_json_document rejects the same text.
  EXPECT_EQ(p.pos, 3u);
  EXPECT_EQ(p.depth, 0);
  EXPECT_EQ(parse_json_document(text).kind, JsonKind::invalid);

  // The character after a literal is not examined.
  const std::string truex = "truex";
  JsonParser q{truex};
  const JsonValue t = parse_json_value(q);
  EXPECT_EQ(t.kind, JsonKind::boolean);
  EXPECT_EQ(t.text, "true");
  EXPECT_EQ(q.pos, 4u);
  EXPECT_EQ(parse_json_document(truex).kind, JsonKind::invalid);

  // 012 is the number 0 followed by the text 12.
  const std::string lead = "012";
  JsonParser r{lead};
  // A leading zero ends the integer part, so r.pos is 1 and the remaining digits are left unread;
  // as a whole document "01" is rejected, per Scalars.
  EXPECT_EQ(parse_json_value(r), number("0"));
  EXPECT_EQ(r.pos, 1u);
}

TEST(JsonReader, Scalars) {
  struct Case {
    const char* text;
    JsonKind kind;
    const char* value;
  };
  // The value column is the decoded text for strings and the literal spelling for numbers and
  // booleans, while null carries empty text. An unterminated string is accepted with what was
  // read, but a dangling backslash is not.
  const Case cases[] = {
      {"-0", JsonKind::number, "-0"},
      {"0.5", JsonKind::number, "0.5"},
      {"1E+05", JsonKind::number, "1E+05"},
      {"-12.50e3", JsonKind::number, "-12.50e3"},
      {"1e-7", JsonKind::number, "1e-7"},
      {"123456789012345678901234567890", JsonKind::number, "123456789012345678901234567890"},
      {"true", JsonKind::boolean, "true"},
      {"false", JsonKind::boolean, "false"},
      {" null ", JsonKind::null, ""},
      {"\"\"", JsonKind::string, ""},
      {"\"abc", JsonKind::string, "abc"},  // unterminated: the string read so far
      {"-", JsonKind::invalid, ""},
      {"1.", JsonKind::invalid, ""},
      {"1e", JsonKind::invalid, ""},
      {"1e+", JsonKind::invalid, ""},
      {".5", JsonKind::invalid, ""},
      {"+1", JsonKind::invalid, ""},
      {"01", JsonKind::invalid, ""},
      {"-a", JsonKind::invalid, ""},
      {"tru", JsonKind::invalid, ""},
      {"nul", JsonKind::invalid, ""},
      {"", JsonKind::invalid, ""},
      {"   ", JsonKind::invalid, ""},
      {"\"ab\\", JsonKind::invalid, ""},  // a final backslash escapes nothing
      {"}", JsonKind::invalid, ""},
  };
  for (const Case& c : cases) {
    const JsonValue v = parse_json_document(c.text);
    EXPECT_EQ(v.kind, c.kind) << c.text;
    // Text is only compared for accepted inputs.
    if (c.kind != JsonKind::invalid) {
      EXPECT_EQ(v.text, c.value) << c.text;
    }
  }
}

TEST(JsonReader, FailedNumberLeavesPosAtItsStart) {
  const std::string text = "1.x";
  JsonParser p{text};
  EXPECT_EQ(parse_json_value(p).kind, JsonKind::invalid);
  // A number that fails after its first digit, here at the missing fraction digit, rewinds pos to
  // where the number began rather than to the point of failure.
  EXPECT_EQ(p.pos, 0u);
}

TEST(JsonReader, Containers) {
  const struct {
    const char* text;
    JsonKind kind;
  } cases[] = {
      {"[]", JsonKind::array},
      {"[ ]", JsonKind::array},
      {"{}", JsonKind::object},
      {"{ \n}", JsonKind::object},
      {"[1,]", JsonKind::invalid},
      {"{\"a\":1,}", JsonKind::invalid},
      {"[1 2]", JsonKind::invalid},
      {"[1", JsonKind::invalid},
      {"[1,", JsonKind::invalid},
      {"[", JsonKind::invalid},
      {"{", JsonKind::invalid},
      {"{\"a\"", JsonKind::invalid},
      {"{\"a\":}", JsonKind::invalid},
      {"{a:1}", JsonKind::invalid},
      {"{\"a\":1", JsonKind::invalid},
      {"{\"a\":1 \"b\":2}", JsonKind::invalid},
      {"[[1],[2,[3]]]", JsonKind::array},
      {"[\"x\",{\"k\":[null,true]}]", JsonKind::array},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_document(c.text).kind, c.kind) << c.text;
}

TEST(JsonReader, DuplicateKeysKeptInOrder) {
  const std::string text = "{\"a\":1,\"a\":\"two\"}";
  const JsonValue v = parse_json_document(text);
  ASSERT_EQ(v.kind, JsonKind::object);
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].key, "a");
  EXPECT_EQ(v.members[0].value, number("1"));
  EXPECT_EQ(v.members[1].key, "a");
  EXPECT_EQ(v.members[1].value, string_value("two"));
  // Writing the object back reproduces the input byte for byte, so member order and repeated keys
  // survive a round trip.
  EXPECT_EQ(written(v), text);
}

TEST(JsonReader, ColonIsTakenOnTrust) {
  // Whatever character stands where the colon belongs is consumed.
  const JsonValue v = parse_json_document("{\"a\" x 1}");
  ASSERT_EQ(v.kind, JsonKind::object);
  ASSERT_EQ(v.members.size(), 1u);
  EXPECT_EQ(v.members[0].value, number("1"));
}

std::string nested_arrays(int levels, const std::string& inner) {
  // levels opening brackets, then inner, then as many closing ones; nested_arrays(2, "1") is
  // [[1]].
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonReader, NestingLimit) {
  // Any value, container or not, may lie inside at most 64 containers: 65 empty arrays pass
  // because the innermost one lies inside 64, but a scalar inside 65 fails, and 66 arrays fail.
  // The object lines show the same limit.
  EXPECT_EQ(parse_json_document(nested_arrays(65, "")).kind, JsonKind::array);
  EXPECT_EQ(parse_json_document(nested_arrays(64, "1")).kind, JsonKind::array);
  EXPECT_EQ(parse_json_document(nested_arrays(65, "1")).kind, JsonKind::invalid);
  EXPECT_EQ(parse_json_document(nested_arrays(66, "")).kind, JsonKind::invalid);
  std::string objects;
  for (int i = 0; i < 64; ++i) objects += "{\"k\":";
  EXPECT_EQ(parse_json_document(objects + "{}" + std::string(64, '}')).kind, JsonKind::object);
  EXPECT_EQ(parse_json_document(objects + "{\"k\":1}" + std::string(64, '}')).kind, JsonKind::invalid);
  // A failed read restores the depth it was given.
  const std::string deep = nested_arrays(70, "");
  JsonParser p{deep};
  parse_json_value(p);
  EXPECT_EQ(p.depth, 0);
}

TEST(JsonStringDecode, Escapes) {
  const struct {
    const char* literal;
    std::string decoded;
  } cases[] = {
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\ud83d\"", "\xED\xA0\xBD"},
      {"\"\\ude00\"", "\xED\xB8\x80"},
      {"\"\\u00e9\"", "\xC3\xA9"},
      {"\"\\u00E9\"", "\xC3\xA9"},
      {"\"\\u0000\"", std::string(1, '\0')},
      {"\"\\uFFFF\"", "\xEF\xBF\xBF"},
      {"\"\\ud83d\\u0041\"", "\xED\xA0\xBD" "A"},
      {"\"\\ud83d\\ude0", "\xED\xA0\xBD" "ude0"},  // the pair runs past the text
      {"\"\\u12G4\"", "u12G4"},
      {"\"\\u12", "u12"},
      {"\"\\x41\"", "x41"},
      {"\"\\\"\\\\\\/\"", "\"\\/"},
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
      {"\"ab\\", "ab\\"},
      {"\"raw\ttab\x01\xff\"", "raw\ttab\x01\xff"},
      {"\"stop\"here\"", "stop"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_json_string(c.literal, 0), c.decoded) << c.literal;
  // The offset names the opening quote; 1 skips the leading x.
  EXPECT_EQ(decode_json_string("x\"mid\"", 1), "mid");
  // A lone quote, an offset at the end and an offset past it all give an empty string rather than
  // failing.
  EXPECT_EQ(decode_json_string("\"", 0), "");
  EXPECT_EQ(decode_json_string("\"ab\"", 4), "");
  EXPECT_EQ(decode_json_string("\"ab\"", static_cast<size_t>(-1)), "");
}

TEST(JsonStringDecode, Hex4) {
  // Exactly four hex digits are read from the given position in either case; -1 comes back when
  // any is not hex or fewer than four remain, e.g. "1234" from position 1 has only three.
  EXPECT_EQ(json_hex4_value("00e9", 0), 0xE9);
  EXPECT_EQ(json_hex4_value("xFfFf", 1), 0xFFFF);
  EXPECT_EQ(json_hex4_value("aB3c", 0), 0xAB3C);
  EXPECT_EQ(json_hex4_value("12g4", 0), -1);
  EXPECT_EQ(json_hex4_value("123", 0), -1);
  EXPECT_EQ(json_hex4_value("1234", 1), -1);
  EXPECT_EQ(json_hex4_value("1234", 4), -1);
  EXPECT_EQ(json_hex4_value("1234", 9), -1);
  EXPECT_EQ(json_hex4_value("12\xe9" "4", 0), -1);
}

TEST(JsonStringDecode, Utf8Boundaries) {
  const struct {
    uint32_t cp;
    std::string bytes;
  } cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  // append_utf8 keeps existing text and picks the byte count by range, tested at each boundary:
  // 0x7F takes one byte, 0x80 two, 0x800 three, 0x10000 four; the surrogate 0xD800 also gets
  // three.
  for (const auto& c : cases) {
    std::string out = "x";
    append_utf8(out, c.cp);
    EXPECT_EQ(out, "x" + c.bytes) << c.cp;
  }
}

TEST(JsonWriter, StringEscapes) {
  EXPECT_EQ(escaped(std::string("\x01\x1f\x7f\t", 4)), "\"\\u0001\\u001f\x7f\\t\"");
  EXPECT_EQ(escaped(std::string("\0", 1)), "\"\\u0000\"");
  EXPECT_EQ(escaped("\b\f\n\r\x0b"), "\"\\b\\f\\n\\r\\u000b\"");
  EXPECT_EQ(escaped("a\"b\\c/d"), "\"a\\\"b\\\\c/d\"");
  EXPECT_EQ(escaped("\xC3\xA9\xFF"), "\"\xC3\xA9\xFF\"");
  EXPECT_EQ(escaped(""), "\"\"");
}

TEST(JsonWriter, CompactText) {
  JsonValue obj;
  obj.kind = JsonKind::object;
  obj.members.push_back({"n", number("1.50")});
  obj.members.push_back({"b", JsonValue{JsonKind::boolean, "false", {}, {}}});
  obj.members.push_back({"z", JsonValue{JsonKind::null, "", {}, {}}});
  JsonValue arr;
  arr.kind = JsonKind::array;
  arr.items = {number("-0"), string_value("q\""), JsonValue{}, JsonValue{JsonKind::boolean, "true", {}, {}}};
  obj.members.push_back({"a\n", arr});
  obj.members.push_back({"e", JsonValue{JsonKind::object, "", {}, {}}});
  // Output has no spaces; a default JsonValue writes nothing, so it leaves an empty slot between
  // commas, and so does a kind outside the enum.
  EXPECT_EQ(written(obj), "{\"n\":1.50,\"b\":false,\"z\":null,\"a\\n\":[-0,\"q\\\"\",,true],\"e\":{}}");
  EXPECT_EQ(written(JsonValue{}), "");
  EXPECT_EQ(written(JsonValue{static_cast<JsonKind>(9), "x", {}, {}}), "");
  std::string out = "prefix";
  write_json(out, number("7"));
  EXPECT_EQ(out, "prefix7");
}

TEST(JsonValueModel, CopyIsDeepMoveEmptiesSource) {
  JsonValue v = parse_json_document("{\"a\":[\"text\",2]}");
  JsonValue copy = v;
  copy.members[0].value.items[0].text = "changed";
  EXPECT_EQ(v.members[0].value.items[0].text, "text");

  JsonValue s = string_value("moved text");
  JsonValue dst = std::move(s);
  EXPECT_EQ(dst.text, "moved text");
  // The test requires the moved-from value to keep its kind while its text is left empty.
  EXPECT_EQ(s.kind, JsonKind::string);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(s.text.empty());          // NOLINT(bugprone-use-after-move)
}

std::string random_bytes(std::mt19937& rng, size_t max_len) {
  std::uniform_int_distribution<size_t> len(0, max_len);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(len(rng), '\0');
  for (char& c : s) {
    // Favour the bytes the escaper and decoder treat specially.
    const int pick = byte(rng);
    // A pick below 40, about 40 in 256, takes one of the twelve listed characters by pick % 12;
    // the rest are uniform over all 256 byte values.
    if (pick < 40) c = "\"\\/bfnrtu\x01\x1f\x7f"[pick % 12];
    else c = static_cast<char>(byte(rng));
  }
  return s;
}

TEST(JsonRoundTrip, StringsOfRandomBytes) {
  std::mt19937 rng(7);
  // Every string, whatever its bytes, must survive escaping both through decode_json_string and as
  // a whole document; the fixed seed makes failures repeatable.
  for (int i = 0; i < 2000; ++i) {
    const std::string s = random_bytes(rng, 40);
    const std::string lit = escaped(s);
    ASSERT_EQ(decode_json_string(lit, 0), s);
    const JsonValue v = parse_json_document(lit);
    ASSERT_EQ(v.kind, JsonKind::string);
    ASSERT_EQ(v.text, s);
  }
}

std::string random_number_text(std::mt19937& rng) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto digits = [&](int min) {
    std::string d;
    const int n = min + pick(5);
    for (int i = 0; i < n; ++i) d.push_back(static_cast<char>('0' + pick(10)));
    return d;
  };
  std::string t;
  if (pick(2)) t += '-';
  // The numbers keep to the JSON grammar: an optional minus, then a lone 0 a third of the time or
  // else a non-zero digit with zero to four more, an optional fraction of one to five digits, and
  // an optional exponent with optional sign.
  if (pick(3) == 0) t += '0';
  else t += static_cast<char>('1' + pick(9)) + digits(0);
  if (pick(2)) t += '.' + digits(1);
  if (pick(2)) {
    t += "eE"[pick(2)];
    const int sign = pick(3);
    if (sign) t += "+-"[sign - 1];
    t += digits(1);
  }
  return t;
}

// A random tree whose values lie at most 64 containers deep; one chain in a
// few reaches that depth exactly.
JsonValue random_tree(std::mt19937& rng, int depth, bool chain) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  JsonValue v;
  const bool container_ok = depth < 64;
  // On a chain a container is forced (5 array, 6 object) until depth 64, where container_ok fails
  // and a scalar ends the chain; off the chain containers appear only above depth 6, since pick(5)
  // yields scalars alone.
  const int kind = chain && container_ok ? 5 + pick(2) : pick(container_ok && depth < 6 ? 7 : 5);
  switch (kind) {
    case 0: v.kind = JsonKind::null; break;
    case 1: v.kind = JsonKind::boolean; v.text = pick(2) ? "true" : "false"; break;
    case 2: v.kind = JsonKind::number; v.text = random_number_text(rng); break;
    case 3:
    case 4: v.kind = JsonKind::string; v.text = random_bytes(rng, 12); break;
    case 5: {
      v.kind = JsonKind::array;
      // A chain array gets at least one item, and only its last item carries the chain on.
      const int n = pick(4) + (chain ? 1 : 0);
      for (int i = 0; i < n; ++i) v.items.push_back(random_tree(rng, depth + 1, chain && i == n - 1));
      break;
    }
    default: {
      v.kind = JsonKind::object;
      const int n = pick(4) + (chain ? 1 : 0);
      // A chain object gets at least one member, and only its first member carries the chain on.
      for (int i = 0; i < n; ++i) v.members.push_back({random_bytes(rng, 6), random_tree(rng, depth + 1, chain && i == 0)});
    }
  }
  return v;
}

TEST(JsonRoundTrip, RandomTrees) {
  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    // Every fourth tree is a chain, so the deepest accepted nesting is read back too; both the
    // value and the rewritten text must match.
    const JsonValue tree = random_tree(rng, 0, i % 4 == 0);
    const std::string text = written(tree);
    const JsonValue back = parse_json_document(text);
    ASSERT_EQ(back, tree) << text;
    ASSERT_EQ(written(back), text);
  }
}

}  // namespace
}  // namespace tarvex
