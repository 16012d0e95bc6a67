#include "schema/schema_cursor.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_set>
#include <utility>

#include "schema/call_grammar.h"
#include "schema/json.h"
#include "schema/json_text.h"
#include "schema/pattern.h"

namespace tarvex {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_number_char(unsigned char c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

bool is_object_schema(const SchemaNode& n) { return !n.properties.empty() || n.has_properties_object; }

const SchemaNode* first_items(const SchemaNode& n) { return n.items.empty() ? nullptr : &n.items.front(); }

bool has_string_constraints(const SchemaNode& n) {
  return !n.enum_strings.empty() || n.min_length >= 0 || n.max_length >= 0 || !n.patterns.empty();
}

bool has_number_constraints(const SchemaNode& n) {
  return n.type == SchemaType::integer || n.has_minimum || n.has_maximum || n.multiple_of > 0 ||
         !n.enum_numbers.empty();
}

// An empty grounding text is on: the user's words then hold nothing to
// ground a value on.
bool grounding_on(const CallGrammar& g) { return g.grounding_text != nullptr; }

bool grounding_contains(const CallGrammar& g, const std::string& text) {
  return g.grounding_text != nullptr && g.grounding_text->find(text) != std::string::npos;
}


// When a constrained string has closed.
bool string_final_ok(const CallGrammar& g, const SchemaNode& h) {
  if (!h.enum_strings.empty() &&
      std::find(h.enum_strings.begin(), h.enum_strings.end(), g.value_text) == h.enum_strings.end()) {
    return false;
  }
  if (h.min_length >= 0 && g.value_code_points < static_cast<std::uint64_t>(h.min_length)) return false;
  if (h.max_length >= 0 && g.value_code_points > static_cast<std::uint64_t>(h.max_length)) return false;
  for (const auto& p : h.patterns) {
    if (p && !match_pattern(*p, g.value_text)) return false;
  }
  return true;
}

// Values a number may no longer take: the earlier elements of a unique
// array. Null or empty when none is taken.
using TakenValues = std::vector<double>;

// Numbers are equal by value, exactly, as their canonical texts are.
bool is_taken(const TakenValues* taken, double v) {
  return taken != nullptr && std::find(taken->begin(), taken->end(), v) != taken->end();
}

// How many values in [a, b] (each end open or closed) the node admits,
// counted up to `limit`: inside its bounds and, with `multiple_of`, a
// multiple; `integers` limits the values to integers. A taken value does not
// count; a range of reals counts as `limit`. A count below `limit` puts the
// values counted into `values` when given.
std::size_t range_count(const SchemaNode& h, double a, bool a_open, double b, bool b_open, bool integers,
                        const TakenValues* taken, std::size_t limit, TakenValues* values = nullptr) {
  if (std::isnan(a) || std::isnan(b)) return 0;
  if (h.has_minimum && (h.minimum > a || (h.minimum == a && h.exclusive_minimum))) {
    a = h.minimum;
    a_open = h.exclusive_minimum != 0;
  }
  if (h.has_maximum && (h.maximum < b || (h.maximum == b && h.exclusive_maximum))) {
    b = h.maximum;
    b_open = h.exclusive_maximum != 0;
  }
  if (integers) {
    a = a_open ? std::floor(a) + 1 : std::ceil(a);
    b = b_open ? std::ceil(b) - 1 : std::floor(b);
    a_open = b_open = false;
  }
  if (a > b || (a == b && (a_open || b_open))) return 0;
  auto counted = [values](double v) {
    if (values != nullptr) values->push_back(v == 0 ? 0.0 : v);
    return 1;
  };
  // A number past the range reads as an infinity, which is no multiple.
  if (a == b && !std::isfinite(a)) return h.multiple_of > 0 || is_taken(taken, a) ? 0 : counted(a);
  if (!std::isfinite(a) || !std::isfinite(b)) return limit;
  const std::size_t spare = limit + (taken != nullptr ? taken->size() : 0);
  if (!(h.multiple_of > 0)) {
    if (a == b) return is_taken(taken, a) ? 0 : counted(a);
    if (!integers || b - a >= static_cast<double>(spare)) return limit;
    std::size_t n = 0;
    for (double v = a; v <= b && n < limit; ++v) n += is_taken(taken, v) ? 0 : counted(v);
    return n;
  }
  const double m = h.multiple_of;
  // Tried one multiple after another; a range this wide holds enough anyway.
  if ((b - a) / m > static_cast<double>(4096 + spare)) return limit;
  const double k0 = std::ceil(a / m - 1e-9);
  if (!std::isfinite(k0) || k0 + 1 == k0) return limit;  // too large to step through: not refused
  // k * m can miss a bound that is itself a multiple by its last bit (3 * 0.1
  // is above 0.3): such a near miss is the bound.
  const double near = std::max(m * 1e-9, std::fabs(b) * 1e-12);
  std::size_t n = 0;
  auto fits = [&](double v) {
    return !(v < a || v > b || (v == a && a_open) || (v == b && b_open)) && is_multiple_of(v, m);
  };
  for (std::size_t i = 0; i <= 4097 + spare && n < limit; ++i) {
    const double product = (k0 + static_cast<double>(i)) * m;
    if (product > b + near) break;
    double v = product;
    if (std::fabs(v - b) <= near) {
      v = b;
    } else if (std::fabs(v - a) <= near) {
      v = a;
    }
    if (integers) v = std::round(v);
    // The bound and k * m are two numbers where they differ: either one
    // free gives the multiple.
    if (fits(v) && !is_taken(taken, v)) {
      n += counted(v);
    } else if (!integers && product != v && fits(product) && !is_taken(taken, product)) {
      n += counted(product);
    }
  }
  return n;
}

// Whether [a, b] holds a value the node admits that is not taken.
bool range_admits(const SchemaNode& h, double a, bool a_open, double b, bool b_open, bool integers,
                  const TakenValues* taken = nullptr) {
  return range_count(h, a, a_open, b, b_open, integers, taken, 1) > 0;
}

constexpr std::size_t kMaxNumberBytes = 20;

// d x 10^p, by a multiplication or a division with a power of ten, so that an
// integer d and a small p give the correctly rounded decimal value.
double scaled_by_ten(double d, int p) {
  if (p >= 0 || p < -308) return d * std::pow(10.0, p);  // 10^-p past 308 would overflow
  return d / std::pow(10.0, -p);
}

// Whether `s` is a whole JSON number.
bool json_number_complete(const std::string& s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !is_digit(static_cast<unsigned char>(s[i]))) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && is_digit(static_cast<unsigned char>(s[i]))) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && is_digit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < s.size() && is_digit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// Some allowed number that can be written (a whole JSON number of at most
// kMaxNumberBytes bytes) continues the text so far.
bool enum_number_prefix_ok(const SchemaNode& h, const std::string& t, const TakenValues* taken = nullptr) {
  for (const std::string& e : h.enum_numbers) {
    if (e.size() >= t.size() && e.size() <= kMaxNumberBytes && e.compare(0, t.size(), t) == 0 &&
        json_number_complete(e) && (taken == nullptr || !is_taken(taken, json_number_value(e)))) {
      return true;
    }
  }
  return false;
}

// Tries every completion of at most `room` more bytes, shortest first.
bool number_completion_within(const SchemaNode& h, const std::string& t, std::size_t room,
                              const TakenValues* taken) {
  static const char kChars[] = "0123456789.eE+-";
  constexpr std::size_t kCount = sizeof kChars - 1;
  const bool integer = h.type == SchemaType::integer;
  std::string s = t;
  auto fits = [&]() {
    if (integer && s.find_first_of(".eE+", 1) != std::string::npos) return false;
    if (!json_number_complete(s)) return false;
    const double v = json_number_value(s);
    return range_admits(h, v, false, v, false, false, taken);
  };
  if (fits()) return true;
  std::size_t index[3] = {0, 0, 0};
  for (std::size_t len = 1; len <= room && len <= 3; ++len) {
    std::fill(index, index + len, 0);
    for (;;) {
      s.resize(t.size());
      for (std::size_t k = 0; k < len; ++k) s.push_back(kChars[index[k]]);
      if (fits()) return true;
      std::size_t k = len;
      while (k > 0 && ++index[k - 1] == kCount) index[--k] = 0;
      if (k == 0) break;
    }
  }
  return false;
}


// Whether some completion of the number text written so far (at most
// kMaxNumberBytes long, no fraction or exponent for an integer) gives a
// value within the node's bounds and step. The text is a prefix the JSON
// acceptor took.
bool number_can_fit(const SchemaNode& h, const std::string& t, const TakenValues* taken = nullptr) {
  const bool some_taken = taken != nullptr && !taken->empty();
  if (!h.has_minimum && !h.has_maximum && !(h.multiple_of > 0) && !some_taken) return true;
  const bool integer = h.type == SchemaType::integer;
  const bool negative = !t.empty() && t[0] == '-';
  std::size_t i = negative ? 1 : 0;
  std::string digits;  // integer and fraction digits, without the point
  std::size_t int_digits = 0;
  while (i < t.size() && is_digit(static_cast<unsigned char>(t[i]))) digits.push_back(t[i++]), ++int_digits;
  const bool point = i < t.size() && t[i] == '.';
  if (point) ++i;
  while (i < t.size() && is_digit(static_cast<unsigned char>(t[i]))) digits.push_back(t[i++]);
  const bool exponent = i < t.size() && (t[i] == 'e' || t[i] == 'E');
  const double sign = negative ? -1.0 : 1.0;
  const std::size_t room = t.size() >= kMaxNumberBytes ? 0 : kMaxNumberBytes - t.size();
  // Signed range of sign * [lo, hi) or its closure, tested against the node.
  auto admits = [&](double lo, double hi, bool hi_open) {
    if (negative) return range_admits(h, -hi, hi_open, -lo, false, integer, taken);
    return range_admits(h, lo, false, hi, hi_open, integer, taken);
  };
  const bool leading_zero = int_digits >= 1 && digits[0] == '0';

  if (exponent) {
    // The mantissa is fixed; the exponent may still grow. Its digits as an
    // integer and a power of ten give the value as the reader rounds it.
    double mantissa = 0;
    for (std::size_t k = 0; k < digits.size(); ++k) mantissa = mantissa * 10 + (digits[k] - '0');
    const int fraction = static_cast<int>(digits.size() - int_digits);
    const std::string mantissa_text = t.substr(0, i);
    ++i;
    int exp_sign = 0;  // 0: not written yet
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_sign = t[i++] == '-' ? -1 : 1;
    long long written = 0;
    std::size_t exp_digits = 0;
    for (; i < t.size(); ++i, ++exp_digits) written = std::min<long long>(written * 10 + (t[i] - '0'), 100000);
    if (exp_digits > 0 && exp_sign == 0) exp_sign = 1;  // no sign can follow a digit
    auto try_exponent = [&](long long e) {
      if (e > 310 || e < -330) return false;  // beyond every double
      const long long p = e - fraction;
      // One rounding of exact operands is the correctly rounded value.
      const double v = mantissa < 9007199254740992.0 && p >= -22 && p <= 22
                           ? sign * scaled_by_ten(mantissa, static_cast<int>(p))
                           : json_number_value(mantissa_text + "e" + std::to_string(e));
      return range_admits(h, v == 0 ? 0.0 : v, false, v == 0 ? 0.0 : v, false, false, taken);
    };
    for (int sgn : {1, -1}) {
      if (exp_sign != 0 && sgn != exp_sign) continue;
      std::size_t free = room;
      if (exp_sign == 0 && sgn < 0) {
        if (free == 0) continue;
        --free;  // the '-' still to come
      }
      long long scale = 1;
      for (std::size_t more = 0; more <= free && more <= 4; ++more, scale *= 10) {
        if (exp_digits == 0 && more == 0) continue;
        const long long lo = written * scale;
        const long long hi = std::min<long long>(lo + scale - 1, 400);
        for (long long e = lo; e <= hi; ++e) {
          if (try_exponent(sgn * e)) return true;
        }
      }
    }
    return false;
  }

  // Significant digits so far decide the leading digits of every value.
  std::size_t first = 0;
  while (first < digits.size() && digits[first] == '0') ++first;
  const bool all_zero = first == digits.size();
  if (all_zero && (int_digits > 0 || point) && admits(0, 0, false)) return true;  // the value 0

  if (integer) {
    if (point || leading_zero) return false;  // only 0, tested above
    // digits followed by j more digits: [D * 10^j, (D + 1) * 10^j - 1].
    double d = 0;
    for (char ch : digits) d = d * 10 + (ch - '0');
    double scale = 1;
    for (std::size_t j = 0; j <= room; ++j, scale *= 10) {
      if (digits.empty() && j == 0) continue;
      const double lo = digits.empty() ? (j == 1 ? 0 : scale / 10) : d * scale;
      const double hi = digits.empty() ? scale - 1 : d * scale + scale - 1;
      if (admits(lo, hi, false)) return true;
    }
    return false;
  }

  // Near the length limit the few completions left are tried one by one.
  if (room <= 3) return number_completion_within(h, t, room, taken);

  // A number: with an exponent still possible, every magnitude whose leading
  // digits are the significant digits so far; without one, the values that
  // more digits give.
  const std::size_t need = (digits.empty() || (point && digits.size() == int_digits)) ? 1 : 0;
  const bool exponent_possible = room >= need + 2;
  if (!exponent_possible) {
    double v = 0;
    for (char ch : digits) v = v * 10 + (ch - '0');
    const int frac_digits = static_cast<int>(digits.size() - int_digits);
    if (point || leading_zero) {
      const double lo = scaled_by_ten(v, -frac_digits);
      return admits(lo, point ? scaled_by_ten(v + 1, -frac_digits) : lo + 1.0, point || room > 0);
    }
    double scale = 1;
    for (std::size_t j = 0; j <= room; ++j, scale *= 10) {
      if (admits(v * scale, (v + 1) * scale, room > j)) return true;
    }
    return false;
  }
  // The significant digits as an integer D of n digits: the values are
  // [D, D + 1) x 10^(e - n). Dividing by an exact power of ten keeps a bound
  // such as 1.75 exact, where summing digit fractions would round it up.
  double d_sig = 0;
  for (std::size_t k = first; k < digits.size(); ++k) d_sig = d_sig * 10 + (digits[k] - '0');
  const int n_sig = static_cast<int>(digits.size() - first);
  for (int e = -330; e <= 310; ++e) {
    const double lo = all_zero ? 0 : scaled_by_ten(d_sig, e - n_sig);
    const double hi = all_zero ? std::pow(10.0, e) : scaled_by_ten(d_sig + 1, e - n_sig);
    if (std::isfinite(hi) && admits(lo, hi, true)) return true;
  }
  return false;
}

// The values of the numbers among canonical element texts.
TakenValues numbers_among(const std::vector<std::string>& seen) {
  TakenValues out;
  for (const std::string& e : seen) {
    // A number past the range reads as infinity, whose canonical text is "inf".
    if (!e.empty() && (e[0] == '-' || e[0] == 'i' || is_digit(static_cast<unsigned char>(e[0])))) {
      out.push_back(json_number_value(e));
    }
  }
  return out;
}


// The strings among canonical element texts that go on from the text `t`
// (decoded, as the value text is), decoded: only those can be what a value
// that begins with `t` becomes. A string's canonical text spells each
// character apart, so it begins with the canonical text of `t` (less its
// closing quote) exactly when the string begins with `t`.
std::vector<std::string> strings_going_on(const std::vector<std::string>& seen, const std::string& t) {
  std::string head;
  write_json_string(head, t);
  head.pop_back();
  std::vector<std::string> out;
  for (const std::string& e : seen) {
    if (e.size() > head.size() && e.compare(0, head.size(), head) == 0) out.push_back(decode_json_string(e, 0));
  }
  return out;
}

// When a constrained number has ended (the byte after it).
bool number_final_ok(const CallGrammar& g, const SchemaNode& h) {
  if (!h.enum_numbers.empty()) {
    return std::find(h.enum_numbers.begin(), h.enum_numbers.end(), g.value_text) != h.enum_numbers.end();
  }
  const double v = json_number_value(g.value_text);
  if (h.has_minimum && (v < h.minimum || (h.exclusive_minimum && v == h.minimum))) return false;
  if (h.has_maximum && (v > h.maximum || (h.exclusive_maximum && v == h.maximum))) return false;
  if (h.multiple_of > 0 && !is_multiple_of(v, h.multiple_of)) return false;
  return true;
}

// A byte that continues a constrained number (`value_text` already holds it).
bool number_char_ok(const CallGrammar& g, const SchemaNode& h, unsigned char c, const TakenValues* taken) {
  if (!is_digit(c) && h.type == SchemaType::integer) return false;  // no fraction, exponent or inner sign
  const std::string& t = g.value_text;
  if (t.size() > 20) return false;
  // More digits only move a non-negative integer prefix away from zero, so
  // one above the maximum cannot come back; a negative prefix can.
  if (is_digit(c) && h.has_maximum && t.find_first_of("-.eE") == std::string::npos &&
      json_number_value(t) > h.maximum) {
    return false;
  }
  if (!h.enum_numbers.empty()) return enum_number_prefix_ok(h, t, taken);
  return number_can_fit(h, t, taken);
}

// A grounded number cannot be chosen when the user gave no digits, nor a
// value that cannot do without one.
bool property_selectable(const CallGrammar& g, const SchemaNode& p) { return !admits_nothing(g, p); }

bool has_selectable_property(const CallGrammar& g, const SchemaFrame& f) {
  const std::vector<SchemaNode>& props = f.node->properties;
  for (std::size_t i = 0; i < props.size(); ++i) {
    if (!f.used.test(i) && property_selectable(g, props[i])) return true;
  }
  return false;
}

// The code points the next character of a string can still be while an
// escape or a lone high surrogate is pending; false when nothing is.
bool pending_code_points(const CallGrammar& g, std::vector<CodePointRange>& out) {
  out.clear();
  const std::uint32_t high = g.pending_high_surrogate;
  auto paired = [](std::uint32_t h_lo, std::uint32_t h_hi, std::uint32_t l_lo, std::uint32_t l_hi) {
    return CodePointRange{0x10000 + ((h_lo - 0xD800) << 10) + (l_lo - 0xDC00),
                          0x10000 + ((h_hi - 0xD800) << 10) + (l_hi - 0xDC00)};
  };
  if (g.escape_state == 0) {
    if (high == 0) return false;
    out.push_back(paired(high, high, 0xDC00, 0xDFFF));  // only its low surrogate may follow
    return true;
  }
  std::uint32_t lo = 0;
  std::uint32_t hi = 0xFFFF;  // after a backslash: any escape, \u reaches all of these
  if (g.escape_state >= 2) {
    std::uint32_t prefix = 0;
    for (unsigned char h : g.hex_digits) prefix = prefix * 16 + static_cast<std::uint32_t>(std::max(0, hex_digit_value(h)));
    const std::uint32_t span = 1u << (4 * (4 - std::min<std::size_t>(g.hex_digits.size(), 4)));
    lo = prefix * span;
    hi = lo + span - 1;
  }
  if (high != 0) {
    // A low surrogate joins the pending one; no surrogate stands alone.
    const std::uint32_t a = std::max<std::uint32_t>(lo, 0xDC00);
    const std::uint32_t b = std::min<std::uint32_t>(hi, 0xDFFF);
    if (a <= b) out.push_back(paired(high, high, a, b));
    return true;
  }
  if (lo <= std::min<std::uint32_t>(hi, 0xD7FF)) out.push_back({lo, std::min<std::uint32_t>(hi, 0xD7FF)});
  if (std::max<std::uint32_t>(lo, 0xE000) <= hi) out.push_back({std::max<std::uint32_t>(lo, 0xE000), hi});
  const std::uint32_t a = std::max<std::uint32_t>(lo, 0xD800);
  const std::uint32_t b = std::min<std::uint32_t>(hi, 0xDBFF);
  if (a <= b) out.push_back(paired(a, b, 0xDC00, 0xDFFF));  // a high surrogate and a later low one
  return true;
}

// The code point whose well-formed UTF-8 form starts `text` at `from`.
bool leading_code_point(const std::string& text, std::size_t from, std::uint32_t& cp) {
  return utf8_sequence(text, from, cp) > 0;
}

bool in_ranges(std::uint32_t cp, const std::vector<CodePointRange>& ranges) {
  for (const CodePointRange& r : ranges) {
    if (cp >= r.first && cp <= r.second) return true;
  }
  return false;
}

// Whether `target` starts with the text so far and its next character is
// one the pending escape can still give.
bool pending_fits(const CallGrammar& g, const std::vector<CodePointRange>& next, const std::string& target) {
  const std::string& t = g.value_text;
  if (target.size() <= t.size() || target.compare(0, t.size(), t) != 0) return false;
  std::uint32_t cp = 0;
  return leading_code_point(target, t.size(), cp) && in_ranges(cp, next);
}

// Whether an enum value can stand under the node's own length limits and
// patterns.
bool enum_value_fits(const SchemaNode& h, const std::string& value) {
  if (h.min_length >= 0 || h.max_length >= 0) {
    std::uint64_t n = 0;
    for (unsigned char b : value) n += (b < 0x80 || b > 0xBF) ? 1 : 0;
    if (h.min_length >= 0 && n < static_cast<std::uint64_t>(h.min_length)) return false;
    if (h.max_length >= 0 && n > static_cast<std::uint64_t>(h.max_length)) return false;
  }
  for (const auto& p : h.patterns) {
    if (p && !match_pattern(*p, value)) return false;
  }
  return true;
}

bool enum_checks_fit(const SchemaNode& h) {
  return h.min_length >= 0 || h.max_length >= 0 || !h.patterns.empty();
}

bool seen_holds(const std::vector<std::string>* seen, const std::string& canonical) {
  return seen != nullptr && std::find(seen->begin(), seen->end(), canonical) != seen->end();
}

bool string_seen(const std::vector<std::string>* seen, const std::string& value) {
  if (seen == nullptr) return false;
  std::string text;
  write_json_string(text, value);
  return seen_holds(seen, text);
}

// The earlier elements when `f` is a unique array that has some.
const std::vector<std::string>* unique_seen(const SchemaFrame& f) {
  return !f.is_object && f.node->unique_items && !f.seen.empty() ? &f.seen : nullptr;
}

// The earlier elements of the unique array `f` that are strings going on
// from the value text, decoded.
std::vector<std::string> taken_strings(const CallGrammar& g, const SchemaFrame& f) {
  const std::vector<std::string>* seen = unique_seen(f);
  return seen != nullptr ? strings_going_on(*seen, g.value_text) : std::vector<std::string>{};
}

// The numbers among the earlier elements of the unique array `f` is, which
// an element may no longer take; null when there are none.
const TakenValues* taken_numbers(const SchemaFrame& f, TakenValues& out) {
  const std::vector<std::string>* seen = unique_seen(f);
  out = seen != nullptr ? numbers_among(*seen) : TakenValues{};
  return out.empty() ? nullptr : &out;
}

// Some enum value that can stand, and that no earlier element of a unique
// array took, continues the text so far; `next` limits its next character
// while an escape is pending.
bool enum_prefix_ok(const CallGrammar& g, const SchemaNode& h, const std::vector<CodePointRange>* next,
                    const std::vector<std::string>* seen) {
  const bool check = enum_checks_fit(h);
  for (const std::string& e : h.enum_strings) {
    const bool prefix = next != nullptr ? pending_fits(g, *next, e)
                                        : e.size() >= g.value_text.size() &&
                                              e.compare(0, g.value_text.size(), g.value_text) == 0;
    if (prefix && (!check || enum_value_fits(h, e)) && !string_seen(seen, e)) return true;
  }
  return false;
}

// Work bound for the searches below, in steps along a text. Past it a
// search of the grounding text gives up, and the give-up sticks: the text's
// hold on the value is lifted for the rest of it (`lift_grounding`).
constexpr std::size_t kFreshSearchSteps = std::size_t{1} << 16;

// What a bounded search found: enough values, none, or nothing certain
// (it gave up).
enum class Found { none, enough, gave_up };

bool grounded_number_fits(const SchemaNode& h, const std::string& s, bool constrained, const TakenValues* taken) {
  if (s.size() > kMaxNumberBytes || !json_number_complete(s)) return false;
  const double v = json_number_value(s);
  if (is_taken(taken, v)) return false;
  if (!constrained) return true;
  if (h.type == SchemaType::integer && s.find_first_of(".eE+", 1) != std::string::npos) return false;
  if (!h.enum_numbers.empty()) return std::find(h.enum_numbers.begin(), h.enum_numbers.end(), s) != h.enum_numbers.end();
  return range_admits(h, v, false, v, false, false);
}

// The piece [begin, end) as a frame keeps it: none past 4 GiB.
TextPiece piece_at(std::size_t begin, std::size_t end) {
  if (end >= kNoPiece) return TextPiece{};
  return {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
}

// The place `only` when the text spells `prefix` there, else none; without
// `only`, the first place it does.
std::size_t only_or_first(const std::string& text, const std::string& prefix, std::size_t only) {
  if (only == std::string::npos) return text.find(prefix);
  return only <= text.size() && text.compare(only, prefix.size(), prefix) == 0 ? only : std::string::npos;
}

// Looks in the grounding text for a whole number that starts with the number
// written so far, fits the node when `constrained`, and is not taken ("5."
// in "at 5." leads nowhere); the first found goes to `witness`.
Found search_grounded_numbers(const CallGrammar& g, const SchemaNode& h, const std::string& prefix, bool constrained,
                              const TakenValues* taken, TextPiece& witness, std::size_t only = std::string::npos) {
  const std::string& text = *g.grounding_text;
  std::size_t steps = 0;
  std::string s;
  for (std::size_t p = only_or_first(text, prefix, only); p != std::string::npos;
       p = only == std::string::npos ? text.find(prefix, p + 1) : std::string::npos) {
    for (std::size_t end = p + prefix.size(); end <= text.size() && end - p <= kMaxNumberBytes; ++end) {
      if (++steps > kFreshSearchSteps) return Found::gave_up;
      if (end > p + prefix.size() && !is_number_char(static_cast<unsigned char>(text[end - 1]))) break;
      s.assign(text, p, end - p);
      if (grounded_number_fits(h, s, constrained, taken)) {
        witness = piece_at(p, end);
        return Found::enough;
      }
    }
  }
  return Found::none;
}

// The canonical texts of distinct values a node admits, listed up to a
// limit: `many` says at least that many exist, and `texts` may then hold
// fewer.
struct ValueList {
  std::vector<std::string> texts;
  bool many = false;
  // The texts again once there are more than a few: a list thousands long
  // (the arrays a unique array of arrays can hold) is not searched through
  // for every value added.
  std::unordered_set<std::string> index;
};

constexpr std::size_t kValueListScan = 16;

void add_value(ValueList& out, std::string text, std::size_t limit) {
  if (out.many) return;
  if (out.texts.size() < kValueListScan) {
    if (std::find(out.texts.begin(), out.texts.end(), text) != out.texts.end()) return;
  } else {
    if (out.index.empty()) out.index.insert(out.texts.begin(), out.texts.end());
    if (!out.index.insert(text).second) return;
  }
  out.texts.push_back(std::move(text));
  if (out.texts.size() >= limit) out.many = true;
}

void append_canonical_number(std::string& out, double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d == 0 ? 0.0 : d);  // -0 equals 0
  out.append(buf, r.ptr);
}

std::string canonical_number(double d) {
  std::string out;
  append_canonical_number(out, d);
  return out;
}

std::string canonical_string(const std::string& decoded) {
  std::string out;
  write_json_string(out, decoded);
  return out;
}

// The values a grounded number of `h` can take that are not taken, up to
// `limit`: the numbers the grounding text holds, each JSON number text of
// at most kMaxNumberBytes that occurs in it, whole or as a piece ("2100"
// holds 2100, 210, 100 and 0 among others).
void grounded_number_values(const CallGrammar& g, const SchemaNode& h, const TakenValues* taken, std::size_t limit,
                            ValueList& out) {
  const std::string& text = *g.grounding_text;
  const bool constrained = has_number_constraints(h);
  std::string s;
  for (std::size_t p = 0; p < text.size(); ++p) {
    const unsigned char first = static_cast<unsigned char>(text[p]);
    if (first != '-' && !is_digit(first)) continue;
    for (std::size_t end = p + 1; end <= text.size() && end - p <= kMaxNumberBytes; ++end) {
      if (!is_number_char(static_cast<unsigned char>(text[end - 1]))) break;
      s.assign(text, p, end - p);
      if (!grounded_number_fits(h, s, constrained, taken)) continue;
      add_value(out, canonical_number(json_number_value(s)), limit);
      if (out.many) return;
    }
  }
}

// ---- strings under patterns and lengths ------------------------------------

// The code points a JSON string can hold: all but the surrogates.
const std::vector<CodePointRange>& writable_code_points() {
  static const std::vector<CodePointRange> ranges{{0, 0xD7FF}, {0xE000, 0x10FFFF}};
  return ranges;
}

std::uint64_t range_size(const std::vector<CodePointRange>& ranges) {
  std::uint64_t n = 0;
  for (const CodePointRange& r : ranges) n += std::uint64_t{r.second} - r.first + 1;
  return n;
}

// `a` and `b` both sorted and disjoint; `out` gets what they share.
void intersect_ranges(const std::vector<CodePointRange>& a, const std::vector<CodePointRange>& b,
                      std::vector<CodePointRange>& out) {
  out.clear();
  add_shared_ranges(a, b, out);
}

// The code points a string of `count` code points may still grow by under
// the node's length limit.
std::int64_t length_room(const SchemaNode& h, std::uint64_t count) {
  return h.max_length >= 0 ? h.max_length - static_cast<std::int64_t>(count) : std::numeric_limits<std::int64_t>::max();
}

// Whether the patterns of `h` must be read together while a string of at
// least `least` code points is written: alone, a pattern's fewest code
// points to a match are exact only when no other pattern and no minimum
// length still bind.
bool read_together(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t least) {
  if (h.pattern_set == nullptr) return false;
  std::size_t live = 0;
  for (const PatternScan& scan : scans) live += scan.matched ? 0 : 1;
  if (live == 0) return false;  // the lengths alone are left
  return live > 1 || (h.min_length >= 0 && least < static_cast<std::uint64_t>(h.min_length));
}

// Whether some continuation of a string of `count` code points whose
// pattern scans are `scans` keeps the patterns and lengths of `h`; while an
// escape or a sequence is pending its code point lies in `first` (and is
// not in `count`). Each pattern alone first, which settles the common case;
// the joint test then, past whose work bound that answer stands and may err
// as it did before the patterns were read together.
bool scans_live(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count,
                const std::vector<CodePointRange>* first = nullptr) {
  const std::int64_t room = length_room(h, count);
  for (std::size_t p = 0; p < scans.size(); ++p) {
    const CompiledPattern& pattern = *h.patterns[p];
    const std::int64_t r = first == nullptr && scans[p].table_set >= 0
                               ? pattern.dfa_remaining[static_cast<std::size_t>(scans[p].table_set)]
                               : pattern_scan_remaining(pattern, scans[p], first, room);
    if (r < 0 || r > room) return false;
  }
  if (!read_together(h, scans, first != nullptr ? count + 1 : count)) return true;
  return joint_scans_live(*h.pattern_set, scans, count, h.min_length, h.max_length, first) != JointAnswer::no;
}

// The code points that may follow a string of `count` code points whose
// pattern scans are `scans`, each leaving a way on that keeps every pattern
// and the lengths; `first` (when given) limits them further.
void next_code_points(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count,
                      const std::vector<CodePointRange>* first, std::vector<CodePointRange>& out) {
  out = first != nullptr ? *first : writable_code_points();
  if (h.max_length >= 0 && count >= static_cast<std::uint64_t>(h.max_length)) {
    out.clear();
    return;
  }
  if (read_together(h, scans, count + 1)) {
    std::vector<CodePointRange> base;
    std::swap(base, out);
    if (joint_next_ranges(*h.pattern_set, scans, count, h.min_length, h.max_length, base, out)) return;
    std::swap(base, out);  // past the work bound: each pattern alone, which may err as before
  }
  const std::int64_t room = length_room(h, count);
  std::vector<CodePointRange> allowed;
  std::vector<CodePointRange> both;
  for (std::size_t p = 0; p < scans.size() && !out.empty(); ++p) {
    pattern_scan_next_ranges(*h.patterns[p], scans[p], room, allowed);
    intersect_ranges(out, allowed, both);
    std::swap(out, both);
  }
}

// Whether a string of `count` code points with these scans may close.
bool string_may_end(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count) {
  if (h.min_length >= 0 && count < static_cast<std::uint64_t>(h.min_length)) return false;
  if (h.max_length >= 0 && count > static_cast<std::uint64_t>(h.max_length)) return false;
  for (std::size_t p = 0; p < scans.size(); ++p) {
    if (pattern_scan_remaining(*h.patterns[p], scans[p]) != 0) return false;
  }
  return true;
}

// Lists up to `limit` strings that the patterns and lengths of `h` admit:
// a search through their code points, depth first, in which every way still
// open (a next code point, a prefix left waiting) stands for a string of its
// own, so that it stops as soon as those are enough. Patterns alone bound it
// (a forced run ends within the pattern's states); past the step bound the
// strings count as many.
void pattern_string_values(const SchemaNode& h, std::size_t limit, ValueList& out) {
  struct Prefix {
    std::vector<PatternScan> scans;
    std::uint64_t count = 0;
    std::string text;
  };
  PatternScratch scratch;
  std::vector<Prefix> stack(1);
  stack[0].scans.resize(h.patterns.size());
  for (std::size_t p = 0; p < h.patterns.size(); ++p) begin_pattern_scan(*h.patterns[p], stack[0].scans[p], scratch);
  std::vector<CodePointRange> next;
  for (std::size_t steps = 0; !stack.empty() && !out.many; ++steps) {
    if (steps > kFreshSearchSteps) {
      out.many = true;
      return;
    }
    Prefix at = std::move(stack.back());
    stack.pop_back();
    if (string_may_end(h, at.scans, at.count)) add_value(out, canonical_string(at.text), limit);
    next_code_points(h, at.scans, at.count, nullptr, next);
    if (out.texts.size() + stack.size() + range_size(next) >= limit) {
      out.many = true;
      return;
    }
    for (const CodePointRange& r : next) {
      for (std::uint32_t cp = r.first; cp <= r.second; ++cp) {
        Prefix child{at.scans, at.count + 1, at.text};
        for (std::size_t p = 0; p < child.scans.size(); ++p) step_pattern_scan(*h.patterns[p], child.scans[p], cp, scratch);
        append_utf8(child.text, cp);
        stack.push_back(std::move(child));
      }
    }
  }
}

// ---- grounded strings ---------------------------------------------------

// Where a search for grounded strings starts: the value written so far, of
// which the scans have read the first `settled` bytes (`settled_points`
// code points), and the code points its next character must lie in while
// an escape or a sequence is pending (null: none is).
struct GroundedStart {
  const std::string& prefix;
  std::size_t settled = 0;
  std::uint64_t settled_points = 0;
  const std::vector<PatternScan>& scans;
  const std::vector<CodePointRange>* first = nullptr;
  std::size_t only = std::string::npos;  // when set, the one place looked at
};

bool is_continuation_byte(unsigned char b) { return (b & 0xC0) == 0x80; }

bool holds_piece(const std::vector<std::string>& taken, const std::string& text, std::size_t begin, std::size_t end) {
  for (const std::string& t : taken) {
    if (t.size() == end - begin && text.compare(begin, t.size(), t) == 0) return true;
  }
  return false;
}

// Looks in the grounding text for strings of `h` that begin with the value
// so far: pieces that start and end on a sequence's edge, keep the node's
// lengths and patterns, and are none of `taken` (decoded). From each place
// the value so far stands, the scans step on along the text a code point at
// a time and every end met is tried, so each place costs one step per code
// point; a length limit ends the walk within four bytes a code point. It
// stops once `limit` distinct strings are found (listed in `values` when
// given; the first found is `witness`), or gives up past kFreshSearchSteps
// steps. Enum values make a node enumerated, which grounding leaves alone.
Found search_grounded_strings(const CallGrammar& g, const SchemaNode& h, const GroundedStart& from,
                              const std::vector<std::string>& taken, std::size_t limit, PatternScratch& scratch,
                              TextPiece* witness, ValueList* values) {
  const std::string& text = *g.grounding_text;
  const std::string& prefix = from.prefix;
  // An empty value stands everywhere; the empty piece at the end is the one
  // met at the start.
  auto place_from = [&](std::size_t at) {
    if (from.only != std::string::npos) return at == 0 ? only_or_first(text, prefix, from.only) : std::string::npos;
    if (!prefix.empty()) return text.find(prefix, at);
    return at < text.size() || at == 0 ? at : std::string::npos;
  };
  // Without a length limit or a start anchor, a walk that meets no place
  // where the patterns could end, up to the text's end, speaks for every
  // place after its prefix: a match may begin anywhere, so what the patterns
  // can reach from a later place, the walk had reached there too. Later
  // places are not walked again, which would cost the text's length each.
  const bool covers_later = h.max_length < 0 && std::none_of(h.patterns.begin(), h.patterns.end(), [](const auto& c) {
    return std::any_of(c->states.begin(), c->states.end(), [](const NfaState& n) { return n.kind == kNfaStartAnchor; });
  });
  std::size_t covered = std::string::npos;  // places from here on meet no end
  std::vector<PatternScan> scans;
  std::size_t steps = 0;
  std::size_t found = 0;
  for (std::size_t p = place_from(0); p != std::string::npos && p < covered; p = place_from(p + 1)) {
    if (++steps > kFreshSearchSteps) return Found::gave_up;
    if (p < text.size() && is_continuation_byte(static_cast<unsigned char>(text[p]))) continue;
    scans = from.scans;
    std::uint64_t count = from.settled_points;
    std::size_t q = p + from.settled;
    bool pending = from.first != nullptr;
    bool patterns_ended = !covers_later || from.only != std::string::npos;
    for (;;) {
      if (!patterns_ended && q >= p + prefix.size() && !pending) {
        patterns_ended = true;
        for (std::size_t k = 0; k < scans.size() && patterns_ended; ++k) {
          patterns_ended = pattern_scan_remaining(*h.patterns[k], scans[k]) == 0;
        }
      }
      if (q >= p + prefix.size() && !pending && string_may_end(h, scans, count) && !holds_piece(taken, text, p, q)) {
        if (witness != nullptr && found == 0) *witness = piece_at(p, q);
        if (values != nullptr) {
          add_value(*values, canonical_string(text.substr(p, q - p)), limit);
          found = values->texts.size();
        } else {
          ++found;
        }
        if (found >= limit) return Found::enough;
      }
      std::uint32_t cp = 0;
      const std::size_t len = q < text.size() ? utf8_sequence(text, q, cp) : 0;
      if (q >= text.size() && !patterns_ended) covered = std::min(covered, p + prefix.size());
      if (len == 0 || (pending && !in_ranges(cp, *from.first))) break;
      if (h.max_length >= 0 && count >= static_cast<std::uint64_t>(h.max_length)) break;
      pending = false;
      for (std::size_t k = 0; k < scans.size(); ++k) step_pattern_scan(*h.patterns[k], scans[k], cp, scratch);
      ++count;
      q += len;
      if (!scans_live(h, scans, count)) break;
      if (++steps > kFreshSearchSteps) return Found::gave_up;
    }
  }
  return Found::none;
}

// The search above from an empty value, with nothing taken.
Found search_from_nothing(const CallGrammar& g, const SchemaNode& h, std::size_t limit, TextPiece* witness,
                          ValueList* values) {
  PatternScratch scratch;
  std::vector<PatternScan> scans(h.patterns.size());
  for (std::size_t p = 0; p < scans.size(); ++p) begin_pattern_scan(*h.patterns[p], scans[p], scratch);
  const std::string empty;
  return search_grounded_strings(g, h, {empty, 0, 0, scans, nullptr}, {}, limit, scratch, witness, values);
}

// The strings of the grounding text (its pieces) a grounded string of `h`
// can be, up to `limit`; a search that gives up counts them as many.
void grounded_string_values(const CallGrammar& g, const SchemaNode& h, std::size_t limit, ValueList& out) {
  if (search_from_nothing(g, h, limit, nullptr, &out) == Found::gave_up) out.many = true;
}

// The first piece a grounded string of `h` can be, once per list and node:
// the key's check and the value's first byte share it.
GroundedPiece first_grounded_piece(const CallGrammar& g, const SchemaNode& h) {
  if (g.grounding != nullptr) {
    if (auto known = g.grounding->pieces.find(&h); known != g.grounding->pieces.end()) return known->second;
  }
  GroundedPiece first;
  const Found found = search_from_nothing(g, h, 1, &first.piece, nullptr);
  first.found = found == Found::enough ? 1 : 0;
  first.gave_up = found == Found::gave_up ? 1 : 0;
  if (g.grounding != nullptr) g.grounding->pieces.emplace(&h, first);
  return first;
}

void list_values(const CallGrammar* g, const SchemaNode* h, std::size_t limit, ValueList& out);

// An object of `h`: every property present or (when not required) absent,
// in every combination.
void object_values(const CallGrammar* g, const SchemaNode& h, std::size_t limit, ValueList& out) {
  const std::vector<SchemaNode>& props = h.properties;
  std::vector<ValueList> options(props.size());
  for (std::size_t i = 0; i < props.size(); ++i) {
    list_values(g, &props[i], limit, options[i]);
    if (options[i].many) {
      out.many = true;
      return;
    }
    if (props[i].required && options[i].texts.empty()) return;
  }
  std::vector<std::pair<std::string, std::string>> members;  // escaped key, canonical value
  std::vector<std::string> keys(props.size());
  for (std::size_t i = 0; i < props.size(); ++i) keys[i] = canonical_string(props[i].name);
  auto emit = [&] {
    std::vector<std::pair<std::string, std::string>> sorted = members;
    std::sort(sorted.begin(), sorted.end());
    std::string text = "{";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i) text.push_back(',');
      text.append(sorted[i].first).push_back(':');
      text.append(sorted[i].second);
    }
    text.push_back('}');
    add_value(out, std::move(text), limit);
  };
  auto fill = [&](auto& self, std::size_t i) -> void {
    if (out.many) return;
    if (i == props.size()) return emit();
    if (!props[i].required) self(self, i + 1);
    for (const std::string& v : options[i].texts) {
      members.emplace_back(keys[i], v);
      self(self, i + 1);
      members.pop_back();
    }
  };
  fill(fill, 0);
}

// The lengths an array of `h` can have.
std::pair<std::int32_t, std::int32_t> array_lengths(const SchemaNode& h) {
  const std::int32_t lo = std::max<std::int32_t>(h.min_items, 0);
  const std::int32_t hi = h.max_items >= 0 ? std::min<std::int32_t>(h.max_items, kMaxArrayElements) : kMaxArrayElements;
  return {lo, hi};
}

// Whether `v` can follow `written` in an array: no more than
// kMaxEqualRun + 1 equal elements stand in a row.
bool may_follow(const std::vector<std::string>& written, const std::string& v) {
  std::size_t run = 0;
  for (auto it = written.rbegin(); it != written.rend() && *it == v; ++it) ++run;
  return run <= static_cast<std::size_t>(kMaxEqualRun);
}

// Appends to `out` every sequence of `lo` to `hi` more elements from
// `values` after `used` (all distinct when `unique`), each as the canonical
// text `head` + its elements + "]"; stops once `out` is many.
void sequences(const std::vector<std::string>& values, std::int32_t lo, std::int32_t hi, bool unique,
               std::vector<std::string>& used, std::string head, std::size_t limit, ValueList& out) {
  if (out.many) return;
  if (lo <= 0) add_value(out, head + "]", limit);
  if (hi <= 0) return;
  for (const std::string& v : values) {
    if (out.many) return;
    if (unique ? std::find(used.begin(), used.end(), v) != used.end() : !may_follow(used, v)) continue;
    const std::string next = head + (used.empty() ? "" : ",") + v;
    used.push_back(v);
    sequences(values, lo - 1, hi - 1, unique, used, next, limit, out);
    used.pop_back();
  }
}

void array_values(const CallGrammar* g, const SchemaNode& h, std::size_t limit, ValueList& out) {
  const auto [lo, hi] = array_lengths(h);
  if (lo > hi) return;
  ValueList items;
  list_values(g, first_items(h), limit, items);
  if (items.many && hi > 0) {
    out.many = true;
    return;
  }
  if (h.unique_items && static_cast<std::size_t>(lo) > items.texts.size()) return;
  std::vector<std::string> used;
  sequences(items.texts, lo, hi, h.unique_items != 0, used, "[", limit, out);
}

// Lists up to `limit` values of `h` (null: a free value) into `out`, which
// may already hold some; each is counted once. Free strings and numbers,
// patterns and objects without declared properties count as many. `g` is
// null where no grounding text is known yet: grounded values count as many.
void list_values(const CallGrammar* g, const SchemaNode* h, std::size_t limit, ValueList& out) {
  if (out.many) return;
  if (h == nullptr) {
    out.many = true;
    return;
  }
  if (h->unsatisfiable || (g != nullptr && admits_nothing(*g, *h))) return;
  if (!h->alternatives.empty()) {
    if (h->alternatives.size() >= kMaxSchemaCursors) {
      out.many = true;  // too many paths: the value is left free
      return;
    }
    for (const SchemaNode& a : h->alternatives) list_values(g, &a, limit, out);
    return;
  }
  if (h->grounded && h->type != SchemaType::enumerated && (g == nullptr || grounding_on(*g)) &&
      (h->type == SchemaType::string || h->type == SchemaType::number || h->type == SchemaType::integer)) {
    if (g == nullptr) {
      out.many = true;
    } else if (h->type == SchemaType::string) {
      grounded_string_values(*g, *h, limit, out);
    } else {
      grounded_number_values(*g, *h, nullptr, limit, out);
    }
    return;
  }
  const bool check = enum_checks_fit(*h);
  for (const std::string& e : h->enum_strings) {
    if (!check || enum_value_fits(*h, e)) add_value(out, canonical_string(e), limit);
  }
  for (const std::string& e : h->enum_numbers) {
    if (e.size() <= kMaxNumberBytes && json_number_complete(e)) add_value(out, canonical_number(json_number_value(e)), limit);
  }
  switch (h->type) {
    case SchemaType::enumerated:
      if (h->allow_true) add_value(out, "true", limit);
      if (h->allow_false) add_value(out, "false", limit);
      if (h->allow_null) add_value(out, "null", limit);
      return;
    case SchemaType::boolean:
      add_value(out, "true", limit);
      add_value(out, "false", limit);
      return;
    case SchemaType::null:
      add_value(out, "null", limit);
      return;
    case SchemaType::string:
      if (!h->enum_strings.empty()) return;
      if (h->max_length == 0) {
        add_value(out, "\"\"", limit);
      } else if (!h->patterns.empty()) {
        pattern_string_values(*h, limit, out);
      } else {
        out.many = true;
      }
      return;
    case SchemaType::number:
    case SchemaType::integer: {
      if (!h->enum_numbers.empty()) return;
      const double inf = std::numeric_limits<double>::infinity();
      TakenValues values;
      if (range_count(*h, -inf, false, inf, false, h->type == SchemaType::integer, nullptr, limit, &values) >= limit) {
        out.many = true;
        return;
      }
      for (double v : values) add_value(out, canonical_number(v), limit);
      return;
    }
    case SchemaType::object:
      if (is_object_schema(*h)) {
        object_values(g, *h, limit, out);
      } else {
        out.many = true;
      }
      return;
    case SchemaType::array:
      array_values(g, *h, limit, out);
      return;
    default:
      out.many = true;
      return;
  }
}

// How many values `h` admits that are not among `seen` (the canonical texts
// of a unique array's earlier elements), counted up to `limit`; `g` is null
// where no grounding text is known yet.
std::size_t fresh_values(const CallGrammar* g, const SchemaNode* h, const std::vector<std::string>& seen,
                         std::size_t limit) {
  if (h == nullptr) return limit;
  if (h->unsatisfiable || (g != nullptr && admits_nothing(*g, *h))) return 0;
  const bool number = h->alternatives.empty() && (h->type == SchemaType::number || h->type == SchemaType::integer);
  const bool grounded = h->grounded && g != nullptr && grounding_on(*g);
  const TakenValues taken = number ? numbers_among(seen) : TakenValues{};
  if (number && h->enum_numbers.empty() && !grounded) {
    // Counted as writing a number counts them: an earlier element's value,
    // and only that, is taken.
    const double inf = std::numeric_limits<double>::infinity();
    return range_count(*h, -inf, false, inf, false, h->type == SchemaType::integer, &taken, limit);
  }
  ValueList values;
  if (number && grounded) {
    grounded_number_values(*g, *h, &taken, limit, values);
    return values.many ? limit : values.texts.size();
  }
  list_values(g, h, limit + seen.size(), values);
  if (values.many) return limit;
  std::size_t n = 0;
  for (const std::string& t : values.texts) n += seen_holds(&seen, t) ? 0 : 1;
  return std::min(n, limit);
}

// Reads the code points of the value text that no later byte can change:
// a lead byte still waiting for its continuation bytes stays unread.
// Inlined: a patterned string's step runs it at every byte.
[[gnu::always_inline]] inline void read_settled_code_points(CallGrammar& g, SchemaFrame& f, const SchemaNode& h) {
  const std::string& t = g.value_text;
  std::size_t i = static_cast<std::size_t>(f.pattern_bytes);
  while (i < t.size()) {
    const unsigned char b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
      for (std::size_t p = 0; p < f.pattern_scans.size(); ++p) {
        PatternScan& scan = f.pattern_scans[p];
        const CompiledPattern& pattern = *h.patterns[p];
        if (scan.matched) continue;
        if (scan.table_set >= 0) {  // the table's step, without a call
          scan.table_set = pattern.dfa_next[static_cast<std::size_t>(scan.table_set) * 128 + b];
          scan.matched = pattern.dfa_matched[static_cast<std::size_t>(scan.table_set)];
          scan.started = 1;
          continue;
        }
        step_pattern_scan(pattern, scan, b, g.scratch.pattern);
      }
      ++i;
      continue;
    }
    std::uint32_t cp = b;
    std::size_t used = 1;
    std::size_t len = 0;
    if ((b & 0xE0) == 0xC0) len = 2;
    else if ((b & 0xF0) == 0xE0) len = 3;
    else if ((b & 0xF8) == 0xF0) len = 4;
    if (len != 0) {
      std::size_t k = 1;
      while (k < len && i + k < t.size() && (static_cast<unsigned char>(t[i + k]) & 0xC0) == 0x80) ++k;
      if (k == len) {
        cp = b & (0x7F >> len);
        for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(t[i + j]) & 0x3F);
        used = len;
      } else if (i + k == t.size()) {
        break;  // the sequence may still complete
      }
    }
    for (std::size_t p = 0; p < f.pattern_scans.size(); ++p) {
      step_pattern_scan(*h.patterns[p], f.pattern_scans[p], cp, g.scratch.pattern);
    }
    i += used;
  }
  f.pattern_bytes = i;
}

// The code points the open string's next character may be while a UTF-8
// sequence or an escape is pending, into `out`; false when nothing is. The
// settled code points must have been read: a sequence pending is the bytes
// past them, and has been counted in `value_code_points` already.
bool pending_ranges(const CallGrammar& g, const SchemaFrame& f, std::vector<CodePointRange>& out) {
  const std::string& t = g.value_text;
  const std::size_t i = static_cast<std::size_t>(f.pattern_bytes);
  if (i >= t.size()) return pending_code_points(g, out);
  // A lead byte and maybe some continuation bytes: the sequence completes
  // to a code point its lead byte can begin.
  const unsigned char b = static_cast<unsigned char>(t[i]);
  const std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
  std::uint32_t prefix = b & (0x7F >> len);
  for (std::size_t j = i + 1; j < t.size(); ++j) prefix = (prefix << 6) | (static_cast<unsigned char>(t[j]) & 0x3F);
  const std::size_t free_bits = 6 * (len - (t.size() - i));
  const std::uint32_t lo = prefix << free_bits;
  const std::uint32_t hi = lo | ((1u << free_bits) - 1);
  out.clear();
  auto add = [&](std::uint32_t a, std::uint32_t z) {
    if (std::max(lo, a) <= std::min(hi, z)) out.push_back({std::max(lo, a), std::min(hi, z)});
  };
  if (len == 2) {
    add(0x80, 0x7FF);
  } else if (len == 3) {
    add(0x800, 0xD7FF);
    add(0xE000, 0xFFFF);
  } else {
    add(0x10000, 0x10FFFF);
  }
  return true;
}

// Whether every pattern can still match some continuation of the open
// string within its length limit.
bool patterns_live(CallGrammar& g, SchemaFrame& f, const SchemaNode& h) {
  if (f.pattern_scans.empty()) return true;
  read_settled_code_points(g, f, h);
  const bool sequence = f.pattern_bytes < g.value_text.size();
  // Nothing pending: the common case.
  if (!sequence && g.escape_state == 0 && g.pending_high_surrogate == 0)
    return scans_live(h, f.pattern_scans, g.value_code_points);
  std::vector<CodePointRange>& next = g.scratch.ranges;
  pending_ranges(g, f, next);
  // A pending sequence's code point was counted already.
  return scans_live(h, f.pattern_scans, g.value_code_points - (sequence ? 1 : 0), &next);
}

// Whether some string that goes on from the open value of `f` keeps the
// patterns and lengths of `h` and is none of `taken` (decoded strings). Only
// the taken strings that begin with the value so far are followed, a code
// point at a time, so the search costs no more than their length: where a
// code point none of them goes on with may come next, that way is fresh.
bool string_completion_fresh(CallGrammar& g, SchemaFrame& f, const SchemaNode& h,
                             const std::vector<std::string>& taken) {
  read_settled_code_points(g, f, h);
  const std::string& t = g.value_text;
  const std::size_t settled = static_cast<std::size_t>(f.pattern_bytes);
  const std::uint64_t count = g.value_code_points - (settled < t.size() ? 1 : 0);
  auto goes_on = [&](const std::string& k) { return k.size() >= t.size() && k.compare(0, t.size(), t) == 0; };
  std::vector<CodePointRange> first;
  const bool pending = pending_ranges(g, f, first);
  std::vector<CodePointRange> next;
  {
    // The first step alone, from each taken string's next code point: most
    // often one that none of them goes on with may come, and the strings
    // need not be read further.
    std::vector<std::uint32_t> heads;
    bool ends_here = false;
    for (const std::string& k : taken) {
      if (!goes_on(k)) continue;
      std::uint32_t cp = 0;
      if (k.size() == settled) {
        ends_here = true;
      } else {
        utf8_sequence(k, settled, cp);
        heads.push_back(cp);
      }
    }
    if (heads.empty() && !ends_here) return true;
    if (!pending && !ends_here && string_may_end(h, f.pattern_scans, count)) return true;
    next_code_points(h, f.pattern_scans, count, pending ? &first : nullptr, next);
    std::sort(heads.begin(), heads.end());
    heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
    std::uint64_t followed = 0;
    for (std::uint32_t cp : heads) followed += in_ranges(cp, next) ? 1 : 0;
    if (range_size(next) > followed) return true;
  }
  std::vector<std::vector<std::uint32_t>> rests;  // past the settled part, sorted
  for (const std::string& k : taken) {
    if (!goes_on(k)) continue;
    rests.emplace_back();
    std::uint32_t cp = 0;
    for (std::size_t i = settled, n = 0; i < k.size(); i += n) {
      n = std::max<std::size_t>(1, utf8_sequence(k, i, cp));
      rests.back().push_back(cp);
    }
  }
  std::sort(rests.begin(), rests.end());
  struct Branch {
    std::vector<PatternScan> scans;
    std::uint64_t count = 0;
    std::size_t depth = 0;
    std::size_t lo = 0;  // the rests that go on along this branch, [lo, hi)
    std::size_t hi = 0;
  };
  std::vector<Branch> stack;
  stack.push_back({f.pattern_scans, count, 0, 0, rests.size()});
  while (!stack.empty()) {
    Branch b = std::move(stack.back());
    stack.pop_back();
    const bool open = pending && b.depth == 0;  // the pending character must come first
    bool ends_here = false;  // an exhausted rest sorts first
    while (b.lo < b.hi && rests[b.lo].size() == b.depth) ends_here = true, ++b.lo;
    if (!open && !ends_here && string_may_end(h, b.scans, b.count)) return true;
    next_code_points(h, b.scans, b.count, open ? &first : nullptr, next);
    std::uint64_t followed = 0;
    for (std::size_t i = b.lo; i < b.hi;) {
      const std::uint32_t cp = rests[i][b.depth];
      std::size_t j = i;
      while (j < b.hi && rests[j][b.depth] == cp) ++j;
      if (in_ranges(cp, next)) {
        ++followed;
        Branch on{b.scans, b.count + 1, b.depth + 1, i, j};
        for (std::size_t p = 0; p < on.scans.size(); ++p) step_pattern_scan(*h.patterns[p], on.scans[p], cp, g.scratch.pattern);
        stack.push_back(std::move(on));
      }
      i = j;
    }
    if (range_size(next) > followed) return true;
  }
  return false;
}

// Whether the grounding text spells the value text (`value`: the decoded
// string, or the number's characters) at the place of the witness of `f`;
// it is held against the new bytes only.
bool witness_spells(const CallGrammar& g, SchemaFrame& f, const std::string& value) {
  const TextPiece& w = f.witness;
  if (w.begin == kNoPiece) return false;
  const std::string& text = *g.grounding_text;
  const std::size_t begin = static_cast<std::size_t>(w.begin);
  if (text.size() - begin < value.size()) return false;
  const std::size_t checked = std::min<std::size_t>(f.witness_checked, value.size());
  if (text.compare(begin + checked, value.size() - checked, value, checked) != 0) return false;
  f.witness_checked = static_cast<std::uint32_t>(value.size());
  return true;
}

// Whether the witness of `f` still begins with the value text and, while an
// escape is pending, goes on with a character in `first`.
bool witness_follows(const CallGrammar& g, SchemaFrame& f, const std::string& value,
                     const std::vector<CodePointRange>* first) {
  const TextPiece& w = f.witness;
  if (w.begin == kNoPiece || w.end - w.begin < value.size() || !witness_spells(g, f, value)) return false;
  if (first == nullptr) return true;
  const std::size_t end = static_cast<std::size_t>(w.begin) + value.size();
  std::uint32_t cp = 0;
  return w.end > end && leading_code_point(*g.grounding_text, end, cp) && in_ranges(cp, *first);
}

// A piece just found becomes the frame's witness, held against the value
// text so far.
void keep_witness(const CallGrammar& g, SchemaFrame& f, const TextPiece& piece) {
  f.witness = piece;
  f.witness_checked = static_cast<std::uint32_t>(std::min<std::size_t>(g.value_text.size(), piece.end));
}

// The open grounded string of `f`: whether some piece of the grounding text
// that begins with it fits `h` and is none of `taken` (decoded). The frame's
// witness answers while the value follows it and is not taken; a new one
// found replaces it.
Found grounded_string_holds(CallGrammar& g, SchemaFrame& f, const SchemaNode& h,
                            const std::vector<std::string>& taken) {
  read_settled_code_points(g, f, h);
  const std::string& t = g.value_text;
  std::vector<CodePointRange>& first = g.scratch.ranges;
  const bool pending = pending_ranges(g, f, first);
  const bool escape = pending && f.pattern_bytes == t.size();
  if (witness_follows(g, f, t, escape ? &first : nullptr) &&
      !holds_piece(taken, *g.grounding_text, static_cast<std::size_t>(f.witness.begin),
                   static_cast<std::size_t>(f.witness.end))) {
    return Found::enough;
  }
  TextPiece w;
  Found found = Found::none;
  if (t.empty() && !pending && taken.empty()) {
    const GroundedPiece known = first_grounded_piece(g, h);
    w = known.piece;
    found = known.gave_up ? Found::gave_up : known.found ? Found::enough : Found::none;
  } else {
    const std::size_t settled = static_cast<std::size_t>(f.pattern_bytes);
    GroundedStart from{t, settled, g.value_code_points - (settled < t.size() ? 1 : 0), f.pattern_scans,
                       pending ? &first : nullptr};
    // The value outgrew its piece where the text still spells it: most often
    // a longer piece there fits too, and the text need not be searched.
    if (witness_spells(g, f, t)) {
      from.only = static_cast<std::size_t>(f.witness.begin);
      found = search_grounded_strings(g, h, from, taken, 1, g.scratch.pattern, &w, nullptr);
      from.only = std::string::npos;
    }
    if (found != Found::enough) found = search_grounded_strings(g, h, from, taken, 1, g.scratch.pattern, &w, nullptr);
  }
  if (found == Found::enough) keep_witness(g, f, w);
  return found;
}

// The open grounded number of `f`, likewise: some whole number of the text
// that begins with it fits `h` and is not taken.
Found grounded_number_holds(const CallGrammar& g, SchemaFrame& f, const SchemaNode& h, const TakenValues* taken) {
  const std::string& t = g.value_text;
  const std::string& text = *g.grounding_text;
  if (witness_follows(g, f, t, nullptr) &&
      !is_taken(taken, json_number_value(text.substr(static_cast<std::size_t>(f.witness.begin),
                                                     static_cast<std::size_t>(f.witness.end - f.witness.begin))))) {
    return Found::enough;
  }
  TextPiece w;
  const bool constrained = has_number_constraints(h);
  Found found = Found::none;
  if (witness_spells(g, f, t))  // where the text still spells it, as for strings
    found = search_grounded_numbers(g, h, t, constrained, taken, w, static_cast<std::size_t>(f.witness.begin));
  if (found != Found::enough) found = search_grounded_numbers(g, h, t, constrained, taken, w);
  if (found == Found::enough) keep_witness(g, f, w);
  return found;
}

// A search that gave up leaves the rest of the value to its own
// constraints, which are still checked: no later byte of it is refused on
// what that search left open, as a fresh search could.
void lift_grounding(SchemaFrame& f) {
  f.value_mode = f.value_mode == kValueGroundedString ? kValueString : kValueNumber;
}

// In a unique array, some way on for the open string that no earlier
// element took (enum values are checked against them one by one).
bool unique_string_fresh(CallGrammar& g, SchemaFrame& f, const SchemaNode& h) {
  return unique_seen(f) == nullptr || !h.enum_strings.empty() || string_completion_fresh(g, f, h, taken_strings(g, f));
}

void begin_pattern_scans(CallGrammar& g, SchemaFrame& f, const SchemaNode& h) {
  f.pattern_bytes = 0;
  if (h.patterns.empty() || !h.enum_strings.empty()) {
    f.pattern_scans.clear();  // enum values are checked whole
    return;
  }
  f.pattern_scans.resize(h.patterns.size());
  for (std::size_t p = 0; p < h.patterns.size(); ++p) {
    const CompiledPattern& pattern = *h.patterns[p];
    PatternScan& scan = f.pattern_scans[p];
    if (h.max_length < 0 && h.patterns.size() == 1 && f.value_mode != kValueGroundedString &&
        !pattern.distance.empty() && pattern.distance[0] != kPatternNoPath) {
      // A match may start anywhere later and no length limit stops it: the
      // pattern can always still match, so it is not followed. Beside other
      // patterns, or in a value the grounding text must hold, which it
      // limits, it is.
      scan.waiting.clear();
      scan.matched = 1;
      continue;
    }
    begin_pattern_scan(pattern, scan, g.scratch.pattern);
  }
}

bool string_closed(const CallGrammar& g, unsigned char c) { return c == '"' && g.json.lexer != kLexString; }

// A string of `f` still open after a byte: a grounded one must go on as a
// piece of the grounding text, and every one keeps its own constraints.
bool open_string_ok(CallGrammar& g, SchemaFrame& f, const SchemaNode& h) {
  if (f.value_mode == kValueGroundedString) {
    const Found found = grounded_string_holds(g, f, h, taken_strings(g, f));
    if (found != Found::gave_up) return found == Found::enough;
    lift_grounding(f);
  }
  if (!g.char_produced) {
    // An escape (or a high surrogate) is pending: it will add a character,
    // which must still be able to fit.
    if (h.max_length >= 0 && g.value_code_points + 1 > static_cast<std::uint64_t>(h.max_length)) return false;
    std::vector<CodePointRange>& next = g.scratch.ranges;
    if (!h.enum_strings.empty()) return !pending_code_points(g, next) || enum_prefix_ok(g, h, &next, unique_seen(f));
    return patterns_live(g, f, h) && unique_string_fresh(g, f, h);
  }
  if (!h.enum_strings.empty() && !enum_prefix_ok(g, h, nullptr, unique_seen(f))) return false;
  if (h.max_length >= 0 && g.value_code_points > static_cast<std::uint64_t>(h.max_length)) return false;
  return patterns_live(g, f, h) && unique_string_fresh(g, f, h);
}

bool accept_scalar_value(CallGrammar& g, SchemaFrame& f, unsigned char c) {
  const SchemaNode* h = f.current;
  if (h == nullptr) {
    f.value_mode = kValueNone;
    return true;
  }
  switch (f.value_mode) {
    case kValueString:
    case kValueGroundedString: {
      if (!string_closed(g, c)) return open_string_ok(g, f, *h);
      const bool grounded = f.value_mode == kValueGroundedString;
      f.value_mode = kValueNone;
      f.pattern_scans.clear();
      // A high surrogate still pending is appended only at the close, so
      // the whole value is looked for once more.
      if (grounded && !witness_spells(g, f, g.value_text) && !grounding_contains(g, g.value_text)) return false;
      return string_final_ok(g, *h);
    }
    case kValueNumber:
    case kValueGroundedNumber: {
      if (!is_number_char(c)) {
        const bool constrained = f.value_mode == kValueNumber || has_number_constraints(*h);
        f.value_mode = kValueNone;
        return !constrained || number_final_ok(g, *h);
      }
      TakenValues taken;
      const TakenValues* taken_now = taken_numbers(f, taken);
      if (f.value_mode == kValueGroundedNumber) {
        const Found found = grounded_number_holds(g, f, *h, taken_now);
        if (found == Found::none) return false;
        if (found == Found::gave_up) lift_grounding(f);
      }
      const bool constrained = f.value_mode == kValueNumber || has_number_constraints(*h);
      return !constrained || number_char_ok(g, *h, c, taken_now);
    }
    default:
      return true;
  }
}

bool accept_property_name(CallGrammar& g, SchemaFrame& f, std::int32_t lexer, unsigned char c) {
  const std::vector<SchemaNode>& props = f.node->properties;
  if (lexer == kLexString && c == '"') {
    f.value_mode = kValueNone;
    for (std::size_t i = 0; i < props.size(); ++i) {
      if (f.used.test(i) || props[i].name != g.value_text) continue;
      if (!property_selectable(g, props[i])) return false;
      f.used.set(i);
      f.current = &props[i];
      return true;
    }
    return false;
  }
  if (!g.char_produced) {
    // An escape in progress: some name must go on with a character it can give.
    std::vector<CodePointRange>& next = g.scratch.ranges;
    if (!pending_code_points(g, next)) return true;
    for (std::size_t i = 0; i < props.size(); ++i) {
      if (!f.used.test(i) && property_selectable(g, props[i]) && pending_fits(g, next, props[i].name)) return true;
    }
    return false;
  }
  for (std::size_t i = 0; i < props.size(); ++i) {
    if (!f.used.test(i) && props[i].name.size() >= g.value_text.size() &&
        props[i].name.compare(0, g.value_text.size(), g.value_text) == 0 && property_selectable(g, props[i])) {
      return true;
    }
  }
  return false;
}

bool begin_scalar_value(CallGrammar& g, SchemaFrame& f, const SchemaNode& h, unsigned char c) {
  const bool number_start = c == '-' || is_digit(c);
  TakenValues taken_store;
  const TakenValues* taken = number_start ? taken_numbers(f, taken_store) : nullptr;
  if (h.type != SchemaType::enumerated) {
    const bool grounded = h.grounded && grounding_on(g);
    if (c == '"') {
      if (!grounded && !has_string_constraints(h)) return true;
      // Refused at once when no string can satisfy the limits and patterns,
      // the grounding text holds none, or the only ones an element of a
      // unique array may be are taken.
      if (h.min_length >= 0 && h.max_length >= 0 && h.min_length > h.max_length) return false;
      f.value_mode = grounded ? kValueGroundedString : kValueString;
      f.witness = TextPiece{};
      begin_pattern_scans(g, f, h);
      return open_string_ok(g, f, h);
    }
    if (grounded && number_start) {
      f.value_mode = kValueGroundedNumber;
      f.witness = TextPiece{};
      const Found found = grounded_number_holds(g, f, h, taken);
      if (found == Found::none) return false;
      if (found == Found::gave_up) lift_grounding(f);
      const bool constrained = f.value_mode == kValueNumber || has_number_constraints(h);
      return !constrained || number_can_fit(h, g.value_text, taken);
    }
    if (number_start && (h.type == SchemaType::integer || h.has_minimum || h.has_maximum || h.multiple_of > 0 ||
                         !h.enum_numbers.empty() || taken != nullptr)) {
      // An element of a unique array is followed too: "0e5" after 0 can
      // only ever be 0.
      f.value_mode = kValueNumber;
      if (!h.enum_numbers.empty()) return enum_number_prefix_ok(h, g.value_text, taken);
      return number_can_fit(h, g.value_text, taken);
    }
    return true;
  }
  if (c == 't' || c == 'f' || c == 'n') return true;  // the acceptor spells the literal
  if (c == '"') {
    f.value_mode = kValueString;
    begin_pattern_scans(g, f, h);
    return enum_prefix_ok(g, h, nullptr, unique_seen(f));
  }
  f.value_mode = kValueNumber;
  return enum_number_prefix_ok(h, g.value_text, taken);
}

// Whether the bracket `c` opens a container that `h` constrains.
bool opens_frame(const SchemaNode& h, unsigned char c) {
  return (c == '[' && has_array_constraints(h)) || (c == '{' && is_object_schema(h));
}

// A constrained array or object value gets a frame of its own.
void push_value_frame(SchemaCursor& cursor, std::uint64_t depth, const SchemaNode& h, unsigned char c) {
  if (opens_frame(h, c)) push_schema_frame(cursor, depth + 1, h, c);
}

bool required_missing(const SchemaFrame& f) {
  const std::vector<SchemaNode>& props = f.node->properties;
  for (std::size_t i = 0; i < props.size(); ++i) {
    if (props[i].required && !f.used.test(i)) return true;
  }
  return false;
}

// ---- an element of a unique array that is a container still open -------

// One container the element's text leaves open, outermost first.
struct OpenLevel {
  bool object = false;
  std::vector<std::pair<std::string, std::string>> members;  // written: decoded key, canonical value
  std::vector<std::string> elements;                          // written: canonical texts
  std::string last_text;      // the last element written, as written
  std::size_t equal_run = 0;  // elements in a row written as `last_text`
  // 0: nothing is being written; 1: a key; 2: a value (after `key` in an
  // object), begun when `value_begun`.
  int pending = 0;
  std::string key;
  bool value_begun = false;
  bool separated = false;  // the last byte was a ',': something must follow
};

// Just past the string literal whose quote is at `pos`, or npos when the
// text ends inside it.
std::size_t literal_end(const std::string& t, std::size_t pos) {
  for (std::size_t i = pos + 1; i < t.size();) {
    if (t[i] == '\\') {
      i += 2;
    } else if (t[i++] == '"') {
      return i;
    }
  }
  return std::string::npos;
}

// Reads the value at `pos` of a text the acceptor took; true when it is
// whole (then `pos` is past it), false when the text ends inside it, with
// its open containers appended to `levels`.
bool scan_open_value(const std::string& t, std::size_t& pos, std::vector<OpenLevel>& levels) {
  const unsigned char c = static_cast<unsigned char>(t[pos]);
  if (c == '"') {
    pos = literal_end(t, pos);
    return pos != std::string::npos;
  }
  if (c == 't' || c == 'f' || c == 'n') {
    const std::size_t size = c == 'f' ? 5 : 4;
    if (t.size() - pos < size) return false;
    pos += size;
    return true;
  }
  if (c != '{' && c != '[') {
    while (pos < t.size() && is_number_char(static_cast<unsigned char>(t[pos]))) ++pos;
    return pos < t.size();  // a number is whole once something follows it
  }
  const std::size_t li = levels.size();
  levels.emplace_back();
  levels[li].object = c == '{';
  ++pos;
  for (;;) {
    if (pos >= t.size()) return false;
    const unsigned char d = static_cast<unsigned char>(t[pos]);
    if (d == '}' || d == ']') {
      ++pos;
      levels.pop_back();
      return true;
    }
    if (d == ',') {
      ++pos;
      levels[li].separated = true;
      continue;
    }
    levels[li].separated = false;
    std::string key;
    if (levels[li].object) {
      const std::size_t end = literal_end(t, pos);
      if (end == std::string::npos) {
        levels[li].pending = 1;
        return false;
      }
      key = decode_json_string(t, pos);
      pos = end + 1;  // past the ':'
      if (pos >= t.size()) {
        levels[li].pending = 2;
        levels[li].key = std::move(key);
        return false;
      }
    }
    const std::size_t start = pos;
    if (!scan_open_value(t, pos, levels)) {
      levels[li].pending = 2;
      levels[li].key = std::move(key);
      levels[li].value_begun = true;
      return false;
    }
    std::string canonical;
    canonical_json_text(t.substr(start, pos - start), canonical);
    if (levels[li].object) {
      levels[li].members.emplace_back(std::move(key), std::move(canonical));
    } else {
      OpenLevel& level = levels[li];
      level.elements.push_back(std::move(canonical));
      const std::string_view raw(t.data() + start, pos - start);
      level.equal_run = raw == level.last_text ? level.equal_run + 1 : 1;
      level.last_text.assign(raw);
    }
  }
}

void append_canonical(std::string& out, const JsonValue& v);

std::string canonical_of(const JsonValue& v) {
  std::string out;
  append_canonical(out, v);
  return out;
}

using ValueRefs = std::vector<const JsonValue*>;

// The search of one cursor through the open levels of the element its
// unique array frame `base` is writing, for a completion that is none of
// the values given.
struct OpenElementSearch {
  CallGrammar& g;
  SchemaCursor& cursor;
  std::size_t base;
  const std::vector<OpenLevel>& levels;
  std::deque<JsonValue> owned;  // values read here, which the refs point at

  SchemaFrame* frame_of(std::size_t level) const {
    const std::uint64_t depth = cursor.frames[base].depth + 1 + level;
    for (std::size_t i = base + 1; i < cursor.frames.size(); ++i) {
      if (cursor.frames[i].depth == depth) return &cursor.frames[i];
    }
    return nullptr;
  }

  const JsonValue* read(const std::string& canonical) {
    owned.push_back(parse_json_document(canonical));
    return &owned.back();
  }

  bool level_fresh(std::size_t j, const ValueRefs& taken);
  bool pending_fresh(std::size_t j, SchemaFrame& f, const ValueRefs& taken);
  bool object_fresh(std::size_t j, SchemaFrame& f, const ValueRefs& taken);
  bool array_fresh(std::size_t j, SchemaFrame& f, const ValueRefs& taken);
};

std::vector<std::string> canonical_texts(const ValueRefs& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const JsonValue* v : values) out.push_back(canonical_of(*v));
  return out;
}

// Whether every continuation of the number text `t` has one value, `v`: a
// zero before the exponent, or an exponent already past every double.
bool number_value_fixed(const std::string& t, double& v) {
  const std::size_t e = t.find_first_of("eE");
  if (e == std::string::npos) return false;
  const std::size_t nonzero = t.find_first_of("123456789");
  if (nonzero == std::string::npos || nonzero > e) {
    v = 0;
    return true;
  }
  if (!json_number_complete(t)) return false;
  // More exponent digits only move the value further the same way.
  const bool down = e + 1 < t.size() && t[e + 1] == '-';
  v = json_number_value(t);
  if (down ? v != 0 : !std::isinf(v)) return false;
  if (v == 0) v = 0.0;
  return true;
}

// A scalar being written at the innermost level: as an element of a unique
// array would be checked, with `taken` for the earlier elements.
bool scalar_fresh(CallGrammar& g, SchemaFrame& f, const std::vector<std::string>& taken) {
  const SchemaNode* h = f.current;
  if (h == nullptr) return true;
  const JsonAcceptor& a = g.json;
  if (a.lexer == kLexLiteral) return a.literal == nullptr || !seen_holds(&taken, a.literal);
  if (a.lexer == kLexNumber) {
    const TakenValues numbers = numbers_among(taken);
    const std::string& t = g.value_text;
    if (f.value_mode == kValueGroundedNumber) {
      const Found found = grounded_number_holds(g, f, *h, &numbers);
      if (found == Found::none) return false;
      if (found == Found::enough) return !has_number_constraints(*h) || number_can_fit(*h, t, &numbers);
      lift_grounding(f);
    }
    if (f.value_mode == kValueNumber) {
      return h->enum_numbers.empty() ? number_can_fit(*h, t, &numbers) : enum_number_prefix_ok(*h, t, &numbers);
    }
    // A free number takes endless values, unless its exponent has fixed it.
    double fixed = 0;
    return !number_value_fixed(t, fixed) || !is_taken(&numbers, fixed);
  }
  if (f.value_mode != kValueString && f.value_mode != kValueGroundedString) return true;
  // Decoded only where a search reads them.
  std::vector<std::string> strings;
  if (f.value_mode == kValueGroundedString) {
    strings = strings_going_on(taken, g.value_text);
    const Found found = grounded_string_holds(g, f, *h, strings);
    if (found != Found::gave_up) return found == Found::enough;
    lift_grounding(f);
  }
  if (!h->enum_strings.empty()) {
    std::vector<CodePointRange> next;
    const bool pending = !g.char_produced || g.escape_state != 0 || g.pending_high_surrogate != 0;
    return enum_prefix_ok(g, *h, pending && pending_code_points(g, next) ? &next : nullptr, &taken);
  }
  if (strings.empty()) strings = strings_going_on(taken, g.value_text);
  return string_completion_fresh(g, f, *h, strings);
}

bool OpenElementSearch::level_fresh(std::size_t j, const ValueRefs& taken) {
  if (taken.empty()) return true;
  SchemaFrame* f = frame_of(j);
  if (f == nullptr) return true;  // a free container
  return levels[j].object ? object_fresh(j, *f, taken) : array_fresh(j, *f, taken);
}

// The value being written at level `j` (or to be written there next).
bool OpenElementSearch::pending_fresh(std::size_t j, SchemaFrame& f, const ValueRefs& taken) {
  if (taken.empty()) return true;
  if (j + 1 < levels.size()) return level_fresh(j + 1, taken);
  const std::vector<std::string> texts = canonical_texts(taken);
  if (!levels[j].value_begun) return fresh_values(&g, f.current, texts, 1) > 0;
  return scalar_fresh(g, f, texts);
}

// The members not written yet, with their canonical values, in an order the
// values of one object share.
std::string rest_signature(std::vector<std::pair<std::string, std::string>> members) {
  std::sort(members.begin(), members.end());
  std::string out;
  for (const auto& [key, value] : members) out.append(key).append(":").append(value).push_back(',');
  return out;
}

bool OpenElementSearch::object_fresh(std::size_t j, SchemaFrame& f, const ValueRefs& taken) {
  const OpenLevel& level = levels[j];
  const SchemaNode& n = *f.node;
  const bool member_open = level.pending == 2;  // its key is `level.key`
  auto declared_unused = [&](const std::string& key) {
    for (std::size_t i = 0; i < n.properties.size(); ++i) {
      if (n.properties[i].name == key) return !f.used.test(i);
    }
    return false;
  };
  // The earlier values that can still be this one: they hold what is
  // written, and each of their other members could still be added.
  ValueRefs candidates;
  std::vector<std::string> signatures;
  std::vector<const JsonValue*> open_values;
  for (const JsonValue* v : taken) {
    if (v->kind != JsonKind::object) continue;
    std::size_t matched = 0;
    bool fits = true;
    const JsonValue* open_value = nullptr;
    std::vector<std::pair<std::string, std::string>> rest;
    for (const JsonMember& m : v->members) {
      const auto written = std::find_if(level.members.begin(), level.members.end(),
                                        [&](const auto& w) { return w.first == m.key; });
      if (written != level.members.end()) {
        fits = fits && written->second == canonical_of(m.value);
        ++matched;
      } else if (member_open && m.key == level.key) {
        open_value = &m.value;
      } else if (declared_unused(m.key)) {
        rest.emplace_back(canonical_string(m.key), canonical_of(m.value));
      } else {
        fits = false;
      }
    }
    if (!fits || matched != level.members.size() || (member_open && open_value == nullptr)) continue;
    candidates.push_back(v);
    signatures.push_back(rest_signature(std::move(rest)));
    open_values.push_back(open_value);
  }
  if (candidates.empty()) return true;

  // The members that can still be added, and the first key when one is
  // being written.
  const std::size_t limit = candidates.size() + 1;
  std::vector<std::size_t> unused;
  std::vector<ValueList> options;
  for (std::size_t i = 0; i < n.properties.size(); ++i) {
    const SchemaNode& p = n.properties[i];
    if (f.used.test(i) || admits_nothing(g, p)) continue;
    unused.push_back(i);
    options.emplace_back();
    list_values(&g, &p, limit, options.back());
    if (options.back().many) return true;  // more ways on than earlier values
  }
  auto may_come_first = [&](const SchemaNode& p) {
    if (level.pending != 1) return true;
    const std::string& k = g.value_text;
    if (!g.char_produced) {
      std::vector<CodePointRange> next;
      return !pending_code_points(g, next) || pending_fits(g, next, p.name);
    }
    return p.name.size() >= k.size() && p.name.compare(0, k.size(), k) == 0;
  };
  const bool must_add = level.pending == 1 || (level.pending == 0 && level.separated);
  std::vector<std::pair<std::string, std::string>> rest;
  std::size_t rests = 0;
  bool fresh = false;
  bool first_ok = level.pending != 1;
  auto fill = [&](auto& self, std::size_t k) -> void {
    if (fresh) return;
    if (k == unused.size()) {
      if ((must_add && rest.empty()) || !first_ok) return;
      if (++rests >= limit) {
        fresh = true;  // more completions than earlier values
        return;
      }
      const std::string signature = rest_signature(rest);
      if (!member_open) {
        fresh = std::find(signatures.begin(), signatures.end(), signature) == signatures.end();
        return;
      }
      ValueRefs open_taken;
      for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (signatures[c] == signature) open_taken.push_back(open_values[c]);
      }
      fresh = pending_fresh(j, f, open_taken);
      return;
    }
    const SchemaNode& p = n.properties[unused[k]];
    if (!p.required) self(self, k + 1);
    const bool was_ok = first_ok;
    first_ok = first_ok || may_come_first(p);
    for (const std::string& v : options[k].texts) {
      rest.emplace_back(canonical_string(p.name), v);
      self(self, k + 1);
      rest.pop_back();
    }
    first_ok = was_ok;
  };
  fill(fill, 0);
  return fresh;
}

bool OpenElementSearch::array_fresh(std::size_t j, SchemaFrame& f, const ValueRefs& taken) {
  const OpenLevel& level = levels[j];
  const SchemaNode& n = *f.node;
  const std::vector<std::string>& written = level.elements;
  // An element begun is followed as it is written; one only announced by a
  // ',' is the first of the elements still to come.
  const bool element_open = level.pending == 2 && level.value_begun;
  const bool must_add = !element_open && level.separated;
  const std::size_t at = written.size();
  ValueRefs candidates;
  std::vector<std::string> signatures;  // the elements after the open one
  for (const JsonValue* v : taken) {
    if (v->kind != JsonKind::array || v->items.size() < at + (element_open || must_add ? 1 : 0)) continue;
    bool fits = true;
    for (std::size_t i = 0; i < at && fits; ++i) fits = canonical_of(v->items[i]) == written[i];
    if (!fits) continue;
    std::string signature;
    for (std::size_t i = at + (element_open ? 1 : 0); i < v->items.size(); ++i) {
      signature.append(canonical_of(v->items[i])).push_back(',');
    }
    candidates.push_back(v);
    signatures.push_back(std::move(signature));
  }
  if (candidates.empty()) return true;
  const auto [lo, longest] = array_lengths(n);
  const std::int32_t now = static_cast<std::int32_t>(at) + (element_open ? 1 : 0);
  // After a run of equal elements as long as the grammar lets stand, the
  // array can only close.
  const std::int32_t hi = !element_open && level.equal_run > static_cast<std::size_t>(kMaxEqualRun) ? now : longest;
  const std::int32_t shortest = must_add ? std::max(lo, now + 1) : lo;
  const bool unique = n.unique_items != 0;
  // Past this many ways on, one is sure to be none of the earlier values.
  const std::size_t enough = element_open && unique ? 4096 : candidates.size() + 1;
  ValueList items;
  list_values(&g, first_items(n), enough + at + static_cast<std::size_t>(std::max(hi, 0)) + 1, items);
  if (items.many && hi > now) return true;
  std::vector<std::string> values;
  for (const std::string& v : items.texts) {
    if (!unique || std::find(written.begin(), written.end(), v) == written.end()) values.push_back(v);
  }
  std::vector<std::string> tail;
  std::size_t tails = 0;
  bool fresh = false;
  auto fill = [&](auto& self, std::int32_t length) -> void {
    if (fresh) return;
    if (length >= shortest) {
      if (++tails >= enough) {
        fresh = true;
        return;
      }
      std::string signature;
      for (const std::string& t : tail) signature.append(t).push_back(',');
      if (!element_open) {
        fresh = std::find(signatures.begin(), signatures.end(), signature) == signatures.end();
      } else {
        ValueRefs open_taken;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
          if (signatures[c] == signature) open_taken.push_back(&candidates[c]->items[at]);
        }
        if (unique) {
          for (const std::string& w : written) open_taken.push_back(read(w));
          for (const std::string& t : tail) open_taken.push_back(read(t));
        }
        fresh = pending_fresh(j, f, open_taken);
      }
      if (fresh) return;
    }
    if (length >= hi) return;
    for (const std::string& v : values) {
      // The open element counts as one more like the last written: a run
      // may then end sooner than it would, never later.
      std::vector<std::string> before = written;
      if (element_open && !written.empty()) before.push_back(written.back());
      before.insert(before.end(), tail.begin(), tail.end());
      if (unique ? std::find(tail.begin(), tail.end(), v) != tail.end() : !may_follow(before, v)) continue;
      tail.push_back(v);
      self(self, length + 1);
      tail.pop_back();
      if (fresh) return;
    }
  };
  fill(fill, now);
  return fresh;
}

// Whether each unique array of `cursor` whose element being written is a
// container still open can still get an element none of its earlier ones
// is; `c` is the byte just taken, not yet in `arguments`.
bool open_elements_fresh(CallGrammar& g, SchemaCursor& cursor, unsigned char c) {
  const std::uint64_t depth = g.json.stack.size();
  for (std::size_t i = 0; i < cursor.frames.size(); ++i) {
    const SchemaFrame& u = cursor.frames[i];
    if (u.is_object || !u.node->unique_items || u.seen.empty() || u.depth >= depth) continue;
    const std::uint64_t start = std::min<std::uint64_t>(u.element_start, g.arguments.size());
    std::string text = g.arguments.substr(start);
    text.push_back(static_cast<char>(c));
    // Only an earlier element of the same kind can be this one.
    if (std::none_of(u.seen.begin(), u.seen.end(), [&](const std::string& e) { return !e.empty() && e[0] == text[0]; })) {
      continue;
    }
    std::vector<OpenLevel> levels;
    std::size_t pos = 0;
    if (scan_open_value(text, pos, levels) || levels.empty()) continue;
    OpenElementSearch search{g, cursor, i, levels, {}};
    ValueRefs taken;
    for (const std::string& e : u.seen) taken.push_back(search.read(e));
    if (!search.level_fresh(0, taken)) return false;
  }
  return true;
}

struct CursorOutput {
  std::vector<SchemaCursor>& items;
  std::size_t size = 0;

  SchemaCursor& next_slot() {
    if (size == items.size()) items.emplace_back();
    return items[size];
  }
  // Hands the cursor over without copying; the old set is discarded anyway.
  void pass(SchemaCursor& cursor) {
    std::swap(next_slot().frames, cursor.frames);
    ++size;
  }
};

// Inlined: it is the step of every cursor at every byte.
[[gnu::always_inline]] inline void step_schema_cursor(CallGrammar& g, SchemaCursor& cursor, std::int32_t lexer,
                                                      std::int32_t structure, std::uint64_t depth, unsigned char c,
                                                      CursorOutput& out) {
  std::vector<SchemaFrame>& frames = cursor.frames;
  while (frames.size() > 1 && frames.back().depth > depth) frames.pop_back();
  if (frames.empty()) return out.pass(cursor);
  SchemaFrame& f = frames.back();
  if (f.depth != depth) return out.pass(cursor);  // inside a container without a frame of its own
  const SchemaNode& n = *f.node;
  const bool object = f.is_object != 0;

  if (object && (structure == kExpectKeyOrClose || structure == kExpectMemberEnd)) f.current = nullptr;

  if (f.value_mode == kValueKey) {
    if (accept_property_name(g, f, lexer, c)) out.pass(cursor);
    return;
  }
  if (f.value_mode != kValueNone) {
    if (!accept_scalar_value(g, f, c)) return;
    if (f.value_mode != kValueNone) return out.pass(cursor);
  }

  const bool after_element =
      !object && (c == ',' || c == ']') && (structure == kExpectElementEnd || lexer == kLexNumber);
  // Every element starts from the items schema again; only after the value
  // checks above, which need the element's own alternative.
  if (after_element) f.current = first_items(n);

  if (object && structure == kExpectKeyOrClose && lexer == kLexBetween && c == '"') {
    if (!has_selectable_property(g, f)) return;
    f.value_mode = kValueKey;
    return out.pass(cursor);
  }
  if (object && c == ',' && (lexer == kLexBetween || lexer == kLexNumber) && !has_selectable_property(g, f)) return;

  if (after_element && c == ',' && n.max_items >= 0 && f.count >= n.max_items) return;
  if (after_element && n.unique_items && f.count > 0) {
    std::string element;
    const std::uint64_t start = std::min<std::uint64_t>(f.element_start, g.arguments.size());
    if (!canonical_json_text(g.arguments.substr(start), element)) return;
    if (std::find(f.seen.begin(), f.seen.end(), element) != f.seen.end()) return;
    f.seen.push_back(std::move(element));
  }
  // Another element of a unique array must have a value left to take, as
  // many as the minimum count still needs.
  if (after_element && c == ',' && n.unique_items) {
    const std::size_t left =
        static_cast<std::size_t>(std::max<std::int64_t>(1, static_cast<std::int64_t>(n.min_items) - f.count));
    if (fresh_values(&g, first_items(n), f.seen, left) < left) return;
  }

  const bool value_start = lexer == kLexBetween && structure == kExpectValue && c != ']';
  if (!object && value_start) {
    f.count += 1;
    f.element_start = g.arguments.size();
    if (n.max_items >= 0 && f.count > n.max_items) return;
  }

  // A literal is known by its first byte.
  if (!object && value_start && (c == 't' || c == 'f' || c == 'n') &&
      seen_holds(unique_seen(f), c == 't' ? "true" : c == 'f' ? "false" : "null")) {
    return;
  }
  if (value_start) {
    const SchemaNode* h = f.current;
    if (h == nullptr) return out.pass(cursor);  // the value is free
    if (admits_nothing(g, *h)) return;
    if (h->alternatives.empty()) {
      if (!type_accepts_first_char(*h, c) || !begin_scalar_value(g, f, *h, c)) return;
      if (opens_frame(*h, c) && container_admits_nothing(g, *h, c)) return;
      push_value_frame(cursor, depth, *h, c);
      return out.pass(cursor);
    }
    if (h->alternatives.size() + out.size <= kMaxSchemaCursors) {
      for (const SchemaNode& p : h->alternatives) {
        if (admits_nothing(g, p) || !type_accepts_first_char(p, c)) continue;
        if (opens_frame(p, c) && container_admits_nothing(g, p, c)) continue;
        SchemaCursor& copy = out.next_slot();
        copy.frames = frames;  // reuses the slot's buffers
        SchemaFrame& top = copy.frames.back();
        top.current = &p;
        if (!begin_scalar_value(g, top, p, c)) continue;
        push_value_frame(copy, depth, p, c);
        ++out.size;
      }
      return;
    }
    f.current = nullptr;  // too many paths: the value is left free
    return out.pass(cursor);
  }

  if (!object && c == ']' && (lexer == kLexBetween || lexer == kLexNumber)) {
    if (n.min_items >= 0 && f.count < n.min_items) return;
    if (n.max_items >= 0 && f.count > n.max_items) return;
    return out.pass(cursor);
  }
  if (object && c == '}' && (lexer == kLexBetween || lexer == kLexNumber)) {
    if (required_missing(f)) return;
    return out.pass(cursor);
  }
  out.pass(cursor);
}

void append_canonical(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::null:
      out += "null";
      break;
    case JsonKind::boolean:
      out += v.text;
      break;
    case JsonKind::number:
      append_canonical_number(out, json_number_value(v.text));
      break;
    case JsonKind::string:
      write_json_string(out, v.text);
      break;
    case JsonKind::array:
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        append_canonical(out, v.items[i]);
      }
      out.push_back(']');
      break;
    case JsonKind::object: {
      std::vector<std::pair<std::string, std::string>> members;
      members.reserve(v.members.size());
      for (const JsonMember& m : v.members) {
        std::string key;
        write_json_string(key, m.key);
        std::string value;
        append_canonical(value, m.value);
        members.emplace_back(std::move(key), std::move(value));
      }
      std::sort(members.begin(), members.end());
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        out += members[i].first;
        out.push_back(':');
        out += members[i].second;
      }
      out.push_back('}');
      break;
    }
    default:
      break;
  }
}

}  // namespace

void push_schema_frame(SchemaCursor& cursor, std::uint64_t depth, const SchemaNode& node, unsigned char opener) {
  SchemaFrame f;
  f.depth = depth;
  f.node = &node;
  f.is_object = opener == '{' ? 1 : 0;
  f.current = f.is_object ? nullptr : first_items(node);
  cursor.frames.push_back(std::move(f));
}

bool advance_schema_cursors(CallGrammar& g, std::int32_t lexer, std::int32_t structure, std::uint64_t depth,
                            unsigned char c) {
  CursorOutput out{g.scratch.items};
  for (SchemaCursor& cursor : g.cursors) step_schema_cursor(g, cursor, lexer, structure, depth, c, out);
  // A string, literal or container element that has just closed can no
  // longer change: one equal to an earlier element of a unique array is
  // refused now, not at the byte after it.
  const JsonAcceptor& a = g.json;
  const std::uint64_t array_depth = a.stack.size();
  const bool element_closed = lexer == kLexString || lexer == kLexLiteral || ((c == ']' || c == '}') && depth > array_depth);
  if (out.size > 0 && element_closed && a.lexer == kLexBetween && a.structure == kExpectElementEnd && !a.stack.empty()) {
    std::string element;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size; ++i) {
      bool duplicate = false;
      for (const SchemaFrame& f : out.items[i].frames) {
        if (f.depth != array_depth || f.is_object || !f.node->unique_items || f.seen.empty()) continue;
        const std::uint64_t start = std::min<std::uint64_t>(f.element_start, g.arguments.size());
        std::string raw = g.arguments.substr(start);
        raw.push_back(static_cast<char>(c));
        duplicate = canonical_json_text(raw, element) &&
                    std::find(f.seen.begin(), f.seen.end(), element) != f.seen.end();
      }
      if (duplicate) continue;
      if (kept != i) std::swap(out.items[kept].frames, out.items[i].frames);
      ++kept;
    }
    out.size = kept;
  }
  // An element that is a container still open must keep a way to a value
  // no earlier element of its unique array is.
  auto open_unique_element = [&](const SchemaCursor& cursor) {
    for (const SchemaFrame& f : cursor.frames) {
      if (!f.is_object && !f.seen.empty() && f.depth < a.stack.size()) return true;
    }
    return false;
  };
  if (out.size > 0 && std::any_of(out.items.begin(), out.items.begin() + static_cast<std::ptrdiff_t>(out.size),
                                  open_unique_element)) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size; ++i) {
      if (!open_elements_fresh(g, out.items[i], c)) continue;
      if (kept != i) std::swap(out.items[kept].frames, out.items[i].frames);
      ++kept;
    }
    out.size = kept;
  }
  if (out.size == 0) return false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size; ++i) {
    bool duplicate = false;
    for (std::size_t j = 0; j < kept && !duplicate; ++j) duplicate = schema_cursors_equal(out.items[j], out.items[i]);
    if (duplicate) continue;
    if (kept != i) std::swap(out.items[kept].frames, out.items[i].frames);
    ++kept;
  }
  std::swap(g.cursors, g.scratch.items);
  g.cursors.resize(kept);
  return true;
}

namespace {

bool object_form_admits(const CallGrammar& g, const SchemaNode& n) {
  for (const SchemaNode& p : n.properties) {
    if (p.required && admits_nothing(g, p)) return false;
  }
  return true;
}

bool array_form_admits(const CallGrammar& g, const SchemaNode& n) {
  const auto [lo, hi] = array_lengths(n);
  const SchemaNode* items = first_items(n);
  if (lo == 0 || items == nullptr) return true;
  if (admits_nothing(g, *items)) return false;
  const std::size_t want = static_cast<std::size_t>(lo);
  return !n.unique_items || fresh_values(&g, items, {}, want) >= want;
}

// Whether the node holds a grounded value anywhere.
bool holds_grounded(const SchemaNode& n) {
  if (n.grounded) return true;
  for (const auto* children : {&n.properties, &n.items, &n.alternatives}) {
    for (const SchemaNode& c : *children) {
      if (holds_grounded(c)) return true;
    }
  }
  return false;
}

}  // namespace

bool grounding_admits_nothing(const CallGrammar& g, const SchemaNode& n, int form) {
  if (g.grounding == nullptr) return false;
  // Nodes are at least four-byte aligned: the form fits below the address.
  const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(&n) | static_cast<std::uintptr_t>(form);
  auto& known = g.grounding->admits;
  if (auto found = known.find(key); found != known.end()) return !found->second;
  bool admits = true;
  if (form == 1 || (form == 0 && n.alternatives.empty() && n.type == SchemaType::object)) {
    admits = object_form_admits(g, n);
  } else if (form == 2 || (form == 0 && n.alternatives.empty() && n.type == SchemaType::array)) {
    admits = array_form_admits(g, n);
  } else if (!n.alternatives.empty()) {
    admits = std::any_of(n.alternatives.begin(), n.alternatives.end(),
                         [&g](const SchemaNode& a) { return !admits_nothing(g, a); });
  } else if (!grounding_on(g)) {
    // A grounded value alone, with no text to ground it, is free.
  } else if (n.grounded && n.type == SchemaType::string) {
    const GroundedPiece first = first_grounded_piece(g, n);
    admits = first.gave_up || first.found;
  } else if (n.grounded && (n.type == SchemaType::number || n.type == SchemaType::integer)) {
    ValueList values;
    grounded_number_values(g, n, nullptr, 1, values);
    admits = values.many || !values.texts.empty();
  }
  known.emplace(key, admits);
  return !admits;
}

namespace {

// Patterns one at a time cannot tell whether a string can go on beside
// another pattern or a minimum length: such a node reads them together.
// Enum values are checked whole instead.
void attach_pattern_set(SchemaNode& n) {
  const bool together = n.patterns.size() > 1 || (!n.patterns.empty() && n.min_length > 0);
  n.pattern_set = together && n.enum_strings.empty() ? make_pattern_set(n.patterns) : nullptr;
}

}  // namespace

void mark_unsatisfiable_nodes(SchemaNode& n) {
  attach_pattern_set(n);
  for (SchemaNode& c : n.properties) {
    mark_unsatisfiable_nodes(c);
    // A key that is not well-formed UTF-8 can never be written.
    if (!is_well_formed_utf8(c.name)) c.unsatisfiable = c.grounding_decides = 1;
  }
  for (SchemaNode& c : n.items) mark_unsatisfiable_nodes(c);
  for (SchemaNode& c : n.alternatives) mark_unsatisfiable_nodes(c);
  // The object and the array the node admits, as the cursors apply them:
  // '{' takes the properties whatever the type, '[' the items.
  std::uint8_t marks = 0;
  if (is_object_schema(n)) {
    for (const SchemaNode& p : n.properties) {
      if (!p.required) continue;
      if (p.unsatisfiable) marks |= kObjectAdmitsNothing;
      if (p.grounding_decides) marks |= kObjectGroundingDecides;
    }
  }
  if (has_array_constraints(n)) {
    const auto [lo, hi] = array_lengths(n);
    const SchemaNode* items = first_items(n);
    const std::size_t want = static_cast<std::size_t>(lo);
    if (lo > hi || (lo > 0 && items != nullptr && items->unsatisfiable) ||
        (n.unique_items && lo > 0 && fresh_values(nullptr, items, {}, want) < want)) {
      marks |= kArrayAdmitsNothing;
    }
    // Enough distinct grounded values is for the text to say.
    if (lo > 0 && items != nullptr && (items->grounding_decides || (n.unique_items && lo > 1 && holds_grounded(*items)))) {
      marks |= kArrayGroundingDecides;
    }
  }
  if (marks & kObjectAdmitsNothing) marks |= kObjectGroundingDecides;
  if (marks & kArrayAdmitsNothing) marks |= kArrayGroundingDecides;
  n.container_marks = marks;

  bool none = false;
  bool decides = false;
  if (!n.alternatives.empty()) {
    none = std::all_of(n.alternatives.begin(), n.alternatives.end(), [](const SchemaNode& a) { return a.unsatisfiable != 0; });
    decides = std::all_of(n.alternatives.begin(), n.alternatives.end(),
                          [](const SchemaNode& a) { return a.grounding_decides != 0; });
  } else if (n.type == SchemaType::enumerated) {
    bool any = n.allow_true || n.allow_false || n.allow_null;
    for (const std::string& e : n.enum_strings) any = any || !enum_checks_fit(n) || enum_value_fits(n, e);
    for (const std::string& e : n.enum_numbers) any = any || (e.size() <= kMaxNumberBytes && json_number_complete(e));
    none = !any;
  } else if (n.type == SchemaType::number || n.type == SchemaType::integer) {
    const double inf = std::numeric_limits<double>::infinity();
    none = !range_admits(n, -inf, false, inf, false, n.type == SchemaType::integer);
    decides = n.grounded != 0;
  } else if (n.type == SchemaType::string) {
    if (n.min_length >= 0 && n.max_length >= 0 && n.min_length > n.max_length) none = true;
    PatternScratch scratch;
    std::vector<PatternScan> scans(n.patterns.size());
    for (std::size_t p = 0; p < scans.size(); ++p) begin_pattern_scan(*n.patterns[p], scans[p], scratch);
    none = none || !scans_live(n, scans, 0);
    // A grounded string is a piece of the text; the empty one always is.
    decides = n.grounded && !string_may_end(n, scans, 0);
  } else if (n.type == SchemaType::object) {
    none = (marks & kObjectAdmitsNothing) != 0;
    decides = (marks & kObjectGroundingDecides) != 0;
  } else if (n.type == SchemaType::array) {
    none = (marks & kArrayAdmitsNothing) != 0;
    decides = (marks & kArrayGroundingDecides) != 0;
  }
  n.unsatisfiable = none ? 1 : 0;
  n.grounding_decides = none || decides ? 1 : 0;
}

namespace {

// The bytes a value of `node` may begin with, as type_accepts_first_char
// tells them, but that an enum number begins with its own first byte.
// Asked at every value the repeat search passes: set by type, not byte by
// byte.
void set_first_bytes(const SchemaNode& node, std::bitset<256>& bytes) {
  switch (node.type) {
    case SchemaType::number:
    case SchemaType::integer:
      bytes.set('-');
      for (unsigned char c = '0'; c <= '9'; ++c) bytes.set(c);
      return;
    case SchemaType::boolean:
      bytes.set('t');
      bytes.set('f');
      return;
    case SchemaType::string:
      bytes.set('"');
      return;
    case SchemaType::array:
      bytes.set('[');
      return;
    case SchemaType::object:
      bytes.set('{');
      return;
    case SchemaType::null:
      bytes.set('n');
      return;
    case SchemaType::enumerated:
      if (!node.enum_strings.empty()) bytes.set('"');
      for (const std::string& e : node.enum_numbers) {
        if (!e.empty() && (e[0] == '-' || is_digit(static_cast<unsigned char>(e[0])))) {
          bytes.set(static_cast<unsigned char>(e[0]));
        }
      }
      if (node.allow_true) bytes.set('t');
      if (node.allow_false) bytes.set('f');
      if (node.allow_null) bytes.set('n');
      return;
    default:
      for (unsigned char c : std::string_view("\"-0123456789tfn[{")) bytes.set(c);
      return;
  }
}

}  // namespace

bool cursors_may_take(const CallGrammar& g, std::bitset<256>& bytes) {
  bytes.reset();
  if (!g.chosen->has_parameters || g.cursors.empty() || g.escape_state != 0 || g.pending_high_surrogate != 0) {
    return false;
  }
  const JsonAcceptor& a = g.json;
  const std::uint64_t depth = a.stack.size();
  const std::string& t = g.value_text;
  // The byte after the text so far in each of `texts` that goes on from it;
  // `whole` where one is the text itself.
  auto next_of = [&](const std::string& text, unsigned char whole) {
    if (text.size() < t.size() || text.compare(0, t.size(), t) != 0) return;
    bytes.set(text.size() == t.size() ? whole : static_cast<unsigned char>(text[t.size()]));
  };
  for (const SchemaCursor& cursor : g.cursors) {
    if (cursor.frames.empty()) return false;
    const SchemaFrame& f = cursor.frames.back();
    if (f.depth != depth) return false;
    const SchemaNode* h = f.current;
    if (f.value_mode == kValueKey && a.lexer == kLexString) {
      bytes.set('\\');  // an escape can spell any name
      const std::vector<SchemaNode>& props = f.node->properties;
      for (std::size_t i = 0; i < props.size(); ++i) {
        if (!f.used.test(i) && property_selectable(g, props[i])) next_of(props[i].name, '"');
      }
    } else if (f.value_mode == kValueNumber && a.lexer == kLexNumber && h != nullptr && !h->enum_numbers.empty()) {
      for (const std::string& e : h->enum_numbers) {
        if (e == t) {
          for (unsigned char end : {',', '}', ']'}) bytes.set(end);
        } else {
          next_of(e, 0);
        }
      }
    } else if (f.value_mode == kValueString && a.lexer == kLexString && h != nullptr && !h->enum_strings.empty()) {
      bytes.set('\\');
      for (const std::string& e : h->enum_strings) next_of(e, '"');
    } else if (f.value_mode == kValueNone && a.lexer == kLexBetween && a.structure == kExpectValue && h != nullptr) {
      // Past kMaxSchemaCursors paths a value is left free.
      if (!h->alternatives.empty() && (g.cursors.size() > 1 || h->alternatives.size() > kMaxSchemaCursors)) {
        return false;
      }
      bytes.set(']');
      if (h->alternatives.empty()) {
        set_first_bytes(*h, bytes);
      } else {
        for (const SchemaNode& p : h->alternatives) set_first_bytes(p, bytes);
      }
    } else {
      return false;
    }
  }
  return true;
}

bool schema_cursors_equal(const SchemaCursor& a, const SchemaCursor& b) {
  if (a.frames.size() != b.frames.size()) return false;
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    const SchemaFrame& x = a.frames[i];
    const SchemaFrame& y = b.frames[i];
    if (x.depth != y.depth || x.node != y.node || x.current != y.current || x.count != y.count ||
        x.value_mode != y.value_mode || x.element_start != y.element_start || x.is_object != y.is_object ||
        x.used != y.used || x.seen != y.seen) {
      return false;
    }
  }
  return true;
}

bool type_accepts_first_char(const SchemaNode& node, unsigned char c) {
  switch (node.type) {
    case SchemaType::number:
    case SchemaType::integer:
      return c == '-' || is_digit(c);
    case SchemaType::boolean:
      return c == 't' || c == 'f';
    case SchemaType::string:
      return c == '"';
    case SchemaType::array:
      return c == '[';
    case SchemaType::object:
      return c == '{';
    case SchemaType::null:
      return c == 'n';
    case SchemaType::enumerated:
      return (c == '"' && !node.enum_strings.empty()) ||
             ((c == '-' || is_digit(c)) && !node.enum_numbers.empty()) || (c == 't' && node.allow_true) ||
             (c == 'f' && node.allow_false) || (c == 'n' && node.allow_null);
    default:
      return true;
  }
}

bool has_array_constraints(const SchemaNode& node) {
  return node.type == SchemaType::array || !node.items.empty() || node.min_items >= 0 || node.max_items >= 0 ||
         node.unique_items;
}

bool has_unused_property(const SchemaFrame& frame) {
  const std::size_t count = frame.node->properties.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!frame.used.test(i)) return true;
  }
  return false;
}

bool is_prefix_of_any(const std::string& text, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    if (t.size() >= text.size() && t.compare(0, text.size(), text) == 0) return true;
  }
  return false;
}

double json_number_value(const std::string& text) { return read_c_double(text); }

bool is_multiple_of(double v, double m) {
  const double q = v / m;
  return std::fabs(q - std::round(q)) <= 1e-9;
}

bool canonical_json_text(const std::string& text, std::string& out) {
  JsonParser parser{text};
  const JsonValue v = parse_json_value(parser);
  if (v.kind == JsonKind::invalid || parser.pos != text.size()) return false;
  out.clear();
  append_canonical(out, v);
  return true;
}

}  // namespace tarvex
