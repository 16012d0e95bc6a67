/*
 * Compiles a JSON array of tool descriptions into SchemaNode trees by walking the raw text with
 * byte cursors rather than building a document tree. compile_tool_schemas walks each tool object,
 * finds the definitions inside its "parameters", and calls compile_schema_properties, which calls
 * compile_schema_node for each property. compile_schema_node first resolves a "$ref" chain, then
 * merges "allOf" and collects "anyOf"/"oneOf" branches, reads the keywords, and finally
 * post-processes enums, name-inferred ranges, type lists and alternatives. One SchemaBuildContext
 * is shared across the whole list: a node budget that callers decrement before each
 * compile_schema_node, an allowance of bytes reachable through references, and caches keyed by
 * offsets into the text.
 */
#include "schema/schema.h"
#include "schema/schema_cursor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "schema/json.h"
#include "schema/json_text.h"
#include "schema/pattern.h"
#include "schema/schema_internal.h"

namespace tarvex {
namespace {

// Bytes of definitions a list may compile through "$ref": a fixed allowance
// plus a multiple of the text's length.
constexpr std::uint64_t kRefBytesBase = std::uint64_t{8} << 20;
// With a 1,000,000-byte list the allowance is 8,388,608 + 8,000,000 bytes.
constexpr std::uint64_t kRefBytesPerTextByte = 8;

// The byte at `pos`, or 0 past the end: the text may be a host's raw text,
// so no offset is trusted.
inline unsigned char byte_at(const std::string& text, std::size_t pos) {
  // Returning 0 lets every caller compare against the byte it expects and simply fall through at
  // the end.
  return pos < text.size() ? static_cast<unsigned char>(text[pos]) : 0;
}

// Just past the string literal whose opening quote is at `pos`.
std::size_t skip_string_literal(const std::string& text, std::size_t pos) {
  const std::size_t n = text.size();
  // Starts after the quote. A backslash skips the byte it escapes, so \" does not close the
  // literal. An unterminated literal, or a backslash as the last byte (where i jumps past n),
  // yields n.
  std::size_t i = pos + 1;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      i += 2;
    } else {
      ++i;
      if (c == '"') return i;
    }
  }
  return n;
}

// Calls `visit(offset)` for every element of the array whose '[' is at `pos`.
template <typename Visit>
void for_each_raw_element(const std::string& text, std::size_t pos, Visit&& visit) {
  const std::size_t n = text.size();
  // Element offsets are taken directly after '[' or ','. No blanks are skipped, so the visitor
  // sees whatever byte stands there. The walk stops at ']', at an element not followed by a comma,
  // or when `visit` returns false. "[]" visits nothing.
  std::size_t i = pos + 1;
  while (i < n && text[i] != ']') {
    const std::size_t element = i;
    i = skip_raw_json_value(text, i);
    if (!visit(element)) return;
    if (i < n && text[i] == ',') {
      ++i;
    } else {
      break;
    }
  }
}

// `strtol` in base 10 (blanks, sign, digits, saturating), then clamped into
// a 32-bit limit: above the range gives the largest limit, negative unset.
std::int32_t read_limit(const std::string& text, std::size_t pos) {
  // Leading blanks are the C-locale whitespace set: space and '\t' through '\r'.
  const std::size_t n = text.size();
  std::size_t i = pos;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
    } else {
      break;
    }
  }
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::uint64_t value = 0;
  bool any = false;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < '0' || c > '9') break;
    any = true;
    // Digits stop accumulating once the value exceeds INT32_MAX, so no digit string can overflow
    // the 64-bit value. For example, "5000000000" reaches 5000000000 after its tenth digit and
    // clamps to INT32_MAX.
    if (value <= static_cast<std::uint64_t>(INT32_MAX)) value = value * 10 + (c - '0');
    ++i;
  }
  // No digits at all ("abc") and zero (including "-0") both give 0. Reading stops at the first
  // non-digit, so "12.7" gives 12 and "-3" gives -1.
  if (!any || value == 0) return 0;
  if (negative) return -1;
  return value > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(value);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Any listed string or number, or any allowed literal, counts as an enum value.
bool has_enum_values(const SchemaNode& node) {
  return !node.enum_strings.empty() || !node.enum_numbers.empty() || node.allow_true ||
         node.allow_false || node.allow_null;
}

bool is_trivial_branch(const SchemaNode& node) {
  return node.type == SchemaType::any && node.properties.empty() && !node.has_properties_object &&
         node.alternatives.empty();
}

// An invalid pattern yields null. Callers only push non-null results, so an invalid pattern adds
// no constraint to the node.
std::shared_ptr<const CompiledPattern> compile_valid(const std::string& source, std::uint64_t* table_budget = nullptr) {
  auto pattern = std::make_shared<CompiledPattern>();
  compile_pattern(source, *pattern, nullptr, table_budget);
  if (!pattern->valid) return nullptr;
  return pattern;
}

// Each name is looked up by a linear scan, in format_compiled for the compiled form and in
// format_pattern for the source. A name not in this table gives no pattern.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kFormats = {{
    {"date-time",
     "^[0-9]{4}-[0-9]{2}-[0-9]{2}[Tt][0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})$"},
    {"email", "^[^@ ]+@[^@ ]+[.][^@ ]+$"},
    {"uuid", "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"},
    {"date", "^[0-9]{4}-[0-9]{2}-[0-9]{2}$"},
    {"time", "^[0-9]{2}:[0-9]{2}:[0-9]{2}([.][0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})?$"},
    {"ipv4", "^[0-9]{1,3}([.][0-9]{1,3}){3}$"},
    {"ipv6", "^[0-9A-Fa-f.]*:[0-9A-Fa-f.:]*$"},
    {"duration",
     "^P([0-9]+W|([0-9]+Y)?([0-9]+M)?([0-9]+D)?(T([0-9]+H)?([0-9]+M)?([0-9]+([.][0-9]+)?S)?)?)$"},
    {"hostname",
     "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?([.][A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"},
}};

// The format patterns are fixed: compiled once and shared by every node.
std::shared_ptr<const CompiledPattern> format_compiled(std::string_view format) {
  // The function-local static is initialised once, on first use, and C++ makes that initialisation
  // thread-safe. An entry that failed to compile stays null and is then reported just like an
  // unknown name.
  static const std::array<std::shared_ptr<const CompiledPattern>, kFormats.size()> compiled = [] {
    std::array<std::shared_ptr<const CompiledPattern>, kFormats.size()> out;
    for (std::size_t i = 0; i < kFormats.size(); ++i) out[i] = compile_valid(std::string(kFormats[i].second));
    return out;
  }();
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    if (kFormats[i].first == format) return compiled[i];
  }
  return nullptr;
}

// The reference target named by the object at `pos`: the text after the last
// '/' of its first string "$ref"; false when it has none.
bool ref_target_name(const std::string& text, std::size_t pos, std::string& name) {
  // Only string-valued "$ref" members count; any other value is skipped and the search continues.
  // For example, "#/definitions/Unit" gives "Unit".
  RawMemberCursor cursor = raw_member_cursor(text, pos);
  while (next_raw_member(cursor)) {
    if (cursor.key == "$ref" && byte_at(text, cursor.value_pos) == '"') {
      name = decode_json_string(text, cursor.value_pos);
      const std::size_t slash = name.rfind('/');
      if (slash != std::string::npos) name.erase(0, slash + 1);
      return true;
    }
  }
  return false;
}

// Ties the context's tables to the text and the current tool's definitions.
void bind_context(const std::string& text, SchemaBuildContext& context) {
  // The caches hold offsets into one text, so binding a different text (told apart by its address)
  // empties all of them.
  if (context.indexed_text != &text) {
    context.indexed_text = &text;
    context.patterns.clear();
    context.definitions.clear();
    context.ref_steps.clear();
    context.indexed_definitions_pos = 0;
  }
  // The definitions table is rebuilt only when definitions_pos changes, which happens once per
  // tool. A value of 0 means the tool has none.
  if (context.indexed_definitions_pos == context.definitions_pos) return;
  context.indexed_definitions_pos = context.definitions_pos;
  context.definitions.clear();
  context.ref_steps.clear();
  if (context.definitions_pos == 0) return;
  RawMemberCursor cursor = raw_member_cursor(text, static_cast<std::size_t>(context.definitions_pos));
  while (next_raw_member(cursor)) {
    // Only object-valued definitions are indexed. Because emplace keeps an existing key, the first
    // of a repeated name wins.
    if (byte_at(text, cursor.value_pos) != '{') continue;
    const std::size_t end = skip_raw_json_value(text, cursor.value_pos);
    context.definitions.emplace(cursor.key, SchemaDefinition{cursor.value_pos, end - cursor.value_pos});
  }
}

const SchemaRefStep& ref_step(const std::string& text, std::size_t pos, SchemaBuildContext& context) {
  auto found = context.ref_steps.find(pos);
  if (found != context.ref_steps.end()) return found->second;
  // A step whose target equals its own offset marks the end of a chain: there is no "$ref", or its
  // name is unknown. The result is memoized per offset.
  SchemaRefStep step{pos, 0};
  std::string name;
  if (ref_target_name(text, pos, name)) {
    auto def = context.definitions.find(name);
    if (def != context.definitions.end()) step = SchemaRefStep{def->second.value_pos, def->second.size};
  }
  return context.ref_steps.emplace(pos, step).first->second;
}

// Type-list post-pass: one alternative per listed type, each taking the
// constraints that apply to its type away from the node.
void split_type_list(SchemaNode& node, unsigned type_set) {
  // Covers type codes 1 through 7, one bit each. For example, ["string","null"] gives a string
  // alternative that takes the length limits and patterns, and a null alternative with no
  // constraints.
  for (int code = 1; code <= 7; ++code) {
    if (!(type_set & (1u << code))) continue;
    SchemaNode alt;
    alt.type = static_cast<SchemaType>(code);
    switch (alt.type) {
      case SchemaType::string:
        alt.min_length = node.min_length;
        alt.max_length = node.max_length;
        alt.patterns = node.patterns;
        break;
      case SchemaType::number:
      case SchemaType::integer:
        alt.has_minimum = node.has_minimum;
        alt.has_maximum = node.has_maximum;
        alt.exclusive_minimum = node.exclusive_minimum;
        alt.exclusive_maximum = node.exclusive_maximum;
        alt.minimum = node.minimum;
        alt.maximum = node.maximum;
        alt.multiple_of = node.multiple_of;
        break;
      case SchemaType::array:
        alt.items = node.items;
        alt.min_items = node.min_items;
        alt.max_items = node.max_items;
        alt.unique_items = node.unique_items;
        break;
      case SchemaType::object:
        alt.properties = node.properties;
        alt.has_properties_object = node.has_properties_object;
        break;
      default:
        break;
    }
    node.alternatives.push_back(std::move(alt));
  }
  // Clearing the node's own constraints, with the limits reset to -1 (unset), leaves it
  // unconstrained so that step (g) keeps the new alternatives.
  node.properties.clear();
  node.items.clear();
  node.patterns.clear();
  node.has_minimum = node.has_maximum = node.exclusive_minimum = node.exclusive_maximum = 0;
  node.unique_items = node.has_properties_object = 0;
  node.minimum = node.maximum = node.multiple_of = 0.0;
  node.min_length = node.max_length = node.min_items = node.max_items = -1;
}

void infer_range(SchemaNode& node) {
  // Called only for numbers with neither bound. The exclusive flags are dropped because a boolean
  // "exclusiveMinimum"/"exclusiveMaximum" may have set them with no bound to qualify.
  node.exclusive_minimum = 0;
  node.exclusive_maximum = 0;
  static constexpr std::array<std::string_view, 8> kPercentNames = {
      "brightness_level", "level", "volume_level", "light_level", "dim_level", "fan_level", "power_level", "volume"};
  const bool percent = std::find(kPercentNames.begin(), kPercentNames.end(), node.name) != kPercentNames.end() ||
                       name_contains(node, "brightness") || name_contains(node, "percent");
  // The tests are tried in order. "fan_level" gets [0, 100], "rating" gets [1, 5], and
  // "retry_count" gets only a minimum of 0. A name such as "brightness_count" takes the percent
  // range, since that test comes first.
  if (percent) {
    node.has_minimum = node.has_maximum = 1;
    node.minimum = 0.0;
    node.maximum = 100.0;
  } else if (node.name == "rating") {
    node.has_minimum = node.has_maximum = 1;
    node.minimum = 1.0;
    node.maximum = 5.0;
  } else if (name_contains(node, "minutes") || name_contains(node, "seconds") || name_contains(node, "hours") ||
             name_contains(node, "duration") || name_contains(node, "count")) {
    node.has_minimum = 1;
    node.minimum = 0.0;
  }
}

// True when the filter took the node's last allowed value: nothing the enum
// lists can then be written.
bool filter_enum_numbers(SchemaNode& node) {
  // Without a bound or a positive step there is nothing to filter.
  if (!node.has_minimum && !node.has_maximum && !(node.multiple_of > 0.0)) return false;
  if (node.enum_numbers.empty()) return false;
  auto rejected = [&](const std::string& literal) {
    // Each literal is re-read from its kept text.
    const double v = read_schema_number(literal, 0);
    if (node.has_minimum && (v < node.minimum || (node.exclusive_minimum && v == node.minimum))) return true;
    if (node.has_maximum && (v > node.maximum || (node.exclusive_maximum && v == node.maximum))) return true;
    if (node.multiple_of > 0.0) {
      const double q = v / node.multiple_of;
      // With a step of 0.5, the value 1.25 gives q = 2.5, which is 0.5 off the nearest whole
      // number, so it is rejected. The value 1.5 gives q = 3 and is kept.
      if (std::fabs(q - std::round(q)) > 1e-9) return true;
    }
    return false;
  };
  node.enum_numbers.erase(std::remove_if(node.enum_numbers.begin(), node.enum_numbers.end(), rejected),
                          node.enum_numbers.end());
  // True only when no enum value of any kind (strings, numbers, true, false or null) is left.
  return !has_enum_values(node);
}

// True when the filter took the node's last allowed value, as above.
bool filter_enum_strings(SchemaNode& node) {
  // When every string is well-formed the node is left untouched and false is returned, even if the
  // list was empty.
  if (std::all_of(node.enum_strings.begin(), node.enum_strings.end(), is_well_formed_utf8)) return false;
  std::erase_if(node.enum_strings, [](const std::string& e) { return !is_well_formed_utf8(e); });
  return !has_enum_values(node);
}

}  // namespace

void flatten_alternatives(SchemaNode& node) {
  // Removing a nested list at position i and appending its members at the
  // end, then looking at i again, is a queue: leaves leave it in order and
  // nested lists join its end. One pass over the queue gives the same order
  // without shifting the list at every removal.
  bool nested = false;
  for (const SchemaNode& alt : node.alternatives) nested = nested || !alt.alternatives.empty();
  if (!nested) return;
  std::vector<SchemaNode> queue = std::move(node.alternatives);
  node.alternatives.clear();
  // For example, with [A, X=[B, Y=[C]], D]: A goes out, X appends B and Y, D goes out, B goes out,
  // Y appends C, and C goes out. The result is A, D, B, C.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    if (queue[i].alternatives.empty()) {
      node.alternatives.push_back(std::move(queue[i]));
      continue;
    }
    // The inner list is moved to a local vector first: push_back may reallocate `queue`, which
    // would leave a reference to queue[i] dangling.
    std::vector<SchemaNode> inner = std::move(queue[i].alternatives);
    for (SchemaNode& alt : inner) queue.push_back(std::move(alt));
  }
}

namespace {

bool alternatives_may_stay(const SchemaNode& node) {
  // Item counts, uniqueness and grounding are not checked here; instead carry_into_alternatives
  // copies them into each alternative.
  return node.type == SchemaType::any && !has_enum_values(node) && !node.has_minimum && !node.has_maximum &&
         !(node.multiple_of > 0.0) && node.min_length == -1 && node.max_length == -1 && node.patterns.empty() &&
         node.properties.empty() && node.items.empty();
}

// The item counts, uniqueness and grounding that may stand beside surviving
// alternatives bind whichever alternative the value takes; the grammar reads
// only the alternative, so each one carries them too (they constrain arrays
// alone, so an alternative of another type is not changed in meaning).
void carry_into_alternatives(SchemaNode& node) {
  for (SchemaNode& alt : node.alternatives) {
    // The tighter limit of node and alternative wins. With a node minimum of 2 and an alternative
    // minimum of 1, the result is 2. With a node maximum of 5, an unset alternative maximum
    // becomes 5 and an alternative maximum of 3 stays 3.
    if (node.min_items >= 0) alt.min_items = std::max(alt.min_items, node.min_items);
    if (node.max_items >= 0) alt.max_items = alt.max_items < 0 ? node.max_items : std::min(alt.max_items, node.max_items);
    if (node.unique_items) alt.unique_items = 1;
    if (node.grounded) alt.grounded = 1;
  }
}

// Pass one: "allOf" merges into the node, "anyOf"/"oneOf" make alternatives.
// Returns false when a single-branch "anyOf"/"oneOf" replaced the node's own
// reading.
bool compile_combinators(const std::string& text, std::size_t pos, SchemaNode& node, SchemaBuildContext& context,
                         int depth) {
  // Only array-valued members are considered.
  RawMemberCursor cursor = raw_member_cursor(text, pos);
  while (next_raw_member(cursor)) {
    ++context.members_read;
    if (byte_at(text, cursor.value_pos) != '[') continue;
    if (cursor.key == "allOf") {
      // Every "allOf" part is compiled into this same node at one unit of budget each, so a
      // keyword read later overwrites the same keyword read earlier.
      for_each_raw_element(text, cursor.value_pos, [&](std::size_t element) {
        if (byte_at(text, element) == '{' && context.budget > 0) {
          --context.budget;
          compile_schema_node(text, element, node, context, depth + 1);
        }
        return true;
      });
    } else if (cursor.key == "anyOf" || cursor.key == "oneOf") {
      std::vector<std::size_t> branches;
      for_each_raw_element(text, cursor.value_pos, [&](std::size_t element) {
        if (byte_at(text, element) == '{') branches.push_back(element);
        return true;
      });
      // A single object branch is compiled straight into the node without costing budget.
      // Returning false makes the caller skip this object's own keywords; any combinator members
      // after this one are not read either.
      if (branches.size() == 1) {
        compile_schema_node(text, branches[0], node, context, depth + 1);
        return false;
      }
      if (branches.empty()) continue;
      std::vector<SchemaNode> compiled;
      bool ran_out = false;
      for (std::size_t branch : branches) {
        // When the budget runs out partway through, the node gets none of this member's branches
        // rather than a partial list.
        if (context.budget == 0) {
          ran_out = true;
          break;
        }
        --context.budget;
        compiled.emplace_back();
        compile_schema_node(text, branch, compiled.back(), context, depth + 1);
      }
      if (ran_out) continue;
      if (std::any_of(compiled.begin(), compiled.end(), is_trivial_branch)) continue;
      for (SchemaNode& branch : compiled) node.alternatives.push_back(std::move(branch));
    }
  }
  return true;
}

}  // namespace

// For example, "1.5}" copies "1.5". At the end of the text, or at a value such as '{', the result
// is 0.0.
double read_schema_number(const std::string& text, std::size_t pos) {
  const std::size_t n = text.size();
  std::size_t end = pos;
  // None of these can be part of a number, so the copy holds all strtod reads.
  while (end < n) {
    const char c = text[end];
    if (c == ',' || c == '}' || c == ']' || c == '"' || c == '{' || c == '[' || c == '\0') break;
    ++end;
  }
  if (end <= pos) return 0.0;
  return read_c_double(std::string_view(text).substr(pos, end - pos));
}

// The cursor must stand at a key's opening quote, with no blanks skipped. Any other byte, such as
// '}', ends the walk.
bool next_raw_member(RawMemberCursor& cursor) {
  const std::string& text = cursor.text;
  if (byte_at(text, cursor.pos) != '"') return false;
  cursor.key = decode_json_string(text, cursor.pos);
  cursor.pos = skip_string_literal(text, cursor.pos);
  if (byte_at(text, cursor.pos) != ':') return false;
  cursor.value_pos = cursor.pos + 1;
  cursor.pos = skip_raw_json_value(text, cursor.value_pos);
  // The trailing comma is consumed so the next call starts at the next key.
  if (byte_at(text, cursor.pos) == ',') ++cursor.pos;
  return true;
}

// Past the end of the text, the result is n.
std::size_t skip_raw_json_value(const std::string& text, std::size_t pos) {
  const std::size_t n = text.size();
  if (pos >= n) return n;
  const unsigned char first = static_cast<unsigned char>(text[pos]);
  // Strings are skipped whole, so brackets inside them are not counted. For example, in "[{}]" the
  // counter goes 1, 2, 1, 0 and returns just past ']'.
  if (first == '"') return skip_string_literal(text, pos);
  if (first == '{' || first == '[') {
    // One counter for both kinds of bracket: nothing is validated.
    std::uint64_t open = 0;
    std::size_t i = pos;
    while (i < n) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"') {
        i = skip_string_literal(text, i);
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++open;
      } else if (c == '}' || c == ']') {
        if (--open == 0) return i;
      }
    }
    return n;
  }
  // A scalar ends at the first ',', '}' or ']', or at the end of the text.
  std::size_t i = pos;
  while (i < n && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

std::size_t find_schema_definitions(const std::string& text, std::size_t schema_pos) {
  // The first "definitions" or "$defs" member whose value is an object wins. A result of 0 means
  // none; bind_context and resolve_schema_ref treat 0 that way.
  RawMemberCursor cursor = raw_member_cursor(text, schema_pos);
  while (next_raw_member(cursor)) {
    if ((cursor.key == "definitions" || cursor.key == "$defs") && byte_at(text, cursor.value_pos) == '{') {
      return cursor.value_pos;
    }
  }
  return 0;
}

std::size_t resolve_schema_ref(const std::string& text, std::size_t schema_pos, std::uint64_t definitions_pos) {
  // A fresh context, so every call rebuilds the definitions table.
  SchemaBuildContext context;
  context.definitions_pos = definitions_pos;
  return resolve_schema_ref(text, schema_pos, context);
}

std::size_t resolve_schema_ref(const std::string& text, std::size_t schema_pos, SchemaBuildContext& context) {
  bind_context(text, context);
  if (context.definitions_pos == 0) return schema_pos;
  std::size_t current = schema_pos;
  std::size_t size = 0;
  // At most kSchemaMaxRefHops hops are followed, stopping at a step that points to itself. A cycle
  // such as A→B→A ends wherever the hop cap leaves it.
  for (int hop = 0; hop < kSchemaMaxRefHops; ++hop) {
    const SchemaRefStep& step = ref_step(text, current, context);
    if (step.target == current) break;
    current = step.target;
    size = step.size;
  }
  // A chain that comes back to its start costs nothing from the allowance.
  if (current == schema_pos) return schema_pos;
  // Only the final target's size is charged. Once a target is larger than what is left, the
  // allowance drops to 0, so every later reference that would move falls back to the referring
  // object itself.
  if (size > context.ref_bytes_left) {
    context.ref_bytes_left = 0;
    return schema_pos;
  }
  context.ref_bytes_left -= size;
  return current;
}

void compile_schema_properties(const std::string& text, std::size_t schema_pos, SchemaNode& node,
                               SchemaBuildContext& context, int depth) {
  // Callers decrement the budget before calling. Here the budget is only checked.
  if (depth > kSchemaMaxDepth || context.budget == 0) return;
  std::size_t required_pos = 0;
  std::size_t properties_pos = 0;
  {
    RawMemberCursor cursor = raw_member_cursor(text, schema_pos);
    // When "required" or "properties" repeats, the last qualifying member wins.
    while (next_raw_member(cursor)) {
      ++context.members_read;
      const unsigned char c = byte_at(text, cursor.value_pos);
      if (cursor.key == "required" && c == '[') required_pos = cursor.value_pos;
      if (cursor.key == "properties" && c == '{') properties_pos = cursor.value_pos;
    }
  }
  // Without a "properties" object, the schema's own members other than the four listed keywords
  // are taken as properties. For example, {"type":"object","city":{"type":"string"}} yields the
  // property city.
  const bool flat = properties_pos == 0;
  if (!flat) node.has_properties_object = 1;

  // Property names already present (an "allOf" can add to the same node):
  // the first of a name wins.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < node.properties.size(); ++i) index.emplace(node.properties[i].name, i);

  RawMemberCursor cursor = raw_member_cursor(text, flat ? schema_pos : properties_pos);
  while (next_raw_member(cursor)) {
    ++context.members_read;
    const std::string& key = cursor.key;
    if (flat && (key == "type" || key == "required" || key == "properties" || key == "description")) continue;
    if (index.count(key)) continue;
    SchemaNode property;
    property.name = key;
    // For example, "user_id" is grounded. The size check excludes the bare name "_id".
    if (key == "id" || (key.size() >= 4 && ends_with(key, "_id"))) property.grounded = 1;
    if (context.budget == 0) {
      // The object that exhausts the budget is dropped as a whole.
      node.properties.clear();
      node.has_properties_object = 0;
      return;
    }
    --context.budget;
    // A non-object value, such as true, leaves the property unconstrained but still costs one unit
    // of budget.
    if (byte_at(text, cursor.value_pos) == '{') {
      compile_schema_node(text, cursor.value_pos, property, context, depth + 1);
    }
    // Each alternative's flag is set to the property's flag, since the grammar reads only the
    // alternative.
    for (SchemaNode& alt : property.alternatives) alt.grounded = property.grounded;
    index.emplace(key, node.properties.size());
    node.properties.push_back(std::move(property));
  }

  if (required_pos == 0) return;
  // Names that match no property are ignored, and repeated names are harmless.
  for_each_raw_element(text, required_pos, [&](std::size_t element) {
    if (byte_at(text, element) == '"') {
      auto found = index.find(decode_json_string(text, element));
      if (found != index.end()) node.properties[found->second].required = 1;
    }
    return true;
  });
}

void compile_schema_node(const std::string& text, std::size_t schema_pos, SchemaNode& node,
                         SchemaBuildContext& context, int depth) {
  if (depth > kSchemaMaxDepth || context.budget == 0) return;
  // Resolving first means the keywords read are the target's. Keywords that stand beside "$ref" in
  // the referring object are not read.
  const std::size_t pos = resolve_schema_ref(text, schema_pos, context);
  if (!compile_combinators(text, pos, node, context, depth)) return;

  unsigned type_set = 0;
  bool type_list = false;
  bool type_list_unknown = false;
  bool has_description = false;
  bool properties_read = false;
  std::string description;

  RawMemberCursor cursor = raw_member_cursor(text, pos);
  while (next_raw_member(cursor)) {
    ++context.members_read;
    const std::string& key = cursor.key;
    const std::size_t vp = cursor.value_pos;
    const unsigned char c = byte_at(text, vp);
    if (key == "type") {
      // Once enum values decide (an "allOf" part may have set them, or
      // emptied them with its bounds), a type beside them changes nothing.
      if (node.type == SchemaType::enumerated) continue;
      if (c == '"') {
        node.type = parse_type_name(decode_json_string(text, vp));
      } else if (c == '[') {
        // One unknown name in the list blocks step (e), so the node keeps type any.
        type_list = true;
        for_each_raw_element(text, vp, [&](std::size_t element) {
          if (byte_at(text, element) == '"') {
            const SchemaType t = parse_type_name(decode_json_string(text, element));
            if (t == SchemaType::any) {
              type_list_unknown = true;
            } else {
              type_set |= 1u << static_cast<unsigned>(t);
            }
          }
          return true;
        });
      }
    } else if (key == "items") {
      // Only object values count. Each "items" member appends one more item schema.
      if (c == '{' && context.budget > 0) {
        --context.budget;
        SchemaNode item;
        compile_schema_node(text, vp, item, context, depth + 1);
        node.items.push_back(std::move(item));
      }
    } else if (key == "properties") {
      // Every "properties" member reads the same (last) properties object
      // and a repeat finds all its names present, so one reading gives the
      // same node; reading again for each repeat would make the walk
      // quadratic in a text that repeats the member.
      if (c == '{' && !properties_read) {
        properties_read = true;
        compile_schema_properties(text, pos, node, context, depth);
      }
    } else if (key == "pattern") {
      if (c == '"') {
        // The cache is keyed by the value's offset, so a literal reached through several
        // references compiles only once. Null results are cached too, so an invalid pattern is not
        // compiled again.
        auto found = context.patterns.find(vp);
        if (found == context.patterns.end()) {
          found = context.patterns.emplace(vp, compile_valid(decode_json_string(text, vp), &context.pattern_table_budget)).first;
        }
        if (found->second) node.patterns.push_back(found->second);
      }
    } else if (key == "format") {
      if (c == '"') {
        auto compiled = format_compiled(decode_json_string(text, vp));
        if (compiled) node.patterns.push_back(std::move(compiled));
      }
    } else if (key == "minimum") {
      node.has_minimum = 1;
      node.minimum = read_schema_number(text, vp);
    } else if (key == "maximum") {
      node.has_maximum = 1;
      node.maximum = read_schema_number(text, vp);
    } else if (key == "exclusiveMinimum") {
      // The boolean form true marks the existing minimum as exclusive and false is ignored. Any
      // other value is read as a numeric exclusive bound.
      if (c == 't') {
        node.exclusive_minimum = 1;
      } else if (c != 'f') {
        node.has_minimum = 1;
        node.exclusive_minimum = 1;
        node.minimum = read_schema_number(text, vp);
      }
    } else if (key == "exclusiveMaximum") {
      if (c == 't') {
        node.exclusive_maximum = 1;
      } else if (c != 'f') {
        node.has_maximum = 1;
        node.exclusive_maximum = 1;
        node.maximum = read_schema_number(text, vp);
      }
    } else if (key == "multipleOf") {
      // Zero or a negative step is later treated as no step, since every user checks for a value
      // above 0.
      node.multiple_of = read_schema_number(text, vp);
    } else if (key == "minLength") {
      // read_limit gives -1 (unset) for a negative value and 0 for zero or a non-number.
      node.min_length = read_limit(text, vp);
    } else if (key == "maxLength") {
      node.max_length = read_limit(text, vp);
    } else if (key == "minItems") {
      node.min_items = read_limit(text, vp);
    } else if (key == "maxItems") {
      node.max_items = read_limit(text, vp);
    } else if (key == "uniqueItems") {
      if (c == 't') node.unique_items = 1;
    } else if (key == "required") {
      if (c == 't') node.required = 1;
    } else if (key == "grounded") {
      if (c == 't') node.grounded = 1;
    } else if (key == "const") {
      // Values are appended. So a "const" after "enum" adds to the enum's lists, while an "enum"
      // after "const" replaces them.
      parse_const_value(text, vp, node);
    } else if (key == "enum") {
      if (c == '[') parse_enum_values(text, vp, node);
    } else if (key == "description") {
      if (c == '"') {
        description = decode_json_string(text, vp);
        has_description = true;
      }
    }
  }

  // (a) allowed values mined from the description.
  if (has_description && !has_enum_values(node) &&
      (node.type == SchemaType::any || node.type == SchemaType::string)) {
    // For example, "Mode: 'fast' or 'slow'" yields fast and slow.
    node.enum_strings = mine_description_enum(description);
  }
  // (b) numbers outside the bounds or off the step cannot be written, nor
  // strings that are not well-formed UTF-8.
  const bool numbers_emptied = filter_enum_numbers(node);
  const bool emptied = filter_enum_strings(node) || numbers_emptied;
  // (c) enum values alone decide; an enum its sibling keywords emptied
  // admits nothing, not everything.
  if (has_enum_values(node) || emptied) {
    // When the filters emptied the enum, the node becomes enumerated with no values and so admits
    // nothing.
    node.type = SchemaType::enumerated;
  } else {
    // (d) ranges inferred from the property name.
    if ((node.type == SchemaType::number || node.type == SchemaType::integer) && !node.has_minimum &&
        !node.has_maximum) {
      infer_range(node);
    }
    // (e) a list of known type names.
    if (type_list && !type_list_unknown && node.type == SchemaType::any && node.alternatives.empty()) {
      // For example, ["integer"] becomes integer, and ["string","null"] is split into
      // alternatives.
      const int count = std::popcount(type_set);
      if (count == 1) {
        node.type = static_cast<SchemaType>(std::countr_zero(type_set));
      } else if (count > 1) {
        split_type_list(node, type_set);
      }
    }
  }
  // (f) nested alternatives are lifted into this node's list.
  flatten_alternatives(node);
  // (g) alternatives only make sense on an otherwise unconstrained node.
  if (!alternatives_may_stay(node)) {
    // A node with its own constraints keeps its own reading, and its alternatives are discarded.
    node.alternatives.clear();
  } else {
    carry_into_alternatives(node);
  }
}

void compile_tool_schemas(std::vector<ToolSchema>& tools, const char* tools_json) {
  // A null pointer gives an empty list.
  if (tools_json == nullptr) {
    tools.clear();
    return;
  }
  compile_tool_schemas(tools, std::string_view(tools_json));
}

void compile_tool_schemas(std::vector<ToolSchema>& tools, std::string_view tools_json) {
  tools.clear();
  const std::string text(tools_json);
  // The list must begin with exactly "[{"; otherwise no tools are compiled.
  if (byte_at(text, 0) != '[' || byte_at(text, 1) != '{') return;
  SchemaBuildContext context;
  // Generous for any real list; it only stops a list that replicates big
  // definitions through references.
  context.ref_bytes_left = kRefBytesBase + kRefBytesPerTextByte * static_cast<std::uint64_t>(text.size());
  // The same context, and so the same budget and reference allowance, serves every tool in the
  // list.
  std::size_t pos = 1;
  while (byte_at(text, pos) == '{') {
    ToolSchema tool;
    RawMemberCursor cursor = raw_member_cursor(text, pos);
    while (next_raw_member(cursor)) {
      const unsigned char c = byte_at(text, cursor.value_pos);
      if (cursor.key == "name" && c == '"') {
        tool.name = decode_json_string(text, cursor.value_pos);
      } else if (cursor.key == "parameters" && c == '{') {
        tool.parameters.type = SchemaType::object;
        // The parameters object costs one unit of budget when any is left.
        if (context.budget > 0) --context.budget;
        // Definitions are searched inside this tool's parameters, so bind_context rebuilds the
        // table for each tool.
        context.definitions_pos = find_schema_definitions(text, cursor.value_pos);
        compile_schema_properties(text, cursor.value_pos, tool.parameters, context, 0);
      }
    }
    tool.has_parameters = (!tool.parameters.properties.empty() || tool.parameters.has_properties_object) ? 1 : 0;
    mark_unsatisfiable_nodes(tool.parameters);
    // A tool without a name is dropped, but the budget it used stays spent.
    if (!tool.name.empty()) tools.push_back(std::move(tool));
    // The next tool must follow directly after a comma; any other byte ends the list.
    pos = skip_raw_json_value(text, pos);
    if (byte_at(text, pos) == ',') ++pos;
  }
}

SchemaType parse_type_name(std::string_view name) {
  // "float" and "dict" are accepted as aliases. Any unknown name gives any.
  if (name == "number" || name == "float") return SchemaType::number;
  if (name == "integer") return SchemaType::integer;
  if (name == "boolean") return SchemaType::boolean;
  if (name == "string") return SchemaType::string;
  if (name == "array") return SchemaType::array;
  if (name == "object" || name == "dict") return SchemaType::object;
  if (name == "null") return SchemaType::null;
  return SchemaType::any;
}

// Returns an empty view for a name that is not in the table.
std::string_view format_pattern(std::string_view format) {
  for (const auto& entry : kFormats) {
    if (entry.first == format) return entry.second;
  }
  return {};
}

bool parse_const_value(const std::string& text, std::size_t value_pos, SchemaNode& node) {
  // The first byte decides the kind. A number is kept as its raw text up to the next delimiter, so
  // "1e3" stays "1e3". Objects and arrays return false.
  const unsigned char c = byte_at(text, value_pos);
  if (c == '"') {
    node.enum_strings.push_back(decode_json_string(text, value_pos));
    return true;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    const std::size_t end = skip_raw_json_value(text, value_pos);
    node.enum_numbers.push_back(text.substr(value_pos, end - value_pos));
    return true;
  }
  if (c == 't') {
    node.allow_true = 1;
    return true;
  }
  if (c == 'f') {
    node.allow_false = 1;
    return true;
  }
  if (c == 'n') {
    node.allow_null = 1;
    return true;
  }
  return false;
}

void parse_enum_values(const std::string& text, std::size_t array_pos, SchemaNode& node) {
  SchemaNode scratch;
  bool usable = true;
  // Values are read into scratch first. An element that is not a string, number, true, false or
  // null stops the walk and abandons the whole enum, as does an empty array; in both cases the
  // node is left as it was. Otherwise the lists are replaced, not merged.
  for_each_raw_element(text, array_pos, [&](std::size_t element) {
    usable = parse_const_value(text, element, scratch);
    return usable;
  });
  if (!usable || !has_enum_values(scratch)) return;
  node.enum_strings = std::move(scratch.enum_strings);
  node.enum_numbers = std::move(scratch.enum_numbers);
  node.allow_true = scratch.allow_true;
  node.allow_false = scratch.allow_false;
  node.allow_null = scratch.allow_null;
}

std::vector<std::string> mine_description_enum(std::string_view description) {
  // Only ASCII letters are lowercased, so byte offsets in `lower` still match `description`.
  std::string lower(description);
  for (char& ch : lower) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u >= 'A' && u <= 'Z') ch = static_cast<char>(u - 'A' + 'a');
  }
  auto contains = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  auto is_letter = [&](std::size_t i) { return i < lower.size() && lower[i] >= 'a' && lower[i] <= 'z'; };
  // `whole`: the word must end where a letter does not follow; it always
  // begins where none precedes, so "information" holds no "format".
  auto has_word = [&](std::string_view word, bool whole) {
    for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
      if ((at == 0 || !is_letter(at - 1)) && (!whole || !is_letter(at + word.size()))) return true;
    }
    return false;
  };
  // Examples name a few possible values, not the allowed ones; a format
  // ('YYYY-MM-DD', 'v1') quotes the shape of a value; "etc" and "like" mark
  // a list as open.
  if (contains("e.g") || contains("such as") || contains("example") || has_word("format", false) ||
      has_word("etc", true) || has_word("like", true))
    return {};
  // Quotes are extracted from the original description, so case is kept.
  std::vector<std::string> values = extract_quoted_values(description, '\'');
  if (!values.empty()) return values;
  static constexpr std::array<std::string_view, 7> kCues = {
      "options", "one of", "possible values", "allowed values", "valid values", "choices", "can be"};
  // Double-quoted values count only beside one of these cues. For example, 'options: "on", "off"'
  // yields on and off.
  for (std::string_view cue : kCues) {
    if (contains(cue)) return extract_quoted_values(description, '"');
  }
  return {};
}

std::vector<std::string> extract_quoted_values(std::string_view text, char quote) {
  std::vector<std::string> values;
  std::unordered_set<std::string_view> seen;  // views into `text`
  std::size_t pos = 0;
  for (;;) {
    // Quotes are taken in pairs, and an unpaired final quote is ignored.
    const std::size_t open = text.find(quote, pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find(quote, open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view value = text.substr(open + 1, close - open - 1);
    // One value that is empty, longer than 19 bytes, or contains a blank discards the whole
    // result. For example, "'on' or 'off now'" gives nothing.
    if (value.empty() || value.size() > 19 || value.find_first_of(" \t\n") != std::string_view::npos) return {};
    // A repeat keeps its first position, so "'a', 'b', 'a'" gives a and b.
    if (seen.insert(value).second) values.emplace_back(value);
    pos = close + 1;
  }
  // Fewer than two distinct values is not treated as a list.
  if (values.size() < 2) return {};
  return values;
}

bool name_contains(const SchemaNode& node, std::string_view word) {
  // A plain substring test, case-sensitive.
  return node.name.find(word) != std::string::npos;
}

}  // namespace tarvex
