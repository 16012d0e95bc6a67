// Multi-token quantised matrix kernels: one block-quantised matrix times
// n_tokens activation rows (QuantizedActivationRows), out[t x rows + r].
// Rows are decoded into int8 levels in natural order once per call and
// reused for every token. quant_matmul_q4 is the 4-bit kernel of processors
// with the int8 dot-product instructions; quant_matmul_generic serves every
// other case. The same sound limits as the single-token kernels apply: the
// groups used are the fewest of n_groups and the matrix's own, tokens are
// clamped to what the rows buffers hold, and a matrix that cannot be
// decoded yields zeros.
#pragma once

#include <cstdint>

#include "runtime/activation.h"
#include "runtime/checkpoint.h"
#include "runtime/quant.h"

namespace tarvex {

struct ThreadPool;

// 4-bit matrices (stored width 0 or 4) with the dot-product instructions;
// where they cannot run (dotprod_form_available() false) it falls back to
// quant_matmul_generic.
void quant_matmul_q4(const QuantCodebooks& books, const QuantizedActivationRows& rows, ThreadPool* pool,
                     const TensorDesc& matrix, float* out, int32_t n_tokens, int32_t n_groups);

// Any width; the dot-product form when `cpu_has_dotprod` is set.
void quant_matmul_generic(const QuantCodebooks& books, const QuantizedActivationRows& rows, ThreadPool* pool,
                          const TensorDesc& matrix, float* out, int32_t n_tokens, int32_t n_groups);

// n_groups groups of one row's codes of width `bits` (0 reads as 4) to
// n_groups x 128 int8 levels in natural order.
void decode_quant_rows_to_int8(const QuantCodebooks& books, const uint8_t* codes, int8_t* out, int32_t n_groups,
                               int32_t bits);

// out[t][r] = sum over i < n of a[t][i] x w[r][i], n a multiple of 16; with
// the dot-product instructions.
void int8_dot_4x4_sdot(const int8_t* const a[4], const int8_t* const w[4], int32_t n, int32_t out[4][4]);
void int8_dot_1x4_sdot(const int8_t* a, const int8_t* const w[4], int32_t n, int32_t out[4]);

}  // namespace tarvex
