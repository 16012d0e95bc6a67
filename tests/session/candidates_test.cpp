// The candidate choice of a call-list step at real vocabulary sizes: the
// block-wise value order and the candidate visit against a plain full sort,
// and the single-precision normaliser against the double sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "session/lookahead.h"
#include "session/turn_driver.h"
#include "tests/support/scripted_engine.h"
#include "tests/support/scripted_session.h"

namespace tarvex {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

enum class Shape { flat, gaussian, ties, masked, ascending, two_levels, all_masked };

const char* name_of(Shape s) {
  switch (s) {
    case Shape::flat: return "flat";
    case Shape::gaussian: return "gaussian";
    case Shape::ties: return "ties";
    case Shape::masked: return "masked";
    case Shape::ascending: return "ascending";
    case Shape::two_levels: return "two_levels";
    case Shape::all_masked: return "all_masked";
  }
  return "?";
}

// Logits of one shape; `level` is the lower level of two_levels.
std::vector<float> logits_of(Shape shape, size_t n, uint32_t seed, float level = -3.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 2.5f);
  std::vector<float> v(n, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    switch (shape) {
      case Shape::flat: break;
      case Shape::gaussian: v[i] = normal(rng); break;
      // Few values, and both zeros, which compare equal.
      case Shape::ties: {
        const float values[] = {0.0f, -0.0f, 1.0f, 2.5f, -4.0f};
        v[i] = values[rng() % 5];
        break;
      }
      case Shape::masked: {
        const uint32_t r = rng() % 10;
        v[i] = r < 5 ? kMaskedLogit : r == 5 ? -kInf : r == 6 ? kNaN : r == 7 ? -2e30f : normal(rng);
        break;
      }
      // Every id beats the ones before it: the worst order for a running bound.
      case Shape::ascending: v[i] = static_cast<float>(i) * 0.001f; break;
      case Shape::two_levels: v[i] = level; break;
      case Shape::all_masked: v[i] = kMaskedLogit; break;
    }
  }
  // The planned id, 14 above the rest, where a shape has one.
  if (n > 0 && (shape == Shape::flat || shape == Shape::gaussian)) v[(n * 7) / 11] = 14.0f;
  if (n > 0 && shape == Shape::two_levels) v[n / 2] = 0.0f;
  return v;
}

// Unmasked ids by value descending, then id ascending, by a plain sort.
std::vector<int32_t> sorted_ids(const std::vector<float>& v) {
  std::vector<int32_t> ids;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] > kMaskedLogit) ids.push_back(static_cast<int32_t>(i));
  std::sort(ids.begin(), ids.end(), [&](int32_t a, int32_t b) {
    const float x = v[static_cast<size_t>(a)], y = v[static_cast<size_t>(b)];
    return x > y || (x == y && a < b);
  });
  return ids;
}

const size_t kSizes[] = {0, 1, 31, 33, 1323, 32000, 128000};
const Shape kShapes[] = {Shape::flat, Shape::gaussian, Shape::ties, Shape::masked, Shape::ascending, Shape::all_masked};

TEST(ValueOrder, HandsOutTheOrderOfAFullSort) {
  ValueOrder order;
  for (Shape shape : kShapes)
    for (size_t n : kSizes) {
      const std::vector<float> v = logits_of(shape, n, static_cast<uint32_t>(n) + 1);
      const std::vector<int32_t> want = sorted_ids(v);
      // Past the first blocks into the heap-read ones; all of it below 128,000.
      const size_t read = n >= 128000 ? 20000 : want.size() + 1;
      value_order_start(order, v);
      std::vector<int32_t> got;
      for (size_t k = 0; k < read; ++k) {
        const int32_t id = value_order_next(order);
        if (id < 0) break;
        got.push_back(id);
      }
      const auto head_end = want.begin() + static_cast<std::ptrdiff_t>(std::min(read, want.size()));
      const std::vector<int32_t> head(want.begin(), head_end);
      EXPECT_EQ(got, head) << name_of(shape) << " " << n;
      if (read > want.size()) {
        EXPECT_EQ(value_order_next(order), -1) << name_of(shape) << " " << n;
      }
      std::vector<int32_t> full;
      order_by_value(v, full);
      EXPECT_EQ(full, want) << name_of(shape) << " " << n;
    }
}

// The visit as the turn driver's rules state it, written plainly: a copy of
// the logits with the excluded ids masked, the ids within 24 of the best
// stably sorted by value, then the rest by value.
CandidateChoice reference_visit(const std::vector<float>& L, const SoftmaxNormaliser& z,
                                const std::vector<int32_t>& excluded, bool (*valid)(void*, int32_t), void* context) {
  std::vector<float> Q = L;
  for (int32_t id : excluded)
    if (id >= 0 && static_cast<size_t>(id) < Q.size()) Q[static_cast<size_t>(id)] = kMaskedLogit;
  CandidateChoice c;
  if (Q.empty()) return c;
  size_t b = 0;
  for (size_t i = 1; i < Q.size(); ++i)
    if (Q[i] > Q[b]) b = i;
  const double floor = static_cast<double>(Q[b]) - 24.0;
  std::vector<int32_t> window;
  for (size_t i = 0; i < Q.size(); ++i)
    if (static_cast<double>(Q[i]) > floor && Q[i] > kMaskedLogit) window.push_back(static_cast<int32_t>(i));
  std::stable_sort(window.begin(), window.end(),
                   [&](int32_t x, int32_t y) { return Q[static_cast<size_t>(x)] > Q[static_cast<size_t>(y)]; });
  const double m = z.largest, Z = z.sum;
  auto mass = [&](int32_t i) {
    return Z > 0.0 ? std::exp(static_cast<double>(L[static_cast<size_t>(i)]) - m) / Z : 0.0;
  };
  int32_t extra = 0;
  bool stop = false;
  auto visit = [&](int32_t i) {
    if (c.token >= 0) {
      if (c.visited_mass >= 0.99) { stop = true; return; }
      const bool over = extra > 23;
      extra += 1;
      if (over) { stop = true; return; }
    }
    const double p = mass(i);
    c.visited_mass += p;
    c.visits += 1;
    if (valid(context, i)) {
      c.valid_mass += p;
      if (c.token < 0) c.token = i;
    }
    Q[static_cast<size_t>(i)] = kMaskedLogit;
  };
  for (size_t k = 0; k < window.size() && !stop; ++k) visit(window[k]);
  if (!stop) {
    const std::vector<int32_t> rest = sorted_ids(Q);
    for (size_t k = 0; k < rest.size() && !stop; ++k) visit(rest[k]);
  }
  if (c.token >= 0) {
    const double p = mass(c.token);
    c.probability = c.valid_mass > 0.0 ? p / c.valid_mass : p;
  }
  return c;
}

// Which ids the grammar stand-in admits.
struct Validity {
  enum Kind { every, sevenths, upper_half, none } kind = every;
  size_t n = 0;
};

bool admits(void* context, int32_t id) {
  const Validity& v = *static_cast<const Validity*>(context);
  switch (v.kind) {
    case Validity::every: return true;
    case Validity::sevenths: return id % 7 == 3;
    case Validity::upper_half: return static_cast<size_t>(id) >= v.n / 2;
    case Validity::none: return false;
  }
  return false;
}

void expect_same_choice(const CandidateChoice& got, const CandidateChoice& want, const std::string& what) {
  EXPECT_EQ(got.token, want.token) << what;
  EXPECT_EQ(got.probability, want.probability) << what;
  EXPECT_EQ(got.visited_mass, want.visited_mass) << what;
  EXPECT_EQ(got.valid_mass, want.valid_mass) << what;
  EXPECT_EQ(got.visits, want.visits) << what;
}

TEST(CandidateVisit, MatchesThePlainReference) {
  const size_t sizes[] = {1, 12, 40, 1323, 32000, 128000};
  const Shape shapes[] = {Shape::flat, Shape::gaussian, Shape::ties, Shape::masked, Shape::ascending};
  const Validity::Kind kinds[] = {Validity::every, Validity::sevenths, Validity::upper_half, Validity::none};
  for (Shape shape : shapes)
    for (size_t n : sizes) {
      const std::vector<float> v = logits_of(shape, n, static_cast<uint32_t>(3 * n + 7));
      const SoftmaxNormaliser z = softmax_normaliser(v);
      for (Validity::Kind kind : kinds) {
        // Nothing valid walks every id: the slow case, kept to smaller vocabularies.
        if (kind == Validity::none && n > 32000) continue;
        Validity valid{kind, n};
        // The driver's masked markers, and an id the repetition guard refuses.
        const std::vector<int32_t> excluded = {5, 6, 7, 10, static_cast<int32_t>(n / 3)};
        const std::string what = std::string(name_of(shape)) + " " + std::to_string(n) + " kind " + std::to_string(kind);
        expect_same_choice(visit_candidates(v, z, excluded, admits, &valid),
                           reference_visit(v, z, excluded, admits, &valid), what);
      }
    }
}

// The double sum of the rules as written, with the same largest value.
double double_sum(const std::vector<float>& v, double m) {
  double s = 0.0;
  for (float x : v)
    if (x > kMaskedLogit) s += std::exp(static_cast<double>(x) - m);
  return s;
}

// The bound of the single-precision normaliser against the double sum, with
// u = 2^-24: each e^x within 2u of the exact value at the float argument
// (polynomial and roundings; the two-level cases below probe it alone); the
// argument x = L - largest rounded to float, a relative error of |x| u in its
// term, which weighted by the terms is at most u ln V (the softmax-weighted
// mean of -x is the entropy less ln Z, and Z >= 1); each lane's sum of 16
// float terms, 15u; the double sums, negligible. Together (17 + ln V) u;
// the test allows (20 + ln V) u.
double normaliser_bound(size_t n) { return (20.0 + std::log(static_cast<double>(std::max<size_t>(n, 1)))) * 0x1p-24; }

TEST(SoftmaxNormaliser, StaysWithinItsBoundOfTheDoubleSum) {
  auto check = [](const std::vector<float>& v, const std::string& what) {
    const SoftmaxNormaliser z = softmax_normaliser(v);
    float m = kMaskedLogit;
    for (float x : v)
      if (x > m) m = x;
    EXPECT_EQ(z.largest, m) << what;
    const double want = double_sum(v, m);
    if (want == 0.0) {
      EXPECT_EQ(z.sum, 0.0) << what;
      return;
    }
    EXPECT_LE(std::fabs(z.sum - want), normaliser_bound(v.size()) * want) << what << ": " << z.sum << " vs " << want;
  };
  for (Shape shape : {Shape::flat, Shape::gaussian, Shape::ties, Shape::masked, Shape::ascending, Shape::all_masked})
    for (size_t n : kSizes)
      check(logits_of(shape, n, static_cast<uint32_t>(n) + 5), std::string(name_of(shape)) + " " + std::to_string(n));
  // One id at 0 and the rest at one lower level: the terms' own error shows.
  for (float level : {-0.1f, -0.35f, -1.0f, -3.3f, -10.0f, -30.0f, -60.0f, -87.0f, -87.5f, -200.0f})
    check(logits_of(Shape::two_levels, 4096, 1, level), "two levels at " + std::to_string(level));
}

TEST(SoftmaxNormaliser, GivesTheSameBitsOnEveryHost) {
  // Integer-made logits, so the input is the same everywhere; the sum's bits
  // were taken on the development host.
  std::vector<float> v(5000);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>(static_cast<int32_t>((i * 7919u) % 2001u) - 1000) * 0.01f;
  v[17] = kMaskedLogit;
  const SoftmaxNormaliser z = softmax_normaliser(v);
  EXPECT_EQ(z.largest, 10.0f);
  EXPECT_EQ(std::bit_cast<uint64_t>(z.sum), 0x406f69d38c773f90ull) << std::hexfloat << z.sum;
}

TEST(CandidateVisit, TheChosenIdKeepsToTheDoubleSum) {
  for (Shape shape : {Shape::flat, Shape::gaussian, Shape::ties, Shape::masked})
    for (size_t n : {size_t{1323}, size_t{32000}, size_t{128000}}) {
      const std::vector<float> v = logits_of(shape, n, static_cast<uint32_t>(n) + 11);
      const SoftmaxNormaliser z = softmax_normaliser(v);
      const SoftmaxNormaliser exact{z.largest, double_sum(v, z.largest)};
      for (Validity::Kind kind : {Validity::every, Validity::sevenths, Validity::upper_half}) {
        Validity valid{kind, n};
        const std::vector<int32_t> excluded = {5, 6, 7, 10};
        const CandidateChoice got = visit_candidates(v, z, excluded, admits, &valid);
        const CandidateChoice want = visit_candidates(v, exact, excluded, admits, &valid);
        const std::string what = std::string(name_of(shape)) + " " + std::to_string(n) + " kind " + std::to_string(kind);
        EXPECT_EQ(got.token, want.token) << what;
        // The masses differ by the normaliser's bound; only a visited mass
        // that lands that close to 0.99 could move where the visit stops.
        const double bound = normaliser_bound(n);
        if (std::fabs(want.visited_mass - 0.99) <= 2 * bound) continue;
        EXPECT_EQ(got.visits, want.visits) << what;
        EXPECT_NEAR(got.probability, want.probability, 3 * bound * want.probability) << what;
        EXPECT_NEAR(got.visited_mass, want.visited_mass, 2 * bound) << what;
      }
    }
}

TEST(ChosenProbability, AgainstTheDoubleSumAndAtTheEdges) {
  // 1 / sum exp(L[i] - L[t]) in double, as the rules state it.
  auto plain = [](const std::vector<float>& L, int32_t t) {
    if (L.empty() || t < 0 || static_cast<size_t>(t) >= L.size()) return 1.0;
    double s = 0.0;
    for (float v : L)
      if (v > kMaskedLogit) s += std::exp(static_cast<double>(v) - static_cast<double>(L[static_cast<size_t>(t)]));
    return s > 0.0 ? 1.0 / s : 1.0;
  };
  struct Case {
    std::vector<float> logits;
    int32_t token;
    double want;
  } cases[] = {
      {{}, 0, 1.0},
      {{1.0f, 2.0f}, 2, 1.0},
      {{1.0f, 2.0f}, -1, 1.0},
      {{3.0f}, 0, 1.0},
      {{0.0f, 0.0f}, 1, 0.5},
      {{0.0f, kMaskedLogit}, 1, 0.0},
      {{kMaskedLogit, kMaskedLogit}, 0, 1.0},
  };
  for (const Case& c : cases) EXPECT_EQ(chosen_probability(c.logits, c.token), c.want) << c.token;
  for (Shape shape : {Shape::gaussian, Shape::ties})
    for (size_t n : {size_t{40}, size_t{32000}}) {
      const std::vector<float> v = logits_of(shape, n, 9);
      for (int32_t t : {0, static_cast<int32_t>(n / 2), static_cast<int32_t>((n * 7) / 11)}) {
        const double want = plain(v, t);
        EXPECT_NEAR(chosen_probability(v, t), want, normaliser_bound(n) * want) << name_of(shape) << " " << n << " " << t;
      }
    }
}

// Inside a number the model prefers letters the grammar refuses: the rollout
// still takes the best digit by value (ties to the lower id), as a walk down
// the whole value order would.
TEST(RolloutLookahead, RefusedFavouritesLeaveTheBestAdmittedId) {
  constexpr std::string_view kCount =
      "[{\"name\":\"count\",\"description\":\"count\",\"parameters\":{\"type\":\"object\","
      "\"properties\":{\"n\":{\"type\":\"integer\"}}}}]";
  std::unique_ptr<Model> m = test::load_turn_model();
  test::prepare_turn_session(*m, kCount, "count");
  const int32_t vocab = static_cast<int32_t>(m->config.vocab_rows);
  test::ScriptedEngine e;
  e.vocab = vocab;
  const TurnEngine table = e.table();
  DecodeState s;
  s.model = m.get();
  s.engine = &table;
  s.max_tokens = 100;
  setup_call_grammar(*m, s);
  for (char c : std::string_view("[{\"name\":\"count\",\"arguments\":{\"n\":"))
    ASSERT_TRUE(accept_call_char(s.grammar, static_cast<unsigned char>(c)));
  m->session.n_past = 10;
  e.ids.assign(10, 20);
  auto id = [&](std::string_view text) { return test::ids_of(*m, text).at(0); };
  const int32_t one = id("1"), two = id("2"), five = id("5"), seven = id("7"), close = id("}");
  s.logits.assign(static_cast<size_t>(vocab), kMaskedLogit);
  s.logits[static_cast<size_t>(one)] = 5.0f;
  s.logits[static_cast<size_t>(two)] = 4.9f;
  e.logits_for = [&](const std::vector<int32_t>& ids) {
    const int32_t last = ids.back();
    if (last == one || last == two)
      return test::peaked(vocab, {{id("x"), 30.0f}, {id("the"), 29.0f}, {five, 3.0f}, {seven, 3.0f}, {close, 2.0f}});
    return test::peaked(vocab, {{id("x"), 30.0f}, {close, 2.0f}});
  };
  ASSERT_TRUE(rollout_lookahead(s));
  ASSERT_GE(s.call_ids.size(), 2u);
  EXPECT_EQ(s.call_ids[0], one);
  EXPECT_EQ(s.call_ids[1], std::min(five, seven));
}

}  // namespace
}  // namespace tarvex
