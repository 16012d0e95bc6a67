#include "runtime/wide_sums.h"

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

// 256-bit vectors where the compiler has the choice: on the processors at
// hand they ran faster than 512-bit ones.
#define TARVEX_WIDE_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx512vbmi,f16c,fma,prefer-vector-width=256")))

namespace {

typedef uint8_t U8x16 __attribute__((vector_size(16)));
typedef uint8_t U8x32 __attribute__((vector_size(32)));
typedef uint8_t U8x64 __attribute__((vector_size(64)));
typedef uint16_t U16x16 __attribute__((vector_size(32)));
typedef uint16_t U16x32 __attribute__((vector_size(64)));
typedef int32_t I32x4 __attribute__((vector_size(16)));
typedef float F32x4 __attribute__((vector_size(16)));

constexpr int32_t G = 128;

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

// Biased levels of one 2-bit group in plane order: planes 0 to 3 from word
// shifts of 0, 2, 4 and 6.
TARVEX_WIDE_TARGET inline void q2_weights(U8x64 table64, const uint8_t* codes, uint8_t* w) {
  const U8x32 table = __builtin_shufflevector(table64, table64, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  U8x32 b;
  std::memcpy(&b, codes, 32);
  const U16x16 words = reinterpret_cast<U16x16>(b);
  const U8x32 p0 = __builtin_shuffle(table, b);
  const U8x32 p1 = __builtin_shuffle(table, reinterpret_cast<U8x32>(words >> 2));
  const U8x32 p2 = __builtin_shuffle(table, reinterpret_cast<U8x32>(words >> 4));
  const U8x32 p3 = __builtin_shuffle(table, reinterpret_cast<U8x32>(words >> 6));
  std::memcpy(w, &p0, 32);
  std::memcpy(w + 32, &p1, 32);
  std::memcpy(w + 64, &p2, 32);
  std::memcpy(w + 96, &p3, 32);
}

// Four groups at once: four independent reductions share one loop.
TARVEX_WIDE_TARGET inline void dot_four(const uint8_t (*w)[G], const int8_t* a, const int32_t* bias, int32_t* sums) {
  int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int j = 0; j < G; ++j) {
    s0 += static_cast<int32_t>(w[0][j]) * a[j];
    s1 += static_cast<int32_t>(w[1][j]) * a[G + j];
    s2 += static_cast<int32_t>(w[2][j]) * a[2 * G + j];
    s3 += static_cast<int32_t>(w[3][j]) * a[3 * G + j];
  }
  sums[0] = s0 - bias[0];
  sums[1] = s1 - bias[1];
  sums[2] = s2 - bias[2];
  sums[3] = s3 - bias[3];
}

TARVEX_WIDE_TARGET inline int32_t dot_one(const uint8_t* w, const int8_t* a, int32_t bias) {
  int32_t s = 0;
  for (int j = 0; j < G; ++j) s += static_cast<int32_t>(w[j]) * a[j];
  return s - bias;
}

// The row of one width: four groups' sums at a time, each step's sums
// folded before the next step, so the serial fold of one step overlaps the
// sums of the next.
template <int Bits>
TARVEX_WIDE_TARGET inline float row_dot_of(const Row& row) {
  constexpr int64_t kGroupBytes = Bits == 4 ? 64 : 32;
  const U8x64 table = Bits == 4 ? biased_table16(row.levels) : biased_table4(row.levels);
  alignas(64) uint8_t w[4][G];
  int32_t sums[4];
  float acc = 0.0f;
  auto fold = [&](int32_t g, int32_t sum) {
    // The processor's half conversion is exact, as the portable one is.
    _Float16 h;
    std::memcpy(&h, row.scales + 2 * static_cast<int64_t>(g), 2);
    const float scale = static_cast<float>(h);
    acc = Bits == 5 ? simd::fold_group_codebook_last(acc, row.c, scale, sum, row.act_scales[g])
                    : simd::fold_group(acc, row.c, scale, sum, row.act_scales[g]);
  };
  auto weights = [&](int32_t g, uint8_t* out) {
    if constexpr (Bits == 4) {
      q4_weights(table, row.codes + kGroupBytes * g, out);
    } else {
      q2_weights(table, row.codes + kGroupBytes * g, out);
    }
  };
  int32_t g = 0;
  for (; g + 4 <= row.n_groups; g += 4) {
    for (int q = 0; q < 4; ++q) weights(g + q, w[q]);
    dot_four(w, row.act + static_cast<int64_t>(G) * g, row.act_bias + g, sums);
    // fold_group's (or fold_group_codebook_last's) product before the fused
    // step, four lanes at once (each lane rounds as the scalar form does),
    // then the serial fused steps.
    F32x4 scale, act_scale;
    for (int q = 0; q < 4; ++q) {
      _Float16 h;
      std::memcpy(&h, row.scales + 2 * static_cast<int64_t>(g + q), 2);
      scale[q] = static_cast<float>(h);
    }
    std::memcpy(&act_scale, row.act_scales + g, 16);
    I32x4 sum;
    std::memcpy(&sum, sums, 16);
    const F32x4 term = Bits == 5 ? (scale * act_scale) * __builtin_convertvector(sum, F32x4)
                                 : (row.c * scale) * __builtin_convertvector(sum, F32x4);
    const F32x4 factor = Bits == 5 ? F32x4{row.c, row.c, row.c, row.c} : act_scale;
    for (int q = 0; q < 4; ++q) acc = std::fma(term[q], factor[q], acc);
  }
  for (; g < row.n_groups; ++g) {
    weights(g, w[0]);
    fold(g, dot_one(w[0], row.act + static_cast<int64_t>(G) * g, row.act_bias[g]));
  }
  return acc;
}

}  // namespace

TARVEX_WIDE_TARGET void bias_terms(const int8_t* codes, int32_t n_groups, int32_t* out) {
  for (int32_t g = 0; g < n_groups; ++g) {
    int32_t s = 0;
    for (int j = 0; j < G; ++j) s += codes[static_cast<int64_t>(g) * G + j];
    out[g] = 128 * s;
  }
}

TARVEX_WIDE_TARGET float row_dot(const Row& row) {
  switch (row.bits) {
    case 4: return row_dot_of<4>(row);
    case 2: return row_dot_of<2>(row);
    case 5: return row_dot_of<5>(row);
    default: return 0.0f;
  }
}

#else  // no wide form in this build: enabled() is false and these never run

void bias_terms(const int8_t*, int32_t, int32_t*) {}
float row_dot(const Row&) { return 0.0f; }

#endif

}  // namespace tarvex::wide
