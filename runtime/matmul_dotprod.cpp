// The multi-token kernels' form with the int8 dot-product instructions.
#include <cmath>

#include "runtime/matmul.h"
#include "runtime/matmul_internal.h"
#include "runtime/matvec.h"
#include "runtime/simd.h"

namespace tarvex {

namespace {

using namespace simd;
constexpr int32_t G = kGroup;

// The token loops take the instruction schedule of a big core, which issues
// each step's loads ahead of its multiply-accumulates; the default schedule
// puts every load just before its use, which stalls in-order cores.
#if TARVEX_NEON
#define TARVEX_BIG_CORE_SCHEDULE __attribute__((target("tune=neoverse-n1")))
#else
#define TARVEX_BIG_CORE_SCHEDULE
#endif

// One group of four 4-bit rows (codes of row r at codes + r x stride) to the
// quad's weight layout: every 16 bytes hold elements 4k .. 4k + 3 of row 0,
// then of rows 1, 2 and 3. A row's natural-order chunk of 16 holds the words
// k = 4c .. 4c + 3, so a 4 x 4 transpose of words gives four blocks.
TARVEX_SIMD_INLINE void decode_q4_quad_group(I8x16 t, const uint8_t* codes, uint64_t stride, int8_t* wq) {
  for (int i = 0; i < 4; ++i) {
    I8x16 n0[4], n1[4];  // chunks 2i and 2i + 1 of each row
    for (int r = 0; r < 4; ++r) {
      q4_levels_natural(t, load_u8(codes + r * stride + 16 * i), n0[r], n1[r]);
    }
    transpose4_words(n0[0], n0[1], n0[2], n0[3]);
    transpose4_words(n1[0], n1[1], n1[2], n1[3]);
    for (int l = 0; l < 4; ++l) {
      store_i8(wq + 128 * i + 16 * l, n0[l]);
      store_i8(wq + 128 * i + 64 + 16 * l, n1[l]);
    }
  }
}

// Four tokens' sums of one group against the quad's weights: lane r of s[k]
// is row r against token k. One accumulator per token and weight block of a
// step, so that no multiply-accumulate waits on the one before it, also on
// in-order cores.
TARVEX_SIMD_INLINE void q4_group_sums4(const int8_t* wq, const int8_t* const a[4], I32x4 s[4]) {
  I32x4 p[4][4];
  for (int k = 0; k < 4; ++k) {
    for (int l = 0; l < 4; ++l) p[k][l] = zero_i32();
  }
#pragma GCC unroll 1
  for (int32_t m = 0; m < G / 16; ++m) {
    I8x16 x[4];
    for (int k = 0; k < 4; ++k) x[k] = load_i8(a[k] + 16 * m);
    const I8x16 w0 = load_i8(wq + 64 * m), w1 = load_i8(wq + 64 * m + 16);
    const I8x16 w2 = load_i8(wq + 64 * m + 32), w3 = load_i8(wq + 64 * m + 48);
    for (int k = 0; k < 4; ++k) p[k][0] = dot4_lane_acc<0>(p[k][0], w0, x[k]);
    for (int k = 0; k < 4; ++k) p[k][1] = dot4_lane_acc<1>(p[k][1], w1, x[k]);
    for (int k = 0; k < 4; ++k) p[k][2] = dot4_lane_acc<2>(p[k][2], w2, x[k]);
    for (int k = 0; k < 4; ++k) p[k][3] = dot4_lane_acc<3>(p[k][3], w3, x[k]);
  }
  for (int k = 0; k < 4; ++k) s[k] = add_i32(add_i32(p[k][0], p[k][1]), add_i32(p[k][2], p[k][3]));
}

// Eight tokens' sums of one group: lanes 0 and 2 of the weight steps into
// p[k], lanes 1 and 3 into q[k], taken in pairs of tokens so that the two
// multiply-accumulates of one accumulator in a step lie four apart.
TARVEX_SIMD_INLINE void q4_group_sums8(const int8_t* wq, const int8_t* const a[8], I32x4 s[8]) {
  I32x4 p[8], q[8];
  for (int k = 0; k < 8; ++k) p[k] = q[k] = zero_i32();
#pragma GCC unroll 1
  for (int32_t m = 0; m < G / 16; ++m) {
    const I8x16 w0 = load_i8(wq + 64 * m), w1 = load_i8(wq + 64 * m + 16);
    const I8x16 w2 = load_i8(wq + 64 * m + 32), w3 = load_i8(wq + 64 * m + 48);
    for (int k = 0; k < 8; k += 2) {
      const I8x16 x0 = load_i8(a[k] + 16 * m), x1 = load_i8(a[k + 1] + 16 * m);
      p[k] = dot4_lane_acc<0>(p[k], w0, x0);
      p[k + 1] = dot4_lane_acc<0>(p[k + 1], w0, x1);
      q[k] = dot4_lane_acc<1>(q[k], w1, x0);
      q[k + 1] = dot4_lane_acc<1>(q[k + 1], w1, x1);
      p[k] = dot4_lane_acc<2>(p[k], w2, x0);
      p[k + 1] = dot4_lane_acc<2>(p[k + 1], w2, x1);
      q[k] = dot4_lane_acc<3>(q[k], w3, x0);
      q[k + 1] = dot4_lane_acc<3>(q[k + 1], w3, x1);
    }
  }
  for (int k = 0; k < 8; ++k) s[k] = add_i32(p[k], q[k]);
}

// Tokens t .. t + T - 1 against one quad's weights, all groups.
template <int T>
TARVEX_SIMD_INLINE void q4_tokens_pass(const matmul_detail::MatmulSetup& s, const int8_t* weights, const float* scales4,
                                       int32_t t, int32_t row0) {
  F32x4 acc[T];
  for (int k = 0; k < T; ++k) acc[k] = zero_f32();
  for (int32_t g = 0; g < s.n_groups; ++g) {
    int64_t slot[T];
    const int8_t* a[T];
    for (int k = 0; k < T; ++k) {
      slot[k] = static_cast<int64_t>(t + k) * s.act_groups + g;
      a[k] = s.act + slot[k] * G;
    }
    I32x4 sums[T];
    if constexpr (T == 8) {
      q4_group_sums8(weights + static_cast<int64_t>(g) * 4 * G, a, sums);
    } else {
      q4_group_sums4(weights + static_cast<int64_t>(g) * 4 * G, a, sums);
    }
    const F32x4 w = load_f32(scales4 + 4 * g);
    for (int k = 0; k < T; ++k) acc[k] = fma_f32(acc[k], mul_f32(w, s.c * s.act_scales[slot[k]]), to_f32(sums[k]));
  }
  for (int k = 0; k < T; ++k) store_f32(s.out + static_cast<int64_t>(t + k) * s.rows + row0, acc[k]);
}

// The same for one token.
TARVEX_SIMD_INLINE I32x4 q4_group_sums1(const int8_t* wq, const int8_t* act) {
  I32x4 sum = zero_i32(), sum2 = zero_i32();
  for (int32_t m = 0; m < G / 16; ++m) {
    const I8x16 a = load_i8(act + 16 * m);
    sum = dot4_lane_acc<0>(sum, load_i8(wq + 64 * m), a);
    sum2 = dot4_lane_acc<1>(sum2, load_i8(wq + 64 * m + 16), a);
    sum = dot4_lane_acc<2>(sum, load_i8(wq + 64 * m + 32), a);
    sum2 = dot4_lane_acc<3>(sum2, load_i8(wq + 64 * m + 48), a);
  }
  return add_i32(sum, sum2);
}

}  // namespace

void int8_dot_4x4_sdot(const int8_t* const a[4], const int8_t* const w[4], int32_t n, int32_t out[4][4]) {
  I32x4 acc[4][4];
  for (int t = 0; t < 4; ++t) {
    for (int r = 0; r < 4; ++r) acc[t][r] = zero_i32();
  }
  for (int32_t i = 0; i + 16 <= n; i += 16) {
    const I8x16 w0 = load_i8(w[0] + i), w1 = load_i8(w[1] + i), w2 = load_i8(w[2] + i), w3 = load_i8(w[3] + i);
    for (int t = 0; t < 4; ++t) {
      const I8x16 x = load_i8(a[t] + i);
      acc[t][0] = dot4_acc(acc[t][0], x, w0);
      acc[t][1] = dot4_acc(acc[t][1], x, w1);
      acc[t][2] = dot4_acc(acc[t][2], x, w2);
      acc[t][3] = dot4_acc(acc[t][3], x, w3);
    }
  }
  for (int t = 0; t < 4; ++t) store_i32(out[t], reduce4_i32(acc[t][0], acc[t][1], acc[t][2], acc[t][3]));
}

void int8_dot_1x4_sdot(const int8_t* a, const int8_t* const w[4], int32_t n, int32_t out[4]) {
  I32x4 acc[4] = {zero_i32(), zero_i32(), zero_i32(), zero_i32()};
  for (int32_t i = 0; i + 16 <= n; i += 16) {
    const I8x16 x = load_i8(a + i);
    for (int r = 0; r < 4; ++r) acc[r] = dot4_acc(acc[r], x, load_i8(w[r] + i));
  }
  store_i32(out, reduce4_i32(acc[0], acc[1], acc[2], acc[3]));
}

namespace matmul_detail {

TARVEX_BIG_CORE_SCHEDULE void q4_row_quads_sdot(const MatmulSetup& s, int32_t begin, int32_t end, int8_t* weights,
                                                float* scales4) {
  const I8x16 table = load_i8(s.levels);
  const int32_t n = s.n_groups;
  for (int32_t q = begin; q < end; ++q) {
    const int32_t row0 = 4 * q;
    const uint64_t first = static_cast<uint64_t>(row0);
    for (int32_t g = 0; g < n; ++g) {
      decode_q4_quad_group(table, s.codes + first * s.row_stride + g * s.group_bytes, s.row_stride,
                           weights + static_cast<int64_t>(g) * 4 * G);
      store_f32(scales4 + 4 * g, load_halves4(s.scales, first * s.scale_stride + g, s.scale_stride));
    }
    // Eight and then four tokens per pass over the weights, then the rest
    // one at a time.
    int32_t t = 0;
    for (; t + 8 <= s.n_tokens; t += 8) q4_tokens_pass<8>(s, weights, scales4, t, row0);
    for (; t + 4 <= s.n_tokens; t += 4) q4_tokens_pass<4>(s, weights, scales4, t, row0);
    for (; t < s.n_tokens; ++t) {
      F32x4 acc = zero_f32();
      for (int32_t g = 0; g < n; ++g) {
        const int64_t slot = static_cast<int64_t>(t) * s.act_groups + g;
        const I32x4 sum = q4_group_sums1(weights + static_cast<int64_t>(g) * 4 * G, s.act + slot * G);
        acc = fma_f32(acc, mul_f32(load_f32(scales4 + 4 * g), s.c * s.act_scales[slot]), to_f32(sum));
      }
      store_f32(s.out + static_cast<int64_t>(t) * s.rows + row0, acc);
    }
  }
}

void q4_row_sdot(const MatmulSetup& s, int32_t row) {
  const I8x16 table = load_i8(s.levels);
  const uint64_t r = static_cast<uint64_t>(row);
  for (int32_t t = 0; t < s.n_tokens; ++t) {
    float acc = 0.0f;
    for (int32_t g = 0; g < s.n_groups; ++g) {
      const int64_t slot = static_cast<int64_t>(t) * s.act_groups + g;
      alignas(16) int8_t dec[G];
      q4_group_levels(table, s.codes + r * s.row_stride + g * s.group_bytes, dec);
      const int32_t S = int8_dot_sdot(dec, s.act + slot * G, G);
      const float w = load_half(s.scales, r * s.scale_stride + g);
      acc = std::fma(static_cast<float>(S) * (s.act_scales[slot] * w), s.c, acc);
    }
    s.out[static_cast<int64_t>(t) * s.rows + row] = acc;
  }
}

TARVEX_BIG_CORE_SCHEDULE void generic_quad_tokens_sdot(const MatmulSetup& s, const int8_t* const dec[4],
                                                       const float* scales4, int32_t first_row) {
  const int32_t n = s.n_groups;
  int32_t t = 0;
  for (; t + 4 <= s.n_tokens; t += 4) {
    F32x4 acc[4] = {zero_f32(), zero_f32(), zero_f32(), zero_f32()};
    for (int32_t g = 0; g < n; ++g) {
      const int8_t* a[4];
      int64_t slot[4];
      for (int k = 0; k < 4; ++k) {
        slot[k] = static_cast<int64_t>(t + k) * s.act_groups + g;
        a[k] = s.act + slot[k] * G;
      }
      const int64_t off = static_cast<int64_t>(g) * G;
      // The 4 x 4 tile of (token, row) sums; lane r of S[k] is row r.
      I32x4 acc4[4][4];
      for (int k = 0; k < 4; ++k) {
        for (int r = 0; r < 4; ++r) acc4[k][r] = zero_i32();
      }
#pragma GCC unroll 2
      for (int32_t i = 0; i < G; i += 16) {
        const I8x16 w0 = load_i8(dec[0] + off + i), w1 = load_i8(dec[1] + off + i);
        const I8x16 w2 = load_i8(dec[2] + off + i), w3 = load_i8(dec[3] + off + i);
        for (int k = 0; k < 4; ++k) {
          const I8x16 x = load_i8(a[k] + i);
          acc4[k][0] = dot4_acc(acc4[k][0], x, w0);
          acc4[k][1] = dot4_acc(acc4[k][1], x, w1);
          acc4[k][2] = dot4_acc(acc4[k][2], x, w2);
          acc4[k][3] = dot4_acc(acc4[k][3], x, w3);
        }
      }
      const F32x4 wc = mul_f32(load_f32(scales4 + 4 * g), s.c);
      for (int k = 0; k < 4; ++k) {
        const I32x4 S = reduce4_i32(acc4[k][0], acc4[k][1], acc4[k][2], acc4[k][3]);
        acc[k] = fma_f32(acc[k], mul_f32(wc, s.act_scales[slot[k]]), to_f32(S));
      }
    }
    for (int k = 0; k < 4; ++k) store_f32(s.out + static_cast<int64_t>(t + k) * s.rows + first_row, acc[k]);
  }
  for (; t < s.n_tokens; ++t) {
    F32x4 acc = zero_f32();
    for (int32_t g = 0; g < n; ++g) {
      const int64_t slot = static_cast<int64_t>(t) * s.act_groups + g;
      const int64_t off = static_cast<int64_t>(g) * G;
      const int8_t* act = s.act + slot * G;
      I32x4 acc1[4] = {zero_i32(), zero_i32(), zero_i32(), zero_i32()};
      for (int32_t i = 0; i < G; i += 16) {
        const I8x16 x = load_i8(act + i);
        for (int r = 0; r < 4; ++r) acc1[r] = dot4_acc(acc1[r], x, load_i8(dec[r] + off + i));
      }
      const I32x4 S = reduce4_i32(acc1[0], acc1[1], acc1[2], acc1[3]);
      acc = fma_f32(acc, mul_f32(load_f32(scales4 + 4 * g), s.c * s.act_scales[slot]), to_f32(S));
    }
    store_f32(s.out + static_cast<int64_t>(t) * s.rows + first_row, acc);
  }
}

}  // namespace matmul_detail

}  // namespace tarvex
