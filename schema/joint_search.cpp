// The joint search of several patterns and length limits: a depth-first
// search over one state of each pattern at a time (their product, not sets
// of states), in order of their distances to a match, with a work bound.
#include "schema/joint_search.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvex {

uint32_t JointWitness::at(uint64_t i) const {
  const uint64_t first_end = repeat_from + repeat_size;
  if (i < first_end || repeat_size == 0) return code_points[static_cast<size_t>(i)];
  const uint64_t again = repeat_size * repeats;
  if (i < first_end + again) return code_points[static_cast<size_t>(repeat_from + (i - first_end) % repeat_size)];
  return code_points[static_cast<size_t>(i - again)];
}

namespace {

constexpr int32_t kThreadDone = -1;    // the pattern has matched
constexpr int32_t kThreadBefore = -2;  // no match begun yet: one may begin at any later code point
constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

bool is_reading(const NfaState& s) { return s.kind == kNfaCodePoint || s.kind == kNfaClass; }

bool pattern_followed(const CompiledPattern* p) {
  return p != nullptr && p->valid && !p->states.empty() && p->distance.size() == p->states.size();
}

const std::vector<int32_t>& waiting_states(const CompiledPattern& p, const PatternScan& scan) {
  return scan.table_set >= 0 ? p.dfa_sets[static_cast<size_t>(scan.table_set)] : scan.waiting;
}

bool holds(const std::vector<CodePointRange>& r, uint32_t cp) {
  auto it = std::lower_bound(r.begin(), r.end(), cp, [](const CodePointRange& range, uint32_t v) { return range.second < v; });
  return it != r.end() && it->first <= cp;
}

// `in` less `ranges`, both sorted and disjoint.
void subtract_ranges(const std::vector<CodePointRange>& in, const std::vector<CodePointRange>& ranges,
                     std::vector<CodePointRange>& out) {
  out.clear();
  size_t j = 0;
  for (const CodePointRange& r : in) {
    uint64_t lo = r.first;
    while (j < ranges.size() && ranges[j].second < lo) ++j;
    for (size_t k = j; lo <= r.second && k < ranges.size() && ranges[k].first <= r.second; ++k) {
      if (ranges[k].first > lo) out.push_back({static_cast<uint32_t>(lo), ranges[k].first - 1});
      lo = std::max<uint64_t>(lo, uint64_t{ranges[k].second} + 1);
    }
    if (lo <= r.second) out.push_back({static_cast<uint32_t>(lo), r.second});
  }
}

// The code points of `in` that state `test` of `p` reads (-1: all).
void meet_state(const std::vector<CodePointRange>& in, const CompiledPattern& p, int32_t test,
                std::vector<CodePointRange>& out) {
  if (test < 0) {
    out = in;
    return;
  }
  const NfaState& s = p.states[static_cast<size_t>(test)];
  out.clear();
  if (s.kind == kNfaCodePoint) {
    const uint32_t cp = static_cast<uint32_t>(s.code_point);
    if (holds(in, cp)) out.push_back({cp, cp});
  } else if (!s.negated) {
    add_shared_ranges(in, s.ranges, out);
  } else {
    subtract_ranges(in, s.ranges, out);
  }
}

// A code point of `r` (not empty) for a witness: a printable one when it can.
uint32_t pick_code_point(const std::vector<CodePointRange>& r) {
  for (const CodePointRange& range : r) {
    if (range.second >= 0x20) return std::max<uint32_t>(range.first, 0x20);
  }
  return r.front().first;
}

// One pattern not yet matched, followed through the search.
struct Lane {
  const CompiledPattern* pattern = nullptr;
  const std::vector<int32_t>* longest = nullptr;  // the set's, for this pattern
  bool restartable = false;
  int32_t start_distance = kPatternNoPath;
};

// A way on for one lane: the state that reads the code point (-1: any code
// point does), the thread after it, and that thread's distance to a match.
struct JointOption {
  int32_t test = -1;
  int32_t next = kThreadDone;
  int32_t distance = 0;
  uint8_t rigid = 0;  // every way from `next` to a match is `distance` long
};

// A place of the search: a thread per lane after `length` code points.
struct JointNode {
  std::vector<int32_t> threads;
  int64_t length = 0;
  uint8_t padded = 0;  // a stretch has been repeated on the way here
  std::vector<JointOption> options;
  std::vector<uint32_t> ends;  // per lane, the end of its options
  std::vector<uint32_t> choice;
  std::vector<std::vector<CodePointRange>> meet;  // the code points the first lanes' choices all read
  size_t level = 0;
  uint8_t started = 0;
  uint8_t plain_owed = 0;  // the move without the repeat is still to try
  // The move to the node below.
  uint32_t move = 0;
  size_t repeat_from = 0;
  uint64_t repeats = 0;
  int64_t prior = -2;  // the depth its threads had on the path before; -2: not listed
};

// Keys of a fixed number of int32 words, each with a value: the places a
// search has met. Emptied by each search, never shrunk, so that a grammar's
// searches stop allocating once it has run a few.
class WordTable {
 public:
  void reset(size_t width) {
    width_ = width;
    words_.clear();
    values_.clear();
    if (++generation_ == 0) {
      std::fill(slots_.begin(), slots_.end(), Slot{});
      generation_ = 1;
    }
  }
  // The value of `key`, or null.
  int64_t* find(const int32_t* key) {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.generation != generation_) return nullptr;
      if (same(s.entry, key)) return &values_[s.entry];
    }
  }
  // The value of `key`, added as `value` when new (then `added`).
  int64_t& insert(const int32_t* key, int64_t value, bool& added) {
    if (int64_t* v = find(key)) {
      added = false;
      return *v;
    }
    if ((values_.size() + 1) * 2 > slots_.size()) grow();
    added = true;
    const uint32_t entry = static_cast<uint32_t>(values_.size());
    words_.insert(words_.end(), key, key + width_);
    values_.push_back(value);
    place(entry);
    return values_.back();
  }

 private:
  struct Slot {
    uint32_t generation = 0;
    uint32_t entry = 0;
  };
  uint64_t hash(const int32_t* key) const {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < width_; ++i) {
      h ^= static_cast<uint32_t>(key[i]);
      h *= 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    return h;
  }
  bool same(uint32_t entry, const int32_t* key) const {
    return std::equal(key, key + width_, words_.begin() + static_cast<std::ptrdiff_t>(size_t{entry} * width_));
  }
  void place(uint32_t entry) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash(words_.data() + size_t{entry} * width_) & mask;
    while (slots_[i].generation == generation_) i = (i + 1) & mask;
    slots_[i] = Slot{generation_, entry};
  }
  void grow() {
    slots_.assign(std::max<size_t>(64, slots_.size() * 2), Slot{});
    generation_ = 1;
    for (uint32_t e = 0; e < values_.size(); ++e) place(e);
  }
  size_t width_ = 0;
  uint32_t generation_ = 1;
  std::vector<Slot> slots_;
  std::vector<int32_t> words_;
  std::vector<int64_t> values_;
};

}  // namespace

struct JointScratch::Space {
  std::vector<Lane> lanes;
  std::vector<std::vector<int32_t>> root_sets;
  std::vector<JointNode> nodes;
  // Places met: below the minimum by length, at or past it by the least
  // length met (more room only helps). Keys: the threads, the length's two
  // halves and a tag (0, 1: padded; 2: at or past the minimum).
  WordTable seen;
  // The threads of the path's places below the minimum: the depth of the
  // latest, or -1 once it has left the path.
  WordTable path;
  std::vector<int32_t> seen_key;
  std::vector<uint32_t> stamps;
  uint32_t stamp = 0;
  std::vector<int32_t> stack;
  std::vector<int32_t> reached;
  std::vector<int32_t> starts;
  std::vector<int32_t> child;
  std::vector<int64_t> stretch;     // per lane, while a node's moves are ranked
  std::vector<int64_t> thresholds;
  std::vector<int64_t> exact;
  uint64_t work = 0;
};

namespace {

using Space = JointScratch::Space;

// Into `out`, the threads `p` reaches from `from` without reading, at a
// place past the start of the text where more may follow: reading states
// that still lead to a match, end anchors a match may end at, and
// kThreadDone once a match is complete.
void closure_threads(Space& sp, const CompiledPattern& p, int32_t from, std::vector<int32_t>& out) {
  const int32_t n = static_cast<int32_t>(p.states.size());
  if (sp.stamps.size() < p.states.size()) sp.stamps.resize(p.states.size(), 0);
  if (++sp.stamp == 0) {
    std::fill(sp.stamps.begin(), sp.stamps.end(), 0);
    sp.stamp = 1;
  }
  out.clear();
  sp.stack.clear();
  sp.stack.push_back(from);
  const std::vector<int32_t>& d = p.distance;
  while (!sp.stack.empty()) {
    const int32_t s = sp.stack.back();
    sp.stack.pop_back();
    if (s < 0 || s >= n || sp.stamps[static_cast<size_t>(s)] == sp.stamp) continue;
    sp.stamps[static_cast<size_t>(s)] = sp.stamp;
    ++sp.work;
    const NfaState& st = p.states[static_cast<size_t>(s)];
    switch (st.kind) {
      case kNfaSplit:
        sp.stack.push_back(st.next2);
        sp.stack.push_back(st.next);
        break;
      case kNfaJump: sp.stack.push_back(st.next); break;
      case kNfaStartAnchor: break;  // past the start
      case kNfaAccept: out.push_back(kThreadDone); break;
      case kNfaEndAnchor:
        if (d[static_cast<size_t>(s)] == 0) out.push_back(s);
        break;
      default:
        if (d[static_cast<size_t>(s)] != kPatternNoPath) out.push_back(s);
        break;
    }
  }
}

int32_t thread_distance(const Lane& lane, int32_t t) {
  if (t == kThreadDone) return 0;
  if (t == kThreadBefore) return lane.start_distance;
  return lane.pattern->distance[static_cast<size_t>(t)];
}

// Whether the text may end with the lane at thread `t`.
bool thread_may_end(const Lane& lane, int32_t t) {
  if (t == kThreadDone) return true;
  if (t == kThreadBefore) return lane.start_distance == 0;
  return lane.pattern->states[static_cast<size_t>(t)].kind == kNfaEndAnchor;
}

// Whether every way from thread `t` to a match has its fewest code points.
bool thread_rigid(const Lane& lane, int32_t t) {
  if (t < 0) return false;  // a match completed, or yet to begin, takes any length
  return (*lane.longest)[static_cast<size_t>(t)] == lane.pattern->distance[static_cast<size_t>(t)];
}

void add_reads(Space& sp, const Lane& lane, int32_t s, std::vector<JointOption>& out) {
  closure_threads(sp, *lane.pattern, s + 1, sp.reached);
  for (const int32_t n : sp.reached) {
    out.push_back({s, n, thread_distance(lane, n), static_cast<uint8_t>(thread_rigid(lane, n) ? 1 : 0)});
  }
}

void add_moves(Space& sp, const Lane& lane, int32_t t, std::vector<JointOption>& out) {
  if (t == kThreadDone) {
    out.push_back({-1, kThreadDone, 0, 0});
    return;
  }
  const CompiledPattern& p = *lane.pattern;
  if (t == kThreadBefore) {
    out.push_back({-1, kThreadBefore, lane.start_distance, 0});
    closure_threads(sp, p, 0, sp.starts);
    for (const int32_t r : sp.starts) {
      if (r >= 0 && is_reading(p.states[static_cast<size_t>(r)])) add_reads(sp, lane, r, out);
    }
    return;
  }
  if (is_reading(p.states[static_cast<size_t>(t)])) add_reads(sp, lane, t, out);
}

// Whether a lane that takes move `o` can end after exactly `r` more code
// points (as far as a rigid or a stretchable distance tells).
bool fits_length(const JointOption& o, int64_t r) {
  return o.next == kThreadDone || (o.rigid ? o.distance == r : o.distance <= r);
}

// Lists every lane's moves from the node's threads (the root: from each
// lane's set); false when some lane has none. The moves come in the order
// tried: a match completed first (nothing undoes it), then those that can
// end after the fewest code points every lane can end after, so that the
// lanes tied to the end of the text end together, then the rest.
bool expand(Space& sp, JointNode& node, bool root) {
  node.options.clear();
  node.ends.clear();
  int64_t lower = 0;
  for (size_t j = 0; j < sp.lanes.size(); ++j) {
    const size_t begin = node.options.size();
    if (root) {
      for (const int32_t t : sp.root_sets[j]) add_moves(sp, sp.lanes[j], t, node.options);
    } else {
      add_moves(sp, sp.lanes[j], node.threads[j], node.options);
    }
    if (node.options.size() == begin) return false;
    int32_t least = std::numeric_limits<int32_t>::max();
    for (size_t i = begin; i < node.options.size(); ++i) least = std::min(least, node.options[i].distance);
    lower = std::max<int64_t>(lower, least);
    sp.work += node.options.size() - begin + 1;
    node.ends.push_back(static_cast<uint32_t>(node.options.size()));
  }
  // The fewest code points after this one that every lane can end after:
  // a lane ends after any number from its least stretchable distance on,
  // or after exactly one of its rigid ones.
  const size_t k = sp.lanes.size();
  constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  sp.stretch.assign(k, kNever);
  sp.exact.clear();
  for (size_t j = 0; j < k; ++j) {
    for (size_t i = j == 0 ? 0 : node.ends[j - 1]; i < node.ends[j]; ++i) {
      const JointOption& o = node.options[i];
      if (o.next == kThreadDone || !o.rigid) sp.stretch[j] = std::min<int64_t>(sp.stretch[j], o.next == kThreadDone ? 0 : o.distance);
    }
    const size_t from = sp.exact.size();
    for (size_t i = j == 0 ? 0 : node.ends[j - 1]; i < node.ends[j]; ++i) {
      const JointOption& o = node.options[i];
      if (o.rigid && o.next != kThreadDone && o.distance < sp.stretch[j] && o.distance >= lower) {
        sp.exact.push_back(o.distance);
      }
    }
    std::sort(sp.exact.begin() + static_cast<std::ptrdiff_t>(from), sp.exact.end());
    sp.exact.erase(std::unique(sp.exact.begin() + static_cast<std::ptrdiff_t>(from), sp.exact.end()), sp.exact.end());
  }
  std::sort(sp.exact.begin(), sp.exact.end());
  sp.thresholds.assign(sp.stretch.begin(), sp.stretch.end());
  std::sort(sp.thresholds.begin(), sp.thresholds.end());
  int64_t target = lower;
  {
    // Candidates in order: every rigid distance, and every threshold.
    size_t e = 0;
    size_t t = 0;
    bool found = false;
    while (!found && (e < sp.exact.size() || t < sp.thresholds.size())) {
      const int64_t r = e < sp.exact.size() && (t >= sp.thresholds.size() || sp.exact[e] <= sp.thresholds[t])
                            ? sp.exact[e]
                            : sp.thresholds[t];
      if (r == kNever) break;
      while (t < sp.thresholds.size() && sp.thresholds[t] <= r) ++t;
      size_t same = 0;
      while (e < sp.exact.size() && sp.exact[e] == r) ++same, ++e;
      if (r >= lower && t + same >= k) {
        target = r;
        found = true;
      }
    }
  }
  sp.work += node.options.size();
  auto rank = [target](const JointOption& o) {
    if (o.next == kThreadDone) return int64_t{-1};
    const int64_t d = o.distance;
    if (fits_length(o, target)) return o.rigid ? int64_t{0} : 1 + (target - d);
    return (int64_t{1} << 32) + (d > target ? d - target : target - d);
  };
  auto by_move = [](const JointOption& a, const JointOption& b) {
    return a.test != b.test ? a.test < b.test : a.next < b.next;
  };
  size_t kept = 0;
  size_t from = 0;
  for (size_t j = 0; j < sp.lanes.size(); ++j) {
    // Equal moves from several threads of a set are one.
    auto first = node.options.begin() + static_cast<std::ptrdiff_t>(from);
    auto last = node.options.begin() + node.ends[j];
    std::sort(first, last, by_move);
    last = std::unique(first, last, [](const JointOption& a, const JointOption& b) {
      return a.test == b.test && a.next == b.next;
    });
    std::stable_sort(first, last, [&rank](const JointOption& a, const JointOption& b) { return rank(a) < rank(b); });
    from = node.ends[j];
    const size_t n = static_cast<size_t>(last - first);
    std::move(first, last, node.options.begin() + static_cast<std::ptrdiff_t>(kept));
    kept += n;
    node.ends[j] = static_cast<uint32_t>(kept);
  }
  node.options.resize(kept);
  node.choice.assign(sp.lanes.size(), 0);
  node.meet.resize(sp.lanes.size() + 1);
  node.started = 0;
  node.plain_owed = 0;
  node.repeats = 0;
  return true;
}

const JointOption& option_of(const JointNode& node, size_t lane) {
  const uint32_t begin = lane == 0 ? 0 : node.ends[lane - 1];
  return node.options[begin + node.choice[lane]];
}

// The next choice of one move per lane that some code point satisfies for
// all of them, in order; false when none is left.
bool next_combination(Space& sp, JointNode& node) {
  const size_t k = sp.lanes.size();
  if (!node.started) {
    node.started = 1;
    node.level = 0;
    node.meet[0] = writable_code_points();
  } else {
    node.level = k - 1;
    ++node.choice[k - 1];
  }
  for (;;) {
    const size_t j = node.level;
    const uint32_t count = node.ends[j] - (j == 0 ? 0 : node.ends[j - 1]);
    if (node.choice[j] >= count) {
      if (j == 0) return false;
      node.choice[j] = 0;
      node.level = j - 1;
      ++node.choice[j - 1];
      continue;
    }
    ++sp.work;
    meet_state(node.meet[j], *sp.lanes[j].pattern, option_of(node, j).test, node.meet[j + 1]);
    if (node.meet[j + 1].empty()) {
      ++node.choice[j];
      continue;
    }
    if (j + 1 == k) return true;
    node.level = j + 1;
    node.choice[j + 1] = 0;
  }
}

void leave(Space& sp, JointNode& node) {
  if (node.prior == -2) return;
  bool added = false;
  sp.path.insert(node.threads.data(), -1, added) = node.prior;
  node.prior = -2;
}

// The key of the threads in `child` at `length` (tag 2: at or past the
// minimum, where the length is kept as the value instead).
const int32_t* seen_key(Space& sp, int64_t length, int32_t tag) {
  const size_t k = sp.lanes.size();
  sp.seen_key.assign(sp.child.begin(), sp.child.end());
  sp.seen_key.resize(k + 3);
  const uint64_t l = tag == 2 ? 0 : static_cast<uint64_t>(length);
  sp.seen_key[k] = static_cast<int32_t>(l & 0xFFFFFFFFu);
  sp.seen_key[k + 1] = static_cast<int32_t>(l >> 32);
  sp.seen_key[k + 2] = tag;
  return sp.seen_key.data();
}

// The depth-first search proper, from the root the caller set up; `lo` and
// `hi` are the code points still to add.
JointAnswer run_search(Space& sp, int64_t lo, int64_t hi, uint64_t budget, JointWitness* witness) {
  const size_t k = sp.lanes.size();
  sp.seen.reset(k + 3);
  sp.path.reset(k);
  if (sp.nodes.empty()) sp.nodes.emplace_back();
  sp.nodes[0].length = 0;
  sp.nodes[0].padded = 0;
  sp.nodes[0].prior = -2;
  if (!expand(sp, sp.nodes[0], true)) return JointAnswer::no;
  size_t depth = 0;
  for (;;) {
    if (sp.work > budget) return JointAnswer::unknown;
    JointNode* node = &sp.nodes[depth];
    bool plain = false;
    if (node->plain_owed) {
      node->plain_owed = 0;
      plain = true;
    } else if (!next_combination(sp, *node)) {
      leave(sp, *node);
      if (depth == 0) return JointAnswer::no;
      --depth;
      continue;
    }
    sp.child.resize(k);
    int64_t distance = 0;
    for (size_t j = 0; j < k; ++j) {
      sp.child[j] = option_of(*node, j).next;
      distance = std::max<int64_t>(distance, thread_distance(sp.lanes[j], sp.child[j]));
    }
    int64_t length = node->length + 1;
    node->move = pick_code_point(node->meet[k]);
    node->repeats = 0;
    if (length > hi || distance > hi - length) continue;
    uint8_t padded = node->padded;
    if (!plain && length < lo && !node->padded) {
      // Back at threads met higher on the path: the stretch between can
      // repeat, reaching the minimum at once.
      if (const int64_t* on = sp.path.find(sp.child.data()); on != nullptr && *on >= 0) {
        const size_t from = static_cast<size_t>(*on);
        const int64_t cycle = length - sp.nodes[from].length;
        const int64_t target = lo - distance;
        if (length < target) {
          const int64_t times = (target - length + cycle - 1) / cycle;
          const int64_t padded_length = length + times * cycle;
          if (hi == kUnlimited || padded_length <= hi - distance) {
            node->repeat_from = from;
            node->repeats = static_cast<uint64_t>(times);
            // Without a maximum the repeat leaves the minimum met and loses
            // nothing; with one, the move without it is tried after.
            node->plain_owed = hi == kUnlimited ? 0 : 1;
            length = padded_length;
            padded = 1;
          }
        }
      }
    }
    bool ends = length >= lo;
    for (size_t j = 0; j < k && ends; ++j) ends = thread_may_end(sp.lanes[j], sp.child[j]);
    if (ends) {
      if (witness != nullptr) {
        *witness = JointWitness{};
        for (size_t i = 0; i <= depth; ++i) {
          witness->code_points.push_back(sp.nodes[i].move);
          if (sp.nodes[i].repeats != 0) {
            witness->repeat_from = sp.nodes[i].repeat_from;
            witness->repeat_size = i - sp.nodes[i].repeat_from + 1;
            witness->repeats = sp.nodes[i].repeats;
          }
        }
      }
      return JointAnswer::yes;
    }
    bool added = false;
    if (length >= lo) {
      int64_t& least = sp.seen.insert(seen_key(sp, length, 2), length, added);
      if (!added) {
        if (least <= length) continue;
        least = length;
      }
    } else {
      // Without a maximum, the threads met at the minimum take any way on.
      if (hi == kUnlimited && sp.seen.find(seen_key(sp, length, 2)) != nullptr) continue;
      sp.seen.insert(seen_key(sp, length, padded), 0, added);
      if (!added) continue;
    }
    if (sp.nodes.size() <= depth + 1) sp.nodes.emplace_back();
    node = &sp.nodes[depth];
    JointNode& next = sp.nodes[depth + 1];
    next.threads = sp.child;
    next.length = length;
    next.padded = padded;
    next.prior = -2;
    if (!expand(sp, next, false)) continue;
    if (length < lo) {
      int64_t& on = sp.path.insert(next.threads.data(), -1, added);
      next.prior = on;
      on = static_cast<int64_t>(depth + 1);
    }
    ++depth;
  }
}

}  // namespace

JointAnswer search_joint(const PatternSet& set, const std::vector<std::shared_ptr<const CompiledPattern>>& patterns,
                         const std::vector<PatternScan>& scans, uint64_t count, int64_t min_length, int64_t max_length,
                         uint64_t& budget, JointScratch& scratch, JointWitness* witness) {
  if (!scratch.space) scratch.space = std::make_shared<JointScratch::Space>();
  Space& sp = *scratch.space;
  const int64_t n = static_cast<int64_t>(std::min<uint64_t>(count, uint64_t{1} << 62));
  const int64_t lo = min_length >= 0 ? std::max<int64_t>(0, min_length - n) : 0;
  const int64_t hi = max_length >= 0 ? max_length - n : kUnlimited;
  if (lo > hi) return JointAnswer::no;
  sp.lanes.clear();
  bool ends_now = lo == 0;
  for (size_t p = 0; p < patterns.size() && p < scans.size(); ++p) {
    const CompiledPattern* pattern = patterns[p].get();
    if (!set.followed[p] || scans[p].matched) continue;
    Lane lane;
    lane.pattern = pattern;
    lane.restartable = set.restartable[p] != 0;
    lane.start_distance = pattern->distance[0];
    lane.longest = &set.longest[p];
    sp.lanes.push_back(lane);
    if (sp.root_sets.size() < sp.lanes.size()) sp.root_sets.emplace_back();
    std::vector<int32_t>& threads = sp.root_sets[sp.lanes.size() - 1];
    threads.clear();
    bool may_end = false;
    for (const int32_t s : waiting_states(*pattern, scans[p])) {
      if (pattern->distance[static_cast<size_t>(s)] == kPatternNoPath) continue;
      threads.push_back(s);
      may_end = may_end || thread_may_end(lane, s);
    }
    if (lane.restartable) {
      threads.push_back(kThreadBefore);
      may_end = may_end || lane.start_distance == 0;
    }
    ends_now = ends_now && may_end;
  }
  if (witness != nullptr) *witness = JointWitness{};
  if (ends_now) return JointAnswer::yes;
  if (sp.lanes.empty()) {
    // The lengths alone are left: any code points will do.
    if (witness != nullptr) {
      witness->code_points.push_back('a');
      witness->repeat_size = 1;
      witness->repeats = static_cast<uint64_t>(lo - 1);
    }
    return JointAnswer::yes;
  }
  sp.work = 0;
  const JointAnswer a = run_search(sp, lo, hi, budget, witness);
  budget -= std::min(budget, sp.work);
  if (a == JointAnswer::unknown) budget = 0;
  return a;
}

bool alone_decides(const PatternSet& set, const std::vector<std::shared_ptr<const CompiledPattern>>& patterns,
                   const std::vector<PatternScan>& scans, uint64_t count, int64_t min_length, int64_t max_length,
                   const std::vector<CodePointRange>* first) {
  size_t open = 0;
  size_t anchored = 0;  // tied to the end of the text
  size_t bound = 0;     // cannot begin again
  size_t last = 0;
  for (size_t p = 0; p < scans.size() && p < set.followed.size(); ++p) {
    if (!set.followed[p] || scans[p].matched) continue;
    ++open;
    last = p;
    anchored += set.floating[p] ? 0 : 1;
    bound += set.restartable[p] ? 0 : 1;
  }
  if (open == 0) return true;
  // Without a maximum, matches of the others can follow one another, one
  // tied to the end last, or after the one that cannot begin again.
  if (max_length < 0 && ((bound == 0 && anchored <= 1) || (anchored == 0 && bound <= 1))) return true;
  if (open > 1) return false;
  // One pattern: after a match not tied to the end anything may follow,
  // and a shortest match already long enough settles it.
  if (set.floating[last] || min_length <= 0) return true;
  const int64_t r = pattern_scan_remaining(*patterns[last], scans[last], first, 0);
  return r < 0 || static_cast<int64_t>(std::min<uint64_t>(count, uint64_t{1} << 62)) + r >= min_length;
}

void joint_pieces(const std::vector<std::shared_ptr<const CompiledPattern>>& patterns,
                  const std::vector<PatternScan>& scans, const std::vector<CodePointRange>& base, size_t limit,
                  std::vector<std::vector<CodePointRange>>& out) {
  out.clear();
  if (base.empty() || limit == 0) return;
  std::vector<const NfaState*> tests;
  std::vector<uint32_t> cuts;
  for (size_t p = 0; p < patterns.size() && p < scans.size(); ++p) {
    const CompiledPattern* pattern = patterns[p].get();
    if (!pattern_followed(pattern) || scans[p].matched) continue;
    for (const int32_t s : waiting_states(*pattern, scans[p])) {
      const NfaState& st = pattern->states[static_cast<size_t>(s)];
      if (!is_reading(st)) continue;
      tests.push_back(&st);
      if (st.kind == kNfaCodePoint) {
        cuts.push_back(static_cast<uint32_t>(st.code_point));
        cuts.push_back(static_cast<uint32_t>(st.code_point) + 1);
        continue;
      }
      for (const CodePointRange& r : st.ranges) {
        cuts.push_back(r.first);
        cuts.push_back(r.second + 1);
      }
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<CodePointRange> segments;
  for (const CodePointRange& r : base) {
    uint32_t lo = r.first;
    for (auto it = std::upper_bound(cuts.begin(), cuts.end(), lo); it != cuts.end() && *it <= r.second; ++it) {
      segments.push_back({lo, *it - 1});
      lo = *it;
    }
    segments.push_back({lo, r.second});
  }
  // Segments every test reads alike form one piece; past a bound on that
  // work each segment is a piece of its own.
  constexpr size_t kGroupingWork = size_t{1} << 16;
  if (tests.size() * segments.size() > kGroupingWork) {
    for (size_t i = 0; i < segments.size() && out.size() < limit; ++i) out.push_back({segments[i]});
    return;
  }
  std::unordered_map<std::string, size_t> by_reads;
  std::string reads;
  for (const CodePointRange& segment : segments) {
    reads.clear();
    for (const NfaState* t : tests) reads.push_back(state_reads(*t, segment.first) ? '1' : '0');
    const auto [it, fresh] = by_reads.emplace(reads, out.size());
    if (fresh) {
      if (out.size() == limit) continue;
      out.emplace_back();
    }
    if (it->second < out.size()) {
      std::vector<CodePointRange>& piece = out[it->second];
      if (!piece.empty() && piece.back().second + 1 == segment.first) {
        piece.back().second = segment.second;
      } else {
        piece.push_back(segment);
      }
    }
  }
}

namespace {

// The most code points from each state of `p` to its accept state, by the
// ways the distances count, or -1 where a loop makes them endless: a depth
// first walk that meets a state still open has found a loop.
std::vector<int32_t> longest_ways(const CompiledPattern& p) {
  const size_t n = p.states.size();
  const std::vector<int32_t>& d = p.distance;
  std::vector<int32_t> far(n, 0);
  std::vector<uint8_t> endless(n, 0);
  std::vector<uint8_t> color(n, 0);  // 0 new, 1 open, 2 done
  auto successors = [&](size_t s, int32_t out[2]) {
    const NfaState& st = p.states[s];
    int count = 0;
    auto add = [&](int32_t t) {
      if (t >= 0 && static_cast<size_t>(t) < n && d[static_cast<size_t>(t)] != kPatternNoPath) out[count++] = t;
    };
    if (st.kind == kNfaSplit) {
      add(st.next);
      add(st.next2);
    } else if (st.kind == kNfaJump) {
      add(st.next);
    } else if (is_reading(st)) {
      add(static_cast<int32_t>(s) + 1);
    }
    return count;
  };
  std::vector<std::pair<size_t, int>> stack;
  for (size_t root = 0; root < n; ++root) {
    if (color[root] != 0 || d[root] == kPatternNoPath) continue;
    stack.push_back({root, 0});
    color[root] = 1;
    while (!stack.empty()) {
      const size_t s = stack.back().first;
      int32_t out[2];
      const int count = successors(s, out);
      if (stack.back().second < count) {
        const size_t t = static_cast<size_t>(out[stack.back().second++]);
        if (color[t] == 0) {
          color[t] = 1;
          stack.push_back({t, 0});
        } else if (color[t] == 1) {
          endless[s] = 1;  // a loop
        }
        continue;
      }
      const int32_t step = is_reading(p.states[s]) ? 1 : 0;
      for (int i = 0; i < count; ++i) {
        const size_t t = static_cast<size_t>(out[i]);
        endless[s] = endless[s] | endless[t];
        far[s] = std::max(far[s], far[t] + step);
      }
      color[s] = 2;
      stack.pop_back();
    }
  }
  for (size_t s = 0; s < n; ++s) {
    if (endless[s] || d[s] == kPatternNoPath) far[s] = -1;
  }
  return far;
}

}  // namespace

std::shared_ptr<const PatternSet> make_pattern_set(const std::vector<std::shared_ptr<const CompiledPattern>>& patterns,
                                                   int64_t min_length, int64_t max_length, uint64_t budget) {
  auto set = std::make_shared<PatternSet>();
  bool restart_all = true;
  size_t anchored = 0;
  for (const auto& p : patterns) {
    const bool followed = pattern_followed(p.get());
    bool floating = true;
    if (followed) {
      for (const NfaState& st : p->states) floating = floating && st.kind != kNfaEndAnchor;
    }
    set->followed.push_back(followed ? 1 : 0);
    set->restartable.push_back(followed && p->distance[0] != kPatternNoPath ? 1 : 0);
    set->floating.push_back(floating ? 1 : 0);
    set->longest.push_back(followed ? longest_ways(*p) : std::vector<int32_t>{});
    if (followed) {
      restart_all = restart_all && set->restartable.back();
      anchored += floating ? 0 : 1;
    }
  }
  if (max_length >= 0 && (min_length > max_length)) return set;
  PatternScratch scratch;
  std::vector<PatternScan> scans(patterns.size());
  for (size_t p = 0; p < patterns.size(); ++p) begin_pattern_scan(*patterns[p], scans[p], scratch);
  const int64_t room = max_length >= 0 ? max_length : kUnlimited;
  for (size_t p = 0; p < patterns.size(); ++p) {
    const int64_t r = pattern_scan_remaining(*patterns[p], scans[p], nullptr, room);
    if (r < 0 || r > room) return set;
  }
  if (alone_decides(*set, patterns, scans, 0, min_length, max_length, nullptr)) {
    set->live = 1;
    set->always_live = max_length < 0 && restart_all && anchored <= 1 ? 1 : 0;
    return set;
  }
  JointScratch space;
  JointWitness found;
  if (search_joint(*set, patterns, scans, 0, min_length, max_length, budget, space, &found) == JointAnswer::yes) {
    set->live = 1;
    set->witness = std::make_shared<const JointWitness>(std::move(found));
  }
  return set;
}

}  // namespace tarvex
