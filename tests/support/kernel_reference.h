// Scalar references for the activation quantiser and the quantised matrix
// kernels: natural element order, exact int64 group sums, double sums.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/checkpoint.h"
#include "runtime/quant.h"

namespace tarvex::ref {

inline constexpr int32_t kGroup = 128;

// Code of element j of one group's bytes for width bits (0 reads as 4).
uint32_t code_of(const uint8_t* group, int32_t bits, int32_t j);

// int8 level of a code for width bits, from the codebooks' tables.
int32_t level_of(const QuantCodebooks& books, int32_t bits, uint32_t code);

// Codebook scale applied to the int8 levels of width bits.
float codebook_scale(const QuantCodebooks& books, int32_t bits);

float half_to_float(uint16_t h);

// Bytes of codes per group for width bits.
uint64_t group_bytes(int32_t bits);

// One weight matrix in the block-quantised layout, owning its bytes.
struct Matrix {
  std::vector<uint8_t> bytes;
  uint32_t rows = 0, cols = 0, groups = 0;
  int32_t bits = 0;  // as stored (0 = 4-bit)
  // The kind-3 view of `bytes` (rebuilt each time, so copies stay valid).
  TensorDesc tensor() const;
  uint16_t scale_bits(uint32_t row, uint32_t group) const;
  const uint8_t* group_codes(uint32_t row, uint32_t group) const;
};

// Random codes; the half scales are chosen by `scale_of(row, group)`.
template <class F>
Matrix make_matrix(uint32_t rows, uint32_t cols, int32_t bits, uint32_t seed, F scale_of);
Matrix make_matrix_bytes(uint32_t rows, uint32_t cols, int32_t bits, uint32_t seed,
                         const std::vector<uint16_t>& scales);

// Exact sum over each group of level(code) x act, with `act` in natural
// order (n_groups x 128 codes).
std::vector<int64_t> group_sums(const QuantCodebooks& books, const Matrix& m, uint32_t row, const int8_t* act,
                                int32_t n_groups);

// sum over groups of c x w_g x a_g x S_g in double, and the same sum of
// magnitudes (for tolerances).
struct RowValue {
  double value = 0.0;
  double magnitude = 0.0;
};
RowValue row_value(const QuantCodebooks& books, const Matrix& m, uint32_t row, const int8_t* act,
                   const float* act_scales, int32_t n_groups);

// Activation quantiser: codes in natural order, one scale per group.
void quantize_vector(const float* x, int32_t d, std::vector<int8_t>& codes, std::vector<float>& scales);

// Natural-order codes of interleaved groups with `planes` planes.
std::vector<int8_t> natural_from_planes(const int8_t* codes, int32_t n_groups, int32_t planes);
std::vector<int8_t> planes_from_natural(const int8_t* codes, int32_t n_groups, int32_t planes);

// Plain int8 matrix-vector product, sums in int64.
std::vector<float> int8_matvec(const int8_t* x, const int8_t* w, const float* row_scales, int32_t width, int32_t height,
                               float x_scale);

// Codebooks with random levels in -127..127 (entries past a width's levels
// 0), the fixed ternary and 1-bit tables, and the given scales.
QuantCodebooks random_codebooks(uint32_t seed, float scale_q1, float scale_q2, float scale_q3, float scale_q4,
                                float scale_ternary);

}  // namespace tarvex::ref

#include <random>

namespace tarvex::ref {

template <class F>
Matrix make_matrix(uint32_t rows, uint32_t cols, int32_t bits, uint32_t seed, F scale_of) {
  const uint32_t groups = (cols + kGroup - 1) / kGroup;
  std::vector<uint16_t> scales(static_cast<size_t>(rows) * groups);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t g = 0; g < groups; ++g) scales[static_cast<size_t>(r) * groups + g] = scale_of(r, g);
  }
  return make_matrix_bytes(rows, cols, bits, seed, scales);
}

}  // namespace tarvex::ref
