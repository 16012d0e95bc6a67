// The shape of a 0.6-1 B checkpoint that several benchmarks time: 2048 wide,
// 24 layers, 32 query and 8 key/value heads of 64, a feed-forward of 8192,
// 4 streams, a causal convolution of 3, and a real vocabulary's size; and
// the session a turn leaves on it before decoding.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/conversation.h"
#include "runtime/model.h"
#include "runtime/model_load.h"
#include "tools/zolt/layout.h"
#include "tools/zolt/vocab.h"
#include "tools/zolt/writer.h"

namespace tarvex::bench {

inline constexpr uint32_t kWideVocab = 131072;

inline zolt::Header wide_header(uint32_t vocab_rows = kWideVocab, uint32_t context_length = 1024) {
  zolt::Header h;
  h.vocab_rows = vocab_rows;
  h.d_model = 2048;
  h.n_heads = 32;
  h.n_kv_heads = 8;
  h.head_dim = 64;
  h.v_head_dim = 64;
  h.n_layers = 24;
  h.context_length = context_length;
  h.ffn_size = 8192;
  h.n_streams = 4;
  h.conv_kernel = 3;
  return h;
}

// The wide checkpoint with `bits`-wide matrices (seeded weights, the filled
// vocabulary), loaded on `threads`; null when it does not load.
inline std::unique_ptr<Model> load_wide_model(int32_t bits, uint64_t seed, int32_t threads) {
  zolt::LayoutOptions o;
  o.seed = seed;
  o.bits = bits;
  o.tokenizer_blob = zolt::build_tokenizer_blob(zolt::filled_vocab(kWideVocab));
  const std::vector<uint8_t> bytes = zolt::make_layout(wide_header(), o).build();
  return load_model(bytes.data(), bytes.size(), threads);
}

// Ids spread over the ordinary pieces, so the embedding rows differ.
inline int32_t wide_token_at(int32_t position) {
  constexpr int32_t kFirstPiece = zolt::vocab::first_piece;
  return kFirstPiece +
         static_cast<int32_t>((static_cast<uint32_t>(position) * 7919u) % (kWideVocab - kFirstPiece));
}

// What a turn leaves before decoding: a session begun with `sinks` prefix
// positions as its sinks, the prefix fed and saved, then the turn's ids up
// to position `first`, so that every step attends over real keys.
inline bool begin_wide_session(Model& m, int32_t sinks, int32_t first) {
  std::vector<int32_t> prefix, turn;
  for (int32_t p = 0; p < first; ++p) (p < sinks ? prefix : turn).push_back(wide_token_at(p));
  std::vector<float> logits;
  if (!begin_session(m, static_cast<int32_t>(m.config.context_length), sinks)) return false;
  if (!prefill_tokens(m, prefix, 0, nullptr, 0, logits)) return false;
  save_prefix_snapshot(m);
  return prefill_tokens(m, turn, sinks, nullptr, -1, logits);
}

}  // namespace tarvex::bench
