/*
 * Multiplies one block-quantised matrix by several quantised activation rows at once. prepare
 * checks the matrix and fills a MatmulSetup with strides, borrowed pointers and clamped group and
 * token counts; if it refuses the matrix, the whole output becomes zeros. Rows are taken four at a
 * time across the pool. Each quad is decoded into thread-local buffers and reused for every token,
 * either through the 4-bit dot-product routines of matmul_detail or, in the generic kernel,
 * through decode_quant_rows_to_int8 followed by a dot-product tile or a widening body. Rows after
 * the last full quad run on the calling thread, and tokens past what the activation buffers hold
 * are zeroed last.
 */
#include "runtime/matmul.h"
#include "runtime/matmul_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/fma_dispatch.h"
#include "runtime/simd.h"
#include "runtime/thread_pool.h"

namespace tarvex {

namespace {

using matmul_detail::MatmulSetup;
// Each group holds 128 levels, as the decode strides below show: 64 bytes of 4-bit codes, 32 of
// 2-bit and 16 of 1-bit per group.
constexpr int32_t G = kActGroup;

// Per-thread buffers of the quad bodies, kept between calls.
thread_local std::vector<int8_t> t_weights;
// Being thread_local, each pool thread resizes and fills its own pair, so quads decoded in
// parallel never share a buffer. t_weights holds four rows of levels, or one row in generic_row;
// t_scales4 holds four floats per group.
thread_local std::vector<float> t_scales4;

// Maps a stored width to the codebook factor that multiplies every group's sum; widths 1..5 have
// their own, and any other width gets 1.
float codebook_scale(const QuantCodebooks& books, int32_t bits) {
  switch (bits) {
    case 1: return books.scale_q1;
    case 2: return books.scale_q2;
    case 3: return books.scale_q3;
    case 4: return books.scale_q4_work;
    case 5: return books.scale_ternary;  // the decoded levels carry the 127
    default: return 1.0f;
  }
}

// Fills `s` for one call, or returns false with `s` left reset when the matrix cannot be decoded,
// has more than INT32_MAX rows, or n_groups or n_tokens is not positive. n_groups is both the
// activation row stride and a bound on the groups used; the matrix's own count is ceil(dims[1] /
// 128), so dims[1] = 300 gives 3.
bool prepare(MatmulSetup& s, const QuantCodebooks& books, const QuantizedActivationRows& act, const TensorDesc& matrix,
             float* out, int32_t n_tokens, int32_t n_groups) {
  s = MatmulSetup{};
  const int32_t bits = matrix.bits == 0 ? 4 : matrix.bits;
  const uint64_t group_bytes = quant_group_bytes(bits);
  if (!quant_matrix_decodable(matrix) || group_bytes == 0) return false;
  const uint64_t rows = matrix.dims[0];
  const uint64_t mat_groups = (uint64_t{matrix.dims[1]} + G - 1) / G;
  if (rows > INT32_MAX || n_groups <= 0 || n_tokens <= 0) return false;
  // Only tokens whose codes and scales the buffers hold.
  const uint64_t per_token = static_cast<uint64_t>(n_groups);
  // Tokens fully present in both buffers. For example, n_groups = 3 with 12 scales and 1920 codes
  // gives min(4, 5) = 4, so a call for 6 tokens computes 4 and zero_missing_tokens clears tokens 4
  // and 5.
  const uint64_t held = std::min<uint64_t>(act.row_scales.size() / per_token, act.row_codes.size() / (per_token * G));
  s.bits = bits;
  s.n_groups = static_cast<int32_t>(std::min<uint64_t>(per_token, mat_groups));
  s.act_groups = n_groups;
  s.rows = static_cast<int32_t>(rows);
  s.n_tokens = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(n_tokens), held));
  s.group_bytes = group_bytes;
  s.row_stride = mat_groups * group_bytes;
  s.scale_stride = mat_groups;
  s.codes = matrix.data;
  // The scales follow the codes of all rows, rows x mat_groups x group_bytes bytes in, and are
  // read as halves at row x scale_stride + group.
  s.scales = matrix.data + rows * mat_groups * group_bytes;
  s.act = act.row_codes.data();
  s.act_scales = act.row_scales.data();
  // The 4-bit table is copied whatever the width; only the 4-bit dot-product routines read
  // s.levels.
  std::memcpy(s.levels, books.levels_q4_work.data(), 16);
  s.c = codebook_scale(books, bits);
  s.out = out;
  return true;
}

// Zeros the whole output, n_tokens x dims[0] floats, when prepare refuses the matrix.
void fill_zero(const TensorDesc& matrix, float* out, int32_t n_tokens) {
  if (n_tokens <= 0) return;
  std::fill(out, out + static_cast<uint64_t>(n_tokens) * matrix.dims[0], 0.0f);
}

// Tokens past what the activation buffers hold get zeros.
void zero_missing_tokens(const MatmulSetup& s, float* out, int32_t n_tokens) {
  if (n_tokens > s.n_tokens) {
    std::fill(out + static_cast<int64_t>(s.n_tokens) * s.rows, out + static_cast<int64_t>(n_tokens) * s.rows, 0.0f);
  }
}

// Passed through parallel_for_or_inline's void pointer; `dotprod` picks the generic kernel's tile
// form.
struct MatmulClosure {
  const MatmulSetup* s;
  const QuantCodebooks* books;
  bool dotprod;
};

// ---------------------------------------------------------------------------
// 4-bit kernel.

void quant_matmul_q4_row_quads(void* closure, int32_t begin, int32_t end) {
  const auto& c = *static_cast<const MatmulClosure*>(closure);
  const size_t n = static_cast<size_t>(c.s->n_groups);
  // Sized for one quad: four rows of n_groups x 128 levels in the quad layout (n_groups x 512
  // bytes) and four scales per group, reused by every quad of [begin, end).
  t_weights.resize(n * 4 * G);
  t_scales4.resize(n * 4);
  matmul_detail::q4_row_quads_sdot(*c.s, begin, end, t_weights.data(), t_scales4.data());
}

// ---------------------------------------------------------------------------
// Generic kernel.

// Per group, scales of the quad's rows, and the four rows decoded.
void decode_quad(const MatmulSetup& s, const QuantCodebooks& books, int32_t row0, int8_t* dec, float* scales4) {
  const size_t row_levels = static_cast<size_t>(s.n_groups) * G;
  // Row r of the quad lands at dec + r x row_levels, where the caller's dec[] pointers expect it;
  // scales4[4g + r] is row row0 + r's scale for group g, gathered with stride scale_stride.
  const uint64_t first = static_cast<uint64_t>(row0);
  for (int r = 0; r < 4; ++r) {
    decode_quant_rows_to_int8(books, s.codes + (first + r) * s.row_stride, dec + r * row_levels, s.n_groups, s.bits);
  }
  for (int32_t g = 0; g < s.n_groups; ++g) {
    simd::store_f32(scales4 + 4 * g, simd::load_halves4(s.scales, first * s.scale_stride + g, s.scale_stride));
  }
}

// Without dot products: one token at a time against the quad's four rows.
TARVEX_LOOP_BODY void quad_tokens_widen_body(const MatmulSetup& s, const int8_t* const dec[4], const float* scales4,
                                             int32_t row0) {
  using namespace simd;
  for (int32_t t = 0; t < s.n_tokens; ++t) {
    F32x4 acc = zero_f32();
    for (int32_t g = 0; g < s.n_groups; ++g) {
      // Tokens are act_groups groups apart in the activation, so only the first n_groups of each
      // token's groups are read.
      const int64_t slot = static_cast<int64_t>(t) * s.act_groups + g;
      const int64_t off = static_cast<int64_t>(g) * G;
      const int8_t* w[4] = {dec[0] + off, dec[1] + off, dec[2] + off, dec[3] + off};
      const I32x4 S = dot_i8_1x4_pairs(s.act + slot * G, w, G);
      // Lane r adds S_r x (w_r x c x a_t), where w_r is the row's group scale and a_t the token's;
      // the four lanes are the quad's rows, stored together at out[t x rows + row0].
      acc = fma_f32(acc, mul_f32(load_f32(scales4 + 4 * g), s.c * s.act_scales[slot]), to_f32(S));
    }
    store_f32(s.out + static_cast<int64_t>(t) * s.rows + row0, acc);
  }
}

#if TARVEX_FMA_FORMS
// The same integer sums and fused combination, vectorised for AVX2.
TARVEX_FMA_TARGET void quad_tokens_widen_avx2(const MatmulSetup& s, const int8_t* const dec[4], const float* scales4,
                                              int32_t row0) {
  quad_tokens_widen_body(s, dec, scales4, row0);
}
#endif

void quad_tokens_widen(const MatmulSetup& s, const int8_t* const dec[4], const float* scales4, int32_t row0) {
#if TARVEX_FMA_FORMS
  // Chosen at run time; when the FMA forms are not compiled in or not enabled, the portable body
  // runs.
  if (fma_form_enabled()) return quad_tokens_widen_avx2(s, dec, scales4, row0);
#endif
  quad_tokens_widen_body(s, dec, scales4, row0);
}

void quant_matmul_generic_row_quads(void* closure, int32_t begin, int32_t end) {
  const auto& c = *static_cast<const MatmulClosure*>(closure);
  const MatmulSetup& s = *c.s;
  const size_t row_levels = static_cast<size_t>(s.n_groups) * G;
  t_weights.resize(row_levels * 4);
  t_scales4.resize(static_cast<size_t>(s.n_groups) * 4);
  int8_t* buf = t_weights.data();
  // The four row pointers are fixed once. decode_quad rewrites the same buffer for each quad, so
  // each quad is decoded and fully consumed before the next.
  const int8_t* dec[4] = {buf, buf + row_levels, buf + 2 * row_levels, buf + 3 * row_levels};
  for (int32_t q = begin; q < end; ++q) {
    // Quad q covers rows 4q .. 4q + 3; the pool hands out quads, never single rows.
    decode_quad(s, *c.books, 4 * q, buf, t_scales4.data());
    if (c.dotprod) {
      matmul_detail::generic_quad_tokens_sdot(s, dec, t_scales4.data(), 4 * q);
    } else {
      quad_tokens_widen(s, dec, t_scales4.data(), 4 * q);
    }
  }
}

// A row after the quads: decoded once, then every token.
void generic_row(const MatmulSetup& s, const QuantCodebooks& books, int32_t row) {
  // Serves the rows % 4 rows after the last quad on the calling thread; rows = 10 leaves rows 8
  // and 9. It reuses the thread's t_weights, one row deep.
  const uint64_t r = static_cast<uint64_t>(row);
  t_weights.resize(static_cast<size_t>(s.n_groups) * G);
  const int8_t* dec = t_weights.data();
  decode_quant_rows_to_int8(books, s.codes + r * s.row_stride, t_weights.data(), s.n_groups, s.bits);
  for (int32_t t = 0; t < s.n_tokens; ++t) {
    float acc = 0.0f;
    for (int32_t g = 0; g < s.n_groups; ++g) {
      const int64_t slot = static_cast<int64_t>(t) * s.act_groups + g;
      const int32_t S = simd::dot_i8_widen(dec + static_cast<int64_t>(g) * G, s.act + slot * G, G);
      const float w = simd::load_half(s.scales, r * s.scale_stride + g);
      // Same factor order as q4_row_sdot: S x (a x w), then times c, fused into acc.
      acc = std::fma(static_cast<float>(S) * (s.act_scales[slot] * w), s.c, acc);
    }
    s.out[static_cast<int64_t>(t) * s.rows + row] = acc;
  }
}

}  // namespace

void decode_quant_rows_to_int8(const QuantCodebooks& books, const uint8_t* codes, int8_t* out, int32_t n_groups,
                               int32_t bits) {
  using namespace simd;
  // Width 0 reads as 4 here too, matching prepare.
  if (bits == 0) bits = 4;
  const uint64_t group_bytes = quant_group_bytes(bits);
  // Table lookups per 16 code bytes, then zips to natural order; the codes
  // are read into registers before any level is stored.
  switch (bits) {
    case 4: {
      const I8x16 t = load_i8(books.levels_q4_work.data());
      // Each group turns 64 code bytes (128 nibbles) into 128 levels.
      for (int64_t g = 0; g < n_groups; ++g) q4_group_levels(t, codes + g * 64, out + g * G);
      break;
    }
    case 2:
    case 5: {
      // Level of the low and of the high bit pair of each nibble.
      alignas(16) int8_t low_pair[16], high_pair[16];
      // Nibble v holds two codes, bits 0..1 and bits 2..3; v = 9 (binary 1001) gives code 1 in
      // low_pair and code 2 in high_pair. For ternary, code k reads levels_ternary[k + 1] when k <
      // 3 and levels_ternary[0] when k = 3.
      for (int v = 0; v < 16; ++v) {
        const auto level = [&](int k) {
          return bits == 2 ? books.levels_q2[static_cast<size_t>(k)]
                           : books.levels_ternary[k == 3 ? 0u : static_cast<size_t>(k + 1)];
        };
        low_pair[v] = level(v & 3);
        high_pair[v] = level(v >> 2);
      }
      const I8x16 tl = load_i8(low_pair), th = load_i8(high_pair);
      for (int64_t g = 0; g < n_groups; ++g) {
        const uint8_t* c = codes + g * 32;
        int8_t* o = out + g * G;
        for (int i = 0; i < 2; ++i) {
          const U8x16 x = load_u8(c + 16 * i);
          const U8x16 n0 = low_nibbles(x), n1 = high_nibbles(x);
          // Pair k of byte p is element 4p + k.
          I8x16 a0, a1, b0, b1, o0, o1, o2, o3;
          zip_i8(lookup16(tl, n0), lookup16(th, n0), a0, a1);  // elements 4p, 4p + 1
          zip_i8(lookup16(tl, n1), lookup16(th, n1), b0, b1);  // elements 4p + 2, 4p + 3
          // Interleaving 2-byte pairs of the low-nibble and high-nibble results puts elements 4p
          // .. 4p + 3 together. o0 holds bytes p = 0..3, o1 p = 4..7, and o2 and o3 the next
          // eight, so 16 code bytes give 64 levels and the two halves give the group's 128.
          zip_pairs_i8(a0, b0, o0, o1);
          zip_pairs_i8(a1, b1, o2, o3);
          store_i8(o + 64 * i, o0);
          store_i8(o + 64 * i + 16, o1);
          store_i8(o + 64 * i + 32, o2);
          store_i8(o + 64 * i + 48, o3);
        }
      }
      break;
    }
    case 1: {
      // Chunk i (elements 16i .. 16i + 15) is bytes 2i and 2i + 1, bit k of
      // byte p being element 8p + k.
      alignas(16) static const uint8_t bit_of[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
      alignas(16) static const uint8_t byte_of[8][16] = {
          {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1},           {2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3},
          {4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5},           {6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7},
          {8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9},           {10, 10, 10, 10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 11, 11, 11},
          {12, 12, 12, 12, 12, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13}, {14, 14, 14, 14, 14, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15, 15}};
      const U8x16 mask = load_u8(bit_of);
      const I8x16 set = dup_i8(books.levels_q1[1]), clear = dup_i8(books.levels_q1[0]);
      for (int64_t g = 0; g < n_groups; ++g) {
        const U8x16 x = load_u8(codes + g * 16);
        int8_t* o = out + g * G;
        // lookup16_u8 with byte_of[i] spreads byte 2i over lanes 0..7 and byte 2i + 1 over lanes
        // 8..15. bit_of selects bit k in lane k, and select_bits gives levels_q1[1] for a set bit
        // and levels_q1[0] for a clear one; byte 0 = 5 (binary 101) sets elements 0 and 2.
        for (int i = 0; i < 8; ++i) {
          store_i8(o + 16 * i, select_bits(lookup16_u8(x, load_u8(byte_of[i])), mask, set, clear));
        }
      }
      break;
    }
    case 3:
      for (int64_t g = 0; g < n_groups; ++g) {
        const uint8_t* c = codes + g * static_cast<int64_t>(group_bytes);
        int8_t* o = out + g * G;
        for (int32_t q = 0; q < G / 8; ++q) {
          uint32_t k8[8];
          // codes3_octet unpacks the eight 3-bit codes of octet q, and each one indexes levels_q3
          // directly.
          simd::codes3_octet(c, q, k8);
          for (int k = 0; k < 8; ++k) o[8 * q + k] = books.levels_q3[k8[k]];
        }
      }
      break;
    // An unknown width gives a row of zero levels and reads no codes.
    default: std::memset(out, 0, static_cast<size_t>(n_groups) * G); break;
  }
}

void quant_matmul_q4(const QuantCodebooks& books, const QuantizedActivationRows& rows, ThreadPool* pool,
                     const TensorDesc& matrix, float* out, int32_t n_tokens, int32_t n_groups) {
  const int32_t bits = matrix.bits == 0 ? 4 : matrix.bits;
  // Width 4 only, and only when the dot-product form can run; every other case goes to the generic
  // kernel with the same arguments.
  if (bits != 4 || !dotprod_form_available()) {
    quant_matmul_generic(books, rows, pool, matrix, out, n_tokens, n_groups);
    return;
  }
  MatmulSetup s;
  if (!prepare(s, books, rows, matrix, out, n_tokens, n_groups)) {
    fill_zero(matrix, out, n_tokens);
    return;
  }
  MatmulClosure c{&s, &books, true};
  // rows / 4 quads go to the pool, and the leftover rows run after it returns; rows = 10 gives
  // quads for rows 0..7 and q4_row_sdot for rows 8 and 9.
  parallel_for_or_inline(pool, s.rows / 4, quant_matmul_q4_row_quads, &c);
  for (int32_t r = s.rows / 4 * 4; r < s.rows; ++r) matmul_detail::q4_row_sdot(s, r);
  // Must come after the kernels, which write only the first s.n_tokens tokens.
  zero_missing_tokens(s, out, n_tokens);
}

void quant_matmul_generic(const QuantCodebooks& books, const QuantizedActivationRows& rows, ThreadPool* pool,
                          const TensorDesc& matrix, float* out, int32_t n_tokens, int32_t n_groups) {
  MatmulSetup s;
  if (!prepare(s, books, rows, matrix, out, n_tokens, n_groups)) {
    fill_zero(matrix, out, n_tokens);
    return;
  }
  // The generic tile needs only the instructions, not the 4-bit layout, so it follows the
  // processor flag alone.
  MatmulClosure c{&s, &books, cpu_has_dotprod != 0};
  parallel_for_or_inline(pool, s.rows / 4, quant_matmul_generic_row_quads, &c);
  for (int32_t r = s.rows / 4 * 4; r < s.rows; ++r) generic_row(s, books, r);
  zero_missing_tokens(s, out, n_tokens);
}

}  // namespace tarvex
