// Internal side of the six exported functions: test seams only. The public
// declarations are in include/tarvex.h.
#pragma once

#include <cstdint>

namespace tarvex {

struct Model;

// The turn step of tarvex_complete (after its checks and the clamp of the
// token budget); tests replace it to observe what a turn is handed.
using TurnRunner = int32_t (*)(Model& model, const char* text, int32_t max_tokens, char* out, int32_t out_size);

// Null: the real turn building.
void set_turn_runner(TurnRunner runner);

// The token budget a turn gets for `max_tokens` on a model of
// `context_length` positions.
int32_t clamp_turn_budget(int32_t max_tokens, uint32_t context_length);

// The dimension tarvex_embed reports: from the embedding head, else from the
// verifier head; -1 when neither exists or the figure does not fit an int.
int32_t embedding_readout_dim(const Model& model);

}  // namespace tarvex
