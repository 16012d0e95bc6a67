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

uint64_t claim_tag(uint64_t generation) { return generation << kClaimTagShift; }

// Counted in before the hook is read again, so that `set_worker_hook` can
// wait until nobody uses the hook it replaced.
void call_worker_hook(ThreadPool& pool, int32_t worker, uint64_t generation) {
  pool.hook_users.fetch_add(1, std::memory_order_seq_cst);
  if (const WorkerHook* hook = pool.worker_hook.load(std::memory_order_seq_cst)) {
    hook->fn(hook->context, worker, generation);
  }
  pool.hook_users.fetch_sub(1, std::memory_order_seq_cst);
}

// Takes one unclaimed piece of `part` in job `generation`, from the front
// (the owner) or from the back (another participant): false once the part
// is empty or the job is no longer the current one. The job fields may be
// read after a successful claim: the job cannot end before the piece has.
bool take_piece(ThreadPool& pool, uint64_t generation, int32_t part, bool front, int32_t self, int32_t& piece) {
  std::atomic<uint64_t>& slot = pool.claims[static_cast<size_t>(part)].word;
  const uint64_t tag = claim_tag(generation);
  uint64_t word = slot.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t first = (word >> kClaimFrontShift) & kClaimEndMask;
    const uint64_t end = word & kClaimEndMask;
    if ((word & ~((uint64_t{1} << kClaimTagShift) - 1)) != tag || first >= end) return false;
    if (self > 0 && pool.worker_hook.load(std::memory_order_relaxed) != nullptr) {
      call_worker_hook(pool, self, generation);
    }
    const uint64_t next = front ? word + (uint64_t{1} << kClaimFrontShift) : word - 1;
    if (slot.compare_exchange_weak(word, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      piece = part * pool.part_pieces + static_cast<int32_t>(front ? first : end - 1);
      return true;
    }
  }
}

// Participant `self`'s next piece: its own part first, then the others'.
bool claim_piece(ThreadPool& pool, uint64_t generation, int32_t self, int32_t& piece) {
  if (take_piece(pool, generation, self, true, self, piece)) return true;
  for (int32_t d = 1; d < pool.n_threads; ++d) {
    int32_t part = self + d;
    if (part >= pool.n_threads) part -= pool.n_threads;
    if (take_piece(pool, generation, part, false, self, piece)) return true;
  }
  return false;
}

void run_piece(const ThreadPool& pool, int32_t piece) {
  const int64_t total = pool.total;
  const int64_t pieces = pool.n_pieces;
  auto begin = static_cast<int32_t>(total * piece / pieces);
  auto end = static_cast<int32_t>(total * (piece + 1) / pieces);
  pool.task_fn(pool.task_context, begin, end);
}

// Spins until the workers have finished `count` pieces of the job.
void wait_for_pieces(ThreadPool& pool, int32_t count) {
  uint32_t poll = 0;
  while (pool.finished.load(std::memory_order_acquire) != count) {
    // In a crowded pool the holder of a piece may be waiting for this very
    // processor; elsewhere it runs on a processor of its own.
    if (pool.crowded) {
      std::this_thread::yield();
    } else {
      spin_pause(++poll);
    }
  }
}

void reset_job_state(ThreadPool& pool) {
  pool.task_context = nullptr;
  pool.task_fn = nullptr;
  pool.total = 0;
  pool.n_pieces = 1;
  pool.part_pieces = 1;
  pool.finished.store(0, std::memory_order_relaxed);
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
  const int32_t spin_polls = pool.crowded ? kCrowdedSpinPolls : kSpinPolls;
  for (;;) {
    if (pool.generation.load(std::memory_order_acquire) == seen) {
      bool fresh = false;
      for (int32_t poll = 1; poll <= spin_polls; ++poll) {
        if (pool.stop.load(std::memory_order_acquire)) return;
        if (poll == spin_polls) break;
        if (pool.crowded) {
          std::this_thread::yield();
        } else {
          spin_pause(static_cast<uint32_t>(poll));
        }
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
    // A worker that comes late takes the newest job; older ones finished
    // without it.
    seen = pool.generation.load(std::memory_order_acquire);
    int32_t piece = 0;
    while (claim_piece(pool, seen, index, piece)) {
      {
        DepthRaise depth;
        try {
          run_piece(pool, piece);
        } catch (...) {
          // Never let it end the thread; the dispatcher rethrows the first.
          if (!pool.worker_failed.exchange(true, std::memory_order_acq_rel)) {
            pool.worker_error = std::current_exception();
          }
        }
      }
      pool.finished.fetch_add(1, std::memory_order_acq_rel);
    }
  }
}

bool thread_pool_create(ThreadPool& pool, int32_t requested) {
  thread_pool_shutdown(pool);
  reset_job_state(pool);
  int32_t wanted = std::max(requested, int32_t{1});
  pool.claims = std::make_unique<ClaimSlot[]>(static_cast<size_t>(wanted));

  pool.cpus.clear();
  pool.crowded = false;
  CpuSet allowed;
  if (allowed_cpus(allowed)) {
    pool.cpus = choose_cpus(wanted, allowed, sched_getcpu(), sysfs_cpu_reader());
    pool.crowded = static_cast<size_t>(wanted) > allowed.count();
  }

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
  pool.claims.reset();
  pool.worker_hook.store(nullptr, std::memory_order_relaxed);
  pool.n_threads = 1;
}

int32_t pieces_per_part(int32_t n, int32_t n_threads) {
  const int32_t parts = std::clamp(n, 1, std::max(n_threads, 1));
  return std::clamp(n / parts, 1, kPiecesPerPart);
}

int32_t piece_count(int32_t n, int32_t n_threads) {
  return std::clamp(n, 1, std::max(n_threads, 1)) * pieces_per_part(n, n_threads);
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
  const int32_t parts = std::min(n, pool.n_threads);
  pool.part_pieces = pieces_per_part(n, pool.n_threads);
  pool.n_pieces = parts * pool.part_pieces;
  pool.finished.store(0, std::memory_order_relaxed);
  const uint64_t gen = pool.generation.load(std::memory_order_relaxed) + 1;
  const uint64_t tag = claim_tag(gen);
  const auto part_end = static_cast<uint64_t>(pool.part_pieces);
  // Piece 0 is the caller's; participants past the parts own nothing.
  pool.claims[0].word.store(tag | (uint64_t{1} << kClaimFrontShift) | part_end, std::memory_order_relaxed);
  for (int32_t i = 1; i < pool.n_threads; ++i) {
    pool.claims[static_cast<size_t>(i)].word.store(tag | (i < parts ? part_end : 0), std::memory_order_relaxed);
  }
  pool.generation.store(gen, std::memory_order_seq_cst);
  if (pool.sleepers.load(std::memory_order_seq_cst) >= 1) {
    { std::lock_guard<std::mutex> lock(pool.mutex); }
    pool.wake.notify_all();
  }

  // Every piece runs even when one raises, so that none is left claimed
  // and unfinished; the caller's own first exception wins.
  std::exception_ptr own_error;
  int32_t own_pieces = 0;
  {
    DepthRaise inner;
    int32_t piece = 0;
    for (;;) {
      try {
        run_piece(pool, piece);
      } catch (...) {
        if (!own_error) own_error = std::current_exception();
      }
      if (!claim_piece(pool, gen, 0, piece)) break;
      ++own_pieces;
    }
  }
  wait_for_pieces(pool, pool.n_pieces - 1 - own_pieces);
  std::exception_ptr error = own_error;
  if (pool.worker_failed.load(std::memory_order_relaxed)) {
    if (!error) error = pool.worker_error;
    pool.worker_error = nullptr;
    pool.worker_failed.store(false, std::memory_order_relaxed);
  }
  if (error) std::rethrow_exception(error);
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

void set_worker_hook(ThreadPool& pool, const WorkerHook* hook) {
  pool.worker_hook.store(hook, std::memory_order_seq_cst);
  while (pool.hook_users.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

}  // namespace tarvex
