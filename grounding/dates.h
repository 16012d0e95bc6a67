#pragma once
// Dates: the date expressions of the user text resolved against today, and
// written into the call list's date arguments, keeping their time of day.
// Day numbers count days since 1970-01-01 in the proleptic Gregorian calendar.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/grounding_context.h"
#include "schema/json.h"

namespace tarvex {

struct DateMention {
  std::int64_t position = 0;     // byte offset in the user text
  std::int64_t token_index = 0;  // its first word token
  std::int32_t kind = 0;         // 0 ISO date, 1 month and day, 2 weekday, 3 relative day
  std::int32_t year = 0;         // 0 when none was given
  std::int32_t month = 0;
  std::int32_t day = 0;
  std::int32_t weekday = -1;        // 0 Monday .. 6 Sunday, for kind 2
  std::int32_t week_modifier = 0;   // kind 2: 1 after "next", 2 after "this" or "coming"
  std::int32_t day_offset = 0;      // kind 3: days after today
};

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d);
void civil_from_days(std::int64_t z, std::int64_t& y, std::int64_t& m, std::int64_t& d);

// The first YYYY-MM-DD at or after `start` not glued to digits; no range check.
bool find_iso_date(std::string_view text, std::size_t start, std::size_t& offset, std::int32_t& year,
                   std::int32_t& month, std::int32_t& day);
bool is_valid_civil_date(std::int64_t year, std::int64_t month, std::int64_t day);
// 1 to 31 for "3", "03", "3rd", "2th"; otherwise 0.
std::int32_t day_of_month(std::string_view word);
std::vector<std::int64_t> resolve_dates(std::string_view user_text, std::int64_t today);
std::string format_day_number(std::int64_t day_number);
void resolve_relative_date_args(JsonValue& calls, const GroundingContext& context, std::int64_t today);

}  // namespace tarvex
