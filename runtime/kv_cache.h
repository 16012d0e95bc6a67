// The key/value cache of every layer and the ring of the n-gram memory, all
// in one anonymous mapping that the model owns. Each layer has a fixed number
// of slots: the first sink_count hold their own positions for good, later
// positions wrap in a ring of the layer's window. A key or value head is kept
// either as int8 codes with one float scale (plus a transposed copy of the
// values for the single-query fast path) or, with kv_bits 2..4, as b-bit codes
// of the Walsh-Hadamard-rotated head with one float norm.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvex {

struct Model;
struct LayerWeights;

// Regions start on multiples of this many bytes; transposed value rows are
// padded to a multiple of this many slots.
inline constexpr uint64_t kKvAlign = 64;

// Every pointer below points into `arena` and stays valid until the next
// layout, growth or release; the lists have one entry per layer and only the
// lists of the model's form are non-null.
struct KvCache {
  std::vector<int32_t> layer_lengths;  // slots of layer L: min(kv_capacity, sinks + window of L)
  std::vector<int32_t> layer_strides;  // layer_lengths[L] rounded up to a multiple of 64
  uint8_t* arena = nullptr;            // the one mapping, null when none
  uint64_t arena_size = 0;
  // The sink count the current pointers were laid out for; a re-layout that
  // keeps the mapping's contents must use it (see `relayout_kv_cache`).
  int32_t laid_out_sink_count = 0;
  // int8 form. Key of (slot s, KV head h) at s x kv_dim + h x head_dim; value
  // at s x v_kv_dim + h x v_head_dim; element (h, d) of slot s in the
  // transposed copy at (h x v_head_dim + d) x layer_strides[L] + s; scales
  // at s x n_kv_heads + h.
  std::vector<int8_t*> k_rows;
  std::vector<int8_t*> v_rows;
  std::vector<int8_t*> v_transposed;
  std::vector<float*> k_scales;
  std::vector<float*> v_scales;
  // Compressed form. Codes of (s, h) at s x (n_kv_heads x head bytes) +
  // h x head bytes, with head bytes = kv_head_code_bytes(kv_bits, head_dim)
  // (and v_head_dim for values); norms at s x n_kv_heads + h.
  std::vector<uint8_t*> k_codes;
  std::vector<uint8_t*> v_codes;
  std::vector<float*> k_norms;
  std::vector<float*> v_norms;
  // n-gram memory ring: [memory slot][ring row][d_model] codes and
  // [memory slot][ring row][d_model / 32] scales; null without memory slots.
  int8_t* memory_values = nullptr;
  float* memory_scales = nullptr;
  int32_t memory_length = 0;  // ring rows per memory slot
  // Position held by each slot (-1 empty): of the window_length ring, and of
  // the sliding_window ring (empty when sliding_window is 0).
  std::vector<int32_t> slot_map;
  std::vector<int32_t> sliding_slot_map;
};

// Bytes of one head's codes: b bits per element, rounded up to whole bytes
// so that no code of a head reaches the next one.
uint64_t kv_head_code_bytes(int32_t bits, uint64_t n);

// The window of layer `layer`: sliding_window when the layer's bit in
// global_layer_mask is clear and sliding_window is not 0, else window_length.
int32_t layer_window(const Model& model, int32_t layer);

// Slot of `position` in a ring of `window` slots after `sink_count` sinks.
int32_t slot_of(int32_t position, int32_t window, int32_t sink_count);
// The same with the model's current sink_count.
int32_t slot_of(const Model& model, int32_t position, int32_t window);

// Lays out the cache for the current kv_capacity, sink_count and windows:
// layer lengths and strides, the memory ring length, every region offset and
// the size. Keeps the mapping (and its bytes) when it is large enough, else
// replaces it by a fresh zero-filled one; then points every list into it and
// records sink_count in laid_out_sink_count. False when the system refuses
// the mapping: the cache then has no mapping, every list is null and every
// length 0.
bool layout_kv_cache(Model& model);

// Rebuilds the pointers into a kept mapping for laid_out_sink_count (which
// may differ from sink_count after the sinks were changed in place), so the
// rows it holds stay where they were written. Otherwise as layout_kv_cache.
[[nodiscard]] bool relayout_kv_cache(Model& model);

// Sets kv_capacity to `new_capacity` on a fresh mapping laid out for the
// current sink_count and carries every cached row, the memory ring and both
// slot maps over (new slot-map entries are -1); slots keep their numbers.
// False when the system refuses the new mapping: the old mapping, its size,
// kv_capacity, the lengths and every pointer list are then exactly as before.
[[nodiscard]] bool grow_kv_cache(Model& model, int32_t new_capacity);

// Unmaps the mapping and empties every list, length and slot map.
void release_kv_cache(Model& model);

// Unmaps a mapping made by layout_kv_cache that was moved out of the model
// (a null address does nothing).
void unmap_kv_arena(uint8_t* arena, uint64_t size);

// Codes one head vector of n elements (a power of two) into
// kv_head_code_bytes(kv_bits, n) bytes at `out` and returns its Euclidean
// norm. `values` is rotated in place and not usable afterwards. A NaN
// component gets code 0. Writes nothing and returns 0 unless kv_bits is 2..4.
float compress_kv_vector(const Model& model, float* values, uint8_t* out, int32_t n);

// The n int8 code levels of a head's codes (the kv_bits-bit level table).
// The head is norm x kv_code_scale x level in the rotated basis.
void decompress_kv_vector(const Model& model, const uint8_t* codes, int8_t* out, int32_t n);

// One layer of one forward call, for `prepare_qk_and_store_kv_rows`. Token
// row i is at position start + i; the query and key rows are changed in
// place (normalised per head with q_norm / k_norm, then rotated with the
// model's rotary rows), the value rows are only read. The pointers borrow the
// caller's model and rows for the one dispatch.
struct PrepareQkStoreKvClosure {
  Model* model = nullptr;
  const LayerWeights* weights = nullptr;
  int32_t layer = 0;
  int32_t start = 0;   // position of token row 0
  int32_t n_rows = 0;  // token rows of the call
  int32_t window = 0;  // the layer's window
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t v_head_dim = 0;
  float* q = nullptr;
  uint64_t q_stride = 0;  // floats between token rows
  float* k = nullptr;
  uint64_t k_stride = 0;
  const float* v = nullptr;
  uint64_t v_stride = 0;
};

// Task body over token rows [begin, end): per-head norms and rotary of the
// query and key rows, then the store of each row's keys and values into its
// slot. A slot at or past the layer's length (or with no mapping) is not
// written; nor is a row whose slot a later row of the same call takes (a
// window shorter than the call), so no two rows ever write one slot.
void prepare_qk_and_store_kv_rows(void* closure, int32_t begin, int32_t end);

// Runs it over the closure's n_rows on the model's pool.
void parallel_for_prepare_qk_and_store_kv(PrepareQkStoreKvClosure& closure);

// Test seam: the source of the cache mapping. `map` returns `size`
// zero-filled read-write bytes or null; `unmap` releases what `map` returned.
// `context` is not owned and must outlive every mapping made through it.
struct KvArenaAllocator {
  void* context = nullptr;
  void* (*map)(void* context, uint64_t size) = nullptr;
  void (*unmap)(void* context, void* address, uint64_t size) = nullptr;
};

// Replaces the allocator (null: the system's anonymous private mapping).
// Every mapping must be released by the allocator that made it.
void set_kv_arena_allocator(const KvArenaAllocator* allocator);

}  // namespace tarvex
