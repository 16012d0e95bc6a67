/*
 * Computes attention of query heads over one layer's key/value cache by two routes. On the general
 * route, each task handles one head of one token, or two heads of token 0. It quantises the query
 * to int8, scores each key that visit_attention_keys names and whose slot-map entry still holds
 * that position, applies softmax, then sums the weighted values; compressed caches are
 * decompressed key by key and rotated back at the end. The fast route needs an int8 cache: it
 * splits the valid slots of one query into chunks that workers claim through an atomic counter.
 * Each chunk leaves a partial softmax record, and the calling thread merges the records. All
 * scratch is thread_local and only grows.
 */
#include "runtime/attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/activation.h"
#include "runtime/kv_cache.h"
#include "runtime/matvec.h"
#include "runtime/model.h"
#include "runtime/quant.h"
#include "runtime/simd.h"
#include "runtime/thread_pool.h"

namespace tarvex {

namespace {

// The cache of one layer as the attention reads it; `ok` is false when the
// layer or its regions do not exist, and then no key is valid.
struct LayerCache {
  bool ok = false;
  bool compressed = false;
  int32_t length = 0;  // slots of the layer
  int32_t stride = 0;  // transposed value row length
  // int8 cache: key and value rows, values transposed for the fast path, and one scale per slot
  // and kv head.
  const int8_t* k_rows = nullptr;
  const int8_t* v_rows = nullptr;
  const int8_t* v_transposed = nullptr;
  const float* k_scales = nullptr;
  const float* v_scales = nullptr;
  // Compressed cache: packed codes per head and one norm per slot and kv head.
  const uint8_t* k_codes = nullptr;
  const uint8_t* v_codes = nullptr;
  const float* k_norms = nullptr;
  const float* v_norms = nullptr;
  uint64_t k_head_bytes = 0, v_head_bytes = 0;  // compressed: code bytes per head
};

template <class T>
T* entry(const std::vector<T*>& list, int32_t layer) {
  // An out-of-range layer gives null, which layer_cache treats as a missing region.
  return layer >= 0 && static_cast<uint64_t>(layer) < list.size() ? list[static_cast<uint64_t>(layer)] : nullptr;
}

LayerCache layer_cache(const Model& m, int32_t layer) {
  LayerCache lc;
  const KvCache& kv = m.kv_cache;
  // Both the length table and the stride table must cover the layer, or the result stays not ok.
  if (layer < 0 || static_cast<uint64_t>(layer) >= kv.layer_lengths.size() ||
      static_cast<uint64_t>(layer) >= kv.layer_strides.size()) {
    return lc;
  }
  lc.length = kv.layer_lengths[static_cast<uint64_t>(layer)];
  lc.stride = kv.layer_strides[static_cast<uint64_t>(layer)];
  // kv_bits 2 to 4 select the compressed arrays; any other value reads the int8 ones.
  lc.compressed = m.kv_bits >= 2 && m.kv_bits <= 4;
  if (lc.compressed) {
    lc.k_codes = entry(kv.k_codes, layer);
    lc.v_codes = entry(kv.v_codes, layer);
    lc.k_norms = entry(kv.k_norms, layer);
    lc.v_norms = entry(kv.v_norms, layer);
    lc.k_head_bytes = kv_head_code_bytes(m.kv_bits, m.config.head_dim);
    lc.v_head_bytes = kv_head_code_bytes(m.kv_bits, m.config.v_head_dim);
    lc.ok = lc.k_codes != nullptr && lc.v_codes != nullptr && lc.k_norms != nullptr && lc.v_norms != nullptr;
  } else {
    lc.k_rows = entry(kv.k_rows, layer);
    lc.v_rows = entry(kv.v_rows, layer);
    lc.v_transposed = entry(kv.v_transposed, layer);
    lc.k_scales = entry(kv.k_scales, layer);
    lc.v_scales = entry(kv.v_scales, layer);
    lc.ok = lc.k_rows != nullptr && lc.v_rows != nullptr && lc.v_transposed != nullptr && lc.k_scales != nullptr &&
            lc.v_scales != nullptr;
  }
  // A layer with no slots counts as missing, so nothing is scored against it.
  lc.ok = lc.ok && lc.length > 0;
  return lc;
}

// Entries of the slot map a layer of `length` slots may consult.
int32_t map_entries(const Model& m, const int32_t* slot_map, int32_t length) {
  const KvCache& kv = m.kv_cache;
  uint64_t size = 0;
  // Only the cache's own two maps have a known size. The result is clamped to length: a 4096-entry
  // map on a 1024-slot layer gives 1024.
  if (slot_map != nullptr && slot_map == kv.slot_map.data()) size = kv.slot_map.size();
  else if (slot_map != nullptr && slot_map == kv.sliding_slot_map.data()) size = kv.sliding_slot_map.size();
  else size = static_cast<uint64_t>(std::max(length, 0));  // a map of the caller's own: one entry per slot
  return static_cast<int32_t>(std::min<uint64_t>(size, static_cast<uint64_t>(std::max(length, 0))));
}

// Per-thread vector of at least n elements, kept for the thread's later calls.
template <class T>
T* scratch(std::vector<T>& v, uint64_t n) {
  // Only grows; old contents remain, and callers write every element they later read.
  if (v.size() < n) v.resize(n);
  return v.data();
}

// Query codes of one head: the int8 row rule. Returns the scale.
float quantize_query(const float* x, int32_t n, int8_t* codes) {
  float s = 1.0f;
  quantize_row_int8(x, static_cast<uint64_t>(n), codes, &s);
  return s;
}

// Subtracting the maximum keeps each exponent at most 0 when maximum is the largest score, so exp
// cannot overflow. The sum goes back for the caller to divide by.
void softmax_in_place(float* scores, int32_t count, float maximum, float& sum) {
  float total = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    scores[i] = std::exp(scores[i] - maximum);
    total += scores[i];
  }
  sum = total;
}

struct Dims {
  int32_t n_heads = 0, n_kv_heads = 0, head_dim = 0, v_head_dim = 0, group = 0;
  bool ok = false;
};

// group is the number of query heads per kv head: 32 heads over 8 kv heads gives 4. n_kv_heads
// needs no bound of its own, since it divides n_heads and so is at most 4096.
Dims dims_of(const Model& m) {
  Dims d;
  const ModelConfig& c = m.config;
  if (c.n_heads == 0 || c.n_kv_heads == 0 || c.head_dim == 0 || c.v_head_dim == 0) return d;
  if (c.n_heads > 4096 || c.head_dim > 4096 || c.v_head_dim > 4096 || c.n_heads % c.n_kv_heads != 0) return d;
  d.n_heads = static_cast<int32_t>(c.n_heads);
  d.n_kv_heads = static_cast<int32_t>(c.n_kv_heads);
  d.head_dim = static_cast<int32_t>(c.head_dim);
  d.v_head_dim = static_cast<int32_t>(c.v_head_dim);
  d.group = d.n_heads / d.n_kv_heads;
  d.ok = true;
  return d;
}

int32_t sliding_limit_of(const Model& m) {
  // Clamps the unsigned limit into int32 range.
  return m.config.sliding_limit > 0x7fffffffu ? 0x7fffffff : static_cast<int32_t>(m.config.sliding_limit);
}

// ---------------------------------------------------------------------------
// General path.

thread_local std::vector<float> t_scores;
// Scratch of the general path, one set per thread, so concurrent heads never share buffers.
thread_local std::vector<int32_t> t_slots;
thread_local std::vector<int8_t> t_query_codes;
thread_local std::vector<float> t_query_copy;
thread_local std::vector<int8_t> t_levels;

void attend_head(const AttentionHeadsClosure& c, const Dims& dm, const LayerCache& lc, int32_t token, int32_t head) {
  const Model& m = *c.model;
  const int32_t hd = dm.head_dim, vhd = dm.v_head_dim, n_kv = dm.n_kv_heads;
  // Consecutive query heads share one kv head: head 5 with group 4 reads kv head 1.
  const int32_t k = head / dm.group;
  const int32_t position = c.start + token;
  const float* x = c.q + static_cast<uint64_t>(token) * c.q_stride + static_cast<uint64_t>(head) * hd;
  float* o = c.out + static_cast<uint64_t>(token) * c.out_stride + static_cast<uint64_t>(head) * vhd;
  // Zeroed first, so a missing cache, map or key leaves zeros.
  std::fill(o, o + vhd, 0.0f);
  if (!lc.ok || c.slot_map == nullptr) return;

  int8_t* codes = scratch(t_query_codes, static_cast<uint64_t>(hd));
  float qs = 1.0f;
  if (lc.compressed) {
    // The keys are stored in the rotated basis: rotate a copy of the query.
    float* copy = scratch(t_query_copy, static_cast<uint64_t>(hd));
    std::memcpy(copy, x, sizeof(float) * static_cast<uint64_t>(hd));
    walsh_hadamard_orthonormal(copy, static_cast<uint32_t>(hd));
    qs = quantize_query(copy, hd, codes);
  } else {
    qs = quantize_query(x, hd, codes);
  }

  HeadScoreState st;
  st.model = &m;
  st.slot_map = c.slot_map;
  st.layer_length = lc.length;
  st.map_size = map_entries(m, c.slot_map, lc.length);
  st.n_kv_heads = n_kv;
  st.head_dim = hd;
  st.query_codes = codes;
  // Each score becomes factor times key scale times the integer dot.
  st.factor = qs * c.scale;
  st.code_scale = m.codebooks.kv_code_scale;
  st.dotprod = cpu_has_dotprod != 0;
  if (lc.compressed) {
    // A compressed slot holds all kv heads back to back, so the stride is n_kv heads of code bytes
    // and head k starts k head-widths in.
    st.key_codes = lc.k_codes + static_cast<uint64_t>(k) * lc.k_head_bytes;
    st.key_stride = static_cast<uint64_t>(n_kv) * lc.k_head_bytes;
    st.key_scales = lc.k_norms + k;
    // One buffer sized for the longer of key and value, reused for keys while scoring and for
    // values afterwards.
    st.levels = scratch(t_levels, static_cast<uint64_t>(std::max(hd, vhd)));
  } else {
    st.key_rows = lc.k_rows + static_cast<uint64_t>(k) * hd;
    st.key_stride = static_cast<uint64_t>(n_kv) * hd;
    st.key_scales = lc.k_scales + k;
  }
  // score_cached_key keeps at most length keys, which bounds both buffers.
  st.scores = scratch(t_scores, static_cast<uint64_t>(lc.length));
  st.slots = scratch(t_slots, static_cast<uint64_t>(lc.length));
  visit_attention_keys(position, m.sink_count, c.window, c.ring_start, sliding_limit_of(m), c.sliding,
                       [&](int32_t p, int32_t s) { score_cached_key(st, p, s); });
  if (st.count == 0) return;

  float sum = 0.0f;
  softmax_in_place(st.scores, st.count, st.maximum, sum);
  const float inv = 1.0f / sum;
  const uint64_t n_kv64 = static_cast<uint64_t>(n_kv);
  // Compressed values are summed in the rotated basis, each weighted by code scale and that slot's
  // norm. Because the orthonormal transform is linear, one rotation of the sum at the end replaces
  // rotating every value.
  if (lc.compressed) {
    int8_t* levels = st.levels;
    const float code_scale = m.codebooks.kv_code_scale;
    const uint64_t row = n_kv64 * lc.v_head_bytes;
    for (int32_t i = 0; i < st.count; ++i) {
      const uint64_t s = static_cast<uint64_t>(st.slots[i]);
      decompress_kv_vector(m, lc.v_codes + s * row + static_cast<uint64_t>(k) * lc.v_head_bytes, levels, vhd);
      const float w = st.scores[i] * inv;
      const float f = (w * code_scale) * lc.v_norms[s * n_kv64 + static_cast<uint64_t>(k)];
      for (int32_t d = 0; d < vhd; ++d) o[d] += f * static_cast<float>(levels[d]);
    }
    walsh_hadamard_orthonormal(o, static_cast<uint32_t>(vhd));
    return;
  }
  const uint64_t v_kv_dim = n_kv64 * static_cast<uint64_t>(vhd);
  for (int32_t i = 0; i < st.count; ++i) {
    const uint64_t s = static_cast<uint64_t>(st.slots[i]);
    const int8_t* v = lc.v_rows + s * v_kv_dim + static_cast<uint64_t>(k) * vhd;
    // Weight times that slot's value scale for kv head k.
    const float f = (st.scores[i] * inv) * lc.v_scales[s * n_kv64 + static_cast<uint64_t>(k)];
    for (int32_t d = 0; d < vhd; ++d) o[d] += f * static_cast<float>(v[d]);
  }
}

// Query heads 2i and 2i + 1 of token 0 against the int8 cache, one read of
// each key row for both.
void attend_pair(const AttentionHeadsClosure& c, const Dims& dm, const LayerCache& lc, int32_t item) {
  const Model& m = *c.model;
  constexpr int32_t kDim = 64;
  const int32_t h0 = 2 * item;
  // With an even group, h0 and h0 + 1 always fall in the same group, so both heads read kv head k.
  const int32_t k = h0 / dm.group;
  const int32_t n_kv = dm.n_kv_heads;
  const uint64_t n_kv64 = static_cast<uint64_t>(n_kv);
  // The output is laid out for token 0 only: heads h0 and h0 + 1 are adjacent 64-float rows.
  float* o0 = c.out + static_cast<uint64_t>(h0) * kDim;
  float* o1 = o0 + kDim;
  std::fill(o0, o0 + 2 * kDim, 0.0f);
  // Only the int8 cache; the pair_fits check in attention_heads_task keeps other models off this
  // route.
  if (!lc.ok || lc.compressed || c.slot_map == nullptr) return;

  alignas(16) int8_t q0[kDim], q1[kDim];
  const float f0 = quantize_query(c.q + static_cast<uint64_t>(h0) * kDim, kDim, q0) * c.scale;
  const float f1 = quantize_query(c.q + static_cast<uint64_t>(h0 + 1) * kDim, kDim, q1) * c.scale;

  const int32_t length = lc.length;
  const int32_t map_size = map_entries(m, c.slot_map, length);
  // One scratch holds both score rows of length floats each.
  float* s0 = scratch(t_scores, 2 * static_cast<uint64_t>(length));
  float* s1 = s0 + length;
  int32_t* slots = scratch(t_slots, static_cast<uint64_t>(length));
  const uint64_t kv_dim = n_kv64 * kDim;
  const int8_t* keys = lc.k_rows + static_cast<uint64_t>(k) * kDim;
  const bool dotprod = cpu_has_dotprod != 0;
  int32_t count = 0;
  float max0 = kAttentionMaxStart, max1 = kAttentionMaxStart;
  visit_attention_keys(c.start, m.sink_count, c.window, c.ring_start, sliding_limit_of(m), c.sliding,
                       [&](int32_t p, int32_t s) {
                         // The same acceptance rule as score_cached_key: slot in range, map entry
                         // equal to the position, and room left.
                         if (s < 0 || s >= map_size || c.slot_map[s] != p || count >= length) return;
                         const uint64_t s64 = static_cast<uint64_t>(s);
                         const float ks = lc.k_scales[s64 * n_kv64 + static_cast<uint64_t>(k)];
                         float d[2];
                         if (dotprod) {
                           int8_dot_2x64_sdot(q0, q1, keys + s64 * kv_dim, ks, d);
                         } else {
                           int8_dot_2x64_widen(q0, q1, keys + s64 * kv_dim, ks, d);
                         }
                         s0[count] = f0 * d[0];
                         s1[count] = f1 * d[1];
                         max0 = std::max(max0, s0[count]);
                         max1 = std::max(max1, s1[count]);
                         slots[count++] = s;
                       });
  if (count == 0) return;
  float sum0 = 0.0f, sum1 = 0.0f;
  softmax_in_place(s0, count, max0, sum0);
  softmax_in_place(s1, count, max1, sum1);
  const float inv0 = 1.0f / sum0, inv1 = 1.0f / sum1;
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t s = static_cast<uint64_t>(slots[i]);
    const float vs = lc.v_scales[s * n_kv64 + static_cast<uint64_t>(k)];
    // Each weight folds in the value scale before division by its own sum.
    const float w0 = (s0[i] * vs) * inv0, w1 = (s1[i] * vs) * inv1;
    const int8_t* v = lc.v_rows + s * kv_dim + static_cast<uint64_t>(k) * kDim;
    for (int32_t d = 0; d < kDim; ++d) {
      const float x = static_cast<float>(v[d]);
      o0[d] += w0 * x;
      o1[d] += w1 * x;
    }
  }
}

// ---------------------------------------------------------------------------
// Fast path scratch of the calling thread ...
thread_local std::vector<int32_t> t_fast_slots;
thread_local std::vector<int8_t> t_fast_codes;
thread_local std::vector<float> t_fast_scales;
// Per kv head, chunk and query of the group, a record of max, sum and v_head_dim partial outputs.
thread_local std::vector<float> t_fast_records;
// ... and of a chunk worker.
thread_local std::vector<float> t_block_scores;
thread_local std::vector<float> t_block_value_scales;
thread_local std::vector<int8_t> t_block_planes;

}  // namespace

// attend_single_query_fast also runs without the dot-product instructions (it has widen kernels);
// this gate adds the processor requirement to the shape checks.
bool attention_fast_path_available(const Model& model) {
  const ModelConfig& c = model.config;
  return model.kv_bits == 0 && cpu_has_dotprod != 0 && c.head_dim % 16 == 0 && c.v_head_dim % 4 == 0;
}

bool attention_pair_mode(const Model& model, int32_t n_tokens) {
  const ModelConfig& c = model.config;
  // An even group lets each pair of query heads share one kv head and one read of every key row.
  return n_tokens == 1 && model.kv_bits == 0 && c.head_dim == 64 && c.v_head_dim == 64 && c.n_kv_heads > 0 &&
         c.n_heads % c.n_kv_heads == 0 && (c.n_heads / c.n_kv_heads) % 2 == 0;
}

void score_cached_key(HeadScoreState& st, int32_t position, int32_t slot) {
  // A slot counts only while its map entry still names this position; an entry since rewritten for
  // another position is skipped.
  if (slot < 0 || slot >= st.map_size || slot >= st.layer_length || st.slot_map[slot] != position) return;
  // scores and slots hold layer_length entries, so keys beyond that are dropped.
  if (st.count >= st.layer_length) return;
  const uint64_t s = static_cast<uint64_t>(slot);
  // Key scales are interleaved by kv head, and key_scales already points at head k.
  const float ks = st.key_scales[s * static_cast<uint64_t>(st.n_kv_heads)];
  float score = 0.0f;
  if (st.key_codes != nullptr) {
    decompress_kv_vector(*st.model, st.key_codes + s * st.key_stride, st.levels, st.head_dim);
    const int32_t dot = st.dotprod ? int8_dot_sdot(st.query_codes, st.levels, st.head_dim)
                                   : int8_dot_widen(st.query_codes, st.levels, st.head_dim);
    // Compressed keys carry the codebook's code scale as an extra factor.
    score = st.factor * (ks * (static_cast<float>(dot) * st.code_scale));
  } else {
    const int8_t* key = st.key_rows + s * st.key_stride;
    const int32_t dot = st.dotprod ? int8_dot_sdot(st.query_codes, key, st.head_dim)
                                   : int8_dot_widen(st.query_codes, key, st.head_dim);
    score = st.factor * (ks * static_cast<float>(dot));
  }
  st.scores[st.count] = score;
  st.slots[st.count] = slot;
  ++st.count;
  st.maximum = std::max(st.maximum, score);
}

// Pair mode has one item per two heads of token 0; otherwise one item per head of each token, so 8
// heads and 3 tokens give 24 items. The count is clamped to int32.
int32_t attention_heads_items(const Model& model, bool pair, int32_t n_tokens) {
  const int64_t heads = model.config.n_heads;
  const int64_t n = pair ? heads / 2 : heads * std::max(n_tokens, 0);
  return static_cast<int32_t>(std::min<int64_t>(n, 0x7fffffff));
}

void attention_heads_task(void* closure, int32_t begin, int32_t end) {
  const AttentionHeadsClosure& c = *static_cast<const AttentionHeadsClosure*>(closure);
  // Dimensions and cache are looked up per task range; an unusable model leaves this range's
  // outputs unwritten.
  const Dims dm = dims_of(*c.model);
  if (!dm.ok) return;
  const LayerCache lc = layer_cache(*c.model, c.layer);
  // Pair mode asked of a model without its shape: the same two heads, each alone.
  const bool pair_fits = attention_pair_mode(*c.model, 1);
  for (int32_t i = begin; i < end; ++i) {
    if (c.pair && pair_fits) {
      attend_pair(c, dm, lc, i);
    } else if (c.pair) {
      attend_head(c, dm, lc, 0, 2 * i);
      if (2 * i + 1 < dm.n_heads) attend_head(c, dm, lc, 0, 2 * i + 1);
    } else {
      // Items are token-major: i = token × n_heads + head.
      attend_head(c, dm, lc, i / dm.n_heads, i % dm.n_heads);
    }
  }
}

void parallel_for_attention_heads(AttentionHeadsClosure& closure, int32_t n_tokens) {
  if (closure.model == nullptr) return;
  Model& m = *closure.model;
  const int32_t items = attention_heads_items(m, closure.pair, n_tokens);
  // No items (no heads, or n_tokens <= 0) means nothing runs.
  if (items > 0) parallel_for(m.pool, items, attention_heads_task, &closure);
}

// ---------------------------------------------------------------------------
// Kernels without the dot-product instructions.

void int8_dot_2x64_widen(const int8_t* q0, const int8_t* q1, const int8_t* key, float key_scale, float out[2]) {
  using namespace simd;
  // Each key block is loaded once and accumulated into both queries' int32 lanes.
  I32x4 a = zero_i32(), b = zero_i32();
  for (int i = 0; i < 64; i += 16) {
    const I8x16 k = load_i8(key + i);
    a = products_acc(a, load_i8(q0 + i), k);
    b = products_acc(b, load_i8(q1 + i), k);
  }
  out[0] = key_scale * static_cast<float>(reduce_i32(a));
  out[1] = key_scale * static_cast<float>(reduce_i32(b));
}

// Scores every query of a group sharing one kv head against count slots: four keys per step, then
// the rest one at a time. Row j starts at j × kAttentionChunkKeys, so count must stay within
// kAttentionChunkKeys.
void attention_scores_int8_widen(const int8_t* queries, const float* query_scales, int32_t group, int32_t head_dim,
                                 const int8_t* keys, uint64_t key_stride, const float* key_scales,
                                 int32_t n_kv_heads, const int32_t* slots, int32_t count, float* scores) {
  const uint64_t scale_stride = static_cast<uint64_t>(n_kv_heads);
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const int8_t* k[4];
    float ks[4];
    for (int r = 0; r < 4; ++r) {
      const uint64_t s = static_cast<uint64_t>(slots[i + r]);
      k[r] = keys + s * key_stride;
      ks[r] = key_scales[s * scale_stride];
    }
    for (int32_t j = 0; j < group; ++j) {
      int32_t dot[4];
      simd::dot_i8_1x4_widen(queries + static_cast<int64_t>(j) * head_dim, k[0], k[1], k[2], k[3], head_dim, dot);
      float* row = scores + static_cast<int64_t>(j) * kAttentionChunkKeys + i;
      for (int r = 0; r < 4; ++r) row[r] = (ks[r] * query_scales[j]) * static_cast<float>(dot[r]);
    }
  }
  for (; i < count; ++i) {
    const uint64_t s = static_cast<uint64_t>(slots[i]);
    const int8_t* k = keys + s * key_stride;
    const float ks = key_scales[s * scale_stride];
    for (int32_t j = 0; j < group; ++j) {
      const int32_t dot = simd::dot_i8_widen(queries + static_cast<int64_t>(j) * head_dim, k, head_dim);
      scores[static_cast<int64_t>(j) * kAttentionChunkKeys + i] = (ks * query_scales[j]) * static_cast<float>(dot);
    }
  }
}

void attention_pv_int8_planes_widen(const int8_t* hi, const int8_t* mid, const int8_t* lo, int32_t span,
                                    const int8_t* v_rows, uint64_t v_stride, int32_t v_head_dim, float* out,
                                    float factor) {
  constexpr int32_t kRun = 65536;  // slots whose int32 sums cannot overflow
  for (int32_t d = 0; d < v_head_dim; ++d) {
    const int8_t* v = v_rows + static_cast<uint64_t>(d) * v_stride;
    int64_t total = 0;
    for (int32_t begin = 0; begin < span; begin += kRun) {
      // The NEON loop steps 16 bytes, so span must be a multiple of 16, which the caller's
      // block-aligned span gives.
      const int32_t stop = span - begin < kRun ? span : begin + kRun;
      int32_t sh = 0, sm = 0, sl = 0;
#if TARVEX_NEON
      using namespace simd;
      I32x4 ah = zero_i32(), am = zero_i32(), al = zero_i32();
      for (int32_t i = begin; i < stop; i += 16) {
        const I8x16 x = load_i8(v + i);
        ah = products_acc(ah, load_i8(hi + i), x);
        am = products_acc(am, load_i8(mid + i), x);
        al = products_acc(al, load_i8(lo + i), x);
      }
      sh = reduce_i32(ah);
      sm = reduce_i32(am);
      sl = reduce_i32(al);
#else
      // One pass over the value row for all three planes; the compiler
      // vectorises the plain loop.
      for (int32_t i = begin; i < stop; ++i) {
        const int32_t x = v[i];
        sh += hi[i] * x;
        sm += mid[i] * x;
        sl += lo[i] * x;
      }
#endif
      // The planes are base-128 digits of each weight, so hi × 16384 + mid × 128 + lo rebuilds
      // weight times value exactly. Weight 20000 splits into 1, 28 and 32.
      total += 16384 * int64_t{sh} + 128 * int64_t{sm} + int64_t{sl};
    }
    out[d] = factor * static_cast<float>(total);
  }
}

// ---------------------------------------------------------------------------
// Fast path.

AttentionSplit plan_attention_split(int32_t n, int32_t n_threads, int32_t n_kv_heads, bool nested) {
  // e is the number of chunks per kv head that would keep all threads busy: 2 × threads / kv
  // heads, or 1 when nested. Example: n = 300, 8 threads, 4 kv heads, not nested, with fewer than
  // 4 blocks. Then e = 4 and splits = 4, and chunk = ceil(75 / 16) × 16 = 80. That gives 4 chunks,
  // 16 items and 8 participants.
  AttentionSplit p;
  if (n <= 0 || n_kv_heads <= 0) return p;
  const int64_t threads = std::max(n_threads, 1);
  int64_t e = nested ? 1 : (2 * threads) / n_kv_heads;
  e = std::max<int64_t>(e, 1);
  const int64_t blocks = (int64_t{n} + kAttentionChunkKeys - 1) / kAttentionChunkKeys;
  // The keys are split finer than one chunk per block only when each of the e chunks keeps at
  // least 64 keys.
  const int64_t splits = (n >= 64 * e && blocks < e) ? e : blocks;
  const int64_t chunk = ((n + splits - 1) / splits + 15) / 16 * 16;
  const int64_t n_chunks = (n + chunk - 1) / chunk;
  const int64_t items = std::min<int64_t>(int64_t{n_kv_heads} * n_chunks, 0x7fffffff);
  p.per_thread = static_cast<int32_t>(e);
  p.blocks = static_cast<int32_t>(blocks);
  p.splits = static_cast<int32_t>(splits);
  p.chunk = static_cast<int32_t>(chunk);
  p.n_chunks = static_cast<int32_t>(n_chunks);
  p.items = static_cast<int32_t>(items);
  p.participants = static_cast<int32_t>(std::min<int64_t>(items, threads));
  return p;
}

// Claims (kv head, chunk) items from next_item until they run out, so any number of participants
// shares the work; the range arguments are unused. Each item scores the group's queries, takes a
// chunk-local softmax and sums the weighted values through three int8 planes.
void attention_key_block_worker(void* closure, int32_t, int32_t) {
  const AttentionKeyBlocksClosure& c = *static_cast<const AttentionKeyBlocksClosure*>(closure);
  const Model& m = *c.model;
  const Dims dm = dims_of(m);
  const LayerCache lc = layer_cache(m, c.layer);
  if (!dm.ok || !lc.ok || lc.compressed) return;
  const int32_t group = c.group, hd = dm.head_dim, vhd = dm.v_head_dim;
  const uint64_t n_kv = static_cast<uint64_t>(dm.n_kv_heads);
  const uint64_t kv_dim = n_kv * static_cast<uint64_t>(hd);
  const uint64_t stride = static_cast<uint64_t>(lc.stride);
  const uint64_t record_size = static_cast<uint64_t>(vhd) + 2;
  float* scores = scratch(t_block_scores, static_cast<uint64_t>(group) * kAttentionChunkKeys);
  float* vs = scratch(t_block_value_scales, kAttentionChunkKeys);
  const uint64_t plane = stride + 32;
  int8_t* hi = scratch(t_block_planes, 3 * plane);
  int8_t* mid = hi + plane;
  int8_t* lo = mid + plane;

  for (;;) {
    const int32_t u = c.next_item->fetch_add(1, std::memory_order_acq_rel);
    if (u >= c.items) break;
    const int32_t k = u / c.n_chunks, ch = u % c.n_chunks;
    const int32_t first = ch * c.chunk;
    // The last chunk may be shorter; it is never empty, since first < n for every item below
    // items.
    const int32_t count = std::min(c.chunk, c.n - first);
    const int32_t* slots = c.slots + first;
    const int8_t* queries = c.query_codes + static_cast<int64_t>(k) * group * hd;
    const float* qscales = c.query_scales + static_cast<int64_t>(k) * group;
    const int8_t* keys = lc.k_rows + static_cast<uint64_t>(k) * hd;
    if (c.dotprod) {
      attention_scores_int8_sdot(queries, qscales, group, hd, keys, kv_dim, lc.k_scales + k, dm.n_kv_heads, slots,
                                 count, scores);
    } else {
      attention_scores_int8_widen(queries, qscales, group, hd, keys, kv_dim, lc.k_scales + k, dm.n_kv_heads, slots,
                                  count, scores);
    }
    int32_t lowest = slots[0], highest = slots[0];
    for (int32_t i = 0; i < count; ++i) {
      vs[i] = lc.v_scales[static_cast<uint64_t>(slots[i]) * n_kv + static_cast<uint64_t>(k)];
      lowest = std::min(lowest, slots[i]);
      highest = std::max(highest, slots[i]);
    }
    // The planes cover whole 16-slot blocks, so gaps between runs of slots
    // cost only zero bytes.
    const int32_t base = lowest / 16 * 16;
    // Slots 18 to 40 give base 16 and span 32, covering blocks 1 and 2.
    const int32_t span = (highest / 16 - lowest / 16) * 16 + 16;
    const int8_t* v_rows = lc.v_transposed + static_cast<uint64_t>(k) * static_cast<uint64_t>(vhd) * stride +
                           static_cast<uint64_t>(base);
    for (int32_t j = 0; j < group; ++j) {
      float* row = scores + static_cast<int64_t>(j) * kAttentionChunkKeys;
      float* record = c.records + ((static_cast<uint64_t>(k) * c.n_chunks + ch) * group + j) * record_size;
      float mx = kAttentionChunkMaxStart;
      for (int32_t i = 0; i < count; ++i) mx = std::max(mx, row[i]);
      float sum = 0.0f, top = 0.0f;
      for (int32_t i = 0; i < count; ++i) {
        const float p = std::exp(row[i] - mx);
        sum += p;
        // row becomes the unnormalised weight times the slot's value scale. top, the largest of
        // these, maps to kAttentionPlaneMax, so every weight becomes an integer split over the
        // planes.
        row[i] = p * vs[i];
        top = std::max(top, row[i]);
      }
      // The record keeps this chunk's max and sum; its outputs stay unnormalised, and the merge
      // rescales and divides.
      record[0] = mx;
      record[1] = sum;
      // Cleared for every query, so gaps between slots and slots of the previous query add zero.
      std::memset(hi, 0, static_cast<size_t>(span));
      std::memset(mid, 0, static_cast<size_t>(span));
      std::memset(lo, 0, static_cast<size_t>(span));
      // All-zero weights give f = 0 and planes of zeros.
      const float f = top > 0.0f ? static_cast<float>(kAttentionPlaneMax) / top : 0.0f;
      for (int32_t i = 0; i < count; ++i) {
        const float r = std::round(row[i] * f);
        const int32_t v = r >= static_cast<float>(kAttentionPlaneMax) ? kAttentionPlaneMax
                          : r > 0.0f                                  ? static_cast<int32_t>(r)
                                                                      : 0;
        // Slots are absolute, so at is the offset inside the block-aligned span.
        const int32_t at = slots[i] - base;
        hi[at] = static_cast<int8_t>(v >> 14);
        mid[at] = static_cast<int8_t>((v >> 7) & 0x7F);
        lo[at] = static_cast<int8_t>(v & 0x7F);
      }
      if (c.dotprod) {
        attention_pv_int8_planes_sdot(hi, mid, lo, span, v_rows, stride, vhd, record + 2, top * kAttentionPlaneUnit);
      } else {
        attention_pv_int8_planes_widen(hi, mid, lo, span, v_rows, stride, vhd, record + 2, top * kAttentionPlaneUnit);
      }
    }
  }
}

void parallel_for_attention_key_blocks(ThreadPool& pool, int32_t n, AttentionKeyBlocksClosure& closure) {
  // n counts participants, not items, since each worker loops over items itself. Work runs inline
  // with one participant, inside an outer parallel task, or when the pool has fewer than two
  // threads.
  if (n < 2 || parallel_depth >= 1 || thread_pool_size(pool) < 2) {
    attention_key_block_worker(&closure, 0, n);
    return;
  }
  parallel_for(pool, n, attention_key_block_worker, &closure);
}

// Returns false and leaves out untouched when dimensions, cache or map are unusable or no key is
// valid; attention_tokens_task then writes zeros.
bool attend_single_query_fast(Model& model, int32_t layer, int32_t position, const float* query, float* out,
                              const int32_t* slot_map, int32_t window, bool sliding, float scale,
                              int32_t ring_start) {
  const Dims dm = dims_of(model);
  if (!dm.ok) return false;
  const int32_t n_heads = dm.n_heads, n_kv = dm.n_kv_heads, hd = dm.head_dim, vhd = dm.v_head_dim;
  const int32_t group = dm.group;
  const LayerCache lc = layer_cache(model, layer);
  if (!lc.ok || lc.compressed || hd % 16 != 0 || vhd % 4 != 0 || slot_map == nullptr) return false;

  // Valid slots in visiting order; each slot holds one position, so there
  // are at most as many as the layer has slots.
  const int32_t map_size = map_entries(model, slot_map, lc.length);
  int32_t* slots = scratch(t_fast_slots, static_cast<uint64_t>(lc.length));
  int32_t n = 0;
  visit_attention_keys(position, model.sink_count, window, ring_start, sliding_limit_of(model), sliding,
                       [&](int32_t p, int32_t s) {
                         // The same acceptance rule as score_cached_key.
                         if (s >= 0 && s < map_size && slot_map[s] == p && n < lc.length) slots[n++] = s;
                       });
  // Cleared only now: a call that finds no key leaves out as it was.
  if (n == 0) return false;
  std::fill(out, out + static_cast<int64_t>(n_heads) * vhd, 0.0f);

  int8_t* codes = scratch(t_fast_codes, static_cast<uint64_t>(n_heads) * hd);
  float* qscales = scratch(t_fast_scales, static_cast<uint64_t>(n_heads));
  for (int32_t h = 0; h < n_heads; ++h) {
    const int64_t at = static_cast<int64_t>(h) * hd;
    // The caller's scale is folded once into each head's query scale.
    qscales[h] = quantize_query(query + at, hd, codes + at) * scale;
  }

  // Inside an outer parallel task (parallel_depth >= 1), e is 1.
  const AttentionSplit split = plan_attention_split(n, thread_pool_size(model.pool), n_kv, parallel_depth >= 1);
  const uint64_t record_size = static_cast<uint64_t>(vhd) + 2;
  float* records = scratch(t_fast_records, static_cast<uint64_t>(split.items) * group * record_size);
  std::atomic<int32_t> next_item{0};
  AttentionKeyBlocksClosure closure;
  closure.model = &model;
  closure.layer = layer;
  closure.slots = slots;
  closure.n = n;
  closure.chunk = split.chunk;
  closure.n_chunks = split.n_chunks;
  closure.items = split.items;
  closure.group = group;
  closure.query_codes = codes;
  closure.query_scales = qscales;
  closure.records = records;
  closure.dotprod = cpu_has_dotprod != 0;
  closure.next_item = &next_item;
  parallel_for_attention_key_blocks(model.pool, split.participants, closure);

  for (int32_t k = 0; k < n_kv; ++k) {
    for (int32_t j = 0; j < group; ++j) {
      float* o = out + static_cast<int64_t>(k * group + j) * vhd;
      auto record = [&](int32_t ch) {
        return records + ((static_cast<uint64_t>(k) * split.n_chunks + ch) * group + j) * record_size;
      };
      // With one chunk, the record's max cancels, so dividing by its sum gives the softmax
      // average.
      if (split.n_chunks == 1) {
        const float* r = record(0);
        const float inv = 1.0f / r[1];
        for (int32_t d = 0; d < vhd; ++d) o[d] = r[2 + d] * inv;
        continue;
      }
      // Each chunk is rescaled by exp(its max minus the overall max), so outputs and sums share
      // one reference; maxima 2 and 5 weight the first chunk by exp(-3).
      float top = kAttentionMaxStart;
      for (int32_t ch = 0; ch < split.n_chunks; ++ch) top = std::max(top, record(ch)[0]);
      float total = 0.0f;
      for (int32_t ch = 0; ch < split.n_chunks; ++ch) {
        const float* r = record(ch);
        const float a = std::exp(r[0] - top);
        for (int32_t d = 0; d < vhd; ++d) o[d] += a * r[2 + d];
        total += a * r[1];
      }
      const float inv = 1.0f / total;
      for (int32_t d = 0; d < vhd; ++d) o[d] *= inv;
    }
  }
  return true;
}

void attention_tokens_task(void* closure, int32_t begin, int32_t end) {
  const AttentionTokensClosure& c = *static_cast<const AttentionTokensClosure*>(closure);
  for (int32_t t = begin; t < end; ++t) {
    // Every token sees at least its own position, which the store has just
    // written; a token that does not still gets zeros.
    float* out = c.out + static_cast<uint64_t>(t) * c.out_stride;
    if (!attend_single_query_fast(*c.model, c.layer, c.start + t, c.q + static_cast<uint64_t>(t) * c.q_stride, out,
                                  c.slot_map, c.window, c.sliding, c.scale, c.ring_start))
      std::fill(out, out + static_cast<uint64_t>(c.model->config.n_heads) * c.model->config.v_head_dim, 0.0f);
  }
}

void parallel_for_attention_tokens(AttentionTokensClosure& closure, int32_t n_tokens) {
  if (closure.model == nullptr || n_tokens <= 0) return;
  // Each token's call checks parallel_depth itself to choose between pool workers and inline work
  // for its chunks.
  parallel_for(closure.model->pool, n_tokens, attention_tokens_task, &closure);
}

}  // namespace tarvex
