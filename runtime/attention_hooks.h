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

// A running softmax per query: what one hook has pooled over some rows.
struct HookState {
  std::vector<float> accumulators;
  std::vector<float> maxima;
  std::vector<float> sums;
};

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
  // Rows at positions below `segment_start` pool into `base` instead (empty
  // vectors: nothing pooled). In retrieval mode the session hooks put the
  // boundary after the tools block, so the running state holds only the
  // turns after it: a splice rebuilds the base under a new block and carries
  // the turns' part as it is. The hook's pooled state is the two merged.
  int32_t segment_start = 0;
  HookState base;
};

// Feeds every listed hook (not owned) in list order.
class AttentionHookList : public AttentionHook {
 public:
  ~AttentionHookList() override = default;
  void apply(float* rows, int32_t start, int32_t count) override;

  std::vector<AttentionHook*> hooks;
};

// The running state of the segment that holds `position` (the base below
// the segment start, the running state from it on), one per hook.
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

// The two running states merged: the softmax over the rows of both.
void merge_hook_states(const HookState& a, const HookState& b, HookState& out);
// What `hook` has pooled over every row it saw (its base and running state).
void pooled_hook_state(const AttentionHook& hook, HookState& out);

// The session hooks' pooled states, one per hook.
std::vector<HookState> capture_hook_states(const Model& model);
// Into `out`, reusing its storage.
void capture_hook_states(const Model& model, std::vector<HookState>& out);
// Makes the first min(hooks, states) states the hooks' whole pooled state
// (no base, boundary 0) and resets the call counts. A state whose sizes do
// not match its hook is skipped.
void restore_hook_states(Model& model, const std::vector<HookState>& states);

// The running state of the segment that holds `position`, one per hook.
void capture_hook_segment(const Model& model, int32_t position, std::vector<HookState>& out);
// Puts such states back: below the boundary the base, whose later rows are
// then gone with the running state; from it on the running state.
void restore_hook_segment(Model& model, int32_t position, const std::vector<HookState>& states);
// Hooks that hold `base` below `boundary` and nothing from it on, capture on
// at `position` (at most the boundary), no snapshots.
void start_hook_segment(Model& model, const std::vector<HookState>& base, int32_t boundary, int32_t position);
// The state kept after the static prefix back in the hooks (as their whole
// state), capture on at the prefix's end with no snapshots; without one (or
// when it belongs to another position) capture goes off. True when restored.
bool restore_prefix_hooks(Model& model, int32_t prefix_length);

// Appends a snapshot at `position`, dropping the oldest past 32; the dropped
// snapshot's storage is reused.
void push_hook_snapshot(Model& model, int32_t position);
// Rewinds to the snapshot at `position` (dropping it and every newer one).
// Without one, a rewind to the segment boundary empties the running state and
// a rewind to the end of the static prefix restores the state kept there;
// anything else turns capture off.
void restore_hook_snapshot(Model& model, int32_t position);

}  // namespace tarvex
