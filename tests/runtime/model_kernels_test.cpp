#include "runtime/model_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "runtime/activation.h"
#include "runtime/model.h"
#include "tests/support/kernel_reference.h"

namespace tarvex {
namespace {

std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

TEST(ModelKernels, RelayoutEqualsQuantisingForTheOtherLayout) {
  const std::vector<float> x = random_floats(300, 1);
  QuantizedActivation two, four, relaid;
  quantize_activation_vector(two, x.data(), 300, 4);
  quantize_activation_vector(four, x.data(), 300, 2);
  ASSERT_EQ(two.planes, 2);
  ASSERT_EQ(four.planes, 4);
  relayout_activation(two, 4, relaid);
  EXPECT_EQ(relaid.act_codes, four.act_codes);
  EXPECT_EQ(relaid.act_scales, four.act_scales);
  relayout_activation(four, 2, relaid);
  EXPECT_EQ(relaid.act_codes, two.act_codes);

  QuantizedActivation unknown = two;  // hand-built, layout not recorded
  unknown.planes = 0;
  relayout_activation(unknown, 4, relaid);
  EXPECT_EQ(relaid.act_codes, two.act_codes);
  EXPECT_EQ(relaid.planes, 0);
}

// A layer whose projections have widths of both layouts: one quantisation
// feeds all of them and each result equals the product with the activation
// quantised for its own width.
TEST(ModelKernels, FusedMixedWidthsUseTheirOwnLayout) {
  Model model;
  model_construct(model, 2);
  model.codebooks = ref::random_codebooks(5, 0.011f, 0.019f, 0.013f, 0.0087f, 0.0063f);
  const int32_t widths[] = {4, 2, 5, 3, 1, 0};
  std::vector<ref::Matrix> mats;
  for (int32_t bits : widths)
    mats.push_back(ref::make_matrix(70, 256, bits, 10 + static_cast<uint32_t>(bits),
                                    [](uint32_t r, uint32_t g) { return static_cast<uint16_t>(0x3000 + 7 * r + g); }));
  std::vector<TensorDesc> descs;
  for (const ref::Matrix& m : mats) descs.push_back(m.tensor());
  const std::vector<float> x = random_floats(256, 2);

  std::vector<int32_t> forms{0};
  if (dotprod_form_available()) forms.push_back(1);
  for (int32_t form : forms) {
    set_cpu_has_dotprod_override(form);
    std::vector<std::vector<float>> fused(mats.size(), std::vector<float>(70));
    std::vector<const TensorDesc*> ptrs;
    std::vector<float*> outs;
    for (size_t i = 0; i < mats.size(); ++i) {
      ptrs.push_back(&descs[i]);
      outs.push_back(fused[i].data());
    }
    const int32_t n_groups = quantize_activation_vector(model, x.data(), 256, 4);
    fused_decode_matvec(model, ptrs.data(), outs.data(), static_cast<int32_t>(ptrs.size()), n_groups);

    for (size_t i = 0; i < mats.size(); ++i) {
      const int32_t bits = widths[i] == 0 ? 4 : widths[i];
      quantize_activation_vector(model, x.data(), 256, bits);
      std::vector<float> alone(70);
      quantized_matvec(model, descs[i], alone.data(), n_groups, 0);
      // Quantised for 4-bit weights, whatever this matrix's width.
      quantize_activation_vector(model, x.data(), 256, 4);
      std::vector<float> shared(70);
      quantized_matvec(model, descs[i], shared.data(), n_groups, 0);
      EXPECT_EQ(shared, alone) << "form " << form << " bits " << widths[i];
      for (size_t r = 0; r < alone.size(); ++r)
        EXPECT_NEAR(fused[i][r], alone[r], 1e-5f * (1.0f + std::fabs(alone[r])))
            << "form " << form << " bits " << widths[i] << " row " << r;
    }
  }
  set_cpu_has_dotprod_override(-1);
}

}  // namespace
}  // namespace tarvex
