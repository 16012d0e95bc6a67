// The attention kernels' form with the int8 dot-product instructions.
#include <cstdint>

#include "runtime/attention.h"
#include "runtime/simd.h"

namespace tarvex {

using namespace simd;

// Dots two int8 queries with one 64-value key in four 16-byte steps, loading each key slice once
// for both. Only key_scale is applied, so the query scales are left to the caller.
void int8_dot_2x64_sdot(const int8_t* q0, const int8_t* q1, const int8_t* key, float key_scale, float out[2]) {
  I32x4 a = zero_i32(), b = zero_i32();
  for (int i = 0; i < 64; i += 16) {
    const I8x16 k = load_i8(key + i);
    a = dot4_acc(a, load_i8(q0 + i), k);
    b = dot4_acc(b, load_i8(q1 + i), k);
  }
  out[0] = key_scale * static_cast<float>(reduce_i32(a));
  out[1] = key_scale * static_cast<float>(reduce_i32(b));
}

// Scores each listed cache slot against each of the group's int8 queries as key scale times query
// scale times the integer dot product. Slot s reads its key at keys + s * key_stride and its scale
// at key_scales[s * n_kv_heads].
void attention_scores_int8_sdot(const int8_t* queries, const float* query_scales, int32_t group, int32_t head_dim,
                                const int8_t* keys, uint64_t key_stride, const float* key_scales,
                                int32_t n_kv_heads, const int32_t* slots, int32_t count, float* scores) {
  const uint64_t scale_stride = static_cast<uint64_t>(n_kv_heads);
  int32_t i = 0;
  // Blocks of four keys let one query load feed four accumulators, and the loop at the end takes
  // the rest, so count 10 runs two blocks and then slots 8 and 9.
  for (; i + 4 <= count; i += 4) {
    const int8_t* k[4];
    float ks[4];
    for (int r = 0; r < 4; ++r) {
      const uint64_t s = static_cast<uint64_t>(slots[i + r]);
      k[r] = keys + s * key_stride;
      ks[r] = key_scales[s * scale_stride];
    }
    for (int32_t j = 0; j < group; ++j) {
      const int8_t* q = queries + static_cast<int64_t>(j) * head_dim;
      I32x4 acc[4] = {zero_i32(), zero_i32(), zero_i32(), zero_i32()};
      for (int32_t d = 0; d < head_dim; d += 16) {
        const I8x16 x = load_i8(q + d);
        for (int r = 0; r < 4; ++r) acc[r] = dot4_acc(acc[r], x, load_i8(k[r] + d));
      }
      // Query j's scores start kAttentionChunkKeys floats after those of query j-1, so slot i
      // lands at column i.
      float* row = scores + static_cast<int64_t>(j) * kAttentionChunkKeys + i;
      for (int r = 0; r < 4; ++r) row[r] = (ks[r] * query_scales[j]) * static_cast<float>(reduce_i32(acc[r]));
    }
  }
  for (; i < count; ++i) {
    const uint64_t s = static_cast<uint64_t>(slots[i]);
    const int8_t* k = keys + s * key_stride;
    const float ks = key_scales[s * scale_stride];
    for (int32_t j = 0; j < group; ++j) {
      const int8_t* q = queries + static_cast<int64_t>(j) * head_dim;
      I32x4 acc = zero_i32();
      for (int32_t d = 0; d < head_dim; d += 16) acc = dot4_acc(acc, load_i8(q + d), load_i8(k + d));
      scores[static_cast<int64_t>(j) * kAttentionChunkKeys + i] =
          (ks * query_scales[j]) * static_cast<float>(reduce_i32(acc));
    }
  }
}

// Produces out[d] = factor * sum of p_i * v[d][i], with each weight p_i split into int8 planes
// that recombine as 16384 * hi + 128 * mid + lo. v_rows holds one row per value dimension, indexed
// by slot and read 16 slots at a time.
void attention_pv_int8_planes_sdot(const int8_t* hi, const int8_t* mid, const int8_t* lo, int32_t span,
                                   const int8_t* v_rows, uint64_t v_stride, int32_t v_head_dim, float* out,
                                   float factor) {
  // A lane gains at most 4 x 127 x 127 per step: runs of 4096 steps (65536
  // slots) stay inside int32 before they are added in 64 bits.
  constexpr int32_t kRun = 65536;
  for (int32_t d = 0; d + 4 <= v_head_dim; d += 4) {
    const int8_t* v[4];
    for (int r = 0; r < 4; ++r) v[r] = v_rows + static_cast<uint64_t>(d + r) * v_stride;
    int64_t total[4] = {0, 0, 0, 0};
    for (int32_t begin = 0; begin < span; begin += kRun) {
      // Runs end at the smaller of span and begin + kRun, so span 70000 gives 0..65535 and then
      // 65536..69999.
      const int32_t stop = span - begin < kRun ? span : begin + kRun;
      I32x4 sh[4], sm[4], sl[4];
      for (int r = 0; r < 4; ++r) sh[r] = sm[r] = sl[r] = zero_i32();
      for (int32_t i = begin; i < stop; i += 16) {
        const I8x16 ph = load_i8(hi + i), pm = load_i8(mid + i), pl = load_i8(lo + i);
        for (int r = 0; r < 4; ++r) {
          const I8x16 x = load_i8(v[r] + i);
          sh[r] = dot4_acc(sh[r], ph, x);
          sm[r] = dot4_acc(sm[r], pm, x);
          sl[r] = dot4_acc(sl[r], pl, x);
        }
      }
      for (int r = 0; r < 4; ++r) {
        // The weighting happens in 64 bits. A full run's reduced sum stays under 2^31, since even
        // four lanes of 128 x 128 products give 4 x 4 x 16384 x 4096 = 2^30.
        total[r] += 16384 * int64_t{reduce_i32(sh[r])} + 128 * int64_t{reduce_i32(sm[r])} +
                    int64_t{reduce_i32(sl[r])};
      }
    }
    for (int r = 0; r < 4; ++r) out[d + r] = factor * static_cast<float>(total[r]);
  }
}

}  // namespace tarvex
