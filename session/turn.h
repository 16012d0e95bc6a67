// Building one turn: the user's input recorded, the turn text in the chat
// format, in retrieval mode the chosen tools put in front of the
// conversation (reused, spliced or re-prefilled), then the turn driver.
#pragma once

#include <cstdint>

namespace tarvex {

struct Model;
struct TurnEngine;

// `text` is never null; `max_tokens` is already clamped to 0 .. the context
// length. Returns what the turn driver returns.
int32_t run_turn(Model& model, const char* text, int32_t max_tokens, char* out, int32_t out_size);
// The same through `engine` (tests script the model through it).
int32_t run_turn(Model& model, const char* text, int32_t max_tokens, char* out, int32_t out_size,
                 const TurnEngine& engine);

}  // namespace tarvex
