#include "tests/support/fixture_forward.h"

#include <stdexcept>

#include "runtime/model_load.h"
#include "tools/zolt/vocab.h"

namespace tarvex::fixture {
namespace {

// Widths per role inside one layer: the four q/k/v/gate projections take
// three plane layouts, the output projection and the logits two more.
int32_t mixed_bits(const std::string& role) {
  auto ends = [&](const char* s) {
    const std::string tail(s);
    return role.size() >= tail.size() && role.compare(role.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (ends(".wq")) return 4;
  if (ends(".wk")) return 2;
  if (ends(".wv")) return 5;
  if (ends(".w_gate")) return 3;
  if (ends(".wo")) return 1;
  if (ends(".proj_a")) return 2;
  if (ends(".proj_b")) return 0;
  if (ends(".table")) return 3;
  if (role == "token_embedding") return 5;
  return 4;
}

std::vector<ForwardShape> build_shapes() {
  std::vector<ForwardShape> shapes;
  {
    ForwardShape s;
    s.name = "plain";
    s.seed = 11;
    shapes.push_back(s);
  }
  {
    // Three streams, a one-tap convolution, 2-bit cache, one memory slot.
    ForwardShape s;
    s.name = "streams3_conv1_kv2_mem1";
    s.n_streams = 3;
    s.conv_kernel = 1;
    s.kv_bits = 2;
    s.memory_layers = {0};
    s.bits = 2;
    s.seed = 12;
    shapes.push_back(s);
  }
  {
    // Four streams, three taps, 3-bit cache, a sliding layer 0 beside a
    // global layer 1, two memory slots on layer 1.
    ForwardShape s;
    s.name = "streams4_conv3_kv3_sliding_mem2";
    s.n_streams = 4;
    s.conv_kernel = 3;
    s.kv_bits = 3;
    s.sliding_limit = 40;
    s.global_layer_mask = 0b10;
    s.memory_layers = {1, 1};
    s.bits = 3;
    s.seed = 13;
    shapes.push_back(s);
  }
  {
    // Four taps, 4-bit cache, three layers of which the middle one slides,
    // slots on two layers, every weight width with mixed widths in a layer.
    ForwardShape s;
    s.name = "streams4_conv4_kv4_mixed_long";
    s.n_streams = 4;
    s.n_layers = 3;
    s.conv_kernel = 4;
    s.kv_bits = 4;
    s.head_dim = 32;
    s.v_head_dim = 16;
    s.n_heads = 4;
    s.n_kv_heads = 1;
    s.sliding_limit = 72;
    s.global_layer_mask = 0b101;
    s.memory_layers = {0, 2};
    s.memory_orders = 1;
    s.memory_ngram = {2, 0, 0, 0};
    s.memory_seed_stride = 5;
    s.bits_for = mixed_bits;
    s.seed = 14;
    shapes.push_back(s);
  }
  {
    // 64-wide heads with an even group: the int8 cache's head-pair path.
    ForwardShape s;
    s.name = "pair_heads_conv3_long";
    s.d_model = 128;
    s.ffn_size = 256;
    s.head_dim = 64;
    s.v_head_dim = 64;
    s.n_heads = 4;
    s.n_kv_heads = 2;
    s.n_streams = 3;
    s.conv_kernel = 3;
    s.memory_layers = {1};
    s.memory_heads = 4;
    s.memory_dim = 32;
    s.seed = 15;
    shapes.push_back(s);
  }
  {
    // Two groups of 128 with padding (160 wide); value heads of 48 are no
    // power of two, so the requested 4-bit cache falls back to int8; a
    // sliding window capped below the sliding limit.
    ForwardShape s;
    s.name = "wide160_kv4_requested";
    s.d_model = 160;
    s.ffn_size = 256;
    s.head_dim = 32;
    s.v_head_dim = 48;
    s.n_heads = 6;
    s.n_kv_heads = 3;
    s.n_streams = 1;
    s.conv_kernel = 3;
    s.kv_bits = 4;
    s.sliding_limit = 64;
    s.window_cap = 48;
    s.global_layer_mask = 0b01;
    s.memory_layers = {1, 1};
    s.memory_heads = 5;
    s.memory_dim = 32;
    s.memory_orders = 1;
    s.memory_ngram = {3, 0, 0, 0};
    s.bits = 4;
    s.seed = 16;
    shapes.push_back(s);
  }
  return shapes;
}

}  // namespace

const std::vector<ForwardShape>& forward_shapes() {
  static const std::vector<ForwardShape> shapes = build_shapes();
  return shapes;
}

const ForwardShape& forward_shape(const std::string& name) {
  for (const ForwardShape& s : forward_shapes())
    if (s.name == name) return s;
  throw std::invalid_argument("no forward shape " + name);
}

zolt::Header forward_header(const ForwardShape& s) {
  zolt::Header h;
  h.vocab_rows = zolt::standard_vocab_count();
  h.d_model = s.d_model;
  h.n_heads = s.n_heads;
  h.n_kv_heads = s.n_kv_heads;
  h.n_layers = s.n_layers;
  h.head_dim = s.head_dim;
  h.v_head_dim = s.v_head_dim;
  h.context_length = s.context_length;
  h.ffn_size = s.ffn_size;
  h.n_streams = s.n_streams;
  h.conv_kernel = s.conv_kernel;
  h.kv_bits = s.kv_bits;
  h.sliding_limit = s.sliding_limit;
  h.global_layer_mask = s.global_layer_mask;
  h.window_cap = s.window_cap;
  h.memory_slots = static_cast<uint32_t>(s.memory_layers.size());
  if (h.memory_slots > 0) {
    h.memory_rows = s.memory_rows;
    h.memory_dim = s.memory_dim;
    h.memory_heads = s.memory_heads;
    h.memory_taps = s.memory_taps;
    h.memory_tap_stride = s.memory_tap_stride;
    h.memory_seed_stride = s.memory_seed_stride;
    h.memory_orders = s.memory_orders;
    h.memory_ngram = s.memory_ngram;
    for (size_t i = 0; i < s.memory_layers.size(); ++i) h.memory_layers[i] = s.memory_layers[i];
  }
  return h;
}

std::vector<uint8_t> forward_checkpoint(const ForwardShape& s) {
  zolt::LayoutOptions o;
  o.seed = s.seed;
  o.bits = s.bits;
  o.bits_for = s.bits_for;
  o.tokenizer_blob = zolt::standard_tokenizer_blob();
  return zolt::make_layout(forward_header(s), o).build();
}

std::unique_ptr<Model> load_forward_model(const ForwardShape& s, int32_t threads) {
  const std::vector<uint8_t> bytes = forward_checkpoint(s);
  return load_model(bytes.data(), bytes.size(), threads);
}

std::vector<int32_t> forward_tokens(uint32_t count, uint64_t seed, uint32_t vocab) {
  zolt::Rng rng(seed);
  std::vector<int32_t> ids(count);
  const uint32_t first = static_cast<uint32_t>(zolt::vocab::first_byte);
  for (int32_t& id : ids) id = static_cast<int32_t>(first + rng.below(vocab - first));
  return ids;
}

}  // namespace tarvex::fixture
