// A one-layer checkpoint with the standard test vocabulary, for session tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tools/zolt/layout.h"
#include "tools/zolt/vocab.h"
#include "tools/zolt/writer.h"

namespace tarvex::test {

// Builds the bytes of a one-layer model with two query heads sharing one key-value head, each 16
// wide over a 64-wide model. Callers choose extra heads and the context length, which bounds how
// many positions a session can hold.
inline std::vector<uint8_t> tiny_session_checkpoint(std::vector<zolt::HeadSpec> heads = {},
                                                    uint32_t context_length = 256) {
  zolt::Header h;
  h.vocab_rows = zolt::standard_vocab_count();
  h.d_model = 64;
  h.n_heads = 2;
  h.n_kv_heads = 1;
  h.n_layers = 1;
  h.head_dim = 16;
  h.v_head_dim = 16;
  h.ffn_size = 64;
  h.context_length = context_length;
  zolt::LayoutOptions o;
  o.tokenizer_blob = zolt::standard_tokenizer_blob();
  o.heads = std::move(heads);
  return zolt::make_layout(h, o).build();
}

}  // namespace tarvex::test
