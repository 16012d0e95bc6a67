// A plain double-precision transformer over a loaded model's weights, written
// from the model's definition and independent of the runtime's compute code,
// so that the runtime's forward pass can be checked against it layer by layer
// and at the logits. The model supplies only tensor views, the windows it
// planned, the effective cache width and the dequantised rows of the
// embedding, the n-gram tables and the stream read-outs; every other step is
// computed here in natural order. The runtime's int8 rounding points can be
// reproduced or left out.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/model.h"

namespace tarvex::ref {

// Which of the runtime's roundings to reproduce. All on: the reference rounds
// where the runtime rounds, and the two differ only by float order, float
// versus double evaluation and the rare value that lands on a rounding tie.
// All off: the exact transformer of the dequantised weights.
struct Rounding {
  // int8 codes (rotated groups of 128, one scale per group) for the input of
  // every quantised product, and int8 codes of the normalised streams that
  // feed the stream read-outs.
  bool activations = true;
  // Weights as the int8 kernels hold them: the projections' levels are the
  // width's int8 level table times its codebook scale (not the checkpoint's
  // float levels), and the stream read-outs are int8 rows with a row scale.
  bool levels = true;
  // Keys and values through the model's cache form (int8 rows with a scale,
  // or 2/3/4-bit codes of the rotated head with a norm), queries as int8 codes
  // per head, and the n-gram memory ring's int8 groups of 32.
  bool cache = true;

  static Rounding none() { return {false, false, false}; }
  static Rounding all() { return {true, true, true}; }
};

struct ForwardOptions {
  Rounding rounding;
  // Positions below it are sinks: always visible to global layers, and to
  // sliding layers while within the last `sliding_limit` positions.
  int32_t sink_count = 0;
  // Lengths of the forward calls that feed the sequence, in order, starting
  // at position 0 and each continuing where the previous ended (so the
  // convolution always carries). They must sum to the token count; empty
  // means one call over everything. A call's end decides which ring
  // positions its tokens still see, as in the runtime's cache.
  std::vector<int32_t> calls;
};

struct ForwardTrace {
  int32_t positions = 0;
  int32_t d_model = 0;
  // hidden[k] holds positions x d_model values, position p at p x d_model:
  // k = 0 the embedding row times sqrt(d_model); k = i + 1 the mean of the
  // streams after active layer i. These are the rows the runtime hands to an
  // attention hook (the embedding output, then one apply per active layer).
  std::vector<std::vector<double>> hidden;
  // The final-normed stream mean of the last position (the runtime's
  // `last_hidden`).
  std::vector<double> final_hidden;
  // Logits of the last position: `output_vocab` values (`vocab_rows` when 0).
  std::vector<double> logits;
  // Logits of the last position of every call, in call order.
  std::vector<std::vector<double>> call_logits;

  const double* row(int32_t tap, int32_t position) const {
    return hidden[static_cast<size_t>(tap)].data() + static_cast<size_t>(position) * static_cast<size_t>(d_model);
  }
};

// A quantised matrix in the rotated domain in which it is stored: row r,
// group g, element j at (r x groups + g) x 128 + j, level x group scale. The
// natural weights are the orthonormal Walsh-Hadamard transform of each group.
struct RotatedMatrix {
  int32_t rows = 0, cols = 0, groups = 0;
  int32_t bits = 4;            // as stored; 0 reads as 4, 5 is ternary
  std::vector<double> exact;   // checkpoint level x group scale
  std::vector<double> kernel;  // int8 level x codebook scale x group scale
};

// One of the three stream read-outs of a layer: `rows` rows of n x d.
struct Readout {
  int32_t rows = 0, width = 0;
  std::vector<double> exact;  // the dequantised rows
  std::vector<int8_t> codes;  // the int8 row rule applied to them
  std::vector<double> scales;
};

struct ReferenceLayer {
  std::vector<double> attn_norm, q_norm, k_norm, out_norm, ffn_norm;
  RotatedMatrix wq, wk, wv, w_gate, wo;
  // conv_kernel taps of qkv_width values: tap l weighs the row l positions
  // earlier; q channels, then k, then v.
  std::vector<double> conv;
  double residual_gate = 0.0;
  double mix_alpha = 0.0, gate_scale = 0.0, mixing_scale = 0.0;
  std::vector<double> mix_bias, gate_bias, mixing_bias;
  Readout mix, gate, mixing;
  std::vector<double> ffn_in_scale, ffn_mid_weight, ffn_mid_bias, ffn_gather_weight, ffn_out_weight;
  std::array<std::vector<double>, 6> factors;  // A1 (u x u), B1 (t x t), A2, B2, A3, B3
  std::vector<double> mod_proj;                // d x 8
  std::vector<double> mod_tables;              // 8 x ffn_size
};

struct ReferenceMemorySlot {
  int32_t layer = 0;
  std::vector<double> table;  // heads x rows table rows of memory_dim, dequantised
  RotatedMatrix proj_a, proj_b;
  std::vector<double> tap_weights;  // memory_taps x d
};

// Everything the reference reads, copied out of a loaded model. The window
// fields come from the model and may be changed before a run.
struct ReferenceModel {
  ModelConfig config{};
  std::vector<int32_t> active_layers;
  int32_t window_length = 0;
  int32_t sliding_window = 0;
  int32_t memory_window = 0;
  int32_t kv_bits = 0;  // effective: 0 int8 cache, else 2..4
  int32_t ffn_rows = 0, ffn_cols = 0;  // u and t of the factor pairs
  std::vector<int32_t> ffn_index_a, ffn_index_b;
  std::vector<double> embedding;  // vocab_rows x d, dequantised
  RotatedMatrix embedding_matrix;
  std::vector<double> final_norm;
  std::vector<ReferenceLayer> layers;
  std::vector<ReferenceMemorySlot> memory;
  // The cache codes, derived here from the checkpoint's levels.
  std::array<float, 15> kv_boundaries{};
  std::array<int32_t, 16> kv_levels{};
  double kv_code_scale = 1.0;
};

// Copies the weights of a bound model. The model may be destroyed afterwards.
ReferenceModel make_reference(const Model& model);

// Runs the sequence (ids below `vocab_rows`) from position 0 as the calls of
// `options` and traces every position.
ForwardTrace reference_forward(const ReferenceModel& model, const std::vector<int32_t>& tokens,
                               const ForwardOptions& options = {});

// ---- Building blocks, exposed for tests ----

// The int8 kernel levels of a width (0..5) from the 28 checkpoint levels:
// int8 values per code and the codebook scale.
struct KernelLevels {
  std::array<int32_t, 16> levels{};
  float scale = 1.0f;
};
KernelLevels kernel_levels(const std::vector<float>& codebook_block, int32_t bits);

// Checkpoint (float) level of a code of a width (0..5).
float checkpoint_level(const std::vector<float>& codebook_block, int32_t bits, uint32_t code);

// Rotated-domain copy of a kind-3 tensor with both level forms.
RotatedMatrix rotated_matrix(const std::vector<float>& codebook_block, const TensorDesc& t);

// Natural weights of row r: the orthonormal transform of each group, cut to cols.
std::vector<double> natural_row(const RotatedMatrix& m, int32_t row, bool kernel_levels);

// In-place orthonormal Walsh-Hadamard transform (unnormalised butterflies in
// natural order, then 1/sqrt(n)); n a power of two.
void orthonormal_hadamard(double* v, int32_t n);

// int8 code of v under a scale: round half away from zero, clamped to +-127.
int32_t int8_code(double v, double scale);
// Scale of the int8 rule: largest magnitude x (1/127 as a float), 1 when 0.
double int8_scale(const double* x, int32_t n);

// out = rows of m applied to x (cols values): with `activations`, x is rotated
// per group and replaced by its int8 codes times the group scale first.
std::vector<double> project(const RotatedMatrix& m, const double* x, const Rounding& rounding);

// Doubly stochastic matrix from n x n logits: exponentiate each row after
// subtracting its largest value, then `iterations` times normalise the rows
// and then the columns.
std::vector<double> sinkhorn(const std::vector<double>& logits, int32_t n, int32_t iterations);

// Y = A^T X B for X, Y of u rows of t values, A: u x u, B: t x t, row-major.
std::vector<double> two_stage_product(const std::vector<double>& x, const std::vector<double>& a,
                                      const std::vector<double>& b, int32_t u, int32_t t);

// Softmax attention of one query over keys and values given in visiting order.
std::vector<double> attend(const double* query, const std::vector<const double*>& keys,
                           const std::vector<const double*>& values, int32_t head_dim, int32_t v_head_dim,
                           double scale);

// Positions a query at `position` of layer `layer` sees, in visiting order,
// when its call ends at `call_end`: the sinks [first, min(position + 1,
// sink_count)) with first = position + 1 - sliding_limit on a sliding layer
// (when the limit is set), then the ring positions [max(sink_count, call_end
// - window), position].
std::vector<int32_t> visible_positions(const ReferenceModel& model, int32_t layer, int32_t position,
                                       int32_t call_end, int32_t sink_count);

// Whether the memory ring still holds `q` for a call ending at `call_end`.
bool memory_row_visible(const ReferenceModel& model, int32_t q, int32_t call_end, int32_t sink_count);

// Row of slot table head `head` that the n-gram ending at `position` hashes
// to (0 .. memory_rows - 1), or -1 when the n-gram is not complete.
int32_t ngram_row(const ModelConfig& config, const std::vector<int32_t>& tokens, int32_t head, int32_t position);

// Largest |actual - expected| over the rows, divided by the root mean square
// of expected (1 when it is 0): the measure the tolerances are stated in.
double relative_error(const float* actual, const double* expected, size_t n);
double relative_error(const double* actual, const double* expected, size_t n);
// Root mean square of (actual - expected) over that of expected (1 when 0):
// the measure that sparse rounding flips move least.
double rms_relative_error(const float* actual, const double* expected, size_t n);
double rms_relative_error(const double* actual, const double* expected, size_t n);

}  // namespace tarvex::ref
