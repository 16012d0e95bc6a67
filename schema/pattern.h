#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvex {

// A small regular-expression engine for schema "pattern" values and the
// fixed "format" patterns: a Thompson automaton of at most 512 states,
// matched by a state-set search (no backtracking, linear in the text).

constexpr int32_t kNfaCodePoint = 0;
constexpr int32_t kNfaClass = 1;
constexpr int32_t kNfaSplit = 2;
constexpr int32_t kNfaJump = 3;
constexpr int32_t kNfaStartAnchor = 4;
constexpr int32_t kNfaEndAnchor = 5;
constexpr int32_t kNfaAccept = 6;

constexpr size_t kMaxPatternStates = 512;
constexpr int32_t kMaxPatternCount = 64;
// Nesting caps that keep the parser and the builder from recursing without
// bound; a deeper pattern is invalid.
constexpr int32_t kMaxPatternGroupDepth = 64;
constexpr int32_t kMaxPatternQuantifiers = 16;

using CodePointRange = std::pair<uint32_t, uint32_t>;  // both ends inclusive

// Appends to `out` what `a` and `b` share; both sorted and disjoint.
void add_shared_ranges(const std::vector<CodePointRange>& a, const std::vector<CodePointRange>& b,
                       std::vector<CodePointRange>& out);

// The code points a JSON string can hold: all but the surrogates.
const std::vector<CodePointRange>& writable_code_points();

struct NfaState {
  int32_t kind = kNfaAccept;
  int32_t code_point = 0;
  int32_t next = -1;
  int32_t next2 = -1;
  // Sorted, disjoint and non-adjacent (merged when the class is built).
  std::vector<CodePointRange> ranges;
  uint8_t negated = 0;
};

// Entry is state 0; code point, class and anchor states continue with the
// following state; the accept state is the last one.
struct CompiledPattern {
  std::vector<NfaState> states;
  uint8_t valid = 0;  // 0: matches every text
  // Filled with the states, for telling early that no continuation of a
  // text can match: per state, the fewest code points that lead from it to
  // the accept state once the text has begun (start anchors closed, an end
  // anchor passable only when nothing follows), or kPatternNoPath.
  std::vector<int32_t> distance;
  // The scan over ASCII text as a table, built when few enough state sets
  // arise: per set, the next set for each code point below 128, the waiting
  // states, whether a match was found and the fewest code points still to
  // add. Empty when not built.
  std::vector<int32_t> dfa_next;
  std::vector<std::vector<int32_t>> dfa_sets;
  std::vector<uint8_t> dfa_matched;
  std::vector<int64_t> dfa_remaining;
};

constexpr size_t kMaxPatternTableSets = 96;

constexpr int32_t kPatternNoPath = -1;

// Discards `out`'s old states, then compiles `pattern` (UTF-8). When `work`
// is given it receives the number of steps the compilation took. Building
// the scan table costs up to a few hundred thousand state visits; with
// `table_budget` the visits are taken from it, and no table is built once it
// runs out (the scan then simulates the automaton).
void compile_pattern(const std::string& pattern, CompiledPattern& out, uint64_t* work = nullptr,
                     uint64_t* table_budget = nullptr);

// True when the pattern matches somewhere in `text`, or is not valid.
bool match_pattern(const CompiledPattern& pattern, const std::string& text);

// The search of `match_pattern` after a prefix of the text, kept while the
// text grows: the code point, class and end-anchor states waiting, and
// whether a match was already found.
struct PatternScan {
  std::vector<int32_t> waiting;  // when `table_set` is -1
  int32_t table_set = -1;        // the set in the pattern's table, or -1
  uint8_t matched = 0;
  uint8_t started = 0;  // a code point has been read
};

// Working space of the scans; its contents mean nothing between calls.
struct PatternScratch {
  std::vector<uint8_t> marked;
  std::vector<int32_t> stack;
  std::vector<int32_t> next;
};

// The scan of the empty prefix.
void begin_pattern_scan(const CompiledPattern& pattern, PatternScan& scan, PatternScratch& scratch);
// Reads one more code point.
void step_pattern_scan(const CompiledPattern& pattern, PatternScan& scan, uint32_t cp, PatternScratch& scratch);
// The fewest code points some continuation of the prefix must add before the
// text can end with a match (0: it may end now), or -1 when none can. With
// `first`, the first added code point must lie in one of those ranges (at
// least one code point is then added). The search may stop at any count not
// above `enough`.
int64_t pattern_scan_remaining(const CompiledPattern& pattern, const PatternScan& scan,
                               const std::vector<CodePointRange>* first = nullptr, int64_t enough = 0);

// The code points whose reading leaves the scan a way to a match within
// `room` code points, that one included: sorted, disjoint ranges in `out`
// (empty when none).
void pattern_scan_next_ranges(const CompiledPattern& pattern, const PatternScan& scan, int64_t room,
                              std::vector<CodePointRange>& out);

// Whether the reading state `state` (a code point or a class) reads `cp`.
bool state_reads(const NfaState& state, uint32_t cp);

// Sorts `ranges` and merges those that overlap or touch, so that matching
// can search them by halving.
void normalize_ranges(std::vector<CodePointRange>& ranges);

// Bytes that do not start a well-formed sequence become one code point each.
std::vector<uint32_t> decode_utf8_code_points(const std::string& text);

}  // namespace tarvex
