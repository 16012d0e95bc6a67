/*
 * Checks rms_norm against the formula computed in double precision, for several row lengths, in
 * place and out of place. It also pins the edge cases: an all-zero row, weights of zero, no weight
 * array at all, and a length of zero. Weights are passed as fp16 bytes and each one scales by 1 +
 * w.
 */
#include "runtime/norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/quant.h"

namespace tarvex {
namespace {

// Packs each weight as two bytes of fp16, in host byte order, the form rms_norm reads.
std::vector<uint8_t> halves(const std::vector<float>& w) {
  std::vector<uint8_t> bytes(2 * w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    const uint16_t h = float_to_fp16(w[i]);
    std::memcpy(bytes.data() + 2 * i, &h, 2);
  }
  return bytes;
}

// The formula in double precision: x / sqrt(mean(x^2) + 1e-6) x (1 + w).
std::vector<double> reference(const std::vector<float>& x, const std::vector<uint8_t>& w) {
  double ss = 0.0;
  for (float v : x) ss += static_cast<double>(v) * v;
  const double r = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + 1e-6);
  std::vector<double> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    uint16_t h;
    std::memcpy(&h, w.data() + 2 * i, 2);
    // The weight is read back from the fp16 bytes, so the reference sees the same rounded weight
    // as the code under test.
    out[i] = x[i] * r * (1.0 + fp16_to_float(h));
  }
  return out;
}

TEST(RmsNorm, MatchesTheFormulaInPlaceAndOutOfPlace) {
  std::mt19937 rng(5);
  std::normal_distribution<float> dist(0.0f, 2.0f);
  // Lengths from a single element up to 131 cover both odd and even sizes.
  for (int32_t n : {1, 7, 8, 64, 131}) {
    std::vector<float> x(n), wf(n);
    for (float& v : x) v = dist(rng);
    for (float& v : wf) v = 0.25f * dist(rng);
    const std::vector<uint8_t> w = halves(wf);
    const std::vector<double> want = reference(x, w);
    // Prefilled with -1 so any element left unwritten shows as a mismatch.
    std::vector<float> out(n, -1.0f);
    rms_norm(x.data(), w.data(), out.data(), n);
    for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(out[i], want[i], 1e-5 * (1.0 + std::fabs(want[i]))) << n << " " << i;
    std::vector<float> in_place = x;
    rms_norm(in_place.data(), w.data(), in_place.data(), n);
    // The in-place result must be bit-identical to the out-of-place one.
    EXPECT_EQ(in_place, out) << n;
  }
}

TEST(RmsNorm, ZeroRowsZeroWeightsAndNoWeights) {
  const std::vector<float> zeros(16, 0.0f);
  std::vector<float> out(16, 5.0f);
  const std::vector<uint8_t> w = halves(std::vector<float>(16, 0.5f));
  // A zero row gives 0 * 1 / sqrt(1e-6), which is exactly zero whatever the weights.
  rms_norm(zeros.data(), w.data(), out.data(), 16);
  for (float v : out) EXPECT_EQ(v, 0.0f);

  // Weights of 0 leave the normalised values unscaled, as does no weight at all.
  const std::vector<float> x = {3.0f, -4.0f, 0.0f, 1.0f};
  // sum of squares 26, mean 6.5, so r = 1 / sqrt(6.5 + 1e-6), about 0.392.
  const float r = 1.0f / std::sqrt((9.0f + 16.0f + 0.0f + 1.0f) / 4.0f + 1e-6f);
  const std::vector<uint8_t> zero_w = halves(std::vector<float>(4, 0.0f));
  std::vector<float> a(4), b(4);
  rms_norm(x.data(), zero_w.data(), a.data(), 4);
  rms_norm(x.data(), nullptr, b.data(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(a[i], x[i] * r);
    EXPECT_EQ(b[i], x[i] * r);
  }
  // A length of zero must write nothing, so b keeps the values from the previous call.
  rms_norm(x.data(), nullptr, b.data(), 0);  // nothing written
  EXPECT_EQ(b[0], x[0] * r);
}

}  // namespace
}  // namespace tarvex
