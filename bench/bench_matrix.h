// Inputs of the quantised-kernel benchmarks: fixed int8 level tables and
// block-quantised matrices of random codes.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/activation.h"
#include "runtime/checkpoint.h"
#include "runtime/quant.h"

namespace tarvex::bench {

// Evenly spread levels for every width; small scales.
inline QuantCodebooks bench_books() {
  QuantCodebooks b;
  for (int k = 0; k < 4; ++k) b.levels_q2[static_cast<size_t>(k)] = static_cast<int8_t>(-120 + 80 * k);
  for (int k = 0; k < 8; ++k) b.levels_q3[static_cast<size_t>(k)] = static_cast<int8_t>(-119 + 34 * k);
  for (int k = 0; k < 16; ++k) b.levels_q4[static_cast<size_t>(k)] = static_cast<int8_t>(-120 + 16 * k);
  b.levels_q4_work = b.levels_q4;
  b.levels_ternary[0] = -127;
  b.levels_ternary[2] = 127;
  b.levels_q1[0] = -127;
  b.levels_q1[1] = 127;
  b.scale_q2 = b.scale_q3 = b.scale_q4 = b.scale_q4_work = 0.01f;
  b.scale_ternary = b.scale_q1 = 0.001f;
  return b;
}

// A kind-3 matrix and the bytes its descriptor points into; `desc.data`
// points into `bytes`, so a moved matrix keeps it valid but a copy does not.
struct BenchMatrix {
  std::vector<uint8_t> bytes;
  TensorDesc desc{};
};

// rows x cols at `bits`: random codes (seeded by the width), scales between 1
// and 2.
inline BenchMatrix make_matrix(uint32_t rows, uint32_t cols, int32_t bits) {
  const uint64_t groups = (cols + kActGroup - 1) / kActGroup;
  const uint64_t code_bytes = uint64_t{rows} * groups * quant_group_bytes(bits);
  BenchMatrix m;
  m.bytes.resize(code_bytes + uint64_t{rows} * groups * 2);
  std::mt19937_64 rng(static_cast<uint64_t>(bits));
  for (uint64_t i = 0; i + 8 <= code_bytes; i += 8) {
    const uint64_t v = rng();
    std::memcpy(m.bytes.data() + i, &v, 8);
  }
  for (uint64_t i = code_bytes; i < m.bytes.size(); i += 2) {
    m.bytes[i] = static_cast<uint8_t>(rng());
    m.bytes[i + 1] = 0x3C;  // 1.0 .. 2.0
  }
  m.desc.kind = 3;
  m.desc.ndim = 2;
  m.desc.dims[0] = rows;
  m.desc.dims[1] = cols;
  m.desc.group = kActGroup;
  m.desc.bits = bits;
  m.desc.data = m.bytes.data();
  m.desc.size = m.bytes.size();
  return m;
}

}  // namespace tarvex::bench
