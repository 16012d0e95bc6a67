// Strings under patterns and lengths: whether the open string can still go
// on to a value every pattern and both length limits admit.
#include "schema/string_constraints.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "schema/json_text.h"
#include "schema/schema_cursor_internal.h"

namespace tarvex {

// The code points the next character of a string can still be while an
// escape or a lone high surrogate is pending; false when nothing is.
bool pending_code_points(const CallGrammar& g, std::vector<CodePointRange>& out) {
  out.clear();
  const std::uint32_t high = g.pending_high_surrogate;
  auto paired = [](std::uint32_t h_lo, std::uint32_t h_hi, std::uint32_t l_lo, std::uint32_t l_hi) {
    return CodePointRange{0x10000 + ((h_lo - 0xD800) << 10) + (l_lo - 0xDC00),
                          0x10000 + ((h_hi - 0xD800) << 10) + (l_hi - 0xDC00)};
  };
  if (g.escape_state == 0) {
    if (high == 0) return false;
    out.push_back(paired(high, high, 0xDC00, 0xDFFF));  // only its low surrogate may follow
    return true;
  }
  std::uint32_t lo = 0;
  std::uint32_t hi = 0xFFFF;  // after a backslash: any escape, \u reaches all of these
  if (g.escape_state >= 2) {
    std::uint32_t prefix = 0;
    for (unsigned char h : g.hex_digits) prefix = prefix * 16 + static_cast<std::uint32_t>(std::max(0, hex_digit_value(h)));
    const std::uint32_t span = 1u << (4 * (4 - std::min<std::size_t>(g.hex_digits.size(), 4)));
    lo = prefix * span;
    hi = lo + span - 1;
  }
  if (high != 0) {
    // A low surrogate joins the pending one; no surrogate stands alone.
    const std::uint32_t a = std::max<std::uint32_t>(lo, 0xDC00);
    const std::uint32_t b = std::min<std::uint32_t>(hi, 0xDFFF);
    if (a <= b) out.push_back(paired(high, high, a, b));
    return true;
  }
  if (lo <= std::min<std::uint32_t>(hi, 0xD7FF)) out.push_back({lo, std::min<std::uint32_t>(hi, 0xD7FF)});
  if (std::max<std::uint32_t>(lo, 0xE000) <= hi) out.push_back({std::max<std::uint32_t>(lo, 0xE000), hi});
  const std::uint32_t a = std::max<std::uint32_t>(lo, 0xD800);
  const std::uint32_t b = std::min<std::uint32_t>(hi, 0xDBFF);
  if (a <= b) out.push_back(paired(a, b, 0xDC00, 0xDFFF));  // a high surrogate and a later low one
  return true;
}

// The code point whose well-formed UTF-8 form starts `text` at `from`.
bool leading_code_point(const std::string& text, std::size_t from, std::uint32_t& cp) {
  return utf8_sequence(text, from, cp) > 0;
}

bool in_ranges(std::uint32_t cp, const std::vector<CodePointRange>& ranges) {
  for (const CodePointRange& r : ranges) {
    if (cp >= r.first && cp <= r.second) return true;
  }
  return false;
}

// Whether `target` starts with the text so far and its next character is
// one the pending escape can still give.
bool pending_fits(const CallGrammar& g, const std::vector<CodePointRange>& next, const std::string& target) {
  const std::string& t = g.value_text;
  if (target.size() <= t.size() || target.compare(0, t.size(), t) != 0) return false;
  std::uint32_t cp = 0;
  return leading_code_point(target, t.size(), cp) && in_ranges(cp, next);
}

// ---- strings under patterns and lengths ------------------------------------

// The code points a JSON string can hold: all but the surrogates.
const std::vector<CodePointRange>& writable_code_points() {
  static const std::vector<CodePointRange> ranges{{0, 0xD7FF}, {0xE000, 0x10FFFF}};
  return ranges;
}

std::uint64_t range_size(const std::vector<CodePointRange>& ranges) {
  std::uint64_t n = 0;
  for (const CodePointRange& r : ranges) n += std::uint64_t{r.second} - r.first + 1;
  return n;
}

// `a` and `b` both sorted and disjoint; `out` gets what they share.
void intersect_ranges(const std::vector<CodePointRange>& a, const std::vector<CodePointRange>& b,
                      std::vector<CodePointRange>& out) {
  out.clear();
  add_shared_ranges(a, b, out);
}

// The code points a string of `count` code points may still grow by under
// the node's length limit.
std::int64_t length_room(const SchemaNode& h, std::uint64_t count) {
  return h.max_length >= 0 ? h.max_length - static_cast<std::int64_t>(count) : std::numeric_limits<std::int64_t>::max();
}

// Whether the patterns of `h` must be read together while a string of at
// least `least` code points is written: alone, a pattern's fewest code
// points to a match are exact only when no other pattern and no minimum
// length still bind.
bool read_together(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t least) {
  if (h.pattern_set == nullptr) return false;
  std::size_t live = 0;
  for (const PatternScan& scan : scans) live += scan.matched ? 0 : 1;
  if (live == 0) return false;  // the lengths alone are left
  return live > 1 || (h.min_length >= 0 && least < static_cast<std::uint64_t>(h.min_length));
}

// Whether some continuation of a string of `count` code points whose
// pattern scans are `scans` keeps the patterns and lengths of `h`; while an
// escape or a sequence is pending its code point lies in `first` (and is
// not in `count`). Each pattern alone first, which settles the common case;
// the joint test then, past whose work bound that answer stands and may err
// as it did before the patterns were read together.
bool scans_live(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count,
                const std::vector<CodePointRange>* first) {
  const std::int64_t room = length_room(h, count);
  for (std::size_t p = 0; p < scans.size(); ++p) {
    const CompiledPattern& pattern = *h.patterns[p];
    const std::int64_t r = first == nullptr && scans[p].table_set >= 0
                               ? pattern.dfa_remaining[static_cast<std::size_t>(scans[p].table_set)]
                               : pattern_scan_remaining(pattern, scans[p], first, room);
    if (r < 0 || r > room) return false;
  }
  if (!read_together(h, scans, first != nullptr ? count + 1 : count)) return true;
  return joint_scans_live(*h.pattern_set, scans, count, h.min_length, h.max_length, first) != JointAnswer::no;
}

// The code points that may follow a string of `count` code points whose
// pattern scans are `scans`, each leaving a way on that keeps every pattern
// and the lengths; `first` (when given) limits them further.
void next_code_points(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count,
                      const std::vector<CodePointRange>* first, std::vector<CodePointRange>& out) {
  out = first != nullptr ? *first : writable_code_points();
  if (h.max_length >= 0 && count >= static_cast<std::uint64_t>(h.max_length)) {
    out.clear();
    return;
  }
  if (read_together(h, scans, count + 1)) {
    std::vector<CodePointRange> base;
    std::swap(base, out);
    if (joint_next_ranges(*h.pattern_set, scans, count, h.min_length, h.max_length, base, out)) return;
    std::swap(base, out);  // past the work bound: each pattern alone, which may err as before
  }
  const std::int64_t room = length_room(h, count);
  std::vector<CodePointRange> allowed;
  std::vector<CodePointRange> both;
  for (std::size_t p = 0; p < scans.size() && !out.empty(); ++p) {
    pattern_scan_next_ranges(*h.patterns[p], scans[p], room, allowed);
    intersect_ranges(out, allowed, both);
    std::swap(out, both);
  }
}

// Whether a string of `count` code points with these scans may close.
bool string_may_end(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count) {
  if (h.min_length >= 0 && count < static_cast<std::uint64_t>(h.min_length)) return false;
  if (h.max_length >= 0 && count > static_cast<std::uint64_t>(h.max_length)) return false;
  for (std::size_t p = 0; p < scans.size(); ++p) {
    if (pattern_scan_remaining(*h.patterns[p], scans[p]) != 0) return false;
  }
  return true;
}
// The code points the open string's next character may be while a UTF-8
// sequence or an escape is pending, into `out`; false when nothing is. The
// settled code points must have been read: a sequence pending is the bytes
// past them, and has been counted in `value_code_points` already.
bool pending_ranges(const CallGrammar& g, const SchemaFrame& f, std::vector<CodePointRange>& out) {
  const std::string& t = g.value_text;
  const std::size_t i = static_cast<std::size_t>(f.pattern_bytes);
  if (i >= t.size()) return pending_code_points(g, out);
  // A lead byte and maybe some continuation bytes: the sequence completes
  // to a code point its lead byte can begin.
  const unsigned char b = static_cast<unsigned char>(t[i]);
  const std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
  std::uint32_t prefix = b & (0x7F >> len);
  for (std::size_t j = i + 1; j < t.size(); ++j) prefix = (prefix << 6) | (static_cast<unsigned char>(t[j]) & 0x3F);
  const std::size_t free_bits = 6 * (len - (t.size() - i));
  const std::uint32_t lo = prefix << free_bits;
  const std::uint32_t hi = lo | ((1u << free_bits) - 1);
  out.clear();
  auto add = [&](std::uint32_t a, std::uint32_t z) {
    if (std::max(lo, a) <= std::min(hi, z)) out.push_back({std::max(lo, a), std::min(hi, z)});
  };
  if (len == 2) {
    add(0x80, 0x7FF);
  } else if (len == 3) {
    add(0x800, 0xD7FF);
    add(0xE000, 0xFFFF);
  } else {
    add(0x10000, 0x10FFFF);
  }
  return true;
}

// Whether every pattern can still match some continuation of the open
// string within its length limit.
bool patterns_live(CallGrammar& g, SchemaFrame& f, const SchemaNode& h) {
  if (f.pattern_scans.empty()) return true;
  read_settled_code_points(g, f, h);
  const bool sequence = f.pattern_bytes < g.value_text.size();
  // Nothing pending: the common case.
  if (!sequence && g.escape_state == 0 && g.pending_high_surrogate == 0)
    return scans_live(h, f.pattern_scans, g.value_code_points);
  std::vector<CodePointRange>& next = g.scratch.ranges;
  pending_ranges(g, f, next);
  // A pending sequence's code point was counted already.
  return scans_live(h, f.pattern_scans, g.value_code_points - (sequence ? 1 : 0), &next);
}

void begin_pattern_scans(CallGrammar& g, SchemaFrame& f, const SchemaNode& h) {
  f.pattern_bytes = 0;
  if (h.patterns.empty() || !h.enum_strings.empty()) {
    f.pattern_scans.clear();  // enum values are checked whole
    return;
  }
  f.pattern_scans.resize(h.patterns.size());
  for (std::size_t p = 0; p < h.patterns.size(); ++p) {
    const CompiledPattern& pattern = *h.patterns[p];
    PatternScan& scan = f.pattern_scans[p];
    if (h.max_length < 0 && h.patterns.size() == 1 && f.value_mode != kValueGroundedString &&
        !pattern.distance.empty() && pattern.distance[0] != kPatternNoPath) {
      // A match may start anywhere later and no length limit stops it: the
      // pattern can always still match, so it is not followed. Beside other
      // patterns, or in a value the grounding text must hold, which it
      // limits, it is.
      scan.waiting.clear();
      scan.matched = 1;
      continue;
    }
    begin_pattern_scan(pattern, scan, g.scratch.pattern);
  }
}

// ---- several patterns on one string, read together ------------------------

namespace {

constexpr int32_t kScanDone = -1;      // the pattern has matched: any continuation keeps the match
constexpr int32_t kStepUnknown = -2;   // not stepped yet
constexpr int32_t kScanOverflow = -3;  // more scans than a search may touch, or a pattern keep
constexpr uint32_t kWritableEnd = 0x110000;
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
constexpr int64_t kNoEnd = -1;
constexpr int64_t kEndUnknown = -2;

// Work bounds of one search: joint steps, and scans of one pattern it
// touches. Real sets need a few hundred of each. A search's verdict counts
// its own work only, so it does not depend on what earlier ones left known.
constexpr int64_t kJointSteps = int64_t{1} << 14;
constexpr size_t kMaxClassScans = 1024;
// What a set keeps: once past these between questions, it forgets; a
// pattern never keeps more than twice as many scans, which only a hostile
// set reaches within one question (its verdicts may then depend on the
// questions before).
constexpr size_t kMaxKeptScans = 4 * kMaxClassScans;
constexpr size_t kMaxJointAnswers = size_t{1} << 14;

// One pattern's scans met so far, each stepped over the classes on demand:
// a small automaton over the classes, grown as questions reach new scans.
struct ClassScans {
  std::vector<PatternScan> scans;
  std::vector<int64_t> remaining;   // pattern_scan_remaining of each
  std::vector<int32_t> next;        // scans x classes, kStepUnknown until stepped
  std::map<std::vector<int32_t>, int32_t> index;  // sorted waiting states -> scan
  std::vector<int32_t> table_scans;  // per set of the pattern's table, or kStepUnknown
  std::vector<uint32_t> touched_in;  // per scan: the last search that touched it
};

}  // namespace

struct PatternSet {
  std::vector<std::shared_ptr<const CompiledPattern>> patterns;
  // A pattern without distance facts never refuses a text alone; here it
  // counts as matched.
  std::vector<uint8_t> followed;
  std::vector<std::vector<CodePointRange>> classes;
  std::vector<uint32_t> representatives;  // the first code point of each class
  std::vector<uint32_t> every_class;      // 0, 1, ... : the ways on when nothing limits them

  mutable std::vector<ClassScans> automata;  // per pattern
  mutable std::unordered_map<std::string, JointAnswer> answers;
  // With no minimum left: the fewest code points from a joint scan to an
  // end, whatever the maximum (kNoEnd: none, kEndUnknown: past the bound).
  mutable std::unordered_map<std::string, int64_t> distances;
  mutable PatternScratch scratch;
  mutable std::string key;
  // The search under way (0: none), and how many scans of each pattern it
  // touched.
  mutable uint32_t search = 0;
  mutable uint32_t last_search = 0;
  mutable std::vector<size_t> touched;
};

namespace {

// A joint scan: one scan number per pattern (kScanDone once matched), as
// the bytes of a string, which hashes and compares cheaply.
using JointScan = std::string;

int32_t joint_at(const JointScan& t, size_t p) {
  int32_t v = 0;
  std::memcpy(&v, t.data() + 4 * p, 4);
  return v;
}

void joint_put(JointScan& t, size_t p, int32_t v) { std::memcpy(t.data() + 4 * p, &v, 4); }

bool range_lists_meet(const std::vector<CodePointRange>& a, const std::vector<CodePointRange>& b) {
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (std::max(a[i].first, b[j].first) <= std::min(a[i].second, b[j].second)) return true;
    if (a[i].second < b[j].second) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

bool inside_ranges(const std::vector<CodePointRange>& r, uint32_t cp) {
  auto it = std::lower_bound(r.begin(), r.end(), cp,
                             [](const CodePointRange& range, uint32_t v) { return range.second < v; });
  return it != r.end() && it->first <= cp;
}

int32_t add_class_scan(const PatternSet& set, size_t p, const PatternScan& scan, const std::vector<int32_t>& waiting) {
  ClassScans& a = set.automata[p];
  std::vector<int32_t> sorted(waiting);
  std::sort(sorted.begin(), sorted.end());
  if (auto it = a.index.find(sorted); it != a.index.end()) return it->second;
  if (a.scans.size() >= 2 * kMaxKeptScans) return kScanOverflow;
  const int32_t id = static_cast<int32_t>(a.scans.size());
  a.scans.push_back(scan);
  a.touched_in.push_back(0);
  a.remaining.push_back(pattern_scan_remaining(*set.patterns[p], scan));
  a.next.resize(a.next.size() + set.classes.size(), kStepUnknown);
  a.index.emplace(std::move(sorted), id);
  return id;
}

// The number of a pattern's scan; equal waiting states are one scan.
int32_t class_scan_of(const PatternSet& set, size_t p, const PatternScan& scan) {
  if (!set.followed[p] || scan.matched) return kScanDone;
  const CompiledPattern& pattern = *set.patterns[p];
  if (scan.table_set < 0) return add_class_scan(set, p, scan, scan.waiting);
  ClassScans& a = set.automata[p];
  const size_t t = static_cast<size_t>(scan.table_set);
  if (a.table_scans.size() <= t) a.table_scans.resize(pattern.dfa_sets.size(), kStepUnknown);
  if (a.table_scans[t] != kStepUnknown) return a.table_scans[t];
  const int32_t id = add_class_scan(set, p, scan, pattern.dfa_sets[t]);
  if (id != kScanOverflow) a.table_scans[t] = id;
  return id;
}

// Counts a scan the search under way reaches; false past its bound.
bool touch(const PatternSet& set, size_t p, int32_t id) {
  if (set.search == 0 || id < 0) return true;
  uint32_t& last = set.automata[p].touched_in[static_cast<size_t>(id)];
  if (last == set.search) return true;
  last = set.search;
  return ++set.touched[p] <= kMaxClassScans;
}

int32_t step_class_scan(const PatternSet& set, size_t p, int32_t id, size_t cls) {
  if (id == kScanDone) return kScanDone;
  ClassScans& a = set.automata[p];
  const size_t at = static_cast<size_t>(id) * set.classes.size() + cls;
  int32_t to = a.next[at];
  if (to == kStepUnknown) {
    PatternScan scan = a.scans[static_cast<size_t>(id)];
    step_pattern_scan(*set.patterns[p], scan, set.representatives[cls], set.scratch);
    to = class_scan_of(set, p, scan);
    if (to == kScanOverflow) return to;
    a.next[at] = to;  // `a.next` may have grown: indexed again
  }
  return touch(set, p, to) ? to : kScanOverflow;
}

bool step_joint(const PatternSet& set, const JointScan& from, size_t cls, JointScan& to) {
  to = from;
  for (size_t p = 0; p < set.patterns.size(); ++p) {
    const int32_t id = step_class_scan(set, p, joint_at(from, p), cls);
    if (id == kScanOverflow) return false;
    joint_put(to, p, id);
  }
  return true;
}

struct JointFacts {
  bool dead = false;   // some pattern can match no continuation
  bool ends = true;    // every pattern may end now
  bool done = true;    // every pattern has matched
  int64_t least = 0;   // the most code points any pattern still needs
};

JointFacts joint_facts(const PatternSet& set, const JointScan& t) {
  JointFacts f;
  for (size_t p = 0; p < set.patterns.size(); ++p) {
    const int32_t id = joint_at(t, p);
    if (id == kScanDone) continue;
    f.done = false;
    const int64_t r = set.automata[p].remaining[static_cast<size_t>(id)];
    if (r < 0) {
      f.dead = true;
      return f;
    }
    f.ends = f.ends && r == 0;
    f.least = std::max(f.least, r);
  }
  return f;
}

// Whether a continuation of `lo` to `hi` code points (hi may be kNoLimit)
// from `start` leaves every pattern able to end; `first`, when given, lists
// the classes the first code point may come from. Breadth first by length:
// below `lo` the scans reachable at each exact length, one level at a time
// (a level met before repeats the levels since, so a long minimum is
// crossed at once); from `lo` on, each joint scan once, at its least length,
// so that an end met is met at its fewest code points (`ends_at`).
JointAnswer search_joint_within(const PatternSet& set, const JointScan& start, int64_t lo, int64_t hi,
                                const std::vector<uint32_t>* first, int64_t* ends_at) {
  for (size_t p = 0; p < set.patterns.size(); ++p) {
    if (!touch(set, p, joint_at(start, p))) return JointAnswer::unknown;
  }
  auto classes_at = [&](int64_t depth) -> const std::vector<uint32_t>& {
    return depth == 0 && first != nullptr ? *first : set.every_class;
  };
  int64_t budget = kJointSteps;
  JointScan next;
  if (joint_facts(set, start).dead) return JointAnswer::no;
  std::vector<JointScan> level{start};
  int64_t depth = 0;
  const int64_t registered_from = first != nullptr ? 1 : 0;  // the first level's ways differ
  std::unordered_map<std::string, int64_t> levels_met;
  std::vector<std::vector<JointScan>> levels;
  while (depth < lo) {
    if (depth >= registered_from) {
      std::string all;
      for (const JointScan& t : level) all += t;
      const auto [it, fresh] = levels_met.emplace(std::move(all), depth);
      if (!fresh) {
        const int64_t since = it->second;
        const int64_t at = since + (lo - since) % (depth - since);
        level = levels[static_cast<size_t>(at - registered_from)];
        depth = lo;
        break;
      }
      levels.push_back(level);
    }
    std::unordered_set<JointScan> reached;
    for (const JointScan& t : level) {
      for (const uint32_t c : classes_at(depth)) {
        if (--budget < 0) return JointAnswer::unknown;
        if (!step_joint(set, t, c, next)) return JointAnswer::unknown;
        const JointFacts f = joint_facts(set, next);
        if (f.dead) continue;
        if (f.done) return JointAnswer::yes;  // lengths alone are left, and lo <= hi
        reached.insert(next);
      }
    }
    if (reached.empty()) return JointAnswer::no;
    level.assign(reached.begin(), reached.end());
    std::sort(level.begin(), level.end());
    ++depth;
  }
  // From `lo` on. A first level still restricted is no end and is not
  // kept as met: reached again later, its ways are all open.
  const bool restricted = first != nullptr && depth == 0;
  std::unordered_set<JointScan> met;
  std::vector<std::pair<JointScan, int64_t>> queue;
  for (const JointScan& t : level) {
    if (restricted || met.insert(t).second) queue.emplace_back(t, depth);
  }
  for (size_t i = 0; i < queue.size(); ++i) {
    const JointScan t = queue[i].first;
    const int64_t d = queue[i].second;
    const JointFacts f = joint_facts(set, t);
    if (f.dead || hi - d < f.least) continue;
    const bool here_restricted = restricted && d == 0;
    if (f.ends && !here_restricted) {
      if (ends_at != nullptr) *ends_at = d;
      return JointAnswer::yes;
    }
    if (hi - d < 1) continue;
    for (const uint32_t c : here_restricted ? *first : set.every_class) {
      if (--budget < 0) return JointAnswer::unknown;
      if (!step_joint(set, t, c, next)) return JointAnswer::unknown;
      if (met.insert(next).second) queue.emplace_back(next, d + 1);
    }
  }
  return JointAnswer::no;
}

// One search, its touches counted afresh.
JointAnswer search_joint(const PatternSet& set, const JointScan& start, int64_t lo, int64_t hi,
                         const std::vector<uint32_t>* first, int64_t* ends_at = nullptr) {
  if (++set.last_search == 0) {  // the stamps wrapped: none may look current
    for (ClassScans& a : set.automata) std::fill(a.touched_in.begin(), a.touched_in.end(), 0);
    set.last_search = 1;
  }
  set.search = set.last_search;
  set.touched.assign(set.patterns.size(), 0);
  const JointAnswer a = search_joint_within(set, start, lo, hi, first, ends_at);
  set.search = 0;
  return a;
}

// Drops what the set learnt once it grew past its bounds; called before a
// question, so that no scan number in use is lost.
void bound_learning(const PatternSet& set) {
  bool full = false;
  for (const ClassScans& a : set.automata) full = full || a.scans.size() >= kMaxKeptScans;
  if (full) {
    for (ClassScans& a : set.automata) a = ClassScans{};
    set.answers.clear();
    set.distances.clear();
  } else if (set.answers.size() + set.distances.size() >= kMaxJointAnswers) {
    set.answers.clear();
    set.distances.clear();
  }
}

bool joint_start(const PatternSet& set, const std::vector<PatternScan>& scans, JointScan& out) {
  out.assign(4 * set.patterns.size(), '\0');
  for (size_t p = 0; p < set.patterns.size(); ++p) {
    const int32_t id = p < scans.size() ? class_scan_of(set, p, scans[p]) : kScanDone;
    if (id == kScanOverflow) return false;
    joint_put(out, p, id);
  }
  return true;
}

// The fewest code points from `start` to an end, remembered: it answers
// for every maximum when no minimum is left, so a joint scan met again
// further along the string is not searched again.
int64_t remembered_distance(const PatternSet& set, const JointScan& start) {
  auto known = set.distances.find(start);
  if (known == set.distances.end()) {
    int64_t at = kNoEnd;
    const JointAnswer a = search_joint(set, start, 0, kNoLimit, nullptr, &at);
    known = set.distances.emplace(start, a == JointAnswer::unknown ? kEndUnknown : at).first;
  }
  return known->second;
}

// search_joint, remembered: the same joint scan is asked about by every
// candidate the decoder tries. The nearest end settles most questions
// first: none, or one within the lengths; only one shorter than the
// minimum leaves the search by lengths to do.
JointAnswer remembered_joint(const PatternSet& set, const JointScan& start, int64_t lo, int64_t hi,
                             const std::vector<uint32_t>* first) {
  if (first == nullptr) {
    const int64_t nearest = remembered_distance(set, start);
    if (nearest == kNoEnd || (nearest >= 0 && nearest > hi)) return JointAnswer::no;
    if (nearest >= lo) return JointAnswer::yes;
    // Past its work bound, or shorter than the minimum.
  }
  std::string& key = set.key;
  key = start;
  key.append(reinterpret_cast<const char*>(&lo), sizeof lo);
  key.append(reinterpret_cast<const char*>(&hi), sizeof hi);
  if (first != nullptr) {
    key.push_back('|');
    key.append(reinterpret_cast<const char*>(first->data()), first->size() * sizeof(uint32_t));
  }
  if (auto it = set.answers.find(key); it != set.answers.end()) return it->second;
  const JointAnswer a = search_joint(set, start, lo, hi, first);
  set.answers.emplace(set.key, a);  // the search leaves `key` alone
  return a;
}

// The lengths still to add, [lo, hi], from `count` code points.
void lengths_left(uint64_t count, int64_t min_length, int64_t max_length, int64_t& lo, int64_t& hi) {
  const int64_t n = static_cast<int64_t>(std::min<uint64_t>(count, uint64_t{1} << 62));
  lo = min_length >= 0 ? std::max<int64_t>(0, min_length - n) : 0;
  hi = max_length >= 0 ? max_length - n : kNoLimit;
}

}  // namespace

std::shared_ptr<const PatternSet> make_pattern_set(
    const std::vector<std::shared_ptr<const CompiledPattern>>& patterns) {
  auto set = std::make_shared<PatternSet>();
  set->patterns = patterns;
  std::set<std::vector<CodePointRange>> tests;  // what the reading states ask of a code point
  for (const auto& p : patterns) {
    const bool followed = p && p->valid && !p->states.empty() && p->distance.size() == p->states.size();
    set->followed.push_back(followed ? 1 : 0);
    if (!followed) continue;
    for (const NfaState& st : p->states) {
      if (st.kind == kNfaCodePoint) {
        const uint32_t cp = static_cast<uint32_t>(st.code_point);
        tests.insert({{cp, cp}});
      } else if (st.kind == kNfaClass) {
        tests.insert(st.ranges);  // a negated class splits the code points as its ranges do
      }
    }
  }
  std::vector<uint32_t> cuts{0, 0xD800, 0xE000, kWritableEnd};
  for (const auto& t : tests) {
    for (const CodePointRange& r : t) {
      cuts.push_back(std::min(r.first, kWritableEnd));
      cuts.push_back(std::min(r.second, kWritableEnd - 1) + 1);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  // Pieces between cuts that every test answers alike form one class.
  std::map<std::string, size_t> by_answers;
  std::string answers;
  for (size_t i = 0; i + 1 < cuts.size() && cuts[i] < kWritableEnd; ++i) {
    const uint32_t lo = cuts[i];
    const uint32_t hi = cuts[i + 1] - 1;
    if (lo >= 0xD800 && hi <= 0xDFFF) continue;  // surrogates are not written
    answers.clear();
    for (const auto& t : tests) answers.push_back(inside_ranges(t, lo) ? '1' : '0');
    const auto [it, fresh] = by_answers.emplace(answers, set->classes.size());
    if (fresh) set->classes.emplace_back();
    std::vector<CodePointRange>& cls = set->classes[it->second];
    if (!cls.empty() && cls.back().second + 1 == lo) {
      cls.back().second = hi;
    } else {
      cls.push_back({lo, hi});
    }
  }
  for (const auto& cls : set->classes) {
    set->every_class.push_back(static_cast<uint32_t>(set->representatives.size()));
    set->representatives.push_back(cls.front().first);
  }
  set->automata.resize(patterns.size());
  set->touched.assign(patterns.size(), 0);
  return set;
}

const std::vector<std::vector<CodePointRange>>& pattern_set_classes(const PatternSet& set) { return set.classes; }

JointAnswer joint_scans_live(const PatternSet& set, const std::vector<PatternScan>& scans, uint64_t count,
                             int64_t min_length, int64_t max_length, const std::vector<CodePointRange>* first) {
  int64_t lo = 0;
  int64_t hi = 0;
  lengths_left(count, min_length, max_length, lo, hi);
  if (lo > hi || hi < (first != nullptr ? 1 : 0)) return JointAnswer::no;
  std::vector<uint32_t> first_classes;
  if (first != nullptr) {
    for (size_t c = 0; c < set.classes.size(); ++c) {
      if (range_lists_meet(set.classes[c], *first)) first_classes.push_back(static_cast<uint32_t>(c));
    }
    if (first_classes.empty()) return JointAnswer::no;
  }
  bound_learning(set);
  JointScan start;
  if (!joint_start(set, scans, start)) return JointAnswer::unknown;
  return remembered_joint(set, start, lo, hi, first != nullptr ? &first_classes : nullptr);
}

bool joint_next_ranges(const PatternSet& set, const std::vector<PatternScan>& scans, uint64_t count,
                       int64_t min_length, int64_t max_length, const std::vector<CodePointRange>& base,
                       std::vector<CodePointRange>& out) {
  out.clear();
  int64_t lo = 0;
  int64_t hi = 0;
  lengths_left(count + 1, min_length, max_length, lo, hi);
  if (lo > hi || hi < 0) return true;
  bound_learning(set);
  JointScan start;
  JointScan next;
  if (!joint_start(set, scans, start)) return false;
  for (size_t c = 0; c < set.classes.size(); ++c) {
    if (!range_lists_meet(set.classes[c], base)) continue;
    if (!step_joint(set, start, c, next)) return false;
    const JointAnswer a = remembered_joint(set, next, lo, hi, nullptr);
    if (a == JointAnswer::unknown) return false;
    if (a == JointAnswer::yes) add_shared_ranges(set.classes[c], base, out);
  }
  normalize_ranges(out);
  return true;
}

}  // namespace tarvex
