// The single-token kernels' form with the int8 dot-product instructions.
// Activation codes are read in their planes: a 4-bit code byte p meets plane
// 0 and 1 at position p, a 2-bit or ternary byte planes 0 to 3 at p, and the
// even / odd bits of a 1-bit byte p plane 0 / 1 at positions 4p .. 4p + 3.
#include <cmath>

#include "runtime/matvec.h"
#include "runtime/matvec_internal.h"
#include "runtime/simd.h"

// GCC's first scheduling pass hoists the loads of four groups ahead and
// spills the decode kernels' accumulators; without it they stay in
// registers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-schedule-insns")
#endif

namespace tarvex::matvec_detail {
namespace {

using namespace simd;

constexpr int32_t G = kGroup;

// Integer lanes of one 4-bit group: lane k holds code bytes p with
// (p mod 16) / 4 = k, both nibbles (every dot product adds byte 4k .. 4k + 3
// of its operands into lane k).
inline I32x4 lanes_q4(I8x16 t, const uint8_t* codes, const int8_t* act) {
  I32x4 a = zero_i32();
  for (int i = 0; i < 4; ++i) {
    const U8x16 x = load_u8(codes + 16 * i);
    a = dot4_acc(a, lookup16(t, low_nibbles(x)), load_i8(act + 16 * i));
    a = dot4_acc(a, lookup16(t, high_nibbles(x)), load_i8(act + 64 + 16 * i));
  }
  return a;
}

// 2-bit and ternary: `lo` / `hi` give the level of a nibble's low / high bit
// pair; the low nibble holds planes 0 and 1, the high nibble planes 2 and 3.
inline I32x4 lanes_q2(I8x16 lo, I8x16 hi, const uint8_t* codes, const int8_t* act) {
  I32x4 a = zero_i32();
  for (int i = 0; i < 2; ++i) {
    const U8x16 x = load_u8(codes + 16 * i);
    const U8x16 n0 = low_nibbles(x), n1 = high_nibbles(x);
    a = dot4_acc(a, lookup16(lo, n0), load_i8(act + 16 * i));
    a = dot4_acc(a, lookup16(hi, n0), load_i8(act + 32 + 16 * i));
    a = dot4_acc(a, lookup16(lo, n1), load_i8(act + 64 + 16 * i));
    a = dot4_acc(a, lookup16(hi, n1), load_i8(act + 96 + 16 * i));
  }
  return a;
}

struct BitMasks {
  U8x16 even, odd;
  U8x16 spread[4];  // code byte 4i + k / 4 for element k of chunk i
};

inline BitMasks bit_masks() {
  alignas(16) static const uint8_t even[16] = {1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64};
  alignas(16) static const uint8_t odd[16] = {2, 8, 32, 128, 2, 8, 32, 128, 2, 8, 32, 128, 2, 8, 32, 128};
  BitMasks m;
  m.even = load_u8(even);
  m.odd = load_u8(odd);
  for (int i = 0; i < 4; ++i) {
    alignas(16) uint8_t idx[16];
    for (int k = 0; k < 16; ++k) idx[k] = static_cast<uint8_t>(4 * i + k / 4);
    m.spread[i] = load_u8(idx);
  }
  return m;
}

inline I32x4 lanes_q1(const BitMasks& m, I8x16 set, I8x16 clear, const uint8_t* codes, const int8_t* act) {
  const U8x16 bytes = load_u8(codes);
  I32x4 a = zero_i32(), b = zero_i32();
  for (int i = 0; i < 4; ++i) {
    const U8x16 rep = lookup16_u8(bytes, m.spread[i]);
    a = dot4_acc(a, select_bits(rep, m.even, set, clear), load_i8(act + 16 * i));
    b = dot4_acc(b, select_bits(rep, m.odd, set, clear), load_i8(act + 64 + 16 * i));
  }
  return add_i32(a, b);
}

// Decode path: the group's levels at their plane positions, then one dot.
inline int32_t sum_decoded_q3(const int8_t* levels, const uint8_t* codes, const int8_t* act) {
  alignas(16) int8_t buf[G];
  for (int32_t q = 0; q < G / 8; ++q) {
    uint32_t c[8];
    codes3_octet(codes, q, c);
    for (int32_t k = 0; k < 8; ++k) {
      const int32_t j = 8 * q + k;
      buf[(j & 1) * (G / 2) + (j >> 1)] = levels[c[k]];
    }
  }
  return int8_dot_sdot(buf, act, G);
}

// The integer lanes of one group of one width, with the width's tables.
// Bits: 4, 2 (also ternary, whose tables hold -1, 0, +1) or 1.
template <int Bits>
struct GroupLanes {
  I8x16 ta, tb;
  BitMasks m;
  I8x16 set, clear;

  explicit GroupLanes(const MatrixSetup& s) {
    if constexpr (Bits == 1) {
      m = bit_masks();
      clear = dup_i8(s.table_a[0]);
      set = dup_i8(s.table_a[1]);
    } else {
      ta = load_i8(s.table_a);
      tb = load_i8(s.table_b);
    }
  }
  __attribute__((always_inline)) I32x4 operator()(const uint8_t* codes, const int8_t* act) const {
    if constexpr (Bits == 4) {
      return lanes_q4(ta, codes, act);
    } else if constexpr (Bits == 2) {
      return lanes_q2(ta, tb, codes, act);
    } else {
      return lanes_q1(m, set, clear, codes, act);
    }
  }
  // Four groups (of one row, or one group of four rows) side by side, so
  // that no dot product waits on the one just before it.
  __attribute__((always_inline)) void four(const uint8_t* const c[4], const int8_t* const a[4],
                                           I32x4 out[4]) const {
    if constexpr (Bits == 1) {
      for (int k = 0; k < 4; ++k) out[k] = lanes_q1(m, set, clear, c[k], a[k]);
    } else if constexpr (Bits == 4) {
      for (int k = 0; k < 4; ++k) out[k] = zero_i32();
      for (int i = 0; i < 4; ++i) {
        U8x16 x[4];
        for (int k = 0; k < 4; ++k) x[k] = load_u8(c[k] + 16 * i);
        for (int k = 0; k < 4; ++k) out[k] = dot4_acc(out[k], lookup16(ta, low_nibbles(x[k])), load_i8(a[k] + 16 * i));
        for (int k = 0; k < 4; ++k) {
          out[k] = dot4_acc(out[k], lookup16(ta, high_nibbles(x[k])), load_i8(a[k] + 64 + 16 * i));
        }
      }
    } else {
      for (int k = 0; k < 4; ++k) out[k] = zero_i32();
      for (int i = 0; i < 2; ++i) {
        U8x16 n0[4], n1[4];
        for (int k = 0; k < 4; ++k) {
          const U8x16 x = load_u8(c[k] + 16 * i);
          n0[k] = low_nibbles(x);
          n1[k] = high_nibbles(x);
        }
        for (int j = 0; j < 4; ++j) {
          for (int k = 0; k < 4; ++k) {
            const I8x16 w = lookup16((j & 1) != 0 ? tb : ta, j < 2 ? n0[k] : n1[k]);
            out[k] = dot4_acc(out[k], w, load_i8(a[k] + 32 * j + 16 * i));
          }
        }
      }
    }
  }
};

constexpr uint64_t group_bytes_of(int bits) { return bits == 4 ? 64 : bits == 2 ? 32 : 16; }

// One row, widths 4, 2 (n_groups != 4), 1 and ternary:
// acc = fma((c x w_g) x S_g, a_g, acc), group by group. Four groups share
// one widening of their scales and one vector of their sums.
template <int Bits>
TARVEX_SIMD_INLINE float row_dot_lanes(const MatrixSetup& s, const uint8_t* codes, const uint8_t* scales) {
  constexpr uint64_t B = group_bytes_of(Bits);
  const GroupLanes<Bits> lanes(s);
  const int32_t n = s.n_groups;
  const float c = s.c;
  float acc = 0.0f;
  int32_t g = 0;
  for (; g + 4 <= n; g += 4) {
    const uint8_t* const gc[4] = {codes + g * B, codes + (g + 1) * B, codes + (g + 2) * B, codes + (g + 3) * B};
    const int8_t* const ga[4] = {s.act + g * G, s.act + (g + 1) * G, s.act + (g + 2) * G, s.act + (g + 3) * G};
    I32x4 l[4];
    lanes.four(gc, ga, l);
    const F32x4 cw = mul_f32(load_half4(scales, g), c);
    const F32x4 p = mul_lanes_f32(cw, small_to_f32(lane_sums4_i32(l[0], l[1], l[2], l[3])));
    const F32x4 a = load_f32(s.act_scales + g);
    acc = fma_scalar_by_lane<0>(acc, get_lane_f32<0>(p), a);
    acc = fma_scalar_by_lane<1>(acc, get_lane_f32<1>(p), a);
    acc = fma_scalar_by_lane<2>(acc, get_lane_f32<2>(p), a);
    acc = fma_scalar_by_lane<3>(acc, get_lane_f32<3>(p), a);
  }
  for (; g < n; ++g) {
    const int32_t S = reduce_i32(lanes(codes + g * B, s.act + g * G));
    acc = std::fma((c * load_half(scales, g)) * static_cast<float>(S), s.act_scales[g], acc);
  }
  return acc;
}

// 2-bit with exactly four groups: r_g = ((w_g x c) x a_g) x S_g, result
// (r_0 + r_1) + (r_2 + r_3).
TARVEX_SIMD_INLINE float row_dot_q2_four(const MatrixSetup& s, const uint8_t* codes, const uint8_t* scales) {
  const GroupLanes<2> lanes(s);
  const uint8_t* const gc[4] = {codes, codes + 32, codes + 64, codes + 96};
  const int8_t* const ga[4] = {s.act, s.act + G, s.act + 2 * G, s.act + 3 * G};
  I32x4 l[4];
  lanes.four(gc, ga, l);
  const F32x4 wca = mul_lanes_f32(mul_f32(load_half4(scales, 0), s.c), load_f32(s.act_scales));
  return pair_sum_f32(mul_lanes_f32(wca, small_to_f32(lane_sums4_i32(l[0], l[1], l[2], l[3]))));
}

// Four rows, 4-bit and 2-bit: per row four float lanes, lane k of group g
// L_k = fma(S_{g,k}, f_g, L_k) with f_g = (a_g x c) x w_g; the row's result
// (L_0 + L_1) + (L_2 + L_3). One loop per width keeps its tables and
// accumulators in registers.
template <int Bits>
TARVEX_SIMD_INLINE void block4_lanes(const MatrixSetup& s, const uint8_t* const codes[4],
                                     const uint8_t* const scales[4], float out[4]) {
  constexpr uint64_t B = group_bytes_of(Bits);
  const I8x16 ta = load_i8(s.table_a), tb = load_i8(s.table_b);
  const int32_t n = s.n_groups;
  F32x4 L[4] = {zero_f32(), zero_f32(), zero_f32(), zero_f32()};
  // The integer lanes of group g for the four rows, one accumulator each.
  auto group = [&](int32_t g, I32x4 sums[4]) __attribute__((always_inline)) {
    const int8_t* act = s.act + g * G;
    for (int r = 0; r < 4; ++r) sums[r] = zero_i32();
    if constexpr (Bits == 4) {
      for (int i = 0; i < 4; ++i) {
        const I8x16 p0 = load_i8(act + 16 * i), p1 = load_i8(act + 64 + 16 * i);
        for (int r = 0; r < 4; ++r) {
          const U8x16 x = load_u8(codes[r] + g * B + 16 * i);
          sums[r] = dot4_acc(sums[r], lookup16(ta, low_nibbles(x)), p0);
          sums[r] = dot4_acc(sums[r], lookup16(ta, high_nibbles(x)), p1);
        }
      }
    } else {
      for (int i = 0; i < 2; ++i) {
        const I8x16 p0 = load_i8(act + 16 * i), p1 = load_i8(act + 32 + 16 * i);
        const I8x16 p2 = load_i8(act + 64 + 16 * i), p3 = load_i8(act + 96 + 16 * i);
        for (int r = 0; r < 4; ++r) {
          const U8x16 x = load_u8(codes[r] + g * B + 16 * i);
          const U8x16 n0 = low_nibbles(x), n1 = high_nibbles(x);
          sums[r] = dot4_acc(sums[r], lookup16(ta, n0), p0);
          sums[r] = dot4_acc(sums[r], lookup16(tb, n0), p1);
          sums[r] = dot4_acc(sums[r], lookup16(ta, n1), p2);
          sums[r] = dot4_acc(sums[r], lookup16(tb, n1), p3);
        }
      }
    }
  };
  int32_t g = 0;
  for (; g + 4 <= n; g += 4) {
    // f for four groups of each row: lane k is group g + k.
    const F32x4 ac = mul_f32(load_f32(s.act_scales + g), s.c);
    F32x4 f[4];
    for (int r = 0; r < 4; ++r) f[r] = mul_lanes_f32(ac, load_half4(scales[r], g));
    I32x4 sums[4];
    group(g, sums);
    for (int r = 0; r < 4; ++r) L[r] = fma_by_lane_f32<0>(L[r], small_to_f32(sums[r]), f[r]);
    group(g + 1, sums);
    for (int r = 0; r < 4; ++r) L[r] = fma_by_lane_f32<1>(L[r], small_to_f32(sums[r]), f[r]);
    group(g + 2, sums);
    for (int r = 0; r < 4; ++r) L[r] = fma_by_lane_f32<2>(L[r], small_to_f32(sums[r]), f[r]);
    group(g + 3, sums);
    for (int r = 0; r < 4; ++r) L[r] = fma_by_lane_f32<3>(L[r], small_to_f32(sums[r]), f[r]);
  }
  for (; g < n; ++g) {
    const float ac = s.act_scales[g] * s.c;
    I32x4 sums[4];
    group(g, sums);
    for (int r = 0; r < 4; ++r) L[r] = fma_f32(L[r], small_to_f32(sums[r]), ac * load_half(scales[r], g));
  }
  for (int r = 0; r < 4; ++r) out[r] = pair_sum_f32(L[r]);
}

// Four rows, ternary and 1-bit: each row's exact group sum S_g, then
// result = fma(S_g, f_g, result) with f_g = (a_g x c) x w_g. The four rows
// are the lanes of one vector: their sums gathered, their scales turned
// from rows of groups into groups of rows.
template <int Bits>
TARVEX_SIMD_INLINE void block4_sums(const MatrixSetup& s, const uint8_t* const codes[4],
                                    const uint8_t* const scales[4], float out[4]) {
  constexpr uint64_t B = group_bytes_of(Bits);
  const GroupLanes<Bits> lanes(s);
  const int32_t n = s.n_groups;
  F32x4 res = zero_f32();
  auto group = [&](int32_t g) __attribute__((always_inline)) {
    const int8_t* act = s.act + g * G;
    const uint8_t* const gc[4] = {codes[0] + g * B, codes[1] + g * B, codes[2] + g * B, codes[3] + g * B};
    const int8_t* const ga[4] = {act, act, act, act};
    I32x4 l[4];
    lanes.four(gc, ga, l);
    return small_to_f32(lane_sums4_i32(l[0], l[1], l[2], l[3]));
  };
  int32_t g = 0;
  for (; g + 4 <= n; g += 4) {
    F32x4 w0 = load_half4(scales[0], g), w1 = load_half4(scales[1], g);
    F32x4 w2 = load_half4(scales[2], g), w3 = load_half4(scales[3], g);
    transpose4_f32(w0, w1, w2, w3);  // w_k: group g + k of rows 0 .. 3
    const F32x4 ac = mul_f32(load_f32(s.act_scales + g), s.c);
    res = fma_f32(res, group(g), mul_by_lane_f32<0>(w0, ac));
    res = fma_f32(res, group(g + 1), mul_by_lane_f32<1>(w1, ac));
    res = fma_f32(res, group(g + 2), mul_by_lane_f32<2>(w2, ac));
    res = fma_f32(res, group(g + 3), mul_by_lane_f32<3>(w3, ac));
  }
  for (; g < n; ++g) {
    const float ac = s.act_scales[g] * s.c;
    const F32x4 w = {load_half(scales[0], g), load_half(scales[1], g), load_half(scales[2], g),
                     load_half(scales[3], g)};
    res = fma_f32(res, group(g), mul_f32(w, ac));
  }
  store_f32(out, res);
}

}  // namespace

float row_dot_sdot(const MatrixSetup& s, int32_t row) {
  const uint8_t* codes = s.codes + static_cast<uint64_t>(row) * s.row_stride;
  const uint8_t* scales = s.scales + 2 * static_cast<uint64_t>(row) * s.scale_stride;
  switch (s.bits) {
    case 4: return row_dot_lanes<4>(s, codes, scales);
    case 2:
      if (s.n_groups == 4) return row_dot_q2_four(s, codes, scales);
      return row_dot_lanes<2>(s, codes, scales);
    case 5: return row_dot_lanes<2>(s, codes, scales);  // levels -1, 0, +1; c carries the 127
    case 1: return row_dot_lanes<1>(s, codes, scales);
    case 3: {
      float acc = 0.0f;
      for (int32_t g = 0; g < s.n_groups; ++g) {
        const int32_t S = sum_decoded_q3(s.table_a, codes + g * s.group_bytes, s.act + g * G);
        const float w = load_half(scales, static_cast<uint64_t>(g));
        acc = std::fma((w * s.act_scales[g]) * static_cast<float>(S), s.c, acc);
      }
      return acc;
    }
    default: return 0.0f;
  }
}

void block4_sdot(const MatrixSetup& s, int32_t first_row, float out[4]) {
  const uint8_t* codes[4];
  const uint8_t* scales[4];
  for (int r = 0; r < 4; ++r) {
    const uint64_t row = static_cast<uint64_t>(first_row + r);
    codes[r] = s.codes + row * s.row_stride;
    scales[r] = s.scales + 2 * row * s.scale_stride;
  }
  switch (s.bits) {
    case 4: block4_lanes<4>(s, codes, scales, out); return;
    case 2: block4_lanes<2>(s, codes, scales, out); return;
    case 5: block4_sums<2>(s, codes, scales, out); return;
    case 1: block4_sums<1>(s, codes, scales, out); return;
    default:
      for (int r = 0; r < 4; ++r) out[r] = 0.0f;
      return;
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

void int8_matvec_rows_sdot(const int8_t* x, const int8_t* matrix, const float* row_scales, int32_t width,
                           int32_t height, float* out, float x_scale) {
  constexpr int32_t kRun = 65536;  // columns whose int32 sum cannot overflow
  int32_t r = 0;
  for (; r + 4 <= height; r += 4) {
    const int8_t* w[4];
    for (int k = 0; k < 4; ++k) w[k] = matrix + static_cast<int64_t>(r + k) * width;
    int64_t total[4] = {0, 0, 0, 0};
    for (int32_t start = 0; start < width; start += kRun) {
      const int32_t stop = width - start < kRun ? width : start + kRun;
      I32x4 acc[4] = {zero_i32(), zero_i32(), zero_i32(), zero_i32()};
      int32_t i = start;
      for (; i + 16 <= stop; i += 16) {
        const I8x16 v = load_i8(x + i);
        for (int k = 0; k < 4; ++k) acc[k] = dot4_acc(acc[k], load_i8(w[k] + i), v);
      }
      for (int k = 0; k < 4; ++k) {
        int32_t s = reduce_i32(acc[k]);
        for (int32_t j = i; j < stop; ++j) s += w[k][j] * x[j];
        total[k] += s;
      }
    }
    for (int k = 0; k < 4; ++k) out[r + k] = (x_scale * row_scales[r + k]) * static_cast<float>(total[k]);
  }
  for (; r < height; ++r) {
    const int8_t* w = matrix + static_cast<int64_t>(r) * width;
    int64_t total = 0;
    for (int32_t start = 0; start < width; start += kRun) {
      const int32_t len = width - start < kRun ? width - start : kRun;
      total += int8_dot_sdot(w + start, x + start, len);
    }
    out[r] = (x_scale * row_scales[r]) * static_cast<float>(total);
  }
}

}  // namespace tarvex::matvec_detail

namespace tarvex {

int32_t int8_dot_sdot(const int8_t* a, const int8_t* b, int32_t n) {
  using namespace simd;
  I32x4 s0 = zero_i32(), s1 = zero_i32();
  int32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = dot4_acc(s0, load_i8(a + i), load_i8(b + i));
    s1 = dot4_acc(s1, load_i8(a + i + 16), load_i8(b + i + 16));
  }
  for (; i + 16 <= n; i += 16) s0 = dot4_acc(s0, load_i8(a + i), load_i8(b + i));
  int32_t s = reduce_i32(add_i32(s0, s1));
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

}  // namespace tarvex
