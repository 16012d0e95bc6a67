// Look-ahead inside a call's arguments: instead of committing to a value one
// greedy token at a time, whole continuations are scored with the real
// forward pass and the best one is committed in one step.
//
// Both operations restore the carry snapshot on every exit once they have
// taken one, so a declined look-ahead leaves the session, the grammar and the
// logits as they were (positions from `n_past` on are overwritten by the next
// feed anyway).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schema/call_grammar.h"
#include "session/turn_driver.h"

namespace tarvex {

struct Rollout {
  std::vector<int32_t> tokens;
  std::vector<double> probs;  // each token's probability when it was chosen
  CallGrammar grammar;        // advanced through the tokens
  double log_prob_sum = 0.0;
  std::vector<float> logits;  // after the last token
};

// The schema node every cursor is writing a value for, or null.
const SchemaNode* lookahead_value_node(const CallGrammar& grammar);

// Scores the enum options the history mentions (at most 16, each 1 to 20
// tokens, JSON-escaped, accepted by the grammar and spelled back by their
// tokens) and commits the best. True when it committed.
bool enum_lookahead(DecodeState& state);

// Rolls out up to four grammar-valid first tokens of a value that is about to
// start and commits the best-scoring rollout. True when it committed.
bool rollout_lookahead(DecodeState& state);

}  // namespace tarvex
