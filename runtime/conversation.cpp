/*
 * Manages the positions of a conversation over the model's KV cache. begin_session sizes a fresh
 * cache and clears the carried state. prefill_tokens feeds ids in chunks, first re-feeding earlier
 * positions whose ring slots were reused. make_context_room drops old history by re-feeding its
 * newest part at lower positions. splice_kv_cache checks every condition before changing anything,
 * then moves and re-rotates the kept tail rows through shift_kv_rows (which spreads layers over
 * the thread pool) and feeds the new middle. The splice slot lists live on the Model, so repeated
 * splices reuse their storage.
 */
#include "runtime/conversation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "runtime/attention_hooks.h"
#include "runtime/forward.h"
#include "runtime/kv_cache.h"
#include "runtime/model.h"
#include "runtime/quant.h"
#include "runtime/rotary.h"
#include "runtime/thread_pool.h"

namespace tarvex {

namespace {

// No range check: callers test for non-negative values first (move_rows, pair_in), since a
// negative value would wrap to a huge offset.
uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }

// kv_bits 2..4 select the layout of codes plus per-head norms; any other value uses int8 rows with
// per-head scales, and shift_kv_layers_task branches on this.
bool compressed_form(const Model& m) { return m.kv_bits >= 2 && m.kv_bits <= 4; }

// Whether `map` holds `position` at `slot`.
bool map_holds(const std::vector<int32_t>& map, int32_t slot, int32_t position) {
  return slot >= 0 && static_cast<size_t>(slot) < map.size() && map[static_cast<size_t>(slot)] == position;
}

// The layer keeps its rows in the sliding ring (and the sliding slot map).
bool layer_uses_sliding(const Model& m, int32_t layer) {
  // A 64-bit mask cannot mark layers from 64 on, so those layers are never global and use the
  // sliding ring whenever a sliding window exists.
  const bool global = layer >= 0 && layer < 64 && ((m.config.global_layer_mask >> layer) & 1u) != 0;
  return m.sliding_window != 0 && !global;
}

// Rotates the pairs (j, j + half) of one head by the table row.
void rotate_pairs(float* x, int32_t head_dim, const float* c, const float* s) {
  // Each pair (a, b) becomes (a·c − b·s, a·s + b·c), a plane rotation; with c = 1 and s = 0 the
  // head is unchanged. With an odd head_dim the last element is left alone.
  const int32_t half = head_dim / 2;
  for (int32_t j = 0; j < half; ++j) {
    const float a = x[j], b = x[j + half];
    x[j] = a * c[j] - b * s[j];
    x[j + half] = a * s[j] + b * c[j];
  }
}

// Re-quantises one int8 key head after rotating it by the table row.
void rotate_int8_head(int8_t* codes, float* scale, int32_t head_dim, const float* c, const float* s,
                      std::vector<float>& x) {
  x.resize(static_cast<size_t>(head_dim));
  // Dequantises with the head's single scale and rotates in float; re-quantising then recomputes
  // the scale, because rotation can change the largest magnitude.
  for (int32_t d = 0; d < head_dim; ++d) x[static_cast<size_t>(d)] = static_cast<float>(codes[d]) * *scale;
  rotate_pairs(x.data(), head_dim, c, s);
  quantize_row_int8(x.data(), static_cast<uint64_t>(head_dim), codes, scale);
}

// Decodes a compressed key head into the natural basis, rotates it and codes
// it again.
void rotate_compressed_head(const Model& m, uint8_t* codes, float* norm, int32_t head_dim, const float* c,
                            const float* s, std::vector<float>& x, std::vector<int8_t>& levels) {
  x.resize(static_cast<size_t>(head_dim));
  levels.resize(static_cast<size_t>(head_dim));
  decompress_kv_vector(m, codes, levels.data(), head_dim);
  // Levels times the norm times the codebook's kv_code_scale give the head in the transformed
  // basis. A Walsh–Hadamard transform scaled by 1/sqrt(head_dim) is orthonormal and is its own
  // inverse, so it returns the head to the basis where the rotary pairs apply.
  const float factor = *norm * m.codebooks.kv_code_scale;
  for (int32_t d = 0; d < head_dim; ++d) x[static_cast<size_t>(d)] = static_cast<float>(levels[static_cast<size_t>(d)]) * factor;
  walsh_hadamard_transform(x.data(), static_cast<uint32_t>(head_dim));
  const float inv_root = 1.0f / std::sqrt(static_cast<float>(head_dim));
  for (float& v : x) v *= inv_root;
  rotate_pairs(x.data(), head_dim, c, s);
  *norm = compress_kv_vector(m, x.data(), codes, head_dim);
}

// Copies rows of `row_bytes` from the old slots to the new ones through a
// scratch, so overlapping lists are safe. Pairs outside `length` are skipped.
void move_rows(uint8_t* base, uint64_t row_bytes, const std::vector<int32_t>& from, const std::vector<int32_t>& to,
               int32_t length, std::vector<uint8_t>& scratch) {
  // Two passes: every source is read into scratch before any destination is written. For example,
  // moving {5,6} to {4,5}, row 5 reaches slot 4 before row 6 overwrites slot 5.
  if (base == nullptr || row_bytes == 0) return;
  const size_t n = std::min(from.size(), to.size());
  scratch.resize(n * row_bytes);
  for (size_t i = 0; i < n; ++i) {
    if (from[i] < 0 || from[i] >= length) continue;
    std::memcpy(scratch.data() + i * row_bytes, base + u64(from[i]) * row_bytes, row_bytes);
  }
  for (size_t i = 0; i < n; ++i) {
    // A pair whose source is in range but whose destination is not is read yet never written.
    if (from[i] < 0 || from[i] >= length || to[i] < 0 || to[i] >= length) continue;
    std::memcpy(base + u64(to[i]) * row_bytes, scratch.data() + i * row_bytes, row_bytes);
  }
}

// Same test as the write pass of move_rows, so the later transpose and re-rotation passes touch
// exactly the rows that were written.
bool pair_in(const std::vector<int32_t>& from, const std::vector<int32_t>& to, size_t i, int32_t length) {
  return from[i] >= 0 && from[i] < length && to[i] >= 0 && to[i] < length;
}

}  // namespace

int32_t feed_chunk_length(const Model& model) {
  int32_t n = kPrefillChunk;
  // Windows of zero or less mean that window is absent and do not limit the chunk. For example,
  // window_length 16 with no sliding window gives 16. The result is at least 1, so the feed loop
  // always advances.
  if (model.window_length > 0) n = std::min(n, model.window_length);
  if (model.sliding_window > 0) n = std::min(n, model.sliding_window);
  return std::max(n, 1);
}

bool begin_session(Model& model, int32_t n_ctx, int32_t prefix_len) {
  Model& m = model;
  // A negative size becomes 0; cap is then 0, so the cache gets one slot.
  n_ctx = std::max(n_ctx, 0);
  m.cache_ids.clear();
  m.cache_ids.reserve(static_cast<size_t>(n_ctx));
  m.last_hidden.clear();
  m.context_tokens = n_ctx;
  m.sink_count = std::clamp(prefix_len, 0, n_ctx);
  m.hook_capture = 0;
  // Computed in 64 bits so sinks + max_window cannot overflow. For example, n_ctx 4096, prefix 100
  // and max_window 1024 give 1124 slots; with n_ctx 512 the cache gets 512.
  const int64_t cap = std::min<int64_t>(n_ctx, int64_t{m.sink_count} + std::max(m.max_window, 0));
  m.kv_capacity = cap >= 1 ? static_cast<int32_t>(cap) : std::max(n_ctx, 1);
  const bool ok = layout_kv_cache(m);
  // The maps are reset to −1 (empty) even when the layout failed.
  m.kv_cache.slot_map.assign(static_cast<size_t>(m.kv_capacity), -1);
  if (m.sliding_window != 0) {
    m.kv_cache.sliding_slot_map.assign(static_cast<size_t>(m.kv_capacity), -1);
  } else {
    m.kv_cache.sliding_slot_map.clear();
  }
  const ModelConfig& c = m.config;
  const uint64_t K = c.conv_kernel;
  if (K > 1) {
    // K − 1 earlier rows per layer of the concatenated q, k and v widths, zeroed for position 0.
    // For example, kernel 4, 2 layers and width 96 give 3·2·96 = 576 floats.
    const uint64_t qkv_width = u64(c.n_heads) * c.head_dim + u64(c.n_kv_heads) * c.head_dim +
                               u64(c.n_kv_heads) * c.v_head_dim;
    m.conv_tail.assign((K - 1) * c.n_layers * qkv_width, 0.0f);
  } else {
    m.conv_tail.clear();
  }
  m.conv_position = 0;
  return ok;
}

bool prefill_tokens(Model& model, const std::vector<int32_t>& ids, int32_t start, const int32_t* allowed_ids,
                    int32_t n_allowed, std::vector<float>& logits) {
  Model& m = model;
  logits.clear();
  const int64_t end = int64_t{start} + static_cast<int64_t>(ids.size());
  // The end is computed in 64 bits; this refusal comes before any change, so cache_ids is left as
  // it was.
  if (start < 0 || end > m.context_tokens) return false;
  const int32_t c = static_cast<int32_t>(std::min<size_t>(m.cache_ids.size(), INT32_MAX));
  const std::vector<int32_t>& map = m.kv_cache.slot_map;
  const std::vector<int32_t>& sliding_map = m.kv_cache.sliding_slot_map;

  // 1. The first earlier position that a window still covers at the end
  // but whose slot now holds another position; never past start.
  int32_t b = start;
  // Re-feeding is considered only when the cache already reaches start; a shorter cache is padded
  // later, with b at start. The scan begins at the lowest position any window covers at end, never
  // below the sinks. For example, sinks 4, max_window 8, start 20 and 3 ids give end 23 and a scan
  // from 15.
  if (c >= start && !map.empty()) {
    const int64_t lowest = std::max<int64_t>(m.sink_count, end - m.max_window);
    b = static_cast<int32_t>(std::min<int64_t>(lowest, start));
    for (; b < start; ++b) {
      // The scan stops at the first position a window still needs whose slot has been reused.
      // Everything from there up to start is re-fed, including later positions that may still be
      // intact.
      if (b >= end - m.window_length && !map_holds(map, slot_of(m, b, m.window_length), b)) break;
      if (m.sliding_window != 0 && b >= end - m.sliding_window &&
          !map_holds(sliding_map, slot_of(m, b, m.sliding_window), b))
        break;
    }
  }

  // 2. The feed list.
  std::vector<int32_t> refed;
  const std::vector<int32_t>* feed = &ids;
  if (b < start) {
    // The re-fed span is the cached ids of [b, start) followed by the new ids, so those positions
    // run again with their own ids.
    refed.assign(m.cache_ids.begin() + b, m.cache_ids.begin() + start);
    refed.insert(refed.end(), ids.begin(), ids.end());
    feed = &refed;
  }

  // 3. Hooks rewind with the cache.
  if (m.hook_capture != 0 && b < m.capture_position) restore_hook_snapshot(m, b);

  // 4. Cut (or pad) to the first fed position.
  m.cache_ids.resize(static_cast<size_t>(b), 0);

  // 5. Chunks; only the last asks for logits.
  const size_t total = feed->size();
  const size_t chunk = static_cast<size_t>(feed_chunk_length(m));
  // For example, 70 tokens in chunks of 32 make calls of 32, 32 and 6, and only the third asks for
  // logits.
  for (size_t at = 0; at < total; at += chunk) {
    const size_t n = std::min(chunk, total - at);
    const bool last = at + n == total;
    const int32_t call_start = static_cast<int32_t>(m.cache_ids.size());
    // The chunk's ids are appended before forward runs at call_start. On failure only this chunk
    // is removed, so cache_ids ends at the last chunk that ran.
    m.cache_ids.insert(m.cache_ids.end(), feed->begin() + static_cast<ptrdiff_t>(at),
                       feed->begin() + static_cast<ptrdiff_t>(at + n));
    if (!forward(m, call_start, last ? allowed_ids : nullptr, last ? n_allowed : 0, nullptr, logits)) {
      m.cache_ids.resize(static_cast<size_t>(call_start));
      logits.clear();
      return false;
    }
  }
  return true;
}

std::vector<float> prefill_tokens(Model& model, const std::vector<int32_t>& ids, int32_t start,
                                  const int32_t* allowed_ids, int32_t n_allowed) {
  std::vector<float> logits;
  // Callers of this form read the logits alone; a failed feed leaves them empty.
  static_cast<void>(prefill_tokens(model, ids, start, allowed_ids, n_allowed, logits));
  return logits;
}

CarryState capture_carry_state(const Model& model) {
  CarryState s;
  s.conv_tail = model.conv_tail;
  s.conv_position = model.conv_position;
  // Vector assignment copies the contents, so later forward calls do not alter the captured state.
  s.last_cos = model.last_cos;
  s.last_sin = model.last_sin;
  s.last_rotary_position = model.last_rotary_position;
  return s;
}

void restore_carry_state(Model& model, const CarryState& state) {
  model.conv_tail = state.conv_tail;
  model.conv_position = state.conv_position;
  model.last_cos = state.last_cos;
  model.last_sin = state.last_sin;
  model.last_rotary_position = state.last_rotary_position;
}

void save_prefix_snapshot(Model& model) {
  model.prefix_carry = capture_carry_state(model);
  model.prefix_carry_valid = 1;
}

bool restore_prefix_snapshot(Model& model, int32_t position) {
  // The saved conv_position doubles as the snapshot's position, so the snapshot is restored only
  // at that exact position. Restoring does not clear the flag, so one snapshot can serve repeated
  // restores.
  if (model.prefix_carry_valid == 0 || position != model.prefix_carry.conv_position) return false;
  restore_carry_state(model, model.prefix_carry);
  return true;
}

int32_t splice_kv_cache(Model& model, const std::vector<int32_t>& head, const std::vector<int32_t>& middle,
                        const std::vector<int32_t>& tail) {
  Model& m = model;
  KvCache& kv = m.kv_cache;
  const int64_t h = static_cast<int64_t>(head.size());
  const int64_t s = h + static_cast<int64_t>(middle.size());
  const int64_t r = static_cast<int64_t>(tail.size());
  const int64_t c = static_cast<int64_t>(m.cache_ids.size());
  const int64_t o = c - r;
  const int32_t wl = m.window_length, sw = m.sliding_window;

  // 1. Every refusal before any change.
  if (kv.slot_map.empty()) return 0;
  // The kept head must lie within the current sinks.
  if (h > m.sink_count) return 0;
  // The cache must hold max_window positions after the new sinks, or the whole context. For
  // example, max_window 1024, s 150 and context 4096 need 1174 slots.
  if (m.kv_capacity < std::min<int64_t>(int64_t{m.max_window} + s, m.context_tokens)) return 0;
  // When the sliding window differs from the full one, the layout must already provide s sink
  // slots.
  if (kv.laid_out_sink_count < s && sw != 0 && sw != wl) return 0;
  if (r > wl) return 0;
  // o is where the tail starts in the cache; it may not overlap the sinks. The spliced
  // conversation must also fit the context.
  if (o < m.sink_count || m.context_tokens < s + r) return 0;
  for (int64_t k = 0; k < h; ++k) {
    const size_t i = static_cast<size_t>(k);
    // Each head position must hold the same id and sit in its own slot k.
    if (m.cache_ids[i] != head[i] || !map_holds(kv.slot_map, static_cast<int32_t>(k), static_cast<int32_t>(k))) return 0;
  }
  std::vector<int32_t>& old_slots = m.splice_old_slots;
  std::vector<int32_t>& old_sliding = m.splice_old_sliding_slots;
  old_slots.clear();
  old_sliding.clear();
  for (int64_t i = 0; i < r; ++i) {
    const int32_t p = static_cast<int32_t>(o + i);
    const int32_t slot = slot_of(m, p, wl);
    // Each tail position must hold its id in the slot slot_of gives. Those slots, in position
    // order, are the sources of the move.
    if (m.cache_ids[static_cast<size_t>(p)] != tail[static_cast<size_t>(i)] || !map_holds(kv.slot_map, slot, p)) return 0;
    old_slots.push_back(slot);
  }
  // Only the last min(sw, r) tail positions still have sliding rows. For example, sw 8 and r 20
  // give w 8, positions c−8 .. c−1.
  const int64_t w = sw != 0 ? std::min<int64_t>(sw, r) : 0;
  for (int64_t p = c - w; p < c; ++p) {
    const int32_t slot = slot_of(m, static_cast<int32_t>(p), sw);
    if (!map_holds(kv.sliding_slot_map, slot, static_cast<int32_t>(p))) return 0;
    old_sliding.push_back(slot);
  }
  // The moved rows must fit the layers as laid out (implied by the checks
  // above for a consistent cache; a guard against one that is not).
  for (uint32_t l = 0; l < m.config.n_layers && l < kv.layer_lengths.size(); ++l) {
    const bool sliding = layer_uses_sliding(m, static_cast<int32_t>(l));
    const int64_t need = sliding ? s + w : s + r;
    if (need > kv.layer_lengths[l]) return 0;
  }
  // The memory ring moves by the sliding list when a sliding window exists, as in step 4 of
  // shift_kv_rows, so it needs room for that many rows after s.
  if (m.config.memory_slots > 0 && s + (sw != 0 ? w : r) > kv.memory_length) return 0;

  // The tail's pooled part, when the hooks follow the splice.
  const bool carry = !m.hook_list.hooks.empty() && splice_keeps_hooks(m, h, r);
  std::vector<HookState> tail_hooks;
  // Taken while cache_ids still ends at c, before any row moves or the middle feed.
  if (carry && r > 0) capture_hook_segment(m, static_cast<int32_t>(c), tail_hooks);

  // 2.-3. New sinks; move and re-rotate the kept rows.
  const int32_t s32 = static_cast<int32_t>(s);
  const int32_t h32 = static_cast<int32_t>(h);
  const int32_t r32 = static_cast<int32_t>(r);
  const int32_t w32 = static_cast<int32_t>(w);
  m.sink_count = s32;
  // delta = s − o moves the tail from positions o.. to s... For example, head 10 and middle 40 (s
  // = 50) with the tail at 200 give delta −150, so keys are rotated back 150 positions.
  shift_kv_rows(m, old_slots, old_sliding, s32, static_cast<int32_t>(s - o));

  // 4. Slot maps of the new layout.
  std::fill(kv.slot_map.begin(), kv.slot_map.end(), -1);
  // Head positions sit in slots 0..h−1 and tail positions in identity slots s..s+r−1. Slots h..s−1
  // stay −1 until the middle feed fills them.
  for (int32_t k = 0; k < h32; ++k) kv.slot_map[static_cast<size_t>(k)] = k;
  for (int32_t i = 0; i < r32; ++i) kv.slot_map[static_cast<size_t>(s32 + i)] = s32 + i;
  if (sw != 0) {
    std::fill(kv.sliding_slot_map.begin(), kv.sliding_slot_map.end(), -1);
    for (int32_t k = 0; k < h32; ++k) kv.sliding_slot_map[static_cast<size_t>(k)] = k;
    // Tail index i goes to slot s + i mod sw, the same slot shift_kv_rows computed for
    // new_sliding.
    for (int32_t i = r32 - w32; i < r32; ++i) kv.sliding_slot_map[static_cast<size_t>(s32 + i % sw)] = s32 + i;
  }

  // 5. The convolution restarts at the prefix's carry, or from zero rows.
  if (!restore_prefix_snapshot(m, h32)) m.conv_position = -1;

  // 6.-8. The hooks, the middle at its positions, then the kept tail ids.
  // Hooks that keep capturing take the prefix's state as their base and pool
  // the middle into it; the tail's pooled part goes on as it was.
  if (carry) {
    start_hook_segment(m, m.prefix_hook_states, s32, h32);
  } else {
    attach_head_hooks(m);
  }
  std::vector<float> unused;
  // sink_count is already s, so the re-feed scan starts at s or later and b stays at h. cache_ids
  // is cut to the head and the middle runs at h..s−1 with no logits. On failure the tail ids are
  // not appended.
  if (!prefill_tokens(m, middle, h32, nullptr, 0, unused)) return 0;
  // The tail ids are appended without a forward call, because their rows already sit in slots s...
  m.cache_ids.insert(m.cache_ids.end(), tail.begin(), tail.end());
  if (carry) {
    if (r > 0) restore_hook_segment(m, s32, tail_hooks);
    // The capture position becomes the new cache end, s + r.
    m.capture_position = s32 + r32;
  }
  return 1;
}

bool splice_keeps_hooks(const Model& model, int64_t head_length, int64_t tail_length) {
  const Model& m = model;
  const std::vector<AttentionHook*>& hooks = m.hook_list.hooks;
  if (hooks.empty()) return true;
  // The saved prefix hook state must have been taken at exactly the head's length.
  if (m.prefix_hooks_valid == 0 || m.prefix_hooks_position != head_length) return false;
  if (tail_length == 0) return true;
  const int64_t c = static_cast<int64_t>(m.cache_ids.size());
  // With a tail, capture must run up to the cache end, and every hook's segment must begin where
  // the tail begins, at c − tail_length.
  if (m.hook_capture == 0 || m.capture_position != c) return false;
  for (const AttentionHook* hook : hooks)
    if (hook->segment_start != c - tail_length) return false;
  return true;
}

void shift_kv_layers_task(const ShiftKvClosure& closure, int32_t layer) {
  Model& m = *closure.model;
  const KvCache& kv = m.kv_cache;
  const ModelConfig& cfg = m.config;
  const uint64_t l = static_cast<uint64_t>(layer);
  if (l >= kv.layer_lengths.size()) return;
  const bool sliding = layer_uses_sliding(m, layer);
  // Sliding layers use the sliding lists, which hold only the last w tail positions; full layers
  // use the whole tail.
  const std::vector<int32_t>& from = sliding ? *closure.old_sliding_slots : *closure.old_slots;
  const std::vector<int32_t>& to = sliding ? *closure.new_sliding_slots : *closure.new_slots;
  const int32_t length = kv.layer_lengths[l];
  const int32_t n_kv = static_cast<int32_t>(cfg.n_kv_heads);
  const int32_t hd = static_cast<int32_t>(cfg.head_dim);
  const uint64_t kv_dim = u64(n_kv) * u64(hd);
  const uint64_t v_kv_dim = u64(n_kv) * cfg.v_head_dim;
  const size_t n = std::min(from.size(), to.size());
  // Rotation is skipped for delta 0, for heads too small to hold a pair, and when shift_kv_rows
  // had no rotation row.
  const bool rotate = closure.delta != 0 && hd >= 2 && closure.cos_row != nullptr && closure.sin_row != nullptr;

  // Each pool thread reuses its own buffers across layers and calls, so concurrent layers never
  // share scratch.
  thread_local std::vector<uint8_t> scratch;
  thread_local std::vector<float> x;
  thread_local std::vector<int8_t> levels;

  if (compressed_form(m)) {
    const uint64_t kb = kv_head_code_bytes(m.kv_bits, u64(hd));
    const uint64_t vb = kv_head_code_bytes(m.kv_bits, cfg.v_head_dim);
    uint8_t* kc = kv.k_codes[l];
    uint8_t* vc = kv.v_codes[l];
    float* kn = kv.k_norms[l];
    float* vn = kv.v_norms[l];
    if (kc == nullptr || vc == nullptr || kn == nullptr || vn == nullptr) return;
    // Codes and norms move as raw bytes; afterwards only key heads are re-rotated, in their
    // destination slots.
    move_rows(kc, u64(n_kv) * kb, from, to, length, scratch);
    move_rows(vc, u64(n_kv) * vb, from, to, length, scratch);
    move_rows(reinterpret_cast<uint8_t*>(kn), u64(n_kv) * sizeof(float), from, to, length, scratch);
    move_rows(reinterpret_cast<uint8_t*>(vn), u64(n_kv) * sizeof(float), from, to, length, scratch);
    if (!rotate) return;
    for (size_t i = 0; i < n; ++i) {
      if (!pair_in(from, to, i, length)) continue;
      const uint64_t slot = u64(to[i]);
      for (int32_t kh = 0; kh < n_kv; ++kh) {
        // Head kh of a slot starts at (slot·n_kv + kh)·kb bytes, and its norm is at slot·n_kv +
        // kh.
        rotate_compressed_head(m, kc + slot * u64(n_kv) * kb + u64(kh) * kb, &kn[slot * u64(n_kv) + u64(kh)], hd,
                               closure.cos_row, closure.sin_row, x, levels);
      }
    }
    return;
  }

  int8_t* kr = kv.k_rows[l];
  int8_t* vr = kv.v_rows[l];
  int8_t* vt = kv.v_transposed[l];
  float* ks = kv.k_scales[l];
  float* vs = kv.v_scales[l];
  if (kr == nullptr || vr == nullptr || vt == nullptr || ks == nullptr || vs == nullptr) return;
  move_rows(reinterpret_cast<uint8_t*>(kr), kv_dim, from, to, length, scratch);
  move_rows(reinterpret_cast<uint8_t*>(vr), v_kv_dim, from, to, length, scratch);
  move_rows(reinterpret_cast<uint8_t*>(ks), u64(n_kv) * sizeof(float), from, to, length, scratch);
  move_rows(reinterpret_cast<uint8_t*>(vs), u64(n_kv) * sizeof(float), from, to, length, scratch);
  const uint64_t stride = static_cast<uint64_t>(kv.layer_strides[l]);
  for (size_t i = 0; i < n; ++i) {
    if (!pair_in(from, to, i, length)) continue;
    const uint64_t slot = u64(to[i]);
    // v_transposed stores values column-wise with layer_strides[l] as its row stride. It is
    // rebuilt for each destination slot from the moved v_rows: element e goes to vt[e·stride +
    // slot].
    for (uint64_t e = 0; e < v_kv_dim; ++e) vt[e * stride + slot] = vr[slot * v_kv_dim + e];
    if (!rotate) continue;
    for (int32_t kh = 0; kh < n_kv; ++kh) {
      rotate_int8_head(kr + slot * kv_dim + u64(kh) * u64(hd), &ks[slot * u64(n_kv) + u64(kh)], hd, closure.cos_row,
                       closure.sin_row, x);
    }
  }
}

void shift_kv_layers_entry(void* closure, int32_t begin, int32_t end) {
  const ShiftKvClosure& c = *static_cast<const ShiftKvClosure*>(closure);
  for (int32_t layer = begin; layer < end; ++layer) shift_kv_layers_task(c, layer);
}

void parallel_for_shift_kv(ShiftKvClosure& closure) {
  const int32_t n_layers = static_cast<int32_t>(std::min<uint32_t>(closure.model->config.n_layers, INT32_MAX));
  if (n_layers <= 0) return;
  // Each layer writes only its own layer's arrays and thread-local scratch, so any split of the
  // layer range is independent.
  parallel_for(closure.model->pool, n_layers, shift_kv_layers_entry, &closure);
}

void shift_kv_rows(Model& model, const std::vector<int32_t>& old_slots, const std::vector<int32_t>& old_sliding_slots,
                   int32_t first, int32_t delta) {
  Model& m = model;
  KvCache& kv = m.kv_cache;
  const int32_t sw = m.sliding_window;

  // 1. The new slots of the same positions.
  std::vector<int32_t>& new_slots = m.splice_new_slots;
  std::vector<int32_t>& new_sliding = m.splice_new_sliding_slots;
  new_slots.resize(old_slots.size());
  // Tail positions land in consecutive slots first, first+1, ….
  for (size_t i = 0; i < old_slots.size(); ++i) new_slots[i] = first + static_cast<int32_t>(i);
  new_sliding.resize(old_sliding_slots.size());
  const int64_t skipped = static_cast<int64_t>(old_slots.size()) - static_cast<int64_t>(old_sliding_slots.size());
  for (size_t i = 0; i < old_sliding_slots.size(); ++i) {
    const int64_t k = skipped + static_cast<int64_t>(i);
    // The sliding sources are the last entries of the tail, so entry i is tail index skipped + i,
    // taken mod sw and kept non-negative. For example, tail 20 and sw 8 give skipped 12; i = 0
    // maps to first + 4.
    new_sliding[i] = sw != 0 ? first + static_cast<int32_t>(((k % sw) + sw) % sw) : first + static_cast<int32_t>(i);
  }

  // 2. The rotation row of the angle delta, evaluated directly (the carry
  // is cleared so that no angle step is taken); it becomes the carry.
  std::vector<float> cos_row, sin_row;
  if (delta != 0) {
    m.last_cos.clear();
    m.last_sin.clear();
    prepare_rotary_tables(m, delta, 1);
    cos_row = m.rotary_cos;
    sin_row = m.rotary_sin;
  }
  const uint64_t half = m.config.head_dim / 2;
  // Rotation needs at least head_dim/2 table values; without them every layer only moves its rows.
  const bool have_row = cos_row.size() >= half && sin_row.size() >= half && half > 0;

  // 3. Every layer through the pool.
  ShiftKvClosure closure;
  closure.model = &m;
  closure.old_slots = &old_slots;
  closure.new_slots = &new_slots;
  closure.old_sliding_slots = &old_sliding_slots;
  closure.new_sliding_slots = &new_sliding;
  closure.delta = delta;
  closure.cos_row = have_row ? cos_row.data() : nullptr;
  closure.sin_row = have_row ? sin_row.data() : nullptr;
  parallel_for_shift_kv(closure);

  // 4. The memory ring, on this thread.
  if (kv.memory_values == nullptr || kv.memory_scales == nullptr || kv.memory_length <= 0) return;
  const std::vector<int32_t>& from = sw != 0 ? old_sliding_slots : old_slots;
  const std::vector<int32_t>& to = sw != 0 ? new_sliding : new_slots;
  const uint64_t d = m.config.d_model;
  // Each ring row is d_model bytes of values plus one float scale per 32 values. For example,
  // d_model 256 gives 256 bytes and 8 scales.
  const uint64_t groups = d / 32;
  const uint64_t rows = u64(kv.memory_length);
  for (uint64_t j = 0; j < m.config.memory_slots; ++j) {
    move_rows(reinterpret_cast<uint8_t*>(kv.memory_values + j * rows * d), d, from, to, kv.memory_length,
              m.splice_ring_scratch);
    move_rows(reinterpret_cast<uint8_t*>(kv.memory_scales + j * rows * groups), groups * sizeof(float), from, to,
              kv.memory_length, m.splice_ring_scratch);
  }
}

bool make_context_room(Model& model, int32_t n) {
  Model& m = model;
  SessionState& st = m.session;
  int64_t context = m.config.context_length;
  if (m.context_tokens > 0) context = std::min<int64_t>(context, m.context_tokens);
  const int64_t need = std::max(n, 0);
  if (need + st.n_past <= context) return true;

  const int64_t history = static_cast<int64_t>(st.history_ids.size());
  const int64_t kept = std::clamp<int64_t>(st.tools_block_tokens, 0, history);
  const int64_t base = int64_t{st.prefix_token_count} + kept;
  // base is the prefix plus the kept tools block. room is what history may use after reserving n.
  // For example, context 4096, n 100, prefix 200 and kept 300 give room 3496; with 5000 history
  // ids, f = min(4700, 3496) = 3496.
  const int64_t room = context - need - base;
  if (room < 0) return false;
  const int64_t f = std::min(std::max<int64_t>(history - kept, 0), room);

  // Copied before history_ids is cut below.
  std::vector<int32_t> tail(st.history_ids.end() - static_cast<ptrdiff_t>(f), st.history_ids.end());
  bool ok = true;
  if (f > 0) {
    std::vector<float> unused;
    // Fed at base, right after the kept ids, so these tokens move to lower positions.
    ok = prefill_tokens(m, tail, static_cast<int32_t>(base), nullptr, -1, unused);
  }
  // Cut to the kept ids whatever the feed's outcome; on success the fed tail follows them, and
  // n_past becomes base + f.
  st.history_ids.resize(static_cast<size_t>(kept));
  if (!ok) {
    st.n_past = static_cast<int32_t>(base);
    return false;
  }
  st.history_ids.insert(st.history_ids.end(), tail.begin(), tail.end());
  st.n_past = static_cast<int32_t>(base + f);
  return true;
}

}  // namespace tarvex
