/*
 * Scalar reference versions of the block-quantised matrix layout and its kernels. Per-width byte
 * counts, code extraction, codebook lookup and half decoding feed group_sums and row_value, which
 * dot a matrix row with int8 activations: exactly in int64 within each group and in double across
 * groups. A Matrix stores every row's code groups first, row-major, then one little-endian half
 * scale per (row, group) in the same order, and make_matrix_bytes builds that layout from seeded
 * random codes. quantize_vector produces the activations the row functions expect, the plane
 * helpers move codes between interleaved and natural order, and random_codebooks builds test
 * codebooks.
 */
#include "tests/support/kernel_reference.h"

#include <cmath>
#include <cstring>
#include <random>

namespace tarvex::ref {

// A 128-element group takes 128 x bits / 8 bytes. Widths 0 and 4 both take 64, and width 5 stores
// two bits per element, so it takes 32. An unknown width returns 0, which makes every derived
// offset collapse to the start of the buffer.
uint64_t group_bytes(int32_t bits) {
  switch (bits) {
    case 0:
    case 4: return 64;
    case 1: return 16;
    case 2:
    case 5: return 32;
    case 3: return 48;
    default: return 0;
  }
}

// Elements are packed from the least significant bits of each byte up. For 4 bits, j = 5 is the
// high nibble of byte 2; for 2 bits, j = 5 is bits 2..3 of byte 1; for 1 bit, j = 11 is bit 3 of
// byte 1.
uint32_t code_of(const uint8_t* group, int32_t bits, int32_t j) {
  switch (bits) {
    case 0:
    case 4: return j % 2 == 0 ? group[j / 2] & 15u : group[j / 2] >> 4;
    case 2:
    case 5: return (group[j / 4] >> (2 * (j % 4))) & 3u;
    case 1: return (group[j / 8] >> (j % 8)) & 1u;
    case 3: {
      // Bit b of the group is bit b % 8 of byte b / 8.
      uint32_t code = 0;
      // A 3-bit code can straddle a byte, so it is gathered one bit at a time. For example, j = 2
      // reads group bits 6, 7 and 8: the top two bits of byte 0 and the lowest bit of byte 1.
      for (int32_t k = 0; k < 3; ++k) {
        const int32_t b = 3 * j + k;
        code |= ((group[b / 8] >> (b % 8)) & 1u) << k;
      }
      return code;
    }
    default: return 0;
  }
}

// Widths 0 and 4 read the working 4-bit table, not levels_q4. The code indexes the table directly,
// so it must come from code_of, whose results stay below 2^bits (below 4 for width 5).
int32_t level_of(const QuantCodebooks& books, int32_t bits, uint32_t code) {
  switch (bits) {
    case 0:
    case 4: return books.levels_q4_work[code];
    case 3: return books.levels_q3[code];
    case 2: return books.levels_q2[code];
    case 1: return books.levels_q1[code];
    case 5: {
      // Codes 0 and 2 are zero, 1 is +T, 3 is -T.
      static const int kPosition[4] = {1, 2, 3, 0};
      // Code 1 reads entry 2 and code 3 reads entry 0, the two entries random_codebooks sets to
      // +127 and -127. Codes 0 and 2 read entries 1 and 3.
      return books.levels_ternary[static_cast<size_t>(kPosition[code])];
    }
    default: return 0;
  }
}

// Uses the same width-to-table mapping as level_of, so a level and its scale come from the same
// family; width 0 shares the working 4-bit scale.
float codebook_scale(const QuantCodebooks& books, int32_t bits) {
  switch (bits) {
    case 0:
    case 4: return books.scale_q4_work;
    case 3: return books.scale_q3;
    case 2: return books.scale_q2;
    case 1: return books.scale_q1;
    case 5: return books.scale_ternary;
    default: return 0.0f;
  }
}

// Decodes binary16 exactly through double. Subnormals are mantissa x 2^-24 and normals are (1024 +
// mantissa) x 2^(exponent - 25), so 0x3C00 (exponent 15, mantissa 0) gives 1024 x 2^-10 = 1.0.
// Exponent 31 yields infinity or NaN.
float half_to_float(uint16_t h) {
  const int sign = (h >> 15) & 1;
  const int exponent = (h >> 10) & 31;
  const int mantissa = h & 1023;
  double v;
  if (exponent == 0) {
    v = std::ldexp(static_cast<double>(mantissa), -24);
  } else if (exponent == 31) {
    v = mantissa == 0 ? INFINITY : NAN;
  } else {
    v = std::ldexp(static_cast<double>(mantissa + 1024), exponent - 25);
  }
  return static_cast<float>(sign != 0 ? -v : v);
}

// The descriptor points into bytes, so it is valid only while this Matrix lives and bytes is not
// resized.
TensorDesc Matrix::tensor() const {
  TensorDesc t{};
  t.kind = 3;
  t.ndim = 2;
  t.dims[0] = rows;
  t.dims[1] = cols;
  t.group = kGroup;
  t.bits = bits;
  t.data = bytes.data();
  t.size = bytes.size();
  return t;
}

// Scales follow all code bytes, two per (row, group) in row-major order, low byte first. Example:
// 2 rows, 3 groups at 4 bits fill 2 x 3 x 64 = 384 code bytes, so row 1 group 2 reads bytes 384 +
// 2 x 5 = 394 and 395.
uint16_t Matrix::scale_bits(uint32_t row, uint32_t group) const {
  const uint64_t at =
      static_cast<uint64_t>(rows) * groups * group_bytes(bits) + 2 * (static_cast<uint64_t>(row) * groups + group);
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

const uint8_t* Matrix::group_codes(uint32_t row, uint32_t group) const {
  return bytes.data() + (static_cast<uint64_t>(row) * groups + group) * group_bytes(bits);
}

// Codes are mt19937 output truncated to bytes, so one seed always gives the same codes. Scales are
// appended in the order given and must number rows x groups for scale_bits to stay inside the
// buffer.
Matrix make_matrix_bytes(uint32_t rows, uint32_t cols, int32_t bits, uint32_t seed,
                         const std::vector<uint16_t>& scales) {
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  // groups rounds up, so cols = 200 gives 2 groups; the 56 slots past cols in the last group still
  // get random codes.
  m.groups = (cols + kGroup - 1) / kGroup;
  m.bits = bits;
  const uint64_t code_bytes = static_cast<uint64_t>(rows) * m.groups * group_bytes(bits);
  m.bytes.resize(code_bytes + 2 * scales.size());
  std::mt19937 rng(seed);
  for (uint64_t i = 0; i < code_bytes; ++i) m.bytes[i] = static_cast<uint8_t>(rng());
  for (size_t i = 0; i < scales.size(); ++i) {
    m.bytes[code_bytes + 2 * i] = static_cast<uint8_t>(scales[i] & 255);
    m.bytes[code_bytes + 2 * i + 1] = static_cast<uint8_t>(scales[i] >> 8);
  }
  return m;
}

// act must hold n_groups x 128 int8 values in natural order. The products of levels and
// activations accumulate in int64, so the group sums carry no rounding.
std::vector<int64_t> group_sums(const QuantCodebooks& books, const Matrix& m, uint32_t row, const int8_t* act,
                                int32_t n_groups) {
  std::vector<int64_t> sums(static_cast<size_t>(n_groups), 0);
  for (int32_t g = 0; g < n_groups; ++g) {
    const uint8_t* codes = m.group_codes(row, static_cast<uint32_t>(g));
    for (int32_t j = 0; j < kGroup; ++j) {
      const int64_t level = level_of(books, m.bits, code_of(codes, m.bits, j));
      sums[static_cast<size_t>(g)] += level * act[g * kGroup + j];
    }
  }
  return sums;
}

// Each group term is codebook scale x half weight scale x activation scale x exact sum, formed in
// double. magnitude adds the same terms as absolute values, which measures how much cancellation
// the signed sum hides.
RowValue row_value(const QuantCodebooks& books, const Matrix& m, uint32_t row, const int8_t* act,
                   const float* act_scales, int32_t n_groups) {
  const std::vector<int64_t> sums = group_sums(books, m, row, act, n_groups);
  const double c = codebook_scale(books, m.bits);
  RowValue v;
  for (int32_t g = 0; g < n_groups; ++g) {
    const double term = c * half_to_float(m.scale_bits(row, static_cast<uint32_t>(g))) * act_scales[g] *
                        static_cast<double>(sums[static_cast<size_t>(g)]);
    v.value += term;
    v.magnitude += std::fabs(term);
  }
  return v;
}

// Each 128-element group is zero-padded past d, put through the unnormalised Walsh-Hadamard
// butterflies and multiplied by 1/sqrt(128), then coded to int8 against its own largest magnitude.
// d <= 0 leaves both outputs empty.
void quantize_vector(const float* x, int32_t d, std::vector<int8_t>& codes, std::vector<float>& scales) {
  const int32_t n_groups = d <= 0 ? 0 : (d + kGroup - 1) / kGroup;
  codes.assign(static_cast<size_t>(n_groups) * kGroup, 0);
  scales.assign(static_cast<size_t>(n_groups), 0.0f);
  const float inv_sqrt = 1.0f / std::sqrt(static_cast<float>(kGroup));
  const float f = 1.0f / 127.0f;
  for (int32_t g = 0; g < n_groups; ++g) {
    float y[kGroup];
    for (int32_t j = 0; j < kGroup; ++j) {
      const int32_t i = g * kGroup + j;
      y[j] = i < d ? x[i] : 0.0f;
    }
    // Butterflies stage by stage, exactly as defined.
    for (int32_t h = 1; h < kGroup; h *= 2) {
      for (int32_t s = 0; s < kGroup; s += 2 * h) {
        for (int32_t j = s; j < s + h; ++j) {
          const float a = y[j], b = y[j + h];
          y[j] = a + b;
          y[j + h] = a - b;
        }
      }
    }
    // The 1/sqrt(128) factor makes the transform orthonormal, so each group keeps its Euclidean
    // norm.
    float largest = 0.0f;
    for (int32_t j = 0; j < kGroup; ++j) {
      y[j] = y[j] * inv_sqrt;
      if (std::fabs(y[j]) > largest) largest = std::fabs(y[j]);
    }
    // scale = max|y| / 127, so the largest element codes to exactly ±127. Example: a max of 2.54
    // gives scale 0.02, and y = -1.0 codes to -50. An all-zero group uses scale 1 and codes to
    // zeros.
    const float scale = largest > 0.0f ? largest * f : 1.0f;
    const float inv = 1.0f / scale;
    for (int32_t j = 0; j < kGroup; ++j) {
      const float v = y[j] * inv;
      // NaN codes to 0. std::round rounds halves away from zero, and the clamps catch values that
      // the reciprocal multiply pushes just past ±127.
      float r = std::isnan(v) ? 0.0f : std::round(v);
      if (r > 127.0f) r = 127.0f;
      if (r < -127.0f) r = -127.0f;
      codes[static_cast<size_t>(g * kGroup + j)] = static_cast<int8_t>(r);
    }
    scales[static_cast<size_t>(g)] = scale;
  }
}

// In the interleaved layout, element j sits in plane j % planes at slot j / planes, and each plane
// holds 128 / planes entries. With 4 planes, j = 5 is read from 1 x 32 + 1 = 33. planes must
// divide 128 for the mapping to be a permutation.
std::vector<int8_t> natural_from_planes(const int8_t* codes, int32_t n_groups, int32_t planes) {
  std::vector<int8_t> out(static_cast<size_t>(n_groups) * kGroup);
  for (int32_t g = 0; g < n_groups; ++g) {
    for (int32_t j = 0; j < kGroup; ++j) {
      out[static_cast<size_t>(g * kGroup + j)] = codes[g * kGroup + (j % planes) * (kGroup / planes) + j / planes];
    }
  }
  return out;
}

// Uses the same index formula as natural_from_planes, but as the write target, so applying the two
// in sequence returns the input.
std::vector<int8_t> planes_from_natural(const int8_t* codes, int32_t n_groups, int32_t planes) {
  std::vector<int8_t> out(static_cast<size_t>(n_groups) * kGroup);
  for (int32_t g = 0; g < n_groups; ++g) {
    for (int32_t j = 0; j < kGroup; ++j) {
      out[static_cast<size_t>(g * kGroup + (j % planes) * (kGroup / planes) + j / planes)] = codes[g * kGroup + j];
    }
  }
  return out;
}

// w is height x width, row-major. Each row's dot product is exact in int64 and is then scaled once
// by x_scale x row_scales[r], with that product formed first in float.
std::vector<float> int8_matvec(const int8_t* x, const int8_t* w, const float* row_scales, int32_t width, int32_t height,
                               float x_scale) {
  std::vector<float> out(static_cast<size_t>(height));
  for (int32_t r = 0; r < height; ++r) {
    int64_t s = 0;
    for (int32_t i = 0; i < width; ++i) s += static_cast<int64_t>(w[static_cast<int64_t>(r) * width + i]) * x[i];
    out[static_cast<size_t>(r)] = (x_scale * row_scales[r]) * static_cast<float>(s);
  }
  return out;
}

// One seed gives the same levels, drawn in order q2, q3, q4. The working 4-bit table and scale
// copy the 4-bit ones. The 1-bit and ternary tables are fixed at ±127, so only their scales vary.
QuantCodebooks random_codebooks(uint32_t seed, float scale_q1, float scale_q2, float scale_q3, float scale_q4,
                                float scale_ternary) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> level(-127, 127);
  QuantCodebooks b;
  for (int k = 0; k < 4; ++k) b.levels_q2[static_cast<size_t>(k)] = static_cast<int8_t>(level(rng));
  for (int k = 0; k < 8; ++k) b.levels_q3[static_cast<size_t>(k)] = static_cast<int8_t>(level(rng));
  for (int k = 0; k < 16; ++k) b.levels_q4[static_cast<size_t>(k)] = static_cast<int8_t>(level(rng));
  b.levels_q4_work = b.levels_q4;
  b.levels_ternary[0] = -127;
  b.levels_ternary[2] = 127;
  b.levels_q1[0] = -127;
  b.levels_q1[1] = 127;
  b.scale_q1 = scale_q1;
  b.scale_q2 = scale_q2;
  b.scale_q3 = scale_q3;
  b.scale_q4 = scale_q4;
  b.scale_q4_work = scale_q4;
  b.scale_ternary = scale_ternary;
  return b;
}

}  // namespace tarvex::ref
