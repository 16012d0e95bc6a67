/*
 * Finds the dates a user's text names and writes them into the date arguments of generated calls,
 * keeping each argument's time of day. resolve_dates tokenizes the text and collects ISO dates,
 * numeric and month-and-day dates, weekdays and today/tomorrow. It lends years across joined
 * ranges, lets a nearby explicit date replace a relative word, and turns each mention into a day
 * number counted from `today`. resolve_relative_date_args matches those day numbers to string
 * arguments shaped like YYYY-MM-DD whose key mentions a date or time. days_from_civil and
 * civil_from_days convert between calendar dates and day numbers, and their round trip is the
 * validity check.
 */
#include "grounding/dates.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "grounding/checks.h"
#include "grounding/text_utils.h"

namespace tarvex {

namespace {

// Looked up with lowered words; index plus one is the month number.
constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};
// Index 0 is Monday, the same numbering the weekday arithmetic in resolve_dates uses.
constexpr std::array<std::string_view, 7> kWeekdays = {"monday", "tuesday",  "wednesday", "thursday",
                                                       "friday", "saturday", "sunday"};

// Rounds toward negative infinity for positive `b`: floor_div(-1, 400) is -((1 + 399) / 400) = -1,
// where plain division gives 0, so years before 0 land in the right 400-year era.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

bool is_digit(char c) { return is_ascii_digit(static_cast<unsigned char>(c)); }

// No sign or overflow check; callers pass at most four digits.
std::int32_t number_of(std::string_view digits) {
  std::int32_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// Exact match only, so `word` must already be lowered; -1 when absent.
template <std::size_t N>
std::int32_t index_in(const std::array<std::string_view, N>& table, std::string_view word) {
  const auto it = std::find(table.begin(), table.end(), word);
  return it == table.end() ? -1 : static_cast<std::int32_t>(it - table.begin());
}

bool four_digits(std::string_view t) { return t.size() == 4 && is_all_digits(t); }

using Tokens = std::vector<WordToken>;

// The year written right after token `w` ("5th 2023", "9th of 2023"), with
// `w` moved onto it; 0 when there is none.
std::int32_t year_after(const Tokens& tokens, const std::vector<std::string>& low, std::size_t& w) {
  // `low` must run parallel to `tokens`. For "5th of 2023" with `w` on "5th", `y` steps past "of"
  // to "2023", `w` moves there and 2023 is returned.
  std::size_t y = w + 1;
  if (y + 1 < tokens.size() && low[y] == "of") ++y;
  if (y >= tokens.size() || !four_digits(tokens[y].text)) return 0;
  w = y;
  return number_of(tokens[y].text);
}

// A year just before the date's first token with only blanks between
// ("2023 April 4th"); 0 otherwise, so "it's 2023, and April 4th" keeps none.
std::int32_t year_before(std::string_view text, const Tokens& tokens, std::size_t first) {
  if (first == 0 || !four_digits(tokens[first - 1].text)) return 0;
  // The gap is the raw bytes between the two tokens, so a comma or period between them fails the
  // blank-only test.
  const std::string_view gap = text.substr(tokens[first - 1].end, tokens[first].begin - tokens[first - 1].end);
  if (gap.find_first_not_of(" \t") != std::string_view::npos) return 0;
  return number_of(tokens[first - 1].text);
}

// "2023.10.2" (year, month, day) or "10/2/2023" (month, day, year) from token
// i: three digit tokens with the one separator alone between them, not a
// piece of a longer run such as a version or an address.
bool numeric_date(std::string_view text, const Tokens& tokens, std::size_t i, DateMention& m) {
  if (i + 2 >= tokens.size()) return false;
  const WordToken& a = tokens[i];
  const WordToken& b = tokens[i + 1];
  const WordToken& c = tokens[i + 2];
  if (!is_all_digits(a.text) || !is_all_digits(b.text) || !is_all_digits(c.text)) return false;
  // Each separator must be exactly one byte wide, so "10 / 2 / 2023" is not a date.
  if (b.begin != a.end + 1 || c.begin != b.end + 1) return false;
  const char sep = text[a.end];
  if ((sep != '.' && sep != '/') || text[b.end] != sep) return false;
  // Rejects a run with a separator and letter or digit just before it, as in "v/10/2/2023".
  if (a.begin >= 2 && text[a.begin - 1] == sep && is_ascii_alnum(static_cast<unsigned char>(text[a.begin - 2])))
    return false;
  // Rejects a run that continues with the separator and a digit, as in "2023.10.2.5".
  if (c.end + 1 < text.size() && text[c.end] == sep && is_digit(text[c.end + 1])) return false;
  const auto field = [](const WordToken& t) { return t.text.size() <= 2; };
  // The separator fixes the field order: "2023.10.2" gives year 2023, month 10, day 2, while
  // "2.10.2023" matches neither form. Field ranges are not checked here; invalid dates drop out at
  // resolution. `m.kind` is left for the caller to set.
  if (sep == '.' && four_digits(a.text) && field(b) && field(c)) {
    m.year = number_of(a.text);
    m.month = number_of(b.text);
    m.day = number_of(c.text);
    return true;
  }
  if (sep == '/' && field(a) && field(b) && four_digits(c.text)) {
    m.month = number_of(a.text);
    m.day = number_of(b.text);
    m.year = number_of(c.text);
    return true;
  }
  return false;
}

// Two month-and-day dates written as one range or pair: nothing or one of
// to, through, until, till, and between them, and no sentence end.
bool joined_dates(std::string_view text, const Tokens& tokens, const std::vector<std::string>& low,
                  std::size_t end, std::size_t first) {
  // `end` is the earlier date's last token and `first` the later one's first. For "April 4th to
  // April 9th", "4th" is token 1 and the second "April" is token 3, so the gap of 2 lets exactly
  // one connecting word, "to", through.
  if (first <= end || first - end > 2) return false;
  if (first - end == 2) {
    const std::string& w = low[end + 1];
    if (w != "to" && w != "through" && w != "until" && w != "till" && w != "and") return false;
  }
  // The punctuation test reads raw text, so "April 4th. April 9th" stays two separate dates.
  return text.substr(tokens[end].end, tokens[first].begin - tokens[end].end).find_first_of(".!?;") ==
         std::string_view::npos;
}

// Shape only: YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS; ranges are not checked.
bool is_date_argument(std::string_view v) {
  if (v.size() != 10 && v.size() != 16 && v.size() != 19) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char want = 'd';
    if (i == 4 || i == 7) want = '-';
    if (i == 10) want = 'T';
    if (i == 13 || i == 16) want = ':';
    if (want == 'd' ? !is_digit(v[i]) : v[i] != want) return false;
  }
  return true;
}

}  // namespace

// Counts from a year that starts in March, so a leap day is the last day of its year; an era of
// 400 years is 146097 days. For 1970-01-01: y2 = 1969, era 4, yoe 369, doy 306, doe 135080, and
// 146097 * 4 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  const std::int64_t y2 = m <= 2 ? y - 1 : y;
  const std::int64_t era = floor_div(y2, 400);
  const std::int64_t yoe = y2 - 400 * era;
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return 146097 * era + doe - 719468;
}

// Inverse of days_from_civil: the yoe line removes the era's leap days before dividing by 365, and
// January and February move back into the next calendar year.
void civil_from_days(std::int64_t z, std::int64_t& y, std::int64_t& m, std::int64_t& d) {
  const std::int64_t z2 = z + 719468;
  const std::int64_t era = floor_div(z2, 146097);
  const std::int64_t doe = z2 - 146097 * era;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + 400 * era + (m <= 2 ? 1 : 0);
}

// Tests every start offset; a digit just before or after rejects the match, so "12024-01-01"
// yields nothing.
bool find_iso_date(std::string_view text, std::size_t start, std::size_t& offset, std::int32_t& year,
                   std::int32_t& month, std::int32_t& day) {
  for (std::size_t a = start; a + 10 <= text.size(); ++a) {
    const std::string_view s = text.substr(a, 10);
    if (!(is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) && s[4] == '-' && is_digit(s[5]) &&
          is_digit(s[6]) && s[7] == '-' && is_digit(s[8]) && is_digit(s[9])))
      continue;
    if (a > 0 && is_digit(text[a - 1])) continue;
    if (a + 10 < text.size() && is_digit(text[a + 10])) continue;
    offset = a;
    year = number_of(s.substr(0, 4));
    month = number_of(s.substr(5, 2));
    day = number_of(s.substr(8, 2));
    return true;
  }
  return false;
}

// Out-of-range days roll over in the round trip: 2023-02-30 comes back as March 2 and is rejected.
bool is_valid_civil_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  std::int64_t y = 0, m = 0, d = 0;
  civil_from_days(days_from_civil(year, month, day), y, m, d);
  return y == year && m == month && d == day;
}

// More than two leading digits give 0, so a year such as "2023" is never a day. The suffix is not
// checked against the number.
std::int32_t day_of_month(std::string_view word) {
  std::size_t digits = 0;
  while (digits < word.size() && is_digit(word[digits])) ++digits;
  if (digits == 0 || digits > 2) return 0;
  const std::string rest = to_lower_copy(word.substr(digits));
  if (!rest.empty() && rest != "st" && rest != "nd" && rest != "rd" && rest != "th") return 0;
  const std::int32_t v = number_of(word.substr(0, digits));
  return v >= 1 && v <= 31 ? v : 0;
}

std::string format_day_number(std::int64_t day_number) {
  std::int64_t y = 0, m = 0, d = 0;
  civil_from_days(day_number, y, m, d);
  char buf[64];  // any 64-bit year fits
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                static_cast<long long>(d));
  return buf;
}

std::vector<std::int64_t> resolve_dates(std::string_view user_text, std::int64_t today) {
  // `low` is indexed in parallel with `tokens` by every helper below.
  const std::vector<WordToken> tokens = tokenize_words_with_offsets(user_text);
  std::vector<std::string> low;
  low.reserve(tokens.size());
  for (const WordToken& t : tokens) low.push_back(to_lower_copy(t.text));
  const std::int64_t n_tokens = static_cast<std::int64_t>(tokens.size());

  std::vector<DateMention> mentions;
  std::size_t offset = 0;
  std::int32_t year = 0, month = 0, day = 0;
  // Each search resumes just past the previous ten-character match.
  for (std::size_t from = 0; find_iso_date(user_text, from, offset, year, month, day); from = offset + 10) {
    DateMention m;
    m.position = static_cast<std::int64_t>(offset);
    // The mention's token is the first one that begins at or after the match's byte offset.
    m.token_index = std::lower_bound(tokens.begin(), tokens.end(), offset,
                                     [](const WordToken& t, std::size_t at) { return t.begin < at; }) -
                    tokens.begin();
    m.kind = 0;
    m.year = year;
    m.month = month;
    m.day = day;
    mentions.push_back(m);
  }
  // Month-and-day mentions as index, first token and last token (its year
  // included), for a year written once with a range of two dates.
  struct Span {
    std::size_t mention, first, end;
  };
  std::vector<Span> spans;
  // Patterns are tried in order and the first one to match a token wins; a token matching none
  // adds nothing.
  for (std::int64_t i = 0; i < n_tokens; ++i) {
    const std::size_t u = static_cast<std::size_t>(i);
    DateMention m;
    m.position = static_cast<std::int64_t>(tokens[u].begin);
    m.token_index = i;
    const std::int32_t mon = index_in(kMonths, low[u]);
    const std::int32_t dom = day_of_month(tokens[u].text);
    std::size_t end = u;
    if (mon >= 0 && i + 1 < n_tokens && day_of_month(tokens[u + 1].text) != 0) {
      m.kind = 1;
      m.month = mon + 1;
      m.day = day_of_month(tokens[u + 1].text);
      end = u + 1;
      m.year = year_after(tokens, low, end);
    } else if (dom != 0 && i + 1 < n_tokens &&
               index_in(kMonths, low[(low[u + 1] == "of" && i + 2 < n_tokens) ? u + 2 : u + 1]) >= 0) {
      end = (low[u + 1] == "of" && i + 2 < n_tokens) ? u + 2 : u + 1;
      m.kind = 1;
      m.month = index_in(kMonths, low[end]) + 1;
      m.day = dom;
      m.year = year_after(tokens, low, end);
    } else if (numeric_date(user_text, tokens, u, m)) {
      m.kind = 0;
    } else if (const std::int32_t wd = index_in(kWeekdays, low[u]); wd >= 0) {
      m.kind = 2;
      m.weekday = wd;
      if (i > 0 && low[u - 1] == "next") m.week_modifier = 1;
      if (i > 0 && (low[u - 1] == "this" || low[u - 1] == "coming")) m.week_modifier = 2;
    } else if (low[u] == "today" || low[u] == "tonight") {
      m.kind = 3;
      m.day_offset = 0;
    } else if (low[u] == "tomorrow") {
      m.kind = 3;
      // "day after tomorrow" gives 2, plain "tomorrow" 1.
      m.day_offset = i >= 2 && low[u - 2] == "day" && low[u - 1] == "after" ? 2 : 1;
    } else {
      continue;
    }
    if (m.kind == 1) {
      // A year before the date is tried only when none follows it; every month-and-day mention
      // records its span for the passes below.
      if (m.year == 0) m.year = year_before(user_text, tokens, u);
      spans.push_back({mentions.size(), u, end});
    }
    mentions.push_back(m);
  }
  // A year after the later date of a range is the earlier one's too, and a
  // year with the earlier date is the later one's.
  for (std::size_t k = spans.size(); k-- > 1;) {
    DateMention& a = mentions[spans[k - 1].mention];
    const DateMention& b = mentions[spans[k].mention];
    if (a.year == 0 && b.year != 0 && joined_dates(user_text, tokens, low, spans[k - 1].end, spans[k].first))
      a.year = b.year;
  }
  // Forward pass for "April 4th 2023 to April 9th"; a year already set is never overwritten.
  for (std::size_t k = 1; k < spans.size(); ++k) {
    const DateMention& a = mentions[spans[k - 1].mention];
    DateMention& b = mentions[spans[k].mention];
    if (b.year == 0 && a.year != 0 && joined_dates(user_text, tokens, low, spans[k - 1].end, spans[k].first))
      b.year = a.year;
  }
  // ISO mentions were collected first, so sorting restores text order; stability keeps insertion
  // order for ties.
  std::stable_sort(mentions.begin(), mentions.end(),
                   [](const DateMention& a, const DateMention& b) { return a.position < b.position; });

  const auto is_dated = [](const DateMention& m) { return m.kind == 0 || m.kind == 1; };
  // A date with its year beside a relative word names the day the user means.
  const auto is_full = [](const DateMention& m) { return m.kind == 0 || (m.kind == 1 && m.year != 0); };
  std::vector<DateMention> kept;
  for (const DateMention& r : mentions) {
    if (kept.empty()) {
      kept.push_back(r);
      continue;
    }
    DateMention& last = kept.back();
    // Within three tokens a weekday or relative day followed by a date is replaced by that date
    // ("Friday, April 4th"), and in the other order the relative word is dropped. A relative day
    // yields only to a full date.
    if (last.token_index + 3 >= r.token_index) {
      if ((last.kind == 2 && is_dated(r)) || (last.kind == 3 && is_full(r))) {
        last = r;
        continue;
      }
      if ((is_dated(last) && r.kind == 2) || (is_full(last) && r.kind == 3)) continue;
    }
    // Positions are sorted, so this drops a second mention of the same kind at the same offset.
    if (r.position <= last.position && r.kind == last.kind) continue;
    kept.push_back(r);
  }

  std::int64_t cy = 0, cm = 0, cd = 0;
  civil_from_days(today, cy, cm, cd);
  // Today's weekday with Monday as 0: day 0 was a Thursday, giving 3; the second modulo keeps days
  // before 1970 non-negative.
  const std::int64_t t = ((today + 3) % 7 + 7) % 7;
  std::vector<std::int64_t> out;
  for (const DateMention& m : kept) {
    if (m.kind == 2) {
      if (m.week_modifier == 1) {
        // "next" counts from the Monday of the following week: with today a Thursday (t = 3),
        // "next Monday" is 4 days on and "next Friday" 8.
        out.push_back(today + m.weekday - t + 7);
      } else {
        // Without "next" ("this" and "coming" included) this is the nearest later such day, never
        // today: the same weekday gives 7.
        std::int64_t k = ((m.weekday - t) % 7 + 7) % 7;
        out.push_back(today + (k == 0 ? 7 : k));
      }
    } else if (m.kind == 1 && m.year == 0) {
      // A month and day without a year take the current year, or the next one when already past; a
      // day invalid in the current year, such as February 29 in 2023, yields nothing.
      if (!is_valid_civil_date(cy, m.month, m.day)) continue;
      const std::int64_t y = days_from_civil(cy, m.month, m.day) < today ? cy + 1 : cy;
      if (is_valid_civil_date(y, m.month, m.day)) out.push_back(days_from_civil(y, m.month, m.day));
    } else if (m.kind == 0 || m.kind == 1) {
      // Invalid explicit dates are dropped, so `out` can be shorter than `kept`.
      if (is_valid_civil_date(m.year, m.month, m.day)) out.push_back(days_from_civil(m.year, m.month, m.day));
    } else {
      out.push_back(today + m.day_offset);
    }
  }
  return out;
}

void resolve_relative_date_args(JsonValue& calls, const GroundingContext& context, std::int64_t today) {
  // Anything but an array of calls is left untouched.
  if (calls.kind != JsonKind::array) return;
  std::vector<std::int64_t> dates = resolve_dates(context.user_text, today);
  if (dates.empty()) return;
  std::vector<JsonValue*> targets;
  for (JsonValue& call : calls.items) {
    JsonMember* args = first_member(call, "arguments");
    if (!args || args->value.kind != JsonKind::object) continue;
    // Targets are collected in call order, then argument order within each call.
    for (JsonMember& m : args->value.members)
      if (m.value.kind == JsonKind::string && is_date_argument(m.value.text) && mentions_date_or_time(m.key))
        targets.push_back(&m.value);
  }
  if (targets.empty()) return;
  // Extra copies of a single day collapse to one, as when "today" is said twice but only one
  // argument exists.
  if (targets.size() < dates.size() &&
      std::all_of(dates.begin(), dates.end(), [&](std::int64_t d) { return d == dates.front(); }))
    dates.erase(dates.begin() + 1, dates.end());
  // With neither one date for all nor one per target, nothing is rewritten.
  if (dates.size() != 1 && dates.size() != targets.size()) return;

  // An argument holding a date that the user wrote out keeps it: with one
  // entry for all, it is passed over; by position, it takes that date's own
  // entry out of the ones handed out (a second argument with the same date
  // has no entry of its own left and is handed one by position).
  std::vector<std::string_view> written;
  std::size_t offset = 0;
  std::int32_t y = 0, m = 0, d = 0;
  // Dates written verbatim in the user text, sorted for binary_search.
  for (std::size_t from = 0; find_iso_date(context.user_text, from, offset, y, m, d); from = offset + 10)
    written.push_back(std::string_view(context.user_text).substr(offset, 10));
  std::sort(written.begin(), written.end());
  std::multimap<std::int64_t, std::size_t> unused;  // equal days in the order of the text
  if (dates.size() > 1)
    for (std::size_t i = 0; i < dates.size(); ++i) unused.emplace(dates[i], i);
  std::vector<bool> taken(dates.size(), false);
  std::vector<JsonValue*> open;
  for (JsonValue* t : targets) {
    const std::string_view v = t->text;
    // Only the first ten characters are compared, so "2023-10-02T09:00" counts as written when
    // "2023-10-02" appears.
    if (!std::binary_search(written.begin(), written.end(), v.substr(0, 10))) {
      open.push_back(t);
      continue;
    }
    if (dates.size() == 1) continue;
    const std::int32_t ty = number_of(v.substr(0, 4)), tm = number_of(v.substr(5, 2)), td = number_of(v.substr(8, 2));
    const bool valid = is_valid_civil_date(ty, tm, td);
    const std::int64_t day = valid ? days_from_civil(ty, tm, td) : 0;
    const auto hit = unused.lower_bound(day);  // the first such entry of the text
    if (!valid || hit == unused.end() || hit->first != day) {
      open.push_back(t);
      continue;
    }
    taken[hit->second] = true;
    unused.erase(hit);
  }
  // For more than one date each taken entry matches one target left out of `open`, so `left` holds
  // exactly one entry per open argument.
  std::vector<std::int64_t> left;
  for (std::size_t i = 0; i < dates.size(); ++i)
    if (!taken[i]) left.push_back(dates[i]);
  // One entry for all, or as many left as there are open arguments.
  for (std::size_t i = 0; i < open.size(); ++i) {
    const std::int64_t n = dates.size() == 1 ? left[0] : left[i];
    // Everything from the eleventh character on is kept: "2023-10-02T09:30" with the new day
    // 2023-10-06 becomes "2023-10-06T09:30".
    open[i]->text = format_day_number(n) + open[i]->text.substr(10);
  }
}

}  // namespace tarvex
