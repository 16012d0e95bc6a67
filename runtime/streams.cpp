/*
 * Computes, for each token row, the read-out that mixes a position's n residual streams into the
 * layer input, and the stream block that later rewrites those streams. compute_stream_mix
 * normalises each row of n x d stream values and int8-codes it. It then turns coded read-outs into
 * sigmoid weights and sums the streams into u. It stores the codes and the per-row scale, which
 * stream_block_rows of the same layer reads back, so the mix must run first. The block builds a
 * residual, runs the factored feed-forward transform (three two-stage products A^T X B with
 * element-wise stages between them), derives gates and a Sinkhorn-normalised mixing matrix, and
 * writes the new streams. Each arithmetic kernel has a plain body and, when FMA forms are compiled
 * in and enabled, a copy of the same body built for FMA, chosen at every call.
 */
#include "runtime/streams.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "runtime/fma_dispatch.h"
#include "runtime/matvec.h"
#include "runtime/model.h"
#include "runtime/norm.h"
#include "runtime/quant.h"
#include "runtime/thread_pool.h"

namespace tarvex {

namespace {

// For very negative x the exponential overflows to +inf and the result is 0, not NaN.
inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// An absent bias table reads as 0, so the bias term simply drops out of the sums below.
inline float half_value(const uint8_t* p, uint64_t i) { return p != nullptr ? half_at(p, i) : 0.0f; }

// A missing norm tensor is passed to rms_norm as null, the same form compute_stream_mix passes.
const uint8_t* norm_weights(const TensorDesc* t) { return t != nullptr ? t->data : nullptr; }

// Always goes through the parallel dispatcher; inside a pool job parallel_for runs the whole range
// on the calling thread.
void two_stage_product(const Model& m, const float* X, const float* A, const float* B, int32_t U, int32_t T,
                       float* scratch, float* Y) {
  // Dispatching changes no model state; the pool is the model's only
  // mutable part here.
  parallel_for_two_stage_product(const_cast<ThreadPool&>(m.pool), X, A, B, U, T, scratch, Y);
}

// u[i] = sum over k of weight[k] x stream k at i (step 5 of the mix).
TARVEX_LOOP_BODY void mix_streams_body(const float* weight, const float* z, uint64_t d, int32_t n, float* u) {
  // Unrolled form for four streams: it starts from stream 0 and adds streams 1 to 3 in order, the
  // same accumulation order as the general loop.
  if (n == 4) {
    for (uint64_t i = 0; i < d; ++i) {
      float acc = weight[0] * z[i];
      acc = std::fma(weight[1], z[d + i], acc);
      acc = std::fma(weight[2], z[2 * d + i], acc);
      acc = std::fma(weight[3], z[3 * d + i], acc);
      u[i] = acc;
    }
  } else {
    // Stream k of the row starts at z + k x d; u is zeroed and then gains one stream at a time in
    // ascending k.
    std::fill(u, u + d, 0.0f);
    for (int32_t k = 0; k < n; ++k) {
      const float* s = z + static_cast<uint64_t>(k) * d;
      for (uint64_t i = 0; i < d; ++i) u[i] = std::fma(weight[k], s[i], u[i]);
    }
  }
}

// Fresh stream k = gate[k] x delta + sum over j of mix[k][j] x stream j
// (step 8 of the block).
TARVEX_LOOP_BODY void new_streams_body(const float* mix, const float* gate, const float* delta, const float* streams,
                                       uint64_t d, int32_t n, float* fresh) {
  for (int32_t k = 0; k < n; ++k) {
    float* out = fresh + static_cast<uint64_t>(k) * d;
    // Row k of the row-major n x n mix matrix; for n = 3 and k = 2 it starts at mix + 6, so stream
    // j contributes with weight p[j].
    const float* p = mix + k * n;
    if (n == 4) {
      for (uint64_t i = 0; i < d; ++i) {
        // Each element starts from the gated update and then adds the four streams in ascending j,
        // matching the general path below.
        float acc = delta[i] * gate[k];
        acc = std::fma(p[0], streams[i], acc);
        acc = std::fma(p[1], streams[d + i], acc);
        acc = std::fma(p[2], streams[2 * d + i], acc);
        acc = std::fma(p[3], streams[3 * d + i], acc);
        out[i] = acc;
      }
    } else {
      for (uint64_t i = 0; i < d; ++i) out[i] = delta[i] * gate[k];
      for (int32_t j = 0; j < n; ++j) {
        const float* s = streams + static_cast<uint64_t>(j) * d;
        for (uint64_t i = 0; i < d; ++i) out[i] = std::fma(p[j], s[i], out[i]);
      }
    }
  }
}

// h = share x a + um (step 2 of the block).
TARVEX_LOOP_BODY void residual_body(float share, const float* a, const float* um, uint64_t d, float* h) {
  // One fused multiply-add per element: h[i] = share x a[i] + um[i] with a single rounding.
  for (uint64_t i = 0; i < d; ++i) h[i] = std::fma(share, a[i], um[i]);
}

// out[j] = 1 + sum over k of p[k] x tables[k x F + j], k ascending.
TARVEX_LOOP_BODY void modulation_body(const float* p, const float* tables, int32_t F, int32_t begin, int32_t end,
                                      float* out) {
  // Only the columns [begin, end) are written, so pool tasks can split F freely. For F = 6 and j =
  // 2 the eight table entries read are 2, 8, 14, 20, 26, 32, 38 and 44.
  for (int32_t j = begin; j < end; ++j) {
    float acc = 1.0f;
    for (int32_t k = 0; k < 8; ++k) acc = std::fma(p[k], tables[static_cast<uint64_t>(k) * F + j], acc);
    out[j] = acc;
  }
}

// Columns per block of the products: each block's sums stay in registers
// over the whole inner sum (two rows x 32 columns: eight 256-bit or sixteen
// 128-bit accumulators); every sum keeps its order.
constexpr uint64_t kProductBlock = 32;

// Writes scratch row j = sum over i of A[i][j] x row i of X, that is row j of A^T X, for rows
// [row_begin, row_end). Every element sums over i in ascending order from zero in the block, tail
// and single-row paths, so the path taken changes no bit. With T = 70, blocked is 64: two
// 32-column blocks, then a 6-column tail.
TARVEX_LOOP_BODY void phase1_body(const float* X, const float* A, int32_t U, int32_t T, float* scratch,
                                  int32_t row_begin, int32_t row_end) {
  const uint64_t t = static_cast<uint64_t>(T);
  const uint64_t u = static_cast<uint64_t>(U);
  const uint64_t blocked = t - t % kProductBlock;
  // Two rows at a time, so each row of X is read once per pair.
  int32_t j = row_begin;
  // Pairs of rows; an odd count leaves the last row to the single-row loop further down.
  for (; j + 2 <= row_end; j += 2) {
    float* r0 = scratch + static_cast<uint64_t>(j) * t;
    float* r1 = r0 + t;
    for (uint64_t c0 = 0; c0 < blocked; c0 += kProductBlock) {
      // Zeroed accumulators play the part of the zero-filled row of the other paths.
      float s0[kProductBlock] = {};
      float s1[kProductBlock] = {};
      for (uint64_t i = 0; i < u; ++i) {
        const float a0 = A[i * u + static_cast<uint64_t>(j)];
        const float a1 = A[i * u + static_cast<uint64_t>(j) + 1];
        const float* x = X + i * t + c0;
        for (uint64_t col = 0; col < kProductBlock; ++col) {
          s0[col] = std::fma(a0, x[col], s0[col]);
          s1[col] = std::fma(a1, x[col], s1[col]);
        }
      }
      std::copy(s0, s0 + kProductBlock, r0 + c0);
      std::copy(s1, s1 + kProductBlock, r1 + c0);
    }
    // Columns past the last full block are summed straight into the scratch row, again over i in
    // ascending order.
    if (blocked < t) {
      std::fill(r0 + blocked, r0 + t, 0.0f);
      std::fill(r1 + blocked, r1 + t, 0.0f);
      for (uint64_t i = 0; i < u; ++i) {
        const float a0 = A[i * u + static_cast<uint64_t>(j)];
        const float a1 = A[i * u + static_cast<uint64_t>(j) + 1];
        const float* x = X + i * t;
        for (uint64_t col = blocked; col < t; ++col) {
          r0[col] = std::fma(a0, x[col], r0[col]);
          r1[col] = std::fma(a1, x[col], r1[col]);
        }
      }
    }
  }
  // At most one row is left here, when the range holds an odd number of rows.
  for (; j < row_end; ++j) {
    float* r = scratch + static_cast<uint64_t>(j) * t;
    std::fill(r, r + t, 0.0f);
    for (uint64_t i = 0; i < u; ++i) {
      const float a = A[i * u + static_cast<uint64_t>(j)];
      const float* x = X + i * t;
      for (uint64_t col = 0; col < t; ++col) r[col] = std::fma(a, x[col], r[col]);
    }
  }
}

// Writes Y row j = scratch row j x B for the rows [row_begin, row_end); a row of Y needs its own
// scratch row and all of B, nothing else.
TARVEX_LOOP_BODY void phase2_body(const float* scratch, const float* B, int32_t T, float* Y, int32_t row_begin,
                                  int32_t row_end) {
  const uint64_t t = static_cast<uint64_t>(T);
  const uint64_t blocked = t - t % kProductBlock;
  int32_t j = row_begin;
  // Two rows at a time share every load of B.
  for (; j + 2 <= row_end; j += 2) {
    const float* r0 = scratch + static_cast<uint64_t>(j) * t;
    const float* r1 = r0 + t;
    float* y0 = Y + static_cast<uint64_t>(j) * t;
    float* y1 = y0 + t;
    for (uint64_t c0 = 0; c0 < blocked; c0 += kProductBlock) {
      float s0[kProductBlock] = {};
      float s1[kProductBlock] = {};
      for (uint64_t k = 0; k < t; ++k) {
        const float rk0 = r0[k];
        const float rk1 = r1[k];
        const float* b = B + k * t + c0;
        for (uint64_t col = 0; col < kProductBlock; ++col) {
          s0[col] = std::fma(rk0, b[col], s0[col]);
          s1[col] = std::fma(rk1, b[col], s1[col]);
        }
      }
      std::copy(s0, s0 + kProductBlock, y0 + c0);
      std::copy(s1, s1 + kProductBlock, y1 + c0);
    }
    // Tail columns are summed one column at a time over k in ascending order, the order the
    // blocked and single-row paths use.
    for (uint64_t col = blocked; col < t; ++col) {
      float s0 = 0.0f, s1 = 0.0f;
      for (uint64_t k = 0; k < t; ++k) {
        s0 = std::fma(r0[k], B[k * t + col], s0);
        s1 = std::fma(r1[k], B[k * t + col], s1);
      }
      y0[col] = s0;
      y1[col] = s1;
    }
  }
  // Single leftover row: y is zeroed, then gains one scaled row of B per k in ascending order.
  for (; j < row_end; ++j) {
    const float* r = scratch + static_cast<uint64_t>(j) * t;
    float* y = Y + static_cast<uint64_t>(j) * t;
    std::fill(y, y + t, 0.0f);
    for (uint64_t k = 0; k < t; ++k) {
      const float rk = r[k];
      const float* b = B + k * t;
      for (uint64_t col = 0; col < t; ++col) y[col] = std::fma(rk, b[col], y[col]);
    }
  }
}

#if TARVEX_FMA_FORMS
// The same loop bodies compiled under TARVEX_FMA_TARGET; the dispatchers below pick between these
// and the plain bodies at each call.
TARVEX_FMA_TARGET void mix_streams_fma(const float* weight, const float* z, uint64_t d, int32_t n, float* u) {
  mix_streams_body(weight, z, d, n, u);
}
TARVEX_FMA_TARGET void new_streams_fma(const float* mix, const float* gate, const float* delta, const float* streams,
                                       uint64_t d, int32_t n, float* fresh) {
  new_streams_body(mix, gate, delta, streams, d, n, fresh);
}
TARVEX_FMA_TARGET void residual_fma(float share, const float* a, const float* um, uint64_t d, float* h) {
  residual_body(share, a, um, d, h);
}
TARVEX_FMA_TARGET void modulation_fma(const float* p, const float* tables, int32_t F, int32_t begin, int32_t end,
                                      float* out) {
  modulation_body(p, tables, F, begin, end, out);
}
TARVEX_FMA_TARGET void phase1_fma(const float* X, const float* A, int32_t U, int32_t T, float* scratch,
                                  int32_t row_begin, int32_t row_end) {
  phase1_body(X, A, U, T, scratch, row_begin, row_end);
}
TARVEX_FMA_TARGET void phase2_fma(const float* scratch, const float* B, int32_t T, float* Y, int32_t row_begin,
                                  int32_t row_end) {
  phase2_body(scratch, B, T, Y, row_begin, row_end);
}
#endif

// Uses the FMA form only when it is compiled in and fma_form_enabled() reports it; otherwise the
// plain body runs.
void mix_streams(const float* weight, const float* z, uint64_t d, int32_t n, float* u) {
#if TARVEX_FMA_FORMS
  if (fma_form_enabled()) return mix_streams_fma(weight, z, d, n, u);
#endif
  mix_streams_body(weight, z, d, n, u);
}

void new_streams(const float* mix, const float* gate, const float* delta, const float* streams, uint64_t d, int32_t n,
                 float* fresh) {
#if TARVEX_FMA_FORMS
  if (fma_form_enabled()) return new_streams_fma(mix, gate, delta, streams, d, n, fresh);
#endif
  new_streams_body(mix, gate, delta, streams, d, n, fresh);
}

void residual(float share, const float* a, const float* um, uint64_t d, float* h) {
#if TARVEX_FMA_FORMS
  if (fma_form_enabled()) return residual_fma(share, a, um, d, h);
#endif
  residual_body(share, a, um, d, h);
}

void modulation(const float* p, const float* tables, int32_t F, int32_t begin, int32_t end, float* out) {
#if TARVEX_FMA_FORMS
  if (fma_form_enabled()) return modulation_fma(p, tables, F, begin, end, out);
#endif
  modulation_body(p, tables, F, begin, end, out);
}

// The softmax over the 8 mixture logits sum_i x[i] x proj[i x 8 + k].
void mixture_weights(const float* x, int32_t d, const float* mod_proj, float* p) {
  // The mixture count is fixed at 8; mod_proj is d rows of 8 values, row-major.
  constexpr int32_t kMixtures = 8;
  float logit[kMixtures] = {};
  for (int32_t i = 0; i < d; ++i) {
    const float* row = mod_proj + static_cast<uint64_t>(i) * kMixtures;
    for (int32_t k = 0; k < kMixtures; ++k) logit[k] += x[i] * row[k];
  }
  // Subtracting the largest logit keeps every exponential at most 1, and the top one is exactly 1,
  // so total is at least 1 and inv stays finite.
  float top = logit[0];
  for (int32_t k = 1; k < kMixtures; ++k) top = std::max(top, logit[k]);
  float total = 0.0f;
  // Stores each exponential in p[k] and adds it to the total in one expression.
  for (int32_t k = 0; k < kMixtures; ++k) total += p[k] = std::exp(logit[k] - top);
  const float inv = 1.0f / total;
  for (int32_t k = 0; k < kMixtures; ++k) p[k] *= inv;
}

}  // namespace

// Task body: the closure is only read, so all tasks of one dispatch can share it.
void compute_stream_mix(void* closure, int32_t begin, int32_t end) {
  const StreamMixClosure& c = *static_cast<const StreamMixClosure*>(closure);
  const int32_t n = c.n_streams;
  // A malformed closure writes nothing for any row; n is at most kMaxStreams, so the fixed-size
  // arrays below cannot overflow.
  if (n < 1 || n > kMaxStreams || c.d_model <= 0 || c.weights == nullptr) return;
  const uint64_t d = static_cast<uint64_t>(c.d_model);
  const uint64_t width = static_cast<uint64_t>(n) * d;
  const LayerWeights& w = *c.weights;
  for (int32_t t = begin; t < end; ++t) {
    const uint64_t row = static_cast<uint64_t>(t);
    const float* z = c.streams + row * width;
    float* zn = c.normed + row * width;
    int8_t* codes = c.codes + row * width;
    // 1-2. One norm over all n x d values, then one int8 scale for the row.
    rms_norm(z, nullptr, zn, static_cast<int32_t>(width));
    // The scale goes to c.scales[row], where stream_block_rows reads it for the gate and mixing
    // read-outs.
    quantize_row_int8(zn, width, codes, &c.scales[row]);
    // 3-4. Mix weights.
    float p[kMaxStreams];
    // n read-outs from the width-long coded row.
    int8_matvec_rows(codes, w.mix_codes, w.mix_row_scales, static_cast<int32_t>(width), n, p, c.scales[row]);
    float weight[kMaxStreams];
    for (int32_t k = 0; k < n; ++k) {
      // With alpha x p = 0 and no bias table, the own stream gets sigmoid(4), about 0.982, and
      // every other stream sigmoid(-4), about 0.018.
      const float bias = k == c.own_stream ? 4.0f : -4.0f;
      weight[k] = sigmoid(c.alpha * p[k] + bias + half_value(w.mix_bias, static_cast<uint64_t>(k)));
    }
    // 5. The weighted sum of the streams.
    mix_streams(weight, z, d, n, c.u + row * d);
  }
}

// Splits the n_rows token rows over the pool; each task handles its rows in order.
void parallel_for_stream_mix(ThreadPool& pool, int32_t n_rows, StreamMixClosure& closure) {
  parallel_for(pool, n_rows, compute_stream_mix, &closure);
}

void stream_block_rows(void* closure, int32_t begin, int32_t end) {
  const StreamBlockClosure& c = *static_cast<const StreamBlockClosure*>(closure);
  const int32_t n = c.n_streams;
  // A malformed closure leaves every buffer untouched.
  if (n < 1 || n > kMaxStreams || c.d_model <= 0 || c.weights == nullptr || c.model == nullptr) return;
  const int32_t d32 = c.d_model;
  const uint64_t d = static_cast<uint64_t>(d32);
  const uint64_t width = static_cast<uint64_t>(n) * d;
  const LayerWeights& w = *c.weights;
  // The new streams, then the update of the layer.
  thread_local std::vector<float> scratch;
  scratch.resize(width + d);
  float* fresh = scratch.data();
  float* delta = scratch.data() + width;
  for (int32_t t = begin; t < end; ++t) {
    const uint64_t row = static_cast<uint64_t>(t);
    float* a = c.attn + row * d;
    float* h = c.h + row * d;
    float* hn = c.h_normed + row * d;
    float* f = c.ffn_out + row * d;
    const float* um = c.u_memory + row * d;
    const float* u = c.u + row * d;
    float* streams = c.streams + row * width;
    const int8_t* codes = c.codes + row * width;
    const float scale = c.scales[row];

    // 1-4. The residual, the transform and the update.
    rms_norm(a, norm_weights(w.out_norm), a, d32);
    residual(c.residual_share, a, um, d, h);
    rms_norm(h, norm_weights(w.ffn_norm), hn, d32);
    // The transform reads the normalised residual and writes d values to f.
    stream_aux_transform(*c.model, hn, w, f);
    // The update is the transform output plus the residual, less the mix output without memory.
    for (uint64_t i = 0; i < d; ++i) {
      const float y = f[i] + h[i];
      delta[i] = y - u[i];
    }

    // 5. Stream gates in (0, 2).
    float q[kMaxStreams];
    // Reuses the codes and scale that compute_stream_mix stored for this row.
    int8_matvec_rows(codes, w.gate_codes, w.gate_row_scales, static_cast<int32_t>(width), n, q, scale);
    float gate[kMaxStreams];
    for (int32_t k = 0; k < n; ++k) {
      // Gates are 2 x sigmoid(...), in (0, 2). With no other terms the own stream's gate is 1 and
      // the others get about 0.036.
      const float bias = k == c.own_stream ? 0.0f : -4.0f;
      gate[k] = 2.0f / (1.0f + std::exp(-(c.gate_scale * q[k] + bias + half_value(w.gate_bias, static_cast<uint64_t>(k)))));
    }

    // 6-7. The mixing matrix.
    float logits[kMaxStreams * kMaxStreams];
    // At most 64 logits, which fits the fixed array.
    const int32_t nn = n * n;
    int8_matvec_rows(codes, w.mixing_codes, w.mixing_row_scales, static_cast<int32_t>(width), nn, logits, scale);
    for (int32_t i = 0; i < nn; ++i) {
      logits[i] = logits[i] * c.mixing_scale + half_value(w.mixing_bias, static_cast<uint64_t>(i));
    }
    float mix[kMaxStreams * kMaxStreams];
    // Column sums of mix are 1 after the Sinkhorn iterations.
    sinkhorn_normalize_log(logits, mix, n, kSinkhornIterations);

    // 8. New streams from the old ones, all read before any is replaced.
    new_streams(mix, gate, delta, streams, d, n, fresh);
    std::copy(fresh, fresh + width, streams);

    // 9. The stream mean for the hooks.
    if (c.hook_rows != nullptr) {
      float* mean = c.hook_rows + row * d;
      const float inv_n = 1.0f / static_cast<float>(n);
      for (uint64_t i = 0; i < d; ++i) {
        // Sums the streams in ascending k, then scales by 1/n.
        float sum = fresh[i];
        for (int32_t k = 1; k < n; ++k) sum += fresh[static_cast<uint64_t>(k) * d + i];
        mean[i] = sum * inv_n;
      }
    }
  }
}

// Entry that the pool calls for each range of rows.
void stream_block_entry(void* closure, int32_t begin, int32_t end) { stream_block_rows(closure, begin, end); }

void parallel_for_stream_block(ThreadPool& pool, int32_t n_rows, StreamBlockClosure& closure) {
  parallel_for(pool, n_rows, stream_block_entry, &closure);
}

void stream_aux_transform(const Model& m, const float* x, const LayerWeights& w, float* y) {
  // F must equal U x T and be at least d, and both index tables need F entries; otherwise the
  // output is zeroed. A non-positive d writes nothing.
  const int32_t d = static_cast<int32_t>(m.config.d_model);
  const int32_t F = static_cast<int32_t>(m.config.ffn_size);
  const int32_t U = static_cast<int32_t>(m.ffn_factor_rows);
  const int32_t T = static_cast<int32_t>(m.ffn_factor_cols);
  const uint64_t f_size = static_cast<uint64_t>(F);
  if (d <= 0 || F < d || U <= 0 || T <= 0 || static_cast<int64_t>(U) * T != F ||
      m.ffn_index_a.size() < f_size || m.ffn_index_b.size() < f_size) {
    std::fill(y, y + std::max(d, 0), 0.0f);
    return;
  }
  // Four per-thread buffers of F floats; product serves only as the scratch of the two-stage
  // products.
  thread_local std::vector<float> mod;
  thread_local std::vector<float> f1;
  thread_local std::vector<float> f2;
  thread_local std::vector<float> product;
  mod.resize(f_size);
  f1.resize(f_size);
  f2.resize(f_size);
  product.resize(f_size);
  const std::array<const float*, 6>& factor = w.ffn_factors;

  float weights[8];
  mixture_weights(x, d, w.mod_proj, weights);
  // Input scaled element-wise into the first d entries; the rest of f1 is zeroed to fill the U x T
  // matrix.
  for (int32_t i = 0; i < d; ++i) f1[static_cast<size_t>(i)] = x[i] * w.ffn_in_scale[i];
  std::fill(f1.begin() + d, f1.end(), 0.0f);
  // f2 = A^T f1 B, with f1 read as U rows of T values.
  two_stage_product(m, f1.data(), factor[0], factor[1], U, T, product.data(), f2.data());
  // The element-wise stages go over the pool too; every element keeps its
  // own formula, so the split changes no bit. The tasks reach this thread's
  // scratch through pointers: by name they would find their own thread's.
  ThreadPool& pool = const_cast<ThreadPool&>(m.pool);
  float* const mp = mod.data();
  float* const a = f1.data();
  const float* const b = f2.data();
  const int32_t* const ia = m.ffn_index_a.data();
  const int32_t* const ib = m.ffn_index_b.data();
  // Fills mp for its columns, then writes z x sigmoid(z) into f1 for the same columns, gathering
  // from f2 through ia. Tasks touch disjoint parts of f1 and mp and only read f2.
  auto mid = [&](int32_t begin, int32_t end) {
    modulation(weights, w.mod_tables, F, begin, end, mp);
    for (int32_t i = begin; i < end; ++i) {
      const float z = w.ffn_mid_bias[i] + b[ia[i]] * mp[i] * w.ffn_mid_weight[i];
      a[i] = z / (1.0f + std::exp(-z));
    }
  };
  parallel_for(pool, F, mid);
  // The second product reads the activations in f1 and overwrites f2.
  two_stage_product(m, f1.data(), factor[2], factor[3], U, T, product.data(), f2.data());
  auto gather = [&](int32_t begin, int32_t end) {
    // Gathers the new f2 through ib and scales it element-wise into f1.
    for (int32_t i = begin; i < end; ++i) a[i] = b[ib[i]] * w.ffn_gather_weight[i];
  };
  parallel_for(pool, F, gather);
  // Only the first d entries of the third product's result reach y.
  two_stage_product(m, f1.data(), factor[4], factor[5], U, T, product.data(), f2.data());
  for (int32_t i = 0; i < d; ++i) y[i] = f2[static_cast<size_t>(i)] * w.ffn_out_weight[i];
}

void softmax_mixture_modulation(const float* x, int32_t d, const float* mod_proj, const float* mod_tables, float* out,
                                int32_t F) {
  float p[8];
  // Softmax weights of the eight mixtures, then modulation over all F columns.
  mixture_weights(x, d, mod_proj, p);
  modulation(p, mod_tables, F, 0, F, out);
}

void sinkhorn_normalize_log(const float* logits, float* out, int32_t n, int32_t iterations) {
  // Any n outside 1 to 8 returns without writing out.
  if (n < 1 || n > kMaxStreams) return;
  const int32_t nn = n * n;
  // Four-stream form: works on the exponentiated matrix in double. Each row's largest logit is
  // subtracted first, so every row starts with a 1.
  if (n == 4) {
    double e[16];
    for (int32_t i = 0; i < 4; ++i) {
      float top = logits[i * 4];
      for (int32_t j = 1; j < 4; ++j) top = std::max(top, logits[i * 4 + j]);
      for (int32_t j = 0; j < 4; ++j) e[i * 4 + j] = std::exp(static_cast<double>(logits[i * 4 + j]) - top);
    }
    for (int32_t it = 0; it < iterations; ++it) {
      for (int32_t i = 0; i < 4; ++i) {
        // The explicit parentheses fix the order of the four-term sum.
        const double inv = 1.0 / (((e[i * 4] + e[i * 4 + 1]) + e[i * 4 + 2]) + e[i * 4 + 3]);
        for (int32_t j = 0; j < 4; ++j) e[i * 4 + j] *= inv;
      }
      // Columns are normalised last in each iteration, so the columns of the result sum to 1 up to
      // rounding.
      for (int32_t j = 0; j < 4; ++j) {
        const double inv = 1.0 / (((e[j] + e[4 + j]) + e[8 + j]) + e[12 + j]);
        for (int32_t i = 0; i < 4; ++i) e[i * 4 + j] *= inv;
      }
    }
    for (int32_t i = 0; i < 16; ++i) out[i] = static_cast<float>(e[i]);
    return;
  }
  // General form in float and in the log domain: each pass subtracts the log-sum-exp of every row,
  // then of every column.
  float l[kMaxStreams * kMaxStreams];
  std::copy(logits, logits + nn, l);
  for (int32_t it = 0; it < iterations; ++it) {
    for (int32_t i = 0; i < n; ++i) {
      float* r = l + i * n;
      // Starting value for the running maximum of the row.
      float top = -1e30f;
      for (int32_t j = 0; j < n; ++j) top = std::max(top, r[j]);
      float sum = 0.0f;
      for (int32_t j = 0; j < n; ++j) sum += std::exp(r[j] - top);
      const float lse = top + std::log(sum);
      for (int32_t j = 0; j < n; ++j) r[j] -= lse;
    }
    for (int32_t j = 0; j < n; ++j) {
      float top = -1e30f;
      for (int32_t i = 0; i < n; ++i) top = std::max(top, l[i * n + j]);
      float sum = 0.0f;
      for (int32_t i = 0; i < n; ++i) sum += std::exp(l[i * n + j] - top);
      const float lse = top + std::log(sum);
      for (int32_t i = 0; i < n; ++i) l[i * n + j] -= lse;
    }
  }
  // Leaves the log domain only once, after the last iteration.
  for (int32_t i = 0; i < nn; ++i) out[i] = std::exp(l[i]);
}

void two_stage_product_phase1(const float* X, const float* A, int32_t U, int32_t T, float* scratch, int32_t row_begin,
                              int32_t row_end) {
#if TARVEX_FMA_FORMS
  if (fma_form_enabled()) return phase1_fma(X, A, U, T, scratch, row_begin, row_end);
#endif
  phase1_body(X, A, U, T, scratch, row_begin, row_end);
}

void two_stage_product_phase2(const float* scratch, const float* B, int32_t T, float* Y, int32_t row_begin,
                              int32_t row_end) {
#if TARVEX_FMA_FORMS
  if (fma_form_enabled()) return phase2_fma(scratch, B, T, Y, row_begin, row_end);
#endif
  phase2_body(scratch, B, T, Y, row_begin, row_end);
}

// Phase one finishes every row before phase two writes any, which is why Y may be X here.
void two_stage_product_serial(const float* X, const float* A, const float* B, int32_t U, int32_t T, float* scratch,
                              float* Y) {
  if (U <= 0 || T <= 0) return;
  two_stage_product_phase1(X, A, U, T, scratch, 0, U);
  two_stage_product_phase2(scratch, B, T, Y, 0, U);
}

void two_stage_product_task(TwoStageProductClosure& c, int32_t begin, int32_t end) {
  // Pair index i covers rows 2i and 2i + 1, clamped to U. For U = 5 the pair range [2, 3) gives
  // row 4 alone.
  const int32_t row_begin = static_cast<int32_t>(std::min<int64_t>(int64_t{2} * begin, c.U));
  const int32_t row_end = static_cast<int32_t>(std::min<int64_t>(int64_t{2} * end, c.U));
  // An empty or clamped-away range does nothing.
  if (row_begin >= row_end) return;
  // Row j of Y needs row j of the scratch alone, so a range of rows goes
  // through both phases by itself.
  if (c.phases != TwoStageProductPhases::second) {
    two_stage_product_phase1(c.X, c.A, c.U, c.T, c.scratch, row_begin, row_end);
  }
  if (c.phases != TwoStageProductPhases::first) {
    two_stage_product_phase2(c.scratch, c.B, c.T, c.Y, row_begin, row_end);
  }
}

void two_stage_product_entry(void* closure, int32_t begin, int32_t end) {
  two_stage_product_task(*static_cast<TwoStageProductClosure*>(closure), begin, end);
}

void parallel_for_two_stage_product(ThreadPool& pool, const float* X, const float* A, const float* B, int32_t U,
                                    int32_t T, float* scratch, float* Y) {
  if (U <= 0 || T <= 0) return;
  // Ceiling of U / 2; for U = 5 there are 3 pairs.
  const int32_t pairs = static_cast<int32_t>((int64_t{U} + 1) / 2);
  TwoStageProductClosure closure{X, A, B, U, T, scratch, Y, TwoStageProductPhases::both};
  // Bytes in one U x T matrix. The test below checks whether the half-open byte ranges of X and Y
  // overlap.
  const uintptr_t size = static_cast<uintptr_t>(U) * static_cast<uintptr_t>(T) * sizeof(float);
  const uintptr_t x = reinterpret_cast<uintptr_t>(X), y = reinterpret_cast<uintptr_t>(Y);
  if (x < y + size && y < x + size) {
    // In place: every row of X must be read by the first phase before the
    // second writes any row of Y.
    closure.phases = TwoStageProductPhases::first;
    parallel_for(pool, pairs, two_stage_product_entry, &closure);
    // parallel_for returns only after every piece has finished, so all of phase one is done before
    // this dispatch runs phase two.
    closure.phases = TwoStageProductPhases::second;
  }
  parallel_for(pool, pairs, two_stage_product_entry, &closure);
}

}  // namespace tarvex
