// The single-query attention path over 2,048 cached int8 keys (8 query heads,
// 2 KV heads, 64-wide heads): the bytes it reads (key rows, transposed value
// rows and their scales) per second, as a ratio to a plain memory-read loop
// over as many bytes of the same cache with the same threads, run alternately
// in the same benchmark ("vs_read" between the best passes, "vs_read_mean"
// between the means). Arguments: threads, kernel form (1 with dot products).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "bench/read_loop.h"
#include "runtime/activation.h"
#include "runtime/attention.h"
#include "runtime/kv_cache.h"
#include "runtime/model.h"
#include "runtime/quant.h"
#include "runtime/thread_pool.h"

namespace {

using namespace tarvex;
using Clock = std::chrono::steady_clock;
using tarvex::bench::read_pass;

constexpr int32_t kKeys = 2048;
constexpr uint32_t kHeads = 8, kKvHeads = 2, kHeadDim = 64;

// One layer whose cache holds positions 0 .. kKeys - 1 with random heads.
void build_model(Model& m, int32_t threads) {
  model_construct(m, threads);
  ModelConfig& c = m.config;
  c.n_layers = 1;
  c.n_heads = kHeads;
  c.n_kv_heads = kKvHeads;
  c.head_dim = kHeadDim;
  c.v_head_dim = kHeadDim;
  c.d_model = 64;
  c.global_layer_mask = 1;
  m.window_length = kKeys;
  m.max_window = kKeys;
  m.memory_window = kKeys;
  m.context_tokens = kKeys;
  m.sink_count = 0;
  m.kv_capacity = kKeys;
  layout_kv_cache(m);
  KvCache& kv = m.kv_cache;
  kv.slot_map.resize(kKeys);
  std::mt19937 rng(1);
  std::normal_distribution<float> normal;
  std::vector<float> head(kHeadDim);
  const uint64_t stride = static_cast<uint64_t>(kv.layer_strides[0]);
  for (int32_t s = 0; s < kKeys; ++s) {
    kv.slot_map[static_cast<size_t>(s)] = s;
    for (uint32_t h = 0; h < kKvHeads; ++h) {
      const uint64_t at = static_cast<uint64_t>(s) * kKvHeads + h;
      for (float& x : head) x = normal(rng);
      quantize_row_int8(head.data(), kHeadDim, kv.k_rows[0] + at * kHeadDim, &kv.k_scales[0][at]);
      for (float& x : head) x = normal(rng);
      int8_t* v = kv.v_rows[0] + at * kHeadDim;
      quantize_row_int8(head.data(), kHeadDim, v, &kv.v_scales[0][at]);
      for (uint32_t d = 0; d < kHeadDim; ++d) kv.v_transposed[0][(h * kHeadDim + d) * stride + s] = v[d];
    }
  }
}

void BM_SingleQuery(benchmark::State& state) {
  const int32_t threads = static_cast<int32_t>(state.range(0));
  const int32_t form = static_cast<int32_t>(state.range(1));
  if (form == 1 && !dotprod_form_available()) {
    state.SkipWithError("no dot-product instructions");
    return;
  }
  set_cpu_has_dotprod_override(form);
  Model m;
  build_model(m, threads);
  std::vector<float> q(kHeads * kHeadDim), out(kHeads * kHeadDim);
  std::mt19937 rng(2);
  std::normal_distribution<float> normal;
  for (float& x : q) x = normal(rng);
  const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
  const int32_t* map = m.kv_cache.slot_map.data();
  attend_single_query_fast(m, 0, kKeys - 1, q.data(), out.data(), map, kKeys, false, scale, 0);  // warm

  // Keys and scales, transposed values and scales.
  const uint64_t bytes = uint64_t{kKeys} * kKvHeads * (2 * kHeadDim + 2 * sizeof(float));
  double attn_total = 0.0, read_total = 0.0, attn_best = 1e30, read_best = 1e30;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    attend_single_query_fast(m, 0, kKeys - 1, q.data(), out.data(), map, kKeys, false, scale, 0);
    const double a = std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(out.data());
    const double r = read_pass(m.pool, m.kv_cache.arena, bytes);
    attn_total += a;
    read_total += r;
    attn_best = std::min(attn_best, a);
    read_best = std::min(read_best, r);
  }
  state.counters["key_GBps"] = static_cast<double>(bytes) / attn_best / 1e9;
  state.counters["read_GBps"] = static_cast<double>(bytes) / read_best / 1e9;
  state.counters["vs_read"] = read_best / attn_best;
  state.counters["vs_read_mean"] = read_total / attn_total;
  state.counters["threads"] = thread_pool_size(m.pool);
  set_cpu_has_dotprod_override(-1);
}

BENCHMARK(BM_SingleQuery)->ArgsProduct({{1, 4}, {0, 1}})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
