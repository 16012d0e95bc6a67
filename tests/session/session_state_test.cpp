/*
 * Checks that a default-constructed session state and the session of a freshly loaded model start
 * from the same empty load state. It also checks that resetting the process-wide values drops the
 * current model and returns every global the test touches to its initial value. A tiny checkpoint
 * built in memory feeds load_model in both tests.
 */
#include "session/session_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "runtime/activation.h"
#include "runtime/model.h"
#include "runtime/model_load.h"
#include "session/process_state.h"
#include "tests/session/tiny_checkpoint.h"

namespace tarvex {
namespace {

// A 64-position context is enough here, and no extra heads are laid out.
std::vector<uint8_t> tiny_checkpoint() { return test::tiny_session_checkpoint({}, 64); }

// Both tests hold their states to this one list, so a default-constructed state and a loaded
// session must agree field by field.
void expect_load_state(const SessionState& s) {
  EXPECT_EQ(s.first_user_turn_pending, 1);
  EXPECT_EQ(s.grounding_enabled, 1);
  EXPECT_EQ(s.initialised, 0);
  EXPECT_EQ(s.prefix_token_count, 0);
  EXPECT_EQ(s.n_past, 0);
  EXPECT_EQ(s.retrieval_mode, 0);
  EXPECT_EQ(s.splice_count, 0);
  EXPECT_EQ(s.tools_block_tokens, 0);
  EXPECT_TRUE(s.prefix_text.empty() && s.prefix_ids.empty() && s.history_ids.empty() && s.tool_schemas.empty());
  EXPECT_TRUE(s.history_text.empty() && s.initial_context.empty() && s.last_user_text.empty() &&
              s.context_line.empty());
  EXPECT_TRUE(s.tool_texts.empty() && s.tool_rows.empty() && s.chosen_tools.empty() && s.tool_name_maps.empty() &&
              s.tools_json.empty() && s.triggers.empty());
}

TEST(SessionState, ALoadedModelStartsFromTheLoadState) {
  expect_load_state(SessionState{});
  const std::vector<uint8_t> bytes = tiny_checkpoint();
  const std::unique_ptr<Model> m = load_model(bytes.data(), bytes.size(), 1);
  ASSERT_NE(m, nullptr);
  expect_load_state(m->session);
  EXPECT_EQ(m->session.checkpoint_bytes, bytes);
  // There is one bucket for each possible first byte, and the ids 4 through 13 must all sit in the
  // bucket for '<'.
  ASSERT_EQ(m->session.first_byte_buckets.size(), 256u);
  const std::vector<int32_t>& angle = m->session.first_byte_buckets['<'];
  for (int32_t marker = 4; marker <= 13; ++marker)
    EXPECT_NE(std::find(angle.begin(), angle.end(), marker), angle.end()) << marker;
}

TEST(ProcessValues, ResetReturnsToTheStateAtLibraryLoad) {
  const std::vector<uint8_t> bytes = tiny_checkpoint();
  replace_current_model(load_model(bytes.data(), bytes.size(), 1));
  ASSERT_NE(current_model, nullptr);
  // Replacing destroys the previous model (the leak checker would see it otherwise).
  replace_current_model(load_model(bytes.data(), bytes.size(), 1));
  ASSERT_NE(current_model, nullptr);
  // Each global is moved off its initial value first, so the reset below is seen to act on every
  // one of them.
  last_error_text = "failed to load .zolt model";
  tool_result_pending = 1;
  tool_index.rows = {{0.6f, 0.8f}};
  tool_index.dim = 2;
  tool_index.input_hash = 99;
  tool_index.cache_path = "/tmp/x";
  set_cpu_has_dotprod_override(0);

  reset_process_values();
  EXPECT_EQ(current_model, nullptr);
  EXPECT_TRUE(last_error_text.empty());
  EXPECT_EQ(tool_result_pending, 0);
  EXPECT_TRUE(tool_index.rows.empty());
  EXPECT_EQ(tool_index.dim, 0u);
  EXPECT_EQ(tool_index.input_hash, 0u);
  EXPECT_TRUE(tool_index.cache_path.empty());
  // The CPU flag returns to what the probe reports, not to the override of 0 set above.
  EXPECT_EQ(cpu_has_dotprod, probe_cpu_dotprod());
  reset_process_values();  // harmless without a model
  EXPECT_EQ(current_model, nullptr);
}

}  // namespace
}  // namespace tarvex
