#include "runtime/attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include "runtime/activation.h"
#include "runtime/kv_cache.h"
#include "runtime/model.h"
#include "runtime/quant.h"
#include "runtime/thread_pool.h"
#include "tests/support/kv_reference.h"
#include "tests/support/reference_forward.h"

namespace tarvex {
namespace {

// Cache mappings on the heap, so the sanitizers see any read past a region.
struct HeapArena {
  static void* map(void*, uint64_t size) {
    void* p = nullptr;
    if (size == 0 || posix_memalign(&p, 64, size) != 0) return nullptr;
    std::memset(p, 0, size);
    return p;
  }
  static void unmap(void*, void* address, uint64_t) { std::free(address); }
};

// Layer 0 is a sliding layer (when a sliding window is set), layer 1 global.
struct Shape {
  int32_t bits = 0;
  uint32_t n_heads = 4, n_kv_heads = 2, head_dim = 32, v_head_dim = 16;
  int32_t window = 40;
  int32_t sliding = 0;
  uint32_t sliding_limit = 0;
  int32_t sinks = 5;
  int32_t threads = 1;
};

constexpr uint32_t kLayers = 2;

// A model with a filled cache: every position below `end` written in order,
// at most one alive at a time (the mapping seam is process-wide),
// so later positions take over the ring slots of earlier ones, as in a
// conversation. The source rows are kept for the reference.
class Cache {
 public:
  explicit Cache(const Shape& s, int32_t end, uint32_t seed = 1) : shape_(s), end_(end) {
    const KvArenaAllocator allocator{nullptr, HeapArena::map, HeapArena::unmap};
    set_kv_arena_allocator(&allocator);
    model_construct(m, s.threads);
    ModelConfig& c = m.config;
    c.n_layers = kLayers;
    c.n_heads = s.n_heads;
    c.n_kv_heads = s.n_kv_heads;
    c.head_dim = s.head_dim;
    c.v_head_dim = s.v_head_dim;
    c.d_model = 64;
    c.global_layer_mask = 0b10;
    c.sliding_limit = s.sliding_limit;
    m.kv_bits = s.bits;
    m.window_length = s.window;
    m.sliding_window = s.sliding;
    m.memory_window = s.sliding != 0 ? s.sliding : s.window;
    m.max_window = std::max(s.window, s.sliding);
    m.sink_count = s.sinks;
    m.context_tokens = 100000;
    m.kv_capacity = s.sinks + m.max_window;
    const std::vector<float> block = ref::kv_codebook_block();
    build_codebooks(block.data(), s.bits, m.codebook_levels, m.codebooks);
    EXPECT_TRUE(layout_kv_cache(m));
    m.kv_cache.slot_map.assign(static_cast<size_t>(m.kv_capacity), -1);
    if (s.sliding != 0) m.kv_cache.sliding_slot_map.assign(static_cast<size_t>(m.kv_capacity), -1);

    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    const uint32_t kv_dim = s.n_kv_heads * s.head_dim, v_kv_dim = s.n_kv_heads * s.v_head_dim;
    keys_.assign(kLayers, std::vector<std::vector<float>>(static_cast<size_t>(end)));
    values_ = keys_;
    for (int32_t p = 0; p < end; ++p) {
      if (p < s.sinks || p >= end - m.max_window) {
        m.kv_cache.slot_map[static_cast<size_t>(slot_of(m, p, m.window_length))] = p;
        if (s.sliding != 0) m.kv_cache.sliding_slot_map[static_cast<size_t>(slot_of(m, p, s.sliding))] = p;
      }
      for (uint32_t l = 0; l < kLayers; ++l) {
        std::vector<float>& k = keys_[l][static_cast<size_t>(p)];
        std::vector<float>& v = values_[l][static_cast<size_t>(p)];
        k.resize(kv_dim);
        v.resize(v_kv_dim);
        for (float& x : k) x = normal(rng);
        for (float& x : v) x = normal(rng);
        store(static_cast<int32_t>(l), p, k, v);
      }
    }
  }
  ~Cache() {
    model_destroy(m);
    set_kv_arena_allocator(nullptr);
  }

  int32_t window(int32_t layer) const { return layer_window(m, layer); }
  bool sliding(int32_t layer) const { return layer == 0 && m.sliding_window != 0; }
  const int32_t* slot_map(int32_t layer) {
    return sliding(layer) ? m.kv_cache.sliding_slot_map.data() : m.kv_cache.slot_map.data();
  }
  int32_t ring_start(int32_t layer) const { return std::max(m.sink_count, end_ - window(layer)); }
  float scale() const { return 1.0f / std::sqrt(static_cast<float>(shape_.head_dim)); }

  // Plain reference for query head `head` at `position`: the cache's
  // dequantised keys and values of the visible positions, the query rounded
  // to int8 as the cache form does (in the rotated basis for codes), softmax
  // in double.
  std::vector<double> reference(int32_t layer, int32_t position, const float* query, int32_t head) const {
    const Shape& s = shape_;
    ref::ReferenceModel rm;
    rm.config = m.config;
    rm.window_length = m.window_length;
    rm.sliding_window = m.sliding_window;
    const int32_t hd = static_cast<int32_t>(s.head_dim), vhd = static_cast<int32_t>(s.v_head_dim);
    const int32_t kvh = head / static_cast<int32_t>(s.n_heads / s.n_kv_heads);
    std::vector<double> q(query, query + hd);
    if (s.bits != 0) ref::orthonormal_hadamard(q.data(), hd);
    const double qs = ref::int8_scale(q.data(), hd);
    for (double& e : q) e = ref::int8_code(e, qs) * qs;
    if (s.bits != 0) ref::orthonormal_hadamard(q.data(), hd);  // back to the natural basis
    std::vector<std::vector<double>> ks, vs;
    for (int32_t p : ref::visible_positions(rm, layer, position, end_, m.sink_count)) {
      if (!valid(layer, p)) continue;
      ks.push_back(head_of(keys_[static_cast<size_t>(layer)][static_cast<size_t>(p)].data() + kvh * hd, hd));
      vs.push_back(head_of(values_[static_cast<size_t>(layer)][static_cast<size_t>(p)].data() + kvh * vhd, vhd));
    }
    std::vector<const double*> kp, vp;
    for (size_t i = 0; i < ks.size(); ++i) {
      kp.push_back(ks[i].data());
      vp.push_back(vs[i].data());
    }
    return ref::attend(q.data(), kp, vp, hd, vhd, 1.0 / std::sqrt(static_cast<double>(hd)));
  }

  // Whether the cache still holds `p` for `layer` (tests may invalidate).
  bool valid(int32_t layer, int32_t p) const {
    const std::vector<int32_t>& map = sliding(layer) ? m.kv_cache.sliding_slot_map : m.kv_cache.slot_map;
    return map[static_cast<size_t>(slot_of(m, p, window(layer)))] == p;
  }

  Model m;

 private:
  // A head as the cache returns it: int8 codes x scale, or the bit-packed
  // codes' reconstruction, in double.
  std::vector<double> head_of(const float* x, int32_t n) const {
    std::vector<double> out(static_cast<size_t>(n));
    if (shape_.bits == 0) {
      std::vector<int8_t> codes(static_cast<size_t>(n));
      float scale = 1.0f;
      ref::kv_int8_codes(x, n, codes.data(), &scale);
      for (int32_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<double>(codes[static_cast<size_t>(i)]) * scale;
      return out;
    }
    const ref::KvCodes kc =
        ref::kv_compress(std::vector<float>(x, x + n), m.codebooks.kv_boundaries.data(), shape_.bits);
    const int8_t* levels = shape_.bits == 2   ? m.codebooks.levels_q2.data()
                           : shape_.bits == 3 ? m.codebooks.levels_q3.data()
                                              : m.codebooks.levels_q4.data();
    return ref::kv_reconstruct(kc.codes, levels, m.codebooks.kv_code_scale, kc.norm);
  }

  // Writes the heads of `p` into its slot of `layer` as the store does.
  void store(int32_t layer, int32_t p, const std::vector<float>& k, const std::vector<float>& v) {
    KvCache& kv = m.kv_cache;
    const Shape& s = shape_;
    const size_t l = static_cast<size_t>(layer);
    const uint64_t slot = static_cast<uint64_t>(slot_of(m, p, window(layer)));
    const uint64_t n_kv = s.n_kv_heads, hd = s.head_dim, vhd = s.v_head_dim;
    for (uint64_t h = 0; h < n_kv; ++h) {
      if (s.bits == 0) {
        quantize_row_int8(k.data() + h * hd, hd, kv.k_rows[l] + slot * n_kv * hd + h * hd,
                          &kv.k_scales[l][slot * n_kv + h]);
        int8_t* codes = kv.v_rows[l] + slot * n_kv * vhd + h * vhd;
        quantize_row_int8(v.data() + h * vhd, vhd, codes, &kv.v_scales[l][slot * n_kv + h]);
        const uint64_t stride = static_cast<uint64_t>(kv.layer_strides[l]);
        for (uint64_t d = 0; d < vhd; ++d) kv.v_transposed[l][(h * vhd + d) * stride + slot] = codes[d];
      } else {
        const uint64_t kb = kv_head_code_bytes(s.bits, hd), vb = kv_head_code_bytes(s.bits, vhd);
        std::vector<float> work(k.begin() + static_cast<std::ptrdiff_t>(h * hd),
                                k.begin() + static_cast<std::ptrdiff_t>((h + 1) * hd));
        kv.k_norms[l][slot * n_kv + h] =
            compress_kv_vector(m, work.data(), kv.k_codes[l] + slot * n_kv * kb + h * kb, static_cast<int32_t>(hd));
        work.assign(v.begin() + static_cast<std::ptrdiff_t>(h * vhd), v.begin() + static_cast<std::ptrdiff_t>((h + 1) * vhd));
        kv.v_norms[l][slot * n_kv + h] =
            compress_kv_vector(m, work.data(), kv.v_codes[l] + slot * n_kv * vb + h * vb, static_cast<int32_t>(vhd));
      }
    }
  }

  Shape shape_;
  int32_t end_;
  std::vector<std::vector<std::vector<float>>> keys_, values_;
};

std::vector<float> random_rows(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> x(n);
  for (float& v : x) v = normal(rng);
  return x;
}

// The general path over a call of n_tokens ending at `end`.
std::vector<float> general(Cache& c, int32_t layer, int32_t end, int32_t n_tokens, const std::vector<float>& q,
                           bool pair) {
  const ModelConfig& cfg = c.m.config;
  std::vector<float> out(static_cast<size_t>(n_tokens) * cfg.n_heads * cfg.v_head_dim, std::nanf(""));
  AttentionHeadsClosure h;
  h.model = &c.m;
  h.layer = layer;
  h.start = end - n_tokens;
  h.end = end;
  h.window = c.window(layer);
  h.ring_start = c.ring_start(layer);
  h.sliding = c.sliding(layer);
  h.pair = pair;
  h.slot_map = c.slot_map(layer);
  h.q = q.data();
  h.q_stride = uint64_t{cfg.n_heads} * cfg.head_dim;
  h.out = out.data();
  h.out_stride = uint64_t{cfg.n_heads} * cfg.v_head_dim;
  h.scale = c.scale();
  parallel_for_attention_heads(h, n_tokens);
  return out;
}

// The fast path for one query at `position`.
std::vector<float> fast(Cache& c, int32_t layer, int32_t position, const float* q, bool* found = nullptr) {
  const ModelConfig& cfg = c.m.config;
  std::vector<float> out(size_t{cfg.n_heads} * cfg.v_head_dim, std::nanf(""));
  const bool ok = attend_single_query_fast(c.m, layer, position, q, out.data(), c.slot_map(layer), c.window(layer),
                                           c.sliding(layer), c.scale(), c.ring_start(layer));
  if (found != nullptr) *found = ok;
  return out;
}

// The fast path over every token of a call, through the pool.
std::vector<float> fast_tokens(Cache& c, int32_t layer, int32_t end, int32_t n_tokens, const std::vector<float>& q) {
  const ModelConfig& cfg = c.m.config;
  std::vector<float> out(static_cast<size_t>(n_tokens) * cfg.n_heads * cfg.v_head_dim, std::nanf(""));
  AttentionTokensClosure t;
  t.model = &c.m;
  t.layer = layer;
  t.start = end - n_tokens;
  t.q = q.data();
  t.q_stride = uint64_t{cfg.n_heads} * cfg.head_dim;
  t.out = out.data();
  t.out_stride = uint64_t{cfg.n_heads} * cfg.v_head_dim;
  t.slot_map = c.slot_map(layer);
  t.window = c.window(layer);
  t.sliding = c.sliding(layer);
  t.scale = c.scale();
  t.ring_start = c.ring_start(layer);
  parallel_for_attention_tokens(t, n_tokens);
  return out;
}

// Largest error of every (token, head) of `out` against the reference.
double worst_error(Cache& c, int32_t layer, int32_t end, int32_t n_tokens, const std::vector<float>& q,
                   const std::vector<float>& out) {
  const ModelConfig& cfg = c.m.config;
  double worst = 0.0;
  for (int32_t t = 0; t < n_tokens; ++t) {
    for (uint32_t h = 0; h < cfg.n_heads; ++h) {
      const float* qh = q.data() + (size_t(t) * cfg.n_heads + h) * cfg.head_dim;
      const std::vector<double> want = c.reference(layer, end - n_tokens + t, qh, static_cast<int32_t>(h));
      const float* got = out.data() + (size_t(t) * cfg.n_heads + h) * cfg.v_head_dim;
      worst = std::max(worst, ref::relative_error(got, want.data(), want.size()));
    }
  }
  return worst;
}

// Restores the probed processor flag after a test forces a kernel form.
class DotprodForms : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (GetParam() == 1 && !dotprod_form_available()) GTEST_SKIP() << "no dot-product instructions here";
    set_cpu_has_dotprod_override(GetParam());
  }
  void TearDown() override { set_cpu_has_dotprod_override(-1); }
};

// ---------------------------------------------------------------------------

struct GeneralCase {
  const char* name;
  Shape shape;
  int32_t end;
  int32_t n_tokens;
};

class AttentionGeneral : public DotprodForms {};

// The general path against the plain reference over every cache form, both
// window kinds, wrapped rings, sinks dropped by the sliding limit and calls of
// several tokens (each token sees the ring only up to its own position).
TEST_P(AttentionGeneral, MatchesPlainReference) {
  const GeneralCase cases[] = {
      {"int8 one token", {0, 4, 2, 32, 16, 40, 0, 0, 5, 1}, 130, 1},
      {"int8 three tokens wrapped", {0, 4, 2, 32, 16, 40, 0, 0, 5, 1}, 97, 3},
      {"int8 sliding limit", {0, 4, 1, 16, 32, 48, 12, 10, 6, 1}, 80, 4},
      {"int8 sliding, sinks still seen", {0, 4, 1, 16, 32, 48, 12, 10, 6, 1}, 12, 2},
      {"2-bit", {2, 4, 2, 32, 16, 40, 20, 0, 3, 1}, 90, 2},
      {"3-bit", {3, 2, 2, 16, 32, 40, 20, 0, 3, 1}, 61, 3},
      {"4-bit", {4, 6, 3, 64, 64, 30, 0, 0, 4, 1}, 50, 1},
      {"no sinks", {0, 2, 1, 64, 16, 24, 0, 0, 0, 1}, 70, 2},
  };
  for (const GeneralCase& gc : cases) {
    SCOPED_TRACE(gc.name);
    Cache c(gc.shape, gc.end);
    const std::vector<float> q = random_rows(size_t(gc.n_tokens) * gc.shape.n_heads * gc.shape.head_dim, 7);
    const std::vector<float> q_before = q;
    for (int32_t layer = 0; layer < 2; ++layer) {
      SCOPED_TRACE(layer);
      const std::vector<float> out = general(c, layer, gc.end, gc.n_tokens, q, false);
      EXPECT_LT(worst_error(c, layer, gc.end, gc.n_tokens, q, out), 1e-4);
    }
    EXPECT_EQ(q, q_before) << "the query rows must stay unchanged";
  }
}

// Pair mode (one token, int8, 64-wide heads, even group) gives head mode's
// output up to float order.
TEST_P(AttentionGeneral, PairModeMatchesHeadMode) {
  const Shape s{0, 8, 2, 64, 64, 50, 0, 0, 4, 1};
  Cache c(s, 120);
  ASSERT_TRUE(attention_pair_mode(c.m, 1));
  EXPECT_FALSE(attention_pair_mode(c.m, 2));
  const std::vector<float> q = random_rows(size_t{s.n_heads} * s.head_dim, 3);
  const std::vector<float> pair = general(c, 1, 120, 1, q, true);
  const std::vector<float> head = general(c, 1, 120, 1, q, false);
  for (size_t i = 0; i < pair.size(); ++i) EXPECT_NEAR(pair[i], head[i], 1e-5f) << i;
  EXPECT_LT(worst_error(c, 1, 120, 1, q, pair), 1e-4);
}

// Asked of heads that are not 64 wide, pair mode runs the two heads alone.
TEST_P(AttentionGeneral, PairModeOnOtherShapesRunsHeadsAlone) {
  const Shape s{0, 4, 2, 32, 16, 50, 0, 0, 4, 1};
  Cache c(s, 80);
  ASSERT_FALSE(attention_pair_mode(c.m, 1));
  const std::vector<float> q = random_rows(size_t{s.n_heads} * s.head_dim, 3);
  EXPECT_EQ(general(c, 1, 80, 1, q, true), general(c, 1, 80, 1, q, false));
}

INSTANTIATE_TEST_SUITE_P(Forms, AttentionGeneral, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Dotprod" : "Widen"; });

// ---------------------------------------------------------------------------

class AttentionFast : public DotprodForms {};

// The fast path over one chunk and over several agrees with the general path
// within the planes' 21-bit precision, and with the reference.
TEST_P(AttentionFast, MatchesGeneralPath) {
  struct FastCase {
    const char* name;
    Shape shape;
    int32_t end;
  };
  const FastCase cases[] = {
      {"one chunk", {0, 4, 2, 32, 16, 90, 0, 0, 5, 1}, 200},
      {"several chunks, wrapped", {0, 4, 2, 16, 32, 700, 0, 0, 9, 4}, 1500},
      {"group of one, sliding", {0, 2, 2, 32, 8, 600, 300, 100, 3, 8}, 900},
      {"64-wide heads", {0, 8, 2, 64, 64, 300, 0, 0, 2, 4}, 302},
  };
  for (const FastCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    Cache c(fc.shape, fc.end, 11);
    const std::vector<float> q = random_rows(size_t{fc.shape.n_heads} * fc.shape.head_dim, 5);
    for (int32_t layer = 0; layer < 2; ++layer) {
      SCOPED_TRACE(layer);
      bool found = false;
      const std::vector<float> out = fast(c, layer, fc.end - 1, q.data(), &found);
      EXPECT_TRUE(found);
      const std::vector<float> want = general(c, layer, fc.end, 1, q, false);
      for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], want[i], 2e-5f) << i;
      EXPECT_LT(worst_error(c, layer, fc.end, 1, q, out), 1e-4);
    }
  }
}

// A call of several tokens: each token's fast result equals the general
// path's for the same call.
TEST_P(AttentionFast, TokensOfOneCall) {
  const Shape s{0, 4, 2, 16, 16, 300, 0, 0, 6, 4};
  Cache c(s, 400, 2);
  const int32_t n_tokens = 5;
  const std::vector<float> q = random_rows(size_t{n_tokens} * s.n_heads * s.head_dim, 8);
  const std::vector<float> out = fast_tokens(c, 1, 400, n_tokens, q);
  const std::vector<float> want = general(c, 1, 400, n_tokens, q, false);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], want[i], 2e-5f) << i;
}

INSTANTIATE_TEST_SUITE_P(Forms, AttentionFast, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "Dotprod" : "Widen"; });

// ---------------------------------------------------------------------------

// Queries that see only sinks, and none at all. With no valid key the general
// path writes zeros and the fast path leaves the output as it was.
TEST(AttentionEdges, OnlySinksAndNoKeys) {
  const Shape s{0, 4, 2, 32, 16, 40, 0, 0, 6, 1};
  Cache c(s, 60);
  const std::vector<float> q = random_rows(size_t{s.n_heads} * s.head_dim, 4);
  // Every ring position gone: the query sees the six sinks only.
  for (int32_t slot = s.sinks; slot < c.m.kv_capacity; ++slot) c.m.kv_cache.slot_map[static_cast<size_t>(slot)] = -1;
  {
    const std::vector<float> g = general(c, 1, 60, 1, q, false);
    EXPECT_LT(worst_error(c, 1, 60, 1, q, g), 1e-4);
    bool found = false;
    const std::vector<float> f = fast(c, 1, 59, q.data(), &found);
    EXPECT_TRUE(found);
    for (size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(f[i], g[i], 2e-5f);
  }
  // Nothing valid at all.
  std::fill(c.m.kv_cache.slot_map.begin(), c.m.kv_cache.slot_map.end(), -1);
  const std::vector<float> g = general(c, 1, 60, 1, q, false);
  for (float v : g) EXPECT_EQ(v, 0.0f);
  bool found = true;
  const std::vector<float> f = fast(c, 1, 59, q.data(), &found);
  EXPECT_FALSE(found);
  for (float v : f) EXPECT_TRUE(std::isnan(v));
}

// A sliding layer sees its sinks only while they lie within the last
// sliding_limit positions: from position sinks + limit - 1 on they are gone.
TEST(AttentionEdges, SlidingLimitDropsSinks) {
  const Shape s{0, 2, 1, 16, 16, 64, 8, 10, 4, 1};
  for (int32_t end : {12, 13, 14, 30}) {
    SCOPED_TRACE(end);
    Cache c(s, end);
    const std::vector<float> q = random_rows(size_t{s.n_heads} * s.head_dim, 9);
    const std::vector<float> g = general(c, 0, end, 1, q, false);
    EXPECT_LT(worst_error(c, 0, end, 1, q, g), 1e-4);
    const std::vector<float> f = fast(c, 0, end - 1, q.data());
    for (size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(f[i], g[i], 2e-5f);
    // Sinks [first, 4) with first = end - 10: none left once end >= 14.
    ref::ReferenceModel rm;
    rm.config = c.m.config;
    rm.window_length = c.m.window_length;
    rm.sliding_window = c.m.sliding_window;
    const std::vector<int32_t> seen = ref::visible_positions(rm, 0, end - 1, end, s.sinks);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](int32_t p) { return p < s.sinks; }),
              std::max(0, std::min(4, 4 - (end - 10))));
  }
}

// The order keys are visited in: sinks, then the ring from its start,
// wrapping within the window.
TEST(AttentionEdges, VisitingOrder) {
  std::vector<std::pair<int32_t, int32_t>> seen;
  auto record = [&](int32_t p, int32_t s) { seen.emplace_back(p, s); };
  // 3 sinks, window 5, call ending at 12: ring positions 7..11 in slots
  // 3 + (p - 3) mod 5.
  visit_attention_keys(11, 3, 5, 7, 0, false, record);
  const std::vector<std::pair<int32_t, int32_t>> want = {{0, 0}, {1, 1}, {2, 2}, {7, 7},
                                                         {8, 3}, {9, 4}, {10, 5}, {11, 6}};
  EXPECT_EQ(seen, want);
  seen.clear();
  // Sliding with limit 10 at position 11: sinks from 2 on.
  visit_attention_keys(11, 3, 5, 7, 10, true, record);
  EXPECT_EQ(seen.front(), std::make_pair(2, 2));
  EXPECT_EQ(seen.size(), 6u);
  seen.clear();
  // A position inside the sinks sees the sinks up to itself only.
  visit_attention_keys(1, 3, 5, 3, 0, false, record);
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {1, 1}}));
}

// How the fast path splits its keys.
TEST(AttentionSplitPlan, Table) {
  struct Row {
    int32_t n, threads, kv_heads;
    bool nested;
    AttentionSplit want;
  };
  const Row rows[] = {
      {1000, 4, 2, false, {4, 4, 4, 256, 4, 8, 4}},
      {100, 4, 2, false, {4, 1, 1, 112, 1, 2, 2}},
      {600, 8, 2, false, {8, 3, 8, 80, 8, 16, 8}},
      {600, 8, 2, true, {1, 3, 3, 208, 3, 6, 6}},
      {200, 1, 4, false, {1, 1, 1, 208, 1, 4, 1}},
      {257, 2, 1, false, {4, 2, 4, 80, 4, 4, 2}},
      {1, 8, 8, false, {2, 1, 1, 16, 1, 8, 8}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.n);
    const AttentionSplit p = plan_attention_split(r.n, r.threads, r.kv_heads, r.nested);
    EXPECT_EQ(p.per_thread, r.want.per_thread);
    EXPECT_EQ(p.blocks, r.want.blocks);
    EXPECT_EQ(p.splits, r.want.splits);
    EXPECT_EQ(p.chunk, r.want.chunk);
    EXPECT_EQ(p.n_chunks, r.want.n_chunks);
    EXPECT_EQ(p.items, r.want.items);
    EXPECT_EQ(p.participants, r.want.participants);
    EXPECT_LE(p.chunk, kAttentionChunkKeys);
  }
}

// The plane sums stay exact where a 32-bit combination would overflow: every
// plane at its top and every value code at +-127 over a long span.
TEST(AttentionKernels, PlaneSumsDoNotOverflow) {
  const int32_t span = 4096;
  std::vector<int8_t> hi(span, 127), mid(span, 127), lo(span, 127), v(size_t{4} * span, 127);
  for (int32_t i = 0; i < span; ++i) v[size_t{span} + size_t(i)] = -127;
  const double top = (16384.0 + 128.0 + 1.0) * 127.0 * 127.0 * span;  // about 1.4e12
  for (int form = 0; form < 2; ++form) {
    if (form == 1 && !dotprod_form_available()) continue;
    float out[4];
    if (form == 1) {
      attention_pv_int8_planes_sdot(hi.data(), mid.data(), lo.data(), span, v.data(), span, 4, out, 1.0f);
    } else {
      attention_pv_int8_planes_widen(hi.data(), mid.data(), lo.data(), span, v.data(), span, 4, out, 1.0f);
    }
    EXPECT_NEAR(out[0], top, top * 1e-6);
    EXPECT_NEAR(out[1], -top, top * 1e-6);
  }
}

// ---------------------------------------------------------------------------

// 1, 4 and 8 threads: the general path gives the same bits at every count;
// the fast path the same bits on a repeat at one count, and, when the split
// is the same (a pool of one with two KV heads splits as a nested call), the
// same bits as the tokens run through the pool.
TEST(AttentionThreaded, ThreadCountsAgree) {
  const int32_t end = 1300, n_tokens = 6;
  std::vector<float> general_one, tokens_one, fast_one;
  for (int32_t threads : {1, 4, 8}) {
    SCOPED_TRACE(threads);
    const Shape s{0, 4, 2, 32, 16, 1024, 0, 0, 8, threads};
    Cache c(s, end, 21);
    const std::vector<float> q = random_rows(size_t{n_tokens} * s.n_heads * s.head_dim, 6);
    const std::vector<float> g = general(c, 1, end, n_tokens, q, false);
    const std::vector<float> t = fast_tokens(c, 1, end, n_tokens, q);
    const std::vector<float> f = fast(c, 1, end - 1, q.data() + size_t{n_tokens - 1} * s.n_heads * s.head_dim);
    EXPECT_EQ(f, fast(c, 1, end - 1, q.data() + size_t{n_tokens - 1} * s.n_heads * s.head_dim));
    const std::vector<float> g_last(g.end() - static_cast<std::ptrdiff_t>(f.size()), g.end());
    for (size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(f[i], g_last[i], 2e-5f);
    if (threads == 1) {
      general_one = g;
      tokens_one = t;
      fast_one = f;
      EXPECT_EQ(std::vector<float>(t.end() - static_cast<std::ptrdiff_t>(f.size()), t.end()), f);
    } else {
      EXPECT_EQ(g, general_one);
      EXPECT_EQ(t, tokens_one);
    }
  }
}

// The fast path's items go to whichever participant claims them first; the
// merge reads their records in a fixed order, so the result is the same
// bits when workers are held back and the caller takes more of the items.
TEST(AttentionThreaded, FastPathDoesNotDependOnWhichParticipantRanAnItem) {
  const int32_t end = 1300;
  const Shape s{0, 4, 2, 32, 16, 1024, 0, 0, 8, 4};
  Cache c(s, end, 23);
  ASSERT_GT(plan_attention_split(end, 4, 2, false).items, 4);
  const std::vector<float> q = random_rows(size_t{s.n_heads} * s.head_dim, 9);
  const std::vector<float> free_run = fast(c, 1, end - 1, q.data());

  // Holds the chosen workers in the claim hook until released.
  struct Hold {
    std::vector<int32_t> workers;
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
  };
  for (const std::vector<int32_t>& held : {std::vector<int32_t>{1}, std::vector<int32_t>{1, 2, 3}}) {
    SCOPED_TRACE(held.size());
    Hold hold;
    hold.workers = held;
    const WorkerHook hook{[](void* context, int32_t worker, uint64_t) {
                            auto& h = *static_cast<Hold*>(context);
                            if (std::find(h.workers.begin(), h.workers.end(), worker) == h.workers.end()) return;
                            std::unique_lock<std::mutex> lock(h.mutex);
                            h.cv.wait(lock, [&] { return h.released; });
                          },
                          &hold};
    set_worker_hook(c.m.pool, &hook);
    const std::vector<float> held_run = fast(c, 1, end - 1, q.data());
    {
      std::lock_guard<std::mutex> lock(hold.mutex);
      hold.released = true;
    }
    hold.cv.notify_all();
    set_worker_hook(c.m.pool, nullptr);
    EXPECT_EQ(held_run, free_run);
  }
}

}  // namespace
}  // namespace tarvex
