// The single-token kernels' form with the int8 dot-product instructions.
// Activation codes are read in their planes: a 4-bit code byte p meets plane
// 0 and 1 at position p, a 2-bit or ternary byte planes 0 to 3 at p, and the
// even / odd bits of a 1-bit byte p plane 0 / 1 at positions 4p .. 4p + 3.
#include <cmath>

#include "runtime/matvec.h"
#include "runtime/simd.h"

namespace tarvex::matvec_detail {
namespace {

using namespace simd;

constexpr int32_t G = kGroup;

// Integer lanes of one 4-bit group: lane k holds code bytes p with
// (p mod 16) / 4 = k.
inline I32x4 lanes_q4(I8x16 t, const uint8_t* codes, const int8_t* act) {
  I32x4 a = zero_i32(), b = zero_i32();
  for (int i = 0; i < 4; ++i) {
    const U8x16 x = load_u8(codes + 16 * i);
    a = dot4_acc(a, lookup16(t, low_nibbles(x)), load_i8(act + 16 * i));
    b = dot4_acc(b, lookup16(t, high_nibbles(x)), load_i8(act + 64 + 16 * i));
  }
  return add_i32(a, b);
}

// 2-bit and ternary: `lo` / `hi` give the level of a nibble's low / high bit
// pair; the low nibble holds planes 0 and 1, the high nibble planes 2 and 3.
inline I32x4 lanes_q2(I8x16 lo, I8x16 hi, const uint8_t* codes, const int8_t* act) {
  I32x4 a = zero_i32(), b = zero_i32();
  for (int i = 0; i < 2; ++i) {
    const U8x16 x = load_u8(codes + 16 * i);
    const U8x16 n0 = low_nibbles(x), n1 = high_nibbles(x);
    a = dot4_acc(a, lookup16(lo, n0), load_i8(act + 16 * i));
    b = dot4_acc(b, lookup16(hi, n0), load_i8(act + 32 + 16 * i));
    a = dot4_acc(a, lookup16(lo, n1), load_i8(act + 64 + 16 * i));
    b = dot4_acc(b, lookup16(hi, n1), load_i8(act + 96 + 16 * i));
  }
  return add_i32(a, b);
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

}  // namespace

float row_dot_sdot(const MatrixSetup& s, int32_t row) {
  const uint8_t* codes = s.codes + static_cast<uint64_t>(row) * s.row_stride;
  const uint64_t scale_base = static_cast<uint64_t>(row) * s.scale_stride;
  const int32_t n = s.n_groups;
  float acc = 0.0f;
  switch (s.bits) {
    case 4: {
      const I8x16 t = load_i8(s.table_a);
      for (int32_t g = 0; g < n; ++g) {
        const int32_t S = reduce_i32(lanes_q4(t, codes + g * s.group_bytes, s.act + g * G));
        const float w = load_half(s.scales, scale_base + g);
        acc = std::fma((s.c * w) * static_cast<float>(S), s.act_scales[g], acc);
      }
      break;
    }
    case 2:
    case 5: {
      const I8x16 lo = load_i8(s.table_a), hi = load_i8(s.table_b);
      if (s.bits == 2 && n == 4) {
        float r[4];
        for (int32_t g = 0; g < 4; ++g) {
          const int32_t S = reduce_i32(lanes_q2(lo, hi, codes + g * s.group_bytes, s.act + g * G));
          const float w = load_half(s.scales, scale_base + g);
          r[g] = ((w * s.c) * s.act_scales[g]) * static_cast<float>(S);
        }
        acc = (r[0] + r[1]) + (r[2] + r[3]);
        break;
      }
      // Ternary levels are -1, 0, +1 here and s.c carries the factor 127.
      for (int32_t g = 0; g < n; ++g) {
        const int32_t S = reduce_i32(lanes_q2(lo, hi, codes + g * s.group_bytes, s.act + g * G));
        const float w = load_half(s.scales, scale_base + g);
        acc = std::fma((s.c * w) * static_cast<float>(S), s.act_scales[g], acc);
      }
      break;
    }
    case 1: {
      const BitMasks m = bit_masks();
      const I8x16 clear = dup_i8(s.table_a[0]), set = dup_i8(s.table_a[1]);
      for (int32_t g = 0; g < n; ++g) {
        const int32_t S = reduce_i32(lanes_q1(m, set, clear, codes + g * s.group_bytes, s.act + g * G));
        const float w = load_half(s.scales, scale_base + g);
        acc = std::fma((s.c * w) * static_cast<float>(S), s.act_scales[g], acc);
      }
      break;
    }
    case 3: {
      for (int32_t g = 0; g < n; ++g) {
        const int32_t S = sum_decoded_q3(s.table_a, codes + g * s.group_bytes, s.act + g * G);
        const float w = load_half(s.scales, scale_base + g);
        acc = std::fma((w * s.act_scales[g]) * static_cast<float>(S), s.c, acc);
      }
      break;
    }
    default: break;
  }
  return acc;
}

void block4_sdot(const MatrixSetup& s, int32_t first_row, float out[4]) {
  const uint8_t* codes[4];
  uint64_t scale_base[4];
  for (int r = 0; r < 4; ++r) {
    codes[r] = s.codes + static_cast<uint64_t>(first_row + r) * s.row_stride;
    scale_base[r] = static_cast<uint64_t>(first_row + r) * s.scale_stride;
  }
  const int32_t n = s.n_groups;
  if (s.bits == 4 || s.bits == 2) {
    // Float lane accumulators per row, one lane per quarter of each 16-byte
    // chunk of codes.
    F32x4 lanes[4] = {zero_f32(), zero_f32(), zero_f32(), zero_f32()};
    const I8x16 ta = load_i8(s.table_a), tb = load_i8(s.table_b);
    for (int32_t g = 0; g < n; ++g) {
      const int8_t* act = s.act + g * G;
      const float ac = s.act_scales[g] * s.c;
      I32x4 sums[4];
      if (s.bits == 4) {
        I32x4 a[4], b[4];
        for (int r = 0; r < 4; ++r) a[r] = b[r] = zero_i32();
        for (int i = 0; i < 4; ++i) {
          const I8x16 p0 = load_i8(act + 16 * i), p1 = load_i8(act + 64 + 16 * i);
          for (int r = 0; r < 4; ++r) {
            const U8x16 x = load_u8(codes[r] + g * s.group_bytes + 16 * i);
            a[r] = dot4_acc(a[r], lookup16(ta, low_nibbles(x)), p0);
            b[r] = dot4_acc(b[r], lookup16(ta, high_nibbles(x)), p1);
          }
        }
        for (int r = 0; r < 4; ++r) sums[r] = add_i32(a[r], b[r]);
      } else {
        I32x4 a[4], b[4];
        for (int r = 0; r < 4; ++r) a[r] = b[r] = zero_i32();
        for (int i = 0; i < 2; ++i) {
          const I8x16 p0 = load_i8(act + 16 * i), p1 = load_i8(act + 32 + 16 * i);
          const I8x16 p2 = load_i8(act + 64 + 16 * i), p3 = load_i8(act + 96 + 16 * i);
          for (int r = 0; r < 4; ++r) {
            const U8x16 x = load_u8(codes[r] + g * s.group_bytes + 16 * i);
            const U8x16 n0 = low_nibbles(x), n1 = high_nibbles(x);
            a[r] = dot4_acc(a[r], lookup16(ta, n0), p0);
            b[r] = dot4_acc(b[r], lookup16(tb, n0), p1);
            a[r] = dot4_acc(a[r], lookup16(ta, n1), p2);
            b[r] = dot4_acc(b[r], lookup16(tb, n1), p3);
          }
        }
        for (int r = 0; r < 4; ++r) sums[r] = add_i32(a[r], b[r]);
      }
      for (int r = 0; r < 4; ++r) {
        const float f = ac * load_half(s.scales, scale_base[r] + g);
        lanes[r] = fma_f32(lanes[r], to_f32(sums[r]), f);
      }
    }
    for (int r = 0; r < 4; ++r) {
      out[r] = (lane_f32(lanes[r], 0) + lane_f32(lanes[r], 1)) + (lane_f32(lanes[r], 2) + lane_f32(lanes[r], 3));
    }
    return;
  }
  float res[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  if (s.bits == 5) {
    const I8x16 ta = load_i8(s.table_a), tb = load_i8(s.table_b);
    for (int32_t g = 0; g < n; ++g) {
      const float ac = s.act_scales[g] * s.c;
      for (int r = 0; r < 4; ++r) {
        const int32_t S = reduce_i32(lanes_q2(ta, tb, codes[r] + g * s.group_bytes, s.act + g * G));
        res[r] = std::fma(static_cast<float>(S), ac * load_half(s.scales, scale_base[r] + g), res[r]);
      }
    }
  } else if (s.bits == 1) {
    const BitMasks m = bit_masks();
    const I8x16 clear = dup_i8(s.table_a[0]), set = dup_i8(s.table_a[1]);
    for (int32_t g = 0; g < n; ++g) {
      const float ac = s.act_scales[g] * s.c;
      for (int r = 0; r < 4; ++r) {
        const int32_t S = reduce_i32(lanes_q1(m, set, clear, codes[r] + g * s.group_bytes, s.act + g * G));
        res[r] = std::fma(static_cast<float>(S), ac * load_half(s.scales, scale_base[r] + g), res[r]);
      }
    }
  }
  for (int r = 0; r < 4; ++r) out[r] = res[r];
}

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
