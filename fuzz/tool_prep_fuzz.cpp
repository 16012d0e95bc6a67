// Any text through tool preparation. Either the input comes back unchanged
// with no maps, or the result is one array with a tool per map, no
// "triggers", distinct names for distinct declared names, and distinct new
// names for distinct declared parameters at each path.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "schema/json.h"
#include "schema/tool_prep.h"

namespace {

const tarvex::JsonMember* first(const tarvex::JsonValue& object, const char* key) {
  for (const tarvex::JsonMember& m : object.members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const tarvex::ToolSet set = tarvex::build_tool_set(input);
  if (set.name_maps.empty()) {
    if (set.tools_json != input && set.tools_json != "[]") std::abort();
    return 0;
  }
  const tarvex::JsonValue tools = tarvex::parse_json_document(set.tools_json);
  if (tools.kind != tarvex::JsonKind::array || tools.items.size() != set.name_maps.size()) std::abort();
  std::map<std::string, std::string> declared_by_name;
  for (size_t i = 0; i < tools.items.size(); ++i) {
    const tarvex::JsonValue& tool = tools.items[i];
    const tarvex::ToolNameMap& map = set.name_maps[i];
    if (tool.kind != tarvex::JsonKind::object || first(tool, "triggers") != nullptr) std::abort();
    const tarvex::JsonMember* name = first(tool, "name");
    if (name == nullptr || name->value.kind != tarvex::JsonKind::string || name->value.text != map.name) std::abort();
    const auto [it, inserted] = declared_by_name.emplace(map.name, map.declared_name);
    if (!inserted && it->second != map.declared_name) std::abort();
    std::set<std::pair<std::vector<std::string>, std::string>> seen_declared;
    std::map<std::pair<std::vector<std::string>, std::string>, std::string> declared_by_new;
    for (const tarvex::RenameEntry& r : map.renames) {
      if (!seen_declared.emplace(r.path, r.declared_name).second) std::abort();
      const auto [at, fresh] = declared_by_new.emplace(std::make_pair(r.path, r.new_name), r.declared_name);
      if (!fresh && at->second != r.declared_name) std::abort();
    }
  }
  return 0;
}
