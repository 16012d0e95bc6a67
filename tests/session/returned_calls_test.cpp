// The calls a turn returns after grounding, and the validation notes on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/model.h"
#include "session/process_state.h"
#include "session/turn_driver.h"
#include "tests/support/scripted_engine.h"
#include "tests/support/scripted_session.h"

namespace tarvex {
namespace {

// Runs one scripted turn that decodes `calls` for `user`; returns the result JSON.
std::string turn(std::string_view tools, std::string_view user, std::string_view calls) {
  std::unique_ptr<Model> m = test::load_turn_model();
  test::prepare_turn_session(*m, tools, user);
  test::ScriptedEngine e;
  e.vocab = static_cast<int32_t>(m->config.vocab_rows);
  std::vector<int32_t> prompt = test::ids_of(*m, "hi");
  tool_result_pending = 0;
  // Forced reasoning start, its end, the forced line feed and list start, then the calls.
  std::vector<int32_t> plan = {0, 7, 0, 0};
  for (int32_t id : test::ids_of(*m, calls)) plan.push_back(id);
  plan.push_back(11);
  e.logits_for = test::follow_plan(e.vocab, static_cast<size_t>(m->session.n_past) + prompt.size(), plan);
  std::vector<char> out(4096, '\0');
  const TurnEngine table = e.table();
  generate_turn(*m, prompt, 200, 0, out.data(), static_cast<int32_t>(out.size()), table);
  return std::string(out.data());
}

bool has(const std::string& json, std::string_view part) { return json.find(part) != std::string::npos; }

// The notes judge the value returned: the decoded one where a conversion
// broke the schema and was undone, the converted one where it fit.
TEST(ReturnedCalls, ValidationJudgesTheValuesReturned) {
  const std::string undone = turn(
      R"([{"name":"set_thermostat","description":"","parameters":{"type":"object","properties":{)"
      R"("temperature":{"type":"integer","minimum":16,"maximum":30,"description":"in celsius"}},)"
      R"("required":["temperature"]}}])",
      "set the thermostat to 22 f", R"([{"name":"set_thermostat","arguments":{"temperature":22}}])");
  EXPECT_TRUE(has(undone, R"("function_calls":[{"name":"set_thermostat","arguments":{"temperature":22}}])"))
      << undone;
  EXPECT_TRUE(has(undone, R"("validation":{"ungrounded":[],"negation":false})")) << undone;

  const std::string kept = turn(
      R"([{"name":"set_heater","description":"","parameters":{"type":"object","properties":{)"
      R"("temperature":{"type":"integer","minimum":0,"maximum":100,"description":"in celsius"}},)"
      R"("required":["temperature"]}}])",
      "set the heater to 72 f", R"([{"name":"set_heater","arguments":{"temperature":72}}])");
  EXPECT_TRUE(has(kept, R"("function_calls":[{"name":"set_heater","arguments":{"temperature":22}}])")) << kept;
  EXPECT_TRUE(has(kept, R"("validation":{"ungrounded":["set_heater.temperature"],"negation":false})")) << kept;
}

}  // namespace
}  // namespace tarvex
