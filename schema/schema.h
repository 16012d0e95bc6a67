#pragma once
// Compiled tool schemas: the tree the call grammar walks while a call is
// written, built straight from the compact normalised tools JSON.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
};

struct ToolSchema {
  std::string name;
  std::uint8_t has_parameters = 0;  // arguments are checked against `parameters` only when 1
  SchemaNode parameters;
};

inline constexpr std::uint64_t kSchemaNodeBudget = 8192;
inline constexpr int kSchemaMaxDepth = 32;
inline constexpr int kSchemaMaxRefHops = 33;

struct SchemaBuildContext {
  std::uint64_t definitions_pos = 0;  // 0 = the tool has no definitions object
  std::uint64_t budget = kSchemaNodeBudget;  // shared by all tools of one list
};

// Walks the members of an object in compact text by byte offsets.
struct RawMemberCursor {
  std::string_view text;
  std::size_t pos = 0;  // offset of the next member
  std::string key;      // decoded key of the member just read
  std::size_t value_pos = 0;
};

// Replaces `tools` by one entry per tool of the compact tools JSON.
// A null text compiles nothing.
void compile_tool_schemas(std::vector<ToolSchema>& tools, const char* tools_json);
void compile_tool_schemas(std::vector<ToolSchema>& tools, std::string_view tools_json);

bool next_raw_member(RawMemberCursor& cursor);
std::size_t skip_raw_json_value(std::string_view text, std::size_t pos);
std::size_t find_schema_definitions(std::string_view text, std::size_t schema_pos);
std::size_t resolve_schema_ref(std::string_view text, std::size_t schema_pos,
                               std::uint64_t definitions_pos);
void compile_schema_node(std::string_view text, std::size_t schema_pos, SchemaNode& node,
                         SchemaBuildContext& context, int depth);
void compile_schema_properties(std::string_view text, std::size_t schema_pos, SchemaNode& node,
                               SchemaBuildContext& context, int depth);

SchemaType parse_type_name(std::string_view name);
// The pattern standing for a "format" name; empty view when the name is unknown.
std::string_view format_pattern(std::string_view format);
bool parse_const_value(std::string_view text, std::size_t value_pos, SchemaNode& node);
void parse_enum_values(std::string_view text, std::size_t array_pos, SchemaNode& node);
std::vector<std::string> mine_description_enum(std::string_view description);
std::vector<std::string> extract_quoted_values(std::string_view text, char quote);
bool name_contains(const SchemaNode& node, std::string_view word);

}  // namespace tarvex
