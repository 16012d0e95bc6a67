// Tiny seeded checkpoints for forward-pass tests: a table of shapes that
// between them cover one, three and four streams; convolution widths 0, 1, 3
// and 4; key/value widths 0, 2, 3 and 4 (and a requested width the head sizes
// cannot take); sliding and global layers; zero, one and two memory slots
// (two on one layer); every weight width, mixed inside one layer; activations
// of one and of several groups of 128.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/model.h"
#include "tools/zolt/layout.h"

namespace tarvex::fixture {

struct ForwardShape {
  std::string name;
  uint32_t d_model = 64;
  uint32_t n_heads = 4;
  uint32_t n_kv_heads = 2;
  uint32_t head_dim = 16;
  uint32_t v_head_dim = 16;
  uint32_t n_layers = 2;
  uint32_t ffn_size = 128;
  uint32_t n_streams = 1;
  uint32_t conv_kernel = 0;
  uint32_t kv_bits = 0;  // as requested in the header
  uint32_t sliding_limit = 0;
  uint64_t global_layer_mask = ~uint64_t{0};
  uint32_t context_length = 256;
  uint32_t window_cap = 0;
  // Memory slots and the layer of each (empty: none). Every slot uses the
  // same hashing words below.
  std::vector<uint32_t> memory_layers;
  uint32_t memory_heads = 2;  // memory_heads x memory_dim = d_model
  uint32_t memory_dim = 32;
  uint32_t memory_orders = 2;
  std::array<uint32_t, 4> memory_ngram = {1, 3, 0, 0};
  uint32_t memory_rows = 16;
  uint32_t memory_taps = 3;
  uint32_t memory_tap_stride = 2;
  uint32_t memory_seed_stride = 0;
  // Weight width of every kind-3 matrix, unless `bits_for` names one per role.
  int32_t bits = 4;
  std::function<int32_t(const std::string& role)> bits_for;
  uint64_t seed = 1;
};

// The shape table. Each sliding window is at least 40 tokens, and the shapes
// whose name ends in "_long" have windows of at least 72, so calls of up to
// 70 tokens never reuse a slot within one call there.
const std::vector<ForwardShape>& forward_shapes();
const ForwardShape& forward_shape(const std::string& name);

zolt::Header forward_header(const ForwardShape& shape);
// The checkpoint bytes: every tensor of the layout with seeded weights and
// the standard test vocabulary.
std::vector<uint8_t> forward_checkpoint(const ForwardShape& shape);
// Loaded with `threads` pool participants; null when loading fails.
std::unique_ptr<Model> load_forward_model(const ForwardShape& shape, int32_t threads = 1);

// `count` seeded ids in 14 .. vocab - 1 (no special or marker ids).
std::vector<int32_t> forward_tokens(uint32_t count, uint64_t seed, uint32_t vocab);

}  // namespace tarvex::fixture
