/*
 * Checks a double-precision reference forward pass (`ref::`) against fixture models loaded through
 * the runtime, and checks its building blocks in isolation. Each fixture shape is loaded once into
 * a cache, and the reference is built from that loaded model, so both sides read the same codes.
 * The first tests compare the reference's decoded matrices, codebooks and int8 read-out rows with
 * the model's own. Hand-worked cases then pin down attention, Sinkhorn, the two-stage product,
 * visibility windows and n-gram hashing. The last tests run whole forward passes to check rounding
 * bounds, determinism, the effect of call splits, causality and the final norm and logits.
 */
#include "tests/support/reference_forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <numeric>

#include "runtime/model_load.h"
#include "tests/support/fixture_forward.h"
#include "tools/zolt/layout.h"

namespace tarvex {
namespace {

using fixture::ForwardShape;
using ref::ForwardOptions;
using ref::ForwardTrace;
using ref::ReferenceModel;
using ref::Rounding;

// Holds the runtime model together with the reference built from it. The reference is filled only
// when the model loaded; otherwise it stays default-constructed.
struct Loaded {
  std::unique_ptr<Model> model;
  ReferenceModel reference;
};

// Each fixture is built once for the whole suite; tests only read them.
const Loaded& load(const ForwardShape& shape) {
  // A function-local static map keyed by shape name, so each fixture is built at most once per
  // test process. Inserting into a std::map does not invalidate references to other entries, so
  // returned references stay valid across later loads.
  static std::map<std::string, Loaded> cache;
  auto it = cache.find(shape.name);
  if (it == cache.end()) {
    Loaded l;
    l.model = fixture::load_forward_model(shape);
    // A failed load is still cached, with a null model. Every later lookup of that shape returns
    // the same null model, which the tests' ASSERT_NE checks catch.
    if (l.model) l.reference = ref::make_reference(*l.model);
    it = cache.emplace(shape.name, std::move(l)).first;
  }
  return it->second;
}

// Token ids are drawn below the model's vocab_rows, so every id indexes a real embedding row. The
// default seed of 7 keeps sequences the same from run to run.
std::vector<int32_t> tokens_for(const Model& m, uint32_t count, uint64_t seed = 7) {
  return fixture::forward_tokens(count, seed, m.config.vocab_rows);
}

TEST(ReferenceForward, EveryFixtureShapeLoadsWithItsWindowsAndCacheWidth) {
  for (const ForwardShape& shape : fixture::forward_shapes()) {
    SCOPED_TRACE(shape.name);
    const Loaded& l = load(shape);
    ASSERT_NE(l.model, nullptr);
    EXPECT_EQ(l.model->config.n_streams, shape.n_streams);
    EXPECT_EQ(l.model->config.memory_slots, shape.memory_layers.size());
    // Window sizes are checked only for shapes with a sliding limit. Shapes whose name ends in
    // "_long" must have a window of at least 72 rather than 40.
    if (shape.sliding_limit != 0) {
      EXPECT_GE(l.model->sliding_window, 40);
      if (shape.name.ends_with("_long")) {
        EXPECT_GE(l.model->sliding_window, 72);
      }
    }
  }
  // The requested 4-bit cache needs power-of-two heads: 48-wide values get int8.
  EXPECT_EQ(load(fixture::forward_shape("wide160_kv4_requested")).model->kv_bits, 0);
  // Here the requested 3-bit cache is kept, unlike the 4-bit request just above.
  EXPECT_EQ(load(fixture::forward_shape("streams4_conv3_kv3_sliding_mem2")).model->kv_bits, 3);
}

// The reference's own decoder of the codes against the model's rows, every
// width and a padded last group included.
TEST(ReferenceForward, RotatedMatricesDecodeToTheModelsRows) {
  for (const char* name : {"streams4_conv4_kv4_mixed_long", "wide160_kv4_requested", "streams3_conv1_kv2_mem1"}) {
    SCOPED_TRACE(name);
    const Loaded& l = load(fixture::forward_shape(name));
    ASSERT_NE(l.model, nullptr);
    const Model& m = *l.model;
    const LayerWeights& w = m.layers[0];
    // Pairs each model tensor with the reference's rotated copy: the embedding plus five of layer
    // 0's weights.
    std::vector<std::pair<const TensorDesc*, const ref::RotatedMatrix*>> pairs = {
        {m.token_embedding, &l.reference.embedding_matrix},
        {w.wq, &l.reference.layers[0].wq},
        {w.wk, &l.reference.layers[0].wk},
        {w.wv, &l.reference.layers[0].wv},
        {w.w_gate, &l.reference.layers[0].w_gate},
        {w.wo, &l.reference.layers[0].wo}};
    // Memory projections exist only for shapes with memory layers, so they are compared only then.
    if (!m.memory_weights.empty()) {
      pairs.push_back({m.memory_weights[0].proj_a, &l.reference.memory[0].proj_a});
      pairs.push_back({m.memory_weights[0].proj_b, &l.reference.memory[0].proj_b});
    }
    for (const auto& [tensor, rotated] : pairs) {
      SCOPED_TRACE(tensor->bits);
      std::vector<float> row(tensor->dims[1]);
      // Checks the first and the last row. For a one-row tensor this compares row 0 twice.
      for (int32_t r : {0, static_cast<int32_t>(tensor->dims[0]) - 1}) {
        dequantize_row(m, *tensor, r, row.data());
        const std::vector<double> mine = ref::natural_row(*rotated, r, false);
        ASSERT_EQ(mine.size(), row.size());
        // The runtime dequantises to float and the reference works in double, so agreement is only
        // required to 1e-6 relative error.
        EXPECT_LT(ref::relative_error(row.data(), mine.data(), row.size()), 1e-6);
      }
    }
  }
}

TEST(ReferenceForward, KernelLevelsAndCacheCodesMatchTheModelsCodebooks) {
  for (const char* name : {"streams3_conv1_kv2_mem1", "streams4_conv3_kv3_sliding_mem2", "streams4_conv4_kv4_mixed_long"}) {
    SCOPED_TRACE(name);
    const Loaded& l = load(fixture::forward_shape(name));
    ASSERT_NE(l.model, nullptr);
    const QuantCodebooks& books = l.model->codebooks;
    const std::vector<float>& block = l.model->directory.codebook_block;
    // Each entry gives a code width, the model's level table, its scale and the number of codes,
    // 2^bits. Only that many table entries are compared.
    const struct {
      int32_t bits;
      const std::array<int8_t, 16>& table;
      float scale;
      uint32_t count;
    } widths[] = {{2, books.levels_q2, books.scale_q2, 4}, {3, books.levels_q3, books.scale_q3, 8},
                  {4, books.levels_q4, books.scale_q4, 16}, {1, books.levels_q1, books.scale_q1, 2}};
    for (const auto& wd : widths) {
      const ref::KernelLevels k = ref::kernel_levels(block, wd.bits);
      EXPECT_EQ(k.scale, wd.scale) << wd.bits;
      for (uint32_t c = 0; c < wd.count; ++c) EXPECT_EQ(k.levels[c], wd.table[c]) << wd.bits << " code " << c;
    }
    // A bits argument of 5 selects the ternary table. Only its codes 1 and 3 are pinned, to +127
    // and -127.
    const ref::KernelLevels ternary = ref::kernel_levels(block, 5);
    EXPECT_EQ(ternary.scale, books.scale_ternary);
    EXPECT_EQ(ternary.levels[1], 127);
    EXPECT_EQ(ternary.levels[3], -127);
    const int32_t b = l.reference.kv_bits;
    ASSERT_EQ(b, l.model->kv_bits);
    // A b-bit cache has 2^b - 1 boundaries; for example, b = 3 gives 7. With b = 0 the loop runs
    // zero times, because 1 << 0 is 1.
    for (int32_t i = 0; i + 1 < (1 << b); ++i) EXPECT_EQ(l.reference.kv_boundaries[i], books.kv_boundaries[i]);
    // The reference scale is narrowed to float before the exact comparison with the model's float.
    EXPECT_EQ(static_cast<float>(l.reference.kv_code_scale), books.kv_code_scale);
    // The stream read-outs' int8 rows.
    for (size_t layer = 0; layer < l.model->layers.size(); ++layer) {
      const LayerWeights& w = l.model->layers[layer];
      const ref::ReferenceLayer& r = l.reference.layers[layer];
      // Each tuple holds the reference's int8 matrix, the model's code pointer and the model's
      // per-row scales, for the mix, gate and mixing read-outs.
      for (const auto& [mine, codes, scales] : {std::tuple{&r.mix, w.mix_codes, w.mix_row_scales},
                                                std::tuple{&r.gate, w.gate_codes, w.gate_row_scales},
                                                std::tuple{&r.mixing, w.mixing_codes, w.mixing_row_scales}}) {
        // Fixes the reference code count at rows × width before std::equal reads that many codes
        // through the model's pointer.
        ASSERT_EQ(mine->codes.size(), static_cast<size_t>(mine->rows) * mine->width);
        EXPECT_TRUE(std::equal(mine->codes.begin(), mine->codes.end(), codes)) << layer;
        for (int32_t i = 0; i < mine->rows; ++i) EXPECT_EQ(mine->scales[static_cast<size_t>(i)], scales[i]);
      }
    }
  }
}

TEST(ReferenceForward, AttentionOfAHandComputedCase) {
  // Two keys along the axes, scale 0.5: scores 0.5 and -0.25.
  const double q[2] = {1.0, -0.5};
  const double k0[2] = {1.0, 0.0}, k1[2] = {0.0, 1.0};
  const double v0[3] = {1.0, 2.0, 3.0}, v1[3] = {-1.0, 0.0, 5.0};
  // The scores are q·k times the scale: q·k0 = 1 gives 0.5, and q·k1 = -0.5 gives -0.25.
  const std::vector<double> out = ref::attend(q, {k0, k1}, {v0, v1}, 2, 3, 0.5);
  // Softmax of the two scores: p0 = e^0.75 / (e^0.75 + 1) ≈ 0.679 and p1 ≈ 0.321. The output is
  // p0·v0 + p1·v1, so out[0] ≈ 0.358.
  const double p0 = std::exp(0.5) / (std::exp(0.5) + std::exp(-0.25)), p1 = 1.0 - p0;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NEAR(out[0], p0 * 1.0 - p1, 1e-15);
  EXPECT_NEAR(out[1], p0 * 2.0, 1e-15);
  // This entry is near 3.6, so its tolerance is looser than that of the smaller entries.
  EXPECT_NEAR(out[2], p0 * 3.0 + p1 * 5.0, 1e-14);
  // One key: its value; no key: zeros.
  EXPECT_EQ(ref::attend(q, {k1}, {v1}, 2, 3, 0.5), std::vector<double>(v1, v1 + 3));
  // With no keys, the result must be exact zeros of the value width.
  EXPECT_EQ(ref::attend(q, {}, {}, 2, 3, 0.5), std::vector<double>(3, 0.0));
}

TEST(ReferenceForward, SinkhornColumnsSumToOneAndRowsNearly) {
  zolt::Rng rng(5);
  for (int32_t n : {1, 2, 3, 4, 8}) {
    SCOPED_TRACE(n);
    // An n×n row-major matrix of logits in [0, 3); p[i*n+j] is row i, column j.
    std::vector<double> logits(static_cast<size_t>(n * n));
    for (double& x : logits) x = 3.0 * rng.uniform();
    const std::vector<double> p = ref::sinkhorn(logits, n, 20);
    for (int32_t j = 0; j < n; ++j) {
      double col = 0.0, row = 0.0;
      for (int32_t i = 0; i < n; ++i) {
        EXPECT_GT(p[static_cast<size_t>(i * n + j)], 0.0);
        col += p[static_cast<size_t>(i * n + j)];
        row += p[static_cast<size_t>(j * n + i)];
      }
      // Column sums must hold to 1e-12, while row sums after the 20 iterations need only reach
      // 1e-3.
      EXPECT_NEAR(col, 1.0, 1e-12);
      EXPECT_NEAR(row, 1.0, 1e-3);
    }
  }
  // A single entry comes out as 1 whatever its logit.
  EXPECT_EQ(ref::sinkhorn({-7.0}, 1, 20), std::vector<double>{1.0});
}

TEST(ReferenceForward, TwoStageProductIsTheKroneckerFactoredMap) {
  const int32_t u = 4, t = 8;
  zolt::Rng rng(9);
  auto random = [&](size_t n) {
    std::vector<double> v(n);
    for (double& x : v) x = rng.uniform();
    return v;
  };
  // x is a u×t row-major matrix, a is u×u and b is t×t, all uniform random.
  const std::vector<double> x = random(u * t), a = random(u * u), b = random(t * t);
  const std::vector<double> y = ref::two_stage_product(x, a, b, u, t);
  // y = (A^T kron B^T) x on the row-major vector: entry (j, c) sums A[i][j] B[k][c] X[i][k].
  for (int32_t j = 0; j < u; ++j)
    for (int32_t c = 0; c < t; ++c) {
      double want = 0.0;
      for (int32_t i = 0; i < u; ++i)
        for (int32_t k = 0; k < t; ++k) want += a[i * u + j] * b[k * t + c] * x[i * t + k];
      EXPECT_NEAR(y[j * t + c], want, 1e-12);
    }
}

TEST(ReferenceForward, VisiblePositionsOfSinksAndWindows) {
  ReferenceModel m;
  // Bit 0 set marks layer 0 global; layer 1 has its bit clear and so slides.
  m.config.global_layer_mask = 0b01;  // layer 0 global, layer 1 sliding
  m.config.sliding_limit = 10;
  m.window_length = 8;
  m.sliding_window = 10;
  auto range = [](int32_t first, int32_t last) {
    std::vector<int32_t> v(static_cast<size_t>(last - first + 1));
    std::iota(v.begin(), v.end(), first);
    return v;
  };
  auto join = [](std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Global: every sink, then the window up to the query.
  EXPECT_EQ(ref::visible_positions(m, 0, 20, 21, 4), join(range(0, 3), range(13, 20)));
  // A later end of the same call shortens the ring of an earlier token.
  EXPECT_EQ(ref::visible_positions(m, 0, 20, 25, 4), join(range(0, 3), range(17, 20)));
  // Inside the sinks only the sinks up to the query.
  EXPECT_EQ(ref::visible_positions(m, 0, 2, 9, 4), range(0, 2));
  // Near the start, the sliding layer gives the same answer as the global one.
  EXPECT_EQ(ref::visible_positions(m, 1, 2, 9, 4), range(0, 2));
  // Sliding: sinks only within the last sliding_limit positions.
  EXPECT_EQ(ref::visible_positions(m, 1, 12, 13, 4), join({3}, range(4, 12)));
  // At end 21 the limit starts at position 11, past every sink, so only 11..20 remain.
  EXPECT_EQ(ref::visible_positions(m, 1, 20, 21, 4), range(11, 20));
  // No sliding window: layer 1 uses the global window.
  m.sliding_window = 0;
  // With sliding_window set to 0, the sliding layer falls back to the global window and sinks.
  EXPECT_EQ(ref::visible_positions(m, 1, 20, 21, 4), join(range(0, 3), range(13, 20)));

  m.memory_window = 8;
  // Rows below the sink count of 4 are visible. Otherwise a row must lie within memory_window of
  // 40: 40 - 8 = 32 is the first such row, so 31 is hidden. Negative rows are never visible.
  EXPECT_TRUE(ref::memory_row_visible(m, 3, 40, 4));
  EXPECT_FALSE(ref::memory_row_visible(m, 31, 40, 4));
  EXPECT_TRUE(ref::memory_row_visible(m, 32, 40, 4));
  EXPECT_FALSE(ref::memory_row_visible(m, -1, 40, 4));
}

TEST(ReferenceForward, NgramRowsHashOnlyTheLastTokensOfEachOrder) {
  // Value-initialised config; only the memory fields below matter here. Heads 0–1 fall to order 1
  // (unigram) and heads 2–3 to order 3, as the next assertions show.
  ModelConfig c{};
  c.memory_heads = 4;
  c.memory_orders = 2;
  c.memory_ngram[0] = 1;
  c.memory_ngram[1] = 3;
  c.memory_rows = 1000;
  std::vector<int32_t> a = {30, 31, 32, 33, 34, 35}, b = a;
  b[1] = 99;
  for (int32_t head = 0; head < 4; ++head) {
    // Order 3 needs two earlier tokens; order 1 hashes from position 0.
    EXPECT_EQ(ref::ngram_row(c, a, head, 1) < 0, head >= 2) << head;
    EXPECT_GE(ref::ngram_row(c, a, head, 2), 0);
    EXPECT_LT(ref::ngram_row(c, a, head, 2), 1000);
    // Position 4 reads tokens 2..4 at most, so token 1 does not matter.
    EXPECT_EQ(ref::ngram_row(c, a, head, 4), ref::ngram_row(c, b, head, 4));
  }
  // At position 3 the order-3 head reads tokens 1..3, so changing token 1 changes its row. The
  // order-1 head reads only token 3.
  EXPECT_NE(ref::ngram_row(c, a, 2, 3), ref::ngram_row(c, b, 2, 3));
  EXPECT_EQ(ref::ngram_row(c, a, 0, 3), ref::ngram_row(c, b, 0, 3));
  // Heads of one order differ by their seed.
  EXPECT_NE(ref::ngram_row(c, a, 2, 4), ref::ngram_row(c, a, 3, 4));
}

// The roundings move the result by a bounded amount, each on its own too.
// Measured on these fixtures: about 0.02 with an int8 cache, up to 0.3 with
// the coarse codes of a compressed cache.
TEST(ReferenceForward, RoundingOnAndOffDifferBoundedly) {
  for (const ForwardShape& shape : fixture::forward_shapes()) {
    SCOPED_TRACE(shape.name);
    const Loaded& l = load(shape);
    ASSERT_NE(l.model, nullptr);
    // The bounds leave headroom over the measured errors, with a larger bound when the cache is
    // compressed (kv_bits nonzero).
    const double bound = l.reference.kv_bits != 0 ? 0.6 : 0.1;
    const std::vector<int32_t> ids = tokens_for(*l.model, 20);
    // rounded keeps ForwardOptions' default rounding. The 1e-4 lower bounds require it to differ
    // from Rounding::none().
    ForwardOptions exact, rounded;
    exact.rounding = Rounding::none();
    const ForwardTrace a = ref::reference_forward(l.reference, ids, exact);
    const ForwardTrace b = ref::reference_forward(l.reference, ids, rounded);
    const size_t v = a.logits.size();
    const double logit_error = ref::relative_error(b.logits.data(), a.logits.data(), v);
    EXPECT_GT(logit_error, 1e-4);
    EXPECT_LT(logit_error, bound);
    // Starts at tap 1 because tap 0, the embedding, is checked for exact equality below.
    for (size_t k = 1; k < a.hidden.size(); ++k) {
      const double e = ref::relative_error(b.hidden[k].data(), a.hidden[k].data(), a.hidden[k].size());
      EXPECT_GT(e, 1e-4) << "tap " << k;
      EXPECT_LT(e, bound) << "tap " << k;
    }
    // The embedding tap is never rounded.
    EXPECT_EQ(a.hidden[0], b.hidden[0]);
    for (int flag = 0; flag < 3; ++flag) {
      ForwardOptions one = exact;
      (flag == 0 ? one.rounding.activations : flag == 1 ? one.rounding.levels : one.rounding.cache) = true;
      const ForwardTrace c = ref::reference_forward(l.reference, ids, one);
      const double e = ref::relative_error(c.logits.data(), a.logits.data(), v);
      EXPECT_GT(e, 1e-4) << "flag " << flag;
      EXPECT_LT(e, bound) << "flag " << flag;
    }
  }
}

TEST(ReferenceForward, RepeatedRunsAndModelsGiveIdenticalTraces) {
  const ForwardShape& shape = fixture::forward_shape("streams4_conv3_kv3_sliding_mem2");
  const Loaded& one = load(shape);
  // Builds a second model and reference directly, bypassing the cache, to show that separate loads
  // agree bit for bit.
  Loaded two;
  two.model = fixture::load_forward_model(shape);
  ASSERT_NE(two.model, nullptr);
  two.reference = ref::make_reference(*two.model);
  ASSERT_NE(one.model, nullptr);
  const std::vector<int32_t> ids = tokens_for(*one.model, 24);
  ForwardOptions o;
  o.sink_count = 3;
  // Call sizes of 5 and 19 sum to the 24 tokens.
  o.calls = {5, 19};
  const ForwardTrace a = ref::reference_forward(one.reference, ids, o);
  const ForwardTrace b = ref::reference_forward(one.reference, ids, o);
  const ForwardTrace c = ref::reference_forward(two.reference, ids, o);
  EXPECT_EQ(a.hidden, b.hidden);
  EXPECT_EQ(a.logits, b.logits);
  EXPECT_EQ(a.hidden, c.hidden);
  EXPECT_EQ(a.logits, c.logits);
  EXPECT_EQ(a.final_hidden, c.final_hidden);
  ASSERT_EQ(a.call_logits.size(), 2u);
  // The last call's logits are the final logits.
  EXPECT_EQ(a.call_logits[1], a.logits);
  // One tap for the embedding plus one per layer.
  EXPECT_EQ(a.hidden.size(), shape.n_layers + 1);
  EXPECT_EQ(a.logits.size(), one.model->config.vocab_rows);
}

// How a sequence is cut into calls matters only once a call's end pushes
// positions its earlier tokens would see out of the window.
TEST(ReferenceForward, CallSplitMattersOnlyPastTheWindow) {
  const ForwardShape& shape = fixture::forward_shape("streams4_conv3_kv3_sliding_mem2");
  const Loaded& l = load(shape);
  ASSERT_NE(l.model, nullptr);
  // The 40-token runs below fit exactly inside this window, so their call split must not matter.
  ASSERT_EQ(l.reference.sliding_window, 40);
  const std::vector<int32_t> ids = tokens_for(*l.model, 64, 3);
  // Runs the first count tokens with the given call sizes. An empty list feeds the prefix as a
  // single call.
  auto run = [&](int32_t count, std::vector<int32_t> calls) {
    ForwardOptions o;
    o.sink_count = 2;
    o.calls = std::move(calls);
    return ref::reference_forward(l.reference, std::vector<int32_t>(ids.begin(), ids.begin() + count), o);
  };
  const ForwardTrace singles = run(40, std::vector<int32_t>(40, 1));
  const ForwardTrace chunks = run(40, {32, 8});
  const ForwardTrace whole = run(40, {});
  EXPECT_EQ(singles.logits, whole.logits);
  EXPECT_EQ(chunks.logits, whole.logits);
  EXPECT_EQ(singles.hidden, chunks.hidden);
  // The 32nd single call ends at position 31, the same position as the end of the first 32-token
  // chunk.
  EXPECT_EQ(singles.call_logits[31], chunks.call_logits[0]);

  const ForwardTrace long_singles = run(64, std::vector<int32_t>(64, 1));
  const ForwardTrace long_chunks = run(64, {32, 32});
  // Position 32 sees the sliding window back to position 0 when fed alone,
  // but only from 24 on when its call runs to 64; the sliding layer 0 differs
  // at once, and everything downstream differs as well.
  const int32_t d = static_cast<int32_t>(shape.d_model);
  // Tap 1 is the output of layer 0. Position 31 still agrees between the two splits.
  EXPECT_EQ(std::vector<double>(long_singles.row(1, 31), long_singles.row(1, 31) + d),
            std::vector<double>(long_chunks.row(1, 31), long_chunks.row(1, 31) + d));
  EXPECT_NE(std::vector<double>(long_singles.row(1, 32), long_singles.row(1, 32) + d),
            std::vector<double>(long_chunks.row(1, 32), long_chunks.row(1, 32) + d));
  EXPECT_NE(long_singles.logits, long_chunks.logits);
}

// No position reads a later one: not through attention, the convolution or
// the memory look-back.
TEST(ReferenceForward, LaterTokensNeverReachEarlierPositions) {
  for (const char* name : {"streams4_conv4_kv4_mixed_long", "wide160_kv4_requested"}) {
    SCOPED_TRACE(name);
    const Loaded& l = load(fixture::forward_shape(name));
    ASSERT_NE(l.model, nullptr);
    std::vector<int32_t> a = tokens_for(*l.model, 16), b = a;
    // Changes token 10 to 300, or to 301 if it already is 300, so the two sequences always differ
    // there.
    b[10] = b[10] == 300 ? 301 : 300;
    ForwardOptions o;
    o.sink_count = 2;
    const ForwardTrace ta = ref::reference_forward(l.reference, a, o), tb = ref::reference_forward(l.reference, b, o);
    // The first 10 rows, positions 0..9, of every tap must match. From position 10 on, every tap
    // must differ, the embedding tap included.
    const size_t split = 10 * static_cast<size_t>(ta.d_model);
    for (size_t k = 0; k < ta.hidden.size(); ++k) {
      EXPECT_TRUE(std::equal(ta.hidden[k].begin(), ta.hidden[k].begin() + split, tb.hidden[k].begin())) << k;
      EXPECT_FALSE(std::equal(ta.hidden[k].begin() + split, ta.hidden[k].end(), tb.hidden[k].begin() + split)) << k;
    }
  }
}

TEST(ReferenceForward, OneStreamCarriesTheMeanAndLogitsComeFromTheFinalNorm) {
  const Loaded& l = load(fixture::forward_shape("plain"));
  ASSERT_NE(l.model, nullptr);
  const std::vector<int32_t> ids = tokens_for(*l.model, 6);
  ForwardOptions o;
  // Rounding is off so the hand computations below can match closely.
  o.rounding = Rounding::none();
  const ForwardTrace t = ref::reference_forward(l.reference, ids, o);
  const int32_t d = t.d_model;
  // The embedding tap is the dequantised row times sqrt(d_model).
  std::vector<float> row(static_cast<size_t>(d));
  dequantize_row(*l.model, *l.model->token_embedding, ids[3], row.data());
  for (int32_t i = 0; i < d; ++i) EXPECT_DOUBLE_EQ(t.row(0, 3)[i], row[static_cast<size_t>(i)] * std::sqrt(double(d)));
  // The last tap is the single stream itself; its final norm and the exact
  // embedding rows give the logits.
  const double* last = t.row(static_cast<int32_t>(t.hidden.size()) - 1, 5);
  double ss = 0.0;
  for (int32_t i = 0; i < d; ++i) ss += last[i] * last[i];
  // RMS norm with epsilon 1e-6, scaled by one plus the final norm weight.
  const double r = 1.0 / std::sqrt(ss / d + 1e-6);
  for (int32_t i = 0; i < d; ++i)
    EXPECT_NEAR(t.final_hidden[static_cast<size_t>(i)], last[i] * r * (1.0 + l.reference.final_norm[static_cast<size_t>(i)]), 1e-12);
  for (int32_t id : {0, 100, 300}) {
    double want = 0.0;
    // Each logit is the dot product of the reference's embedding row for that id with the final
    // hidden vector, checked to a tolerance relative to its size.
    for (int32_t i = 0; i < d; ++i) want += l.reference.embedding[static_cast<size_t>(id * d + i)] * t.final_hidden[static_cast<size_t>(i)];
    EXPECT_NEAR(t.logits[static_cast<size_t>(id)], want, 1e-6 * (1.0 + std::fabs(want)));
  }
}

}  // namespace
}  // namespace tarvex
