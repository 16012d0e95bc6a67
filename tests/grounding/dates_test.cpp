#include "grounding/dates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/grounding_harness.h"

namespace tarvex {
namespace {

const std::int64_t kToday = days_from_civil(2025, 3, 12);  // a Wednesday

std::vector<std::string> resolved(const char* text) {
  std::vector<std::string> out;
  for (std::int64_t d : resolve_dates(text, kToday)) out.push_back(format_day_number(d));
  return out;
}

// A calendar walked one day at a time, independent of the closed forms.
TEST(Dates, CalendarRoundTripAgainstADayByDayWalk) {
  const auto leap = [](std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  const auto month_days = [&](std::int64_t y, std::int64_t m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
  };
  for (int direction : {1, -1}) {
    std::int64_t y = 1970, m = 1, d = 1;
    for (std::int64_t z = 0; z * direction <= 1000000; z += direction) {
      std::int64_t cy = 0, cm = 0, cd = 0;
      civil_from_days(z, cy, cm, cd);
      ASSERT_EQ(cy, y) << z;
      ASSERT_EQ(cm, m) << z;
      ASSERT_EQ(cd, d) << z;
      ASSERT_EQ(days_from_civil(y, m, d), z);
      if (direction > 0) {
        if (++d > month_days(y, m)) {
          d = 1;
          if (++m > 12) {
            m = 1;
            ++y;
          }
        }
      } else if (--d < 1) {
        if (--m < 1) {
          m = 12;
          --y;
        }
        d = month_days(y, m);
      }
    }
  }
  EXPECT_EQ(((kToday + 3) % 7 + 7) % 7, 2);  // Wednesday
}

TEST(Dates, Helpers) {
  EXPECT_TRUE(is_valid_civil_date(2024, 2, 29));
  EXPECT_FALSE(is_valid_civil_date(2025, 2, 29));
  EXPECT_FALSE(is_valid_civil_date(2024, 4, 31));
  EXPECT_FALSE(is_valid_civil_date(2025, 13, 1));
  EXPECT_FALSE(is_valid_civil_date(2025, 1, 0));
  EXPECT_EQ(day_of_month("3rd"), 3);
  EXPECT_EQ(day_of_month("2th"), 2);
  EXPECT_EQ(day_of_month("03"), 3);
  EXPECT_EQ(day_of_month("31ST"), 31);
  EXPECT_EQ(day_of_month("32"), 0);
  EXPECT_EQ(day_of_month("123"), 0);
  EXPECT_EQ(day_of_month("3rdx"), 0);
  EXPECT_EQ(day_of_month("th"), 0);
  std::size_t at = 0;
  std::int32_t y = 0, m = 0, d = 0;
  EXPECT_FALSE(find_iso_date("12025-03-01", 0, at, y, m, d));
  EXPECT_TRUE(find_iso_date("on 2025-13-01", 0, at, y, m, d));
  EXPECT_EQ(at, 3u);
  EXPECT_EQ(m, 13);
  EXPECT_FALSE(find_iso_date("2025-03-011", 0, at, y, m, d));
  EXPECT_EQ(format_day_number(0), "1970-01-01");
  EXPECT_EQ(format_day_number(days_from_civil(12, 3, 4)), "0012-03-04");
}

TEST(Dates, ResolveDates) {
  struct Row {
    const char* text;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"friday", {"2025-03-14"}},
      {"next friday", {"2025-03-21"}},
      {"this wednesday", {"2025-03-19"}},
      {"coming Wednesday", {"2025-03-19"}},
      {"next monday", {"2025-03-17"}},
      {"tomorrow", {"2025-03-13"}},
      {"the day after tomorrow", {"2025-03-14"}},
      {"tonight", {"2025-03-12"}},
      {"March 3rd", {"2026-03-03"}},
      {"3 of april 2024", {"2024-04-03"}},
      {"february 29", {}},
      {"feb 3", {}},
      {"friday the 3rd of may", {"2025-05-03"}},
      {"may 3rd, friday", {"2025-05-03"}},
      {"friday 2025-03-21", {"2025-03-21"}},
      {"on 2025-13-01", {}},
      {"monday and friday", {"2025-03-17", "2025-03-14"}},
      {"tomorrow 2025-04-01 then friday", {"2025-03-13", "2025-04-01", "2025-03-14"}},
      {"nothing here", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(resolved(r.text), r.expected) << r.text;
}

TEST(Dates, ResolveRelativeDateArgs) {
  const test::GroundingTextPass pass = test::list_pass([](JsonValue& calls, const test::GroundingPassEnv& env) {
    resolve_relative_date_args(calls, env.context, kToday);
  });
  test::expect_grounding_cases(
      {
          {.label = "time part kept",
           .user_text = "remind me tomorrow",
           .calls = R"([{"name":"r","arguments":{"start_time":"2025-01-01T09:30","note":"2025-01-01"}}])",
           .expected = R"([{"name":"r","arguments":{"start_time":"2025-03-13T09:30","note":"2025-01-01"}}])",
           .raw_tools = true},
          {.label = "a space at byte 10 is no date argument",
           .user_text = "remind me tomorrow",
           .calls = R"([{"name":"r","arguments":{"date":"2025-01-01 09:30"}}])",
           .expected = R"([{"name":"r","arguments":{"date":"2025-01-01 09:30"}}])",
           .raw_tools = true},
          {.label = "one date for two arguments",
           .user_text = "tomorrow",
           .calls = R"([{"name":"r","arguments":{"date":"2025-01-01"}},{"name":"r","arguments":{"due":"2025-01-01T10:00:00"}}])",
           .expected = R"([{"name":"r","arguments":{"date":"2025-03-13"}},{"name":"r","arguments":{"due":"2025-03-13T10:00:00"}}])",
           .raw_tools = true},
          {.label = "two dates in order",
           .user_text = "monday and friday",
           .calls = R"([{"name":"r","arguments":{"date":"2000-01-01"}},{"name":"r","arguments":{"date":"2000-01-01"}}])",
           .expected = R"([{"name":"r","arguments":{"date":"2025-03-17"}},{"name":"r","arguments":{"date":"2025-03-14"}}])",
           .raw_tools = true},
          {.label = "three arguments with two dates",
           .user_text = "monday and friday",
           .calls = R"([{"name":"r","arguments":{"date":"2000-01-01","end_date":"2000-01-01","when":"2000-01-01"}}])",
           .expected = R"([{"name":"r","arguments":{"date":"2000-01-01","end_date":"2000-01-01","when":"2000-01-01"}}])",
           .raw_tools = true},
          {.label = "equal dates cut to one",
           .user_text = "friday, yes friday",
           .calls = R"([{"name":"r","arguments":{"date":"2000-01-01"}}])",
           .expected = R"([{"name":"r","arguments":{"date":"2025-03-14"}}])",
           .raw_tools = true},
      },
      pass);
}

}  // namespace
}  // namespace tarvex
