// The demo checkpoint: the standard vocabulary, all three heads (embedding,
// verifier, call gate) and seeded random weights. Not a trained model: it
// lets the example host and the interface benchmark run without outside
// files.
//
// One tilt of the random weights: every token embedding (the output matrix
// too, which is the same) shares one direction, and the end-of-reasoning
// marker has more of it, so the hidden state leans towards closing the
// reasoning at once. An untrained model would otherwise babble until the
// budget forces the reasoning closed, leaving too few tokens to finish a
// call.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "tools/zolt/layout.h"
#include "tools/zolt/vocab.h"
#include "tools/zolt/writer.h"

namespace tarvex::demo {

inline constexpr uint64_t kDefaultSeed = 2026;
inline constexpr uint32_t kEmbeddingDim = 32;
inline constexpr int32_t kReasoningEnd = 7;
inline constexpr float kSharedWeight = 1.0f;       // the shared direction in each row
inline constexpr float kReasoningEndExtra = 4.0f;  // more of it in the end-of-reasoning row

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
  Writer w = make_layout(h, o);

  const uint32_t rows = h.vocab_rows, d = h.d_model;
  Rng rng(seed * 0x9E3779B97F4A7C15ull + 1);
  std::vector<float> shared(d);
  double sum = 0;
  for (float& x : shared) {
    x = rng.uniform();
    sum += double{x} * x;
  }
  const float unit = static_cast<float>(1.0 / std::sqrt(sum / d));  // root mean square 1
  for (float& x : shared) x *= unit;
  std::vector<float> rows_f(uint64_t{rows} * d);
  for (uint32_t r = 0; r < rows; ++r) {
    const float lean = kSharedWeight + (static_cast<int32_t>(r) == kReasoningEnd ? kReasoningEndExtra : 0.0f);
    for (uint32_t c = 0; c < d; ++c) rows_f[uint64_t{r} * d + c] = rng.uniform() * 1.7320508f + lean * shared[c];
  }
  Writer one;
  add_quant(one, "token_embedding", quantize_from_float(rows_f, rows, d, 4, w.codebook));
  w.entries[find_role(w, "token_embedding")] = std::move(one.entries[0]);
  return w.build();
}

}  // namespace tarvex::demo
