/*
 * Tests the multi-stream kernels against double-precision references, and the threaded runs
 * against the serial ones. It covers log-domain Sinkhorn normalization, the two-stage factor
 * product (serial, through the pool, and as a bare task), the softmax-mixture modulation, and the
 * stream mix and stream block closures run through parallel_for. Helpers draw seeded normal inputs
 * and run a mix and then a block on a fixture model. The reference rebuilds each quantity in
 * double from the same int8 read-out rows and activation codes. The threaded tests compare bit for
 * bit, so they only pass while the kernels keep the serial order of sums.
 */
#include "runtime/streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "runtime/model.h"
#include "runtime/thread_pool.h"
#include "tests/support/fixture_forward.h"
#include "tests/support/reference_forward.h"

namespace tarvex {
namespace {

// The same seed always yields the same vector, so the serial and pooled runs and the references
// all see identical inputs.
std::vector<float> normal_values(size_t n, uint32_t seed, float sigma = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, sigma);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// Copies the floats into doubles so that the reference sums accumulate in double precision.
std::vector<double> widen(const float* x, size_t n) { return std::vector<double>(x, x + n); }

// ---- Sinkhorn ----------------------------------------------------------------

TEST(StreamSinkhorn, ColumnsSumToOneAndRowsNearlyForEveryStreamCount) {
  // Each stream count from 1 to kMaxStreams gets its own seed, 40 + n, and logits with sigma 2, so
  // the exponentials spread well apart.
  for (int32_t n = 1; n <= kMaxStreams; ++n) {
    SCOPED_TRACE(n);
    const std::vector<float> logits = normal_values(static_cast<size_t>(n * n), 40u + static_cast<uint32_t>(n), 2.0f);
    // Prefilled with -1 so an entry the kernel never writes fails both the positivity and the sum
    // checks.
    std::vector<float> out(static_cast<size_t>(n * n), -1.0f);
    sinkhorn_normalize_log(logits.data(), out.data(), n, kSinkhornIterations);
    for (int32_t j = 0; j < n; ++j) {
      double column = 0.0, row = 0.0;
      for (int32_t i = 0; i < n; ++i) {
        column += out[static_cast<size_t>(i * n + j)];
        // Swapping the indices makes the same loop also sum row j, so one pass checks column j and
        // row j.
        row += out[static_cast<size_t>(j * n + i)];
        // Every entry must be strictly positive, as exponentials of finite logits are.
        EXPECT_GT(out[static_cast<size_t>(i * n + j)], 0.0f);
      }
      // Columns are held to 1e-5 but rows only to 2e-3, so after kSinkhornIterations passes the
      // column sums must be tight while the row sums may still be slightly off.
      EXPECT_NEAR(column, 1.0, 1e-5) << "column " << j;
      EXPECT_NEAR(row, 1.0, 2e-3) << "row " << j;
    }
    // The double reference runs the same iteration count, so each entry must match it within 1e-5,
    // not merely be doubly stochastic.
    const std::vector<double> expected = ref::sinkhorn(widen(logits.data(), logits.size()), n, kSinkhornIterations);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-5) << i;
  }
}

TEST(StreamSinkhorn, OneStreamIsTheIdentityAndOtherCountsWriteNothing) {
  // A single stream must give exactly 1 for any logit, including -100 and 3e30, where a float
  // exponential underflows or overflows.
  for (float logit : {0.0f, 7.5f, -100.0f, 3e30f}) {
    float out = -1.0f;
    sinkhorn_normalize_log(&logit, &out, 1, kSinkhornIterations);
    EXPECT_EQ(out, 1.0f) << logit;
  }
  // Counts of 9 and 0 are outside the 1..kMaxStreams range checked above, and the test requires
  // them to leave every output at -1.
  std::vector<float> logits(81, 0.5f), out(81, -1.0f);
  sinkhorn_normalize_log(logits.data(), out.data(), 9, kSinkhornIterations);
  sinkhorn_normalize_log(logits.data(), out.data(), 0, kSinkhornIterations);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -1.0f; }));
}

// ---- Two-stage product ---------------------------------------------------------

struct Product {
  // X holds U x T values, A is U x U and B is T x T, all row-major.
  int32_t u, t;
  std::vector<float> x, a, b;
};

// The seeds seed, seed + 1 and seed + 2 keep X, A and B independent of one another.
Product product_inputs(int32_t u, int32_t t, uint32_t seed) {
  return {u, t, normal_values(static_cast<size_t>(u * t), seed), normal_values(static_cast<size_t>(u * u), seed + 1),
          normal_values(static_cast<size_t>(t * t), seed + 2)};
}

// A fresh scratch buffer each call, so the serial result never depends on earlier contents.
std::vector<float> serial(const Product& p) {
  std::vector<float> scratch(p.x.size()), y(p.x.size());
  two_stage_product_serial(p.x.data(), p.a.data(), p.b.data(), p.u, p.t, scratch.data(), y.data());
  return y;
}

// The factor pair is the Kronecker map M[(j, c), (i, k)] = A[i][j] B[k][c]
// on the F = U x T values.
TEST(StreamProduct, FactorPairEqualsTheExplicitKroneckerMatrix) {
  // The shapes run from the 1 x 1 edge case up to 16 x 32, which gives F = 512.
  for (auto [u, t] : {std::pair{4, 8}, std::pair{2, 2}, std::pair{1, 1}, std::pair{16, 32}}) {
    SCOPED_TRACE(u * t);
    const Product p = product_inputs(u, t, 7);
    const int32_t f = u * t;
    // For example, u = 4 and t = 8 give F = 32 and a 32 x 32 dense matrix.
    std::vector<double> m(static_cast<size_t>(f) * f);
    for (int32_t j = 0; j < u; ++j)
      for (int32_t c = 0; c < t; ++c)
        for (int32_t i = 0; i < u; ++i)
          for (int32_t k = 0; k < t; ++k)
            m[static_cast<size_t>(j * t + c) * f + static_cast<size_t>(i * t + k)] =
                double{p.a[static_cast<size_t>(i * u + j)]} * p.b[static_cast<size_t>(k * t + c)];
    std::vector<double> expected(static_cast<size_t>(f), 0.0);
    // A plain dense product in double gives the expected Y for comparison.
    for (int32_t r = 0; r < f; ++r)
      for (int32_t s = 0; s < f; ++s) expected[static_cast<size_t>(r)] += m[static_cast<size_t>(r) * f + s] * p.x[static_cast<size_t>(s)];
    const std::vector<float> y = serial(p);
    EXPECT_LT(ref::relative_error(y.data(), expected.data(), y.size()), 1e-5);
    // In place: Y may be X.
    std::vector<float> inplace = p.x, scratch(p.x.size());
    two_stage_product_serial(inplace.data(), p.a.data(), p.b.data(), u, t, scratch.data(), inplace.data());
    EXPECT_EQ(inplace, y);
  }
}

// Every row keeps the serial form's order of sums wherever the pieces of a
// dispatch fall, so every thread count gives the serial bits, in place too.
TEST(StreamProductThreaded, ParallelProductEqualsTheSerialOneBitForBit) {
  // Twelve shapes: T of 16 to 128 against U of 16, 64 and the odd 7, which cannot split into equal
  // row pairs.
  std::vector<Product> shapes;
  for (int32_t t : {16, 32, 64, 128}) {
    for (int32_t u : {16, 64, 7}) shapes.push_back(product_inputs(u, t, 11u + static_cast<uint32_t>(u * t)));
  }
  // Each thread count builds its own pool and shuts it down after all shapes.
  for (int32_t threads : {1, 2, 4, 8}) {
    ThreadPool pool;
    ASSERT_TRUE(thread_pool_create(pool, threads));
    for (const Product& p : shapes) {
      SCOPED_TRACE(::testing::Message() << "u " << p.u << " t " << p.t << " threads " << threads);
      const std::vector<float> expected = serial(p);
      // Two rounds on the same pool and scratch show that the first dispatch leaves nothing that
      // changes the second.
      for (int32_t round = 0; round < 2; ++round) {
        // Prefilled with -1 so rows the dispatch skipped show up as a mismatch.
        std::vector<float> scratch(p.x.size()), y(p.x.size(), -1.0f);
        parallel_for_two_stage_product(pool, p.x.data(), p.a.data(), p.b.data(), p.u, p.t, scratch.data(), y.data());
        EXPECT_EQ(y, expected);
        // In place, so every row's first phase must finish before any second.
        std::vector<float> inplace = p.x;
        parallel_for_two_stage_product(pool, inplace.data(), p.a.data(), p.b.data(), p.u, p.t, scratch.data(),
                                       inplace.data());
        EXPECT_EQ(inplace, expected);
      }
    }
    // Shut down before the next thread count's pool is created.
    thread_pool_shutdown(pool);
  }
}

// Issued from inside a pool job the dispatch runs inline: one task over every
// row pair, which computes everything serially.
TEST(StreamProductThreaded, DispatchFromInsideATaskRunsSerially) {
  const Product p = product_inputs(16, 128, 3);
  const std::vector<float> expected = serial(p);
  ThreadPool pool;
  ASSERT_TRUE(thread_pool_create(pool, 4));
  // Each outer index has its own result and scratch, so the nested products running on different
  // threads never share a buffer.
  std::vector<std::vector<float>> results(4, std::vector<float>(p.x.size()));
  std::vector<std::vector<float>> scratch(4, std::vector<float>(p.x.size()));
  auto body = [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) {
      const size_t s = static_cast<size_t>(i);
      parallel_for_two_stage_product(pool, p.x.data(), p.a.data(), p.b.data(), 16, 128, scratch[s].data(),
                                     results[s].data());
    }
  };
  // Four indices on a four-thread pool, so several of the products are issued from worker threads
  // and not from the caller.
  parallel_for(pool, 4, body);
  for (const std::vector<float>& r : results) EXPECT_EQ(r, expected);
  // The task itself, handed every row pair, and the two phases one after the other.
  std::vector<float> y(p.x.size()), work(p.x.size());
  // The fields are X, A, B, U = 16, T = 128, the work buffer, Y and the phases to run.
  TwoStageProductClosure closure{p.x.data(), p.a.data(), p.b.data(), 16, 128, work.data(), y.data(),
                                 TwoStageProductPhases::both};
  // With U = 16 the range 0 to 8 covers every row pair, so one call computes the whole product
  // serially.
  two_stage_product_task(closure, 0, 8);
  EXPECT_EQ(y, expected);
  std::fill(y.begin(), y.end(), 0.0f);
  // The first phase alone writes only the work buffer, so Y must stay all zero.
  closure.phases = TwoStageProductPhases::first;
  two_stage_product_task(closure, 0, 8);
  EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](float v) { return v == 0.0f; }));
  // The second phase reads the work buffer the first phase left and must complete Y exactly.
  closure.phases = TwoStageProductPhases::second;
  two_stage_product_task(closure, 0, 8);
  EXPECT_EQ(y, expected);
  thread_pool_shutdown(pool);
}

// ---- Modulation ------------------------------------------------------------------

TEST(StreamModulation, SoftmaxMixtureOfTheTablesPlusOne) {
  // Eight tables are mixed into 40 outputs from 24 inputs.
  const int32_t d = 24, f = 40;
  const std::vector<float> x = normal_values(d, 1), proj = normal_values(static_cast<size_t>(d) * 8, 2, 0.5f),
                           tables = normal_values(static_cast<size_t>(8) * f, 3);
  std::vector<float> out(f);
  softmax_mixture_modulation(x.data(), d, proj.data(), tables.data(), out.data(), f);
  // The double reference uses a softmax without subtracting the maximum, which is safe here
  // because proj has sigma 0.5.
  double l[8] = {}, p[8], total = 0.0;
  for (int32_t k = 0; k < 8; ++k)
    for (int32_t i = 0; i < d; ++i) l[k] += double{x[static_cast<size_t>(i)]} * proj[static_cast<size_t>(i * 8 + k)];
  for (int32_t k = 0; k < 8; ++k) total += p[k] = std::exp(l[k]);
  for (int32_t j = 0; j < f; ++j) {
    // Each output is 1 plus the softmax-weighted sum of the eight tables' entries in that column.
    double e = 1.0;
    for (int32_t k = 0; k < 8; ++k) e += p[k] / total * tables[static_cast<size_t>(k * f + j)];
    EXPECT_NEAR(out[static_cast<size_t>(j)], e, 1e-5) << j;
  }
}

// ---- Stream mix and stream block against a double reference -----------------------

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Scales by 1 / sqrt(mean square + 1e-6); a non-null weight multiplies entry i by 1 + half_at(w,
// i), and nullptr means unweighted.
std::vector<double> rms(const double* x, size_t n, const uint8_t* w) {
  double ss = 0.0;
  for (size_t i = 0; i < n; ++i) ss += x[i] * x[i];
  const double r = 1.0 / std::sqrt(ss / static_cast<double>(n) + 1e-6);
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = x[i] * r * (w != nullptr ? 1.0 + half_at(w, i) : 1.0);
  return out;
}

// Read-out row r of an int8 matrix against int8 activation codes.
double readout(const int8_t* codes, double scale, const int8_t* rows, const float* row_scales, size_t width, int32_t r) {
  // The int8 dot product is summed in int64 so it stays exact before the activation scale and the
  // row scale are applied.
  int64_t sum = 0;
  for (size_t i = 0; i < width; ++i) sum += int64_t{codes[i]} * rows[static_cast<size_t>(r) * width + i];
  return scale * row_scales[r] * static_cast<double>(sum);
}

// Rebuilds the feed-forward path in double: modulation, three two-stage products with factor pairs
// 0/1, 2/3 and 4/5, the gathers through ffn_index_a and ffn_index_b, the SiLU and the output
// weight.
std::vector<double> reference_transform(const Model& m, const LayerWeights& w, const std::vector<double>& x) {
  const int32_t d = static_cast<int32_t>(m.config.d_model), f = static_cast<int32_t>(m.config.ffn_size);
  const int32_t u = static_cast<int32_t>(m.ffn_factor_rows), t = static_cast<int32_t>(m.ffn_factor_cols);
  double l[8] = {}, p[8], total = 0.0, top = -INFINITY;
  for (int32_t k = 0; k < 8; ++k)
    for (int32_t i = 0; i < d; ++i) l[k] += x[static_cast<size_t>(i)] * w.mod_proj[i * 8 + k];
  // Subtracting the largest logit keeps exp finite without changing the softmax.
  for (double v : l) top = std::max(top, v);
  for (int32_t k = 0; k < 8; ++k) total += p[k] = std::exp(l[k] - top);
  std::vector<double> mod(static_cast<size_t>(f)), f1(static_cast<size_t>(f), 0.0);
  for (int32_t j = 0; j < f; ++j) {
    mod[static_cast<size_t>(j)] = 1.0;
    for (int32_t k = 0; k < 8; ++k) mod[static_cast<size_t>(j)] += p[k] / total * w.mod_tables[k * f + j];
  }
  // Copies the n x n matrix of factor i into doubles for ref::two_stage_product.
  auto factor = [&](int32_t i, int32_t n) { return std::vector<double>(w.ffn_factors[static_cast<size_t>(i)], w.ffn_factors[static_cast<size_t>(i)] + n * n); };
  // Only the first d of the f entries receive the scaled input; the rest stay 0 from f1's
  // initialization.
  for (int32_t i = 0; i < d; ++i) f1[static_cast<size_t>(i)] = x[static_cast<size_t>(i)] * w.ffn_in_scale[i];
  std::vector<double> f2 = ref::two_stage_product(f1, factor(0, u), factor(1, t), u, t);
  for (int32_t i = 0; i < f; ++i) {
    // z is bias plus the gathered value times the modulation times the mid weight; z * sigmoid(z)
    // is the SiLU.
    const double z = w.ffn_mid_bias[i] + f2[static_cast<size_t>(m.ffn_index_a[static_cast<size_t>(i)])] * mod[static_cast<size_t>(i)] * w.ffn_mid_weight[i];
    f1[static_cast<size_t>(i)] = z * sigmoid(z);
  }
  f2 = ref::two_stage_product(f1, factor(2, u), factor(3, t), u, t);
  for (int32_t i = 0; i < f; ++i) f1[static_cast<size_t>(i)] = f2[static_cast<size_t>(m.ffn_index_b[static_cast<size_t>(i)])] * w.ffn_gather_weight[i];
  f2 = ref::two_stage_product(f1, factor(4, u), factor(5, t), u, t);
  std::vector<double> y(static_cast<size_t>(d));
  // Only the first d outputs of the last product become the result.
  for (int32_t i = 0; i < d; ++i) y[static_cast<size_t>(i)] = f2[static_cast<size_t>(i)] * w.ffn_out_weight[i];
  return y;
}

// Keeps every buffer the two closures write so that check_against_reference can inspect the codes,
// scales, mix output, streams and hook.
struct BlockRun {
  std::vector<float> streams, normed, u, u_memory, attn, h, hn, ffn, hook;
  std::vector<int8_t> codes;
  std::vector<float> scales;
};

struct BlockInputs {
  int32_t ntok = 0, own = 0;
  // ntok tokens; own is the stream index that gets the +4 mix bias and the 0 gate bias.
  std::vector<float> streams, memory, attn;  // memory: u' - u per row
};

BlockInputs block_inputs(const Model& m, int32_t ntok, int32_t own, uint32_t seed) {
  const size_t d = m.config.d_model, n = m.config.n_streams;
  // Streams are ntok x n x d, while memory and attention are ntok x d; memory uses sigma 0.3.
  BlockInputs in{ntok, own, normal_values(static_cast<size_t>(ntok) * n * d, seed),
                 normal_values(static_cast<size_t>(ntok) * d, seed + 1, 0.3f),
                 normal_values(static_cast<size_t>(ntok) * d, seed + 2)};
  return in;
}

// The mix runs first and writes normed, codes, scales and u. u plus memory then feeds the block,
// which reuses the same codes and scales and overwrites the streams in place.
BlockRun run_block(Model& m, int32_t layer, const BlockInputs& in, bool hook) {
  const int32_t d = static_cast<int32_t>(m.config.d_model), n = static_cast<int32_t>(m.config.n_streams);
  const size_t rows = static_cast<size_t>(in.ntok) * static_cast<size_t>(d);
  const LayerWeights& w = m.layers[static_cast<size_t>(layer)];
  BlockRun r;
  r.streams = in.streams;
  r.normed.assign(r.streams.size(), 0.0f);
  r.codes.assign(r.streams.size(), 0);
  r.scales.assign(static_cast<size_t>(in.ntok), 0.0f);
  r.u.assign(rows, 0.0f);
  // Closure order: streams, n, d, normed, row width n * d, scales, codes, weights, own index, mix
  // alpha, mix output.
  StreamMixClosure mix{r.streams.data(), n, d, r.normed.data(), n * d, r.scales.data(), r.codes.data(), &w, in.own,
                       half_at(w.mix_alpha, 0), r.u.data()};
  parallel_for_stream_mix(m.pool, in.ntok, mix);
  // The block receives both u + memory and the bare u, because its update subtracts the bare mix
  // output.
  r.u_memory = r.u;
  for (size_t i = 0; i < rows; ++i) r.u_memory[i] += in.memory[i];
  r.attn = in.attn;
  r.h.assign(rows, 0.0f);
  r.hn.assign(rows, 0.0f);
  r.ffn.assign(rows, 0.0f);
  // The hook buffer exists only when asked for; otherwise the closure gets nullptr.
  if (hook) r.hook.assign(rows, 0.0f);
  StreamBlockClosure block{r.attn.data(), d, &w, r.h.data(), r.hn.data(), r.ffn.data(), r.u_memory.data(),
                           static_cast<float>(sigmoid(w.residual_gate)), &m, n, r.codes.data(), n * d, r.scales.data(),
                           in.own, half_at(w.gate_scale, 0), half_at(w.mixing_scale, 0), r.u.data(), r.streams.data(),
                           hook ? r.hook.data() : nullptr};
  parallel_for_stream_block(m.pool, in.ntok, block);
  return r;
}

// The mix output, the new streams and their mean in double precision, from
// the same int8 read-out rows; the activation codes are formed here.
void check_against_reference(const Model& m, int32_t layer, const BlockInputs& in, const BlockRun& r) {
  const size_t d = m.config.d_model, n = m.config.n_streams, width = n * d;
  const LayerWeights& w = m.layers[static_cast<size_t>(layer)];
  for (int32_t t = 0; t < in.ntok; ++t) {
    SCOPED_TRACE(t);
    const size_t row = static_cast<size_t>(t);
    const std::vector<double> z = widen(in.streams.data() + row * width, width);
    // The activation codes come from an unweighted RMS norm over all n * d values of the token.
    const std::vector<double> zn = rms(z.data(), width, nullptr);
    const double scale = ref::int8_scale(zn.data(), static_cast<int32_t>(width));
    std::vector<int8_t> codes(width);
    for (size_t i = 0; i < width; ++i) codes[i] = static_cast<int8_t>(ref::int8_code(zn[i], scale));
    // The kernel's scale must match the reference within one part in a million.
    EXPECT_NEAR(r.scales[row], scale, 1e-6 * scale);
    std::vector<double> u(d, 0.0);
    for (size_t k = 0; k < n; ++k) {
      const double p = readout(codes.data(), scale, w.mix_codes, w.mix_row_scales, width, static_cast<int32_t>(k));
      // Each stream's weight is sigmoid(alpha * readout + bias), with +4 added for the own stream
      // and -4 for the others.
      const double wk = sigmoid(half_at(w.mix_alpha, 0) * p + (static_cast<int32_t>(k) == in.own ? 4.0 : -4.0) + half_at(w.mix_bias, k));
      for (size_t i = 0; i < d; ++i) u[i] += wk * z[k * d + i];
    }
    EXPECT_LT(ref::relative_error(r.u.data() + row * d, u.data(), d), 1e-4);

    // h = u + memory + sigmoid(residual_gate) * RMS(attention, out_norm).
    std::vector<double> um(u);
    for (size_t i = 0; i < d; ++i) um[i] += in.memory[row * d + i];
    const std::vector<double> a = rms(widen(in.attn.data() + row * d, d).data(), d, w.out_norm->data);
    std::vector<double> h(d);
    for (size_t i = 0; i < d; ++i) h[i] = um[i] + sigmoid(w.residual_gate) * a[i];
    const std::vector<double> f = reference_transform(m, w, rms(h.data(), d, w.ffn_norm->data));
    std::vector<double> delta(d);
    // delta = ffn + h - u, so the memory and attention terms stay in the update while the mix
    // output is removed.
    for (size_t i = 0; i < d; ++i) delta[i] = f[i] + h[i] - u[i];
    std::vector<double> logits(n * n);
    // There are n * n mixing logits, one read-out row each, scaled by mixing_scale plus a
    // per-entry bias.
    for (size_t k = 0; k < n * n; ++k)
      logits[k] = readout(codes.data(), scale, w.mixing_codes, w.mixing_row_scales, width, static_cast<int32_t>(k)) *
                      half_at(w.mixing_scale, 0) + half_at(w.mixing_bias, k);
    const std::vector<double> P = ref::sinkhorn(logits, static_cast<int32_t>(n), kSinkhornIterations);
    std::vector<double> fresh(width), mean(d, 0.0);
    for (size_t k = 0; k < n; ++k) {
      const double q = readout(codes.data(), scale, w.gate_codes, w.gate_row_scales, width, static_cast<int32_t>(k));
      // The gate is 2 * sigmoid(...), with 0 added for the own stream and -4 for the others, so
      // its range is (0, 2).
      const double g = 2.0 * sigmoid(half_at(w.gate_scale, 0) * q + (static_cast<int32_t>(k) == in.own ? 0.0 : -4.0) + half_at(w.gate_bias, k));
      for (size_t i = 0; i < d; ++i) {
        double v = g * delta[i];
        // The new stream k is g * delta plus row k of the Sinkhorn matrix applied to the old
        // streams.
        for (size_t j = 0; j < n; ++j) v += P[k * n + j] * z[j * d + i];
        fresh[k * d + i] = v;
        // The hook, when present, must equal the mean of the new streams.
        mean[i] += v / static_cast<double>(n);
      }
    }
    EXPECT_LT(ref::relative_error(r.streams.data() + row * width, fresh.data(), width), 1e-4);
    if (!r.hook.empty()) {
      EXPECT_LT(ref::relative_error(r.hook.data() + row * d, mean.data(), d), 1e-4);
    }
  }
}

// Four streams with 32 factor columns (the parallel product), three streams
// with 16, and the single stream.
fixture::ForwardShape wide_ffn_shape() {
  // Built from a four-stream fixture shape with the ffn size raised to 512 and a new seed.
  fixture::ForwardShape s = fixture::forward_shape("streams4_conv3_kv3_sliding_mem2");
  s.name = "streams4_ffn512";
  s.ffn_size = 512;
  s.seed = 31;
  return s;
}

TEST(StreamBlock, MixAndBlockMatchADoubleReference) {
  const std::vector<fixture::ForwardShape> shapes = {wide_ffn_shape(), fixture::forward_shape("streams3_conv1_kv2_mem1"),
                                                     fixture::forward_shape("plain")};
  for (const fixture::ForwardShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::unique_ptr<Model> m = fixture::load_forward_model(shape, 1);
    ASSERT_NE(m, nullptr);
    // With this shape, 512 must factor into 32 columns, which takes the parallel product path.
    if (shape.ffn_size == 512) {
      ASSERT_EQ(m->ffn_factor_cols, 32u);
    }
    const int32_t n = static_cast<int32_t>(m->config.n_streams);
    for (int32_t ntok : {1, 3}) {
      // One token uses layer 0 and three tokens use layer 1, so both layers' weights are
      // exercised.
      const int32_t layer = ntok == 1 ? 0 : 1;
      const int32_t own = (ntok + 4) % n;  // an active index of 5 with four streams owns stream 1
      const BlockInputs in = block_inputs(*m, ntok, own, 100u + static_cast<uint32_t>(ntok));
      // The hook is written only in the three-token run.
      const BlockRun r = run_block(*m, layer, in, ntok == 3);
      check_against_reference(*m, layer, in, r);
    }
  }
}

TEST(StreamBlock, AllZeroStreamsGiveZeroCodesScaleOneAndAZeroMix) {
  std::unique_ptr<Model> m = fixture::load_forward_model(fixture::forward_shape("streams3_conv1_kv2_mem1"), 1);
  ASSERT_NE(m, nullptr);
  // Two tokens, with stream 0 as the own stream.
  BlockInputs in = block_inputs(*m, 2, 0, 5);
  const size_t width = static_cast<size_t>(m->config.n_streams) * m->config.d_model;
  // Zeroes every stream of the second token, leaving the first token random.
  std::fill(in.streams.begin() + static_cast<ptrdiff_t>(width), in.streams.end(), 0.0f);
  const BlockRun r = run_block(*m, 0, in, false);
  // For the all-zero token the scale must be exactly 1, every code 0 and the mix output 0, with no
  // division by a zero norm.
  EXPECT_EQ(r.scales[1], 1.0f);
  EXPECT_TRUE(std::all_of(r.codes.begin() + static_cast<ptrdiff_t>(width), r.codes.end(), [](int8_t c) { return c == 0; }));
  EXPECT_TRUE(std::all_of(r.u.begin() + m->config.d_model, r.u.end(), [](float v) { return v == 0.0f; }));
  check_against_reference(*m, 0, in, r);
}

// One token runs the block on the caller and spreads the product over the
// pool; several tokens split the rows and run the product inline. Either
// way the result is the one-thread result, with 32 and 64 factor columns.
TEST(StreamBlockThreaded, ThreadCountDoesNotChangeTheStreams) {
  // Raises ffn to 2048, which gives a second factor width (64 columns, per the note above).
  fixture::ForwardShape wider = wide_ffn_shape();
  wider.name = "streams4_ffn2048";
  wider.ffn_size = 2048;
  for (const fixture::ForwardShape& shape : {wide_ffn_shape(), wider}) {
    // The one-thread model is the reference for each pooled model of the same shape.
    std::unique_ptr<Model> single = fixture::load_forward_model(shape, 1);
    ASSERT_NE(single, nullptr);
    for (int32_t threads : {2, 4}) {
      std::unique_ptr<Model> pooled = fixture::load_forward_model(shape, threads);
      ASSERT_NE(pooled, nullptr);
      ASSERT_EQ(thread_pool_size(pooled->pool), threads);
      for (int32_t ntok : {1, 5}) {
        SCOPED_TRACE(::testing::Message() << shape.name << " threads " << threads << " tokens " << ntok);
        // The inputs come from the single-thread model's shape, which the pooled model shares, so
        // both runs see identical data.
        const BlockInputs in = block_inputs(*single, ntok, 2, 60u + static_cast<uint32_t>(ntok));
        const BlockRun a = run_block(*single, 1, in, true);
        const BlockRun b = run_block(*pooled, 1, in, true);
        // Bit equality: the thread count may change neither the sums' order nor the results.
        EXPECT_EQ(a.u, b.u);
        EXPECT_EQ(a.streams, b.streams);
        EXPECT_EQ(a.hook, b.hook);
      }
    }
  }
}

}  // namespace
}  // namespace tarvex
