// The multi-token kernels' form with the int8 dot-product instructions.
#include <cmath>

#include "runtime/matmul.h"
#include "runtime/matvec.h"
#include "runtime/simd.h"

namespace tarvex {

namespace {

using namespace simd;
constexpr int32_t G = kGroup;

// One 4-bit group to natural-order levels.
inline void decode_q4_group(I8x16 t, const uint8_t* codes, int8_t* out) {
  for (int i = 0; i < 4; ++i) {
    alignas(16) int8_t lo[16], hi[16];
    const U8x16 x = load_u8(codes + 16 * i);
    store_i8(lo, lookup16(t, low_nibbles(x)));
    store_i8(hi, lookup16(t, high_nibbles(x)));
    for (int p = 0; p < 16; ++p) {
      out[32 * i + 2 * p] = lo[p];
      out[32 * i + 2 * p + 1] = hi[p];
    }
  }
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
  for (int t = 0; t < 4; ++t) {
    for (int r = 0; r < 4; ++r) out[t][r] = reduce_i32(acc[t][r]);
  }
}

void int8_dot_1x4_sdot(const int8_t* a, const int8_t* const w[4], int32_t n, int32_t out[4]) {
  I32x4 acc[4] = {zero_i32(), zero_i32(), zero_i32(), zero_i32()};
  for (int32_t i = 0; i + 16 <= n; i += 16) {
    const I8x16 x = load_i8(a + i);
    for (int r = 0; r < 4; ++r) acc[r] = dot4_acc(acc[r], x, load_i8(w[r] + i));
  }
  for (int r = 0; r < 4; ++r) out[r] = reduce_i32(acc[r]);
}

namespace matmul_detail {

void q4_row_quads_sdot(const MatmulSetup& s, int32_t begin, int32_t end, int8_t* weights, float* scales4) {
  const I8x16 table = load_i8(s.levels);
  const int32_t n = s.n_groups;
  for (int32_t q = begin; q < end; ++q) {
    const int32_t row0 = 4 * q;
    // Four rows interleaved: every 16 bytes hold elements 4k .. 4k + 3 of
    // row 0, then of rows 1, 2 and 3.
    for (int32_t g = 0; g < n; ++g) {
      alignas(16) int8_t dec[4][G];
      for (int r = 0; r < 4; ++r) {
        const uint64_t row = static_cast<uint64_t>(row0 + r);
        decode_q4_group(table, s.codes + row * s.row_stride + g * s.group_bytes, dec[r]);
        scales4[4 * g + r] = load_half(s.scales, row * s.scale_stride + g);
      }
      int8_t* wq = weights + static_cast<int64_t>(g) * 4 * G;
      for (int32_t k = 0; k < G / 4; ++k) {
        for (int r = 0; r < 4; ++r) {
          for (int i = 0; i < 4; ++i) wq[16 * k + 4 * r + i] = dec[r][4 * k + i];
        }
      }
    }
    for (int32_t t = 0; t < s.n_tokens; ++t) {
      F32x4 acc = zero_f32();
      for (int32_t g = 0; g < n; ++g) {
        const int64_t slot = static_cast<int64_t>(t) * s.act_groups + g;
        const int8_t* act = s.act + slot * G;
        const int8_t* wq = weights + static_cast<int64_t>(g) * 4 * G;
        I32x4 sum = zero_i32(), sum2 = zero_i32();
        for (int32_t m = 0; m < G / 16; ++m) {
          const I8x16 a = load_i8(act + 16 * m);
          sum = dot4_lane_acc<0>(sum, load_i8(wq + 64 * m), a);
          sum2 = dot4_lane_acc<1>(sum2, load_i8(wq + 64 * m + 16), a);
          sum = dot4_lane_acc<2>(sum, load_i8(wq + 64 * m + 32), a);
          sum2 = dot4_lane_acc<3>(sum2, load_i8(wq + 64 * m + 48), a);
        }
        const F32x4 f = mul_f32(load_f32(scales4 + 4 * g), s.c * s.act_scales[slot]);
        acc = fma_f32(acc, f, to_f32(add_i32(sum, sum2)));
      }
      float* o = s.out + static_cast<int64_t>(t) * s.rows + row0;
      store_f32(o, acc);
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
      decode_q4_group(table, s.codes + r * s.row_stride + g * s.group_bytes, dec);
      const int32_t S = int8_dot_sdot(dec, s.act + slot * G, G);
      const float w = load_half(s.scales, r * s.scale_stride + g);
      acc = std::fma(static_cast<float>(S) * (s.act_scales[slot] * w), s.c, acc);
    }
    s.out[static_cast<int64_t>(t) * s.rows + row] = acc;
  }
}

void generic_quad_tokens_sdot(const MatmulSetup& s, const int8_t* const dec[4], const float* scales4,
                              int32_t first_row) {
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
      const int8_t* w[4];
      for (int r = 0; r < 4; ++r) w[r] = dec[r] + static_cast<int64_t>(g) * G;
      int32_t sums[4][4];
      int8_dot_4x4_sdot(a, w, G, sums);
      const F32x4 wc = mul_f32(load_f32(scales4 + 4 * g), s.c);
      for (int k = 0; k < 4; ++k) {
        acc[k] = fma_f32(acc[k], mul_f32(wc, s.act_scales[slot[k]]), to_f32(load_i32(sums[k])));
      }
    }
    for (int k = 0; k < 4; ++k) store_f32(s.out + static_cast<int64_t>(t + k) * s.rows + first_row, acc[k]);
  }
  for (; t < s.n_tokens; ++t) {
    F32x4 acc = zero_f32();
    for (int32_t g = 0; g < n; ++g) {
      const int64_t slot = static_cast<int64_t>(t) * s.act_groups + g;
      const int8_t* w[4];
      for (int r = 0; r < 4; ++r) w[r] = dec[r] + static_cast<int64_t>(g) * G;
      int32_t sums[4];
      int8_dot_1x4_sdot(s.act + slot * G, w, G, sums);
      const F32x4 f = mul_f32(load_f32(scales4 + 4 * g), s.c * s.act_scales[slot]);
      acc = fma_f32(acc, f, to_f32(load_i32(sums)));
    }
    store_f32(s.out + static_cast<int64_t>(t) * s.rows + first_row, acc);
  }
}

}  // namespace matmul_detail

}  // namespace tarvex
