#include "runtime/conversation.h"

#include "runtime/model.h"

// Placeholder bodies: every operation fails cleanly until the conversation
// state is built.
namespace tarvex {

bool begin_session(Model&, int32_t, int32_t) { return false; }

bool prefill_tokens(Model&, const std::vector<int32_t>&, int32_t, const int32_t*, int32_t, std::vector<float>& logits) {
  logits.clear();
  return false;
}

std::vector<float> prefill_tokens(Model& model, const std::vector<int32_t>& ids, int32_t start,
                                  const int32_t* allowed_ids, int32_t n_allowed) {
  std::vector<float> logits;
  prefill_tokens(model, ids, start, allowed_ids, n_allowed, logits);
  return logits;
}

CarryState capture_carry_state(const Model&) { return {}; }
void restore_carry_state(Model&, const CarryState&) {}
void save_prefix_snapshot(Model&) {}
bool restore_prefix_snapshot(Model&, int32_t) { return false; }
int32_t splice_kv_cache(Model&, const std::vector<int32_t>&, const std::vector<int32_t>&, const std::vector<int32_t>&) {
  return 0;
}
void shift_kv_rows(Model&, const std::vector<int32_t>&, const std::vector<int32_t>&, int32_t, int32_t) {}
bool make_context_room(Model&, int32_t) { return false; }

}  // namespace tarvex
