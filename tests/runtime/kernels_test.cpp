/*
 * Checks the runtime's activation quantiser, quantised matrix kernels, int8 dot products and
 * thread-pool dispatch against the reference helpers in `ref`. Where the reference is exact, the
 * tests compare exactly. Power-of-two scales keep every float sum exact, so the evaluation order
 * cannot change the result. With random scales the tests allow a few roundings instead.
 * Single-element probes name the element a kernel paired wrongly. Each kernel test loops over
 * `forms()` and builds a scoped `Form` before calling kernels, so every path this processor can
 * take is run. Dispatch tests count pool generations to see whether a call went to the pool or
 * stayed on the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/activation.h"
#include "runtime/matmul.h"
#include "runtime/matvec.h"
#include "runtime/matvec_internal.h"
#include "runtime/simd.h"
#include "runtime/thread_pool.h"
#include "runtime/wide_sums.h"
#include "tests/support/kernel_reference.h"
#include "tools/zolt/layout.h"
#include "tools/zolt/writer.h"

namespace tarvex {
namespace {

// Activation group length. Every code buffer here is a whole number of groups times G, and a
// vector of d floats takes ceil(d / G) groups.
constexpr int32_t G = kActGroup;
// `effective_bits` turns the stored 0 into 4. Most loops run all six stored widths, so the 4-bit
// layout is tested under both of its stored values.
const int32_t kWidths[] = {0, 1, 2, 3, 4, 5};  // as stored; 0 is 4-bit, 5 ternary

// Kernel forms: 0 without dot products (wide sums where the processor has
// them), 1 with dot products, 2 without dot products on the plain
// primitives alone (listed only where the wide sums would run instead).
constexpr int32_t kPlainWiden = 2;

// Forces a kernel form for the scope.
struct Form {
  // Form 1 forces the dot-product override on, forms 0 and 2 force it off. Form 2 also turns wide
  // sums off (0), while forms 0 and 1 leave wide sums on automatic (-1). Build it before the
  // kernel call it should govern.
  explicit Form(int32_t form) {
    set_cpu_has_dotprod_override(form == 1 ? 1 : 0);
    wide::set_override(form == kPlainWiden ? 0 : -1);
  }
  // Both overrides go back to automatic (-1). A `Form` made inside a loop body therefore cannot
  // leak into the next iteration or the next test.
  ~Form() {
    set_cpu_has_dotprod_override(-1);
    wide::set_override(-1);
  }
  // Not copyable, so each override is reset by exactly one destructor.
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;
};

// The forms this processor can run: always the one without dot products.
std::vector<int32_t> forms() {
  // Form 0 is always present. The later entries depend on what the processor reports.
  std::vector<int32_t> f{0};
  if (dotprod_form_available()) f.push_back(1);
  if (wide::available()) f.push_back(kPlainWiden);
  return f;
}

int32_t effective_bits(int32_t bits) { return bits == 0 ? 4 : bits; }

// Gives the scope trace text, e.g. `label(5, 2)` is "bits 5 widen plain" and `label(0, 1)` is
// "bits 0 dotprod".
std::string label(int32_t bits, int32_t form) {
  return "bits " + std::to_string(bits) + (form == 1 ? " dotprod" : form == kPlainWiden ? " widen plain" : " widen");
}

// Half-precision bits of small powers of two.
uint16_t half_pow2(int e) { return static_cast<uint16_t>((15 + e) << 10); }

// Only powers of two are passed as the five codebook scales, so scaling adds no rounding and
// `exact_row`'s condition can hold.
QuantCodebooks pow2_books(uint32_t seed) {
  return ref::random_codebooks(seed, 0x1p-7f, 0x1p-6f, 0x1p-7f, 0x1p-5f, 0x1p-8f);
}

// All scales 1, so a kernel output is the bare integer level sum. The probe tests rely on this to
// compare an output with one level.
QuantCodebooks unit_books(uint32_t seed) { return ref::random_codebooks(seed, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f); }

// Codes are drawn from [-127, 127]; -128 never appears in random data, and the wide-sum test uses
// it only through the extreme codebook levels.
std::vector<int8_t> random_codes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> code(-127, 127);
  std::vector<int8_t> v(n);
  for (auto& c : v) c = static_cast<int8_t>(code(rng));
  return v;
}

// A QuantizedActivation from natural-order codes, interleaved for `bits`.
QuantizedActivation make_activation(const std::vector<int8_t>& natural, const std::vector<float>& scales,
                                    int32_t bits) {
  // The group count comes from the scales, so `natural` must hold n_groups x G codes.
  QuantizedActivation qa;
  const int32_t n_groups = static_cast<int32_t>(scales.size());
  // The kernels read activation codes in a plane order that depends on the width, so natural order
  // is converted with the plane count of the effective width.
  qa.act_codes = ref::planes_from_natural(natural.data(), n_groups, activation_planes(effective_bits(bits)));
  qa.act_scales = scales;
  return qa;
}

// Exact value of a row when every term is a power of two times an integer
// and the terms' sum of magnitudes fits the float mantissa at the smallest
// exponent: then every order of evaluation gives the same float.
double exact_row(const QuantCodebooks& books, const ref::Matrix& m, uint32_t row, const int8_t* act,
                 const float* act_scales, int32_t n_groups) {
  // `row_value` gives the row's value in double and the sum of its terms' magnitudes.
  const ref::RowValue v = ref::row_value(books, m, row, act, act_scales, n_groups);
  // Each group's terms are integer multiples of that group's unit: codebook scale x weight group
  // scale x activation scale. With power-of-two units the smallest unit divides every other, so
  // each partial sum is an integer multiple of it.
  double smallest = std::numeric_limits<double>::infinity();
  for (int32_t g = 0; g < n_groups; ++g) {
    const double unit =
        std::fabs(ref::codebook_scale(books, m.bits) * ref::half_to_float(m.scale_bits(row, g)) * act_scales[g]);
    smallest = std::min(smallest, unit);
  }
  // If the magnitude sum stays under 2^24 smallest units, every partial sum fits the float
  // mantissa exactly. A failure here points at the test data, not at a kernel.
  EXPECT_LT(v.magnitude / smallest, 0x1p24) << "test data too large for an exact comparison";
  return v.value;
}

// Every half-precision value, subnormals, infinities and NaNs included.
TEST(KernelPrimitives, HalfToFloatIsExact) {
  // All 65536 bit patterns, so subnormals, both zeros, infinities and every NaN payload are
  // covered.
  for (uint32_t h = 0; h < 65536; ++h) {
    const float got = simd::half_to_float(static_cast<uint16_t>(h));
    const float want = ref::half_to_float(static_cast<uint16_t>(h));
    // NaN never compares equal, so only NaN-ness is checked, not the payload.
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << h;
    } else {
      ASSERT_EQ(got, want) << h;
      // -0.0f == 0.0f holds, so a lost sign would pass `ASSERT_EQ`; the sign bit is checked on its
      // own.
      ASSERT_EQ(std::signbit(got), std::signbit(want)) << h;
    }
  }
}

// ---------------------------------------------------------------------------
// Activation quantisation.

std::vector<float> random_floats(size_t n, uint32_t seed) {
  // Normal values with standard deviation 1.5. The loop below scales every 97th value, starting at
  // index 7, by 20.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.5f);
  std::vector<float> v(n);
  for (auto& x : v) x = normal(rng);
  // A few outliers, as real activations have.
  for (size_t i = 7; i < n; i += 97) v[i] *= 20.0f;
  return v;
}

TEST(ActivationQuantize, MatchesReferenceForEveryLengthAndLayout) {
  for (int32_t d : {1, 100, 128, 200, 384}) {
    // Three rows of d floats; the single-vector calls use only the first row, and the rows call at
    // the end uses all three.
    const std::vector<float> x = random_floats(static_cast<size_t>(d) * 3, static_cast<uint32_t>(d));
    std::vector<int8_t> want;
    std::vector<float> want_scales;
    // One reference per d serves every width, because the widths differ only in interleaving,
    // which `natural_from_planes` undoes.
    ref::quantize_vector(x.data(), d, want, want_scales);
    for (int32_t bits : {1, 2, 3, 4, 5}) {
      QuantizedActivation qa;
      // Returns the group count and fills `qa` with plane-ordered codes for `bits`.
      const int32_t n_groups = quantize_activation_vector(qa, x.data(), d, bits);
      ASSERT_EQ(n_groups, (d + G - 1) / G);
      EXPECT_EQ(qa.act_scales, want_scales) << "d " << d;
      EXPECT_EQ(ref::natural_from_planes(qa.act_codes.data(), n_groups, activation_planes(bits)), want)
          << "d " << d << " bits " << bits;
    }
    // Three rows at once, natural order; the rows buffers, not the vector.
    QuantizedActivation qa;
    QuantizedActivationRows rows;
    // Three rows of length d, no pool, width 4. The result is the group count per row. The codes
    // land in `rows` in natural order, and `qa.act_codes` is left empty.
    ASSERT_EQ(quantize_activation_rows(qa, rows, nullptr, x.data(), d, 3, 4), (d + G - 1) / G);
    EXPECT_TRUE(qa.act_codes.empty());
    for (int32_t t = 0; t < 3; ++t) {
      // Each row is quantised on its own. Row t's codes start at t x n, where n is that row's
      // groups x G, and its scales start at t x groups.
      ref::quantize_vector(x.data() + t * d, d, want, want_scales);
      const size_t n = want.size();
      EXPECT_EQ(std::vector<int8_t>(rows.row_codes.begin() + t * n, rows.row_codes.begin() + (t + 1) * n), want);
      EXPECT_EQ(std::vector<float>(rows.row_scales.begin() + t * want_scales.size(),
                                   rows.row_scales.begin() + (t + 1) * want_scales.size()),
                want_scales);
    }
  }
}

TEST(ActivationQuantize, EdgeCases) {
  // One value: the rotation spreads it evenly, every code is +-127.
  const float x0 = -3.0f;
  QuantizedActivation qa;
  ASSERT_EQ(quantize_activation_vector(qa, &x0, 1, 4), 1);
  for (int8_t c : qa.act_codes) EXPECT_EQ(c, -127);
  EXPECT_EQ(qa.act_scales[0], (3.0f * (1.0f / std::sqrt(128.0f))) * (1.0f / 127.0f));

  // All zero: scale 1, codes 0.
  const std::vector<float> zeros(200, 0.0f);
  ASSERT_EQ(quantize_activation_vector(qa, zeros.data(), 200, 2), 2);
  EXPECT_EQ(qa.act_scales, (std::vector<float>{1.0f, 1.0f}));
  for (int8_t c : qa.act_codes) EXPECT_EQ(c, 0);

  // Natural element 5 sits at 1 x 32 + 1 = 33 for 2-bit and ternary weights,
  // at 1 x 64 + 2 = 66 for the others.
  const std::vector<float> x = random_floats(128, 5);
  std::vector<int8_t> natural;
  std::vector<float> scales;
  ref::quantize_vector(x.data(), 128, natural, scales);
  // Elements 4 and 5 must differ. Otherwise a layout that placed element 4 at position 33 or 66
  // would pass unnoticed.
  ASSERT_NE(natural[5], natural[4]);
  for (int32_t bits : {2, 5}) {
    quantize_activation_vector(qa, x.data(), 128, bits);
    EXPECT_EQ(qa.act_codes[33], natural[5]);
  }
  for (int32_t bits : {1, 3, 4}) {
    quantize_activation_vector(qa, x.data(), 128, bits);
    EXPECT_EQ(qa.act_codes[66], natural[5]);
  }

  // No input.
  EXPECT_EQ(quantize_activation_vector(qa, nullptr, 0, 4), 0);
  EXPECT_TRUE(qa.act_codes.empty());
}

TEST(ActivationQuantize, NonFiniteValuesGiveDefinedCodes) {
  // Group 0 holds a NaN (the rotation spreads it to every element), group 1
  // an infinity, group 2 is finite.
  std::vector<float> x = random_floats(384, 9);
  // Element 3 lies in group 0 and element 130 in group 1. Group 2 stays finite, so its codes show
  // that the neighbouring non-finite groups do not spill over.
  x[3] = std::numeric_limits<float>::quiet_NaN();
  x[130] = std::numeric_limits<float>::infinity();
  std::vector<int8_t> want;
  std::vector<float> want_scales;
  ref::quantize_vector(x.data(), 384, want, want_scales);
  QuantizedActivation qa;
  QuantizedActivationRows rows;
  quantize_activation_vector(qa, x.data(), 384, 4);
  // Three groups, read back with plane count 2, which is the count this comparison uses for width
  // 4.
  EXPECT_EQ(ref::natural_from_planes(qa.act_codes.data(), 3, 2), want);
  EXPECT_EQ(qa.act_scales, want_scales);
  // The reference gives all zero codes to both the NaN group and the infinity group. The NaN
  // group's scale is 1, while the infinity group's scale stays infinite.
  for (int j = 0; j < 2 * G; ++j) ASSERT_EQ(want[static_cast<size_t>(j)], 0);
  EXPECT_EQ(want_scales[0], 1.0f);
  EXPECT_TRUE(std::isinf(want_scales[1]));

  // Two copies of the same row: each row's natural-order codes in `rows` must equal the
  // single-vector reference.
  std::vector<float> two(x);
  two.insert(two.end(), x.begin(), x.end());
  // `qa` and `rows` already hold data from the call above, so this also checks that the rows call
  // overwrites them.
  quantize_activation_rows(qa, rows, nullptr, two.data(), 384, 2, 4);
  EXPECT_EQ(std::vector<int8_t>(rows.row_codes.begin(), rows.row_codes.begin() + 3 * G), want);
  EXPECT_EQ(std::vector<int8_t>(rows.row_codes.begin() + 3 * G, rows.row_codes.end()), want);
}

// ---------------------------------------------------------------------------
// Quantised kernels against the reference.

struct Shape {
  // Matrix height and width in elements.
  uint32_t rows, cols;
};

// Every width x form x shape, all kernels, with power-of-two scales so that
// the exact integer group sums show through exactly.
TEST(QuantKernels, ExactAgainstReference) {
  // Heights 7 and 13 are not multiples of four, so rows remain after any four-row blocks.
  const Shape shapes[] = {{8, 512}, {7, 200}, {13, 384}};
  uint32_t seed = 1;
  for (int32_t bits : kWidths) {
    for (const Shape& shape : shapes) {
      const QuantCodebooks books = pow2_books(seed++);
      // Each half scale is 2^((r + 2g) mod 3 - 1), i.e. 0.5, 1 or 2. For example row 1, group 1
      // gives 3 mod 3 - 1 = -1, so 0.5.
      const ref::Matrix m = ref::make_matrix(shape.rows, shape.cols, bits, seed++, [](uint32_t r, uint32_t g) {
        return half_pow2(static_cast<int>((r + 2 * g) % 3) - 1);
      });
      const TensorDesc t = m.tensor();
      const int32_t n_groups = static_cast<int32_t>(m.groups);
      const int32_t n_tokens = 5;
      std::vector<int8_t> act = random_codes(static_cast<size_t>(n_tokens) * n_groups * G, seed++);
      std::vector<float> act_scales(static_cast<size_t>(n_tokens) * n_groups);
      // Activation scales cycle 0.25, 0.5, 1; all are powers of two, which keeps the sums exact.
      for (size_t i = 0; i < act_scales.size(); ++i) act_scales[i] = i % 3 == 0 ? 0.25f : (i % 3 == 1 ? 0.5f : 1.0f);
      // Token 0 is also the single-token activation.
      const QuantizedActivation qa =
          make_activation(std::vector<int8_t>(act.begin(), act.begin() + n_groups * G),
                          std::vector<float>(act_scales.begin(), act_scales.begin() + n_groups), bits);
      QuantizedActivationRows qr{act, act_scales};

      // Token-major layout: token tk's outputs take want[tk x rows, (tk + 1) x rows).
      std::vector<float> want(static_cast<size_t>(n_tokens) * shape.rows);
      for (int32_t tk = 0; tk < n_tokens; ++tk) {
        for (uint32_t r = 0; r < shape.rows; ++r) {
          want[static_cast<size_t>(tk) * shape.rows + r] = static_cast<float>(
              exact_row(books, m, r, act.data() + tk * n_groups * G, act_scales.data() + tk * n_groups, n_groups));
        }
      }
      const std::vector<float> want0(want.begin(), want.begin() + shape.rows);

      for (int32_t form : forms()) {
        Form f(form);
        SCOPED_TRACE(label(bits, form) + " rows " + std::to_string(shape.rows) + " cols " + std::to_string(shape.cols));
        // Outputs start at -1 so a row the kernel never writes shows as a mismatch.
        std::vector<float> out(shape.rows, -1.0f);
        // Limit 0 means every row of the matrix.
        quantized_matvec(books, qa, nullptr, t, out.data(), n_groups, 0);
        EXPECT_EQ(out, want0);

        std::vector<float> a(shape.rows, -1.0f), b(shape.rows, -1.0f);
        const TensorDesc* mats[2] = {&t, &t};
        float* outs[2] = {a.data(), b.data()};
        // Two matrices in one call, here the same tensor twice; each output must match the single
        // call.
        fused_decode_matvec(books, qa, nullptr, mats, outs, 2, n_groups);
        EXPECT_EQ(a, want0);
        EXPECT_EQ(b, want0);

        std::vector<int32_t> ids(shape.rows);
        // Ids in reverse order; the expected output equals `want0`, so each row is written at its
        // own index, whatever the order of ids.
        for (uint32_t r = 0; r < shape.rows; ++r) ids[r] = static_cast<int32_t>(shape.rows - 1 - r);
        std::fill(out.begin(), out.end(), -1.0f);
        matvec_selected_rows(books, qa, nullptr, t, out.data(), n_groups, ids.data(), shape.rows, 0);
        EXPECT_EQ(out, want0);

        // The half scales sit after every row's group codes, at rows x groups x group_bytes(bits)
        // from the start of the tensor bytes.
        const uint8_t* scales = m.bytes.data() + static_cast<uint64_t>(m.rows) * m.groups * ref::group_bytes(bits);
        for (uint32_t r = 0; r < shape.rows; ++r) {
          // One row at a time: the row's codes are passed directly, and its scales are found from
          // the shared scale area by row index.
          EXPECT_EQ(quant_row_dot(books, qa, m.group_codes(r, 0), scales, static_cast<int32_t>(r), n_groups, bits),
                    want0[r]);
        }
        // The four-row block kernel runs only in the dot-product form and only for widths where
        // `block_width` is nonzero. It takes the first four rows at a row stride of groups x
        // group_bytes.
        if (form == 1 && matvec_detail::block_width(effective_bits(bits))) {
          float four[4];
          matvec_block4(books, qa, m.bytes.data(), scales, n_groups, bits, m.groups * ref::group_bytes(bits), four);
          EXPECT_EQ(std::vector<float>(four, four + 4), std::vector<float>(want0.begin(), want0.begin() + 4));
        }

        std::vector<float> mm(want.size(), -1.0f);
        // The generic multi-token kernel runs for every width. The q4 kernel below runs only for
        // an effective width of 4.
        quant_matmul_generic(books, qr, nullptr, t, mm.data(), n_tokens, n_groups);
        EXPECT_EQ(mm, want);
        if (effective_bits(bits) == 4) {
          std::fill(mm.begin(), mm.end(), -1.0f);
          quant_matmul_q4(books, qr, nullptr, t, mm.data(), n_tokens, n_groups);
          EXPECT_EQ(mm, want);
        }
      }
    }
  }
}

// The form without dot products reads the ternary levels from the codebook:
// levels 0, +L, 0, -L take the unit-level sums times L, any other levels the
// general sums; both exact. Five groups: four at once, then one.
TEST(QuantKernels, TernaryLevelsWithoutDotProducts) {
  // Levels are listed in codebook position order, which the first entry maps to codes 3, 0, 1, 2.
  // The sets cover the unit-level case, a sign swap, unequal magnitudes, a nonzero "zero" level
  // and all zeros.
  const std::array<int8_t, 4> level_sets[] = {
      {-127, 0, 127, 0},  // the codebook's (by position: code 3, 0, 1, 2)
      {-100, 0, 100, 0},
      {100, 0, -100, 0},
      {-100, 0, 90, 0},
      {-100, 7, 100, 0},
      {0, 0, 0, 0},
  };
  uint32_t seed = 700;
  for (const auto& levels : level_sets) {
    QuantCodebooks books = pow2_books(seed++);
    // Only the ternary levels are replaced, and the reference reads the same `books`, so `want`
    // follows the new levels.
    std::copy(levels.begin(), levels.end(), books.levels_ternary.begin());
    // Six rows of five ternary groups, which makes one four-group step plus one single group.
    const ref::Matrix m = ref::make_matrix(6, 5 * G, 5, seed++, [](uint32_t r, uint32_t g) {
      return half_pow2(static_cast<int>((r + g) % 3) - 1);
    });
    const int32_t n_groups = 5;
    const std::vector<int8_t> act = random_codes(static_cast<size_t>(n_groups) * G, seed++);
    const std::vector<float> act_scales = {0.25f, 0.5f, 1.0f, 0.5f, 0.25f};
    const QuantizedActivation qa = make_activation(act, act_scales, 5);
    std::vector<float> want(m.rows);
    for (uint32_t r = 0; r < m.rows; ++r) {
      want[r] = static_cast<float>(exact_row(books, m, r, act.data(), act_scales.data(), n_groups));
    }
    for (int32_t form : forms()) {
      // The dot-product form uses fixed levels -1, 0, +1 and ignores the codebook, so the altered
      // sets would not match it.
      if (form == 1) continue;  // fixed levels -1, 0, +1 there
      Form f(form);
      SCOPED_TRACE(label(5, form) + " levels " + std::to_string(levels[0]) + " " + std::to_string(levels[1]) + " " +
                   std::to_string(levels[2]) + " " + std::to_string(levels[3]));
      std::vector<float> out(m.rows, -1.0f);
      quantized_matvec(books, qa, nullptr, m.tensor(), out.data(), n_groups, 0);
      EXPECT_EQ(out, want);
    }
  }
}

// Random scales: every result within a few float roundings of the double
// reference, measured against the terms' sum of magnitudes.
TEST(QuantKernels, RandomScalesWithinRounding) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> unit(0.5f, 2.0f);
  uint32_t seed = 100;
  for (int32_t bits : kWidths) {
    const QuantCodebooks books = ref::random_codebooks(seed++, 0.013f, 0.021f, 0.017f, 0.0093f, 0.0071f);
    const ref::Matrix m = ref::make_matrix(10, 512, bits, seed++, [&](uint32_t, uint32_t) {
      // Halves in [0.5, 2): exponent 14 or 15, any mantissa.
      return static_cast<uint16_t>(0x3800 + (rng() % 0x800));
    });
    const TensorDesc t = m.tensor();
    const int32_t n_groups = 4, n_tokens = 6;
    const std::vector<int8_t> act = random_codes(static_cast<size_t>(n_tokens) * n_groups * G, seed++);
    std::vector<float> act_scales(static_cast<size_t>(n_tokens) * n_groups);
    // Activation scales in [0.005, 0.02), not powers of two, so rounding happens and only
    // tolerance is checked.
    for (auto& s : act_scales) s = unit(rng) * 0.01f;
    const QuantizedActivation qa =
        make_activation(std::vector<int8_t>(act.begin(), act.begin() + n_groups * G),
                        std::vector<float>(act_scales.begin(), act_scales.begin() + 4), bits);
    QuantizedActivationRows qr{act, act_scales};
    for (int32_t form : forms()) {
      Form f(form);
      SCOPED_TRACE(label(bits, form));
      std::vector<float> out(m.rows), mm(static_cast<size_t>(n_tokens) * m.rows), q4(mm.size());
      quantized_matvec(books, qa, nullptr, t, out.data(), n_groups, 0);
      quant_matmul_generic(books, qr, nullptr, t, mm.data(), n_tokens, n_groups);
      if (effective_bits(bits) == 4) quant_matmul_q4(books, qr, nullptr, t, q4.data(), n_tokens, n_groups);
      for (int32_t tk = 0; tk < n_tokens; ++tk) {
        for (uint32_t r = 0; r < m.rows; ++r) {
          const ref::RowValue v =
              ref::row_value(books, m, r, act.data() + tk * n_groups * G, act_scales.data() + tk * n_groups, n_groups);
          // The tolerance scales with the sum of magnitudes rather than with the value, because
          // terms that cancel can leave a small value carrying the rounding of large ones.
          const double tol = 8.0 * FLT_EPSILON * v.magnitude;
          // Only token 0 went through the single-token kernel.
          if (tk == 0) {
            EXPECT_NEAR(out[r], v.value, tol) << "matvec row " << r;
          }
          EXPECT_NEAR(mm[tk * m.rows + r], v.value, tol) << "generic token " << tk << " row " << r;
          if (effective_bits(bits) == 4) {
            EXPECT_NEAR(q4[tk * m.rows + r], v.value, tol) << "q4 token " << tk;
          }
        }
      }
    }
  }
}

// One activation element at a time: each output is then exactly the level
// of the code that the kernel paired with that element, so a wrong pairing
// names its element.
TEST(QuantKernels, SingleElementProbesLocalisePairing) {
  const uint32_t rows = 8, cols = 256;
  const int32_t n_groups = 2;
  for (int32_t bits : kWidths) {
    // Unit codebooks and half scales of exactly 1, so each output is a bare codebook level.
    const QuantCodebooks books = unit_books(static_cast<uint32_t>(bits) + 40);
    const ref::Matrix m = ref::make_matrix(rows, cols, bits, 300 + static_cast<uint32_t>(bits),
                                           [](uint32_t, uint32_t) { return half_pow2(0); });
    const TensorDesc t = m.tensor();
    for (int32_t form : forms()) {
      Form f(form);
      int failures = 0;
      // After four mismatches the scan stops, which caps the report at a few readable failures.
      for (int32_t e = 0; e < n_groups * G && failures < 4; ++e) {
        std::vector<int8_t> natural(static_cast<size_t>(n_groups) * G, 0);
        // A single 1 at element e with scale 1, so row r's output is the level of the code at
        // element e.
        natural[static_cast<size_t>(e)] = 1;
        const QuantizedActivation qa = make_activation(natural, {1.0f, 1.0f}, bits);
        std::vector<float> out(rows);
        quantized_matvec(books, qa, nullptr, t, out.data(), n_groups, 0);
        for (uint32_t r = 0; r < rows; ++r) {
          // Element e sits in group e / G at offset e mod G. For example e = G + 3 is group 1,
          // code 3.
          const int32_t level = ref::level_of(books, bits, ref::code_of(m.group_codes(r, e / G), bits, e % G));
          if (out[r] != static_cast<float>(level)) {
            ADD_FAILURE() << label(bits, form) << ": element " << e << " row " << r << " gave " << out[r]
                          << ", its level is " << level;
            ++failures;
          }
        }
      }
    }
  }
}

// The multi-token kernels' pairing, five tokens (a 4 x 4 tile and one more)
// over six rows (one quad and two rows after it).
TEST(QuantKernels, MultiTokenProbesLocalisePairing) {
  const uint32_t rows = 6, cols = 128;
  const int32_t n_tokens = 5;
  for (int32_t bits : kWidths) {
    const QuantCodebooks books = unit_books(static_cast<uint32_t>(bits) + 60);
    const ref::Matrix m = ref::make_matrix(rows, cols, bits, 500 + static_cast<uint32_t>(bits),
                                           [](uint32_t, uint32_t) { return half_pow2(0); });
    const TensorDesc t = m.tensor();
    for (int32_t form : forms()) {
      Form f(form);
      int failures = 0;
      for (int32_t j = 0; j < G && failures < 4; ++j) {
        QuantizedActivationRows qr;
        // One group per token, all scales 1.
        qr.row_codes.assign(static_cast<size_t>(n_tokens) * G, 0);
        qr.row_scales.assign(n_tokens, 1.0f);
        // Token tk's single 1 is at (j + 37 x tk) mod G. The tokens probe different elements, so
        // reading another token's codes shows up as a wrong level.
        for (int32_t tk = 0; tk < n_tokens; ++tk) qr.row_codes[static_cast<size_t>(tk * G + (j + 37 * tk) % G)] = 1;
        std::vector<float> out(static_cast<size_t>(n_tokens) * rows);
        // The q4 kernel runs only for an effective width of 4. Both kernels write the same
        // token-major `out`.
        for (int kernel = 0; kernel < (effective_bits(bits) == 4 ? 2 : 1); ++kernel) {
          if (kernel == 0) {
            quant_matmul_generic(books, qr, nullptr, t, out.data(), n_tokens, 1);
          } else {
            quant_matmul_q4(books, qr, nullptr, t, out.data(), n_tokens, 1);
          }
          for (int32_t tk = 0; tk < n_tokens; ++tk) {
            const int32_t e = (j + 37 * tk) % G;
            for (uint32_t r = 0; r < rows; ++r) {
              const int32_t level = ref::level_of(books, bits, ref::code_of(m.group_codes(r, 0), bits, e));
              if (out[tk * rows + r] != static_cast<float>(level)) {
                ADD_FAILURE() << label(bits, form) << (kernel != 0 ? " q4" : " generic") << ": token " << tk
                              << " element " << e << " row " << r << " gave " << out[tk * rows + r] << ", its level is "
                              << level;
                ++failures;
              }
            }
          }
        }
      }
    }
  }
}

// The wide sums and the plain primitives give the same integers and fold
// them in the same order, so every output bit agrees: across the sums'
// four-group steps, their tails and the fold's chunks, and at the extreme
// levels and codes.
TEST(QuantKernels, WideSumsEqualPlainPrimitivesBitForBit) {
  if (!wide::available()) GTEST_SKIP() << "no wide sums on this processor";
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.5f, 2.0f);
  uint32_t seed = 300;
  // Widths 0, 2 and 5 are the ones checked here. The group counts cover under four, exactly four,
  // a tail after a step, and larger counts.
  for (int32_t bits : {0, 2, 5}) {
    for (int32_t n_groups : {1, 3, 4, 7, 33, 66}) {
      for (bool extreme : {false, true}) {
        QuantCodebooks books = ref::random_codebooks(seed++, 0.013f, 0.021f, 0.017f, 0.0093f, 0.0071f);
        if (extreme) {
          // The extreme case uses the int8 ends -128 and 127 as levels, with activations of ±127,
          // to stress the largest products and sums.
          books.levels_q2 = {-128, 127, -128, 127};
          for (size_t k = 0; k < 16; ++k) books.levels_q4_work[k] = static_cast<int8_t>(k % 2 == 0 ? -128 : 127);
        }
        const uint32_t rows = 5;
        const ref::Matrix m = ref::make_matrix(rows, static_cast<uint32_t>(n_groups) * G, bits, seed++,
                                               [&](uint32_t, uint32_t) {
                                                 return static_cast<uint16_t>(0x3800 + (rng() % 0x800));
                                               });
        std::vector<int8_t> act = random_codes(static_cast<size_t>(n_groups) * G, seed++);
        if (extreme) {
          for (size_t i = 0; i < act.size(); ++i) act[i] = static_cast<int8_t>(i % 3 == 0 ? 127 : -127);
        }
        std::vector<float> act_scales(static_cast<size_t>(n_groups));
        for (auto& v : act_scales) v = unit(rng) * 0.01f;
        const QuantizedActivation qa = make_activation(act, act_scales, bits);
        const TensorDesc t = m.tensor();
        SCOPED_TRACE(label(bits, 0) + " groups " + std::to_string(n_groups) + (extreme ? " extreme" : ""));
        std::vector<float> wide_out(rows), plain_out(rows);
        {
          // Form 0 takes the wide sums, and the plain form below turns them off. Each scope ends
          // before the next begins.
          Form f(0);
          quantized_matvec(books, qa, nullptr, t, wide_out.data(), n_groups, 0);
        }
        {
          Form f(kPlainWiden);
          quantized_matvec(books, qa, nullptr, t, plain_out.data(), n_groups, 0);
        }
        for (uint32_t r = 0; r < rows; ++r) {
          uint32_t a, b;
          // Comparing bit patterns catches differences that float equality hides, such as +0
          // against -0.
          std::memcpy(&a, &wide_out[r], 4);
          std::memcpy(&b, &plain_out[r], 4);
          EXPECT_EQ(a, b) << "row " << r << ": " << wide_out[r] << " vs " << plain_out[r];
        }
      }
    }
  }
}

TEST(QuantKernels, RowLimitsIdsAndZeroActivation) {
  const QuantCodebooks books = pow2_books(9);
  const ref::Matrix m = ref::make_matrix(20, 256, 4, 21, [](uint32_t, uint32_t) { return half_pow2(0); });
  const TensorDesc t = m.tensor();
  const std::vector<int8_t> act = random_codes(2 * G, 22);
  const QuantizedActivation qa = make_activation(act, {0.5f, 0.25f}, 4);
  for (int32_t form : forms()) {
    Form f(form);
    SCOPED_TRACE(label(4, form));
    std::vector<float> full(20);
    // Reference values for all 20 rows, which the limited and selected calls below must reproduce.
    quantized_matvec(books, qa, nullptr, t, full.data(), 2, 0);

    // Fewer rows than the matrix: the rest untouched, the scales still found
    // after all rows. More rows: clamped.
    std::vector<float> part(24, -7.0f);
    // With limit 11 only rows 0 to 10 are written and `part[11]` keeps -7. The scales are still
    // found after all 20 rows.
    quantized_matvec(books, qa, nullptr, t, part.data(), 2, 11);
    EXPECT_EQ(std::vector<float>(part.begin(), part.begin() + 11), std::vector<float>(full.begin(), full.begin() + 11));
    EXPECT_EQ(part[11], -7.0f);
    // Limit 24 is above the 20 rows, so it is clamped; `part[20]` stays -7.
    quantized_matvec(books, qa, nullptr, t, part.data(), 2, 24);
    EXPECT_EQ(std::vector<float>(part.begin(), part.begin() + 20), full);
    EXPECT_EQ(part[20], -7.0f);

    // Ids out of range are skipped; a repeated id is written twice alike.
    std::vector<float> sel(21, -7.0f);
    // With 20 rows, ids -1 and 20 are out of range and skipped. `sel` has 21 entries, so a stray
    // write to index 20 would be seen. Id 5 appears twice and gets the same value both times.
    const int32_t ids[] = {-1, 5, 20, 5};
    matvec_selected_rows(books, qa, nullptr, t, sel.data(), 2, ids, 4, 0);
    for (int32_t r = 0; r < 21; ++r) EXPECT_EQ(sel[r], r == 5 ? full[5] : -7.0f) << r;
    // A limit below the matrix skips ids at or above it.
    sel.assign(21, -7.0f);
    const int32_t ids2[] = {3, 9, 10};
    // Limit 10 skips id 10 but keeps 3 and 9.
    matvec_selected_rows(books, qa, nullptr, t, sel.data(), 2, ids2, 3, 10);
    EXPECT_EQ(sel[3], full[3]);
    EXPECT_EQ(sel[9], full[9]);
    EXPECT_EQ(sel[10], -7.0f);

    // More groups asked than the matrix or the activation holds: clamped.
    std::vector<float> over(20);
    // Nine groups requested, but the matrix and activation hold 2, so the output must equal the
    // two-group result.
    quantized_matvec(books, qa, nullptr, t, over.data(), 9, 0);
    EXPECT_EQ(over, full);

    // An all-zero activation gives exactly 0 in every width.
    for (int32_t bits : kWidths) {
      // Every width and half scale 2: zero codes make every integer sum 0, so the output is
      // exactly 0.
      const ref::Matrix z = ref::make_matrix(9, 256, bits, 30, [](uint32_t, uint32_t) { return half_pow2(1); });
      const QuantizedActivation zero = make_activation(std::vector<int8_t>(2 * G, 0), {1.0f, 1.0f}, bits);
      std::vector<float> out(9, -1.0f);
      quantized_matvec(books, zero, nullptr, z.tensor(), out.data(), 2, 0);
      EXPECT_EQ(out, std::vector<float>(9, 0.0f)) << "bits " << bits;
    }

    // A width nothing can decode gives zeros.
    TensorDesc bad = t;
    // Width 6 is not a stored width, so every output is 0 instead of the -1 fill.
    bad.bits = 6;
    std::vector<float> out(20, -1.0f);
    quantized_matvec(books, qa, nullptr, bad, out.data(), 2, 0);
    EXPECT_EQ(out, std::vector<float>(20, 0.0f));
  }
}

// The fixed per-group buffers of the multi-token kernels hold any group
// count; 66 groups is past what a 65-group area would take.
TEST(QuantKernels, MultiTokenManyGroups) {
  const QuantCodebooks books = pow2_books(3);
  for (int32_t bits : {4, 2}) {
    // 66 groups of 4-bit and 2-bit weights, with half scales 0.5 or 1 alternating by row plus
    // group.
    const ref::Matrix m = ref::make_matrix(
        5, 66 * G, bits, 31, [](uint32_t r, uint32_t g) { return half_pow2(static_cast<int>((r + g) % 2) - 1); });
    const int32_t n_groups = 66, n_tokens = 2;
    const std::vector<int8_t> act = random_codes(static_cast<size_t>(n_tokens) * n_groups * G, 32);
    QuantizedActivationRows qr{act, std::vector<float>(static_cast<size_t>(n_tokens) * n_groups, 1.0f)};
    for (int32_t form : forms()) {
      Form f(form);
      std::vector<float> out(static_cast<size_t>(n_tokens) * 5);
      quant_matmul_generic(books, qr, nullptr, m.tensor(), out.data(), n_tokens, n_groups);
      std::vector<float> q4(out.size());
      if (bits == 4) quant_matmul_q4(books, qr, nullptr, m.tensor(), q4.data(), n_tokens, n_groups);
      for (int32_t tk = 0; tk < n_tokens; ++tk) {
        for (uint32_t r = 0; r < 5; ++r) {
          const ref::RowValue v =
              ref::row_value(books, m, r, act.data() + tk * n_groups * G, qr.row_scales.data(), n_groups);
          EXPECT_NEAR(out[tk * 5 + r], v.value, 8 * FLT_EPSILON * v.magnitude) << label(bits, form);
          if (bits == 4) {
            EXPECT_NEAR(q4[tk * 5 + r], v.value, 8 * FLT_EPSILON * v.magnitude);
          }
        }
      }
    }
  }
}

// project_rows: a token's row through the single-token path and inside a
// three-token product give the same values up to rounding.
TEST(QuantKernels, OneTokenEqualsMultiTokenRow) {
  for (int32_t bits : kWidths) {
    const QuantCodebooks books =
        ref::random_codebooks(70 + static_cast<uint32_t>(bits), 0.011f, 0.019f, 0.013f, 0.0087f, 0.0063f);
    const ref::Matrix m = ref::make_matrix(
        9, 300, bits, 71, [](uint32_t r, uint32_t g) { return static_cast<uint16_t>(0x3800 + 97 * r + 31 * g); });
    const std::vector<float> x = random_floats(3 * 300, 72);
    for (int32_t form : forms()) {
      Form f(form);
      QuantizedActivation qa;
      QuantizedActivationRows qr;
      std::vector<float> one(9), three(27);
      // `project_rows` quantises raw floats and projects them. Here it runs once for token 1 alone
      // and once for all three tokens; token 1's outputs in `three` start at index 9.
      project_rows(books, qa, qr, nullptr, x.data() + 300, m.tensor(), one.data(), 1);
      project_rows(books, qa, qr, nullptr, x.data(), m.tensor(), three.data(), 3);
      std::vector<int8_t> codes;
      std::vector<float> scales;
      // Token 1 quantised by the reference into 3 groups gives a magnitude to scale the tolerance.
      ref::quantize_vector(x.data() + 300, 300, codes, scales);
      for (uint32_t r = 0; r < 9; ++r) {
        const ref::RowValue v = ref::row_value(books, m, r, codes.data(), scales.data(), 3);
        EXPECT_NEAR(one[r], three[9 + r], 8 * FLT_EPSILON * v.magnitude) << label(bits, form) << " row " << r;
        EXPECT_NEAR(one[r], v.value, 8 * FLT_EPSILON * v.magnitude);
      }
    }
  }
}

// Through the loader's codebooks and the packer: the kernels on the rotated
// codes approximate the float product of the decoded weights with the
// unrotated input, within the int8 quantisation of weights and activations.
TEST(QuantKernels, ApproximateTheDecodedFloatProduct) {
  const std::array<float, 28> block = zolt::default_codebook();
  std::vector<float> levels;
  QuantCodebooks books;
  // Fills `levels` for `dequantize_row` and `books` for the kernels from the same block.
  build_codebooks(block.data(), 0, levels, books);
  const uint32_t rows = 6, cols = 300;
  zolt::Rng rng(5);
  std::vector<float> weights(static_cast<size_t>(rows) * cols), x(3 * cols);
  for (auto& v : weights) v = rng.uniform();
  for (auto& v : x) v = rng.uniform();
  for (int32_t bits : kWidths) {
    // Float weights are quantised and packed into tensor bytes, so kernel and decoder read the
    // same stored codes.
    const zolt::QuantCodes q = zolt::quantize_from_float(weights, rows, cols, bits, block);
    const std::vector<uint8_t> bytes = zolt::pack_codes(q);
    TensorDesc t{};
    t.kind = 3;
    t.ndim = 2;
    t.dims[0] = rows;
    t.dims[1] = cols;
    // The group size set by hand must agree with the packer's groups.
    t.group = 128;
    t.bits = bits;
    t.data = bytes.data();
    t.size = bytes.size();
    for (int32_t form : forms()) {
      Form f(form);
      QuantizedActivation qa;
      QuantizedActivationRows qr;
      std::vector<float> one(rows), three(3 * rows);
      // `one` sees only the first token, so it is checked against token 0.
      project_rows(books, qa, qr, nullptr, x.data(), t, one.data(), 1);
      project_rows(books, qa, qr, nullptr, x.data(), t, three.data(), 3);
      std::vector<float> decoded(cols);
      for (uint32_t r = 0; r < rows; ++r) {
        dequantize_row(levels.data(), t, static_cast<int32_t>(r), decoded.data());
        for (int32_t tk = 0; tk < 3; ++tk) {
          double dot = 0.0, wn = 0.0, xn = 0.0;
          for (uint32_t i = 0; i < cols; ++i) {
            dot += static_cast<double>(decoded[i]) * x[tk * cols + i];
            wn += static_cast<double>(decoded[i]) * decoded[i];
            xn += static_cast<double>(x[tk * cols + i]) * x[tk * cols + i];
          }
          // Cauchy–Schwarz bounds |dot| by sqrt(wn x xn), so 2% of that allows for the int8
          // rounding of both weights and activations.
          const double tol = 0.02 * std::sqrt(wn * xn);
          EXPECT_NEAR(three[tk * rows + r], dot, tol) << label(bits, form) << " row " << r << " token " << tk;
          if (tk == 0) {
            EXPECT_NEAR(one[r], dot, tol) << label(bits, form) << " row " << r;
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Plain int8 products.

TEST(Int8Kernels, DotProductsAndMatvecRows) {
  std::mt19937 rng(5);
  // Lengths on each side of 16 and 32 exercise the vector steps and their tails; n = 0 must give
  // 0.
  for (int32_t n : {0, 1, 15, 16, 17, 31, 32, 33, 100, 129}) {
    std::vector<int8_t> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
    for (auto& v : a) v = static_cast<int8_t>(rng());
    for (auto& v : b) v = static_cast<int8_t>(rng());
    int64_t want = 0;
    // Summed in int64, so the reference cannot overflow.
    for (int32_t i = 0; i < n; ++i) want += a[i] * b[i];
    EXPECT_EQ(int8_dot_widen(a.data(), b.data(), n), want) << n;
    if (dotprod_form_available()) {
      EXPECT_EQ(int8_dot_sdot(a.data(), b.data(), n), want) << n;
    }
  }
  // Height 6: a block of four and two single rows in the dot-product form.
  const int32_t width = 70, height = 6;
  std::vector<int8_t> w(static_cast<size_t>(width) * height), x(width);
  for (auto& v : w) v = static_cast<int8_t>(rng());
  for (auto& v : x) v = static_cast<int8_t>(rng());
  const std::vector<float> row_scales = {0.5f, 0.013f, 1.7f, 0.25f, 3.0f, 0.0071f};
  // The same trailing 0.37 is passed to the reference and to the kernel, and the outputs must
  // match exactly.
  const std::vector<float> want = ref::int8_matvec(x.data(), w.data(), row_scales.data(), width, height, 0.37f);
  for (int32_t form : forms()) {
    Form f(form);
    std::vector<float> out(height);
    int8_matvec_rows(x.data(), w.data(), row_scales.data(), width, height, out.data(), 0.37f);
    EXPECT_EQ(out, want) << "form " << form;
  }
}

// A width whose sums leave int32: 140,000 products of -128 x -128.
TEST(Int8Kernels, MatvecRowsWideSumsStayExact) {
  // Each product of -128 x -128 is 16384, and 140,000 of them make 2,293,760,000, past int32's
  // 2,147,483,647.
  const int32_t width = 140000, height = 5;
  std::vector<int8_t> w(static_cast<size_t>(width) * height, -128), x(width, -128);
  w[3] = 127;  // row 0 differs a little
  const std::vector<float> row_scales(height, 1.0f);
  const std::vector<float> want = ref::int8_matvec(x.data(), w.data(), row_scales.data(), width, height, 1.0f);
  // 2,293,760,000 = 4375 x 2^19 with 4375 < 2^24, so the float holds it exactly and the exact
  // comparison below is meaningful.
  ASSERT_EQ(want[1], static_cast<float>(int64_t{width} * 16384));
  for (int32_t form : forms()) {
    Form f(form);
    std::vector<float> out(height);
    int8_matvec_rows(x.data(), w.data(), row_scales.data(), width, height, out.data(), 1.0f);
    EXPECT_EQ(out, want) << "form " << form;
  }
}

// ---------------------------------------------------------------------------
// Dispatch over the pool.

struct Pool {
  // Creates the pool with n threads and shuts it down when the scope ends. `generation` is read to
  // count dispatches.
  explicit Pool(int32_t n) { thread_pool_create(pool, n); }
  ~Pool() { thread_pool_shutdown(pool); }
  uint64_t generation() const { return pool.generation.load(); }
  ThreadPool pool;
};

TEST(QuantKernelsThreaded, DispatchThresholdsAndEqualResults) {
  const QuantCodebooks books = ref::random_codebooks(11, 0.01f, 0.02f, 0.015f, 0.009f, 0.007f);
  const std::vector<int8_t> act = random_codes(2 * G, 12);
  for (int32_t threads : {1, 4, 8}) {
    Pool p(threads);
    // Whether dispatch can happen depends on the size the pool reports, not on the count
    // requested.
    const bool multi = thread_pool_size(p.pool) > 1;
    for (int32_t form : forms()) {
      Form f(form);
      for (int32_t bits : {4, 3}) {
        const ref::Matrix m = ref::make_matrix(
            130, 256, bits, 13, [](uint32_t r, uint32_t g) { return static_cast<uint16_t>(0x3800 + 13 * r + g); });
        const QuantizedActivation qa = make_activation(act, {0.02f, 0.03f}, bits);
        std::vector<float> want(130);
        quantized_matvec(books, qa, nullptr, m.tensor(), want.data(), 2, 0);
        // In the dot-product form, 4-bit rows go through four-row blocks, so the threshold is
        // counted in blocks (n / 4) rather than in rows.
        const bool blocks = form == 1 && bits == 4;
        // Row counts on each side of the thresholds, plus all 130 rows.
        for (int32_t n : {60, 63, 64, 65, 130}) {
          SCOPED_TRACE(label(bits, form) + " threads " + std::to_string(threads) + " rows " + std::to_string(n));
          // Which rows go through blocks depends on n, so compare with the
          // same call on the calling thread.
          std::vector<float> inline_out(130, -1.0f), out(130, -1.0f);
          quantized_matvec(books, qa, nullptr, m.tensor(), inline_out.data(), 2, n);
          const uint64_t before = p.generation();
          quantized_matvec(books, qa, &p.pool, m.tensor(), out.data(), 2, n);
          const bool dispatched = multi && (blocks ? n / 4 >= kMatvecParallelBlocks : n >= kMatvecParallelRows);
          // A dispatched call advances the generation by exactly one, and an inline call leaves it
          // unchanged.
          EXPECT_EQ(p.generation() - before, dispatched ? 1u : 0u);
          EXPECT_EQ(out, inline_out);
          // Only when n is a multiple of four do the limited rows split into blocks as in the full
          // call, so only then must they equal `want`.
          if (n % 4 == 0) {
            EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + n),
                      std::vector<float>(want.begin(), want.begin() + n));
          }
        }
        for (int32_t n_ids : {63, 64}) {
          std::vector<int32_t> ids(static_cast<size_t>(n_ids));
          // 7 and 130 share no factor, so the ids (i x 7) mod 130 are distinct for i < 130.
          for (int32_t i = 0; i < n_ids; ++i) ids[static_cast<size_t>(i)] = (i * 7) % 130;
          std::vector<float> inline_out(130, -1.0f), out(130, -1.0f);
          matvec_selected_rows(books, qa, nullptr, m.tensor(), inline_out.data(), 2, ids.data(), n_ids, 0);
          const uint64_t before = p.generation();
          matvec_selected_rows(books, qa, &p.pool, m.tensor(), out.data(), 2, ids.data(), n_ids, 0);
          EXPECT_EQ(p.generation() - before, multi && n_ids >= kMatvecParallelIds ? 1u : 0u);
          EXPECT_EQ(out, inline_out);
        }
      }

      // Fused: a 4-bit matrix of 512 rows with a 3-bit one of 128 rows falls
      // back to rows for all; with a 3-bit one of 2 rows it stays in blocks.
      const QuantizedActivation qa = make_activation(act, {0.02f, 0.03f}, 4);
      const ref::Matrix q =
          ref::make_matrix(512, 256, 4, 14, [](uint32_t, uint32_t g) { return half_pow2(static_cast<int>(g)); });
      // Per the comment above, 128 rows of 3-bit make the call fall back to rows and 2 rows keep
      // blocks. Either way one dispatch is expected when the pool is multi-threaded.
      for (uint32_t k_rows : {128u, 2u}) {
        const ref::Matrix k = ref::make_matrix(k_rows, 256, 3, 15, [](uint32_t, uint32_t) { return half_pow2(-1); });
        const TensorDesc tq = q.tensor(), tk = k.tensor();
        std::vector<float> wq(512), wk(k_rows), oq(512), ok(k_rows);
        const TensorDesc* mats[2] = {&tq, &tk};
        float* want_outs[2] = {wq.data(), wk.data()};
        fused_decode_matvec(books, qa, nullptr, mats, want_outs, 2, 2);
        float* outs[2] = {oq.data(), ok.data()};
        const uint64_t before = p.generation();
        fused_decode_matvec(books, qa, &p.pool, mats, outs, 2, 2);
        EXPECT_EQ(p.generation() - before, multi ? 1u : 0u);
        EXPECT_EQ(oq, wq);
        EXPECT_EQ(ok, wk);
      }

      // Multi-token kernels and the rows quantiser over the pool.
      const ref::Matrix mm =
          ref::make_matrix(70, 256, 4, 16, [](uint32_t r, uint32_t) { return static_cast<uint16_t>(0x3800 + r); });
      const std::vector<float> x = random_floats(6 * 256, 17);
      QuantizedActivation qa1, qa2;
      QuantizedActivationRows r1, r2;
      // The rows quantiser with and without the pool must give identical codes and scales.
      quantize_activation_rows(qa1, r1, nullptr, x.data(), 256, 6, 4);
      quantize_activation_rows(qa2, r2, &p.pool, x.data(), 256, 6, 4);
      EXPECT_EQ(r1.row_codes, r2.row_codes);
      EXPECT_EQ(r1.row_scales, r2.row_scales);
      // Kernel 0 is generic and kernel 1 is q4, on the 4-bit `mm`. The pooled and inline outputs
      // must match bit for bit.
      for (int kernel = 0; kernel < 2; ++kernel) {
        std::vector<float> a(6 * 70), b(6 * 70);
        if (kernel == 0) {
          quant_matmul_generic(books, r1, nullptr, mm.tensor(), a.data(), 6, 2);
          quant_matmul_generic(books, r1, &p.pool, mm.tensor(), b.data(), 6, 2);
        } else {
          quant_matmul_q4(books, r1, nullptr, mm.tensor(), a.data(), 6, 2);
          quant_matmul_q4(books, r1, &p.pool, mm.tensor(), b.data(), 6, 2);
        }
        EXPECT_EQ(a, b) << "kernel " << kernel << " threads " << threads;
      }
    }
  }
}

}  // namespace
}  // namespace tarvex
