/*
 * Tests the conversation layer on fixture models. It covers how prefill_tokens splits a feed into
 * forward calls and re-feeds rows the ring cache lost, and how begin_session sizes the cache. It
 * also covers replay from prefix snapshots and carry state, how splice_kv_cache moves a kept tail
 * behind a new block, and how make_context_room frees context. Forward calls are seen through a
 * global call log that CallLog installs for one scope, compared by start, count and whether logits
 * were asked. Splice checks read raw slot rows from the KV arena and compare them with a
 * double-precision reference rotation and requantization.
 */
#include "runtime/conversation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/forward.h"
#include "runtime/kv_cache.h"
#include "runtime/model.h"
#include "tests/support/fixture_forward.h"
#include "tests/support/kv_reference.h"
#include "tests/support/reference_forward.h"

namespace tarvex {
namespace {

using fixture::ForwardShape;

// Deterministic ids per seed, so two calls with the same count and seed give the same tokens.
std::vector<int32_t> ids_of(uint32_t count, uint64_t seed) { return fixture::forward_tokens(count, seed, 200); }

std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
  std::vector<int32_t> out;
  for (const std::vector<int32_t>& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Records the forward calls of one scope.
struct CallLog {
  std::vector<ForwardCallRecord> calls;
  // Installs calls as the global forward-call log for the object's lifetime. The destructor
  // removes it, so no later forward call writes into a destroyed vector. Nested CallLogs would
  // leave the log unset once the inner one ends.
  CallLog() { set_forward_call_log(&calls); }
  ~CallLog() { set_forward_call_log(nullptr); }
};

// Compares only start, count and logits, the three fields the expected call lists give.
bool same_calls(const std::vector<ForwardCallRecord>& got, const std::vector<ForwardCallRecord>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].start != want[i].start || got[i].count != want[i].count || got[i].logits != want[i].logits) return false;
  }
  return true;
}

// Renders calls as {start,count,L} with L when logits were asked, for failure messages.
std::string show(const std::vector<ForwardCallRecord>& calls) {
  std::string s;
  for (const ForwardCallRecord& c : calls) {
    s.append(1, '{').append(std::to_string(c.start)).append(1, ',').append(std::to_string(c.count));
    s.append(c.logits ? ",L} " : "} ");
  }
  return s;
}

// Narrows the windows of a loaded model (before a session starts), so that
// short conversations wrap the ring.
void narrow_windows(Model& m, int32_t window) {
  // All three windows become equal and sliding_window becomes 0, leaving one ring width.
  // begin_session sizes the cache from max_window, so this must run before it.
  m.window_length = m.max_window = m.memory_window = window;
  m.sliding_window = 0;
}

int32_t vocab(const Model& m) {
  // An output_vocab of 0 means the logits span vocab_rows.
  return static_cast<int32_t>(m.config.output_vocab != 0 ? m.config.output_vocab : m.config.vocab_rows);
}

TEST(ConversationFeed, SeventyIdsRunAsThirtyTwoThirtyTwoSixAndOnlyTheLastAsksLogits) {
  std::unique_ptr<Model> m = fixture::load_forward_model(fixture::forward_shape("plain"));
  ASSERT_NE(m, nullptr);
  ASSERT_GE(m->window_length, 70);
  ASSERT_TRUE(begin_session(*m, 256, 0));
  const std::vector<int32_t> ids = ids_of(70, 1);
  const std::vector<int32_t> allowed = {17, 40};
  CallLog log;
  std::vector<float> logits;
  // The feed runs in chunks of at most 32 positions: 70 ids become 32, 32 and 6, and only the
  // final chunk asks for logits. The last two arguments pass an allowed list of 2 ids.
  ASSERT_TRUE(prefill_tokens(*m, ids, 0, allowed.data(), 2, logits));
  EXPECT_TRUE(same_calls(log.calls, {{0, 32, false}, {32, 32, false}, {64, 6, true}})) << show(log.calls);
  EXPECT_EQ(m->cache_ids, ids);
  ASSERT_EQ(static_cast<int32_t>(logits.size()), vocab(*m));
  // Every id outside the allowed list comes back as -1e30, while ids 17 and 40 keep real values.
  for (int32_t id = 0; id < vocab(*m); ++id) {
    if (id == 17 || id == 40) {
      EXPECT_GT(logits[static_cast<size_t>(id)], -1e29f);
    } else {
      ASSERT_EQ(logits[static_cast<size_t>(id)], -1e30f) << id;
    }
  }
  // No logits asked: nothing comes back, and the feed still runs.
  log.calls.clear();
  // A count of 0 with no list asks for no logits, so logits comes back empty; -1, used elsewhere,
  // asks for logits with no allowed list.
  EXPECT_TRUE(prefill_tokens(*m, ids_of(3, 2), 70, nullptr, 0, logits));
  EXPECT_TRUE(logits.empty());
  EXPECT_TRUE(same_calls(log.calls, {{70, 3, false}})) << show(log.calls);
}

// The first feed of a session whose prefix is its sinks starts at 0, not
// after the sinks over padding.
TEST(ConversationFeed, ThePrefixOfASessionIsFedAtItsOwnPositions) {
  std::unique_ptr<Model> m = fixture::load_forward_model(fixture::forward_shape("plain"));
  ASSERT_NE(m, nullptr);
  const std::vector<int32_t> prefix = ids_of(12, 3);
  // The 12 prefix ids are also the session's 12 sinks.
  ASSERT_TRUE(begin_session(*m, 256, 12));
  CallLog log;
  std::vector<float> logits;
  ASSERT_TRUE(prefill_tokens(*m, prefix, 0, nullptr, -1, logits));
  EXPECT_TRUE(same_calls(log.calls, {{0, 12, true}})) << show(log.calls);
  EXPECT_EQ(m->cache_ids, prefix);
  // The sinks fill slots 0 to 11 at their own positions.
  for (int32_t k = 0; k < 12; ++k) EXPECT_EQ(m->kv_cache.slot_map[static_cast<size_t>(k)], k);
}

// A feed below the cached end after the ring has wrapped re-feeds, first,
// the positions in [max(sinks, end - window), start) from the first whose
// slot now holds another position.
TEST(ConversationFeed, RefeedsPositionsTheRingNoLongerHolds) {
  struct Case {
    const char* what;
    int32_t sinks, fed, start, count;
    std::vector<ForwardCallRecord> want;
  };
  // Window 40: position p >= sinks sits in slot sinks + (p - sinks) mod 40.
  const std::vector<Case> cases = {
      {"continuation", 4, 70, 70, 5, {{70, 5, true}}},
      {"rewind past overwritten slots", 4, 70, 50, 5, {{15, 32, false}, {47, 8, true}}},
      {"rewind down to the sinks", 4, 70, 30, 5, {{4, 31, true}}},
      {"rewind where the ring still holds all", 4, 60, 50, 10, {{50, 10, true}}},
      {"no re-feed without sinks either", 0, 30, 20, 4, {{20, 4, true}}},
      {"an empty feed re-feeds only", 4, 70, 50, 0, {{10, 32, false}, {42, 8, true}}},
  };
  // Trace of the second case: the first feed caches positions 0 to 69 and the new end is 55, so
  // the range is [15, 50). Position 15 sits in slot 4 + 11 = 15, which now holds 55, so re-feeding
  // starts there. That gives 35 old positions plus 5 new ones, 40 in all, run as 32 and 8. In the
  // fourth case positions 20 to 49 share slots only with 60 to 89, none of which were fed, so
  // nothing is re-fed.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::unique_ptr<Model> m = fixture::load_forward_model(fixture::forward_shape("plain"));
    ASSERT_NE(m, nullptr);
    narrow_windows(*m, 40);
    ASSERT_TRUE(begin_session(*m, 256, tc.sinks));
    const std::vector<int32_t> all = ids_of(static_cast<uint32_t>(tc.fed), 5);
    std::vector<float> logits;
    ASSERT_TRUE(prefill_tokens(*m, all, 0, nullptr, 0, logits));
    const std::vector<int32_t> ids = ids_of(static_cast<uint32_t>(tc.count), 6);
    CallLog log;
    // -1 asks for logits on the last chunk; in the empty-feed case that chunk is the last re-fed
    // one.
    ASSERT_TRUE(prefill_tokens(*m, ids, tc.start, nullptr, -1, logits));
    EXPECT_TRUE(same_calls(log.calls, tc.want)) << show(log.calls);
    // Ids below start are kept and the new ids replace everything from start on.
    std::vector<int32_t> want_ids(all.begin(), all.begin() + tc.start);
    want_ids.insert(want_ids.end(), ids.begin(), ids.end());
    EXPECT_EQ(m->cache_ids, want_ids);
    // Every position a window covers at the end is held again.
    const int32_t end = tc.start + tc.count;
    for (int32_t p = std::max(tc.sinks, end - 40); p < end; ++p) {
      EXPECT_EQ(m->kv_cache.slot_map[static_cast<size_t>(slot_of(*m, p, 40))], p) << p;
    }
  }
}

// The re-fed rows give the same logits as a session that ran the same ids
// in the same calls from the start.
TEST(ConversationFeed, ReplayAfterAResetIsBitExact) {
  for (const char* name : {"plain", "streams3_conv1_kv2_mem1", "streams4_conv3_kv3_sliding_mem2"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<Model> m = fixture::load_forward_model(fixture::forward_shape(name));
    ASSERT_NE(m, nullptr);
    const std::vector<int32_t> prefix = ids_of(9, 7);
    const std::vector<int32_t> turn = ids_of(45, 8);
    ASSERT_TRUE(begin_session(*m, 256, 9));
    std::vector<float> first, second, step1, step2;
    ASSERT_TRUE(prefill_tokens(*m, prefix, 0, nullptr, 0, first));
    // Snapshot taken after the 9 prefix ids, which are the session's 9 sinks.
    save_prefix_snapshot(*m);
    // first is filled by this turn feed; the prefix feed above asked for no logits.
    ASSERT_TRUE(prefill_tokens(*m, turn, 9, nullptr, -1, first));
    ASSERT_TRUE(prefill_tokens(*m, {30}, 54, nullptr, -1, step1));

    // A different conversation, then back to the prefix and the same turn.
    ASSERT_TRUE(prefill_tokens(*m, ids_of(20, 9), 9, nullptr, -1, second));
    // 8 is refused; shapes with a convolution are restored with 9, the prefix length, and the
    // others with 0.
    EXPECT_FALSE(restore_prefix_snapshot(*m, 8));
    ASSERT_TRUE(restore_prefix_snapshot(*m, m->config.conv_kernel > 0 ? 9 : 0));
    ASSERT_TRUE(prefill_tokens(*m, turn, 9, nullptr, -1, second));
    ASSERT_TRUE(prefill_tokens(*m, {30}, 54, nullptr, -1, step2));
    ASSERT_EQ(first.size(), second.size());
    // memcmp requires identical bits, not merely close values.
    EXPECT_EQ(0, std::memcmp(first.data(), second.data(), first.size() * sizeof(float)));
    ASSERT_EQ(step1.size(), step2.size());
    EXPECT_EQ(0, std::memcmp(step1.data(), step2.data(), step1.size() * sizeof(float)));
  }
}

TEST(ConversationFeed, CarryStateRoundTrips) {
  std::unique_ptr<Model> m = fixture::load_forward_model(fixture::forward_shape("streams4_conv3_kv3_sliding_mem2"));
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(begin_session(*m, 256, 0));
  std::vector<float> logits;
  ASSERT_TRUE(prefill_tokens(*m, ids_of(20, 10), 0, nullptr, 0, logits));
  // After 20 ids at positions 0 to 19, conv_position is the next position, 20, and the last rotary
  // position is 19.
  const CarryState saved = capture_carry_state(*m);
  EXPECT_EQ(saved.conv_position, 20);
  EXPECT_EQ(saved.last_rotary_position, 19);
  EXPECT_EQ(saved.conv_tail, m->conv_tail);
  // Reference logits for id 50 at position 20.
  ASSERT_TRUE(prefill_tokens(*m, {50}, 20, nullptr, -1, logits));
  const std::vector<float> want = logits;
  // Moves the state on by two more positions before restoring.
  ASSERT_TRUE(prefill_tokens(*m, {60, 61}, 21, nullptr, 0, logits));
  restore_carry_state(*m, saved);
  // With the carry state restored, the same feed at 20 must give exactly the saved logits.
  ASSERT_TRUE(prefill_tokens(*m, {50}, 20, nullptr, -1, logits));
  EXPECT_EQ(logits, want);
}

TEST(ConversationSession, BeginSessionSizesTheCacheForTheSession) {
  struct Case {
    int32_t n_ctx, prefix, sinks;
  };
  std::unique_ptr<Model> m = fixture::load_forward_model(fixture::forward_shape("streams4_conv3_kv3_sliding_mem2"));
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->sliding_window, 0);
  // Sinks equal the prefix when it fits, are capped at n_ctx (8 of 20), and become 0 for n_ctx 0
  // or a negative prefix. Capacity is min(n_ctx, sinks + max_window), or max(n_ctx, 1) when that
  // falls below 1, so n_ctx 0 still gets one slot.
  for (const Case& tc : std::vector<Case>{{256, 10, 10}, {8, 20, 8}, {0, 5, 0}, {100, -3, 0}}) {
    SCOPED_TRACE(std::to_string(tc.n_ctx) + "/" + std::to_string(tc.prefix));
    // State left dirty as if from an earlier session, which begin_session must clear.
    m->cache_ids = {1, 2, 3};
    m->last_hidden = {1.0f};
    m->hook_capture = 1;
    ASSERT_TRUE(begin_session(*m, tc.n_ctx, tc.prefix));
    EXPECT_TRUE(m->cache_ids.empty());
    EXPECT_TRUE(m->last_hidden.empty());
    EXPECT_EQ(m->hook_capture, 0);
    EXPECT_EQ(m->context_tokens, tc.n_ctx);
    EXPECT_EQ(m->sink_count, tc.sinks);
    const int32_t cap = std::min(tc.n_ctx, tc.sinks + m->max_window);
    EXPECT_EQ(m->kv_capacity, cap >= 1 ? cap : std::max(tc.n_ctx, 1));
    EXPECT_EQ(m->kv_cache.laid_out_sink_count, tc.sinks);
    EXPECT_EQ(m->kv_cache.slot_map, std::vector<int32_t>(static_cast<size_t>(m->kv_capacity), -1));
    // Both slot maps start fully empty (-1) at the capacity's length.
    EXPECT_EQ(m->kv_cache.sliding_slot_map, m->kv_cache.slot_map);
    EXPECT_EQ(m->conv_position, 0);
    ASSERT_FALSE(m->conv_tail.empty());
    EXPECT_TRUE(std::all_of(m->conv_tail.begin(), m->conv_tail.end(), [](float v) { return v == 0.0f; }));
  }
  // No forward call grows the cache within the session.
  ASSERT_TRUE(begin_session(*m, 256, 4));
  // Capacity and arena address are captured to show that a 100-id feed neither grows nor moves the
  // cache.
  const int32_t cap = m->kv_capacity;
  const uint8_t* arena = m->kv_cache.arena;
  std::vector<float> logits;
  ASSERT_TRUE(prefill_tokens(*m, ids_of(100, 11), 0, nullptr, 0, logits));
  EXPECT_EQ(m->kv_capacity, cap);
  EXPECT_EQ(m->kv_cache.arena, arena);
}

// An allocator whose map always fails, which must make begin_session fail.
void* refuse_map(void*, uint64_t) { return nullptr; }
void unmap_nothing(void*, void*, uint64_t) {}

TEST(ConversationSession, FailuresAreReported) {
  std::unique_ptr<Model> m = fixture::load_forward_model(fixture::forward_shape("plain"));
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(begin_session(*m, 64, 0));
  std::vector<float> logits;
  // Past the context: refused before anything changes.
  ASSERT_TRUE(prefill_tokens(*m, ids_of(10, 12), 0, nullptr, 0, logits));
  CallLog log;
  // 10 cached ids plus 60 new ones exceed the context of 64, so the call fails with no forward
  // call and the cache untouched.
  EXPECT_FALSE(prefill_tokens(*m, ids_of(60, 13), 10, nullptr, -1, logits));
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(m->cache_ids.size(), 10u);
  // A negative start is refused.
  EXPECT_FALSE(prefill_tokens(*m, {}, -1, nullptr, -1, logits));
  // An id outside the vocabulary in the second chunk: the first ran.
  std::vector<int32_t> bad = ids_of(40, 14);
  // 1 << 20 is outside the vocabulary. At index 35 it falls in the second chunk, so the first 32
  // ids run and stay cached: 10 + 32 = 42.
  bad[35] = 1 << 20;
  EXPECT_FALSE(prefill_tokens(*m, bad, 10, nullptr, -1, logits));
  // A failed feed returns no logits.
  EXPECT_TRUE(logits.empty());
  EXPECT_EQ(m->cache_ids.size(), 42u);
  // A refused mapping.
  std::unique_ptr<Model> fresh = fixture::load_forward_model(fixture::forward_shape("plain"));
  ASSERT_NE(fresh, nullptr);
  const KvArenaAllocator refuse{nullptr, refuse_map, unmap_nothing};
  // The allocator is global, so it is reset right after the one call that needs it.
  set_kv_arena_allocator(&refuse);
  EXPECT_FALSE(begin_session(*fresh, 64, 0));
  set_kv_arena_allocator(nullptr);
  // With no session begun, feeding fails.
  EXPECT_FALSE(prefill_tokens(*fresh, ids_of(5, 15), 0, nullptr, -1, logits));
}

// ---- Splices ----

// The cached rows of one slot of one layer, in the model's form.
struct SlotRows {
  std::vector<uint8_t> k, v;   // int8 codes or packed codes
  std::vector<float> ks, vs;   // scales or norms
  std::vector<int8_t> vt;      // int8: the transposed value column
};

// Copies one slot's rows out of one layer. Rows are slot-major with the n_kv heads of a slot side
// by side, so slot s spans [s * width, (s + 1) * width). A packed cache (kv_bits nonzero) has
// per-head norms. An int8 cache has per-head scales and a transposed value array, where element e
// of slot s sits at e * layer_strides + s.
SlotRows read_slot(const Model& m, uint32_t layer, int32_t slot) {
  const KvCache& kv = m.kv_cache;
  const uint64_t n_kv = m.config.n_kv_heads, s = static_cast<uint64_t>(slot);
  SlotRows r;
  if (m.kv_bits != 0) {
    // Bytes of one slot: n_kv heads times kv_head_code_bytes for the bit width and head size.
    const uint64_t kb = n_kv * kv_head_code_bytes(m.kv_bits, m.config.head_dim);
    const uint64_t vb = n_kv * kv_head_code_bytes(m.kv_bits, m.config.v_head_dim);
    r.k.assign(kv.k_codes[layer] + s * kb, kv.k_codes[layer] + (s + 1) * kb);
    r.v.assign(kv.v_codes[layer] + s * vb, kv.v_codes[layer] + (s + 1) * vb);
    r.ks.assign(kv.k_norms[layer] + s * n_kv, kv.k_norms[layer] + (s + 1) * n_kv);
    r.vs.assign(kv.v_norms[layer] + s * n_kv, kv.v_norms[layer] + (s + 1) * n_kv);
    return r;
  }
  const uint64_t kd = n_kv * m.config.head_dim, vd = n_kv * m.config.v_head_dim;
  const auto* kr = reinterpret_cast<const uint8_t*>(kv.k_rows[layer]);
  const auto* vr = reinterpret_cast<const uint8_t*>(kv.v_rows[layer]);
  r.k.assign(kr + s * kd, kr + (s + 1) * kd);
  r.v.assign(vr + s * vd, vr + (s + 1) * vd);
  r.ks.assign(kv.k_scales[layer] + s * n_kv, kv.k_scales[layer] + (s + 1) * n_kv);
  r.vs.assign(kv.v_scales[layer] + s * n_kv, kv.v_scales[layer] + (s + 1) * n_kv);
  const uint64_t stride = static_cast<uint64_t>(kv.layer_strides[layer]);
  for (uint64_t e = 0; e < vd; ++e) r.vt.push_back(kv.v_transposed[layer][e * stride + s]);
  return r;
}

// Ring rows (values then scales) of one memory slot.
std::vector<uint8_t> read_ring_row(const Model& m, uint32_t mem, int32_t row) {
  const KvCache& kv = m.kv_cache;
  // Each memory slot has memory_length ring rows. A row is d_model value bytes plus one 4-byte
  // scale per 32 values, so for d_model 64 it is 64 + 8 bytes.
  const uint64_t d = m.config.d_model, g = d / 32, rows = static_cast<uint64_t>(kv.memory_length);
  std::vector<uint8_t> out(d + g * 4);
  std::memcpy(out.data(), kv.memory_values + (mem * rows + static_cast<uint64_t>(row)) * d, d);
  std::memcpy(out.data() + d, kv.memory_scales + (mem * rows + static_cast<uint64_t>(row)) * g, g * 4);
  return out;
}

bool sliding_layer(const Model& m, uint32_t l) {
  // A layer uses the sliding window only when one exists and its bit in global_layer_mask is
  // clear.
  return m.sliding_window != 0 && ((m.config.global_layer_mask >> l) & 1u) == 0;
}

// Codes are packed least-significant bit first, code i taking bits [bits * i, bits * i + bits).
// With bits 3, code 2 takes bits 6 to 8, which span bytes 0 and 1.
std::vector<uint32_t> unpack_codes(const uint8_t* bytes, int32_t bits, int32_t n) {
  std::vector<uint32_t> codes(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    uint32_t v = 0;
    for (int32_t b = 0; b < bits; ++b) {
      const int32_t bit = bits * i + b;
      v |= static_cast<uint32_t>((bytes[bit / 8] >> (bit % 8)) & 1u) << b;
    }
    codes[static_cast<size_t>(i)] = v;
  }
  return codes;
}

// x rotated by delta positions, in double, from the rotary base.
std::vector<double> rotate_by(const std::vector<double>& x, int32_t delta, double base) {
  // Pairs element j with j + half and turns the pair by delta * base^(-2j / n), where n is the
  // head size; a negative delta rotates back.
  const size_t half = x.size() / 2;
  std::vector<double> y = x;
  for (size_t j = 0; j < half; ++j) {
    const double inv = std::pow(base, -2.0 * static_cast<double>(j) / static_cast<double>(x.size()));
    const double a = static_cast<double>(delta) * inv;
    y[j] = x[j] * std::cos(a) - x[j + half] * std::sin(a);
    y[j + half] = x[j] * std::sin(a) + x[j + half] * std::cos(a);
  }
  return y;
}

// Any kv_bits other than 2 or 3 selects the 4-bit levels.
const int8_t* level_table(const Model& m) {
  return m.kv_bits == 2 ? m.codebooks.levels_q2.data()
         : m.kv_bits == 3 ? m.codebooks.levels_q3.data()
                          : m.codebooks.levels_q4.data();
}

// Checks the key heads of `after` against the reference rotation of
// `before` by delta; returns the share of codes that differ (boundary and
// rounding flips between float and double).
double check_rotated_keys(const Model& m, const SlotRows& before, const SlotRows& after, int32_t delta) {
  const int32_t hd = static_cast<int32_t>(m.config.head_dim);
  const int32_t n_kv = static_cast<int32_t>(m.config.n_kv_heads);
  int32_t differ = 0, total = 0;
  for (int32_t h = 0; h < n_kv; ++h) {
    std::vector<double> x(static_cast<size_t>(hd));
    // Decodes the old key head to real values: int8 code times head scale, or packed codes through
    // the reference reconstruction.
    if (m.kv_bits == 0) {
      for (int32_t d = 0; d < hd; ++d)
        x[static_cast<size_t>(d)] = static_cast<int8_t>(before.k[static_cast<size_t>(h * hd + d)]) * double{before.ks[static_cast<size_t>(h)]};
    } else {
      const uint64_t kb = kv_head_code_bytes(m.kv_bits, static_cast<uint64_t>(hd));
      x = ref::kv_reconstruct(unpack_codes(before.k.data() + h * kb, m.kv_bits, hd), level_table(m),
                              m.codebooks.kv_code_scale, before.ks[static_cast<size_t>(h)]);
    }
    const std::vector<double> y = rotate_by(x, delta, m.config.rotary_base);
    // The rotated key is narrowed to float before the reference requantizes it.
    std::vector<float> yf(y.begin(), y.end());
    if (m.kv_bits == 0) {
      std::vector<int8_t> codes(static_cast<size_t>(hd));
      float scale = 0.0f;
      ref::kv_int8_codes(yf.data(), hd, codes.data(), &scale);
      EXPECT_NEAR(after.ks[static_cast<size_t>(h)], scale, 1e-5 * scale);
      for (int32_t d = 0; d < hd; ++d) {
        const int32_t got = static_cast<int8_t>(after.k[static_cast<size_t>(h * hd + d)]);
        // Each code may differ by at most one level; how many differ is returned so the caller can
        // bound the share.
        EXPECT_LE(std::abs(got - codes[static_cast<size_t>(d)]), 1);
        differ += got != codes[static_cast<size_t>(d)];
        ++total;
      }
    } else {
      const ref::KvCodes want = ref::kv_compress(yf, m.codebooks.kv_boundaries.data(), m.kv_bits);
      const uint64_t kb = kv_head_code_bytes(m.kv_bits, static_cast<uint64_t>(hd));
      const std::vector<uint32_t> got = unpack_codes(after.k.data() + h * kb, m.kv_bits, hd);
      EXPECT_NEAR(after.ks[static_cast<size_t>(h)], want.norm, 1e-4 * want.norm);
      for (int32_t d = 0; d < hd; ++d) {
        EXPECT_LE(std::abs(static_cast<int32_t>(got[static_cast<size_t>(d)]) - static_cast<int32_t>(want.codes[static_cast<size_t>(d)])), 1);
        differ += got[static_cast<size_t>(d)] != want.codes[static_cast<size_t>(d)];
        ++total;
      }
    }
  }
  // With no heads the share is 0.
  return total > 0 ? static_cast<double>(differ) / total : 0.0;
}

// A retrieval-mode conversation: prefix and tools block as sinks, then turns.
struct Conversation {
  std::unique_ptr<Model> model;
  std::vector<int32_t> prefix, block, turns;
};

// Runs a three-part conversation in one session whose sinks are prefix plus block. The prefix goes
// in at 0, then a snapshot is saved, then the block at p and the turns at p + b with logits. A
// failed load returns c with a null model but with the ids already drawn.
Conversation converse(const std::string& shape, int32_t p, int32_t b, int32_t t, int32_t threads = 1) {
  Conversation c;
  c.model = fixture::load_forward_model(fixture::forward_shape(shape), threads);
  c.prefix = ids_of(static_cast<uint32_t>(p), 21);
  c.block = ids_of(static_cast<uint32_t>(b), 22);
  c.turns = ids_of(static_cast<uint32_t>(t), 23);
  if (!c.model) return c;
  Model& m = *c.model;
  std::vector<float> logits;
  EXPECT_TRUE(begin_session(m, 256, p + b));
  EXPECT_TRUE(prefill_tokens(m, c.prefix, 0, nullptr, 0, logits));
  save_prefix_snapshot(m);
  EXPECT_TRUE(prefill_tokens(m, c.block, p, nullptr, 0, logits));
  EXPECT_TRUE(prefill_tokens(m, c.turns, p + b, nullptr, -1, logits));
  return c;
}

struct SpliceCase {
  std::string shape;
  int32_t prefix, block, turns, new_block, kept;  // kept: the tail's length
};

// Kept rows move to their new slots: values and memory-ring rows exactly,
// keys re-rotated by delta against a reference rotation; the maps, ids and
// sinks describe head + middle + tail.
TEST(ConversationSplice, MovesAndRotatesTheKeptRows) {
  const std::vector<SpliceCase> cases = {
      {"plain", 6, 10, 30, 14, 30},
      {"streams3_conv1_kv2_mem1", 6, 12, 30, 8, 25},
      {"streams4_conv3_kv3_sliding_mem2", 5, 12, 50, 7, 50},
      {"wide160_kv4_requested", 4, 9, 60, 3, 55},
  };
  for (const SpliceCase& tc : cases) {
    for (int32_t threads : {1, 3}) {
      SCOPED_TRACE(tc.shape + " threads " + std::to_string(threads));
      Conversation c = converse(tc.shape, tc.prefix, tc.block, tc.turns, threads);
      ASSERT_NE(c.model, nullptr);
      Model& m = *c.model;
      // o is the old position of the first kept id. The tail moves to s, the new end of the sinks,
      // so every kept key turns by delta = s - o. In the plain case 46 ids are cached and 30 kept,
      // so o = 16, s = 6 + 14 = 20 and delta = 4.
      const int32_t old_sinks = m.sink_count;
      const int32_t cached = static_cast<int32_t>(m.cache_ids.size());
      const int32_t o = cached - tc.kept;
      const std::vector<int32_t> tail(c.turns.end() - tc.kept, c.turns.end());
      const std::vector<int32_t> middle = ids_of(static_cast<uint32_t>(tc.new_block), 24);
      const int32_t s = tc.prefix + tc.new_block;
      const int32_t delta = s - o;
      // Sliding layers hold only the last sliding_window positions, so only the newest w kept rows
      // can be compared there.
      const int32_t w = m.sliding_window != 0 ? std::min(m.sliding_window, tc.kept) : tc.kept;

      // The rows of every kept position before the splice.
      std::vector<std::vector<SlotRows>> before(m.config.n_layers);
      for (uint32_t l = 0; l < m.config.n_layers; ++l) {
        const int32_t window = sliding_layer(m, l) ? m.sliding_window : m.window_length;
        for (int32_t i = 0; i < tc.kept; ++i) {
          const int32_t p = o + i;
          // Rows already outside a sliding layer's window are stored as empty placeholders so that
          // index i stays aligned.
          before[l].push_back(p >= cached - (sliding_layer(m, l) ? w : tc.kept)
                                  ? read_slot(m, l, slot_of(p, window, old_sinks))
                                  : SlotRows{});
        }
      }
      std::vector<std::vector<uint8_t>> ring_before;
      for (uint32_t j = 0; j < m.config.memory_slots; ++j) {
        // Memory ring rows are captured only for the newest w positions.
        for (int32_t p = cached - w; p < cached; ++p) ring_before.push_back(read_ring_row(m, j, slot_of(p, m.memory_window, old_sinks)));
      }

      // 1 means the splice was done; 0 is a refusal, as in EachRefusalChangesNothing.
      ASSERT_EQ(splice_kv_cache(m, c.prefix, middle, tail), 1);
      EXPECT_EQ(m.sink_count, s);
      // The sink count moves to s while the cache layout keeps the old sink count.
      EXPECT_EQ(m.kv_cache.laid_out_sink_count, old_sinks);
      EXPECT_EQ(m.cache_ids, cat({c.prefix, middle, tail}));
      // After the splice, head, middle and tail sit in slots equal to their positions, and every
      // slot past them is empty.
      for (int32_t k = 0; k < s + tc.kept; ++k) EXPECT_EQ(m.kv_cache.slot_map[static_cast<size_t>(k)], k);
      for (size_t k = static_cast<size_t>(s + tc.kept); k < m.kv_cache.slot_map.size(); ++k) EXPECT_EQ(m.kv_cache.slot_map[k], -1);
      if (m.sliding_window != 0) {
        for (int32_t i = tc.kept - w; i < tc.kept; ++i) {
          EXPECT_EQ(m.kv_cache.sliding_slot_map[static_cast<size_t>(slot_of(s + i, m.sliding_window, s))], s + i);
        }
      }

      double worst_share = 0.0;
      for (uint32_t l = 0; l < m.config.n_layers; ++l) {
        const bool sl = sliding_layer(m, l);
        const int32_t window = sl ? m.sliding_window : m.window_length;
        for (int32_t i = sl ? tc.kept - w : 0; i < tc.kept; ++i) {
          const SlotRows& b = before[l][static_cast<size_t>(i)];
          const SlotRows a = read_slot(m, l, slot_of(s + i, window, s));
          EXPECT_EQ(a.v, b.v) << "layer " << l << " row " << i;
          EXPECT_EQ(a.vs, b.vs);
          if (m.kv_bits == 0) {
            // In an int8 cache the transposed value column must hold the same codes as the moved
            // value row.
            EXPECT_EQ(a.vt, std::vector<int8_t>(a.v.begin(), a.v.end()));
          }
          worst_share = std::max(worst_share, check_rotated_keys(m, b, a, delta));
        }
      }
      // Under 5% of codes may differ after re-rotation, from float versus double rounding.
      EXPECT_LT(worst_share, 0.05);
      size_t at = 0;
      for (uint32_t j = 0; j < m.config.memory_slots; ++j) {
        for (int32_t i = tc.kept - w; i < tc.kept; ++i) {
          EXPECT_EQ(read_ring_row(m, j, slot_of(s + i, m.memory_window, s)), ring_before[at++]) << "memory " << j;
        }
      }
    }
  }
}

// delta = 0 (the new block as long as the dropped ids): the kept rows keep
// their slots and bytes; nothing is rotated and only the middle is fed.
TEST(ConversationSplice, DeltaZeroMovesNothingAcrossPositions) {
  Conversation c = converse("streams3_conv1_kv2_mem1", 5, 8, 20);
  ASSERT_NE(c.model, nullptr);
  Model& m = *c.model;
  // Positions 13 .. 32 are cached; keep the last 10 after a block of 18.
  const std::vector<int32_t> tail(c.turns.end() - 10, c.turns.end());
  std::vector<std::vector<SlotRows>> before(m.config.n_layers);
  for (uint32_t l = 0; l < m.config.n_layers; ++l) {
    for (int32_t i = 0; i < 10; ++i) before[l].push_back(read_slot(m, l, slot_of(23 + i, m.window_length, 13)));
  }
  CallLog log;
  // The 10 kept ids start at 23, and 5 + 18 = 23 is the new sink end, so delta is 0. Only the
  // middle is fed, at 5, without logits.
  ASSERT_EQ(splice_kv_cache(m, c.prefix, ids_of(18, 30), tail), 1);
  EXPECT_EQ(m.sink_count, 23);
  for (uint32_t l = 0; l < m.config.n_layers; ++l) {
    for (int32_t i = 0; i < 10; ++i) {
      const SlotRows a = read_slot(m, l, slot_of(23 + i, m.window_length, 23));
      EXPECT_EQ(a.k, before[l][static_cast<size_t>(i)].k);
      EXPECT_EQ(a.ks, before[l][static_cast<size_t>(i)].ks);
      EXPECT_EQ(a.v, before[l][static_cast<size_t>(i)].v);
    }
  }
  EXPECT_TRUE(same_calls(log.calls, {{5, 18, false}})) << show(log.calls);
}

// Everything a refusal must leave alone.
struct CacheImage {
  std::vector<int32_t> ids, map, sliding;
  std::vector<float> conv, cos;
  int32_t conv_position, rotary_position, sinks, laid_out, capacity;
  std::vector<uint8_t> bytes;
  // Defaulted equality compares every field, including the full copy of the arena bytes.
  bool operator==(const CacheImage&) const = default;
};

// Copies the whole arena, so any byte a refused splice wrote would show up in the comparison.
CacheImage image(const Model& m) {
  return {m.cache_ids, m.kv_cache.slot_map, m.kv_cache.sliding_slot_map, m.conv_tail, m.last_cos,
          m.conv_position, m.last_rotary_position, m.sink_count, m.kv_cache.laid_out_sink_count, m.kv_capacity,
          std::vector<uint8_t>(m.kv_cache.arena, m.kv_cache.arena + m.kv_cache.arena_size)};
}

TEST(ConversationSplice, EachRefusalChangesNothing) {
  struct Case {
    const char* what;
    std::string shape;
    int32_t window;  // 0: the model's
    std::function<void(Conversation&, std::vector<int32_t>& head, std::vector<int32_t>& middle,
                       std::vector<int32_t>& tail)>
        make;
  };
  // Defaults: prefix 6, block 10, turns 40; head = prefix, middle 12 ids,
  // tail = the last 20 turn ids.
  const std::vector<Case> cases = {
      {"no slot map", "plain", 0, [](Conversation& c, auto&, auto&, auto&) { c.model->kv_cache.slot_map.clear(); }},
      {"head past the sinks", "plain", 0,
       [](Conversation& c, auto& head, auto&, auto&) { head = cat({c.prefix, c.block, {c.turns[0]}}); }},
      {"capacity below the longer sinks", "plain", 64, [](Conversation&, auto&, auto&, auto&) {}},
      {"laid out for fewer sinks with two windows", "streams4_conv3_kv3_sliding_mem2", 0,
       [](Conversation&, auto&, auto&, auto&) {}},
      {"tail longer than the window", "plain", 20,
       [](Conversation& c, auto&, auto& middle, auto& tail) {
         middle.resize(4);
         tail.assign(c.turns.end() - 21, c.turns.end());
       }},
      {"tail reaching into the sinks", "plain", 0,
       [](Conversation& c, auto&, auto&, auto& tail) { tail = cat({{c.block.back()}, c.turns}); }},
      {"past the context", "plain", 0, [](Conversation&, auto&, auto& middle, auto&) { middle.resize(240, 20); }},
      {"head differs", "plain", 0, [](Conversation&, auto& head, auto&, auto&) { head[2] += 1; }},
      {"head slot moved", "plain", 0, [](Conversation& c, auto&, auto&, auto&) { c.model->kv_cache.slot_map[3] = -1; }},
      {"tail differs", "plain", 0, [](Conversation&, auto&, auto&, auto& tail) { tail[5] += 1; }},
      {"tail slot lost", "plain", 0,
       [](Conversation& c, auto&, auto&, auto&) { c.model->kv_cache.slot_map[static_cast<size_t>(16 + 25)] = -1; }},
      {"sliding slot lost", "streams4_conv3_kv3_sliding_mem2", 0,
       [](Conversation& c, auto&, auto& middle, auto&) {
         middle.resize(3);
         c.model->kv_cache.sliding_slot_map[static_cast<size_t>(slot_of(*c.model, 55, c.model->sliding_window))] = -1;
       }},
  };
  // Numbers behind the cases, from the defaults. A 12-id middle makes the new sinks 6 + 12 = 18,
  // more than the 16 the session began with. A window of 20 cannot keep a 21-id tail. A tail that
  // starts with the block's last id starts at position 15, inside the sinks. A 240-id middle gives
  // 6 + 240 + 20 = 266 ids, over the 256 context. slot_map index 41 is a tail position, since the
  // tail spans 36 to 55.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Conversation c;
    c.model = fixture::load_forward_model(fixture::forward_shape(tc.shape));
    ASSERT_NE(c.model, nullptr);
    if (tc.window != 0) narrow_windows(*c.model, tc.window);
    // The session is begun with 16 sinks (prefix plus block) and all 56 ids are fed in one call;
    // the model is moved out of c, which is not used again.
    Conversation filled = [&] {
      Conversation f;
      f.model = std::move(c.model);
      f.prefix = ids_of(6, 21);
      f.block = ids_of(10, 22);
      f.turns = ids_of(40, 23);
      std::vector<float> logits;
      EXPECT_TRUE(begin_session(*f.model, 256, 16));
      EXPECT_TRUE(prefill_tokens(*f.model, cat({f.prefix, f.block, f.turns}), 0, nullptr, 0, logits));
      return f;
    }();
    std::vector<int32_t> head = filled.prefix, middle = ids_of(12, 25);
    std::vector<int32_t> tail(filled.turns.end() - 20, filled.turns.end());
    // The case edits the model or the arguments before the image is taken, so only the splice
    // itself is judged.
    tc.make(filled, head, middle, tail);
    const CacheImage was = image(*filled.model);
    CallLog log;
    // A refusal returns 0, runs no forward call and leaves the image equal.
    EXPECT_EQ(splice_kv_cache(*filled.model, head, middle, tail), 0);
    EXPECT_TRUE(log.calls.empty());
    EXPECT_TRUE(image(*filled.model) == was);
  }
}

// After a splice the conversation goes on close to a full re-prefill of the
// same ids: the kept rows differ only in what they saw of the old block (and,
// in a bit-packed cache, by the re-coding of the rotated keys; with a
// convolution, the first call after the tail starts from zero rows). Without
// a convolution the splice must beat the old conversation continued as it was.
TEST(ConversationSplice, ContinuesCloseToAFullReprefill) {
  struct Case {
    const char* shape;
    int32_t grow;   // ids added to (or, negative, dropped from) the block
    double bound;   // on the root-mean-square relative error of the logits
    bool beats_old;
  };
  const std::vector<Case> cases = {
      {"plain", 2, 0.05, true},
      {"pair_heads_conv3_long", 2, 0.05, false},
      {"streams4_conv4_kv4_mixed_long", -2, 0.1, false},
      {"streams3_conv1_kv2_mem1", 2, 0.15, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.shape);
    Conversation c = converse(tc.shape, 6, 10, 30);
    ASSERT_NE(c.model, nullptr);
    std::vector<int32_t> middle = c.block;
    // grow 2 appends two ids and grow -2 drops the last two, so s, the new sink end, is 18 or 14.
    if (tc.grow > 0) middle.insert(middle.end(), {40, 41});
    if (tc.grow < 0) middle.resize(middle.size() - 2);
    const int32_t s = 6 + static_cast<int32_t>(middle.size());
    const std::vector<int32_t> next = ids_of(3, 26);
    std::vector<float> spliced, full, old;
    std::vector<float> unused;
    // The old conversation, continued.
    ASSERT_TRUE(prefill_tokens(*c.model, next, 46, nullptr, -1, old));
    // An empty feed at 46 with no logits drops next again, so the splice sees the cache as it was
    // before.
    ASSERT_TRUE(prefill_tokens(*c.model, {}, 46, nullptr, 0, unused));
    // All 30 turns are kept as the tail and land at s to s + 29.
    ASSERT_EQ(splice_kv_cache(*c.model, c.prefix, middle, c.turns), 1);
    ASSERT_TRUE(prefill_tokens(*c.model, next, s + 30, nullptr, -1, spliced));

    // The reference is a fresh model fed the same ids at the same positions, with sinks s.
    std::unique_ptr<Model> f = fixture::load_forward_model(fixture::forward_shape(tc.shape));
    ASSERT_TRUE(begin_session(*f, 256, s));
    ASSERT_TRUE(prefill_tokens(*f, c.prefix, 0, nullptr, 0, unused));
    ASSERT_TRUE(prefill_tokens(*f, middle, 6, nullptr, 0, unused));
    ASSERT_TRUE(prefill_tokens(*f, c.turns, s, nullptr, 0, unused));
    ASSERT_TRUE(prefill_tokens(*f, next, s + 30, nullptr, -1, full));
    ASSERT_EQ(spliced.size(), full.size());
    const std::vector<double> want(full.begin(), full.end());
    // Both errors are measured against the fresh run; beats_old requires the splice to come closer
    // than the conversation continued without it.
    const double error = ref::rms_relative_error(spliced.data(), want.data(), want.size());
    const double old_error = ref::rms_relative_error(old.data(), want.data(), want.size());
    EXPECT_LT(error, tc.bound) << "old conversation: " << old_error;
    if (tc.beats_old) {
      EXPECT_LT(error, old_error);
    }
  }
}

// ---- Context room ----

TEST(ConversationRoom, KeepsThePrefixAndTheToolsBlock) {
  struct Case {
    const char* what;
    int32_t prefix, tools, history, n_past, n;
    bool ok;
    int32_t kept_tail;  // history ids kept after the tools block
    std::vector<ForwardCallRecord> want;
  };
  // Context 100.
  const std::vector<Case> cases = {
      {"fits", 10, 0, 20, 30, 70, true, 20, {}},
      {"whole history kept when shorter than the room", 10, 0, 20, 90, 20, true, 20, {{10, 20, true}}},
      {"tools block and newest history", 10, 15, 75, 85, 30, true, 45, {{25, 32, false}, {57, 13, true}}},
      {"no room left after the kept ids", 10, 15, 75, 85, 75, true, 0, {}},
      {"tools block longer than the history", 10, 30, 20, 35, 70, true, 0, {}},
      {"no room at all", 10, 15, 75, 85, 76, false, 60, {}},
  };
  // Trace of the third case: n_past 85 plus n 30 requires n_past to drop to at most 70. The prefix
  // of 10 and the tools block of 15 stay, leaving room for the newest 45 history ids. n_past
  // becomes 70 and those 45 ids are re-fed from 25, as 32 then 13. With n 75 the room is 25,
  // exactly prefix plus tools, so no history is kept. With n 76 even those do not fit and the call
  // fails.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::unique_ptr<Model> m = fixture::load_forward_model(fixture::forward_shape("plain"));
    ASSERT_NE(m, nullptr);
    // The config length is lowered to match the 100 given to begin_session.
    m->config.context_length = 100;
    const std::vector<int32_t> prefix = ids_of(static_cast<uint32_t>(tc.prefix), 31);
    const std::vector<int32_t> history = ids_of(static_cast<uint32_t>(tc.history), 32);
    // The tools block is the start of history, capped at the history's length; prefix plus that
    // block is the sink count.
    const int32_t kept = std::min(tc.tools, tc.history);
    ASSERT_TRUE(begin_session(*m, 100, tc.prefix + kept));
    std::vector<float> logits;
    // The feed is the prefix, then the history, then filler up to n_past.
    const std::vector<int32_t> fed = cat({prefix, history, ids_of(static_cast<uint32_t>(tc.n_past - tc.prefix - tc.history), 33)});
    ASSERT_TRUE(prefill_tokens(*m, fed, 0, nullptr, 0, logits));
    // The session bookkeeping is set by hand, since make_context_room reads it.
    SessionState& st = m->session;
    st.prefix_token_count = tc.prefix;
    st.tools_block_tokens = tc.tools;
    st.history_ids = history;
    st.n_past = tc.n_past;
    CallLog log;
    EXPECT_EQ(make_context_room(*m, tc.n), tc.ok);
    EXPECT_TRUE(same_calls(log.calls, tc.want)) << show(log.calls);
    // A refusal leaves history and n_past as they were.
    if (!tc.ok) {
      EXPECT_EQ(st.history_ids, history);
      EXPECT_EQ(st.n_past, tc.n_past);
      continue;
    }
    EXPECT_LE(st.n_past + tc.n, 100);
    // Only the fitting case keeps n_past unchanged; the other cases are checked for the kept
    // layout.
    if (tc.want.empty() && tc.what == std::string("fits")) {
      EXPECT_EQ(st.n_past, tc.n_past);
      continue;
    }
    const std::vector<int32_t> tail(history.end() - tc.kept_tail, history.end());
    // History keeps the tools block followed by the newest kept_tail ids.
    EXPECT_EQ(st.history_ids, cat({std::vector<int32_t>(history.begin(), history.begin() + kept), tail}));
    EXPECT_EQ(st.n_past, tc.prefix + kept + tc.kept_tail);
    if (tc.kept_tail > 0) {
      // The kept tail sits in the cache right after the prefix and the tools block.
      EXPECT_TRUE(std::equal(tail.begin(), tail.end(), m->cache_ids.begin() + tc.prefix + kept));
    }
  }
}

}  // namespace
}  // namespace tarvex
