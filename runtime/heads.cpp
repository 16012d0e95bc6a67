/*
 * Turns what an attention hook pooled during a side pass into head outputs, and runs that side
 * pass in a cache of its own. run_side_pass moves the conversation's cache into a SavedCacheState,
 * feeds the ids chunk by chunk through forward with the hook as observer, then swaps the
 * conversation back and frees the side pass's leftovers, in that order. pooled_rows divides the
 * hook's accumulators by their sums, head_hidden_layer lets H learned vectors attend over those
 * rows, and head_output_layer applies a linear map. verifier_probability and compute_embedding
 * chain these over the verifier or embedding head.
 */
#include "runtime/heads.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "runtime/attention_hooks.h"
#include "runtime/conversation.h"
#include "runtime/forward.h"
#include "runtime/kv_cache.h"
#include "runtime/model.h"
#include "runtime/quant.h"

namespace tarvex {

namespace {

// `count` values of head member 0, 2 or 4 in half form: the head's own
// copy when the loader made one, else the tensor's half data. False when
// neither holds that many values.
bool head_halves(const TensorGroup& head, size_t member, uint64_t count, std::vector<float>& out) {
  // member / 2 maps members 0, 2 and 4 to copies 0, 1 and 2.
  const TensorDesc* t = head.tensors[member];
  const std::vector<uint16_t>& copy = head.fp16_copies[member / 2];
  out.resize(count);
  if (!copy.empty()) {
    if (copy.size() < count) return false;
    for (uint64_t i = 0; i < count; ++i) out[i] = fp16_to_float(copy[i]);
    return true;
  }
  // Without a copy the tensor must be of kind 1 and hold at least `count` two-byte values; size is
  // in bytes, so a 10-byte tensor serves a count of up to 5.
  if (t == nullptr || t->kind != 1 || t->data == nullptr || t->size / 2 < count) return false;
  for (uint64_t i = 0; i < count; ++i) out[i] = half_at(t->data, i);
  return true;
}

// A plain half array of `count` values (members 1, 3 and 5).
const uint8_t* half_array(const TensorDesc* t, uint64_t count) {
  if (t == nullptr || t->kind != 1 || t->data == nullptr || t->size / 2 < count) return nullptr;
  return t->data;
}

// T taps of J query rows each give Q = T x J pooled rows of width D; H is the number of hidden
// vectors.
struct HeadShape {
  uint64_t taps = 0;      // T
  uint64_t per_tap = 0;   // J
  uint64_t hidden = 0;    // H
  uint64_t d = 0;         // D
  uint64_t queries() const { return taps * per_tap; }
};

// T and J come from the two dimensions of member 1, H from the first dimension of member 2, and D
// from the model; false when a tensor lacks those dimensions or any count is zero.
bool head_shape(const Model& m, const TensorGroup& head, HeadShape& shape) {
  const TensorDesc* norms = head.tensors[1];
  const TensorDesc* hidden = head.tensors[2];
  if (norms == nullptr || norms->ndim != 2 || hidden == nullptr || hidden->ndim < 1) return false;
  shape.taps = norms->dims[0];
  shape.per_tap = norms->dims[1];
  shape.hidden = hidden->dims[0];
  shape.d = m.config.d_model;
  return shape.queries() > 0 && shape.hidden > 0 && shape.d > 0;
}

// Pooled row q: the accumulator over the sum, or zeros when nothing pooled.
std::vector<float> pooled_rows(const AttentionHook& hook) {
  // Negative counts on the hook become zero, giving an empty result.
  const uint64_t q = static_cast<uint64_t>(std::max(hook.n_queries, 0));
  const uint64_t d = static_cast<uint64_t>(std::max(hook.dim, 0));
  std::vector<float> pooled(q * d, 0.0f);
  // A hook with a base reads both of its segments merged.
  HookState merged;
  if (!hook.base.maxima.empty()) pooled_hook_state(hook, merged);
  const std::vector<float>& acc = hook.base.maxima.empty() ? hook.accumulators : merged.accumulators;
  const std::vector<float>& sums = hook.base.maxima.empty() ? hook.sums : merged.sums;
  // Buffers shorter than the hook's counts give all-zero rows instead of a partial read.
  if (acc.size() < q * d || sums.size() < q) return pooled;
  for (uint64_t i = 0; i < q; ++i) {
    // Rows with a zero, negative or NaN sum stay zero. Example: sums[i] = 4 and accumulator row
    // (2, 8) give (0.5, 2).
    if (!(sums[i] > 0.0f)) continue;
    const float inv = 1.0f / sums[i];
    for (uint64_t x = 0; x < d; ++x) pooled[i * d + x] = acc[i * d + x] * inv;
  }
  return pooled;
}

void l2_normalise(std::vector<float>& v) {
  float ss = 0.0f;
  for (float x : v) ss += x * x;
  // The 1e-12 keeps a zero vector at zero instead of dividing by zero.
  const float inv = 1.0f / std::sqrt(ss + 1e-12f);
  for (float& x : v) x *= inv;
}

}  // namespace

std::vector<float> run_head(const Model& model, const AttentionHook& hook, const TensorGroup& head) {
  // An empty hidden layer, from a bad shape or short data, makes the whole result empty.
  const std::vector<float> h = head_hidden_layer(model, pooled_rows(hook), hook.taps, head);
  if (h.empty()) return {};
  return head_output_layer(model, h, head);
}

std::vector<float> head_hidden_layer(const Model& model, const std::vector<float>& pooled,
                                     const std::vector<int32_t>& taps, const TensorGroup& head) {
  HeadShape sh;
  if (!head_shape(model, head, sh)) return {};
  const uint64_t Q = sh.queries(), J = sh.per_tap, H = sh.hidden, D = sh.d;
  if (pooled.size() < Q * D) return {};
  // Every tensor is checked before any work: Q norm weights, an H x Q bias indexed j x Q + q, and
  // H x D hidden weights; any shortfall returns empty.
  const uint8_t* norm_w = half_array(head.tensors[1], Q);
  const uint8_t* bias = half_array(head.tensors[3], H * Q);
  std::vector<float> hidden_w;
  if (norm_w == nullptr || bias == nullptr || !head_halves(head, 2, H * D, hidden_w)) return {};

  // 1. Valid query rows: those whose tap value is among the taps and below T.
  std::vector<uint8_t> valid(Q, 0);
  // Row q belongs to tap q / J: with J = 3, rows 3..5 are tap 1 and count only when 1 appears in
  // `taps`.
  for (uint64_t q = 0; q < Q; ++q) {
    const uint64_t t = q / J;
    valid[q] = std::find(taps.begin(), taps.end(), static_cast<int64_t>(t)) != taps.end() ? 1 : 0;
  }

  // 2. RMS-normalised rows with the per-row weight.
  const float inv_d = 1.0f / static_cast<float>(D);
  std::vector<float> normed(Q * D, 0.0f);
  for (uint64_t q = 0; q < Q; ++q) {
    if (!valid[q]) continue;
    const float* p = pooled.data() + q * D;
    float ss = 0.0f;
    for (uint64_t i = 0; i < D; ++i) ss += p[i] * p[i];
    // inv_r is 1 / sqrt(mean square + 1e-6). With D = 4 and p = (1, 1, 1, 1), ss = 4 and the mean
    // square is 1, so a weight of 2 gives a row of about 2. Invalid rows stay zero.
    const float inv_r = 1.0f / std::sqrt(std::fma(ss, inv_d, 1e-6f));
    const float w = half_at(norm_w, q);
    float* out = normed.data() + q * D;
    for (uint64_t i = 0; i < D; ++i) out[i] = (p[i] * w) * inv_r;
  }

  // 3. Each hidden vector attends over the normalised rows.
  const float inv_sqrt_d = 1.0f / std::sqrt(static_cast<float>(D));
  std::vector<float> result(H * D, 0.0f);
  std::vector<float> e(Q, 0.0f);
  for (uint64_t j = 0; j < H; ++j) {
    const float* wj = hidden_w.data() + j * D;
    // Scores left in e by the previous j for invalid rows are never used, because the exponent
    // loop zeroes them. Subtracting the maximum keeps exp from overflowing.
    float best = -1e30f;
    for (uint64_t q = 0; q < Q; ++q) {
      if (!valid[q]) continue;
      const float* nq = normed.data() + q * D;
      float dot = 0.0f;
      for (uint64_t i = 0; i < D; ++i) dot += nq[i] * wj[i];
      e[q] = dot * inv_sqrt_d + half_at(bias, j * Q + q);
      best = std::max(best, e[q]);
    }
    float sum = 0.0f;
    for (uint64_t q = 0; q < Q; ++q) {
      e[q] = valid[q] ? std::exp(e[q] - best) : 0.0f;
      sum += e[q];
    }
    float* out = result.data() + j * D;
    for (uint64_t q = 0; q < Q; ++q) {
      // When no row is valid, every e is zero and sum is 0; this skip keeps the division from
      // running, so the hidden vector stays zero.
      if (!(e[q] > 0.0f)) continue;
      const float weight = e[q] * (1.0f / sum);
      const float* nq = normed.data() + q * D;
      for (uint64_t i = 0; i < D; ++i) out[i] = std::fma(weight, nq[i], out[i]);
    }
  }
  return result;
}

std::vector<float> head_output_layer(const Model& model, const std::vector<float>& hidden, const TensorGroup& head) {
  (void)model;
  const TensorDesc* w = head.tensors[4];
  if (w == nullptr || w->ndim != 2) return {};
  // W is outputs x width; only the first `width` values of `hidden` are read, so a longer H x D
  // input is accepted.
  const uint64_t outputs = w->dims[0], width = w->dims[1];
  if (outputs == 0 || hidden.size() < width) return {};
  std::vector<float> weights;
  if (!head_halves(head, 4, outputs * width, weights)) return {};
  // The bias counts only as a one-dimensional half array of one value per output.
  const TensorDesc* b = head.tensors[5];
  const bool has_bias = b != nullptr && b->kind == 1 && b->ndim == 1 && b->dims[0] == outputs &&
                        half_array(b, outputs) != nullptr;
  std::vector<float> y(outputs, 0.0f);
  for (uint64_t i = 0; i < outputs; ++i) {
    // y[i] = bias[i] + row i of W dotted with hidden.
    float acc = has_bias ? half_at(b->data, i) : 0.0f;
    const float* row = weights.data() + i * width;
    for (uint64_t k = 0; k < width; ++k) acc += row[k] * hidden[k];
    y[i] = acc;
  }
  return y;
}

void hold_cache_state(Model& model, SavedCacheState& saved) {
  Model& m = model;
  KvCache& kv = m.kv_cache;
  saved.token_ids.clear();
  saved.slot_map.clear();
  saved.sliding_slot_map.clear();
  saved.conv_tail.clear();
  // saved's vectors were cleared first, so each swap leaves the model's vector empty.
  saved.token_ids.swap(m.cache_ids);
  saved.slot_map.swap(kv.slot_map);
  saved.sliding_slot_map.swap(kv.sliding_slot_map);
  saved.conv_tail.swap(m.conv_tail);
  saved.conv_position = m.conv_position;
  // The mapping changes owner and the model keeps no pointer to it, so the side pass maps its own
  // and cannot write into the conversation's bytes.
  saved.arena = kv.arena;
  saved.arena_size = kv.arena_size;
  kv.arena = nullptr;
  kv.arena_size = 0;
  saved.context_tokens = m.context_tokens;
  saved.kv_capacity = m.kv_capacity;
  saved.sink_count = m.sink_count;
  saved.laid_out_sink_count = kv.laid_out_sink_count;
  // The rotary carry is copied, not swapped, so the model still holds it during the side pass.
  saved.last_cos = m.last_cos;
  saved.last_sin = m.last_sin;
  saved.last_rotary_position = m.last_rotary_position;
}

bool swap_cache_state(Model& model, SavedCacheState& saved) {
  Model& m = model;
  KvCache& kv = m.kv_cache;
  m.cache_ids.swap(saved.token_ids);
  kv.slot_map.swap(saved.slot_map);
  kv.sliding_slot_map.swap(saved.sliding_slot_map);
  m.conv_tail.swap(saved.conv_tail);
  m.conv_position = saved.conv_position;
  // The mapping in the model is now the side pass's. It is unmapped before the held one is
  // installed, and saved's pointer is cleared so free_cache_state cannot unmap the reinstalled
  // mapping.
  unmap_kv_arena(kv.arena, kv.arena_size);
  kv.arena = saved.arena;
  kv.arena_size = saved.arena_size;
  saved.arena = nullptr;
  saved.arena_size = 0;
  m.context_tokens = saved.context_tokens;
  m.kv_capacity = saved.kv_capacity;
  m.sink_count = saved.sink_count;
  m.last_cos.swap(saved.last_cos);
  m.last_sin.swap(saved.last_sin);
  m.last_rotary_position = saved.last_rotary_position;
  // The reinstalled mapping has the size of this layout, so it is kept.
  kv.laid_out_sink_count = saved.laid_out_sink_count;
  // relayout_kv_cache plans from kv_capacity and laid_out_sink_count, so both are restored before
  // it runs; the pointers are rebuilt into the held mapping, whose rows are left as they were.
  if (kv.arena == nullptr) return true;
  return relayout_kv_cache(m);
}

void free_cache_state(SavedCacheState& saved) {
  unmap_kv_arena(saved.arena, saved.arena_size);
  // Swapping with a default state releases the vectors' storage and resets every field.
  SavedCacheState empty;
  std::swap(saved, empty);
}

bool run_side_pass(Model& model, const std::vector<int32_t>& ids, AttentionHook& hook, int32_t sinks) {
  Model& m = model;
  // An empty list returns before anything is moved aside.
  if (ids.empty()) return true;
  // The size is passed on as int32_t, so longer lists are refused.
  if (ids.size() > static_cast<size_t>(INT32_MAX)) return false;

  // 1. The conversation aside, with its last hidden state and capture flag.
  SavedCacheState saved;
  hold_cache_state(m, saved);
  std::vector<float> hidden;
  hidden.swap(m.last_hidden);
  const uint8_t capture = m.hook_capture;

  // 2.-3. A session of its own, fed in chunks with the hook as observer.
  bool ok = begin_session(m, static_cast<int32_t>(ids.size()), sinks);
  const size_t chunk = static_cast<size_t>(feed_chunk_length(m));
  std::vector<float> unused;
  // Each chunk is appended to cache_ids before forward runs it from position `at`; n_allowed = 0
  // and the observer mean that no logits are produced. Example: 10 ids with a chunk of 4 run 0..3,
  // 4..7 and 8..9. The loop stops at the first failure.
  for (size_t at = 0; ok && at < ids.size(); at += chunk) {
    const size_t n = std::min(chunk, ids.size() - at);
    m.cache_ids.insert(m.cache_ids.end(), ids.begin() + static_cast<ptrdiff_t>(at),
                       ids.begin() + static_cast<ptrdiff_t>(at + n));
    ok = forward(m, static_cast<int32_t>(at), nullptr, 0, &hook, unused);
  }

  // 4.-6. The conversation back, on every exit.
  const bool restored = swap_cache_state(m, saved);
  m.hook_capture = capture;
  m.last_hidden.swap(hidden);
  free_cache_state(saved);
  return ok && restored;
}

float verifier_probability(Model& model, const std::vector<int32_t>& ids, int32_t sinks) {
  if (!tensor_group_exists(model.verifier_head) || ids.empty()) return -1.0f;
  std::unique_ptr<AttentionHook> hook(make_attention_hook(model, model.verifier_head, ids));
  if (!hook || !run_side_pass(model, ids, *hook, sinks)) return -1.0f;
  const std::vector<float> y = run_head(model, *hook, model.verifier_head);
  if (y.empty()) return -1.0f;
  // Sigmoid of the first output: y[0] = 0 gives 0.5.
  return 1.0f / (1.0f + std::exp(-y[0]));
}

std::vector<float> compute_embedding(Model& model, const std::vector<int32_t>& ids) {
  const bool embedding = tensor_group_exists(model.embedding_head);
  if (ids.empty() || (!embedding && !tensor_group_exists(model.verifier_head))) return {};
  // Without an embedding head the verifier head serves, but only its hidden layer (H x D values)
  // is used, not its output layer; the side pass uses no sinks.
  const TensorGroup& head = embedding ? model.embedding_head : model.verifier_head;
  std::unique_ptr<AttentionHook> hook(make_attention_hook(model, head, ids));
  if (!hook || !run_side_pass(model, ids, *hook, 0)) return {};
  std::vector<float> v = embedding ? run_head(model, *hook, head)
                                   : head_hidden_layer(model, pooled_rows(*hook), hook->taps, head);
  if (v.empty()) return {};
  l2_normalise(v);
  return v;
}

}  // namespace tarvex
