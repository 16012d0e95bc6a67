/*
 * Tests forward(), which runs a Model over the ids in cache_ids from a given start and hands back
 * logits. Most tests compare it with a reference forward that rounds where the runtime rounds,
 * across fixture shapes, dot-product kernels on and off, several ways of cutting the prefill, and
 * four pool threads. Other tests cover allowed-id lists, calls that ask for no logits, the
 * convolution carry, calls it refuses, the call log and hook capture. Each call first extends
 * cache_ids to its last new position, then calls forward with start where the new ids begin. The
 * dot-product override, the call log and the KV arena allocator are process-wide settings, and
 * each test resets the ones it sets.
 */
#include "runtime/forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "runtime/activation.h"
#include "runtime/attention_hooks.h"
#include "runtime/kv_cache.h"
#include "runtime/model.h"
#include "tests/support/fixture_forward.h"
#include "tests/support/reference_forward.h"

namespace tarvex {
namespace {

using fixture::ForwardShape;

// Records every row handed to it, per apply call of a step (the tap index)
// and position.
class Recorder : public AttentionHook {
 public:
  // One buffer per tap, each holding positions rows of d floats, all filled with NaN. A position
  // that no call wrote stays NaN instead of passing for a real row.
  Recorder(int32_t taps, int32_t d, int32_t positions)
      : rows_(static_cast<size_t>(taps), std::vector<float>(static_cast<size_t>(positions) * d, NAN)) {
    // dim belongs to the AttentionHook base; apply and row use it as the row stride.
    dim = d;
  }
  void apply(float* rows, int32_t start, int32_t count) override {
    // The tap index comes only from counting calls since start last changed. For example, a step
    // at start 40 on three taps gives k = 0, 1, 2, and the next step at 72 starts again from 0.
    // Consecutive steps therefore need different starts, which run_calls and feed provide.
    if (start != step_start) {
      step_start = start;
      call_count = 0;
    }
    const int32_t k = call_count++;
    calls.push_back({start, count, k});
    // The call is still logged, but a tap past the buffers is not stored, so a Recorder built with
    // fewer taps than the model has cannot overflow.
    if (static_cast<size_t>(k) >= rows_.size()) return;
    // Writes count rows starting at row start of tap k; start + count must not exceed the
    // positions given to the constructor.
    std::copy(rows, rows + static_cast<size_t>(count) * dim, rows_[static_cast<size_t>(k)].begin() + static_cast<ptrdiff_t>(start) * dim);
  }
  // There is no bounds check; tap and position must lie inside the constructor's sizes.
  const float* row(int32_t tap, int32_t position) const {
    return rows_[static_cast<size_t>(tap)].data() + static_cast<size_t>(position) * dim;
  }
  struct Call {
    int32_t start, count, k;
  };
  std::vector<Call> calls;

 private:
  std::vector<std::vector<float>> rows_;
};

// A loaded fixture model ready for a session: an empty cache with
// `sinks` fixed slots and the checkpoint's context.
std::unique_ptr<Model> session_model(const ForwardShape& shape, int32_t sinks, int32_t threads = 1) {
  std::unique_ptr<Model> m = fixture::load_forward_model(shape, threads);
  // A failed load returns null, and the caller's ASSERT_NE stops the test.
  if (!m) return m;
  // RefusesCallsItCannotRun goes one token past this limit.
  m->context_tokens = static_cast<int32_t>(m->config.context_length);
  m->sink_count = sinks;
  // Capacity 0 means the cache is not yet allocated; the first forward grows it to fit, for
  // example to 3 for a call of three ids.
  m->kv_capacity = 0;
  return m;
}

struct CallResults {
  std::vector<std::vector<float>> call_logits;
  std::vector<float> last_hidden;
};

// Feeds `ids` as the given calls (each continuing the previous one).
CallResults run_calls(Model& m, const std::vector<int32_t>& ids, const std::vector<int32_t>& calls) {
  CallResults r;
  size_t at = 0;
  for (int32_t n : calls) {
    // Start is the cache length before appending, so each call continues where the previous one
    // ended. ids needs at least the sum of calls entries.
    const int32_t start = static_cast<int32_t>(m.cache_ids.size());
    m.cache_ids.insert(m.cache_ids.end(), ids.begin() + static_cast<ptrdiff_t>(at), ids.begin() + static_cast<ptrdiff_t>(at + n));
    at += static_cast<size_t>(n);
    std::vector<float> logits;
    // EXPECT rather than ASSERT: a failed call still pushes its cleared logits, so indices stay
    // lined up with calls.
    EXPECT_TRUE(forward(m, start, nullptr, -1, nullptr, logits));
    r.call_logits.push_back(std::move(logits));
  }
  // Only the hidden row after the final call is kept.
  r.last_hidden = m.last_hidden;
  return r;
}

struct DotprodMode {
  explicit DotprodMode(int32_t v) { set_cpu_has_dotprod_override(v); }
  // -1 is the value that clears the override when the scope ends.
  ~DotprodMode() { set_cpu_has_dotprod_override(-1); }
};

struct TableCase {
  std::string shape;
  int32_t sinks;
  // The lengths of the calls in order; their sum is the number of positions fed.
  std::vector<int32_t> calls;
};

// Every fixture shape, with and without the dot-product kernels, against
// the reference that rounds where the runtime rounds: every hidden row the
// hooks see, the final row and the logits of every call.
TEST(ForwardPass, ShapeTableMatchesTheReference) {
  const std::vector<TableCase> cases = {
      {"plain", 0, {20, 1, 1, 10}},
      {"streams3_conv1_kv2_mem1", 3, {16, 1, 1, 12, 1}},
      {"streams4_conv3_kv3_sliding_mem2", 2, {30, 1, 1, 1, 20, 1, 1}},
      {"streams4_conv4_kv4_mixed_long", 4, {40, 1, 1, 35, 1, 1}},
      {"pair_heads_conv3_long", 0, {24, 1, 1, 1, 8}},
      {"wide160_kv4_requested", 5, {30, 1, 30, 1, 1}},
  };
  // One override holds for every case in the pass, so each shape runs once with each kernel set.
  for (int32_t dot : {0, 1}) {
    DotprodMode mode(dot);
    for (const TableCase& tc : cases) {
      SCOPED_TRACE(tc.shape + (dot ? " dotprod" : " plain"));
      const ForwardShape& shape = fixture::forward_shape(tc.shape);
      std::unique_ptr<Model> m = session_model(shape, tc.sinks);
      ASSERT_NE(m, nullptr);
      const int32_t total = std::accumulate(tc.calls.begin(), tc.calls.end(), 0);
      const std::vector<int32_t> ids = fixture::forward_tokens(static_cast<uint32_t>(total), 9, m->config.vocab_rows);
      // The expected number of apply calls per step is the active layer count plus one.
      const int32_t taps = static_cast<int32_t>(m->active_layers.size()) + 1;
      Recorder rec(taps, static_cast<int32_t>(m->config.d_model), total);
      m->hook_list.hooks = {&rec};
      // Capture starts at position 0. Every call then begins at the capture position, so it feeds
      // the hooks and moves the position on, ending at total.
      m->hook_capture = 1;
      m->capture_position = 0;
      const CallResults run = run_calls(*m, ids, tc.calls);
      EXPECT_EQ(m->hook_capture, 1);
      EXPECT_EQ(m->capture_position, total);

      ref::ForwardOptions o;
      o.sink_count = tc.sinks;
      o.calls = tc.calls;
      const ref::ReferenceModel rm = ref::make_reference(*m);
      const ref::ForwardTrace t = ref::reference_forward(rm, ids, o);
      // Bit-packed caches flip the odd code on a tie; int8 caches differ by float order.
      const double bound = m->kv_bits != 0 ? 5e-3 : 5e-4;
      const size_t d = m->config.d_model;
      for (int32_t k = 0; k < taps; ++k) {
        double worst = 0.0;
        for (int32_t p = 0; p < total; ++p) {
          worst = std::max(worst, ref::relative_error(rec.row(k, p), t.row(k, p), d));
        }
        // Tap 0 is held to 1e-6; later taps get the cache-dependent bound.
        EXPECT_LT(worst, k == 0 ? 1e-6 : bound) << "tap " << k;
      }
      EXPECT_LT(ref::relative_error(run.last_hidden.data(), t.final_hidden.data(), d), bound);
      // Sizes are checked before indexing so a short trace cannot be read past its end.
      ASSERT_EQ(run.call_logits.size(), t.call_logits.size());
      for (size_t c = 0; c < t.call_logits.size(); ++c) {
        ASSERT_EQ(run.call_logits[c].size(), t.call_logits[c].size());
        const double e = ref::relative_error(run.call_logits[c].data(), t.call_logits[c].data(), t.call_logits[c].size());
        EXPECT_LT(e, bound) << "call " << c;
      }
      // rec is destroyed before m, so the model must stop pointing at it first.
      m->hook_list.hooks.clear();
    }
  }
}

// Feeds one call over positions start .. start + ids.size() - 1 after
// cutting cache_ids back to `start`.
std::vector<float> feed(Model& m, int32_t start, const std::vector<int32_t>& ids, const int32_t* allowed = nullptr,
                        int32_t n_allowed = -1, AttentionHook* observer = nullptr) {
  // Drops every id past start so the call replaces later positions. If cache_ids is shorter than
  // start, resize pads it with id 0.
  m.cache_ids.resize(static_cast<size_t>(start));
  m.cache_ids.insert(m.cache_ids.end(), ids.begin(), ids.end());
  std::vector<float> logits;
  EXPECT_TRUE(forward(m, start, allowed, n_allowed, observer, logits));
  return logits;
}

// Where no call's end pushes a visible position out of a window, how the
// prefill is cut does not change the logits.
TEST(ForwardPass, PrefillChunksOfOneThirtyTwoAndSeventyAgree) {
  for (const char* name : {"streams4_conv4_kv4_mixed_long", "pair_heads_conv3_long"}) {
    SCOPED_TRACE(name);
    const ForwardShape& shape = fixture::forward_shape(name);
    const std::vector<int32_t> ids = fixture::forward_tokens(70, 21, 200);
    std::vector<std::vector<float>> logits;
    for (const std::vector<int32_t>& calls :
         {std::vector<int32_t>(70, 1), std::vector<int32_t>{32, 32, 6}, std::vector<int32_t>{70}}) {
      std::unique_ptr<Model> m = session_model(shape, 3);
      ASSERT_NE(m, nullptr);
      // A window of at least 70 means no position leaves it, which is the condition this test's
      // claim rests on. A sliding_window of 0 means only window_length applies.
      ASSERT_GE(m->sliding_window == 0 ? m->window_length : std::min(m->window_length, m->sliding_window), 70);
      // Only the last call's logits are compared, since that is the one step all three cuts share.
      logits.push_back(run_calls(*m, ids, calls).call_logits.back());
    }
    // Runs of the same model are compared here, so the unquantized bound is five times tighter
    // than the bound used against the reference.
    const double bound = shape.kv_bits != 0 ? 5e-3 : 1e-4;
    for (size_t i = 1; i < logits.size(); ++i) {
      std::vector<double> want(logits[0].begin(), logits[0].end());
      EXPECT_LT(ref::relative_error(logits[i].data(), want.data(), want.size()), bound) << "cut " << i;
    }
  }
}

TEST(ForwardPass, AllowedIdListsAndNoLogits) {
  std::unique_ptr<Model> m = session_model(fixture::forward_shape("streams3_conv1_kv2_mem1"), 0);
  ASSERT_NE(m, nullptr);
  const std::vector<int32_t> ids = fixture::forward_tokens(12, 4, m->config.vocab_rows);
  const std::vector<float> full = feed(*m, 0, ids);
  // Logits span output_vocab when it is set, and vocab_rows otherwise.
  const int32_t V = static_cast<int32_t>(m->config.output_vocab != 0 ? m->config.output_vocab : m->config.vocab_rows);
  ASSERT_EQ(static_cast<int32_t>(full.size()), V);
  const std::vector<float> hidden = m->last_hidden;

  // Holds an id past the end (V), a negative id and a repeated 17. Only 5, 17 and V - 1 get
  // logits; every other entry must read -1e30.
  const std::vector<int32_t> allowed = {5, 17, V - 1, V, -3, 17};
  const std::vector<float> listed = feed(*m, 0, ids, allowed.data(), static_cast<int32_t>(allowed.size()));
  ASSERT_EQ(static_cast<int32_t>(listed.size()), V);
  for (int32_t id = 0; id < V; ++id) {
    if (id == 5 || id == 17 || id == V - 1) {
      EXPECT_NEAR(listed[id], full[id], 1e-4f * (1.0f + std::fabs(full[id]))) << id;
    } else {
      ASSERT_EQ(listed[id], -1e30f) << id;
    }
  }
  // A negative count with a list, or a null list with a count: all logits.
  EXPECT_EQ(feed(*m, 0, ids, allowed.data(), -1), full);
  EXPECT_EQ(feed(*m, 0, ids, nullptr, 4), full);

  // No logits asked: the layers still run and write the cache.
  m->last_hidden.assign(hidden.size(), 0.0f);
  const std::vector<int32_t> more = {30, 31};
  std::vector<float> none;
  m->cache_ids.insert(m->cache_ids.end(), more.begin(), more.end());
  // A list with a count of 0 asks for no logits. forward still succeeds but leaves last_hidden
  // untouched, which is why it was zeroed first.
  EXPECT_TRUE(forward(*m, 12, allowed.data(), 0, nullptr, none));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(m->last_hidden, std::vector<float>(hidden.size(), 0.0f));
  // Positions 12 and 13 were written: slot 13 maps to itself and the convolution position moved to
  // the call's end, 14.
  EXPECT_EQ(m->kv_cache.slot_map[13], 13);
  EXPECT_EQ(m->conv_position, 14);
}

// A convolution that continues where the last call ended uses the carried
// rows; after a jump it starts from zero rows.
TEST(ForwardPass, ConvolutionCarryOnlyAcrossContinuedCalls) {
  std::unique_ptr<Model> m = session_model(fixture::forward_shape("streams4_conv3_kv3_sliding_mem2"), 0);
  ASSERT_NE(m, nullptr);
  const std::vector<int32_t> ids = fixture::forward_tokens(21, 5, m->config.vocab_rows);
  feed(*m, 0, std::vector<int32_t>(ids.begin(), ids.begin() + 20));
  EXPECT_EQ(m->conv_position, 20);
  // The carried rows as they stood after position 19, restored below.
  const std::vector<float> tail = m->conv_tail;
  const std::vector<float> carried = feed(*m, 20, {ids[20]});
  EXPECT_EQ(m->conv_position, 21);

  m->conv_position = -1;  // as after a splice without a snapshot
  const std::vector<float> jumped = feed(*m, 20, {ids[20]});
  // Starting from zero rows must move the logits by more than 1e-4, or this test could not tell
  // the two paths apart.
  EXPECT_GT(ref::relative_error(jumped.data(), std::vector<double>(carried.begin(), carried.end()).data(), carried.size()), 1e-4);

  m->conv_tail = tail;
  m->conv_position = 20;
  // Restoring both the tail and the position reproduces the carried logits bit for bit.
  EXPECT_EQ(feed(*m, 20, {ids[20]}), carried);

  // Without a convolution the position is left alone.
  std::unique_ptr<Model> plain = session_model(fixture::forward_shape("plain"), 0);
  ASSERT_NE(plain, nullptr);
  feed(*plain, 0, {20, 21, 22});
  EXPECT_EQ(plain->conv_position, -1);
  EXPECT_TRUE(plain->conv_tail.empty());
}

struct FailingArena {
  // Every map call fails, so any attempt to grow the KV cache fails.
  static void* map(void*, uint64_t) { return nullptr; }
  static void unmap(void*, void*, uint64_t) {}
};

TEST(ForwardPass, RefusesCallsItCannotRun) {
  std::unique_ptr<Model> m = session_model(fixture::forward_shape("plain"), 0);
  ASSERT_NE(m, nullptr);
  std::vector<ForwardCallRecord> log;
  set_forward_call_log(&log);
  std::vector<float> logits = {1.0f};
  const int32_t vocab = static_cast<int32_t>(m->config.vocab_rows);

  struct Bad {
    const char* what;
    std::vector<int32_t> ids;
    int32_t start;
  };
  const std::vector<Bad> bad = {
      {"id past the embedding", {20, vocab, 21}, 0},
      {"negative id", {20, -1}, 0},
      {"empty call", {20, 21}, 2},
      {"negative start", {20, 21}, -1},
  };
  for (const Bad& b : bad) {
    m->cache_ids = b.ids;
    EXPECT_FALSE(forward(*m, b.start, nullptr, -1, nullptr, logits)) << b.what;
    // Logits began as {1.0f}; a refused call must leave them empty.
    EXPECT_TRUE(logits.empty()) << b.what;
  }
  m->cache_ids.assign(static_cast<size_t>(m->context_tokens) + 1, 20);
  EXPECT_FALSE(forward(*m, 0, nullptr, -1, nullptr, logits)) << "end past the context";
  // A refusal for length does not grow the cache.
  EXPECT_EQ(m->kv_capacity, 0);

  // A cache that cannot grow: nothing runs and nothing changes.
  const KvArenaAllocator failing{nullptr, FailingArena::map, FailingArena::unmap};
  set_kv_arena_allocator(&failing);
  m->cache_ids = {20, 21, 22};
  EXPECT_FALSE(forward(*m, 0, nullptr, -1, nullptr, logits));
  EXPECT_TRUE(logits.empty());
  EXPECT_EQ(m->kv_capacity, 0);
  EXPECT_TRUE(m->last_hidden.empty());
  set_kv_arena_allocator(nullptr);
  // Refused calls, including the failed allocation, add nothing to the call log.
  EXPECT_TRUE(log.empty());

  EXPECT_TRUE(forward(*m, 0, nullptr, -1, nullptr, logits));
  // With the default allocator back in place, the same three ids succeed and size the cache to 3.
  EXPECT_EQ(m->kv_capacity, 3);
  EXPECT_FALSE(logits.empty());
  set_forward_call_log(nullptr);
  ASSERT_EQ(log.size(), 1u);
}

TEST(ForwardPass, CallLogRecordsStartCountAndLogits) {
  std::unique_ptr<Model> m = session_model(fixture::forward_shape("plain"), 0);
  ASSERT_NE(m, nullptr);
  std::vector<ForwardCallRecord> log;
  set_forward_call_log(&log);
  // Covers positions 0 to 7, which includes the 6..7 call it observes.
  Recorder observer(3, static_cast<int32_t>(m->config.d_model), 8);
  feed(*m, 0, {20, 21, 22, 23, 24});
  const int32_t one = 30;
  // A count of 0 asks for no logits, so the log marks this call false.
  feed(*m, 5, {25}, &one, 0);
  // Passing an observer also returns no logits.
  EXPECT_TRUE(feed(*m, 6, {26, 27}, nullptr, -1, &observer).empty());
  set_forward_call_log(nullptr);
  // Made after the log was detached, so it is not recorded and the log keeps three entries.
  feed(*m, 8, {28});
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].start, 0);
  EXPECT_EQ(log[0].count, 5);
  EXPECT_TRUE(log[0].logits);
  EXPECT_EQ(log[1].start, 5);
  EXPECT_EQ(log[1].count, 1);
  EXPECT_FALSE(log[1].logits);
  EXPECT_EQ(log[2].start, 6);
  EXPECT_EQ(log[2].count, 2);
  EXPECT_FALSE(log[2].logits);
}

// Session hooks under capture: a call at the capture position snapshots and
// moves it; a call below it feeds without a snapshot; a call elsewhere
// turns capture off; an observer replaces the session hooks.
TEST(ForwardPass, HookCaptureFollowsTheCapturePosition) {
  std::unique_ptr<Model> m = session_model(fixture::forward_shape("plain"), 0);
  ASSERT_NE(m, nullptr);
  const int32_t d = static_cast<int32_t>(m->config.d_model);
  const int32_t taps = static_cast<int32_t>(m->active_layers.size()) + 1;
  Recorder session(taps, d, 90), observer(taps, d, 90);
  m->hook_list.hooks = {&session};
  m->hook_capture = 1;
  m->capture_position = 40;
  const std::vector<int32_t> ids = fixture::forward_tokens(90, 8, m->config.vocab_rows);
  auto slice = [&](int32_t a, int32_t b) { return std::vector<int32_t>(ids.begin() + a, ids.begin() + b); };

  struct Step {
    int32_t start, end;
    bool fed;
    int32_t snapshots, capture_position;
    uint8_t capture;
  };
  const std::vector<Step> steps = {
      {0, 40, true, 0, 40, 1},     // ends at the capture position: fed, no snapshot
      {40, 72, true, 1, 72, 1},    // starts there: snapshot at 40, position moves
      {50, 60, true, 1, 72, 1},    // below the position: fed only
      {80, 90, false, 1, 72, 0},   // elsewhere past it: capture off
      {0, 10, false, 1, 72, 0},    // stays off
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.start);
    const size_t before = session.calls.size();
    m->cache_ids = slice(0, s.start);
    feed(*m, s.start, slice(s.start, s.end));
    // A fed call reaches the session hook once per tap, each with the call's start and count and
    // taps in order 0, 1 and so on.
    EXPECT_EQ(session.calls.size() - before, s.fed ? static_cast<size_t>(taps) : 0u);
    if (s.fed) {
      for (int32_t k = 0; k < taps; ++k) {
        EXPECT_EQ(session.calls[before + static_cast<size_t>(k)].start, s.start);
        EXPECT_EQ(session.calls[before + static_cast<size_t>(k)].count, s.end - s.start);
        EXPECT_EQ(session.calls[before + static_cast<size_t>(k)].k, k);
      }
    }
    // Snapshots accumulate over the steps; only a call that begins at the capture position adds
    // one.
    EXPECT_EQ(static_cast<int32_t>(m->hook_snapshots.size()), s.snapshots);
    EXPECT_EQ(m->capture_position, s.capture_position);
    EXPECT_EQ(m->hook_capture, s.capture);
  }
  ASSERT_FALSE(m->hook_snapshots.empty());
  // The single snapshot is taken at 40, where the second step began.
  EXPECT_EQ(m->hook_snapshots[0].position, 40);

  // An observer takes the session hooks' place and no logits come back.
  m->hook_capture = 1;
  // Capture is on but the call starts at 10, not 100; the observer still gets every tap and the
  // session hook gets none.
  m->capture_position = 100;
  const size_t before = session.calls.size();
  m->cache_ids = slice(0, 10);
  std::vector<float> logits = {1.0f};
  m->cache_ids.push_back(ids[10]);
  EXPECT_TRUE(forward(*m, 10, nullptr, -1, &observer, logits));
  EXPECT_TRUE(logits.empty());
  EXPECT_EQ(session.calls.size(), before);
  EXPECT_EQ(observer.calls.size(), static_cast<size_t>(taps));
  m->hook_list.hooks.clear();
}

// Several pool threads give the reference's rows as well.
TEST(ForwardPassThreaded, FourThreadsMatchTheReference) {
  for (const char* name : {"streams4_conv3_kv3_sliding_mem2", "pair_heads_conv3_long"}) {
    SCOPED_TRACE(name);
    const ForwardShape& shape = fixture::forward_shape(name);
    // Two sink slots and a pool of four threads.
    std::unique_ptr<Model> m = session_model(shape, 2, 4);
    ASSERT_NE(m, nullptr);
    const std::vector<int32_t> calls = {33, 1, 1, 8};
    const std::vector<int32_t> ids = fixture::forward_tokens(43, 12, m->config.vocab_rows);
    const CallResults run = run_calls(*m, ids, calls);
    ref::ForwardOptions o;
    o.sink_count = 2;
    o.calls = calls;
    const ref::ForwardTrace t = ref::reference_forward(ref::make_reference(*m), ids, o);
    const double bound = m->kv_bits != 0 ? 5e-3 : 5e-4;
    for (size_t c = 0; c < calls.size(); ++c) {
      // Only per-call logits are compared here; hidden rows are checked by the single-thread table
      // test.
      EXPECT_LT(ref::relative_error(run.call_logits[c].data(), t.call_logits[c].data(), t.call_logits[c].size()), bound);
    }
  }
}

}  // namespace
}  // namespace tarvex
