// Single-token quantised matrix-vector kernels: one block-quantised matrix
// (or several) times the current QuantizedActivation, all rows or a list of
// rows, plus the plain int8 matrix-vector product of the stream mixing.
//
// Every kernel has a form with the int8 dot-product instructions and one
// without; `cpu_has_dotprod` picks one at each call. Both compute the same
// exact integer sum per (row, group); they combine those sums into floats in
// the orders given below, so their results agree up to float rounding.
//
// Sound limits: row counts are clamped to the matrix; the groups used are
// the fewest of the caller's n_groups, the matrix's own and the activation's
// (a caller always passes equal counts); the codes stride and the scales are
// located from the matrix's own shape. A matrix that is not a decodable
// kind-3 tensor (quant_matrix_decodable) yields zeros. A null pool runs
// everything on the caller.
//
// Every pointer argument is read during the call only; no kernel keeps one.
#pragma once

#include <cstdint>

#include "runtime/activation.h"
#include "runtime/checkpoint.h"
#include "runtime/quant.h"

namespace tarvex {

struct ThreadPool;

// Below these counts a product runs on the calling thread.
inline constexpr int32_t kMatvecParallelBlocks = 16;
inline constexpr int32_t kMatvecParallelRows = 64;
inline constexpr int32_t kMatvecParallelIds = 64;
// Matrices per fused dispatch.
inline constexpr int32_t kFusedMatvecMax = 8;

// out[r] for r < n_rows (0: every row of the matrix).
void quantized_matvec(const QuantCodebooks& books, const QuantizedActivation& act, ThreadPool* pool,
                      const TensorDesc& matrix, float* out, int32_t n_groups, int32_t n_rows);

// The same for `count` matrices in one dispatch; they share the current
// activation, so they must share its plane layout. More than
// kFusedMatvecMax matrices run as successive dispatches. Every entry of
// `matrices` must be non-null (the model's entry point skips null ones).
void fused_decode_matvec(const QuantCodebooks& books, const QuantizedActivation& act, ThreadPool* pool,
                         const TensorDesc* const* matrices, float* const* outs, int32_t count, int32_t n_groups);

// out[id] for every listed id in [0, limit), limit = n_rows or (0) the
// matrix's rows, clamped to them; other ids are skipped, other entries of
// out untouched.
void matvec_selected_rows(const QuantCodebooks& books, const QuantizedActivation& act, ThreadPool* pool,
                          const TensorDesc& matrix, float* out, int32_t n_groups, const int32_t* ids, int32_t n_ids,
                          int32_t n_rows);

// n_tokens input rows of the matrix's cols floats each: quantises them
// (into `act` for one token, `rows` for more) and writes
// out[token x rows + row].
void project_rows(const QuantCodebooks& books, QuantizedActivation& act, QuantizedActivationRows& rows,
                  ThreadPool* pool, const float* x, const TensorDesc& matrix, float* out, int32_t n_tokens);

// out[r] = (x_scale x row_scales[r]) x float(sum_i W[r][i] x[i]) for a plain
// int8 matrix of height rows by width columns. The integer sum is exact for
// any width: it is gathered in int32 over runs of 65536 columns and added in
// int64.
void int8_matvec_rows(const int8_t* x, const int8_t* matrix, const float* row_scales, int32_t width, int32_t height,
                      float* out, float x_scale);

// Exact int32 dot product of two int8 vectors (n <= 131072). The _sdot form
// needs the dot-product instructions (dotprod_form_available()).
int32_t int8_dot_sdot(const int8_t* a, const int8_t* b, int32_t n);
int32_t int8_dot_widen(const int8_t* a, const int8_t* b, int32_t n);

// One output row of any width: codes of the row, the matrix's scales, the
// row index, the groups of a row (also the scales' row stride) and the bit
// width (0 reads as 4). Uses the form `cpu_has_dotprod` selects.
float quant_row_dot(const QuantCodebooks& books, const QuantizedActivation& act, const uint8_t* row_codes,
                    const uint8_t* scales, int32_t row, int32_t n_groups, int32_t bits);

// Four consecutive rows with the dot-product instructions; widths 1, 2, 4
// and ternary only (others write zeros). `scales` points at the first row's
// scales; rows are `row_stride` bytes apart.
void matvec_block4(const QuantCodebooks& books, const QuantizedActivation& act, const uint8_t* codes,
                   const uint8_t* scales, int32_t n_groups, int32_t bits, uint64_t row_stride, float out[4]);

}  // namespace tarvex
