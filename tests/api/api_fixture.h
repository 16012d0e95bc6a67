// Generated checkpoints and a clean process state for the interface tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/thread_pool.h"
#include "session/c_api.h"
#include "session/preparation.h"
#include "session/process_state.h"
#include "session/retrieval.h"
#include "tarvex.h"
#include "tools/zolt/layout.h"
#include "tools/zolt/vocab.h"
#include "tools/zolt/writer.h"

namespace tarvex::test {

// Context length of every default checkpoint; the tests clamp token budgets against it and build
// tool lists too long for it from multiples of it.
inline constexpr uint32_t kApiContext = 256;
inline constexpr uint32_t kApiDModel = 64;

// One layer, the standard vocabulary, the given heads.
inline std::vector<uint8_t> api_checkpoint(std::vector<zolt::HeadSpec> heads = {}, uint32_t context = kApiContext,
                                           uint32_t conv_kernel = 0) {
  // Only the head list, context length and convolution kernel vary between callers; every other
  // header value and the seed stay fixed for all tests.
  zolt::Header h;
  h.vocab_rows = zolt::standard_vocab_count();
  h.d_model = kApiDModel;
  h.n_heads = 2;
  h.n_kv_heads = 1;
  h.n_layers = 1;
  h.head_dim = 16;
  h.v_head_dim = 16;
  h.ffn_size = 64;
  h.context_length = context;
  // Zero is the default; a test that needs carried convolution state passes 3 and then expects a
  // non-empty convolution tail after init.
  h.conv_kernel = conv_kernel;
  zolt::LayoutOptions o;
  o.seed = 7;
  o.heads = std::move(heads);
  o.tokenizer_blob = zolt::standard_tokenizer_blob();
  return zolt::make_layout(h, o).build();
}

// The variant that tests use when they need attention hooks (two get attached) and an embedding
// readout.
inline std::vector<uint8_t> api_checkpoint_all_heads() {
  return api_checkpoint({zolt::HeadSpec{1, 2, 4, 24}, zolt::HeadSpec{2}, zolt::HeadSpec{3}});
}

// One tool with one required string parameter; it is the default tools argument of load_and_init.
inline const char* kOneTool =
    R"([{"type":"function","function":{"name":"set_lights","parameters":{"type":"object",)"
    R"("properties":{"room":{"type":"string"}},"required":["room"]}}}])";

// Every test starts and ends as a freshly loaded library would.
class ApiTest : public ::testing::Test {
 protected:
  // Clearing process values first keeps a flag such as tool_result_pending, set by an earlier
  // test, from leaking into this one.
  void SetUp() override {
    reset_process_values();
    set_thread_count_override(2);
  }
  // Passing null removes the overrides that tests install, so the next test sees the library's own
  // turn runner, embedding function and prefix engine.
  void TearDown() override {
    set_turn_runner(nullptr);
    set_embedding_function(nullptr);
    set_prefix_engine(nullptr);
    reset_process_values();
    set_thread_count_override(0);
  }

  // A fatal assertion in a helper returns only from the helper, so callers that must stop check
  // HasFatalFailure or rely on later expectations failing.
  static void load(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(tarvex_load(bytes.data(), bytes.size()), 0) << tarvex_last_error();
  }
  // A successful init returns a positive count, which the tests compare with the size of the
  // model's cache ids.
  static void load_and_init(const std::vector<uint8_t>& bytes, const char* tools = kOneTool) {
    load(bytes);
    ASSERT_GT(tarvex_init(nullptr, tools, nullptr), 0) << tarvex_last_error();
  }
};

}  // namespace tarvex::test
