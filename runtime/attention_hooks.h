// Attention-pooling hooks: fixed query rows of an auxiliary head attend, with
// a running softmax, over the hidden rows that the forward pass hands them
// (the embedding output, then one row set per active layer). Only running
// sums are kept, so a conversation of any length costs Q x D floats per hook.
//
// The model owns its two session hooks (verifier, gate) and lists them in
// `hook_list`; snapshots of their running state let a conversation rewind
// without re-running the model. Everything here runs on the dispatching
// thread, between pool dispatches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvex {

struct Model;
struct TensorGroup;

// Snapshots kept at most.
inline constexpr size_t kMaxHookSnapshots = 32;
// Running maxima start here; a query whose maximum is still this value has
// pooled nothing.
inline constexpr float kHookMaxStart = -1e30f;

class AttentionHook {
 public:
  virtual ~AttentionHook() = default;
  // rows: count rows of dim floats for positions start .. start + count - 1.
  virtual void apply(float* rows, int32_t start, int32_t count);

  int32_t n_queries = 0;        // Q = taps x queries_per_tap
  int32_t dim = 0;              // D
  int32_t queries_per_tap = 0;  // J
  // Tap value of each apply call of one forward step: 0, then L + 1 per
  // active layer L in list order.
  std::vector<int32_t> taps;
  // Token id per position of the observed sequence; id 0 is not pooled.
  // Positions past its end are not pooled either. Not owned: the list must
  // outlive every forward call the hook observes.
  const std::vector<int32_t>* token_ids = nullptr;
  std::vector<float> queries;       // Q x D
  std::vector<float> accumulators;  // Q x D
  std::vector<float> maxima;        // Q
  std::vector<float> sums;          // Q
  int32_t call_count = 0;
  int32_t step_start = -1;
};

// Feeds every listed hook (not owned) in list order.
class AttentionHookList : public AttentionHook {
 public:
  ~AttentionHookList() override = default;
  void apply(float* rows, int32_t start, int32_t count) override;

  std::vector<AttentionHook*> hooks;
};

struct HookState {
  std::vector<float> accumulators;
  std::vector<float> maxima;
  std::vector<float> sums;
};

struct HookSnapshot {
  int32_t position = 0;
  std::vector<HookState> states;  // one per hook of the list, in list order
};

// A new hook over `head` (which must exist) observing `token_ids`; owned by
// the caller. The hook keeps the address of `token_ids`, which must outlive
// it. Null when the head's shapes do not fit the model.
AttentionHook* make_attention_hook(const Model& model, const TensorGroup& head, const std::vector<int32_t>& token_ids);

// The pooling step of a plain hook (what AttentionHook::apply does).
void attention_hook_apply(AttentionHook& hook, float* rows, int32_t start, int32_t count);

// Gives the model fresh verifier and gate hooks over its `cache_ids`, lists
// them, and restarts capture at position 0 (on exactly when a hook exists)
// with no snapshots.
void attach_head_hooks(Model& model);

std::vector<HookState> capture_hook_states(const Model& model);
// Into `out`, reusing its storage.
void capture_hook_states(const Model& model, std::vector<HookState>& out);
// Puts the first min(hooks, states) states back and resets the call counts.
// A state whose sizes do not match its hook is skipped.
void restore_hook_states(Model& model, const std::vector<HookState>& states);

// Appends a snapshot at `position`, dropping the oldest past 32; the dropped
// snapshot's storage is reused.
void push_hook_snapshot(Model& model, int32_t position);
// Rewinds to the snapshot at `position` (dropping it and every newer one) or,
// when none is stored, turns capture off.
void restore_hook_snapshot(Model& model, int32_t position);

}  // namespace tarvex
