/*
 * Checks the pooled heads against a double-precision recomputation, and checks that side passes
 * leave a live conversation untouched. The reference rebuilds a head in stages: per-query means
 * from an attention hook's accumulators and sums, an RMS-normalised and weighted copy of the
 * queries in the listed tap blocks, a softmax attention of learned rows over those queries, and a
 * biased linear layer. The head tests compare run_head, head_hidden_layer, verifier_probability
 * and compute_embedding with that reference or with fixed values. The side-pass tests snapshot the
 * whole conversation with image, require it unchanged, and require the next logits to match a twin
 * model bit for bit.
 */
#include "runtime/heads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/attention_hooks.h"
#include "runtime/conversation.h"
#include "runtime/forward.h"
#include "runtime/kv_cache.h"
#include "runtime/model.h"
#include "runtime/quant.h"
#include "tests/support/fixture_forward.h"
#include "tests/support/heads_fixture.h"
#include "tests/support/reference_forward.h"

namespace tarvex {
namespace {

std::vector<int32_t> ids_of(uint32_t count, uint64_t seed) { return fixture::forward_tokens(count, seed, 200); }

std::unique_ptr<Model> head_model(const char* shape, bool quantised = true, int32_t threads = 1) {
  return fixture::load_head_model(fixture::forward_shape(shape), fixture::all_heads(quantised), threads);
}

// ---- A double reference of the head stages, from their definition ----

std::vector<double> member_halves(const TensorGroup& g, size_t member, uint64_t count) {
  std::vector<double> out(count);
  // Members 2 and 4 read the fp16 copy at index member / 2, that is 1 and 2, when it is filled. An
  // empty copy means the tensor's own data is read as halves, which is how the verifier test makes
  // its replacement matrix take effect.
  const std::vector<uint16_t>& copy = g.fp16_copies[member / 2];
  for (uint64_t i = 0; i < count; ++i) {
    out[i] = copy.empty() ? half_at(g.tensors[member]->data, i) : fp16_to_float(copy[i]);
  }
  return out;
}

std::vector<double> reference_pooled(const AttentionHook& h) {
  const size_t q = static_cast<size_t>(h.n_queries), d = static_cast<size_t>(h.dim);
  std::vector<double> p(q * d, 0.0);
  for (size_t i = 0; i < q; ++i) {
    // A query with no attention mass keeps a zero vector instead of being divided by a zero or
    // negative sum.
    if (h.sums[i] <= 0.0f) continue;
    for (size_t x = 0; x < d; ++x) p[i * d + x] = double{h.accumulators[i * d + x]} / h.sums[i];
  }
  return p;
}

std::vector<double> reference_hidden(const Model& m, const TensorGroup& g, const std::vector<double>& pooled,
                                     const std::vector<int32_t>& taps) {
  // Tensor 1 is T x J, one norm weight per query, giving Q = T·J queries. Query q belongs to tap
  // block q / J, so with J = 4 query 9 is in block 2.
  const size_t T = g.tensors[1]->dims[0], J = g.tensors[1]->dims[1], Q = T * J;
  const size_t D = m.config.d_model, H = g.tensors[2]->dims[0];
  const std::vector<double> w2 = member_halves(g, 2, H * D);
  std::vector<std::vector<double>> normed(Q);
  for (size_t q = 0; q < Q; ++q) {
    // Queries outside the listed blocks leave normed[q] empty, which later excludes them from the
    // softmax. A tap past the last block, such as 7 when T is smaller, matches nothing.
    if (std::find(taps.begin(), taps.end(), static_cast<int32_t>(q / J)) == taps.end()) continue;
    double ss = 0.0;
    for (size_t i = 0; i < D; ++i) ss += pooled[q * D + i] * pooled[q * D + i];
    // RMS normalisation with 1e-6 inside the root. The weight is one scalar per query, not one per
    // dimension.
    const double r = std::sqrt(ss / static_cast<double>(D) + 1e-6);
    const double w = half_at(g.tensors[1]->data, q);
    normed[q].resize(D);
    for (size_t i = 0; i < D; ++i) normed[q][i] = pooled[q * D + i] * w / r;
  }
  std::vector<double> out(H * D, 0.0);
  for (size_t j = 0; j < H; ++j) {
    // For each of the H rows of tensor 2, the kept queries are scored by their dot product with
    // that row over sqrt(D), plus a bias from tensor 3 at j·Q + q.
    std::vector<double> score(Q, -INFINITY);
    double best = -INFINITY;
    for (size_t q = 0; q < Q; ++q) {
      if (normed[q].empty()) continue;
      double dot = 0.0;
      for (size_t i = 0; i < D; ++i) dot += normed[q][i] * w2[j * D + i];
      score[q] = dot / std::sqrt(static_cast<double>(D)) + half_at(g.tensors[3]->data, j * Q + q);
      best = std::max(best, score[q]);
    }
    double total = 0.0;
    // Subtracting the best score keeps exp from overflowing, and excluded queries add nothing. If
    // no query is kept, every loop skips and row j stays zero.
    for (size_t q = 0; q < Q; ++q) total += normed[q].empty() ? 0.0 : std::exp(score[q] - best);
    for (size_t q = 0; q < Q; ++q) {
      if (normed[q].empty()) continue;
      const double p = std::exp(score[q] - best) / total;
      for (size_t i = 0; i < D; ++i) out[j * D + i] += p * normed[q][i];
    }
  }
  return out;
}

std::vector<double> reference_output(const TensorGroup& g, const std::vector<double>& hidden) {
  // Tensor 4 is outputs x width, and width must equal the H·D length of the hidden stage. Tensor 5
  // supplies one bias per output.
  const size_t outputs = g.tensors[4]->dims[0], width = g.tensors[4]->dims[1];
  const std::vector<double> w4 = member_halves(g, 4, outputs * width);
  std::vector<double> y(outputs);
  for (size_t i = 0; i < outputs; ++i) {
    double acc = half_at(g.tensors[5]->data, i);
    for (size_t k = 0; k < width; ++k) acc += w4[i * width + k] * hidden[k];
    y[i] = acc;
  }
  return y;
}

TEST(PooledHeads, MatchADoubleReference) {
  for (bool quantised : {true, false}) {
    SCOPED_TRACE(quantised ? "quantised" : "half arrays");
    std::unique_ptr<Model> m = head_model("plain", quantised);
    ASSERT_NE(m, nullptr);
    const std::vector<int32_t> ids = ids_of(40, 3);
    for (const TensorGroup* g : {&m->embedding_head, &m->verifier_head, &m->gate_head}) {
      ASSERT_TRUE(tensor_group_exists(*g));
      // Quantised heads carry fp16 copies of their output matrix and half-array heads do not, so
      // both branches of member_halves are exercised.
      ASSERT_EQ(!g->fp16_copies[2].empty(), quantised);
      std::unique_ptr<AttentionHook> hook(make_attention_hook(*m, *g, ids));
      ASSERT_NE(hook, nullptr);
      // The reference reads the accumulators and sums that this side pass left in the hook, so
      // both paths start from the same pooled values.
      ASSERT_TRUE(run_side_pass(*m, ids, *hook, 0));
      const std::vector<double> pooled = reference_pooled(*hook);
      const std::vector<double> want = reference_output(*g, reference_hidden(*m, *g, pooled, hook->taps));
      const std::vector<float> got = run_head(*m, *hook, *g);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_LT(ref::relative_error(got.data(), want.data(), want.size()), 1e-4);

      // Tap lists that leave query blocks out: only the listed values below
      // the tap count take part.
      const std::vector<float> pooled_f(pooled.begin(), pooled.end());
      for (const std::vector<int32_t>& taps : {std::vector<int32_t>{0, 2}, std::vector<int32_t>{1, 7}}) {
        // The kernel gets the pooled values rounded to float while the reference keeps doubles,
        // hence a relative tolerance.
        const std::vector<float> h = head_hidden_layer(*m, pooled_f, taps, *g);
        const std::vector<double> hw = reference_hidden(*m, *g, pooled, taps);
        ASSERT_EQ(h.size(), hw.size());
        EXPECT_LT(ref::relative_error(h.data(), hw.data(), hw.size()), 1e-4);
      }
    }
  }
}

// The verifier with a zero output matrix: its logit is the bias, or 0 when
// the bias is not a one-dimensional half array of one value.
TEST(PooledHeads, VerifierProbabilityIsTheLogisticOfTheLogit) {
  std::unique_ptr<Model> m = head_model("plain");
  ASSERT_NE(m, nullptr);
  TensorGroup& g = m->verifier_head;
  const uint32_t width = g.tensors[4]->dims[1];
  std::vector<uint8_t> zeros(2 * width, 0);
  const TensorDesc zero_w{1, 2, {1, width, 0, 0}, 0, 0, zeros.data(), zeros.size()};
  // The output matrix becomes 1 x width zero halves, so the logit is the bias alone. Clearing
  // fp16_copies[2] stops the old matrix's copy from being read.
  g.tensors[4] = &zero_w;
  g.fp16_copies[2].clear();
  std::vector<uint8_t> bias_bytes(2);
  const uint16_t one = float_to_fp16(1.0f);
  std::memcpy(bias_bytes.data(), &one, 2);
  // All four bias descriptors share the two bytes holding 1.0. The others differ from the accepted
  // one only in dimension count, length or first field, and each must be ignored.
  const TensorDesc bias{1, 1, {1, 0, 0, 0}, 0, 0, bias_bytes.data(), 2};
  const TensorDesc bias_2d{1, 2, {1, 1, 0, 0}, 0, 0, bias_bytes.data(), 2};
  const TensorDesc bias_long{1, 1, {2, 0, 0, 0}, 0, 0, bias_bytes.data(), 2};
  const TensorDesc bias_quant{3, 1, {1, 0, 0, 0}, 128, 4, bias_bytes.data(), 2};
  struct Case {
    const char* what;
    const TensorDesc* bias;
    float want;
  };
  const float e = 1.0f / (1.0f + std::exp(-1.0f));
  for (const Case& tc : std::vector<Case>{{"a bias of one", &bias, e},
                                          {"no bias", nullptr, 0.5f},
                                          {"two-dimensional", &bias_2d, 0.5f},
                                          {"wrong length", &bias_long, 0.5f},
                                          {"not a half array", &bias_quant, 0.5f}}) {
    SCOPED_TRACE(tc.what);
    g.tensors[5] = tc.bias;
    // Exact equality: a bias of 1 must yield exactly the float logistic computed above, and an
    // ignored bias gives logit 0, hence exactly 0.5.
    EXPECT_EQ(verifier_probability(*m, ids_of(20, 4), 0), tc.want);
  }
}

TEST(PooledHeads, AbsentHeadsAndEmptyIdsGiveNothing) {
  std::unique_ptr<Model> plain = fixture::load_forward_model(fixture::forward_shape("plain"));
  ASSERT_NE(plain, nullptr);
  // -1 and an empty vector are the failure results, both for a model without heads and for an
  // empty id list.
  EXPECT_EQ(verifier_probability(*plain, ids_of(10, 5), 0), -1.0f);
  EXPECT_TRUE(compute_embedding(*plain, ids_of(10, 5)).empty());
  std::unique_ptr<Model> m = head_model("plain");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(verifier_probability(*m, {}, 0), -1.0f);
  EXPECT_TRUE(compute_embedding(*m, {}).empty());
}

float norm_of(const std::vector<float>& v) {
  double ss = 0.0;
  for (float x : v) ss += double{x} * x;
  return static_cast<float>(std::sqrt(ss));
}

TEST(PooledHeads, EmbeddingsHaveUnitLength) {
  // The embedding head's outputs, or the verifier's hidden stage without it.
  std::unique_ptr<Model> m = head_model("streams3_conv1_kv2_mem1");
  ASSERT_NE(m, nullptr);
  const std::vector<float> v = compute_embedding(*m, ids_of(50, 6));
  // One entry per output row of tensor 4.
  EXPECT_EQ(v.size(), m->embedding_head.tensors[4]->dims[0]);
  EXPECT_NEAR(norm_of(v), 1.0f, 1e-5f);

  // With only the second head spec there is no embedding head, so the embedding comes from the
  // verifier's hidden stage: H·D values, also of unit length.
  std::vector<zolt::HeadSpec> verifier_only = {fixture::all_heads(true)[1]};
  std::unique_ptr<Model> vm = fixture::load_head_model(fixture::forward_shape("plain"), verifier_only);
  ASSERT_NE(vm, nullptr);
  ASSERT_FALSE(tensor_group_exists(vm->embedding_head));
  const std::vector<float> w = compute_embedding(*vm, ids_of(50, 6));
  EXPECT_EQ(w.size(), uint64_t{vm->verifier_head.tensors[2]->dims[0]} * vm->config.d_model);
  EXPECT_NEAR(norm_of(w), 1.0f, 1e-5f);
}

// ---- The side pass and the conversation around it ----

struct ConversationImage {
  // Covers the arena pointer as well as a copy of its bytes. The defaulted == compares every
  // field, so a moved arena or a single changed byte counts as a change.
  std::vector<int32_t> ids, map, sliding;
  std::vector<float> conv, hidden, cos, sin;
  int32_t conv_position, rotary_position, sinks, laid_out, capacity, context, capture_position;
  uint8_t capture;
  const uint8_t* arena;
  uint64_t arena_size;
  std::vector<uint8_t> bytes;
  bool operator==(const ConversationImage&) const = default;
};

ConversationImage image(const Model& m) {
  const KvCache& kv = m.kv_cache;
  return {m.cache_ids, kv.slot_map, kv.sliding_slot_map, m.conv_tail, m.last_hidden, m.last_cos, m.last_sin,
          m.conv_position, m.last_rotary_position, m.sink_count, kv.laid_out_sink_count, m.kv_capacity,
          m.context_tokens, m.capture_position, m.hook_capture, kv.arena, kv.arena_size,
          std::vector<uint8_t>(kv.arena, kv.arena + kv.arena_size)};
}

// A conversation with session hooks: prefix, block and turns, optionally
// spliced to a shorter block.
void converse(Model& m, bool splice) {
  const std::vector<int32_t> prefix = ids_of(6, 11), block = ids_of(10, 12), turns = ids_of(37, 13);
  std::vector<float> logits;
  // Positions run on without gaps: the prefix takes 0..5, the block 6..15 and the turns 16..52.
  // save_prefix_snapshot comes between the prefix and the block.
  ASSERT_TRUE(begin_session(m, 256, 16));
  attach_head_hooks(m);
  ASSERT_TRUE(prefill_tokens(m, prefix, 0, nullptr, 0, logits));
  save_prefix_snapshot(m);
  ASSERT_TRUE(prefill_tokens(m, block, 6, nullptr, 0, logits));
  ASSERT_TRUE(prefill_tokens(m, turns, 16, nullptr, -1, logits));
  if (splice) {
    ASSERT_EQ(splice_kv_cache(m, prefix, ids_of(4, 14), turns), 1);
    // After a splice the model's sink count differs from the count laid out in the cache, and the
    // side pass must keep that state too.
    ASSERT_NE(m.sink_count, m.kv_cache.laid_out_sink_count);
  }
}

// One decoding step after the conversation.
std::vector<float> next_logits(Model& m) {
  std::vector<float> logits;
  // Two single-token steps, 77 then 78, are appended at the end of the cache. Their logits are
  // concatenated, so the second step's dependence on the first is compared as well.
  EXPECT_TRUE(prefill_tokens(m, {77}, static_cast<int32_t>(m.cache_ids.size()), nullptr, -1, logits));
  std::vector<float> more;
  EXPECT_TRUE(prefill_tokens(m, {78}, static_cast<int32_t>(m.cache_ids.size()), nullptr, -1, more));
  logits.insert(logits.end(), more.begin(), more.end());
  return logits;
}

// A mapping callback that always refuses, so any arena the side pass tries to allocate fails.
void* refuse_map(void*, uint64_t) { return nullptr; }
void unmap_nothing(void*, void*, uint64_t) {}

// Side passes leave the conversation exactly as it was: ids, maps,
// convolution tail, region and its bytes, laid-out sinks, last hidden state,
// capture; the next logits equal a run without them bit for bit. Also when
// the side pass fails (a refused mapping, an id outside the vocabulary).
TEST(SidePass, LeavesTheConversationAsItWas) {
  struct Case {
    const char* shape;
    bool splice;
  };
  for (const Case& tc : std::vector<Case>{{"plain", false},
                                          {"streams4_conv3_kv3_sliding_mem2", false},
                                          {"streams4_conv3_kv3_sliding_mem2", true},
                                          {"pair_heads_conv3_long", true}}) {
    SCOPED_TRACE(std::string(tc.shape) + (tc.splice ? " spliced" : ""));
    std::unique_ptr<Model> m = head_model(tc.shape, true, 2);
    // The twin holds the same conversation but never runs a side pass, and it supplies the logits
    // to compare against.
    std::unique_ptr<Model> twin = head_model(tc.shape, true, 2);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(twin, nullptr);
    converse(*m, tc.splice);
    converse(*twin, tc.splice);
    const ConversationImage was = image(*m);

    std::vector<ForwardCallRecord> log;
    set_forward_call_log(&log);
    const std::vector<float> v = compute_embedding(*m, ids_of(70, 15));
    set_forward_call_log(nullptr);
    EXPECT_NEAR(norm_of(v), 1.0f, 1e-5f);
    // 70 ids run as chunks of 32, 32 and 6, starting at 0, 32 and 64, and none of them requests
    // logits.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].start, 0);
    EXPECT_EQ(log[1].start, 32);
    EXPECT_EQ(log[2].start, 64);
    EXPECT_EQ(log[2].count, 6);
    EXPECT_FALSE(log[0].logits || log[1].logits || log[2].logits);
    EXPECT_TRUE(image(*m) == was);

    // The verifier runs over the conversation's own ids with its sink count, and must give a
    // probability strictly between 0 and 1.
    const float p = verifier_probability(*m, m->cache_ids, m->sink_count);
    EXPECT_GT(p, 0.0f);
    EXPECT_LT(p, 1.0f);
    EXPECT_TRUE(image(*m) == was);

    const KvArenaAllocator refuse{nullptr, refuse_map, unmap_nothing};
    set_kv_arena_allocator(&refuse);
    EXPECT_TRUE(compute_embedding(*m, ids_of(20, 16)).empty());
    set_kv_arena_allocator(nullptr);
    EXPECT_TRUE(image(*m) == was);
    std::vector<int32_t> bad = ids_of(40, 17);
    // Index 36 lies in the second chunk, so the pass fails after one chunk has already run, and
    // the state must still come back unchanged.
    bad[36] = 1 << 20;
    EXPECT_EQ(verifier_probability(*m, bad, 0), -1.0f);
    EXPECT_TRUE(image(*m) == was);

    const std::vector<float> got = next_logits(*m), want = next_logits(*twin);
    ASSERT_EQ(got.size(), want.size());
    // memcmp compares raw bits, so even a differing zero sign or NaN payload fails.
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(float)));
  }
}

// The held state goes back through swap_cache_state; free_cache_state
// releases what it still holds.
TEST(SidePass, SavedCacheStateRoundTrips) {
  std::unique_ptr<Model> m = head_model("plain");
  ASSERT_NE(m, nullptr);
  converse(*m, false);
  const ConversationImage was = image(*m);
  SavedCacheState saved;
  // hold_cache_state moves the arena and ids into saved, leaving the model with no arena.
  hold_cache_state(*m, saved);
  EXPECT_EQ(m->kv_cache.arena, nullptr);
  EXPECT_TRUE(m->cache_ids.empty());
  EXPECT_EQ(saved.arena, was.arena);
  // A fresh session of capacity 10 gets a different arena, so the swap must really bring the old
  // one back.
  ASSERT_TRUE(begin_session(*m, 10, 0));
  ASSERT_NE(m->kv_cache.arena, was.arena);
  ASSERT_TRUE(swap_cache_state(*m, saved));
  // The side pass's own part: the hidden state and the capture flag.
  m->last_hidden = was.hidden;
  m->hook_capture = was.capture;
  // After the swap, saved holds the temporary session's 10-entry slot map and no arena pointer,
  // and free_cache_state empties it.
  EXPECT_EQ(saved.arena, nullptr);
  EXPECT_EQ(saved.slot_map.size(), 10u);
  free_cache_state(saved);
  EXPECT_TRUE(saved.slot_map.empty());
  // Once the hidden state and capture flag are restored, the image matches, including the original
  // arena pointer and bytes.
  EXPECT_TRUE(image(*m) == was);
}

}  // namespace
}  // namespace tarvex
