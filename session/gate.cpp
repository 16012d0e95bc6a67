#include "session/gate.h"

#include <cmath>

#include "runtime/model.h"

namespace tarvex {

bool head_present(const TensorGroup& head) { return head.tensors[4] != nullptr; }

std::vector<float> gate_thresholds(const Model& model) {
  const TensorDesc* t = model.gate_head.thresholds;
  if (!head_present(model.gate_head) || t == nullptr || t->data == nullptr) return {};
  std::vector<float> out(3);
  for (uint64_t i = 0; i < 3; ++i) out[i] = half_at(t->data, i);
  return out;
}

GateOutcome gate_decision(bool has_gate, const std::vector<float>& p, const std::vector<float>& t) {
  GateOutcome g;
  if (!has_gate || p.size() != 3 || t.size() != 3) return g;
  if (p[1] >= t[0] && p[1] - p[0] >= t[1]) return {GateDecision::empty_list, p[1]};
  if (p[2] >= t[2]) return {GateDecision::respond, p[2]};
  return {GateDecision::decode, p[0]};
}

std::vector<float> head_softmax(const std::vector<float>& logits) {
  std::vector<float> e(logits.size());
  if (logits.empty()) return e;
  float m = logits[0];
  for (float v : logits)
    if (v > m) m = v;
  float s = 0.0f;
  for (size_t i = 0; i < logits.size(); ++i) {
    e[i] = std::exp(logits[i] - m);
    s += e[i];
  }
  if (s > 0.0f)
    for (float& v : e) v /= s;
  return e;
}

double compute_confidence(const std::vector<double>& call_token_probs, double log_prob_sum, int32_t counted_tokens,
                          double verifier) {
  double c = 0.0;
  if (!call_token_probs.empty()) {
    c = call_token_probs[0];
    for (double p : call_token_probs)
      if (p < c) c = p;
  } else if (counted_tokens >= 1) {
    c = std::exp(log_prob_sum / counted_tokens);
  }
  if (verifier >= 0.0 && verifier < c) c = verifier;
  return c;
}

bool decide_suppression(bool present, double confidence, bool trigger_subset_empty, bool weak, bool strong) {
  if (!present) return false;
  if (trigger_subset_empty) return confidence < 0.1 || weak;
  return strong;
}

}  // namespace tarvex
