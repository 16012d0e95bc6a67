#include "session/turn.h"

#include "runtime/model.h"
#include "session/turn_driver.h"

// Placeholder body until turn building lands.
namespace tarvex {

int32_t run_turn(Model&, const char*, int32_t, char* out, int32_t out_size, const TurnEngine&) {
  if (out != nullptr && out_size > 0) out[0] = '\0';
  return -1;
}

int32_t run_turn(Model& model, const char* text, int32_t max_tokens, char* out, int32_t out_size) {
  return run_turn(model, text, max_tokens, out, out_size, default_turn_engine());
}

}  // namespace tarvex
