/*
 * Rewrites one JSON value into a compact canonical text by recursive descent. Blanks are dropped,
 * and strings are decoded and then written again by the compact writer. Integers are copied as
 * written, while numbers with a fraction or exponent are read as doubles and printed again with
 * the fewest significant digits that read back to the same double. canonical_value picks a path
 * from the first byte and passes a depth count into containers, which kCanonicalMaxDepth bounds.
 * Literals, NaN and Infinity included, are copied unchanged.
 */
#include "schema/canonical.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "schema/json.h"
#include "schema/json_text.h"

namespace tarvex {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_number_char(unsigned char c) {
  return is_digit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

void skip_blanks(const std::string& text, size_t& pos) {
  while (pos < text.size() && is_json_blank(static_cast<unsigned char>(text[pos]))) ++pos;
}

bool starts_with_at(const std::string& text, size_t pos, std::string_view lit) {
  // The first test keeps text.size() - pos from wrapping when pos lies past the end.
  return pos <= text.size() && text.size() - pos >= lit.size() && text.compare(pos, lit.size(), lit) == 0;
}

std::string_view print(char* buf, size_t size, double v, std::chars_format fmt, int precision) {
  const auto r = std::to_chars(buf, buf + size, v, fmt, precision);
  return std::string_view(buf, static_cast<size_t>(r.ptr - buf));
}

void append_canonical_double(std::string& out, double v) {
  // A number that overflows reads back as infinity; it is spelled as the JSON-style literal, since
  // to_chars would write "inf".
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  // Tries 1 to 17 significant digits in general form and keeps the first that reads back equal; 17
  // always suffice for a double. For 0.1, precision 1 gives "0.1", which reads back equal, so sd
  // is 1.
  int sd = 17;
  for (int p = 1; p <= 17; ++p) {
    if (read_c_double(print(buf, sizeof buf, v, std::chars_format::general, p)) == v) {
      sd = p;
      break;
    }
  }
  // Scientific form with sd digits (one before the point) lets the digits and the exponent be
  // split apart: 1234.5 with sd 5 gives "1.2345e+03", so the digits are "12345" and the exponent
  // is 3.
  const std::string_view sci = print(buf, sizeof buf, v, std::chars_format::scientific, sd - 1);
  size_t i = 0;
  const bool negative = !sci.empty() && sci[0] == '-';
  if (negative) ++i;
  std::string digits;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exponent = 0;
  if (i < sci.size()) {
    ++i;
    bool exp_negative = false;
    if (i < sci.size() && (sci[i] == '+' || sci[i] == '-')) exp_negative = sci[i++] == '-';
    std::from_chars(sci.data() + i, sci.data() + sci.size(), exponent);
    if (exp_negative) exponent = -exponent;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (negative) out.push_back('-');
  const int len = static_cast<int>(digits.size());
  // Exponents from -4 to 15 are written in place. Digits "12345" with exponent 3 give "1234.5".
  // Digits "5" with exponent -2 give "0.05". Digits "12" with exponent 5 give "120000.0".
  if (exponent >= -4 && exponent <= 15) {
    if (exponent < len - 1 && exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent < len - 1) {
      out.append(digits, 0, static_cast<size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(exponent + 1), std::string::npos);
    } else {
      out += digits;
      // Whole values keep a ".0": 3e0 becomes "3.0".
      out.append(static_cast<size_t>(exponent - len + 1), '0');
      out += ".0";
    }
    return;
  }
  // Outside that range, the point appears only when there is more than one digit, and the exponent
  // has a sign and at least two digits: 1.5e20 gives "1.5e+20" and 1e-7 gives "1e-07".
  out.push_back(digits[0]);
  if (len > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int mag = exponent < 0 ? -exponent : exponent;
  if (mag < 10) out.push_back('0');
  char exp_buf[16];
  out.append(exp_buf, std::to_chars(exp_buf, exp_buf + sizeof exp_buf, mag).ptr);
}

bool canonical_number(const std::string& text, size_t& pos, std::string& out) {
  const size_t start = pos;
  size_t end = pos;
  while (end < text.size() && is_number_char(static_cast<unsigned char>(text[end]))) ++end;
  // No number character at pos (e.g. a stray ']') consumes nothing and fails.
  if (end == start) return false;
  pos = end;
  const std::string_view extent(text.data() + start, end - start);
  // Texts without '.', 'e' or 'E' are copied byte for byte, so large integers keep every digit;
  // one spelled only with '-' and '0' becomes "0".
  if (extent.find_first_of(".eE") == std::string_view::npos) {
    if (extent.find_first_not_of("-0") == std::string_view::npos) out.push_back('0');
    else out.append(extent);
    return true;
  }
  append_canonical_double(out, read_c_double(extent));
  return true;
}

bool canonical_value(const std::string& text, size_t& pos, std::string& out, int depth) {
  skip_blanks(text, pos);
  if (pos >= text.size()) return false;
  const char c = text[pos];
  // The bytes I, N, f, n and t, or a leading "-Infinity", choose the literal path, and one literal
  // must then match exactly, so "nul" fails. "-Infinity" is tested here so that it never reaches
  // the number scan.
  if (c == 'I' || c == 'N' || c == 'f' || c == 'n' || c == 't' || starts_with_at(text, pos, "-Infinity")) {
    for (std::string_view lit : {"true", "false", "null", "NaN", "Infinity", "-Infinity"}) {
      if (starts_with_at(text, pos, lit)) {
        out.append(lit);
        pos += lit.size();
        return true;
      }
    }
    return false;
  }
  if (c == '[' || c == '{') {
    // depth counts the containers already open around this one, so depths 0 to 64 are accepted: 65
    // levels.
    if (depth >= kCanonicalMaxDepth) return false;
    const char close = c == '[' ? ']' : '}';
    out.push_back(c);
    ++pos;
    skip_blanks(text, pos);
    if (pos < text.size() && text[pos] == close) {
      ++pos;
      out.push_back(close);
      return true;
    }
    std::string key;
    for (;;) {
      if (c == '{') {
        skip_blanks(text, pos);
        // Keys are decoded and encoded again, so one key spelled with different escapes prints
        // alike; repeated keys are kept, in order.
        if (!read_json_string_strict(text, pos, key)) return false;
        append_json_string(out, key);
        skip_blanks(text, pos);
        if (pos >= text.size() || text[pos] != ':') return false;
        out.push_back(':');
        ++pos;
      }
      if (!canonical_value(text, pos, out, depth + 1)) return false;
      skip_blanks(text, pos);
      // The separator is copied through. A trailing comma, as in "[1,]", fails when the recursive
      // call meets ']'.
      if (pos >= text.size() || (text[pos] != ',' && text[pos] != close)) return false;
      const char separator = text[pos++];
      out.push_back(separator);
      if (separator == close) return true;
    }
  }
  if (c == '"') {
    std::string s;
    if (!read_json_string_strict(text, pos, s)) return false;
    append_json_string(out, s);
    return true;
  }
  return canonical_number(text, pos, out);
}

}  // namespace

bool canonicalize_json(const std::string& text, size_t& pos, std::string& out) {
  return canonical_value(text, pos, out, 0);
}

bool read_json_string_strict(const std::string& text, size_t& pos, std::string& out) {
  out.clear();
  const size_t n = text.size();
  if (pos >= n || text[pos] != '"') return false;
  size_t i = pos + 1;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The first unescaped quote ends the string; other raw bytes, control bytes included, are
    // copied as they are.
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A backslash as the last byte leaves the escape and the string unfinished.
    if (i + 1 >= n) return false;
    const unsigned char e = static_cast<unsigned char>(text[i + 1]);
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (e != 'u') {
      out.push_back(simple);
      i += 2;
      continue;
    }
    uint32_t cp = 0;
    // used is the number of bytes the escape took, and zero when it is malformed.
    const size_t used = read_u_escape(text, i, cp);
    if (used == 0) return false;
    append_utf8(out, cp);
    i += used;
  }
  // Reaching the end without a closing quote fails, with pos unchanged.
  return false;
}

// The canonical string form is the compact writer's.
void append_json_string(std::string& out, const std::string& s) { write_json_string(out, s); }

int parse_hex4(const std::string& text, size_t pos) { return hex4_value(text, pos); }

}  // namespace tarvex
