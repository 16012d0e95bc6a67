/*
 * Renders the host's context argument as the context line and strips date-time stamps from it for
 * the history text. build_context_line first tries a JSON object, taking kContextKeys in order.
 * Otherwise it keeps the raw text, except that a text with a stamp and without "date: " becomes
 * the formatted date line alone. stamp_at is the fixed 16-byte pattern test shared by
 * find_datetime_stamp and the blanking pass of initial_context_of.
 */
#include "session/context_line.h"

#include <cstdint>

#include "schema/json.h"

namespace tarvex {
namespace {

constexpr size_t kStampBytes = 16;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool stamp_at(std::string_view text, size_t i) {
  // Offsets of the twelve digits; 4 and 7 hold dashes, 10 the separator and 13 the colon. There is
  // no bounds check, so callers keep i + 16 within the text.
  static constexpr size_t digits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15};
  for (const size_t d : digits)
    if (!is_digit(static_cast<unsigned char>(text[i + d]))) return false;
  const unsigned char sep = static_cast<unsigned char>(text[i + 10]);
  return text[i + 4] == '-' && text[i + 7] == '-' && (sep == ' ' || sep == 'T') && text[i + 13] == ':';
}

// Decimal value of the digits at [pos, pos + n); missing or other bytes count as 0.
int32_t decimal_at(std::string_view s, size_t pos, size_t n) {
  int32_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    const unsigned char c = i < s.size() ? static_cast<unsigned char>(s[i]) : '0';
    // Example: decimal_at("2024-3", 5, 2) reads '3', then the missing byte as '0', giving 30.
    v = v * 10 + (is_digit(c) ? c - '0' : 0);
  }
  return v;
}

// The text a context member contributes, or nothing.
std::optional<std::string> member_text(const JsonValue& v) {
  // Booleans and numbers pass their text; strings only when non-empty; any other kind contributes
  // nothing.
  if (v.kind == JsonKind::boolean || v.kind == JsonKind::number) return v.text;
  if (v.kind == JsonKind::string && !v.text.empty()) return v.text;
  return std::nullopt;
}

std::string object_line(const JsonValue& object) {
  std::string line;
  // The key loop fixes the line's order regardless of member order; among duplicate keys the first
  // member that contributes text wins.
  for (const std::string_view key : kContextKeys) {
    for (const JsonMember& m : object.members) {
      if (m.key != key) continue;
      std::optional<std::string> text = member_text(m.value);
      if (!text) continue;
      if (key == "date") {
        if (const std::optional<DatetimeStamp> s = find_datetime_stamp(*text))
          text = format_date_line(s->date, s->time).substr(6);  // without "date: "
      }
      if (!line.empty()) line += "; ";
      line.append(key);
      line += ": ";
      line += *text;
      break;
    }
  }
  return line;
}

}  // namespace

std::optional<DatetimeStamp> find_datetime_stamp(std::string_view text) {
  if (text.size() < kStampBytes) return std::nullopt;
  for (size_t i = 0; i + kStampBytes <= text.size(); ++i) {
    if (!stamp_at(text, i)) continue;
    // The separator byte is dropped, so 'T' and ' ' stamps give the same date and time.
    return DatetimeStamp{i, std::string(text.substr(i, 10)), std::string(text.substr(i + 11, 5))};
  }
  return std::nullopt;
}

std::string format_date_line(std::string_view date, std::string_view time) {
  static constexpr std::string_view kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  const int64_t year = decimal_at(date, 0, 4), month = decimal_at(date, 5, 2), day = decimal_at(date, 8, 2);
  const int64_t v = (14 - month) / 12;
  const int64_t y = year - v;
  // Day 0 is 1970-01-01, a Thursday, hence kWeekdays starting at "Thu"; for 2024-03-01 days is
  // 19783, remainder 1, "Fri".
  const int64_t days = 365 * y + y / 4 - y / 100 + y / 400 + (1836 * v + 153 * month - 457) / 5 + day - 719469;
  // Dates before 1970 give negative days; adding 7 keeps the index in 0..6.
  const int64_t w = ((days % 7) + 7) % 7;
  std::string out = "date: ";
  out.append(date);
  out += ' ';
  out.append(kWeekdays[w]);
  out += ' ';
  out.append(time);
  return out;
}

std::string build_context_line(const char* context) {
  const std::string text = context != nullptr ? context : "";
  size_t first = 0;
  while (first < text.size() && is_json_blank(static_cast<unsigned char>(text[first]))) ++first;
  // Only text whose first non-blank byte is '{' is parsed; a non-object, or an object with no
  // contributing key, falls through to the plain-text handling.
  if (first < text.size() && text[first] == '{') {
    const JsonValue doc = parse_json_document(text);
    if (doc.kind == JsonKind::object) {
      std::string line = object_line(doc);
      if (!line.empty()) return line;
    }
  }
  if (text.find("date: ") == std::string::npos) {
    if (const std::optional<DatetimeStamp> s = find_datetime_stamp(text)) return format_date_line(s->date, s->time);
  }
  return text;
}

std::string initial_context_of(std::string_view context_line) {
  std::string out(context_line);
  // Blanked bytes cannot start or end another stamp, so one pass finds them all.
  for (size_t i = 0; i + kStampBytes <= out.size();) {
    if (stamp_at(out, i)) {
      out.replace(i, kStampBytes, kStampBytes, ' ');
      i += kStampBytes;
    } else {
      ++i;
    }
  }
  const size_t start = out.find("date: ");
  if (start == std::string::npos) return out;
  // Example: "a; date: x; b" gives "a;  ; b"; without a later ';' everything from "date: " on is
  // dropped.
  const size_t end = out.find(';', start);
  std::string result = out.substr(0, start);
  result += ' ';
  if (end != std::string::npos) result.append(out, end, std::string::npos);
  return result;
}

}  // namespace tarvex
