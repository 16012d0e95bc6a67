#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schema/json.h"

namespace tarvex {

// Turns the host's tool declarations into the form the model is shown:
// unique snake_case tool names, snake_case parameter names unique per
// properties object, canonical type names, no "function" wrapper and no
// "triggers"; plus the way back to the declared names.

struct RenameEntry {
  std::vector<std::string> path;  // normalised names of the enclosing properties, outermost first
  std::string new_name;
  std::string declared_name;
};

struct ToolNameMap {
  std::string name;           // unique sanitised name, as in tools_json
  std::string declared_name;  // "name" as declared
  // One entry per distinct (path, declared name) met, in the order met.
  std::vector<RenameEntry> renames;
};

struct ToolSet {
  std::string tools_json;  // normalised array, or the input when it cannot be normalised
  std::vector<ToolNameMap> name_maps;  // one per tool; empty when not normalised
};

// Sorted; compared exactly and case-sensitively.
extern const std::array<std::string_view, 42> schema_keywords;

bool is_schema_keyword(std::string_view key);
bool is_subschema_keyword(std::string_view key);

ToolSet build_tool_set(const std::string& tools_json);

std::string to_snake_case(const std::string& name);
std::string normalize_type_name(const std::string& type_name);

// Moves every member keyed "triggers" to the end, the others keeping their
// order, and returns the new end; the caller erases the tail.
std::vector<JsonMember>::iterator remove_trigger_members(std::vector<JsonMember>& members);

}  // namespace tarvex
