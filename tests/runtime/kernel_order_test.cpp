// Bit-exact float combination orders of the quantised kernels. The exact
// integer group sums come from the scalar reference; this file combines them
// in float in each kernel's stated order, and the kernels must match to the
// last bit. Scales are random non-power-of-two values, so another order (or
// a missing fused multiply-add) shows in the low bits.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "runtime/activation.h"
#include "runtime/matmul.h"
#include "runtime/matvec.h"
#include "runtime/wide_sums.h"
#include "tests/support/kernel_reference.h"

namespace tarvex {
namespace {

constexpr int32_t G = kActGroup;
const int32_t kWidths[] = {0, 1, 2, 3, 4, 5};  // as stored; 0 is 4-bit, 5 ternary
const int32_t kGroupCounts[] = {1, 4, 5, 33};  // 4: the unrolled 2-bit form; 33: past a chunk of 32

// A kernel form: how to force it, whether this processor runs it, and
// whether it combines the sums as the dot-product form does. A further form
// is one more line in kForms.
struct KernelForm {
  const char* name;
  int32_t override_value;
  bool (*available)();
  bool dot;
  int32_t wide = -1;  // override of the wide sums
};

bool always_available() { return true; }

const KernelForm kForms[] = {
    {"widen", 0, always_available, false},
    {"dotprod", 1, dotprod_form_available, true},
    {"widen plain", 0, wide::available, false, 0},
};

std::vector<KernelForm> runnable_forms() {
  std::vector<KernelForm> out;
  for (const KernelForm& f : kForms) {
    if (f.available()) out.push_back(f);
  }
  return out;
}

struct ScopedForm {
  explicit ScopedForm(const KernelForm& f) {
    set_cpu_has_dotprod_override(f.override_value);
    wide::set_override(f.wide);
  }
  ~ScopedForm() {
    set_cpu_has_dotprod_override(-1);
    wide::set_override(-1);
  }
  ScopedForm(const ScopedForm&) = delete;
  ScopedForm& operator=(const ScopedForm&) = delete;
};

int32_t effective_bits(int32_t bits) { return bits == 0 ? 4 : bits; }
bool block_width(int32_t bits) { return bits == 1 || bits == 2 || bits == 4 || bits == 5; }

// Equal float bits, naming the first differing index.
::testing::AssertionResult same_bits(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes " << got.size() << " " << want.size();
  size_t bad = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::bit_cast<uint32_t>(got[i]) != std::bit_cast<uint32_t>(want[i])) {
      if (bad++ == 0) first = i;
    }
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " of " << got.size() << " differ; first at " << first << ": got "
                                       << got[first] << " (0x" << std::hex << std::bit_cast<uint32_t>(got[first])
                                       << ") want " << std::dec << want[first] << " (0x" << std::hex
                                       << std::bit_cast<uint32_t>(want[first]) << ")";
}

// ---------------------------------------------------------------------------
// Test data: random levels and codes, random fp16 scales of either sign with
// full mantissas, random activation and codebook scales.

struct Data {
  QuantCodebooks books;
  ref::Matrix m;
  int32_t n_groups = 0;
  int32_t n_tokens = 0;
  std::vector<int8_t> act;  // natural order, n_tokens x n_groups x G
  std::vector<float> act_scales;

  int32_t bits() const { return effective_bits(m.bits); }
  const int8_t* act_of(int32_t t) const { return act.data() + static_cast<size_t>(t) * n_groups * G; }
  const float* scales_of(int32_t t) const { return act_scales.data() + static_cast<size_t>(t) * n_groups; }
  float w(uint32_t row, int32_t g) const { return ref::half_to_float(m.scale_bits(row, static_cast<uint32_t>(g))); }
  const uint8_t* weight_scales() const {
    return m.bytes.data() + static_cast<uint64_t>(m.rows) * m.groups * ref::group_bytes(m.bits);
  }
};

Data make_data(int32_t bits, uint32_t rows, int32_t n_groups, int32_t n_tokens, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> book_scale(0.004f, 0.03f), act_scale(0.002f, 0.05f);
  Data d;
  const float s1 = book_scale(rng), s2 = book_scale(rng), s3 = book_scale(rng), s4 = book_scale(rng);
  d.books = ref::random_codebooks(seed, s1, s2, s3, s4, book_scale(rng));
  // A partial last group where there are several: the kernels still read
  // whole groups.
  const uint32_t cols = static_cast<uint32_t>(n_groups * G - (n_groups > 1 ? 37 : 0));
  d.m = ref::make_matrix(rows, cols, bits, seed + 1, [&](uint32_t, uint32_t) {
    // Sign, exponent 13..16 (0.25 .. 4), any mantissa.
    const uint32_t sign = rng() & 1u, exponent = 13 + rng() % 4, mantissa = rng() & 0x3ffu;
    return static_cast<uint16_t>((sign << 15) | (exponent << 10) | mantissa);
  });
  d.n_groups = n_groups;
  d.n_tokens = n_tokens;
  std::uniform_int_distribution<int> code(-127, 127);
  d.act.resize(static_cast<size_t>(n_tokens) * n_groups * G);
  for (auto& c : d.act) c = static_cast<int8_t>(code(rng));
  d.act_scales.resize(static_cast<size_t>(n_tokens) * n_groups);
  for (auto& s : d.act_scales) s = act_scale(rng);
  return d;
}

// Token t as the single-token activation, in the planes of `bits`.
QuantizedActivation single_token(const Data& d, int32_t t, int32_t bits) {
  QuantizedActivation qa;
  const int32_t planes = activation_planes(effective_bits(bits));
  qa.act_codes = ref::planes_from_natural(d.act_of(t), d.n_groups, planes);
  qa.act_scales.assign(d.scales_of(t), d.scales_of(t) + d.n_groups);
  qa.planes = planes;
  return qa;
}

// ---------------------------------------------------------------------------
// Reference combinations.

// The dot-product form's ternary tables hold -1, 0, +1 (its codebook scale
// carries the 127).
QuantCodebooks unit_ternary(QuantCodebooks b) {
  b.levels_ternary[0] = -1;
  b.levels_ternary[1] = 0;
  b.levels_ternary[2] = 1;
  b.levels_ternary[3] = 0;
  return b;
}

std::vector<int64_t> sums_for(const Data& d, uint32_t row, int32_t t, bool unit_levels) {
  return ref::group_sums(unit_levels ? unit_ternary(d.books) : d.books, d.m, row, d.act_of(t), d.n_groups);
}

// Per group, the four lane sums of the block form: lane k takes the code
// bytes p with (p mod 16) / 4 = k, every code of those bytes.
std::vector<std::array<int64_t, 4>> lane_sums(const Data& d, uint32_t row) {
  const int32_t per_byte = d.bits() == 4 ? 2 : 4;
  std::vector<std::array<int64_t, 4>> out(static_cast<size_t>(d.n_groups), {0, 0, 0, 0});
  for (int32_t g = 0; g < d.n_groups; ++g) {
    const uint8_t* codes = d.m.group_codes(row, static_cast<uint32_t>(g));
    for (int32_t j = 0; j < G; ++j) {
      const int32_t lane = (j / per_byte) % 16 / 4;
      const int64_t level = ref::level_of(d.books, d.m.bits, ref::code_of(codes, d.m.bits, j));
      out[static_cast<size_t>(g)][static_cast<size_t>(lane)] += level * d.act_of(0)[g * G + j];
    }
  }
  return out;
}

// One row by the row dot of the given form, token 0.
float ref_row_dot(const Data& d, uint32_t row, bool dot) {
  const int32_t bits = d.bits();
  const std::vector<int64_t> S = sums_for(d, row, 0, dot && bits == 5);
  const float* a = d.scales_of(0);
  const float c = ref::codebook_scale(d.books, bits);
  if (dot && bits == 2 && d.n_groups == 4) {
    float r[4];
    for (int32_t g = 0; g < 4; ++g) r[g] = ((d.w(row, g) * c) * a[g]) * static_cast<float>(S[g]);
    return (r[0] + r[1]) + (r[2] + r[3]);
  }
  float acc = 0.0f;
  for (int32_t g = 0; g < d.n_groups; ++g) {
    const float s = static_cast<float>(S[static_cast<size_t>(g)]);
    if (bits == 3 || (bits == 5 && !dot)) {
      acc = std::fma((d.w(row, g) * a[g]) * s, c, acc);
    } else {
      const float cc = bits == 5 ? 127.0f * c : c;
      acc = std::fma((cc * d.w(row, g)) * s, a[g], acc);
    }
  }
  return acc;
}

// One row inside a block of four (dot-product form only), token 0.
float ref_block_row(const Data& d, uint32_t row) {
  const int32_t bits = d.bits();
  const float* a = d.scales_of(0);
  const float c = bits == 5 ? 127.0f * ref::codebook_scale(d.books, 5) : ref::codebook_scale(d.books, bits);
  if (bits == 2 || bits == 4) {
    const std::vector<std::array<int64_t, 4>> S = lane_sums(d, row);
    float L[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int32_t g = 0; g < d.n_groups; ++g) {
      const float f = (a[g] * c) * d.w(row, g);
      for (size_t k = 0; k < 4; ++k) L[k] = std::fma(static_cast<float>(S[static_cast<size_t>(g)][k]), f, L[k]);
    }
    return (L[0] + L[1]) + (L[2] + L[3]);
  }
  const std::vector<int64_t> S = sums_for(d, row, 0, bits == 5);
  float res = 0.0f;
  for (int32_t g = 0; g < d.n_groups; ++g) {
    res = std::fma(static_cast<float>(S[static_cast<size_t>(g)]), (a[g] * c) * d.w(row, g), res);
  }
  return res;
}

// quantized_matvec over the first n rows: blocks of four, then row dots.
std::vector<float> ref_matvec(const Data& d, int32_t n, bool dot) {
  const bool blocks = dot && n >= 4 && block_width(d.bits());
  std::vector<float> out(static_cast<size_t>(n));
  for (int32_t r = 0; r < n; ++r) {
    const uint32_t row = static_cast<uint32_t>(r);
    out[static_cast<size_t>(r)] = blocks && r < n / 4 * 4 ? ref_block_row(d, row) : ref_row_dot(d, row, dot);
  }
  return out;
}

// The multi-token kernels' orders for out[t x rows + row].
enum class Matmul { kQ4, kGeneric };

float ref_matmul(const Data& d, Matmul kernel, int32_t t, uint32_t row, bool dot) {
  const std::vector<int64_t> S = sums_for(d, row, t, false);
  const float* a = d.scales_of(t);
  const float c = ref::codebook_scale(d.books, d.bits());
  const bool quad = row < d.m.rows / 4 * 4;
  const bool tile = kernel == Matmul::kGeneric && dot && t < d.n_tokens / 4 * 4;
  float acc = 0.0f;
  for (int32_t g = 0; g < d.n_groups; ++g) {
    const float s = static_cast<float>(S[static_cast<size_t>(g)]);
    const float w = d.w(row, g);
    if (!quad) {
      acc = std::fma(s * (a[g] * w), c, acc);
    } else if (tile) {
      acc = std::fma((w * c) * a[g], s, acc);
    } else {
      acc = std::fma(w * (c * a[g]), s, acc);
    }
  }
  return acc;
}

std::vector<float> ref_matmul_all(const Data& d, Matmul kernel, bool dot) {
  std::vector<float> out(static_cast<size_t>(d.n_tokens) * d.m.rows);
  for (int32_t t = 0; t < d.n_tokens; ++t) {
    for (uint32_t r = 0; r < d.m.rows; ++r) {
      out[static_cast<size_t>(t) * d.m.rows + r] = ref_matmul(d, kernel, t, r, dot);
    }
  }
  return out;
}

std::string label(int32_t bits, int32_t n_groups, const KernelForm& f) {
  return "bits " + std::to_string(bits) + " groups " + std::to_string(n_groups) + " " + f.name;
}

// ---------------------------------------------------------------------------

// Seven rows: one block of four and three rows by row dots in the block
// path; with three rows asked, all three by row dots.
TEST(KernelOrder, SingleTokenKernelsBitExact) {
  uint32_t seed = 1000;
  for (int32_t bits : kWidths) {
    for (int32_t n_groups : kGroupCounts) {
      const Data d = make_data(bits, 7, n_groups, 1, seed += 10);
      const QuantizedActivation qa = single_token(d, 0, bits);
      const TensorDesc t = d.m.tensor();
      for (const KernelForm& f : runnable_forms()) {
        ScopedForm scoped(f);
        SCOPED_TRACE(label(bits, n_groups, f));

        std::vector<float> out(7, -1.0f);
        quantized_matvec(d.books, qa, nullptr, t, out.data(), n_groups, 0);
        EXPECT_TRUE(same_bits(out, ref_matvec(d, 7, f.dot))) << "quantized_matvec";
        std::vector<float> three(3, -1.0f);
        quantized_matvec(d.books, qa, nullptr, t, three.data(), n_groups, 3);
        EXPECT_TRUE(same_bits(three, ref_matvec(d, 3, f.dot))) << "quantized_matvec, 3 rows";

        std::vector<float> row_dots(7), want_rows(7);
        for (uint32_t r = 0; r < 7; ++r) {
          row_dots[r] = quant_row_dot(d.books, qa, d.m.group_codes(r, 0), d.weight_scales(), static_cast<int32_t>(r),
                                      n_groups, bits);
          want_rows[r] = ref_row_dot(d, r, f.dot);
        }
        EXPECT_TRUE(same_bits(row_dots, want_rows)) << "quant_row_dot";

        const int32_t ids[] = {6, 2, 0, 5, 2};
        std::vector<float> sel(7, -1.0f);
        matvec_selected_rows(d.books, qa, nullptr, t, sel.data(), n_groups, ids, 5, 0);
        EXPECT_TRUE(same_bits(sel, {want_rows[0], -1.0f, want_rows[2], -1.0f, -1.0f, want_rows[5], want_rows[6]}))
            << "matvec_selected_rows";

        if (f.dot && block_width(d.bits())) {
          // Blocks starting at rows 0 and 3.
          const uint64_t stride = d.m.groups * ref::group_bytes(bits);
          for (uint32_t first : {0u, 3u}) {
            float four[4];
            matvec_block4(d.books, qa, d.m.group_codes(first, 0), d.weight_scales() + 2 * first * d.m.groups, n_groups,
                          bits, stride, four);
            std::vector<float> want(4);
            for (uint32_t r = 0; r < 4; ++r) want[r] = ref_block_row(d, first + r);
            EXPECT_TRUE(same_bits(std::vector<float>(four, four + 4), want)) << "matvec_block4 at " << first;
          }
        }
      }
    }
  }
}

// Several matrices in one dispatch: block mode (when every matrix that
// cannot take blocks has fewer than 4 rows) gives blocks then row-dot tails;
// otherwise every row is a row dot.
TEST(KernelOrder, FusedDecodeBitExact) {
  struct Part {
    int32_t bits;
    uint32_t rows;
  };
  const std::vector<std::vector<Part>> lists = {
      {{4, 6}, {1, 5}, {3, 2}},  // two planes, blocks; the 3-bit rows after them
      {{2, 6}, {5, 9}},          // four planes, blocks
      {{0, 8}, {3, 4}},          // a 3-bit matrix of 4 rows: rows for all
      {{3, 3}, {3, 2}},          // no block at all: rows
  };
  const int32_t n_groups = 4;
  uint32_t seed = 5000;
  for (const auto& list : lists) {
    // The matrices share token 0's activation.
    std::vector<Data> data;
    for (const Part& p : list) {
      data.push_back(make_data(p.bits, p.rows, n_groups, 1, seed));
      data.back().books = data.front().books;
      data.back().act = data.front().act;
      data.back().act_scales = data.front().act_scales;
      seed += 10;
    }
    const QuantizedActivation qa = single_token(data.front(), 0, list.front().bits);
    std::vector<TensorDesc> tensors;
    for (const Data& d : data) tensors.push_back(d.m.tensor());
    for (const KernelForm& f : runnable_forms()) {
      ScopedForm scoped(f);
      bool blocks = f.dot;
      int32_t total_blocks = 0;
      for (const Data& d : data) {
        if (block_width(d.bits())) {
          total_blocks += static_cast<int32_t>(d.m.rows / 4);
        } else if (d.m.rows >= 4) {
          blocks = false;
        }
      }
      blocks = blocks && total_blocks > 0;
      std::vector<std::vector<float>> outs;
      std::vector<const TensorDesc*> mats;
      std::vector<float*> out_ptrs;
      for (size_t j = 0; j < data.size(); ++j) outs.emplace_back(data[j].m.rows, -1.0f);
      for (size_t j = 0; j < data.size(); ++j) {
        mats.push_back(&tensors[j]);
        out_ptrs.push_back(outs[j].data());
      }
      fused_decode_matvec(data.front().books, qa, nullptr, mats.data(), out_ptrs.data(),
                          static_cast<int32_t>(data.size()), n_groups);
      for (size_t j = 0; j < data.size(); ++j) {
        const Data& d = data[j];
        std::vector<float> want(d.m.rows);
        for (uint32_t r = 0; r < d.m.rows; ++r) {
          const bool in_block = blocks && block_width(d.bits()) && r < d.m.rows / 4 * 4;
          want[r] = in_block ? ref_block_row(d, r) : ref_row_dot(d, r, f.dot);
        }
        EXPECT_TRUE(same_bits(outs[j], want))
            << f.name << " list starting with bits " << list.front().bits << ", matrix " << j;
      }
    }
  }
}

// Heights with and without a block of four; widths off the 16-byte step.
TEST(KernelOrder, Int8MatvecRowsBitExact) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> scale(0.001f, 0.3f);
  for (int32_t width : {5, 16, 70}) {
    const int32_t height = 7;
    std::vector<int8_t> w(static_cast<size_t>(width) * height), x(static_cast<size_t>(width));
    for (auto& v : w) v = static_cast<int8_t>(rng());
    for (auto& v : x) v = static_cast<int8_t>(rng());
    std::vector<float> row_scales(height);
    for (auto& s : row_scales) s = scale(rng);
    const float x_scale = scale(rng);
    std::vector<float> want(height);
    for (int32_t r = 0; r < height; ++r) {
      int64_t s = 0;
      for (int32_t i = 0; i < width; ++i) {
        s += int64_t{w[static_cast<size_t>(r * width + i)]} * x[static_cast<size_t>(i)];
      }
      want[static_cast<size_t>(r)] = (x_scale * row_scales[static_cast<size_t>(r)]) * static_cast<float>(s);
    }
    for (const KernelForm& f : runnable_forms()) {
      ScopedForm scoped(f);
      std::vector<float> out(height, -1.0f);
      int8_matvec_rows(x.data(), w.data(), row_scales.data(), width, height, out.data(), x_scale);
      EXPECT_TRUE(same_bits(out, want)) << f.name << " width " << width;
    }
  }
}

// Seven rows (one quad, three rows after it) by six tokens (one tile of
// four tokens, two single tokens).
TEST(KernelOrder, MultiTokenKernelsBitExact) {
  uint32_t seed = 9000;
  for (int32_t bits : kWidths) {
    for (int32_t n_groups : {1, 5, 33}) {
      const Data d = make_data(bits, 7, n_groups, 6, seed += 10);
      const QuantizedActivationRows rows{d.act, d.act_scales};
      const TensorDesc t = d.m.tensor();
      for (const KernelForm& f : runnable_forms()) {
        ScopedForm scoped(f);
        SCOPED_TRACE(label(bits, n_groups, f));
        std::vector<float> out(static_cast<size_t>(d.n_tokens) * d.m.rows, -1.0f);
        quant_matmul_generic(d.books, rows, nullptr, t, out.data(), d.n_tokens, n_groups);
        EXPECT_TRUE(same_bits(out, ref_matmul_all(d, Matmul::kGeneric, f.dot))) << "quant_matmul_generic";
        if (d.bits() == 4) {
          // It needs the instructions, not the selected form; without them
          // it is the generic kernel.
          std::fill(out.begin(), out.end(), -1.0f);
          quant_matmul_q4(d.books, rows, nullptr, t, out.data(), d.n_tokens, n_groups);
          const std::vector<float> want = dotprod_form_available() ? ref_matmul_all(d, Matmul::kQ4, f.dot)
                                                                   : ref_matmul_all(d, Matmul::kGeneric, f.dot);
          EXPECT_TRUE(same_bits(out, want)) << "quant_matmul_q4";
        }
      }
    }
  }
}

// Passes of eight and of four tokens and single tokens in one call: 13
// tokens by six rows (one quad and two rows after it).
TEST(KernelOrder, MultiTokenPassesBitExact) {
  uint32_t seed = 9500;
  for (int32_t bits : kWidths) {
    for (int32_t n_groups : {1, 3}) {
      const Data d = make_data(bits, 6, n_groups, 13, seed += 10);
      const QuantizedActivationRows rows{d.act, d.act_scales};
      const TensorDesc t = d.m.tensor();
      for (const KernelForm& f : runnable_forms()) {
        ScopedForm scoped(f);
        SCOPED_TRACE(label(bits, n_groups, f));
        std::vector<float> out(static_cast<size_t>(d.n_tokens) * d.m.rows, -1.0f);
        quant_matmul_generic(d.books, rows, nullptr, t, out.data(), d.n_tokens, n_groups);
        EXPECT_TRUE(same_bits(out, ref_matmul_all(d, Matmul::kGeneric, f.dot))) << "quant_matmul_generic";
        if (d.bits() == 4 && dotprod_form_available()) {
          std::fill(out.begin(), out.end(), -1.0f);
          quant_matmul_q4(d.books, rows, nullptr, t, out.data(), d.n_tokens, n_groups);
          EXPECT_TRUE(same_bits(out, ref_matmul_all(d, Matmul::kQ4, f.dot))) << "quant_matmul_q4";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvex
