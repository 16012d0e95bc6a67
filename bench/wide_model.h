// The shape of a 0.6-1 B checkpoint that several benchmarks time: 2048 wide,
// 24 layers, 32 query and 8 key/value heads of 64, a feed-forward of 8192,
// 4 streams, a causal convolution of 3, and a real vocabulary's size.
#pragma once

#include <cstdint>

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

}  // namespace tarvex::bench
