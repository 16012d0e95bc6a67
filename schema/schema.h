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
struct PatternSet;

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
  // The patterns read together, where one at a time cannot tell whether a
  // string can still go on: several of them, or one beside a minimum
  // length. Set with `unsatisfiable`; null elsewhere.
  std::shared_ptr<const PatternSet> pattern_set;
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
  // Whether the node admits anything is for the grounding text to say: every
  // value holds a grounded value the text must supply (a number, a string
  // under limits, or enough distinct ones for a unique array). Set with
  // `unsatisfiable`, which implies it.
  std::uint8_t grounding_decides = 0;
  // The same two marks for the object and the array the node admits: the
  // grammar applies "properties" to any '{' and "items" to any '[', also
  // when no "type" makes the value one (bits kObjectAdmitsNothing...).
  std::uint8_t container_marks = 0;
};

inline constexpr std::uint8_t kObjectAdmitsNothing = 1;
inline constexpr std::uint8_t kObjectGroundingDecides = 2;
inline constexpr std::uint8_t kArrayAdmitsNothing = 4;
inline constexpr std::uint8_t kArrayGroundingDecides = 8;

struct ToolSchema {
  std::string name;
  std::uint8_t has_parameters = 0;  // arguments are checked against `parameters` only when 1
  SchemaNode parameters;
};

inline constexpr std::uint64_t kSchemaNodeBudget = 8192;
inline constexpr int kSchemaMaxDepth = 32;
inline constexpr int kSchemaMaxRefHops = 33;

// Replaces `tools` by one entry per tool of the compact tools JSON.
// A null text compiles nothing.
void compile_tool_schemas(std::vector<ToolSchema>& tools, const char* tools_json);
void compile_tool_schemas(std::vector<ToolSchema>& tools, std::string_view tools_json);

// What `strtod` reads from `pos` in the C locale, whatever locale the host
// has set (0 when the text there does not start like a number).
double read_schema_number(const std::string& text, std::size_t pos);

}  // namespace tarvex
