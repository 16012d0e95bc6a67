// Several patterns and length limits on one string, read together.
#include "schema/joint_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "schema/json_text.h"
#include "schema/schema_cursor_internal.h"

namespace tarvex {
namespace {

// A string node of these patterns and lengths, as the compiler makes it.
SchemaNode string_node(const std::vector<std::string>& sources, int32_t min_length, int32_t max_length,
                       uint64_t budget = kJointStepsAtCompile) {
  SchemaNode n;
  n.type = SchemaType::string;
  n.min_length = min_length;
  n.max_length = max_length;
  for (const std::string& source : sources) {
    auto p = std::make_shared<CompiledPattern>();
    compile_pattern(source, *p);
    EXPECT_TRUE(p->valid) << source;
    n.patterns.push_back(std::move(p));
  }
  n.pattern_set = make_pattern_set(n.patterns, min_length, max_length, budget);
  return n;
}

std::vector<PatternScan> scans_after(const SchemaNode& n, const std::string& text, PatternScratch& scratch) {
  std::vector<PatternScan> scans(n.patterns.size());
  for (size_t p = 0; p < n.patterns.size(); ++p) {
    begin_pattern_scan(*n.patterns[p], scans[p], scratch);
    for (uint32_t cp : decode_utf8_code_points(text)) step_pattern_scan(*n.patterns[p], scans[p], cp, scratch);
  }
  return scans;
}

std::string utf8_of(const std::vector<uint32_t>& cps) {
  std::string out;
  for (uint32_t cp : cps) append_utf8(out, cp);
  return out;
}

// The witness written out, code point by code point.
std::vector<uint32_t> spelled(const JointWitness& w) {
  std::vector<uint32_t> out;
  for (uint64_t i = 0; i < w.size(); ++i) out.push_back(w.at(i));
  return out;
}

// Whether `text` of `count` code points fits every pattern and the lengths.
bool fits(const SchemaNode& n, const std::string& text, uint64_t count) {
  if (n.min_length >= 0 && count < static_cast<uint64_t>(n.min_length)) return false;
  if (n.max_length >= 0 && count > static_cast<uint64_t>(n.max_length)) return false;
  for (const auto& p : n.patterns) {
    if (!match_pattern(*p, text)) return false;
  }
  return true;
}

// The verdict the cursors reach for a string with these scans: each alone,
// then together; a way found must really fit.
JointAnswer verdict(const SchemaNode& n, const std::vector<PatternScan>& scans, const std::string& prefix,
                    uint64_t count, uint64_t budget, JointScratch& scratch) {
  if (!each_pattern_live(n, scans, count)) return JointAnswer::no;
  if (alone_decides(*n.pattern_set, n.patterns, scans, count, n.min_length, n.max_length, nullptr)) {
    return JointAnswer::yes;
  }
  JointWitness w;
  const JointAnswer a =
      search_joint(*n.pattern_set, n.patterns, scans, count, n.min_length, n.max_length, budget, scratch, &w);
  if (a == JointAnswer::yes) {
    const std::vector<uint32_t> rest = spelled(w);
    EXPECT_TRUE(fits(n, prefix + utf8_of(rest), count + rest.size())) << "the witness after \"" << prefix << "\"";
  }
  return a;
}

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

struct JointGroup {
  std::vector<std::string> patterns;
  std::vector<std::string> alphabet;  // a character of every kind the patterns tell apart
};

// The verdicts against every short string: a prefix can go on exactly when
// some string that begins with it fits, and a next character is offered
// exactly when such a string goes on with it. Without a maximum the strings
// tried are bounded, so only what they show is checked: one found means the
// verdict must agree. Small sets are decided well within the bound.
TEST(JointSearch, AgreesWithEveryShortString) {
  const std::string e_acute = "\xC3\xA9";
  const JointGroup groups[] = {
      {{"^(ab|c)$", "^(a|cd|ab)$"}, {"a", "b", "c", "d", "z"}},
      {{"^[ab]$"}, {"a", "b", "z"}},
      {{"^(a|bcd)$"}, {"a", "b", "c", "d", "z"}},
      {{"^(ab)+$"}, {"a", "b", "z"}},
      {{"(ab)+$", "b"}, {"a", "b", "z"}},
      {{"^[0-9]{2}:[0-9]{2}", "[0-9]:[0-9]$"}, {"1", ":", "z"}},
      {{"a", "b$", "^.{2,4}$"}, {"a", "b", "\n", "z"}},
      {{"^[^a]+$", "b"}, {"a", "b", "z"}},
      {{"^x*y", "y$", "^[xy]{1,3}$"}, {"x", "y", "z"}},
      {{"a[ab]{2}$", "b[ab]{2}$"}, {"a", "b", "z"}},
      {{"a[ab]{2}$", "x"}, {"a", "b", "x", "z"}},
      {{"^" + e_acute + "+x?$", "x$|^" + e_acute + "{2}"}, {e_acute, "x", "z"}},
  };
  struct Lengths {
    int32_t min_length;
    int32_t max_length;
  };
  const Lengths limits[] = {{-1, 4}, {2, 4}, {3, 3}, {0, 2}, {-1, -1}, {3, -1}};
  constexpr size_t kUnbounded = 5;  // the longest string tried without a maximum
  const std::vector<CodePointRange> writable{{0, 0xD7FF}, {0xE000, 0x10FFFF}};
  PatternScratch scratch;
  JointScratch joint;
  std::vector<std::pair<std::string, size_t>> strings;
  for (const JointGroup& group : groups) {
    for (const Lengths& lengths : limits) {
      const SchemaNode n = string_node(group.patterns, lengths.min_length, lengths.max_length);
      const bool bounded = lengths.max_length >= 0;
      const size_t longest = bounded ? static_cast<size_t>(lengths.max_length) : kUnbounded;
      all_strings(group.alphabet, longest, strings);
      std::set<std::string> heads;  // every beginning of a string that fits
      for (const auto& [text, count] : strings) {
        if (!fits(n, text, count)) continue;
        for (size_t cut = 0; cut <= text.size(); ++cut) heads.insert(text.substr(0, cut));
      }
      const std::string limits_text =
          " [" + std::to_string(lengths.min_length) + ", " + std::to_string(lengths.max_length) + "]";
      if (bounded || !heads.empty()) {
        EXPECT_EQ(n.pattern_set->live != 0, !heads.empty()) << group.patterns[0] << limits_text;
      }
      for (const auto& [prefix, count] : strings) {
        if (count > 2) break;
        const std::string where = group.patterns[0] + limits_text + " after \"" + prefix + "\"";
        const std::vector<PatternScan> scans = scans_after(n, prefix, scratch);
        const JointAnswer a = verdict(n, scans, prefix, count, kJointStepsPerByte, joint);
        ASSERT_NE(a, JointAnswer::unknown) << where;
        const bool shown = heads.count(prefix) > 0;
        if (bounded || shown) {
          EXPECT_EQ(a == JointAnswer::yes, shown) << where;
        }
        std::vector<CodePointRange> offered;
        uint64_t budget = kJointStepsPerByte * kMaxJointPieces;
        next_code_points(n, scans, count, nullptr, offered, joint, budget);
        for (const std::string& c : group.alphabet) {
          const uint32_t cp = decode_utf8_code_points(c)[0];
          const bool next_shown = heads.count(prefix + c) > 0;
          const std::vector<CodePointRange> first{{cp, cp}};
          std::vector<CodePointRange> one;
          uint64_t one_budget = kJointStepsPerByte;
          next_code_points(n, scans, count, &first, one, joint, one_budget);
          const bool in = std::any_of(offered.begin(), offered.end(),
                                      [cp](const CodePointRange& r) { return r.first <= cp && cp <= r.second; });
          if (bounded || next_shown) {
            EXPECT_EQ(in, next_shown) << where << " offers " << c;
            EXPECT_EQ(!one.empty(), next_shown) << where << " then " << c;
          }
        }
      }
    }
  }
}

// Code points of one piece are told apart by no waiting state: reading any
// of them leaves every pattern's scan where the piece's first code point
// does.
TEST(JointSearch, APieceIsReadAlikeThroughout) {
  const SchemaNode n =
      string_node({"^[0-9]{4}-[0-9]{2}$", "^[^@ ]+@[^@ ]+[.][a-z]+$", ".\xC3\xA9|[\xC3\x80-\xC3\xBF]x"}, -1, -1);
  const std::vector<CodePointRange> writable{{0, 0xD7FF}, {0xE000, 0x10FFFF}};
  PatternScratch scratch;
  for (const std::string& prefix : {std::string(), std::string("1"), std::string("ab@c"), std::string("\xC3\x81")}) {
    const std::vector<PatternScan> from = scans_after(n, prefix, scratch);
    std::vector<std::vector<CodePointRange>> pieces;
    joint_pieces(n.patterns, from, writable, 64, pieces);
    ASSERT_FALSE(pieces.empty());
    EXPECT_LT(pieces.size(), 20u) << prefix;
    uint64_t covered = 0;
    for (const std::vector<CodePointRange>& piece : pieces) {
      ASSERT_FALSE(piece.empty());
      std::vector<uint32_t> members;
      for (const CodePointRange& r : piece) {
        EXPECT_FALSE(r.first <= 0xDFFF && r.second >= 0xD800) << "a surrogate in a piece";
        members.insert(members.end(), {r.first, r.first + (r.second - r.first) / 2, r.second});
        covered += uint64_t{r.second} - r.first + 1;
      }
      for (size_t p = 0; p < n.patterns.size(); ++p) {
        const CompiledPattern& pattern = *n.patterns[p];
        PatternScan alike = from[p];
        step_pattern_scan(pattern, alike, piece.front().first, scratch);
        for (uint32_t cp : members) {
          PatternScan scan = from[p];
          step_pattern_scan(pattern, scan, cp, scratch);
          EXPECT_EQ(scan.matched, alike.matched) << p << " at " << cp;
          EXPECT_EQ(pattern_scan_remaining(pattern, scan), pattern_scan_remaining(pattern, alike)) << p << " at " << cp;
          std::vector<CodePointRange> a;
          std::vector<CodePointRange> b;
          pattern_scan_next_ranges(pattern, scan, 8, a);
          pattern_scan_next_ranges(pattern, alike, 8, b);
          EXPECT_EQ(a, b) << p << " at " << cp;
        }
      }
    }
    EXPECT_EQ(covered, 0x110000u - 0x800u) << "the pieces cover every writable code point";
  }
}

// What the compiler decides for a node: a minimum far beyond the patterns'
// states is reached by repeating a stretch, and a found string fits.
TEST(JointSearch, TheCompiledNodeKnowsWhetherAnyStringFits) {
  struct Row {
    std::vector<std::string> patterns;
    int32_t min_length;
    int32_t max_length;
    bool live;
  };
  const Row rows[] = {
      {{"^[ab]*a[ab]{7}$", "^[ab]*b[ab]{7}$"}, 100000, -1, false},
      {{"^[ab]*a[ab]{7}$", "^[ab]*a"}, 100000, -1, true},
      {{"^(ab)+$"}, 100001, -1, true},
      {{"^(ab)+$"}, 100001, 100001, false},
      {{"^(abc)+$", "^(ab|c)+$"}, 99999, -1, true},
      {{"^(abc)+$", "^(ab|c)+$"}, 1000, 1001, false},
      {{"a[ab]{10}$", "x"}, -1, 12, true},
      {{"a[ab]{10}$", "x"}, -1, 11, false},
      {{"a[ab]{10}$", "b[ab]{10}$"}, -1, -1, false},
      {{"a[ab]{9}$", "b[ab]{9}$"}, -1, -1, false},
      {{"[ab]{8}", "[ab]{9}", "[ab]{14}"}, 20, 20, true},
      {{"a[ab]{12}", "b[ab]{12}"}, 14, 14, true},
      {{"^a[ab]{12}", "b[ab]{12}$"}, 14, 14, true},
      {{"^a[ab]{12}", "b[ab]{12}$"}, 13, 13, false},
  };
  for (const Row& row : rows) {
    const SchemaNode n = string_node(row.patterns, row.min_length, row.max_length);
    const std::string where = row.patterns[0] + " [" + std::to_string(row.min_length) + ", " +
                              std::to_string(row.max_length) + "]";
    EXPECT_EQ(n.pattern_set->live != 0, row.live) << where;
    EXPECT_EQ(string_constraints_admit(n), row.live) << where;
    if (n.pattern_set->witness != nullptr) {
      const std::vector<uint32_t> w = spelled(*n.pattern_set->witness);
      EXPECT_TRUE(fits(n, utf8_of(w), w.size())) << where;
    }
  }
}

// A search past its bound says so rather than guess, and more budget only
// makes a verdict surer: once decided, a question keeps its answer.
TEST(JointSearch, MoreBudgetNeverChangesAVerdict) {
  struct Question {
    std::string prefix;
    int32_t min_length;
    int32_t max_length;
  };
  std::string branches;
  for (const char* lead : {"p", "q", "r", "s", "t"}) {
    branches += std::string(branches.empty() ? "" : "|") + "^" + lead + "[ab]*a[ab]{7}$";
  }
  const std::vector<std::vector<std::string>> sets = {
      {"^[ab]*a[ab]{9}$", "^[ab]*b[ab]{9}$"},
      {branches, "b$"},
      {"^[0-9]{4}-[0-9]{2}-[0-9]{2}$", "^20", "[1-3]$"},
      {"a[ab]{14}$", "b[ab]{13}", "[ab]{12}$"},
  };
  const std::vector<Question> questions = {
      {"", -1, -1}, {"", 12, -1},  {"ab", 30, 40}, {"2024-0", 10, 10}, {"20", -1, 8},   {"ba", 11, -1},
      {"", -1, 9},  {"p", 30, -1}, {"qab", -1, 20}, {"r", 12, -1},     {"s", -1, -1},   {"tb", 40, 60},
      {"a", 16, 16}, {"ab", -1, 17}, {"b", 15, 15},
  };
  PatternScratch scratch;
  JointScratch joint;
  for (const std::vector<std::string>& sources : sets) {
    for (size_t i = 0; i < questions.size(); ++i) {
      const Question& q = questions[i];
      const SchemaNode n = string_node(sources, q.min_length, q.max_length);
      const std::vector<PatternScan> scans = scans_after(n, q.prefix, scratch);
      const uint64_t count = decode_utf8_code_points(q.prefix).size();
      JointAnswer decided = JointAnswer::unknown;
      for (uint64_t budget = 16; budget <= (uint64_t{1} << 18); budget *= 4) {
        const JointAnswer a = verdict(n, scans, q.prefix, count, budget, joint);
        if (decided != JointAnswer::unknown) {
          EXPECT_EQ(a, decided) << sources[0] << " question " << i << " budget " << budget;
        }
        decided = a;
      }
      EXPECT_NE(decided, JointAnswer::unknown) << sources[0] << " question " << i;
    }
  }
}

}  // namespace
}  // namespace tarvex
