/*
 * Computes the RMS normalisation with an optional (1 + w) half-precision weight. At run time it
 * picks either an FMA-targeted build or a plain build of the same body.
 */
#include "runtime/norm.h"

#include <cmath>

#include "runtime/fma_dispatch.h"
#include "runtime/model.h"

namespace tarvex {

namespace {

// Eight independent partial sums so the loop vectorises without reordering
// a single running sum; the combination order is fixed.
TARVEX_LOOP_BODY float sum_of_squares(const float* x, int32_t n) {
  float acc[8] = {};
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int32_t l = 0; l < 8; ++l) acc[l] += x[i + l] * x[i + l];
  }
  float tail = 0.0f;
  for (; i < n; ++i) tail += x[i] * x[i];
  // For example, n = 19 puts two blocks of 8 into the partial sums and the last 3 values into
  // tail.
  return (((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]))) + tail;
}

TARVEX_LOOP_BODY void rms_norm_body(const float* x, const uint8_t* w, float* out, int32_t n) {
  const float ss = sum_of_squares(x, n);
  // The epsilon keeps an all-zero row finite: ss = 0 gives r = 1000 and outputs of 0.
  const float r = 1.0f / std::sqrt(ss / static_cast<float>(n) + 1e-6f);
  if (w == nullptr) {
    for (int32_t i = 0; i < n; ++i) out[i] = x[i] * r;
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    const float y = x[i] * r;
    // Computes y x (1 + w) as one fused multiply-add.
    out[i] = std::fma(y, half_at(w, static_cast<uint64_t>(i)), y);
  }
}

#if TARVEX_FMA_FORMS
TARVEX_FMA_TARGET void rms_norm_fma(const float* x, const uint8_t* w, float* out, int32_t n) {
  rms_norm_body(x, w, out, n);
}
#endif

}  // namespace

void rms_norm(const float* x, const uint8_t* w, float* out, int32_t n) {
  // This guard also keeps the mean's division by n away from zero.
  if (n <= 0) return;
#if TARVEX_FMA_FORMS
  if (fma_form_enabled()) return rms_norm_fma(x, w, out, n);
#endif
  rms_norm_body(x, w, out, n);
}

}  // namespace tarvex
