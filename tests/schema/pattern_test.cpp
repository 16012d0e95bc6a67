/*
 * Tests the schema pattern engine: UTF-8 decoding into code points, compiling a pattern into a
 * Thompson automaton under limits on states, group depth, quantifier chains and counts, and
 * matching as a search. The helpers compile a fresh pattern for each check, and `work_of` exposes
 * the step count `compile_pattern` reports. Behaviour is pinned by tables, exact state layouts and
 * work bounds on pathological patterns. Random patterns are compared with std::regex ECMAScript
 * search, and the incremental scan is checked against whole-text matching at every prefix.
 */
#include "schema/pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
// The standard regex templates trip a false maybe-uninitialized warning in
// optimised sanitizer builds; they are only the reference here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <string>
#include <vector>

namespace tarvex {
namespace {

CompiledPattern compiled(const std::string& pattern) {
  CompiledPattern p;
  compile_pattern(pattern, p);
  return p;
}

bool is_valid(const std::string& pattern) { return compiled(pattern).valid == 1; }

bool matches(const std::string& pattern, const std::string& text) {
  return match_pattern(compiled(pattern), text);
}

// The third argument of `compile_pattern` receives the number of parse and construction steps;
// validity is reported only when the caller asks for it.
uint64_t work_of(const std::string& pattern, bool* valid = nullptr) {
  CompiledPattern p;
  uint64_t work = 0;
  compile_pattern(pattern, p, &work);
  if (valid != nullptr) *valid = p.valid == 1;
  return work;
}

std::string repeated(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PatternDecode, MalformedBytesStandAlone) {
  // Well-formed two-byte and four-byte sequences each decode to a single code point.
  EXPECT_EQ(decode_utf8_code_points("a\xC3\xA9"), (std::vector<uint32_t>{'a', 0xE9}));
  EXPECT_EQ(decode_utf8_code_points("\xE2\x80\xA8\xF0\x9F\x98\x80"), (std::vector<uint32_t>{0x2028, 0x1F600}));
  // A lead byte without its continuation, a truncated sequence at the end,
  // a stray continuation byte and 0xFF: each byte is its own code point.
  EXPECT_EQ(decode_utf8_code_points("\xC3x"), (std::vector<uint32_t>{0xC3, 'x'}));
  EXPECT_EQ(decode_utf8_code_points("\xE2\x80"), (std::vector<uint32_t>{0xE2, 0x80}));
  EXPECT_EQ(decode_utf8_code_points("\x80\xFF"), (std::vector<uint32_t>{0x80, 0xFF}));
  EXPECT_TRUE(decode_utf8_code_points("").empty());
}

struct MatchCase {
  const char* pattern;
  const char* text;
  bool expected;
};

// Matching is a search, so a pattern without anchors may match anywhere, and the empty pattern
// matches every text. Brace forms that are not complete counts, such as "a{,3}" and "a{2", are
// literal text.
TEST(PatternMatch, Table) {
  const MatchCase cases[] = {
      {"", "", true},
      {"", "abc", true},
      {"a*", "", true},
      {"a*", "xyz", true},
      {"^[0-9]{4}-[0-9]{2}-[0-9]{2}$", "2024-05-01", true},
      {"^[0-9]{4}-[0-9]{2}-[0-9]{2}$", "2024-05-01x", false},
      {"^[0-9]{4}-[0-9]{2}-[0-9]{2}$", "x2024-05-01", false},
      {"[0-9]{4}", "ab1234cd", true},
      {"[0-9]{4}", "12a34", false},
      {"a{,3}", "a{,3}", true},
      {"a{,3}", "aaa", false},
      {"a{2", "a{2", true},
      {"a{2", "aa", false},
      {"a{2,3x", "a{2,3x", true},
      {"[]a]", "]", true},
      {"[]a]", "a", true},
      {"[]a]", "b", false},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[\\d_]", "_", true},
      {"[\\d_]", "7", true},
      {"[\\d_]", "x", false},
      {"[^\\d]", "5", false},
      {"[^\\d]", "55x", true},
      {"\\.", "a.b", true},
      {"\\.", "ab", false},
      {"\\-", "-", true},
      {"a.c", "a\nc", false},
      {"a.c", "a\rc", false},
      {"a.c", "a\xE2\x80\xA8" "c", false},
      {"a.c", "a\xC3\xA9" "c", true},  // one code point
      {"^.$", "\xC3\xA9", true},
      {"\\s", "\v", true},
      {"\\s", "x", false},
      {"\\S", " \t", false},
      {"\\w+", "__", true},
      {"^\\W$", "_", false},
      {"^\\D$", "a", true},
      {"\\t\\n\\r\\f\\v", "\t\n\r\f\v", true},
      {"\xC3\x83", "\xC3", true},  // the lone byte 0xC3 is U+00C3
      {"\xC3\x83", "\xC3\x83", true},
      {"\xC3\x83", "C", false},
      {"a|b|c", "c", true},
      {"a|b|c", "d", false},
      {"^(?:ab|cd)+$", "abcdab", true},
      {"^(?:ab|cd)+$", "abc", false},
      {"^(a|b)*?c$", "ababc", true},
      {"^a{2,3}$", "a", false},
      {"^a{2,3}$", "aa", true},
      {"^a{2,3}$", "aaa", true},
      {"^a{2,3}$", "aaaa", false},
      {"^a{2,}$", "aaaaaa", true},
      {"^a{2,}$", "a", false},
      {"^a{2}{3}$", "aaaaaa", true},
      {"^a{2}{3}$", "aaaaa", false},
      {"a??b", "b", true},
      {"x{}", "x{}", true},
      {"}]", "}]", true},
      {"a^b", "a^b", false},
      {"a$|^b", "ba", true},
      {"$", "", true},
      {"^$", "x", false},
      // Invalid patterns match every text.
      {"a{65}", "", true},
      {"a{3,2}", "zzz", true},
      {"[z-a]", "q", true},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.text), c.expected) << "pattern " << c.pattern << " text " << c.text;
  }
}

// Counts above 64, reversed ranges, empty classes, class escapes as range ends, lookarounds,
// backreferences, word boundaries, hex and unicode escapes, unbalanced groups and dangling
// quantifiers are refused; a lone brace is a literal.
TEST(PatternCompile, ValidityTable) {
  const char* invalid[] = {
      "a{65}", "a{3,2}", "a{1,65}", "a{2,", "a{2,x}", "[^]", "[]", "[z-a]", "[\\D]", "[a-\\d]", "\\b", "\\1", "\\x41",
      "\\u0041", "(?=a)", "(?!a)", "(?", "(a", "a)", ")", "*", "+a", "a|?", "\\", "[a", "[\\", "(?:a", "a{64}{9}", "a**b{65}",
  };
  for (const char* p : invalid) EXPECT_FALSE(is_valid(p)) << p;
  const char* valid[] = {
      "", "a{64}", "a{0}", "a{0,64}", "a{2,}", "a**", "a+?", "[\\]]", "[\\-x]", "[\\t-a]", "[-a]", "[\\d-z]",
      "(?:)", "()", "a|", "|", "{", "a{,3}", "a{2", "\\.", "\\ ", "\\\xC3\xA9",
  };
  for (const char* p : valid) EXPECT_TRUE(is_valid(p)) << p;
}

// The schema compiler's fixed "format" patterns must all compile.
TEST(PatternCompile, FormatPatterns) {
  // Each format pattern carries one sample it must match and one it must reject.
  struct Format {
    const char* pattern;
    const char* good;
    const char* bad;
  };
  const Format formats[] = {
      {"^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})$",
       "2024-05-01T10:30:00.5+02:00", "2024-05-01 10:30:00Z"},
      {"^[^@ ]+@[^@ ]+[.][^@ ]+$", "ann@example.org", "ann@example"},
      {"^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$",
       "123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-42661417400"},
      {"^[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})?$", "10:30:00", "10:30"},
      {"^[0-9]{1,3}([.][0-9]{1,3}){3}$", "192.168.0.1", "1.2.3"},
      {"^[0-9A-Fa-f.]*:[0-9A-Fa-f.:]*$", "fe80::1", "fe80"},
      {"^P([0-9]+W|([0-9]+Y)?([0-9]+M)?([0-9]+D)?(T([0-9]+H)?([0-9]+M)?([0-9]+([.][0-9]+)?S)?)?)$", "P1Y2M3DT4H5M6.5S",
       "P1H"},
      {"^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?([.][A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$",
       "my-host.example.com", "-bad.example"},
  };
  for (const Format& f : formats) {
    const CompiledPattern p = compiled(f.pattern);
    ASSERT_EQ(p.valid, 1) << f.pattern;
    EXPECT_TRUE(match_pattern(p, f.good)) << f.pattern;
    EXPECT_FALSE(match_pattern(p, f.bad)) << f.pattern;
  }
}

struct StateView {
  int32_t kind;
  int32_t code_point;
  int32_t next;
  int32_t next2;
};

// The state count must match exactly; after that only the fields a kind uses are compared (code
// point for literals, next for splits and jumps, next2 for splits), so the other expected fields
// go unchecked.
void expect_states(const std::string& pattern, const std::vector<StateView>& expected) {
  const CompiledPattern p = compiled(pattern);
  ASSERT_EQ(p.valid, 1) << pattern;
  ASSERT_EQ(p.states.size(), expected.size()) << pattern;
  for (size_t i = 0; i < expected.size(); ++i) {
    const NfaState& s = p.states[i];
    EXPECT_EQ(s.kind, expected[i].kind) << pattern << " state " << i;
    if (s.kind == kNfaCodePoint) {
      EXPECT_EQ(s.code_point, expected[i].code_point) << pattern << " state " << i;
    }
    if (s.kind == kNfaSplit || s.kind == kNfaJump) {
      EXPECT_EQ(s.next, expected[i].next) << pattern << " state " << i;
    }
    if (s.kind == kNfaSplit) {
      EXPECT_EQ(s.next2, expected[i].next2) << pattern << " state " << i;
    }
  }
}

TEST(PatternCompile, ThompsonLayout) {
  const int32_t C = kNfaCodePoint, S = kNfaSplit, J = kNfaJump, A = kNfaAccept;
  // A split at 0 leads to the 'a' branch at 1 or the 'b' branch at 3; the 'a' branch jumps past
  // 'b' to the accept at 4.
  expect_states("a|b", {{S, 0, 1, 3}, {C, 'a', 0, 0}, {J, 0, 4, 0}, {C, 'b', 0, 0}, {A, 0, 0, 0}});
  // The split either enters the body at 1 or leaves for the accept at 3; the body jumps back to
  // the split.
  expect_states("a*", {{S, 0, 1, 3}, {C, 'a', 0, 0}, {J, 0, 0, 0}, {A, 0, 0, 0}});
  // One required copy, then each optional copy is guarded by a split whose second edge skips to
  // the accept at 5.
  expect_states("a{1,3}", {{C, 'a', 0, 0}, {S, 0, 2, 5}, {C, 'a', 0, 0}, {S, 0, 4, 5}, {C, 'a', 0, 0}, {A, 0, 0, 0}});
  expect_states("^a$", {{kNfaStartAnchor, 0, 0, 0}, {C, 'a', 0, 0}, {kNfaEndAnchor, 0, 0, 0}, {A, 0, 0, 0}});
  // Optional copies of a child without states still add their splits.
  expect_states("(){0,2}", {{S, 0, 1, 2}, {S, 0, 2, 2}, {A, 0, 0, 0}});
  // A zero count leaves no states but the accept.
  expect_states("a{0}", {{A, 0, 0, 0}});

  // Dot compiles to one negated class of line terminators plus the accept.
  const CompiledPattern dot = compiled(".");
  ASSERT_EQ(dot.states.size(), 2u);
  EXPECT_EQ(dot.states[0].kind, kNfaClass);
  EXPECT_EQ(dot.states[0].negated, 1);
  EXPECT_EQ(dot.states[0].ranges, (std::vector<CodePointRange>{{'\n', '\n'}, {'\r', '\r'}, {0x2028, 0x2029}}));
  // Class ranges are merged: \s is tab to carriage return plus the space.
  EXPECT_EQ(compiled("[\\s]").states[0].ranges, (std::vector<CodePointRange>{{'\t', '\r'}, {' ', ' '}}));
  // Overlapping and adjacent ranges c-e, a-d and b are sorted and merged into the single range
  // a-e.
  EXPECT_EQ(compiled("[c-ea-db]").states[0].ranges, (std::vector<CodePointRange>{{'a', 'e'}}));
}

TEST(PatternCompile, StateLimitIncludesAccept) {
  // 511 literal states plus the accept state is exactly the limit.
  EXPECT_TRUE(is_valid(std::string(511, 'a')));
  EXPECT_EQ(compiled(std::string(511, 'a')).states.size(), 512u);
  EXPECT_FALSE(is_valid(std::string(512, 'a')));
  // 7 × 64 = 448 plus 63 plus the accept is 512, exactly the limit; one more 'a' gives 513.
  EXPECT_TRUE(is_valid("(?:a{64}){7}a{63}"));  // 448 + 63 + accept
  EXPECT_FALSE(is_valid("(?:a{64}){7}a{64}"));
  EXPECT_FALSE(is_valid("a{64}{9}"));  // 576
  // a{0,n}: n splits and n copies; a{0,64}a{0,63}: 128 + 126, then 257 more.
  EXPECT_TRUE(is_valid("a{0,64}a{0,63}" + std::string(257, 'b')));
  // 128 + 126 + 258 + 1 = 513, one over the limit.
  EXPECT_FALSE(is_valid("a{0,64}a{0,63}" + std::string(258, 'b')));
}

// Capturing and non-capturing groups share the depth cap, and quantifiers stacked on one atom are
// capped separately.
TEST(PatternCompile, NestingIsCapped) {
  const size_t depth = static_cast<size_t>(kMaxPatternGroupDepth);
  EXPECT_TRUE(is_valid(repeated("(", depth) + "a" + repeated(")", depth)));
  EXPECT_FALSE(is_valid(repeated("(", depth + 1) + "a" + repeated(")", depth + 1)));
  EXPECT_TRUE(is_valid(repeated("(?:", depth) + "a" + repeated(")", depth)));
  EXPECT_FALSE(is_valid(repeated("(?:", depth + 1) + "a" + repeated(")", depth + 1)));
  const size_t chain = static_cast<size_t>(kMaxPatternQuantifiers);
  // A '?' and chain − 1 counts make exactly `kMaxPatternQuantifiers` quantifiers on the atom.
  EXPECT_TRUE(is_valid("a" + repeated("?", 1) + repeated("{1}", chain - 1)));
  EXPECT_TRUE(is_valid("a" + repeated("{1}?", chain)));  // lazy marks do not count
  EXPECT_FALSE(is_valid("a" + repeated("{1}", chain + 1)));
  // Deep nesting in a long text is refused without deep recursion.
  EXPECT_FALSE(is_valid(repeated("(", 200000)));
  EXPECT_FALSE(is_valid(repeated("(?:a", 100000) + repeated(")", 100000)));
}

// Counts too large for an integer must stay above the limit rather than wrap to a small or
// negative value.
TEST(PatternCompile, CountsSaturate) {
  EXPECT_FALSE(is_valid("a{99999999999999999999999}"));
  EXPECT_FALSE(is_valid("a{1,99999999999999999999999}"));
  EXPECT_FALSE(is_valid("a{99999999999999999999999,1}"));
  // An unclosed huge count is still a count above the limit.
  EXPECT_FALSE(is_valid("a{99999999999999999999999"));
  // Leading zeros do not count, so 0064 is 64 and allowed.
  EXPECT_TRUE(is_valid("a{0064}"));
}

// Compile work is counted in steps (parse and construction), not timed.
TEST(PatternCompile, PathologicalPatternsTakeBoundedWork) {
  bool valid = false;
  // Built naively this is about 10^11 steps: each empty copy rebuilt 64 times.
  const std::string empty_chain = "a{0}{64}{64}{64}{64}{64}{64}";
  EXPECT_LT(work_of(empty_chain, &valid), 200u);
  EXPECT_TRUE(valid);
  // The zeroed chain matches only the empty text, so nothing may stand between x and y.
  EXPECT_TRUE(matches("^x(?:" + empty_chain + ")y$", "xy"));
  EXPECT_FALSE(matches("^x(?:" + empty_chain + ")y$", "xay"));
  // Empty groups inside a counted repeat: the repeat does not walk them per
  // copy (448 copies of 5000 empties would be about 2 million steps).
  const std::string empties = repeated("()", 5000);
  EXPECT_LT(work_of("(?:a" + empties + "){64}{7}", &valid), 5u * empties.size());
  EXPECT_TRUE(valid);
  // Oversized counted repeats are refused before any construction.
  EXPECT_LT(work_of("(?:(?:a{64}){64}){64}{64}{64}{64}{64}{64}{64}{64}{64}{64}", &valid), 200u);
  EXPECT_FALSE(valid);
  // Many alternatives and the largest valid automaton stay linear.
  const std::string alternatives = "x" + repeated("|x", 169);
  EXPECT_LT(work_of(alternatives, &valid), 10u * alternatives.size());
  EXPECT_TRUE(valid);
  const std::string long_empty = repeated("()", 50000) + repeated("|", 1000);
  EXPECT_LT(work_of(long_empty, &valid), 5u * long_empty.size());
  EXPECT_FALSE(valid);  // 2000 states for the alternatives
  // Nested empty groups at the depth limit, each repeated.
  std::string nested;
  // Each pass wraps the previous text in a new group repeated 64 times, so the result nests
  // exactly `kMaxPatternGroupDepth` groups deep.
  for (int i = 0; i < kMaxPatternGroupDepth; ++i) nested = "(" + nested + "){64}";
  EXPECT_LT(work_of(nested, &valid), 5u * nested.size());
  EXPECT_TRUE(valid);
}

TEST(PatternMatch, InvalidOrEmptyCompiledPatternMatches) {
  CompiledPattern none;
  // A default-constructed pattern has no states and is not valid, so it matches any text.
  EXPECT_TRUE(match_pattern(none, "anything"));
  CompiledPattern p = compiled("a");
  compile_pattern("a{65}", p);  // recompiling clears the old automaton
  EXPECT_EQ(p.valid, 0);
  EXPECT_TRUE(p.states.empty());
  EXPECT_TRUE(match_pattern(p, "b"));
}

TEST(PatternMatch, LongTextWithLargeAutomaton) {
  const CompiledPattern p = compiled("(?:a|b){0,20}c{0,64}d(?:[a-d]{0,64})e" + std::string(100, 'f'));
  ASSERT_EQ(p.valid, 1);
  // 20 splits plus 20 copies of the four-state alternation make 100; 128 for c{0,64}, 1 for d, 128
  // for the class repeat, 1 for e, 100 for the f's and the accept give 459.
  EXPECT_EQ(p.states.size(), 459u);
  std::string text(5000, 'a');
  // Without a d the text cannot match however many a's come first; the search then finds the
  // appended tail.
  EXPECT_FALSE(match_pattern(p, text));
  text += "de" + std::string(100, 'f');
  EXPECT_TRUE(match_pattern(p, text));
}

// Random patterns over the syntax both engines read alike, checked against
// the standard library's ECMAScript search.
class PatternGenerator {
 public:
  explicit PatternGenerator(uint32_t seed) : rng_(seed) {}

  std::string pattern() { return alternation(0); }

  // The size minus two leaves out the terminating NUL, so each of the nine characters can be
  // picked; texts are 0 to 8 long.
  std::string text() {
    static const char alphabet[] = "abc1_ -.\n";
    std::string t;
    const int len = pick(0, 8);
    for (int i = 0; i < len; ++i) t += alphabet[pick(0, static_cast<int>(sizeof(alphabet)) - 2)];
    return t;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string alternation(int depth) {
    std::string out = sequence(depth);
    // Each further alternative is added with odds of 1 in 6.
    while (pick(0, 5) == 0) {
      out += '|';
      out += sequence(depth);
    }
    return out;
  }

  std::string sequence(int depth) {
    std::string out;
    // At the top level a sequence holds at least one item; inside groups it may be empty,
    // producing forms like "()" or "a|".
    const int items = pick(depth == 0 ? 1 : 0, 3);
    for (int i = 0; i < items; ++i) out += repeat(depth);
    return out;
  }

  std::string repeat(int depth) {
    bool quantifiable = true;
    std::string out = atom(depth, quantifiable);
    // Anchors are never quantified; other atoms get a quantifier one time in three.
    if (!quantifiable || pick(0, 2) != 0) return out;
    const int m = pick(0, 2);
    switch (pick(0, 5)) {
      case 0: out += "*"; break;
      case 1: out += "+"; break;
      case 2: out += "?"; break;
      case 3: out += "{" + std::to_string(m) + "}"; break;
      case 4: out += "{" + std::to_string(m) + ",}"; break;
      // The upper count is m plus 0 to 2, so ranges are never reversed and counts stay small.
      default: out += "{" + std::to_string(m) + "," + std::to_string(m + pick(0, 2)) + "}"; break;
    }
    if (pick(0, 3) == 0) out += "?";
    return out;
  }

  std::string atom(int depth, bool& quantifiable) {
    static const char* const literals[] = {"a", "b", "c", "1", "_", " ", "-", "\\.", "\\-", "\\n", "\\t", "."};
    static const char* const classes[] = {"[abc]", "[a-c]", "[^a]", "[\\d_]", "[\\w-]", "[.]",  "[^\\s]",
                                          "\\d",   "\\w",   "\\s",  "\\D",    "\\W",    "\\S", "[a\\-c]"};
    // Groups come only from choices 8 and 9, which are reachable only below depth 3, bounding the
    // nesting.
    const int choice = pick(0, depth < 3 ? 9 : 7);
    if (choice <= 3) return literals[pick(0, 11)];
    if (choice <= 5) return classes[pick(0, 13)];
    if (choice <= 7) {
      // Choices 6 and 7 give a literal three times in four, otherwise an anchor.
      if (pick(0, 3) != 0) return literals[pick(0, 11)];
      quantifiable = false;
      return pick(0, 1) ? "^" : "$";
    }
    std::string group = pick(0, 1) ? "(" : "(?:";
    group += alternation(depth + 1);
    group += ')';
    return group;
  }

  std::mt19937 rng_;
};

TEST(PatternMatch, AgreesWithStdRegexSearch) {
  // A fixed seed keeps the generated patterns and texts the same on every run.
  PatternGenerator gen(20240501);
  for (int i = 0; i < 1500; ++i) {
    const std::string pattern = gen.pattern();
    const CompiledPattern ours = compiled(pattern);
    ASSERT_EQ(ours.valid, 1) << pattern;
    std::regex reference;
    try {
      reference.assign(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      // A syntax error from the reference means the generator produced a form outside the syntax
      // both engines share.
      FAIL() << "generator left the common syntax: " << pattern;
    }
    for (int k = 0; k < 6; ++k) {
      const std::string text = gen.text();
      ASSERT_EQ(match_pattern(ours, text), std::regex_search(text, reference))
          << "pattern /" << pattern << "/ text \"" << text << "\"";
    }
  }
}

// The scan kept while a text grows agrees with matching the whole text: it
// may end now exactly when the text matches, and when it says no
// continuation can match, none of the tried ones does. Both the table and
// the simulated automaton are covered (the last pattern needs too many sets
// for a table).
TEST(PatternScan, AgreesWithWholeTextMatching) {
  const std::vector<std::string> patterns = {
      "^[a-z]+$", "a+", "^\\d{2}-\\d{2}$", "x|^y$", "^(ab|a)c?$", "$", "^", "^$", "b$",
      "^[^a]\xC3\xA9*$", "^[ab]*a[ab]{7}$",
  };
  const std::string alphabet[] = {"a", "b", "c", "x", "y", "1", "-", "\xC3\xA9", " "};
  std::mt19937 rng(7);
  // One scratch area is reused across every scan and pattern.
  PatternScratch scratch;
  for (const std::string& source : patterns) {
    const CompiledPattern p = compiled(source);
    ASSERT_TRUE(p.valid) << source;
    for (int round = 0; round < 300; ++round) {
      std::string text;
      PatternScan scan;
      begin_pattern_scan(p, scan, scratch);
      const int length = static_cast<int>(rng() % 12);
      // The checks run on the empty prefix first and on the full text last, because the break
      // comes after them.
      for (int k = 0; k <= length; ++k) {
        const int64_t r = pattern_scan_remaining(p, scan);
        EXPECT_EQ(r == 0, match_pattern(p, text)) << source << " / " << text;
        // Only four sample continuations are tried against a negative answer.
        if (r < 0) {
          for (const std::string& more : {std::string("a"), std::string("ab"), std::string("12-34"), std::string("c")}) {
            EXPECT_FALSE(match_pattern(p, text + more)) << source << " / " << text << more;
          }
        }
        if (k == length) break;
        const std::string& piece = alphabet[rng() % std::size(alphabet)];
        text += piece;
        // A multi-byte piece is fed as the code points it decodes to, one step each.
        for (uint32_t cp : decode_utf8_code_points(piece)) step_pattern_scan(p, scan, cp, scratch);
      }
    }
  }
  // These checks confirm the scans above covered both the simulated automaton and the table.
  EXPECT_TRUE(compiled("^[ab]*a[ab]{7}$").dfa_sets.empty());
  EXPECT_FALSE(compiled("^[a-z]+$").dfa_sets.empty());
}

}  // namespace
}  // namespace tarvex
