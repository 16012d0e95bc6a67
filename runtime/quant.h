// Block-quantised weights: code layout, level tables, reference decoder and
// the derived forms built from it (int8 rows, half-precision copies), plus
// the fixed rotary tables.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/checkpoint.h"
#include "runtime/number_rules.h"

namespace tarvex {

// 28 checkpoint levels, then ternary -T, 0, +T, then 1-bit -O, +O.
inline constexpr uint32_t kCodebookLevelCount = 33;
inline constexpr float kTernaryLevelNumerator = 1.2240064f;
inline constexpr float kBinaryLevelNumerator = 0.7978845f;

// First position in `codebook_levels` of each code width, indexed by the
// entry's bits field (0 reads as 4, 5 is ternary).
inline constexpr std::array<int32_t, 6> kCodebookFirstPosition = {12, 31, 0, 4, 12, 28};

// Level tables of the int8 kernels. Each table is 16 bytes; entries past a
// width's levels are 0. level_int8 x scale approximates the float level.
struct QuantCodebooks {
  alignas(16) std::array<int8_t, 16> levels_q2{};
  alignas(16) std::array<int8_t, 16> levels_q3{};
  alignas(16) std::array<int8_t, 16> levels_q4{};
  // By position -127, 0, +127, 0; code c reads position (c == 3 ? 0 : c + 1).
  alignas(16) std::array<int8_t, 16> levels_ternary{};
  // -127 (code 0), +127 (code 1).
  alignas(16) std::array<int8_t, 16> levels_q1{};
  float scale_q2 = 1.0f;
  float scale_q3 = 1.0f;
  float scale_q4 = 1.0f;
  float scale_ternary = 1.0f;
  float scale_q1 = 1.0f;
  // Copies of levels_q4 / scale_q4 that the 4-bit kernels read.
  alignas(16) std::array<int8_t, 16> levels_q4_work{};
  float scale_q4_work = 1.0f;
  // Bit-packed key/value cache: 2^kv_bits - 1 boundaries are used.
  std::array<float, 15> kv_boundaries{};
  float kv_code_scale = 1.0f;
};

// Fixed rotary tables: head_dim / 2 entries each.
struct RotaryTables {
  std::vector<float> inv_freq;
  std::vector<float> step_cos;
  std::vector<float> step_sin;
};

// Exact IEEE half to float widening (subnormals, infinities, NaNs kept).
// Inline: the forward pass widens half weights one element at a time.
inline float fp16_to_float(uint16_t h) { return widen_half(h); }

// The library's float to half narrowing: round to nearest, ties away from
// zero; values rounding past 65504 and every infinity or NaN become infinity;
// magnitudes below 2^-25 become signed zero.
uint16_t float_to_fp16(float x);

// Unnormalised Walsh-Hadamard transform in natural (Sylvester) order; n must
// be a power of two.
void walsh_hadamard_transform(float* v, uint32_t n);

// The same transform times 1/sqrt(n) (rounded to single precision), which
// makes it its own inverse up to rounding.
void walsh_hadamard_orthonormal(float* v, uint32_t n);

// Position in `codebook_levels` of code `code` of width `bits` (0..5); the
// zero level for any other width.
uint32_t codebook_level_position(int32_t bits, uint32_t code);

// Fills `codebook_levels` (33 floats) from the checkpoint's 28-word block and
// builds every int8 table and scale of `books`. `kv_bits` is the effective
// key/value code width (2, 3 or 4; anything else leaves the kv fields at
// their defaults).
void build_codebooks(const float* block_words, int32_t kv_bits, std::vector<float>& codebook_levels,
                     QuantCodebooks& books);

// Writes the dims[1] decoded weights of row `row` of kind-3 tensor `t`.
// `codebook_levels` holds the 33 levels. Rows outside the matrix or widths
// nothing can decode write zeros.
void dequantize_row(const float* codebook_levels, const TensorDesc& t, int32_t row, float* out);

// int8 row rule: scale = max|x| x (1/127) (1 when all are 0); codes rounded
// half away from zero and saturated to -127..127.
void quantize_row_int8(const float* x, uint64_t n, int8_t* codes, float* scale);

// For every layer L < n_layers and row i < rows_per_layer: decodes source row
// L x rows_per_layer + i and stores it as int8 row first_output_row +
// L x rows_per_layer + i of `codes` (rows of `cols` codes) with its scale in
// `scales`. The vectors grow when they are too short.
void requantize_rows_int8(const float* codebook_levels, const TensorDesc& src, uint32_t cols, uint32_t n_layers,
                          int32_t rows_per_layer, uint64_t first_output_row, std::vector<int8_t>& codes,
                          std::vector<float>& scales);

// Clears `out`; for an existing kind-3 tensor fills it with rows x cols
// halves, row by row, narrowed with float_to_fp16. A descriptor that does not
// describe a whole kind-3 matrix leaves it empty.
void dequantize_to_fp16(const float* codebook_levels, const TensorDesc* t, std::vector<uint16_t>& out);

// inv_freq[j] = base^(-2j / d), step_cos/step_sin their cos and sin.
void build_rotary_tables(uint32_t head_dim, float rotary_base, RotaryTables& tables);

}  // namespace tarvex
