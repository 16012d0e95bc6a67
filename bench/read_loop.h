// The baseline of the memory-bound benchmarks: a plain read loop over a
// buffer, split over a pool's threads like a kernel's work.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "runtime/thread_pool.h"

namespace tarvex::bench {

struct ReadClosure {
  const uint8_t* data;
  uint64_t bytes;
  int32_t parts;
  uint64_t* sums;
};

inline void read_task(void* closure, int32_t begin, int32_t end) {
  const auto& c = *static_cast<const ReadClosure*>(closure);
  for (int32_t p = begin; p < end; ++p) {
    const uint64_t words = c.bytes / 8;
    const uint64_t lo = words * p / c.parts, hi = words * (p + 1) / c.parts;
    uint64_t s = 0;
    for (uint64_t i = lo; i < hi; ++i) {
      uint64_t w;
      std::memcpy(&w, c.data + 8 * i, 8);
      s += w;
    }
    c.sums[p] = s;
  }
}

// One pass of the read loop over `bytes` with the pool's threads, in seconds.
inline double read_pass(ThreadPool& pool, const uint8_t* data, uint64_t bytes) {
  constexpr int32_t kParts = 64;
  uint64_t sums[kParts];
  ReadClosure c{data, bytes, kParts, sums};
  const auto t0 = std::chrono::steady_clock::now();
  parallel_for(pool, kParts, read_task, &c);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(sums);
  return s;
}

}  // namespace tarvex::bench
