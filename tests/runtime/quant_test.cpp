/*
 * Checks quantised-matrix decoding against a naive decoder built from the bit rules: codes are
 * unpacked per 128-element group, mapped to codebook levels, multiplied by the group's fp16 scale
 * and rotated by a 128-point Hadamard transform over sqrt(128). Further tests pin the fp16
 * narrowing rules, how build_codebooks derives int8 levels, scales and key-value boundaries, how
 * float rows are quantised to int8, the rotary tables, and a round trip from floats through the
 * zolt packer.
 */
#include "runtime/quant.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "tools/zolt/layout.h"
#include "tools/zolt/writer.h"

namespace tarvex {
namespace {

// Elements per group: each group shares one scale and one Hadamard rotation.
constexpr uint32_t G = 128;

// Only the float level table is returned; the int8 codebooks built alongside are discarded.
std::vector<float> default_levels(int32_t kv_bits = 0) {
  const auto block = zolt::default_codebook();
  std::vector<float> levels;
  QuantCodebooks books;
  build_codebooks(block.data(), kv_bits, levels, books);
  return levels;
}

TensorDesc quant_desc(const zolt::QuantCodes& q, const std::vector<uint8_t>& bytes) {
  TensorDesc t{};
  // Kind 3 is the quantised form; kind 1 is rejected by the decoders below.
  t.kind = 3;
  t.ndim = 2;
  t.dims[0] = q.rows;
  t.dims[1] = q.cols;
  t.group = G;
  t.bits = q.bits;
  t.data = bytes.data();
  t.size = bytes.size();
  return t;
}

// Reference decoder written from the bit rules: code j of a w-bit width is
// bits w*j .. w*j + w - 1 of the group read as one little-endian bit string.
uint32_t naive_code(const uint8_t* group, uint32_t w, uint32_t j) {
  uint32_t c = 0;
  for (uint32_t k = 0; k < w; ++k) {
    const uint32_t bit = w * j + k;
    c |= static_cast<uint32_t>((group[bit / 8] >> (bit % 8)) & 1u) << k;
  }
  return c;
}

// Level tables sit back to back in the codebook block: 2-bit codes at 0, 3-bit at 4, 4-bit (also
// used by width 0) at 12. Width 5 maps code 1 to +t, code 3 to -t and codes 0 and 2 to zero; width
// 1 maps 0 to -o and 1 to +o.
double naive_level(int32_t bits, uint32_t code) {
  const auto cb = zolt::default_codebook();
  const double t = 1.2240064 / std::sqrt(128.0), o = 0.7978845 / std::sqrt(128.0);
  switch (bits) {
    case 2: return cb[code];
    case 3: return cb[4 + code];
    case 0: case 4: return cb[12 + code];
    case 5: return code == 1 ? t : code == 3 ? -t : 0.0;
    case 1: return code ? o : -o;
  }
  return NAN;
}

// The Sylvester-order Hadamard matrix entry (i, k).
double hadamard(uint32_t i, uint32_t k) { return (std::popcount(i & k) & 1) ? -1.0 : 1.0; }

// Decodes row r with the explicit matrix; `bound` receives, per element, a
// bound on the float evaluation's rounding error.
std::vector<double> naive_row(const TensorDesc& t, uint32_t r, std::vector<double>& bound) {
  // A partial last group still takes a full group of codes: 130 columns need 2 groups.
  const uint32_t cols = t.dims[1], rows = t.dims[0], groups = (cols + G - 1) / G;
  // Code width in bits: width 0 uses 4-bit codes and width 5 uses 2-bit codes.
  const uint32_t w = t.bits == 0 ? 4 : t.bits == 5 ? 2 : static_cast<uint32_t>(t.bits);
  // Bytes of codes per group, e.g. 48 for 3-bit codes.
  const uint32_t b = G * w / 8;
  std::vector<double> out(cols);
  bound.assign(cols, 0.0);
  for (uint32_t g = 0; g < groups; ++g) {
    const uint8_t* codes = t.data + (uint64_t{r} * groups + g) * b;
    uint16_t half;
    // Scales follow the codes of all rows, two bytes each, in the same row-then-group order.
    std::memcpy(&half, t.data + uint64_t{rows} * groups * b + 2 * (uint64_t{r} * groups + g), 2);
    const double s = zolt::half_to_float(half);
    double v[G], mass = 0.0;
    for (uint32_t k = 0; k < G; ++k) {
      v[k] = naive_level(t.bits, naive_code(codes, w, k)) * s;
      mass += std::fabs(v[k]);
    }
    // Only columns below cols are produced, so the last group of a 130-column row gives two
    // outputs.
    for (uint32_t i = 0; i < G && g * G + i < cols; ++i) {
      double sum = 0.0;
      for (uint32_t k = 0; k < G; ++k) sum += hadamard(i, k) * v[k];
      out[g * G + i] = sum / std::sqrt(128.0);
      // The float decoder's rounding error grows with the group's total magnitude; 1e-30 keeps the
      // bound above zero for an all-zero group.
      bound[g * G + i] = 1e-6 * mass + 1e-30;
    }
  }
  return out;
}

// 130 columns cover a partial last group, 256 two full ones; every width is decoded.
TEST(Dequantize, EveryWidthMatchesNaiveDecoder) {
  const std::vector<float> levels = default_levels();
  for (int32_t bits : {0, 1, 2, 3, 4, 5}) {
    for (uint32_t cols : {130u, 256u}) {
      SCOPED_TRACE("bits " + std::to_string(bits) + " cols " + std::to_string(cols));
      zolt::Rng rng(17 + bits * 31 + cols);
      zolt::QuantCodes q = zolt::random_codes(3, cols, bits, 0.5f, zolt::default_codebook(), rng);
      // Scales are indexed row by row then group by group, so these two sit in different rows, one
      // negative and one subnormal.
      q.scales[1] = zolt::float_to_half(-0.75f);  // negative scale
      q.scales[2] = 0x0003;                       // subnormal scale
      const std::vector<uint8_t> bytes = zolt::pack_codes(q);
      const TensorDesc t = quant_desc(q, bytes);
      // The packer follows the bit rule.
      const uint32_t w = zolt::code_width(bits), b = zolt::group_code_bytes(bits);
      for (size_t g = 0; g < q.scales.size(); ++g)
        for (uint32_t j = 0; j < G; ++j)
          ASSERT_EQ(naive_code(bytes.data() + g * b, w, j), q.codes[g * G + j]) << "group " << g << " j " << j;
      for (uint32_t r = 0; r < q.rows; ++r) {
        // Four extra sentinels detect writes past the row's last column.
        std::vector<float> out(cols + 4, 12345.0f);
        dequantize_row(levels.data(), t, static_cast<int32_t>(r), out.data());
        std::vector<double> bound;
        const std::vector<double> ref = naive_row(t, r, bound);
        for (uint32_t j = 0; j < cols; ++j) ASSERT_NEAR(out[j], ref[j], bound[j]) << "row " << r << " col " << j;
        for (uint32_t j = cols; j < cols + 4; ++j) EXPECT_EQ(out[j], 12345.0f);  // nothing past K
      }
    }
  }
}

// Equal codes make every Hadamard row but the first sum to zero, since each of those rows has 64
// entries of each sign; the first row gives 128 * level / sqrt(128) = level * sqrt(128).
TEST(Dequantize, ConstantGroupConcentratesInFirstElement) {
  const std::vector<float> levels = default_levels();
  for (uint32_t k = 0; k < 16; ++k) {
    zolt::QuantCodes q;
    q.rows = 1;
    q.cols = G;
    q.bits = 4;
    q.codes.assign(G, static_cast<uint8_t>(k));
    q.scales = {0x3C00};  // 1.0
    const auto bytes = zolt::pack_codes(q);
    std::vector<float> out(G);
    dequantize_row(levels.data(), quant_desc(q, bytes), 0, out.data());
    const float level = zolt::default_codebook()[12 + k];
    EXPECT_NEAR(out[0], level * std::sqrt(128.0), 1e-6 * std::fabs(level) * 12) << k;
    // Exact zeros, because equal terms of opposite sign cancel exactly.
    for (uint32_t j = 1; j < G; ++j) ASSERT_EQ(out[j], 0.0f) << k << " " << j;
  }
}

// Each malformed descriptor or out-of-range row must overwrite the output with zeros instead of
// leaving it or reading past the data.
TEST(Dequantize, MalformedDescriptorsDecodeAsZeros) {
  const std::vector<float> levels = default_levels();
  zolt::Rng rng(5);
  const zolt::QuantCodes q = zolt::random_codes(2, 130, 4, 1.0f, zolt::default_codebook(), rng);
  const auto bytes = zolt::pack_codes(q);
  const TensorDesc good = quant_desc(q, bytes);
  struct Case {
    const char* name;
    TensorDesc t;
    int32_t row;
  };
  TensorDesc bad_bits = good, short_size = good, not_quant = good;
  bad_bits.bits = 6;
  // One byte short of what the codes and scales need.
  short_size.size -= 1;
  not_quant.kind = 1;
  const Case cases[] = {{"row -1", good, -1},          {"row = rows", good, 2}, {"bits 6", bad_bits, 0},
                        {"short data", short_size, 0}, {"kind 1", not_quant, 0}};
  for (const Case& c : cases) {
    std::vector<float> out(130, 7.0f);
    dequantize_row(levels.data(), c.t, c.row, out.data());
    for (float x : out) ASSERT_EQ(x, 0.0f) << c.name;
  }
}

// Narrowing rounds to nearest with ties away from zero, overflows to infinity from 65520 up, maps
// NaN to infinity, and keeps the sign of zero.
TEST(Fp16, NarrowingRuleTable) {
  struct Case {
    float x;
    uint16_t h;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},  // rounds past the largest half
      {-65520.0f, 0xFC00},
      {1e5f, 0x7C00},
      {inf, 0x7C00},
      {-inf, 0xFC00},
      {std::nanf(""), 0x7C00},
      {1.0f + 0x1p-11f, 0x3C01},        // tie: away from zero, not to even
      {1.0f + 3 * 0x1p-11f, 0x3C02},    // tie
      {-(1.0f + 0x1p-11f), 0xBC01},
      {1.0f + 0x1p-11f - 0x1p-23f, 0x3C00},
      {0x1p-14f, 0x0400},                // smallest normal
      {0x1p-14f - 0x1p-25f, 0x0400},     // subnormal rounding up into the normals
      {0x1p-24f, 0x0001},                // smallest subnormal
      {3 * 0x1p-25f, 0x0002},            // subnormal tie
      {0x1p-25f, 0x0001},                // half the smallest subnormal: away from zero
      {0x1p-26f, 0x0000},
      {1e-8f, 0x0000},
      {-1e-8f, 0x8000},
  };
  for (const Case& c : cases) EXPECT_EQ(float_to_fp16(c.x), c.h) << c.x;
}

// Widening every one of the 65536 halves must match the zolt decoder bit for bit and narrow back
// to the same half; NaN is the one exception, narrowing to infinity of its sign.
TEST(Fp16, EveryHalfRoundTrips) {
  for (uint32_t h = 0; h < 65536; ++h) {
    const uint16_t half = static_cast<uint16_t>(h);
    const float f = fp16_to_float(half);
    const float ref = zolt::half_to_float(half);
    const bool nan = (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0;
    if (nan) {
      ASSERT_TRUE(std::isnan(f)) << h;
      ASSERT_EQ(float_to_fp16(f), (h & 0x8000u) | 0x7C00u) << h;  // NaN narrows to infinity
    } else {
      ASSERT_EQ(std::memcmp(&f, &ref, 4), 0) << h;
      ASSERT_EQ(float_to_fp16(f), half) << h;
    }
  }
}

TEST(Fp16, CopyOfMatrixFollowsDecodedRows) {
  const std::vector<float> levels = default_levels();
  zolt::Rng rng(9);
  const zolt::QuantCodes q = zolt::random_codes(3, 130, 3, 1.0f, zolt::default_codebook(), rng);
  const auto bytes = zolt::pack_codes(q);
  const TensorDesc t = quant_desc(q, bytes);
  // Prefilled so the test shows that the output is replaced, not appended to.
  std::vector<uint16_t> out{1, 2, 3};
  dequantize_to_fp16(levels.data(), &t, out);
  // One half per element, rows times columns.
  ASSERT_EQ(out.size(), 3u * 130u);
  std::vector<float> row(130);
  for (int32_t r = 0; r < 3; ++r) {
    dequantize_row(levels.data(), t, r, row.data());
    for (uint32_t j = 0; j < 130; ++j) ASSERT_EQ(out[r * 130 + j], float_to_fp16(row[j]));
  }
  // A null descriptor or one of another kind leaves the output empty.
  dequantize_to_fp16(levels.data(), nullptr, out);
  EXPECT_TRUE(out.empty());
  TensorDesc half_array = t;
  half_array.kind = 1;
  out = {1};
  dequantize_to_fp16(levels.data(), &half_array, out);
  EXPECT_TRUE(out.empty());
}

// Before build_codebooks runs, every scale is 1 and every level is zero.
TEST(Codebooks, DefaultsBeforeBinding) {
  const QuantCodebooks b;
  for (float s : {b.scale_q1, b.scale_q2, b.scale_q3, b.scale_q4, b.scale_ternary, b.scale_q4_work, b.kv_code_scale})
    EXPECT_EQ(s, 1.0f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b.levels_q4[i], 0);
  for (float x : b.kv_boundaries) EXPECT_EQ(x, 0.0f);
}

TEST(Codebooks, LevelsFromDefaultBlock) {
  const auto block = zolt::default_codebook();
  std::vector<float> levels;
  QuantCodebooks b;
  build_codebooks(block.data(), 0, levels, b);
  // The 28 block entries are copied as they are, then five more follow: -t, 0, +t, -o and +o.
  ASSERT_EQ(levels.size(), 33u);
  for (int i = 0; i < 28; ++i) EXPECT_EQ(levels[i], block[i]);
  // T = 1.2240064 / sqrt(128), O = 0.7978845 / sqrt(128), in single precision.
  EXPECT_FLOAT_EQ(levels[28], -0.10818790f);
  EXPECT_EQ(levels[29], 0.0f);
  EXPECT_FLOAT_EQ(levels[30], 0.10818790f);
  EXPECT_FLOAT_EQ(levels[31], -0.07052369f);
  EXPECT_FLOAT_EQ(levels[32], 0.07052369f);

  // Each int8 level is the float level divided by its width's scale, the largest magnitude over
  // 127, so the largest level maps to 127.
  const int8_t q2[16] = {-127, -38, 38, 127};
  const int8_t q3[16] = {-127, -79, -45, -14, 14, 45, 79, 127};
  const int8_t q4[16] = {-127, -96, -75, -58, -44, -31, -18, -6, 6, 18, 31, 44, 58, 75, 96, 127};
  const int8_t tern[16] = {-127, 0, 127, 0};
  const int8_t q1[16] = {-127, 127};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(b.levels_q2[i], q2[i]) << i;
    EXPECT_EQ(b.levels_q3[i], q3[i]) << i;
    EXPECT_EQ(b.levels_q4[i], q4[i]) << i;
    EXPECT_EQ(b.levels_q4_work[i], q4[i]) << i;
    EXPECT_EQ(b.levels_ternary[i], tern[i]) << i;
    EXPECT_EQ(b.levels_q1[i], q1[i]) << i;
  }
  const float inv127 = 1.0f / 127.0f;
  // The scale is the largest level magnitude of the width times 1 / 127.
  EXPECT_EQ(b.scale_q2, 1.5104f * inv127);
  EXPECT_EQ(b.scale_q3, 2.1520f * inv127);
  EXPECT_EQ(b.scale_q4, 2.7326f * inv127);
  EXPECT_EQ(b.scale_q4_work, b.scale_q4);
  EXPECT_EQ(b.scale_ternary, levels[30] * inv127);
  EXPECT_EQ(b.scale_q1, levels[32] * inv127);
  EXPECT_EQ(b.kv_code_scale, 1.0f);

  // Ternary code c reads position (c == 3 ? 0 : c + 1); each width's first position.
  EXPECT_EQ(codebook_level_position(5, 0), 29u);
  EXPECT_EQ(codebook_level_position(5, 1), 30u);
  EXPECT_EQ(codebook_level_position(5, 2), 29u);
  EXPECT_EQ(codebook_level_position(5, 3), 28u);
  EXPECT_EQ(codebook_level_position(1, 1), 32u);
  EXPECT_EQ(codebook_level_position(0, 15), 27u);
  EXPECT_EQ(codebook_level_position(3, 0), 4u);
}

TEST(Codebooks, ZeroAndHandPickedLevels) {
  std::array<float, 28> block{};
  std::vector<float> levels;
  QuantCodebooks b;
  build_codebooks(block.data(), 0, levels, b);
  EXPECT_EQ(b.scale_q2, 1.0f);
  EXPECT_EQ(b.scale_q3, 1.0f);
  EXPECT_EQ(b.scale_q4, 1.0f);
  // An all-zero block keeps each scale at 1 instead of dividing by zero, and every level stays
  // zero.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b.levels_q2[i] | b.levels_q3[i] | b.levels_q4[i], 0);

  // Largest 4-bit magnitude 1.27: scale 0.01, and 0.635 / 0.01 = 63.5 rounds away to 64.
  block[12] = -1.27f;
  block[13] = 0.635f;
  block[14] = -0.635f;
  build_codebooks(block.data(), 0, levels, b);
  EXPECT_EQ(b.scale_q4, 1.27f * (1.0f / 127.0f));
  EXPECT_NEAR(b.scale_q4, 0.01f, 1e-9f);
  EXPECT_EQ(b.levels_q4[0], -127);
  EXPECT_EQ(b.levels_q4[1], 64);
  EXPECT_EQ(b.levels_q4[2], -64);
  EXPECT_EQ(b.levels_q4[3], 0);
}

// A NaN level is skipped when finding the largest magnitude, so the 2-bit scale comes from 1.0 and
// the NaN code becomes 0.
TEST(Codebooks, HostileLevelsSaturate) {
  std::array<float, 28> block{};
  block[0] = std::nanf("");
  block[1] = 1.0f;
  block[4] = std::numeric_limits<float>::infinity();
  block[5] = 1.0f;
  block[12] = 1e-45f;  // the scale underflows to 0
  block[13] = -1e-45f;
  std::vector<float> levels;
  QuantCodebooks b;
  build_codebooks(block.data(), 0, levels, b);
  EXPECT_EQ(b.levels_q2[0], 0);
  EXPECT_EQ(b.levels_q2[1], 127);
  EXPECT_EQ(b.levels_q3[0], 0);  // inf x (1 / inf) is NaN
  EXPECT_EQ(b.levels_q3[1], 0);
  // With a scale of 0, nonzero levels saturate to plus or minus 127.
  EXPECT_EQ(b.levels_q4[0], 127);
  EXPECT_EQ(b.levels_q4[1], -127);
}

// For a key-value width of 2, 3 or 4, the first 2^kv - 1 boundaries are neighbouring level
// midpoints times sqrt(2); the rest stay zero, and the code scale is the width's scale times
// sqrt(2).
TEST(Codebooks, KeyValueBoundaries) {
  const auto block = zolt::default_codebook();
  for (int32_t kv : {2, 3, 4}) {
    std::vector<float> levels;
    QuantCodebooks b;
    build_codebooks(block.data(), kv, levels, b);
    const int first = kv == 2 ? 0 : kv == 3 ? 4 : 12;
    const int count = (1 << kv) - 1;
    for (int i = 0; i < 15; ++i) {
      const float want = i < count ? (block[first + i] + block[first + i + 1]) * 0.70710677f : 0.0f;
      EXPECT_EQ(b.kv_boundaries[i], want) << kv << " " << i;
    }
    const float scale = kv == 2 ? b.scale_q2 : kv == 3 ? b.scale_q3 : b.scale_q4;
    EXPECT_EQ(b.kv_code_scale, scale * 1.4142135f);
  }
  // Two-bit boundaries by hand: midpoints times sqrt(2) of -1.5104, -0.4528, 0.4528, 1.5104.
  std::vector<float> levels;
  QuantCodebooks b;
  build_codebooks(block.data(), 2, levels, b);
  // (-1.5104 - 0.4528) * 0.70710677 gives -1.388192.
  EXPECT_NEAR(b.kv_boundaries[0], -1.388192, 1e-5);
  EXPECT_EQ(b.kv_boundaries[1], 0.0f);
  EXPECT_NEAR(b.kv_boundaries[2], 1.388192, 1e-5);
  // Only three boundaries exist for two bits, so the fourth stays zero.
  EXPECT_EQ(b.kv_boundaries[3], 0.0f);
  // Widths without key-value codebooks leave the boundaries and code scale at their defaults.
  for (int32_t kv : {0, 1, 5}) {
    build_codebooks(block.data(), kv, levels, b);
    EXPECT_EQ(b.kv_boundaries[0], 0.0f) << kv;
    EXPECT_EQ(b.kv_code_scale, 1.0f) << kv;
  }
}

// The scale is the largest magnitude over 127; codes round half away from zero, so -63.5 gives -64
// and 0.5 gives 1.
TEST(Int8Rows, QuantiseRowRule) {
  const float x[] = {127.0f, -63.5f, 0.5f, -0.5f, 1.49f, 0.0f};
  int8_t codes[6];
  float scale = 0.0f;
  quantize_row_int8(x, 6, codes, &scale);
  EXPECT_EQ(scale, 127.0f * (1.0f / 127.0f));
  const int8_t want[] = {127, -64, 1, -1, 1, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(codes[i], want[i]) << i;
  const float zeros[3] = {};
  quantize_row_int8(zeros, 3, codes, &scale);
  // An all-zero row gets scale 1 and zero codes.
  EXPECT_EQ(scale, 1.0f);
  EXPECT_EQ(codes[0] | codes[1] | codes[2], 0);
  const float nan_row[] = {std::nanf(""), 2.0f, -std::numeric_limits<float>::infinity()};
  quantize_row_int8(nan_row, 3, codes, &scale);  // no undefined conversion
  // A NaN element is coded as 0.
  EXPECT_EQ(codes[0], 0);
}

TEST(Int8Rows, RequantisedRowsFollowDecodedRows) {
  const std::vector<float> levels = default_levels();
  zolt::Rng rng(3);
  // Two layers of two rows each.
  const zolt::QuantCodes q = zolt::random_codes(4, 130, 2, 1.0f, zolt::default_codebook(), rng);
  const auto bytes = zolt::pack_codes(q);
  const TensorDesc t = quant_desc(q, bytes);
  std::vector<int8_t> codes;
  std::vector<float> scales;
  // The output holds one leading row more than the source; that row is left zero, and source row r
  // lands in row 1 + r.
  requantize_rows_int8(levels.data(), t, 130, 2, 2, 1, codes, scales);
  ASSERT_EQ(codes.size(), 5u * 130u);
  ASSERT_EQ(scales.size(), 5u);
  for (uint32_t j = 0; j < 130; ++j) EXPECT_EQ(codes[j], 0);  // row 0 is not written
  std::vector<float> row(130);
  std::vector<int8_t> want(130);
  for (int32_t r = 0; r < 4; ++r) {
    dequantize_row(levels.data(), t, r, row.data());
    float want_scale;
    quantize_row_int8(row.data(), 130, want.data(), &want_scale);
    // Each written row must match decoding the row and then quantising it with quantize_row_int8.
    EXPECT_EQ(scales[1 + r], want_scale) << r;
    for (uint32_t j = 0; j < 130; ++j) ASSERT_EQ(codes[(1 + r) * 130 + j], want[j]) << r << " " << j;
  }
}

TEST(Rotary, TablesFromBase) {
  RotaryTables t;
  // A head size of 64 gives 32 frequency pairs, inv_freq[j] = base^(-2j / 64).
  build_rotary_tables(64, 10000.0f, t);
  ASSERT_EQ(t.inv_freq.size(), 32u);
  ASSERT_EQ(t.step_cos.size(), 32u);
  ASSERT_EQ(t.step_sin.size(), 32u);
  EXPECT_EQ(t.inv_freq[0], 1.0f);
  EXPECT_NEAR(t.inv_freq[1], std::pow(10000.0, -1.0 / 32.0), 1e-7);
  for (int j = 0; j < 32; ++j) {
    EXPECT_NEAR(t.inv_freq[j], std::pow(10000.0, -2.0 * j / 64.0), 1e-6 * t.inv_freq[j]) << j;
    // The step tables hold the rotation for one position: cos and sin of each pair's frequency.
    EXPECT_NEAR(t.step_cos[j], std::cos(static_cast<double>(t.inv_freq[j])), 1e-7) << j;
    EXPECT_NEAR(t.step_sin[j], std::sin(static_cast<double>(t.inv_freq[j])), 1e-7) << j;
  }
  // A head size of 1 has no complete pair, so the tables are empty.
  build_rotary_tables(1, 10000.0f, t);
  EXPECT_TRUE(t.inv_freq.empty());
}

// Quantising floats with the zolt tools and decoding them with dequantize_row must round-trip
// within a width-specific bound on the relative RMS error.
TEST(QuantiseFromFloat, RoundTripsThroughDecoder) {
  const std::vector<float> levels = default_levels();
  zolt::Rng rng(11);
  const uint32_t rows = 2, cols = 130;
  std::vector<float> w(rows * cols);
  for (float& x : w) x = 0.1f * rng.uniform();
  for (int32_t bits : {0, 1, 2, 3, 4, 5}) {
    const zolt::QuantCodes q = zolt::quantize_from_float(w, rows, cols, bits, zolt::default_codebook());
    const auto bytes = zolt::pack_codes(q);
    const TensorDesc t = quant_desc(q, bytes);
    double err = 0.0, energy = 0.0;
    std::vector<float> out(cols);
    for (uint32_t r = 0; r < rows; ++r) {
      dequantize_row(levels.data(), t, static_cast<int32_t>(r), out.data());
      for (uint32_t j = 0; j < cols; ++j) {
        err += (out[j] - w[r * cols + j]) * (out[j] - w[r * cols + j]);
        energy += w[r * cols + j] * w[r * cols + j];
      }
    }
    // Near the optimal errors of each level set for Gaussian-like values; a wrong
    // rotation or level order lands far above.
    const double limit = bits == 1 ? 0.65 : bits == 5 ? 0.5 : bits == 2 ? 0.4 : bits == 3 ? 0.22 : 0.12;
    EXPECT_LT(std::sqrt(err / energy), limit) << bits;
  }
}

}  // namespace
}  // namespace tarvex
