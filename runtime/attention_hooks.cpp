#include "runtime/attention_hooks.h"

#include <cmath>
#include <memory>
#include <utility>

#include "runtime/model.h"

namespace tarvex {

void AttentionHook::apply(float* rows, int32_t start, int32_t count) { attention_hook_apply(*this, rows, start, count); }

void AttentionHookList::apply(float* rows, int32_t start, int32_t count) {
  for (AttentionHook* h : hooks) {
    if (h != nullptr) h->apply(rows, start, count);
  }
}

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
  for (int32_t layer : model.active_layers) hook->taps.push_back(layer + 1);

  hook->queries.resize(q * d);
  const std::vector<uint16_t>& copy = head.fp16_copies[0];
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
  const int32_t d = hook.dim;
  const float inv_sqrt_d = 1.0f / std::sqrt(static_cast<float>(d));
  const std::vector<int32_t>* ids = hook.token_ids;

  for (int32_t i = 0; i < count; ++i) {
    const int64_t position = int64_t{start} + i;
    // Rows past the observed sequence have no id and are not pooled.
    if (ids == nullptr || position >= static_cast<int64_t>(ids->size())) break;
    if ((*ids)[static_cast<size_t>(position)] == 0) continue;
    const float* row = rows + static_cast<uint64_t>(i) * static_cast<uint64_t>(d);
    for (int32_t j = 0; j < j_count; ++j) {
      const uint64_t qi = first_query + static_cast<uint64_t>(j);
      const float* query = hook.queries.data() + qi * static_cast<uint64_t>(d);
      float* acc = hook.accumulators.data() + qi * static_cast<uint64_t>(d);
      float dot = 0.0f;
      for (int32_t x = 0; x < d; ++x) dot += query[x] * row[x];
      const float score = dot * inv_sqrt_d;
      float& maximum = hook.maxima[qi];
      if (score > maximum) {
        const float factor = maximum > kHookMaxStart ? std::exp(maximum - score) : 0.0f;
        for (int32_t x = 0; x < d; ++x) acc[x] *= factor;
        hook.sums[qi] *= factor;
        maximum = score;
      }
      const float w = std::exp(score - maximum);
      hook.sums[qi] += w;
      for (int32_t x = 0; x < d; ++x) acc[x] = std::fma(w, row[x], acc[x]);
    }
  }
}

namespace {

void replace_hook(Model& model, std::unique_ptr<AttentionHook>& slot, const TensorGroup& head) {
  slot.reset();
  if (tensor_group_exists(head)) slot.reset(make_attention_hook(model, head, model.cache_ids));
}

void copy_state(const AttentionHook& hook, HookState& state) {
  state.accumulators.assign(hook.accumulators.begin(), hook.accumulators.end());
  state.maxima.assign(hook.maxima.begin(), hook.maxima.end());
  state.sums.assign(hook.sums.begin(), hook.sums.end());
}

void drop_snapshots_from(Model& model, size_t first) {
  std::vector<HookSnapshot>& snaps = model.hook_snapshots;
  while (snaps.size() > first) {
    model.hook_snapshot_spares.push_back(std::move(snaps.back()));
    snaps.pop_back();
  }
}

}  // namespace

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

void capture_hook_states(const Model& model, std::vector<HookState>& out) {
  const std::vector<AttentionHook*>& hooks = model.hook_list.hooks;
  out.resize(hooks.size());
  for (size_t i = 0; i < hooks.size(); ++i) copy_state(*hooks[i], out[i]);
}

std::vector<HookState> capture_hook_states(const Model& model) {
  std::vector<HookState> out;
  capture_hook_states(model, out);
  return out;
}

void restore_hook_states(Model& model, const std::vector<HookState>& states) {
  const std::vector<AttentionHook*>& hooks = model.hook_list.hooks;
  const size_t n = hooks.size() < states.size() ? hooks.size() : states.size();
  for (size_t i = 0; i < n; ++i) {
    AttentionHook& h = *hooks[i];
    const HookState& s = states[i];
    if (s.accumulators.size() == h.accumulators.size() && s.maxima.size() == h.maxima.size() &&
        s.sums.size() == h.sums.size()) {
      h.accumulators.assign(s.accumulators.begin(), s.accumulators.end());
      h.maxima.assign(s.maxima.begin(), s.maxima.end());
      h.sums.assign(s.sums.begin(), s.sums.end());
    }
    h.call_count = 0;
    h.step_start = -1;
  }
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
  capture_hook_states(model, entry.states);
  snaps.push_back(std::move(entry));
}

void restore_hook_snapshot(Model& model, int32_t position) {
  std::vector<HookSnapshot>& snaps = model.hook_snapshots;
  for (size_t i = snaps.size(); i-- > 0;) {
    if (snaps[i].position < position) break;
    if (snaps[i].position == position) {
      restore_hook_states(model, snaps[i].states);
      model.capture_position = position;
      drop_snapshots_from(model, i);
      return;
    }
  }
  model.hook_capture = 0;
}

}  // namespace tarvex
