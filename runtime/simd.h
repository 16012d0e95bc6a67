// Integer primitives of the int8 kernels. On AArch64 they are Advanced SIMD
// intrinsics; elsewhere plain C++ with the same meaning, written so that the
// compiler can vectorise the loops.
//
// Every function here is static: each translation unit gets a private copy,
// so a copy compiled with the dot-product extension (the *_dotprod.cpp units)
// can never be the one linked into code built without it. The dot-product
// primitives exist only where the unit is built with that extension, or on
// hosts where they are plain C++.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/number_rules.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#define TARVEX_NEON 1
#else
#define TARVEX_NEON 0
#endif

#if !TARVEX_NEON || defined(__ARM_FEATURE_DOTPROD)
#define TARVEX_HAVE_DOT4 1
#else
#define TARVEX_HAVE_DOT4 0
#endif

#define TARVEX_SIMD_INLINE static inline __attribute__((always_inline))

namespace tarvex::simd {

// Codes per quantisation group.
inline constexpr int32_t kGroup = 128;

// ---------------------------------------------------------------------------
// Vector types: 16 signed or unsigned bytes, 4 int32 lanes, 4 float lanes.
#if TARVEX_NEON
using I8x16 = int8x16_t;
using U8x16 = uint8x16_t;
using I32x4 = int32x4_t;
using F32x4 = float32x4_t;
#else
struct I8x16 {
  int8_t v[16];
};
struct U8x16 {
  uint8_t v[16];
};
struct I32x4 {
  int32_t v[4];
};
struct F32x4 {
  float v[4];
};
#endif

// ---------------------------------------------------------------------------
// Loads, stores and byte operations.

TARVEX_SIMD_INLINE I8x16 load_i8(const int8_t* p) {
#if TARVEX_NEON
  return vld1q_s8(p);
#else
  I8x16 r;
  std::memcpy(r.v, p, 16);
  return r;
#endif
}

TARVEX_SIMD_INLINE U8x16 load_u8(const uint8_t* p) {
#if TARVEX_NEON
  return vld1q_u8(p);
#else
  U8x16 r;
  std::memcpy(r.v, p, 16);
  return r;
#endif
}

TARVEX_SIMD_INLINE void store_i8(int8_t* p, I8x16 x) {
#if TARVEX_NEON
  vst1q_s8(p, x);
#else
  std::memcpy(p, x.v, 16);
#endif
}

TARVEX_SIMD_INLINE U8x16 dup_u8(uint8_t x) {
#if TARVEX_NEON
  return vdupq_n_u8(x);
#else
  U8x16 r;
  for (int i = 0; i < 16; ++i) r.v[i] = x;
  return r;
#endif
}

TARVEX_SIMD_INLINE I8x16 dup_i8(int8_t x) {
#if TARVEX_NEON
  return vdupq_n_s8(x);
#else
  I8x16 r;
  for (int i = 0; i < 16; ++i) r.v[i] = x;
  return r;
#endif
}

// x & 15 per byte.
TARVEX_SIMD_INLINE U8x16 low_nibbles(U8x16 x) {
#if TARVEX_NEON
  return vandq_u8(x, vdupq_n_u8(15));
#else
  U8x16 r;
  for (int i = 0; i < 16; ++i) r.v[i] = static_cast<uint8_t>(x.v[i] & 15);
  return r;
#endif
}

// x >> 4 per byte.
TARVEX_SIMD_INLINE U8x16 high_nibbles(U8x16 x) {
#if TARVEX_NEON
  return vshrq_n_u8(x, 4);
#else
  U8x16 r;
  for (int i = 0; i < 16; ++i) r.v[i] = static_cast<uint8_t>(x.v[i] >> 4);
  return r;
#endif
}

// 16-entry byte table lookup: r[i] = table[idx[i]] for idx[i] < 16, else 0.
TARVEX_SIMD_INLINE I8x16 lookup16(I8x16 table, U8x16 idx) {
#if TARVEX_NEON
  return vqtbl1q_s8(table, idx);
#else
  I8x16 r;
  for (int i = 0; i < 16; ++i) r.v[i] = idx.v[i] < 16 ? table.v[idx.v[i]] : 0;
  return r;
#endif
}

TARVEX_SIMD_INLINE U8x16 lookup16_u8(U8x16 table, U8x16 idx) {
#if TARVEX_NEON
  return vqtbl1q_u8(table, idx);
#else
  U8x16 r;
  for (int i = 0; i < 16; ++i) r.v[i] = idx.v[i] < 16 ? table.v[idx.v[i]] : 0;
  return r;
#endif
}

// r[i] = (x[i] & mask[i]) != 0 ? if_set[i] : if_clear[i].
TARVEX_SIMD_INLINE I8x16 select_bits(U8x16 x, U8x16 mask, I8x16 if_set, I8x16 if_clear) {
#if TARVEX_NEON
  return vbslq_s8(vtstq_u8(x, mask), if_set, if_clear);
#else
  I8x16 r;
  for (int i = 0; i < 16; ++i) r.v[i] = (x.v[i] & mask.v[i]) != 0 ? if_set.v[i] : if_clear.v[i];
  return r;
#endif
}

// ---------------------------------------------------------------------------
// int32 lanes.

TARVEX_SIMD_INLINE I32x4 zero_i32() {
#if TARVEX_NEON
  return vdupq_n_s32(0);
#else
  return I32x4{{0, 0, 0, 0}};
#endif
}

TARVEX_SIMD_INLINE I32x4 add_i32(I32x4 a, I32x4 b) {
#if TARVEX_NEON
  return vaddq_s32(a, b);
#else
  I32x4 r;
  for (int i = 0; i < 4; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
#endif
}

TARVEX_SIMD_INLINE int32_t reduce_i32(I32x4 a) {
#if TARVEX_NEON
  return vaddvq_s32(a);
#else
  return (a.v[0] + a.v[1]) + (a.v[2] + a.v[3]);
#endif
}

TARVEX_SIMD_INLINE I32x4 load_i32(const int32_t* p) {
#if TARVEX_NEON
  return vld1q_s32(p);
#else
  I32x4 r;
  std::memcpy(r.v, p, 16);
  return r;
#endif
}

TARVEX_SIMD_INLINE void store_i32(int32_t* p, I32x4 a) {
#if TARVEX_NEON
  vst1q_s32(p, a);
#else
  std::memcpy(p, a.v, 16);
#endif
}

// Widening pair sums: the products a0[i] * b0[i] + a1[i] * b1[i] are formed
// as int16 (their magnitude stays below 2^15 while one factor of each product
// lies in -127..127) and added pairwise into the int32 lanes: lane k receives
// elements 2k, 2k + 1, 2k + 8 and 2k + 9.
TARVEX_SIMD_INLINE I32x4 pair_sums_acc(I32x4 acc, I8x16 a0, I8x16 b0, I8x16 a1, I8x16 b1) {
#if TARVEX_NEON
  int16x8_t lo = vmull_s8(vget_low_s8(a0), vget_low_s8(b0));
  lo = vmlal_s8(lo, vget_low_s8(a1), vget_low_s8(b1));
  int16x8_t hi = vmull_high_s8(a0, b0);
  hi = vmlal_high_s8(hi, a1, b1);
  acc = vpadalq_s16(acc, lo);
  return vpadalq_s16(acc, hi);
#else
  int16_t p[16];
  for (int i = 0; i < 16; ++i) p[i] = static_cast<int16_t>(a0.v[i] * b0.v[i] + a1.v[i] * b1.v[i]);
  for (int k = 0; k < 4; ++k) acc.v[k] += (p[2 * k] + p[2 * k + 1]) + (p[2 * k + 8] + p[2 * k + 9]);
  return acc;
#endif
}

// Widening products of any int8 pair, each kept alone in int16 and added
// pairwise into the int32 lanes (lane k: elements 2k, 2k + 1, 2k + 8, 2k + 9).
TARVEX_SIMD_INLINE I32x4 products_acc(I32x4 acc, I8x16 a, I8x16 b) {
#if TARVEX_NEON
  acc = vpadalq_s16(acc, vmull_s8(vget_low_s8(a), vget_low_s8(b)));
  return vpadalq_s16(acc, vmull_high_s8(a, b));
#else
  for (int k = 0; k < 4; ++k) {
    acc.v[k] += (a.v[2 * k] * b.v[2 * k] + a.v[2 * k + 1] * b.v[2 * k + 1]) +
                (a.v[2 * k + 8] * b.v[2 * k + 8] + a.v[2 * k + 9] * b.v[2 * k + 9]);
  }
  return acc;
#endif
}

#if TARVEX_HAVE_DOT4
// Lane dot products of four int8 pairs: lane k += sum of a[4k + i] * b[4k + i].
TARVEX_SIMD_INLINE I32x4 dot4_acc(I32x4 acc, I8x16 a, I8x16 b) {
#if TARVEX_NEON
  return vdotq_s32(acc, a, b);
#else
  for (int k = 0; k < 4; ++k) {
    int32_t s = 0;
    for (int i = 0; i < 4; ++i) s += a.v[4 * k + i] * b.v[4 * k + i];
    acc.v[k] += s;
  }
  return acc;
#endif
}

// Lane k += sum of w[4k + i] * a[4 * Lane + i]: four weight rows of four
// elements each against one broadcast group of four activations.
template <int Lane>
TARVEX_SIMD_INLINE I32x4 dot4_lane_acc(I32x4 acc, I8x16 w, I8x16 a) {
#if TARVEX_NEON
  return vdotq_laneq_s32(acc, w, a, Lane);
#else
  for (int k = 0; k < 4; ++k) {
    int32_t s = 0;
    for (int i = 0; i < 4; ++i) s += w.v[4 * k + i] * a.v[4 * Lane + i];
    acc.v[k] += s;
  }
  return acc;
#endif
}
#endif  // TARVEX_HAVE_DOT4

// ---------------------------------------------------------------------------
// Float lanes.

TARVEX_SIMD_INLINE F32x4 zero_f32() {
#if TARVEX_NEON
  return vdupq_n_f32(0.0f);
#else
  return F32x4{{0.0f, 0.0f, 0.0f, 0.0f}};
#endif
}

TARVEX_SIMD_INLINE F32x4 load_f32(const float* p) {
#if TARVEX_NEON
  return vld1q_f32(p);
#else
  F32x4 r;
  std::memcpy(r.v, p, 16);
  return r;
#endif
}

TARVEX_SIMD_INLINE void store_f32(float* p, F32x4 a) {
#if TARVEX_NEON
  vst1q_f32(p, a);
#else
  std::memcpy(p, a.v, 16);
#endif
}

TARVEX_SIMD_INLINE F32x4 to_f32(I32x4 a) {
#if TARVEX_NEON
  return vcvtq_f32_s32(a);
#else
  F32x4 r;
  for (int i = 0; i < 4; ++i) r.v[i] = static_cast<float>(a.v[i]);
  return r;
#endif
}

TARVEX_SIMD_INLINE F32x4 mul_f32(F32x4 a, float b) {
#if TARVEX_NEON
  return vmulq_n_f32(a, b);
#else
  for (int i = 0; i < 4; ++i) a.v[i] *= b;
  return a;
#endif
}

// Lane-wise fused acc + a * b (one rounding).
TARVEX_SIMD_INLINE F32x4 fma_f32(F32x4 acc, F32x4 a, F32x4 b) {
#if TARVEX_NEON
  return vfmaq_f32(acc, a, b);
#else
  for (int i = 0; i < 4; ++i) acc.v[i] = std::fma(a.v[i], b.v[i], acc.v[i]);
  return acc;
#endif
}

TARVEX_SIMD_INLINE F32x4 fma_f32(F32x4 acc, F32x4 a, float b) {
#if TARVEX_NEON
  return vfmaq_n_f32(acc, a, b);
#else
  for (int i = 0; i < 4; ++i) acc.v[i] = std::fma(a.v[i], b, acc.v[i]);
  return acc;
#endif
}

TARVEX_SIMD_INLINE float lane_f32(F32x4 a, int i) {
#if TARVEX_NEON
  float t[4];
  vst1q_f32(t, a);
  return t[i];
#else
  return a.v[i];
#endif
}

// ---------------------------------------------------------------------------
// Exact IEEE half to float widening (subnormals, infinities and NaNs kept).
TARVEX_SIMD_INLINE float half_to_float(uint16_t h) {
#if TARVEX_NEON
  // The base architecture's conversion is exact.
  return vgetq_lane_f32(vcvt_f32_f16(vreinterpret_f16_u16(vdup_n_u16(h))), 0);
#else
  return widen_half(h);
#endif
}

TARVEX_SIMD_INLINE float load_half(const uint8_t* scales, uint64_t index) {
  uint16_t h;
  std::memcpy(&h, scales + index * 2, 2);
  return half_to_float(h);
}

// One group's exact sum folded into a row accumulator, in the two orders of
// the form without dot products: acc + ((c x w) x S) x a, or, for ternary
// and the decode path, acc + ((w x a) x S) x c, each as one fused step.
TARVEX_SIMD_INLINE float fold_group(float acc, float c, float w, int32_t sum, float a) {
  return std::fma((c * w) * static_cast<float>(sum), a, acc);
}
TARVEX_SIMD_INLINE float fold_group_codebook_last(float acc, float c, float w, int32_t sum, float a) {
  return std::fma((w * a) * static_cast<float>(sum), c, acc);
}

// ---------------------------------------------------------------------------
// Code extraction.

// Code j (0..127) of a 3-bit group: bits 3j .. 3j + 2 of the group's bytes
// read as one little-endian bit string.
TARVEX_SIMD_INLINE uint32_t code3(const uint8_t* group, int32_t j) {
  const int32_t bit = 3 * j;
  const int32_t byte = bit >> 3, shift = bit & 7;
  uint32_t v = group[byte];
  if (shift > 5) v |= static_cast<uint32_t>(group[byte + 1]) << 8;
  return (v >> shift) & 7u;
}

// The eight codes of 3-bit elements 8q .. 8q + 7, from bytes 3q .. 3q + 2.
TARVEX_SIMD_INLINE void codes3_octet(const uint8_t* group, int32_t q, uint32_t out[8]) {
  const uint32_t v =
      group[3 * q] | (static_cast<uint32_t>(group[3 * q + 1]) << 8) | (static_cast<uint32_t>(group[3 * q + 2]) << 16);
  for (int k = 0; k < 8; ++k) out[k] = (v >> (3 * k)) & 7u;
}

// ---------------------------------------------------------------------------
// Group sums of the form without the dot-product instructions.
//
// Each returns the exact sum over one group of level(code_j) * act_j. The
// activation is read through an "activation view" in the codes' planes (D = 2
// for 4-, 3- and 1-bit weights, D = 4 for 2-bit and ternary): on AArch64 the
// quantised codes themselves; elsewhere a widened int16 copy. The portable
// form expands each group's codes into int16 levels in plane order with
// 16-entry byte lookups on GCC vector types (one byte shuffle per 16 codes
// where the target has one), then meets the activations in a plain int16
// multiply-add loop that the compiler turns into vector multiply-adds.

#if TARVEX_NEON

using ActElem = int8_t;

struct NibbleLevels {  // 4-bit: level of a nibble
  int8x16_t level;
};
struct PairLevels {  // 2-bit, ternary: level of the low / high bit pair of a nibble
  int8x16_t low_pair, high_pair;
};
struct BitLevels {  // 1-bit
  int8x16_t set, clear;
};

TARVEX_SIMD_INLINE void prepare_nibble_levels(NibbleLevels& t, const int8_t* table16) { t.level = vld1q_s8(table16); }

// level_of_code: the int8 level of each 2-bit code 0..3.
TARVEX_SIMD_INLINE void prepare_pair_levels(PairLevels& t, const int8_t* level_of_code) {
  int8_t lo[16], hi[16];
  for (int n = 0; n < 16; ++n) {
    lo[n] = level_of_code[n & 3];
    hi[n] = level_of_code[n >> 2];
  }
  t.low_pair = vld1q_s8(lo);
  t.high_pair = vld1q_s8(hi);
}

TARVEX_SIMD_INLINE void prepare_bit_levels(BitLevels& t, int8_t clear, int8_t set) {
  t.set = vdupq_n_s8(set);
  t.clear = vdupq_n_s8(clear);
}

// Position of natural element j of a group in the activation view.
TARVEX_SIMD_INLINE int32_t view_position(int32_t j, int32_t planes) {
  return (j % planes) * (kGroup / planes) + j / planes;
}

inline constexpr bool kActViewIsCopy = false;

TARVEX_SIMD_INLINE const ActElem* prepare_act_view(const int8_t* codes, uint64_t, int32_t, ActElem*) { return codes; }

// 64 code bytes; byte p holds plane 0 and plane 1 at position p.
TARVEX_SIMD_INLINE int32_t group_sum_q4(const NibbleLevels& t, const uint8_t* codes, const ActElem* act) {
  I32x4 acc = zero_i32();
  for (int i = 0; i < 4; ++i) {
    const U8x16 b = load_u8(codes + 16 * i);
    acc = pair_sums_acc(acc, lookup16(t.level, low_nibbles(b)), load_i8(act + 16 * i),
                        lookup16(t.level, high_nibbles(b)), load_i8(act + 64 + 16 * i));
  }
  return reduce_i32(acc);
}

// 32 code bytes; byte p holds planes 0 to 3 at position p.
TARVEX_SIMD_INLINE int32_t group_sum_q2(const PairLevels& t, const uint8_t* codes, const ActElem* act) {
  I32x4 acc = zero_i32();
  for (int i = 0; i < 2; ++i) {
    const U8x16 b = load_u8(codes + 16 * i);
    const U8x16 n0 = low_nibbles(b), n1 = high_nibbles(b);
    acc = pair_sums_acc(acc, lookup16(t.low_pair, n0), load_i8(act + 16 * i), lookup16(t.high_pair, n0),
                        load_i8(act + 32 + 16 * i));
    acc = pair_sums_acc(acc, lookup16(t.low_pair, n1), load_i8(act + 64 + 16 * i), lookup16(t.high_pair, n1),
                        load_i8(act + 96 + 16 * i));
  }
  return reduce_i32(acc);
}

// Byte replication for the 1-bit planes: positions 4p .. 4p + 3 of a plane
// come from code byte p.
TARVEX_SIMD_INLINE U8x16 replicate_quads(U8x16 bytes, int chunk) {
  uint8_t idx[16];
  for (int i = 0; i < 16; ++i) idx[i] = static_cast<uint8_t>(4 * chunk + i / 4);
  return vqtbl1q_u8(bytes, vld1q_u8(idx));
}

// 16 code bytes; bits 0, 2, 4, 6 of byte p are plane 0 at positions 4p .. 4p + 3,
// bits 1, 3, 5, 7 plane 1 at the same positions.
TARVEX_SIMD_INLINE int32_t group_sum_q1(const BitLevels& t, const uint8_t* codes, const ActElem* act) {
  static const uint8_t even_bits[16] = {1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64};
  static const uint8_t odd_bits[16] = {2, 8, 32, 128, 2, 8, 32, 128, 2, 8, 32, 128, 2, 8, 32, 128};
  const U8x16 bytes = load_u8(codes);
  const U8x16 m0 = vld1q_u8(even_bits), m1 = vld1q_u8(odd_bits);
  I32x4 acc = zero_i32();
  for (int i = 0; i < 4; ++i) {
    const U8x16 rep = replicate_quads(bytes, i);
    acc = pair_sums_acc(acc, select_bits(rep, m0, t.set, t.clear), load_i8(act + 16 * i),
                        select_bits(rep, m1, t.set, t.clear), load_i8(act + 64 + 16 * i));
  }
  return reduce_i32(acc);
}

// levels: one group's int8 levels stored at their view positions.
TARVEX_SIMD_INLINE int32_t group_sum_levels(const int8_t* levels, const ActElem* act) {
  I32x4 acc = zero_i32();
  for (int i = 0; i < kGroup; i += 16) acc = products_acc(acc, load_i8(levels + i), load_i8(act + i));
  return reduce_i32(acc);
}

// Sums of n consecutive groups (codes and activations contiguous).
TARVEX_SIMD_INLINE void group_sums_q4(const NibbleLevels& t, const uint8_t* codes, const ActElem* act, int32_t n,
                                      int32_t* sums) {
  for (int32_t g = 0; g < n; ++g) sums[g] = group_sum_q4(t, codes + 64 * g, act + kGroup * g);
}
TARVEX_SIMD_INLINE void group_sums_q2(const PairLevels& t, const uint8_t* codes, const ActElem* act, int32_t n,
                                      int32_t* sums) {
  for (int32_t g = 0; g < n; ++g) sums[g] = group_sum_q2(t, codes + 32 * g, act + kGroup * g);
}
TARVEX_SIMD_INLINE void group_sums_q1(const BitLevels& t, const uint8_t* codes, const ActElem* act, int32_t n,
                                      int32_t* sums) {
  for (int32_t g = 0; g < n; ++g) sums[g] = group_sum_q1(t, codes + 16 * g, act + kGroup * g);
}

#else  // portable

using ActElem = int16_t;

struct NibbleLevels {  // 4-bit: level of a nibble
  int8_t level[16];
};
struct PairLevels {  // 2-bit, ternary: level of a bit pair (entries 4..15 zero)
  int8_t level[16];
};
struct BitLevels {  // 1-bit: byte -> levels of bits 0, 2, 4, 6 then 1, 3, 5, 7
  int16_t entry[256][8];
};

TARVEX_SIMD_INLINE void prepare_nibble_levels(NibbleLevels& t, const int8_t* table16) {
  std::memcpy(t.level, table16, 16);
}

TARVEX_SIMD_INLINE void prepare_pair_levels(PairLevels& t, const int8_t* level_of_code) {
  for (int n = 0; n < 16; ++n) t.level[n] = n < 4 ? level_of_code[n] : 0;
}

TARVEX_SIMD_INLINE void prepare_bit_levels(BitLevels& t, int8_t clear, int8_t set) {
  for (int b = 0; b < 256; ++b) {
    for (int k = 0; k < 4; ++k) {
      t.entry[b][k] = ((b >> (2 * k)) & 1) != 0 ? set : clear;
      t.entry[b][4 + k] = ((b >> (2 * k + 1)) & 1) != 0 ? set : clear;
    }
  }
}

// Position of natural element j of a group in the activation view.
TARVEX_SIMD_INLINE int32_t view_position(int32_t j, int32_t planes) {
  return (j % planes) * (kGroup / planes) + j / planes;
}

inline constexpr bool kActViewIsCopy = true;

// Widens n_groups groups of plane-ordered codes, keeping their order.
TARVEX_SIMD_INLINE const ActElem* prepare_act_view(const int8_t* codes, uint64_t n_groups, int32_t, ActElem* out) {
  for (uint64_t i = 0; i < n_groups * kGroup; ++i) out[i] = codes[i];
  return out;
}

// 16 byte lookups r[i] = table[idx[i]] (every idx[i] < 16) written as int16.
#if defined(__GNUC__) && !defined(__clang__)
typedef int8_t VecI8x16 __attribute__((vector_size(16)));
typedef uint8_t VecU8x16 __attribute__((vector_size(16)));

TARVEX_SIMD_INLINE VecU8x16 vec_load16(const void* p) {
  VecU8x16 v;
  std::memcpy(&v, p, 16);
  return v;
}

// A variable shuffle, which GCC lowers to one byte shuffle where the target
// has it. Each level lands in the high byte of its int16 (value 256 x
// level, exact), which spares the sign extension; dot_levels_i16 divides the
// factor out.
TARVEX_SIMD_INLINE void lookup16_i16(VecI8x16 table, VecU8x16 idx, int16_t* out) {
  const VecI8x16 v = __builtin_shuffle(table, (VecI8x16)idx);
  const VecI8x16 z = {};
  const VecI8x16 lo = __builtin_shuffle(z, v, (VecI8x16){0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23});
  const VecI8x16 hi =
      __builtin_shuffle(z, v, (VecI8x16){8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31});
  std::memcpy(out, &lo, 16);
  std::memcpy(out + 8, &hi, 16);
}
inline constexpr int kLevelShift = 8;

// Levels of the low and high nibbles of 16 code bytes.
TARVEX_SIMD_INLINE void expand_nibbles16(VecI8x16 table, const uint8_t* c, int16_t* low, int16_t* high) {
  const VecU8x16 b = vec_load16(c);
  lookup16_i16(table, b & 15, low);
  lookup16_i16(table, b >> 4, high);
}

// Levels of the four bit pairs of 16 code bytes (planes 0 to 3).
TARVEX_SIMD_INLINE void expand_pairs16(VecI8x16 table, const uint8_t* c, int16_t* w, int32_t plane_stride) {
  const VecU8x16 b = vec_load16(c);
  lookup16_i16(table, b & 3, w);
  lookup16_i16(table, (b >> 2) & 3, w + plane_stride);
  lookup16_i16(table, (b >> 4) & 3, w + 2 * plane_stride);
  lookup16_i16(table, b >> 6, w + 3 * plane_stride);
}

using LevelTable16 = VecI8x16;
TARVEX_SIMD_INLINE LevelTable16 level_table16(const int8_t* levels) {
  VecI8x16 v;
  std::memcpy(&v, levels, 16);
  return v;
}
#else
struct LevelTable16 {
  int8_t v[16];
};
TARVEX_SIMD_INLINE LevelTable16 level_table16(const int8_t* levels) {
  LevelTable16 t;
  std::memcpy(t.v, levels, 16);
  return t;
}
TARVEX_SIMD_INLINE void expand_nibbles16(const LevelTable16& t, const uint8_t* c, int16_t* low, int16_t* high) {
  for (int i = 0; i < 16; ++i) {
    low[i] = t.v[c[i] & 15];
    high[i] = t.v[c[i] >> 4];
  }
}
TARVEX_SIMD_INLINE void expand_pairs16(const LevelTable16& t, const uint8_t* c, int16_t* w, int32_t plane_stride) {
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 16; ++i) w[r * plane_stride + i] = t.v[(c[i] >> (2 * r)) & 3];
  }
}
inline constexpr int kLevelShift = 0;
#endif

// Exact sum of one group's levels times its int16 activations, the levels
// given as int16 multiples of 2^kLevelShift (the scaled sum stays below
// 128 x 128 x 2^8 x 128 = 2^29 in magnitude, exact in int32).
template <int Shift = kLevelShift>
TARVEX_SIMD_INLINE int32_t dot_levels_i16(const int16_t* w, const int16_t* a) {
  int32_t s = 0;
  for (int j = 0; j < kGroup; ++j) s += w[j] * a[j];
  return s >> Shift;
}

// Sums of n consecutive 4-bit groups (codes and activations contiguous).
// Code byte p holds plane 0 and plane 1 at position p.
__attribute__((unused)) static void group_sums_q4(const NibbleLevels& t, const uint8_t* codes, const ActElem* act,
                                                  int32_t n, int32_t* sums) {
  const LevelTable16 table = level_table16(t.level);
  for (int g = 0; g < n; ++g) {
    const uint8_t* c = codes + g * 64;
    alignas(32) int16_t w[kGroup];
    for (int i = 0; i < 4; ++i) expand_nibbles16(table, c + 16 * i, w + 16 * i, w + 64 + 16 * i);
    sums[g] = dot_levels_i16(w, act + g * kGroup);
  }
}

// 2-bit and ternary: code byte p holds planes 0 to 3 at position p.
__attribute__((unused)) static void group_sums_q2(const PairLevels& t, const uint8_t* codes, const ActElem* act,
                                                  int32_t n, int32_t* sums) {
  const LevelTable16 table = level_table16(t.level);
  for (int g = 0; g < n; ++g) {
    const uint8_t* c = codes + g * 32;
    alignas(32) int16_t w[kGroup];
    for (int i = 0; i < 2; ++i) expand_pairs16(table, c + 16 * i, w + 16 * i, 32);
    sums[g] = dot_levels_i16(w, act + g * kGroup);
  }
}

// Bits 0, 2, 4, 6 of code byte p are plane 0 at positions 4p .. 4p + 3, bits
// 1, 3, 5, 7 plane 1 at the same positions.
__attribute__((unused)) static void group_sums_q1(const BitLevels& t, const uint8_t* codes, const ActElem* act,
                                                  int32_t n, int32_t* sums) {
  const int16_t(*table)[8] = t.entry;
  for (int g = 0; g < n; ++g) {
    const uint8_t* c = codes + g * 16;
    alignas(32) int16_t w[kGroup];
    for (int p = 0; p < 16; ++p) {
      std::memcpy(w + 4 * p, table[c[p]], 8);
      std::memcpy(w + 64 + 4 * p, table[c[p]] + 4, 8);
    }
    sums[g] = dot_levels_i16<0>(w, act + g * kGroup);
  }
}

TARVEX_SIMD_INLINE int32_t group_sum_levels(const int8_t* levels, const ActElem* act) {
  int32_t s = 0;
  for (int j = 0; j < kGroup; ++j) s += levels[j] * act[j];
  return s;
}

#endif  // TARVEX_NEON

// ---------------------------------------------------------------------------
// Whole-vector int8 dot products without the dot-product instructions.

// Exact sum of a[i] * b[i]; n <= 131072 keeps it inside int32.
TARVEX_SIMD_INLINE int32_t dot_i8_widen(const int8_t* a, const int8_t* b, int32_t n) {
  int32_t i = 0;
  int32_t s = 0;
#if TARVEX_NEON
  I32x4 acc = zero_i32();
  for (; i + 16 <= n; i += 16) acc = products_acc(acc, load_i8(a + i), load_i8(b + i));
  s = reduce_i32(acc);
#endif
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// out[r] = exact sum of a[i] * w_r[i] for four weight rows.
TARVEX_SIMD_INLINE void dot_i8_1x4_widen(const int8_t* a, const int8_t* w0, const int8_t* w1, const int8_t* w2,
                                         const int8_t* w3, int32_t n, int32_t out[4]) {
  int32_t i = 0;
  int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
#if TARVEX_NEON
  I32x4 a0 = zero_i32(), a1 = zero_i32(), a2 = zero_i32(), a3 = zero_i32();
  for (; i + 16 <= n; i += 16) {
    const I8x16 x = load_i8(a + i);
    a0 = products_acc(a0, x, load_i8(w0 + i));
    a1 = products_acc(a1, x, load_i8(w1 + i));
    a2 = products_acc(a2, x, load_i8(w2 + i));
    a3 = products_acc(a3, x, load_i8(w3 + i));
  }
  s0 = reduce_i32(a0);
  s1 = reduce_i32(a1);
  s2 = reduce_i32(a2);
  s3 = reduce_i32(a3);
#endif
  for (; i < n; ++i) {
    s0 += a[i] * w0[i];
    s1 += a[i] * w1[i];
    s2 += a[i] * w2[i];
    s3 += a[i] * w3[i];
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// ---------------------------------------------------------------------------
// Activation quantisation and the multi-token kernels: float butterflies and
// transposes, the rounding of codes, and byte and word permutations.

// The portable forms below use GCC's vector types where GCC compiles them,
// so that the development host runs them as vector code too.
#if !TARVEX_NEON && defined(__GNUC__) && !defined(__clang__)
#define TARVEX_GNU_VECTORS 1
typedef float GnuF32x4 __attribute__((vector_size(16)));
typedef int32_t GnuI32x4 __attribute__((vector_size(16)));
typedef int8_t GnuI8x16 __attribute__((vector_size(16)));
template <class To, class From>
TARVEX_SIMD_INLINE To gnu_cast(const From& x) {
  static_assert(sizeof(To) == 16 && sizeof(From) == 16);
  To r;
  std::memcpy(&r, &x, 16);
  return r;
}

// 4 x 4 transpose of four-byte lanes, by unpacks and half moves, which SSE
// has as single instructions.
template <class V, class R>
TARVEX_SIMD_INLINE void gnu_transpose4(R& r0, R& r1, R& r2, R& r3) {
  const V a0 = gnu_cast<V>(r0), a1 = gnu_cast<V>(r1), a2 = gnu_cast<V>(r2), a3 = gnu_cast<V>(r3);
  const V t0 = __builtin_shuffle(a0, a1, (GnuI32x4){0, 4, 1, 5}), t1 = __builtin_shuffle(a2, a3, (GnuI32x4){0, 4, 1, 5});
  const V t2 = __builtin_shuffle(a0, a1, (GnuI32x4){2, 6, 3, 7}), t3 = __builtin_shuffle(a2, a3, (GnuI32x4){2, 6, 3, 7});
  r0 = gnu_cast<R>(__builtin_shuffle(t0, t1, (GnuI32x4){0, 1, 4, 5}));
  r1 = gnu_cast<R>(__builtin_shuffle(t0, t1, (GnuI32x4){2, 3, 6, 7}));
  r2 = gnu_cast<R>(__builtin_shuffle(t2, t3, (GnuI32x4){0, 1, 4, 5}));
  r3 = gnu_cast<R>(__builtin_shuffle(t2, t3, (GnuI32x4){2, 3, 6, 7}));
}
#else
#define TARVEX_GNU_VECTORS 0
#endif

// (a, b) := (a + b, a - b) lane-wise: one Walsh-Hadamard butterfly.
TARVEX_SIMD_INLINE void butterfly_f32(F32x4& a, F32x4& b) {
#if TARVEX_NEON
  const float32x4_t s = vaddq_f32(a, b), d = vsubq_f32(a, b);
  a = s;
  b = d;
#elif TARVEX_GNU_VECTORS
  const GnuF32x4 u = gnu_cast<GnuF32x4>(a), w = gnu_cast<GnuF32x4>(b);
  a = gnu_cast<F32x4>(u + w);
  b = gnu_cast<F32x4>(u - w);
#else
  for (int i = 0; i < 4; ++i) {
    const float u = a.v[i], w = b.v[i];
    a.v[i] = u + w;
    b.v[i] = u - w;
  }
#endif
}

// 4 x 4 transpose: lane j of row i moves to lane i of row j.
TARVEX_SIMD_INLINE void transpose4_f32(F32x4& r0, F32x4& r1, F32x4& r2, F32x4& r3) {
#if TARVEX_NEON
  const float32x4_t t0 = vtrn1q_f32(r0, r1), t1 = vtrn2q_f32(r0, r1);
  const float32x4_t t2 = vtrn1q_f32(r2, r3), t3 = vtrn2q_f32(r2, r3);
  r0 = vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(t0), vreinterpretq_f64_f32(t2)));
  r1 = vreinterpretq_f32_f64(vtrn1q_f64(vreinterpretq_f64_f32(t1), vreinterpretq_f64_f32(t3)));
  r2 = vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(t0), vreinterpretq_f64_f32(t2)));
  r3 = vreinterpretq_f32_f64(vtrn2q_f64(vreinterpretq_f64_f32(t1), vreinterpretq_f64_f32(t3)));
#elif TARVEX_GNU_VECTORS
  gnu_transpose4<GnuF32x4>(r0, r1, r2, r3);
#else
  F32x4* r[4] = {&r0, &r1, &r2, &r3};
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      const float t = r[i]->v[j];
      r[i]->v[j] = r[j]->v[i];
      r[j]->v[i] = t;
    }
  }
#endif
}

TARVEX_SIMD_INLINE F32x4 abs_f32(F32x4 a) {
#if TARVEX_NEON
  return vabsq_f32(a);
#elif TARVEX_GNU_VECTORS
  const GnuI32x4 m = gnu_cast<GnuI32x4>(a) & 0x7fffffff;
  return gnu_cast<F32x4>(m);
#else
  for (int i = 0; i < 4; ++i) a.v[i] = std::fabs(a.v[i]);
  return a;
#endif
}

// Lane-wise larger of `acc` and `x`, where a NaN in x leaves acc (acc itself
// never holds a NaN).
TARVEX_SIMD_INLINE F32x4 max_keep_f32(F32x4 acc, F32x4 x) {
#if TARVEX_NEON
  return vmaxnmq_f32(acc, x);
#elif TARVEX_GNU_VECTORS
  const GnuF32x4 a = gnu_cast<GnuF32x4>(acc), v = gnu_cast<GnuF32x4>(x);
  return gnu_cast<F32x4>(v > a ? v : a);
#else
  for (int i = 0; i < 4; ++i) acc.v[i] = x.v[i] > acc.v[i] ? x.v[i] : acc.v[i];
  return acc;
#endif
}

// Largest lane of a vector without NaNs.
TARVEX_SIMD_INLINE float reduce_max_f32(F32x4 a) {
#if TARVEX_NEON
  return vmaxnmvq_f32(a);
#else
  const float m01 = a.v[1] > a.v[0] ? a.v[1] : a.v[0];
  const float m23 = a.v[3] > a.v[2] ? a.v[3] : a.v[2];
  return m23 > m01 ? m23 : m01;
#endif
}

// Codes of 16 values x[i] x inv: nearest integer with ties away from zero,
// NaN to 0, saturated to -127..127; no branch depends on the values.
TARVEX_SIMD_INLINE I8x16 round_codes_i8(F32x4 x0, F32x4 x1, F32x4 x2, F32x4 x3, float inv) {
#if TARVEX_NEON
  // The conversion rounds ties away and gives 0 for NaN; the narrowing
  // saturates, so only -128 needs lifting to -127.
  const int32x4_t i0 = vcvtaq_s32_f32(vmulq_n_f32(x0, inv)), i1 = vcvtaq_s32_f32(vmulq_n_f32(x1, inv));
  const int32x4_t i2 = vcvtaq_s32_f32(vmulq_n_f32(x2, inv)), i3 = vcvtaq_s32_f32(vmulq_n_f32(x3, inv));
  const int16x8_t h0 = vqmovn_high_s32(vqmovn_s32(i0), i1), h1 = vqmovn_high_s32(vqmovn_s32(i2), i3);
  return vmaxq_s8(vqmovn_high_s16(vqmovn_s16(h0), h1), vdupq_n_s8(-127));
#elif TARVEX_GNU_VECTORS
  const F32x4 x[4] = {x0, x1, x2, x3};
  GnuI8x16 b[4];
  for (int k = 0; k < 4; ++k) {
    GnuF32x4 v = gnu_cast<GnuF32x4>(x[k]) * inv;
    const GnuF32x4 zero = {0.0f, 0.0f, 0.0f, 0.0f}, top = zero + 127.0f, bottom = zero - 127.0f;
    v = v == v ? v : zero;
    v = v > top ? top : v;
    v = v < bottom ? bottom : v;
    // |v| <= 127: the truncation and the fraction are exact; a true
    // comparison is -1.
    GnuI32x4 t = __builtin_convertvector(v, GnuI32x4);
    const GnuF32x4 f = v - __builtin_convertvector(t, GnuF32x4);
    t = t - (f >= 0.5f) + (f <= -0.5f);
    b[k] = gnu_cast<GnuI8x16>(t);
  }
  // The low byte of every int32 lane, in order.
  const GnuI8x16 lo = {0, 4, 8, 12, 16, 20, 24, 28, 0, 0, 0, 0, 0, 0, 0, 0};
  const GnuI8x16 ab = __builtin_shuffle(b[0], b[1], lo), cd = __builtin_shuffle(b[2], b[3], lo);
  return gnu_cast<I8x16>(__builtin_shuffle(ab, cd, (GnuI8x16){0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23}));
#else
  const F32x4 x[4] = {x0, x1, x2, x3};
  I8x16 r;
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 4; ++i) {
      float v = x[k].v[i] * inv;
      v = v != v ? 0.0f : v;
      v = v > 127.0f ? 127.0f : v;
      v = v < -127.0f ? -127.0f : v;
      // |v| <= 127: the truncation and the fraction are exact.
      const int32_t t = static_cast<int32_t>(v);
      const float f = v - static_cast<float>(t);
      r.v[4 * k + i] = static_cast<int8_t>(t + (f >= 0.5f ? 1 : 0) - (f <= -0.5f ? 1 : 0));
    }
  }
  return r;
#endif
}

// even = bytes 0, 2, 4, ... of the 32 bytes a:b, odd = bytes 1, 3, 5, ...
TARVEX_SIMD_INLINE void unzip_i8(I8x16 a, I8x16 b, I8x16& even, I8x16& odd) {
#if TARVEX_NEON
  even = vuzp1q_s8(a, b);
  odd = vuzp2q_s8(a, b);
#elif TARVEX_GNU_VECTORS
  const GnuI8x16 u = gnu_cast<GnuI8x16>(a), w = gnu_cast<GnuI8x16>(b);
  even = gnu_cast<I8x16>(__builtin_shuffle(u, w, (GnuI8x16){0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}));
  odd = gnu_cast<I8x16>(__builtin_shuffle(u, w, (GnuI8x16){1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31}));
#else
  for (int i = 0; i < 8; ++i) {
    even.v[i] = a.v[2 * i];
    even.v[8 + i] = b.v[2 * i];
    odd.v[i] = a.v[2 * i + 1];
    odd.v[8 + i] = b.v[2 * i + 1];
  }
#endif
}

// lo = a0 b0 a1 b1 ... a7 b7, hi = a8 b8 ... a15 b15.
TARVEX_SIMD_INLINE void zip_i8(I8x16 a, I8x16 b, I8x16& lo, I8x16& hi) {
#if TARVEX_NEON
  lo = vzip1q_s8(a, b);
  hi = vzip2q_s8(a, b);
#elif TARVEX_GNU_VECTORS
  const GnuI8x16 u = gnu_cast<GnuI8x16>(a), w = gnu_cast<GnuI8x16>(b);
  lo = gnu_cast<I8x16>(__builtin_shuffle(u, w, (GnuI8x16){0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23}));
  hi = gnu_cast<I8x16>(__builtin_shuffle(u, w, (GnuI8x16){8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31}));
#else
  for (int i = 0; i < 8; ++i) {
    lo.v[2 * i] = a.v[i];
    lo.v[2 * i + 1] = b.v[i];
    hi.v[2 * i] = a.v[8 + i];
    hi.v[2 * i + 1] = b.v[8 + i];
  }
#endif
}

// The same for pairs of bytes: lo = a[0..1] b[0..1] a[2..3] b[2..3] ...
TARVEX_SIMD_INLINE void zip_pairs_i8(I8x16 a, I8x16 b, I8x16& lo, I8x16& hi) {
#if TARVEX_NEON
  lo = vreinterpretq_s8_s16(vzip1q_s16(vreinterpretq_s16_s8(a), vreinterpretq_s16_s8(b)));
  hi = vreinterpretq_s8_s16(vzip2q_s16(vreinterpretq_s16_s8(a), vreinterpretq_s16_s8(b)));
#elif TARVEX_GNU_VECTORS
  const GnuI8x16 u = gnu_cast<GnuI8x16>(a), w = gnu_cast<GnuI8x16>(b);
  lo = gnu_cast<I8x16>(__builtin_shuffle(u, w, (GnuI8x16){0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23}));
  hi = gnu_cast<I8x16>(__builtin_shuffle(u, w, (GnuI8x16){8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31}));
#else
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 2; ++k) {
      lo.v[4 * i + k] = a.v[2 * i + k];
      lo.v[4 * i + 2 + k] = b.v[2 * i + k];
      hi.v[4 * i + k] = a.v[8 + 2 * i + k];
      hi.v[4 * i + 2 + k] = b.v[8 + 2 * i + k];
    }
  }
#endif
}

// 4 x 4 transpose of four-byte words: word j of row i moves to word i of
// row j.
TARVEX_SIMD_INLINE void transpose4_words(I8x16& r0, I8x16& r1, I8x16& r2, I8x16& r3) {
#if TARVEX_NEON
  const int32x4_t a0 = vreinterpretq_s32_s8(r0), a1 = vreinterpretq_s32_s8(r1);
  const int32x4_t a2 = vreinterpretq_s32_s8(r2), a3 = vreinterpretq_s32_s8(r3);
  const int64x2_t t0 = vreinterpretq_s64_s32(vtrn1q_s32(a0, a1)), t1 = vreinterpretq_s64_s32(vtrn2q_s32(a0, a1));
  const int64x2_t t2 = vreinterpretq_s64_s32(vtrn1q_s32(a2, a3)), t3 = vreinterpretq_s64_s32(vtrn2q_s32(a2, a3));
  r0 = vreinterpretq_s8_s64(vtrn1q_s64(t0, t2));
  r1 = vreinterpretq_s8_s64(vtrn1q_s64(t1, t3));
  r2 = vreinterpretq_s8_s64(vtrn2q_s64(t0, t2));
  r3 = vreinterpretq_s8_s64(vtrn2q_s64(t1, t3));
#elif TARVEX_GNU_VECTORS
  gnu_transpose4<GnuI32x4>(r0, r1, r2, r3);
#else
  I8x16* r[4] = {&r0, &r1, &r2, &r3};
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      int8_t t[4];
      std::memcpy(t, r[i]->v + 4 * j, 4);
      std::memcpy(r[i]->v + 4 * j, r[j]->v + 4 * i, 4);
      std::memcpy(r[j]->v + 4 * i, t, 4);
    }
  }
#endif
}

// Levels of 16 4-bit code bytes in natural order: lo = elements 0 .. 15 (the
// low and high nibbles of bytes 0 .. 7 in turn), hi = elements 16 .. 31.
TARVEX_SIMD_INLINE void q4_levels_natural(I8x16 table, U8x16 codes, I8x16& lo, I8x16& hi) {
  zip_i8(lookup16(table, low_nibbles(codes)), lookup16(table, high_nibbles(codes)), lo, hi);
}

// One 4-bit group (64 code bytes) to its 128 levels in natural order.
TARVEX_SIMD_INLINE void q4_group_levels(I8x16 table, const uint8_t* codes, int8_t* out) {
  for (int i = 0; i < 4; ++i) {
    I8x16 lo, hi;
    q4_levels_natural(table, load_u8(codes + 16 * i), lo, hi);
    store_i8(out + 32 * i, lo);
    store_i8(out + 32 * i + 16, hi);
  }
}

// (a0 + a1, a2 + a3, b0 + b1, b2 + b3).
TARVEX_SIMD_INLINE I32x4 pairwise_add_i32(I32x4 a, I32x4 b) {
#if TARVEX_NEON
  return vpaddq_s32(a, b);
#else
  return I32x4{{a.v[0] + a.v[1], a.v[2] + a.v[3], b.v[0] + b.v[1], b.v[2] + b.v[3]}};
#endif
}

// Lane r = the sum of the lanes of s[r]: four row sums at once.
TARVEX_SIMD_INLINE I32x4 reduce4_i32(I32x4 s0, I32x4 s1, I32x4 s2, I32x4 s3) {
  return pairwise_add_i32(pairwise_add_i32(s0, s1), pairwise_add_i32(s2, s3));
}

// Lane r = the exact sum over i < n (a multiple of 32) of a[i] x w[r][i],
// without dot products. On AArch64 the products go in pairs into int16
// (which needs |a[i]| <= 127, as activation codes are) and pairwise into the
// lanes; the portable form is a plain loop the compiler vectorises.
TARVEX_SIMD_INLINE I32x4 dot_i8_1x4_pairs(const int8_t* a, const int8_t* const w[4], int32_t n) {
#if TARVEX_NEON
  I32x4 acc[4] = {zero_i32(), zero_i32(), zero_i32(), zero_i32()};
  for (int32_t i = 0; i < n; i += 32) {
    const I8x16 x0 = load_i8(a + i), x1 = load_i8(a + i + 16);
    for (int r = 0; r < 4; ++r) acc[r] = pair_sums_acc(acc[r], x0, load_i8(w[r] + i), x1, load_i8(w[r] + i + 16));
  }
  return reduce4_i32(acc[0], acc[1], acc[2], acc[3]);
#else
  int32_t sums[4];
  dot_i8_1x4_widen(a, w[0], w[1], w[2], w[3], n, sums);
  return load_i32(sums);
#endif
}

// Four half-precision values at p[0], p[stride], p[2 stride], p[3 stride]
// (in halves), widened exactly.
TARVEX_SIMD_INLINE F32x4 load_halves4(const uint8_t* scales, uint64_t index, uint64_t stride) {
#if TARVEX_NEON
  const uint16_t* p = reinterpret_cast<const uint16_t*>(scales) + index;
  uint16x4_t h = vld1_dup_u16(p);
  h = vld1_lane_u16(p + stride, h, 1);
  h = vld1_lane_u16(p + 2 * stride, h, 2);
  h = vld1_lane_u16(p + 3 * stride, h, 3);
  return vcvt_f32_f16(vreinterpret_f16_u16(h));
#else
  F32x4 v;
  for (int r = 0; r < 4; ++r) v.v[r] = load_half(scales, index + r * stride);
  return v;
#endif
}


// ---------------------------------------------------------------------------
// Single-token kernels: several groups' float steps at once.
//
// The decode kernels fold four groups per step: their fp16 scales are
// widened together, their exact integer sums gathered into one vector, and
// each float product is taken lane by lane in the same order as one group at
// a time, so the results are the same floats.

#if TARVEX_NEON
using I16x8 = int16x8_t;
#else
struct I16x8 {
  int16_t v[8];
};
#endif

// Four consecutive fp16 scales from `index` on, widened exactly.
TARVEX_SIMD_INLINE F32x4 load_half4(const uint8_t* scales, uint64_t index) {
#if TARVEX_NEON
  return vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(reinterpret_cast<const uint16_t*>(scales + index * 2))));
#else
  F32x4 r;
  for (int i = 0; i < 4; ++i) r.v[i] = load_half(scales, index + static_cast<uint64_t>(i));
  return r;
#endif
}

// Lane-wise a x b.
TARVEX_SIMD_INLINE F32x4 mul_lanes_f32(F32x4 a, F32x4 b) {
#if TARVEX_NEON
  return vmulq_f32(a, b);
#else
  for (int i = 0; i < 4; ++i) a.v[i] *= b.v[i];
  return a;
#endif
}

// Lane-wise a x b[K].
template <int K>
TARVEX_SIMD_INLINE F32x4 mul_by_lane_f32(F32x4 a, F32x4 b) {
#if TARVEX_NEON
  return vmulq_laneq_f32(a, b, K);
#else
  for (int i = 0; i < 4; ++i) a.v[i] *= b.v[K];
  return a;
#endif
}

// Lane-wise fused acc + a x b[K].
template <int K>
TARVEX_SIMD_INLINE F32x4 fma_by_lane_f32(F32x4 acc, F32x4 a, F32x4 b) {
#if TARVEX_NEON
  return vfmaq_laneq_f32(acc, a, b, K);
#else
  for (int i = 0; i < 4; ++i) acc.v[i] = std::fma(a.v[i], b.v[K], acc.v[i]);
  return acc;
#endif
}

template <int K>
TARVEX_SIMD_INLINE float get_lane_f32(F32x4 a) {
#if TARVEX_NEON
  return vgetq_lane_f32(a, K);
#else
  return a.v[K];
#endif
}

// Fused acc + x x v[K] on one float.
template <int K>
TARVEX_SIMD_INLINE float fma_scalar_by_lane(float acc, float x, F32x4 v) {
#if TARVEX_NEON
  return vfmas_laneq_f32(acc, x, v, K);
#else
  return std::fma(x, v.v[K], acc);
#endif
}

// (a0 + a1) + (a2 + a3) of the four lanes.
TARVEX_SIMD_INLINE float pair_sum_f32(F32x4 a) {
#if TARVEX_NEON
  return vpadds_f32(vget_low_f32(vpaddq_f32(a, a)));
#else
  return (a.v[0] + a.v[1]) + (a.v[2] + a.v[3]);
#endif
}

// [sum of a, sum of b, sum of c, sum of d], each over its four lanes; int32
// wrapping, so exact whenever each sum fits.
TARVEX_SIMD_INLINE I32x4 lane_sums4_i32(I32x4 a, I32x4 b, I32x4 c, I32x4 d) {
#if TARVEX_NEON
  return vpaddq_s32(vpaddq_s32(a, b), vpaddq_s32(c, d));
#else
  I32x4 r;
  const I32x4* in[4] = {&a, &b, &c, &d};
  for (int k = 0; k < 4; ++k) {
    const uint32_t s = static_cast<uint32_t>(in[k]->v[0]) + static_cast<uint32_t>(in[k]->v[1]) +
                       static_cast<uint32_t>(in[k]->v[2]) + static_cast<uint32_t>(in[k]->v[3]);
    r.v[k] = static_cast<int32_t>(s);
  }
  return r;
#endif
}

// Exact float of each lane for |a| < 2^22 (every group sum and lane sum of
// int8 products over a group of 128 is): a + 1.5 x 2^23 is that float's bit
// pattern, and taking 1.5 x 2^23 off again is exact. Plain integer and float
// additions, which some processors issue more freely than a conversion.
TARVEX_SIMD_INLINE F32x4 small_to_f32(I32x4 a) {
#if TARVEX_NEON
  const float32x4_t biased = vreinterpretq_f32_s32(vaddq_s32(a, vdupq_n_s32(0x4B400000)));
  return vsubq_f32(biased, vdupq_n_f32(12582912.0f));
#else
  return to_f32(a);
#endif
}

// The exact sums of four consecutive 4-bit or 2-bit groups for the form
// without dot products, the groups side by side.
#if TARVEX_NEON

TARVEX_SIMD_INLINE I32x4 group_sums4_q4(const NibbleLevels& t, const uint8_t* codes, const ActElem* act) {
  I32x4 acc[4] = {zero_i32(), zero_i32(), zero_i32(), zero_i32()};
  for (int i = 0; i < 4; ++i) {
    U8x16 b[4];
    for (int k = 0; k < 4; ++k) b[k] = load_u8(codes + 64 * k + 16 * i);
    for (int k = 0; k < 4; ++k) {
      acc[k] = pair_sums_acc(acc[k], lookup16(t.level, low_nibbles(b[k])), load_i8(act + kGroup * k + 16 * i),
                             lookup16(t.level, high_nibbles(b[k])), load_i8(act + kGroup * k + 64 + 16 * i));
    }
  }
  return lane_sums4_i32(acc[0], acc[1], acc[2], acc[3]);
}

TARVEX_SIMD_INLINE I32x4 group_sums4_q2(const PairLevels& t, const uint8_t* codes, const ActElem* act) {
  I32x4 acc[4] = {zero_i32(), zero_i32(), zero_i32(), zero_i32()};
  for (int i = 0; i < 2; ++i) {
    U8x16 n0[4], n1[4];
    for (int k = 0; k < 4; ++k) {
      const U8x16 b = load_u8(codes + 32 * k + 16 * i);
      n0[k] = low_nibbles(b);
      n1[k] = high_nibbles(b);
    }
    for (int k = 0; k < 4; ++k) {
      const ActElem* a = act + kGroup * k + 16 * i;
      acc[k] = pair_sums_acc(acc[k], lookup16(t.low_pair, n0[k]), load_i8(a), lookup16(t.high_pair, n0[k]),
                             load_i8(a + 32));
    }
    for (int k = 0; k < 4; ++k) {
      const ActElem* a = act + kGroup * k + 16 * i;
      acc[k] = pair_sums_acc(acc[k], lookup16(t.low_pair, n1[k]), load_i8(a + 64), lookup16(t.high_pair, n1[k]),
                             load_i8(a + 96));
    }
  }
  return lane_sums4_i32(acc[0], acc[1], acc[2], acc[3]);
}

#else

__attribute__((unused)) static I32x4 group_sums4_q4(const NibbleLevels& t, const uint8_t* codes,
                                                   const ActElem* act) {
  I32x4 r;
  group_sums_q4(t, codes, act, 4, r.v);
  return r;
}

__attribute__((unused)) static I32x4 group_sums4_q2(const PairLevels& t, const uint8_t* codes,
                                                   const ActElem* act) {
  I32x4 r;
  group_sums_q2(t, codes, act, 4, r.v);
  return r;
}

#endif  // TARVEX_NEON

// Ternary levels -1, 0, +1 (code 0 -> 0, 1 -> +1, 2 -> 0, 3 -> -1), as the
// form without dot products reads them: the sums of four consecutive
// groups, as exact floats. Products of a unit level and an int8 code are
// exact in int16, and so is a group's whole sum (at most 128 x 128 in
// magnitude), so a group needs one widening only.
#if TARVEX_NEON

TARVEX_SIMD_INLINE int16x8_t unit_mul_lo(int16x8_t acc, int8x16_t w, int8x16_t a) {
  return vmlal_s8(acc, vget_low_s8(w), vget_low_s8(a));
}
TARVEX_SIMD_INLINE int16x8_t unit_mul_hi(int16x8_t acc, int8x16_t w, int8x16_t a) { return vmlal_high_s8(acc, w, a); }

// Chunk I (16 code bytes) of four consecutive groups; chunk 0 starts the
// sums.
template <int I>
TARVEX_SIMD_INLINE void ternary_unit_chunk4(const PairLevels& t, const uint8_t* codes, const ActElem* act,
                                            int16x8_t lo[4], int16x8_t hi[4]) {
  uint8x16_t n0[4], n1[4];
  for (int k = 0; k < 4; ++k) {
    const uint8x16_t x = vld1q_u8(codes + 32 * k + 16 * I);
    n0[k] = vandq_u8(x, vdupq_n_u8(15));
    n1[k] = vshrq_n_u8(x, 4);
  }
  int first = 0;
  if constexpr (I == 0) {
    for (int k = 0; k < 4; ++k) {
      const int8x16_t w = vqtbl1q_s8(t.low_pair, n0[k]);
      const int8x16_t a = vld1q_s8(act + kGroup * k);
      lo[k] = vmull_s8(vget_low_s8(w), vget_low_s8(a));
      hi[k] = vmull_high_s8(w, a);
    }
    first = 1;
  }
  for (int j = first; j < 4; ++j) {
    for (int k = 0; k < 4; ++k) {
      const int8x16_t w = vqtbl1q_s8((j & 1) != 0 ? t.high_pair : t.low_pair, j < 2 ? n0[k] : n1[k]);
      const int8x16_t a = vld1q_s8(act + kGroup * k + 32 * j + 16 * I);
      lo[k] = unit_mul_lo(lo[k], w, a);
      hi[k] = unit_mul_hi(hi[k], w, a);
    }
  }
}

TARVEX_SIMD_INLINE F32x4 ternary_unit_sums4(const PairLevels& t, const uint8_t* codes, const ActElem* act) {
  // Group k's products: low halves in lo[k], high halves in hi[k]. The four
  // groups run side by side so that no product waits on the previous one.
  int16x8_t lo[4], hi[4];
  ternary_unit_chunk4<0>(t, codes, act, lo, hi);
  ternary_unit_chunk4<1>(t, codes, act, lo, hi);
  // Every partial sum below is part of one group's sum: exact in int16.
  const int16x8_t p0 = vpaddq_s16(lo[0], hi[0]), p1 = vpaddq_s16(lo[1], hi[1]);
  const int16x8_t p2 = vpaddq_s16(lo[2], hi[2]), p3 = vpaddq_s16(lo[3], hi[3]);
  const int16x8_t q = vpaddq_s16(vpaddq_s16(p0, p1), vpaddq_s16(p2, p3));
  // Their floats as small_to_f32 forms them, the widening folded in.
  const int32x4_t biased = vaddw_s16(vdupq_n_s32(0x4B400000), vget_low_s16(vpaddq_s16(q, q)));
  return vsubq_f32(vreinterpretq_f32_s32(biased), vdupq_n_f32(12582912.0f));
}

TARVEX_SIMD_INLINE int32_t ternary_unit_sum(const PairLevels& t, const uint8_t* codes, const ActElem* act) {
  int16x8_t lo = vdupq_n_s16(0), hi = vdupq_n_s16(0);
  for (int i = 0; i < 2; ++i) {
    const uint8x16_t x = vld1q_u8(codes + 16 * i);
    const uint8x16_t n0 = vandq_u8(x, vdupq_n_u8(15)), n1 = vshrq_n_u8(x, 4);
    for (int j = 0; j < 4; ++j) {
      const int8x16_t w = vqtbl1q_s8((j & 1) != 0 ? t.high_pair : t.low_pair, j < 2 ? n0 : n1);
      const int8x16_t a = vld1q_s8(act + 32 * j + 16 * i);
      lo = unit_mul_lo(lo, w, a);
      hi = unit_mul_hi(hi, w, a);
    }
  }
  return vaddlvq_s16(vaddq_s16(lo, hi));
}

#else

__attribute__((unused)) static F32x4 ternary_unit_sums4(const PairLevels& t, const uint8_t* codes,
                                                       const ActElem* act) {
  I32x4 r;
  group_sums_q2(t, codes, act, 4, r.v);
  return to_f32(r);
}

__attribute__((unused)) static int32_t ternary_unit_sum(const PairLevels& t, const uint8_t* codes,
                                                       const ActElem* act) {
  int32_t s;
  group_sums_q2(t, codes, act, 1, &s);
  return s;
}

#endif  // TARVEX_NEON

}  // namespace tarvex::simd
