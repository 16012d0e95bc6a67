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

#include "bench/bench_matrix.h"
#include "bench/read_loop.h"
#include "runtime/activation.h"
#include "runtime/matmul.h"
#include "runtime/matvec.h"
#include "runtime/thread_pool.h"

namespace {

using namespace tarvex;
using bench::bench_books;
using bench::BenchMatrix;
using bench::make_matrix;
using bench::read_pass;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kCols = 4096;

// Matrices of about 140 MB: well past the last-level cache.
uint32_t decode_rows(int32_t bits) { return bits == 4 ? 65536 : 131072; }

void BM_Decode(benchmark::State& state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  const int32_t threads = static_cast<int32_t>(state.range(1));
  const QuantCodebooks books = bench_books();
  const BenchMatrix m = make_matrix(decode_rows(bits), kCols, bits);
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
  const BenchMatrix m = make_matrix(rows, kCols, bits);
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
