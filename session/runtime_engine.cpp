// The runtime-backed turn engine.
#include "runtime/model.h"
#include "session/turn_driver.h"

namespace tarvex {
namespace {

// Placeholder slots until the conversation state is wired in: each reports
// failure.
bool no_prefill(void*, Model&, const std::vector<int32_t>&, int32_t, LogitRequest, std::vector<float>& logits) {
  logits.clear();
  return false;
}
bool no_feed(void*, Model&, int32_t, int32_t, LogitRequest, std::vector<float>& logits) {
  logits.clear();
  return false;
}
bool no_room(void*, Model&, int32_t) { return false; }
CarrySnapshot no_capture(void*, const Model&) { return nullptr; }
void no_restore(void*, Model&, const CarrySnapshot&) {}
std::vector<float> no_cached_gate(void*, Model&) { return {}; }
std::vector<float> no_gate(void*, Model&, const std::vector<int32_t>&, int32_t) { return {}; }
std::vector<float> no_last_state(void*, Model&) { return {}; }
double no_verifier(void*, Model&, const std::vector<int32_t>&, int32_t) { return -1.0; }
int32_t no_splice(void*, Model&, const std::vector<int32_t>&, const std::vector<int32_t>&,
                  const std::vector<int32_t>&) {
  return 0;
}
bool no_restart(void*, Model&, int32_t, int32_t, const std::vector<int32_t>&) { return false; }

const TurnEngine kDefaultEngine{nullptr,   no_prefill,     no_feed, no_room,       no_capture, no_restore,
                                no_cached_gate, no_gate, no_last_state, no_verifier, no_splice, no_restart};

}  // namespace

const TurnEngine& default_turn_engine() { return kDefaultEngine; }

}  // namespace tarvex
