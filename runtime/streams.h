// The residual streams of a layer: the read-out that mixes the n streams of
// a position into the layer input, and the stream block that finishes the
// layer: it gates the attention output into a residual, runs the
// Kronecker-factored feed-forward transform on it and rewrites every stream
// as a doubly stochastic mixture of the old streams plus a gated share of
// the layer's update.
#pragma once

#include <cstdint>

namespace tarvex {

struct Model;
struct LayerWeights;
struct ThreadPool;

// Streams per position, at most.
inline constexpr int32_t kMaxStreams = 8;
// Sinkhorn iterations of the stream block.
inline constexpr int32_t kSinkhornIterations = 20;

// One layer's stream mix over token rows, for `compute_stream_mix`. Row t of
// a buffer is at t x (its row width); the pointers are the forward pass's.
struct StreamMixClosure {
  const float* streams = nullptr;  // ntok x n x d, stream s of row t at (t x n + s) x d
  int32_t n_streams = 0;
  int32_t d_model = 0;
  float* normed = nullptr;  // ntok x n x d: the normalised streams
  int32_t width = 0;        // n x d
  float* scales = nullptr;  // one int8 scale per row
  int8_t* codes = nullptr;  // ntok x n x d int8 codes of the normalised streams
  const LayerWeights* weights = nullptr;
  int32_t own_stream = 0;
  float alpha = 0.0f;  // the layer's mix_alpha
  float* u = nullptr;  // ntok x d: the mix output
};

// Task body over token rows [begin, end): normalises and int8-codes the n
// streams of each row (kept for the stream block of the same layer) and
// writes u = sum_k sigmoid(alpha p_k +-4 + b_k) x stream k, p the mix
// read-out, +4 for the own stream and -4 for the others.
void compute_stream_mix(void* closure, int32_t begin, int32_t end);
void parallel_for_stream_mix(ThreadPool& pool, int32_t n_rows, StreamMixClosure& closure);

// The stream block of one layer over token rows, for `stream_block_rows`;
// the pointers are the forward pass's.
struct StreamBlockClosure {
  float* attn = nullptr;  // ntok x d projected attention output; normalised in place
  int32_t d_model = 0;
  const LayerWeights* weights = nullptr;
  float* h = nullptr;        // ntok x d work rows: the residual
  float* h_normed = nullptr;  // ntok x d: its normalised copy
  float* ffn_out = nullptr;   // ntok x d: the transform's result
  const float* u_memory = nullptr;  // ntok x d: mix output plus gated memory
  float residual_share = 0.0f;      // sigmoid of the layer's residual_gate
  Model* model = nullptr;
  int32_t n_streams = 0;
  const int8_t* codes = nullptr;  // the stream mix's codes of this layer
  int32_t width = 0;              // n x d
  const float* scales = nullptr;  // and their scales
  int32_t own_stream = 0;
  float gate_scale = 0.0f;    // the layer's gate_scale
  float mixing_scale = 0.0f;  // the layer's mixing_scale
  const float* u = nullptr;   // ntok x d mix output, without memory
  float* streams = nullptr;   // ntok x n x d, rewritten
  float* hook_rows = nullptr;  // ntok x d stream means; null when no hook is active
};

// Task body over token rows [begin, end) (entry `stream_block_entry`).
void stream_block_rows(void* closure, int32_t begin, int32_t end);
void stream_block_entry(void* closure, int32_t begin, int32_t end);
void parallel_for_stream_block(ThreadPool& pool, int32_t n_rows, StreamBlockClosure& closure);

// y[0 .. d) = the layer's feed-forward transform of x[0 .. d). Its products
// and its element-wise stages are spread over the model's pool when called
// outside a pool job, else they run on the calling thread.
void stream_aux_transform(const Model& model, const float* x, const LayerWeights& weights, float* y);

// out[j] = 1 + sum_k softmax(l)_k x tables[k x F + j] for j < F, with
// l_k = sum_i x[i] x proj[i x 8 + k] over the d inputs.
void softmax_mixture_modulation(const float* x, int32_t d, const float* mod_proj, const float* mod_tables, float* out,
                                int32_t F);

// out = the doubly stochastic normalisation of the n x n row-major logits
// (n 1..8; other n write nothing): rows then columns per iteration in the
// log domain in single precision, or for n = 4 on the exponentiated matrix
// in double precision. The columns of the result sum to 1.
void sinkhorn_normalize_log(const float* logits, float* out, int32_t n, int32_t iterations);

// Y = A^T X B with X and Y of U rows of T values, A: U x U, B: T x T,
// row-major; `scratch` holds U x T floats. Y may be X.
void two_stage_product_serial(const float* X, const float* A, const float* B, int32_t U, int32_t T, float* scratch,
                              float* Y);
// The two phases over the rows [row_begin, row_end) of the scratch and of Y:
// scratch rows = A^T X, then Y rows = scratch rows x B.
void two_stage_product_phase1(const float* X, const float* A, int32_t U, int32_t T, float* scratch, int32_t row_begin,
                              int32_t row_end);
void two_stage_product_phase2(const float* scratch, const float* B, int32_t T, float* Y, int32_t row_begin,
                              int32_t row_end);

// Which phases one dispatch of the parallel product runs over its rows.
enum class TwoStageProductPhases : uint8_t { both, first, second };

// One dispatch of the parallel product; index i of the dispatch is the row
// pair 2i, 2i + 1 (the last pair of an odd U has one row). The pointers are
// the dispatching call's.
struct TwoStageProductClosure {
  const float* X = nullptr;
  const float* A = nullptr;
  const float* B = nullptr;
  int32_t U = 0;
  int32_t T = 0;
  float* scratch = nullptr;
  float* Y = nullptr;
  TwoStageProductPhases phases = TwoStageProductPhases::both;
};

// The closure's phases over the rows of the pairs [begin, end). Every row
// is summed in the serial form's order, whichever range it falls in.
void two_stage_product_task(TwoStageProductClosure& closure, int32_t begin, int32_t end);
void two_stage_product_entry(void* closure, int32_t begin, int32_t end);

// The product over the row pairs on `pool`: one dispatch through both
// phases, or, when Y overlaps X, one dispatch per phase. Results equal
// two_stage_product_serial bit for bit at every thread count.
void parallel_for_two_stage_product(ThreadPool& pool, const float* X, const float* A, const float* B, int32_t U,
                                    int32_t T, float* scratch, float* Y);

}  // namespace tarvex
