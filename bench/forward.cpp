// The forward pass on the 2048-wide shape with a real vocabulary's 131,072
// ids, in 4-bit, 2-bit and ternary, in a session begun as a turn begins one:
// a 128-token static prefix (the sinks) without logits, then 172 turn tokens.
//
// BM_ForwardDecode (bits, threads, busy): one-token steps at positions
// 300 .. 363, fed as the turn driver feeds them, so attention reads every
// cached key; the conversation is rewound to 300 before each run and when
// the positions are used up. The time column is the mean step. Per step:
// - step_ms, step_p90_ms: median and 90th percentile;
// - weight_MB: every weight byte the step reads: the big matrices and, as
//   small_MB, the rest (norms, convolution taps, stream and feed-forward
//   weights, memory rows);
// - vs_read: a plain read loop over those same bytes with the same threads,
//   run after every step, over the step (medians);
// - products, attention, ffn, rest: shares of the step's time (ffn is the
//   stream block, nearly all of it the feed-forward transform);
// - vs_1_thread: the 1-thread median of the same width and mode over this
//   one; vs_4_threads (8 threads) likewise; vs_quiet (busy runs): the quiet
//   median at the same threads over this one.
// busy = 1 keeps one spinning thread pinned to the last processor chosen for
// the pool. The kernels run in the form the processor probe chose.
//
// BM_ForwardPrefill (threads, busy): the same 300-token prefill on the 4-bit
// shape; tokens_per_s, and tokens_per_read: tokens per the read loop's time
// over one step's weight bytes.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/read_loop.h"
#include "bench/wide_model.h"
#include "runtime/conversation.h"
#include "runtime/forward.h"
#include "runtime/model.h"
#include "runtime/model_load.h"
#include "runtime/thread_pool.h"
#include "tools/zolt/layout.h"
#include "tools/zolt/vocab.h"

namespace {

using namespace tarvex;
using bench::ReadSpan;
using Clock = std::chrono::steady_clock;

constexpr int32_t kSinks = 128;
constexpr int32_t kFirst = 300;  // positions fed before the first step
constexpr int32_t kSpan = 64;    // steps per run

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int32_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int32_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

// The most threads a run uses; also the setup's.
int32_t max_threads() { return std::min(processors(), 8); }

// One checkpoint at a time: the wide ones take a while to write, so each is
// built when a benchmark first needs it, and kept while the next needs the same.
struct WideModel {
  int32_t bits = -1;
  std::unique_ptr<Model> model;
  bool at_first = false;  // the session holds kFirst positions and `carry` is theirs
  CarryState carry;
};

WideModel& wide(int32_t bits) {
  static WideModel w;
  if (w.bits == bits) return w;
  w = WideModel{};
  w.bits = bits;
  const auto t0 = Clock::now();
  w.model = bench::load_wide_model(bits, 39, max_threads());
  std::fprintf(stderr, "wide checkpoint, bits %d: %.1f s to build and load\n", bits, seconds_since(t0));
  return w;
}

// The session a turn leaves before decoding: the prefix prefilled as the
// sinks, the turn's tokens after it. Seconds, or -1 when a step failed.
double prefill_turn(WideModel& w) {
  Model& m = *w.model;
  w.at_first = false;
  const auto t0 = Clock::now();
  if (!bench::begin_wide_session(m, kSinks, kFirst)) return -1.0;
  const double s = seconds_since(t0);
  w.carry = capture_carry_state(m);
  w.at_first = true;
  return s;
}

// Back to the state right after the prefill, as a look-ahead's rewind does.
void rewind(WideModel& w) {
  restore_carry_state(*w.model, w.carry);
  w.model->cache_ids.resize(kFirst);
}

// The model at kFirst positions, or null.
WideModel* decode_start(int32_t bits) {
  WideModel& w = wide(bits);
  if (!w.model) return nullptr;
  if (!w.at_first) {
    thread_pool_create(w.model->pool, max_threads());
    if (prefill_turn(w) < 0.0) return nullptr;
  }
  rewind(w);
  return &w;
}

// Every weight byte a decode step reads, as spans for the read loop.
struct StepWeights {
  std::vector<ReadSpan> spans;
  uint64_t matrix_bytes = 0;  // the big matrices: projections and the tied embedding
  uint64_t small_bytes = 0;
};

StepWeights step_weights(const Model& m) {
  const ModelConfig& c = m.config;
  StepWeights w;
  const auto add = [&](const void* p, uint64_t bytes, bool matrix = false) {
    if (p == nullptr || bytes == 0) return;
    w.spans.push_back({static_cast<const uint8_t*>(p), bytes});
    (matrix ? w.matrix_bytes : w.small_bytes) += bytes;
  };
  const auto tensor = [&](const TensorDesc* t, bool matrix = false) {
    if (t != nullptr) add(t->data, t->size, matrix);
  };
  const auto floats = [&](const float* p, uint64_t count) { add(p, 4 * count); };
  const uint64_t d = c.d_model, n = c.n_streams, F = c.ffn_size;
  const uint64_t u = m.ffn_factor_rows, t = m.ffn_factor_cols;
  const uint64_t qkv = uint64_t{c.n_heads} * c.head_dim + uint64_t{c.n_kv_heads} * (c.head_dim + c.v_head_dim);
  for (int32_t L : m.active_layers) {
    const LayerWeights& W = m.layers[static_cast<size_t>(L)];
    for (const TensorDesc* x : {W.wq, W.wk, W.wv, W.w_gate, W.wo}) tensor(x, true);
    for (const TensorDesc* x : {W.attn_norm, W.q_norm, W.k_norm, W.out_norm, W.ffn_norm}) tensor(x);
    floats(W.conv_taps, uint64_t{c.conv_kernel} * qkv);
    for (const uint8_t* x : {W.mix_alpha, W.gate_scale, W.mixing_scale}) add(x, 2);
    add(W.mix_bias, 2 * n);
    add(W.gate_bias, 2 * n);
    add(W.mixing_bias, 2 * n * n);
    add(W.mix_codes, n * n * d);
    add(W.gate_codes, n * n * d);
    add(W.mixing_codes, n * n * n * d);
    floats(W.mix_row_scales, n);
    floats(W.gate_row_scales, n);
    floats(W.mixing_row_scales, n * n);
    // The input and output scales are read for the first d values only.
    floats(W.ffn_in_scale, d);
    floats(W.ffn_mid_weight, F);
    floats(W.ffn_mid_bias, F);
    floats(W.ffn_gather_weight, F);
    floats(W.ffn_out_weight, d);
    for (size_t k = 0; k < W.ffn_factors.size(); ++k) floats(W.ffn_factors[k], k % 2 == 0 ? u * u : t * t);
    floats(W.mod_proj, 8 * d);
    floats(W.mod_tables, 8 * F);
  }
  // Shared by the layers: counted once.
  add(m.ffn_index_a.data(), 4 * m.ffn_index_a.size());
  add(m.ffn_index_b.data(), 4 * m.ffn_index_b.size());
  for (uint32_t j = 0; j < std::min<uint32_t>(c.memory_slots, 16) && j < m.memory_weights.size(); ++j) {
    if (!std::binary_search(m.active_layers.begin(), m.active_layers.end(), static_cast<int32_t>(c.memory_layers[j]))) {
      continue;
    }
    const NgramMemoryWeights& M = m.memory_weights[j];
    tensor(M.proj_a, true);
    tensor(M.proj_b, true);
    // One table row per hash head; which rows depends on the tokens.
    if (M.table != nullptr && M.table->dims[0] != 0) add(M.table->data, M.table->size / M.table->dims[0] * c.memory_heads);
    floats(M.tap_weights.data(), M.tap_weights.size());
  }
  // The logits read the first V rows of the tied embedding: their codes,
  // then their scales, which follow the codes of all rows.
  const TensorDesc& e = *m.token_embedding;
  const uint64_t rows = e.dims[0], groups = (uint64_t{e.dims[1]} + 127) / 128;
  const uint64_t V = std::min<uint64_t>(c.output_vocab != 0 ? c.output_vocab : c.vocab_rows, rows);
  const uint64_t code_bytes = e.size - 2 * rows * groups;
  add(e.data, code_bytes / rows * V, true);
  add(e.data + code_bytes, 2 * groups * V, true);
  tensor(m.final_norm);
  return w;
}

// One thread spinning on a processor until it is destroyed.
class BusyThread {
 public:
  explicit BusyThread(int32_t cpu) : thread_([this, cpu] { run(cpu); }) {}
  ~BusyThread() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }

 private:
  void run(int32_t cpu) {
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    uint64_t x = 1;
    while (!stop_.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 4096; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
      benchmark::DoNotOptimize(x);
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The processor the busy thread takes: the last one chosen for the pool.
int32_t busy_cpu(const ThreadPool& pool) { return pool.cpus.empty() ? -1 : pool.cpus.back(); }

// The value below which a share q of the samples lies (q = 0.5: the median).
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Step medians of this run by (bits, busy, threads), for the in-run ratios.
std::map<std::tuple<int32_t, bool, int32_t>, double>& step_medians() {
  static std::map<std::tuple<int32_t, bool, int32_t>, double> medians;
  return medians;
}

// One step as the turn driver feeds a chosen token: full logits.
bool decode_step(Model& m, std::vector<float>& logits) {
  const int32_t position = static_cast<int32_t>(m.cache_ids.size());
  m.cache_ids.push_back(bench::wide_token_at(position));
  const bool ok = forward(m, position, nullptr, -1, nullptr, logits);
  benchmark::DoNotOptimize(logits.data());
  return ok;
}

void BM_ForwardDecode(benchmark::State& state) {
  const int32_t bits = static_cast<int32_t>(state.range(0));
  const int32_t threads = static_cast<int32_t>(state.range(1));
  const bool busy = state.range(2) != 0;
  WideModel* w = decode_start(bits);
  if (w == nullptr) {
    state.SkipWithError("the wide model did not load or prefill");
    return;
  }
  Model& m = *w->model;
  thread_pool_create(m.pool, threads);
  const StepWeights weights = step_weights(m);
  std::optional<BusyThread> load;
  if (busy) load.emplace(busy_cpu(m.pool));
  std::vector<float> logits;
  // One step to wake the workers, then the run's positions from the start.
  bool ok = decode_step(m, logits);
  rewind(*w);
  std::vector<double> steps, reads;
  ForwardPhaseTimes phases;
  set_forward_phase_times(&phases);
  for (auto _ : state) {
    if (!ok) break;
    if (m.cache_ids.size() >= static_cast<size_t>(kFirst + kSpan)) rewind(*w);
    const auto t0 = Clock::now();
    ok = decode_step(m, logits);
    const double s = seconds_since(t0);
    state.SetIterationTime(s);
    steps.push_back(s);
    reads.push_back(bench::read_pass(m.pool, weights.spans));
  }
  set_forward_phase_times(nullptr);
  load.reset();
  if (!ok) {
    state.SkipWithError("a decode step failed");
    return;
  }
  double total = 0.0;
  for (double s : steps) total += s;
  const double step = quantile(steps, 0.5);
  const double bytes = static_cast<double>(weights.matrix_bytes + weights.small_bytes);
  state.counters["threads"] = thread_pool_size(m.pool);
  state.counters["step_ms"] = step * 1e3;
  state.counters["step_p90_ms"] = quantile(steps, 0.9) * 1e3;
  state.counters["weight_MB"] = bytes / 1e6;
  state.counters["small_MB"] = static_cast<double>(weights.small_bytes) / 1e6;
  state.counters["vs_read"] = quantile(reads, 0.5) / step;
  state.counters["products"] = phases.products / total;
  state.counters["attention"] = phases.attention / total;
  state.counters["ffn"] = phases.stream_block / total;
  state.counters["rest"] = std::max(0.0, 1.0 - (phases.products + phases.attention + phases.stream_block) / total);
  auto& medians = step_medians();
  medians[{bits, busy, threads}] = step;
  const auto ratio = [&](const char* name, bool mode, int32_t count) {
    if (const auto it = medians.find({bits, mode, count}); it != medians.end()) state.counters[name] = it->second / step;
  };
  ratio("vs_1_thread", busy, 1);
  if (threads == 8) ratio("vs_4_threads", busy, 4);
  if (busy) ratio("vs_quiet", false, threads);
}

void BM_ForwardPrefill(benchmark::State& state) {
  const int32_t threads = static_cast<int32_t>(state.range(0));
  const bool busy = state.range(1) != 0;
  WideModel& w = wide(4);
  if (!w.model) {
    state.SkipWithError("the wide model did not load");
    return;
  }
  Model& m = *w.model;
  thread_pool_create(m.pool, threads);
  const StepWeights weights = step_weights(m);
  std::optional<BusyThread> load;
  if (busy) load.emplace(busy_cpu(m.pool));
  std::vector<double> times, reads;
  for (auto _ : state) {
    const double s = prefill_turn(w);
    if (s < 0.0) break;
    state.SetIterationTime(s);
    times.push_back(s);
    reads.push_back(bench::read_pass(m.pool, weights.spans));
  }
  load.reset();
  if (!w.at_first) {
    state.SkipWithError("the prefill failed");
    return;
  }
  double total = 0.0;
  for (double s : times) total += s;
  const double per_token = total / static_cast<double>(times.size()) / kFirst;
  state.counters["threads"] = thread_pool_size(m.pool);
  state.counters["tokens_per_s"] = 1.0 / per_token;
  state.counters["tokens_per_read"] = quantile(reads, 0.5) / per_token;
}

// 1, 2, 4 and 8 as far as the process has processors.
std::vector<int32_t> thread_counts() {
  std::vector<int32_t> counts;
  for (int32_t t : {1, 2, 4, 8}) {
    if (t <= max_threads()) counts.push_back(t);
  }
  return counts;
}

// Quiet runs before busy ones, fewer threads first: the ratios need them.
void decode_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bits", "threads", "busy"});
  for (int32_t bits : {4, 2, 5}) {
    for (int32_t busy : {0, 1}) {
      for (int32_t threads : thread_counts()) b->Args({bits, threads, busy});
    }
  }
}

void prefill_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "busy"});
  for (int32_t busy : {0, 1}) {
    for (int32_t threads : thread_counts()) b->Args({threads, busy});
  }
}

}  // namespace

// The prefill first: it leaves the 4-bit session where decoding starts.
BENCHMARK(BM_ForwardPrefill)->Apply(prefill_args)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_ForwardDecode)->Apply(decode_args)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kSpan);
