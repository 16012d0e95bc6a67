// Internals of the single-token kernels that the two forms' translation units share;
// nothing outside matvec.cpp, matvec_dotprod.cpp and their tests uses them.
#pragma once

#include <cstdint>

#include "runtime/matvec.h"

namespace tarvex {

namespace matvec_detail {

// One matrix prepared for one kernel call; its pointers borrow the matrix's
// data and the activation and are valid only while both are unchanged.
struct MatrixSetup {
  int32_t bits = 0;           // 1..5 (stored 0 read as 4); 0 = nothing to compute
  int32_t n_groups = 0;       // groups used per row
  int32_t rows = 0;           // rows of the matrix (clamped to int32)
  uint64_t group_bytes = 0;   // code bytes per group
  uint64_t row_stride = 0;    // code bytes per row
  uint64_t scale_stride = 0;  // scales per row (the matrix's group count)
  const uint8_t* codes = nullptr;
  const uint8_t* scales = nullptr;
  const int8_t* act = nullptr;  // activation codes in planes
  const float* act_scales = nullptr;
  // Dot-product form: the level tables (4-bit and 3-bit: levels; 2-bit and
  // ternary: levels of the low / high bit pair of a nibble; 1-bit: level of
  // code 0 then code 1) and the codebook scale applied to the integer sums.
  alignas(16) int8_t table_a[16] = {};
  alignas(16) int8_t table_b[16] = {};
  float c = 1.0f;
};

// Fills `s` for the dot-product form (dotprod) or the other; false when the
// matrix cannot be decoded.
bool prepare_matrix(MatrixSetup& s, const QuantCodebooks& books, const QuantizedActivation& act,
                    const TensorDesc& matrix, int32_t n_groups, bool dotprod);

// Widths that the four-row block path takes.
bool block_width(int32_t bits);

// Dot-product form (matvec_dotprod.cpp).
float row_dot_sdot(const MatrixSetup& s, int32_t row);
void block4_sdot(const MatrixSetup& s, int32_t first_row, float out[4]);
void int8_matvec_rows_sdot(const int8_t* x, const int8_t* matrix, const float* row_scales, int32_t width,
                           int32_t height, float* out, float x_scale);

}  // namespace matvec_detail

}  // namespace tarvex
