// The demo checkpoint: the standard vocabulary, all three heads (embedding,
// verifier, call gate) and seeded random weights. Not a trained model: it
// lets the example host and the interface benchmark run without outside
// files.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/zolt/layout.h"
#include "tools/zolt/vocab.h"
#include "tools/zolt/writer.h"

namespace tarvex::demo {

inline constexpr uint64_t kDefaultSeed = 2026;
inline constexpr uint32_t kEmbeddingDim = 32;

inline std::vector<uint8_t> demo_checkpoint(uint64_t seed = kDefaultSeed) {
  using namespace tarvex::zolt;
  Header h;
  h.vocab_rows = standard_vocab_count();
  h.d_model = 64;
  h.n_heads = 4;
  h.n_kv_heads = 2;
  h.n_layers = 2;
  h.head_dim = 16;
  h.v_head_dim = 16;
  h.ffn_size = 128;
  h.context_length = 1024;
  LayoutOptions o;
  o.seed = seed;
  o.heads = {HeadSpec{1, 2, 4, kEmbeddingDim}, HeadSpec{2}, HeadSpec{3}};
  o.tokenizer_blob = standard_tokenizer_blob();
  return make_layout(h, o).build();
}

}  // namespace tarvex::demo
