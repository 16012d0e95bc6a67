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

#include "runtime/activation.h"
#include "runtime/matmul.h"
#include "runtime/matvec.h"
#include "runtime/thread_pool.h"

namespace {

using namespace tarvex;
using Clock = std::chrono::steady_clock;

QuantCodebooks bench_books() {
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

struct BenchMatrix {
  std::vector<uint8_t> bytes;
  TensorDesc desc{};
};

// rows x cols at `bits`: random codes, scales between 1 and 2.
BenchMatrix make_matrix(uint32_t rows, uint32_t cols, int32_t bits) {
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
    m.bytes[i + 1] = 0x3C;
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

std::vector<float> normal_floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> x(n);
  for (auto& v : x) v = normal(rng);
  return x;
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
    uint64_t s = 0;
    for (uint64_t i = lo; i < hi; ++i) {
      uint64_t w;
      std::memcpy(&w, c.data + 8 * i, 8);
      s += w;
    }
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
