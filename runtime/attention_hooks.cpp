/*
 * Pools hidden rows into per-query running softmax states and keeps those states in step with a
 * conversation that can be rewound. make_attention_hook fills a hook's query rows from a head's
 * first tensor or its fp16 copy. Each apply call is matched to a tap through call_count and
 * step_start, and attention_hook_apply sends rows below segment_start into base and later rows
 * into the running vectors through pool_rows. merge_hook_states rescales two states to a shared
 * maximum, which is how base and running state are combined. The Model-level functions share
 * hook_list, hook_snapshots, hook_snapshot_spares, capture_position and hook_capture, and
 * attach_head_hooks, start_hook_segment and restore_prefix_hooks each drop every snapshot.
 */
#include "runtime/attention_hooks.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "runtime/model.h"

namespace tarvex {

void AttentionHook::apply(float* rows, int32_t start, int32_t count) { attention_hook_apply(*this, rows, start, count); }

// Every listed hook reads the same rows, and pool_rows takes them as const, so one hook cannot
// change what the next one sees; null entries are skipped.
void AttentionHookList::apply(float* rows, int32_t start, int32_t count) {
  for (AttentionHook* h : hooks) {
    if (h != nullptr) h->apply(rows, start, count);
  }
}

// Sizes come from the norms tensor alone: dims[0] taps times dims[1] queries each, so norms 3 x 4
// with d_model 512 gives Q = 12 and 6144 query floats. Any failed check returns null, and the
// unique_ptr frees the partly built hook.
AttentionHook* make_attention_hook(const Model& model, const TensorGroup& head, const std::vector<int32_t>& token_ids) {
  const TensorDesc* weights = head.tensors[0];
  const TensorDesc* norms = head.tensors[1];
  if (weights == nullptr || norms == nullptr || norms->ndim != 2) return nullptr;
  const uint64_t taps = norms->dims[0], per_tap = norms->dims[1];
  const uint64_t d = model.config.d_model;
  const uint64_t q = taps * per_tap;
  if (q == 0 || d == 0 || q > INT32_MAX || q * d > (uint64_t{1} << 32)) return nullptr;

  auto hook = std::make_unique<AttentionHook>();
  hook->n_queries = static_cast<int32_t>(q);
  hook->dim = static_cast<int32_t>(d);
  hook->queries_per_tap = static_cast<int32_t>(per_tap);
  hook->taps.reserve(model.active_layers.size() + 1);
  hook->taps.push_back(0);
  // Tap values pick query blocks: call k of a step pools with queries from taps[k] * J on. Active
  // layers {3, 7} give taps {0, 4, 8}, so the norms shape needs at least 9 blocks of J, or the
  // later calls are skipped by apply.
  for (int32_t layer : model.active_layers) hook->taps.push_back(layer + 1);

  hook->queries.resize(q * d);
  const std::vector<uint16_t>& copy = head.fp16_copies[0];
  // The fp16 copy is used when present; otherwise the raw tensor must be kind 1 with at least two
  // bytes per value.
  if (!copy.empty()) {
    if (copy.size() < q * d) return nullptr;
    for (uint64_t i = 0; i < q * d; ++i) hook->queries[i] = fp16_to_float(copy[i]);
  } else {
    if (weights->kind != 1 || weights->data == nullptr || weights->size < q * d * 2) return nullptr;
    for (uint64_t i = 0; i < q * d; ++i) hook->queries[i] = half_at(weights->data, i);
  }
  hook->accumulators.assign(q * d, 0.0f);
  hook->maxima.assign(q, kHookMaxStart);
  hook->sums.assign(q, 0.0f);
  hook->call_count = 0;
  hook->step_start = -1;
  hook->token_ids = &token_ids;
  return hook.release();
}

namespace {

// Only a default-built state counts as empty; clear_state and clear_running leave sized vectors,
// which count as holding state even when nothing was pooled.
bool state_empty(const HookState& s) { return s.maxima.empty(); }

void clear_state(HookState& s, size_t queries, size_t dim) {
  s.accumulators.assign(queries * dim, 0.0f);
  s.maxima.assign(queries, kHookMaxStart);
  s.sums.assign(queries, 0.0f);
}

// Pools `count` rows into one running state, for the queries of one tap.
void pool_rows(const AttentionHook& hook, float* acc_base, float* maxima, float* sums, uint64_t first_query,
               const float* rows, int32_t start, int32_t count) {
  const int32_t j_count = hook.queries_per_tap;
  const int32_t d = hook.dim;
  const float inv_sqrt_d = 1.0f / std::sqrt(static_cast<float>(d));
  const std::vector<int32_t>* ids = hook.token_ids;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t position = int64_t{start} + i;
    // Rows past the observed sequence have no id and are not pooled.
    if (ids == nullptr || position >= static_cast<int64_t>(ids->size())) break;
    // Positions only grow along the rows, which is why the check above breaks, while a single id-0
    // position is just skipped.
    if ((*ids)[static_cast<size_t>(position)] == 0) continue;
    const float* row = rows + static_cast<uint64_t>(i) * static_cast<uint64_t>(d);
    // Online softmax per query: when a score beats the running maximum m, the accumulator and sum
    // are scaled by exp(m - score) before the new row adds weight exp(score - m). Scores 1 then 3
    // leave sum = e^-2 + 1 ≈ 1.135 and acc = 0.135 x row1 + row2.
    for (int32_t j = 0; j < j_count; ++j) {
      const uint64_t qi = first_query + static_cast<uint64_t>(j);
      const float* query = hook.queries.data() + qi * static_cast<uint64_t>(d);
      float* acc = acc_base + qi * static_cast<uint64_t>(d);
      float dot = 0.0f;
      for (int32_t x = 0; x < d; ++x) dot += query[x] * row[x];
      const float score = dot * inv_sqrt_d;
      float& maximum = maxima[qi];
      if (score > maximum) {
        const float factor = maximum > kHookMaxStart ? std::exp(maximum - score) : 0.0f;
        for (int32_t x = 0; x < d; ++x) acc[x] *= factor;
        sums[qi] *= factor;
        maximum = score;
      }
      const float w = std::exp(score - maximum);
      sums[qi] += w;
      for (int32_t x = 0; x < d; ++x) acc[x] = std::fma(w, row[x], acc[x]);
    }
  }
}

}  // namespace

// Calls that share a start are one step's consecutive taps: the first call with a new start is tap
// 0, and each later one is the next index. call_count advances before the checks, so a skipped
// call still uses up its tap, and a call past the last tap is ignored.
void attention_hook_apply(AttentionHook& hook, float* rows, int32_t start, int32_t count) {
  int32_t k = 0;
  if (start == hook.step_start) {
    k = hook.call_count;
  } else {
    hook.step_start = start;
  }
  hook.call_count = k + 1;
  if (k < 0 || static_cast<size_t>(k) >= hook.taps.size() || count <= 0 || rows == nullptr || start < 0) return;

  const int32_t j_count = hook.queries_per_tap;
  const uint64_t first_query = static_cast<uint64_t>(hook.taps[static_cast<size_t>(k)]) * static_cast<uint64_t>(j_count);
  if (first_query + static_cast<uint64_t>(j_count) > static_cast<uint64_t>(hook.n_queries)) return;

  // Rows below the segment boundary go to the base.
  const int32_t below = static_cast<int32_t>(std::clamp<int64_t>(int64_t{hook.segment_start} - start, 0, count));
  // For example, segment_start 100, start 96 and count 10 give below = 4: rows 96..99 go to base
  // and rows 100..105 to the running state.
  if (below > 0) {
    HookState& b = hook.base;
    // The base is sized on first use to Q queries of dim floats, to match the running vectors.
    if (state_empty(b)) clear_state(b, hook.maxima.size(), static_cast<size_t>(std::max(hook.dim, 0)));
    pool_rows(hook, b.accumulators.data(), b.maxima.data(), b.sums.data(), first_query, rows, start, below);
  }
  if (below < count) {
    pool_rows(hook, hook.accumulators.data(), hook.maxima.data(), hook.sums.data(), first_query,
              rows + static_cast<uint64_t>(below) * static_cast<uint64_t>(hook.dim), start + below, count - below);
  }
}

// If a is empty or shaped unlike b, the result is b as it stands; an empty b gives a. Otherwise
// each query is rescaled to m = max(ma, mb): ma 2 and mb 5 weight a by e^-3 and b by 1, so sums
// and accumulators add up as if one softmax had seen both row sets.
void merge_hook_states(const HookState& a, const HookState& b, HookState& out) {
  if (state_empty(a) || a.maxima.size() != b.maxima.size() || a.accumulators.size() != b.accumulators.size()) {
    out = b;
    return;
  }
  if (state_empty(b)) {
    out = a;
    return;
  }
  const size_t q = b.maxima.size();
  const size_t d = q > 0 ? b.accumulators.size() / q : 0;
  out.accumulators.resize(b.accumulators.size());
  out.maxima.resize(q);
  out.sums.resize(q);
  for (size_t i = 0; i < q; ++i) {
    const float ma = a.maxima[i], mb = b.maxima[i];
    const float* xa = a.accumulators.data() + i * d;
    const float* xb = b.accumulators.data() + i * d;
    float* x = out.accumulators.data() + i * d;
    // A query that one side never pooled takes the other's state as it is.
    if (!(ma > kHookMaxStart) || !(mb > kHookMaxStart)) {
      const bool from_a = ma > kHookMaxStart;
      const HookState& s = from_a ? a : b;
      out.maxima[i] = s.maxima[i];
      out.sums[i] = s.sums[i];
      std::copy(from_a ? xa : xb, (from_a ? xa : xb) + d, x);
      continue;
    }
    const float m = std::max(ma, mb);
    const float fa = std::exp(ma - m), fb = std::exp(mb - m);
    out.maxima[i] = m;
    out.sums[i] = std::fma(a.sums[i], fa, b.sums[i] * fb);
    for (size_t e = 0; e < d; ++e) x[e] = std::fma(xa[e], fa, xb[e] * fb);
  }
}

// Base is merged in as a; a hook with no base returns its running state alone.
void pooled_hook_state(const AttentionHook& hook, HookState& out) {
  HookState live;
  live.accumulators = hook.accumulators;
  live.maxima = hook.maxima;
  live.sums = hook.sums;
  if (state_empty(hook.base)) {
    out = std::move(live);
    return;
  }
  merge_hook_states(hook.base, live, out);
}

namespace {

// The old hook is destroyed first, so a missing head or a null from make_attention_hook leaves the
// slot empty; new hooks observe model.cache_ids.
void replace_hook(Model& model, std::unique_ptr<AttentionHook>& slot, const TensorGroup& head) {
  slot.reset();
  if (tensor_group_exists(head)) slot.reset(make_attention_hook(model, head, model.cache_ids));
}

void copy_state(const AttentionHook& hook, HookState& state) {
  state.accumulators.assign(hook.accumulators.begin(), hook.accumulators.end());
  state.maxima.assign(hook.maxima.begin(), hook.maxima.end());
  state.sums.assign(hook.sums.begin(), hook.sums.end());
}

bool fits(const AttentionHook& h, const HookState& s) {
  return s.accumulators.size() == h.accumulators.size() && s.maxima.size() == h.maxima.size() &&
         s.sums.size() == h.sums.size();
}

// Sizes that do not match leave the vectors as they are. The counters reset either way, so the
// next apply starts a new step at tap 0 even at an unchanged start.
void set_running(AttentionHook& h, const HookState& s) {
  if (fits(h, s)) {
    h.accumulators.assign(s.accumulators.begin(), s.accumulators.end());
    h.maxima.assign(s.maxima.begin(), s.maxima.end());
    h.sums.assign(s.sums.begin(), s.sums.end());
  }
  h.call_count = 0;
  h.step_start = -1;
}

void clear_running(AttentionHook& h) {
  std::fill(h.accumulators.begin(), h.accumulators.end(), 0.0f);
  std::fill(h.maxima.begin(), h.maxima.end(), kHookMaxStart);
  std::fill(h.sums.begin(), h.sums.end(), 0.0f);
  h.call_count = 0;
  h.step_start = -1;
}

// The boundary of the session hooks (they share it); -1 without hooks.
int32_t session_boundary(const Model& model) {
  const std::vector<AttentionHook*>& hooks = model.hook_list.hooks;
  if (hooks.empty()) return -1;
  const int32_t b = hooks[0]->segment_start;
  for (const AttentionHook* h : hooks)
    if (h->segment_start != b) return -1;
  return b;
}

// Dropped snapshots move to the spares so push_hook_snapshot can reuse their vectors' capacity.
void drop_snapshots_from(Model& model, size_t first) {
  std::vector<HookSnapshot>& snaps = model.hook_snapshots;
  while (snaps.size() > first) {
    model.hook_snapshot_spares.push_back(std::move(snaps.back()));
    snaps.pop_back();
  }
}

}  // namespace

// The list holds raw pointers, so it is rebuilt after both slots are replaced. The verifier is
// listed before the gate, and state vectors follow the list order, so with only a gate hook, index
// 0 is the gate.
void attach_head_hooks(Model& model) {
  replace_hook(model, model.verifier_hook, model.verifier_head);
  replace_hook(model, model.gate_hook, model.gate_head);
  model.hook_list.hooks.clear();
  if (model.verifier_hook) model.hook_list.hooks.push_back(model.verifier_hook.get());
  if (model.gate_hook) model.hook_list.hooks.push_back(model.gate_hook.get());
  model.capture_position = 0;
  model.hook_capture = model.hook_list.hooks.empty() ? 0 : 1;
  drop_snapshots_from(model, 0);
}

// A hook with no base is copied straight across; otherwise base and running state are merged. out
// is resized to the hook count, and its entries' storage is reused.
void capture_hook_states(const Model& model, std::vector<HookState>& out) {
  const std::vector<AttentionHook*>& hooks = model.hook_list.hooks;
  out.resize(hooks.size());
  for (size_t i = 0; i < hooks.size(); ++i) {
    if (state_empty(hooks[i]->base)) {
      copy_state(*hooks[i], out[i]);
    } else {
      pooled_hook_state(*hooks[i], out[i]);
    }
  }
}

std::vector<HookState> capture_hook_states(const Model& model) {
  std::vector<HookState> out;
  capture_hook_states(model, out);
  return out;
}

void restore_hook_states(Model& model, const std::vector<HookState>& states) {
  const std::vector<AttentionHook*>& hooks = model.hook_list.hooks;
  const size_t n = std::min(hooks.size(), states.size());
  for (size_t i = 0; i < n; ++i) {
    AttentionHook& h = *hooks[i];
    // A fitting state is the hook's whole pool, so the base goes and the boundary returns to 0. A
    // misfit keeps both base and running state and only resets the counters.
    if (fits(h, states[i])) {
      h.base = HookState{};
      h.segment_start = 0;
    }
    set_running(h, states[i]);
  }
}

void capture_hook_segment(const Model& model, int32_t position, std::vector<HookState>& out) {
  const std::vector<AttentionHook*>& hooks = model.hook_list.hooks;
  out.resize(hooks.size());
  for (size_t i = 0; i < hooks.size(); ++i) {
    const AttentionHook& h = *hooks[i];
    // Below the boundary with no base, a cleared state of the hook's sizes is written, so
    // restore_hook_segment's size check still accepts it.
    if (position >= h.segment_start) {
      copy_state(h, out[i]);
    } else if (state_empty(h.base)) {
      clear_state(out[i], h.maxima.size(), static_cast<size_t>(std::max(h.dim, 0)));
    } else {
      out[i] = h.base;
    }
  }
}

void restore_hook_segment(Model& model, int32_t position, const std::vector<HookState>& states) {
  const std::vector<AttentionHook*>& hooks = model.hook_list.hooks;
  const size_t n = std::min(hooks.size(), states.size());
  for (size_t i = 0; i < n; ++i) {
    AttentionHook& h = *hooks[i];
    if (position >= h.segment_start) {
      set_running(h, states[i]);
    } else {
      // Below the boundary, every running row lies after position, so the running state is
      // cleared.
      if (fits(h, states[i])) h.base = states[i];
      clear_running(h);
    }
  }
}

void start_hook_segment(Model& model, const std::vector<HookState>& base, int32_t boundary, int32_t position) {
  const std::vector<AttentionHook*>& hooks = model.hook_list.hooks;
  for (size_t i = 0; i < hooks.size(); ++i) {
    AttentionHook& h = *hooks[i];
    h.base = i < base.size() && fits(h, base[i]) ? base[i] : HookState{};
    h.segment_start = boundary;
    clear_running(h);
  }
  model.capture_position = position;
  model.hook_capture = hooks.empty() ? 0 : 1;
  drop_snapshots_from(model, 0);
}

bool restore_prefix_hooks(Model& model, int32_t prefix_length) {
  if (model.prefix_hooks_valid == 0 || model.prefix_hooks_position != prefix_length || model.hook_list.hooks.empty()) {
    model.hook_capture = 0;
    return false;
  }
  restore_hook_states(model, model.prefix_hook_states);
  model.capture_position = prefix_length;
  model.hook_capture = 1;
  drop_snapshots_from(model, 0);
  return true;
}

void push_hook_snapshot(Model& model, int32_t position) {
  std::vector<HookSnapshot>& snaps = model.hook_snapshots;
  HookSnapshot entry;
  if (snaps.size() >= kMaxHookSnapshots) {
    // The oldest goes; its storage takes the new state.
    entry = std::move(snaps.front());
    snaps.erase(snaps.begin());
  } else if (!model.hook_snapshot_spares.empty()) {
    entry = std::move(model.hook_snapshot_spares.back());
    model.hook_snapshot_spares.pop_back();
  }
  entry.position = position;
  capture_hook_segment(model, position, entry.states);
  snaps.push_back(std::move(entry));
}

void restore_hook_snapshot(Model& model, int32_t position) {
  std::vector<HookSnapshot>& snaps = model.hook_snapshots;
  // The scan runs newest first and stops at the first older position, so it relies on positions
  // rising along the vector. A match is restored and then dropped together with every later
  // snapshot.
  for (size_t i = snaps.size(); i-- > 0;) {
    if (snaps[i].position < position) break;
    if (snaps[i].position == position) {
      restore_hook_segment(model, position, snaps[i].states);
      model.capture_position = position;
      drop_snapshots_from(model, i);
      return;
    }
  }
  // The running state from the boundary on is empty there, so a rewind to
  // the boundary needs no snapshot (the base is whole once capture passed it).
  if (model.hook_capture != 0 && position >= 0 && position == session_boundary(model) &&
      model.capture_position >= position) {
    for (AttentionHook* h : model.hook_list.hooks) clear_running(*h);
    model.capture_position = position;
    size_t keep = snaps.size();
    while (keep > 0 && snaps[keep - 1].position >= position) --keep;
    drop_snapshots_from(model, keep);
    return;
  }
  if (model.hook_capture != 0 && model.prefix_hooks_valid != 0 && position == model.prefix_hooks_position &&
      model.capture_position >= position && restore_prefix_hooks(model, position))
    return;
  model.hook_capture = 0;
}

}  // namespace tarvex
