#include "session/turn.h"

#include "runtime/model.h"

// Placeholder body until turn building lands.
namespace tarvex {

int32_t run_turn(Model&, const char*, int32_t, char* out, int32_t out_size) {
  if (out != nullptr && out_size > 0) out[0] = '\0';
  return -1;
}

}  // namespace tarvex
