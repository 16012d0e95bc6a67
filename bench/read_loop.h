// The baseline of the memory-bound benchmarks: a plain read loop over a
// buffer, or over the scattered regions a step reads, split over a pool's
// threads like a kernel's work.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/thread_pool.h"

namespace tarvex::bench {

struct ReadSpan {
  const uint8_t* data = nullptr;
  uint64_t bytes = 0;
};

struct ReadClosure {
  const ReadSpan* spans;
  size_t n_spans;
  int32_t parts;
  uint64_t* sums;
};

// Part p reads the p-th share of every span; the last part also the bytes
// past the last whole word.
inline void read_task(void* closure, int32_t begin, int32_t end) {
  const auto& c = *static_cast<const ReadClosure*>(closure);
  for (int32_t p = begin; p < end; ++p) {
    uint64_t s = 0;
    for (size_t k = 0; k < c.n_spans; ++k) {
      const ReadSpan& span = c.spans[k];
      const uint64_t words = span.bytes / 8;
      const uint64_t lo = words * p / c.parts, hi = words * (p + 1) / c.parts;
      for (uint64_t i = lo; i < hi; ++i) {
        uint64_t w;
        std::memcpy(&w, span.data + 8 * i, 8);
        s += w;
      }
      if (p == c.parts - 1) {
        for (uint64_t i = 8 * words; i < span.bytes; ++i) s += span.data[i];
      }
    }
    c.sums[p] = s;
  }
}

// One pass of the read loop over `spans` with the pool's threads, in seconds.
inline double read_pass(ThreadPool& pool, const ReadSpan* spans, size_t n_spans) {
  constexpr int32_t kParts = 64;
  uint64_t sums[kParts];
  ReadClosure c{spans, n_spans, kParts, sums};
  const auto t0 = std::chrono::steady_clock::now();
  parallel_for(pool, kParts, read_task, &c);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(sums);
  return s;
}

inline double read_pass(ThreadPool& pool, const std::vector<ReadSpan>& spans) {
  return read_pass(pool, spans.data(), spans.size());
}

// One pass over `bytes` at `data`.
inline double read_pass(ThreadPool& pool, const uint8_t* data, uint64_t bytes) {
  const ReadSpan span{data, bytes};
  return read_pass(pool, &span, 1);
}

}  // namespace tarvex::bench
