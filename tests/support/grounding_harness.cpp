/*
 * Adapts grounding passes to the pipeline's text-in, text-out form and runs table rows through
 * them. list_pass wraps a pass over the parsed array, and call_pass runs one over each call
 * element. run_grounding_case prepares a row's tools, builds a context pointing at the compiled
 * schemas and hands in local flags. expect_grounding_cases compares calls and flags row by row
 * under each label.
 */
#include "tests/support/grounding_harness.h"

#include <gtest/gtest.h>

#include <utility>

#include "schema/tool_prep.h"

namespace tarvex::test {

namespace {

std::string run_over_array(const std::string& calls, const GroundingContext& context, std::uint8_t* weak,
                           std::uint8_t* strong,
                           const std::function<void(JsonValue&, const GroundingPassEnv&)>& pass) {
  JsonValue array = parse_json_document(calls);
  // A non-array text comes back as given, not rewritten compactly.
  if (array.kind != JsonKind::array) return calls;
  const std::vector<ToolSpec> specs = parse_tool_specs(context.tools_json);
  const std::string compact = grounding_compact_text(context);
  const GroundingPassEnv env{context, specs, context.tool_schemas, compact, grounding_active(context), weak, strong};
  pass(array, env);
  std::string out;
  write_json(out, array);
  return out;
}

}  // namespace

GroundingTextPass list_pass(std::function<void(JsonValue& calls, const GroundingPassEnv& env)> pass) {
  return [pass = std::move(pass)](const std::string& calls, const GroundingContext& context, std::uint8_t* weak,
                                  std::uint8_t* strong) {
    return run_over_array(calls, context, weak, strong, pass);
  };
}

GroundingTextPass call_pass(std::function<void(GroundingCall& call, const GroundingPassEnv& env)> pass) {
  return list_pass([pass = std::move(pass)](JsonValue& calls, const GroundingPassEnv& env) {
    for (JsonValue& element : calls.items) {
      GroundingCall call;
      // Elements that as_grounding_call rejects are skipped without calling the pass.
      if (as_grounding_call(element, call)) pass(call, env);
    }
  });
}

PreparedTools prepare_grounding_tools(const GroundingCase& row) {
  PreparedTools out;
  // With raw_tools the row's text is taken as already normalised; otherwise build_tool_set
  // prepares it.
  out.tools_json = row.raw_tools ? row.tools_json : build_tool_set(row.tools_json).tools_json;
  compile_tool_schemas(out.schemas, std::string_view(out.tools_json));
  return out;
}

GroundingOutcome run_grounding_case(const GroundingCase& row, const GroundingTextPass& pass) {
  const PreparedTools tools = prepare_grounding_tools(row);
  GroundingContext context;
  context.user_text = row.user_text;
  context.context_line = row.context_line;
  context.history = row.history;
  context.tools_json = tools.tools_json;
  // The context holds the address of tools.schemas, so tools must outlive the pass call; both are
  // locals here.
  context.tool_schemas = &tools.schemas;
  context.grounding_enabled = row.grounding_enabled ? 1 : 0;
  // Flags start at zero; the pass may set them through the pointers, and any nonzero value reads
  // as true.
  std::uint8_t weak = 0;
  std::uint8_t strong = 0;
  GroundingOutcome out;
  out.calls = pass(row.calls, context, &weak, &strong);
  out.weak = weak != 0;
  out.strong = strong != 0;
  return out;
}

void expect_grounding_cases(const std::vector<GroundingCase>& rows, const GroundingTextPass& pass) {
  for (const GroundingCase& row : rows) {
    SCOPED_TRACE(row.label);
    const GroundingOutcome got = run_grounding_case(row, pass);
    EXPECT_EQ(got.calls, row.expected) << "user text: " << row.user_text;
    EXPECT_EQ(got.weak, row.weak) << "weak flag";
    EXPECT_EQ(got.strong, row.strong) << "strong flag";
  }
}

}  // namespace tarvex::test
