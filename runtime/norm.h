// The model's one RMS normalisation, shared by the attention and final norms,
// the per-head query and key norms and the stream stages.
#pragma once

#include <cstdint>

namespace tarvex {

// out[i] = y + y x w[i] with y = x[i] / sqrt(mean(x^2) + 1e-6): the weights
// act as (1 + w). `w` is n raw half-precision values (little-endian bytes,
// any alignment); null means no learned weights (out[i] = y). `out` may equal
// `x`. n <= 0 writes nothing.
void rms_norm(const float* x, const uint8_t* w, float* out, int32_t n);

}  // namespace tarvex
