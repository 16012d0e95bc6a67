// Latency of parallel_for. An empty dispatch with the workers still polling
// and after they fell asleep, beside the cost of starting and joining one
// std::thread measured in the same run ("vs_thread" = dispatch time / thread
// time). Then back-to-back dispatches timed one by one, median and 90th
// percentile, quiet and with one busy thread pinned to one of the pool's
// processors, as a phone's fast cores carry the application's own threads:
// an empty dispatch, and a small job of 64 pieces of 16 KB read, whose
// "vs_caller" is its median over the same job run on the calling thread
// alone in the same run.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bench/read_loop.h"
#include "runtime/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

void empty_task(void*, int32_t, int32_t) {}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Seconds to create and join one thread, averaged once per process.
double thread_start_seconds() {
  static const double seconds = [] {
    constexpr int kRounds = 300;
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) std::thread([] {}).join();
    return seconds_since(t0) / kRounds;
  }();
  return seconds;
}

void BM_ThreadCreateJoin(benchmark::State& state) {
  for (auto _ : state) std::thread([] {}).join();
}
BENCHMARK(BM_ThreadCreateJoin)->UseRealTime();

void BM_DispatchSpinning(benchmark::State& state) {
  double thread_seconds = thread_start_seconds();
  tarvex::ThreadPool pool;
  tarvex::thread_pool_create(pool, static_cast<int32_t>(state.range(0)));
  int32_t n = tarvex::thread_pool_size(pool);
  tarvex::parallel_for(pool, n, empty_task, nullptr);  // workers up and polling
  auto t0 = Clock::now();
  for (auto _ : state) tarvex::parallel_for(pool, n, empty_task, nullptr);
  double per = seconds_since(t0) / static_cast<double>(state.iterations());
  state.counters["threads"] = n;
  state.counters["vs_thread"] = per / thread_seconds;
}
BENCHMARK(BM_DispatchSpinning)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

void BM_DispatchAfterSleep(benchmark::State& state) {
  double thread_seconds = thread_start_seconds();
  tarvex::ThreadPool pool;
  tarvex::thread_pool_create(pool, static_cast<int32_t>(state.range(0)));
  int32_t n = tarvex::thread_pool_size(pool);
  double sum = 0;
  for (auto _ : state) {
    while (pool.sleepers.load() != n - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t0 = Clock::now();
    tarvex::parallel_for(pool, n, empty_task, nullptr);
    double s = seconds_since(t0);
    state.SetIterationTime(s);
    sum += s;
  }
  state.counters["threads"] = n;
  state.counters["vs_thread"] = sum / static_cast<double>(state.iterations()) / thread_seconds;
}
BENCHMARK(BM_DispatchAfterSleep)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(40);

// A thread that spins, pinned to `cpu` (unpinned when it is negative), for
// its lifetime.
class BusyThread {
 public:
  explicit BusyThread(int32_t cpu) : thread_([this, cpu] {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      (void)sched_setaffinity(0, sizeof(set), &set);
    }
    uint64_t spins = 0;
    while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spins);
  }) {}
  ~BusyThread() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }
  BusyThread(const BusyThread&) = delete;
  BusyThread& operator=(const BusyThread&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The last worker's processor: the busy thread takes one a worker is pinned to.
int32_t busy_cpu(const tarvex::ThreadPool& pool) {
  return pool.cpus.size() > 1 ? pool.cpus.back() : -1;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Times every dispatch of `body` (which runs one) and reports the median
// and the 90th percentile in microseconds; the busy thread runs when
// range(1) is 1.
template <class Body>
void timed_dispatches(benchmark::State& state, tarvex::ThreadPool& pool, Body body) {
  body();  // workers up and polling
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(state.max_iterations));
  {
    std::unique_ptr<BusyThread> busy;
    if (state.range(1) != 0) busy = std::make_unique<BusyThread>(busy_cpu(pool));
    for (auto _ : state) {
      auto t0 = Clock::now();
      body();
      double s = seconds_since(t0);
      state.SetIterationTime(s);
      samples.push_back(s);
    }
  }
  state.counters["threads"] = tarvex::thread_pool_size(pool);
  state.counters["busy"] = static_cast<double>(state.range(1));
  state.counters["median_us"] = percentile(samples, 0.5) * 1e6;
  state.counters["p90_us"] = percentile(samples, 0.9) * 1e6;
}

void BM_DispatchCost(benchmark::State& state) {
  tarvex::ThreadPool pool;
  tarvex::thread_pool_create(pool, static_cast<int32_t>(state.range(0)));
  const int32_t n = tarvex::thread_pool_size(pool);
  timed_dispatches(state, pool, [&] { tarvex::parallel_for(pool, n, empty_task, nullptr); });
  state.counters["vs_thread"] = state.counters["median_us"] * 1e-6 / thread_start_seconds();
}
BENCHMARK(BM_DispatchCost)
    ->ArgsProduct({{2, 4, 8}, {0, 1}})
    ->ArgNames({"threads", "busy"})
    ->UseManualTime()
    ->Iterations(4000);

void BM_SmallJob(benchmark::State& state) {
  constexpr int32_t kPieces = 64;
  constexpr uint64_t kBytes = uint64_t{kPieces} * 16 * 1024;
  std::vector<uint8_t> data(kBytes, 1);
  uint64_t sums[kPieces];
  const tarvex::bench::ReadSpan span{data.data(), kBytes};
  tarvex::bench::ReadClosure c{&span, 1, kPieces, sums};
  // The same job on the calling thread alone, as the baseline.
  std::vector<double> alone;
  for (int i = 0; i < 400; ++i) {
    auto t0 = Clock::now();
    tarvex::bench::read_task(&c, 0, kPieces);
    alone.push_back(seconds_since(t0));
  }
  benchmark::DoNotOptimize(sums);
  tarvex::ThreadPool pool;
  tarvex::thread_pool_create(pool, static_cast<int32_t>(state.range(0)));
  timed_dispatches(state, pool, [&] { tarvex::parallel_for(pool, kPieces, tarvex::bench::read_task, &c); });
  benchmark::DoNotOptimize(sums);
  state.counters["vs_caller"] = state.counters["median_us"] * 1e-6 / percentile(alone, 0.5);
}
BENCHMARK(BM_SmallJob)
    ->ArgsProduct({{2, 4, 8}, {0, 1}})
    ->ArgNames({"threads", "busy"})
    ->UseManualTime()
    ->Iterations(4000);

}  // namespace
