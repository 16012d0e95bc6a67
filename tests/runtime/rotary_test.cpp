#include "runtime/rotary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "runtime/model.h"

namespace tarvex {
namespace {

constexpr uint32_t kHeadDim = 64;
constexpr uint32_t kHalf = kHeadDim / 2;

struct RotaryModel {
  Model m;
  RotaryModel() {
    model_construct(m, 1);
    m.config.head_dim = kHeadDim;
    m.config.rotary_base = 10000.0f;
    build_rotary_tables(m);
  }
};

// Row i of the tables must be the single-precision cos/sin of the float angle.
void expect_direct_rows(const Model& m, int32_t start, int32_t count) {
  ASSERT_EQ(m.rotary_first, start);
  ASSERT_EQ(m.rotary_cos.size(), size_t{kHalf} * count);
  ASSERT_EQ(m.rotary_sin.size(), size_t{kHalf} * count);
  for (int32_t i = 0; i < count; ++i) {
    for (uint32_t j = 0; j < kHalf; ++j) {
      const float angle = static_cast<float>(start + i) * m.rotary.inv_freq[j];
      EXPECT_EQ(m.rotary_cos[i * kHalf + j], std::cos(angle)) << start + i << " " << j;
      EXPECT_EQ(m.rotary_sin[i * kHalf + j], std::sin(angle)) << start + i << " " << j;
    }
  }
}

TEST(Rotary, FirstCallAfterConstructionIsDirectEvenForOnePosition) {
  RotaryModel r;
  EXPECT_EQ(r.m.last_rotary_position, -2);
  prepare_rotary_tables(r.m, 7, 1);
  expect_direct_rows(r.m, 7, 1);
  EXPECT_EQ(r.m.last_rotary_position, 7);
  EXPECT_EQ(r.m.last_cos, r.m.rotary_cos);
  EXPECT_EQ(r.m.last_sin, r.m.rotary_sin);
}

// Consecutive one-token calls step by angle addition: exactly the fused
// formula from the carried row, and within 1e-6 of the true cos/sin over a
// run of decoding steps (the error grows slowly with the run's length).
TEST(Rotary, NextPositionStepsByAngleAddition) {
  RotaryModel r;
  Model& m = r.m;
  prepare_rotary_tables(m, 7, 1);
  for (int32_t p = 8; p < 8 + 16; ++p) {
    const std::vector<float> c0 = m.last_cos, s0 = m.last_sin;
    prepare_rotary_tables(m, p, 1);
    ASSERT_EQ(m.rotary_first, p);
    ASSERT_EQ(m.last_rotary_position, p);
    ASSERT_EQ(m.rotary_cos.size(), size_t{kHalf});
    for (uint32_t j = 0; j < kHalf; ++j) {
      const float dc = m.rotary.step_cos[j], ds = m.rotary.step_sin[j];
      EXPECT_EQ(m.rotary_cos[j], std::fma(dc, c0[j], -(ds * s0[j])));
      EXPECT_EQ(m.rotary_sin[j], std::fma(ds, c0[j], dc * s0[j]));
      const double angle = static_cast<double>(p) * m.rotary.inv_freq[j];
      EXPECT_NEAR(m.rotary_cos[j], std::cos(angle), 1e-6) << p << " " << j;
      EXPECT_NEAR(m.rotary_sin[j], std::sin(angle), 1e-6) << p << " " << j;
    }
    EXPECT_EQ(m.last_cos, m.rotary_cos);
    EXPECT_EQ(m.last_sin, m.rotary_sin);
  }
}

TEST(Rotary, JumpsAndSeveralRowsAreDirect) {
  RotaryModel r;
  Model& m = r.m;
  prepare_rotary_tables(m, 7, 1);
  prepare_rotary_tables(m, 8, 1);
  prepare_rotary_tables(m, 20, 1);  // not 9: a jump
  expect_direct_rows(m, 20, 1);
  EXPECT_EQ(m.last_rotary_position, 20);
  prepare_rotary_tables(m, 19, 1);  // backwards
  expect_direct_rows(m, 19, 1);

  prepare_rotary_tables(m, 21, 5);
  expect_direct_rows(m, 21, 5);
  EXPECT_EQ(m.last_rotary_position, 25);
  EXPECT_EQ(m.last_cos, std::vector<float>(m.rotary_cos.end() - kHalf, m.rotary_cos.end()));
  EXPECT_EQ(m.last_sin, std::vector<float>(m.rotary_sin.end() - kHalf, m.rotary_sin.end()));
  // Several positions starting right after the carry are still direct.
  prepare_rotary_tables(m, 26, 2);
  expect_direct_rows(m, 26, 2);
  EXPECT_EQ(m.last_rotary_position, 27);
}

TEST(Rotary, CountZeroEmptiesTheTablesAndKeepsTheCarry) {
  RotaryModel r;
  Model& m = r.m;
  prepare_rotary_tables(m, 3, 4);
  const std::vector<float> c = m.last_cos, s = m.last_sin;
  prepare_rotary_tables(m, 40, 0);
  EXPECT_TRUE(m.rotary_cos.empty());
  EXPECT_TRUE(m.rotary_sin.empty());
  EXPECT_EQ(m.rotary_first, 40);
  EXPECT_EQ(m.last_rotary_position, 6);
  EXPECT_EQ(m.last_cos, c);
  EXPECT_EQ(m.last_sin, s);
  // The carry still steps the next position.
  prepare_rotary_tables(m, 7, 1);
  for (uint32_t j = 0; j < kHalf; ++j)
    EXPECT_EQ(m.rotary_cos[j], std::fma(m.rotary.step_cos[j], c[j], -(m.rotary.step_sin[j] * s[j])));
}

}  // namespace
}  // namespace tarvex
