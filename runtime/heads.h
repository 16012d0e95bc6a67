// The auxiliary heads (embedding, verifier, call gate) over pooled hidden
// states, and the side pass that feeds a hook from a token list of its own
// in a temporary cache, putting the conversation's cache back afterwards.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvex {

struct Model;
struct TensorGroup;
class AttentionHook;

// The head's outputs from what `hook` has pooled.
std::vector<float> run_head(const Model& model, const AttentionHook& hook, const TensorGroup& head);
// H x D floats from the pooled rows (Q x D) and the hook's taps.
std::vector<float> head_hidden_layer(const Model& model, const std::vector<float>& pooled,
                                     const std::vector<int32_t>& taps, const TensorGroup& head);
std::vector<float> head_output_layer(const Model& model, const std::vector<float>& hidden, const TensorGroup& head);

// The verifier's probability over `ids` with `sinks` sink positions, or -1
// when there is no verifier head, ids is empty or the side pass failed.
float verifier_probability(Model& model, const std::vector<int32_t>& ids, int32_t sinks);

// Feeds `ids` to `hook` in a temporary cache; the conversation's state is
// the same afterwards on every exit. False when the side pass could not run.
bool run_side_pass(Model& model, const std::vector<int32_t>& ids, AttentionHook& hook, int32_t sinks);

// Unit-length embedding of `ids`; empty when no head can serve, ids is empty
// or the side pass failed.
std::vector<float> compute_embedding(Model& model, const std::vector<int32_t>& ids);

}  // namespace tarvex
