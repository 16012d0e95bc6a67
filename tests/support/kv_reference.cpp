/*
 * Scalar references for the two ways the key/value cache stores a head. One is int8 codes under a
 * single max-based scale. The other rotates the head with Walsh-Hadamard and 1/sqrt(n), normalises
 * it to unit length, codes each element against sorted boundaries and packs the codes into bits.
 * kv_reconstruct reverses the rotated path, scaling levels by the norm and applying the same
 * transform and factor.
 */
#include "tests/support/kv_reference.h"

#include <cmath>

namespace tarvex::ref {

void kv_int8_codes(const float* x, int32_t n, int8_t* codes, float* scale) {
  float a = 0.0f;
  for (int32_t i = 0; i < n; ++i) a = std::fabs(x[i]) > a ? std::fabs(x[i]) : a;
  // An all-zero head gets scale 1, so the reciprocal stays finite and every code is 0.
  const float s = a > 0.0f ? a * (1.0f / 127.0f) : 1.0f;
  const float inv = 1.0f / s;
  for (int32_t i = 0; i < n; ++i) {
    float r = std::round(x[i] * inv);
    // r != r holds only for NaN, which codes to 0.
    if (r != r) r = 0.0f;
    if (r > 127.0f) r = 127.0f;
    if (r < -127.0f) r = -127.0f;
    codes[i] = static_cast<int8_t>(r);
  }
  *scale = s;
}

namespace {

template <class T>
void hadamard(std::vector<T>& x) {
  const size_t n = x.size();
  // n must be a power of two. With n = 4 the passes pair (0,1),(2,3), then (0,2),(1,3).
  for (size_t span = 1; span < n; span *= 2) {
    for (size_t block = 0; block < n; block += 2 * span) {
      for (size_t j = block; j < block + span; ++j) {
        const T a = x[j], b = x[j + span];
        x[j] = a + b;
        x[j + span] = a - b;
      }
    }
  }
}

}  // namespace

// The block holds 4 + 8 + 16 = 28 words: 2-bit levels at 0..3, 3-bit at 4..11 and 4-bit at 12..27,
// the offsets checkpoint_level reads. Every level is multiplied by the same s.
std::vector<float> kv_codebook_block() {
  const float s = 0.17677669f * 0.70710677f;
  const float q2[] = {-1.510f, -0.4528f, 0.4528f, 1.510f};
  const float q3[] = {-2.152f, -1.344f, -0.756f, -0.2451f, 0.2451f, 0.756f, 1.344f, 2.152f};
  const float q4[] = {-2.733f, -2.069f, -1.618f, -1.256f, -0.9424f, -0.6568f, -0.3881f, -0.1284f,
                      0.1284f, 0.3881f, 0.6568f, 0.9424f, 1.256f,  1.618f,  2.069f,  2.733f};
  std::vector<float> block;
  for (float v : q2) block.push_back(v * s);
  for (float v : q3) block.push_back(v * s);
  for (float v : q4) block.push_back(v * s);
  return block;
}

void kv_hadamard(std::vector<float>& x) { hadamard(x); }

KvCodes kv_compress(const std::vector<float>& x, const float* boundaries, int32_t bits) {
  std::vector<float> y = x;
  kv_hadamard(y);
  const float inv_root = 1.0f / std::sqrt(static_cast<float>(y.size()));
  float ss = 0.0f;
  for (float& v : y) {
    v *= inv_root;
    ss += v * v;
  }
  // A zero head has norm 0 and inv 0, so every unit component is 0 and is coded by the boundaries
  // like any other value.
  const float inv = ss > 0.0f ? 1.0f / std::sqrt(ss) : 0.0f;
  const uint32_t last = (1u << bits) - 1;
  KvCodes out;
  out.norm = std::sqrt(ss);
  for (float v : y) {
    const float u = v * inv;
    // With ascending boundaries, the first boundary that u does not exceed gives its code. Example
    // with bits 2 and boundaries -0.5, 0, 0.5: u = 0.2 codes to 2 and u = 0.9 keeps the last code,
    // 3.
    uint32_t code = last;
    if (std::isnan(u)) {
      code = 0;
    } else {
      for (uint32_t j = 0; j < last; ++j) {
        if (u <= boundaries[j]) {
          code = j;
          break;
        }
      }
    }
    out.codes.push_back(code);
  }
  return out;
}

std::vector<uint8_t> kv_pack(const std::vector<uint32_t>& codes, int32_t bits) {
  // Example: 10 codes of 3 bits need (30 + 7) / 8 = 4 bytes, and code 3 lands at bits 9..11, in
  // byte 1.
  std::vector<uint8_t> bytes((codes.size() * static_cast<size_t>(bits) + 7) / 8, 0);
  for (size_t i = 0; i < codes.size(); ++i) {
    for (int32_t b = 0; b < bits; ++b) {
      const size_t bit = i * static_cast<size_t>(bits) + static_cast<size_t>(b);
      if ((codes[i] >> b) & 1u) bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] | (1u << (bit % 8)));
    }
  }
  return bytes;
}

std::vector<double> kv_reconstruct(const std::vector<uint32_t>& codes, const int8_t* levels, float code_scale,
                                   float norm) {
  const size_t n = codes.size();
  std::vector<double> y(n);
  // Scaling happens in the rotated basis. Applying the transform and 1/sqrt(n) a second time then
  // undoes the rotation, because the scaled Walsh-Hadamard matrix is its own inverse.
  for (size_t i = 0; i < n; ++i) y[i] = static_cast<double>(norm) * code_scale * levels[codes[i]];
  hadamard(y);
  const double inv_root = 1.0 / std::sqrt(static_cast<double>(n));
  for (double& v : y) v *= inv_root;
  return y;
}

}  // namespace tarvex::ref
