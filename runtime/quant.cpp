/*
 * Decodes block-quantised weight matrices and builds the tables derived from them. build_codebooks
 * copies the checkpoint's level words into `codebook_levels`, appends the ternary and 1-bit
 * levels, and derives the int8 tables and scales. dequantize_row maps each group's packed codes
 * through those levels, multiplies by the group's fp16 scale and applies the orthonormal
 * Walsh-Hadamard transform. requantize_rows_int8 and dequantize_to_fp16 run rows through
 * dequantize_row and re-encode them as int8 rows or halves. `codebook_levels` must hold all 33
 * levels before any decoder reads it.
 */
#include "runtime/quant.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/fma_dispatch.h"
#include "runtime/number_rules.h"

namespace tarvex {
namespace {

constexpr float kSqrtHalf = 0.70710677f;
constexpr float kSqrtTwo = 1.4142135f;

// Reads the bit pattern through memcpy, which is defined behaviour where a pointer cast is not.
uint32_t float_bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// Largest magnitude; NaNs are passed over.
float max_abs(const float* x, uint64_t n) {
  float a = 0.0f;
  for (uint64_t i = 0; i < n; ++i) {
    const float m = std::fabs(x[i]);
    // For n == 0 the result stays 0.
    if (m > a) a = m;
  }
  return a;
}

// Scale of an int8 table: largest magnitude x (1/127), 1 when all are 0.
float table_scale(const float* levels, uint32_t n) { return int8_scale_of_largest(max_abs(levels, n)); }

// A bits field of 0 means 4-bit codes; every other value passes through unchanged.
int32_t width_of(int32_t bits) { return bits == 0 ? 4 : bits; }

// Codes are packed from the low bits up. For 4-bit, code j = 5 is the high nibble of byte 2. For
// 2-bit and ternary there are four codes per byte, and for 1-bit there are eight. An unknown width
// reads code 0.
uint32_t read_code(const uint8_t* g, int32_t bits, uint32_t j) {
  switch (bits) {
    case 0:
    case 4:
      return (g[j >> 1] >> ((j & 1u) * 4)) & 0xFu;
    case 3: {
      const uint32_t bit = 3 * j, byte = bit >> 3, shift = bit & 7u;
      uint32_t v = g[byte] >> shift;
      // A shift of 6 or 7 means the code crosses into the next byte. For j = 2, bits 6 and 7 of
      // byte 0 are joined by bit 0 of byte 1, shifted up by 2.
      if (shift > 5) v |= static_cast<uint32_t>(g[byte + 1]) << (8 - shift);
      return v & 7u;
    }
    case 2:
    case 5:
      return (g[j >> 2] >> ((j & 3u) * 2)) & 3u;
    case 1:
      return (g[j >> 3] >> (j & 7u)) & 1u;
    default:
      return 0;
  }
}

}  // namespace


uint16_t float_to_fp16(float x) {
  const uint32_t u = float_bits(x);
  const uint32_t sign = (u >> 16) & 0x8000u;
  const uint32_t e = (u >> 23) & 0xFFu;
  const uint32_t mant = u & 0x7FFFFFu;
  // Exponent field above 112 (float bias 127 less half bias 15) is the half normal range. Adding
  // 0x1000 before dropping 13 mantissa bits rounds half away, and a mantissa carry spills into the
  // exponent by plain addition.
  if (e > 112) {
    if (std::fabs(x) < 65536.0f)  // also false for NaN
      return static_cast<uint16_t>(sign | (((e - 112) << 10) + ((mant + 0x1000u) >> 13)));
    return static_cast<uint16_t>(sign | 0x7C00u);
  }
  // Half subnormals: the implicit 1 is restored, and the value is shifted by 126 - e with half of
  // the last kept bit added first. For 2^-15 (e = 112) this gives 0x200. For exactly 2^-25 (e =
  // 102) it gives 1, the smallest subnormal.
  if (e >= 102) return static_cast<uint16_t>(sign | (((mant | 0x800000u) + (1u << (125 - e))) >> (126 - e)));
  return static_cast<uint16_t>(sign);
}

void walsh_hadamard_transform(float* v, uint32_t n) {
  // Stages h = 1, 2, 4, ... pair elements h apart inside blocks of 2h; n = 2 maps (a, b) to (a +
  // b, a - b). n of 0 or 1 leaves v unchanged.
  for (uint32_t h = 1; h < n; h <<= 1) {
    for (uint32_t base = 0; base < n; base += 2 * h) {
      for (uint32_t i = base; i < base + h; ++i) {
        const float a = v[i], b = v[i + h];
        v[i] = a + b;
        v[i + h] = a - b;
      }
    }
  }
}

void walsh_hadamard_orthonormal(float* v, uint32_t n) {
  walsh_hadamard_transform(v, n);
  const float r = 1.0f / std::sqrt(static_cast<float>(n));
  for (uint32_t i = 0; i < n; ++i) v[i] *= r;
}

// Layout of the 33 levels: 2-bit at 0..3, 3-bit at 4..11, 4-bit at 12..27, ternary -T, 0, +T at
// 28..30, and 1-bit at 31..32.
uint32_t codebook_level_position(int32_t bits, uint32_t code) {
  // Ternary code 0 and code 2 both read the zero level at 29, code 1 reads +T and code 3 reads -T.
  static constexpr uint32_t kTernary[4] = {29, 30, 29, 28};
  switch (bits) {
    case 0:
    case 4: return 12 + (code & 15u);
    case 3: return 4 + (code & 7u);
    case 2: return code & 3u;
    case 5: return kTernary[code & 3u];
    case 1: return 31 + (code & 1u);
    default: return 29;  // the zero level
  }
}

void build_codebooks(const float* block_words, int32_t kv_bits, std::vector<float>& codebook_levels,
                     QuantCodebooks& books) {
  // Resetting first puts every field not rebuilt below, such as the kv fields when kv_bits is out
  // of range, back at its default.
  books = QuantCodebooks{};
  codebook_levels.assign(block_words, block_words + kCodebookBlockWords);
  const float* lv = codebook_levels.data();

  // Each table's largest level becomes +-127. Levels {-0.5, -0.1, 0.1, 0.5} give scale 0.5/127 and
  // codes -127, -25, 25, 127.
  books.scale_q2 = table_scale(lv, 4);
  const float inv_q2 = 1.0f / books.scale_q2;
  for (int k = 0; k < 4; ++k) books.levels_q2[k] = round_to_int8(lv[k] * inv_q2);

  books.scale_q3 = table_scale(lv + 4, 8);
  const float inv_q3 = 1.0f / books.scale_q3;
  for (int k = 0; k < 8; ++k) books.levels_q3[k] = round_to_int8(lv[4 + k] * inv_q3);

  // The 4-bit codes divide by the scale rather than multiply by its reciprocal.
  books.scale_q4 = table_scale(lv + 12, 16);
  for (int k = 0; k < 16; ++k) books.levels_q4[k] = round_to_int8(lv[12 + k] / books.scale_q4);
  // The work copies are rewritten on every call, so they equal levels_q4 and scale_q4 afterwards.
  books.levels_q4_work = books.levels_q4;
  books.scale_q4_work = books.scale_q4;

  const float root_g = std::sqrt(static_cast<float>(kQuantGroup));
  const float t = kTernaryLevelNumerator / root_g;
  // These push_backs must follow the positions codebook_level_position returns: 28..30 for
  // ternary, then 31..32.
  codebook_levels.push_back(-t);
  codebook_levels.push_back(0.0f);
  codebook_levels.push_back(t);
  books.levels_ternary[0] = -127;
  books.levels_ternary[1] = 0;
  books.levels_ternary[2] = 127;
  // The padding entry keeps the 16-byte table zero past the three levels.
  books.levels_ternary[3] = 0;
  books.scale_ternary = t * kInv127;

  const float o = kBinaryLevelNumerator / root_g;
  codebook_levels.push_back(-o);
  codebook_levels.push_back(o);
  books.levels_q1[0] = -127;
  books.levels_q1[1] = 127;
  books.scale_q1 = o * kInv127;

  if (kv_bits >= 2 && kv_bits <= 4) {
    const uint32_t f = static_cast<uint32_t>(kCodebookFirstPosition[kv_bits]);
    const uint32_t count = (1u << kv_bits) - 1;
    // data() is read again because the push_backs may have moved the vector's storage.
    lv = codebook_levels.data();
    // Each boundary is the midpoint of two adjacent levels times sqrt(2), the same factor applied
    // to kv_code_scale. kv_bits 2 gives 3 boundaries from positions 0..3.
    for (uint32_t i = 0; i < count; ++i) books.kv_boundaries[i] = (lv[f + i] + lv[f + i + 1]) * kSqrtHalf;
    const float scale = kv_bits == 2 ? books.scale_q2 : kv_bits == 3 ? books.scale_q3 : books.scale_q4;
    books.kv_code_scale = scale * kSqrtTwo;
  }
}

void dequantize_row(const float* codebook_levels, const TensorDesc& t, int32_t row, float* out) {
  const uint64_t cols = t.dims[1];
  const uint64_t rows = t.dims[0];
  // A descriptor that does not describe a whole kind-3 matrix decodes as zeros.
  if (!quant_matrix_decodable(t) || row < 0 || static_cast<uint64_t>(row) >= rows || codebook_levels == nullptr) {
    for (uint64_t i = 0; i < cols; ++i) out[i] = 0.0f;
    return;
  }
  // Layout: all rows' code bytes, b per group and row-major, followed by one fp16 scale per group
  // in the same order.
  const uint64_t b = quant_group_bytes(t.bits);
  const uint64_t groups = (cols + kQuantGroup - 1) / kQuantGroup;
  const int32_t bits = t.bits;
  float lut[16];
  const uint32_t codes = 1u << width_of(bits);
  // Codes that cannot occur at this width map to 0, so the table always has 16 readable entries.
  for (uint32_t c = 0; c < 16; ++c) lut[c] = c < codes ? codebook_levels[codebook_level_position(bits, c)] : 0.0f;

  const uint64_t r = static_cast<uint64_t>(row);
  const uint8_t* scales = t.data + rows * groups * b;
  float v[kQuantGroup];
  for (uint64_t g = 0; g < groups; ++g) {
    const uint8_t* code_bytes = t.data + (r * groups + g) * b;
    uint16_t half;
    std::memcpy(&half, scales + 2 * (r * groups + g), sizeof half);
    const float s = fp16_to_float(half);
    for (uint32_t j = 0; j < kQuantGroup; ++j) v[j] = lut[read_code(code_bytes, bits, j)] * s;
    // The transform runs over the whole group even when the row ends inside it.
    walsh_hadamard_orthonormal(v, kQuantGroup);
    const uint64_t base = g * kQuantGroup;
    // Only the columns that exist are copied. For example, cols = 300 with a group of 128 gives 3
    // groups, and the last one copies 44 values.
    const uint64_t n = cols - base < kQuantGroup ? cols - base : kQuantGroup;
    for (uint64_t j = 0; j < n; ++j) out[base + j] = v[j];
  }
}

#if TARVEX_FMA_FORMS
namespace {

typedef float F32x8 __attribute__((vector_size(32)));
typedef int32_t I32x8 __attribute__((vector_size(32)));

// quantize_row_int8 for processors with AVX2, in GCC vector types: the
// same scale and codes. The maximum is exact in any order and passes over
// NaNs as the plain loop does; half away from zero is the truncation plus
// one step away from zero when the (exact) fraction reaches one half, after
// clamping to +-128 so every value converts.
TARVEX_FMA_TARGET void quantize_row_int8_avx2(const float* x, uint64_t n, int8_t* codes, float* scale) {
  // Clearing the sign bit gives |x|. A NaN stays NaN, so `m > top` is false and the NaN is passed
  // over.
  const I32x8 magnitude = I32x8{} + 0x7FFFFFFF;
  F32x8 top = F32x8{};
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    F32x8 v;
    std::memcpy(&v, x + i, sizeof v);
    const F32x8 m = reinterpret_cast<F32x8>(reinterpret_cast<I32x8>(v) & magnitude);
    top = m > top ? m : top;
  }
  float a = 0.0f;
  // Lanes are combined first and the scalar tail after them. The maximum does not depend on order.
  for (int l = 0; l < 8; ++l) a = top[l] > a ? top[l] : a;
  for (; i < n; ++i) {
    const float m = std::fabs(x[i]);
    if (m > a) a = m;
  }
  const float s = int8_scale_of_largest(a);
  const float inv = 1.0f / s;
  const F32x8 vinv = F32x8{} + inv;
  const F32x8 zero = F32x8{}, lo = zero - 128.0f, hi = zero + 128.0f, half = zero + 0.5f;
  const I32x8 one = I32x8{} + 1, min_code = I32x8{} - 127, max_code = I32x8{} + 127;
  i = 0;
  for (; i + 8 <= n; i += 8) {
    F32x8 v;
    std::memcpy(&v, x + i, sizeof v);
    v *= vinv;
    v = v == v ? v : zero;
    v = v > hi ? hi : v;
    v = v < lo ? lo : v;
    const I32x8 t = __builtin_convertvector(v, I32x8);
    const F32x8 f = v - __builtin_convertvector(t, F32x8);
    I32x8 r = t + (f >= half ? one : I32x8{}) - (f <= -half ? one : I32x8{});
    r = r > max_code ? max_code : r;
    r = r < min_code ? min_code : r;
    for (int l = 0; l < 8; ++l) codes[i + static_cast<uint64_t>(l)] = static_cast<int8_t>(r[l]);
  }
  // The tail elements use the scalar rule, so the codes match quantize_row_int8's plain loop.
  for (; i < n; ++i) codes[i] = round_to_int8(x[i] * inv);
  *scale = s;
}

}  // namespace
#endif

void quantize_row_int8(const float* x, uint64_t n, int8_t* codes, float* scale) {
#if TARVEX_FMA_FORMS
  // Both paths produce the same scale and codes, so the dispatch changes only speed.
  if (fma_form_enabled()) return quantize_row_int8_avx2(x, n, codes, scale);
#endif
  const float s = int8_scale_of_largest(max_abs(x, n));
  const float inv = 1.0f / s;
  for (uint64_t i = 0; i < n; ++i) codes[i] = round_to_int8(x[i] * inv);
  *scale = s;
}

void requantize_rows_int8(const float* codebook_levels, const TensorDesc& src, uint32_t cols, uint32_t n_layers,
                          int32_t rows_per_layer, uint64_t first_output_row, std::vector<int8_t>& codes,
                          std::vector<float>& scales) {
  // Empty requests return before the vectors are touched.
  if (rows_per_layer <= 0 || n_layers == 0 || cols == 0) return;
  const uint64_t per_layer = static_cast<uint64_t>(rows_per_layer);
  const uint64_t end_row = first_output_row + uint64_t{n_layers} * per_layer;
  // The vectors only grow. Rows outside first_output_row .. end_row - 1 keep their contents.
  if (codes.size() / cols < end_row) codes.resize(end_row * cols);
  if (scales.size() < end_row) scales.resize(end_row);
  const uint64_t src_cols = src.dims[1];
  // dequantize_row writes src_cols floats while quantize_row_int8 reads cols. The buffer fits
  // both, and the fill at each row zeroes any columns past src_cols.
  std::vector<float> row(src_cols > cols ? src_cols : cols);
  for (uint64_t layer = 0; layer < n_layers; ++layer) {
    for (uint64_t i = 0; i < per_layer; ++i) {
      const uint64_t src_row = layer * per_layer + i;
      std::fill(row.begin(), row.end(), 0.0f);
      // Rows past INT32_MAX stay zero and are stored with scale 1. Source row L x rows_per_layer +
      // i lands at first_output_row plus that same index; rows_per_layer 4, L 2 and i 1 give
      // offset 9.
      if (src_row <= INT32_MAX) dequantize_row(codebook_levels, src, static_cast<int32_t>(src_row), row.data());
      const uint64_t out_row = first_output_row + src_row;
      quantize_row_int8(row.data(), cols, codes.data() + out_row * cols, &scales[out_row]);
    }
  }
}

void dequantize_to_fp16(const float* codebook_levels, const TensorDesc* t, std::vector<uint16_t>& out) {
  out.clear();
  if (t == nullptr || t->kind != 3 || !quant_matrix_decodable(*t)) return;
  const uint64_t rows = t->dims[0], cols = t->dims[1];
  out.resize(rows * cols);
  std::vector<float> row(cols);
  // Rows past INT32_MAX keep the zero halves from resize.
  for (uint64_t r = 0; r < rows && r <= INT32_MAX; ++r) {
    dequantize_row(codebook_levels, *t, static_cast<int32_t>(r), row.data());
    for (uint64_t j = 0; j < cols; ++j) out[r * cols + j] = float_to_fp16(row[j]);
  }
}

void build_rotary_tables(uint32_t head_dim, float rotary_base, RotaryTables& tables) {
  const uint32_t n = head_dim / 2;
  tables.inv_freq.resize(n);
  tables.step_cos.resize(n);
  tables.step_sin.resize(n);
  // The vectors are already sized to head_dim / 2 (0 here), so the early return leaves them empty.
  if (head_dim <= 1) return;
  const float inv_d = 1.0f / static_cast<float>(head_dim);
  for (uint32_t j = 0; j < n; ++j) {
    // j = 0 gives frequency 1. With head_dim 4 and base 10000, j = 1 gives 10000^-0.5 = 0.01. The
    // step cos/sin is the per-position angle advance used by prepare_rotary_tables.
    const float f = std::pow(rotary_base, (static_cast<float>(j) * -2.0f) * inv_d);
    tables.inv_freq[j] = f;
    tables.step_cos[j] = std::cos(f);
    tables.step_sin[j] = std::sin(f);
  }
}

}  // namespace tarvex
