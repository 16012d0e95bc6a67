#include "runtime/wide_sums.h"

#include <algorithm>
#include <cstring>

#include "runtime/simd.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TARVEX_WIDE 1
#else
#define TARVEX_WIDE 0
#endif

namespace tarvex::wide {

namespace {

int32_t g_override = -1;

bool probe() {
#if TARVEX_WIDE
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// Probed once; a function-local static keeps the library to one static
// initializer.
bool probed() {
  static const bool value = probe();
  return value;
}

}  // namespace

bool available() { return probed(); }

bool enabled() { return g_override != 0 && probed(); }

void set_override(int32_t value) { g_override = value < 0 ? -1 : (value != 0 ? 1 : 0); }

#if TARVEX_WIDE

#define TARVEX_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx512vbmi,f16c,fma")))

namespace {

typedef uint8_t U8x64 __attribute__((vector_size(64)));
typedef uint16_t U16x32 __attribute__((vector_size(64)));

constexpr int32_t G = 128;

typedef uint8_t U8x16 __attribute__((vector_size(16)));
typedef uint8_t U8x32 __attribute__((vector_size(32)));

// The levels biased into unsigned bytes, repeated over the vector: entry i
// holds the level of code i mod 16 (4-bit) or i mod 4 (2-bit).
TARVEX_WIDE_TARGET inline U8x64 biased_table16(const int8_t* levels) {
  U8x16 t;
  std::memcpy(&t, levels, 16);
  t += 128;
  return __builtin_shufflevector(t, t, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1,
                                 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
TARVEX_WIDE_TARGET inline U8x64 biased_table4(const int8_t* levels) {
  int8_t t16[16];
  for (int i = 0; i < 16; ++i) t16[i] = levels[i & 3];
  return biased_table16(t16);
}

// Biased levels of one 4-bit group in plane order: low nibbles (plane 0)
// then high nibbles (plane 1).
TARVEX_WIDE_TARGET inline void q4_weights(U8x64 table, const uint8_t* codes, uint8_t* w) {
  U8x64 b;
  std::memcpy(&b, codes, 64);
  // The table repeats every 16 bytes and a shuffle reads its index modulo
  // 64, so the bits above each nibble need no mask; the word shift leaves
  // the next byte's low bits above the high nibble.
  const U8x64 lo = __builtin_shuffle(table, b);
  const U8x64 hi = __builtin_shuffle(table, reinterpret_cast<U8x64>(reinterpret_cast<U16x32>(b) >> 4));
  std::memcpy(w, &lo, 64);
  std::memcpy(w + 64, &hi, 64);
}

// Biased levels of one 2-bit group in plane order: the 32 code bytes twice
// over, word shifts of 0 and 2 (planes 0, 1), then 4 and 6 (planes 2, 3).
TARVEX_WIDE_TARGET inline void q2_weights(U8x64 table, const uint8_t* codes, uint8_t* w) {
  U8x32 h;
  std::memcpy(&h, codes, 32);
  const U8x64 b = __builtin_shufflevector(h, h, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                          21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                          11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29,
                                          30, 31);
  const U16x32 words = reinterpret_cast<U16x32>(b);
  const U16x32 shift01 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  // As for 4-bit codes: the table repeats every four bytes, so the bits
  // above each pair need no mask.
  const U16x32 w01 = words >> shift01;
  const U8x64 i01 = reinterpret_cast<U8x64>(w01);
  const U8x64 i23 = reinterpret_cast<U8x64>(w01 >> 4);
  const U8x64 p01 = __builtin_shuffle(table, i01);
  const U8x64 p23 = __builtin_shuffle(table, i23);
  std::memcpy(w, &p01, 64);
  std::memcpy(w + 64, &p23, 64);
}

// Four groups at once: four independent reductions share the loop, which
// keeps the vector units busy while each sum is folded.
TARVEX_WIDE_TARGET inline void dot_four(const uint8_t (*w)[G], const int8_t* a, const int32_t* act_sums,
                                        int32_t* sums) {
  int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int j = 0; j < G; ++j) {
    s0 += static_cast<int32_t>(w[0][j]) * a[j];
    s1 += static_cast<int32_t>(w[1][j]) * a[G + j];
    s2 += static_cast<int32_t>(w[2][j]) * a[2 * G + j];
    s3 += static_cast<int32_t>(w[3][j]) * a[3 * G + j];
  }
  sums[0] = s0 - 128 * act_sums[0];
  sums[1] = s1 - 128 * act_sums[1];
  sums[2] = s2 - 128 * act_sums[2];
  sums[3] = s3 - 128 * act_sums[3];
}

TARVEX_WIDE_TARGET inline int32_t dot_one(const uint8_t* w, const int8_t* a, int32_t act_sum) {
  int32_t s = 0;
  for (int j = 0; j < G; ++j) s += static_cast<int32_t>(w[j]) * a[j];
  return s - 128 * act_sum;
}

}  // namespace

TARVEX_WIDE_TARGET void code_sums(const int8_t* codes, int32_t n_groups, int32_t* sums) {
  for (int32_t g = 0; g < n_groups; ++g) {
    int32_t s = 0;
    for (int j = 0; j < G; ++j) s += codes[static_cast<int64_t>(g) * G + j];
    sums[g] = s;
  }
}

TARVEX_WIDE_TARGET void group_sums_q4(const int8_t* levels, const uint8_t* codes, const int8_t* act,
                                      const int32_t* act_sums, int32_t n, int32_t* sums) {
  const U8x64 table = biased_table16(levels);
  alignas(64) uint8_t w[4][G];
  int32_t g = 0;
  for (; g + 4 <= n; g += 4) {
    for (int q = 0; q < 4; ++q) q4_weights(table, codes + 64 * (g + q), w[q]);
    dot_four(w, act + G * g, act_sums + g, sums + g);
  }
  for (; g < n; ++g) {
    q4_weights(table, codes + 64 * g, w[0]);
    sums[g] = dot_one(w[0], act + G * g, act_sums[g]);
  }
}

TARVEX_WIDE_TARGET void group_sums_q2(const int8_t* levels, const uint8_t* codes, const int8_t* act,
                                      const int32_t* act_sums, int32_t n, int32_t* sums) {
  const U8x64 table = biased_table4(levels);
  alignas(64) uint8_t w[4][G];
  int32_t g = 0;
  for (; g + 4 <= n; g += 4) {
    for (int q = 0; q < 4; ++q) q2_weights(table, codes + 32 * (g + q), w[q]);
    dot_four(w, act + G * g, act_sums + g, sums + g);
  }
  for (; g < n; ++g) {
    q2_weights(table, codes + 32 * g, w[0]);
    sums[g] = dot_one(w[0], act + G * g, act_sums[g]);
  }
}

TARVEX_WIDE_TARGET float row_dot(const Row& row) {
  // Integer sums of up to kChunk groups, then their floats in group order.
  constexpr int32_t kChunk = 32;
  int32_t sums[kChunk];
  float acc = 0.0f;
  const uint64_t group_bytes = row.bits == 4 ? 64 : 32;
  for (int32_t g0 = 0; g0 < row.n_groups; g0 += kChunk) {
    const int32_t m = std::min(kChunk, row.n_groups - g0);
    const uint8_t* codes = row.codes + g0 * group_bytes;
    const int8_t* act = row.act + static_cast<int64_t>(g0) * G;
    if (row.bits == 4) {
      group_sums_q4(row.levels, codes, act, row.act_sums + g0, m, sums);
    } else {
      group_sums_q2(row.levels, codes, act, row.act_sums + g0, m, sums);
    }
    for (int32_t i = 0; i < m; ++i) {
      const int32_t g = g0 + i;
      // The processor's half conversion is exact, as the portable one is.
      _Float16 h;
      std::memcpy(&h, row.scales + 2 * static_cast<int64_t>(g), 2);
      const float w = static_cast<float>(h);
      acc = row.bits == 5 ? simd::fold_group_codebook_last(acc, row.c, w, sums[i], row.act_scales[g])
                          : simd::fold_group(acc, row.c, w, sums[i], row.act_scales[g]);
    }
  }
  return acc;
}

#else  // no wide form in this build: enabled() is false and these never run

void code_sums(const int8_t*, int32_t, int32_t*) {}
void group_sums_q4(const int8_t*, const uint8_t*, const int8_t*, const int32_t*, int32_t, int32_t*) {}
void group_sums_q2(const int8_t*, const uint8_t*, const int8_t*, const int32_t*, int32_t, int32_t*) {}
float row_dot(const Row&) { return 0.0f; }

#endif

}  // namespace tarvex::wide
