#include "schema/json_text.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace tarvex {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_c_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// For an unsigned decimal that does not fit a double: true when it is too
// large (strtod gives an infinity), false when too small (it gives zero).
bool decimal_overflows(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::int64_t magnitude = 0;  // power of ten of the first nonzero digit
  bool found = false;
  for (; i < n && is_digit(static_cast<unsigned char>(s[i])); ++i) {
    if (found) {
      ++magnitude;
    } else if (s[i] != '0') {
      found = true;
      magnitude = 0;
    }
  }
  if (i < n && s[i] == '.') {
    ++i;
    std::int64_t place = -1;
    for (; i < n && is_digit(static_cast<unsigned char>(s[i])); ++i, --place) {
      if (!found && s[i] != '0') {
        found = true;
        magnitude = place;
      }
    }
  }
  if (!found) return false;
  std::int64_t exponent = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < n && is_digit(static_cast<unsigned char>(s[i])); ++i) {
      if (exponent < 1000000000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

bool is_ascii_prefix_ci(std::string_view s, std::string_view lower) {
  if (s.size() < lower.size()) return false;
  for (std::size_t k = 0; k < lower.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if ((c >= 'A' && c <= 'Z' ? c | 0x20u : c) != static_cast<unsigned char>(lower[k])) return false;
  }
  return true;
}

// The C library's own reader, held to the C locale. Only for the two forms
// from_chars reads differently: hex (the C library rounds some subnormals
// otherwise) and "nan(chars)" (it keeps the chars as the NaN's payload).
double c_library_strtod(std::string_view text, std::size_t* used) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(text);
  char* end = nullptr;
  const double v = c_locale != static_cast<locale_t>(0) ? strtod_l(copy.c_str(), &end, c_locale) : 0.0;
  if (used != nullptr) *used = end != nullptr ? static_cast<std::size_t>(end - copy.c_str()) : 0;
  return v;
}

}  // namespace

std::size_t utf8_sequence(std::string_view text, std::size_t pos, std::uint32_t& cp) {
  if (pos >= text.size()) return 0;
  const unsigned char b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  if (b < 0xC2 || b > 0xF4) return 0;
  const std::size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (text.size() - pos < len) return 0;
  // The second byte's range rules out the overlong forms, the surrogates
  // and what lies past U+10FFFF.
  const unsigned char low = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  std::uint32_t v = b & (0x7Fu >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char c = static_cast<unsigned char>(text[pos + k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
    v = (v << 6) | (c & 0x3Fu);
  }
  cp = v;
  return len;
}

bool is_well_formed_utf8(std::string_view text) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

int hex4_value(std::string_view text, std::size_t pos) {
  if (pos > text.size() || text.size() - pos < 4) return -1;
  int value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_digit_value(static_cast<unsigned char>(text[pos + k]));
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

std::size_t read_u_escape(const std::string& text, std::size_t pos, std::uint32_t& cp) {
  const int hi = hex4_value(text, pos + 2);
  if (hi < 0) return 0;
  if (hi >= 0xD800 && hi <= 0xDBFF && text.size() - pos >= 12 && text[pos + 6] == '\\' && text[pos + 7] == 'u') {
    const int lo = hex4_value(text, pos + 8);
    if (lo >= 0xDC00 && lo <= 0xDFFF) {
      cp = surrogate_pair_code_point(static_cast<std::uint32_t>(hi), static_cast<std::uint32_t>(lo));
      return 12;
    }
  }
  cp = static_cast<std::uint32_t>(hi);
  return 6;
}

double read_c_double(std::string_view text, std::size_t* used) {
  if (used != nullptr) *used = 0;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n && is_c_space(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // from_chars takes a minus sign of its own; strtod takes one sign only.
  if (i >= n || text[i] == '+' || text[i] == '-') return 0.0;
  const std::string_view rest = text.substr(i);
  if (is_ascii_prefix_ci(rest, "nan(") || (is_ascii_prefix_ci(rest, "0x") && rest.size() > 2)) {
    return c_library_strtod(text, used);
  }
  const char* const first = rest.data();
  double v = 0.0;
  const std::from_chars_result r = std::from_chars(first, first + rest.size(), v, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) return 0.0;
  if (r.ec == std::errc::result_out_of_range) {
    v = decimal_overflows(std::string_view(first, static_cast<std::size_t>(r.ptr - first))) ? HUGE_VAL : 0.0;
  }
  if (used != nullptr) *used = static_cast<std::size_t>(r.ptr - text.data());
  return negative ? -v : v;
}

}  // namespace tarvex
