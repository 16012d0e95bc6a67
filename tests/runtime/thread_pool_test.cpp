/*
 * Tests ThreadPool and parallel_for, and the CPU-topology code that chooses thread counts and pins
 * workers. The pool tests cover how a count is cut into pieces, which thread runs each piece and
 * at what parallel_depth, nested and inline calls, back-to-back dispatches and the generation
 * counter, sleeping workers, and a worker stalled in the claim hook. They also cover processor
 * pinning, shutdown and recreate, workers that fail to start, and exceptions. The topology tests
 * run the count rule, the fast-core probe, processor choice and file parsing through a
 * table-backed CpuInfoReader or a temporary directory tree. set_worker_hook,
 * set_worker_start_limit and set_allowed_cpus_override are seams that each test resets before it
 * ends.
 */
#include "runtime/thread_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/cpu_topology.h"
#include "tests/support/temp_folder.h"

namespace tarvex {
namespace {

using std::chrono::milliseconds;

// Waits (bounded) until every worker of `pool` is on the sleep path.
bool wait_all_asleep(ThreadPool& pool) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // n_threads counts the caller, so all n_threads - 1 workers are asleep once sleepers reaches
  // that number.
  while (pool.sleepers.load() != pool.n_threads - 1) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Waits (bounded, yielding: the test may run on one processor) until `done`.
template <class Pred>
bool wait_until(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Yields instead of sleeping, so on one processor the threads being waited for get to run at
  // once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

struct StartLimit {
  // The limit holds for the scope; the destructor restores it with -1.
  explicit StartLimit(int32_t n) { set_worker_start_limit(n); }
  ~StartLimit() { set_worker_start_limit(-1); }
};

// Which piece covered which index, on which thread and at which depth.
struct PartLog {
  // The per-begin vectors have n + 1 entries so the final check can read index n, which also works
  // when n is 0.
  explicit PartLog(int32_t n)
      : end_of(static_cast<size_t>(n) + 1, -1), thread_of(static_cast<size_t>(n) + 1),
        hits(static_cast<size_t>(n), 0), depth_of(static_cast<size_t>(n) + 1, -1) {}
  // -1 means no piece began at that index.
  std::vector<int32_t> end_of;  // by begin
  std::vector<std::thread::id> thread_of;
  std::vector<int32_t> hits;
  std::vector<int32_t> depth_of;
};

// Records, under the piece's begin, its end, its thread and the depth that thread sees, and counts
// each index it covers.
void log_part(void* closure, int32_t begin, int32_t end) {
  auto& log = *static_cast<PartLog*>(closure);
  log.end_of[begin] = end;
  log.thread_of[begin] = std::this_thread::get_id();
  log.depth_of[begin] = parallel_depth;
  for (int32_t i = begin; i < end; ++i) ++log.hits[i];
}

TEST(ThreadPoolParts, PieceCounts) {
  struct Case {
    int32_t n, threads, pieces;
  };
  // Each case is {items, threads, expected pieces}. For example, 10 items on 4 threads give 8
  // pieces, 3 items on 8 threads give 3, counts of zero or below give 1, and thread counts of 0 or
  // 1 both give 4 for 7 items. The last two cases use extreme values, so the count must not
  // overflow int32.
  const Case cases[] = {
      {3, 8, 3},  {10, 4, 8},  {7, 3, 6}, {9, 2, 8}, {64, 8, 32}, {100, 5, 20},
      {2, 2, 2},  {-4, 4, 1},  {0, 4, 1}, {7, 1, 4}, {7, 0, 4},   {std::numeric_limits<int32_t>::max(), 3, 12},
      {1 << 30, std::numeric_limits<int32_t>::max(), 1 << 30},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(piece_count(c.n, c.threads), c.pieces) << c.n << " items, " << c.threads << " threads";
  }
}

TEST(ThreadPoolParts, RangesPerCountAndThreads) {
  struct Case {
    int32_t n;
    int32_t threads;
  };
  const Case cases[] = {{0, 4}, {-3, 4}, {1, 4}, {2, 2},   {3, 8},   {10, 4}, {7, 1},
                        {7, 3}, {8, 8},  {9, 2}, {100, 5}, {5, 6},   {1000, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " threads=" << c.threads);
    ThreadPool pool;
    ASSERT_TRUE(thread_pool_create(pool, c.threads));
    ASSERT_EQ(thread_pool_size(pool), c.threads);
    // Threads are the caller plus workers, so a pool of c.threads has c.threads - 1 workers, and
    // it may pin fewer processors than participants.
    ASSERT_EQ(pool.workers.size(), static_cast<size_t>(c.threads - 1));
    ASSERT_LE(pool.cpus.size(), static_cast<size_t>(c.threads));

    // Negative counts are treated as zero items for the log.
    int32_t n = std::max(c.n, 0);
    PartLog log(n);
    parallel_for(pool, c.n, log_part, &log);
    // parallel_depth must be back to 0 on the caller once the dispatch returns.
    EXPECT_EQ(parallel_depth, 0);
    for (int32_t i = 0; i < n; ++i) EXPECT_EQ(log.hits[i], 1) << "index " << i;

    // With fewer than 2 items or 2 threads the call runs inline: one piece on the caller, or none
    // when there are no items.
    const bool inline_call = c.n < 2 || c.threads < 2;
    int32_t pieces = inline_call ? (c.n > 0 ? 1 : 0) : piece_count(c.n, c.threads);
    for (int32_t i = 0; i < pieces; ++i) {
      // The product n * i is taken in 64 bits. For example, n = 10 in 8 pieces gives begins 0, 1,
      // 2, 3, 5, 6, 7, 8.
      int32_t begin = static_cast<int32_t>(int64_t{n} * i / pieces);
      int32_t end = static_cast<int32_t>(int64_t{n} * (i + 1) / pieces);
      EXPECT_EQ(log.end_of[begin], end) << "piece " << i;
      const bool on_caller = log.thread_of[begin] == std::this_thread::get_id();
      // The caller runs piece 0 and may claim others; inline calls leave the
      // depth alone, the caller's pieces of a dispatch run at 2, a worker's at 1.
      if (i == 0) {
        EXPECT_TRUE(on_caller);
      }
      EXPECT_EQ(log.depth_of[begin], inline_call ? 0 : (on_caller ? 2 : 1)) << "piece " << i;
    }
    int32_t seen = 0;
    // Counting the recorded begins shows that the dispatch ran exactly the expected pieces and no
    // extra ones.
    for (int32_t b = 0; b <= n; ++b) seen += log.end_of[b] >= 0 ? 1 : 0;
    EXPECT_EQ(seen, pieces);
    thread_pool_shutdown(pool);
  }
}

TEST(ThreadPoolParts, RequestBelowOneGivesTheCallerAlone) {
  // Requests of 0 or below still succeed and give a pool of just the caller.
  for (int32_t requested : {0, -5}) {
    ThreadPool pool;
    EXPECT_TRUE(thread_pool_create(pool, requested));
    EXPECT_EQ(thread_pool_size(pool), 1);
    EXPECT_TRUE(pool.workers.empty());
    PartLog log(4);
    // All four items run as one piece on the caller.
    parallel_for(pool, 4, log_part, &log);
    EXPECT_EQ(log.end_of[0], 4);
    EXPECT_EQ(log.thread_of[0], std::this_thread::get_id());
  }
}

TEST(ThreadPoolParts, BoundsOfTheLargestCountDoNotOverflow) {
  ThreadPool pool;
  ASSERT_TRUE(thread_pool_create(pool, 3));
  // INT32_MAX items on 3 threads must come out as 12 contiguous pieces.
  constexpr int32_t kN = std::numeric_limits<int32_t>::max();
  std::mutex mutex;
  std::map<int32_t, int32_t> pieces;
  auto record = [&](int32_t begin, int32_t end) {
    // The pieces run on several threads, so the map is guarded.
    std::lock_guard<std::mutex> lock(mutex);
    pieces[begin] = end;
  };
  parallel_for(pool, kN, record);
  ASSERT_EQ(pieces.size(), 12u);
  int32_t at = 0;
  // The pieces must be contiguous and non-empty and must end exactly at kN.
  for (auto [begin, end] : pieces) {
    EXPECT_EQ(begin, at);
    EXPECT_GT(end, begin);
    at = end;
  }
  EXPECT_EQ(at, kN);
  // The first end is floor(2147483647 / 12) = 178956970, and the last begin is floor(2147483647 *
  // 11 / 12) = 1968526676, a product that needs 64 bits.
  EXPECT_EQ(pieces.begin()->second, 178956970);
  EXPECT_EQ(pieces.rbegin()->first, 1968526676);
}

TEST(ParallelForNested, InnerCallRunsInlineOnItsThread) {
  ThreadPool pool;
  ASSERT_TRUE(thread_pool_create(pool, 4));
  struct Inner {
    int32_t calls = 0, begin = -1, end = -1, depth = -1;
    std::thread::id thread;
  };
  std::vector<Inner> inner(4);
  std::vector<std::thread::id> outer_thread(4);
  auto outer = [&](int32_t begin, int32_t end) {
    for (int32_t part = begin; part < end; ++part) {
      outer_thread[part] = std::this_thread::get_id();
      Inner& rec = inner[part];
      auto body = [&rec](int32_t b, int32_t e) {
        ++rec.calls;
        rec.begin = b;
        rec.end = e;
        rec.depth = parallel_depth;
        rec.thread = std::this_thread::get_id();
      };
      // Issued from inside a piece, this inner call must run inline as one piece from 0 to 50 on
      // the same thread.
      parallel_for(pool, 50, body);
    }
  };
  parallel_for(pool, 4, outer);
  EXPECT_EQ(parallel_depth, 0);
  for (int32_t part = 0; part < 4; ++part) {
    SCOPED_TRACE(part);
    EXPECT_EQ(inner[part].calls, 1);
    EXPECT_EQ(inner[part].begin, 0);
    EXPECT_EQ(inner[part].end, 50);
    EXPECT_EQ(inner[part].thread, outer_thread[part]);
    // Inside the inline call the depth is the outer piece's depth: 2 on the caller and 1 on a
    // worker.
    EXPECT_EQ(inner[part].depth, outer_thread[part] == std::this_thread::get_id() ? 2 : 1);
  }
  EXPECT_EQ(outer_thread[0], std::this_thread::get_id());
}

struct Stamp {
  std::vector<uint64_t>* out;
  uint64_t value;
};

// Writes the stamp's value into every index of the piece.
void stamp_range(void* closure, int32_t begin, int32_t end) {
  auto& s = *static_cast<Stamp*>(closure);
  for (int32_t i = begin; i < end; ++i) (*s.out)[i] = s.value;
}

// Each dispatch must be complete and visible when it returns.
bool dispatch_and_check(ThreadPool& pool, std::vector<uint64_t>& out, uint64_t value) {
  Stamp s{&out, value};
  // The values are read back on the caller right after the return, so every worker's writes must
  // be finished and visible by then.
  parallel_for(pool, static_cast<int32_t>(out.size()), stamp_range, &s);
  for (uint64_t v : out) {
    if (v != value) return false;
  }
  return true;
}

TEST(ThreadPoolDispatch, BackToBack) {
  struct Case {
    int32_t threads;
    int32_t dispatches;
    int32_t items;
  };
  // Tens of thousands of dispatches with distinct stamps, so any piece that is late or left over
  // from an earlier job shows as a stale value.
  for (Case c : {Case{2, 100000, 13}, Case{4, 10000, 13}, Case{8, 10000, 100}}) {
    SCOPED_TRACE(c.threads);
    ThreadPool pool;
    ASSERT_TRUE(thread_pool_create(pool, c.threads));
    std::vector<uint64_t> out(static_cast<size_t>(c.items), 0);
    int32_t bad = 0;
    for (int32_t k = 1; k <= c.dispatches; ++k) {
      if (!dispatch_and_check(pool, out, static_cast<uint64_t>(k))) ++bad;
    }
    EXPECT_EQ(bad, 0);
    // Every dispatch here reaches the workers (13 or 100 items), and the generation must advance
    // by exactly one per dispatch.
    EXPECT_EQ(pool.generation.load(), static_cast<uint64_t>(c.dispatches));
  }
}

TEST(ThreadPoolDispatch, WorkersAsleepWakeForEachJob) {
  ThreadPool pool;
  ASSERT_TRUE(thread_pool_create(pool, 4));
  std::vector<uint64_t> out(7, 0);
  for (uint64_t round = 1; round <= 3; ++round) {
    // Each round starts only after every worker has gone to sleep, so the dispatch has to wake
    // them.
    ASSERT_TRUE(wait_all_asleep(pool)) << "round " << round;
    EXPECT_TRUE(dispatch_and_check(pool, out, round)) << "round " << round;
  }
}

// Parks one worker in the claim hook on its first claim in job `park_at`,
// until released; records the last job each worker tried to claim in.
struct Parker {
  // The worker index to park, or -1 for none.
  int32_t target = -1;
  // The generation of the job in which the target parks on its first claim.
  uint64_t park_at = 0;
  std::mutex mutex;
  std::condition_variable cv;
  bool parked = false;
  bool released = false;
  // The last generation in which the target entered the claim hook.
  std::atomic<uint64_t> target_tried{0};
  WorkerHook hook{&Parker::on_claim, this};

  // Set in on_claim; it stays -1 on the caller, so pieces the caller runs record -1.
  static thread_local int32_t worker;  // the worker index of this thread, -1 on others

  // Called by a worker before each claim with its index and the job's generation. Only the target,
  // and only in job park_at, blocks here until release.
  static void on_claim(void* context, int32_t index, uint64_t generation) {
    auto& self = *static_cast<Parker*>(context);
    worker = index;
    if (index != self.target) return;
    self.target_tried.store(generation);
    std::unique_lock<std::mutex> lock(self.mutex);
    // Once released, the target never parks again, even if it sees park_at once more.
    if (generation != self.park_at || self.released) return;
    self.parked = true;
    self.cv.notify_all();
    // The predicate wait also absorbs spurious wake-ups.
    self.cv.wait(lock, [&] { return self.released; });
  }
  bool is_parked() {
    std::lock_guard<std::mutex> lock(mutex);
    return parked;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cv.notify_all();
  }
};
thread_local int32_t Parker::worker = -1;

// A job whose pieces record the worker that ran them (-1: the caller) and
// hold until `ready`.
struct HeldJob {
  // Per item, the run count and the worker that ran it; -2 marks an item not yet run.
  std::vector<int32_t> hits, ran_on;
  std::function<bool()> ready;
  std::function<void()> on_caller;  // once, in the caller's first piece
  bool held_ok = true;
};

void held_piece(void* closure, int32_t begin, int32_t end) {
  auto& job = *static_cast<HeldJob*>(closure);
  // Begin 0 is the caller's first piece, so on_caller runs once and on the caller.
  if (begin == 0 && job.on_caller) job.on_caller();
  // If ready never comes within the bound, the piece still runs but flags the hold as failed.
  if (!wait_until(job.ready)) job.held_ok = false;
  for (int32_t i = begin; i < end; ++i) {
    ++job.hits[static_cast<size_t>(i)];
    job.ran_on[static_cast<size_t>(i)] = Parker::worker;
  }
}

// A worker stopped between seeing a job and claiming a piece of it holds
// nothing up: the job and later ones complete without it. Woken during a
// later job, its claim with the old job's tag fails and it joins the job
// that runs, never touching the old job's closure again.
TEST(ThreadPoolParked, StoppedWorkerDoesNotHoldJobsAndItsLateClaimFails) {
  ThreadPool pool;
  ASSERT_TRUE(thread_pool_create(pool, 4));
  Parker parker;
  parker.target = 2;
  // The target parks in the very next job, the first one below.
  parker.park_at = pool.generation.load() + 1;
  set_worker_hook(pool, &parker.hook);

  constexpr int32_t kItems = 16;  // one piece per item at 4 threads
  ASSERT_EQ(piece_count(kItems, 4), kItems);
  // The others hold their pieces until worker 2 is parked, so pieces are left
  // when it comes to claim.
  HeldJob first{std::vector<int32_t>(kItems, 0), std::vector<int32_t>(kItems, -2), [&] { return parker.is_parked(); },
                nullptr};
  // The other participants hold their pieces until worker 2 is parked, so it reaches the claim
  // hook while pieces are still left. The job must still finish without it.
  parallel_for(pool, kItems, held_piece, &first);
  EXPECT_TRUE(first.held_ok);
  ASSERT_TRUE(parker.is_parked());

  // Worker 2 stays parked while other jobs come and go.
  std::vector<uint64_t> out(40, 0);
  // Two hundred jobs complete while worker 2 is still parked inside the first job's claim.
  for (uint64_t k = 1; k <= 200; ++k) ASSERT_TRUE(dispatch_and_check(pool, out, k));

  // Released in the middle of the next job: it tries the stale claim, fails,
  // and comes back to claim in the job that runs.
  const uint64_t second_gen = pool.generation.load() + 1;
  // The caller's first piece releases worker 2. Every piece then holds until worker 2 enters the
  // hook with the second job's generation, which shows it gave up the stale claim and came back
  // for the job that runs.
  HeldJob second{std::vector<int32_t>(kItems, 0), std::vector<int32_t>(kItems, -2),
                 [&] { return parker.target_tried.load() == second_gen; }, [&] { parker.release(); }};
  parallel_for(pool, kItems, held_piece, &second);
  EXPECT_TRUE(second.held_ok);
  // The hook is removed before the last jobs, so they run without it.
  set_worker_hook(pool, nullptr);
  for (uint64_t k = 201; k <= 400; ++k) ASSERT_TRUE(dispatch_and_check(pool, out, k));
  thread_pool_shutdown(pool);

  for (int32_t i = 0; i < kItems; ++i) {
    EXPECT_EQ(first.hits[static_cast<size_t>(i)], 1) << "first job, item " << i;
    // Worker 2 never ran any piece of the first job.
    EXPECT_NE(first.ran_on[static_cast<size_t>(i)], 2) << "first job, item " << i;
    EXPECT_EQ(second.hits[static_cast<size_t>(i)], 1) << "second job, item " << i;
  }
}

// Each worker is pinned to its processor, chosen from the allowed set.
TEST(ThreadPoolStart, WorkersArePinnedToTheirProcessors) {
  for (int32_t threads : {2, 4}) {
    SCOPED_TRACE(threads);
    ThreadPool pool;
    ASSERT_TRUE(thread_pool_create(pool, threads));
    CpuSet allowed;
    ASSERT_TRUE(allowed_cpus(allowed));
    // Every pinned processor must be in the allowed set, and no processor may appear twice.
    for (int32_t c : pool.cpus) EXPECT_TRUE(allowed.test(static_cast<size_t>(c))) << c;
    EXPECT_EQ(std::set<int32_t>(pool.cpus.begin(), pool.cpus.end()).size(), pool.cpus.size());

    struct Seen {
      std::mutex mutex;
      std::map<int32_t, std::set<int32_t>> affinity;  // by worker
    } seen;
    // Runs on the claiming worker, and sched_getaffinity(0) reads that calling thread's own mask.
    WorkerHook hook{[](void* context, int32_t worker, uint64_t) {
                      auto& s = *static_cast<Seen*>(context);
                      std::set<int32_t> cpus;
                      cpu_set_t set;
                      CPU_ZERO(&set);
                      if (sched_getaffinity(0, sizeof(set), &set) == 0) {
                        for (int32_t c = 0; c < CPU_SETSIZE; ++c) {
                          if (CPU_ISSET(c, &set)) cpus.insert(c);
                        }
                      }
                      std::lock_guard<std::mutex> lock(s.mutex);
                      s.affinity[worker] = cpus;
                    },
                    &seen};
    set_worker_hook(pool, &hook);
    // Every piece holds until each worker has come to claim one.
    auto all_came = [&] {
      std::lock_guard<std::mutex> lock(seen.mutex);
      // Every worker has come to claim once there are threads - 1 entries.
      return seen.affinity.size() == static_cast<size_t>(threads - 1);
    };
    std::atomic<bool> ok{true};
    auto body = [&](int32_t, int32_t) {
      if (!wait_until(all_came)) ok = false;
    };
    // Each piece waits until every worker has arrived, so the caller cannot finish the job alone
    // before the workers are observed.
    parallel_for(pool, kPiecesPerPart * threads, body);
    set_worker_hook(pool, nullptr);
    EXPECT_TRUE(ok);
    for (int32_t j = 1; j < threads; ++j) {
      // The pool may pin fewer processors than participants, so only workers with an entry in cpus
      // are checked.
      if (static_cast<size_t>(j) < pool.cpus.size()) {
        EXPECT_EQ(seen.affinity[j], std::set<int32_t>{pool.cpus[static_cast<size_t>(j)]}) << "worker " << j;
      }
    }
  }
}

TEST(ThreadPoolShutdown, WhileWorkersSleep) {
  ThreadPool pool;
  ASSERT_TRUE(thread_pool_create(pool, 4));
  std::vector<uint64_t> out(4, 0);
  EXPECT_TRUE(dispatch_and_check(pool, out, 1));
  // Shutdown starts with every worker asleep.
  ASSERT_TRUE(wait_all_asleep(pool));
  thread_pool_shutdown(pool);
  // After shutdown the pool has no workers and a size of 1.
  EXPECT_TRUE(pool.workers.empty());
  EXPECT_EQ(thread_pool_size(pool), 1);
  // A shut-down pool runs everything inline; shutting down again is harmless.
  PartLog log(5);
  parallel_for(pool, 5, log_part, &log);
  EXPECT_EQ(log.end_of[0], 5);
  thread_pool_shutdown(pool);
}

TEST(ThreadPoolShutdown, WhileWorkersSpinAndOnRecreate) {
  ThreadPool pool;
  ASSERT_TRUE(thread_pool_create(pool, 3));
  std::vector<uint64_t> out(3, 0);
  EXPECT_TRUE(dispatch_and_check(pool, out, 1));
  thread_pool_shutdown(pool);  // right after a job: the workers are still polling
  EXPECT_TRUE(pool.workers.empty());

  // A shut-down pool can be created again.
  ASSERT_TRUE(thread_pool_create(pool, 3));
  EXPECT_TRUE(dispatch_and_check(pool, out, 2));
  ASSERT_TRUE(thread_pool_create(pool, 2));  // replaces the live pool
  EXPECT_EQ(pool.workers.size(), 1u);
  EXPECT_TRUE(dispatch_and_check(pool, out, 3));
  // The replacing pool's generation starts anew and counts only its one dispatch.
  EXPECT_EQ(pool.generation.load(), 1u);
}

TEST(ThreadPoolStart, WorkersThatFailToStartAreNotCounted) {
  {
    // Only two workers may start, so creating five participants reports failure but still leaves a
    // working pool of three.
    StartLimit limit(2);
    ThreadPool pool;
    EXPECT_FALSE(thread_pool_create(pool, 5));
    EXPECT_EQ(thread_pool_size(pool), 3);
    EXPECT_EQ(pool.workers.size(), 2u);
    EXPECT_LE(pool.cpus.size(), 3u);
    PartLog log(30);
    parallel_for(pool, 30, log_part, &log);
    // Cut for the three participants that exist: twelve pieces.
    for (int32_t p = 0; p < 12; ++p) EXPECT_EQ(log.end_of[30 * p / 12], 30 * (p + 1) / 12) << "piece " << p;
    for (int32_t i = 0; i < 30; ++i) EXPECT_EQ(log.hits[i], 1);
  }
  {
    // With no worker able to start, the pool is the caller alone and runs everything inline.
    StartLimit limit(0);
    ThreadPool pool;
    EXPECT_FALSE(thread_pool_create(pool, 4));
    EXPECT_EQ(thread_pool_size(pool), 1);
    PartLog log(6);
    parallel_for(pool, 6, log_part, &log);
    EXPECT_EQ(log.end_of[0], 6);
  }
}

// Pieces that finish late, one of them (or the caller's) raising.
struct Failing {
  // The begins of up to two pieces that throw, a runtime_error and a logic_error; -1 means none.
  int32_t throw_at_begin[2] = {-1, -1};
  std::vector<int32_t> finished;
};

void failing_part(void* closure, int32_t begin, int32_t end) {
  auto& f = *static_cast<Failing*>(closure);
  if (begin == f.throw_at_begin[0]) throw std::runtime_error("part " + std::to_string(begin));
  if (begin == f.throw_at_begin[1]) throw std::logic_error("part " + std::to_string(begin));
  // Every piece but the caller's first sleeps 20 ms, so the others are still running when the
  // caller's own piece ends or throws.
  if (begin != 0) std::this_thread::sleep_for(milliseconds(20));
  for (int32_t i = begin; i < end; ++i) f.finished[i] = 1;
}

TEST(ThreadPoolExceptions, EveryPartFinishesBeforeTheRethrow) {
  struct Case {
    int32_t first, second;  // begins of the raising pieces (-1: none)
    const char* message;    // what reaches the caller; nullptr: either piece
  };
  const Case cases[] = {
      {2, -1, "part 2"},   // a worker's piece, or one the caller claimed
      {0, -1, "part 0"},   // the caller's piece
      {3, 0, "part 0"},    // both: the caller's first exception wins
      {1, 3, nullptr},     // two others: one of them
  };
  ThreadPool pool;
  ASSERT_TRUE(thread_pool_create(pool, 4));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "," << c.second);
    Failing f;
    f.throw_at_begin[0] = c.first;
    f.throw_at_begin[1] = c.second;
    // Four items on four threads give one item per piece, so each begin 0 to 3 names one piece.
    f.finished.assign(4, 0);
    std::string caught;
    try {
      parallel_for(pool, 4, failing_part, &f);
    } catch (const std::exception& e) {
      caught = e.what();
    }
    // The depth is restored even when parallel_for exits by rethrowing.
    EXPECT_EQ(parallel_depth, 0);
    if (c.message != nullptr) {
      EXPECT_EQ(caught, c.message);
    } else {
      EXPECT_TRUE(caught == "part 1" || caught == "part 3") << caught;
    }
    // Every piece that did not throw must have finished before the exception reached the caller.
    for (int32_t i = 0; i < 4; ++i) {
      bool raised = i == c.first || i == c.second;
      EXPECT_EQ(f.finished[i], raised ? 0 : 1) << "part " << i;
    }
    // The error is not kept for the next job.
    std::vector<uint64_t> out(4, 0);
    EXPECT_TRUE(dispatch_and_check(pool, out, 7));
  }
}

TEST(ThreadPoolExceptions, InlineAndNestedCallsPassThemOn) {
  ThreadPool pool;
  ASSERT_TRUE(thread_pool_create(pool, 3));
  auto raise = [](int32_t, int32_t) { throw std::runtime_error("inline"); };
  // One item runs inline, so the exception passes straight through.
  EXPECT_THROW(parallel_for(pool, 1, raise), std::runtime_error);
  EXPECT_EQ(parallel_depth, 0);

  // Raised by an inline call inside another piece than the caller's first.
  auto outer = [&](int32_t begin, int32_t) {
    // Pieces other than the caller's first make an inner call that runs inline and throws from
    // inside that piece.
    if (begin != 0) parallel_for(pool, 5, raise);
  };
  EXPECT_THROW(parallel_for(pool, 3, outer), std::runtime_error);
  EXPECT_EQ(parallel_depth, 0);
  std::vector<uint64_t> out(3, 0);
  // The pool still completes a normal job after both exceptions.
  EXPECT_TRUE(dispatch_and_check(pool, out, 1));
}

TEST(ThreadPoolCount, OverrideAndDefaultRule) {
  // A positive override is returned as it is; a negative one or 0 falls back to the default rule,
  // which gives between 1 and kMaxDefaultThreads.
  set_thread_count_override(3);
  EXPECT_EQ(default_thread_count(), 3);
  set_thread_count_override(-2);
  int32_t n = default_thread_count();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, kMaxDefaultThreads);
  set_thread_count_override(0);
  EXPECT_EQ(default_thread_count(), n);
}

TEST(CpuTopology, ThreadCountRule) {
  struct Case {
    uint64_t mask;
    int32_t fast, count;
    int64_t online;
    int32_t want;
  };
  const Case cases[] = {
      {0x3, 2, 6, 6, 2},      // two fast, four slow
      {0x3f, 5, 6, 6, 4},     // fast cores, at most four
      {0x3f, 6, 6, 6, 6},     // all equal: online count
      {0xff, 8, 8, 20, 12},   // capped at 12
      {0x1, 1, 4, 4, 4},      // a single fast core does not count
      {0x0, 0, 0, 3, 3},      // nothing readable
      {0x0, 0, 0, 0, 1},      // online count unknown
      {0x0, 0, 0, -1, 1},
  };
  for (const Case& c : cases) {
    // Arguments: the mask of fast processors, the number of fast ones, the number probed and the
    // online count (0 or negative when unknown).
    EXPECT_EQ(thread_count_rule(c.mask, c.fast, c.count, c.online), c.want)
        << c.mask << " " << c.fast << "/" << c.count << " online " << c.online;
  }
}

// A processor description held in a table: value per (processor, attribute),
// nullopt for a file that opens but holds no number.
struct FakeTopology {
  // Keyed by processor and attribute path; a missing key is a missing file and nullopt is a file
  // with no number.
  std::map<std::pair<int32_t, std::string>, std::optional<int64_t>> files;

  FakeTopology& per_cpu(const std::string& attribute, const std::vector<int64_t>& values) {
    for (size_t i = 0; i < values.size(); ++i) files[{static_cast<int32_t>(i), attribute}] = values[i];
    return *this;
  }
  FakeTopology& unreadable(int32_t cpu, const std::string& attribute) {
    files[{cpu, attribute}] = std::nullopt;
    return *this;
  }
  CpuInfoReader reader() { return CpuInfoReader{this, &read}; }

  // Reports missing, unreadable or a value, as a reader of real attribute files would.
  static CpuRead read(void* context, int32_t cpu, const char* attribute, int64_t& value) {
    auto& self = *static_cast<FakeTopology*>(context);
    auto it = self.files.find({cpu, attribute});
    if (it == self.files.end()) return CpuRead::missing;
    if (!it->second) return CpuRead::unreadable;
    value = *it->second;
    return CpuRead::value;
  }
};

// n copies of v.
std::vector<int64_t> repeat(int64_t v, int32_t n) { return std::vector<int64_t>(static_cast<size_t>(n), v); }
// The values 0 to n - 1, used as distinct core ids.
std::vector<int64_t> upto(int32_t n) {
  std::vector<int64_t> v;
  for (int32_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// Processors 0 .. n - 1 of one package, each its own core, with these capacities.
FakeTopology one_package(const std::vector<int64_t>& capacity) {
  int32_t n = static_cast<int32_t>(capacity.size());
  FakeTopology t;
  // One package, with each processor on its own core id.
  t.per_cpu("cpu_capacity", capacity).per_cpu("topology/physical_package_id", repeat(0, n));
  t.per_cpu("topology/core_id", upto(n));
  return t;
}

// A set holding processors 0 to n - 1.
CpuSet first_cpus(int32_t n) {
  CpuSet set;
  for (int32_t c = 0; c < n; ++c) set.set(static_cast<size_t>(c));
  return set;
}

// probe_big_cores returns the mask of fast processors and sets fast to their number and count to
// the processors probed.
TEST(CpuTopology, ProbeBigCores) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    FakeTopology topo;
    uint64_t mask;
    int32_t fast, count;
  };
  std::vector<Case> cases;
  cases.push_back({"two fast four slow", FakeTopology().per_cpu("cpu_capacity", {1024, 1024, 512, 512, 512, 512}),
                   0x3, 2, 6});
  // 768 is three quarters of 1024 and counts as fast, while 767 does not.
  cases.push_back({"capacity three quarters", FakeTopology().per_cpu("cpu_capacity", {1024, 768, 767}), 0x3, 2, 3});
  cases.push_back({"all equal", FakeTopology().per_cpu("cpu_capacity", repeat(1024, 6)), 0x3f, 6, 6});
  // The maximum is 2800000 and seven tenths of it is 1960000, so processors 1 and 2 are fast and
  // 1959999 is not.
  cases.push_back({"frequency seven tenths",
                   FakeTopology().per_cpu("cpufreq/cpuinfo_max_freq", {1800000, 2800000, 1960000, 1959999}), 0x6, 2,
                   4});
  // cpu0 alone decides the attribute, even when its value cannot be read.
  cases.push_back({"no capacity on cpu0", [] {
                     FakeTopology t;
                     t.per_cpu("cpufreq/cpuinfo_max_freq", {2000, 1000});
                     t.files[{1, "cpu_capacity"}] = 1024;
                     return t;
                   }(),
                   0x1, 1, 2});
  // cpu0's capacity exists but is unreadable, so capacity still decides, cpu0 counts as 0 and only
  // cpu1 is fast.
  cases.push_back({"unreadable capacity on cpu0",
                   FakeTopology()
                       .per_cpu("cpufreq/cpuinfo_max_freq", {2000, 1000})
                       .per_cpu("cpu_capacity", {0, 1024})
                       .unreadable(0, "cpu_capacity"),
                   0x2, 1, 2});
  cases.push_back({"unreadable value counts as 0",
                   FakeTopology().per_cpu("cpu_capacity", {1024, 0, 1024}).unreadable(1, "cpu_capacity"), 0x5, 2, 3});
  cases.push_back({"stops at the first missing processor",
                   [] {
                     FakeTopology t;
                     t.per_cpu("cpu_capacity", {512, 1024, 0, 1024});
                     // Removing cpu2's file ends the probe there, so only processors 0 and 1 are
                     // counted.
                     t.files.erase({2, "cpu_capacity"});
                     return t;
                   }(),
                   0x2, 1, 2});
  // Seventy processors are probed as at most 64, and all 64 are fast because all are equal.
  cases.push_back({"at most 64 processors", FakeTopology().per_cpu("cpu_capacity", repeat(7, 70)), ~uint64_t{0}, 64,
                   64});
  // When the maximum is zero or negative, nothing is fast, but the processors are still counted.
  cases.push_back({"all zero", FakeTopology().per_cpu("cpu_capacity", repeat(0, 3)), 0, 0, 3});
  cases.push_back({"negative maximum", FakeTopology().per_cpu("cpu_capacity", {-5, -9}), 0, 0, 2});
  // With values near INT64_MAX the threshold arithmetic must not overflow: kMax / 2 falls below
  // it, and kMax - 1 passes.
  cases.push_back({"huge values do not overflow", FakeTopology().per_cpu("cpu_capacity", {kMax, kMax / 2, kMax - 1}),
                   0x5, 2, 3});
  // No readable attributes at all give an empty mask and a count of zero.
  cases.push_back({"nothing readable", FakeTopology(), 0, 0, 0});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t fast = -1, count = -1;
    CpuInfoReader reader = c.topo.reader();
    EXPECT_EQ(probe_big_cores(reader, fast, count), c.mask);
    EXPECT_EQ(fast, c.fast);
    EXPECT_EQ(count, c.count);
  }
}

// choose_cpus takes how many processors are wanted, the allowed set, the home processor and a
// reader, and returns the chosen processors in order.
TEST(CpuTopology, ChooseCpus) {
  struct Case {
    const char* name;
    FakeTopology topo;
    CpuSet affinity;
    int32_t home_cpu;
    int32_t wanted;
    std::vector<int32_t> want;
  };
  // Two cores with two processors each, for the SMT cases: one processor per core comes first,
  // then the siblings.
  auto smt = FakeTopology()
                 .per_cpu("cpu_capacity", repeat(1024, 4))
                 .per_cpu("topology/physical_package_id", repeat(0, 4))
                 .per_cpu("topology/core_id", {0, 0, 1, 1});
  auto two_packages = FakeTopology()
                          .per_cpu("cpu_capacity", repeat(1024, 8))
                          .per_cpu("topology/physical_package_id", {0, 0, 0, 0, 1, 1, 1, 1})
                          .per_cpu("topology/core_id", {0, 1, 2, 3, 0, 1, 2, 3});
  auto freq_only = FakeTopology()
                       .per_cpu("cpufreq/cpuinfo_max_freq", {1800000, 1800000, 2800000, 2800000, 1960000, 1959999})
                       .per_cpu("topology/core_id", upto(6));
  auto unknown_package = one_package(repeat(1024, 4)).unreadable(1, "topology/physical_package_id");
  CpuSet gap = first_cpus(4);
  gap.reset(1);
  FakeTopology many = one_package(repeat(512, 70));
  // Processors 0 and 1 are raised to 1024 while the rest stay at 512, beyond the 64 the probe
  // covers.
  many.per_cpu("cpu_capacity", {1024, 1024});

  const std::vector<int64_t> big_little = {1024, 1024, 512, 512, 512, 512};
  // Even with more wanted, slow processors are not chosen; the home package fills first; and a
  // processor whose package cannot be read goes last.
  std::vector<Case> cases = {
      {"two fast four slow", one_package(big_little), first_cpus(6), 0, 2, {0, 1}},
      {"slow cores are never chosen", one_package(big_little), first_cpus(6), 3, 4, {0, 1}},
      {"fast cores last", one_package({512, 512, 512, 512, 1024, 1024}), first_cpus(6), 0, 2, {4, 5}},
      {"all equal", one_package(repeat(1024, 6)), first_cpus(6), 2, 4, {0, 1, 2, 3}},
      {"frequency only", freq_only, first_cpus(6), 0, 6, {2, 3, 4}},
      {"nothing readable", FakeTopology(), first_cpus(6), 0, 3, {0, 1, 2}},
      {"nothing readable, more wanted than allowed", FakeTopology(), first_cpus(2), 0, 4, {0, 1}},
      {"smt siblings, two", smt, first_cpus(4), 0, 2, {0, 2}},
      {"smt siblings, three", smt, first_cpus(4), 0, 3, {0, 2, 1}},
      {"smt siblings, all", smt, first_cpus(4), 0, 4, {0, 2, 1, 3}},
      {"two packages, home first", two_packages, first_cpus(8), 5, 3, {4, 5, 6}},
      // Core ids repeat across packages, so the other package waits for the last pass.
      {"two packages, spill over", two_packages, first_cpus(8), 5, 6, {4, 5, 6, 7, 0, 1}},
      {"two packages, home unknown", two_packages, first_cpus(8), -1, 3, {0, 1, 2}},
      {"candidate package unknown", unknown_package, first_cpus(4), 0, 4, {0, 2, 3, 1}},
      {"affinity gap", one_package(repeat(1024, 4)), gap, 0, 4, {0, 2, 3}},
      {"processors past the mask pass the fast test", many, first_cpus(70), 0, 4, {0, 1, 64, 65}},
      {"empty affinity", one_package(repeat(1024, 4)), CpuSet(), 0, 4, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_cpus(c.wanted, c.affinity, c.home_cpu, c.topo.reader()), c.want);
  }

  // The whole rule on the two-fast device: two threads, processors 0 and 1.
  FakeTopology device = one_package(big_little);
  int32_t fast = 0, count = 0;
  // The whole path on a two-fast device: probe, then rule, then choice, giving two threads on
  // processors 0 and 1.
  uint64_t mask = probe_big_cores(device.reader(), fast, count);
  int32_t threads = thread_count_rule(mask, fast, count, 6);
  EXPECT_EQ(threads, 2);
  EXPECT_EQ(choose_cpus(threads, first_cpus(6), 0, device.reader()), (std::vector<int32_t>{0, 1}));
}

// The rule and the choice see only the processors the process may use.
TEST(CpuTopology, AllowedSetNarrowsTheCountAndTheChoice) {
  auto set_of = [](std::initializer_list<int32_t> cpus) {
    CpuSet set;
    for (int32_t c : cpus) set.set(static_cast<size_t>(c));
    return set;
  };
  struct Case {
    const char* name;
    FakeTopology topo;
    CpuSet allowed;
    int32_t threads;
    std::vector<int32_t> cpus;  // chosen for that many participants
  };
  const std::vector<int64_t> big_little = {1024, 1024, 512, 512, 512, 512};
  // One fast and two slow allowed yields three threads but only processor 0 chosen, since slow
  // ones are skipped while a fast one is allowed.
  std::vector<Case> cases = {
      {"fast and slow allowed", one_package(big_little), first_cpus(6), 2, {0, 1}},
      {"slow cores only", one_package(big_little), set_of({2, 3, 4, 5}), 4, {2, 3, 4, 5}},
      {"one fast, two slow", one_package(big_little), set_of({0, 2, 3}), 3, {0}},
      {"two fast, one slow", one_package(big_little), set_of({0, 1, 4}), 2, {0, 1}},
      {"one slow core", one_package(big_little), set_of({3}), 1, {3}},
      {"one of eight equal cores", one_package(repeat(1024, 8)), set_of({3}), 1, {3}},
      {"three of eight equal cores", one_package(repeat(1024, 8)), set_of({1, 4, 6}), 3, {1, 4, 6}},
      {"sixteen equal cores", one_package(repeat(1024, 16)), first_cpus(16), 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"nothing readable", FakeTopology(), set_of({1, 5}), 2, {1, 5}},
      {"nothing allowed", one_package(repeat(1024, 4)), CpuSet(), 1, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // allowed_thread_count applies the count rule to the allowed processors only.
    EXPECT_EQ(allowed_thread_count(c.allowed, c.topo.reader()), c.threads);
    EXPECT_EQ(choose_cpus(c.threads, c.allowed, 0, c.topo.reader()), c.cpus);
  }
}

// The allowed-set seam reaches the default count and the pool's choice; the
// real set bounds the default count.
TEST(ThreadPoolCount, AllowedSetGivesTheCountAndThePinning) {
  CpuSet real;
  ASSERT_TRUE(allowed_cpus(real));
  ASSERT_GT(real.count(), 0u);
  // The default count never exceeds the number of allowed processors.
  EXPECT_LE(static_cast<size_t>(default_thread_count()), std::max<size_t>(real.count(), 1));
  int32_t first = 0;
  while (!real.test(static_cast<size_t>(first))) ++first;

  CpuSet one;
  one.set(static_cast<size_t>(first));
  // Narrows the allowed set to a single processor, which allowed_cpus and default_thread_count
  // must then reflect.
  set_allowed_cpus_override(&one);
  CpuSet seen;
  EXPECT_TRUE(allowed_cpus(seen));
  EXPECT_EQ(seen, one);
  EXPECT_EQ(default_thread_count(), 1);
  {
    // More participants than allowed processors still complete every job.
    ThreadPool pool;
    ASSERT_TRUE(thread_pool_create(pool, 4));
    // Four participants on one allowed processor mark the pool as crowded, and it pins only that
    // processor.
    EXPECT_TRUE(pool.crowded);
    EXPECT_EQ(pool.cpus, std::vector<int32_t>{first});
    std::vector<uint64_t> out(50, 0);
    // Two thousand jobs must still complete with four participants sharing one processor.
    for (uint64_t k = 1; k <= 2000; ++k) ASSERT_TRUE(dispatch_and_check(pool, out, k));
  }
  // Clearing the override restores the real allowed set.
  set_allowed_cpus_override(nullptr);
  EXPECT_TRUE(allowed_cpus(seen));
  EXPECT_EQ(seen, real);
  ThreadPool pool;
  ASSERT_TRUE(thread_pool_create(pool, 2));
  // A two-thread pool is crowded only when fewer than two processors are allowed.
  EXPECT_EQ(pool.crowded, real.count() < 2);
}

// A scratch directory tree, removed at the end.
struct TempTree {
  // The folder is removed when the tree goes out of scope.
  test::TempFolder folder{"cpu"};
  const std::string root = folder.path().string();
  void dir(const std::string& rel) { mkdir(folder.file(rel).c_str(), 0700); }
  std::string file(const std::string& rel, const std::string& text) {
    const std::string p = folder.file(rel);
    // Writes the bytes exactly as given, so the empty case creates an empty file.
    if (FILE* f = std::fopen(p.c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    return p;
  }
};

TEST(CpuTopology, ReadsAttributeFiles) {
  TempTree tree;
  ASSERT_FALSE(tree.root.empty());
  struct Case {
    const char* text;
    CpuRead result;
    int64_t value;
  };
  // A leading blank, a sign and digits are read, and trailing text such as " kHz" is ignored. A
  // value out of int64 range, an empty file, letters or a lone sign are unreadable.
  const Case cases[] = {
      {"1024\n", CpuRead::value, 1024},
      {"  \t-7 kHz", CpuRead::value, -7},
      {"+5", CpuRead::value, 5},
      {"9223372036854775807", CpuRead::value, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", CpuRead::value, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", CpuRead::unreadable, 0},
      {"", CpuRead::unreadable, 0},
      {"abc", CpuRead::unreadable, 0},
      {"-", CpuRead::unreadable, 0},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char name[16];
    std::snprintf(name, sizeof(name), "f%d", k++);
    std::string path = tree.file(name, c.text);
    int64_t v = 0;
    EXPECT_EQ(read_cpu_file(path.c_str(), v), c.result);
    if (c.result == CpuRead::value) {
      EXPECT_EQ(v, c.value);
    }
  }
  int64_t v = 0;
  // A file that does not exist is reported as missing, not as unreadable.
  EXPECT_EQ(read_cpu_file((tree.root + "/absent").c_str(), v), CpuRead::missing);

  // The same through the processor tree layout.
  const char* capacity[] = {"1024\n", "1024\n", "512\n"};
  for (int cpu = 0; cpu < 3; ++cpu) {
    std::string d = "cpu" + std::to_string(cpu);
    tree.dir(d);
    tree.dir(d + "/topology");
    tree.file(d + "/cpu_capacity", capacity[cpu]);
    tree.file(d + "/topology/core_id", std::to_string(cpu) + "\n");
  }
  // A package id too large for 32 bits.
  tree.file("cpu1/topology/physical_package_id", "99999999999\n");  // too big for 32 bits
  CpuInfoReader reader = sysfs_cpu_reader(tree.root.c_str());
  int32_t fast = 0, count = 0;
  // Capacities 1024, 1024 and 512 read from the tree give the fast mask 0x3.
  EXPECT_EQ(probe_big_cores(reader, fast, count), 0x3u);
  EXPECT_EQ(fast, 2);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(read_topology_value(reader, 2, "core_id"), 2);
  // An id too large for 32 bits, an absent file and processor -1 each read as -1.
  EXPECT_EQ(read_topology_value(reader, 1, "physical_package_id"), -1);
  EXPECT_EQ(read_topology_value(reader, 0, "physical_package_id"), -1);
  EXPECT_EQ(read_topology_value(reader, -1, "core_id"), -1);
}

}  // namespace
}  // namespace tarvex
