/*
 * Lays out the key/value cache of every layer, plus the memory ring, in one mapping obtained
 * through a replaceable allocator, and stores normalised, rotated key rows and value rows into
 * ring slots. plan_kv_layout computes aligned, overflow-checked offsets, install_layout turns them
 * into per-layer pointers, and layout_for_sinks joins the two, reusing the mapping when it is
 * large enough; grow_kv_cache builds a fresh layout and carries slots across. Rows are held either
 * as int8 values with per-head scales plus a transposed value copy, or, when kv_bits is 2 to 4, as
 * packed codebook codes with per-head norms. Sinks keep fixed slots and later positions wrap
 * modulo the layer's window.
 */
#include "runtime/kv_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "runtime/model.h"
#include "runtime/norm.h"
#include "runtime/quant.h"

namespace tarvex {

namespace {

void* system_map(void*, uint64_t size) {
  // A size of 0, or one that does not fit size_t, maps nothing; a failed mmap also yields null.
  if (size == 0 || size > std::numeric_limits<size_t>::max()) return nullptr;
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void system_unmap(void*, void* address, uint64_t size) { munmap(address, static_cast<size_t>(size)); }

constexpr KvArenaAllocator kSystemAllocator{nullptr, system_map, system_unmap};
// Process-wide allocator used for every map and unmap here; set_kv_arena_allocator replaces it.
KvArenaAllocator g_allocator = kSystemAllocator;

// kv_bits of 2 to 4 selects the packed-code form; any other value selects the int8 form.
bool compressed_form(const Model& m) { return m.kv_bits >= 2 && m.kv_bits <= 4; }

// Region offsets of one layer, in the order of its form: int8 k_rows, v_rows,
// v_transposed, k_scales, v_scales; compressed k_codes, v_codes, k_norms,
// v_norms (the fifth unused).
using LayerOffsets = std::array<uint64_t, 5>;

struct KvPlan {
  std::vector<int32_t> lengths;
  std::vector<int32_t> strides;
  std::vector<LayerOffsets> offsets;
  int32_t memory_length = 0;
  uint64_t memory_values = 0;
  uint64_t memory_scales = 0;
  uint64_t size = 0;
};

// Walks the regions of the mapping in order; every size and offset is in 64
// bits and an overflow marks the whole plan unusable.
struct RegionWalk {
  uint64_t end = 0;
  bool ok = true;

  // Returns a x b x c, or 0 with ok cleared on overflow; the walk goes on so the caller checks ok
  // once at the end.
  uint64_t product(uint64_t a, uint64_t b, uint64_t c = 1) {
    uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r) || __builtin_mul_overflow(r, c, &r)) {
      ok = false;
      return 0;
    }
    return r;
  }
  // Starts a region of `bytes` at the next aligned offset and returns it.
  uint64_t region(uint64_t bytes) {
    uint64_t start = 0;
    // Rounds end up to a multiple of kKvAlign: with end = kKvAlign + 1 the region starts at 2 x
    // kKvAlign. Overflow in the rounding or in the new end clears ok.
    if (__builtin_add_overflow(end, kKvAlign - 1, &start)) {
      ok = false;
      return 0;
    }
    start -= start % kKvAlign;
    if (__builtin_add_overflow(start, bytes, &end)) ok = false;
    return start;
  }
};

bool plan_kv_layout(const Model& m, int32_t sinks, KvPlan& plan) {
  const ModelConfig& c = m.config;
  const uint64_t n_layers = c.n_layers;
  const uint64_t n_kv = c.n_kv_heads;
  const uint64_t kv_dim = n_kv * c.head_dim;
  const uint64_t v_kv_dim = n_kv * c.v_head_dim;
  const bool compressed = compressed_form(m);
  const uint64_t k_row_bytes = n_kv * kv_head_code_bytes(m.kv_bits, c.head_dim);
  const uint64_t v_row_bytes = n_kv * kv_head_code_bytes(m.kv_bits, c.v_head_dim);
  const int64_t capacity = std::max<int64_t>(m.kv_capacity, 0);
  const int64_t sink = std::max<int32_t>(sinks, 0);

  plan.lengths.assign(n_layers, 0);
  plan.strides.assign(n_layers, 0);
  plan.offsets.assign(n_layers, LayerOffsets{});
  RegionWalk walk;
  for (uint64_t l = 0; l < n_layers; ++l) {
    const int64_t window = std::max<int32_t>(layer_window(m, static_cast<int32_t>(l)), 0);
    // A layer keeps its sinks plus one window of slots, capped by the capacity, and the stride
    // rounds that up to 64. Example: capacity 4096, 4 sinks and window 1024 give length 1028 and
    // stride 1088.
    const int64_t len = std::min(capacity, sink + window);
    const int64_t stride = (len + 63) / 64 * 64;
    if (stride > std::numeric_limits<int32_t>::max()) return false;
    plan.lengths[l] = static_cast<int32_t>(len);
    plan.strides[l] = static_cast<int32_t>(stride);
    const uint64_t ulen = static_cast<uint64_t>(len);
    LayerOffsets& o = plan.offsets[l];
    if (compressed) {
      // Packed form: key codes and value codes for len slots, then one float norm per head per
      // slot for keys and another for values.
      o[0] = walk.region(walk.product(ulen, k_row_bytes));
      o[1] = walk.region(walk.product(ulen, v_row_bytes));
      o[2] = walk.region(walk.product(ulen, n_kv, sizeof(float)));
      o[3] = walk.region(walk.product(ulen, n_kv, sizeof(float)));
    } else {
      // int8 form: key and value rows at one byte per value, the transposed values with one
      // stride-long row of slots per value element, then one float scale per head per slot for
      // keys and for values.
      o[0] = walk.region(walk.product(ulen, kv_dim));
      o[1] = walk.region(walk.product(ulen, v_kv_dim));
      o[2] = walk.region(walk.product(static_cast<uint64_t>(stride), v_kv_dim));
      o[3] = walk.region(walk.product(ulen, n_kv, sizeof(float)));
      o[4] = walk.region(walk.product(ulen, n_kv, sizeof(float)));
    }
  }
  const int64_t memory_window = std::max<int32_t>(m.memory_window, 0);
  // The memory ring keeps, per memory slot, sinks plus memory_window rows of d_model int8 values,
  // with one float scale per 32 values.
  plan.memory_length = static_cast<int32_t>(std::min(capacity, sink + memory_window));
  const uint64_t rows = walk.product(c.memory_slots, static_cast<uint64_t>(plan.memory_length));
  plan.memory_values = walk.region(walk.product(rows, c.d_model));
  plan.memory_scales = walk.region(walk.product(rows, c.d_model / 32, sizeof(float)));
  plan.size = walk.end;
  // A stride overflow has already returned early; any product or offset overflow makes the plan
  // false here.
  return walk.ok;
}

template <class T>
void reset_list(std::vector<T*>& list, uint64_t n) {
  list.assign(n, nullptr);
}

void reset_pointers(KvCache& kv, uint64_t n_layers) {
  reset_list(kv.k_rows, n_layers);
  reset_list(kv.v_rows, n_layers);
  reset_list(kv.v_transposed, n_layers);
  reset_list(kv.k_scales, n_layers);
  reset_list(kv.v_scales, n_layers);
  reset_list(kv.k_codes, n_layers);
  reset_list(kv.v_codes, n_layers);
  reset_list(kv.k_norms, n_layers);
  reset_list(kv.v_norms, n_layers);
  kv.memory_values = nullptr;
  kv.memory_scales = nullptr;
}

// No mapping: nothing may form a pointer or reach a slot.
void clear_layout(Model& m) {
  KvCache& kv = m.kv_cache;
  const uint64_t n_layers = m.config.n_layers;
  reset_pointers(kv, n_layers);
  kv.layer_lengths.assign(n_layers, 0);
  kv.layer_strides.assign(n_layers, 0);
  kv.memory_length = 0;
  kv.laid_out_sink_count = 0;
}

void install_layout(Model& m, const KvPlan& plan, int32_t sinks) {
  KvCache& kv = m.kv_cache;
  const uint64_t n_layers = m.config.n_layers;
  uint8_t* base = kv.arena;
  reset_pointers(kv, n_layers);
  kv.layer_lengths = plan.lengths;
  kv.layer_strides = plan.strides;
  for (uint64_t l = 0; l < n_layers; ++l) {
    const LayerOffsets& o = plan.offsets[l];
    // Only the active form's pointer lists are set; the other form's stay null from
    // reset_pointers, and store_row checks for null.
    if (compressed_form(m)) {
      kv.k_codes[l] = base + o[0];
      kv.v_codes[l] = base + o[1];
      kv.k_norms[l] = reinterpret_cast<float*>(base + o[2]);
      kv.v_norms[l] = reinterpret_cast<float*>(base + o[3]);
    } else {
      kv.k_rows[l] = reinterpret_cast<int8_t*>(base + o[0]);
      kv.v_rows[l] = reinterpret_cast<int8_t*>(base + o[1]);
      kv.v_transposed[l] = reinterpret_cast<int8_t*>(base + o[2]);
      kv.k_scales[l] = reinterpret_cast<float*>(base + o[3]);
      kv.v_scales[l] = reinterpret_cast<float*>(base + o[4]);
    }
  }
  kv.memory_length = plan.memory_length;
  // Without memory slots the memory pointers stay null.
  if (m.config.memory_slots > 0) {
    kv.memory_values = reinterpret_cast<int8_t*>(base + plan.memory_values);
    kv.memory_scales = reinterpret_cast<float*>(base + plan.memory_scales);
  }
  // The sink count is recorded so relayout_kv_cache can rebuild this same layout later.
  kv.laid_out_sink_count = sinks;
}

void unmap_arena(KvCache& kv) {
  unmap_kv_arena(kv.arena, kv.arena_size);
  kv.arena = nullptr;
  kv.arena_size = 0;
}

bool layout_for_sinks(Model& m, int32_t sinks) {
  KvCache& kv = m.kv_cache;
  KvPlan plan;
  const bool planned = plan_kv_layout(m, sinks, plan);
  // A mapping at least plan.size long is reused with its bytes. Otherwise the old one is unmapped
  // and a fresh one of exactly plan.size is requested; an unusable plan or a failed map leaves no
  // mapping and a cleared layout.
  if (!planned || kv.arena == nullptr || kv.arena_size < plan.size) {
    unmap_arena(kv);
    void* fresh = planned ? g_allocator.map(g_allocator.context, plan.size) : nullptr;
    if (fresh == nullptr) {
      clear_layout(m);
      return false;
    }
    kv.arena = static_cast<uint8_t*>(fresh);
    kv.arena_size = plan.size;
  }
  install_layout(m, plan, sinks);
  return true;
}

template <class T>
void copy_slots(const T* from, T* to, uint64_t count) {
  // Null ends or a zero count copy nothing, so layers without a region are skipped.
  if (from != nullptr && to != nullptr && count > 0) std::memcpy(to, from, count * sizeof(T));
}

template <class T>
T* list_at(const std::vector<T*>& list, uint64_t l) {
  // The old cache may list fewer layers; missing ones read as null.
  return l < list.size() ? list[l] : nullptr;
}

// Carries the first slots of every layer and the memory ring from the old
// pointers to the new layout; slots keep their numbers.
void carry_rows(Model& m, const KvCache& old) {
  KvCache& kv = m.kv_cache;
  const ModelConfig& c = m.config;
  const uint64_t n_kv = c.n_kv_heads;
  const uint64_t kv_dim = n_kv * c.head_dim;
  const uint64_t v_kv_dim = n_kv * c.v_head_dim;
  for (uint64_t l = 0; l < c.n_layers; ++l) {
    const int32_t old_len = l < old.layer_lengths.size() ? old.layer_lengths[l] : 0;
    // Only the first min(old, new) slots of a layer move, and they keep their slot numbers.
    const uint64_t n = static_cast<uint64_t>(std::max(0, std::min(old_len, kv.layer_lengths[l])));
    if (compressed_form(m)) {
      copy_slots(list_at(old.k_codes, l), kv.k_codes[l], n * n_kv * kv_head_code_bytes(m.kv_bits, c.head_dim));
      copy_slots(list_at(old.v_codes, l), kv.v_codes[l], n * n_kv * kv_head_code_bytes(m.kv_bits, c.v_head_dim));
      copy_slots(list_at(old.k_norms, l), kv.k_norms[l], n * n_kv);
      copy_slots(list_at(old.v_norms, l), kv.v_norms[l], n * n_kv);
      continue;
    }
    copy_slots(list_at(old.k_rows, l), kv.k_rows[l], n * kv_dim);
    copy_slots(list_at(old.v_rows, l), kv.v_rows[l], n * v_kv_dim);
    copy_slots(list_at(old.k_scales, l), kv.k_scales[l], n * n_kv);
    copy_slots(list_at(old.v_scales, l), kv.v_scales[l], n * n_kv);
    // The transposed copy depends on the stride, which differs between layouts, so it is zeroed
    // and rebuilt from the copied value rows: value element e of slot s sits at e x stride + s.
    const uint64_t stride = static_cast<uint64_t>(kv.layer_strides[l]);
    int8_t* vt = kv.v_transposed[l];
    const int8_t* vr = kv.v_rows[l];
    std::memset(vt, 0, v_kv_dim * stride);
    for (uint64_t s = 0; s < n; ++s) {
      for (uint64_t e = 0; e < v_kv_dim; ++e) vt[e * stride + s] = vr[s * v_kv_dim + e];
    }
  }
  const uint64_t groups = c.d_model / 32;
  const uint64_t d_model = c.d_model;
  const uint64_t old_ml = static_cast<uint64_t>(std::max(old.memory_length, 0));
  const uint64_t new_ml = static_cast<uint64_t>(std::max(kv.memory_length, 0));
  // Each memory slot's block starts at j x memory_length rows, so blocks are copied one slot at a
  // time, using the old and new lengths for their offsets.
  const uint64_t rows = std::min(old_ml, new_ml);
  if (old.memory_values == nullptr || kv.memory_values == nullptr) return;
  for (uint64_t j = 0; j < c.memory_slots; ++j) {
    copy_slots(old.memory_values + j * old_ml * d_model, kv.memory_values + j * new_ml * d_model, rows * d_model);
    copy_slots(old.memory_scales + j * old_ml * groups, kv.memory_scales + j * new_ml * groups, rows * groups);
  }
}

const int8_t* kv_level_table(const Model& m) {
  switch (m.kv_bits) {
    case 2:
      return m.codebooks.levels_q2.data();
    case 3:
      return m.codebooks.levels_q3.data();
    case 4:
      return m.codebooks.levels_q4.data();
    default:
      return nullptr;
  }
}

bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Per-head norm, then the rotary rotation of one query or key head in place.
void norm_and_rotate(float* x, const uint8_t* weights, int32_t head_dim, const float* cos_row, const float* sin_row) {
  // The norm runs even without rotary rows. The rotation pairs element j with j + head_dim / 2 and
  // turns each pair by cos_row[j] and sin_row[j].
  rms_norm(x, weights, x, head_dim);
  if (head_dim < 2 || cos_row == nullptr) return;
  const int32_t half = head_dim / 2;
  for (int32_t j = 0; j < half; ++j) {
    const float a = x[j], b = x[j + half];
    x[j] = a * cos_row[j] - b * sin_row[j];
    x[j + half] = a * sin_row[j] + b * cos_row[j];
  }
}

const uint8_t* norm_weights(const TensorDesc* t) { return t != nullptr ? t->data : nullptr; }

// Scratch of one thread for the compressed store, released when it ends.
std::vector<float>& compress_scratch(uint64_t n) {
  // Grows but never shrinks; being per thread, rows stored from different threads never share it.
  thread_local std::vector<float> scratch;
  if (scratch.size() < n) scratch.resize(n);
  return scratch;
}

void store_row(Model& m, const PrepareQkStoreKvClosure& c, int32_t layer, int32_t slot, const float* k,
               const float* v) {
  KvCache& kv = m.kv_cache;
  const uint64_t l = static_cast<uint64_t>(layer);
  const uint64_t s = static_cast<uint64_t>(slot);
  const uint64_t n_kv = static_cast<uint64_t>(c.n_kv_heads);
  const uint64_t hd = static_cast<uint64_t>(c.head_dim);
  const uint64_t vhd = static_cast<uint64_t>(c.v_head_dim);
  // Each head is first copied into scratch because compress_kv_vector overwrites its input. Its
  // code bytes land at s x n_kv x bytes-per-head + h x bytes-per-head, and its norm at s x n_kv +
  // h.
  if (compressed_form(m)) {
    uint8_t* kc = kv.k_codes[l];
    uint8_t* vc = kv.v_codes[l];
    float* kn = kv.k_norms[l];
    float* vn = kv.v_norms[l];
    if (kc == nullptr || vc == nullptr || kn == nullptr || vn == nullptr) return;
    const uint64_t kb = kv_head_code_bytes(m.kv_bits, hd);
    const uint64_t vb = kv_head_code_bytes(m.kv_bits, vhd);
    std::vector<float>& work = compress_scratch(std::max(hd, vhd));
    for (uint64_t h = 0; h < n_kv; ++h) {
      std::copy(k + h * hd, k + (h + 1) * hd, work.begin());
      kn[s * n_kv + h] = compress_kv_vector(m, work.data(), kc + s * n_kv * kb + h * kb, c.head_dim);
    }
    for (uint64_t h = 0; h < n_kv; ++h) {
      std::copy(v + h * vhd, v + (h + 1) * vhd, work.begin());
      vn[s * n_kv + h] = compress_kv_vector(m, work.data(), vc + s * n_kv * vb + h * vb, c.v_head_dim);
    }
    return;
  }
  int8_t* kr = kv.k_rows[l];
  int8_t* vr = kv.v_rows[l];
  int8_t* vt = kv.v_transposed[l];
  float* ks = kv.k_scales[l];
  float* vs = kv.v_scales[l];
  // A missing region stores nothing.
  if (kr == nullptr || vr == nullptr || vt == nullptr || ks == nullptr || vs == nullptr) return;
  const uint64_t kv_dim = n_kv * hd;
  const uint64_t v_kv_dim = n_kv * vhd;
  const uint64_t stride = static_cast<uint64_t>(kv.layer_strides[l]);
  for (uint64_t h = 0; h < n_kv; ++h) quantize_row_int8(k + h * hd, hd, kr + s * kv_dim + h * hd, &ks[s * n_kv + h]);
  for (uint64_t h = 0; h < n_kv; ++h) {
    int8_t* codes = vr + s * v_kv_dim + h * vhd;
    quantize_row_int8(v + h * vhd, vhd, codes, &vs[s * n_kv + h]);
    // Each value code is also written transposed, at element row h x vhd + d and slot column s,
    // the layout carry_rows rebuilds.
    for (uint64_t d = 0; d < vhd; ++d) vt[(h * vhd + d) * stride + s] = codes[d];
  }
}

}  // namespace

uint64_t kv_head_code_bytes(int32_t bits, uint64_t n) {
  if (bits < 2 || bits > 4) return 0;
  // Bits per head, rounded up to whole bytes: 3 bits x 128 values gives 48 bytes, and 3 bits x 5
  // values gives 15 bits, which is 2 bytes. Other widths give 0.
  return (static_cast<uint64_t>(bits) * n + 7) / 8;
}

int32_t layer_window(const Model& model, int32_t layer) {
  // Bit l of global_layer_mask marks a global layer, and layers 64 and above are never global. A
  // global layer, or any layer when sliding_window is 0, uses window_length.
  const bool global = layer >= 0 && layer < 64 && ((model.config.global_layer_mask >> layer) & 1u) != 0;
  return model.sliding_window != 0 && !global ? model.sliding_window : model.window_length;
}

int32_t slot_of(int32_t position, int32_t window, int32_t sink_count) {
  // Sinks keep their own slot, and later positions wrap in a ring of `window` slots after them.
  // Example: 4 sinks, window 1024 and position 1030 give 4 + 1026 % 1024 = 6. A window below 1
  // counts as 1, and the subtraction is done in 64 bits.
  if (position < sink_count) return position;
  const int64_t w = std::max(window, 1);
  return static_cast<int32_t>(sink_count + (int64_t{position} - sink_count) % w);
}

int32_t slot_of(const Model& model, int32_t position, int32_t window) {
  return slot_of(position, window, model.sink_count);
}

// layout_kv_cache lays out for the current sink_count; relayout_kv_cache lays out for the count
// the existing layout used.
bool layout_kv_cache(Model& model) { return layout_for_sinks(model, model.sink_count); }

bool relayout_kv_cache(Model& model) { return layout_for_sinks(model, model.kv_cache.laid_out_sink_count); }

bool grow_kv_cache(Model& model, int32_t new_capacity) {
  Model& m = model;
  KvCache& kv = m.kv_cache;
  // A shallow copy whose pointers still point into the old mapping, which carry_rows reads from.
  KvCache old = kv;  // pointers, lengths and slot maps as they are
  const int32_t old_capacity = m.kv_capacity;
  // Detached, so the layout cannot keep (and overwrite) the old bytes.
  kv.arena = nullptr;
  kv.arena_size = 0;
  m.kv_capacity = new_capacity;
  // On failure the old cache and capacity are restored intact, mapping included.
  if (!layout_kv_cache(m)) {
    kv = std::move(old);
    m.kv_capacity = old_capacity;
    return false;
  }
  carry_rows(m, old);
  const uint64_t entries = static_cast<uint64_t>(std::max(new_capacity, 0));
  // New slot-map entries read -1; the sliding map grows only when a sliding window is in use.
  kv.slot_map.resize(entries, -1);
  if (m.sliding_window != 0) kv.sliding_slot_map.resize(entries, -1);
  // The old mapping is freed only after its rows have been carried.
  unmap_kv_arena(old.arena, old.arena_size);
  return true;
}

void release_kv_cache(Model& model) {
  KvCache& kv = model.kv_cache;
  unmap_arena(kv);
  KvCache empty;
  std::swap(kv, empty);
}

void unmap_kv_arena(uint8_t* arena, uint64_t size) {
  if (arena != nullptr) g_allocator.unmap(g_allocator.context, arena, size);
}

float compress_kv_vector(const Model& model, float* values, uint8_t* out, int32_t n) {
  const int32_t bits = model.kv_bits;
  // n must be a power of two for the Walsh-Hadamard transform; otherwise nothing is written and 0
  // is returned.
  if (bits < 2 || bits > 4 || !is_power_of_two(n)) return 0.0f;
  walsh_hadamard_orthonormal(values, static_cast<uint32_t>(n));
  float ss = 0.0f;
  for (int32_t i = 0; i < n; ++i) ss += values[i] * values[i];
  // After the orthonormal transform each value is divided by the vector's length; for a zero
  // vector inv stays 0.
  const float inv = ss > 0.0f ? 1.0f / std::sqrt(ss) : 0.0f;
  // Zeroed first because codes are ORed in.
  std::memset(out, 0, kv_head_code_bytes(bits, static_cast<uint64_t>(n)));
  const uint32_t top = (1u << bits) - 1;
  const float* bounds = model.codebooks.kv_boundaries.data();
  for (int32_t i = 0; i < n; ++i) {
    const float u = values[i] * inv;
    uint32_t code = 0;
    // A NaN keeps code 0. Otherwise the code is the index of the first of the top = 2^bits - 1
    // boundaries that u does not exceed, or top when it exceeds them all.
    if (u == u) {
      code = top;
      for (uint32_t j = 0; j < top; ++j) {
        if (u <= bounds[j]) {
          code = j;
          break;
        }
      }
    }
    // Codes are packed from the low bit. With 3 bits, value 2 starts at bit 6, so its low two bits
    // go into byte 0 and its high bit into byte 1.
    const uint32_t q = static_cast<uint32_t>(bits) * static_cast<uint32_t>(i);
    const uint32_t shift = q & 7u;
    out[q >> 3] |= static_cast<uint8_t>(code << shift);
    if (shift + static_cast<uint32_t>(bits) > 8) out[(q >> 3) + 1] |= static_cast<uint8_t>(code >> (8 - shift));
  }
  // The length is returned so it can be stored beside the unit-length codes.
  return std::sqrt(ss);
}

void decompress_kv_vector(const Model& model, const uint8_t* codes, int8_t* out, int32_t n) {
  const int8_t* table = kv_level_table(model);
  // Without a level table for kv_bits, every output is 0.
  if (table == nullptr) {
    if (n > 0) std::memset(out, 0, static_cast<size_t>(n));
    return;
  }
  const uint32_t bits = static_cast<uint32_t>(model.kv_bits);
  const uint32_t mask = (1u << bits) - 1;
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t q = bits * static_cast<uint32_t>(i);
    const uint32_t shift = q & 7u;
    uint32_t v = static_cast<uint32_t>(codes[q >> 3]) >> shift;
    // Reads back the same bit layout compress_kv_vector writes, including codes that straddle a
    // byte boundary.
    if (shift + bits > 8) v |= static_cast<uint32_t>(codes[(q >> 3) + 1]) << (8 - shift);
    out[i] = table[v & mask];
  }
}

void prepare_qk_and_store_kv_rows(void* closure, int32_t begin, int32_t end) {
  const PrepareQkStoreKvClosure& c = *static_cast<const PrepareQkStoreKvClosure*>(closure);
  Model& m = *c.model;
  const ModelConfig& cfg = m.config;
  const KvCache& kv = m.kv_cache;
  const int32_t layer = c.layer;
  // The cache offsets come from the configuration; rows of any other shape
  // are normalised and rotated but never stored.
  const bool shape_ok = c.n_kv_heads == static_cast<int64_t>(cfg.n_kv_heads) &&
                        c.head_dim == static_cast<int64_t>(cfg.head_dim) &&
                        c.v_head_dim == static_cast<int64_t>(cfg.v_head_dim);
  const bool layer_ok = layer >= 0 && static_cast<uint64_t>(layer) < kv.layer_lengths.size() &&
                        static_cast<uint64_t>(layer) < kv.k_rows.size();
  const uint8_t* q_w = c.weights != nullptr ? norm_weights(c.weights->q_norm) : nullptr;
  const uint8_t* k_w = c.weights != nullptr ? norm_weights(c.weights->k_norm) : nullptr;
  const uint64_t half = c.head_dim > 0 ? static_cast<uint64_t>(c.head_dim) / 2 : 0;
  // Number of rotary rows in the table, each holding head_dim / 2 values.
  const uint64_t table_rows = half > 0 ? m.rotary_cos.size() / half : 0;
  const int64_t last_position = int64_t{c.start} + c.n_rows - 1;

  for (int32_t i = begin; i < end; ++i) {
    const int64_t p64 = int64_t{c.start} + i;
    // Position p uses rotary row p - rotary_first. A position outside the table, or a sin table
    // shorter than the cos table, is normalised without rotation.
    const int64_t row = p64 - m.rotary_first;
    const bool rotary_ok = half > 0 && row >= 0 && static_cast<uint64_t>(row) < table_rows &&
                           m.rotary_sin.size() >= m.rotary_cos.size();
    const float* cos_row = rotary_ok ? m.rotary_cos.data() + static_cast<uint64_t>(row) * half : nullptr;
    const float* sin_row = rotary_ok ? m.rotary_sin.data() + static_cast<uint64_t>(row) * half : nullptr;
    float* q = c.q + static_cast<uint64_t>(i) * c.q_stride;
    float* k = c.k + static_cast<uint64_t>(i) * c.k_stride;
    // Queries have n_heads heads and keys n_kv_heads, all rotated with the same row.
    for (int32_t h = 0; h < c.n_heads; ++h) norm_and_rotate(q + int64_t{h} * c.head_dim, q_w, c.head_dim, cos_row, sin_row);
    for (int32_t h = 0; h < c.n_kv_heads; ++h) {
      norm_and_rotate(k + int64_t{h} * c.head_dim, k_w, c.head_dim, cos_row, sin_row);
    }

    // A row is stored only with a matching shape, an existing layer and a position that fits
    // int32_t.
    if (!shape_ok || !layer_ok || p64 > std::numeric_limits<int32_t>::max()) continue;
    const int32_t p = static_cast<int32_t>(p64);
    // A later row of this call takes the same ring slot: its row wins, and
    // two rows must never write one slot from different threads.
    if (p >= m.sink_count && c.window > 0 && p64 + c.window <= last_position) continue;
    const int32_t slot = slot_of(p, c.window, m.sink_count);
    // Slots beyond the layer's length are dropped.
    if (slot < 0 || slot >= kv.layer_lengths[static_cast<uint64_t>(layer)]) continue;
    store_row(m, c, layer, slot, k, c.v + static_cast<uint64_t>(i) * c.v_stride);
  }
}

void parallel_for_prepare_qk_and_store_kv(PrepareQkStoreKvClosure& closure) {
  // Empty calls return before the pool is touched.
  if (closure.n_rows <= 0) return;
  parallel_for(closure.model->pool, closure.n_rows, prepare_qk_and_store_kv_rows, &closure);
}

void set_kv_arena_allocator(const KvArenaAllocator* allocator) {
  // A null allocator restores the mmap-based default.
  g_allocator = allocator != nullptr ? *allocator : kSystemAllocator;
}

}  // namespace tarvex
