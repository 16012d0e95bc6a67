// Latency of an empty parallel_for, with the workers still polling and after
// they fell asleep, beside the cost of starting and joining one std::thread
// measured in the same run ("vs_thread" = dispatch time / thread time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "runtime/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

void empty_task(void*, int32_t, int32_t) {}

// Seconds to create and join one thread, averaged once per process.
double thread_start_seconds() {
  static const double seconds = [] {
    constexpr int kRounds = 300;
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) std::thread([] {}).join();
    return std::chrono::duration<double>(Clock::now() - t0).count() / kRounds;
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
  double per = std::chrono::duration<double>(Clock::now() - t0).count() /
               static_cast<double>(state.iterations());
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
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    sum += s;
  }
  state.counters["threads"] = n;
  state.counters["vs_thread"] = sum / static_cast<double>(state.iterations()) / thread_seconds;
}
BENCHMARK(BM_DispatchAfterSleep)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(40);

}  // namespace
