// The call gate's verdict before decoding, the turn's confidence and whether
// a finished call list is held back as suppressed.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvex {

struct Model;
struct TensorGroup;

enum class GateDecision : int32_t { decode = 0, empty_list = 1, respond = 2 };

struct GateOutcome {
  GateDecision decision = GateDecision::decode;
  double confidence = 1.0;  // also the probability of every forced empty-list token
};

// A head exists when its output member is bound.
bool head_present(const TensorGroup& head);

// The gate head's three thresholds, widened exactly; empty without a gate head.
std::vector<float> gate_thresholds(const Model& model);

// The verdict from the class probabilities (decode, empty list, respond) and
// the thresholds. Anything but three of each decodes with confidence 1.
GateOutcome gate_decision(bool has_gate, const std::vector<float>& probs, const std::vector<float>& thresholds);

// Softmax of the gate head over what the session's gate hook has pooled;
// empty without a gate head or hook, with capture off or nothing pooled yet.
std::vector<float> gate_probabilities_cached(Model& model);

// Softmax of the gate head over a side pass of `ids` whose first `sinks`
// positions are sinks; empty without a gate head, for no ids or when the side
// pass cannot run.
std::vector<float> gate_probabilities(Model& model, const std::vector<int32_t>& ids, int32_t sinks);

// The full-vocabulary logits of the last hidden state the forward pass kept;
// empty when it holds no d_model values.
std::vector<float> logits_from_last_state(Model& model);

// The verifier's probability from what the session's verifier hook has
// pooled; negative when that cannot serve (the caller then runs a side pass).
double verifier_probability_cached(Model& model);

// Softmax of head logits: the maximum at its first index, exponentials in
// single precision, divided by their sum when that is above 0.
std::vector<float> head_softmax(const std::vector<float>& logits);

// The smallest call-token probability, else the geometric mean of all
// recorded tokens, else 0; then bounded by `verifier` when it is not negative.
double compute_confidence(const std::vector<double>& call_token_probs, double log_prob_sum, int32_t counted_tokens,
                          double verifier);

// Without a trigger subset a present list is suppressed on low confidence or
// the weak flag; with one, only on the strong flag.
bool decide_suppression(bool present, double confidence, bool trigger_subset_empty, bool weak, bool strong);

}  // namespace tarvex
