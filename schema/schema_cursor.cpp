#include "schema/schema_cursor.h"

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "schema/schema_cursor_internal.h"

namespace tarvex {

namespace {

// When a constrained string has closed.
bool string_final_ok(const CallGrammar& g, const SchemaNode& h) {
  if (!h.enum_strings.empty() &&
      std::find(h.enum_strings.begin(), h.enum_strings.end(), g.value_text) == h.enum_strings.end()) {
    return false;
  }
  if (h.min_length >= 0 && g.value_code_points < static_cast<std::uint64_t>(h.min_length)) return false;
  if (h.max_length >= 0 && g.value_code_points > static_cast<std::uint64_t>(h.max_length)) return false;
  for (const auto& p : h.patterns) {
    if (p && !match_pattern(*p, g.value_text)) return false;
  }
  return true;
}

// A grounded number cannot be chosen when the user gave no digits, nor a
// value that cannot do without one.
bool property_selectable(const CallGrammar& g, const SchemaNode& p) { return !admits_nothing(g, p); }

bool has_selectable_property(const CallGrammar& g, const SchemaFrame& f) {
  const std::vector<SchemaNode>& props = f.node->properties;
  for (std::size_t i = 0; i < props.size(); ++i) {
    if (!f.used.test(i) && property_selectable(g, props[i])) return true;
  }
  return false;
}

bool string_closed(const CallGrammar& g, unsigned char c) { return c == '"' && g.json.lexer != kLexString; }

// A string of `f` still open after a byte: a grounded one must go on as a
// piece of the grounding text, and every one keeps its own constraints.
bool open_string_ok(CallGrammar& g, SchemaFrame& f, const SchemaNode& h) {
  if (f.value_mode == kValueGroundedString) {
    const Found found = grounded_string_holds(g, f, h, taken_strings(g, f));
    if (found != Found::gave_up) return found == Found::enough;
    lift_grounding(f);
  }
  if (!g.char_produced) {
    // An escape (or a high surrogate) is pending: it will add a character,
    // which must still be able to fit.
    if (h.max_length >= 0 && g.value_code_points + 1 > static_cast<std::uint64_t>(h.max_length)) return false;
    std::vector<CodePointRange>& next = g.scratch.ranges;
    if (!h.enum_strings.empty()) return !pending_code_points(g, next) || enum_prefix_ok(g, h, &next, unique_seen(f));
    return patterns_live(g, f, h) && unique_string_fresh(g, f, h);
  }
  if (!h.enum_strings.empty() && !enum_prefix_ok(g, h, nullptr, unique_seen(f))) return false;
  if (h.max_length >= 0 && g.value_code_points > static_cast<std::uint64_t>(h.max_length)) return false;
  return patterns_live(g, f, h) && unique_string_fresh(g, f, h);
}

bool accept_scalar_value(CallGrammar& g, SchemaFrame& f, unsigned char c) {
  const SchemaNode* h = f.current;
  if (h == nullptr) {
    f.value_mode = kValueNone;
    return true;
  }
  switch (f.value_mode) {
    case kValueString:
    case kValueGroundedString: {
      if (!string_closed(g, c)) return open_string_ok(g, f, *h);
      const bool grounded = f.value_mode == kValueGroundedString;
      f.value_mode = kValueNone;
      f.pattern_scans.clear();
      // A high surrogate still pending is appended only at the close, so
      // the whole value is looked for once more.
      if (grounded && !witness_spells(g, f, g.value_text) && !grounding_contains(g, g.value_text)) return false;
      return string_final_ok(g, *h);
    }
    case kValueNumber:
    case kValueGroundedNumber: {
      if (!is_number_char(c)) {
        const bool constrained = f.value_mode == kValueNumber || has_number_constraints(*h);
        f.value_mode = kValueNone;
        return !constrained || number_final_ok(g, *h);
      }
      TakenValues taken;
      const TakenValues* taken_now = taken_numbers(f, taken);
      if (f.value_mode == kValueGroundedNumber) {
        const Found found = grounded_number_holds(g, f, *h, taken_now);
        if (found == Found::none) return false;
        if (found == Found::gave_up) lift_grounding(f);
      }
      const bool constrained = f.value_mode == kValueNumber || has_number_constraints(*h);
      return !constrained || number_char_ok(g, *h, c, taken_now);
    }
    default:
      return true;
  }
}

bool accept_property_name(CallGrammar& g, SchemaFrame& f, std::int32_t lexer, unsigned char c) {
  const std::vector<SchemaNode>& props = f.node->properties;
  if (lexer == kLexString && c == '"') {
    f.value_mode = kValueNone;
    for (std::size_t i = 0; i < props.size(); ++i) {
      if (f.used.test(i) || props[i].name != g.value_text) continue;
      if (!property_selectable(g, props[i])) return false;
      f.used.set(i);
      f.current = &props[i];
      return true;
    }
    return false;
  }
  if (!g.char_produced) {
    // An escape in progress: some name must go on with a character it can give.
    std::vector<CodePointRange>& next = g.scratch.ranges;
    if (!pending_code_points(g, next)) return true;
    for (std::size_t i = 0; i < props.size(); ++i) {
      if (!f.used.test(i) && property_selectable(g, props[i]) && pending_fits(g, next, props[i].name)) return true;
    }
    return false;
  }
  for (std::size_t i = 0; i < props.size(); ++i) {
    if (!f.used.test(i) && props[i].name.size() >= g.value_text.size() &&
        props[i].name.compare(0, g.value_text.size(), g.value_text) == 0 && property_selectable(g, props[i])) {
      return true;
    }
  }
  return false;
}

bool begin_scalar_value(CallGrammar& g, SchemaFrame& f, const SchemaNode& h, unsigned char c) {
  const bool number_start = c == '-' || is_digit(c);
  TakenValues taken_store;
  const TakenValues* taken = number_start ? taken_numbers(f, taken_store) : nullptr;
  if (h.type != SchemaType::enumerated) {
    const bool grounded = h.grounded && grounding_on(g);
    if (c == '"') {
      if (!grounded && !has_string_constraints(h)) return true;
      // Refused at once when no string can satisfy the limits and patterns,
      // the grounding text holds none, or the only ones an element of a
      // unique array may be are taken.
      if (h.min_length >= 0 && h.max_length >= 0 && h.min_length > h.max_length) return false;
      f.value_mode = grounded ? kValueGroundedString : kValueString;
      f.witness = TextPiece{};
      begin_pattern_scans(g, f, h);
      return open_string_ok(g, f, h);
    }
    if (grounded && number_start) {
      f.value_mode = kValueGroundedNumber;
      f.witness = TextPiece{};
      const Found found = grounded_number_holds(g, f, h, taken);
      if (found == Found::none) return false;
      if (found == Found::gave_up) lift_grounding(f);
      const bool constrained = f.value_mode == kValueNumber || has_number_constraints(h);
      return !constrained || number_can_fit(h, g.value_text, taken);
    }
    if (number_start && (h.type == SchemaType::integer || h.has_minimum || h.has_maximum || h.multiple_of > 0 ||
                         !h.enum_numbers.empty() || taken != nullptr)) {
      // An element of a unique array is followed too: "0e5" after 0 can
      // only ever be 0.
      f.value_mode = kValueNumber;
      if (!h.enum_numbers.empty()) return enum_number_prefix_ok(h, g.value_text, taken);
      return number_can_fit(h, g.value_text, taken);
    }
    return true;
  }
  if (c == 't' || c == 'f' || c == 'n') return true;  // the acceptor spells the literal
  if (c == '"') {
    f.value_mode = kValueString;
    begin_pattern_scans(g, f, h);
    return enum_prefix_ok(g, h, nullptr, unique_seen(f));
  }
  f.value_mode = kValueNumber;
  return enum_number_prefix_ok(h, g.value_text, taken);
}

// Whether the bracket `c` opens a container that `h` constrains.
bool opens_frame(const SchemaNode& h, unsigned char c) {
  return (c == '[' && has_array_constraints(h)) || (c == '{' && is_object_schema(h));
}

// A constrained array or object value gets a frame of its own.
void push_value_frame(SchemaCursor& cursor, std::uint64_t depth, const SchemaNode& h, unsigned char c) {
  if (opens_frame(h, c)) push_schema_frame(cursor, depth + 1, h, c);
}

bool required_missing(const SchemaFrame& f) {
  const std::vector<SchemaNode>& props = f.node->properties;
  for (std::size_t i = 0; i < props.size(); ++i) {
    if (props[i].required && !f.used.test(i)) return true;
  }
  return false;
}

struct CursorOutput {
  std::vector<SchemaCursor>& items;
  std::size_t size = 0;

  SchemaCursor& next_slot() {
    if (size == items.size()) items.emplace_back();
    return items[size];
  }
  // Hands the cursor over without copying; the old set is discarded anyway.
  void pass(SchemaCursor& cursor) {
    std::swap(next_slot().frames, cursor.frames);
    ++size;
  }
};

// Inlined: it is the step of every cursor at every byte.
[[gnu::always_inline]] inline void step_schema_cursor(CallGrammar& g, SchemaCursor& cursor, std::int32_t lexer,
                                                      std::int32_t structure, std::uint64_t depth, unsigned char c,
                                                      CursorOutput& out) {
  std::vector<SchemaFrame>& frames = cursor.frames;
  while (frames.size() > 1 && frames.back().depth > depth) frames.pop_back();
  if (frames.empty()) return out.pass(cursor);
  SchemaFrame& f = frames.back();
  if (f.depth != depth) return out.pass(cursor);  // inside a container without a frame of its own
  const SchemaNode& n = *f.node;
  const bool object = f.is_object != 0;

  if (object && (structure == kExpectKeyOrClose || structure == kExpectMemberEnd)) f.current = nullptr;

  if (f.value_mode == kValueKey) {
    if (accept_property_name(g, f, lexer, c)) out.pass(cursor);
    return;
  }
  if (f.value_mode != kValueNone) {
    if (!accept_scalar_value(g, f, c)) return;
    if (f.value_mode != kValueNone) return out.pass(cursor);
  }

  const bool after_element =
      !object && (c == ',' || c == ']') && (structure == kExpectElementEnd || lexer == kLexNumber);
  // Every element starts from the items schema again; only after the value
  // checks above, which need the element's own alternative.
  if (after_element) f.current = first_items(n);

  if (object && structure == kExpectKeyOrClose && lexer == kLexBetween && c == '"') {
    if (!has_selectable_property(g, f)) return;
    f.value_mode = kValueKey;
    return out.pass(cursor);
  }
  if (object && c == ',' && (lexer == kLexBetween || lexer == kLexNumber) && !has_selectable_property(g, f)) return;

  if (after_element && c == ',' && n.max_items >= 0 && f.count >= n.max_items) return;
  if (after_element && n.unique_items && f.count > 0) {
    std::string element;
    const std::uint64_t start = std::min<std::uint64_t>(f.element_start, g.arguments.size());
    if (!canonical_json_text(g.arguments.substr(start), element)) return;
    if (std::find(f.seen.begin(), f.seen.end(), element) != f.seen.end()) return;
    f.seen.push_back(std::move(element));
  }
  // Another element of a unique array must have a value left to take, as
  // many as the minimum count still needs.
  if (after_element && c == ',' && n.unique_items) {
    const std::size_t left =
        static_cast<std::size_t>(std::max<std::int64_t>(1, static_cast<std::int64_t>(n.min_items) - f.count));
    if (fresh_values(&g, first_items(n), f.seen, left) < left) return;
    if (first_items(n) != nullptr && !fresh_string_ahead(g, *first_items(n), f.seen)) return;
  }

  const bool value_start = lexer == kLexBetween && structure == kExpectValue && c != ']';
  if (!object && value_start) {
    f.count += 1;
    f.element_start = g.arguments.size();
    if (n.max_items >= 0 && f.count > n.max_items) return;
  }

  // A literal is known by its first byte.
  if (!object && value_start && (c == 't' || c == 'f' || c == 'n') &&
      seen_holds(unique_seen(f), c == 't' ? "true" : c == 'f' ? "false" : "null")) {
    return;
  }
  if (value_start) {
    const SchemaNode* h = f.current;
    if (h == nullptr) return out.pass(cursor);  // the value is free
    if (admits_nothing(g, *h)) return;
    if (h->alternatives.empty()) {
      if (!type_accepts_first_char(*h, c) || !begin_scalar_value(g, f, *h, c)) return;
      if (opens_frame(*h, c) && container_admits_nothing(g, *h, c)) return;
      push_value_frame(cursor, depth, *h, c);
      return out.pass(cursor);
    }
    if (h->alternatives.size() + out.size <= kMaxSchemaCursors) {
      for (const SchemaNode& p : h->alternatives) {
        if (admits_nothing(g, p) || !type_accepts_first_char(p, c)) continue;
        if (opens_frame(p, c) && container_admits_nothing(g, p, c)) continue;
        SchemaCursor& copy = out.next_slot();
        copy.frames = frames;  // reuses the slot's buffers
        SchemaFrame& top = copy.frames.back();
        top.current = &p;
        if (!begin_scalar_value(g, top, p, c)) continue;
        push_value_frame(copy, depth, p, c);
        ++out.size;
      }
      return;
    }
    f.current = nullptr;  // too many paths: the value is left free
    return out.pass(cursor);
  }

  if (!object && c == ']' && (lexer == kLexBetween || lexer == kLexNumber)) {
    if (n.min_items >= 0 && f.count < n.min_items) return;
    if (n.max_items >= 0 && f.count > n.max_items) return;
    return out.pass(cursor);
  }
  if (object && c == '}' && (lexer == kLexBetween || lexer == kLexNumber)) {
    if (required_missing(f)) return;
    return out.pass(cursor);
  }
  out.pass(cursor);
}

}  // namespace

void push_schema_frame(SchemaCursor& cursor, std::uint64_t depth, const SchemaNode& node, unsigned char opener) {
  SchemaFrame f;
  f.depth = depth;
  f.node = &node;
  f.is_object = opener == '{' ? 1 : 0;
  f.current = f.is_object ? nullptr : first_items(node);
  cursor.frames.push_back(std::move(f));
}

bool advance_schema_cursors(CallGrammar& g, std::int32_t lexer, std::int32_t structure, std::uint64_t depth,
                            unsigned char c) {
  CursorOutput out{g.scratch.items};
  for (SchemaCursor& cursor : g.cursors) step_schema_cursor(g, cursor, lexer, structure, depth, c, out);
  // A string, literal or container element that has just closed can no
  // longer change: one equal to an earlier element of a unique array is
  // refused now, not at the byte after it.
  const JsonAcceptor& a = g.json;
  const std::uint64_t array_depth = a.stack.size();
  const bool element_closed = lexer == kLexString || lexer == kLexLiteral || ((c == ']' || c == '}') && depth > array_depth);
  if (out.size > 0 && element_closed && a.lexer == kLexBetween && a.structure == kExpectElementEnd && !a.stack.empty()) {
    std::string element;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size; ++i) {
      bool duplicate = false;
      for (const SchemaFrame& f : out.items[i].frames) {
        if (f.depth != array_depth || f.is_object || !f.node->unique_items || f.seen.empty()) continue;
        const std::uint64_t start = std::min<std::uint64_t>(f.element_start, g.arguments.size());
        std::string raw = g.arguments.substr(start);
        raw.push_back(static_cast<char>(c));
        duplicate = canonical_json_text(raw, element) &&
                    std::find(f.seen.begin(), f.seen.end(), element) != f.seen.end();
      }
      if (duplicate) continue;
      if (kept != i) std::swap(out.items[kept].frames, out.items[i].frames);
      ++kept;
    }
    out.size = kept;
  }
  // An element that is a container still open must keep a way to a value
  // no earlier element of its unique array is.
  auto open_unique_element = [&](const SchemaCursor& cursor) {
    for (const SchemaFrame& f : cursor.frames) {
      if (!f.is_object && !f.seen.empty() && f.depth < a.stack.size()) return true;
    }
    return false;
  };
  if (out.size > 0 && std::any_of(out.items.begin(), out.items.begin() + static_cast<std::ptrdiff_t>(out.size),
                                  open_unique_element)) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size; ++i) {
      if (!open_elements_fresh(g, out.items[i], c)) continue;
      if (kept != i) std::swap(out.items[kept].frames, out.items[i].frames);
      ++kept;
    }
    out.size = kept;
  }
  if (out.size == 0) return false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size; ++i) {
    bool duplicate = false;
    for (std::size_t j = 0; j < kept && !duplicate; ++j) duplicate = schema_cursors_equal(out.items[j], out.items[i]);
    if (duplicate) continue;
    if (kept != i) std::swap(out.items[kept].frames, out.items[i].frames);
    ++kept;
  }
  std::swap(g.cursors, g.scratch.items);
  g.cursors.resize(kept);
  return true;
}

namespace {

// The bytes a value of `node` may begin with, as type_accepts_first_char
// tells them, but that an enum number begins with its own first byte.
// Asked at every value the repeat search passes: set by type, not byte by
// byte.
void set_first_bytes(const SchemaNode& node, std::bitset<256>& bytes) {
  switch (node.type) {
    case SchemaType::number:
    case SchemaType::integer:
      bytes.set('-');
      for (unsigned char c = '0'; c <= '9'; ++c) bytes.set(c);
      return;
    case SchemaType::boolean:
      bytes.set('t');
      bytes.set('f');
      return;
    case SchemaType::string:
      bytes.set('"');
      return;
    case SchemaType::array:
      bytes.set('[');
      return;
    case SchemaType::object:
      bytes.set('{');
      return;
    case SchemaType::null:
      bytes.set('n');
      return;
    case SchemaType::enumerated:
      if (!node.enum_strings.empty()) bytes.set('"');
      for (const std::string& e : node.enum_numbers) {
        if (!e.empty() && (e[0] == '-' || is_digit(static_cast<unsigned char>(e[0])))) {
          bytes.set(static_cast<unsigned char>(e[0]));
        }
      }
      if (node.allow_true) bytes.set('t');
      if (node.allow_false) bytes.set('f');
      if (node.allow_null) bytes.set('n');
      return;
    default:
      for (unsigned char c : std::string_view("\"-0123456789tfn[{")) bytes.set(c);
      return;
  }
}

}  // namespace

bool cursors_may_take(const CallGrammar& g, std::bitset<256>& bytes) {
  bytes.reset();
  if (!g.chosen->has_parameters || g.cursors.empty() || g.escape_state != 0 || g.pending_high_surrogate != 0) {
    return false;
  }
  const JsonAcceptor& a = g.json;
  const std::uint64_t depth = a.stack.size();
  const std::string& t = g.value_text;
  // The byte after the text so far in each of `texts` that goes on from it;
  // `whole` where one is the text itself.
  auto next_of = [&](const std::string& text, unsigned char whole) {
    if (text.size() < t.size() || text.compare(0, t.size(), t) != 0) return;
    bytes.set(text.size() == t.size() ? whole : static_cast<unsigned char>(text[t.size()]));
  };
  for (const SchemaCursor& cursor : g.cursors) {
    if (cursor.frames.empty()) return false;
    const SchemaFrame& f = cursor.frames.back();
    if (f.depth != depth) return false;
    const SchemaNode* h = f.current;
    if (f.value_mode == kValueKey && a.lexer == kLexString) {
      bytes.set('\\');  // an escape can spell any name
      const std::vector<SchemaNode>& props = f.node->properties;
      for (std::size_t i = 0; i < props.size(); ++i) {
        if (!f.used.test(i) && property_selectable(g, props[i])) next_of(props[i].name, '"');
      }
    } else if (f.value_mode == kValueNumber && a.lexer == kLexNumber && h != nullptr && !h->enum_numbers.empty()) {
      for (const std::string& e : h->enum_numbers) {
        if (e == t) {
          for (unsigned char end : {',', '}', ']'}) bytes.set(end);
        } else {
          next_of(e, 0);
        }
      }
    } else if (f.value_mode == kValueString && a.lexer == kLexString && h != nullptr && !h->enum_strings.empty()) {
      bytes.set('\\');
      for (const std::string& e : h->enum_strings) next_of(e, '"');
    } else if (f.value_mode == kValueNone && a.lexer == kLexBetween && a.structure == kExpectValue && h != nullptr) {
      // Past kMaxSchemaCursors paths a value is left free.
      if (!h->alternatives.empty() && (g.cursors.size() > 1 || h->alternatives.size() > kMaxSchemaCursors)) {
        return false;
      }
      bytes.set(']');
      if (h->alternatives.empty()) {
        set_first_bytes(*h, bytes);
      } else {
        for (const SchemaNode& p : h->alternatives) set_first_bytes(p, bytes);
      }
    } else {
      return false;
    }
  }
  return true;
}

bool schema_cursors_equal(const SchemaCursor& a, const SchemaCursor& b) {
  if (a.frames.size() != b.frames.size()) return false;
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    const SchemaFrame& x = a.frames[i];
    const SchemaFrame& y = b.frames[i];
    if (x.depth != y.depth || x.node != y.node || x.current != y.current || x.count != y.count ||
        x.value_mode != y.value_mode || x.element_start != y.element_start || x.is_object != y.is_object ||
        x.used != y.used || x.seen != y.seen) {
      return false;
    }
  }
  return true;
}

bool type_accepts_first_char(const SchemaNode& node, unsigned char c) {
  switch (node.type) {
    case SchemaType::number:
    case SchemaType::integer:
      return c == '-' || is_digit(c);
    case SchemaType::boolean:
      return c == 't' || c == 'f';
    case SchemaType::string:
      return c == '"';
    case SchemaType::array:
      return c == '[';
    case SchemaType::object:
      return c == '{';
    case SchemaType::null:
      return c == 'n';
    case SchemaType::enumerated:
      return (c == '"' && !node.enum_strings.empty()) ||
             ((c == '-' || is_digit(c)) && !node.enum_numbers.empty()) || (c == 't' && node.allow_true) ||
             (c == 'f' && node.allow_false) || (c == 'n' && node.allow_null);
    default:
      return true;
  }
}

bool has_array_constraints(const SchemaNode& node) {
  return node.type == SchemaType::array || !node.items.empty() || node.min_items >= 0 || node.max_items >= 0 ||
         node.unique_items;
}

bool has_unused_property(const SchemaFrame& frame) {
  const std::size_t count = frame.node->properties.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!frame.used.test(i)) return true;
  }
  return false;
}

bool is_prefix_of_any(const std::string& text, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    if (t.size() >= text.size() && t.compare(0, text.size(), text) == 0) return true;
  }
  return false;
}

}  // namespace tarvex
