#include "schema/string_constraints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tarvex {
namespace {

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
