// A turn engine whose logits come from a script instead of a forward pass,
// with a log of what the driver asked of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/model.h"
#include "session/turn_driver.h"

namespace tarvex::test {

struct ScriptedFeed {
  int32_t position = 0;
  int32_t token = 0;
  int32_t request = -1;  // -1 all logits, 0 none, n a list of n ids
};

struct ScriptedEngine {
  int32_t vocab = 0;
  // Full-vocabulary logits after the conversation `ids` (one id per position).
  std::function<std::vector<float>(const std::vector<int32_t>& ids)> logits_for;
  std::vector<int32_t> ids;          // the conversation by position
  std::vector<ScriptedFeed> feeds;   // every single-token feed
  std::vector<ScriptedFeed> prefills;  // first position, id count, request of each prefill
  std::vector<std::vector<int32_t>> prefilled;  // the ids of each prefill
  int32_t room_calls = 0;
  std::vector<int32_t> room_asked;  // the count of every call for room
  bool refuse_room = false;
  // Calls for room, and single-token feeds, from these indices on fail
  // (-1: none): an engine that fails in the middle of a turn.
  int32_t refuse_room_from = -1;
  int32_t refuse_feed_from = -1;
  bool refuse_prefill = false;
  // Room is made as the conversation state makes it: the oldest history
  // after the kept tools block gives way (else every call only succeeds).
  bool drop_history = false;
  int64_t carry = 0;  // advanced by every feed; what a snapshot holds
  int32_t captures = 0;
  int32_t restores = 0;
  std::vector<float> gate_cached;
  std::vector<float> gate_side;
  int32_t gate_side_calls = 0;
  std::vector<float> last_state;
  double verifier = -1.0;
  // Tools-block splices: the conversation becomes head + middle + tail.
  int32_t splices = 0;
  bool refuse_splice = false;  // answer 0, nothing changed
  std::vector<int32_t> splice_head, splice_middle, splice_tail;  // of the last accepted splice
  // Session restarts: the conversation becomes the prefix ids.
  int32_t restarts = 0;
  bool fail_restart = false;
  int32_t restart_n_ctx = 0;
  int32_t restart_sinks = 0;

  TurnEngine table();
  // The logits a request returns for the current conversation.
  void answer(LogitRequest request, std::vector<float>& logits) const;
};

// Logits of `vocab` zeros with `value` at each listed id.
std::vector<float> peaked(int32_t vocab, const std::vector<std::pair<int32_t, float>>& peaks);

// Logits that follow a plan: after `prompt_end` positions the next planned id
// (index = ids fed after the prompt) gets `value`; past the plan, `after`.
std::function<std::vector<float>(const std::vector<int32_t>&)> follow_plan(int32_t vocab, size_t prompt_end,
                                                                           std::vector<int32_t> plan,
                                                                           float value = 20.0f,
                                                                           int32_t after = 5);

// The id whose piece is the longest that goes on from `written` along
// `target`; -1 when `written` has left `target` or no piece goes on.
int32_t piece_along(const Tokenizer& tokenizer, int32_t vocab, std::string_view target, std::string_view written);

}  // namespace tarvex::test
