// Fuzzed tools JSON, user text, context line and call list through the whole
// grounding pipeline. The input is split at the first three 0x00 bytes. What
// comes back must be the input unchanged or a compact JSON array that reads,
// and a list the call grammar admits must come back as one it admits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/grounding.h"
#include "schema/call_grammar.h"
#include "schema/json.h"
#include "schema/schema.h"
#include "schema/tool_prep.h"

namespace {

// Whether the grammar, without grounding text, admits `text` as a whole list.
bool admitted(const std::vector<tarvex::ToolSchema>& schemas, const std::string& text) {
  tarvex::CallGrammar g;
  tarvex::reset_call_grammar(g, &schemas, false);
  return tarvex::accept_call_text(g, text) && g.state == 9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t at = input.find('\0', from);
    if (at == std::string_view::npos) break;
    parts.push_back(input.substr(from, at - from));
    from = at + 1;
  }
  parts.push_back(input.substr(from));
  while (parts.size() < 4) parts.insert(parts.begin(), std::string_view());

  tarvex::GroundingContext context;
  context.tools_json = tarvex::build_tool_set(std::string(parts[0])).tools_json;
  std::vector<tarvex::ToolSchema> schemas;
  tarvex::compile_tool_schemas(schemas, context.tools_json);
  context.tool_schemas = &schemas;
  context.user_text = std::string(parts[1]);
  context.context_line = std::string(parts[2]);
  const std::string calls(parts[3]);

  std::uint8_t weak = 0;
  std::uint8_t strong = 0;
  const std::string out = tarvex::ground_arguments(calls, context, &weak, &strong);
  if (strong && !weak) std::abort();
  if (out != calls) {
    const tarvex::JsonValue v = tarvex::parse_json_document(out);
    if (v.kind != tarvex::JsonKind::array) std::abort();
    std::string again;
    tarvex::write_json(again, v);
    if (again != out) std::abort();
    if (admitted(schemas, calls) && !admitted(schemas, out)) std::abort();
  }
  return 0;
}
