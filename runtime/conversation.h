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

// Tokens per forward call: kPrefillChunk, or the smallest window when that
// is shorter, so that two rows of one call never take one ring slot.
int32_t feed_chunk_length(const Model& model);

// A fresh session of `n_ctx` positions whose first `prefix_len` (clamped to
// 0..n_ctx) are sinks: empty ids and last hidden state, hook capture off, a
// cache sized for the whole session (min(n_ctx, sinks + max_window) slots,
// at least 1) with empty slot maps, a zero convolution tail at position 0.
// The rotary carry is kept. False when the cache cannot be laid out (the
// model then has no mapping and every forward call fails).
[[nodiscard]] bool begin_session(Model& model, int32_t n_ctx, int32_t prefix_len);

// Feeds `ids` at `start`, re-feeding first the earlier positions whose slots
// now hold others, in calls of feed_chunk_length tokens; only the last call
// asks for logits, as `allowed_ids` / `n_allowed` say (-1 all, 0 none, n > 0
// a list). `cache_ids` is cut to the first fed position (padded with id 0
// when shorter) and then holds every position that ran. The last call's
// logits go to `logits`; empty when nothing was fed or none were asked.
// False, with `logits` empty, when start is negative, the feed would end
// past `context_tokens` (nothing changed then), or a forward call failed
// (`cache_ids` then ends at the last position that ran).
[[nodiscard]] bool prefill_tokens(Model& model, const std::vector<int32_t>& ids, int32_t start,
                                  const int32_t* allowed_ids, int32_t n_allowed, std::vector<float>& logits);
std::vector<float> prefill_tokens(Model& model, const std::vector<int32_t>& ids, int32_t start,
                                  const int32_t* allowed_ids, int32_t n_allowed);

// Copies of the convolution tail and position and of the rotary carry: what
// a rewind to the current position needs besides the cache rows, the slot
// maps and `cache_ids` (which a feed from an earlier start re-derives).
CarryState capture_carry_state(const Model& model);
// Puts a captured state back into the live fields.
void restore_carry_state(Model& model, const CarryState& state);
void save_prefix_snapshot(Model& model);
// True when the saved prefix state belongs to `position`; then it is live again.
[[nodiscard]] bool restore_prefix_snapshot(Model& model, int32_t position);

// Replaces the cache's middle: keeps `head` (which must be the cached
// prefix) and moves the rows of the cached `tail` (the last positions) to
// follow the new `middle`, which is fed at positions |head| .. s - 1; the
// sink count becomes s = |head| + |middle|. 1 when the cache now holds head +
// middle + tail; 0 when it refused (checked before any change, so nothing
// changed) or when feeding the middle failed (the cache is then unusable
// until a new session). The caller re-prefills on 0 either way.
[[nodiscard]] int32_t splice_kv_cache(Model& model, const std::vector<int32_t>& head,
                                      const std::vector<int32_t>& middle, const std::vector<int32_t>& tail);

// Whether a splice keeping a head of `head_length` and the last
// `tail_length` positions keeps the session hooks capturing: true without
// hooks; else the state kept after the static prefix must belong to the head,
// and the tail must be exactly what the hooks pooled since their segment
// boundary (the sinks), with capture on up to the end of the cache. Then the
// splice rebuilds the hooks' base from the prefix's state and the new middle,
// and carries the tail's pooled part as it is, so that the gate and the
// verifier read the spliced conversation without a side pass. Otherwise the
// splice leaves capture off.
bool splice_keeps_hooks(const Model& model, int64_t head_length, int64_t tail_length);

// Moves the rows of `old_slots` (and, for sliding layers and the memory
// ring, of `old_sliding_slots`) to the slots of positions from `first` on,
// re-rotating keys by `delta` positions. Slots outside a layer are skipped.
void shift_kv_rows(Model& model, const std::vector<int32_t>& old_slots, const std::vector<int32_t>& old_sliding_slots,
                   int32_t first, int32_t delta);

// One cache shift over layers [begin, end): the lists and the rotation row.
struct ShiftKvClosure {
  Model* model = nullptr;
  const std::vector<int32_t>* old_slots = nullptr;
  const std::vector<int32_t>* new_slots = nullptr;
  const std::vector<int32_t>* old_sliding_slots = nullptr;
  const std::vector<int32_t>* new_sliding_slots = nullptr;
  int32_t delta = 0;
  const float* cos_row = nullptr;  // head_dim / 2 values of the angle delta
  const float* sin_row = nullptr;
};
// Moves (and re-rotates) the rows of one layer.
void shift_kv_layers_task(const ShiftKvClosure& closure, int32_t layer);
// The task entry over a layer range.
void shift_kv_layers_entry(void* closure, int32_t begin, int32_t end);
// Runs it over every layer on the model's pool.
void parallel_for_shift_kv(ShiftKvClosure& closure);

// Makes room for `n` more positions (context = the checkpoint's context
// length, and no more than the session's): when they do not fit after
// `n_past`, keeps the prefix, the first min(tools_block_tokens,
// |history_ids|) history ids and the newest history that leaves room, which
// is re-fed at its new positions (full logits, so last_hidden follows).
// False, with nothing changed, when even an empty movable history leaves no
// room; false too when the re-feed failed (the history then holds only the
// kept ids and n_past their end). The caller ends the turn on false.
[[nodiscard]] bool make_context_room(Model& model, int32_t n);

}  // namespace tarvex
