/*
 * Tests canonicalize_json, which reads one JSON value at pos, appends its compact canonical form
 * to out and moves pos behind it, together with the strict string reader, the hex reader and the
 * string writer. The canon helper turns each result into text, and the tests cover blanks,
 * literals including NaN and the infinities, escapes, structure errors, a nesting limit of 65
 * containers and a numbers table read from a file. Random documents check that canonicalising
 * twice changes nothing and that the lenient reader and write_json reproduce the form. A final
 * test compares number handling across the canonical form, the compiled schema and the call
 * grammar under the C locale and under a comma-decimal locale.
 */
#include "schema/canonical.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "schema/call_grammar.h"
#include "schema/json.h"
#include "schema/schema.h"
#include "tests/support/grammar_feed.h"
#include "tests/support/schema_dump.h"

namespace tarvex {
namespace {

// The canonical form of a whole text, or "<false>"; the value must end the text.
std::string canon(const std::string& text) {
  // Reading starts at 0, and the value must end the text. Stopping earlier is reported with its
  // position, so a failure shows where reading ended.
  size_t pos = 0;
  std::string out;
  if (!canonicalize_json(text, pos, out)) return "<false>";
  if (pos != text.size()) return "<stopped at " + std::to_string(pos) + ">";
  return out;
}

TEST(Canonical, BlanksBetweenTokensDisappear) {
  EXPECT_EQ(canon("[ 1 , {\"a\" : true} ]"), "[1,{\"a\":true}]");
  EXPECT_EQ(canon(" \t\n\r{ \"b\" :[ ] ,\"a\":{ } }"), "{\"b\":[],\"a\":{}}");
  // Duplicate keys are kept in order, and 2.50 shortens to 2.5.
  EXPECT_EQ(canon("{\"a\":1,\"a\":2.50}"), "{\"a\":1,\"a\":2.5}");
}

TEST(Canonical, StopsBehindOneValue) {
  const std::string text = "  [1.50] rest";
  size_t pos = 0;
  // out keeps its prefix, because canonicalize_json appends to it.
  std::string out = "keep:";
  ASSERT_TRUE(canonicalize_json(text, pos, out));
  EXPECT_EQ(out, "keep:[1.5]");
  // Offset 8 is right behind "]": the leading blanks are consumed, but the blank before "rest" is
  // not.
  EXPECT_EQ(pos, 8u);

  const std::string lit = "Infinityx";
  pos = 0;
  out.clear();
  ASSERT_TRUE(canonicalize_json(lit, pos, out));
  EXPECT_EQ(out, "Infinity");
  // The literal is matched as exactly "Infinity", and the trailing x is left unread.
  EXPECT_EQ(pos, 8u);

  const std::string later = "xx 2e0";
  pos = 2;
  out.clear();
  ASSERT_TRUE(canonicalize_json(later, pos, out));
  // Written with an exponent, the number comes out as 2.0, while a plain 1 in the tests above
  // stays 1.
  EXPECT_EQ(out, "2.0");
  pos = later.size() + 3;  // a position past the end is the end
  EXPECT_FALSE(canonicalize_json(later, pos, out));
}

TEST(Canonical, Literals) {
  for (const char* lit : {"true", "false", "null", "NaN", "Infinity", "-Infinity"}) EXPECT_EQ(canon(lit), lit);
  // Literals match case-sensitively and must be complete.
  for (const char* bad : {"nul", "tru", "Inf", "N", "f", "nulL", "TRUE"}) EXPECT_EQ(canon(bad), "<false>") << bad;
  EXPECT_EQ(canon("[NaN,-Infinity]"), "[NaN,-Infinity]");
}

TEST(Canonical, Strings) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\"\\u00e9\"", "\"\xC3\xA9\""},
      {"\"a\\/b\"", "\"a/b\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\ud83d\"", "\"\xED\xA0\xBD\""},
      {"\"\\ud83dx\"", "\"\xED\xA0\xBDx\""},
      {"\"\\ude00\\ud83d\"", "\"\xED\xB8\x80\xED\xA0\xBD\""},
      {"\"a\tb\"", "\"a\\tb\""},
      {"\"\\u0007\"", "\"\\u0007\""},
      {"\"\x01\x1f\x7f\xff\"", "\"\\u0001\\u001f\x7f\xff\""},
      {"\"\\\"\\\\\\b\\f\\n\\r\\t\"", "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
      {"\"\\u0000\"", "\"\\u0000\""},
      {"\"\\x41\"", "<false>"},
      {"\"\\u12G4\"", "<false>"},
      {"\"\\u12\"", "<false>"},
      {"\"\\ud83d\\u12\"", "<false>"},
      {"\"abc", "<false>"},
      {"\"abc\\", "<false>"},
      {"\"", "<false>"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.in), c.out) << c.in;
}

TEST(Canonical, StrictStringReaderAndHex) {
  const std::string text = "x\"a\\u0041\"y";
  // Reading starts on the opening quote at index 1.
  size_t pos = 1;
  std::string out = "old";
  ASSERT_TRUE(read_json_string_strict(text, pos, out));
  // The result replaces "old" instead of appending to it, unlike canonicalize_json.
  EXPECT_EQ(out, "aA");
  // Offset 10 is just behind the closing quote, where 'y' sits.
  EXPECT_EQ(pos, 10u);
  pos = 0;
  // Index 0 holds 'x', not a quote, so reading fails.
  EXPECT_FALSE(read_json_string_strict(text, pos, out));

  // parse_hex4 takes four hex digits of either case at the offset. It returns -1 on a non-hex
  // character or when fewer than four characters remain, as at offset 2 or 7 of "1234".
  EXPECT_EQ(parse_hex4("00e9", 0), 0xE9);
  EXPECT_EQ(parse_hex4("ABCD", 0), 0xABCD);
  EXPECT_EQ(parse_hex4("0x12", 0), -1);
  EXPECT_EQ(parse_hex4("123", 0), -1);
  EXPECT_EQ(parse_hex4("1234", 2), -1);
  EXPECT_EQ(parse_hex4("1234", 7), -1);

  std::string s;
  append_json_string(s, std::string("q\"\\/\x0b\x80", 6));
  EXPECT_EQ(s, "\"q\\\"\\\\/\\u000b\x80\"");
}

TEST(Canonical, Structure) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"{ }", "{}"},
      {"[ ]", "[]"},
      {"[1,]", "<false>"},
      {"{\"a\":1,}", "<false>"},
      {"{a:1}", "<false>"},
      {"{\"a\" 1}", "<false>"},
      {"{\"a\":}", "<false>"},
      {"[1 2]", "<false>"},
      {"[1", "<false>"},
      {"{\"a\":1", "<false>"},
      {"[", "<false>"},
      {"", "<false>"},
      {"  ", "<false>"},
      {"x", "<false>"},
      {"]", "<false>"},
      {"[[],{},[{}]]", "[[],{},[{}]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.in), c.out) << c.in;
}

TEST(Canonical, NestingLimit) {
  // Wraps inner in n arrays.
  auto nested = [](int n, const std::string& inner) { return std::string(n, '[') + inner + std::string(n, ']'); };
  // 65 levels pass while 66 fail even with nothing inside, so the limit counts containers, at most
  // 65.
  EXPECT_EQ(canon(nested(65, "1.0")), nested(65, "1.0"));
  EXPECT_EQ(canon(nested(66, "")), "<false>");
  std::string objects;
  for (int i = 0; i < 65; ++i) objects += "{\"k\":";
  EXPECT_EQ(canon(objects + "0" + std::string(65, '}')), objects + "0" + std::string(65, '}'));
  // 65 objects plus one array make 66 containers, so arrays and objects share one count.
  EXPECT_EQ(canon(objects + "[]" + std::string(65, '}')), "<false>");
  // Far deeper input is refused without deep recursion.
  EXPECT_EQ(canon(std::string(200000, '[')), "<false>");
}

// Every row of the table the Python reference wrote: the form, and that the
// form is its own canonical form.
TEST(Canonical, NumbersMatchReferenceTable) {
  // Each row holds an input, a tab, and its expected canonical form.
  std::ifstream in(TARVEX_SOURCE_DIR "/tests/support/canonical_numbers.tsv");
  ASSERT_TRUE(in) << "missing reference table";
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string input = line.substr(0, tab);
    const std::string expected = line.substr(tab + 1);
    const std::string got = canon(input);
    EXPECT_EQ(got, expected) << input;
    // Each expected form must also be a fixed point of canon.
    EXPECT_EQ(canon(got), got) << input;
    ++rows;
  }
  EXPECT_GT(rows, 1000);
}

// Documents the choice for magnitudes beyond the double range.
TEST(Canonical, OverflowBecomesInfinity) {
  // Magnitudes beyond the double range become a signed infinity, and ones below it become a signed
  // zero, "0.0" or "-0.0".
  EXPECT_EQ(canon("1e400"), "Infinity");
  EXPECT_EQ(canon("-1.0e99999999999999999999999"), "-Infinity");
  EXPECT_EQ(canon("[1e309,-2e308]"), "[Infinity,-Infinity]");
  EXPECT_EQ(canon("1e-400"), "0.0");
  EXPECT_EQ(canon("-1e-400"), "-0.0");
}

// Below depth 5 the kind is a scalar, an array or an object. At depth 5 only scalars are drawn, so
// at most 5 containers nest. Each container has 0 to 3 members, with keys from k0 to k2 so
// duplicates occur, and blanks are 0 to 2 copies of one blank character.
std::string random_doc(std::mt19937& rng, int depth) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto blanks = [&] { return std::string(static_cast<size_t>(pick(3)), " \t\n\r"[pick(4)]); };
  static const char* kScalars[] = {"0.50",  "1e5",      "-0.0",      "12",   "-7.25E-3", "\"a\\u00e9\\n\"",
                                   "\"\\ud83d\\ude00\\/\"", "true", "null", "NaN", "-Infinity",
                                   "3.14159265358979323846", "1e-7", "-00", "\"\\t\\u001f\"", "9e300"};
  const int kind = depth < 5 ? pick(3) : 0;
  if (kind == 0) return kScalars[pick(static_cast<int>(std::size(kScalars)))];
  std::string s = kind == 1 ? "[" : "{";
  const int n = pick(4);
  for (int i = 0; i < n; ++i) {
    if (i) s += blanks() + ",";
    s += blanks();
    if (kind == 2) s += "\"k" + std::to_string(pick(3)) + "\"" + blanks() + ":";
    s += random_doc(rng, depth + 1) + blanks();
  }
  return s + (kind == 1 ? "]" : "}");
}

TEST(Canonical, CanonicalisingTwiceChangesNothing) {
  std::mt19937 rng(5);
  for (int i = 0; i < 400; ++i) {
    const std::string doc = random_doc(rng, 0);
    const std::string once = canon(doc);
    // canon's failure results both start with '<', and no valid form does.
    ASSERT_NE(once.rfind("<", 0), 0u) << doc;
    ASSERT_EQ(canon(once), once) << doc;
    // The form is compact JSON the lenient reader reads back (NaN and the
    // infinities aside, which it does not know).
    if (once.find_first_of("NI") == std::string::npos) {
      const JsonValue v = parse_json_document(once);
      ASSERT_NE(v.kind, JsonKind::invalid) << once;
      std::string rewritten;
      // Writing the parsed value must reproduce the canonical form byte for byte.
      write_json(rewritten, v);
      ASSERT_EQ(rewritten, once);
    }
  }
}

// Switches the process to a locale whose decimal point is a comma for its
// lifetime, when one is installed (CI generates de_DE.UTF-8).
class CommaLocale {
 public:
  // The current locale name is copied into saved_ before any candidate is tried.
  CommaLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8", "ru_RU.UTF-8",
                             "es_ES.UTF-8", "it_IT.UTF-8", "pt_BR.UTF-8", "de_DE", "fr_FR"}) {
      // A candidate counts only if it installs and its decimal point starts with a comma.
      if (std::setlocale(LC_ALL, name) && std::localeconv()->decimal_point[0] == ',') {
        name_ = name;
        return;
      }
    }
    // When no candidate qualifies, the saved locale is restored and name_ stays null.
    std::setlocale(LC_ALL, saved_.c_str());
  }
  // Restores the saved locale whether or not a comma locale was found.
  ~CommaLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  // Copying is removed, so the saved locale is restored only once.
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;
  const char* name() const { return name_; }

 private:
  std::string saved_;
  const char* name_ = nullptr;
};

// Everything in this library that reads or writes numbers of outside JSON:
// the canonical form, the compiled schema (bounds, multiples, numeric
// enums) and where the call grammar's cursors refuse numbers against them.
struct NumberResults {
  std::string canonical;
  std::string schema;
  double schema_number = 0.0;
  double cursor_number = 0.0;
  // Holds refused_at for each grammar text, where a negative value means the text was accepted.
  std::vector<std::int64_t> refusals;
};

const std::vector<std::string>& grammar_texts() {
  // Built once: the same call head followed by ten argument objects testing level's bounds and
  // multiple and mode's enum.
  static const std::vector<std::string> texts = [] {
    const std::string head = "[{\"name\":\"set\",\"arguments\":";
    std::vector<std::string> v;
    for (const char* args : {"{\"level\":1.75}}]", "{\"level\":1.4}}]", "{\"level\":1.5}}]", "{\"level\":2.8}}]",
                             "{\"level\":1.6}}]", "{\"level\":2.75}}]", "{\"mode\":1.25}}]", "{\"mode\":1.5}}]",
                             "{\"mode\":0.5}}]", "{\"level\":1,\"mode\":0.5}}]"})
      v.push_back(head + args);
    return v;
  }();
  return texts;
}

NumberResults number_results() {
  NumberResults r;
  r.canonical = canon("[1.50,0.00001,-2.5e-3,123456789.125,1e16,1.7976931348623157e308,5e-324]");
  std::vector<ToolSchema> tools;
  compile_tool_schemas(tools, std::string_view(
      "[{\"name\":\"set\",\"parameters\":{\"type\":\"object\",\"properties\":{"
      "\"level\":{\"type\":\"number\",\"minimum\":1.5,\"maximum\":2.75,\"multipleOf\":0.25},"
      "\"mode\":{\"enum\":[0.5,1.25]}}}}]"));
  r.schema = dump_tool_schemas(tools);
  // Offset 11 is where 1.5 starts, just after the colon.
  r.schema_number = read_schema_number("{\"minimum\":1.5}", 11);
  r.cursor_number = json_number_value("-2.25e-1");
  CallGrammar g;
  reset_call_grammar(g, &tools, false, {}, nullptr);
  // Each text is fed through the same grammar, and the position where it was refused is recorded.
  for (const std::string& text : grammar_texts()) r.refusals.push_back(test::feed_grammar(g, text).refused_at);
  return r;
}

// A host may switch to a locale whose decimal point is a comma; no number
// may read or write differently. Skipped where no such locale is installed.
TEST(Canonical, CommaDecimalLocaleChangesNothing) {
  const NumberResults expected = number_results();
  // In the C locale, very small and very large magnitudes switch to exponent form, as in 1e-05 and
  // 1e+16.
  EXPECT_EQ(expected.canonical, "[1.5,1e-05,-0.0025,123456789.125,1e+16,1.7976931348623157e+308,5e-324]");
  EXPECT_EQ(expected.schema_number, 1.5);
  EXPECT_EQ(expected.cursor_number, -0.225);
  // In the C locale: 1.75, 1.5 and 2.75 fit; 1.4 is below, 2.8 above, 1.6 no
  // multiple of 0.25; the enum takes 1.25 and 0.5 only; 1 is below 1.5.
  const std::vector<bool> accepted = {true, false, true, false, false, true, true, false, true, false};
  ASSERT_EQ(expected.refusals.size(), accepted.size());
  for (size_t i = 0; i < accepted.size(); ++i)
    EXPECT_EQ(expected.refusals[i] < 0, accepted[i]) << grammar_texts()[i];

  NumberResults got;
  std::string locale;
  {
    const CommaLocale comma;
    // Skipping leaves the scope, and the destructor restores the locale.
    if (comma.name() == nullptr) GTEST_SKIP() << "no comma-decimal locale installed";
    locale = comma.name();
    // The results are taken inside the scope so the comma locale is active, and the block closes
    // before the comparisons.
    got = number_results();
  }
  EXPECT_EQ(got.canonical, expected.canonical) << locale;
  EXPECT_EQ(got.schema, expected.schema) << locale;
  EXPECT_EQ(got.schema_number, expected.schema_number) << locale;
  EXPECT_EQ(got.cursor_number, expected.cursor_number) << locale;
  EXPECT_EQ(got.refusals, expected.refusals) << locale;
}

}  // namespace
}  // namespace tarvex
