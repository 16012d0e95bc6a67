// Generated checkpoints for the runtime-backed engine tests: the standard test
// vocabulary, a short convolution (so the carried state matters) and any of
// the three heads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/model.h"
#include "runtime/model_load.h"
#include "tools/zolt/layout.h"
#include "tools/zolt/vocab.h"
#include "tools/zolt/writer.h"

namespace tarvex::test {

inline constexpr int32_t kEmbeddingHead = 1;
inline constexpr int32_t kVerifierHead = 2;
inline constexpr int32_t kGateHead = 3;

struct EngineModelOptions {
  std::vector<int32_t> heads;  // head types, in order
  uint32_t context_length = 512;
  uint32_t d_model = 64;
  uint32_t n_layers = 2;
  uint32_t ffn_size = 64;
  uint32_t conv_kernel = 3;
  uint32_t window_cap = 0;
  uint64_t seed = 1;
};

inline std::vector<uint8_t> engine_checkpoint(const EngineModelOptions& o) {
  zolt::Header h;
  h.vocab_rows = zolt::standard_vocab_count();
  h.d_model = o.d_model;
  h.n_heads = 2;
  h.n_kv_heads = 1;
  h.n_layers = o.n_layers;
  h.head_dim = 16;
  h.v_head_dim = 16;
  h.ffn_size = o.ffn_size;
  h.context_length = o.context_length;
  h.conv_kernel = o.conv_kernel;
  h.window_cap = o.window_cap;
  zolt::LayoutOptions lo;
  lo.seed = o.seed;
  lo.tokenizer_blob = zolt::standard_tokenizer_blob();
  for (const int32_t type : o.heads) lo.heads.push_back(zolt::HeadSpec{type});
  return zolt::make_layout(h, lo).build();
}

inline std::unique_ptr<Model> load_engine_model(const std::vector<uint8_t>& bytes, int32_t threads = 1) {
  return load_model(bytes.data(), bytes.size(), threads);
}

}  // namespace tarvex::test
