#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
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

// The renaming state of one tool: its map plus lookups per path that keep
// renaming from scanning all earlier entries.
struct PathRenames {
  std::map<std::string, size_t> by_declared;  // -> index into renames
  std::map<std::string, size_t> by_new_name;  // -> index into renames
  // snake_case form -> the next "__" number to try; every lower number is
  // already taken at this path.
  std::map<std::string, uint64_t> next_suffix;
};

// Renaming copies and compares the enclosing names for every parameter and
// properties object, so a long name above many parameters costs time and
// memory quadratic in its length. That work is counted in bytes of path
// (plus one per element and per step) over the whole tool list; past a
// budget linear in the input the tool list is not normalised.
inline constexpr uint64_t kRenamePathWorkPerInputByte = 16;
inline constexpr uint64_t kRenamePathWorkFloor = uint64_t{1} << 20;

struct PropertyRenamer {
  ToolNameMap& map;
  std::map<std::vector<std::string>, PathRenames> paths;
  uint64_t path_work = 0;  // carried from tool to tool by the caller
  uint64_t path_budget = UINT64_MAX;
  bool over_budget = false;
};

// (declared name, normalised name) pairs of one schema object.
using RenamePairs = std::vector<std::pair<std::string, std::string>>;

void normalize_schema(JsonValue& schema, PropertyRenamer& renamer, const std::vector<std::string>& path,
                      bool top_level);
void rename_properties(JsonValue& properties, PropertyRenamer& renamer, const std::vector<std::string>& path,
                       RenamePairs& pairs, bool skip_keywords);
// The normalised name of `declared` at `path`; records a RenameEntry when the
// pair is new. With `keywords_taken` (the flat parameters form) a schema
// keyword counts as a taken name.
std::string map_property_name(PropertyRenamer& renamer, const std::vector<std::string>& path,
                              const std::string& declared, bool keywords_taken = false);
bool property_name_conflicts(const PropertyRenamer& renamer, const std::vector<std::string>& path,
                             const std::string& declared, const std::string& candidate);

}  // namespace tarvex
