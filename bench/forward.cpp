// The forward pass on a seeded 4-bit model whose weights exceed the
// last-level cache.
// Decode: one-token steps per second, the weight bytes a step reads per
// second, and their ratio to a plain read loop over the model's weight bytes
// with the same threads, run alternately ("vs_read" between the best passes,
// "vs_read_mean" between the means); "outside_share" is the part of a step
// not spent in the matrix products, the products timed alone on the same
// activations. Prefill: tokens per second of 64-token calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unistd.h>
#include <vector>

#include "runtime/activation.h"
#include "runtime/forward.h"
#include "runtime/kv_cache.h"
#include "runtime/model.h"
#include "runtime/model_kernels.h"
#include "runtime/model_load.h"
#include "runtime/thread_pool.h"
#include "tools/zolt/layout.h"
#include "tools/zolt/vocab.h"

namespace {

using namespace tarvex;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDModel = 4096;
constexpr int32_t kContext = 1024;
constexpr int32_t kPrefix = 16;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Layers enough for 1.25 x the last-level cache (at least 64 MB, at most 2 GB).
uint32_t bench_layers() {
  long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
  if (llc <= 0) llc = sysconf(_SC_LEVEL2_CACHE_SIZE);
  const double target = std::clamp(1.25 * static_cast<double>(std::max(llc, 0L)), 64e6, 2e9);
  // q, gate and output are d x d, key and value d/4 x d, at 4.125 bits each.
  const double per_layer = 3.5 * kDModel * kDModel * 4.125 / 8.0;
  return static_cast<uint32_t>(std::clamp(target / per_layer + 1.0, 2.0, 60.0));
}

std::unique_ptr<Model> build_model() {
  zolt::Header h;
  h.vocab_rows = zolt::standard_vocab_count();
  h.d_model = kDModel;
  h.n_heads = 32;
  h.n_kv_heads = 8;
  h.head_dim = 128;
  h.v_head_dim = 128;
  h.n_layers = bench_layers();
  h.context_length = kContext;
  h.ffn_size = kDModel;
  h.n_streams = 4;
  h.conv_kernel = 3;
  zolt::LayoutOptions o;
  o.seed = 5;
  o.bits = 4;
  o.tokenizer_blob = zolt::standard_tokenizer_blob();
  std::unique_ptr<Model> m;
  {
    const std::vector<uint8_t> bytes = zolt::make_layout(h, o).build();
    m = load_model(bytes.data(), bytes.size(), 1);
  }
  if (m) {
    m->context_tokens = kContext;
    m->sink_count = 0;
    // A session maps its whole cache up front; growing it token by token
    // would time the copies.
    m->kv_capacity = std::min(kContext, m->max_window);
    if (!layout_kv_cache(*m)) m.reset();
  }
  return m;
}

// Built once for every benchmark (it takes a while); each gives the pool its
// own thread count.
Model* bench_model(int32_t threads) {
  static std::unique_ptr<Model> model = build_model();
  if (model) thread_pool_create(model->pool, threads);
  return model.get();
}

// Every weight byte one decode step reads through a matrix product.
std::vector<const TensorDesc*> step_matrices(const Model& m) {
  std::vector<const TensorDesc*> out;
  for (int32_t L : m.active_layers) {
    const LayerWeights& w = m.layers[static_cast<size_t>(L)];
    for (const TensorDesc* t : {w.wq, w.wk, w.wv, w.w_gate, w.wo}) out.push_back(t);
  }
  out.push_back(m.token_embedding);
  return out;
}

struct ReadClosure {
  const std::vector<const TensorDesc*>* tensors;
  int32_t parts;
  uint64_t* sums;
};

// Part p reads the p-th share of every tensor.
void read_task(void* closure, int32_t begin, int32_t end) {
  const auto& c = *static_cast<const ReadClosure*>(closure);
  for (int32_t p = begin; p < end; ++p) {
    uint64_t s = 0;
    for (const TensorDesc* t : *c.tensors) {
      const uint64_t words = t->size / 8;
      const uint64_t lo = words * static_cast<uint64_t>(p) / c.parts, hi = words * static_cast<uint64_t>(p + 1) / c.parts;
      const uint8_t* base = t->data;
      for (uint64_t i = lo; i < hi; ++i) {
        uint64_t w;
        __builtin_memcpy(&w, base + 8 * i, 8);
        s += w;
      }
    }
    c.sums[p] = s;
  }
}

double read_pass(Model& m, const std::vector<const TensorDesc*>& tensors) {
  constexpr int32_t kParts = 64;
  uint64_t sums[kParts];
  ReadClosure c{&tensors, kParts, sums};
  const auto t0 = Clock::now();
  parallel_for(m.pool, kParts, read_task, &c);
  const double s = seconds_since(t0);
  benchmark::DoNotOptimize(sums);
  return s;
}

// The matrix products of one decode step alone, on fixed activations.
double products_pass(Model& m, std::vector<float>& scratch) {
  const int32_t d = static_cast<int32_t>(m.config.d_model);
  const uint32_t attn = m.config.n_heads * m.config.v_head_dim;
  scratch.resize(std::max<size_t>(4 * static_cast<size_t>(d), m.config.vocab_rows) + attn);
  std::vector<float> x(static_cast<size_t>(std::max<uint32_t>(static_cast<uint32_t>(d), attn)), 0.5f);
  double total = 0.0;
  for (int32_t L : m.active_layers) {
    const LayerWeights& w = m.layers[static_cast<size_t>(L)];
    const int32_t groups = quantize_activation_vector(m, x.data(), d, 4);
    const TensorDesc* mats[4] = {w.wq, w.wk, w.wv, w.w_gate};
    float* outs[4] = {scratch.data(), scratch.data() + d, scratch.data() + 2 * d, scratch.data() + 3 * d};
    auto t0 = Clock::now();
    fused_decode_matvec(m, mats, outs, 4, groups);
    total += seconds_since(t0);
    const int32_t og = quantize_activation_vector(m, x.data(), static_cast<int32_t>(attn), 4);
    t0 = Clock::now();
    quantized_matvec(m, *w.wo, scratch.data(), og, d);
    total += seconds_since(t0);
  }
  const int32_t groups = quantize_activation_vector(m, x.data(), d, 4);
  const auto t0 = Clock::now();
  quantized_matvec(m, *m.token_embedding, scratch.data(), groups, static_cast<int32_t>(m.config.vocab_rows));
  total += seconds_since(t0);
  benchmark::DoNotOptimize(scratch.data());
  return total;
}

void prefill_prefix(Model& m) {
  m.cache_ids.clear();
  for (int32_t i = 0; i < kPrefix; ++i) m.cache_ids.push_back(20 + i);
  std::vector<float> logits;
  forward(m, 0, nullptr, -1, nullptr, logits);
}

void BM_ForwardDecode(benchmark::State& state) {
  Model* m = bench_model(static_cast<int32_t>(state.range(0)));
  if (!m) {
    state.SkipWithError("model did not load");
    return;
  }
  const std::vector<const TensorDesc*> tensors = step_matrices(*m);
  double step_bytes = 0.0;
  for (const TensorDesc* t : tensors) step_bytes += static_cast<double>(t->size);
  prefill_prefix(*m);
  std::vector<float> logits, scratch;
  double step_total = 0.0, read_total = 0.0, step_best = 1e30, read_best = 1e30, products_best = 1e30;
  int32_t id = 40;
  for (auto _ : state) {
    if (static_cast<int32_t>(m->cache_ids.size()) >= kContext) prefill_prefix(*m);
    const int32_t start = static_cast<int32_t>(m->cache_ids.size());
    m->cache_ids.push_back(id);
    id = 20 + (id * 7 + 3) % 200;
    const auto t0 = Clock::now();
    forward(*m, start, nullptr, -1, nullptr, logits);
    const double s = seconds_since(t0);
    benchmark::DoNotOptimize(logits.data());
    const double r = read_pass(*m, tensors);
    products_best = std::min(products_best, products_pass(*m, scratch));
    step_total += s;
    read_total += r;
    step_best = std::min(step_best, s);
    read_best = std::min(read_best, r);
  }
  state.counters["tokens_per_s"] = 1.0 / step_best;
  state.counters["weight_MB"] = step_bytes / 1e6;
  state.counters["weight_GBps"] = step_bytes / step_best / 1e9;
  state.counters["read_GBps"] = step_bytes / read_best / 1e9;
  state.counters["vs_read"] = read_best / step_best;
  state.counters["vs_read_mean"] = read_total / step_total;
  state.counters["outside_share"] = std::max(0.0, 1.0 - products_best / step_best);
  state.counters["threads"] = thread_pool_size(m->pool);
}

void BM_ForwardPrefill(benchmark::State& state) {
  Model* m = bench_model(static_cast<int32_t>(state.range(0)));
  if (!m) {
    state.SkipWithError("model did not load");
    return;
  }
  constexpr int32_t kTokens = 64;
  m->cache_ids.clear();
  for (int32_t i = 0; i < kTokens; ++i) m->cache_ids.push_back(20 + (i * 13) % 200);
  std::vector<float> logits;
  for (auto _ : state) {
    forward(*m, 0, nullptr, -1, nullptr, logits);
    benchmark::DoNotOptimize(logits.data());
  }
  state.counters["tokens_per_s"] =
      benchmark::Counter(static_cast<double>(kTokens) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["threads"] = thread_pool_size(m->pool);
}

void thread_args(benchmark::internal::Benchmark* b) {
  const int32_t all = default_thread_count();
  b->Arg(1);
  if (all > 1) b->Arg(all);
}

}  // namespace

BENCHMARK(BM_ForwardDecode)->Apply(thread_args)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ForwardPrefill)->Apply(thread_args)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
