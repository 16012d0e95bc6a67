#pragma once
// Strings under several patterns and length limits, read together: the
// questions the schema cursors ask of a string node where one pattern at a
// time cannot tell whether the string can still go on.

#include <cstdint>
#include <memory>
#include <vector>

#include "schema/pattern.h"

namespace tarvex {

// The patterns one string must all match, with its length limits, asked
// together: one pattern's fewest code points to a match says nothing of
// whether that match suits the others, or a minimum length. Made once per
// schema node from its patterns (kept in their order): the writable code
// points (all but surrogates) split into classes that no state of theirs
// tells apart. It learns as it is asked (each pattern's scans over the
// classes, and the answers): like the grammar that asks it, it serves one
// thread at a time.
struct PatternSet;

std::shared_ptr<const PatternSet> make_pattern_set(
    const std::vector<std::shared_ptr<const CompiledPattern>>& patterns);

enum class JointAnswer : uint8_t { no, yes, unknown };  // unknown: the work bound was hit

// Whether some string s of writable code points, whose first lies in
// `first` when given (s is then not empty), takes a text of `count` code
// points to a length within [min_length, max_length] (-1: no limit) and
// leaves every one of `scans` (one per pattern of the set, in its order)
// able to end with a match.
JointAnswer joint_scans_live(const PatternSet& set, const std::vector<PatternScan>& scans, uint64_t count,
                             int64_t min_length, int64_t max_length, const std::vector<CodePointRange>* first);

// The code points of `base` (sorted, disjoint) that such a string can
// begin with, as sorted, disjoint ranges in `out`; false when the work
// bound was hit (`out` then means nothing).
bool joint_next_ranges(const PatternSet& set, const std::vector<PatternScan>& scans, uint64_t count,
                       int64_t min_length, int64_t max_length, const std::vector<CodePointRange>& base,
                       std::vector<CodePointRange>& out);

// The classes of code points the set's patterns tell apart.
const std::vector<std::vector<CodePointRange>>& pattern_set_classes(const PatternSet& set);

}  // namespace tarvex
