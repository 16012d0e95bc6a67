/*
 * Binds the model's codebooks, activation buffers and worker pool to the shared quantisation and
 * matrix kernels, so callers pass only the model. The single-vector products go through
 * activation_for. It hands back the activation as it was quantised when its plane layout matches
 * the matrix's code width, and otherwise a re-laid per-thread copy. The fused product splits its
 * matrices between those two layouts, while the multi-row products read the quantised activation
 * rows as they are.
 */
#include "runtime/model_kernels.h"

#include <algorithm>

#include "runtime/activation.h"
#include "runtime/matmul.h"
#include "runtime/matvec.h"
#include "runtime/model.h"

namespace tarvex {
namespace {

// The model's activation laid out for `matrix`: itself when it fits (or its
// layout is unknown), else a re-laid copy owned by this thread.
const QuantizedActivation& activation_for(Model& model, const TensorDesc& matrix) {
  // A stored code width of 0 counts as 4, as it does for quantisation. A plane count of 0 means
  // the activation's layout is unknown, so it is used unchanged.
  const int32_t want = activation_planes(matrix.bits == 0 ? 4 : matrix.bits);
  const int32_t have = model.activation.planes;
  if (have == 0 || have == want) return model.activation;
  // There is one re-laid copy per thread, so concurrent callers never share it. The returned
  // reference is overwritten by the next re-layout on the same thread.
  thread_local QuantizedActivation relaid;
  relayout_activation(model.activation, want, relaid);
  return relaid;
}

}  // namespace

int32_t quantize_activation_vector(Model& model, const float* x, int32_t d, int32_t weight_bits) {
  return quantize_activation_vector(model.activation, x, d, weight_bits);
}

int32_t quantize_activation_rows(Model& model, const float* x, int32_t d, int32_t n_tokens, int32_t weight_bits) {
  return quantize_activation_rows(model.activation, model.activation_rows, &model.pool, x, d, n_tokens, weight_bits);
}

void quantized_matvec(Model& model, const TensorDesc& matrix, float* out, int32_t n_groups, int32_t n_rows) {
  quantized_matvec(model.codebooks, activation_for(model, matrix), &model.pool, matrix, out, n_groups, n_rows);
}

void fused_decode_matvec(Model& model, const TensorDesc* const* matrices, float* const* outs, int32_t count,
                         int32_t n_groups) {
  // Matrices go in chunks of at most kFusedMatvecMax so the per-chunk arrays fit on the stack. A
  // count of one more than the chunk gives one full dispatch round and then one single matrix.
  constexpr int32_t kChunk = kFusedMatvecMax;
  const int32_t have = model.activation.planes;
  for (int32_t start = 0; start < count; start += kChunk) {
    const int32_t n = std::min(kChunk, count - start);
    const TensorDesc* same[kChunk];
    float* same_out[kChunk];
    const TensorDesc* other[kChunk];
    float* other_out[kChunk];
    int32_t n_same = 0, n_other = 0;
    for (int32_t i = start; i < start + n; ++i) {
      const TensorDesc* m = matrices[i];
      if (m == nullptr) continue;  // an absent matrix: nothing to compute, its output untouched
      const int32_t planes = activation_planes(m->bits == 0 ? 4 : m->bits);
      // Matrices whose layout matches the activation, or every matrix when the layout is unknown,
      // share one dispatch on the activation itself. The rest share one dispatch on a copy re-laid
      // for the first of them.
      if (have == 0 || planes == have) {
        same[n_same] = m;
        same_out[n_same++] = outs[i];
      } else {
        other[n_other] = m;  // only two layouts exist
        other_out[n_other++] = outs[i];
      }
    }
    if (n_same > 0)
      fused_decode_matvec(model.codebooks, model.activation, &model.pool, same, same_out, n_same, n_groups);
    if (n_other > 0) {
      fused_decode_matvec(model.codebooks, activation_for(model, *other[0]), &model.pool, other, other_out, n_other,
                          n_groups);
    }
  }
}

void matvec_selected_rows(Model& model, const TensorDesc& matrix, float* out, int32_t n_groups, const int32_t* ids,
                          int32_t n_ids, int32_t n_rows) {
  matvec_selected_rows(model.codebooks, activation_for(model, matrix), &model.pool, matrix, out, n_groups, ids, n_ids,
                       n_rows);
}

void project_rows(Model& model, const float* x, const TensorDesc& matrix, float* out, int32_t n_tokens) {
  project_rows(model.codebooks, model.activation, model.activation_rows, &model.pool, x, matrix, out, n_tokens);
}

// These two read model.activation_rows exactly as the last quantize_activation_rows left them; no
// re-layout happens here.
void quant_matmul_q4(Model& model, const TensorDesc& matrix, float* out, int32_t n_tokens, int32_t n_groups) {
  quant_matmul_q4(model.codebooks, model.activation_rows, &model.pool, matrix, out, n_tokens, n_groups);
}

void quant_matmul_generic(Model& model, const TensorDesc& matrix, float* out, int32_t n_tokens, int32_t n_groups) {
  quant_matmul_generic(model.codebooks, model.activation_rows, &model.pool, matrix, out, n_tokens, n_groups);
}

}  // namespace tarvex
