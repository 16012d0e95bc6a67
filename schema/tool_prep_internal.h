#pragma once
// The renaming machinery behind build_tool_set, shared by tool_prep.cpp and
// its tests.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "schema/json.h"
#include "schema/tool_prep.h"

namespace tarvex {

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

// Borrows `map`, which must outlive the renamer.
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
