// Table-driven tests of grounding passes: a row is a user text, the tools as
// a host declares them and a call list; it expects a call list and the two
// suppress flags back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "grounding/grounding_context.h"
#include "grounding/tool_spec.h"
#include "schema/json.h"
#include "schema/schema.h"

namespace tarvex::test {

struct GroundingCase {
  std::string label{};
  std::string user_text{};
  std::string tools_json{};  // declared tools; prepared as a session prepares them
  std::string calls{};       // the call list handed in
  std::string expected{};    // the call list expected back (compact)
  bool weak = false;       // expected suppress flags
  bool strong = false;
  std::string context_line{};
  std::string history{};
  bool grounding_enabled = true;
  bool raw_tools = false;  // use tools_json as the normalised text, unprepared
};

// What one pass gets to see, all built once per run as the pipeline does.
struct GroundingPassEnv {
  const GroundingContext& context;
  const std::vector<ToolSpec>& tool_specs;
  const std::vector<ToolSchema>* tool_schemas;
  const std::string& compact_text;
  bool active;
  std::uint8_t* weak;
  std::uint8_t* strong;
};

// The pipeline's own shape: call list text in, call list text out.
using GroundingTextPass = std::function<std::string(const std::string& calls, const GroundingContext& context,
                                                    std::uint8_t* weak, std::uint8_t* strong)>;

// Runs `pass` over the parsed array; a text that is not an array comes back
// unchanged. The result is written compactly.
GroundingTextPass list_pass(std::function<void(JsonValue& calls, const GroundingPassEnv& env)> pass);
// Runs `pass` over each element that is a call, in order.
GroundingTextPass call_pass(std::function<void(GroundingCall& call, const GroundingPassEnv& env)> pass);

struct GroundingOutcome {
  std::string calls;
  bool weak = false;
  bool strong = false;
};

// The normalised tools text and compiled schemas of a row's tools.
struct PreparedTools {
  std::string tools_json;
  std::vector<ToolSchema> schemas;
};
PreparedTools prepare_grounding_tools(const GroundingCase& row);

GroundingOutcome run_grounding_case(const GroundingCase& row, const GroundingTextPass& pass);

// Runs every row; each mismatch is reported with the row's label.
void expect_grounding_cases(const std::vector<GroundingCase>& rows, const GroundingTextPass& pass);

}  // namespace tarvex::test
