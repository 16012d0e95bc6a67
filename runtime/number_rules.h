// The library's scalar number rules shared by the runtime's units: the int8
// scale and rounding, and the exact half to float widening. The vector
// kernels in simd.h carry their own forms of the same rules.
//
// The functions are static, as simd.h's are: units built with the
// dot-product extension include this too, and their copies must never be the
// ones linked into code built without it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tarvex {

// 1/127 rounded to single precision: int8 scales are a product with it,
// never a division by 127.
inline constexpr float kInv127 = 1.0f / 127.0f;

// The int8 scale of values whose largest magnitude is `largest`:
// largest x (1/127), 1 when it is 0.
static inline float int8_scale_of_largest(float largest) { return largest > 0.0f ? largest * kInv127 : 1.0f; }

// Round half away from zero and saturate to -127..127; NaN gives 0. Levels
// and scales may come from a hostile checkpoint, so NaN and infinite
// quotients must never reach the float-to-integer conversion.
static inline int8_t round_to_int8(float x) {
  if (!(x == x)) return 0;
  const float r = std::round(x);
  if (r >= 127.0f) return 127;
  if (r <= -127.0f) return -127;
  return static_cast<int8_t>(r);
}

// Exact IEEE half to float widening: subnormals, infinities and NaNs (their
// payloads too) kept. Integer work only, so no floating-point mode of the
// host changes it.
static inline float widen_half(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1Fu;
  uint32_t m = h & 0x3FFu;
  uint32_t bits;
  if (e == 31) {
    bits = sign | 0x7F800000u | (m << 13);
  } else if (e != 0) {
    bits = sign | ((e + 112) << 23) | (m << 13);
  } else if (m == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise into a float exponent.
    uint32_t exp = 113;
    while ((m & 0x400u) == 0) {
      m <<= 1;
      --exp;
    }
    bits = sign | (exp << 23) | ((m & 0x3FFu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace tarvex
