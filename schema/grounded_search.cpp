// The grounding text's hold on a value: the pieces of it a grounded string
// or number can still become.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "schema/json_text.h"
#include "schema/schema_cursor_internal.h"

namespace tarvex {

namespace {

bool grounded_number_fits(const SchemaNode& h, const std::string& s, bool constrained, const TakenValues* taken) {
  if (s.size() > kMaxNumberBytes || !json_number_complete(s)) return false;
  const double v = json_number_value(s);
  if (is_taken(taken, v)) return false;
  if (!constrained) return true;
  if (h.type == SchemaType::integer && s.find_first_of(".eE+", 1) != std::string::npos) return false;
  if (!h.enum_numbers.empty()) return std::find(h.enum_numbers.begin(), h.enum_numbers.end(), s) != h.enum_numbers.end();
  return range_admits(h, v, false, v, false, false);
}

// The piece [begin, end) as a frame keeps it: none past 4 GiB.
TextPiece piece_at(std::size_t begin, std::size_t end) {
  if (end >= kNoPiece) return TextPiece{};
  return {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end)};
}

// The place `only` when the text spells `prefix` there, else none; without
// `only`, the first place it does.
std::size_t only_or_first(const std::string& text, const std::string& prefix, std::size_t only) {
  if (only == std::string::npos) return text.find(prefix);
  return only <= text.size() && text.compare(only, prefix.size(), prefix) == 0 ? only : std::string::npos;
}

// Looks in the grounding text for a whole number that starts with the number
// written so far, fits the node when `constrained`, and is not taken ("5."
// in "at 5." leads nowhere); the first found goes to `witness`.
Found search_grounded_numbers(const CallGrammar& g, const SchemaNode& h, const std::string& prefix, bool constrained,
                              const TakenValues* taken, TextPiece& witness, std::size_t only = std::string::npos) {
  const std::string& text = *g.grounding_text;
  std::size_t steps = 0;
  std::string s;
  for (std::size_t p = only_or_first(text, prefix, only); p != std::string::npos;
       p = only == std::string::npos ? text.find(prefix, p + 1) : std::string::npos) {
    for (std::size_t end = p + prefix.size(); end <= text.size() && end - p <= kMaxNumberBytes; ++end) {
      if (++steps > kFreshSearchSteps) return Found::gave_up;
      if (end > p + prefix.size() && !is_number_char(static_cast<unsigned char>(text[end - 1]))) break;
      s.assign(text, p, end - p);
      if (grounded_number_fits(h, s, constrained, taken)) {
        witness = piece_at(p, end);
        return Found::enough;
      }
    }
  }
  return Found::none;
}

}  // namespace

// The values a grounded number of `h` can take that are not taken, up to
// `limit`: the numbers the grounding text holds, each JSON number text of
// at most kMaxNumberBytes that occurs in it, whole or as a piece ("2100"
// holds 2100, 210, 100 and 0 among others).
void grounded_number_values(const CallGrammar& g, const SchemaNode& h, const TakenValues* taken, std::size_t limit,
                            ValueList& out) {
  const std::string& text = *g.grounding_text;
  const bool constrained = has_number_constraints(h);
  std::string s;
  for (std::size_t p = 0; p < text.size(); ++p) {
    const unsigned char first = static_cast<unsigned char>(text[p]);
    if (first != '-' && !is_digit(first)) continue;
    for (std::size_t end = p + 1; end <= text.size() && end - p <= kMaxNumberBytes; ++end) {
      if (!is_number_char(static_cast<unsigned char>(text[end - 1]))) break;
      s.assign(text, p, end - p);
      if (!grounded_number_fits(h, s, constrained, taken)) continue;
      add_value(out, canonical_number(json_number_value(s)), limit);
      if (out.many) return;
    }
  }
}

namespace {

// ---- grounded strings ---------------------------------------------------

// Where a search for grounded strings starts: the value written so far, of
// which the scans have read the first `settled` bytes (`settled_points`
// code points), and the code points its next character must lie in while
// an escape or a sequence is pending (null: none is).
struct GroundedStart {
  const std::string& prefix;
  std::size_t settled = 0;
  std::uint64_t settled_points = 0;
  const std::vector<PatternScan>& scans;
  const std::vector<CodePointRange>* first = nullptr;
  std::size_t only = std::string::npos;  // when set, the one place looked at
};

bool is_continuation_byte(unsigned char b) { return (b & 0xC0) == 0x80; }

bool holds_piece(const std::vector<std::string>& taken, const std::string& text, std::size_t begin, std::size_t end) {
  for (const std::string& t : taken) {
    if (t.size() == end - begin && text.compare(begin, t.size(), t) == 0) return true;
  }
  return false;
}

// Looks in the grounding text for strings of `h` that begin with the value
// so far: pieces that start and end on a sequence's edge, keep the node's
// lengths and patterns, and are none of `taken` (decoded). From each place
// the value so far stands, the scans step on along the text a code point at
// a time and every end met is tried, so each place costs one step per code
// point; a length limit ends the walk within four bytes a code point. It
// stops once `limit` distinct strings are found (listed in `values` when
// given; the first found is `witness`), or gives up past kFreshSearchSteps
// steps. Enum values make a node enumerated, which grounding leaves alone.
Found search_grounded_strings(const CallGrammar& g, const SchemaNode& h, const GroundedStart& from,
                              const std::vector<std::string>& taken, std::size_t limit, PatternScratch& scratch,
                              TextPiece* witness, ValueList* values) {
  const std::string& text = *g.grounding_text;
  const std::string& prefix = from.prefix;
  // An empty value stands everywhere; the empty piece at the end is the one
  // met at the start.
  auto place_from = [&](std::size_t at) {
    if (from.only != std::string::npos) return at == 0 ? only_or_first(text, prefix, from.only) : std::string::npos;
    if (!prefix.empty()) return text.find(prefix, at);
    return at < text.size() || at == 0 ? at : std::string::npos;
  };
  // Without a length limit or a start anchor, a walk that meets no place
  // where the patterns could end, up to the text's end, speaks for every
  // place after its prefix: a match may begin anywhere, so what the patterns
  // can reach from a later place, the walk had reached there too. Later
  // places are not walked again, which would cost the text's length each.
  const bool covers_later = h.max_length < 0 && std::none_of(h.patterns.begin(), h.patterns.end(), [](const auto& c) {
    return std::any_of(c->states.begin(), c->states.end(), [](const NfaState& n) { return n.kind == kNfaStartAnchor; });
  });
  std::size_t covered = std::string::npos;  // places from here on meet no end
  std::vector<PatternScan> scans;
  std::size_t steps = 0;
  std::size_t found = 0;
  for (std::size_t p = place_from(0); p != std::string::npos && p < covered; p = place_from(p + 1)) {
    if (++steps > kFreshSearchSteps) return Found::gave_up;
    if (p < text.size() && is_continuation_byte(static_cast<unsigned char>(text[p]))) continue;
    scans = from.scans;
    std::uint64_t count = from.settled_points;
    std::size_t q = p + from.settled;
    bool pending = from.first != nullptr;
    bool patterns_ended = !covers_later || from.only != std::string::npos;
    for (;;) {
      if (!patterns_ended && q >= p + prefix.size() && !pending) {
        patterns_ended = true;
        for (std::size_t k = 0; k < scans.size() && patterns_ended; ++k) {
          patterns_ended = pattern_scan_remaining(*h.patterns[k], scans[k]) == 0;
        }
      }
      if (q >= p + prefix.size() && !pending && string_may_end(h, scans, count) && !holds_piece(taken, text, p, q)) {
        if (witness != nullptr && found == 0) *witness = piece_at(p, q);
        if (values != nullptr) {
          add_value(*values, canonical_string(text.substr(p, q - p)), limit);
          found = values->texts.size();
        } else {
          ++found;
        }
        if (found >= limit) return Found::enough;
      }
      std::uint32_t cp = 0;
      const std::size_t len = q < text.size() ? utf8_sequence(text, q, cp) : 0;
      if (q >= text.size() && !patterns_ended) covered = std::min(covered, p + prefix.size());
      if (len == 0 || (pending && !in_ranges(cp, *from.first))) break;
      if (h.max_length >= 0 && count >= static_cast<std::uint64_t>(h.max_length)) break;
      pending = false;
      for (std::size_t k = 0; k < scans.size(); ++k) step_pattern_scan(*h.patterns[k], scans[k], cp, scratch);
      ++count;
      q += len;
      if (!each_pattern_live(h, scans, count)) break;
      if (++steps > kFreshSearchSteps) return Found::gave_up;
    }
  }
  return Found::none;
}

// The search above from an empty value, with nothing taken.
Found search_from_nothing(const CallGrammar& g, const SchemaNode& h, std::size_t limit, TextPiece* witness,
                          ValueList* values) {
  PatternScratch scratch;
  std::vector<PatternScan> scans(h.patterns.size());
  for (std::size_t p = 0; p < scans.size(); ++p) begin_pattern_scan(*h.patterns[p], scans[p], scratch);
  const std::string empty;
  return search_grounded_strings(g, h, {empty, 0, 0, scans, nullptr}, {}, limit, scratch, witness, values);
}

}  // namespace

// The strings of the grounding text (its pieces) a grounded string of `h`
// can be, up to `limit`; a search that gives up counts them as many.
void grounded_string_values(const CallGrammar& g, const SchemaNode& h, std::size_t limit, ValueList& out) {
  if (search_from_nothing(g, h, limit, nullptr, &out) == Found::gave_up) out.many = true;
}

namespace {

// The first piece a grounded string of `h` can be, once per list and node:
// the key's check and the value's first byte share it.
GroundedPiece first_grounded_piece(const CallGrammar& g, const SchemaNode& h) {
  if (g.grounding != nullptr) {
    if (auto known = g.grounding->pieces.find(&h); known != g.grounding->pieces.end()) return known->second;
  }
  GroundedPiece first;
  const Found found = search_from_nothing(g, h, 1, &first.piece, nullptr);
  first.found = found == Found::enough ? 1 : 0;
  first.gave_up = found == Found::gave_up ? 1 : 0;
  if (g.grounding != nullptr) g.grounding->pieces.emplace(&h, first);
  return first;
}

}  // namespace

// Whether the grounding text spells the value text (`value`: the decoded
// string, or the number's characters) at the place of the witness of `f`;
// it is held against the new bytes only.
bool witness_spells(const CallGrammar& g, SchemaFrame& f, const std::string& value) {
  const TextPiece& w = f.witness;
  if (w.begin == kNoPiece) return false;
  const std::string& text = *g.grounding_text;
  const std::size_t begin = static_cast<std::size_t>(w.begin);
  if (text.size() - begin < value.size()) return false;
  const std::size_t checked = std::min<std::size_t>(f.witness_checked, value.size());
  if (text.compare(begin + checked, value.size() - checked, value, checked) != 0) return false;
  f.witness_checked = static_cast<std::uint32_t>(value.size());
  return true;
}

namespace {

// Whether the witness of `f` still begins with the value text and, while an
// escape is pending, goes on with a character in `first`.
bool witness_follows(const CallGrammar& g, SchemaFrame& f, const std::string& value,
                     const std::vector<CodePointRange>* first) {
  const TextPiece& w = f.witness;
  if (w.begin == kNoPiece || w.end - w.begin < value.size() || !witness_spells(g, f, value)) return false;
  if (first == nullptr) return true;
  const std::size_t end = static_cast<std::size_t>(w.begin) + value.size();
  std::uint32_t cp = 0;
  return w.end > end && leading_code_point(*g.grounding_text, end, cp) && in_ranges(cp, *first);
}

// A piece just found becomes the frame's witness, held against the value
// text so far.
void keep_witness(const CallGrammar& g, SchemaFrame& f, const TextPiece& piece) {
  f.witness = piece;
  f.witness_checked = static_cast<std::uint32_t>(std::min<std::size_t>(g.value_text.size(), piece.end));
}

}  // namespace

// The open grounded string of `f`: whether some piece of the grounding text
// that begins with it fits `h` and is none of `taken` (decoded). The frame's
// witness answers while the value follows it and is not taken; a new one
// found replaces it.
Found grounded_string_holds(CallGrammar& g, SchemaFrame& f, const SchemaNode& h,
                            const std::vector<std::string>& taken) {
  read_settled_code_points(g, f, h);
  const std::string& t = g.value_text;
  std::vector<CodePointRange>& first = g.scratch.ranges;
  const bool pending = pending_ranges(g, f, first);
  const bool escape = pending && f.pattern_bytes == t.size();
  if (witness_follows(g, f, t, escape ? &first : nullptr) &&
      !holds_piece(taken, *g.grounding_text, static_cast<std::size_t>(f.witness.begin),
                   static_cast<std::size_t>(f.witness.end))) {
    return Found::enough;
  }
  TextPiece w;
  Found found = Found::none;
  if (t.empty() && !pending && taken.empty()) {
    const GroundedPiece known = first_grounded_piece(g, h);
    w = known.piece;
    found = known.gave_up ? Found::gave_up : known.found ? Found::enough : Found::none;
  } else {
    const std::size_t settled = static_cast<std::size_t>(f.pattern_bytes);
    GroundedStart from{t, settled, g.value_code_points - (settled < t.size() ? 1 : 0), f.pattern_scans,
                       pending ? &first : nullptr};
    // The value outgrew its piece where the text still spells it: most often
    // a longer piece there fits too, and the text need not be searched.
    if (witness_spells(g, f, t)) {
      from.only = static_cast<std::size_t>(f.witness.begin);
      found = search_grounded_strings(g, h, from, taken, 1, g.scratch.pattern, &w, nullptr);
      from.only = std::string::npos;
    }
    if (found != Found::enough) found = search_grounded_strings(g, h, from, taken, 1, g.scratch.pattern, &w, nullptr);
  }
  if (found == Found::enough) keep_witness(g, f, w);
  return found;
}

// The open grounded number of `f`, likewise: some whole number of the text
// that begins with it fits `h` and is not taken.
Found grounded_number_holds(const CallGrammar& g, SchemaFrame& f, const SchemaNode& h, const TakenValues* taken) {
  const std::string& t = g.value_text;
  const std::string& text = *g.grounding_text;
  if (witness_follows(g, f, t, nullptr) &&
      !is_taken(taken, json_number_value(text.substr(static_cast<std::size_t>(f.witness.begin),
                                                     static_cast<std::size_t>(f.witness.end - f.witness.begin))))) {
    return Found::enough;
  }
  TextPiece w;
  const bool constrained = has_number_constraints(h);
  Found found = Found::none;
  if (witness_spells(g, f, t))  // where the text still spells it, as for strings
    found = search_grounded_numbers(g, h, t, constrained, taken, w, static_cast<std::size_t>(f.witness.begin));
  if (found != Found::enough) found = search_grounded_numbers(g, h, t, constrained, taken, w);
  if (found == Found::enough) keep_witness(g, f, w);
  return found;
}

// A search that gave up leaves the rest of the value to its own
// constraints, which are still checked: no later byte of it is refused on
// what that search left open, as a fresh search could.
void lift_grounding(SchemaFrame& f) {
  f.value_mode = f.value_mode == kValueGroundedString ? kValueString : kValueNumber;
}

namespace {

bool object_form_admits(const CallGrammar& g, const SchemaNode& n) {
  for (const SchemaNode& p : n.properties) {
    if (p.required && admits_nothing(g, p)) return false;
  }
  return true;
}

bool array_form_admits(const CallGrammar& g, const SchemaNode& n) {
  const auto [lo, hi] = array_lengths(n);
  const SchemaNode* items = first_items(n);
  if (lo == 0 || items == nullptr) return true;
  if (admits_nothing(g, *items)) return false;
  const std::size_t want = static_cast<std::size_t>(lo);
  return !n.unique_items || fresh_values(&g, items, {}, want) >= want;
}

}  // namespace

// Whether the node holds a grounded value anywhere.
bool holds_grounded(const SchemaNode& n) {
  if (n.grounded) return true;
  for (const auto* children : {&n.properties, &n.items, &n.alternatives}) {
    for (const SchemaNode& c : *children) {
      if (holds_grounded(c)) return true;
    }
  }
  return false;
}

bool grounding_admits_nothing(const CallGrammar& g, const SchemaNode& n, int form) {
  if (g.grounding == nullptr) return false;
  // Nodes are at least four-byte aligned: the form fits below the address.
  const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(&n) | static_cast<std::uintptr_t>(form);
  auto& known = g.grounding->admits;
  if (auto found = known.find(key); found != known.end()) return !found->second;
  bool admits = true;
  if (form == 1 || (form == 0 && n.alternatives.empty() && n.type == SchemaType::object)) {
    admits = object_form_admits(g, n);
  } else if (form == 2 || (form == 0 && n.alternatives.empty() && n.type == SchemaType::array)) {
    admits = array_form_admits(g, n);
  } else if (!n.alternatives.empty()) {
    admits = std::any_of(n.alternatives.begin(), n.alternatives.end(),
                         [&g](const SchemaNode& a) { return !admits_nothing(g, a); });
  } else if (!grounding_on(g)) {
    // A grounded value alone, with no text to ground it, is free.
  } else if (n.grounded && n.type == SchemaType::string) {
    const GroundedPiece first = first_grounded_piece(g, n);
    admits = first.gave_up || first.found;
  } else if (n.grounded && (n.type == SchemaType::number || n.type == SchemaType::integer)) {
    ValueList values;
    grounded_number_values(g, n, nullptr, 1, values);
    admits = values.many || !values.texts.empty();
  }
  known.emplace(key, admits);
  return !admits;
}

}  // namespace tarvex
