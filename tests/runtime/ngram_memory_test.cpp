/*
 * Tests the n-gram memory: how token n-grams hash to table rows per head, how compute_ngram_memory
 * builds keys, stores int8-rounded values in a ring and sums tapped earlier values, and how the
 * memory gate adds each slot's output to the residual. A Session loads the fixture and lays out an
 * empty cache. run_call appends ids, records their slots and runs every memory slot. check_call
 * then repeats the work in double precision from the reference and keeps its own rounded ring of
 * values in Session::ring. Because that ring only grows as calls are checked, every call must be
 * checked, in order, before the next one runs.
 */
#include "runtime/ngram_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "runtime/activation.h"
#include "runtime/kv_cache.h"
#include "runtime/model.h"
#include "runtime/thread_pool.h"
#include "tests/support/fixture_forward.h"
#include "tests/support/reference_forward.h"

namespace tarvex {
namespace {

// ---- Hash ----------------------------------------------------------------

struct HashCase {
  // Copied one for one into the ModelConfig memory fields; only the first `orders` entries of
  // ngram are used as n-gram orders.
  uint32_t heads, orders, seed_stride, rows;
  std::array<uint32_t, 4> ngram;
  // Expected table row of every (position, head) over the ids below; -1:
  // the n-gram is not complete.
  std::vector<std::vector<int64_t>> rows_by_position;
};

// The goldens show that a returned row already carries its head's offset: in the first case head v
// always lands in [1000 v, 1000 v + 1000), e.g. 2898 for head 2; in the second case head 2 lands
// in [194, 291). A head is -1 until its order's n-gram is complete: order 2 from position 1, order
// 3 from position 2.
TEST(NgramMemoryHash, TableRowsMatchGoldenValues) {
  const std::vector<int32_t> ids = {17, 300, 42, 99999, 5};
  const std::vector<HashCase> cases = {
      // Two orders of two heads each, seed stride from the heads per order.
      {4, 2, 0, 1000, {2, 3, 0, 0},
       {{-1, -1, -1, -1}, {873, 1349, -1, -1}, {823, 1900, 2002, 3057}, {445, 1542, 2898, 3599},
        {233, 1435, 2005, 3075}}},
      // An order of 0 hashes no token at all; an explicit seed stride.
      {3, 3, 7, 97, {0, 1, 4, 0},
       {{63, 160, -1}, {63, 169, -1}, {63, 168, -1}, {63, 126, 198}, {63, 177, 276}}},
  };
  // A zero-initialised config, so every field not set here is 0.
  for (const HashCase& hc : cases) {
    ModelConfig c{};
    c.memory_heads = hc.heads;
    c.memory_orders = hc.orders;
    c.memory_seed_stride = hc.seed_stride;
    c.memory_rows = hc.rows;
    for (int i = 0; i < 4; ++i) c.memory_ngram[i] = hc.ngram[static_cast<size_t>(i)];
    // Every position 0..4 against every head, so both the -1 prefix and the hashed rows are
    // checked.
    for (int32_t p = 0; p < 5; ++p)
      for (int32_t v = 0; v < static_cast<int32_t>(hc.heads); ++v)
        EXPECT_EQ(ngram_table_row(c, ids.data(), p, v), hc.rows_by_position[static_cast<size_t>(p)][static_cast<size_t>(v)])
            << "heads " << hc.heads << " position " << p << " head " << v;
  }
}

// Orders of 2^32 - 1 and 2^31 - 1 can never be complete over three ids, so every head must return
// -1, and must do so without walking the order's length.
TEST(NgramMemoryHash, HostileOrdersAndHeadsEndAtOnce) {
  const std::vector<int32_t> ids = {20, 21, 22};
  ModelConfig c{};
  c.memory_heads = 2;
  c.memory_orders = 2;
  c.memory_rows = 16;
  c.memory_ngram[0] = std::numeric_limits<uint32_t>::max();  // would loop 2^32 times
  c.memory_ngram[1] = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  for (int32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(ngram_table_row(c, ids.data(), p, 0), -1);
    EXPECT_EQ(ngram_table_row(c, ids.data(), p, 1), -1);
  }
  // With order 1 the last id alone is a complete n-gram, so head 0 now yields a real row.
  c.memory_ngram[0] = 1;
  EXPECT_GE(ngram_table_row(c, ids.data(), 2, 0), 0);
  // Heads outside [0, memory_heads) return -1, whether past the end or negative.
  EXPECT_EQ(ngram_table_row(c, ids.data(), 2, 2), -1);   // no such head
  EXPECT_EQ(ngram_table_row(c, ids.data(), 2, -1), -1);
}

// ---- The memory over a loaded fixture --------------------------------------

struct Session {
  // Null when the fixture fails to load; callers assert on it before use.
  std::unique_ptr<Model> model;
  ref::ReferenceModel reference;
  // Filled only by check_call, one entry per checked position, holding the value after the same
  // int8 rounding the runtime stores, so look-backs compare like with like.
  std::vector<std::vector<std::vector<double>>> ring;  // [slot][position] reference value
};

// A fresh session on the fixture with two slots on one sliding layer: the
// ring wraps every memory_window positions after `sinks` sinks.
Session open_session(int32_t sinks, int32_t threads = 1) {
  // On a failed load the session is returned with a null model and nothing else set up.
  Session s;
  s.model = fixture::load_forward_model(fixture::forward_shape("streams4_conv3_kv3_sliding_mem2"), threads);
  if (!s.model) return s;
  Model& m = *s.model;
  s.reference = ref::make_reference(m);
  m.context_tokens = 256;
  m.sink_count = sinks;
  // Room for the sinks plus the longest window, capped at the context length of 256.
  m.kv_capacity = std::min(m.context_tokens, sinks + m.max_window);
  // Lays out the cache from the sizes above, so those sizes must be set first.
  layout_kv_cache(m);
  // -1 in a slot map means no position occupies that slot yet.
  m.kv_cache.slot_map.assign(static_cast<size_t>(m.kv_capacity), -1);
  if (m.sliding_window != 0) m.kv_cache.sliding_slot_map.assign(static_cast<size_t>(m.kv_capacity), -1);
  // One ring per memory slot of the model.
  s.ring.resize(m.memory_weights.size());
  return s;
}

// Per memory slot, rows of d_model floats for the call's positions only, row 0 being the call's
// first position.
struct CallResult {
  std::vector<std::vector<float>> keys, outputs;
};

// Appends the ids, writes the slot maps of the new positions and runs every slot.
CallResult run_call(Model& m, const std::vector<int32_t>& ids) {
  // Positions already cached; the call's new positions run from here.
  const int32_t start = static_cast<int32_t>(m.cache_ids.size());
  m.cache_ids.insert(m.cache_ids.end(), ids.begin(), ids.end());
  for (int32_t p = start; p < static_cast<int32_t>(m.cache_ids.size()); ++p) {
    // Each new position claims its slot in both maps. The look-back finds an earlier position's
    // ring row only through the sliding map, as the restart test shows by clearing one entry, so
    // the maps must be written before compute runs.
    m.kv_cache.slot_map[static_cast<size_t>(slot_of(m, p, m.window_length))] = p;
    if (m.sliding_window != 0) m.kv_cache.sliding_slot_map[static_cast<size_t>(slot_of(m, p, m.sliding_window))] = p;
  }
  CallResult r;
  r.keys.resize(m.memory_weights.size());
  r.outputs.resize(m.memory_weights.size());
  for (size_t j = 0; j < m.memory_weights.size(); ++j)
    compute_ngram_memory(m, static_cast<int32_t>(j), start, r.keys[j], r.outputs[j]);
  return r;
}

// The slot's ring row of `position`, decoded.
std::vector<float> ring_value(const Model& m, int32_t slot, int32_t position) {
  // The ring row is the slot's block of memory_length rows plus the position's slot in the memory
  // window.
  const uint64_t d = m.config.d_model;
  const uint64_t row = static_cast<uint64_t>(slot) * static_cast<uint64_t>(m.kv_cache.memory_length) +
                       static_cast<uint64_t>(slot_of(m, position, m.memory_window));
  std::vector<float> v(d);
  for (uint64_t i = 0; i < d; ++i)
    v[i] = static_cast<float>(m.kv_cache.memory_values[row * d + i]) * m.kv_cache.memory_scales[row * (d / 32) + i / 32];
  return v;
}

// Gathered table rows of `position` in double, from the reference's own hash.
std::vector<double> reference_gathered(const Session& s, int32_t slot, int32_t position) {
  // The reference's own config and hash, so a fault in ngram_table_row shows as a mismatch rather
  // than being copied.
  const ModelConfig& c = s.reference.config;
  const int32_t e = static_cast<int32_t>(c.memory_dim);
  std::vector<double> g(c.d_model, 0.0);
  for (int32_t v = 0; v < static_cast<int32_t>(c.memory_heads); ++v) {
    // The reference's row is relative to the head; the head's offset is added below, where v *
    // memory_rows selects its block of the table.
    const int32_t row = ref::ngram_row(c, s.model->cache_ids, v, position);
    // A head whose n-gram is not complete leaves its memory_dim-wide block zero.
    if (row < 0) continue;
    const double* src = s.reference.memory[static_cast<size_t>(slot)].table.data() +
                        (static_cast<size_t>(v) * c.memory_rows + static_cast<size_t>(row)) * static_cast<size_t>(e);
    // Head v fills elements [v * memory_dim, (v + 1) * memory_dim) of the gathered vector.
    std::copy(src, src + e, g.begin() + v * e);
  }
  return g;
}

// Checks one call against the reference: keys, stored values and the look-back.
void check_call(Session& s, int32_t start, const CallResult& r) {
  const Model& m = *s.model;
  const int32_t end = static_cast<int32_t>(m.cache_ids.size());
  const size_t d = m.config.d_model;
  const ref::Rounding rounding = ref::Rounding::all();
  for (size_t j = 0; j < m.memory_weights.size(); ++j) {
    const ref::ReferenceMemorySlot& slot = s.reference.memory[j];
    auto& ring = s.ring[j];
    // Grows the ring to cover this call's positions; earlier entries are kept for the look-back.
    ring.resize(static_cast<size_t>(end));
    ASSERT_EQ(r.keys[j].size(), static_cast<size_t>(end - start) * d);
    for (int32_t p = start; p < end; ++p) {
      const std::vector<double> gathered = reference_gathered(s, static_cast<int32_t>(j), p);
      // Keys are compared before any rounding, hence the tight 1e-4 bound.
      const std::vector<double> key = ref::project(slot.proj_a, gathered.data(), rounding);
      EXPECT_LT(ref::relative_error(r.keys[j].data() + static_cast<size_t>(p - start) * d, key.data(), d), 1e-4)
          << "slot " << j << " position " << p;
      std::vector<double> value = ref::project(slot.proj_b, gathered.data(), rounding);
      const std::vector<float> stored = ring_value(m, static_cast<int32_t>(j), p);
      // Groups of 32 rounded to int8: at most half a step off per element.
      for (size_t g = 0; g < d; g += 32) {
        // The step is the int8 scale of this 32-element group of the reference value.
        const double step = ref::int8_scale(value.data() + g, 32);
        for (size_t i = g; i < g + 32; ++i) {
          // Round-to-nearest leaves each stored element at most half a step from the exact value,
          // plus a small slack for float arithmetic.
          EXPECT_NEAR(stored[i], value[i], 0.5 * step + 1e-4 * step) << "slot " << j << " position " << p;
          // Replaces the exact value with its rounded form, so later look-backs use what the
          // runtime stored.
          value[i] = ref::int8_code(value[i], step) * step;
        }
      }
      ring[static_cast<size_t>(p)] = value;
    }
    // Runs after all of the call's values are in the ring, since a tap of one position may name
    // another position of the same call.
    for (int32_t p = start; p < end; ++p) {
      std::vector<double> expected(d, 0.0);
      for (uint32_t k = 0; k < m.config.memory_taps; ++k) {
        // Tap k looks back stride * k positions: with a stride of 2, position 10's three taps are
        // 10, 8 and 6.
        const int32_t q = p - static_cast<int32_t>(m.config.memory_tap_stride * k);
        // Skips taps the reference counts as not held: before position 0, or overwritten once the
        // ring has wrapped.
        if (!ref::memory_row_visible(s.reference, q, end, m.sink_count)) continue;
        for (size_t i = 0; i < d; ++i) expected[i] += slot.tap_weights[k * d + i] * ring[static_cast<size_t>(q)][i];
      }
      // RMS error with a looser bound, since the sum mixes several int8-rounded values.
      EXPECT_LT(ref::rms_relative_error(r.outputs[j].data() + static_cast<size_t>(p - start) * d, expected.data(), d),
                1e-3)
          << "slot " << j << " position " << p;
    }
  }
}

// Runs each test once with the dot-product kernel forced off (0) and once forced on (1).
class NgramMemoryForms : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override { set_cpu_has_dotprod_override(GetParam()); }
  // Resets the override with -1 so the forced form does not leak into later tests.
  void TearDown() override { set_cpu_has_dotprod_override(-1); }
};

// Calls of one and of several tokens, across the sinks and past the ring's
// wrap, so that the look-back meets positions the ring no longer holds.
TEST_P(NgramMemoryForms, KeysRingAndLookBackMatchTheReference) {
  Session s = open_session(3);
  ASSERT_NE(s.model, nullptr);
  Model& m = *s.model;
  // The checks below assume the fixture's three taps, a window of at least 40 and a memory window
  // equal to the sliding window, the one whose slot map the look-back reads.
  ASSERT_EQ(m.config.memory_taps, 3u);
  ASSERT_GE(m.memory_window, 40);
  ASSERT_EQ(m.memory_window, m.sliding_window);
  // A call as long as the ring: its first positions' earlier taps are gone.
  const int32_t w = m.memory_window;
  // Exactly as many tokens as the six calls below consume.
  const std::vector<int32_t> tokens = fixture::forward_tokens(static_cast<uint32_t>(3 + 1 + 1 + 30 + w + 1), 5,
                                                              m.config.vocab_rows);
  size_t at = 0;
  // Three tokens fill the sinks, two single-token calls and one of 30 follow, then a call as long
  // as the window wraps the ring inside one call, and a last single token reads past the wrap.
  for (int32_t len : {3, 1, 1, 30, w, 1}) {
    SCOPED_TRACE(len);
    const int32_t start = static_cast<int32_t>(m.cache_ids.size());
    const CallResult r = run_call(m, std::vector<int32_t>(tokens.begin() + static_cast<ptrdiff_t>(at),
                                                          tokens.begin() + static_cast<ptrdiff_t>(at + len)));
    at += static_cast<size_t>(len);
    check_call(s, start, r);
    // Only the first call covers positions 0..2, and memory_gathered holds the last call's
    // gathered rows.
    if (start == 0) {
      // Order 3 (the second head) has no complete n-gram before position 2.
      const uint64_t e = m.config.memory_dim, d = m.config.d_model;
      for (int32_t t = 0; t < 3; ++t) {
        // Row t is d_model wide; the second head's block starts memory_dim into it.
        const float* second = m.memory_gathered.data() + static_cast<uint64_t>(t) * d + e;
        const bool all_zero = std::all_of(second, second + e, [](float v) { return v == 0.0f; });
        EXPECT_EQ(all_zero, t < 2) << t;
      }
    }
  }
  // Proof that the ring wrapped at least once past the sinks.
  EXPECT_GT(static_cast<int32_t>(m.cache_ids.size()), m.sink_count + m.memory_window);
}

// Parameter values for the dot-product override: 0 forces the kernel off, 1 forces it on.
INSTANTIATE_TEST_SUITE_P(BothKernelForms, NgramMemoryForms, ::testing::Values(0, 1));

// With one tap the output must equal tap weight times the own stored value bit for bit, so no
// other term may be added, not even a zero.
TEST(NgramMemory, OneTapIsTheOwnStoredValue) {
  Session s = open_session(0);
  ASSERT_NE(s.model, nullptr);
  Model& m = *s.model;
  // Changed after open_session and before the first call, so every position of that call sees a
  // single tap.
  m.config.memory_taps = 1;
  const CallResult r = run_call(m, fixture::forward_tokens(6, 9, m.config.vocab_rows));
  const size_t d = m.config.d_model;
  for (size_t j = 0; j < m.memory_weights.size(); ++j) {
    for (int32_t p = 0; p < 6; ++p) {
      const std::vector<float> own = ring_value(m, static_cast<int32_t>(j), p);
      for (size_t i = 0; i < d; ++i)
        ASSERT_EQ(r.outputs[j][static_cast<size_t>(p) * d + i], m.memory_weights[j].tap_weights[i] * own[i]);
    }
  }
}

// A tap whose position the ring no longer holds (its map entry now names
// another position, or was reset by a session restart) adds nothing, and a
// tap before position 0 adds nothing.
TEST(NgramMemory, PositionsTheRingNoLongerHoldsAddNothing) {
  Session s = open_session(2);
  ASSERT_NE(s.model, nullptr);
  Model& m = *s.model;
  const std::vector<int32_t> tokens = fixture::forward_tokens(12, 4, m.config.vocab_rows);
  run_call(m, std::vector<int32_t>(tokens.begin(), tokens.begin() + 10));
  // Position 8 (tap 1 of position 10) forgotten as a restart would.
  m.kv_cache.sliding_slot_map[static_cast<size_t>(slot_of(m, 8, m.memory_window))] = -1;
  const CallResult r = run_call(m, {tokens[10]});
  const size_t d = m.config.d_model;
  for (size_t j = 0; j < m.memory_weights.size(); ++j) {
    const std::vector<float>& tap = m.memory_weights[j].tap_weights;
    const std::vector<float> own = ring_value(m, static_cast<int32_t>(j), 10);
    const std::vector<float> six = ring_value(m, static_cast<int32_t>(j), 6);
    for (size_t i = 0; i < d; ++i) {
      // Exact equality pins the accumulation order: own term first, then tap 2 fused on top, with
      // tap 1 skipped entirely.
      const float expected = std::fma(tap[2 * d + i], six[i], tap[i] * own[i]);
      ASSERT_EQ(r.outputs[j][i], expected) << "slot " << j << " element " << i;
    }
  }
  // Position 1 reaches 1 - 2 < 0 on tap 1: only its own value counts.
  Session fresh = open_session(0);
  Model& f = *fresh.model;
  const CallResult first = run_call(f, {tokens[0], tokens[1]});
  for (size_t j = 0; j < f.memory_weights.size(); ++j) {
    const std::vector<float> own = ring_value(f, static_cast<int32_t>(j), 1);
    // The second row of the call is position 1; its tap 1 would be position -1.
    for (size_t i = 0; i < d; ++i) ASSERT_EQ(first.outputs[j][d + i], f.memory_weights[j].tap_weights[i] * own[i]);
  }
}

// A value of all zeros must be stored as zero codes with a scale of 1.0 per group.
TEST(NgramMemory, ZeroValueGroupsStoreScaleOneAndZeroCodes) {
  Session s = open_session(0);
  ASSERT_NE(s.model, nullptr);
  Model& m = *s.model;
  // The first call hashes nothing for position 0 when no order is complete.
  for (uint32_t g = 0; g < m.config.memory_orders; ++g) m.config.memory_ngram[g] = 2;
  run_call(m, fixture::forward_tokens(1, 3, m.config.vocab_rows));
  const uint64_t d = m.config.d_model;
  for (size_t j = 0; j < m.memory_weights.size(); ++j) {
    // With no sinks, position 0 occupies the first ring row of each slot's block.
    const uint64_t row = j * static_cast<uint64_t>(m.kv_cache.memory_length);
    for (uint64_t i = 0; i < d; ++i) ASSERT_EQ(m.kv_cache.memory_values[row * d + i], 0);
    for (uint64_t g = 0; g < d / 32; ++g) ASSERT_EQ(m.kv_cache.memory_scales[row * (d / 32) + g], 1.0f);
  }
}

// ---- Gate -------------------------------------------------------------------

struct GateInputs {
  // Five rows of 64 elements; each per-slot vector in keys and outputs holds the same rows.
  int32_t d = 64, rows = 5;
  std::vector<float> u;
  std::vector<std::vector<float>> keys, outputs;
};

GateInputs gate_inputs() {
  GateInputs in;
  // A fixed seed, so the inline and threaded runs see the same inputs.
  std::mt19937 rng(21);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const size_t n = static_cast<size_t>(in.d * in.rows);
  in.u.resize(n);
  for (float& v : in.u) v = normal(rng);
  in.keys.assign(2, std::vector<float>(n));
  in.outputs.assign(2, std::vector<float>(n));
  for (size_t j = 0; j < 2; ++j) {
    for (size_t i = 0; i < n; ++i) {
      // Keys close to u for slot 0 and against it for slot 1: gates near 1 and near 0.
      in.keys[j][i] = (j == 0 ? 1.0f : -1.0f) * in.u[i] + 0.3f * normal(rng);
      // A wrong gate input would shift the gate and, scaled by outputs this large, show far beyond
      // the tolerance.
      in.outputs[j][i] = 50.0f * normal(rng);  // large, so gating against u' would show
    }
  }
  return in;
}

std::vector<float> run_gates(ThreadPool* pool, const GateInputs& in) {
  // Starts as the residual and receives each slot's gated output in turn.
  std::vector<float> u_memory = in.u;
  for (int32_t j = 0; j < 2; ++j) {
    // Every closure reads the original u while writing u_memory, so slot 1 is gated against the
    // same input as slot 0, not against u plus slot 0's share.
    MemoryGateClosure c{in.d, in.u.data(), &in.keys, j, u_memory.data(), &in.outputs};
    if (pool != nullptr) {
      parallel_for_memory_gate(*pool, in.rows, c);
    } else {
      // Without a pool the whole row range [0, rows) runs inline in one call.
      apply_memory_gate(&c, 0, in.rows);
    }
  }
  return u_memory;
}

TEST(MemoryGate, TwoSlotsOnOneLayerGateAgainstTheSameInputAndAddInOrder) {
  const GateInputs in = gate_inputs();
  const std::vector<float> got = run_gates(nullptr, in);
  const size_t d = static_cast<size_t>(in.d);
  for (int32_t t = 0; t < in.rows; ++t) {
    const size_t o = static_cast<size_t>(t) * d;
    // RMS normalisation in double: x / sqrt(mean(x^2) + 1e-6), with no weights.
    auto normed = [&](const float* x) {
      double ss = 0.0;
      for (size_t i = 0; i < d; ++i) ss += double{x[i]} * x[i];
      const double r = 1.0 / std::sqrt(ss / static_cast<double>(d) + 1e-6);
      std::vector<double> out(d);
      for (size_t i = 0; i < d; ++i) out[i] = x[i] * r;
      return out;
    };
    const std::vector<double> xn = normed(in.u.data() + o);
    std::vector<double> expected(in.u.begin() + static_cast<ptrdiff_t>(o), in.u.begin() + static_cast<ptrdiff_t>(o + d));
    double gates[2];
    for (size_t j = 0; j < 2; ++j) {
      const std::vector<double> kn = normed(in.keys[j].data() + o);
      double dot = 0.0;
      for (size_t i = 0; i < d; ++i) dot += xn[i] * kn[i];
      // The gate is the sigmoid of the normalised dot product divided by sqrt(d): with d = 64 a
      // dot of 8 gives sigmoid(1), about 0.73.
      gates[j] = 1.0 / (1.0 + std::exp(-dot / std::sqrt(static_cast<double>(d))));
      for (size_t i = 0; i < d; ++i) expected[i] += gates[j] * in.outputs[j][o + i];
    }
    // Confirms that the inputs do yield one open and one mostly closed gate, as gate_inputs
    // intends.
    EXPECT_GT(gates[0], 0.6);
    EXPECT_LT(gates[1], 0.4);
    EXPECT_LT(ref::relative_error(got.data() + o, expected.data(), d), 1e-5) << "row " << t;
    // Slot order: slot 0's share is added first, each with one rounding.
    for (size_t i = 0; i < d; ++i) {
      const float g0 = static_cast<float>(gates[0]), g1 = static_cast<float>(gates[1]);
      // Slot 0's share is fused onto u first and slot 1's fused onto that, matching the order of
      // run_gates.
      const float ordered = std::fma(g1, in.outputs[1][o + i], std::fma(g0, in.outputs[0][o + i], in.u[o + i]));
      EXPECT_NEAR(got[o + i], ordered, 1e-4f * (std::fabs(ordered) + 1.0f));
    }
  }
}

// Splitting rows over the pool must not change any per-row arithmetic, so results are compared for
// bitwise equality.
TEST(MemoryGateThreaded, RowsSplitOverThePoolGiveTheSameResult) {
  const GateInputs in = gate_inputs();
  const std::vector<float> inline_result = run_gates(nullptr, in);
  for (int32_t threads : {2, 4}) {
    // A fresh pool for each thread count, shut down before the next one is created.
    ThreadPool pool;
    ASSERT_TRUE(thread_pool_create(pool, threads));
    EXPECT_EQ(run_gates(&pool, in), inline_result) << threads;
    thread_pool_shutdown(pool);
  }
}

}  // namespace
}  // namespace tarvex
