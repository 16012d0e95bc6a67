#include "runtime/activation.h"

#include <cmath>
#include <cstddef>

#include "runtime/thread_pool.h"

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

namespace tarvex {

uint8_t cpu_has_dotprod = 0;

namespace {

constexpr int32_t G = kActGroup;

// 1/127 rounded to single precision: scales are a product with it, never a
// division by 127.
constexpr float kInv127 = 1.0f / 127.0f;

// In-place Walsh-Hadamard transform of one group in natural (Sylvester)
// order, then the 1/sqrt(G) factor. The first four stages run on 16-value
// blocks; they are the same butterflies, so the same floats.
void rotate_group(float* y) {
  const float inv_sqrt_group = 1.0f / std::sqrt(static_cast<float>(G));
  for (int32_t s = 0; s < G; s += 16) {
    float* b = y + s;
    for (int32_t h = 1; h < 16; h <<= 1) {
      for (int32_t k = 0; k < 16; k += 2 * h) {
        for (int32_t j = k; j < k + h; ++j) {
          const float u = b[j], v = b[j + h];
          b[j] = u + v;
          b[j + h] = u - v;
        }
      }
    }
  }
  for (int32_t h = 16; h < G; h <<= 1) {
    for (int32_t s = 0; s < G; s += 2 * h) {
      for (int32_t j = s; j < s + h; ++j) {
        const float u = y[j], v = y[j + h];
        y[j] = u + v;
        y[j + h] = u - v;
      }
    }
  }
  for (int32_t j = 0; j < G; ++j) y[j] *= inv_sqrt_group;
}

// Nearest integer with ties away from zero, saturated to -127..127; NaN is 0.
inline int8_t round_code(float v) {
  if (!(v == v)) return 0;
  v = v > 127.0f ? 127.0f : v;
  v = v < -127.0f ? -127.0f : v;
  const float m = std::fabs(v);
  int32_t i = static_cast<int32_t>(m);
  if (m - static_cast<float>(i) >= 0.5f) ++i;
  return static_cast<int8_t>(v < 0.0f ? -i : i);
}

// Loads group g of x (zero past d), rotates it and quantises it into
// natural-order codes; returns the scale.
float quantize_group(const float* x, int64_t d, int64_t g, float* y, int8_t* codes) {
  const int64_t base = g * G;
  for (int32_t j = 0; j < G; ++j) y[j] = base + j < d ? x[base + j] : 0.0f;
  rotate_group(y);
  float a = 0.0f;
  for (int32_t j = 0; j < G; ++j) {
    const float m = std::fabs(y[j]);
    a = m > a ? m : a;  // NaN never wins
  }
  const float scale = a > 0.0f ? a * kInv127 : 1.0f;
  const float inv = 1.0f / scale;
  for (int32_t j = 0; j < G; ++j) codes[j] = round_code(y[j] * inv);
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
      c.scales[slot] = quantize_group(row, c.d, g, y, c.codes + slot * G);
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
  const int32_t per_plane = G / planes;
  qa.planes = planes;
  for (int64_t g = 0; g < n_groups; ++g) {
    float* y = qa.act_work.data() + g * G;
    qa.act_scales[static_cast<size_t>(g)] = quantize_group(x, d, g, y, qa.act_group_codes.data());
    int8_t* dst = qa.act_codes.data() + g * G;
    for (int32_t j = 0; j < G; ++j)
      dst[(j % planes) * per_plane + j / planes] = qa.act_group_codes[static_cast<size_t>(j)];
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
  // The process-wide tool index and last-error text join here when they exist.
}

namespace {
__attribute__((constructor)) void run_static_init() { static_init(); }
}  // namespace

}  // namespace tarvex
