// The model's own entry points to the activation quantiser and the quantised
// matrix kernels: they bind the model's codebooks, activation buffers and pool.
#pragma once

#include <cstdint>

#include "runtime/checkpoint.h"

namespace tarvex {

struct Model;

// Quantises x[0 .. d) into the model's activation, laid out for weights of
// `weight_bits` (a stored 0 passed as 4). Returns the group count.
int32_t quantize_activation_vector(Model& model, const float* x, int32_t d, int32_t weight_bits);
int32_t quantize_activation_rows(Model& model, const float* x, int32_t d, int32_t n_tokens, int32_t weight_bits);

// Products with the current activation. A matrix whose width needs the other
// plane layout than the one the activation was quantised for reads a re-laid
// copy, so a caller may quantise once for several widths.
void quantized_matvec(Model& model, const TensorDesc& matrix, float* out, int32_t n_groups, int32_t n_rows);

// Several matrices of one step in as few dispatches as the layouts allow.
// A null entry of `matrices` is skipped and its output left untouched.
void fused_decode_matvec(Model& model, const TensorDesc* const* matrices, float* const* outs, int32_t count,
                         int32_t n_groups);

void matvec_selected_rows(Model& model, const TensorDesc& matrix, float* out, int32_t n_groups, const int32_t* ids,
                          int32_t n_ids, int32_t n_rows);
void project_rows(Model& model, const float* x, const TensorDesc& matrix, float* out, int32_t n_tokens);
void quant_matmul_q4(Model& model, const TensorDesc& matrix, float* out, int32_t n_tokens, int32_t n_groups);
void quant_matmul_generic(Model& model, const TensorDesc& matrix, float* out, int32_t n_tokens, int32_t n_groups);

}  // namespace tarvex
