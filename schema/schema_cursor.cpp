#include "schema/schema_cursor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "schema/call_grammar.h"
#include "schema/json.h"
#include "schema/pattern.h"

namespace tarvex {

namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_number_char(unsigned char c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

bool is_object_schema(const SchemaNode& n) { return !n.properties.empty() || n.has_properties_object; }

const SchemaNode* first_items(const SchemaNode& n) { return n.items.empty() ? nullptr : &n.items.front(); }

bool has_string_constraints(const SchemaNode& n) {
  return !n.enum_strings.empty() || n.min_length >= 0 || n.max_length >= 0 || !n.patterns.empty();
}

bool has_number_constraints(const SchemaNode& n) {
  return n.type == SchemaType::integer || n.has_minimum || n.has_maximum || n.multiple_of > 0 ||
         !n.enum_numbers.empty();
}

bool grounding_on(const CallGrammar& g) { return g.grounding_text != nullptr && !g.grounding_text->empty(); }

bool grounding_contains(const CallGrammar& g, const std::string& text) {
  return g.grounding_text != nullptr && g.grounding_text->find(text) != std::string::npos;
}

// While a constrained string is open and a character was produced.
bool string_prefix_ok(const CallGrammar& g, const SchemaNode& h) {
  if (!h.enum_strings.empty() && !is_prefix_of_any(g.value_text, h.enum_strings)) return false;
  if (h.max_length >= 0 && g.value_code_points > static_cast<std::uint64_t>(h.max_length)) return false;
  return true;
}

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

// When a constrained number has ended (the byte after it).
bool number_final_ok(const CallGrammar& g, const SchemaNode& h) {
  if (!h.enum_numbers.empty()) {
    return std::find(h.enum_numbers.begin(), h.enum_numbers.end(), g.value_text) != h.enum_numbers.end();
  }
  const double v = json_number_value(g.value_text);
  if (h.has_minimum && (v < h.minimum || (h.exclusive_minimum && v == h.minimum))) return false;
  if (h.has_maximum && (v > h.maximum || (h.exclusive_maximum && v == h.maximum))) return false;
  if (h.multiple_of > 0 && !is_multiple_of(v, h.multiple_of)) return false;
  return true;
}

// A byte that continues a constrained number (`value_text` already holds it).
bool number_char_ok(const CallGrammar& g, const SchemaNode& h, unsigned char c) {
  if (!is_digit(c) && h.type == SchemaType::integer) return false;  // no fraction, exponent or inner sign
  const std::string& t = g.value_text;
  if (t.size() > 20) return false;
  // More digits only move a non-negative integer prefix away from zero, so
  // one above the maximum cannot come back; a negative prefix can.
  if (is_digit(c) && h.has_maximum && t.find_first_of("-.eE") == std::string::npos &&
      json_number_value(t) > h.maximum) {
    return false;
  }
  if (!h.enum_numbers.empty() && !is_prefix_of_any(t, h.enum_numbers)) return false;
  return true;
}

bool string_closed(const CallGrammar& g, unsigned char c) { return c == '"' && g.json.lexer != kLexString; }

bool accept_scalar_value(CallGrammar& g, SchemaFrame& f, unsigned char c) {
  const SchemaNode* h = f.current;
  if (h == nullptr) {
    f.value_mode = kValueNone;
    return true;
  }
  switch (f.value_mode) {
    case kValueString:
    case kValueGroundedString: {
      const bool grounded = f.value_mode == kValueGroundedString;
      // A grounded value must also keep its own constraints.
      const bool constrained = !grounded || has_string_constraints(*h);
      if (string_closed(g, c)) {
        f.value_mode = kValueNone;
        // A high surrogate still pending is appended only at the close, so
        // the whole value is looked for once more.
        if (grounded && !g.value_text.empty() && !grounding_contains(g, g.value_text)) return false;
        return !constrained || string_final_ok(g, *h);
      }
      if (!g.char_produced) return true;
      if (grounded && !g.value_text.empty() && !grounding_contains(g, g.value_text)) return false;
      return !constrained || string_prefix_ok(g, *h);
    }
    case kValueNumber:
    case kValueGroundedNumber: {
      const bool grounded = f.value_mode == kValueGroundedNumber;
      const bool constrained = !grounded || has_number_constraints(*h);
      if (!is_number_char(c)) {
        f.value_mode = kValueNone;
        return !constrained || number_final_ok(g, *h);
      }
      if (grounded && !grounding_contains(g, g.value_text)) return false;
      return !constrained || number_char_ok(g, *h, c);
    }
    default:
      return true;
  }
}

bool accept_property_name(CallGrammar& g, SchemaFrame& f, std::int32_t lexer, unsigned char c) {
  const std::vector<SchemaNode>& props = f.node->properties;
  const std::size_t tracked = std::min(props.size(), kTrackedProperties);
  if (lexer == kLexString && c == '"') {
    f.value_mode = kValueNone;
    for (std::size_t i = 0; i < tracked; ++i) {
      if (f.used[i] || props[i].name != g.value_text) continue;
      const SchemaNode& p = props[i];
      // A grounded number cannot be chosen when the user gave no digits.
      if (p.grounded && g.grounding_text != nullptr &&
          (p.type == SchemaType::number || p.type == SchemaType::integer) &&
          std::none_of(g.grounding_text->begin(), g.grounding_text->end(),
                       [](char ch) { return is_digit(static_cast<unsigned char>(ch)); })) {
        return false;
      }
      f.used.set(i);
      f.current = &p;
      return true;
    }
    return false;
  }
  if (!g.char_produced) return true;  // an escape in progress
  for (std::size_t i = 0; i < tracked; ++i) {
    if (!f.used[i] && props[i].name.size() >= g.value_text.size() &&
        props[i].name.compare(0, g.value_text.size(), g.value_text) == 0) {
      return true;
    }
  }
  return false;
}

bool begin_scalar_value(CallGrammar& g, SchemaFrame& f, const SchemaNode& h, unsigned char c) {
  const bool number_start = c == '-' || is_digit(c);
  if (h.type != SchemaType::enumerated) {
    const bool grounded = h.grounded && grounding_on(g);
    if (grounded && c == '"') {
      f.value_mode = kValueGroundedString;
    } else if (grounded && number_start) {
      f.value_mode = kValueGroundedNumber;
      if (!grounding_contains(g, g.value_text)) return false;
    } else if (number_start && (h.type == SchemaType::integer || h.has_minimum || h.has_maximum ||
                                h.multiple_of > 0 || !h.enum_numbers.empty())) {
      f.value_mode = kValueNumber;
      if (!h.enum_numbers.empty() && !is_prefix_of_any(g.value_text, h.enum_numbers)) return false;
    } else if (c == '"' && has_string_constraints(h)) {
      f.value_mode = kValueString;
    }
    return true;
  }
  if (c == 't' || c == 'f' || c == 'n') return true;  // the acceptor spells the literal
  if (c == '"') {
    f.value_mode = kValueString;
    return true;
  }
  f.value_mode = kValueNumber;
  return is_prefix_of_any(g.value_text, h.enum_numbers);
}

// A constrained array or object value gets a frame of its own.
void push_value_frame(SchemaCursor& cursor, std::uint64_t depth, const SchemaNode& h, unsigned char c) {
  if ((c == '[' && has_array_constraints(h)) || (c == '{' && is_object_schema(h))) {
    push_schema_frame(cursor, depth + 1, h, c);
  }
}

bool required_missing(const SchemaFrame& f) {
  const std::vector<SchemaNode>& props = f.node->properties;
  for (std::size_t i = 0; i < props.size(); ++i) {
    // A required property past the tracked ones can never be written.
    if (props[i].required && (i >= kTrackedProperties || !f.used[i])) return true;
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

void step_schema_cursor(CallGrammar& g, SchemaCursor& cursor, std::int32_t lexer, std::int32_t structure,
                        std::uint64_t depth, unsigned char c, CursorOutput& out) {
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
    if (!has_unused_property(f)) return;
    f.value_mode = kValueKey;
    return out.pass(cursor);
  }
  if (object && c == ',' && (lexer == kLexBetween || lexer == kLexNumber) && !has_unused_property(f)) return;

  if (after_element && c == ',' && n.max_items >= 0 && f.count >= n.max_items) return;
  if (after_element && n.unique_items && f.count > 0) {
    std::string element;
    const std::uint64_t start = std::min<std::uint64_t>(f.element_start, g.arguments.size());
    if (!canonical_json_text(g.arguments.substr(start), element)) return;
    if (std::find(f.seen.begin(), f.seen.end(), element) != f.seen.end()) return;
    f.seen.push_back(std::move(element));
  }

  const bool value_start = lexer == kLexBetween && structure == kExpectValue && c != ']';
  if (!object && value_start) {
    f.count += 1;
    f.element_start = g.arguments.size();
    if (n.max_items >= 0 && f.count > n.max_items) return;
  }

  if (value_start) {
    const SchemaNode* h = f.current;
    if (h == nullptr) return out.pass(cursor);  // the value is free
    if (h->alternatives.empty()) {
      if (!type_accepts_first_char(*h, c) || !begin_scalar_value(g, f, *h, c)) return;
      push_value_frame(cursor, depth, *h, c);
      return out.pass(cursor);
    }
    if (h->alternatives.size() + out.size <= kMaxSchemaCursors) {
      for (const SchemaNode& p : h->alternatives) {
        if (!type_accepts_first_char(p, c)) continue;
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

void append_canonical(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::null:
      out += "null";
      break;
    case JsonKind::boolean:
      out += v.text;
      break;
    case JsonKind::number: {
      const double d = json_number_value(v.text);
      char buf[64];
      const auto r = std::to_chars(buf, buf + sizeof buf, d == 0 ? 0.0 : d);  // -0 equals 0
      out.append(buf, r.ptr);
      break;
    }
    case JsonKind::string:
      write_json_string(out, v.text);
      break;
    case JsonKind::array:
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        append_canonical(out, v.items[i]);
      }
      out.push_back(']');
      break;
    case JsonKind::object: {
      std::vector<std::pair<std::string, std::string>> members;
      members.reserve(v.members.size());
      for (const JsonMember& m : v.members) {
        std::string key;
        write_json_string(key, m.key);
        std::string value;
        append_canonical(value, m.value);
        members.emplace_back(std::move(key), std::move(value));
      }
      std::sort(members.begin(), members.end());
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        out += members[i].first;
        out.push_back(':');
        out += members[i].second;
      }
      out.push_back('}');
      break;
    }
    default:
      break;
  }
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
  const std::size_t tracked = std::min(frame.node->properties.size(), kTrackedProperties);
  for (std::size_t i = 0; i < tracked; ++i) {
    if (!frame.used[i]) return true;
  }
  return false;
}

bool is_prefix_of_any(const std::string& text, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    if (t.size() >= text.size() && t.compare(0, text.size(), text) == 0) return true;
  }
  return false;
}

double json_number_value(const std::string& text) {
  double v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec != std::errc::result_out_of_range) return r.ec == std::errc{} ? v : 0.0;
  // Out of range: the decimal order of the first significant digit tells
  // overflow from underflow. JSON allows no leading zeros, so the integer part
  // is either "0" or starts with a significant digit.
  const bool negative = !text.empty() && text[0] == '-';
  std::size_t i = negative ? 1 : 0;
  std::int64_t integer_digits = 0;
  std::int64_t fraction_zeros = 0;
  const bool integer_zero = i < text.size() && text[i] == '0';
  for (; i < text.size() && is_digit(static_cast<unsigned char>(text[i])); ++i) ++integer_digits;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] == '0'; ++i) ++fraction_zeros;
    while (i < text.size() && is_digit(static_cast<unsigned char>(text[i]))) ++i;
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    for (; i < text.size() && is_digit(static_cast<unsigned char>(text[i])); ++i) {
      if (exponent < 1000000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  const std::int64_t order = (integer_zero ? -fraction_zeros : integer_digits) + exponent;
  const double magnitude = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

bool is_multiple_of(double v, double m) {
  const double q = v / m;
  return std::fabs(q - std::round(q)) <= 1e-9;
}

bool canonical_json_text(const std::string& text, std::string& out) {
  JsonParser parser{text};
  const JsonValue v = parse_json_value(parser);
  if (v.kind == JsonKind::invalid || parser.pos != text.size()) return false;
  out.clear();
  append_canonical(out, v);
  return true;
}

}  // namespace tarvex
