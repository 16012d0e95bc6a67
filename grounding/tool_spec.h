#pragma once
// The grounding passes' view of the declared tools: per parameter whether it
// is declared and required, its description, type, item type, enum options
// and default, read from the normalised tools JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schema/json.h"
#include "schema/schema.h"

namespace tarvex {

struct ParamSpec {
  std::uint8_t found = 0;     // 1 when the tool declares the parameter
  std::uint8_t required = 0;
  std::uint8_t has_enum = 0;  // a non-empty "enum" array, or an enumerated compiled schema
  std::uint8_t has_default = 0;
  std::string default_text;   // as the JsonValue keeps it: "true", "12", decoded string text
  std::string description;
  std::string type;           // ASCII-lowercased
  std::string items_type;     // the "items" object's "type", ASCII-lowercased
  std::vector<std::string> enum_values;  // the string options, in order

  bool operator==(const ParamSpec&) const = default;
};

struct ToolSpecParam {
  std::string name;
  ParamSpec spec;
};

struct ToolSpec {
  std::string name;
  std::string description;
  std::vector<ToolSpecParam> params;  // document order
};

// An unreadable text, or one that is not an array, gives an empty list.
std::vector<ToolSpec> parse_tool_specs(std::string_view tools_json);

// The facts of the parameter named by the member's key. Repeated tool or
// parameter names: the last match wins. With `schemas`, an enumerated
// compiled property also sets has_enum (and supplies the options when the
// declaration listed no string ones); found and required stay as they were.
ParamSpec find_param_spec(const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                          std::string_view tool_name, const JsonMember& member);
ParamSpec find_param_spec(const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                          std::string_view tool_name, std::string_view key);

// "name description" of the first tool of that name, or the name alone.
std::string tool_context_text(const std::vector<ToolSpec>& specs, std::string_view tool_name);

bool is_required_param(const std::vector<ToolSpec>& specs, std::string_view tool_name, const JsonMember& member);

ParamSpec copy_param_spec(const ParamSpec& spec);
void destroy_param_spec(ParamSpec& spec);  // leaves it all zero and empty
void destroy_tool_spec(ToolSpec& spec);

}  // namespace tarvex
