/*
 * Tests for the calendar arithmetic and date resolution of the grounding stage: conversion between
 * day numbers counted from 1970-01-01 and civil dates, the parsing helpers, resolve_dates on free
 * text against a fixed today, and the passes that write resolved dates into tool-call arguments. A
 * day-by-day walk checks the closed-form conversions over a million days each way from the epoch,
 * and table rows pin both the content and the order of what resolve_dates finds. The last two
 * tests run JSON calls through the grounding harness, first with resolve_relative_date_args alone,
 * then with the whole ground_arguments pipeline.
 */
#include "grounding/dates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grounding/grounding.h"
#include "tests/support/grounding_harness.h"

namespace tarvex {
namespace {

// Every relative row is computed from this day, so changing it moves all their expected dates.
const std::int64_t kToday = days_from_civil(2025, 3, 12);  // a Wednesday

// Formats each resolved day number as YYYY-MM-DD, keeping resolve_dates' order, so rows compare as
// strings.
std::vector<std::string> resolved(const char* text) {
  std::vector<std::string> out;
  for (std::int64_t d : resolve_dates(text, kToday)) out.push_back(format_day_number(d));
  return out;
}

// A calendar walked one day at a time, independent of the closed forms.
TEST(Dates, CalendarRoundTripAgainstADayByDayWalk) {
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
  const auto leap = [](std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  const auto month_days = [&](std::int64_t y, std::int64_t m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
  };
  // Forward from 1970-01-01 the walk steps the date up, backward it steps it down, so negative day
  // numbers are covered too. At each z both conversions must agree with the walked date; ASSERT
  // stops at the first mismatch instead of reporting a million.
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
        // Runs after m and y have stepped back, because the new month's length is needed: one day
        // before 1970-01-01 becomes 1969-12-31.
        d = month_days(y, m);
      }
    }
  }
  // Day 0, 1970-01-01, was a Thursday, so adding 3 numbers days from Monday as 0 and Wednesday as
  // 2; the second modulo keeps negative day numbers in 0 to 6.
  EXPECT_EQ(((kToday + 3) % 7 + 7) % 7, 2);  // Wednesday
}

TEST(Dates, Helpers) {
  EXPECT_TRUE(is_valid_civil_date(2024, 2, 29));
  EXPECT_FALSE(is_valid_civil_date(2025, 2, 29));
  EXPECT_FALSE(is_valid_civil_date(2024, 4, 31));
  EXPECT_FALSE(is_valid_civil_date(2025, 13, 1));
  EXPECT_FALSE(is_valid_civil_date(2025, 1, 0));
  // Any ordinal suffix is accepted ("2th" gives 2), in any case and with a leading zero; a day
  // above 31, three digits or letters after the suffix give 0.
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
  // A date inside a longer digit run is rejected at either end, but the month is not checked:
  // "2025-13-01" is found at offset 3 with month 13.
  EXPECT_FALSE(find_iso_date("12025-03-01", 0, at, y, m, d));
  EXPECT_TRUE(find_iso_date("on 2025-13-01", 0, at, y, m, d));
  EXPECT_EQ(at, 3u);
  EXPECT_EQ(m, 13);
  EXPECT_FALSE(find_iso_date("2025-03-011", 0, at, y, m, d));
  EXPECT_EQ(format_day_number(0), "1970-01-01");
  // Years below 1000 are zero-padded to four digits.
  EXPECT_EQ(format_day_number(days_from_civil(12, 3, 4)), "0012-03-04");
}

TEST(Dates, ResolveDates) {
  struct Row {
    const char* text;
    // Dates in the order they appear in the text; empty when none resolves.
    std::vector<std::string> expected;
  };
  // Today is Wednesday 2025-03-12: "friday" is the 14th, "next friday" a week later; "this
  // wednesday" and "next monday" skip today to the 19th and 17th. "March 3rd" has passed, so it
  // moves to 2026. An impossible date, the short "feb" and a month of 13 give nothing, and a
  // weekday next to a written date adds no date of its own.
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
      {"tomorrow 2025-04-01 then friday", {"2025-04-01", "2025-03-14"}},
      {"nothing here", {}},
      {"tomorrow, and then on 2025-04-01", {"2025-03-13", "2025-04-01"}},
      {"2023.10.2", {"2023-10-02"}},
      {"10/2/2023", {"2023-10-02"}},
      {"build 2023.10.2.1 or 1/10/2/2023", {}},
      {"2023 April 4th", {"2023-04-04"}},
      {"it's 2023, April 4th", {"2025-04-04"}},
      {"April 3rd to April 5th and April 7th 2023", {"2023-04-03", "2023-04-05", "2023-04-07"}},
      {"busy until April 3rd. To April 5th 2023 away", {"2025-04-03", "2023-04-05"}},
      {"April 3rd 2024 to April 5th 2023", {"2024-04-03", "2023-04-05"}},
  };
  // In the later rows a year before the month applies ("2023 April 4th") unless a comma cuts it
  // off; a trailing year reaches back across "to" and "and" but not across a full stop; dotted or
  // slashed dates inside longer runs are ignored.
  for (const Row& r : rows) EXPECT_EQ(resolved(r.text), r.expected) << r.text;
}

TEST(Dates, ResolveRelativeDateArgs) {
  // list_pass hands over the whole call list, since one set of dates is shared out across all
  // calls.
  const test::GroundingTextPass pass = test::list_pass([](JsonValue& calls, const test::GroundingPassEnv& env) {
    resolve_relative_date_args(calls, env.context, kToday);
  });
  // Only a date argument, YYYY-MM-DD optionally followed by a T time part, is rewritten, and the
  // time is kept; note stays, and a space instead of T leaves the value alone. One date fills
  // every argument, two go out in order, two for three arguments change nothing, and a repeated
  // "friday" counts once.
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

// Two tools; move_event needs two dates, so a written date and a relative word must land in
// different arguments.
const char* kEventTools =
    R"([{"name":"get_events","description":"Events of a period","parameters":{"type":"object","properties":{)"
    R"("start_date":{"type":"string"},"end_date":{"type":"string"}},"required":["start_date"]}},)"
    R"({"name":"move_event","description":"Move an event","parameters":{"type":"object","properties":{)"
    R"("old_date":{"type":"string"},"new_date":{"type":"string"}},"required":["old_date","new_date"]}}])";

// A year, a full date or an ISO date that the user wrote survives the date
// pass; a date without a year still takes it from the context's date.
TEST(Dates, WrittenDatesThroughThePipeline) {
  const auto events = [](const char* start, const char* end) {
    return std::string(R"([{"name":"get_events","arguments":{"start_date":")") + start + R"(","end_date":")" + end +
           R"("}}])";
  };
  const auto on = [](const char* start) {
    return std::string(R"([{"name":"get_events","arguments":{"start_date":")") + start + R"("}}])";
  };
  const std::string iso_calls = R"([{"name":"get_events","arguments":{"start_date":"2021-01-15"}},)"
                                R"({"name":"get_events","arguments":{"start_date":"2020-12-25"}},)"
                                R"({"name":"get_events","arguments":{"start_date":"2021-02-01"}}])";
  // The context date is 2024-05-01, so "tomorrow" is 2024-05-02, and a year-less April 4th,
  // already past in 2024, becomes 2025-04-04 even when the user calls 2023 the current year.
  std::vector<test::GroundingCase> rows = {
      {.label = "a year before the month",
       .user_text = "Show my events from 2023 April 4th to April 8th",
       .calls = events("2023-04-04", "2023-04-08"),
       .expected = events("2023-04-04", "2023-04-08")},
      {.label = "a year once after a range",
       .user_text = "Show my events from April 3rd to April 5th 2023",
       .calls = events("2023-04-03", "2023-04-05"),
       .expected = events("2023-04-03", "2023-04-05")},
      {.label = "a numeric date beside a weekday",
       .user_text = "What do I have next Monday 2023.10.2?",
       .calls = on("2023-10-02"),
       .expected = on("2023-10-02")},
      {.label = "ISO dates handed out in another order",
       .user_text = "Show the events of 2020-12-25, 2021-01-15 and 2021-02-01",
       .calls = iso_calls,
       .expected = iso_calls},
      {.label = "a year after the day with of",
       .user_text = "What happened on April 9th of 2023?",
       .calls = on("2023-04-09"),
       .expected = on("2023-04-09")},
      {.label = "day, month, year",
       .user_text = "Events on 1st June 2022",
       .calls = on("2022-06-01"),
       .expected = on("2022-06-01")},
      {.label = "month/day/year beside a weekday",
       .user_text = "Events on Monday, 10/2/2023 please",
       .calls = on("2023-10-02"),
       .expected = on("2023-10-02")},
      {.label = "a date without a year takes the context's",
       .user_text = "What's on April 4th?",
       .calls = on("2023-04-04"),
       .expected = on("2025-04-04")},
      {.label = "a year said only as the current one",
       .user_text = "It's 2023 right now, so what's on April 4th?",
       .calls = on("2023-04-04"),
       .expected = on("2025-04-04")},
      {.label = "a relative word apart from the written date",
       .user_text = "Move my 2021-01-15 meeting to tomorrow",
       .calls = R"([{"name":"move_event","arguments":{"old_date":"2021-01-15","new_date":"2021-01-15"}}])",
       .expected = R"([{"name":"move_event","arguments":{"old_date":"2021-01-15","new_date":"2024-05-02"}}])"},
  };
  // Every row shares the tools and the context date, set here so each row states only what
  // differs.
  for (test::GroundingCase& row : rows) {
    row.tools_json = kEventTools;
    row.context_line = "date: 2024-05-01";
  }
  test::expect_grounding_cases(rows, ground_arguments);
}

}  // namespace
}  // namespace tarvex
