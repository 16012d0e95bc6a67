/*
 * Tests wording helpers: extracting quoted spans from user text and restoring them into arguments,
 * finding phone numbers and grounding phone arguments in them, restoring the user's casing,
 * capitalizing title arguments and matching a word inside a key.
 */
#include "grounding/wording.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvex {
namespace {

using Strings = std::vector<std::string>;

// Makes a string-kinded member that carries only a key, for the key-based helpers.
JsonMember key(const char* k) {
  JsonMember m;
  m.key = k;
  m.value.kind = JsonKind::string;
  return m;
}

TEST(Wording, QuotedSpans) {
  struct Row {
    const char* text;
    Strings expected;
  };
  // Apostrophes inside words such as "it's" and "don't" open no span, unclosed openings yield
  // nothing, and empty pairs give no span. The fourth row shows that an opening mark and its
  // closing mark need not be the same bytes.
  const Row rows[] = {
      {"set a reminder called \xE2\x80\x9C" "Buy milk\xE2\x80\x9D and 'call mom'", {"Buy milk", "call mom"}},
      {"it's 'fine'", {"fine"}},
      {"say \"\" then \"hello\"", {}},
      {"\"a\" \"b\xE2\x80\x9D x \xE2\x80\x9C" "c\"", {"a", "b", "c"}},
      {"\"open", {}},
      {"'don't' 'ok'", {"ok"}},
      {"\xE2\x80\x98quoted\xE2\x80\x99 text", {"quoted"}},
      {"rock 'n' roll", {"n"}},
      {"'' 'x'", {"x"}},
      {"'never closed", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(extract_quoted_spans(r.text), r.expected) << r.text;

  // Many given-up openings before one far closing apostrophe stay linear.
  std::string many;
  while (many.size() < (1u << 20)) many += " 'a";
  // The only apostrophe after the openings sits inside "z'b", so no span is returned.
  many += " z'b";
  EXPECT_TRUE(extract_quoted_spans(many).empty());
}

TEST(Wording, RestoreQuotedSpan) {
  const Strings phrases = {"Buy milk", "Weekly sync with Dana"};
  // A value matching a quoted phrase regardless of case takes the phrase's casing. A trailing
  // comma on the phrase is dropped, and whitespace-only or unmatched values come back unchanged.
  EXPECT_EQ(restore_quoted_span_arg("buy milk", phrases), "Buy milk");
  EXPECT_EQ(restore_quoted_span_arg("Buy milk", phrases), "Buy milk");
  EXPECT_EQ(restore_quoted_span_arg("buy milk.", {"Buy milk!,"}), "Buy milk!");
  EXPECT_EQ(restore_quoted_span_arg("Weekly sync", phrases), "Weekly sync with Dana");
  EXPECT_EQ(restore_quoted_span_arg("Weekly sync", {"Weekly sync with Dana B."}), "Weekly sync");
  EXPECT_EQ(restore_quoted_span_arg("  \t", phrases), "  \t");
  EXPECT_EQ(restore_quoted_span_arg("other", phrases), "other");
}

TEST(Wording, PhoneNumbers) {
  // A plain five-digit run is not a candidate; a detached plus and an unclosed parenthesis are
  // dropped from the number.
  EXPECT_EQ(phone_number_candidates("call +1 (415) 555-1234 now or 12345 or 555.1234"),
            (Strings{"+1 (415) 555-1234", "555.1234"}));
  EXPECT_EQ(phone_number_candidates("+ 123456789 (x"), (Strings{"123456789"}));
  struct Row {
    const char* key;
    const char* value;
    const char* user;
    const char* expected;
  };
  // A phone-like key whose digits appear in a written number takes the user's full formatting.
  // Values with letters, values already written as the user wrote them, blanks and non-phone keys
  // such as name stay as given.
  const Row rows[] = {
      {"phone", "5551234", "call +1 (415) 555-1234 now", "+1 (415) 555-1234"},
      {"phone", "4155551234", "call 415.555.1234", "415.555.1234"},
      {"phone", "555", "dial 555 1234 or 1 555 0000 99", "1 555 0000 99"},
      {"Mobile_Number", "(415) 555", "try 415-555-0101.", "415-555-0101"},
      {"phone", "call 555", "call 555 1234", "call 555"},
      {"name", "5551234", "call 555-1234", "5551234"},
      {"phone", "555-1234", "call 555-1234", "555-1234"},
      {"fax", " ", "555 1234", " "},
  };
  for (const Row& r : rows) {
    GroundingContext c;
    c.user_text = r.user;
    EXPECT_EQ(ground_phone_number_arg(key(r.key), r.value, c), r.expected) << r.value << " / " << r.user;
  }
}

TEST(Wording, OriginalCasingAndTitles) {
  struct Row {
    const char* value;
    const char* user;
    const char* description;
    const char* expected;
  };
  // The rows fix when the user's casing is taken: it replaces "new york office" but not "NYC
  // office". A description that contains the value keeps the value as is.
  const Row rows[] = {
      {"new york office", "meet at the New York office", "", "New York office"},
      {"NYC office", "meet at the nyc office", "", "NYC office"},
      {"new york office", "meet at the New York office", "e.g. new york office", "new york office"},
      {"abc", "ABC", "", "abc"},
      {"mcdonalds", "McDonalds", "", "mcdonalds"},  // no space, '@' or mixed case
      {"McDonalds", "MCDONALDS now", "", "MCDONALDS"},
      {"bob@x.io", "mail BOB@X.IO", "", "BOB@X.IO"},
      {"1234 5678", "1234 5678", "", "1234 5678"},
  };
  for (const Row& r : rows) {
    GroundingContext c;
    c.user_text = r.user;
    EXPECT_EQ(restore_original_casing(r.value, c, r.description), r.expected) << r.value;
  }
  // Title is capitalized and body is not. Values starting with a digit or a non-ASCII byte, and
  // empty values, stay as given.
  EXPECT_EQ(capitalize_title_arg(key("Title"), "buy milk"), "Buy milk");
  EXPECT_EQ(capitalize_title_arg(key("note"), "2pm meeting"), "2pm meeting");
  EXPECT_EQ(capitalize_title_arg(key("subject"), "\xC3\x89lan"), "\xC3\x89lan");
  EXPECT_EQ(capitalize_title_arg(key("body"), "buy milk"), "buy milk");
  EXPECT_EQ(capitalize_title_arg(key("title"), ""), "");
  // The word matches inside the key regardless of case, as in Email and MAILBOX, and an empty word
  // matches any key.
  EXPECT_TRUE(key_contains_word(key("Email"), "mail"));
  EXPECT_TRUE(key_contains_word(key("MAILBOX"), "mail"));
  EXPECT_FALSE(key_contains_word(key("to"), "mail"));
  EXPECT_TRUE(key_contains_word(key("to"), ""));
}

}  // namespace
}  // namespace tarvex
