#include "runtime/thread_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <system_error>

#include "runtime/cpu_topology.h"

namespace tarvex {

thread_local constinit int32_t parallel_depth = 0;

namespace {

std::atomic<int32_t> g_thread_count_override{0};
std::atomic<int32_t> g_worker_start_limit{-1};

struct DepthRaise {
  DepthRaise() { ++parallel_depth; }
  ~DepthRaise() { --parallel_depth; }
  DepthRaise(const DepthRaise&) = delete;
  DepthRaise& operator=(const DepthRaise&) = delete;
};

// Spins until every worker has published `gen`.
void wait_for_workers(ThreadPool& pool, uint64_t gen) {
  for (int32_t i = 1; i < pool.n_threads; ++i) {
    uint32_t poll = 0;
    while (pool.done_slots[i].value.load(std::memory_order_acquire) != gen) spin_pause(++poll);
  }
}

void reset_job_state(ThreadPool& pool) {
  pool.task_context = nullptr;
  pool.task_fn = nullptr;
  pool.total = 0;
  pool.n_parts = 1;
  pool.generation.store(0, std::memory_order_relaxed);
  pool.sleepers.store(0, std::memory_order_relaxed);
  pool.stop.store(false, std::memory_order_relaxed);
  pool.worker_failed.store(false, std::memory_order_relaxed);
  pool.worker_error = nullptr;
}

}  // namespace

ThreadPool::~ThreadPool() { thread_pool_shutdown(*this); }

void worker_thread_main(ThreadPool& pool, int32_t index, int32_t cpu) {
  if (cpu >= 0 && cpu < kCpuSetSize) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // An unpinned worker still works; the result does not matter.
    (void)sched_setaffinity(0, sizeof(set), &set);
  }
  worker_loop(pool, index);
}

void worker_loop(ThreadPool& pool, int32_t index) {
  uint64_t seen = 0;
  for (;;) {
    if (pool.generation.load(std::memory_order_acquire) == seen) {
      bool fresh = false;
      for (int32_t poll = 1; poll <= kSpinPolls; ++poll) {
        if (pool.stop.load(std::memory_order_acquire)) return;
        if (poll == kSpinPolls) break;
        spin_pause(static_cast<uint32_t>(poll));
        if (pool.generation.load(std::memory_order_acquire) != seen) {
          fresh = true;
          break;
        }
      }
      if (!fresh) {
        // Counted as a sleeper before the generation is tested again under
        // the mutex: a dispatcher either sees the count or we see its job.
        pool.sleepers.fetch_add(1, std::memory_order_seq_cst);
        {
          std::unique_lock<std::mutex> lock(pool.mutex);
          while (pool.generation.load(std::memory_order_seq_cst) == seen &&
                 !pool.stop.load(std::memory_order_acquire)) {
            pool.wake.wait(lock);
          }
        }
        pool.sleepers.fetch_sub(1, std::memory_order_seq_cst);
      }
    }
    if (pool.stop.load(std::memory_order_acquire)) return;
    seen = pool.generation.load(std::memory_order_acquire);
    if (index < pool.n_parts) {
      int64_t total = pool.total;
      int64_t parts = pool.n_parts;
      auto begin = static_cast<int32_t>(total * index / parts);
      auto end = static_cast<int32_t>(total * (index + 1) / parts);
      DepthRaise depth;
      try {
        pool.task_fn(pool.task_context, begin, end);
      } catch (...) {
        // Never let it end the thread; the dispatcher rethrows the first.
        if (!pool.worker_failed.exchange(true, std::memory_order_acq_rel)) {
          pool.worker_error = std::current_exception();
        }
      }
    }
    pool.done_slots[index].value.store(seen, std::memory_order_release);
  }
}

bool thread_pool_create(ThreadPool& pool, int32_t requested) {
  thread_pool_shutdown(pool);
  reset_job_state(pool);
  int32_t wanted = std::max(requested, int32_t{1});
  pool.done_slots = std::make_unique<DoneSlot[]>(static_cast<size_t>(wanted));

  pool.cpus.clear();
  CpuSet allowed;
  if (allowed_cpus(allowed)) pool.cpus = choose_cpus(wanted, allowed, sched_getcpu(), sysfs_cpu_reader());

  // Until the workers run, the pool is the caller alone.
  pool.n_threads = 1;
  pool.workers.reserve(static_cast<size_t>(wanted - 1));
  for (int32_t j = 1; j < wanted; ++j) {
    int32_t cpu = j < static_cast<int32_t>(pool.cpus.size()) ? pool.cpus[j] : -1;
    try {
      int32_t limit = g_worker_start_limit.load(std::memory_order_relaxed);
      if (limit >= 0 && static_cast<int32_t>(pool.workers.size()) >= limit) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      pool.workers.emplace_back(worker_thread_main, std::ref(pool), j, cpu);
    } catch (...) {
      // Work with the threads that started; later ones would leave a gap.
      break;
    }
  }
  pool.n_threads = 1 + static_cast<int32_t>(pool.workers.size());
  if (static_cast<int32_t>(pool.cpus.size()) > pool.n_threads) pool.cpus.resize(pool.n_threads);
  return pool.n_threads == wanted;
}

void thread_pool_shutdown(ThreadPool& pool) {
  if (!pool.workers.empty()) {
    pool.stop.store(true, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      pool.generation.fetch_add(1, std::memory_order_seq_cst);
    }
    pool.wake.notify_all();
    for (std::thread& t : pool.workers) t.join();
  }
  std::vector<std::thread>().swap(pool.workers);
  std::vector<int32_t>().swap(pool.cpus);
  pool.done_slots.reset();
  pool.n_threads = 1;
}

void parallel_for(ThreadPool& pool, int32_t n, TaskFn task, void* closure) {
  if (n < 2 || pool.n_threads < 2 || parallel_depth >= 1) {
    if (n > 0) task(closure, 0, n);
    return;
  }
  DepthRaise outer;
  pool.task_context = closure;
  pool.task_fn = task;
  pool.total = n;
  pool.n_parts = std::min(n, pool.n_threads);
  uint64_t gen = pool.generation.load(std::memory_order_relaxed) + 1;
  pool.generation.store(gen, std::memory_order_seq_cst);
  if (pool.sleepers.load(std::memory_order_seq_cst) >= 1) {
    { std::lock_guard<std::mutex> lock(pool.mutex); }
    pool.wake.notify_all();
  }

  try {
    DepthRaise inner;
    task(closure, 0, n / pool.n_parts);
  } catch (...) {
    // The workers still run on the caller's closure: wait for them before
    // the exception leaves its frame. The caller's own exception wins.
    wait_for_workers(pool, gen);
    pool.worker_error = nullptr;
    pool.worker_failed.store(false, std::memory_order_relaxed);
    throw;
  }
  wait_for_workers(pool, gen);
  if (pool.worker_failed.load(std::memory_order_relaxed)) {
    std::exception_ptr error = pool.worker_error;
    pool.worker_error = nullptr;
    pool.worker_failed.store(false, std::memory_order_relaxed);
    std::rethrow_exception(error);
  }
}

int32_t thread_pool_size(const ThreadPool& pool) { return pool.n_threads; }

int32_t default_thread_count() {
  int32_t forced = g_thread_count_override.load(std::memory_order_relaxed);
  if (forced > 0) return forced;
  CpuSet allowed;
  if (allowed_cpus(allowed)) return allowed_thread_count(allowed, sysfs_cpu_reader());
  // The allowed set cannot be read: the online processors stand in for it.
  int32_t fast_count = 0;
  int32_t cpu_count = 0;
  uint64_t mask = probe_big_cores(fast_count, cpu_count);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return thread_count_rule(mask, fast_count, cpu_count, online > 0 ? online : 0);
}

void set_thread_count_override(int32_t n) {
  g_thread_count_override.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

void set_worker_start_limit(int32_t n) {
  g_worker_start_limit.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

}  // namespace tarvex
