// The runtime-backed turn engine: every slot is a call into the conversation
// state, the heads and the forward pass of the loaded model.
#include <cstddef>
#include <memory>

#include "runtime/attention_hooks.h"
#include "runtime/conversation.h"
#include "runtime/forward.h"
#include "runtime/heads.h"
#include "runtime/model.h"
#include "session/gate.h"
#include "session/turn_driver.h"

namespace tarvex {
namespace {

// What a look-ahead puts back after each trial: the carried state, and the
// pooled state of the session hooks with the capture position, because the
// trial feeds pool into the hooks too. Restoring both leaves the engine as it
// was at the look-ahead's position even when no later feed rewinds the hooks
// (a look-ahead that fails after feeding ends the turn, and the verifier then
// reads the hooks). The token ids past the position are cut as well.
struct LookaheadSnapshot {
  CarryState carry;
  uint8_t hook_capture = 0;
  int32_t capture_position = 0;
  std::vector<HookState> hooks;
  size_t cache_length = 0;
};

// The end of the current session's positions: never past the model's
// context, never past the session's.
int64_t position_limit(const Model& m) {
  const int64_t session = m.context_tokens;
  const int64_t model = static_cast<int64_t>(m.config.context_length);
  return session < model ? session : model;
}

bool fits(const Model& m, int64_t start, int64_t count) {
  return start >= 0 && count >= 0 && start + count <= position_limit(m);
}

bool engine_prefill(void*, Model& m, const std::vector<int32_t>& ids, int32_t start, LogitRequest request,
                    std::vector<float>& logits) {
  if (!fits(m, start, static_cast<int64_t>(ids.size()))) {
    logits.clear();
    return false;
  }
  return prefill_tokens(m, ids, start, request.allowed, request.count, logits);
}

// One token at `position`: the conversation is cut there, so a look-ahead's
// trials are overwritten. No re-feed: the ring slots a trial took held only
// the oldest positions of the window, and feeding the whole window again
// after every trial would cost far more than those positions are worth.
bool engine_feed(void*, Model& m, int32_t token, int32_t position, LogitRequest request,
                 std::vector<float>& logits) {
  if (!fits(m, position, 1) || static_cast<size_t>(position) > m.cache_ids.size()) {
    logits.clear();
    return false;
  }
  if (m.hook_capture != 0 && position < m.capture_position) restore_hook_snapshot(m, position);
  m.cache_ids.resize(static_cast<size_t>(position));
  m.cache_ids.push_back(token);
  if (forward(m, position, request.allowed, request.count, nullptr, logits)) return true;
  m.cache_ids.resize(static_cast<size_t>(position));
  return false;
}

bool engine_make_room(void*, Model& m, int32_t count) { return make_context_room(m, count); }

CarrySnapshot engine_capture(void*, const Model& m) {
  auto snap = std::make_shared<LookaheadSnapshot>();
  snap->carry = capture_carry_state(m);
  snap->hook_capture = m.hook_capture;
  snap->capture_position = m.capture_position;
  if (m.hook_capture != 0) capture_hook_segment(m, m.capture_position, snap->hooks);
  snap->cache_length = m.cache_ids.size();
  return snap;
}

void engine_restore(void*, Model& m, const CarrySnapshot& snapshot) {
  if (!snapshot) return;
  const LookaheadSnapshot& snap = *static_cast<const LookaheadSnapshot*>(snapshot.get());
  restore_carry_state(m, snap.carry);
  if (snap.hook_capture != 0) {
    restore_hook_segment(m, snap.capture_position, snap.hooks);
    m.capture_position = snap.capture_position;
    m.hook_capture = 1;
    // Snapshots the trials pushed belong to positions that are rewritten.
    std::vector<HookSnapshot>& snaps = m.hook_snapshots;
    while (!snaps.empty() && snaps.back().position >= snap.capture_position) {
      m.hook_snapshot_spares.push_back(std::move(snaps.back()));
      snaps.pop_back();
    }
  } else {
    m.hook_capture = 0;
  }
  if (m.cache_ids.size() > snap.cache_length) m.cache_ids.resize(snap.cache_length);
}

std::vector<float> engine_cached_gate(void*, Model& m) { return gate_probabilities_cached(m); }

std::vector<float> engine_gate(void*, Model& m, const std::vector<int32_t>& ids, int32_t sinks) {
  return gate_probabilities(m, ids, sinks);
}

std::vector<float> engine_last_state(void*, Model& m) { return logits_from_last_state(m); }

double engine_verifier(void*, Model& m, const std::vector<int32_t>& ids, int32_t sinks) {
  const double cached = verifier_probability_cached(m);
  if (cached >= 0.0) return cached;
  return verifier_probability(m, ids, sinks);
}

// A splice that would leave the gate and the verifier without their pooled
// state is refused: the re-prefill that follows costs less than the side
// passes every later turn would run over the whole conversation.
int32_t engine_splice(void*, Model& m, const std::vector<int32_t>& head, const std::vector<int32_t>& middle,
                      const std::vector<int32_t>& tail) {
  if (!splice_keeps_hooks(m, static_cast<int64_t>(head.size()), static_cast<int64_t>(tail.size()))) return 0;
  return splice_kv_cache(m, head, middle, tail);
}

bool engine_restart(void*, Model& m, int32_t n_ctx, int32_t sinks, const std::vector<int32_t>& prefix_ids) {
  if (!begin_session(m, n_ctx, sinks)) return false;
  attach_head_hooks(m);
  // Sinks past the prefix hold a tools block: the hooks pool it (with the
  // prefix) apart from the turns, so that a later splice can carry the turns.
  if (m.sink_count > static_cast<int32_t>(prefix_ids.size())) start_hook_segment(m, {}, m.sink_count, 0);
  // The prefix's logits are never read: none are computed.
  if (!prefix_ids.empty()) {
    std::vector<float> unused;
    if (!prefill_tokens(m, prefix_ids, 0, nullptr, 0, unused)) return false;
  }
  // The hooks' state after the prefix, for a reused prefix and a reset.
  m.prefix_hooks_valid = m.hook_capture != 0 && !m.hook_list.hooks.empty() ? 1 : 0;
  capture_hook_states(m, m.prefix_hook_states);
  m.prefix_hooks_position = m.capture_position;
  save_prefix_snapshot(m);
  return true;
}

const TurnEngine kDefaultEngine{nullptr,          engine_prefill, engine_feed,       engine_make_room,
                                engine_capture,   engine_restore, engine_cached_gate, engine_gate,
                                engine_last_state, engine_verifier, engine_splice,    engine_restart};

}  // namespace

const TurnEngine& default_turn_engine() { return kDefaultEngine; }

}  // namespace tarvex
