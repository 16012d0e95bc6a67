// Quantised matrix kernels on matrices larger than the last-level cache.
// Decode (one token): effective weight bytes per second (codes and scales)
// as a ratio to a plain memory-read loop over the same bytes with the same
// threads, run alternately in the same benchmark ("vs_read" between the best
// passes, "vs_read_mean" between the means). Prefill (many tokens): int8
// multiply-accumulates per second ("MACs").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/activation.h"
#include "runtime/matmul.h"
#include "runtime/matvec.h"
#include "runtime/thread_pool.h"

namespace {

using namespace tarvex;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kCols = 4096;

QuantCodebooks bench_books() {
  QuantCodebooks b;
  std::mt19937 rng(1);
  for (auto& v : b.levels_q2) v = 0;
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

struct BenchMatrix {
  std::vector<uint8_t> bytes;
  TensorDesc desc{};
};

// rows x kCols at `bits`, random codes, scales near 1.
BenchMatrix make_matrix(uint32_t rows, int32_t bits) {
  const uint64_t groups = kCols / kActGroup;
  const uint64_t code_bytes = uint64_t{rows} * groups * quant_group_bytes(bits);
  BenchMatrix m;
  m.bytes.resize(code_bytes + uint64_t{rows} * groups * 2);
  std::mt19937_64 rng(bits);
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
  m.desc.dims[1] = kCols;
  m.desc.group = kActGroup;
  m.desc.bits = bits;
  m.desc.data = m.bytes.data();
  m.desc.size = m.bytes.size();
  return m;
}

struct ReadClosure {
  const uint8_t* data;
  uint64_t bytes;
  int32_t parts;
  uint64_t* sums;
};

void read_task(void* closure, int32_t begin, int32_t end) {
  const auto& c = *static_cast<const ReadClosure*>(closure);
  for (int32_t p = begin; p < end; ++p) {
    const uint64_t words = c.bytes / 8;
    const uint64_t lo = words * p / c.parts, hi = words * (p + 1) / c.parts;
    const uint64_t* w = reinterpret_cast<const uint64_t*>(c.data);
    uint64_t s = 0;
    for (uint64_t i = lo; i < hi; ++i) s += w[i];
    c.sums[p] = s;
  }
}

// One pass of a plain read loop over `bytes` with the pool's threads, in seconds.
double read_pass(ThreadPool& pool, const uint8_t* data, uint64_t bytes) {
  constexpr int32_t kParts = 64;
  uint64_t sums[kParts];
  ReadClosure c{data, bytes, kParts, sums};
  const auto t0 = Clock::now();
  parallel_for(pool, kParts, read_task, &c);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  benchmark::DoNotOptimize(sums);
  return s;
}

// Matrices of about 140 MB: well past the last-level cache.
uint32_t decode_rows(int32_t bits) { return bits == 4 ? 65536 : 131072; }

void BM_Decode(benchmark::State& state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  const int32_t threads = static_cast<int32_t>(state.range(1));
  const QuantCodebooks books = bench_books();
  const BenchMatrix m = make_matrix(decode_rows(bits), bits);
  ThreadPool pool;
  thread_pool_create(pool, threads);
  std::vector<float> x(kCols);
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  for (auto& v : x) v = normal(rng);
  QuantizedActivation qa;
  const int32_t n_groups = quantize_activation_vector(qa, x.data(), kCols, bits);
  std::vector<float> out(m.desc.dims[0]);
  quantized_matvec(books, qa, &pool, m.desc, out.data(), n_groups, 0);  // warm the tables

  // Kernel and read loop alternate, so both meet the same load from other
  // processes; the ratio is taken between their best passes and their means.
  double kernel_total = 0.0, read_total = 0.0, kernel_best = 1e30, read_best = 1e30;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    quantized_matvec(books, qa, &pool, m.desc, out.data(), n_groups, 0);
    const double k = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(out.data());
    const double r = read_pass(pool, m.bytes.data(), m.bytes.size());
    kernel_total += k;
    read_total += r;
    kernel_best = std::min(kernel_best, k);
    read_best = std::min(read_best, r);
  }
  const double bytes = static_cast<double>(m.bytes.size());
  state.counters["weight_GBps"] = bytes / kernel_best / 1e9;
  state.counters["read_GBps"] = bytes / read_best / 1e9;
  state.counters["vs_read"] = read_best / kernel_best;
  state.counters["vs_read_mean"] = read_total / kernel_total;
  state.counters["threads"] = thread_pool_size(pool);
  thread_pool_shutdown(pool);
}

void BM_Prefill(benchmark::State& state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  const int32_t threads = static_cast<int32_t>(state.range(1));
  const int32_t n_tokens = 64;
  const uint32_t rows = 2048;
  const QuantCodebooks books = bench_books();
  const BenchMatrix m = make_matrix(rows, bits);
  ThreadPool pool;
  thread_pool_create(pool, threads);
  std::vector<float> x(static_cast<size_t>(n_tokens) * kCols);
  std::mt19937 rng(4);
  std::normal_distribution<float> normal;
  for (auto& v : x) v = normal(rng);
  QuantizedActivation qa;
  QuantizedActivationRows qr;
  const int32_t n_groups = quantize_activation_rows(qa, qr, &pool, x.data(), kCols, n_tokens, bits);
  std::vector<float> out(static_cast<size_t>(n_tokens) * rows);
  for (auto _ : state) {
    if (bits == 4 && cpu_has_dotprod != 0) {
      quant_matmul_q4(books, qr, &pool, m.desc, out.data(), n_tokens, n_groups);
    } else {
      quant_matmul_generic(books, qr, &pool, m.desc, out.data(), n_tokens, n_groups);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["MACs"] = benchmark::Counter(static_cast<double>(rows) * kCols * n_tokens * state.iterations(),
                                              benchmark::Counter::kIsRate);
  state.counters["threads"] = thread_pool_size(pool);
  thread_pool_shutdown(pool);
}

void decode_args(benchmark::internal::Benchmark* b) {
  const int32_t all = default_thread_count();
  for (int bits : {4, 2, 5}) {
    b->Args({bits, 1});
    if (all > 4) b->Args({bits, 4});
    b->Args({bits, all});
  }
}

}  // namespace

BENCHMARK(BM_Decode)->Apply(decode_args)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Prefill)->Apply(decode_args)->Unit(benchmark::kMillisecond)->UseRealTime();
