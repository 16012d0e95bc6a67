#pragma once
// Compiled tool schemas: the tree the call grammar walks while a call is
// written, built straight from the compact normalised tools JSON.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvex {

struct CompiledPattern;

enum class SchemaType : std::int32_t {
  any = 0,
  number = 1,
  integer = 2,
  boolean = 3,
  string = 4,
  array = 5,
  object = 6,
  null = 7,
  enumerated = 8,  // enum or const values alone decide
};

// One compiled schema. The tree is immutable once compiled; patterns are
// shared so that copying a node (or a grammar state pointing into one) stays
// cheap.
struct SchemaNode {
  std::string name;  // property name; empty for the root, items, alternatives
  SchemaType type = SchemaType::any;
  std::uint8_t required = 0;
  std::uint8_t grounded = 0;
  std::vector<std::string> enum_strings;  // decoded
  std::vector<std::string> enum_numbers;  // literal texts
  std::uint8_t allow_true = 0;
  std::uint8_t allow_false = 0;
  std::uint8_t allow_null = 0;
  std::uint8_t has_minimum = 0;
  std::uint8_t has_maximum = 0;
  std::uint8_t exclusive_minimum = 0;
  std::uint8_t exclusive_maximum = 0;
  double minimum = 0.0;
  double maximum = 0.0;
  double multiple_of = 0.0;  // counts only when above 0
  std::int32_t min_length = -1;  // code points, -1 = unset
  std::int32_t max_length = -1;
  std::vector<std::shared_ptr<const CompiledPattern>> patterns;  // all must match; only valid ones
  std::vector<SchemaNode> properties;  // document order, names unique
  std::vector<SchemaNode> items;       // the grammar uses the first entry
  std::vector<SchemaNode> alternatives;
  std::int32_t min_items = -1;
  std::int32_t max_items = -1;
  std::uint8_t unique_items = 0;
  std::uint8_t has_properties_object = 0;
  // No value the call grammar can write satisfies the node (say, a minimum
  // above the maximum, or a required property of that kind); set after
  // compiling, so that the grammar never offers such a value.
  std::uint8_t unsatisfiable = 0;
};

struct ToolSchema {
  std::string name;
  std::uint8_t has_parameters = 0;  // arguments are checked against `parameters` only when 1
  SchemaNode parameters;
};

inline constexpr std::uint64_t kSchemaNodeBudget = 8192;
inline constexpr int kSchemaMaxDepth = 32;
inline constexpr int kSchemaMaxRefHops = 33;

// A definition of the current tool: where its schema object starts and how
// many bytes it spans.
struct SchemaDefinition {
  std::size_t value_pos = 0;
  std::size_t size = 0;
};

struct SchemaRefStep {
  std::size_t target = 0;  // the object itself when it refers nowhere
  std::size_t size = 0;    // bytes of the target definition
};

struct SchemaBuildContext {
  std::uint64_t definitions_pos = 0;  // 0 = the tool has no definitions object
  std::uint64_t budget = kSchemaNodeBudget;  // nodes left, shared by all tools of one list
  // Every followed "$ref" recompiles its definition, so a hostile list could
  // replicate one big definition per node; the bytes of definitions compiled
  // through references are therefore bounded too. Once this runs out, no
  // further reference is followed.
  std::uint64_t ref_bytes_left = UINT64_MAX;
  // Members read by the compiling walks; lets tests bound the work.
  std::uint64_t members_read = 0;
  // State visits left for the patterns' scan tables, shared by the list.
  std::uint64_t pattern_table_budget = std::uint64_t{1} << 23;
  // Lookup tables over the text, so that no reference rescans the
  // definitions; they belong to `indexed_text` and `indexed_definitions_pos`.
  const std::string* indexed_text = nullptr;
  std::uint64_t indexed_definitions_pos = 0;
  std::unordered_map<std::string, SchemaDefinition> definitions;  // first object wins
  std::unordered_map<std::size_t, SchemaRefStep> ref_steps;      // by object offset
  std::unordered_map<std::size_t, std::shared_ptr<const CompiledPattern>> patterns;  // by value offset
};

// Walks the members of an object in compact text by byte offsets.
struct RawMemberCursor {
  const std::string& text;
  std::size_t pos = 0;  // offset of the next member
  std::string key;      // decoded key of the member just read
  std::size_t value_pos = 0;
};

// A cursor over the members of the object whose '{' is at `object_pos`.
inline RawMemberCursor raw_member_cursor(const std::string& text, std::size_t object_pos) {
  return RawMemberCursor{text, object_pos + 1, std::string(), 0};
}

// Replaces `tools` by one entry per tool of the compact tools JSON.
// A null text compiles nothing.
void compile_tool_schemas(std::vector<ToolSchema>& tools, const char* tools_json);
void compile_tool_schemas(std::vector<ToolSchema>& tools, std::string_view tools_json);

// Offsets past the end of the text read as the end; nothing reads beyond it.
bool next_raw_member(RawMemberCursor& cursor);
std::size_t skip_raw_json_value(const std::string& text, std::size_t pos);
std::size_t find_schema_definitions(const std::string& text, std::size_t schema_pos);
// Follows "$ref" (at most 33 hops) without the lookup tables or the byte bound.
std::size_t resolve_schema_ref(const std::string& text, std::size_t schema_pos,
                               std::uint64_t definitions_pos);
// The same through the context's tables and byte bound.
std::size_t resolve_schema_ref(const std::string& text, std::size_t schema_pos,
                               SchemaBuildContext& context);
void compile_schema_node(const std::string& text, std::size_t schema_pos, SchemaNode& node,
                         SchemaBuildContext& context, int depth);
void compile_schema_properties(const std::string& text, std::size_t schema_pos, SchemaNode& node,
                               SchemaBuildContext& context, int depth);

// What `strtod` reads from `pos` in the C locale, whatever locale the host
// has set (0 when the text there does not start like a number).
double read_schema_number(const std::string& text, std::size_t pos);

SchemaType parse_type_name(std::string_view name);
// The pattern standing for a "format" name; empty when the name is unknown.
std::string_view format_pattern(std::string_view format);
bool parse_const_value(const std::string& text, std::size_t value_pos, SchemaNode& node);
void parse_enum_values(const std::string& text, std::size_t array_pos, SchemaNode& node);
std::vector<std::string> mine_description_enum(std::string_view description);
std::vector<std::string> extract_quoted_values(std::string_view text, char quote);
bool name_contains(const SchemaNode& node, std::string_view word);
// Replaces every alternative that has alternatives of its own by them,
// appended at the end of the list, until none has; linear in the branches.
void flatten_alternatives(SchemaNode& node);

}  // namespace tarvex
