/*
 * Tests the quantised kernels against each other. It checks activation relayout between the two
 * code layouts, the fused multi-matrix product against one-matrix products, skipping of null
 * matrices in a fused list, and zero output from malformed kind-3 views. Each product test runs
 * once per kernel form the host supports, forcing the form through set_cpu_has_dotprod_override
 * and resetting it with -1 when done. Inputs are seeded normal floats and reference-built
 * matrices, so a given build sees the same data on every run.
 */
#include "runtime/model_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "runtime/activation.h"
#include "runtime/model.h"
#include "tests/support/kernel_reference.h"

namespace tarvex {
namespace {

// Standard-normal floats from a Mersenne Twister seeded with seed, so one seed gives one vector
// within a build.
std::vector<float> random_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// A model with a two-thread pool and random codebooks, for the kernels alone.
void kernel_model(Model& model, uint32_t seed) {
  model_construct(model, 2);
  model.codebooks = ref::random_codebooks(seed, 0.011f, 0.019f, 0.013f, 0.0087f, 0.0063f);
}

// The kernel forms this host runs: without dot products, and with them where possible.
std::vector<int32_t> kernel_forms() {
  // Form 0 is always listed. Form 1 is listed only when dotprod_form_available reports it, so no
  // test forces a form the CPU cannot run.
  std::vector<int32_t> forms{0};
  if (dotprod_form_available()) forms.push_back(1);
  return forms;
}

// By the asserts, quantising for 4-bit weights gives a 2-plane layout and quantising for 2-bit
// weights gives a 4-plane layout. Relayout must reproduce the other quantisation exactly, both
// codes and scales.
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
  // A planes value of 0 means the layout is not recorded: relayout must then copy the codes
  // unchanged and keep planes at 0.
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
  kernel_model(model, 5);
  // Widths 0 to 5 each get their own 70 x 256 matrix, seeded 10 + bits; width 0 is treated as
  // 4-bit when the activation is quantised below.
  const int32_t widths[] = {4, 2, 5, 3, 1, 0};
  std::vector<ref::Matrix> mats;
  for (int32_t bits : widths)
    mats.push_back(ref::make_matrix(70, 256, bits, 10 + static_cast<uint32_t>(bits),
                                    [](uint32_t r, uint32_t g) { return static_cast<uint16_t>(0x3000 + 7 * r + g); }));
  std::vector<TensorDesc> descs;
  for (const ref::Matrix& m : mats) descs.push_back(m.tensor());
  const std::vector<float> x = random_floats(256, 2);

  for (int32_t form : kernel_forms()) {
    set_cpu_has_dotprod_override(form);
    std::vector<std::vector<float>> fused(mats.size(), std::vector<float>(70));
    std::vector<const TensorDesc*> ptrs;
    std::vector<float*> outs;
    for (size_t i = 0; i < mats.size(); ++i) {
      ptrs.push_back(&descs[i]);
      outs.push_back(fused[i].data());
    }
    // A single quantisation for 4-bit weights feeds the whole fused call, and its returned group
    // count is passed to every product.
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
      // Exact equality shows that a matrix of any width gets a bit-identical product from the
      // 4-bit quantisation and from one made for its own width.
      EXPECT_EQ(shared, alone) << "form " << form << " bits " << widths[i];
      // The fused result may differ by rounding: the tolerance is 1e-5 times (1 + |value|), so an
      // expected 2.0 allows 3e-5.
      for (size_t r = 0; r < alone.size(); ++r)
        EXPECT_NEAR(fused[i][r], alone[r], 1e-5f * (1.0f + std::fabs(alone[r])))
            << "form " << form << " bits " << widths[i] << " row " << r;
    }
  }
  // Reset with -1, as every test here does, so the last forced form does not carry into the next
  // test.
  set_cpu_has_dotprod_override(-1);
}

// An absent matrix in a fused list (a projection the model does not have)
// is skipped: the others get their own products, its output stays as it was.
TEST(ModelKernels, FusedSkipsAbsentMatrices) {
  Model model;
  kernel_model(model, 6);
  const ref::Matrix a = ref::make_matrix(12, 256, 4, 31, [](uint32_t r, uint32_t g) {
    return static_cast<uint16_t>(0x3000 + 5 * r + g);
  });
  const ref::Matrix b = ref::make_matrix(9, 256, 2, 32, [](uint32_t r, uint32_t g) {
    return static_cast<uint16_t>(0x3100 + 3 * r + g);
  });
  const TensorDesc ta = a.tensor(), tb = b.tensor();
  const std::vector<float> x = random_floats(256, 3);
  for (int32_t form : kernel_forms()) {
    set_cpu_has_dotprod_override(form);
    const int32_t n_groups = quantize_activation_vector(model, x.data(), 256, 4);
    std::vector<float> alone_a(12), alone_b(9);
    quantized_matvec(model, ta, alone_a.data(), n_groups, 0);
    quantized_matvec(model, tb, alone_b.data(), n_groups, 0);
    // Both null slots write to the same buffer of five -3 values, which must come back unchanged.
    std::vector<float> out_a(12), out_b(9), untouched(5, -3.0f);
    const TensorDesc* mats[] = {nullptr, &ta, nullptr, &tb};
    float* outs[] = {untouched.data(), out_a.data(), untouched.data(), out_b.data()};
    fused_decode_matvec(model, mats, outs, 4, n_groups);
    EXPECT_EQ(untouched, std::vector<float>(5, -3.0f)) << "form " << form;
    for (size_t r = 0; r < 12; ++r) EXPECT_NEAR(out_a[r], alone_a[r], 1e-5f * (1.0f + std::fabs(alone_a[r])));
    for (size_t r = 0; r < 9; ++r) EXPECT_NEAR(out_b[r], alone_b[r], 1e-5f * (1.0f + std::fabs(alone_b[r])));
    // A list holding only null matrices must also leave every output as it was.
    const TensorDesc* none[] = {nullptr, nullptr};
    fused_decode_matvec(model, none, outs, 2, n_groups);
    EXPECT_EQ(untouched, std::vector<float>(5, -3.0f));
  }
  set_cpu_has_dotprod_override(-1);
}

// A kind-3 view whose group or size disagrees with its shape would send
// the kernels past its bytes (the scales are found after rows x groups
// codes); every product gives zeros for it instead.
TEST(ModelKernels, ViewsWhoseShapeDisagreesGiveZeros) {
  Model model;
  kernel_model(model, 7);
  const ref::Matrix m = ref::make_matrix(20, 256, 4, 41, [](uint32_t r, uint32_t g) {
    return static_cast<uint16_t>(0x3000 + r + g);
  });
  struct Bad {
    const char* what;
    void (*spoil)(TensorDesc&);
  };
  const Bad bads[] = {
      {"group 64", [](TensorDesc& t) { t.group = 64; }},
      {"group 0", [](TensorDesc& t) { t.group = 0; }},
      {"size one short", [](TensorDesc& t) { t.size -= 1; }},
      {"rows beyond the bytes", [](TensorDesc& t) { t.dims[0] *= 3; }},
      {"columns beyond the bytes", [](TensorDesc& t) { t.dims[1] *= 2; }},
      {"unknown width", [](TensorDesc& t) { t.bits = 7; }},
      {"not kind 3", [](TensorDesc& t) { t.kind = 1; }},
      {"one dimension", [](TensorDesc& t) { t.ndim = 1; }},
      {"no data", [](TensorDesc& t) { t.data = nullptr; }},
  };
  // Two rows of 512 floats: enough for project_rows over two rows even when a spoilt view doubles
  // the columns from 256 to 512.
  const std::vector<float> x = random_floats(2 * 512, 4);
  for (int32_t form : kernel_forms()) {
    set_cpu_has_dotprod_override(form);
    const TensorDesc good = m.tensor();
    const int32_t n_groups = quantize_activation_vector(model, x.data(), 256, 4);
    std::vector<float> check(20);
    quantized_matvec(model, good, check.data(), n_groups, 0);
    // Without this check, zeros from the spoilt views could come from the data itself rather than
    // from the kernels refusing the view.
    ASSERT_NE(check, std::vector<float>(20, 0.0f));  // the unspoilt view computes
    for (const Bad& bad : bads) {
      SCOPED_TRACE(std::string(bad.what) + ", form " + std::to_string(form));
      TensorDesc t = good;
      bad.spoil(t);
      // Rows are read after spoiling, so "rows beyond the bytes" expects 60 zeros, not 20.
      const size_t rows = t.dims[0];
      // Quantised again on each pass, before the first product reads it, so every spoilt view
      // starts from the same activation.
      quantize_activation_vector(model, x.data(), 256, 4);
      // Prefilled with -1, so a kernel that writes nothing still fails the zero check.
      std::vector<float> out(rows, -1.0f);
      quantized_matvec(model, t, out.data(), n_groups, 0);
      EXPECT_EQ(out, std::vector<float>(rows, 0.0f));

      out.assign(rows, -1.0f);
      // Ids 0 and 19 are the first and last of the 20 rows; only these three entries are checked.
      const int32_t ids[] = {0, 7, 19};
      matvec_selected_rows(model, t, out.data(), n_groups, ids, 3, 0);
      for (int32_t id : ids) EXPECT_EQ(out[static_cast<size_t>(id)], 0.0f) << id;

      out.assign(rows, -1.0f);
      // The good view sits beside the spoilt one and writes into check again; only the spoilt
      // view's output must be all zeros.
      const TensorDesc* mats[] = {&good, &t};
      float* outs[] = {check.data(), out.data()};
      fused_decode_matvec(model, mats, outs, 2, n_groups);
      EXPECT_EQ(out, std::vector<float>(rows, 0.0f));

      std::vector<float> two(2 * rows, -1.0f);
      project_rows(model, x.data(), t, two.data(), 2);
      EXPECT_EQ(two, std::vector<float>(2 * rows, 0.0f));
    }
  }
  set_cpu_has_dotprod_override(-1);
}

}  // namespace
}  // namespace tarvex
