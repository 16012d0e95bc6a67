#include "schema/pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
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
  expect_states("a|b", {{S, 0, 1, 3}, {C, 'a', 0, 0}, {J, 0, 4, 0}, {C, 'b', 0, 0}, {A, 0, 0, 0}});
  expect_states("a*", {{S, 0, 1, 3}, {C, 'a', 0, 0}, {J, 0, 0, 0}, {A, 0, 0, 0}});
  expect_states("a{1,3}", {{C, 'a', 0, 0}, {S, 0, 2, 5}, {C, 'a', 0, 0}, {S, 0, 4, 5}, {C, 'a', 0, 0}, {A, 0, 0, 0}});
  expect_states("^a$", {{kNfaStartAnchor, 0, 0, 0}, {C, 'a', 0, 0}, {kNfaEndAnchor, 0, 0, 0}, {A, 0, 0, 0}});
  // Optional copies of a child without states still add their splits.
  expect_states("(){0,2}", {{S, 0, 1, 2}, {S, 0, 2, 2}, {A, 0, 0, 0}});
  expect_states("a{0}", {{A, 0, 0, 0}});

  const CompiledPattern dot = compiled(".");
  ASSERT_EQ(dot.states.size(), 2u);
  EXPECT_EQ(dot.states[0].kind, kNfaClass);
  EXPECT_EQ(dot.states[0].negated, 1);
  EXPECT_EQ(dot.states[0].ranges, (std::vector<CodePointRange>{{'\n', '\n'}, {'\r', '\r'}, {0x2028, 0x2029}}));
  // Class ranges are merged: \s is tab to carriage return plus the space.
  EXPECT_EQ(compiled("[\\s]").states[0].ranges, (std::vector<CodePointRange>{{'\t', '\r'}, {' ', ' '}}));
  EXPECT_EQ(compiled("[c-ea-db]").states[0].ranges, (std::vector<CodePointRange>{{'a', 'e'}}));
}

TEST(PatternCompile, StateLimitIncludesAccept) {
  // 511 literal states plus the accept state is exactly the limit.
  EXPECT_TRUE(is_valid(std::string(511, 'a')));
  EXPECT_EQ(compiled(std::string(511, 'a')).states.size(), 512u);
  EXPECT_FALSE(is_valid(std::string(512, 'a')));
  EXPECT_TRUE(is_valid("(?:a{64}){7}a{63}"));  // 448 + 63 + accept
  EXPECT_FALSE(is_valid("(?:a{64}){7}a{64}"));
  EXPECT_FALSE(is_valid("a{64}{9}"));  // 576
  // a{0,n}: n splits and n copies; a{0,64}a{0,63}: 128 + 126, then 257 more.
  EXPECT_TRUE(is_valid("a{0,64}a{0,63}" + std::string(257, 'b')));
  EXPECT_FALSE(is_valid("a{0,64}a{0,63}" + std::string(258, 'b')));
}

TEST(PatternCompile, NestingIsCapped) {
  const size_t depth = static_cast<size_t>(kMaxPatternGroupDepth);
  EXPECT_TRUE(is_valid(repeated("(", depth) + "a" + repeated(")", depth)));
  EXPECT_FALSE(is_valid(repeated("(", depth + 1) + "a" + repeated(")", depth + 1)));
  EXPECT_TRUE(is_valid(repeated("(?:", depth) + "a" + repeated(")", depth)));
  EXPECT_FALSE(is_valid(repeated("(?:", depth + 1) + "a" + repeated(")", depth + 1)));
  const size_t chain = static_cast<size_t>(kMaxPatternQuantifiers);
  EXPECT_TRUE(is_valid("a" + repeated("?", 1) + repeated("{1}", chain - 1)));
  EXPECT_TRUE(is_valid("a" + repeated("{1}?", chain)));  // lazy marks do not count
  EXPECT_FALSE(is_valid("a" + repeated("{1}", chain + 1)));
  // Deep nesting in a long text is refused without deep recursion.
  EXPECT_FALSE(is_valid(repeated("(", 200000)));
  EXPECT_FALSE(is_valid(repeated("(?:a", 100000) + repeated(")", 100000)));
}

TEST(PatternCompile, CountsSaturate) {
  EXPECT_FALSE(is_valid("a{99999999999999999999999}"));
  EXPECT_FALSE(is_valid("a{1,99999999999999999999999}"));
  EXPECT_FALSE(is_valid("a{99999999999999999999999,1}"));
  // An unclosed huge count is still a count above the limit.
  EXPECT_FALSE(is_valid("a{99999999999999999999999"));
  EXPECT_TRUE(is_valid("a{0064}"));
}

// Compile work is counted in steps (parse and construction), not timed.
TEST(PatternCompile, PathologicalPatternsTakeBoundedWork) {
  bool valid = false;
  // Built naively this is about 10^11 steps: each empty copy rebuilt 64 times.
  const std::string empty_chain = "a{0}{64}{64}{64}{64}{64}{64}";
  EXPECT_LT(work_of(empty_chain, &valid), 200u);
  EXPECT_TRUE(valid);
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
  for (int i = 0; i < kMaxPatternGroupDepth; ++i) nested = "(" + nested + "){64}";
  EXPECT_LT(work_of(nested, &valid), 5u * nested.size());
  EXPECT_TRUE(valid);
}

TEST(PatternMatch, InvalidOrEmptyCompiledPatternMatches) {
  CompiledPattern none;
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
  EXPECT_EQ(p.states.size(), 459u);
  std::string text(5000, 'a');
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
    while (pick(0, 5) == 0) {
      out += '|';
      out += sequence(depth);
    }
    return out;
  }

  std::string sequence(int depth) {
    std::string out;
    const int items = pick(depth == 0 ? 1 : 0, 3);
    for (int i = 0; i < items; ++i) out += repeat(depth);
    return out;
  }

  std::string repeat(int depth) {
    bool quantifiable = true;
    std::string out = atom(depth, quantifiable);
    if (!quantifiable || pick(0, 2) != 0) return out;
    const int m = pick(0, 2);
    switch (pick(0, 5)) {
      case 0: out += "*"; break;
      case 1: out += "+"; break;
      case 2: out += "?"; break;
      case 3: out += "{" + std::to_string(m) + "}"; break;
      case 4: out += "{" + std::to_string(m) + ",}"; break;
      default: out += "{" + std::to_string(m) + "," + std::to_string(m + pick(0, 2)) + "}"; break;
    }
    if (pick(0, 3) == 0) out += "?";
    return out;
  }

  std::string atom(int depth, bool& quantifiable) {
    static const char* const literals[] = {"a", "b", "c", "1", "_", " ", "-", "\\.", "\\-", "\\n", "\\t", "."};
    static const char* const classes[] = {"[abc]", "[a-c]", "[^a]", "[\\d_]", "[\\w-]", "[.]",  "[^\\s]",
                                          "\\d",   "\\w",   "\\s",  "\\D",    "\\W",    "\\S", "[a\\-c]"};
    const int choice = pick(0, depth < 3 ? 9 : 7);
    if (choice <= 3) return literals[pick(0, 11)];
    if (choice <= 5) return classes[pick(0, 13)];
    if (choice <= 7) {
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
  PatternGenerator gen(20240501);
  for (int i = 0; i < 1500; ++i) {
    const std::string pattern = gen.pattern();
    const CompiledPattern ours = compiled(pattern);
    ASSERT_EQ(ours.valid, 1) << pattern;
    std::regex reference;
    try {
      reference.assign(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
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
  PatternScratch scratch;
  for (const std::string& source : patterns) {
    const CompiledPattern p = compiled(source);
    ASSERT_TRUE(p.valid) << source;
    for (int round = 0; round < 300; ++round) {
      std::string text;
      PatternScan scan;
      begin_pattern_scan(p, scan, scratch);
      const int length = static_cast<int>(rng() % 12);
      for (int k = 0; k <= length; ++k) {
        const int64_t r = pattern_scan_remaining(p, scan);
        EXPECT_EQ(r == 0, match_pattern(p, text)) << source << " / " << text;
        if (r < 0) {
          for (const std::string& more : {std::string("a"), std::string("ab"), std::string("12-34"), std::string("c")}) {
            EXPECT_FALSE(match_pattern(p, text + more)) << source << " / " << text << more;
          }
        }
        if (k == length) break;
        const std::string& piece = alphabet[rng() % std::size(alphabet)];
        text += piece;
        for (uint32_t cp : decode_utf8_code_points(piece)) step_pattern_scan(p, scan, cp, scratch);
      }
    }
  }
  EXPECT_TRUE(compiled("^[ab]*a[ab]{7}$").dfa_sets.empty());
  EXPECT_FALSE(compiled("^[a-z]+$").dfa_sets.empty());
}

// ---- several patterns on one string ----------------------------------------

struct JointGroup {
  std::vector<std::string> patterns;
  std::vector<std::string> alphabet;  // a character of every class the patterns tell apart
};

struct Lengths {
  int64_t min_length;
  int64_t max_length;
};

// Every string over `alphabet` of at most `longest` characters, with its
// code point count.
void all_strings(const std::vector<std::string>& alphabet, size_t longest,
                 std::vector<std::pair<std::string, size_t>>& out) {
  out.assign(1, {std::string(), 0});
  for (size_t from = 0; from < out.size(); ++from) {
    if (out[from].second == longest) continue;
    for (const std::string& c : alphabet) out.push_back({out[from].first + c, out[from].second + 1});
  }
}

std::vector<PatternScan> scans_after(const std::vector<std::shared_ptr<const CompiledPattern>>& patterns,
                                     const std::string& text, PatternScratch& scratch) {
  std::vector<PatternScan> scans(patterns.size());
  for (size_t p = 0; p < patterns.size(); ++p) {
    begin_pattern_scan(*patterns[p], scans[p], scratch);
    for (uint32_t cp : decode_utf8_code_points(text)) step_pattern_scan(*patterns[p], scans[p], cp, scratch);
  }
  return scans;
}

// The joint test against every short string: a prefix can go on exactly
// when some string that begins with it matches every pattern within the
// lengths, and a next character is offered exactly when such a string goes
// on with it. Without a maximum the strings tried are bounded, so only
// what they show is checked: one found means the test must agree.
TEST(PatternSet, JointTestAgreesWithEveryShortString) {
  const std::string e_acute = "\xC3\xA9";
  const JointGroup groups[] = {
      {{"^(ab|c)$", "^(a|cd|ab)$"}, {"a", "b", "c", "d", "z"}},
      {{"^[ab]$"}, {"a", "b", "z"}},
      {{"^(a|bcd)$"}, {"a", "b", "c", "d", "z"}},
      {{"^(ab)+$"}, {"a", "b", "z"}},
      {{"^[0-9]{2}:[0-9]{2}", "[0-9]:[0-9]$"}, {"1", ":", "z"}},
      {{"a", "b$", "^.{2,4}$"}, {"a", "b", "\n", "z"}},
      {{"^[^a]+$", "b"}, {"a", "b", "z"}},
      {{"^x*y", "y$", "^[xy]{1,3}$"}, {"x", "y", "z"}},
      {{"^" + e_acute + "+x?$", "x$|^" + e_acute + "{2}"}, {e_acute, "x", "z"}},
  };
  const Lengths limits[] = {{-1, 4}, {2, 4}, {3, 3}, {0, 2}, {-1, -1}, {3, -1}};
  constexpr size_t kUnbounded = 5;  // the longest string tried without a maximum
  PatternScratch scratch;
  std::vector<std::pair<std::string, size_t>> strings;
  for (const JointGroup& group : groups) {
    std::vector<std::shared_ptr<const CompiledPattern>> patterns;
    for (const std::string& source : group.patterns) {
      auto p = std::make_shared<CompiledPattern>();
      compile_pattern(source, *p);
      ASSERT_TRUE(p->valid) << source;
      patterns.push_back(std::move(p));
    }
    const std::shared_ptr<const PatternSet> set = make_pattern_set(patterns);
    for (const Lengths& lengths : limits) {
      const bool bounded = lengths.max_length >= 0;
      const size_t longest = bounded ? static_cast<size_t>(lengths.max_length) : kUnbounded;
      all_strings(group.alphabet, longest, strings);
      std::set<std::string> heads;  // every beginning of a string that fits
      for (const auto& [text, n] : strings) {
        if (static_cast<int64_t>(n) < lengths.min_length) continue;
        bool fits = true;
        for (const auto& p : patterns) fits = fits && match_pattern(*p, text);
        if (!fits) continue;
        for (size_t cut = 0; cut <= text.size(); ++cut) heads.insert(text.substr(0, cut));
      }
      for (const auto& [prefix, n] : strings) {
        if (n > 2) break;
        const std::string where = group.patterns[0] + " ... [" + std::to_string(lengths.min_length) + ", " +
                                  std::to_string(lengths.max_length) + "] after \"" + prefix + "\"";
        const std::vector<PatternScan> scans = scans_after(patterns, prefix, scratch);
        // A verdict the short strings prove, or (bounded) refute.
        auto check = [&](JointAnswer a, bool shown, const std::string& what) {
          ASSERT_NE(a, JointAnswer::unknown) << where << what;
          if (bounded || shown) {
            EXPECT_EQ(a == JointAnswer::yes, shown) << where << what;
          }
        };
        check(joint_scans_live(*set, scans, n, lengths.min_length, lengths.max_length, nullptr),
              heads.count(prefix) > 0, "");
        std::vector<CodePointRange> offered;
        const std::vector<CodePointRange> writable{{0, 0xD7FF}, {0xE000, 0x10FFFF}};
        ASSERT_TRUE(joint_next_ranges(*set, scans, n, lengths.min_length, lengths.max_length, writable, offered))
            << where;
        for (const std::string& c : group.alphabet) {
          const uint32_t cp = decode_utf8_code_points(c)[0];
          const bool shown = heads.count(prefix + c) > 0;
          const std::vector<CodePointRange> first{{cp, cp}};
          check(joint_scans_live(*set, scans, n, lengths.min_length, lengths.max_length, &first), shown, " then " + c);
          const bool in = std::any_of(offered.begin(), offered.end(),
                                      [cp](const CodePointRange& r) { return r.first <= cp && cp <= r.second; });
          if (bounded || shown) {
            EXPECT_EQ(in, shown) << where << " offers " << c;
          }
        }
      }
    }
  }
}

// Code points of one class are told apart by no state: reading any of them
// leaves every pattern's scan where its class's first code point does.
TEST(PatternSet, AClassIsReadAlikeThroughout) {
  const std::vector<std::string> sources = {"^[0-9]{4}-[0-9]{2}$", "^[^@ ]+@[^@ ]+[.][a-z]+$",
                                            ".\xC3\xA9|[\xC3\x80-\xC3\xBF]x"};
  std::vector<std::shared_ptr<const CompiledPattern>> patterns;
  for (const std::string& source : sources) {
    auto p = std::make_shared<CompiledPattern>();
    compile_pattern(source, *p);
    ASSERT_TRUE(p->valid) << source;
    patterns.push_back(std::move(p));
  }
  const std::shared_ptr<const PatternSet> set = make_pattern_set(patterns);
  const auto& classes = pattern_set_classes(*set);
  EXPECT_LT(classes.size(), 20u);
  PatternScratch scratch;
  for (const std::string& prefix : {std::string(), std::string("1"), std::string("ab@c"), std::string("\xC3\x81")}) {
    const std::vector<PatternScan> from = scans_after(patterns, prefix, scratch);
    for (const std::vector<CodePointRange>& cls : classes) {
      ASSERT_FALSE(cls.empty());
      std::vector<uint32_t> members;
      for (const CodePointRange& r : cls) {
        EXPECT_FALSE(r.first <= 0xDFFF && r.second >= 0xD800) << "a surrogate in a class";
        members.insert(members.end(), {r.first, r.first + (r.second - r.first) / 2, r.second});
      }
      for (size_t p = 0; p < patterns.size(); ++p) {
        PatternScan alike = from[p];
        step_pattern_scan(*patterns[p], alike, cls.front().first, scratch);
        for (uint32_t cp : members) {
          PatternScan scan = from[p];
          step_pattern_scan(*patterns[p], scan, cp, scratch);
          EXPECT_EQ(scan.matched, alike.matched) << sources[p] << " at " << cp;
          EXPECT_EQ(pattern_scan_remaining(*patterns[p], scan), pattern_scan_remaining(*patterns[p], alike))
              << sources[p] << " at " << cp;
          std::vector<CodePointRange> a;
          std::vector<CodePointRange> b;
          pattern_scan_next_ranges(*patterns[p], scan, 8, a);
          pattern_scan_next_ranges(*patterns[p], alike, 8, b);
          EXPECT_EQ(a, b) << sources[p] << " at " << cp;
        }
      }
    }
  }
}

// A minimum far beyond the scans' states is crossed at once, whatever the
// answer: the levels below it repeat.
TEST(PatternSet, ALongMinimumIsDecidedExactly) {
  struct Row {
    std::vector<std::string> patterns;
    int64_t min_length;
    int64_t max_length;
    JointAnswer expected;
  };
  const Row rows[] = {
      {{"^[ab]*a[ab]{7}$", "^[ab]*b[ab]{7}$"}, 100000, -1, JointAnswer::no},
      {{"^[ab]*a[ab]{7}$", "^[ab]*a"}, 100000, -1, JointAnswer::yes},
      {{"^(ab)+$"}, 100001, -1, JointAnswer::yes},
      {{"^(ab)+$"}, 100001, 100001, JointAnswer::no},
      {{"^(abc)+$", "^(ab|c)+$"}, 99999, -1, JointAnswer::yes},
  };
  PatternScratch scratch;
  for (const Row& row : rows) {
    std::vector<std::shared_ptr<const CompiledPattern>> patterns;
    for (const std::string& source : row.patterns) {
      auto p = std::make_shared<CompiledPattern>();
      compile_pattern(source, *p);
      patterns.push_back(std::move(p));
    }
    const std::shared_ptr<const PatternSet> set = make_pattern_set(patterns);
    const std::vector<PatternScan> scans = scans_after(patterns, "", scratch);
    EXPECT_EQ(joint_scans_live(*set, scans, 0, row.min_length, row.max_length, nullptr), row.expected)
        << row.patterns[0] << " ... " << row.min_length;
  }
}

// A set remembers what it learns, yet a verdict is the same whatever was
// asked before, also where a search runs past its bound and says so rather
// than guess: each question is asked of a fresh set, then of one set in
// order and in reverse.
TEST(PatternSet, AVerdictDoesNotHangOnEarlierQuestions) {
  struct Question {
    std::string prefix;
    int64_t min_length;
    int64_t max_length;
  };
  // Five branches of 256 scans each: every question fits the bound alone,
  // all of them together would not.
  std::string branches;
  for (const char* lead : {"p", "q", "r", "s", "t"}) {
    branches += std::string(branches.empty() ? "" : "|") + "^" + lead + "[ab]*a[ab]{7}$";
  }
  const std::vector<std::vector<std::string>> sets = {
      {"^[ab]*a[ab]{9}$", "^[ab]*b[ab]{9}$"},  // more scans than a search may touch
      {branches, "b$"},
      {"^[0-9]{4}-[0-9]{2}-[0-9]{2}$", "^20", "[1-3]$"},
  };
  const std::vector<Question> questions = {
      {"", -1, -1},    {"", 12, -1},  {"ab", 30, 40},   {"2024-0", 10, 10}, {"20", -1, 8}, {"ba", 11, -1},
      {"", -1, 9},     {"p", 30, -1}, {"qab", -1, 20},  {"r", 12, -1},      {"s", -1, -1}, {"tb", 40, 60},
  };
  PatternScratch scratch;
  for (const std::vector<std::string>& sources : sets) {
    std::vector<std::shared_ptr<const CompiledPattern>> patterns;
    for (const std::string& source : sources) {
      auto p = std::make_shared<CompiledPattern>();
      compile_pattern(source, *p);
      patterns.push_back(std::move(p));
    }
    auto ask = [&](const PatternSet& set, const Question& q) {
      const std::vector<PatternScan> scans = scans_after(patterns, q.prefix, scratch);
      const uint64_t n = decode_utf8_code_points(q.prefix).size();
      return joint_scans_live(set, scans, n, q.min_length, q.max_length, nullptr);
    };
    std::vector<JointAnswer> fresh;
    for (const Question& q : questions) fresh.push_back(ask(*make_pattern_set(patterns), q));
    // The first set runs past the bound from the empty prefix; the others
    // decide every question, but the branches while all five are open.
    if (&sources == &sets[0]) {
      EXPECT_EQ(fresh[0], JointAnswer::unknown);
    }
    for (size_t i = 0; i < fresh.size() && &sources != &sets[0]; ++i) {
      if (&sources == &sets[1] && questions[i].prefix.empty()) continue;
      EXPECT_NE(fresh[i], JointAnswer::unknown) << sources[0] << " question " << i;
    }
    const std::shared_ptr<const PatternSet> forward = make_pattern_set(patterns);
    const std::shared_ptr<const PatternSet> backward = make_pattern_set(patterns);
    for (size_t i = 0; i < questions.size(); ++i) {
      EXPECT_EQ(ask(*forward, questions[i]), fresh[i]) << sources[0] << " question " << i;
    }
    for (size_t i = questions.size(); i-- > 0;) {
      EXPECT_EQ(ask(*backward, questions[i]), fresh[i]) << sources[0] << " question " << i;
    }
  }
}

}  // namespace
}  // namespace tarvex
