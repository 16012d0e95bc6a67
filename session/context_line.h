// The host's context rendered into the one-line text the model reads: the
// known keys of a context object, or the context as plain text, with date-time
// stamps written out with their weekday.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// The keys of a context object that reach the line, in the line's order.
inline constexpr std::array<std::string_view, 10> kContextKeys = {
    "date", "locale", "device", "battery", "network", "location", "user", "assistant", "thermostat", "volume",
};

// A stamp DDDD-DD-DD?DD:DD ('?' a space or 'T').
struct DatetimeStamp {
  size_t offset = 0;
  std::string date;  // DDDD-DD-DD
  std::string time;  // DD:DD
};

// The first stamp of the text, if any.
std::optional<DatetimeStamp> find_datetime_stamp(std::string_view text);

// "date: " date " " weekday " " time, the weekday from the date's year, month
// and day (proleptic Gregorian). Positions a short date lacks read as 0.
std::string format_date_line(std::string_view date, std::string_view time);

// The context line of a context argument (null counts as empty): the known
// keys of a JSON object joined by "; ", else the text itself, where a text
// with a stamp and without "date: " becomes the formatted date line alone.
std::string build_context_line(const char* context);

// The line the history text starts from: every stamp blanked to sixteen
// spaces, then the first "date: " clause (up to the next ';') replaced by one
// space.
std::string initial_context_of(std::string_view context_line);

}  // namespace tarvex
