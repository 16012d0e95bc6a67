/*
 * Pins down the behaviour of the text utilities that the grounding repairs build on. It covers the
 * exact contents and order of the key-word tables, case-sensitive table lookups, trimming,
 * lowering, whitespace splitting and joining, and ASCII digit checks. The byte-offset tokenizer
 * cases cover which UTF-8 sequences separate words, how apostrophes at word edges are dropped, and
 * that a view cut inside a sequence is never read past. The last tests cover word_tokens, and how
 * any_key_word splits a key into pieces and stops at the first match.
 */
#include "grounding/text_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvex {
namespace {

template <typename Table>
std::string listed(const Table& table) {
  // Joins the entries with ", " so that a single string comparison checks every word and its
  // order.
  std::string out;
  for (std::string_view w : table) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

TEST(TextUtils, WordTablesAsListed) {
  // Sizes and order are pinned, so adding, removing or reordering a table entry means updating
  // these expected strings.
  EXPECT_EQ(action_key_words.size(), 14u);
  EXPECT_EQ(listed(action_key_words),
            "action, command, state, mode, operation, op, setting, status, direction, toggle, switch, power, verb, "
            "intent");
  EXPECT_EQ(location_key_words.size(), 9u);
  EXPECT_EQ(listed(location_key_words), "room, location, place, area, zone, city, venue, site, region");
  EXPECT_EQ(non_name_words.size(), 34u);
  EXPECT_EQ(listed(non_name_words),
            "january, february, march, april, may, june, july, august, september, october, november, december, "
            "monday, tuesday, wednesday, thursday, friday, saturday, sunday, celsius, fahrenheit, kelvin, usd, eur, "
            "gbp, i, we, you, he, she, they, it, am, pm");
}

TEST(TextUtils, TablePredicatesDoNotFoldCase) {
  // Lookups are exact: a different case, a plural or an empty string never matches.
  EXPECT_TRUE(is_action_key_word("op"));
  EXPECT_TRUE(is_action_key_word("intent"));
  EXPECT_FALSE(is_action_key_word("Mode"));
  EXPECT_FALSE(is_action_key_word("ops"));
  EXPECT_TRUE(is_location_key_word("region"));
  EXPECT_FALSE(is_location_key_word("rooms"));
  EXPECT_TRUE(is_non_name_word("i"));
  EXPECT_TRUE(is_non_name_word("pm"));
  EXPECT_FALSE(is_non_name_word("May"));
  EXPECT_FALSE(is_non_name_word(""));
}

TEST(TextUtils, TrimLowerSplitJoin) {
  EXPECT_EQ(trim_chars(" \t\n", " \t\n"), "");
  EXPECT_EQ(trim_chars("  a b \n", " \t\n"), "a b");
  // trim_chars removes bytes of the given set from both ends only, so inner punctuation survives.
  // An empty set trims nothing, and NUL bytes are treated as ordinary characters.
  EXPECT_EQ(trim_chars("...Hi, there!?", " \t\n.,!?:;"), "Hi, there");
  EXPECT_EQ(trim_chars("xx", ""), "xx");
  EXPECT_EQ(trim_chars(std::string_view("\0a\0", 3), " "), std::string("\0a\0", 3));

  // Only ASCII letters are lowered; bytes of 0x80 and above pass through unchanged.
  EXPECT_EQ(to_lower_copy("AbC-Z\xC3\x80\xFF"), "abc-z\xC3\x80\xFF");

  // The carriage return stays in the first piece, so CR does not count as whitespace for this
  // split. Joining keeps empty pieces, so {"a", "", "b"} gives two spaces.
  EXPECT_EQ(split_on_whitespace("a\r\nb"), (std::vector<std::string>{"a\r", "b"}));
  EXPECT_EQ(split_on_whitespace("  one\t two  \n"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(split_on_whitespace(" \t\n ").empty());
  EXPECT_EQ(join_with_spaces({"a", "", "b"}), "a  b");
  EXPECT_EQ(join_with_spaces({}), "");
  EXPECT_EQ(join_with_spaces({"one"}), "one");
}

TEST(TextUtils, AllDigits) {
  EXPECT_TRUE(is_all_digits("0123"));
  EXPECT_FALSE(is_all_digits(""));
  EXPECT_FALSE(is_all_digits("12a"));
  // Only ASCII digits count, and the empty string is not all digits.
  EXPECT_FALSE(is_all_digits("\xD9\xA1"));  // ARABIC-INDIC DIGIT ONE
}

struct TokenCase {
  std::string text;
  // The expected tokens carry their text and byte offsets, with the end exclusive.
  std::vector<WordToken> want;
};

TEST(TextUtils, TokenizeWithOffsets) {
  // Offsets count bytes, so a multi-byte character shifts everything after it; for example, the
  // third word ends at 13 because its last letter takes two bytes.
  const std::vector<TokenCase> cases = {
      {"Meet at Caf\xC3\xA9 Noir\xE2\x80\x99s, 5pm",
       {{"Meet", 0, 4}, {"at", 5, 7}, {"Caf\xC3\xA9", 8, 13}, {"Noir\xE2\x80\x99s", 14, 22}, {"5pm", 24, 27}}},
      {"rock 'n' roll", {{"rock", 0, 4}, {"n", 6, 7}, {"roll", 9, 13}}},
      {"don't o'clock 'quoted' x''y it's'", {{"don't", 0, 5}, {"o'clock", 6, 13}, {"quoted", 15, 21},
                                              {"x", 23, 24}, {"y", 26, 27}, {"it's", 28, 32}}},
      // ü is a word character; a no-break space and an em dash separate.
      {"\xC3\xBC" "ber\xC2\xA0" "a\xE2\x80\x94" "b", {{"\xC3\xBC" "ber", 0, 5}, {"a", 7, 8}, {"b", 11, 12}}},
      // Latin-1 signs (U+00A0..U+00BF) separate; other two-byte letters do not.
      {"5\xC2\xB0" "C \xC3\xA0\xC2\xBF", {{"5", 0, 1}, {"C", 3, 4}, {"\xC3\xA0", 5, 7}}},
      // A curly apostrophe at the end of a word is left out, like a straight one.
      {"dogs\xE2\x80\x99 \xE2\x80\x9Cyes\xE2\x80\x9D", {{"dogs", 0, 4}, {"yes", 11, 14}}},
      // Other UTF-8 (E2 82 AC, the euro sign) is part of words.
      {"5\xE2\x82\xAC!", {{"5\xE2\x82\xAC", 0, 4}}},
      // Invalid and cut-off sequences: only complete separators separate.
      {"ab\xC2", {{"ab\xC2", 0, 3}}},
      {"ab\xE2\x80", {{"ab\xE2\x80", 0, 4}}},
      {"ab\xE2\x80\x99", {{"ab", 0, 2}}},
      {"\xFF\x80 \xC2\xC2\xA0z", {{"\xFF\x80", 0, 2}, {"\xC2", 3, 4}, {"z", 6, 7}}},
      {"", {}},
      {" ,;!? ", {}},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<WordToken> got = tokenize_words_with_offsets(c.text);
    EXPECT_EQ(got, c.want);
    // Each token's text must equal its slice of the input, which ties the offsets to the actual
    // bytes.
    for (const WordToken& t : got) EXPECT_EQ(c.text.substr(t.begin, t.end - t.begin), t.text);
  }
}

TEST(TextUtils, TokenizerLooksNoFurtherThanTheText) {
  // The views stop inside a separator sequence; the bytes after them must not
  // turn the cut-off sequence into a separator.
  const std::string buffer = "ab\xE2\x80\x94" "cd it\xE2\x80\x99s \xC2\xA0";
  const std::string_view cut(buffer.data(), 4);
  EXPECT_EQ(tokenize_words_with_offsets(cut), (std::vector<WordToken>{{"ab\xE2\x80", 0, 4}}));
  const std::string_view cut_quote(buffer.data() + 8, 5);  // "it" E2 80 99, then "s" outside the view
  EXPECT_EQ(tokenize_words_with_offsets(cut_quote), (std::vector<WordToken>{{"it", 0, 2}}));
  const std::string_view cut_nbsp(buffer.data() + buffer.size() - 2, 1);
  EXPECT_EQ(tokenize_words_with_offsets(cut_nbsp), (std::vector<WordToken>{{"\xC2", 0, 1}}));
  // Index 4 is the end of the cut view, so no word character is reported there.
  EXPECT_FALSE(is_word_char_at(cut, 4));
}

TEST(TextUtils, WordTokens) {
  // Unlike the offset tokenizer, word_tokens keeps the curly apostrophe and em dash inside one
  // token and keeps straight quotes at word edges. ASCII dot, hyphen and underscore still split.
  EXPECT_EQ(word_tokens("it\xE2\x80\x99s\xE2\x80\x94" "fine"),
            (std::vector<std::string>{"it\xE2\x80\x99s\xE2\x80\x94" "fine"}));
  EXPECT_EQ(word_tokens("Don't stop, 'now'!"), (std::vector<std::string>{"Don't", "stop", "'now'"}));
  EXPECT_EQ(word_tokens("a.b-c_d"), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(word_tokens(" .,- ").empty());
}

TEST(TextUtils, AnyKeyWord) {
  // A key is split on characters such as hyphens, underscores and spaces but not at case changes,
  // and each piece is looked up without folding case.
  EXPECT_TRUE(any_key_word("pickup-location", is_location_key_word));
  EXPECT_FALSE(any_key_word("Location", is_location_key_word));
  EXPECT_FALSE(any_key_word("roomName", is_location_key_word));
  EXPECT_TRUE(any_key_word("the room", is_location_key_word));
  EXPECT_TRUE(any_key_word("__power__", is_action_key_word));
  EXPECT_FALSE(any_key_word("", is_action_key_word));
  EXPECT_FALSE(any_key_word("powers", is_action_key_word));
  // Pieces are asked in order from the left and empty ones never.
  std::vector<std::string> asked;
  // The predicate is called piece by piece from the left, and the search stops at the first true,
  // so "c" is never asked.
  any_key_word("a--b_ c", [&asked](std::string_view piece) {
    asked.emplace_back(piece);
    return piece == "b";
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tarvex
