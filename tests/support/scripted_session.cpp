/*
 * Builds a small model from a generated checkpoint and fills its session by hand, so turn tests
 * can start from a known state.
 */
#include "tests/support/scripted_session.h"

#include <gtest/gtest.h>

#include "runtime/model_load.h"
#include "runtime/tokenizer.h"
#include "schema/schema.h"
#include "tests/session/tiny_checkpoint.h"
#include "tools/zolt/writer.h"

namespace tarvex::test {

std::unique_ptr<Model> load_turn_model(const TurnModelOptions& options) {
  std::vector<zolt::HeadSpec> heads;
  // Heads are added verifier first, then gate, when both are asked for.
  if (options.verifier) heads.push_back(zolt::HeadSpec{2});
  if (options.gate) heads.push_back(zolt::HeadSpec{3});
  const std::vector<uint8_t> bytes = tiny_session_checkpoint(std::move(heads), options.context_length);
  std::unique_ptr<Model> m = load_model(bytes.data(), bytes.size(), 1);
  // EXPECT_NE records a test failure but still returns, so a caller can receive a null model.
  EXPECT_NE(m, nullptr);
  return m;
}

void prepare_turn_session(Model& m, std::string_view tools_json, std::string_view user_text) {
  SessionState& s = m.session;
  s.tools_json = std::string(tools_json);
  s.tool_schemas.clear();
  if (!tools_json.empty()) compile_tool_schemas(s.tool_schemas, tools_json);
  s.last_user_text = std::string(user_text);
  // The history is a newline followed by the user's text, e.g. "\nhi" for "hi".
  std::string history(1, '\n');
  history.append(user_text);
  s.history_text = std::move(history);
  build_first_byte_buckets(m.tokenizer, s.first_byte_buckets);
}

std::vector<int32_t> ids_of(const Model& m, std::string_view text) { return tokenizer_encode(m.tokenizer, text, false); }

}  // namespace tarvex::test
