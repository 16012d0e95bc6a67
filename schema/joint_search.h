#pragma once
// Strings under several patterns and length limits, read together: the
// search the schema cursors run where one pattern at a time cannot tell
// whether a string can still go on.

#include <cstdint>
#include <memory>
#include <vector>

#include "schema/pattern.h"

namespace tarvex {

// A completion of a string: the code points that follow the text it was
// found for. One stretch of them may repeat, so that a long minimum length
// is reached without listing every code point.
struct JointWitness {
  std::vector<uint32_t> code_points;  // the repeated stretch once
  uint64_t repeat_from = 0;           // where the stretch begins in `code_points`
  uint64_t repeat_size = 0;
  uint64_t repeats = 0;  // times the stretch comes again

  uint64_t size() const { return code_points.size() + repeat_size * repeats; }
  uint32_t at(uint64_t i) const;
};

// The patterns one string must all match, with its length limits, asked
// together. Made once per schema node and never changed after: what a
// search learns belongs to the cursor that asked.
struct PatternSet {
  // Per pattern: read at all (a pattern without distance facts never
  // refuses a text before its end), a match may still begin after any
  // code point, and no end anchor ties a match to the end of the text.
  std::vector<uint8_t> followed;
  std::vector<uint8_t> restartable;
  std::vector<uint8_t> floating;
  // Per pattern and state, the most code points that lead from it to the
  // accept state (as the distances count them), or -1 when a loop makes
  // them endless; empty for a pattern not followed.
  std::vector<std::vector<int32_t>> longest;
  // Some string fits, as decided with bounded work when the node was
  // compiled: undecided counts as none.
  uint8_t live = 0;
  // Every string can still go on to one that fits, whatever it holds: the
  // patterns need not be followed while it is written.
  uint8_t always_live = 0;
  // A string that fits, when the patterns are read together (null when each
  // alone decides).
  std::shared_ptr<const JointWitness> witness;
};

enum class JointAnswer : uint8_t { no, yes, unknown };  // unknown: the work bound was hit

// Working space of the joint searches; its contents mean nothing between
// calls.
struct JointScratch {
  struct Space;
  std::shared_ptr<Space> space;  // made on first use; never shared between owners
};

// The set of `patterns` for a string of [min_length, max_length] code
// points (-1: no limit); `budget` bounds the search for the first string.
std::shared_ptr<const PatternSet> make_pattern_set(const std::vector<std::shared_ptr<const CompiledPattern>>& patterns,
                                                   int64_t min_length, int64_t max_length, uint64_t budget);

// Whether each pattern alone settles whether a string of `count` code
// points with these scans can go on, its next code point in `first` when
// given: then it can exactly when every pattern alone can within the
// lengths. Once true it stays true as the string grows.
bool alone_decides(const PatternSet& set, const std::vector<std::shared_ptr<const CompiledPattern>>& patterns,
                   const std::vector<PatternScan>& scans, uint64_t count, int64_t min_length, int64_t max_length,
                   const std::vector<CodePointRange>* first);

// Whether some string of writable code points takes a text of `count` code
// points whose scans are `scans` (one per pattern, in order) to a length
// within the limits and a match of every pattern: a search over one state
// of each pattern at a time, guided by their distances to a match, taking
// its steps from `budget`. A found string goes to `witness` when given.
// The same question with at least as much budget gets the same answer or a
// surer one.
JointAnswer search_joint(const PatternSet& set, const std::vector<std::shared_ptr<const CompiledPattern>>& patterns,
                         const std::vector<PatternScan>& scans, uint64_t count, int64_t min_length, int64_t max_length,
                         uint64_t& budget, JointScratch& scratch, JointWitness* witness);

// Splits `base` (sorted, disjoint) into pieces whose code points every
// waiting state of `scans` reads alike, so that any code point of a piece
// leaves the same scans; at most `limit` pieces, in order.
void joint_pieces(const std::vector<std::shared_ptr<const CompiledPattern>>& patterns,
                  const std::vector<PatternScan>& scans, const std::vector<CodePointRange>& base, size_t limit,
                  std::vector<std::vector<CodePointRange>>& out);

}  // namespace tarvex
