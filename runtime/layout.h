// The fixed tensor order of a loadable model, the choice of active layers,
// the attention windows under the key/value memory budget, and the integer
// index tables of the feed-forward transform.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/checkpoint.h"

namespace tarvex {

// Bytes of key/value cache (and n-gram memory ring) the windows are planned for.
inline constexpr uint64_t KV_BUDGET_BYTES = 0xB80000;

// Table positions of the fixed layout.
uint64_t layout_tensors_per_layer(const ModelConfig& c);  // T: 27 with convolution, else 24
uint64_t layout_layer_base(const ModelConfig& c, uint32_t layer);  // index of the layer's first tensor
uint64_t layout_stream_base(const ModelConfig& c);  // Y = T x n_layers
uint64_t layout_final_norm_index(const ModelConfig& c);  // Y + 12 + 4 x memory_slots

// Factor shape of the feed-forward transform: u = 2^floor(log2(H)/2), t = H / u.
void ffn_factor_shape(uint32_t ffn_size, uint32_t& rows, uint32_t& cols);

// True when `table` holds every entry the configuration calls for, in order,
// with the fixed kinds, ndim and dimensions; further entries after the final
// norm are allowed. Also refuses configurations whose counts do not fit the
// signed 32-bit fields they flow into, and a memory whose heads x dim is not
// d_model.
bool validate_tensor_layout(const ModelConfig& c, const std::vector<TensorDesc>& table);

// Fills `active_layers` (ascending) with `count` layers spread over n_layers by
// repeated bisection; count <= 0 means all. False for n_layers outside 1..64
// and for a count other than n_layers that is <= 1 or > n_layers.
bool select_layers(uint32_t n_layers, int32_t count, std::vector<int32_t>& active_layers);

struct ContextBudget {
  int32_t window_length = 0;   // window of the global layers
  int32_t sliding_window = 0;  // window of the sliding layers; 0 when all use window_length
  int32_t max_window = 0;
  int32_t memory_window = 0;  // positions the n-gram memory ring keeps
};

// Windows under KV_BUDGET_BYTES; `kv_bits` is the effective key/value code
// width (0 = int8 cache).
ContextBudget plan_context_budget(const ModelConfig& c, int32_t kv_bits);

// Resizes `out` to *count and fills it from the 32-bit float values of `src`,
// each truncated toward zero; false at the first value that is not finite or
// whose truncation is outside 0 .. *count - 1, or when `src` holds fewer than
// *count values. A count <= 0 gives an empty table.
bool load_index_table(const int32_t* count, const TensorDesc& src, std::vector<int32_t>& out);

struct FfnIndexTables {
  std::vector<int32_t> ffn_index_a;
  std::vector<int32_t> ffn_index_b;
  uint32_t ffn_factor_rows = 0;
  uint32_t ffn_factor_cols = 0;
};

// The factor shape and both index tables from a validated table.
bool load_ffn_index_tables(const ModelConfig& c, const std::vector<TensorDesc>& table, FfnIndexTables& out);

}  // namespace tarvex
