/*
 * Maps a value that a model produced for a tool argument back to the form the user wrote it in.
 * Each ground or restore function compares the value with quoted phrases, phone-number runs or the
 * user text itself. It returns either a variant the user wrote or the value unchanged.
 * extract_quoted_spans feeds restore_quoted_span_arg, and phone_number_candidates feeds
 * ground_phone_number_arg. No state is shared beyond the read-only title_keys table.
 */
#include "grounding/wording.h"

#include <algorithm>
#include <cctype>

#include "grounding/text_utils.h"

namespace tarvex {

// Matched whole against the lowered key, not as substrings: "Title" qualifies, "subtitle" does
// not.
const std::array<std::string_view, 8> title_keys = {
    "title", "subject", "event_title", "event_name", "message", "extra_message", "label", "note",
};

namespace {

// A letter for the quote rules: the C library's class in the current locale.
bool is_letter(unsigned char c) { return std::isalpha(c) != 0; }

// Precondition i <= s.size(). The size test runs first, so compare never reads past the end: a
// 3-byte pattern at i = n - 2 gives 2 >= 3, false.
bool has_bytes_at(std::string_view s, std::size_t i, std::string_view what) {
  return s.size() - i >= what.size() && s.compare(i, what.size(), what) == 0;
}

// Length of a double quote character at `i` (", U+201C, U+201D), or 0.
std::size_t double_quote_at(std::string_view s, std::size_t i) {
  if (s[i] == '"') return 1;
  if (has_bytes_at(s, i, "\xE2\x80\x9C") || has_bytes_at(s, i, "\xE2\x80\x9D")) return 3;
  return 0;
}

// The ASCII apostrophe counts both as opener and closer; the multi-byte forms are distinct per
// side.
std::size_t single_open_at(std::string_view s, std::size_t i) {
  if (s[i] == '\'') return 1;
  return has_bytes_at(s, i, "\xE2\x80\x98") ? 3 : 0;
}

std::size_t single_close_at(std::string_view s, std::size_t i) {
  if (s[i] == '\'') return 1;
  return has_bytes_at(s, i, "\xE2\x80\x99") ? 3 : 0;
}

// Keeps ASCII digits only: "+1 (555) 010-2000" gives "15550102000".
std::string digits_of(std::string_view s) {
  std::string d;
  for (char c : s)
    if (is_ascii_digit(static_cast<unsigned char>(c))) d.push_back(c);
  return d;
}

std::size_t count_upper(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return is_ascii_upper(static_cast<unsigned char>(c)); }));
}

// A substring test on the lowered key, so a key such as "contactNumber" also qualifies.
bool phone_like_key(std::string_view key) {
  const std::string k = to_lower_copy(key);
  for (std::string_view w : {"phone", "mobile", "tel", "number", "fax"})
    if (k.find(w) != std::string::npos) return true;
  return false;
}

// One optional leading '+' or '(' and then a digit are required; after that only digits, space,
// apostrophe, parentheses, '-' and '.' may appear. "+(1)" fails because the byte after '+' is '('
// rather than a digit.
bool phone_shaped(std::string_view v) {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '(')) ++i;
  if (i >= v.size() || !is_ascii_digit(static_cast<unsigned char>(v[i]))) return false;
  for (; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (!is_ascii_digit(c) && c != ' ' && c != '\'' && c != '(' && c != ')' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> extract_quoted_spans(std::string_view text) {
  std::vector<std::string> out;
  const std::size_t n = text.size();
  // Double quotes: any of the three closes any other.
  for (std::size_t i = 0; i < n;) {
    const std::size_t open = double_quote_at(text, i);
    if (!open) {
      ++i;
      continue;
    }
    const std::size_t start = i + open;
    std::size_t j = start;
    std::size_t close = 0;
    while (j < n && !(close = double_quote_at(text, j))) ++j;
    // An unclosed quote or an empty pair ends the double-quote pass, so no later pair is taken: in
    // `"" "a"` nothing double-quoted is returned.
    if (j >= n || j == start) break;
    out.emplace_back(text.substr(start, j - start));
    // Resumes after the closer, so a closer is never reused as the next opener.
    i = j + close;
  }
  // Single quotes. The first closing byte after a given place is searched
  // once and reused while later openings still lie before it, so a text of
  // many given-up openings stays linear.
  std::size_t close_at = 0;
  std::size_t close_len = 0;
  bool have_close = false;
  for (std::size_t i = 0; i < n;) {
    const std::size_t open = single_open_at(text, i);
    // An opener right after a letter, as in an apostrophe inside a word, is not treated as a
    // quote.
    if (!open || (i > 0 && is_letter(static_cast<unsigned char>(text[i - 1])))) {
      ++i;
      continue;
    }
    const std::size_t start = i + open;
    // The cached closer serves while it lies at or after start; otherwise the scan restarts from
    // start and refreshes close_at and close_len.
    if (!have_close || close_at < start) {
      std::size_t j = start;
      while (j < n && !(close_len = single_close_at(text, j))) ++j;
      have_close = j < n;
      close_at = j;
    }
    // No closer after this opener means none after any later opener either, so the pass ends.
    if (!have_close) break;
    const std::size_t after = close_at + close_len;
    // A closer followed by a letter, or an empty pair, gives up this opener. Scanning resumes at
    // start, and the cached closer may still serve a later opener.
    if ((after < n && is_letter(static_cast<unsigned char>(text[after]))) || close_at == start) {
      i = start;
      continue;
    }
    out.emplace_back(text.substr(start, close_at - start));
    i = after;
  }
  return out;
}

std::string normalize_token(std::string_view text) { return to_lower_copy(trim_chars(text, " \t\n.,!?:;")); }

// Two tries. First comes a phrase equal to value under normalize_token but differing in bytes:
// "meeting notes." with phrase "Meeting Notes" gives "Meeting Notes". Then comes a longer phrase
// that starts with the lowered value.
std::string restore_quoted_span_arg(std::string_view value, const std::vector<std::string>& phrases) {
  // A blank value would match a phrase of only punctuation, which also normalises to empty.
  if (trim_chars(value, " \t").empty()) return std::string(value);
  const std::string wanted = normalize_token(value);
  for (const std::string& p : phrases) {
    if (normalize_token(p) != wanted) continue;
    // An identical phrase gives nothing new, so later phrases are still tried.
    if (p == value) continue;
    return trim_chars(p, ",; ");
  }
  std::string v = to_lower_copy(value);
  while (!v.empty() && (v.back() == '.' || v.back() == ' ')) v.pop_back();
  for (const std::string& p : phrases) {
    // The phrase must be more than 8 bytes longer than value yet at most twice as long, so a
    // 10-byte value accepts 19 or 20 bytes. A value of 8 bytes or fewer never matches here.
    if (p.size() <= value.size() + 8 || p.size() > 2 * value.size()) continue;
    if (to_lower_copy(p).starts_with(v)) return trim_chars(p, ",; ");
  }
  return std::string(value);
}

// Example: "call (555) 010-2000." yields "(555) 010-2000". The run starts at '(', extends through
// the final '.', and the trailing '.' is then dropped because it is not a digit.
std::vector<std::string> phone_number_candidates(std::string_view text) {
  std::vector<std::string> out;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '+' && c != '(' && !is_ascii_digit(c)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    if (j < n && text[j] == '+') ++j;
    if (j < n && text[j] == '(') ++j;
    // A '+' or '(' not followed by a digit is passed over one byte at a time.
    if (j >= n || !is_ascii_digit(static_cast<unsigned char>(text[j]))) {
      ++i;
      continue;
    }
    while (j < n) {
      const unsigned char b = static_cast<unsigned char>(text[j]);
      if (!is_ascii_digit(b) && b != ' ' && b != '(' && b != ')' && b != '-' && b != '.') break;
      ++j;
    }
    std::size_t end = j;
    while (end > i && !is_ascii_digit(static_cast<unsigned char>(text[end - 1]))) --end;
    const std::string_view span = text.substr(i, end - i);
    if (span.size() >= 7 && digits_of(span).size() >= 6) out.emplace_back(span);
    // Resumes after the run's last digit, so digits inside an accepted run never start a shorter
    // run.
    i = std::max(end, i + 1);
  }
  return out;
}

// Example: value "010-2000" and user text "+1 555 010 2000" give "+1 555 010 2000", since the
// candidate's 11 digits contain "0102000". With no such candidate, a candidate with exactly the
// same digits but different text wins, so "0102000" becomes "010-2000".
std::string ground_phone_number_arg(const JsonMember& member, std::string_view value,
                                    const GroundingContext& context) {
  const std::string trimmed = trim_chars(value, " \t");
  if (trimmed.empty() || !phone_like_key(member.key) || !phone_shaped(trimmed)) return std::string(value);
  const std::string d = digits_of(value);
  if (d.empty()) return std::string(value);
  const std::vector<std::string> candidates = phone_number_candidates(context.user_text);
  std::string result(value);
  std::size_t result_digits = d.size();
  for (const std::string& c : candidates) {
    const std::string cd = digits_of(c);
    // The candidate needs strictly more digits and must hold value's digits as a contiguous run. A
    // candidate replaces the best so far only with more digits, so the earlier one wins ties.
    if (cd.size() <= d.size() || cd.find(d) == std::string::npos) continue;
    std::string t = trim_chars(c, " .,;:");
    const std::size_t td = digits_of(t).size();
    if (td > result_digits) {
      result = std::move(t);
      result_digits = td;
    }
  }
  // Reached only when the first pass found nothing longer.
  if (result == value) {
    for (const std::string& c : candidates) {
      if (digits_of(c) != d) continue;
      std::string t = trim_chars(c, " .,;:");
      if (t != value) return t;
    }
  }
  return result;
}

std::string restore_original_casing(std::string_view value, const GroundingContext& context,
                                    std::string_view description) {
  // Lowers the whole user text on every call; the other overload lets a caller lower it once for
  // many values.
  return restore_original_casing(value, context.user_text, to_lower_copy(context.user_text), description);
}

// Only values of more than 3 bytes with a letter and an '@', a space or mixed case are considered,
// and a value found verbatim in description is kept. Example: "John smith" with user text "meet
// John Smith" gives "John Smith", since 2 capitals beat 1.
std::string restore_original_casing(std::string_view value, std::string_view user_text,
                                    std::string_view lowered_user_text, std::string_view description) {
  if (value.size() <= 3) return std::string(value);
  bool letter = false;
  bool lower = false;
  bool upper = false;
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    letter |= is_ascii_letter(c);
    lower |= is_ascii_lower(c);
    upper |= is_ascii_upper(c);
  }
  const bool at_or_space = value.find('@') != std::string_view::npos || value.find(' ') != std::string_view::npos;
  if (!letter || !(at_or_space || (lower && upper))) return std::string(value);
  if (description.find(value) != std::string_view::npos) return std::string(value);
  const std::size_t p = lowered_user_text.find(to_lower_copy(value));
  if (p == std::string_view::npos) return std::string(value);
  // Byte offsets agree because ASCII lowering keeps the length, so p and value.size() index the
  // same bytes of user_text.
  const std::string_view s = user_text.substr(p, value.size());
  return count_upper(s) > count_upper(value) ? std::string(s) : std::string(value);
}

std::string capitalize_title_arg(const JsonMember& member, std::string_view value) {
  std::string out(value);
  const std::string key = to_lower_copy(member.key);
  if (out.empty() || std::find(title_keys.begin(), title_keys.end(), key) == title_keys.end()) return out;
  // Only an ASCII lowercase first byte is raised; a multi-byte first letter stays as written.
  if (is_ascii_lower(static_cast<unsigned char>(out[0]))) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

bool key_contains_word(const JsonMember& member, std::string_view word) {
  return to_lower_copy(member.key).find(word) != std::string::npos;
}

}  // namespace tarvex
