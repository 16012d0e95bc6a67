// The fitting of numbers: whether a number written so far can still become
// a value a node admits, and the counting of values in a range.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "schema/json_text.h"
#include "schema/schema_cursor_internal.h"

namespace tarvex {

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
                        const TakenValues* taken, std::size_t limit, TakenValues* values) {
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
  // A step below 1 rounds several multiples to one integer, met in a row:
  // it is one value.
  double last_integer = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i <= 4097 + spare && n < limit; ++i) {
    const double product = (k0 + static_cast<double>(i)) * m;
    if (product > b + near) break;
    double v = product;
    if (std::fabs(v - b) <= near) {
      v = b;
    } else if (std::fabs(v - a) <= near) {
      v = a;
    }
    if (integers) {
      v = std::round(v);
      if (v == last_integer) continue;
      last_integer = v;
    }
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
                  const TakenValues* taken) {
  return range_count(h, a, a_open, b, b_open, integers, taken, 1) > 0;
}

namespace {

// std::pow(10, p), read from a table those same calls filled: a digit asks
// for a few dozen of them.
double power_of_ten(int p) {
  constexpr int kSpan = 400;
  static const std::array<double, 2 * kSpan + 1> table = [] {
    std::array<double, 2 * kSpan + 1> t{};
    for (int k = -kSpan; k <= kSpan; ++k) t[static_cast<std::size_t>(k + kSpan)] = std::pow(10.0, k);
    return t;
  }();
  if (p < -kSpan || p > kSpan) return std::pow(10.0, p);
  return table[static_cast<std::size_t>(p + kSpan)];
}

// d x 10^p, by a multiplication or a division with a power of ten, so that an
// integer d and a small p give the correctly rounded decimal value.
double scaled_by_ten(double d, int p) {
  if (p >= 0 || p < -308) return d * power_of_ten(p);  // 10^-p past 308 would overflow
  return d / power_of_ten(-p);
}

// The first k in [lo, hi] at which `holds`, a test that once true stays
// true as k grows, is true; hi + 1 when it never is. By halving, from a
// first guess: near it the run's edge is found in a few tests.
template <class Test>
int first_where(int lo, int hi, int guess, Test holds) {
  guess = std::clamp(guess, lo, hi);
  int below = lo - 1;  // holds() is false here (or out of range)
  int above = hi + 1;  // and true here
  int step = 1;
  if (holds(guess)) {
    above = guess;
    while (above - step >= lo && holds(above - step)) above -= step, step *= 2;
    below = std::max(lo - 1, above - step);
  } else {
    below = guess;
    while (below + step <= hi && !holds(below + step)) below += step, step *= 2;
    above = std::min(hi + 1, below + step);
  }
  while (above - below > 1) {
    const int mid = below + (above - below) / 2;
    if (holds(mid)) {
      above = mid;
    } else {
      below = mid;
    }
  }
  return above;
}

// Whether a value lies below the node's minimum or above its maximum, as
// range_count clamps a single value: each test holds on one side only, so
// along values that only grow (or only fall) its answers form one run.
bool under_minimum(const SchemaNode& h, double v) {
  return h.has_minimum && (v < h.minimum || (v == h.minimum && h.exclusive_minimum));
}
bool over_maximum(const SchemaNode& h, double v) {
  return h.has_maximum && (v > h.maximum || (v == h.maximum && h.exclusive_maximum));
}

// A guess at the exponent k where d x 10^(k - shift) meets the bound b.
int exponent_guess(double d, double b, int shift) {
  const double q = std::log10(std::fabs(b) / d);
  return std::isfinite(q) ? shift + static_cast<int>(std::clamp(std::round(q), -1000.0, 1000.0)) : 0;
}

// Narrows [from, to] (at first every exponent of a double) to those neither
// `under` the minimum nor `over` the maximum, for values that only grow with
// the exponent (`rises`) or only fall; the guesses are where each bound is
// met.
template <class Under, class Over>
void exponents_within(const SchemaNode& h, bool rises, int guess_low, int guess_high, Under under, Over over, int& from,
                      int& to) {
  auto not_under = [&](int e) { return !under(e); };
  auto not_over = [&](int e) { return !over(e); };
  if (rises) {
    if (h.has_minimum) from = first_where(-330, 310, guess_low, not_under);
    if (h.has_maximum) to = first_where(-330, 310, guess_high, over) - 1;
  } else {
    if (h.has_maximum) from = first_where(-330, 310, guess_high, not_over);
    if (h.has_minimum) to = first_where(-330, 310, guess_low, under) - 1;
  }
}

}  // namespace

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
bool enum_number_prefix_ok(const SchemaNode& h, const std::string& t, const TakenValues* taken) {
  for (const std::string& e : h.enum_numbers) {
    if (e.size() >= t.size() && e.size() <= kMaxNumberBytes && e.compare(0, t.size(), t) == 0 &&
        json_number_complete(e) && (taken == nullptr || !is_taken(taken, json_number_value(e)))) {
      return true;
    }
  }
  return false;
}

namespace {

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

}  // namespace

// Whether some completion of the number text written so far (at most
// kMaxNumberBytes long, no fraction or exponent for an integer) gives a
// value within the node's bounds and step. The text is a prefix the JSON
// acceptor took.
bool number_can_fit(const SchemaNode& h, const std::string& t, const TakenValues* taken) {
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
    auto value_at = [&](long long e) {
      const long long p = e - fraction;
      // One rounding of exact operands is the correctly rounded value.
      return mantissa < 9007199254740992.0 && p >= -22 && p <= 22
                 ? sign * scaled_by_ten(mantissa, static_cast<int>(p))
                 : json_number_value(mantissa_text + "e" + std::to_string(e));
    };
    auto try_exponent = [&](long long e) {
      if (e > 310 || e < -330) return false;  // beyond every double
      const double v = value_at(e);
      return range_admits(h, v == 0 ? 0.0 : v, false, v == 0 ? 0.0 : v, false, false, taken);
    };
    // The value only grows with the exponent (or only falls, for a
    // negative mantissa): the exponents within the bounds are one run, and
    // only those are tried.
    int from = -330;
    int to = 310;
    if (mantissa == 0) {
      // 0 whatever the exponent: one test answers for all of them.
      if (!range_admits(h, 0.0, false, 0.0, false, false, taken)) return false;
    } else {
      const bool rises = !negative;
      const int guess_low = exponent_guess(mantissa, h.minimum, fraction);
      const int guess_high = exponent_guess(mantissa, h.maximum, fraction);
      auto under = [&](int e) { return under_minimum(h, value_at(e)); };
      auto over = [&](int e) { return over_maximum(h, value_at(e)); };
      exponents_within(h, rises, guess_low, guess_high, under, over, from, to);
    }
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
        // The exponents sgn x [lo, hi] that lie in the run.
        const long long a = std::max<long long>(sgn > 0 ? lo : -hi, from);
        const long long b = std::min<long long>(sgn > 0 ? hi : -lo, to);
        for (long long e = a; e <= b; ++e) {
          if (try_exponent(e)) return true;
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

  // With four bytes left an exponent can still follow, so the values are
  // every magnitude whose leading digits are the significant digits so far.
  // The significant digits as an integer D of n digits: the values are
  // [D, D + 1) x 10^(e - n). Dividing by an exact power of ten keeps a bound
  // such as 1.75 exact, where summing digit fractions would round it up.
  double d_sig = 0;
  for (std::size_t k = first; k < digits.size(); ++k) d_sig = d_sig * 10 + (digits[k] - '0');
  const int n_sig = static_cast<int>(digits.size() - first);
  // D and D + 1 the same double: every range is empty.
  if (!all_zero && d_sig + 1 == d_sig) return false;
  auto lo_of = [&](int e) { return all_zero ? 0.0 : scaled_by_ten(d_sig, e - n_sig); };
  auto hi_of = [&](int e) { return all_zero ? power_of_ten(e) : scaled_by_ten(d_sig + 1, e - n_sig); };
  // Both ends only grow with e. A range wholly under the minimum or over the
  // maximum admits nothing, and those lie at the ends of [-330, 310]: only
  // the run between them is tried, widest first. The signed range is
  // [lo, hi), or (-hi, -lo] for a negative number.
  auto under = [&](int e) {
    return negative ? under_minimum(h, -lo_of(e)) : h.has_minimum && hi_of(e) <= h.minimum;
  };
  auto over = [&](int e) { return negative ? h.has_maximum && -hi_of(e) >= h.maximum : over_maximum(h, lo_of(e)); };
  const double d_guess = all_zero ? 1.0 : d_sig;
  const int guess_low = exponent_guess(d_guess, h.minimum, n_sig);
  const int guess_high = exponent_guess(d_guess, h.maximum, n_sig);
  int from = -330;
  int to = 310;
  exponents_within(h, !negative, guess_low, guess_high, under, over, from, to);
  for (int e = to; e >= from; --e) {
    const double hi = hi_of(e);
    if (std::isfinite(hi) && admits(lo_of(e), hi, true)) return true;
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

// When a constrained number has ended (the byte after it).
bool number_final_ok(const CallGrammar& g, const SchemaNode& h) {
  if (!h.enum_numbers.empty()) {
    return std::find(h.enum_numbers.begin(), h.enum_numbers.end(), g.value_text) != h.enum_numbers.end();
  }
  const double v = json_number_value(g.value_text);
  if (under_minimum(h, v) || over_maximum(h, v)) return false;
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

double json_number_value(const std::string& text) { return read_c_double(text); }

bool is_multiple_of(double v, double m) {
  const double q = v / m;
  return std::fabs(q - std::round(q)) <= 1e-9;
}

}  // namespace tarvex
