// The values a node can still take: listed and counted for unique arrays,
// and the marks of nodes that admit nothing.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "schema/json_text.h"
#include "schema/schema_cursor_internal.h"
#include "schema/joint_search.h"

namespace tarvex {

// The strings among canonical element texts that go on from the text `t`
// (decoded, as the value text is), decoded: only those can be what a value
// that begins with `t` becomes. A string's canonical text spells each
// character apart, so it begins with the canonical text of `t` (less its
// closing quote) exactly when the string begins with `t`.
std::vector<std::string> strings_going_on(const std::vector<std::string>& seen, const std::string& t) {
  std::string head;
  write_json_string(head, t);
  head.pop_back();
  std::vector<std::string> out;
  for (const std::string& e : seen) {
    if (e.size() > head.size() && e.compare(0, head.size(), head) == 0) out.push_back(decode_json_string(e, 0));
  }
  return out;
}

// Whether an enum value can stand under the node's own length limits and
// patterns.
bool enum_value_fits(const SchemaNode& h, const std::string& value) {
  if (h.min_length >= 0 || h.max_length >= 0) {
    std::uint64_t n = 0;
    for (unsigned char b : value) n += (b < 0x80 || b > 0xBF) ? 1 : 0;
    if (h.min_length >= 0 && n < static_cast<std::uint64_t>(h.min_length)) return false;
    if (h.max_length >= 0 && n > static_cast<std::uint64_t>(h.max_length)) return false;
  }
  for (const auto& p : h.patterns) {
    if (p && !match_pattern(*p, value)) return false;
  }
  return true;
}

bool enum_checks_fit(const SchemaNode& h) {
  return h.min_length >= 0 || h.max_length >= 0 || !h.patterns.empty();
}

bool seen_holds(const std::vector<std::string>* seen, const std::string& canonical) {
  return seen != nullptr && std::find(seen->begin(), seen->end(), canonical) != seen->end();
}

namespace {

bool string_seen(const std::vector<std::string>* seen, const std::string& value) {
  if (seen == nullptr) return false;
  std::string text;
  write_json_string(text, value);
  return seen_holds(seen, text);
}

}  // namespace

// The earlier elements of the unique array `f` that are strings going on
// from the value text, decoded.
std::vector<std::string> taken_strings(const CallGrammar& g, const SchemaFrame& f) {
  const std::vector<std::string>* seen = unique_seen(f);
  return seen != nullptr ? strings_going_on(*seen, g.value_text) : std::vector<std::string>{};
}

// The numbers among the earlier elements of the unique array `f` is, which
// an element may no longer take; null when there are none.
const TakenValues* taken_numbers(const SchemaFrame& f, TakenValues& out) {
  const std::vector<std::string>* seen = unique_seen(f);
  out = seen != nullptr ? numbers_among(*seen) : TakenValues{};
  return out.empty() ? nullptr : &out;
}

// Some enum value that can stand, and that no earlier element of a unique
// array took, continues the text so far; `next` limits its next character
// while an escape is pending.
bool enum_prefix_ok(const CallGrammar& g, const SchemaNode& h, const std::vector<CodePointRange>* next,
                    const std::vector<std::string>* seen) {
  const bool check = enum_checks_fit(h);
  for (const std::string& e : h.enum_strings) {
    const bool prefix = next != nullptr ? pending_fits(g, *next, e)
                                        : e.size() >= g.value_text.size() &&
                                              e.compare(0, g.value_text.size(), g.value_text) == 0;
    if (prefix && (!check || enum_value_fits(h, e)) && !string_seen(seen, e)) return true;
  }
  return false;
}

namespace {

constexpr std::size_t kValueListScan = 16;

}  // namespace

void add_value(ValueList& out, std::string text, std::size_t limit) {
  if (out.many) return;
  if (out.texts.size() < kValueListScan) {
    if (std::find(out.texts.begin(), out.texts.end(), text) != out.texts.end()) return;
  } else {
    if (out.index.empty()) out.index.insert(out.texts.begin(), out.texts.end());
    if (!out.index.insert(text).second) return;
  }
  out.texts.push_back(std::move(text));
  if (out.texts.size() >= limit) out.many = true;
}

void append_canonical_number(std::string& out, double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d == 0 ? 0.0 : d);  // -0 equals 0
  out.append(buf, r.ptr);
}

std::string canonical_number(double d) {
  std::string out;
  append_canonical_number(out, d);
  return out;
}

std::string canonical_string(const std::string& decoded) {
  std::string out;
  write_json_string(out, decoded);
  return out;
}

namespace {

// Lists up to `limit` strings that the patterns and lengths of `h` admit
// into `out`, empty before: a search through their code points, depth
// first, in which every way still open (a next code point, a prefix left
// waiting) stands for a string of its own, so that it stops as soon as
// those are enough. Patterns alone bound it
// (a forced run ends within the pattern's states); past the step bound the
// strings count as many.
void pattern_string_values(const SchemaNode& h, std::size_t limit, ValueList& out) {
  struct Prefix {
    std::vector<PatternScan> scans;
    std::uint64_t count = 0;
    std::string text;
  };
  PatternScratch scratch;
  JointScratch joint;
  std::uint64_t budget = kJointStepsAtCompile;
  std::vector<Prefix> stack(1);
  stack[0].scans.resize(h.patterns.size());
  for (std::size_t p = 0; p < h.patterns.size(); ++p) begin_pattern_scan(*h.patterns[p], stack[0].scans[p], scratch);
  std::vector<CodePointRange> next;
  for (std::size_t steps = 0; !stack.empty() && !out.many; ++steps) {
    if (steps > kFreshSearchSteps) {
      out.many = true;
      return;
    }
    Prefix at = std::move(stack.back());
    stack.pop_back();
    if (string_may_end(h, at.scans, at.count)) add_value(out, canonical_string(at.text), limit);
    // No proof here may take more than a cursor's byte may, so that every
    // string listed is one a cursor can write.
    std::uint64_t step_budget = std::min(budget, kJointStepsPerByte);
    const std::uint64_t granted = step_budget;
    next_code_points(h, at.scans, at.count, nullptr, next, joint, step_budget);
    budget -= granted - step_budget;
    if (out.texts.size() + stack.size() + range_size(next) >= limit) {
      out.many = true;
      return;
    }
    for (const CodePointRange& r : next) {
      for (std::uint32_t cp = r.first; cp <= r.second; ++cp) {
        Prefix child{at.scans, at.count + 1, at.text};
        for (std::size_t p = 0; p < child.scans.size(); ++p) step_pattern_scan(*h.patterns[p], child.scans[p], cp, scratch);
        append_utf8(child.text, cp);
        stack.push_back(std::move(child));
      }
    }
  }
}

}  // namespace

void list_values(const CallGrammar* g, const SchemaNode* h, std::size_t limit, ValueList& out);

namespace {

// An object of `h`: every property present or (when not required) absent,
// in every combination.
void object_values(const CallGrammar* g, const SchemaNode& h, std::size_t limit, ValueList& out) {
  const std::vector<SchemaNode>& props = h.properties;
  std::vector<ValueList> options(props.size());
  for (std::size_t i = 0; i < props.size(); ++i) {
    list_values(g, &props[i], limit, options[i]);
    if (options[i].many) {
      out.many = true;
      return;
    }
    if (props[i].required && options[i].texts.empty()) return;
  }
  std::vector<std::pair<std::string, std::string>> members;  // escaped key, canonical value
  std::vector<std::string> keys(props.size());
  for (std::size_t i = 0; i < props.size(); ++i) keys[i] = canonical_string(props[i].name);
  auto emit = [&] {
    std::vector<std::pair<std::string, std::string>> sorted = members;
    std::sort(sorted.begin(), sorted.end());
    std::string text = "{";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i) text.push_back(',');
      text.append(sorted[i].first).push_back(':');
      text.append(sorted[i].second);
    }
    text.push_back('}');
    add_value(out, std::move(text), limit);
  };
  auto fill = [&](auto& self, std::size_t i) -> void {
    if (out.many) return;
    if (i == props.size()) return emit();
    if (!props[i].required) self(self, i + 1);
    for (const std::string& v : options[i].texts) {
      members.emplace_back(keys[i], v);
      self(self, i + 1);
      members.pop_back();
    }
  };
  fill(fill, 0);
}

}  // namespace

// The lengths an array of `h` can have.
std::pair<std::int32_t, std::int32_t> array_lengths(const SchemaNode& h) {
  const std::int32_t lo = std::max<std::int32_t>(h.min_items, 0);
  const std::int32_t hi = h.max_items >= 0 ? std::min<std::int32_t>(h.max_items, kMaxArrayElements) : kMaxArrayElements;
  return {lo, hi};
}

// Whether `v` can follow `written` in an array: no more than
// kMaxEqualRun + 1 equal elements stand in a row.
bool may_follow(const std::vector<std::string>& written, const std::string& v) {
  std::size_t run = 0;
  for (auto it = written.rbegin(); it != written.rend() && *it == v; ++it) ++run;
  return run <= static_cast<std::size_t>(kMaxEqualRun);
}

namespace {

// Appends to `out` every sequence of `lo` to `hi` more elements from
// `values` after `used` (all distinct when `unique`), each as the canonical
// text `head` + its elements + "]"; stops once `out` is many.
void sequences(const std::vector<std::string>& values, std::int32_t lo, std::int32_t hi, bool unique,
               std::vector<std::string>& used, std::string head, std::size_t limit, ValueList& out) {
  if (out.many) return;
  if (lo <= 0) add_value(out, head + "]", limit);
  if (hi <= 0) return;
  for (const std::string& v : values) {
    if (out.many) return;
    if (unique ? std::find(used.begin(), used.end(), v) != used.end() : !may_follow(used, v)) continue;
    const std::string next = head + (used.empty() ? "" : ",") + v;
    used.push_back(v);
    sequences(values, lo - 1, hi - 1, unique, used, next, limit, out);
    used.pop_back();
  }
}

void array_values(const CallGrammar* g, const SchemaNode& h, std::size_t limit, ValueList& out) {
  const auto [lo, hi] = array_lengths(h);
  if (lo > hi) return;
  ValueList items;
  list_values(g, first_items(h), limit, items);
  if (items.many && hi > 0) {
    out.many = true;
    return;
  }
  if (h.unique_items && static_cast<std::size_t>(lo) > items.texts.size()) return;
  std::vector<std::string> used;
  sequences(items.texts, lo, hi, h.unique_items != 0, used, "[", limit, out);
}

}  // namespace

// Lists up to `limit` values of `h` (null: a free value) into `out`, which
// may already hold some; each is counted once. Free strings and numbers,
// patterns and objects without declared properties count as many. `g` is
// null where no grounding text is known yet: grounded values count as many.
void list_values(const CallGrammar* g, const SchemaNode* h, std::size_t limit, ValueList& out) {
  if (out.many) return;
  if (h == nullptr) {
    out.many = true;
    return;
  }
  if (h->unsatisfiable || (g != nullptr && admits_nothing(*g, *h))) return;
  if (!h->alternatives.empty()) {
    if (h->alternatives.size() >= kMaxSchemaCursors) {
      out.many = true;  // too many paths: the value is left free
      return;
    }
    for (const SchemaNode& a : h->alternatives) list_values(g, &a, limit, out);
    return;
  }
  if (h->grounded && h->type != SchemaType::enumerated && (g == nullptr || grounding_on(*g)) &&
      (h->type == SchemaType::string || h->type == SchemaType::number || h->type == SchemaType::integer)) {
    if (g == nullptr) {
      out.many = true;
    } else if (h->type == SchemaType::string) {
      grounded_string_values(*g, *h, limit, out);
    } else {
      grounded_number_values(*g, *h, nullptr, limit, out);
    }
    return;
  }
  const bool check = enum_checks_fit(*h);
  for (const std::string& e : h->enum_strings) {
    if (!check || enum_value_fits(*h, e)) add_value(out, canonical_string(e), limit);
  }
  for (const std::string& e : h->enum_numbers) {
    if (e.size() <= kMaxNumberBytes && json_number_complete(e)) add_value(out, canonical_number(json_number_value(e)), limit);
  }
  switch (h->type) {
    case SchemaType::enumerated:
      if (h->allow_true) add_value(out, "true", limit);
      if (h->allow_false) add_value(out, "false", limit);
      if (h->allow_null) add_value(out, "null", limit);
      return;
    case SchemaType::boolean:
      add_value(out, "true", limit);
      add_value(out, "false", limit);
      return;
    case SchemaType::null:
      add_value(out, "null", limit);
      return;
    case SchemaType::string:
      if (!h->enum_strings.empty()) return;
      if (h->max_length == 0) {
        add_value(out, "\"\"", limit);
      } else if (!h->patterns.empty()) {
        // Listed apart: its ways still open stand for strings of its own,
        // which may be values another alternative listed already.
        ValueList own;
        pattern_string_values(*h, limit, own);
        if (own.many) out.many = true;
        for (std::string& t : own.texts) add_value(out, std::move(t), limit);
      } else {
        out.many = true;
      }
      return;
    case SchemaType::number:
    case SchemaType::integer: {
      if (!h->enum_numbers.empty()) return;
      const double inf = std::numeric_limits<double>::infinity();
      TakenValues values;
      if (range_count(*h, -inf, false, inf, false, h->type == SchemaType::integer, nullptr, limit, &values) >= limit) {
        out.many = true;
        return;
      }
      for (double v : values) add_value(out, canonical_number(v), limit);
      return;
    }
    case SchemaType::object:
      if (is_object_schema(*h)) {
        object_values(g, *h, limit, out);
      } else {
        out.many = true;
      }
      return;
    case SchemaType::array:
      array_values(g, *h, limit, out);
      return;
    default:
      out.many = true;
      return;
  }
}

// How many values `h` admits that are not among `seen` (the canonical texts
// of a unique array's earlier elements), counted up to `limit`; `g` is null
// where no grounding text is known yet.
std::size_t fresh_values(const CallGrammar* g, const SchemaNode* h, const std::vector<std::string>& seen,
                         std::size_t limit) {
  if (h == nullptr) return limit;
  if (h->unsatisfiable || (g != nullptr && admits_nothing(*g, *h))) return 0;
  const bool number = h->alternatives.empty() && (h->type == SchemaType::number || h->type == SchemaType::integer);
  const bool grounded = h->grounded && g != nullptr && grounding_on(*g);
  const TakenValues taken = number ? numbers_among(seen) : TakenValues{};
  if (number && h->enum_numbers.empty() && !grounded) {
    // Counted as writing a number counts them: an earlier element's value,
    // and only that, is taken.
    const double inf = std::numeric_limits<double>::infinity();
    return range_count(*h, -inf, false, inf, false, h->type == SchemaType::integer, &taken, limit);
  }
  ValueList values;
  if (number && grounded) {
    grounded_number_values(*g, *h, &taken, limit, values);
    return values.many ? limit : values.texts.size();
  }
  list_values(g, h, limit + seen.size(), values);
  if (values.many) return limit;
  std::size_t n = 0;
  for (const std::string& t : values.texts) n += seen_holds(&seen, t) ? 0 : 1;
  return std::min(n, limit);
}
namespace {

// Whether some string that goes on from the text `t` (decoded; its first
// `settled` bytes, `count` code points, read into `scans`) keeps the
// patterns and lengths of `h` and is none of `taken` (decoded strings);
// `first` limits the next code point while one is pending. Only the taken
// strings that go on from the text are followed, a code point at a time:
// where a code point none of them goes on with may come next, that way is
// fresh. The places it weighs are capped, and each gets a fixed joint
// budget, so that the same question asked a code point further along the
// way it found weighs no more places and finds it again.
bool fresh_completion(const SchemaNode& h, const std::string& t, std::size_t settled,
                      const std::vector<PatternScan>& scans, std::uint64_t count,
                      const std::vector<CodePointRange>* first, const std::vector<std::string>& taken,
                      JointScratch& joint, PatternScratch& stepping) {
  auto goes_on = [&](const std::string& k) { return k.size() >= t.size() && k.compare(0, t.size(), t) == 0; };
  const bool pending = first != nullptr;
  std::vector<CodePointRange> next;
  std::size_t places = 0;
  auto ways_on = [&](const std::vector<PatternScan>& at, std::uint64_t n, bool open) {
    std::uint64_t budget = kJointStepsPerByte;
    next_code_points(h, at, n, open ? first : nullptr, next, joint, budget);
  };
  {
    // The first step alone, from each taken string's next code point: most
    // often one that none of them goes on with may come, and the strings
    // need not be read further.
    std::vector<std::uint32_t> heads;
    bool ends_here = false;
    for (const std::string& k : taken) {
      if (!goes_on(k)) continue;
      std::uint32_t cp = 0;
      if (k.size() == settled) {
        ends_here = true;
      } else {
        utf8_sequence(k, settled, cp);
        heads.push_back(cp);
      }
    }
    if (heads.empty() && !ends_here) return true;
    if (!pending && !ends_here && string_may_end(h, scans, count)) return true;
    ++places;
    ways_on(scans, count, pending);
    std::sort(heads.begin(), heads.end());
    heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
    std::uint64_t followed = 0;
    for (std::uint32_t cp : heads) followed += in_ranges(cp, next) ? 1 : 0;
    if (range_size(next) > followed) return true;
  }
  std::vector<std::vector<std::uint32_t>> rests;  // past the settled part, sorted
  for (const std::string& k : taken) {
    if (!goes_on(k)) continue;
    rests.emplace_back();
    std::uint32_t cp = 0;
    for (std::size_t i = settled, n = 0; i < k.size(); i += n) {
      n = std::max<std::size_t>(1, utf8_sequence(k, i, cp));
      rests.back().push_back(cp);
    }
  }
  std::sort(rests.begin(), rests.end());
  struct Branch {
    std::vector<PatternScan> scans;
    std::uint64_t count = 0;
    std::size_t depth = 0;
    std::size_t lo = 0;  // the rests that go on along this branch, [lo, hi)
    std::size_t hi = 0;
  };
  std::vector<Branch> stack;
  stack.push_back({scans, count, 0, 0, rests.size()});
  while (!stack.empty()) {
    Branch b = std::move(stack.back());
    stack.pop_back();
    const bool open = pending && b.depth == 0;  // the pending character must come first
    bool ends_here = false;  // an exhausted rest sorts first
    while (b.lo < b.hi && rests[b.lo].size() == b.depth) ends_here = true, ++b.lo;
    if (!open && !ends_here && string_may_end(h, b.scans, b.count)) return true;
    if (++places > kFreshPlaces) return false;  // unproven
    ways_on(b.scans, b.count, open);
    std::uint64_t followed = 0;
    for (std::size_t i = b.lo; i < b.hi;) {
      const std::uint32_t cp = rests[i][b.depth];
      std::size_t j = i;
      while (j < b.hi && rests[j][b.depth] == cp) ++j;
      if (in_ranges(cp, next)) {
        ++followed;
        Branch on{b.scans, b.count + 1, b.depth + 1, i, j};
        for (std::size_t p = 0; p < on.scans.size(); ++p) step_pattern_scan(*h.patterns[p], on.scans[p], cp, stepping);
        stack.push_back(std::move(on));
      }
      i = j;
    }
    if (range_size(next) > followed) return true;
  }
  return false;
}

}  // namespace

bool string_completion_fresh(CallGrammar& g, SchemaFrame& f, const SchemaNode& h,
                             const std::vector<std::string>& taken) {
  read_settled_code_points(g, f, h);
  const std::string& t = g.value_text;
  const std::size_t settled = static_cast<std::size_t>(f.pattern_bytes);
  const std::uint64_t count = g.value_code_points - (settled < t.size() ? 1 : 0);
  std::vector<CodePointRange> first;
  const bool pending = pending_ranges(g, f, first);
  return fresh_completion(h, t, settled, f.pattern_scans, count, pending ? &first : nullptr, taken, g.scratch.joint,
                          g.scratch.pattern);
}

bool fresh_string_ahead(CallGrammar& g, const SchemaNode& h, const std::vector<std::string>& seen) {
  if (h.pattern_set == nullptr || h.patterns.empty() || !h.enum_strings.empty() || h.unsatisfiable) return true;
  if (h.grounded && grounding_on(g)) return true;  // the grounding text's pieces decide
  std::vector<PatternScan> scans;
  initial_pattern_scans(g, h, false, scans);
  return fresh_completion(h, std::string(), 0, scans, 0, nullptr, strings_going_on(seen, std::string()), g.scratch.joint,
                          g.scratch.pattern);
}


namespace {

// Patterns one at a time cannot tell whether a string can go on beside
// another pattern or a minimum length: such a node reads them together,
// and whether any string fits is decided here, once. Enum values are
// checked whole instead.
void attach_pattern_set(SchemaNode& n) {
  const bool together = n.patterns.size() > 1 || (!n.patterns.empty() && n.min_length > 0);
  n.pattern_set = together && n.enum_strings.empty()
                      ? make_pattern_set(n.patterns, n.min_length, n.max_length, kJointStepsAtCompile)
                      : nullptr;
}

}  // namespace

void mark_unsatisfiable_nodes(SchemaNode& n) {
  attach_pattern_set(n);
  for (SchemaNode& c : n.properties) {
    mark_unsatisfiable_nodes(c);
    // A key that is not well-formed UTF-8 can never be written.
    if (!is_well_formed_utf8(c.name)) c.unsatisfiable = c.grounding_decides = 1;
  }
  for (SchemaNode& c : n.items) mark_unsatisfiable_nodes(c);
  for (SchemaNode& c : n.alternatives) mark_unsatisfiable_nodes(c);
  // The object and the array the node admits, as the cursors apply them:
  // '{' takes the properties whatever the type, '[' the items.
  std::uint8_t marks = 0;
  if (is_object_schema(n)) {
    for (const SchemaNode& p : n.properties) {
      if (!p.required) continue;
      if (p.unsatisfiable) marks |= kObjectAdmitsNothing;
      if (p.grounding_decides) marks |= kObjectGroundingDecides;
    }
  }
  if (has_array_constraints(n)) {
    const auto [lo, hi] = array_lengths(n);
    const SchemaNode* items = first_items(n);
    const std::size_t want = static_cast<std::size_t>(lo);
    if (lo > hi || (lo > 0 && items != nullptr && items->unsatisfiable) ||
        (n.unique_items && lo > 0 && fresh_values(nullptr, items, {}, want) < want)) {
      marks |= kArrayAdmitsNothing;
    }
    // Enough distinct grounded values is for the text to say.
    if (lo > 0 && items != nullptr && (items->grounding_decides || (n.unique_items && lo > 1 && holds_grounded(*items)))) {
      marks |= kArrayGroundingDecides;
    }
  }
  if (marks & kObjectAdmitsNothing) marks |= kObjectGroundingDecides;
  if (marks & kArrayAdmitsNothing) marks |= kArrayGroundingDecides;
  n.container_marks = marks;

  bool none = false;
  bool decides = false;
  if (!n.alternatives.empty()) {
    none = std::all_of(n.alternatives.begin(), n.alternatives.end(), [](const SchemaNode& a) { return a.unsatisfiable != 0; });
    decides = std::all_of(n.alternatives.begin(), n.alternatives.end(),
                          [](const SchemaNode& a) { return a.grounding_decides != 0; });
  } else if (n.type == SchemaType::enumerated) {
    bool any = n.allow_true || n.allow_false || n.allow_null;
    for (const std::string& e : n.enum_strings) any = any || !enum_checks_fit(n) || enum_value_fits(n, e);
    for (const std::string& e : n.enum_numbers) any = any || (e.size() <= kMaxNumberBytes && json_number_complete(e));
    none = !any;
  } else if (n.type == SchemaType::number || n.type == SchemaType::integer) {
    const double inf = std::numeric_limits<double>::infinity();
    none = !range_admits(n, -inf, false, inf, false, n.type == SchemaType::integer);
    decides = n.grounded != 0;
  } else if (n.type == SchemaType::string) {
    none = !string_constraints_admit(n);
    PatternScratch scratch;
    std::vector<PatternScan> scans(n.patterns.size());
    for (std::size_t p = 0; p < scans.size(); ++p) begin_pattern_scan(*n.patterns[p], scans[p], scratch);
    // A grounded string is a piece of the text; the empty one always is.
    decides = n.grounded && !string_may_end(n, scans, 0);
  } else if (n.type == SchemaType::object) {
    none = (marks & kObjectAdmitsNothing) != 0;
    decides = (marks & kObjectGroundingDecides) != 0;
  } else if (n.type == SchemaType::array) {
    none = (marks & kArrayAdmitsNothing) != 0;
    decides = (marks & kArrayGroundingDecides) != 0;
  }
  n.unsatisfiable = none ? 1 : 0;
  n.grounding_decides = none || decides ? 1 : 0;
}

}  // namespace tarvex
