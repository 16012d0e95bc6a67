/*
 * Implements byte-level text helpers shared by the grounding passes: trimming, ASCII lowering,
 * whitespace splitting and joining, two word tokenisers, key-piece tests and lookups in three
 * fixed word tables. The offset tokeniser relies on is_word_char_at and separator_length, which
 * treat the UTF-8 sequences C2 A0..BF and E2 80/81 xx as separators and step over them whole, so
 * no token starts inside one. The functions keep no state, and the tables match exact bytes, so
 * only lower-case words can be found in them.
 */
#include "grounding/text_utils.h"

#include <algorithm>
#include <cstring>

namespace tarvex {

const std::array<std::string_view, 14> action_key_words = {
    "action", "command", "state", "mode", "operation", "op", "setting",
    "status", "direction", "toggle", "switch", "power", "verb", "intent",
};

const std::array<std::string_view, 9> location_key_words = {
    "room", "location", "place", "area", "zone", "city", "venue", "site", "region",
};

const std::array<std::string_view, 34> non_name_words = {
    "january", "february", "march", "april", "may", "june", "july", "august", "september",
    "october", "november", "december", "monday", "tuesday", "wednesday", "thursday", "friday",
    "saturday", "sunday", "celsius", "fahrenheit", "kelvin", "usd", "eur", "gbp", "i", "we",
    "you", "he", "she", "they", "it", "am", "pm",
};

namespace {

bool in_set(unsigned char c, const char* set) {
  // strchr would also match the terminating zero.
  if (c == 0) return false;
  return std::strchr(set, static_cast<char>(c)) != nullptr;
}

bool is_blank_separator(unsigned char c) { return c == ' ' || c == '\t' || c == '\n'; }

template <std::size_t N>
bool table_has(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// Length of the separator sequence starting at `pos` that stands for one
// character: 2 for C2 A0..BF, 3 for E2 80/81 xx, 1 for any other byte.
std::size_t separator_length(std::string_view text, std::size_t pos) {
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  const std::size_t left = text.size() - pos;
  // The length checks keep the lookahead inside the text; a lone C2 or E2 in the last byte, or one
  // followed by another byte, comes back as length 1 and so counts as a word byte.
  if (c == 0xC2 && left >= 2) {
    const unsigned char n = static_cast<unsigned char>(text[pos + 1]);
    if (n >= 0xA0 && n <= 0xBF) return 2;
  }
  if (c == 0xE2 && left >= 3) {
    const unsigned char n = static_cast<unsigned char>(text[pos + 1]);
    if (n == 0x80 || n == 0x81) return 3;
  }
  return 1;
}

// The size check comes first so the three reads of E2 80 99 stay in range.
bool is_right_single_quote_at(std::string_view text, std::size_t pos) {
  return text.size() - pos >= 3 && static_cast<unsigned char>(text[pos]) == 0xE2 &&
         static_cast<unsigned char>(text[pos + 1]) == 0x80 && static_cast<unsigned char>(text[pos + 2]) == 0x99;
}

}  // namespace

// Both ends shrink toward each other, so a text made only of `set` bytes gives an empty string;
// trim_chars(" x. ", " .") gives "x".
std::string trim_chars(std::string_view text, const char* set) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && in_set(static_cast<unsigned char>(text[b]), set)) ++b;
  while (e > b && in_set(static_cast<unsigned char>(text[e - 1]), set)) --e;
  return std::string(text.substr(b, e - b));
}

std::string to_lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Runs of separators give no empty pieces, and an empty or all-blank text gives an empty vector.
std::vector<std::string> split_on_whitespace(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank_separator(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t b = i;
    while (i < text.size() && !is_blank_separator(static_cast<unsigned char>(text[i]))) ++i;
    if (i > b) out.emplace_back(text.substr(b, i - b));
  }
  return out;
}

std::string join_with_spaces(const std::vector<std::string>& pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ' ';
    out += pieces[i];
  }
  return out;
}

bool is_word_char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  if (is_ascii_alnum(c)) return true;
  if (c < 0x80) return false;
  // Bytes from 0x80 up are word bytes unless they open a separator; the second byte of C2 A0 would
  // count as one if reached alone, which the tokeniser prevents by stepping over separators whole.
  return separator_length(text, pos) == 1;
}

std::vector<WordToken> tokenize_words_with_offsets(std::string_view text) {
  std::vector<WordToken> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (!is_word_char_at(text, i)) {
      i += separator_length(text, i);
      continue;
    }
    const std::size_t begin = i;
    std::size_t j = i + 1;
    while (j < n) {
      if (is_word_char_at(text, j)) {
        ++j;
      } else if (text[j] == '\'' && is_word_char_at(text, j + 1)) {
        j += 1;
      } else if (is_right_single_quote_at(text, j) && is_word_char_at(text, j + 3)) {
        j += 3;
      } else {
        break;
      }
    }
    out.push_back(WordToken{std::string(text.substr(begin, j - begin)), begin, j});
    i = j;
  }
  return out;
}

std::vector<std::string> word_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Unlike the offset tokeniser, apostrophes join anywhere and every byte from 0x80 up counts, so
  // "'tis'" stays whole and a no-break space does not split words.
  auto is_word_byte = [](unsigned char c) { return is_ascii_alnum(c) || c == '\'' || c >= 0x80; };
  while (i < n) {
    while (i < n && !is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t b = i;
    while (i < n && is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
    if (i > b) out.emplace_back(text.substr(b, i - b));
  }
  return out;
}

bool any_key_word(std::string_view key, const std::function<bool(std::string_view)>& pred) {
  // The key behaves as if "_" were appended: every piece, the last included,
  // ends at a cut.
  std::size_t b = 0;
  for (std::size_t i = 0; i <= key.size(); ++i) {
    const bool cut = i == key.size() || key[i] == ' ' || key[i] == '-' || key[i] == '_';
    if (!cut) continue;
    // Empty pieces, as in "a__b" or a leading '-', are never passed to pred; the scan stops at the
    // first piece pred accepts, so "room_name" asks about "name" only if "room" fails.
    if (i > b && pred(key.substr(b, i - b))) return true;
    b = i + 1;
  }
  return false;
}

bool is_action_key_word(std::string_view word) { return table_has(action_key_words, word); }
bool is_location_key_word(std::string_view word) { return table_has(location_key_words, word); }
bool is_non_name_word(std::string_view word) { return table_has(non_name_words, word); }

bool is_all_digits(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!is_ascii_digit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace tarvex
