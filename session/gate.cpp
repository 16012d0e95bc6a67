/*
 * Runs the call gate and verifier heads and turns their outputs into the turn's decisions. Head
 * inputs come either from what a session hook has already pooled (the cached variants) or from a
 * fresh side pass over given ids. Either way run_head produces logits: the gate's go through
 * head_softmax and the verifier's first output through a logistic. gate_decision compares the
 * three gate probabilities with the three thresholds. compute_confidence and decide_suppression
 * combine token probabilities, the verifier and flags into the turn's confidence and the
 * suppression verdict.
 */
#include "session/gate.h"

#include <cmath>
#include <memory>

#include "runtime/attention_hooks.h"
#include "runtime/heads.h"
#include "runtime/model.h"
#include "runtime/model_kernels.h"

namespace tarvex {

// Presence is decided by tensor slot 4 alone.
bool head_present(const TensorGroup& head) { return head.tensors[4] != nullptr; }

std::vector<float> gate_thresholds(const Model& model) {
  const TensorDesc* t = model.gate_head.thresholds;
  if (!head_present(model.gate_head) || t == nullptr || t->data == nullptr) return {};
  std::vector<float> out(3);
  // Thresholds in the order gate_decision reads them: empty-list floor, empty-list margin over
  // decode, respond floor.
  for (uint64_t i = 0; i < 3; ++i) out[i] = half_at(t->data, i);
  return out;
}

GateOutcome gate_decision(bool has_gate, const std::vector<float>& p, const std::vector<float>& t) {
  GateOutcome g;
  if (!has_gate || p.size() != 3 || t.size() != 3) return g;
  // Example: p {0.2, 0.7, 0.1} with t {0.5, 0.3, 0.6} gives empty_list at 0.7. The empty-list test
  // runs first, so it wins when respond would also pass.
  if (p[1] >= t[0] && p[1] - p[0] >= t[1]) return {GateDecision::empty_list, p[1]};
  if (p[2] >= t[2]) return {GateDecision::respond, p[2]};
  return {GateDecision::decode, p[0]};
}

namespace {

// The session hook of `head` when it has pooled something that a head can read.
const AttentionHook* pooled_session_hook(const Model& m, const TensorGroup& head,
                                         const std::unique_ptr<AttentionHook>& hook) {
  // hook_capture 0 means capture is off; capture_position 0 means nothing has been pooled yet.
  if (!head_present(head) || !hook || m.hook_capture == 0 || m.capture_position == 0) return nullptr;
  return hook.get();
}

}  // namespace

std::vector<float> gate_probabilities_cached(Model& m) {
  const AttentionHook* hook = pooled_session_hook(m, m.gate_head, m.gate_hook);
  if (hook == nullptr) return {};
  const std::vector<float> logits = run_head(m, *hook, m.gate_head);
  if (logits.empty()) return {};
  return head_softmax(logits);
}

std::vector<float> gate_probabilities(Model& m, const std::vector<int32_t>& ids, int32_t sinks) {
  if (!head_present(m.gate_head) || ids.empty()) return {};
  const std::unique_ptr<AttentionHook> hook(make_attention_hook(m, m.gate_head, ids));
  if (!hook || !run_side_pass(m, ids, *hook, sinks)) return {};
  const std::vector<float> logits = run_head(m, *hook, m.gate_head);
  if (logits.empty()) return {};
  return head_softmax(logits);
}

std::vector<float> logits_from_last_state(Model& m) {
  const TensorDesc* table = m.token_embedding;
  const int32_t d = static_cast<int32_t>(m.config.d_model);
  if (table == nullptr || d <= 0 || m.last_hidden.size() != static_cast<size_t>(d)) return {};
  // The token embedding table serves as the output projection, so the row count must fit inside
  // its first dimension.
  const uint64_t n = m.config.output_vocab != 0 ? m.config.output_vocab : m.config.vocab_rows;
  if (n == 0 || n > table->dims[0]) return {};
  // The hidden state is copied: the activation buffers belong to the model.
  const std::vector<float> hidden = m.last_hidden;
  // A table with bits 0 quantises activations at 4 bits.
  const int32_t groups = quantize_activation_vector(m, hidden.data(), d, table->bits == 0 ? 4 : table->bits);
  std::vector<float> logits(static_cast<size_t>(n), 0.0f);
  quantized_matvec(m, *table, logits.data(), groups, static_cast<int32_t>(n));
  return logits;
}

double verifier_probability_cached(Model& m) {
  const AttentionHook* hook = pooled_session_hook(m, m.verifier_head, m.verifier_hook);
  if (hook == nullptr) return -1.0;
  const std::vector<float> y = run_head(m, *hook, m.verifier_head);
  if (y.empty()) return -1.0;
  return 1.0 / (1.0 + std::exp(-static_cast<double>(y[0])));
}

std::vector<float> head_softmax(const std::vector<float>& logits) {
  std::vector<float> e(logits.size());
  if (logits.empty()) return e;
  // Subtracting the maximum keeps exp from overflowing; a zero sum leaves the exponentials
  // unnormalised.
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
    // Example: a log sum of -0.6 over 3 tokens gives exp(-0.2), about 0.819.
    c = std::exp(log_prob_sum / counted_tokens);
  }
  if (verifier >= 0.0 && verifier < c) c = verifier;
  return c;
}

bool decide_suppression(bool present, double confidence, bool trigger_subset_empty, bool weak, bool strong) {
  if (!present) return false;
  // Example: with no trigger subset, confidence 0.05 suppresses even when `weak` is false.
  if (trigger_subset_empty) return confidence < 0.1 || weak;
  return strong;
}

}  // namespace tarvex
