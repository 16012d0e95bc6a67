/*
 * Computes each memory slot's contribution for the positions of one forward call, and the gate
 * that folds it into the layer input. compute_ngram_memory hashes each head's n-gram with
 * ngram_table_row and dequantises the matching table rows into memory_gathered. project_memory
 * turns those into keys and memory_value_rows, whose values are written int8-coded into the slot's
 * block of the memory ring. Tap-weighted ring rows at fixed strides back are then summed. The ring
 * writes come before the look-back so a position can read its own row, and the slot maps must
 * already hold the call's positions. apply_memory_gate later adds each slot's gated outputs into
 * u_memory.
 */
#include "runtime/ngram_memory.h"

#include <algorithm>
#include <cmath>

#include "runtime/activation.h"
#include "runtime/kv_cache.h"
#include "runtime/model.h"
#include "runtime/model_kernels.h"
#include "runtime/norm.h"
#include "runtime/quant.h"
#include "runtime/thread_pool.h"

namespace tarvex {

namespace {

constexpr uint32_t kGoldenSeed = 0x9E3779B9u;
constexpr uint32_t kFnvPrime = 16777619u;

int32_t code_width(const TensorDesc& t) { return t.bits == 0 ? 4 : static_cast<int32_t>(t.bits); }

// The map that tells which position each memory ring row holds: the map of
// the window the ring wraps in.
const std::vector<int32_t>& memory_validity_map(const Model& m) {
  // The ring wraps with the sliding window when there is one, so its validity comes from that
  // window's slot map.
  return m.sliding_window != 0 ? m.kv_cache.sliding_slot_map : m.kv_cache.slot_map;
}

// Ring row of `position` within a slot's block, or -1 when the ring has none.
int32_t ring_row(const Model& m, int32_t position) {
  if (position < 0) return -1;
  // A row outside 0 .. memory_length - 1 means the ring holds no row for this position.
  const int32_t row = slot_of(position, m.memory_window, m.sink_count);
  return row >= 0 && row < m.kv_cache.memory_length ? row : -1;
}

// Projects the gathered rows into the keys and the value rows.
void project_memory(Model& m, const NgramMemoryWeights& w, int32_t ntok, float* keys, float* values) {
  const int32_t d = static_cast<int32_t>(m.config.d_model);
  // The rows are quantised once, laid out for proj_a's code width, and both projections read them.
  const int32_t groups = quantize_activation_rows(m, m.memory_gathered.data(), d, ntok, code_width(*w.proj_a));
  // A single token goes through the fused decode product, which handles proj_b needing the other
  // layout. Several tokens use one matrix product per projection, taking the q4 form only for
  // 4-bit codes on a CPU with the dot-product extension.
  if (ntok == 1) {
    const TensorDesc* matrices[2] = {w.proj_a, w.proj_b};
    float* outs[2] = {keys, values};
    fused_decode_matvec(m, matrices, outs, 2, groups);
    return;
  }
  for (const auto& [matrix, out] : {std::pair{w.proj_a, keys}, std::pair{w.proj_b, values}}) {
    if (code_width(*matrix) == 4 && cpu_has_dotprod != 0) {
      quant_matmul_q4(m, *matrix, out, ntok, groups);
    } else {
      quant_matmul_generic(m, *matrix, out, ntok, groups);
    }
  }
}

}  // namespace

int64_t ngram_table_row(const ModelConfig& c, const int32_t* ids, int32_t position, int32_t head) {
  const uint32_t heads = c.memory_heads, orders = c.memory_orders;
  // Heads split evenly across orders. With 8 heads and 2 orders, per_order is 4, and head 5 is
  // order g = 1, member r = 1.
  if (head < 0 || orders == 0 || orders > 4 || heads < orders || c.memory_rows == 0) return -1;
  const uint32_t per_order = heads / orders;
  const uint32_t v = static_cast<uint32_t>(head);
  // Heads left over by the even split have no order. For example, 10 heads over 3 orders give
  // per_order 3, so head 9 returns -1.
  if (v >= per_order * orders) return -1;
  const uint32_t g = v / per_order;
  const uint32_t r = v % per_order;
  // With the default stride the seed factor g x stride + r + 1 equals v + 1, for example 6 for
  // head 5.
  const uint32_t stride = c.memory_seed_stride != 0 ? c.memory_seed_stride : per_order;
  const int64_t n = c.memory_ngram[g];
  // An n-gram that reaches before position 0 gives a zero row: no hash needed.
  if (int64_t{position} < n - 1) return -1;
  uint32_t x = (g * stride + r + 1u) * kGoldenSeed;
  for (int64_t k = 0; k < n; ++k) {
    const int64_t p = int64_t{position} - k;
    // After the completeness check, p is never negative here.
    const uint32_t id = p >= 0 ? static_cast<uint32_t>(ids[p]) : 0u;
    x = (x ^ id) * kFnvPrime;
  }
  x ^= x >> 15;
  // Each head owns a block of memory_rows rows. With 1000 rows per head, head 5 lands in rows 5000
  // .. 5999.
  return int64_t{c.memory_rows} * v + x % c.memory_rows;
}

void compute_ngram_memory(Model& m, int32_t slot, int32_t start, std::vector<float>& keys,
                          std::vector<float>& outputs) {
  const ModelConfig& c = m.config;
  const int64_t end = static_cast<int64_t>(m.cache_ids.size());
  // ntok counts the positions from start to the end of cache_ids. Ten ids and start 7 give 3 rows,
  // with token row t being position 7 + t; a negative or past-the-end start gives 0.
  const int32_t ntok = start >= 0 && end > start ? static_cast<int32_t>(end - start) : 0;
  const uint64_t d = c.d_model;
  const uint64_t rows = static_cast<uint64_t>(ntok) * d;
  // Both outputs are sized and zeroed before any early return, so callers always get ntok x
  // d_model floats.
  keys.assign(rows, 0.0f);
  outputs.assign(rows, 0.0f);
  if (ntok == 0 || slot < 0 || static_cast<size_t>(slot) >= m.memory_weights.size()) return;
  const NgramMemoryWeights& w = m.memory_weights[static_cast<size_t>(slot)];
  if (w.table == nullptr || w.proj_a == nullptr || w.proj_b == nullptr) return;

  // 1. Gather one table row per hash head; H x E = d_model is checked at load.
  const uint64_t e = c.memory_dim;
  const int32_t heads = static_cast<int32_t>(c.memory_heads);
  m.memory_gathered.assign(rows, 0.0f);
  for (int32_t t = 0; t < ntok; ++t) {
    const int32_t p = start + t;
    float* row = m.memory_gathered.data() + static_cast<uint64_t>(t) * d;
    for (int32_t v = 0; v < heads; ++v) {
      const int64_t table_row = ngram_table_row(c, m.cache_ids.data(), p, v);
      if (table_row < 0) continue;  // already zero
      // Head v's table row fills columns v x e .. v x e + e - 1 of the token's gathered row.
      dequantize_row(m, *w.table, static_cast<int32_t>(table_row), row + static_cast<uint64_t>(v) * e);
    }
  }

  // 2. Gate keys and values.
  m.memory_value_rows.assign(rows, 0.0f);
  project_memory(m, w, ntok, keys.data(), m.memory_value_rows.data());

  KvCache& kv = m.kv_cache;
  // Without a ring, the keys and value rows are filled but outputs stay zero.
  if (kv.memory_values == nullptr || kv.memory_scales == nullptr || kv.memory_length <= 0) return;
  // There is one scale per 32 values, so d_model 512 gives 16 scales per ring row. Slot s owns
  // ring rows from s x memory_length onward, and its codes and scales are indexed by the same row
  // number.
  const uint64_t groups = d / kMemoryRingGroup;
  const uint64_t base = static_cast<uint64_t>(slot) * static_cast<uint64_t>(kv.memory_length);

  // 3. Ring write, int8 in groups of 32 with one scale each.
  for (int32_t t = 0; t < ntok; ++t) {
    const int32_t r = ring_row(m, start + t);
    if (r < 0) continue;
    const uint64_t at = base + static_cast<uint64_t>(r);
    const float* value = m.memory_value_rows.data() + static_cast<uint64_t>(t) * d;
    for (uint64_t g = 0; g < groups; ++g) {
      quantize_row_int8(value + g * kMemoryRingGroup, kMemoryRingGroup, kv.memory_values + at * d + g * kMemoryRingGroup,
                        kv.memory_scales + at * groups + g);
    }
  }

  // 4. Look-back sum over the taps still held by the ring.
  const std::vector<int32_t>& map = memory_validity_map(m);
  // Taps are capped by the rows tap_weights holds, so a short tap array is never read past its
  // end.
  const int64_t taps = std::min<int64_t>(c.memory_taps, static_cast<int64_t>(w.tap_weights.size() / std::max<uint64_t>(d, 1)));
  const int64_t stride = c.memory_tap_stride;
  m.memory_ring_row.resize(d);
  float* decoded = m.memory_ring_row.data();
  for (int32_t t = 0; t < ntok; ++t) {
    const int64_t p = int64_t{start} + t;
    float* out = outputs.data() + static_cast<uint64_t>(t) * d;
    for (int64_t k = 0; k < taps; ++k) {
      const int64_t q = p - stride * k;
      // With stride 4 and 3 taps, position 9 reads 9, 5 and 1, while position 6 reads 6 and 2 and
      // then stops at -2.
      if (q < 0) break;  // later taps reach further back
      const int32_t r = ring_row(m, static_cast<int32_t>(q));
      // The slot map must still name q for ring row r. A row that was never written, or was
      // overwritten by a later position, is skipped rather than read as q's value.
      if (r < 0 || static_cast<size_t>(r) >= map.size() || map[static_cast<size_t>(r)] != q) continue;
      const uint64_t at = base + static_cast<uint64_t>(r);
      const int8_t* codes = kv.memory_values + at * d;
      const float* scales = kv.memory_scales + at * groups;
      // Each code is widened by its group's scale, i / 32 picking the group.
      for (uint64_t i = 0; i < d; ++i) decoded[i] = static_cast<float>(codes[i]) * scales[i / kMemoryRingGroup];
      const float* tap = w.tap_weights.data() + static_cast<uint64_t>(k) * d;
      for (uint64_t i = 0; i < d; ++i) out[i] = std::fma(tap[i], decoded[i], out[i]);
    }
  }
}

void apply_memory_gate(void* closure, int32_t begin, int32_t end) {
  const MemoryGateClosure& c = *static_cast<const MemoryGateClosure*>(closure);
  // A nonpositive d_model, a negative slot, or a slot without keys or outputs makes the task do
  // nothing.
  if (c.d_model <= 0 || c.slot < 0) return;
  const size_t j = static_cast<size_t>(c.slot);
  if (j >= c.keys->size() || j >= c.outputs->size()) return;
  const uint64_t d = static_cast<uint64_t>(c.d_model);
  const float* keys = (*c.keys)[j].data();
  const float* outputs = (*c.outputs)[j].data();
  // Rows beyond the shorter of the two vectors are not gated; the loop stops there.
  const uint64_t available = std::min((*c.keys)[j].size(), (*c.outputs)[j].size()) / d;
  // Per-thread scratch, so workers running tasks at the same time never share it and reuse it
  // without reallocating.
  thread_local std::vector<float> xn;
  thread_local std::vector<float> kn;
  xn.resize(d);
  kn.resize(d);
  const float sqrt_d = std::sqrt(static_cast<float>(c.d_model));
  for (int32_t t = begin; t < end; ++t) {
    const uint64_t row = static_cast<uint64_t>(t);
    if (row >= available) break;
    rms_norm(c.u + row * d, nullptr, xn.data(), c.d_model);
    rms_norm(keys + row * d, nullptr, kn.data(), c.d_model);
    float dot = 0.0f;
    for (uint64_t i = 0; i < d; ++i) dot += xn[i] * kn[i];
    // Both rows are normalised to unit RMS, so dot / sqrt(d) is their scaled similarity. With
    // d_model 256 and a dot of 16 this is 1, giving a gate of about 0.73, while a dot of 0 gives
    // 0.5.
    const float gate = 1.0f / (1.0f + std::exp(-(dot / sqrt_d)));
    float* target = c.u_memory + row * d;
    const float* m = outputs + row * d;
    // This adds into u_memory rather than overwriting it, so every slot of a layer accumulates
    // into the same rows.
    for (uint64_t i = 0; i < d; ++i) target[i] = std::fma(gate, m[i], target[i]);
  }
}

void parallel_for_memory_gate(ThreadPool& pool, int32_t n_rows, MemoryGateClosure& closure) {
  parallel_for(pool, n_rows, apply_memory_gate, &closure);
}

}  // namespace tarvex
