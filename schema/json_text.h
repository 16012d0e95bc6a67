// Small readers of JSON text that several units share: hex digits, the
// "\u" escape and numbers as the C library reads them in the C locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex {

// The value 0..15 of hex digit `c`, or -1.
inline int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of a high surrogate (0xD800..0xDBFF) and a low one
// (0xDC00..0xDFFF).
inline std::uint32_t surrogate_pair_code_point(std::uint32_t high, std::uint32_t low) {
  return 0x10000u + (high - 0xD800u) * 1024u + (low - 0xDC00u);
}

// The value 0..65535 of the four hex digits at `pos`, or -1.
int hex4_value(std::string_view text, std::size_t pos);

// Decodes the "\u" escape whose backslash is at `pos` into `cp`: a high
// surrogate followed by an escaped low one gives their pair's code point and
// 12 bytes, any other four digits their own value and 6 bytes. 0 (and `cp`
// untouched) when the four digits are not all hex.
std::size_t read_u_escape(const std::string& text, std::size_t pos, std::uint32_t& cp);

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong form,
// no surrogate, nothing above U+10FFFF) at `pos`, with its code point in
// `cp`; 0 when none starts there.
std::size_t utf8_sequence(std::string_view text, std::size_t pos, std::uint32_t& cp);

// Whether all of `text` is well-formed UTF-8.
bool is_well_formed_utf8(std::string_view text);

// What strtod reads from the start of `text` in the C locale, whatever locale
// the host has set: leading white space, a sign, then a decimal or "0x" hex
// number, "inf", "infinity" or "nan" (with an optional "(chars)"); beyond
// the range it gives a signed infinity or zero. `used` (when given) gets the
// bytes read, 0 when nothing reads as a number (the value is then 0).
double read_c_double(std::string_view text, std::size_t* used = nullptr);

}  // namespace tarvex
