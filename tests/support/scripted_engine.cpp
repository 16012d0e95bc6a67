/*
 * Implements a TurnEngine whose callbacks are free functions that cast the context pointer back to
 * a ScriptedEngine, record each call, and answer with logits from the logits_for script. table()
 * wires those functions up with this engine as context, so the engine must outlive the table.
 * prefill and feed rewrite `ids` by position before answering, so logits_for sees the conversation
 * as the driver has fed it. room can trim history in the model's SessionState, and capture and
 * restore save and put back the carry counter.
 */
#include "tests/support/scripted_engine.h"

#include <algorithm>

#include "runtime/tokenizer.h"

namespace tarvex::test {
namespace {

ScriptedEngine& self(void* c) { return *static_cast<ScriptedEngine*>(c); }

bool prefill(void* c, Model&, const std::vector<int32_t>& ids, int32_t start, LogitRequest r,
             std::vector<float>& logits) {
  ScriptedEngine& e = self(c);
  if (e.refuse_prefill) return false;
  // Truncates or zero-pads the conversation to `start`, so a prefill at an earlier position
  // replaces everything after it.
  e.ids.resize(static_cast<size_t>(start), 0);
  e.ids.insert(e.ids.end(), ids.begin(), ids.end());
  e.prefills.push_back({start, static_cast<int32_t>(ids.size()), r.count});
  e.prefilled.push_back(ids);
  // carry grows by one per id fed, so a restore can be checked against what was fed since the
  // capture.
  e.carry += static_cast<int64_t>(ids.size());
  e.answer(r, logits);
  return true;
}

bool feed(void* c, Model&, int32_t token, int32_t position, LogitRequest r, std::vector<float>& logits) {
  ScriptedEngine& e = self(c);
  // Once `feeds` holds refuse_feed_from entries, every later feed fails and is not logged.
  if (e.refuse_feed_from >= 0 && static_cast<int32_t>(e.feeds.size()) >= e.refuse_feed_from) return false;
  e.ids.resize(static_cast<size_t>(position), 0);
  e.ids.push_back(token);
  e.feeds.push_back({position, token, r.count});
  e.carry += 1;
  e.answer(r, logits);
  return true;
}

bool room(void* c, Model& m, int32_t count) {
  ScriptedEngine& e = self(c);
  e.room_calls += 1;
  e.room_asked.push_back(count);
  // room_calls is counted first, so refuse_room_from 0 fails every call and 2 fails from the third
  // call on.
  if (e.refuse_room || (e.refuse_room_from >= 0 && e.room_calls > e.refuse_room_from)) return false;
  SessionState& s = m.session;
  const int64_t context = m.config.context_length;
  // Without drop_history, or when the request already fits, room is granted with nothing changed.
  if (!e.drop_history || s.n_past + int64_t{count} <= context) return true;
  const int64_t history = static_cast<int64_t>(s.history_ids.size());
  // The kept tools block is clamped to the history length; history after it gives way, oldest
  // first.
  const int64_t kept = std::clamp<int64_t>(s.tools_block_tokens, 0, history);
  const int64_t base = s.prefix_token_count + kept;
  // Example: context 256, count 40, prefix 20, history 300 with 10 kept. Then base is 30 and free
  // is 186, and f = min(290, 186) = 186. The newest 186 history ids stay, and n_past becomes 216.
  const int64_t free = context - count - base;
  // Fails when the prefix and the kept block alone leave too little space for the request.
  if (free < 0) return false;
  const int64_t f = std::min(history - kept, free);
  s.history_ids.erase(s.history_ids.begin() + kept, s.history_ids.end() - f);
  s.n_past = static_cast<int32_t>(base + f);
  // Rebuilds the engine's conversation from the prefix length plus the trimmed history, so later
  // logits see the shortened state.
  e.ids.resize(static_cast<size_t>(s.prefix_token_count));
  e.ids.insert(e.ids.end(), s.history_ids.begin(), s.history_ids.end());
  return true;
}

CarrySnapshot capture(void* c, const Model&) {
  ScriptedEngine& e = self(c);
  e.captures += 1;
  // The snapshot is a shared int64_t holding carry; restore casts it back, and a null snapshot
  // leaves carry as it is.
  return std::make_shared<int64_t>(e.carry);
}

void restore(void* c, Model&, const CarrySnapshot& s) {
  ScriptedEngine& e = self(c);
  e.restores += 1;
  if (s) e.carry = *static_cast<const int64_t*>(s.get());
}

std::vector<float> cached_gate(void* c, Model&) { return self(c).gate_cached; }
std::vector<float> side_gate(void* c, Model&, const std::vector<int32_t>&, int32_t) {
  self(c).gate_side_calls += 1;
  return self(c).gate_side;
}
std::vector<float> last_state_logits(void* c, Model&) { return self(c).last_state; }
double verifier_value(void* c, Model&, const std::vector<int32_t>&, int32_t) { return self(c).verifier; }

int32_t splice(void* c, Model&, const std::vector<int32_t>& head, const std::vector<int32_t>& middle,
               const std::vector<int32_t>& tail) {
  ScriptedEngine& e = self(c);
  e.splices += 1;
  // A refused splice returns 0 and leaves the conversation and the recorded parts untouched.
  if (e.refuse_splice) return 0;
  e.splice_head = head;
  e.splice_middle = middle;
  e.splice_tail = tail;
  e.ids = head;
  e.ids.insert(e.ids.end(), middle.begin(), middle.end());
  e.ids.insert(e.ids.end(), tail.begin(), tail.end());
  return 1;
}

bool restart(void* c, Model&, int32_t n_ctx, int32_t sinks, const std::vector<int32_t>& prefix_ids) {
  ScriptedEngine& e = self(c);
  e.restarts += 1;
  e.restart_n_ctx = n_ctx;
  e.restart_sinks = sinks;
  // A failed restart still clears the conversation.
  if (e.fail_restart) {
    e.ids.clear();
    return false;
  }
  e.ids = prefix_ids;
  return true;
}

}  // namespace

// A count of 0 yields no logits, a negative count the full vocabulary, and a positive count only
// the first count ids of `allowed`, with every other entry set to kMaskedLogit. Without a script
// every logit is zero. The script's result is padded or cut to vocab, and allowed ids outside it
// are skipped.
void ScriptedEngine::answer(LogitRequest r, std::vector<float>& logits) const {
  logits.clear();
  if (r.count == 0) return;
  std::vector<float> all = logits_for ? logits_for(ids) : std::vector<float>(static_cast<size_t>(vocab), 0.0f);
  all.resize(static_cast<size_t>(vocab), 0.0f);
  if (r.count < 0) {
    logits = std::move(all);
    return;
  }
  logits.assign(static_cast<size_t>(vocab), kMaskedLogit);
  for (int32_t i = 0; i < r.count; ++i) {
    const int32_t id = r.allowed[i];
    if (id >= 0 && id < vocab) logits[static_cast<size_t>(id)] = all[static_cast<size_t>(id)];
  }
}

TurnEngine ScriptedEngine::table() {
  TurnEngine t;
  t.context = this;
  t.prefill = prefill;
  t.feed = feed;
  t.make_context_room = room;
  t.capture_carry = capture;
  t.restore_carry = restore;
  t.gate_probabilities_cached = cached_gate;
  t.gate_probabilities = side_gate;
  t.logits_from_last_state = last_state_logits;
  t.verifier_probability = verifier_value;
  t.splice = splice;
  t.restart_session = restart;
  return t;
}

// Ids outside the vocabulary are ignored.
std::vector<float> peaked(int32_t vocab, const std::vector<std::pair<int32_t, float>>& peaks) {
  std::vector<float> v(static_cast<size_t>(vocab), 0.0f);
  for (const auto& [id, value] : peaks)
    if (id >= 0 && id < vocab) v[static_cast<size_t>(id)] = value;
  return v;
}

std::function<std::vector<float>(const std::vector<int32_t>&)> follow_plan(int32_t vocab, size_t prompt_end,
                                                                           std::vector<int32_t> plan, float value,
                                                                           int32_t after) {
  // The lambda holds its own copies of plan and the other arguments. Example: prompt_end 5 and ids
  // of size 7 give done 2, so plan[2] is peaked; once done reaches plan.size(), `after` is peaked
  // instead.
  return [=](const std::vector<int32_t>& ids) {
    const size_t done = ids.size() > prompt_end ? ids.size() - prompt_end : 0;
    const int32_t next = done < plan.size() ? plan[done] : after;
    return peaked(vocab, {{next, value}});
  };
}

// Tries every id in order and keeps the first one with the longest piece that is a prefix of the
// rest of target; an empty piece never wins, since longest starts at 0.
int32_t piece_along(const Tokenizer& tokenizer, int32_t vocab, std::string_view target, std::string_view written) {
  if (target.substr(0, written.size()) != written) return -1;
  const std::string_view rest = target.substr(written.size());
  int32_t best = -1;
  size_t longest = 0;
  for (int32_t id = 0; id < vocab; ++id) {
    const std::string piece = token_piece_text(tokenizer, id);
    if (piece.size() > longest && rest.substr(0, piece.size()) == piece) {
      best = id;
      longest = piece.size();
    }
  }
  return best;
}

}  // namespace tarvex::test
