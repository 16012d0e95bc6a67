/*
 * A double-precision reference of the model's forward pass, built from a loaded Model's tensors.
 * make_reference reads the tensor table in a fixed order into a ReferenceModel: dequantised
 * embedding and memory tables, RotatedMatrix projections that keep both exact and kernel-level
 * weights, half norm and feed-forward vectors, and int8 stream read-outs. reference_forward then
 * runs each call in turn. Embeddings fan out to several streams, n-gram memory is gathered, and
 * each active layer mixes streams, runs convolved rotary attention over a per-layer cache kept
 * across calls, applies a feed-forward block and updates the streams through a Sinkhorn matrix.
 * Rounding flags choose whether activations, weight levels and cache entries follow integer
 * rounding or stay exact.
 */
#include "tests/support/reference_forward.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "tests/support/kernel_reference.h"

namespace tarvex::ref {
namespace {

// kInv127 stays float; int8_scale widens it to double, so its scales carry the float reciprocal's
// rounding.
constexpr float kInv127 = 1.0f / 127.0f;
constexpr double kEps = 1e-6;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// memcpy reads the half without assuming t.data is 2-byte aligned.
double half_value(const TensorDesc& t, uint64_t i) {
  uint16_t h;
  std::memcpy(&h, t.data + 2 * i, 2);
  return half_to_float(h);
}

std::vector<double> halves(const TensorDesc& t, uint64_t first, uint64_t count) {
  std::vector<double> v(count);
  for (uint64_t i = 0; i < count; ++i) v[i] = half_value(t, first + i);
  return v;
}

std::vector<double> all_halves(const TensorDesc& t) {
  uint64_t n = 1;
  for (uint32_t i = 0; i < t.ndim; ++i) n *= t.dims[i];
  return halves(t, 0, n);
}

// Index tables hold one float32 per dims[0] entry, truncated to int, so 3.9f becomes 3.
std::vector<int32_t> index_table(const TensorDesc& t) {
  std::vector<int32_t> v(t.dims[0]);
  for (uint32_t i = 0; i < t.dims[0]; ++i) {
    float f;
    std::memcpy(&f, t.data + 4 * uint64_t{i}, 4);
    v[i] = static_cast<int32_t>(f);  // truncation toward zero
  }
  return v;
}

// Dequantised rows first .. first + count - 1 of a kind-3 tensor, through
// the model's own decoder (the weights the runtime reads as floats).
std::vector<double> dequantised_rows(const Model& model, const TensorDesc& t, uint32_t first, uint32_t count) {
  const uint32_t cols = t.dims[1];
  std::vector<float> row(cols);
  std::vector<double> out(uint64_t{count} * cols);
  for (uint32_t r = 0; r < count; ++r) {
    dequantize_row(model, t, static_cast<int32_t>(first + r), row.data());
    for (uint32_t c = 0; c < cols; ++c) out[uint64_t{r} * cols + c] = row[c];
  }
  return out;
}

// The int8 row rule of the stream read-outs, in the single precision it is
// defined in, applied to the dequantised float rows.
Readout readout(const Model& model, const TensorDesc& t, uint32_t first, uint32_t rows) {
  Readout r;
  r.rows = static_cast<int32_t>(rows);
  r.width = static_cast<int32_t>(t.dims[1]);
  r.exact = dequantised_rows(model, t, first, rows);
  r.codes.resize(r.exact.size());
  r.scales.resize(rows);
  for (uint32_t i = 0; i < rows; ++i) {
    const double* x = r.exact.data() + uint64_t{i} * t.dims[1];
    float largest = 0.0f;
    for (uint32_t c = 0; c < t.dims[1]; ++c) largest = std::max(largest, std::fabs(static_cast<float>(x[c])));
    // Each row gets its own float scale, max|x| / 127. A row whose largest weight is 0.254 has
    // scale 0.002, so 0.1 codes to 50. An all-zero row uses scale 1.
    const float scale = largest > 0.0f ? largest * kInv127 : 1.0f;
    const float inv = 1.0f / scale;
    for (uint32_t c = 0; c < t.dims[1]; ++c) {
      const float v = std::round(static_cast<float>(x[c]) * inv);
      r.codes[uint64_t{i} * t.dims[1] + c] = static_cast<int8_t>(std::clamp(v, -127.0f, 127.0f));
    }
    r.scales[i] = scale;
  }
  return r;
}

// With activation rounding, x is replaced by its int8 dequantisation under one scale for all width
// entries. With level rounding, weights are the row's codes times its scale; otherwise they are
// the exact dequantised floats. The two flags are independent, and x must hold width values.
double readout_value(const Readout& r, int32_t row, const std::vector<double>& x, const Rounding& rounding) {
  const int32_t w = r.width;
  std::vector<double> xv(x);
  if (rounding.activations) {
    const double s = int8_scale(x.data(), w);
    for (int32_t i = 0; i < w; ++i) xv[static_cast<size_t>(i)] = int8_code(x[static_cast<size_t>(i)], s) * s;
  }
  double sum = 0.0;
  const size_t base = static_cast<size_t>(row) * static_cast<size_t>(w);
  for (int32_t i = 0; i < w; ++i) {
    const double wi = rounding.levels ? r.codes[base + static_cast<size_t>(i)] * r.scales[static_cast<size_t>(row)]
                                      : r.exact[base + static_cast<size_t>(i)];
    sum += wi * xv[static_cast<size_t>(i)];
  }
  return sum;
}

// x / sqrt(mean(x^2) + eps) x (1 + w), or without weights.
std::vector<double> rms_norm(const double* x, int32_t n, const std::vector<double>* w) {
  double ss = 0.0;
  for (int32_t i = 0; i < n; ++i) ss += x[i] * x[i];
  // eps keeps an all-zero input finite: ss = 0 gives r = 1000 and an all-zero output.
  const double r = 1.0 / std::sqrt(ss / n + kEps);
  std::vector<double> out(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = x[i] * r * (w ? 1.0 + (*w)[static_cast<size_t>(i)] : 1.0);
  return out;
}

double dot(const double* a, const double* b, int32_t n) {
  double s = 0.0;
  for (int32_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The feed-forward transform of the stream block.
std::vector<double> feed_forward(const ReferenceModel& m, const ReferenceLayer& w, const std::vector<double>& x) {
  const int32_t d = static_cast<int32_t>(m.config.d_model), f = static_cast<int32_t>(m.config.ffn_size);
  const int32_t u = m.ffn_rows, t = m.ffn_cols;
  // Eight-way modulation.
  double logit[8];
  // mod_proj is d x 8, row-major, so logit k is x dotted with column k.
  for (int32_t k = 0; k < 8; ++k) {
    logit[k] = 0.0;
    for (int32_t i = 0; i < d; ++i) logit[k] += x[static_cast<size_t>(i)] * w.mod_proj[static_cast<size_t>(i * 8 + k)];
  }
  // Subtracting the largest logit keeps exp from overflowing. p holds the unnormalised weights and
  // total their sum.
  const double top = *std::max_element(logit, logit + 8);
  double p[8], total = 0.0;
  for (int32_t k = 0; k < 8; ++k) total += p[k] = std::exp(logit[k] - top);
  // mod starts at 1 per channel and adds the softmax-weighted column j of the 8 x f mod_tables, so
  // zero tables leave every channel at 1.
  std::vector<double> mod(static_cast<size_t>(f), 1.0);
  for (int32_t j = 0; j < f; ++j)
    for (int32_t k = 0; k < 8; ++k) mod[static_cast<size_t>(j)] += p[k] / total * w.mod_tables[static_cast<size_t>(k * f + j)];

  // f1 has f entries. Only the first d take x times ffn_in_scale, and the rest stay zero going
  // into the first product.
  std::vector<double> f1(static_cast<size_t>(f), 0.0);
  for (int32_t i = 0; i < d; ++i) f1[static_cast<size_t>(i)] = x[static_cast<size_t>(i)] * w.ffn_in_scale[static_cast<size_t>(i)];
  // Each two_stage_product treats the f-vector as ffn_rows x ffn_cols and applies one factor pair:
  // factors 0-1, then 2-3, then 4-5.
  std::vector<double> f2 = two_stage_product(f1, w.factors[0], w.factors[1], u, t);
  for (int32_t i = 0; i < f; ++i) {
    const size_t s = static_cast<size_t>(i);
    // ffn_index_a picks which product output feeds channel i, before modulation, weight and bias.
    // z x sigmoid(z) is the SiLU activation.
    const double z = w.ffn_mid_bias[s] + f2[static_cast<size_t>(m.ffn_index_a[s])] * mod[s] * w.ffn_mid_weight[s];
    f1[s] = z * sigmoid(z);
  }
  f2 = two_stage_product(f1, w.factors[2], w.factors[3], u, t);
  for (int32_t i = 0; i < f; ++i) {
    const size_t s = static_cast<size_t>(i);
    // A second gather, through ffn_index_b, before the last factor pair.
    f1[s] = f2[static_cast<size_t>(m.ffn_index_b[s])] * w.ffn_gather_weight[s];
  }
  f2 = two_stage_product(f1, w.factors[4], w.factors[5], u, t);
  std::vector<double> y(static_cast<size_t>(d));
  // Only the first d outputs of the last product form the block output.
  for (int32_t i = 0; i < d; ++i) y[static_cast<size_t>(i)] = f2[static_cast<size_t>(i)] * w.ffn_out_weight[static_cast<size_t>(i)];
  return y;
}

// A layer slides only when the model has a sliding window and its bit in global_layer_mask is
// clear. With mask 0b101, layer 1 slides and layers 0 and 2 do not.
bool sliding_layer(const ReferenceModel& m, int32_t layer) {
  return m.sliding_window != 0 && ((m.config.global_layer_mask >> layer) & 1u) == 0;
}

// A stored key or value head after the cache's rounding. Compressed keys stay
// in the rotated basis the codes live in; everything else is natural.
std::vector<double> cache_head(const ReferenceModel& m, const double* x, int32_t n, bool key, bool round) {
  std::vector<double> v(x, x + n);
  // Without cache rounding the head is stored exactly as computed.
  if (!round) return v;
  // kv_bits 0 selects int8 storage: one max-based scale per head, each element replaced by code x
  // scale.
  if (m.kv_bits == 0) {
    const double s = int8_scale(v.data(), n);
    for (double& e : v) e = int8_code(e, s) * s;
    return v;
  }
  // The head is rotated orthonormally and normalised. Each unit component then takes the first
  // boundary it does not exceed, and a component above all boundaries takes the top code.
  orthonormal_hadamard(v.data(), n);
  double ss = 0.0;
  for (double e : v) ss += e * e;
  const double norm = std::sqrt(ss);
  const double inv = ss > 0.0 ? 1.0 / norm : 0.0;
  const uint32_t top = (1u << m.kv_bits) - 1;
  for (double& e : v) {
    const double unit = e * inv;
    uint32_t code = top;
    for (uint32_t j = 0; j < top; ++j) {
      if (unit <= m.kv_boundaries[j]) {
        code = j;
        break;
      }
    }
    // The stored element is norm x code scale x level, so a zero head stays zero.
    e = norm * m.kv_code_scale * m.kv_levels[code];
  }
  // Values are rotated back, since the transform is its own inverse. Keys stay rotated, and
  // reference_forward rotates each query to match them.
  if (!key) orthonormal_hadamard(v.data(), n);
  return v;
}

// A per-layer cache over every position, kept across calls: the rounded keys and values, and raw,
// the unconvolved q|k|v rows that the convolution reads back.
struct LayerState {
  std::vector<std::vector<double>> keys, values, raw;  // by position
};

}  // namespace

// Returns the level a checkpoint defines for a code. 2-, 3- and 4-bit codes index the codebook
// block at offsets 0, 4 and 12. The ternary and 1-bit widths use fixed magnitudes divided by
// sqrt(128). at() throws when the block is too short, and unknown widths throw invalid_argument.
float checkpoint_level(const std::vector<float>& block, int32_t bits, uint32_t code) {
  const float root_g = std::sqrt(static_cast<float>(kGroup));
  switch (bits) {
    case 2: return block.at(code);
    case 3: return block.at(4 + code);
    case 0:
    case 4: return block.at(12 + code);
    case 5: {
      const float t = 1.2240064f / root_g;
      return code == 1 ? t : code == 3 ? -t : 0.0f;
    }
    case 1: {
      const float o = 0.7978845f / root_g;
      return code == 0 ? -o : o;
    }
    default: throw std::invalid_argument("reference: no such code width");
  }
}

// Turns the checkpoint levels into integers and one scale, the largest magnitude / 127, so the
// biggest level maps to ±127. Example: levels -0.3, -0.1, 0.1, 0.3 give scale 0.3/127 and integers
// -127, -42, 42, 127. The ternary and 1-bit widths are set directly to ±127, with their magnitude
// folded into the scale.
KernelLevels kernel_levels(const std::vector<float>& block, int32_t bits) {
  KernelLevels k;
  const float root_g = std::sqrt(static_cast<float>(kGroup));
  if (bits == 5) {
    k.levels[1] = 127;
    k.levels[3] = -127;
    k.scale = (1.2240064f / root_g) * kInv127;
    return k;
  }
  if (bits == 1) {
    k.levels[0] = -127;
    k.levels[1] = 127;
    k.scale = (0.7978845f / root_g) * kInv127;
    return k;
  }
  // Width 0 reads as 4 bits, which gives 16 levels.
  const uint32_t count = 1u << (bits == 0 ? 4 : bits);
  float largest = 0.0f;
  for (uint32_t c = 0; c < count; ++c) largest = std::max(largest, std::fabs(checkpoint_level(block, bits, c)));
  k.scale = largest > 0.0f ? largest * kInv127 : 1.0f;
  const float inv = 1.0f / k.scale;
  for (uint32_t c = 0; c < count; ++c) {
    const float l = checkpoint_level(block, bits, c);
    // The 4-bit table divides; the narrower ones multiply by the reciprocal.
    k.levels[c] = static_cast<int32_t>(std::round(count == 16 ? l / k.scale : l * inv));
  }
  return k;
}

// Decodes a kind-3 tensor into two doubles per element, still in the per-group rotated basis.
// exact is checkpoint level x group scale, and kernel is integer level x kernel scale x group
// scale. Codes are read in (row, group) order with the half scales after all code bytes. Padding
// past cols in the last group is decoded too, so project dots over whole groups.
RotatedMatrix rotated_matrix(const std::vector<float>& block, const TensorDesc& t) {
  RotatedMatrix m;
  m.rows = static_cast<int32_t>(t.dims[0]);
  m.cols = static_cast<int32_t>(t.dims[1]);
  m.groups = (m.cols + kGroup - 1) / kGroup;
  m.bits = t.bits;
  const KernelLevels k = kernel_levels(block, t.bits);
  const uint64_t b = group_bytes(t.bits), n = uint64_t(m.rows) * static_cast<uint64_t>(m.groups);
  m.exact.resize(n * kGroup);
  m.kernel.resize(n * kGroup);
  for (uint64_t rg = 0; rg < n; ++rg) {
    const uint8_t* codes = t.data + rg * b;
    uint16_t h;
    std::memcpy(&h, t.data + n * b + 2 * rg, 2);
    const double s = half_to_float(h);
    for (int32_t j = 0; j < kGroup; ++j) {
      const uint32_t code = code_of(codes, t.bits, j);
      m.exact[rg * kGroup + static_cast<uint64_t>(j)] = checkpoint_level(block, t.bits, code) * s;
      m.kernel[rg * kGroup + static_cast<uint64_t>(j)] = double(k.levels[code]) * k.scale * s;
    }
  }
  return m;
}

// Each group's rotation is undone with the same orthonormal transform, and the padding past cols
// is dropped, giving the row's weights in input order.
std::vector<double> natural_row(const RotatedMatrix& m, int32_t row, bool kernel) {
  const std::vector<double>& src = kernel ? m.kernel : m.exact;
  std::vector<double> v(src.begin() + static_cast<ptrdiff_t>(row) * m.groups * kGroup,
                        src.begin() + static_cast<ptrdiff_t>(row + 1) * m.groups * kGroup);
  for (int32_t g = 0; g < m.groups; ++g) orthonormal_hadamard(v.data() + g * kGroup, kGroup);
  v.resize(static_cast<size_t>(m.cols));
  return v;
}

// Unnormalised butterflies followed by 1/sqrt(n) make the transform orthonormal and its own
// inverse; n must be a power of two. Example: (1, 1) becomes (2, 0), then (1.414, 0).
void orthonormal_hadamard(double* v, int32_t n) {
  for (int32_t h = 1; h < n; h *= 2)
    for (int32_t s = 0; s < n; s += 2 * h)
      for (int32_t j = s; j < s + h; ++j) {
        const double a = v[j], b = v[j + h];
        v[j] = a + b;
        v[j + h] = a - b;
      }
  const double inv_root = 1.0 / std::sqrt(static_cast<double>(n));
  for (int32_t i = 0; i < n; ++i) v[i] *= inv_root;
}

// Rounds halves away from zero, then saturates to ±127.
int32_t int8_code(double v, double scale) {
  return static_cast<int32_t>(std::clamp(std::round(v / scale), -127.0, 127.0));
}

// The scale multiplies by the float reciprocal of 127 widened to double, so it carries that
// float's rounding. An all-zero input gives scale 1.
double int8_scale(const double* x, int32_t n) {
  double largest = 0.0;
  for (int32_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(x[i]));
  return largest > 0.0 ? largest * static_cast<double>(kInv127) : 1.0;
}

// x must hold cols values. It is zero-padded to whole groups, and each group is rotated into the
// weights' basis and optionally int8-rounded with its own scale. Every row is then dotted across
// all padded columns. Both sides share one orthonormal basis, so with no rounding this equals the
// natural-order product.
std::vector<double> project(const RotatedMatrix& m, const double* x, const Rounding& rounding) {
  std::vector<double> a(static_cast<size_t>(m.groups) * kGroup, 0.0);
  std::copy(x, x + m.cols, a.begin());
  for (int32_t g = 0; g < m.groups; ++g) {
    double* y = a.data() + g * kGroup;
    orthonormal_hadamard(y, kGroup);
    if (rounding.activations) {
      const double s = int8_scale(y, kGroup);
      for (int32_t j = 0; j < kGroup; ++j) y[j] = int8_code(y[j], s) * s;
    }
  }
  const std::vector<double>& w = rounding.levels ? m.kernel : m.exact;
  std::vector<double> out(static_cast<size_t>(m.rows));
  const size_t width = a.size();
  for (int32_t r = 0; r < m.rows; ++r) out[static_cast<size_t>(r)] = dot(w.data() + static_cast<size_t>(r) * width, a.data(), static_cast<int32_t>(width));
  return out;
}

// Exponentiates each row of the n x n logits after subtracting that row's maximum, which only
// rescales the row and is cancelled by the first row normalisation. It then normalises rows and
// columns alternately, ending on columns, so columns sum to 1 and rows only approximately. Zero
// iterations return the unnormalised exponentials.
std::vector<double> sinkhorn(const std::vector<double>& logits, int32_t n, int32_t iterations) {
  std::vector<double> e(logits);
  for (int32_t i = 0; i < n; ++i) {
    double top = -INFINITY;
    for (int32_t j = 0; j < n; ++j) top = std::max(top, logits[static_cast<size_t>(i * n + j)]);
    for (int32_t j = 0; j < n; ++j) e[static_cast<size_t>(i * n + j)] = std::exp(logits[static_cast<size_t>(i * n + j)] - top);
  }
  for (int32_t it = 0; it < iterations; ++it) {
    for (int32_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (int32_t j = 0; j < n; ++j) s += e[static_cast<size_t>(i * n + j)];
      for (int32_t j = 0; j < n; ++j) e[static_cast<size_t>(i * n + j)] /= s;
    }
    for (int32_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (int32_t i = 0; i < n; ++i) s += e[static_cast<size_t>(i * n + j)];
      for (int32_t i = 0; i < n; ++i) e[static_cast<size_t>(i * n + j)] /= s;
    }
  }
  return e;
}

// Views x as u x t, row-major, forms R = Aᵀ X with A of size u x u, then Y = R B with B of size t
// x t. Identity factors return x unchanged.
std::vector<double> two_stage_product(const std::vector<double>& x, const std::vector<double>& a,
                                      const std::vector<double>& b, int32_t u, int32_t t) {
  std::vector<double> r(static_cast<size_t>(u) * t, 0.0), y(static_cast<size_t>(u) * t, 0.0);
  for (int32_t j = 0; j < u; ++j)
    for (int32_t c = 0; c < t; ++c)
      for (int32_t i = 0; i < u; ++i) r[static_cast<size_t>(j * t + c)] += a[static_cast<size_t>(i * u + j)] * x[static_cast<size_t>(i * t + c)];
  for (int32_t j = 0; j < u; ++j)
    for (int32_t c = 0; c < t; ++c)
      for (int32_t k = 0; k < t; ++k) y[static_cast<size_t>(j * t + c)] += r[static_cast<size_t>(j * t + k)] * b[static_cast<size_t>(k * t + c)];
  return y;
}

// Scores are scaled dot products, the maximum is subtracted before exp, and values are averaged by
// the normalised weights. An empty key list returns zeros.
std::vector<double> attend(const double* query, const std::vector<const double*>& keys,
                           const std::vector<const double*>& values, int32_t head_dim, int32_t v_head_dim,
                           double scale) {
  std::vector<double> out(static_cast<size_t>(v_head_dim), 0.0);
  if (keys.empty()) return out;
  std::vector<double> score(keys.size());
  double top = -INFINITY;
  for (size_t i = 0; i < keys.size(); ++i) top = std::max(top, score[i] = scale * dot(query, keys[i], head_dim));
  double total = 0.0;
  for (double& s : score) total += s = std::exp(s - top);
  for (size_t i = 0; i < keys.size(); ++i)
    for (int32_t d = 0; d < v_head_dim; ++d) out[static_cast<size_t>(d)] += score[i] / total * values[i][d];
  return out;
}

// First come the sink positions below sink_count that are not after the query. Then comes a recent
// run from max(sink_end, sink_count, call_end - window) through the query. The window counts back
// from the end of the call, so all queries in a call share one start. On sliding layers, a nonzero
// sliding_limit drops sinks older than position + 1 - limit. Example: sinks 2, window 4, call_end
// 10, position 8 on a global layer see 0, 1, 6, 7, 8.
std::vector<int32_t> visible_positions(const ReferenceModel& m, int32_t layer, int32_t position, int32_t call_end,
                                       int32_t sink_count) {
  std::vector<int32_t> seen;
  const bool sliding = sliding_layer(m, layer);
  const int32_t window = sliding ? m.sliding_window : m.window_length;
  const int32_t limit = static_cast<int32_t>(m.config.sliding_limit);
  const int32_t sink_end = std::min(position + 1, sink_count);
  const int32_t first = sliding && limit != 0 ? std::max(0, position + 1 - limit) : 0;
  for (int32_t i = first; i < sink_end; ++i) seen.push_back(i);
  for (int32_t p = std::max(sink_end, std::max(sink_count, call_end - window)); p <= position; ++p) seen.push_back(p);
  return seen;
}

// Applies the attention rule to memory look-back: a row is visible when it exists and is either a
// sink or within memory_window of the call's end.
bool memory_row_visible(const ReferenceModel& m, int32_t q, int32_t call_end, int32_t sink_count) {
  return q >= 0 && (q < sink_count || q >= call_end - m.memory_window);
}

// Heads split evenly into memory_orders groups, each with its own n-gram length. The head's group
// and rank seed a hash that then folds in the last n tokens. Positions before the first full
// n-gram return -1, so the head adds nothing there, and the tokens the hash read as 0 go unused.
int32_t ngram_row(const ModelConfig& c, const std::vector<int32_t>& tokens, int32_t head, int32_t position) {
  const uint32_t per_order = c.memory_heads / c.memory_orders;
  const uint32_t g = static_cast<uint32_t>(head) / per_order, r = static_cast<uint32_t>(head) % per_order;
  const uint32_t stride = c.memory_seed_stride != 0 ? c.memory_seed_stride : per_order;
  const int32_t n = static_cast<int32_t>(c.memory_ngram[g]);
  uint32_t x = (g * stride + r + 1u) * 0x9E3779B9u;
  for (int32_t k = 0; k < n; ++k) {
    const uint32_t id = position - k >= 0 ? static_cast<uint32_t>(tokens[static_cast<size_t>(position - k)]) : 0u;
    x = (x ^ id) * 16777619u;
  }
  x ^= x >> 15;
  if (position < n - 1) return -1;
  return static_cast<int32_t>(x % c.memory_rows);
}

// The worst absolute difference is divided by the RMS of the expected values, so a single bad
// element counts fully. Example: expected (3, 4) has RMS 3.54, so a worst error of 0.1 gives about
// 0.028. An empty or all-zero expected vector divides by 1.
double relative_error(const double* actual, const double* expected, size_t n) {
  double ss = 0.0, worst = 0.0;
  for (size_t i = 0; i < n; ++i) {
    ss += expected[i] * expected[i];
    worst = std::max(worst, std::fabs(actual[i] - expected[i]));
  }
  const double rms = n ? std::sqrt(ss / static_cast<double>(n)) : 0.0;
  return worst / (rms > 0.0 ? rms : 1.0);
}

// The float actuals are widened to double before the comparison.
double relative_error(const float* actual, const double* expected, size_t n) {
  std::vector<double> a(actual, actual + n);
  return relative_error(a.data(), expected, n);
}

// The difference's norm is divided by the expected vector's norm, and an all-zero expected vector
// divides by 1.
double rms_relative_error(const double* actual, const double* expected, size_t n) {
  double diff = 0.0, ss = 0.0;
  for (size_t i = 0; i < n; ++i) {
    diff += (actual[i] - expected[i]) * (actual[i] - expected[i]);
    ss += expected[i] * expected[i];
  }
  return std::sqrt(diff / (ss > 0.0 ? ss : 1.0));
}

double rms_relative_error(const float* actual, const double* expected, size_t n) {
  std::vector<double> a(actual, actual + n);
  return rms_relative_error(a.data(), expected, n);
}

// Entry 0 of the table is the embedding. Each layer then has per_layer entries: 24, plus 3
// convolution tensors when conv_kernel > 0. From y + 1 come the shared per-layer scalars, biases
// and read-outs, then two index tables, four entries per memory slot and the final norm. An index
// past the table makes at() throw.
ReferenceModel make_reference(const Model& model) {
  ReferenceModel m;
  const ModelConfig& c = model.config;
  m.config = c;
  m.active_layers = model.active_layers;
  m.window_length = model.window_length;
  m.sliding_window = model.sliding_window;
  m.memory_window = model.memory_window;
  m.kv_bits = model.kv_bits;
  const std::vector<TensorDesc>& table = model.directory.tensor_table;
  const std::vector<float>& block = model.directory.codebook_block;
  const uint32_t n = c.n_streams, conv = c.conv_kernel > 0 ? 3 : 0;
  const uint32_t per_layer = 24 + conv, y = per_layer * c.n_layers;

  // log2 ends as floor(log2(ffn_size)). The row count is 2^(log2 / 2) and the column count is the
  // rest: 1024 gives 32 x 32, and 2048 gives 32 x 64.
  uint32_t log2 = 0;
  while ((uint64_t{2} << log2) <= c.ffn_size) ++log2;
  m.ffn_rows = 1 << (log2 / 2);
  m.ffn_cols = static_cast<int32_t>(c.ffn_size) / m.ffn_rows;

  // The embedding is kept twice: as dequantised rows for token lookup and as a rotated matrix for
  // the final logits projection.
  m.embedding = dequantised_rows(model, table.at(0), 0, c.vocab_rows);
  m.embedding_matrix = rotated_matrix(block, table.at(0));
  for (uint32_t layer = 0; layer < c.n_layers; ++layer) {
    const TensorDesc* e = &table.at(1 + per_layer * layer);
    ReferenceLayer w;
    w.attn_norm = all_halves(e[0]);
    w.wq = rotated_matrix(block, e[1]);
    w.wk = rotated_matrix(block, e[2]);
    w.wv = rotated_matrix(block, e[3]);
    if (conv) {
      // Tap-major rows of q, k and v channels, each tap l at l x qkv_width.
      const uint32_t widths[3] = {e[4].dims[1], e[5].dims[1], e[6].dims[1]};
      // conv ends tap-major: for each tap, the q, k and v parts in order. With widths summing to
      // qkv, tap l of channel ch sits at l x qkv + ch, where reference_forward reads it.
      for (uint32_t tap = 0; tap < c.conv_kernel; ++tap)
        for (int part = 0; part < 3; ++part) {
          const std::vector<double> v = halves(e[4 + part], uint64_t{tap} * widths[part], widths[part]);
          w.conv.insert(w.conv.end(), v.begin(), v.end());
        }
    }
    // When the convolution tensors are present, every later layer tensor shifts by 3.
    w.q_norm = all_halves(e[conv + 4]);
    w.k_norm = all_halves(e[conv + 5]);
    w.w_gate = rotated_matrix(block, e[conv + 6]);
    w.wo = rotated_matrix(block, e[conv + 7]);
    w.out_norm = all_halves(e[conv + 8]);
    w.residual_gate = half_value(e[conv + 9], 0);
    w.ffn_norm = all_halves(e[conv + 10]);
    w.ffn_in_scale = all_halves(e[conv + 11]);
    w.ffn_mid_weight = all_halves(e[conv + 12]);
    w.ffn_mid_bias = all_halves(e[conv + 13]);
    w.ffn_gather_weight = all_halves(e[conv + 14]);
    w.ffn_out_weight = all_halves(e[conv + 15]);
    for (uint32_t k = 0; k < 6; ++k) w.factors[k] = all_halves(e[conv + 16 + k]);
    w.mod_proj = all_halves(e[conv + 22]);
    w.mod_tables = all_halves(e[conv + 23]);
    // The shared tensors hold one scalar per layer, n biases per layer or n² mixing biases per
    // layer. The read-outs take n, n and n² rows starting at the layer's block.
    w.mix_alpha = half_value(table.at(y + 1), layer);
    w.gate_scale = half_value(table.at(y + 2), layer);
    w.mixing_scale = half_value(table.at(y + 3), layer);
    w.mix_bias = halves(table.at(y + 4), uint64_t{layer} * n, n);
    w.gate_bias = halves(table.at(y + 5), uint64_t{layer} * n, n);
    w.mixing_bias = halves(table.at(y + 6), uint64_t{layer} * n * n, uint64_t{n} * n);
    w.mix = readout(model, table.at(y + 7), layer * n, n);
    w.gate = readout(model, table.at(y + 8), layer * n, n);
    w.mixing = readout(model, table.at(y + 9), layer * n * n, n * n);
    m.layers.push_back(std::move(w));
  }
  m.ffn_index_a = index_table(table.at(y + 10));
  m.ffn_index_b = index_table(table.at(y + 11));
  // Each memory slot takes four consecutive entries: its table, two projections and its tap
  // weights.
  for (uint32_t s = 0; s < c.memory_slots; ++s) {
    ReferenceMemorySlot slot;
    slot.layer = static_cast<int32_t>(c.memory_layers[s]);
    const TensorDesc& t = table.at(y + 12 + 4 * s);
    slot.table = dequantised_rows(model, t, 0, t.dims[0]);
    slot.proj_a = rotated_matrix(block, table.at(y + 13 + 4 * s));
    slot.proj_b = rotated_matrix(block, table.at(y + 14 + 4 * s));
    slot.tap_weights = all_halves(table.at(y + 15 + 4 * s));
    m.memory.push_back(std::move(slot));
  }
  m.final_norm = all_halves(table.at(y + 12 + 4 * c.memory_slots));

  // Only widths 2..4 get boundaries and levels. Each boundary is the sum of two neighbouring
  // levels times 0.70710677, that is their midpoint times 1.4142135, the same factor that
  // multiplies the kernel scale into the code scale.
  if (m.kv_bits >= 2 && m.kv_bits <= 4) {
    const KernelLevels k = kernel_levels(block, m.kv_bits);
    for (uint32_t i = 0; i + 1 < (1u << m.kv_bits); ++i)
      m.kv_boundaries[i] = (checkpoint_level(block, m.kv_bits, i) + checkpoint_level(block, m.kv_bits, i + 1)) * 0.70710677f;
    m.kv_levels = k.levels;
    m.kv_code_scale = k.scale * 1.4142135f;
  }
  return m;
}

// options.calls splits the tokens into consecutive calls, or one call when empty. Each call runs
// every active layer over its own positions, reads cache entries left by earlier calls, and
// records the logits of its last position. It throws on a non-positive call length, on lengths
// that do not sum to the token count, on no tokens, and on ids outside vocab_rows.
ForwardTrace reference_forward(const ReferenceModel& m, const std::vector<int32_t>& tokens,
                               const ForwardOptions& options) {
  const ModelConfig& c = m.config;
  const Rounding& rnd = options.rounding;
  const int32_t d = static_cast<int32_t>(c.d_model), ns = static_cast<int32_t>(c.n_streams);
  const int32_t hd = static_cast<int32_t>(c.head_dim), vhd = static_cast<int32_t>(c.v_head_dim);
  const int32_t nh = static_cast<int32_t>(c.n_heads), nkv = static_cast<int32_t>(c.n_kv_heads);
  // group query heads share each kv head, so nh must be a multiple of nkv for h / group to reach
  // every kv head.
  const int32_t group = nh / nkv, q_dim = nh * hd, kv_dim = nkv * hd, v_kv_dim = nkv * vhd;
  const int32_t qkv = q_dim + kv_dim + v_kv_dim, taps = static_cast<int32_t>(c.conv_kernel);
  const int32_t total = static_cast<int32_t>(tokens.size()), sinks = options.sink_count;
  // A nonzero output_vocab can be smaller than the embedding rows; the logits are truncated to it.
  const int32_t vocab = static_cast<int32_t>(c.output_vocab != 0 ? c.output_vocab : c.vocab_rows);
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));

  std::vector<int32_t> calls = options.calls;
  if (calls.empty()) calls.push_back(total);
  int64_t sum = 0;
  for (int32_t len : calls) {
    if (len <= 0) throw std::invalid_argument("reference: a call needs at least one token");
    sum += len;
  }
  if (sum != total || total == 0) throw std::invalid_argument("reference: calls must cover the tokens");
  for (int32_t id : tokens)
    if (id < 0 || static_cast<uint32_t>(id) >= c.vocab_rows) throw std::invalid_argument("reference: token id");

  ForwardTrace trace;
  trace.positions = total;
  trace.d_model = d;
  trace.hidden.assign(m.active_layers.size() + 1, std::vector<double>(static_cast<size_t>(total) * d));
  // State covers every layer and position up front, so later calls can read the keys, values and
  // raw rows of earlier calls.
  std::vector<LayerState> state(c.n_layers);
  for (LayerState& s : state) {
    s.keys.resize(static_cast<size_t>(total));
    s.values.resize(static_cast<size_t>(total));
    s.raw.resize(static_cast<size_t>(total));
  }
  // ring keeps each slot's memory values by absolute position, across calls, for the look-back
  // taps.
  std::vector<std::vector<std::vector<double>>> ring(m.memory.size(), std::vector<std::vector<double>>(static_cast<size_t>(total)));
  auto active = [&](int32_t layer) {
    return std::find(m.active_layers.begin(), m.active_layers.end(), layer) != m.active_layers.end();
  };

  // Rotary cos and sin of position p, frequency j.
  const int32_t half = hd / 2;
  std::vector<double> inv_freq(static_cast<size_t>(half));
  // inv_freq_j = base^(-2j/hd); with hd = 4 and base 10000 the frequencies are 1 and 0.01. rotate
  // pairs element j with j + half, not with its neighbour.
  for (int32_t j = 0; j < half; ++j) inv_freq[static_cast<size_t>(j)] = std::pow(static_cast<double>(c.rotary_base), -2.0 * j / hd);
  auto rotate = [&](double* x, int32_t p) {
    for (int32_t j = 0; j < half; ++j) {
      const double angle = p * inv_freq[static_cast<size_t>(j)], co = std::cos(angle), si = std::sin(angle);
      const double a = x[j], b = x[j + half];
      x[j] = a * co - b * si;
      x[j + half] = a * si + b * co;
    }
  };

  int32_t start = 0;
  for (int32_t len : calls) {
    const int32_t end = start + len;
    // streams[t][s] rows of d.
    std::vector<std::vector<double>> streams(static_cast<size_t>(len) * ns);
    for (int32_t t = 0; t < len; ++t) {
      const int32_t p = start + t;
      std::vector<double> e(m.embedding.begin() + static_cast<ptrdiff_t>(tokens[static_cast<size_t>(p)]) * d,
                            m.embedding.begin() + static_cast<ptrdiff_t>(tokens[static_cast<size_t>(p)] + 1) * d);
      // Embeddings are multiplied by sqrt(d) and copied into every stream; with d = 64 the factor
      // is 8.
      for (double& v : e) v *= std::sqrt(static_cast<double>(d));
      for (int32_t s = 0; s < ns; ++s) streams[static_cast<size_t>(t * ns + s)] = e;
      std::copy(e.begin(), e.end(), trace.hidden[0].begin() + static_cast<ptrdiff_t>(p) * d);
    }

    // N-gram memory: keys and look-back outputs of every active slot.
    std::vector<std::vector<std::vector<double>>> mem_keys(m.memory.size()), mem_out(m.memory.size());
    for (size_t j = 0; j < m.memory.size(); ++j) {
      const ReferenceMemorySlot& slot = m.memory[j];
      // A slot on an inactive layer gets no keys, and the mixing step skips it through
      // mem_keys[j].empty().
      if (!active(slot.layer)) continue;
      const int32_t heads = static_cast<int32_t>(c.memory_heads), width = static_cast<int32_t>(c.memory_dim);
      for (int32_t t = 0; t < len; ++t) {
        const int32_t p = start + t;
        std::vector<double> gathered(static_cast<size_t>(d), 0.0);
        for (int32_t v = 0; v < heads; ++v) {
          // Each memory head copies width values from its part of the table, at (head x
          // memory_rows + row) x width, into slice head x width of the d-vector. A head whose
          // n-gram is incomplete leaves zeros.
          const int32_t row = ngram_row(c, tokens, v, p);
          if (row < 0) continue;
          const size_t at = (static_cast<size_t>(v) * c.memory_rows + static_cast<size_t>(row)) * static_cast<size_t>(width);
          std::copy(slot.table.begin() + static_cast<ptrdiff_t>(at), slot.table.begin() + static_cast<ptrdiff_t>(at + width),
                    gathered.begin() + static_cast<ptrdiff_t>(v) * width);
        }
        mem_keys[j].push_back(project(slot.proj_a, gathered.data(), rnd));
        std::vector<double> value = project(slot.proj_b, gathered.data(), rnd);
        // With cache rounding, memory values are stored as int8 in 32-element groups, each with
        // its own scale; d must be a multiple of 32.
        if (rnd.cache)
          for (int32_t g = 0; g < d; g += 32) {
            const double s = int8_scale(value.data() + g, 32);
            for (int32_t i = g; i < g + 32; ++i) value[static_cast<size_t>(i)] = int8_code(value[static_cast<size_t>(i)], s) * s;
          }
        ring[j][static_cast<size_t>(p)] = std::move(value);
      }
      for (int32_t t = 0; t < len; ++t) {
        const int32_t p = start + t;
        std::vector<double> out(static_cast<size_t>(d), 0.0);
        for (uint32_t k = 0; k < c.memory_taps; ++k) {
          // Tap k looks back k x memory_tap_stride positions, possibly into earlier calls.
          // Negative or invisible positions are skipped.
          const int32_t q = p - static_cast<int32_t>(c.memory_tap_stride * k);
          if (!memory_row_visible(m, q, end, sinks)) continue;
          for (int32_t i = 0; i < d; ++i)
            out[static_cast<size_t>(i)] += slot.tap_weights[k * static_cast<size_t>(d) + static_cast<size_t>(i)] * ring[j][static_cast<size_t>(q)][static_cast<size_t>(i)];
        }
        mem_out[j].push_back(std::move(out));
      }
    }

    for (size_t li = 0; li < m.active_layers.size(); ++li) {
      const int32_t layer = m.active_layers[li];
      const ReferenceLayer& w = m.layers[static_cast<size_t>(layer)];
      LayerState& st = state[static_cast<size_t>(layer)];
      // own is the stream this layer favours, cycling through the streams in active-layer order.
      const int32_t own = static_cast<int32_t>(li % static_cast<size_t>(ns));
      std::vector<std::vector<double>> u(static_cast<size_t>(len)), u2(static_cast<size_t>(len)), zn(static_cast<size_t>(len));

      // Stream mix and memory.
      for (int32_t t = 0; t < len; ++t) {
        std::vector<double> z;
        for (int32_t s = 0; s < ns; ++s) z.insert(z.end(), streams[static_cast<size_t>(t * ns + s)].begin(), streams[static_cast<size_t>(t * ns + s)].end());
        // zn, the RMS-normalised concatenation of all streams, is the shared input of the mix,
        // gate and mixing read-outs.
        zn[static_cast<size_t>(t)] = rms_norm(z.data(), ns * d, nullptr);
        std::vector<double> mixed(static_cast<size_t>(d), 0.0);
        for (int32_t k = 0; k < ns; ++k) {
          const double pk = readout_value(w.mix, k, zn[static_cast<size_t>(t)], rnd);
          // The +4 offset for the own stream and -4 for the others mean that zero read-outs and
          // biases weigh the own stream about 0.98 and each other stream about 0.018.
          const double wk = sigmoid(w.mix_alpha * pk + (k == own ? 4.0 : -4.0) + w.mix_bias[static_cast<size_t>(k)]);
          for (int32_t i = 0; i < d; ++i) mixed[static_cast<size_t>(i)] += wk * streams[static_cast<size_t>(t * ns + k)][static_cast<size_t>(i)];
        }
        // u keeps the mix before memory, which delta later subtracts.
        u[static_cast<size_t>(t)] = mixed;
        std::vector<double> with_memory = mixed;
        for (size_t j = 0; j < m.memory.size(); ++j) {
          if (m.memory[j].layer != layer || mem_keys[j].empty()) continue;
          const std::vector<double> xn = rms_norm(mixed.data(), d, nullptr);
          const std::vector<double> kn = rms_norm(mem_keys[j][static_cast<size_t>(t)].data(), d, nullptr);
          // The memory gate is the sigmoid of the normalised state and key dotted and divided by
          // sqrt(d).
          const double gate = sigmoid(dot(xn.data(), kn.data(), d) / std::sqrt(static_cast<double>(d)));
          for (int32_t i = 0; i < d; ++i) with_memory[static_cast<size_t>(i)] += gate * mem_out[j][static_cast<size_t>(t)][static_cast<size_t>(i)];
        }
        u2[static_cast<size_t>(t)] = std::move(with_memory);
      }

      // Projections and the short causal convolution over q|k|v.
      std::vector<std::vector<double>> qrow(static_cast<size_t>(len)), gate(static_cast<size_t>(len));
      for (int32_t t = 0; t < len; ++t) {
        const int32_t p = start + t;
        const std::vector<double> normed = rms_norm(u2[static_cast<size_t>(t)].data(), d, &w.attn_norm);
        std::vector<double> raw = project(w.wq, normed.data(), rnd);
        const std::vector<double> k = project(w.wk, normed.data(), rnd), v = project(w.wv, normed.data(), rnd);
        raw.insert(raw.end(), k.begin(), k.end());
        raw.insert(raw.end(), v.begin(), v.end());
        gate[static_cast<size_t>(t)] = project(w.w_gate, normed.data(), rnd);
        // The raw q|k|v row is saved by absolute position, so the convolution can read past rows,
        // including those from earlier calls.
        st.raw[static_cast<size_t>(p)] = raw;
      }
      for (int32_t t = 0; t < len; ++t) {
        const int32_t p = start + t;
        std::vector<double> row = st.raw[static_cast<size_t>(p)];
        if (taps > 0) {
          for (int32_t ch = 0; ch < qkv; ++ch) {
            double y = 0.0;
            // Tap l reads position p - l and stops at position 0, so the first positions see fewer
            // taps.
            for (int32_t l = 0; l < taps && p - l >= 0; ++l)
              y += w.conv[static_cast<size_t>(l * qkv + ch)] * st.raw[static_cast<size_t>(p - l)][static_cast<size_t>(ch)];
            row[static_cast<size_t>(ch)] = y;
          }
        }
        // Per-head norms and rotary on queries and keys; keys and values to the cache.
        for (int32_t h = 0; h < nh + nkv; ++h) {
          // Only the nh query heads and nkv key heads, each hd wide, are normalised and rotated.
          // Value channels past q_dim + kv_dim keep their convolved values.
          double* x = row.data() + h * hd;
          const std::vector<double> normed = rms_norm(x, hd, h < nh ? &w.q_norm : &w.k_norm);
          std::copy(normed.begin(), normed.end(), x);
          rotate(x, p);
        }
        std::vector<double> keys, values;
        for (int32_t h = 0; h < nkv; ++h) {
          const std::vector<double> k = cache_head(m, row.data() + q_dim + h * hd, hd, true, rnd.cache);
          const std::vector<double> v = cache_head(m, row.data() + q_dim + kv_dim + h * vhd, vhd, false, rnd.cache);
          keys.insert(keys.end(), k.begin(), k.end());
          values.insert(values.end(), v.begin(), v.end());
        }
        st.keys[static_cast<size_t>(p)] = std::move(keys);
        st.values[static_cast<size_t>(p)] = std::move(values);
        // Keys and values are already cached, so only the query part is kept.
        row.resize(static_cast<size_t>(q_dim));
        qrow[static_cast<size_t>(t)] = std::move(row);
      }

      for (int32_t t = 0; t < len; ++t) {
        const int32_t p = start + t;
        const std::vector<int32_t> seen = visible_positions(m, layer, p, end, sinks);
        std::vector<double> attn;
        for (int32_t h = 0; h < nh; ++h) {
          const int32_t kvh = h / group;
          std::vector<double> q(qrow[static_cast<size_t>(t)].begin() + h * hd, qrow[static_cast<size_t>(t)].begin() + (h + 1) * hd);
          // With cache rounding, the query is rotated into the keys' basis when the keys are
          // stored rotated, which leaves dot products unchanged. It is then int8-rounded under one
          // scale.
          if (rnd.cache) {
            if (m.kv_bits != 0) orthonormal_hadamard(q.data(), hd);
            const double s = int8_scale(q.data(), hd);
            for (double& e : q) e = int8_code(e, s) * s;
          }
          std::vector<const double*> ks, vs;
          for (int32_t pos : seen) {
            ks.push_back(st.keys[static_cast<size_t>(pos)].data() + kvh * hd);
            vs.push_back(st.values[static_cast<size_t>(pos)].data() + kvh * vhd);
          }
          const std::vector<double> o = attend(q.data(), ks, vs, hd, vhd, scale);
          attn.insert(attn.end(), o.begin(), o.end());
        }
        // Attention outputs are gated channel by channel, so the gate projection must give nh x
        // vhd values.
        for (size_t i = 0; i < attn.size(); ++i) attn[i] *= sigmoid(gate[static_cast<size_t>(t)][i]);
        std::vector<double> a = project(w.wo, attn.data(), rnd);

        // Stream block.
        a = rms_norm(a.data(), d, &w.out_norm);
        // h is the memory-augmented mix plus the attention output, scaled by
        // sigmoid(residual_gate).
        std::vector<double> h(u2[static_cast<size_t>(t)]);
        const double s_res = sigmoid(w.residual_gate);
        for (int32_t i = 0; i < d; ++i) h[static_cast<size_t>(i)] += s_res * a[static_cast<size_t>(i)];
        const std::vector<double> hn = rms_norm(h.data(), d, &w.ffn_norm);
        const std::vector<double> f = feed_forward(m, w, hn);
        std::vector<double> delta(static_cast<size_t>(d));
        // delta is the net change against the pre-memory mix u, so memory, attention and
        // feed-forward all count as update.
        for (int32_t i = 0; i < d; ++i) delta[static_cast<size_t>(i)] = f[static_cast<size_t>(i)] + h[static_cast<size_t>(i)] - u[static_cast<size_t>(t)][static_cast<size_t>(i)];
        std::vector<double> gates(static_cast<size_t>(ns)), mix_logits(static_cast<size_t>(ns * ns));
        for (int32_t k = 0; k < ns; ++k) {
          const double q = readout_value(w.gate, k, zn[static_cast<size_t>(t)], rnd);
          // Each gate is 2 x sigmoid, in the range 0..2. The own stream has no offset and the
          // others have -4, so zero read-outs give 1 for the own stream and about 0.036 for the
          // others.
          gates[static_cast<size_t>(k)] = 2.0 * sigmoid(w.gate_scale * q + (k == own ? 0.0 : -4.0) + w.gate_bias[static_cast<size_t>(k)]);
        }
        for (int32_t i = 0; i < ns * ns; ++i)
          mix_logits[static_cast<size_t>(i)] = readout_value(w.mixing, i, zn[static_cast<size_t>(t)], rnd) * w.mixing_scale + w.mixing_bias[static_cast<size_t>(i)];
        const std::vector<double> P = sinkhorn(mix_logits, ns, 20);
        std::vector<std::vector<double>> fresh(static_cast<size_t>(ns), std::vector<double>(static_cast<size_t>(d)));
        double* tap = trace.hidden[li + 1].data() + static_cast<ptrdiff_t>(p) * d;
        std::fill(tap, tap + d, 0.0);
        // New stream k is its gated delta plus row k of P applied to the old streams. The trace at
        // this position receives their mean.
        for (int32_t k = 0; k < ns; ++k) {
          for (int32_t i = 0; i < d; ++i) {
            double v = gates[static_cast<size_t>(k)] * delta[static_cast<size_t>(i)];
            for (int32_t j = 0; j < ns; ++j) v += P[static_cast<size_t>(k * ns + j)] * streams[static_cast<size_t>(t * ns + j)][static_cast<size_t>(i)];
            fresh[static_cast<size_t>(k)][static_cast<size_t>(i)] = v;
            tap[i] += v / ns;
          }
        }
        // Streams are replaced only after every fresh one is formed, because each fresh stream
        // reads all the old ones.
        for (int32_t k = 0; k < ns; ++k) streams[static_cast<size_t>(t * ns + k)] = std::move(fresh[static_cast<size_t>(k)]);
      }
    }

    // Logits of the call's last position.
    std::vector<double> mean(static_cast<size_t>(d), 0.0);
    // The logits come from the mean of the last position's streams, final-normed and projected
    // through the embedding matrix.
    for (int32_t s = 0; s < ns; ++s)
      for (int32_t i = 0; i < d; ++i) mean[static_cast<size_t>(i)] += streams[static_cast<size_t>((len - 1) * ns + s)][static_cast<size_t>(i)] / ns;
    trace.final_hidden = rms_norm(mean.data(), d, &m.final_norm);
    std::vector<double> logits = project(m.embedding_matrix, trace.final_hidden.data(), rnd);
    logits.resize(static_cast<size_t>(vocab));
    trace.call_logits.push_back(std::move(logits));
    start = end;
  }
  // trace.logits and final_hidden both end as the last call's values.
  trace.logits = trace.call_logits.back();
  return trace;
}

}  // namespace tarvex::ref
