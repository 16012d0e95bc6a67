// The worker pool behind every data-parallel step. One job at a time: the
// caller publishes the job fields and a new generation. The range is cut
// into one part per participant, as an equal split would be, and each part
// into a few pieces. Every participant claims the pieces of its own part
// from the front, and then takes what is left of the others' parts from
// their back; the caller runs piece 0 itself. It waits only for pieces that
// someone claimed, so a worker whose processor is busy elsewhere finds its
// part done by the others instead of holding the job, while on time each
// runs its own part, with the cache lines it had. A dispatch allocates
// nothing and takes the mutex only when some worker sleeps.
//
// A data-parallel use passes a task function and a closure: a record of
// pointers to the caller's variables, built on the caller's stack for one
// dispatch. Only one thread may dispatch on a pool at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvex {

// Processes items [begin, end) of the job described by `closure`.
using TaskFn = void (*)(void* closure, int32_t begin, int32_t end);

// Polls of the generation before an idle worker sleeps.
inline constexpr int32_t kSpinPolls = 65536;
// The same in a pool with more participants than allowed processors: a
// spinning worker there keeps the thread it waits for off the processor.
inline constexpr int32_t kCrowdedSpinPolls = 64;

// Pieces a part is cut into (fewer when the part is shorter): enough that
// the others absorb the share of one that is late, few enough that claiming
// stays cheap beside the work.
inline constexpr int32_t kPiecesPerPart = 4;

// A part's claim word: the job's generation in the high bits, then the
// part's next piece from the front and one past its last unclaimed piece,
// both counted within the part. A claim made with the tag of a finished job
// fails, however late the participant that makes it.
inline constexpr int32_t kClaimTagShift = 8;
inline constexpr int32_t kClaimFrontShift = 4;
inline constexpr uint64_t kClaimEndMask = 0xF;
static_assert(kPiecesPerPart <= static_cast<int32_t>(kClaimEndMask));

// The processor's spin-wait hint: lets a sibling hardware thread run and
// saves power while polling.
inline void cpu_relax() {
#if defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#elif defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Every this many polls a spinning thread also offers its processor to the
// scheduler: one cheap system call when each thread has a processor of its
// own, and when there are more threads than free processors the thread being
// waited for gets to run instead of waiting out a whole time slice.
inline constexpr uint32_t kPollsPerSchedYield = 1024;

// One poll of a spin wait: the hint, and every kPollsPerSchedYield polls a
// yield to the scheduler.
inline void spin_pause(uint32_t poll) {
  cpu_relax();
  if (poll % kPollsPerSchedYield == 0) std::this_thread::yield();
}

// A part's claim word, on a cache line of its own.
struct alignas(64) ClaimSlot {
  std::atomic<uint64_t> word{0};
};
static_assert(sizeof(ClaimSlot) == 64);

// Test seam: called on a worker that has seen pieces left in job
// `generation` and is about to claim one. It may block to park the worker.
struct WorkerHook {
  void (*fn)(void* context, int32_t worker, uint64_t generation) = nullptr;
  void* context = nullptr;
};

struct ThreadPool {
  int32_t n_threads = 1;              // participants, the calling thread included
  std::vector<int32_t> cpus;          // processor of participant j (entry 0 is never pinned)
  std::vector<std::thread> workers;   // worker j at position j - 1
  bool crowded = false;               // more participants than allowed processors
  std::mutex mutex;                   // only to sleep, to wake sleepers and at shutdown
  std::condition_variable wake;
  // The job, written by the dispatcher between jobs and read by a worker
  // only once it holds a claimed piece, which keeps the job from ending.
  void* task_context = nullptr;       // the dispatching call's closure, valid during that dispatch
  TaskFn task_fn = nullptr;
  int32_t total = 0;
  int32_t n_pieces = 1;
  int32_t part_pieces = 1;  // pieces of each part; part i holds pieces [i x part_pieces, ...)
  std::unique_ptr<ClaimSlot[]> claims;  // one per participant
  // Each on a line of its own: the finished count takes every worker's
  // writes, the generation every idle worker's polls.
  alignas(64) std::atomic<int32_t> finished{0};  // pieces the workers finished in this job
  alignas(64) std::atomic<uint64_t> generation{0};
  std::atomic<int32_t> sleepers{0};
  std::atomic<bool> stop{false};
  std::atomic<const WorkerHook*> worker_hook{nullptr};
  std::atomic<int32_t> hook_users{0};  // workers inside the hook
  // The first exception a worker's piece raised in the current job; handed
  // to the caller once every piece has finished.
  std::atomic<bool> worker_failed{false};
  std::exception_ptr worker_error;

  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();
};

// Dispatch nesting of this thread; at 1 or more `parallel_for` runs inline.
// constinit: read directly, without a per-access initialisation check.
extern thread_local constinit int32_t parallel_depth;

// Starts a pool of `requested` participants (raised to 1), the calling thread
// included, with workers pinned to the processors chosen for them from the
// allowed set. A live pool is shut down first. When a worker cannot be
// started the pool keeps those that did (`n_threads` counts them) and the
// result is false.
bool thread_pool_create(ThreadPool& pool, int32_t requested);

// Stops and joins the workers and frees the pool's memory. Afterwards the
// pool runs every `parallel_for` inline. Safe to call more than once.
void thread_pool_shutdown(ThreadPool& pool);

// The pieces of each part of a dispatch of n items on a pool of
// `n_threads`: min(kPiecesPerPart, n / parts), at least 1, with
// parts = min(n, n_threads).
int32_t pieces_per_part(int32_t n, int32_t n_threads);
// The pieces P of such a dispatch, parts x pieces_per_part; piece p covers
// [n p / P, n (p + 1) / P), so part i covers [n i / parts, n (i + 1) / parts).
int32_t piece_count(int32_t n, int32_t n_threads);

// Runs task(closure, begin, end) over [0, n) cut into `piece_count` nearly
// equal pieces; the calling thread runs piece 0 and claims further pieces
// with the workers, each piece on one thread. Returns when every piece has
// finished, after which no worker touches `closure` again (it may live on
// the caller's stack). Issued from inside a task it runs inline. When pieces
// raise exceptions, every piece still finishes before one is rethrown here
// (the caller's own first).
void parallel_for(ThreadPool& pool, int32_t n, TaskFn task, void* closure);

// `parallel_for` on `pool`, or the whole range on the calling thread when
// `pool` is null (kernels take a null pool for small products and in tests).
inline void parallel_for_or_inline(ThreadPool* pool, int32_t n, TaskFn task, void* closure) {
  if (n <= 0) return;
  if (pool != nullptr) {
    parallel_for(*pool, n, task, closure);
  } else {
    task(closure, 0, n);
  }
}

// Participants of every job, the calling thread included.
int32_t thread_pool_size(const ThreadPool& pool);

// `parallel_for` over a callable f(begin, end), held by reference.
template <class F>
void parallel_for(ThreadPool& pool, int32_t n, F& f) {
  parallel_for(
      pool, n,
      [](void* closure, int32_t begin, int32_t end) { (*static_cast<F*>(closure))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

// The thread count a model's pool gets: the override when one is set,
// otherwise the rule over the processor probe and the allowed processors.
int32_t default_thread_count();

// Test seam: `default_thread_count` returns n while n > 0; 0 = none.
void set_thread_count_override(int32_t n);

// Test seam: at most n workers start, later starts fail as if the system
// refused a thread; -1 = no limit.
void set_worker_start_limit(int32_t n);

// Test seam: every worker of `pool` calls `hook` before each claim while it
// is set; null clears. Returns once no worker is inside the hook it
// replaced, which may then be destroyed: release the workers it parked
// first.
void set_worker_hook(ThreadPool& pool, const WorkerHook* hook);

// A worker's entry: pin to `cpu` (when 0..1023), then run the job loop.
void worker_thread_main(ThreadPool& pool, int32_t index, int32_t cpu);

// Waits for jobs and runs the pieces it claims of each, until the pool stops.
void worker_loop(ThreadPool& pool, int32_t index);

}  // namespace tarvex
