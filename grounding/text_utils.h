#pragma once
// Small text functions shared by the grounding passes. Everything works on
// UTF-8 bytes: case folding is ASCII only, and byte classes look at the byte
// as unsigned, so the results are the same whatever the sign of char.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

struct WordToken {
  std::string text;      // the bytes text[begin, end) of the tokenised text
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  bool operator==(const WordToken&) const = default;
};

// Lower case; a word is a member when it equals an entry byte for byte.
extern const std::array<std::string_view, 14> action_key_words;
extern const std::array<std::string_view, 9> location_key_words;
extern const std::array<std::string_view, 34> non_name_words;

inline bool is_ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool is_ascii_letter(unsigned char c) { return is_ascii_upper(c) || is_ascii_lower(c); }
inline bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(unsigned char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
inline char ascii_lower(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return is_ascii_upper(u) ? static_cast<char>(u - 'A' + 'a') : c;
}

// The text without leading and trailing bytes that occur in `set` (a
// zero-terminated list of bytes such as " \t\n").
std::string trim_chars(std::string_view text, const char* set);

// A-Z lowered; every other byte unchanged.
std::string to_lower_copy(std::string_view text);

// The maximal runs of bytes other than space, tab and line feed (a carriage
// return is not a separator).
std::vector<std::string> split_on_whitespace(std::string_view text);

std::string join_with_spaces(const std::vector<std::string>& pieces);

// Whether a word of the offset tokeniser starts at `pos`: ASCII letters and
// digits, and bytes from 0x80 up except where they open the no-break space and
// Latin-1 signs (C2 A0..BF) or the general punctuation block (E2 80/81 xx).
// Never reads at or past text.size().
bool is_word_char_at(std::string_view text, std::size_t pos);

// Words with their byte offsets. An apostrophe, or U+2019, inside a word
// (followed by a word character) belongs to it: don't, it’s, o'clock.
std::vector<WordToken> tokenize_words_with_offsets(std::string_view text);

// The simpler word split: runs of ASCII letters, digits, apostrophes and
// bytes from 0x80 up.
std::vector<std::string> word_tokens(std::string_view text);

// Cuts the key at spaces, '-' and '_' and asks `pred` about each non-empty
// piece from the left; the pieces keep their case.
bool any_key_word(std::string_view key, const std::function<bool(std::string_view)>& pred);

bool is_action_key_word(std::string_view word);
bool is_location_key_word(std::string_view word);
bool is_non_name_word(std::string_view word);

// Not empty and only '0'..'9'.
bool is_all_digits(std::string_view word);

}  // namespace tarvex
