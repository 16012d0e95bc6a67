#include "schema/json_text.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/session_locale.h"

namespace tarvex {
namespace {

// The C library's own reader in the C locale is the reference: every form it
// takes, the range edges and the prefixes it stops at.
std::vector<std::string> number_cases() {
  // The last case is built with an explicit length so its embedded NUL stays in the string;
  // `strtod_l` reads through `c_str()` and stops there, and the reader under test must stop at the
  // same byte.
  std::vector<std::string> cases = {
      "", " ", "+", "-", "+-5", "-+5", " 5", "\t\n\v\f\r-5", "5", "1.5", ".5", "5.", ".", "e5", "1e", "1e+",
      "1e+5x", "1,5", "1 5", "12abc", "-0", "-0.0", "00012", "  +.5e-3", "1.e5", "-.e5", "1e5.5",
      "0x", "0x1", "0X1p4", "0x.8", "0x.", "0x1.8p", "0xg", "0x-1", "-0x1p-1074", "0x1p-1075", "0x1p1024",
      "0xab4577d61b210cp-1078", "inf", "-Infinity", "INF", "infinit", "nan", "NaN", "-nan", "nan(123)",
      "nan(abc_1)", "nan(", "nan()", "nanx", "1e-999", "1e999", "-1e999", "3e-324", "2e-324",
      "2.4703282292062328e-324", "2.4703282292062327e-324", "1e-310", "1.7976931348623157e308",
      "1.7976931348623158e308", "1.7976931348623159e308", "0.000000000000000000000000000000000000001e-300",
      "100000000000000000000000000000e300", "0e999999999999", "1e-99999999999999999",
      std::string("1.5\0" "7", 5)};
  // If the table cannot be opened, `getline` fails at once and only the fewer than 100 built-in
  // cases remain, which the size assertion in the test then rejects.
  std::ifstream table(std::string(TARVEX_SOURCE_DIR) + "/tests/support/canonical_numbers.tsv");
  std::string line;
  while (std::getline(table, line)) cases.push_back(line.substr(0, line.find('\t')));
  return cases;
}

// Comparing raw bits rather than doubles tells -0 from 0 and lets two NaNs with the same bits
// compare equal.
struct Read {
  std::uint64_t bits = 0;
  std::size_t used = 0;
};

Read ours(const std::string& s) {
  Read r;
  const double v = read_c_double(s, &r.used);
  std::memcpy(&r.bits, &v, sizeof v);
  return r;
}

Read reference(const std::string& s) {
  // One C locale object is made on first use and kept, so the reference ignores the process locale
  // the test switches.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  const double v = strtod_l(s.c_str(), &end, c);
  Read r;
  std::memcpy(&r.bits, &v, sizeof v);
  // `strtod_l` sets end to the start when nothing is read, so a rejected text gives used 0.
  r.used = static_cast<std::size_t>(end - s.c_str());
  return r;
}

TEST(JsonText, NumbersReadAsTheCLibraryDoesInAnyLocale) {
  const std::vector<std::string> cases = number_cases();
  ASSERT_GT(cases.size(), 100u);
  for (const bool comma : {false, true}) {
    // The second pass runs the same cases with the process in a comma-decimal locale; without one
    // the test is skipped after the first pass.
    if (comma && !test::enter_comma_decimal_locale()) GTEST_SKIP() << "no comma-decimal locale";
    for (const std::string& s : cases) {
      const Read want = reference(s), got = ours(s);
      EXPECT_EQ(got.bits, want.bits) << '"' << s << '"' << (comma ? " (comma locale)" : "");
      EXPECT_EQ(got.used, want.used) << '"' << s << '"' << (comma ? " (comma locale)" : "");
    }
    if (comma) test::leave_comma_decimal_locale();
  }
}

TEST(JsonText, HexDigitsAndUnicodeEscapes) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
  EXPECT_EQ(hex_digit_value(0xB0), -1);
  EXPECT_EQ(hex4_value("x00e9", 1), 0xE9);
  EXPECT_EQ(hex4_value("00e", 0), -1);

  struct Case {
    const char* text;
    std::size_t used;
    std::uint32_t cp;
  };
  const Case cases[] = {
      {"\\u00e9", 6, 0xE9},
      {"\\ud83d\\ude00", 12, 0x1F600},
      {"\\ud83d\\u0041", 6, 0xD83D},  // no low surrogate: the high one alone
      {"\\ud83d\\ude0", 6, 0xD83D},   // the second escape cut short
      {"\\ude00", 6, 0xDE00},
      {"\\u00g9", 0, 7},
      {"\\u00", 0, 7},
  };
  for (const Case& c : cases) {
    // `cp` starts at 7 so the failing cases, which expect 7, show that `read_u_escape` leaves it
    // untouched when it reads nothing.
    std::uint32_t cp = 7;
    EXPECT_EQ(read_u_escape(c.text, 0, cp), c.used) << c.text;
    EXPECT_EQ(cp, c.cp) << c.text;
  }
}

}  // namespace
}  // namespace tarvex
