// The hashed n-gram memory: for every position of a forward call each memory
// slot hashes the n-grams ending there, fetches one table row per hash head,
// projects the concatenated rows to a gate key and a value, stores the value
// int8-coded in the cache's memory ring, and sums the stored values of the
// position and of earlier positions a fixed stride apart. The forward pass
// adds the sum to the slot's layer input through a sigmoid gate.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/checkpoint.h"

namespace tarvex {

struct Model;
struct ThreadPool;

// Values per scale in the memory ring.
inline constexpr int32_t kMemoryRingGroup = 32;

// Table row (in head `head`'s block of memory_rows rows, counted from the
// start of the table) that the n-gram ending at `position` of `ids` hashes
// to, or -1 when the n-gram is not complete (position < n - 1) or the head
// is outside the configuration. Ids before position 0 count as 0. The hash
// loop never runs past the position, so any n costs at most position + 1
// steps.
int64_t ngram_table_row(const ModelConfig& config, const int32_t* ids, int32_t position, int32_t head);

// Runs memory slot `slot` over the positions start .. size(cache_ids) - 1,
// after the forward pass has written the slot maps of those positions:
// writes their ring rows and fills `keys` and `outputs` with ntok x d_model
// floats each (token row t is position start + t). Uses the model's memory
// buffers, activation and pool. A slot index outside the model, an empty
// range or a missing ring leaves both vectors sized and zero.
void compute_ngram_memory(Model& model, int32_t slot, int32_t start, std::vector<float>& keys,
                          std::vector<float>& outputs);

// One slot's gate over token rows, for `apply_memory_gate`. Every pointer is
// the forward pass's and must stay valid for the dispatch.
struct MemoryGateClosure {
  int32_t d_model = 0;
  const float* u = nullptr;                             // mix output rows (no memory)
  const std::vector<std::vector<float>>* keys = nullptr;  // per-slot gate keys
  int32_t slot = 0;
  float* u_memory = nullptr;                               // memory input rows, updated
  const std::vector<std::vector<float>>* outputs = nullptr;  // per-slot memory outputs
};

// Task body over token rows [begin, end): row t of u_memory +=
// sigmoid(dot(norm(u_t), norm(key_t)) / sqrt(d_model)) x output_t, the
// norms without weights. Every slot of a layer gates against the same u.
void apply_memory_gate(void* closure, int32_t begin, int32_t end);

// Runs apply_memory_gate over `n_rows` token rows on `pool`.
void parallel_for_memory_gate(ThreadPool& pool, int32_t n_rows, MemoryGateClosure& closure);

}  // namespace tarvex
