/*
 * Builds seeded checkpoints that carry extra heads. all_heads lists one spec per head type 1 to 3,
 * and load_head_model lays out a forward shape's header and weights with those heads and loads the
 * bytes.
 */
#include "tests/support/heads_fixture.h"

#include "runtime/model_load.h"
#include "tools/zolt/vocab.h"

namespace tarvex::fixture {

std::vector<zolt::HeadSpec> all_heads(bool quantised) {
  std::vector<zolt::HeadSpec> heads;
  for (int32_t type : {1, 2, 3}) {
    zolt::HeadSpec s;
    s.type = type;
    // Every head gets pool width 2 and hidden size 3, so the specs differ only in type.
    s.pool_width = 2;
    s.hidden = 3;
    s.quantised = quantised;
    heads.push_back(s);
  }
  return heads;
}

std::unique_ptr<Model> load_head_model(const ForwardShape& shape, const std::vector<zolt::HeadSpec>& heads,
                                       int32_t threads) {
  zolt::LayoutOptions o;
  o.seed = shape.seed;
  o.bits = shape.bits;
  o.bits_for = shape.bits_for;
  o.heads = heads;
  o.tokenizer_blob = zolt::standard_tokenizer_blob();
  const std::vector<uint8_t> bytes = zolt::make_layout(forward_header(shape), o).build();
  return load_model(bytes.data(), bytes.size(), threads);
}

}  // namespace tarvex::fixture
