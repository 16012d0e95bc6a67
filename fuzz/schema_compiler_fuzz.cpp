// Any text through the schema compiler, both as a sized text and as a
// zero-terminated one; the compiled trees must keep their invariants.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "schema/pattern.h"
#include "schema/schema.h"

namespace {

using tarvex::SchemaNode;
using tarvex::SchemaType;

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint64_t check_node(const SchemaNode& node, int depth) {
  check(depth < 200);
  check(node.min_length >= -1 && node.max_length >= -1 && node.min_items >= -1 && node.max_items >= -1);
  check(static_cast<std::int32_t>(node.type) >= 0 && static_cast<std::int32_t>(node.type) <= 8);
  const bool has_values = !node.enum_strings.empty() || !node.enum_numbers.empty() || node.allow_true ||
                          node.allow_false || node.allow_null;
  // An enum that its bounds emptied admits nothing, and is marked so.
  if (node.type == SchemaType::enumerated) check(has_values || node.unsatisfiable);
  for (const auto& p : node.patterns) check(p != nullptr && p->valid);
  std::unordered_set<std::string> names;
  std::uint64_t count = 1;
  for (const SchemaNode& p : node.properties) {
    check(names.insert(p.name).second);
    count += check_node(p, depth + 1);
  }
  for (const SchemaNode& i : node.items) count += check_node(i, depth + 1);
  for (const SchemaNode& a : node.alternatives) {
    check(a.alternatives.empty());  // flattened
    count += check_node(a, depth + 1);
  }
  return count;
}

void run(std::vector<tarvex::ToolSchema>& tools) {
  std::uint64_t nodes = 0;
  for (const auto& tool : tools) {
    check(!tool.name.empty());
    check(tool.has_parameters == (!tool.parameters.properties.empty() || tool.parameters.has_properties_object));
    nodes += check_node(tool.parameters, 0);
  }
  // Budgeted nodes plus at most seven type alternatives for each.
  check(nodes <= 8 * (tarvex::kSchemaNodeBudget + 1) + tools.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<tarvex::ToolSchema> tools;
  tarvex::compile_tool_schemas(tools, std::string_view(reinterpret_cast<const char*>(data), size));
  run(tools);
  const std::string terminated(reinterpret_cast<const char*>(data), size);
  tarvex::compile_tool_schemas(tools, terminated.c_str());
  run(tools);
  return 0;
}
