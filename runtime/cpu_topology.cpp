/*
 * Describes processors from per-processor attribute files and turns that description into a thread
 * count or a list of worker processors. All reads go through a CpuInfoReader; the sysfs form
 * formats root/cpuN/attribute and parses the file's leading number. probe_big_cores marks
 * processors whose capacity, or whose maximum frequency when processor 0 has no capacity file, is
 * near the largest. allowed_fast_mask narrows that mask to an affinity set, and thread_count_rule
 * or choose_cpus work from the narrowed result. The affinity override is the only shared state and
 * has its own mutex.
 */
#include "runtime/cpu_topology.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>

namespace tarvex {
namespace {

CpuRead read_sysfs(void* context, int32_t cpu, const char* attribute, int64_t& value) {
  // A negative processor, such as an unknown home processor, reads as missing.
  if (cpu < 0) return CpuRead::missing;
  char path[256];
  int len = std::snprintf(path, sizeof(path), "%s/cpu%d/%s", static_cast<const char*>(context),
                          static_cast<int>(cpu), attribute);
  // An overlong path would be truncated into another name, so it counts as missing.
  if (len < 0 || static_cast<size_t>(len) >= sizeof(path)) return CpuRead::missing;
  return read_cpu_file(path, value);
}

// value * num >= max * den without overflow for any 64-bit operands.
bool at_least_fraction(int64_t value, int64_t max, int64_t num, int64_t den) {
  return static_cast<__int128>(value) * den >= static_cast<__int128>(max) * num;
}

}  // namespace

CpuInfoReader sysfs_cpu_reader(const char* root) {
  CpuInfoReader reader;
  reader.context = const_cast<char*>(root);
  reader.read = read_sysfs;
  return reader;
}

CpuRead read_cpu_file(const char* path, int64_t& value) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CpuRead::missing;
  // Attribute files hold one short number; the head of the file is enough.
  char text[64];
  size_t have = 0;
  // read may return less than asked, so the loop repeats; it stops at end of file or after 64
  // bytes.
  while (have < sizeof(text)) {
    ssize_t got = ::read(fd, text + have, sizeof(text) - have);
    if (got < 0) {
      ::close(fd);
      return CpuRead::unreadable;
    }
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  ::close(fd);

  size_t i = 0;
  auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < have && blank(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < have && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate as a negative number so INT64_MIN is representable.
  int64_t acc = 0;
  size_t digits = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < have; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < '0' || c > '9') break;
    int64_t d = c - '0';
    // Stops before acc * 10 - d falls below INT64_MIN; the division truncates toward zero. With d
    // = 8 and acc = -922337203685477580 the bound equals acc, so INT64_MIN itself still parses.
    if (acc < (kMin + d) / 10) return CpuRead::unreadable;
    acc = acc * 10 - d;
    ++digits;
  }
  // Parsing stops at the first non-digit, so 42 followed by a newline reads 42, while a bare sign
  // or an empty file is unreadable.
  if (digits == 0) return CpuRead::unreadable;
  if (!negative) {
    // A positive 9223372036854775808 lands on INT64_MIN, whose negation does not fit.
    if (acc == kMin) return CpuRead::unreadable;
    acc = -acc;
  }
  value = acc;
  return CpuRead::value;
}

uint64_t probe_big_cores(const CpuInfoReader& reader, int32_t& fast_count, int32_t& cpu_count) {
  fast_count = 0;
  cpu_count = 0;
  int64_t probe = 0;
  // Processor 0 alone picks the attribute for all processors. Only an absent capacity file falls
  // back to frequency; an unreadable one does not.
  bool by_capacity = reader.read(reader.context, 0, "cpu_capacity", probe) != CpuRead::missing;
  const char* attribute = by_capacity ? "cpu_capacity" : "cpufreq/cpuinfo_max_freq";

  int64_t values[kProbeCpus];
  int64_t max = 0;
  int32_t n = 0;
  for (; n < kProbeCpus; ++n) {
    int64_t v = 0;
    CpuRead r = reader.read(reader.context, n, attribute, v);
    // The first missing processor ends the scan, so only the first contiguous processors, at most
    // 64, are seen.
    if (r == CpuRead::missing) break;
    // An unreadable value counts as 0 and so is never fast, since max is above 0 past the check
    // below.
    if (r != CpuRead::value) v = 0;
    values[n] = v;
    max = std::max(max, v);
  }
  cpu_count = n;
  // Negative values make no sense as a capacity or frequency: no distinction.
  if (n == 0 || max <= 0) return 0;

  uint64_t mask = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Capacities 1024, 1024, 512, 512 put the threshold at 768, giving mask 0b11 and fast_count 2.
    // Equal values set every bit.
    bool fast = by_capacity ? at_least_fraction(values[i], max, 3, 4)
                            : at_least_fraction(values[i], max, 7, 10);
    if (fast) {
      mask |= uint64_t{1} << i;
      ++fast_count;
    }
  }
  return mask;
}

uint64_t probe_big_cores(int32_t& fast_count, int32_t& cpu_count) {
  return probe_big_cores(sysfs_cpu_reader(), fast_count, cpu_count);
}

int32_t read_topology_value(const CpuInfoReader& reader, int32_t cpu, const char* name) {
  char attribute[64];
  int len = std::snprintf(attribute, sizeof(attribute), "topology/%s", name);
  if (len < 0 || static_cast<size_t>(len) >= sizeof(attribute)) return -1;
  int64_t v = 0;
  if (reader.read(reader.context, cpu, attribute, v) != CpuRead::value) return -1;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int32_t>(v);
}

int32_t thread_count_rule(uint64_t fast_mask, int32_t fast_count, int32_t cpu_count,
                          int64_t processors) {
  // 2 fast of 8 gives 2 threads and 6 of 8 gives 4. Without such a split, 0 processors give 1
  // thread and 16 give 12.
  if (fast_mask != 0 && fast_count >= 2 && fast_count < cpu_count) {
    return std::min(fast_count, kMaxFastThreads);
  }
  int64_t n = std::clamp<int64_t>(processors, 1, kMaxDefaultThreads);
  return static_cast<int32_t>(n);
}

namespace {

std::mutex g_allowed_override_mutex;
// Read and written only under g_allowed_override_mutex.
std::optional<CpuSet> g_allowed_override;

// The probed processors 0 .. cpu_count - 1 as a set.
CpuSet first_cpus(int32_t cpu_count) {
  CpuSet set;
  for (int32_t c = 0; c < std::min(cpu_count, kCpuSetSize); ++c) set.set(static_cast<size_t>(c));
  return set;
}

}  // namespace

bool allowed_cpus(CpuSet& out) {
  {
    std::lock_guard<std::mutex> lock(g_allowed_override_mutex);
    if (g_allowed_override) {
      out = *g_allowed_override;
      return true;
    }
  }
  // Cleared first so a failed call returns false with an empty set.
  out.reset();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
  for (int32_t c = 0; c < kCpuSetSize; ++c) {
    if (CPU_ISSET(c, &set)) out.set(static_cast<size_t>(c));
  }
  return true;
}

void set_allowed_cpus_override(const CpuSet* set) {
  std::lock_guard<std::mutex> lock(g_allowed_override_mutex);
  if (set != nullptr) {
    g_allowed_override = *set;
  } else {
    g_allowed_override.reset();
  }
}

uint64_t allowed_fast_mask(uint64_t fast_mask, int32_t cpu_count, const CpuSet& allowed, int32_t& fast_count,
                           int32_t& allowed_count) {
  uint64_t low = 0;
  // Allowed processors above 63 have no bit in the probe's mask and never count as fast.
  for (int32_t c = 0; c < kProbeCpus; ++c) {
    if (allowed.test(static_cast<size_t>(c))) low |= uint64_t{1} << c;
  }
  const uint64_t mask = fast_mask & low;
  fast_count = std::popcount(mask);
  // Fast 0b1100 on 8 processors with allowed {0,1,2} gives mask 0b100, fast_count 1 and
  // allowed_count 3.
  allowed_count = static_cast<int32_t>((allowed & first_cpus(cpu_count)).count());
  return mask;
}

int32_t allowed_thread_count(const CpuSet& allowed, const CpuInfoReader& reader) {
  int32_t fast_count = 0;
  int32_t cpu_count = 0;
  const uint64_t probed = probe_big_cores(reader, fast_count, cpu_count);
  int32_t allowed_count = 0;
  const uint64_t mask = allowed_fast_mask(probed, cpu_count, allowed, fast_count, allowed_count);
  // One allowed processor leaves fast_count at most 1, so the clamp yields one thread.
  return thread_count_rule(mask, fast_count, allowed_count, static_cast<int64_t>(allowed.count()));
}

void choose_cpus_pass(CpuChoice& choice, bool same_package, bool distinct_core) {
  std::vector<int32_t>& cpus = *choice.cpus;
  std::vector<int32_t>& core_ids = *choice.core_ids;
  for (int32_t c = 0; c < kCpuSetSize; ++c) {
    // Checked before each candidate, so a wanted of 0 or less, or a list that is already full,
    // adds nothing.
    if (static_cast<int64_t>(cpus.size()) >= choice.wanted) return;
    if (!choice.affinity->test(static_cast<size_t>(c))) continue;
    // An unknown home package (-1) switches this filter off.
    if (same_package && choice.home_package >= 0 &&
        read_topology_value(*choice.reader, c, "physical_package_id") != choice.home_package) {
      continue;
    }
    if (choice.heterogeneous && c < kProbeCpus && ((choice.fast_mask >> c) & 1) == 0) continue;
    // Keeps each processor once across the four passes.
    if (std::find(cpus.begin(), cpus.end(), c) != cpus.end()) continue;
    int32_t core = read_topology_value(*choice.reader, c, "core_id");
    // An unknown core id (-1) never blocks a processor, and -1 entries in the list never match a
    // candidate.
    if (distinct_core && core >= 0 &&
        std::find(core_ids.begin(), core_ids.end(), core) != core_ids.end()) {
      continue;
    }
    cpus.push_back(c);
    core_ids.push_back(core);
  }
}

std::vector<int32_t> choose_cpus(int32_t wanted, const CpuSet& affinity, int32_t home_cpu,
                                 const CpuInfoReader& reader) {
  std::vector<int32_t> cpus;
  std::vector<int32_t> core_ids;
  int32_t fast_count = 0;
  int32_t cpu_count = 0;
  const uint64_t probed = probe_big_cores(reader, fast_count, cpu_count);
  // Fast and slow among the processors that may be used: a process held to
  // slow cores is pinned to them.
  int32_t allowed_count = 0;
  const uint64_t mask = allowed_fast_mask(probed, cpu_count, affinity, fast_count, allowed_count);

  CpuChoice choice;
  choice.cpus = &cpus;
  choice.wanted = wanted;
  choice.affinity = &affinity;
  choice.home_package = read_topology_value(reader, home_cpu, "physical_package_id");
  // Only fast processors are taken when the allowed set holds both kinds. A process held to slow
  // cores gets mask 0 and may use any of them.
  choice.heterogeneous = mask != 0 && fast_count < allowed_count;
  choice.fast_mask = mask;
  choice.core_ids = &core_ids;
  choice.reader = &reader;
  // The passes relax in order: home package with distinct cores, then home package alone, then
  // distinct cores anywhere, then any allowed processor.
  choose_cpus_pass(choice, true, true);
  choose_cpus_pass(choice, true, false);
  choose_cpus_pass(choice, false, true);
  choose_cpus_pass(choice, false, false);
  return cpus;
}

}  // namespace tarvex
