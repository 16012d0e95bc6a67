// The auxiliary heads (embedding, verifier, call gate) over pooled hidden
// states, and the side pass that feeds a hook from a token list of its own
// in a temporary cache, putting the conversation's cache back afterwards.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvex {

struct Model;
struct TensorGroup;
class AttentionHook;

// The conversation's cache while a side pass runs (and, after
// swap_cache_state, the side pass's leftovers until free_cache_state).
struct SavedCacheState {
  std::vector<int32_t> token_ids;
  std::vector<int32_t> slot_map;
  std::vector<int32_t> sliding_slot_map;
  std::vector<float> conv_tail;
  int32_t conv_position = -1;
  uint8_t* arena = nullptr;  // the mapping, owned while held here
  uint64_t arena_size = 0;
  int32_t context_tokens = 0;
  int32_t kv_capacity = 0;
  int32_t sink_count = 0;
  // The sink count the held mapping was laid out for (differs from
  // sink_count after a splice); the pointers are rebuilt for it.
  int32_t laid_out_sink_count = 0;
  // The rotary carry, so the conversation's next one-token step is the same
  // as without the side pass.
  std::vector<float> last_cos;
  std::vector<float> last_sin;
  int32_t last_rotary_position = -2;
};

// Moves the conversation's cache fields into `saved`, leaving the model with
// empty vectors and no mapping.
void hold_cache_state(Model& model, SavedCacheState& saved);
// Puts the held fields back (swapping the vectors, so `saved` then holds the
// side pass's), unmaps the side pass's mapping and rebuilds the cache
// pointers into the reinstalled one. False when the pointers could not be
// rebuilt.
[[nodiscard]] bool swap_cache_state(Model& model, SavedCacheState& saved);
// Frees what `saved` holds, unmapping a mapping it still holds.
void free_cache_state(SavedCacheState& saved);

// The head's outputs from what `hook` has pooled.
std::vector<float> run_head(const Model& model, const AttentionHook& hook, const TensorGroup& head);
// H x D floats from the pooled rows (Q x D) and the hook's taps.
std::vector<float> head_hidden_layer(const Model& model, const std::vector<float>& pooled,
                                     const std::vector<int32_t>& taps, const TensorGroup& head);
std::vector<float> head_output_layer(const Model& model, const std::vector<float>& hidden, const TensorGroup& head);

// The verifier's probability over `ids` with `sinks` sink positions, or -1
// when there is no verifier head, ids is empty or the side pass failed.
float verifier_probability(Model& model, const std::vector<int32_t>& ids, int32_t sinks);

// Feeds `ids` to `hook` in a temporary cache of |ids| positions with `sinks`
// sinks, in calls of feed_chunk_length tokens; the conversation's cache,
// ids, maps, carry, last hidden state and hook capture are the same
// afterwards on every exit. False when the side pass could not run (no
// mapping, an id outside the vocabulary); an empty `ids` pools nothing.
[[nodiscard]] bool run_side_pass(Model& model, const std::vector<int32_t>& ids, AttentionHook& hook, int32_t sinks);

// Unit-length embedding of `ids`; empty when no head can serve, ids is empty
// or the side pass failed.
std::vector<float> compute_embedding(Model& model, const std::vector<int32_t>& ids);

}  // namespace tarvex
