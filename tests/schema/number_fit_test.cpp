// The fitting of numbers: whether a number text written so far can still
// become a value the node admits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "schema/schema_cursor_internal.h"

namespace tarvex {
namespace {

// ---- the rule as it was: every exponent from -330 walked -------------------

double pow_scaled(double d, int p) {
  if (p >= 0 || p < -308) return d * std::pow(10.0, p);
  return d / std::pow(10.0, -p);
}

// Every completion of at most `room` more bytes, one by one.
bool completion_within(const SchemaNode& h, const std::string& t, std::size_t room, const TakenValues* taken) {
  static const char kChars[] = "0123456789.eE+-";
  std::vector<std::string> level{t};
  for (std::size_t len = 0; len <= room && len <= 3; ++len) {
    std::vector<std::string> next;
    for (const std::string& s : level) {
      const bool shape = h.type != SchemaType::integer || s.find_first_of(".eE+", 1) == std::string::npos;
      if (shape && json_number_complete(s)) {
        const double v = json_number_value(s);
        if (range_admits(h, v, false, v, false, false, taken)) return true;
      }
      for (const char* c = kChars; *c != 0; ++c) next.push_back(s + *c);
    }
    level = std::move(next);
  }
  return false;
}

bool walked_number_can_fit(const SchemaNode& h, const std::string& t, const TakenValues* taken) {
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
                           ? sign * pow_scaled(mantissa, static_cast<int>(p))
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
  if (room <= 3) return completion_within(h, t, room, taken);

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
      const double lo = pow_scaled(v, -frac_digits);
      return admits(lo, point ? pow_scaled(v + 1, -frac_digits) : lo + 1.0, point || room > 0);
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
    const double lo = all_zero ? 0 : pow_scaled(d_sig, e - n_sig);
    const double hi = all_zero ? std::pow(10.0, e) : pow_scaled(d_sig + 1, e - n_sig);
    if (std::isfinite(hi) && admits(lo, hi, true)) return true;
  }
  return false;
}

// ---- agreement -------------------------------------------------------------

// A prefix of a JSON number, as the acceptor takes them byte by byte.
std::string number_prefix(std::mt19937_64& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  std::string s;
  if (pick(3) == 0) s += '-';
  if (pick(4) == 0) {
    s += '0';
  } else {
    s += static_cast<char>('1' + pick(9));
    for (int n = pick(pick(2) ? 4 : 18); n > 0; --n) s += static_cast<char>('0' + pick(10));
  }
  if (pick(2)) {
    s += '.';
    for (int n = pick(pick(2) ? 4 : 16); n > 0; --n) s += static_cast<char>(pick(3) ? '0' + pick(10) : '0');
  }
  if (pick(3) == 0) {
    if (s.back() == '.') s += '5';
    s += pick(2) ? 'e' : 'E';
    if (pick(2)) s += pick(2) ? '-' : '+';
    for (int n = pick(4); n > 0; --n) s += static_cast<char>('0' + pick(10));
  }
  return s.substr(0, 1 + static_cast<std::size_t>(pick(static_cast<int>(std::min<std::size_t>(s.size(), 21)))));
}

// Bounds hosts write and the compiler infers, and ones at the edges of the
// doubles: every verdict must be the walked rule's.
TEST(NumberFit, AgreesWithTheRuleThatWalkedEveryExponent) {
  const double inf = std::numeric_limits<double>::infinity();
  const double kBounds[] = {0,      1,       5,       100,     1.75,   0.001, 1e-300, 1e300, 2.5e-310, -1,
                            -100,   -1e-5,   123456789012345678.0, 1e22,  1e23,  -2.5,  9.5,   inf,   -inf,
                            std::numeric_limits<double>::max(), 4.9e-324, 7e15};
  const double kSteps[] = {0, 0, 0, 0.5, 7, 0.1, 3e-5, 1e20};
  const std::vector<std::vector<double>> kTaken = {{}, {1}, {0, 5}, {1e300, -2.5}};
  std::mt19937_64 rng(51);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const int nodes = 400;
  const int prefixes = 40;
  int disagreements = 0;
  int admitted = 0;
  for (int i = 0; i < nodes; ++i) {
    SchemaNode h;
    h.type = pick(3) == 0 ? SchemaType::integer : SchemaType::number;
    const int bounds = pick(4);  // none, a minimum, a maximum, both
    if (bounds & 1) {
      h.has_minimum = 1;
      h.minimum = kBounds[pick(static_cast<int>(std::size(kBounds)))];
      h.exclusive_minimum = pick(4) == 0;
    }
    if (bounds & 2) {
      h.has_maximum = 1;
      h.maximum = kBounds[pick(static_cast<int>(std::size(kBounds)))];
      h.exclusive_maximum = pick(4) == 0;
    }
    if (i % 50 == 0) {  // the inferred ranges
      h.has_minimum = h.has_maximum = 1;
      h.exclusive_minimum = h.exclusive_maximum = 0;
      h.minimum = i % 100 == 0 ? 1 : 0;
      h.maximum = i % 100 == 0 ? 5 : 100;
    }
    h.multiple_of = kSteps[pick(static_cast<int>(std::size(kSteps)))];
    const std::vector<double>& taken = kTaken[pick(static_cast<int>(kTaken.size()))];
    for (int k = 0; k < prefixes; ++k) {
      const std::string t = number_prefix(rng);
      // Now and then a bound right at a value the prefix can still become,
      // where the exclusive flags decide.
      SchemaNode at = h;
      if (pick(3) == 0) {
        static const char* const kEnds[] = {"", "5", "0", "e5", "e-5", ".5", "9e300"};
        const std::string end = t + kEnds[pick(7)];
        if (json_number_complete(end)) {
          double& bound = pick(2) ? at.minimum : at.maximum;
          (&bound == &at.minimum ? at.has_minimum : at.has_maximum) = 1;
          bound = json_number_value(end);
        }
      }
      const bool expected = walked_number_can_fit(at, t, &taken);
      admitted += expected ? 1 : 0;
      if (number_can_fit(at, t, &taken) != expected && ++disagreements <= 20) {
        ADD_FAILURE() << t << " min " << (at.has_minimum ? std::to_string(at.minimum) : "-") << " max "
                      << (at.has_maximum ? std::to_string(at.maximum) : "-") << " step " << at.multiple_of
                      << " taken " << taken.size() << ": expected " << expected;
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
  // Both verdicts are met often, or the agreement would prove little.
  EXPECT_GT(admitted, nodes * prefixes / 5);
  EXPECT_LT(admitted, nodes * prefixes * 4 / 5);
}

}  // namespace
}  // namespace tarvex
