// Activation vectors whose codes and scales must match the plain reference
// bit for bit, in every plane layout and in the rows form: the values that
// reach the corners of the rotation, the scale and the rounding.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/activation.h"
#include "runtime/simd.h"
#include "tests/support/kernel_reference.h"

namespace tarvex {
namespace {

constexpr int32_t G = kActGroup;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kTiny = std::numeric_limits<float>::denorm_min();

std::vector<float> normal_values(int32_t d, uint32_t seed, float sigma) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, sigma);
  std::vector<float> v(static_cast<size_t>(d));
  for (auto& x : v) x = normal(rng);
  return v;
}

struct Case {
  const char* name;
  int32_t d;
  std::function<void(std::vector<float>&)> fill;  // on d values
};

std::vector<Case> cases() {
  return {
      {"zeros", 300, [](std::vector<float>& x) { std::fill(x.begin(), x.end(), 0.0f); }},
      {"negative zeros", 128, [](std::vector<float>& x) { std::fill(x.begin(), x.end(), -0.0f); }},
      {"one value", 1, [](std::vector<float>& x) { x[0] = 0.3f; }},
      {"one huge value", 256,
       [](std::vector<float>& x) {
         x = normal_values(256, 1, 1.0f);
         x[77] = 3e38f;
       }},
      {"huge values overflow the rotation", 128,
       [](std::vector<float>& x) {
         x = normal_values(128, 2, 1.0f);
         x[0] = FLT_MAX;
         x[1] = FLT_MAX;
         x[64] = -FLT_MAX;
       }},
      {"NaN", 384,
       [](std::vector<float>& x) {
         x = normal_values(384, 3, 2.0f);
         x[5] = kNaN;
         x[200] = -kNaN;
       }},
      {"infinities", 512,
       [](std::vector<float>& x) {
         x = normal_values(512, 4, 2.0f);
         x[10] = kInf;                    // group 0: one infinity
         x[130] = -kInf;                  // group 1: one negative infinity
         x[260] = kInf, x[261] = -kInf;   // group 2: both, so NaNs too
         x[400] = kInf, x[401] = kNaN;    // group 3: infinity and NaN
       }},
      {"subnormals", 256,
       [](std::vector<float>& x) {
         for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * kTiny;
       }},
      {"scale underflows", 128,
       [](std::vector<float>& x) {
         // The scale underflows: its inverse is infinite.
         std::fill(x.begin(), x.end(), 0.0f);
         x[3] = kTiny;
         x[9] = -2 * kTiny;
       }},
      {"subnormals beside normals", 128,
       [](std::vector<float>& x) {
         x = normal_values(128, 5, 1e-38f);
         x[0] = 1e-30f;
       }},
      {"ties and outliers", 640,
       [](std::vector<float>& x) {
         // Small integers rotate exactly; with the outliers many codes land on
         // halves before rounding.
         std::mt19937 rng(6);
         for (auto& v : x) v = static_cast<float>(static_cast<int>(rng() % 9) - 4);
         for (size_t i = 3; i < x.size(); i += 61) x[i] = 1000.0f;
       }},
      {"127 values", 127, [](std::vector<float>& x) { x = normal_values(127, 7, 1.0f); }},
      {"129 values", 129, [](std::vector<float>& x) { x = normal_values(129, 8, 1.0f); }},
      {"200 values", 200, [](std::vector<float>& x) { x = normal_values(200, 9, 3.0f); }},
      {"1000 values", 1000, [](std::vector<float>& x) { x = normal_values(1000, 10, 0.5f); }},
  };
}

::testing::AssertionResult same_scales(const float* got, const std::vector<float>& want) {
  for (size_t g = 0; g < want.size(); ++g) {
    if (std::bit_cast<uint32_t>(got[g]) != std::bit_cast<uint32_t>(want[g])) {
      return ::testing::AssertionFailure() << "scale " << g << ": got " << got[g] << " want " << want[g];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(ActivationTable, CodesAndScalesMatchTheReference) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<float> x(static_cast<size_t>(c.d));
    c.fill(x);
    std::vector<int8_t> want;
    std::vector<float> want_scales;
    ref::quantize_vector(x.data(), c.d, want, want_scales);
    const int32_t n_groups = static_cast<int32_t>(want_scales.size());

    for (int32_t bits : {4, 2, 5, 3, 1}) {
      QuantizedActivation qa;
      ASSERT_EQ(quantize_activation_vector(qa, x.data(), c.d, bits), n_groups);
      const int32_t planes = activation_planes(bits);
      EXPECT_EQ(qa.planes, planes);
      EXPECT_TRUE(same_scales(qa.act_scales.data(), want_scales)) << "bits " << bits;
      EXPECT_EQ(ref::natural_from_planes(qa.act_codes.data(), n_groups, planes), want) << "bits " << bits;
    }

    // Rows form: the case, its negation and the case again, so that a row's
    // result does not depend on its neighbours.
    std::vector<float> three(x);
    for (float v : x) three.push_back(-v);
    three.insert(three.end(), x.begin(), x.end());
    std::vector<int8_t> want_neg;
    std::vector<float> want_neg_scales;
    ref::quantize_vector(three.data() + c.d, c.d, want_neg, want_neg_scales);
    QuantizedActivation qa;
    QuantizedActivationRows rows;
    ASSERT_EQ(quantize_activation_rows(qa, rows, nullptr, three.data(), c.d, 3, 4), n_groups);
    const size_t n = want.size();
    ASSERT_EQ(rows.row_codes.size(), 3 * n);
    EXPECT_EQ(std::vector<int8_t>(rows.row_codes.begin(), rows.row_codes.begin() + n), want);
    EXPECT_EQ(std::vector<int8_t>(rows.row_codes.begin() + n, rows.row_codes.begin() + 2 * n), want_neg);
    EXPECT_EQ(std::vector<int8_t>(rows.row_codes.begin() + 2 * n, rows.row_codes.end()), want);
    EXPECT_TRUE(same_scales(rows.row_scales.data(), want_scales));
    EXPECT_TRUE(same_scales(rows.row_scales.data() + n_groups, want_neg_scales));
    EXPECT_TRUE(same_scales(rows.row_scales.data() + 2 * n_groups, want_scales));
  }
}

// What the table's corners give, stated without the reference.
TEST(ActivationTable, CornerValues) {
  QuantizedActivation qa;
  std::vector<float> x(300, 0.0f);
  quantize_activation_vector(qa, x.data(), 300, 4);
  EXPECT_EQ(qa.act_scales, (std::vector<float>{1.0f, 1.0f, 1.0f}));
  for (int8_t code : qa.act_codes) ASSERT_EQ(code, 0);

  // A NaN spreads over its whole group: scale 1, codes 0.
  x = normal_values(256, 11, 1.0f);
  x[3] = kNaN;
  quantize_activation_vector(qa, x.data(), 256, 2);
  EXPECT_EQ(qa.act_scales[0], 1.0f);
  for (int j = 0; j < G; ++j) ASSERT_EQ(qa.act_codes[static_cast<size_t>(j)], 0);
  EXPECT_TRUE(std::isfinite(qa.act_scales[1]));

  // One infinity: an infinite scale and zero codes.
  x[3] = kInf;
  quantize_activation_vector(qa, x.data(), 256, 4);
  EXPECT_EQ(qa.act_scales[0], kInf);
  for (int j = 0; j < G; ++j) ASSERT_EQ(qa.act_codes[static_cast<size_t>(j)], 0);

  // Subnormals whose scale underflows to 0: the inverse is infinite, and
  // every element (all equal and positive here) saturates to 127.
  std::fill(x.begin(), x.end(), 0.0f);
  x[0] = 64 * kTiny;
  quantize_activation_vector(qa, x.data(), 128, 4);
  EXPECT_EQ(qa.act_scales[0], 0.0f);
  for (int j = 0; j < G; ++j) ASSERT_EQ(qa.act_codes[static_cast<size_t>(j)], 127) << j;
}

// The rounding primitive on its own: ties away from zero, NaN to 0,
// saturation at +-127 (never -128).
TEST(ActivationTable, RoundCodesPrimitive) {
  const float in[16] = {63.5f,   -63.5f,     0.5f, -0.5f,  1.5f, 2.5f,  -2.5f, 0.49999997f,
                        127.49f, -127.6f,    kNaN, -kNaN, kInf, -kInf, 1e10f, -1e10f};
  const int8_t want[16] = {64, -64, 1, -1, 2, 3, -3, 0, 127, -127, 0, 0, 127, -127, 127, -127};
  using namespace simd;
  const I8x16 got = round_codes_i8(load_f32(in), load_f32(in + 4), load_f32(in + 8), load_f32(in + 12), 1.0f);
  int8_t out[16];
  store_i8(out, got);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], want[i]) << "input " << in[i];
}

}  // namespace
}  // namespace tarvex
