/*
 * Writes the model's per-call rotary rows from the fixed tables in model.rotary. The carried state
 * (last_cos, last_sin, last_rotary_position) persists across calls. It allows a single next
 * position to be stepped by angle addition, cos(a + f) = cos a cos f - sin a sin f, instead of
 * recomputing sines. Any other request evaluates cos and sin of position x inv_freq directly and
 * then refreshes the carry from its last row.
 */
#include "runtime/rotary.h"

#include <cmath>

#include "runtime/model.h"

namespace tarvex {

void prepare_rotary_tables(Model& model, int32_t start, int32_t count) {
  Model& m = model;
  const uint64_t half = m.config.head_dim / 2;
  // A negative count is treated as zero rows.
  const uint64_t rows = count > 0 ? static_cast<uint64_t>(count) : 0;
  m.rotary_cos.resize(half * rows);
  m.rotary_sin.resize(half * rows);
  m.rotary_first = start;
  if (rows == 0) return;

  const std::vector<float>& inv_freq = m.rotary.inv_freq;
  const std::vector<float>& step_cos = m.rotary.step_cos;
  const std::vector<float>& step_sin = m.rotary.step_sin;
  // The rows stay sized but unwritten, and the carry is left unchanged.
  if (inv_freq.size() < half || step_cos.size() < half || step_sin.size() < half) return;  // tables not built

  // start is compared in 64 bits, so a carry at INT32_MAX cannot overflow when 1 is added.
  const bool next = rows == 1 && int64_t{start} == int64_t{m.last_rotary_position} + 1 && m.last_cos.size() == half &&
                    m.last_sin.size() == half;
  if (next) {
    for (uint64_t j = 0; j < half; ++j) {
      const float c = m.last_cos[j], s = m.last_sin[j];
      const float dc = step_cos[j], ds = step_sin[j];
      // Each step rounds, so stepped values can drift slightly from directly evaluated ones over
      // many positions.
      const float nc = std::fma(dc, c, -(ds * s));
      const float ns = std::fma(ds, c, dc * s);
      m.rotary_cos[j] = m.last_cos[j] = nc;
      m.rotary_sin[j] = m.last_sin[j] = ns;
    }
    m.last_rotary_position = start;
    return;
  }

  for (uint64_t i = 0; i < rows; ++i) {
    const float position = static_cast<float>(int64_t{start} + static_cast<int64_t>(i));
    float* c = m.rotary_cos.data() + i * half;
    float* s = m.rotary_sin.data() + i * half;
    for (uint64_t j = 0; j < half; ++j) {
      const float angle = position * inv_freq[j];
      c[j] = std::cos(angle);
      s[j] = std::sin(angle);
    }
  }
  const uint64_t last = (rows - 1) * half;
  m.last_cos.assign(m.rotary_cos.begin() + static_cast<int64_t>(last), m.rotary_cos.end());
  m.last_sin.assign(m.rotary_sin.begin() + static_cast<int64_t>(last), m.rotary_sin.end());
  // The sum is taken in 64 bits before it is narrowed to the stored position.
  m.last_rotary_position = static_cast<int32_t>(int64_t{start} + count - 1);
}

}  // namespace tarvex
