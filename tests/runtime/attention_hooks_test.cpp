#include "runtime/attention_hooks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/model.h"
#include "runtime/quant.h"

namespace tarvex {
namespace {

// A model shell with d_model, three layers of which {0, 2} are active, and a
// verifier and a gate head whose query rows are fp16 arrays of T x J x D.
struct HookFixture {
  static constexpr int32_t kD = 8;
  static constexpr int32_t kTaps = 4;  // n_layers + 1
  static constexpr int32_t kJ = 2;

  Model model;
  std::vector<uint8_t> query_bytes;
  TensorDesc queries{}, norms{}, output{};

  explicit HookFixture(uint64_t seed = 3) {
    model.config.d_model = kD;
    model.config.n_layers = kTaps - 1;
    model.active_layers = {0, 2};
    std::mt19937 rng(static_cast<uint32_t>(seed));
    std::normal_distribution<float> dist(0.0f, 1.0f);
    query_bytes.resize(2 * kTaps * kJ * kD);
    for (int32_t i = 0; i < kTaps * kJ * kD; ++i) {
      const uint16_t h = float_to_fp16(dist(rng));
      std::memcpy(query_bytes.data() + 2 * i, &h, 2);
    }
    queries = TensorDesc{1, 3, {kTaps, kJ, kD, 0}, 0, 0, query_bytes.data(), query_bytes.size()};
    norms = TensorDesc{1, 2, {kTaps, kJ, 0, 0}, 0, 0, query_bytes.data(), 2 * kTaps * kJ};
    output = TensorDesc{1, 2, {3, kD, 0, 0}, 0, 0, query_bytes.data(), 6 * kD};
  }

  void add_heads() {
    for (TensorGroup* g : {&model.verifier_head, &model.gate_head}) {
      g->tensors[0] = &queries;
      g->tensors[1] = &norms;
      g->tensors[4] = &output;
    }
  }

  AttentionHook* hook(const std::vector<int32_t>& ids) {
    TensorGroup g;
    g.tensors[0] = &queries;
    g.tensors[1] = &norms;
    g.tensors[4] = &output;
    return make_attention_hook(model, g, ids);
  }
};

std::vector<float> rows(int32_t count, int32_t d, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> r(static_cast<size_t>(count) * d);
  for (float& x : r) x = dist(rng);
  return r;
}

bool block_pooled(const AttentionHook& h, int32_t tap) {
  for (int32_t j = 0; j < h.queries_per_tap; ++j) {
    if (h.maxima[static_cast<size_t>(tap * h.queries_per_tap + j)] != kHookMaxStart) return true;
  }
  return false;
}

void expect_same_states(const std::vector<HookState>& a, const std::vector<HookState>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].accumulators, b[i].accumulators) << i;
    EXPECT_EQ(a[i].maxima, b[i].maxima) << i;
    EXPECT_EQ(a[i].sums, b[i].sums) << i;
  }
}

TEST(AttentionHooks, MadeFromTheHeadWithTapsOfTheActiveLayers) {
  HookFixture f;
  std::vector<int32_t> ids(4, 1);
  std::unique_ptr<AttentionHook> h(f.hook(ids));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->n_queries, HookFixture::kTaps * HookFixture::kJ);
  EXPECT_EQ(h->dim, HookFixture::kD);
  EXPECT_EQ(h->queries_per_tap, HookFixture::kJ);
  EXPECT_EQ(h->taps, (std::vector<int32_t>{0, 1, 3}));
  EXPECT_EQ(h->queries[5], half_at(f.query_bytes.data(), 5));
  EXPECT_EQ(h->maxima, std::vector<float>(8, kHookMaxStart));
  EXPECT_EQ(h->accumulators, std::vector<float>(8 * HookFixture::kD, 0.0f));
  EXPECT_EQ(h->token_ids, &ids);
  EXPECT_EQ(h->step_start, -1);
}

// Tap order: three applies with one start use the blocks of tap values 0, 1
// and 3; a fourth with the same start pools nothing; a new start restarts.
TEST(AttentionHooks, CaptureTableFollowsTapValuesAndStarts) {
  HookFixture f;
  std::vector<int32_t> ids(80, 7);
  std::unique_ptr<AttentionHook> h(f.hook(ids));
  std::vector<float> r = rows(32, HookFixture::kD, 1);

  struct Step {
    int32_t start;
    std::vector<bool> pooled;  // per tap value 0..3, after the step
  };
  const std::vector<Step> steps = {
      {10, {true, false, false, false}},
      {10, {true, true, false, false}},
      {10, {true, true, false, true}},
  };
  for (const Step& s : steps) {
    h->apply(r.data(), s.start, 32);
    for (int32_t t = 0; t < HookFixture::kTaps; ++t) EXPECT_EQ(block_pooled(*h, t), s.pooled[t]) << "tap " << t;
  }
  const std::vector<float> before = h->accumulators;
  h->apply(r.data(), 10, 32);  // past the last tap
  EXPECT_EQ(h->accumulators, before);
  EXPECT_EQ(h->call_count, 4);

  h->apply(r.data(), 42, 32);  // a new step begins at tap value 0
  EXPECT_EQ(h->step_start, 42);
  EXPECT_EQ(h->call_count, 1);
  EXPECT_NE(h->accumulators, before);
  for (size_t i = HookFixture::kJ * HookFixture::kD; i < before.size(); ++i) ASSERT_EQ(h->accumulators[i], before[i]);
}

// The online pooling equals a softmax over the pooled rows; rows of id 0
// never count; the first row sets factor 0, w = 1.
TEST(AttentionHooks, PoolsASoftmaxOverRowsWithNonZeroIds) {
  HookFixture f;
  const int32_t d = HookFixture::kD;
  std::vector<int32_t> ids = {0, 5, 0, 9, 3, 0, 4, 4};
  std::unique_ptr<AttentionHook> h(f.hook(ids));
  std::vector<float> r = rows(8, d, 2);

  // First pooled row alone: the row itself, sum 1.
  h->apply(r.data(), 0, 2);
  for (int32_t j = 0; j < HookFixture::kJ; ++j) {
    EXPECT_EQ(h->sums[j], 1.0f);
    for (int32_t x = 0; x < d; ++x) EXPECT_EQ(h->accumulators[j * d + x], r[d + x]);
    float dot = 0.0f;
    for (int32_t x = 0; x < d; ++x) dot += h->queries[j * d + x] * r[d + x];
    EXPECT_EQ(h->maxima[j], dot * (1.0f / std::sqrt(static_cast<float>(d))));
  }

  std::unique_ptr<AttentionHook> full(f.hook(ids));
  full->apply(r.data(), 0, 8);
  for (int32_t j = 0; j < HookFixture::kJ; ++j) {
    std::vector<double> scores;
    std::vector<int32_t> used;
    for (int32_t i = 0; i < 8; ++i) {
      if (ids[i] == 0) continue;
      double dot = 0.0;
      for (int32_t x = 0; x < d; ++x) dot += double{full->queries[j * d + x]} * r[i * d + x];
      scores.push_back(dot / std::sqrt(double{d}));
      used.push_back(i);
    }
    double m = scores[0];
    for (double s : scores) m = std::max(m, s);
    double sum = 0.0;
    std::vector<double> acc(d, 0.0);
    for (size_t n = 0; n < used.size(); ++n) {
      const double w = std::exp(scores[n] - m);
      sum += w;
      for (int32_t x = 0; x < d; ++x) acc[x] += w * r[used[n] * d + x];
    }
    EXPECT_NEAR(full->maxima[j], m, 1e-5);
    EXPECT_NEAR(full->sums[j], sum, 1e-5);
    for (int32_t x = 0; x < d; ++x) EXPECT_NEAR(full->accumulators[j * d + x], acc[x], 1e-5) << j << " " << x;
  }

  // Only id-0 rows: nothing pooled.
  std::unique_ptr<AttentionHook> zero(f.hook(ids));
  zero->apply(r.data(), 0, 1);
  zero->apply(r.data(), 2, 1);
  EXPECT_FALSE(block_pooled(*zero, 0));
  EXPECT_EQ(zero->sums, std::vector<float>(8, 0.0f));
}

// Rows below the segment boundary pool into the base, the others into the
// running state, each exactly as a hook that saw only those rows; merged they
// are the one-pass pooling of all rows, up to rounding.
TEST(AttentionHooks, SegmentsPoolApartAndMergeIntoOnePass) {
  HookFixture f;
  const int32_t d = HookFixture::kD;
  std::vector<int32_t> ids = {3, 5, 0, 9, 3, 1, 4, 4, 2, 7};
  std::vector<float> r = rows(10, d, 8);
  std::unique_ptr<AttentionHook> split(f.hook(ids)), below(f.hook(ids)), above(f.hook(ids)), whole(f.hook(ids));
  split->segment_start = 4;
  // Two steps, the first straddling the boundary; three taps each.
  for (int32_t tap = 0; tap < 3; ++tap) {
    split->apply(r.data(), 0, 6);
    whole->apply(r.data(), 0, 6);
    below->apply(r.data(), 0, 4);
    above->apply(r.data() + 4 * d, 4, 2);
  }
  for (int32_t tap = 0; tap < 3; ++tap) {
    split->apply(r.data() + 6 * d, 6, 4);
    whole->apply(r.data() + 6 * d, 6, 4);
    above->apply(r.data() + 6 * d, 6, 4);
  }
  EXPECT_EQ(split->base.accumulators, below->accumulators);
  EXPECT_EQ(split->base.maxima, below->maxima);
  EXPECT_EQ(split->base.sums, below->sums);
  EXPECT_EQ(split->accumulators, above->accumulators);
  EXPECT_EQ(split->sums, above->sums);

  HookState merged;
  pooled_hook_state(*split, merged);
  for (size_t q = 0; q < whole->sums.size(); ++q) {
    EXPECT_EQ(merged.maxima[q], whole->maxima[q]) << q;
    EXPECT_NEAR(merged.sums[q], whole->sums[q], 1e-5f * whole->sums[q]) << q;
    for (int32_t x = 0; x < d; ++x)
      EXPECT_NEAR(merged.accumulators[q * d + x], whole->accumulators[q * d + x], 1e-5f * (1.0f + whole->sums[q]));
  }
  // A hook without a base reads its running state as it is.
  HookState plain;
  pooled_hook_state(*whole, plain);
  EXPECT_EQ(plain.accumulators, whole->accumulators);
  EXPECT_EQ(plain.sums, whole->sums);
}

TEST(AttentionHooks, ListFeedsEveryHookInOrder) {
  HookFixture f;
  std::vector<int32_t> ids(4, 2);
  std::unique_ptr<AttentionHook> a(f.hook(ids)), b(f.hook(ids));
  AttentionHookList list;
  list.hooks = {a.get(), b.get()};
  std::vector<float> r = rows(4, HookFixture::kD, 3);
  AttentionHook* as_hook = &list;
  as_hook->apply(r.data(), 0, 4);
  as_hook->apply(r.data(), 0, 4);
  EXPECT_EQ(a->accumulators, b->accumulators);
  EXPECT_EQ(a->call_count, 2);
  EXPECT_TRUE(block_pooled(*b, 1));
}

TEST(AttentionHooks, AttachWithoutHeadsLeavesCaptureOff) {
  HookFixture f;
  f.model.hook_capture = 1;
  f.model.hook_snapshots.resize(3);
  attach_head_hooks(f.model);
  EXPECT_TRUE(f.model.hook_list.hooks.empty());
  EXPECT_EQ(f.model.hook_capture, 0);
  EXPECT_TRUE(f.model.hook_snapshots.empty());
  EXPECT_EQ(f.model.verifier_hook, nullptr);
}

TEST(AttentionHooks, AttachGivesVerifierThenGateOverTheCacheIds) {
  HookFixture f;
  f.add_heads();
  f.model.capture_position = 17;
  attach_head_hooks(f.model);
  ASSERT_EQ(f.model.hook_list.hooks.size(), 2u);
  EXPECT_EQ(f.model.hook_list.hooks[0], f.model.verifier_hook.get());
  EXPECT_EQ(f.model.hook_list.hooks[1], f.model.gate_hook.get());
  EXPECT_EQ(f.model.verifier_hook->token_ids, &f.model.cache_ids);
  EXPECT_EQ(f.model.hook_capture, 1);
  EXPECT_EQ(f.model.capture_position, 0);
  // Attaching again replaces the hooks with fresh ones.
  f.model.cache_ids = {1, 2};
  std::vector<float> r = rows(2, HookFixture::kD, 4);
  f.model.hook_list.apply(r.data(), 0, 2);
  attach_head_hooks(f.model);
  EXPECT_EQ(f.model.gate_hook->sums, std::vector<float>(8, 0.0f));
}

TEST(AttentionHooks, StatesRestoreAndResetCallCounts) {
  HookFixture f;
  f.add_heads();
  f.model.cache_ids.assign(6, 3);
  attach_head_hooks(f.model);
  std::vector<float> r = rows(6, HookFixture::kD, 5);
  f.model.hook_list.apply(r.data(), 0, 3);
  const std::vector<HookState> saved = capture_hook_states(f.model);
  ASSERT_EQ(saved.size(), 2u);
  f.model.hook_list.apply(r.data(), 0, 3);
  f.model.hook_list.apply(r.data() + 3 * HookFixture::kD, 3, 3);
  EXPECT_NE(f.model.verifier_hook->accumulators, saved[0].accumulators);
  restore_hook_states(f.model, saved);
  EXPECT_EQ(f.model.verifier_hook->accumulators, saved[0].accumulators);
  EXPECT_EQ(f.model.gate_hook->maxima, saved[1].maxima);
  EXPECT_EQ(f.model.gate_hook->sums, saved[1].sums);
  EXPECT_EQ(f.model.verifier_hook->call_count, 0);
  EXPECT_EQ(f.model.verifier_hook->step_start, -1);
  // Fewer states than hooks: only the first is touched.
  const std::vector<float> gate_before = f.model.gate_hook->accumulators;
  f.model.hook_list.apply(r.data(), 0, 3);
  std::vector<HookState> one(saved.begin(), saved.begin() + 1);
  restore_hook_states(f.model, one);
  EXPECT_EQ(f.model.verifier_hook->accumulators, saved[0].accumulators);
  EXPECT_NE(f.model.gate_hook->accumulators, gate_before);
}

TEST(AttentionHooks, SnapshotsKeepThirtyTwoAndRewind) {
  HookFixture f;
  f.add_heads();
  f.model.cache_ids.assign(64, 3);
  attach_head_hooks(f.model);
  std::vector<float> r = rows(1, HookFixture::kD, 6);
  for (int32_t p = 0; p < 32; ++p) {
    push_hook_snapshot(f.model, p);
    f.model.hook_list.apply(r.data(), p, 1);
  }
  ASSERT_EQ(f.model.hook_snapshots.size(), 32u);
  const float* oldest_storage = f.model.hook_snapshots.front().states[0].accumulators.data();
  push_hook_snapshot(f.model, 32);  // the 33rd drops the oldest and reuses its storage
  ASSERT_EQ(f.model.hook_snapshots.size(), 32u);
  EXPECT_EQ(f.model.hook_snapshots.front().position, 1);
  EXPECT_EQ(f.model.hook_snapshots.back().position, 32);
  EXPECT_EQ(f.model.hook_snapshots.back().states[0].accumulators.data(), oldest_storage);

  // Third-newest (30): restored, dropped with the two newer ones.
  const std::vector<float> at30 = f.model.hook_snapshots[29].states[1].accumulators;
  f.model.capture_position = 33;
  restore_hook_snapshot(f.model, 30);
  EXPECT_EQ(f.model.hook_snapshots.size(), 29u);
  EXPECT_EQ(f.model.hook_snapshots.back().position, 29);
  EXPECT_EQ(f.model.gate_hook->accumulators, at30);
  EXPECT_EQ(f.model.capture_position, 30);
  EXPECT_EQ(f.model.hook_capture, 1);
  // A later push takes a dropped entry's storage.
  const size_t spares = f.model.hook_snapshot_spares.size();
  push_hook_snapshot(f.model, 30);
  EXPECT_EQ(f.model.hook_snapshot_spares.size(), spares - 1);

  // No snapshot at the position: capture goes off, nothing is dropped.
  restore_hook_snapshot(f.model, 100);
  EXPECT_EQ(f.model.hook_capture, 0);
  EXPECT_EQ(f.model.hook_snapshots.size(), 30u);
}

// Snapshots hold the segment of their position; without one, a rewind to
// the boundary empties the running state and a rewind to the prefix's end
// puts the prefix's state back. Reads merge the segments; a restored whole
// state has no base.
TEST(AttentionHooks, SegmentSnapshotsAndRewinds) {
  HookFixture f;
  f.add_heads();
  f.model.cache_ids.assign(12, 3);
  attach_head_hooks(f.model);
  start_hook_segment(f.model, {}, 4, 0);
  EXPECT_EQ(f.model.hook_capture, 1);
  std::vector<float> r = rows(10, HookFixture::kD, 9);
  std::vector<std::vector<HookState>> pooled;  // before each position
  std::vector<std::vector<HookState>> segment;
  for (int32_t p = 0; p < 10; ++p) {
    pooled.push_back(capture_hook_states(f.model));
    segment.emplace_back();
    capture_hook_segment(f.model, p, segment.back());
    push_hook_snapshot(f.model, p);
    for (int32_t tap = 0; tap < 3; ++tap) f.model.hook_list.apply(r.data() + p * HookFixture::kD, p, 1);
    f.model.capture_position = p + 1;
  }
  const std::vector<HookState> end = capture_hook_states(f.model);

  // Above the boundary the snapshot holds the running state, below it the base.
  EXPECT_EQ(segment[6][1].accumulators, f.model.hook_snapshots[6].states[1].accumulators);
  restore_hook_snapshot(f.model, 6);
  expect_same_states(capture_hook_states(f.model), pooled[6]);
  EXPECT_EQ(f.model.capture_position, 6);
  restore_hook_snapshot(f.model, 2);
  expect_same_states(capture_hook_states(f.model), pooled[2]);
  EXPECT_EQ(f.model.gate_hook->sums, std::vector<float>(8, 0.0f));  // nothing from the boundary on
  EXPECT_EQ(f.model.hook_snapshots.size(), 2u);

  // Fed again to the end, with no snapshot kept: the boundary needs none.
  for (int32_t p = 2; p < 10; ++p)
    for (int32_t tap = 0; tap < 3; ++tap) f.model.hook_list.apply(r.data() + p * HookFixture::kD, p, 1);
  f.model.capture_position = 10;
  expect_same_states(capture_hook_states(f.model), end);
  f.model.hook_snapshots.clear();
  restore_hook_snapshot(f.model, 4);
  EXPECT_EQ(f.model.hook_capture, 1);
  EXPECT_EQ(f.model.capture_position, 4);
  expect_same_states(capture_hook_states(f.model), pooled[4]);

  // The prefix's state, also without a snapshot; elsewhere capture goes off.
  f.model.prefix_hook_states = pooled[3];
  f.model.prefix_hooks_valid = 1;
  f.model.prefix_hooks_position = 3;
  restore_hook_snapshot(f.model, 3);
  EXPECT_EQ(f.model.hook_capture, 1);
  EXPECT_EQ(f.model.capture_position, 3);
  EXPECT_EQ(f.model.verifier_hook->segment_start, 0);
  EXPECT_EQ(f.model.verifier_hook->accumulators, pooled[3][0].accumulators);
  restore_hook_snapshot(f.model, 1);
  EXPECT_EQ(f.model.hook_capture, 0);
}

}  // namespace
}  // namespace tarvex
