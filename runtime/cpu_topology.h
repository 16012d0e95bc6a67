// The processor description the thread pool works from: which processors are
// fast, their packages and cores, and the choice of processors for workers.
// Reading the system is kept behind `CpuInfoReader` so the choice itself can
// be run on any table of processors.
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

namespace tarvex {

// Processors an affinity set can name (a 128-byte set).
inline constexpr int32_t kCpuSetSize = 1024;
// Processors the fast-core probe looks at (one bit each in its mask).
inline constexpr int32_t kProbeCpus = 64;
// Thread count when the processors cannot tell fast from slow.
inline constexpr int32_t kMaxDefaultThreads = 12;
// Thread count on a device with fast and slow cores.
inline constexpr int32_t kMaxFastThreads = 4;

using CpuSet = std::bitset<kCpuSetSize>;

enum class CpuRead : uint8_t {
  missing,     // the file does not open
  unreadable,  // it opens but holds no number in range
  value,       // `value` was read
};

// Reads one attribute of one processor, such as "cpu_capacity" or
// "topology/core_id". A plain record so tests can hand in a fake table;
// `context` is not owned and must outlive the reader.
struct CpuInfoReader {
  void* context = nullptr;
  CpuRead (*read)(void* context, int32_t cpu, const char* attribute, int64_t& value) = nullptr;
};

// The reader of `root`/cpu<N>/<attribute>; `root` must outlive the reader.
CpuInfoReader sysfs_cpu_reader(const char* root = "/sys/devices/system/cpu");

// Reads the leading decimal number of a small text file: optional blanks, an
// optional sign, digits. A number outside 64 bits is unreadable.
CpuRead read_cpu_file(const char* path, int64_t& value);

// Mask of fast processors among 0..63 (0 when no distinction can be made);
// writes the number of fast processors and of processors found.
uint64_t probe_big_cores(const CpuInfoReader& reader, int32_t& fast_count, int32_t& cpu_count);
uint64_t probe_big_cores(int32_t& fast_count, int32_t& cpu_count);

// A topology value ("physical_package_id", "core_id") of a processor; -1
// when it cannot be read or does not fit 32 bits.
int32_t read_topology_value(const CpuInfoReader& reader, int32_t cpu, const char* name);

// The thread count from the probe and a processor count (0 when unknown):
// the fast cores, at most 4, when there are at least two and some slow ones;
// otherwise the processors clamped to 1..12.
int32_t thread_count_rule(uint64_t fast_mask, int32_t fast_count, int32_t cpu_count,
                          int64_t processors);

// The processors the calling thread may run on (`sched_getaffinity`), or the
// test override; false, with an empty set, when they cannot be read.
bool allowed_cpus(CpuSet& out);

// Test seam: `allowed_cpus` reports a copy of `*set` while one is set; null
// clears.
void set_allowed_cpus_override(const CpuSet* set);

// The probe's fast mask and counts narrowed to the processors in `allowed`.
uint64_t allowed_fast_mask(uint64_t fast_mask, int32_t cpu_count, const CpuSet& allowed, int32_t& fast_count,
                           int32_t& allowed_count);

// The thread count for a process that may run on `allowed`: the rule over
// the probe narrowed to the set, with the set's size for the processor
// count. A process held to one processor gets one thread.
int32_t allowed_thread_count(const CpuSet& allowed, const CpuInfoReader& reader);

// State of the processor choice while its passes run; its pointers borrow
// the caller's lists and reader for those passes.
struct CpuChoice {
  std::vector<int32_t>* cpus = nullptr;  // the growing list
  int32_t wanted = 0;                    // n_threads
  const CpuSet* affinity = nullptr;
  int32_t home_package = -1;
  bool heterogeneous = false;
  uint64_t fast_mask = 0;
  std::vector<int32_t>* core_ids = nullptr;  // core id of each listed processor
  const CpuInfoReader* reader = nullptr;
};

// One pass over processors 0..1023 in order, appending those that qualify
// until the list holds `wanted` entries.
void choose_cpus_pass(CpuChoice& choice, bool same_package, bool distinct_core);

// The processors for `wanted` participants (entry j for participant j), at
// most `wanted` of them, all in `affinity`: fast ones only when the set holds
// fast and slow ones, distinct cores of the home package (that of
// `home_cpu`, -1 when unknown) first.
std::vector<int32_t> choose_cpus(int32_t wanted, const CpuSet& affinity, int32_t home_cpu,
                                 const CpuInfoReader& reader);

}  // namespace tarvex
