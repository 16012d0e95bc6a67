/*
 * Tests the gate's decision table, where its thresholds come from, its softmax, the confidence
 * rule and the suppression rule. Each case pairs literal inputs with the expected result, so the
 * rules can be read from the rows.
 */
#include "session/gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/scripted_session.h"

namespace tarvex {
namespace {

// Any gated result needs a gate head, three probabilities and three thresholds; every other row
// decodes with confidence 1.0. In row two 0.5 - 0.4 = 0.1 is below t1 = 0.3, so it decodes and
// reports p0.
TEST(Gate, DecisionTable) {
  const std::vector<float> t{0.5f, 0.3f, 0.5f};
  struct Case {
    std::vector<float> p;
    std::vector<float> t;
    bool has_gate;
    GateDecision want;
    double confidence;
  } cases[] = {
      {{0.1f, 0.8f, 0.1f}, t, true, GateDecision::empty_list, 0.8},
      {{0.4f, 0.5f, 0.1f}, t, true, GateDecision::decode, 0.4},  // p1 - p0 below t1
      {{0.3f, 0.1f, 0.6f}, t, true, GateDecision::respond, 0.6},
      {{0.1f, 0.8f, 0.1f}, t, false, GateDecision::decode, 1.0},  // no gate head
      {{}, t, true, GateDecision::decode, 1.0},                   // no probabilities
      {{0.1f, 0.8f, 0.1f}, {0.5f, 0.3f}, true, GateDecision::decode, 1.0},
      // The empty list outranks respond when both pass.
      {{0.0f, 0.5f, 0.5f}, {0.5f, 0.3f, 0.5f}, true, GateDecision::empty_list, 0.5},
  };
  for (const Case& c : cases) {
    const GateOutcome g = gate_decision(c.has_gate, c.p, c.t);
    EXPECT_EQ(g.decision, c.want);
    EXPECT_NEAR(g.confidence, c.confidence, 1e-6);
  }
}

TEST(Gate, ThresholdsComeFromTheCheckpoint) {
  const auto with = test::load_turn_model({.gate = true});
  const auto without = test::load_turn_model({});
  ASSERT_TRUE(with && without);
  EXPECT_TRUE(head_present(with->gate_head));
  EXPECT_EQ(gate_thresholds(*with), (std::vector<float>{0.25f, 0.5f, 0.75f}));
  EXPECT_FALSE(head_present(without->gate_head));
  EXPECT_TRUE(gate_thresholds(*without).empty());
}

TEST(Gate, HeadSoftmax) {
  // Logits 1, 1 and 1 + ln 2 exponentiate in the ratio 1 : 1 : 2, giving shares 0.25, 0.25 and
  // 0.5.
  const std::vector<float> p = head_softmax({1.0f, 1.0f, std::log(2.0f) + 1.0f});
  ASSERT_EQ(p.size(), 3u);
  EXPECT_NEAR(p[0], 0.25, 1e-6);
  EXPECT_NEAR(p[2], 0.5, 1e-6);
  EXPECT_TRUE(head_softmax({}).empty());
}

TEST(Confidence, Cases) {
  // With token probabilities the lowest is used (0.4). With none, exp(sum / count) is used, so 4
  // ln 0.5 over 4 gives 0.5. Zero tokens give 0. A verifier score of zero or more caps the result.
  EXPECT_NEAR(compute_confidence({0.9, 0.4}, 0.0, 2, 0.3), 0.3, 1e-12);
  EXPECT_NEAR(compute_confidence({0.9, 0.4}, 0.0, 2, -1.0), 0.4, 1e-12);
  EXPECT_NEAR(compute_confidence({}, 4 * std::log(0.5), 4, -1.0), 0.5, 1e-12);
  EXPECT_EQ(compute_confidence({}, 0.0, 0, -1.0), 0.0);
  EXPECT_EQ(compute_confidence({}, 0.0, 0, 0.7), 0.0);  // the verifier only lowers
  EXPECT_NEAR(compute_confidence({0.2}, 0.0, 1, 0.9), 0.2, 1e-12);
}

TEST(Suppression, Table) {
  struct Case {
    bool present;
    double confidence;
    bool no_subset;
    bool weak, strong;
    bool want;
  } cases[] = {
      {true, 0.05, true, false, false, true},  {true, 0.5, true, false, false, false},
      {true, 0.5, true, true, false, true},    {true, 0.05, false, false, false, false},
      {true, 0.9, false, false, true, true},   {true, 0.9, false, true, false, false},
      {false, 0.0, true, true, true, false},
  };
  // With no subset, 0.05 suppresses and 0.5 suppresses only with weak set. Otherwise strong
  // suppresses even at 0.9. An absent result never does.
  for (const Case& c : cases)
    EXPECT_EQ(decide_suppression(c.present, c.confidence, c.no_subset, c.weak, c.strong), c.want)
        << c.present << " " << c.confidence << " " << c.no_subset << c.weak << c.strong;
}

}  // namespace
}  // namespace tarvex
