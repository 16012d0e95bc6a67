// Strings under patterns and lengths: whether the open string can still go
// on to a value every pattern and both length limits admit.
#include "schema/joint_search.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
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

// Whether every pattern alone can still match some continuation of a
// string of `count` code points whose scans are `scans`, within the length
// limit; while an escape or a sequence is pending its code point lies in
// `first` (and is not in `count`).
bool each_pattern_live(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count,
                       const std::vector<CodePointRange>* first) {
  const std::int64_t room = length_room(h, count);
  if (first != nullptr && room < 1) return false;
  for (std::size_t p = 0; p < scans.size(); ++p) {
    const CompiledPattern& pattern = *h.patterns[p];
    const std::int64_t r = first == nullptr && scans[p].table_set >= 0
                               ? pattern.dfa_remaining[static_cast<std::size_t>(scans[p].table_set)]
                               : pattern_scan_remaining(pattern, scans[p], first, room);
    if (r < 0 || r > room) return false;
  }
  return true;
}

namespace {

// Whether each pattern alone tells exactly whether the string can go on.
bool alone_tell(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count,
                const std::vector<CodePointRange>* first) {
  return h.pattern_set == nullptr ||
         alone_decides(*h.pattern_set, h.patterns, scans, count, h.min_length, h.max_length, first);
}

enum class Proof : std::uint8_t { none, alone, searched };

// Whether a string of `count` code points whose scans are `scans`, nothing
// pending, can go on: each pattern alone, then together within `budget`; a
// search that finds a way leaves it in `witness`.
Proof settled_proof(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count,
                    JointScratch& scratch, std::uint64_t& budget, JointWitness* witness) {
  if (!each_pattern_live(h, scans, count)) return Proof::none;
  if (alone_tell(h, scans, count, nullptr)) return Proof::alone;
  const JointAnswer a =
      search_joint(*h.pattern_set, h.patterns, scans, count, h.min_length, h.max_length, budget, scratch, witness);
  return a == JointAnswer::yes ? Proof::searched : Proof::none;
}

// The code points of `base` each pattern alone lets follow a string of
// `count` code points with these scans, into `out`.
void alone_next_code_points(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count,
                            const std::vector<CodePointRange>& base, std::vector<CodePointRange>& out) {
  out = base;
  if (h.max_length >= 0 && count >= static_cast<std::uint64_t>(h.max_length)) {
    out.clear();
    return;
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

// The pieces of `base` (code points each pattern alone lets follow) that
// are proven to leave a string that can go on, in order, each with the
// proof; `visit` returns true to stop.
template <typename Visit>
void prove_pieces(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count,
                  const std::vector<CodePointRange>& base, JointScratch& scratch, std::uint64_t& budget,
                  Visit&& visit) {
  std::vector<std::vector<CodePointRange>> pieces;
  joint_pieces(h.patterns, scans, base, kMaxJointPieces, pieces);
  PatternScratch stepping;
  std::vector<PatternScan> after;
  JointWitness witness;
  for (const std::vector<CodePointRange>& piece : pieces) {
    // Every code point of a piece leaves the same scans.
    const std::uint32_t cp = piece.front().first;
    after = scans;
    for (std::size_t p = 0; p < after.size(); ++p) step_pattern_scan(*h.patterns[p], after[p], cp, stepping);
    const Proof proof = settled_proof(h, after, count + 1, scratch, budget, &witness);
    if (proof != Proof::none && visit(piece, cp, proof, witness)) return;
  }
}

}  // namespace

void next_code_points(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count,
                      const std::vector<CodePointRange>* first, std::vector<CodePointRange>& out,
                      JointScratch& scratch, std::uint64_t& budget) {
  alone_next_code_points(h, scans, count, first != nullptr ? *first : writable_code_points(), out);
  // Where each alone tells, it does for every next code point too.
  if (out.empty() || alone_tell(h, scans, count, nullptr)) return;
  std::vector<CodePointRange> base;
  std::swap(base, out);
  prove_pieces(h, scans, count, base, scratch, budget,
               [&](const std::vector<CodePointRange>& piece, std::uint32_t, Proof, const JointWitness&) {
                 out.insert(out.end(), piece.begin(), piece.end());
                 return false;
               });
  normalize_ranges(out);
}

bool string_constraints_admit(const SchemaNode& n) {
  if (n.min_length >= 0 && n.max_length >= 0 && n.min_length > n.max_length) return false;
  if (n.pattern_set != nullptr) return n.pattern_set->live != 0;
  PatternScratch scratch;
  std::vector<PatternScan> scans(n.patterns.size());
  for (std::size_t p = 0; p < scans.size(); ++p) begin_pattern_scan(*n.patterns[p], scans[p], scratch);
  return each_pattern_live(n, scans, 0);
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

namespace {

// Whether the rest of `w` from `from` completes a string of `count` code
// points whose scans are `scans` to a value of `h`; false past a bound on
// the code points read.
bool witness_completes(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count,
                       const JointWitness& w, std::uint64_t from, PatternScratch& stepping,
                       std::vector<PatternScan>& after) {
  const std::uint64_t rest = w.size() - std::min(from, w.size());
  // A step costs one table look-up, or a walk of the pattern's states.
  std::uint64_t per_code_point = 1;
  for (std::size_t p = 0; p < scans.size(); ++p) {
    if (!scans[p].matched) per_code_point += scans[p].table_set >= 0 ? 1 : h.patterns[p]->states.size();
  }
  if (rest > kWitnessRepairSteps / per_code_point) return false;
  after = scans;
  for (std::uint64_t i = from; i < w.size(); ++i) {
    for (std::size_t p = 0; p < after.size(); ++p) step_pattern_scan(*h.patterns[p], after[p], w.at(i), stepping);
  }
  return string_may_end(h, after, count + rest);
}

// Whether the open string of `f` still has a witness: the text since it was
// found spells its beginning, or, where a code point left it, its rest (or
// the rest past the code point it replaced) still completes the string.
// With a code point pending (in `first`), the witness must go on with one.
bool witness_holds(CallGrammar& g, SchemaFrame& f, const SchemaNode& h, std::uint64_t count,
                   const std::vector<CodePointRange>* first) {
  const JointWitness* w = f.joint_witness.get();
  if (w == nullptr) return false;
  const std::string& t = g.value_text;
  std::size_t i = static_cast<std::size_t>(f.joint_bytes);
  const std::size_t settled = static_cast<std::size_t>(f.pattern_bytes);
  bool left = false;
  while (i < settled && !left) {
    std::uint32_t cp = static_cast<unsigned char>(t[i]);
    const std::size_t n = std::max<std::size_t>(1, utf8_sequence(t, i, cp));
    left = f.joint_at >= w->size() || w->at(f.joint_at) != cp;
    if (left) break;
    ++f.joint_at;
    i += n;
  }
  f.joint_bytes = static_cast<std::uint32_t>(i);
  if (left) {
    f.joint_bytes = static_cast<std::uint32_t>(settled);
    std::vector<PatternScan>& after = g.scratch.witness_scans;
    bool kept = false;
    for (const std::uint64_t from : {std::uint64_t{f.joint_at}, std::uint64_t{f.joint_at} + 1}) {
      if (from <= w->size() && witness_completes(h, f.pattern_scans, count, *w, from, g.scratch.pattern, after)) {
        f.joint_at = static_cast<std::uint32_t>(from);
        kept = true;
        break;
      }
    }
    if (!kept) {
      f.joint_witness.reset();
      return false;
    }
  }
  return first == nullptr || (f.joint_at < w->size() && in_ranges(w->at(f.joint_at), *first));
}

}  // namespace

// Whether the open string can still go on to a value every pattern and the
// lengths admit. Each pattern alone first, which is exact wherever it
// tells; then the witness kept from the last proof; then a search within a
// fixed budget, whose way on becomes the witness. Unproven is refused: the
// string was proven to go on at the byte before, so some byte still can.
bool patterns_live(CallGrammar& g, SchemaFrame& f, const SchemaNode& h) {
  if (f.pattern_scans.empty()) return true;
  read_settled_code_points(g, f, h);
  const bool sequence = f.pattern_bytes < g.value_text.size();
  const bool pending = sequence || g.escape_state != 0 || g.pending_high_surrogate != 0;
  std::vector<CodePointRange>& next = g.scratch.ranges;
  if (pending) pending_ranges(g, f, next);
  const std::vector<CodePointRange>* first = pending ? &next : nullptr;
  // A pending sequence's code point was counted already.
  const std::uint64_t count = g.value_code_points - (sequence ? 1 : 0);
  if (!each_pattern_live(h, f.pattern_scans, count, first)) return false;
  if (alone_tell(h, f.pattern_scans, count, first)) return true;
  if (witness_holds(g, f, h, count, first)) return true;
  std::uint64_t budget = kJointStepsPerByte;
  JointScratch& scratch = g.scratch.joint;
  auto keep = [&](JointWitness&& w) {
    f.joint_witness = std::make_shared<const JointWitness>(std::move(w));
    f.joint_bytes = static_cast<std::uint32_t>(f.pattern_bytes);
    f.joint_at = 0;
  };
  if (first == nullptr) {
    JointWitness w;
    const JointAnswer a =
        search_joint(*h.pattern_set, h.patterns, f.pattern_scans, count, h.min_length, h.max_length, budget, scratch, &w);
    if (a != JointAnswer::yes) return false;
    keep(std::move(w));
    return true;
  }
  std::vector<CodePointRange> base;
  alone_next_code_points(h, f.pattern_scans, count, *first, base);
  bool live = false;
  prove_pieces(h, f.pattern_scans, count, base, scratch, budget,
               [&](const std::vector<CodePointRange>&, std::uint32_t cp, Proof proof, const JointWitness& w) {
                 live = true;
                 if (proof == Proof::searched) {
                   JointWitness on;
                   on.code_points.reserve(w.code_points.size() + 1);
                   on.code_points.push_back(cp);
                   on.code_points.insert(on.code_points.end(), w.code_points.begin(), w.code_points.end());
                   on.repeat_from = w.repeat_from + 1;
                   on.repeat_size = w.repeat_size;
                   on.repeats = w.repeats;
                   keep(std::move(on));
                 }
                 return true;
               });
  return live;
}

void initial_pattern_scans(CallGrammar& g, const SchemaNode& h, bool grounded, std::vector<PatternScan>& scans) {
  // Matches may start anywhere later and no length limit stops them (at
  // most one tied to the end): every string can still go on, so the
  // patterns are not followed. In a value the grounding text must hold,
  // which it limits, they are.
  const CompiledPattern& only = *h.patterns.front();
  const bool always = !grounded && (h.pattern_set != nullptr ? h.pattern_set->always_live != 0
                                                             : h.max_length < 0 && h.patterns.size() == 1 &&
                                                                   !only.distance.empty() &&
                                                                   only.distance[0] != kPatternNoPath);
  scans.resize(h.patterns.size());
  for (std::size_t p = 0; p < h.patterns.size(); ++p) {
    PatternScan& scan = scans[p];
    if (always) {
      scan.waiting.clear();
      scan.table_set = -1;
      scan.matched = 1;
      continue;
    }
    begin_pattern_scan(*h.patterns[p], scan, g.scratch.pattern);
  }
}

void begin_pattern_scans(CallGrammar& g, SchemaFrame& f, const SchemaNode& h) {
  f.pattern_bytes = 0;
  f.joint_witness.reset();
  f.joint_bytes = 0;
  f.joint_at = 0;
  if (h.patterns.empty() || !h.enum_strings.empty()) {
    f.pattern_scans.clear();  // enum values are checked whole
    return;
  }
  initial_pattern_scans(g, h, f.value_mode == kValueGroundedString, f.pattern_scans);
  if (h.pattern_set != nullptr) f.joint_witness = h.pattern_set->witness;
}

}  // namespace tarvex
