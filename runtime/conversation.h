// The conversation that the forward pass's positions form: a session over a
// fresh cache, feeds in calls of at most 32 tokens with the re-feed of
// positions the attention windows no longer hold, the carried state outside
// the cache, splices of the cache when the middle of a conversation changes,
// and room-making when the next tokens would overflow the context.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvex {

struct Model;

// What the forward pass carries outside the cache (the live copy is the
// Model fields of the same names).
struct CarryState {
  std::vector<float> conv_tail;
  int32_t conv_position = -1;  // also the position a saved copy belongs to
  std::vector<float> last_cos;
  std::vector<float> last_sin;
  int32_t last_rotary_position = -2;
};

// Tokens per forward call of a feed (less when a window is shorter).
inline constexpr int32_t kPrefillChunk = 32;

// A fresh session of `n_ctx` positions whose first `prefix_len` (clamped)
// are sinks. False when the cache cannot be laid out.
bool begin_session(Model& model, int32_t n_ctx, int32_t prefix_len);

// Feeds `ids` at `start`, re-feeding first the earlier positions whose slots
// now hold others. The last call's logits go to `logits` as asked (-1 all,
// 0 none, n > 0 a list); empty when nothing was fed. False when a forward
// call failed.
bool prefill_tokens(Model& model, const std::vector<int32_t>& ids, int32_t start, const int32_t* allowed_ids,
                    int32_t n_allowed, std::vector<float>& logits);
std::vector<float> prefill_tokens(Model& model, const std::vector<int32_t>& ids, int32_t start,
                                  const int32_t* allowed_ids, int32_t n_allowed);

CarryState capture_carry_state(const Model& model);
// Puts a captured state back into the live fields.
void restore_carry_state(Model& model, const CarryState& state);
void save_prefix_snapshot(Model& model);
// True when the saved prefix state belongs to `position`; then it is live again.
bool restore_prefix_snapshot(Model& model, int32_t position);

// 1 when the cache now holds head + middle + tail, 0 when it refused and
// changed nothing.
int32_t splice_kv_cache(Model& model, const std::vector<int32_t>& head, const std::vector<int32_t>& middle,
                        const std::vector<int32_t>& tail);

// Moves the rows of `old_slots` (and the sliding rows) to positions from
// `first` on, re-rotating keys by `delta` positions.
void shift_kv_rows(Model& model, const std::vector<int32_t>& old_slots, const std::vector<int32_t>& old_sliding_slots,
                   int32_t first, int32_t delta);

// Makes room for `n` more positions by dropping the oldest movable history.
// False when even an empty history leaves no room, or a re-feed failed; the
// caller then ends the turn instead of feeding.
bool make_context_room(Model& model, int32_t n);

}  // namespace tarvex
