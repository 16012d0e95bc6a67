#include "runtime/heads.h"

#include "runtime/model.h"

// Placeholder bodies: no head serves until the heads are built.
namespace tarvex {

std::vector<float> run_head(const Model&, const AttentionHook&, const TensorGroup&) { return {}; }
std::vector<float> head_hidden_layer(const Model&, const std::vector<float>&, const std::vector<int32_t>&,
                                     const TensorGroup&) {
  return {};
}
std::vector<float> head_output_layer(const Model&, const std::vector<float>&, const TensorGroup&) { return {}; }
float verifier_probability(Model&, const std::vector<int32_t>&, int32_t) { return -1.0f; }
bool run_side_pass(Model&, const std::vector<int32_t>&, AttentionHook&, int32_t) { return false; }
std::vector<float> compute_embedding(Model&, const std::vector<int32_t>&) { return {}; }

}  // namespace tarvex
