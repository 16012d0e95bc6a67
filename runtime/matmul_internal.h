// Internals of the multi-token kernels that the two forms' translation units share;
// nothing outside matmul.cpp, matmul_dotprod.cpp and their tests uses them.
#pragma once

#include <cstdint>

#include "runtime/matmul.h"

namespace tarvex {

namespace matmul_detail {

// One matrix prepared for one call; its pointers borrow the matrix's data,
// the activation rows and the output, and are valid only during that call.
struct MatmulSetup {
  int32_t bits = 0;        // 1..5; 0 = nothing to compute
  int32_t n_groups = 0;    // groups used per row
  int32_t act_groups = 0;  // groups per activation row (its stride)
  int32_t rows = 0;
  int32_t n_tokens = 0;
  uint64_t group_bytes = 0;
  uint64_t row_stride = 0;
  uint64_t scale_stride = 0;
  const uint8_t* codes = nullptr;
  const uint8_t* scales = nullptr;
  const int8_t* act = nullptr;
  const float* act_scales = nullptr;
  alignas(16) int8_t levels[16] = {};  // 4-bit kernel: the working 4-bit table
  float c = 1.0f;
  float* out = nullptr;
};

// Dot-product form (matmul_dotprod.cpp). Buffers come from the caller:
// `weights` holds n_groups x 512 bytes, `scales4` n_groups x 4 floats.
void q4_row_quads_sdot(const MatmulSetup& s, int32_t begin, int32_t end, int8_t* weights, float* scales4);
void q4_row_sdot(const MatmulSetup& s, int32_t row);
// Tokens of one quad of decoded rows (natural order, n_groups x 128 each),
// their scales per group as 4 floats.
void generic_quad_tokens_sdot(const MatmulSetup& s, const int8_t* const dec[4], const float* scales4,
                              int32_t first_row);

}  // namespace matmul_detail

}  // namespace tarvex
