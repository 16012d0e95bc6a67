// The multi-token products and the activation quantisation, each against a
// baseline of the same run:
// - BM_PrefillVsRead: int8 multiply-accumulates per second ("MACs") of one
//   matrix times 64 token rows, in both kernel forms, and "vs_read", a plain
//   read loop's time over the matrix bytes divided by the product's time
//   (same threads).
// - BM_ActivationShare: quantising one vector of 14,336 values as a share of
//   the 4-bit single-token product it feeds (4096 rows of the same columns,
//   same threads), "act_share" (the goal is at most 0.05).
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

std::vector<float> normal_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> x(n);
  for (auto& v : x) v = normal(rng);
  return x;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Args: bits, threads, form (1 with dot products, 0 without).
void BM_PrefillVsRead(benchmark::State& state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  const int32_t threads = static_cast<int32_t>(state.range(1));
  const int32_t form = static_cast<int32_t>(state.range(2));
  if (form == 1 && !dotprod_form_available()) {
    state.SkipWithError("no dot-product form on this processor");
    return;
  }
  constexpr uint32_t kRows = 4096, kCols = 4096;
  constexpr int32_t kTokens = 64;
  set_cpu_has_dotprod_override(form);
  const QuantCodebooks books = bench_books();
  const BenchMatrix m = make_matrix(kRows, kCols, bits);
  ThreadPool pool;
  thread_pool_create(pool, threads);
  const std::vector<float> x = normal_floats(static_cast<size_t>(kTokens) * kCols, 4);
  QuantizedActivation qa;
  QuantizedActivationRows qr;
  const int32_t n_groups = quantize_activation_rows(qa, qr, &pool, x.data(), kCols, kTokens, bits);
  std::vector<float> out(static_cast<size_t>(kTokens) * kRows);
  const auto product = [&] {
    if (bits == 4 && cpu_has_dotprod != 0) {
      quant_matmul_q4(books, qr, &pool, m.desc, out.data(), kTokens, n_groups);
    } else {
      quant_matmul_generic(books, qr, &pool, m.desc, out.data(), kTokens, n_groups);
    }
  };
  product();
  double kernel_best = 1e30, read_best = 1e30;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    product();
    kernel_best = std::min(kernel_best, seconds_since(t0));
    benchmark::DoNotOptimize(out.data());
    read_best = std::min(read_best, read_pass(pool, m.bytes.data(), m.bytes.size()));
  }
  const double macs = static_cast<double>(kRows) * kCols * kTokens;
  state.counters["MACs"] = macs / kernel_best;
  state.counters["vs_read"] = read_best / kernel_best;
  state.counters["threads"] = thread_pool_size(pool);
  thread_pool_shutdown(pool);
  set_cpu_has_dotprod_override(-1);
}

// Args: threads.
void BM_ActivationShare(benchmark::State& state) {
  const int32_t threads = static_cast<int32_t>(state.range(0));
  constexpr uint32_t kRows = 4096, kCols = 14336;
  const QuantCodebooks books = bench_books();
  const BenchMatrix m = make_matrix(kRows, kCols, 4);
  ThreadPool pool;
  thread_pool_create(pool, threads);
  const std::vector<float> x = normal_floats(kCols, 5);
  QuantizedActivation qa;
  int32_t n_groups = quantize_activation_vector(qa, x.data(), kCols, 4);
  std::vector<float> out(kRows);
  quantized_matvec(books, qa, &pool, m.desc, out.data(), n_groups, 0);
  double act_best = 1e30, product_best = 1e30;
  std::vector<float> hot(kCols);
  for (auto _ : state) {
    // The input comes hot from the step before, as the normalised row does.
    std::copy(x.begin(), x.end(), hot.begin());
    benchmark::DoNotOptimize(hot.data());
    auto t0 = Clock::now();
    n_groups = quantize_activation_vector(qa, hot.data(), kCols, 4);
    act_best = std::min(act_best, seconds_since(t0));
    benchmark::DoNotOptimize(qa.act_codes.data());
    t0 = Clock::now();
    quantized_matvec(books, qa, &pool, m.desc, out.data(), n_groups, 0);
    product_best = std::min(product_best, seconds_since(t0));
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["act_us"] = act_best * 1e6;
  state.counters["product_us"] = product_best * 1e6;
  state.counters["act_share"] = act_best / product_best;
  state.counters["ns_per_value"] = act_best * 1e9 / kCols;
  state.counters["threads"] = thread_pool_size(pool);
  thread_pool_shutdown(pool);
}

void prefill_args(benchmark::internal::Benchmark* b) {
  const int32_t all = default_thread_count();
  for (int bits : {4, 2, 5, 3, 1}) {
    for (int form : {1, 0}) {
      b->Args({bits, 1, form});
      b->Args({bits, all, form});
    }
  }
}

void share_args(benchmark::internal::Benchmark* b) {
  const int32_t all = default_thread_count();
  b->Args({1});
  if (all != 8) b->Args({8});
  b->Args({all});
}

}  // namespace

BENCHMARK(BM_PrefillVsRead)->Apply(prefill_args)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ActivationShare)->Apply(share_args)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(0.5);
