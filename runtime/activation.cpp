#include "runtime/activation.h"

#include <cmath>
#include <cstddef>

#include "runtime/number_rules.h"
#include "runtime/simd.h"
#include "runtime/thread_pool.h"

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

namespace tarvex {

uint8_t cpu_has_dotprod = 0;

namespace {

constexpr int32_t G = kActGroup;

// Quantises one group: y[0 .. G) gets the zero-padded, rotated values of
// group g of x, codes[0 .. G) their codes laid out in `planes` planes (1:
// natural order); returns the scale.
//
// The rotation is the in-place Walsh-Hadamard transform in natural
// (Sylvester) order, stage h = 1, 2, 4, ... 64, then the factor 1/sqrt(G).
// Vectorised, every butterfly is the same addition and subtraction of the
// same floats, so the floats are those of the plain loop. Stages 1 and 2
// pair lanes of one vector and run on a 4 x 4 transpose; 4 and 8 pair
// vectors of one 16-value block; 16, 32 and 64 pair blocks.
//
// The scale is the largest magnitude (NaN never wins) times f, 1 for an
// all-zero group; codes round half away from zero, NaN to 0. No branch
// depends on the values.
// Kept out of line and unspecialised: both forms call this one function.
// (clang, which builds the fuzz targets, has no noclone.)
#if defined(__clang__)
#define TARVEX_ONE_BODY __attribute__((noinline))
#else
#define TARVEX_ONE_BODY __attribute__((noinline, noclone))
#endif
TARVEX_ONE_BODY float quantize_group(const float* x, int64_t d, int64_t g, float* y, int8_t* codes,
                                               int32_t planes) {
  using namespace simd;
  const float inv_sqrt_group = 1.0f / std::sqrt(static_cast<float>(G));
  const int64_t base = g * G;
  const float* src = x + base;
  if (base + G > d) {  // the last, partial group
    for (int32_t j = 0; j < G; ++j) y[j] = base + j < d ? x[base + j] : 0.0f;
    src = y;
  }
  for (int32_t b = 0; b < G; b += 16) {
    F32x4 v0 = load_f32(src + b), v1 = load_f32(src + b + 4), v2 = load_f32(src + b + 8), v3 = load_f32(src + b + 12);
    transpose4_f32(v0, v1, v2, v3);  // v_r lane k: element 4k + r
    butterfly_f32(v0, v1);
    butterfly_f32(v2, v3);
    butterfly_f32(v0, v2);
    butterfly_f32(v1, v3);
    transpose4_f32(v0, v1, v2, v3);  // back: v_q lane r: element 4q + r
    butterfly_f32(v0, v1);
    butterfly_f32(v2, v3);
    butterfly_f32(v0, v2);
    butterfly_f32(v1, v3);
    store_f32(y + b, v0);
    store_f32(y + b + 4, v1);
    store_f32(y + b + 8, v2);
    store_f32(y + b + 12, v3);
  }
  F32x4 largest = zero_f32();
  for (int32_t q = 0; q < 16; q += 4) {
    F32x4 w[8];
    for (int m = 0; m < 8; ++m) w[m] = load_f32(y + 16 * m + q);
    for (int h = 1; h < 8; h <<= 1) {
      for (int m = 0; m < 8; ++m) {
        if ((m & h) == 0) butterfly_f32(w[m], w[m + h]);
      }
    }
    for (int m = 0; m < 8; ++m) {
      w[m] = mul_f32(w[m], inv_sqrt_group);
      largest = max_keep_f32(largest, abs_f32(w[m]));
      store_f32(y + 16 * m + q, w[m]);
    }
  }
  const float a = reduce_max_f32(largest);
  const float scale = int8_scale_of_largest(a);
  const float inv = 1.0f / scale;
  I8x16 c[8];
  for (int i = 0; i < 8; ++i) {
    c[i] = round_codes_i8(load_f32(y + 16 * i), load_f32(y + 16 * i + 4), load_f32(y + 16 * i + 8),
                          load_f32(y + 16 * i + 12), inv);
  }
  if (planes == 2) {
    // Plane 0 holds the even elements, plane 1 the odd ones.
    for (int i = 0; i < 4; ++i) {
      I8x16 even, odd;
      unzip_i8(c[2 * i], c[2 * i + 1], even, odd);
      store_i8(codes + 16 * i, even);
      store_i8(codes + 64 + 16 * i, odd);
    }
  } else if (planes == 4) {
    // Plane r holds the elements r mod 4.
    for (int i = 0; i < 2; ++i) {
      I8x16 e01, o01, e23, o23, p0, p1, p2, p3;
      unzip_i8(c[4 * i], c[4 * i + 1], e01, o01);
      unzip_i8(c[4 * i + 2], c[4 * i + 3], e23, o23);
      unzip_i8(e01, e23, p0, p2);
      unzip_i8(o01, o23, p1, p3);
      store_i8(codes + 16 * i, p0);
      store_i8(codes + 32 + 16 * i, p1);
      store_i8(codes + 64 + 16 * i, p2);
      store_i8(codes + 96 + 16 * i, p3);
    }
  } else {
    for (int i = 0; i < 8; ++i) store_i8(codes + 16 * i, c[i]);
  }
  return scale;
}

struct RowsClosure {
  const float* x;
  int64_t d;
  int64_t n_groups;
  int8_t* codes;
  float* scales;
};

void quantize_activation_range(void* closure, int32_t begin, int32_t end) {
  const auto& c = *static_cast<const RowsClosure*>(closure);
  float y[G];
  for (int64_t t = begin; t < end; ++t) {
    const float* row = c.x + t * c.d;
    for (int64_t g = 0; g < c.n_groups; ++g) {
      const int64_t slot = t * c.n_groups + g;
      c.scales[slot] = quantize_group(row, c.d, g, y, c.codes + slot * G, 1);
    }
  }
}

#if defined(__aarch64__)
constexpr unsigned long kHwcapAsimdDotprod = 1ul << 20;
#endif

}  // namespace

int32_t activation_planes(int32_t weight_bits) { return weight_bits == 2 || weight_bits == 5 ? 4 : 2; }

int32_t activation_group_count(int32_t d) { return d <= 0 ? 0 : static_cast<int32_t>((int64_t{d} + G - 1) / G); }

int32_t quantize_activation_vector(QuantizedActivation& qa, const float* x, int32_t d, int32_t weight_bits) {
  const int32_t n_groups = activation_group_count(d);
  const size_t n = static_cast<size_t>(n_groups) * G;
  qa.act_work.resize(n);
  qa.act_codes.resize(n);
  qa.act_group_codes.resize(G);
  qa.act_scales.resize(static_cast<size_t>(n_groups));
  const int32_t planes = activation_planes(weight_bits);
  qa.planes = planes;
  for (int64_t g = 0; g < n_groups; ++g) {
    qa.act_scales[static_cast<size_t>(g)] =
        quantize_group(x, d, g, qa.act_work.data() + g * G, qa.act_codes.data() + g * G, planes);
  }
  return n_groups;
}

void relayout_activation(const QuantizedActivation& src, int32_t planes, QuantizedActivation& dst) {
  dst.act_scales = src.act_scales;
  if (src.planes != 2 && src.planes != 4) {
    dst.act_codes = src.act_codes;
    dst.planes = src.planes;
    return;
  }
  dst.act_codes.resize(src.act_codes.size());
  dst.planes = planes;
  const int32_t from = src.planes, from_per = G / from, to_per = G / planes;
  const size_t n_groups = src.act_codes.size() / G;
  for (size_t g = 0; g < n_groups; ++g) {
    const int8_t* s = src.act_codes.data() + g * G;
    int8_t* d = dst.act_codes.data() + g * G;
    for (int32_t j = 0; j < G; ++j) d[(j % planes) * to_per + j / planes] = s[(j % from) * from_per + j / from];
  }
}

int32_t quantize_activation_rows(QuantizedActivation& qa, QuantizedActivationRows& rows, ThreadPool* pool,
                                 const float* x, int32_t d, int32_t n_tokens, int32_t weight_bits) {
  if (n_tokens == 1) return quantize_activation_vector(qa, x, d, weight_bits);
  const int32_t n_groups = activation_group_count(d);
  if (n_tokens <= 0) return n_groups;
  const size_t slots = static_cast<size_t>(n_groups) * static_cast<size_t>(n_tokens);
  rows.row_codes.resize(slots * G);
  rows.row_scales.resize(slots);
  RowsClosure closure{x, d, n_groups, rows.row_codes.data(), rows.row_scales.data()};
  parallel_for_or_inline(pool, n_tokens, quantize_activation_range, &closure);
  return n_groups;
}

uint8_t probe_cpu_dotprod() {
#if defined(__aarch64__)
  return (getauxval(AT_HWCAP) & kHwcapAsimdDotprod) != 0 ? 1 : 0;
#else
  return 0;
#endif
}

bool dotprod_form_available() {
#if defined(__aarch64__)
  return probe_cpu_dotprod() != 0;
#else
  return true;
#endif
}

void set_cpu_has_dotprod_override(int32_t value) {
  if (value < 0) {
    cpu_has_dotprod = probe_cpu_dotprod();
  } else {
    cpu_has_dotprod = value != 0 && dotprod_form_available() ? 1 : 0;
  }
}

void static_init() {
  cpu_has_dotprod = probe_cpu_dotprod();
}

namespace {
__attribute__((constructor)) void run_static_init() { static_init(); }
}  // namespace

}  // namespace tarvex
