// The AVX2+FMA forms of the float loops give the bits of the plain forms.
// Where this processor has no such form both runs take the plain one and
// the tests still check the stated sum orders.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/fma_dispatch.h"
#include "runtime/forward.h"
#include "runtime/model.h"
#include "runtime/quant.h"
#include "runtime/streams.h"
#include "tests/support/fixture_forward.h"

namespace tarvex {
namespace {

struct FmaForm {
  explicit FmaForm(int32_t v) { set_fma_form_override(v); }
  ~FmaForm() { set_fma_form_override(-1); }
  FmaForm(const FmaForm&) = delete;
  FmaForm& operator=(const FmaForm&) = delete;
};

std::vector<uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<uint32_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<uint32_t>(v[i]);
  return out;
}

std::vector<float> normal_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// The product in its stated order, one running fused sum per value: phase 1
// over i ascending, phase 2 over k ascending, each from zero.
std::vector<float> product_in_order(const std::vector<float>& x, const std::vector<float>& a,
                                    const std::vector<float>& b, int32_t u, int32_t t) {
  std::vector<float> r(x.size(), 0.0f), y(x.size(), 0.0f);
  for (int32_t j = 0; j < u; ++j)
    for (int32_t i = 0; i < u; ++i)
      for (int32_t c = 0; c < t; ++c)
        r[static_cast<size_t>(j * t + c)] =
            std::fma(a[static_cast<size_t>(i * u + j)], x[static_cast<size_t>(i * t + c)], r[static_cast<size_t>(j * t + c)]);
  for (int32_t j = 0; j < u; ++j)
    for (int32_t k = 0; k < t; ++k)
      for (int32_t c = 0; c < t; ++c)
        y[static_cast<size_t>(j * t + c)] =
            std::fma(r[static_cast<size_t>(j * t + k)], b[static_cast<size_t>(k * t + c)], y[static_cast<size_t>(j * t + c)]);
  return y;
}

// Column blocks, their remainder and an odd last row, in both forms.
TEST(FmaForms, TwoStageProductKeepsTheStatedOrderBitForBit) {
  for (auto [u, t] : {std::pair{3, 5}, std::pair{8, 32}, std::pair{7, 40}, std::pair{64, 64}, std::pair{5, 97}}) {
    const std::vector<float> x = normal_values(static_cast<size_t>(u * t), 3u + static_cast<uint32_t>(t));
    const std::vector<float> a = normal_values(static_cast<size_t>(u * u), 5u + static_cast<uint32_t>(u));
    const std::vector<float> b = normal_values(static_cast<size_t>(t * t), 7u);
    const std::vector<uint32_t> want = bits_of(product_in_order(x, a, b, u, t));
    for (int32_t form : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << "u " << u << " t " << t << " form " << form);
      FmaForm f(form);
      std::vector<float> scratch(x.size()), y(x.size(), -1.0f);
      two_stage_product_serial(x.data(), a.data(), b.data(), u, t, scratch.data(), y.data());
      EXPECT_EQ(bits_of(y), want);
      std::vector<float> inplace = x;
      two_stage_product_serial(inplace.data(), a.data(), b.data(), u, t, scratch.data(), inplace.data());
      EXPECT_EQ(bits_of(inplace), want);
    }
  }
}

// Ties, both signs, values past the int8 range, NaN, infinities, zero rows
// and a scale that underflows to zero.
TEST(FmaForms, Int8RowCodesAndScaleAgree) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::vector<float>> rows = {
      {0.5f, -0.5f, 1.5f, -2.5f, 126.5f, -126.5f, 127.0f, 0.49999997f, -0.49999997f, 3.0f, 0.0f, -0.0f},
      {nan, 1.0f, -3.0f, 2.0f, nan, 0.25f, -0.75f, 1e-3f, 0.5f, -1.0f},
      {inf, 1.0f, -2.0f, 0.0f, 5.0f, -inf, 7.0f, 1.0f, 2.0f},
      {0.0f, 0.0f, -0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
      {1e-45f, -3e-45f, 2e-45f, 0.0f, 1e-45f, 0.0f, -1e-45f, 4e-45f, 0.0f, 0.0f, 3e-45f},
  };
  rows.push_back(normal_values(1000, 11));
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    const std::vector<float>& x = rows[r];
    std::vector<int8_t> plain(x.size()), fast(x.size());
    float plain_scale = 0.0f, fast_scale = 0.0f;
    {
      FmaForm f(0);
      quantize_row_int8(x.data(), x.size(), plain.data(), &plain_scale);
    }
    quantize_row_int8(x.data(), x.size(), fast.data(), &fast_scale);
    EXPECT_EQ(plain, fast);
    EXPECT_EQ(std::bit_cast<uint32_t>(plain_scale), std::bit_cast<uint32_t>(fast_scale));
  }
}

// Decode steps and prefill calls of whole models: streams of three and four,
// convolutions of one to four taps, memory slots, and factor columns that
// take the blocked and the parallel products.
TEST(FmaForms, ForwardLogitsAgreeBitForBit) {
  struct Case {
    std::string shape;
    uint32_t ffn_size;  // 0: the shape's own
    int32_t threads;
  };
  const std::vector<Case> cases = {
      {"streams3_conv1_kv2_mem1", 0, 1},
      {"streams4_conv3_kv3_sliding_mem2", 2048, 1},
      {"streams4_conv4_kv4_mixed_long", 1024, 3},
      {"pair_heads_conv3_long", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    fixture::ForwardShape shape = fixture::forward_shape(c.shape);
    if (c.ffn_size != 0) shape.ffn_size = c.ffn_size;
    const std::vector<int32_t> ids = fixture::forward_tokens(40, 17, 200);
    std::vector<std::vector<uint32_t>> runs[2];
    for (int32_t form : {0, 1}) {
      FmaForm f(form);
      std::unique_ptr<Model> m = fixture::load_forward_model(shape, c.threads);
      ASSERT_NE(m, nullptr);
      m->context_tokens = static_cast<int32_t>(m->config.context_length);
      m->sink_count = 2;
      m->kv_capacity = 0;
      size_t at = 0;
      for (size_t n : {size_t{20}, size_t{1}, size_t{1}, size_t{15}, size_t{1}, size_t{1}, size_t{1}}) {
        const int32_t start = static_cast<int32_t>(m->cache_ids.size());
        m->cache_ids.insert(m->cache_ids.end(), ids.begin() + static_cast<ptrdiff_t>(at),
                            ids.begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
        std::vector<float> logits;
        ASSERT_TRUE(forward(*m, start, nullptr, -1, nullptr, logits));
        runs[form].push_back(bits_of(logits));
      }
      runs[form].push_back(bits_of(m->last_hidden));
    }
    EXPECT_EQ(runs[0], runs[1]);
  }
}

}  // namespace
}  // namespace tarvex
