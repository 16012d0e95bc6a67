// Whole turns on a seeded 4-bit model with a verifier and a call gate: session
// preparation once, then turns through the runtime engine with every engine
// slot timed. "outside_share" is the part of the turn's decoding not spent in
// the engine (grammar, candidate ordering, the next-byte filter, look-ahead
// bookkeeping, and the grounding and result writing after the loop) over the
// whole decoding time; "outside_us_per_token" and "forward_ms_per_token"
// split a decoded token's time the same way. The prompt's prefill and the
// head reads before the loop are left out of both.
//
// BM_TurnVocab runs the same driver at the vocabulary sizes of real
// checkpoints (the test vocabulary grown with filler pieces) on an engine of
// its own that answers every feed with logits of one shape around the token
// that continues a planned answer: "flat" (all equal, the planned one 14
// above) or "gaussian" (standard deviation 2.5, the planned one 14 above the
// mean). Its own time counts as engine time. "outside_vs_wide_step" sets the
// time outside the engine per decoded token against one 1-thread decode step
// of the 2048-wide 4-bit shape, measured once in the same run
// ("wide_step_ms").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/wide_model.h"
#include "runtime/forward.h"
#include "runtime/model.h"
#include "runtime/model_load.h"
#include "runtime/thread_pool.h"
#include "runtime/tokenizer.h"
#include "session/preparation.h"
#include "session/process_state.h"
#include "session/retrieval.h"
#include "session/turn.h"
#include "session/turn_driver.h"
#include "tools/zolt/layout.h"
#include "tools/zolt/vocab.h"

namespace {

using namespace tarvex;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDModel = 2048;
constexpr uint32_t kLayers = 8;
constexpr int32_t kMaxTokens = 64;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The heads: a verifier and a call gate unless given.
std::unique_ptr<Model> build_model(std::vector<zolt::HeadSpec> heads = {zolt::HeadSpec{2}, zolt::HeadSpec{3}}) {
  zolt::Header h;
  h.vocab_rows = zolt::standard_vocab_count();
  h.d_model = kDModel;
  h.n_heads = 16;
  h.n_kv_heads = 4;
  h.head_dim = 128;
  h.v_head_dim = 128;
  h.n_layers = kLayers;
  h.context_length = 2048;
  h.ffn_size = kDModel;
  h.n_streams = 2;
  h.conv_kernel = 3;
  zolt::LayoutOptions o;
  o.seed = 11;
  o.bits = 4;
  o.tokenizer_blob = zolt::standard_tokenizer_blob();
  o.heads = std::move(heads);
  const std::vector<uint8_t> bytes = zolt::make_layout(h, o).build();
  return load_model(bytes.data(), bytes.size(), 1);
}

Model* bench_model(int32_t threads) {
  static std::unique_ptr<Model> model = build_model();
  if (model) thread_pool_create(model->pool, threads);
  return model.get();
}

const char* kTools =
    "[{\"name\":\"get_weather\",\"description\":\"Current weather for a city\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"city\":{\"type\":\"string\"},\"unit\":{\"type\":\"string\",\"enum\":[\"celsius\","
    "\"fahrenheit\"]}},\"required\":[\"city\"]}},"
    "{\"name\":\"set_light\",\"description\":\"Switch a light\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"room\":{\"type\":\"string\",\"enum\":[\"living room\",\"kitchen\",\"bedroom\"]},"
    "\"brightness\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":100}},\"required\":[\"room\"]}},"
    "{\"name\":\"send_message\",\"description\":\"Send a text message\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"to\":{\"type\":\"string\"},\"body\":{\"type\":\"string\"}},\"required\":[\"to\",\"body\"]}}]";

// Time spent inside the runtime engine, split by whether the decode loop runs.
struct EngineClock {
  const TurnEngine* inner = nullptr;
  double before_loop = 0.0;  // the prompt's prefill and the gate
  double in_loop = 0.0;      // feeds, room, the verifier after the loop
  bool looping = false;
};

EngineClock* clock_of(void* c) { return static_cast<EngineClock*>(c); }

// Times one engine call into the owner's loop or pre-loop total.
template <typename Owner, typename F>
auto timed(Owner& c, F&& f) {
  const auto t0 = Clock::now();
  auto result = f();
  (c.looping ? c.in_loop : c.before_loop) += seconds_since(t0);
  return result;
}

TurnEngine timed_engine(EngineClock& clock) {
  TurnEngine e = *clock.inner;
  e.context = &clock;
  e.prefill = [](void* c, Model& m, const std::vector<int32_t>& ids, int32_t start, LogitRequest r,
                 std::vector<float>& l) {
    EngineClock& k = *clock_of(c);
    return timed(k, [&] { return k.inner->prefill(k.inner->context, m, ids, start, r, l); });
  };
  // The first feed starts the decode loop.
  e.feed = [](void* c, Model& m, int32_t t, int32_t p, LogitRequest r, std::vector<float>& l) {
    EngineClock& k = *clock_of(c);
    k.looping = true;
    return timed(k, [&] { return k.inner->feed(k.inner->context, m, t, p, r, l); });
  };
  e.make_context_room = [](void* c, Model& m, int32_t n) {
    EngineClock& k = *clock_of(c);
    return timed(k, [&] { return k.inner->make_context_room(k.inner->context, m, n); });
  };
  e.gate_probabilities_cached = [](void* c, Model& m) {
    EngineClock& k = *clock_of(c);
    return timed(k, [&] { return k.inner->gate_probabilities_cached(k.inner->context, m); });
  };
  e.gate_probabilities = [](void* c, Model& m, const std::vector<int32_t>& ids, int32_t s) {
    EngineClock& k = *clock_of(c);
    return timed(k, [&] { return k.inner->gate_probabilities(k.inner->context, m, ids, s); });
  };
  e.logits_from_last_state = [](void* c, Model& m) {
    EngineClock& k = *clock_of(c);
    return timed(k, [&] { return k.inner->logits_from_last_state(k.inner->context, m); });
  };
  e.verifier_probability = [](void* c, Model& m, const std::vector<int32_t>& ids, int32_t s) {
    EngineClock& k = *clock_of(c);
    return timed(k, [&] { return k.inner->verifier_probability(k.inner->context, m, ids, s); });
  };
  return e;
}

void BM_TurnDecode(benchmark::State& state) {
  Model* m = bench_model(static_cast<int32_t>(state.range(0)));
  if (!m) {
    state.SkipWithError("model did not load");
    return;
  }
  reset_process_values();
  const char* context = "{\"date\":\"2024-05-01T10:30:00\",\"locale\":\"en-US\"}";
  if (prepare_session(m, context, kTools, nullptr) <= 0) {
    state.SkipWithError("session preparation failed");
    return;
  }
  EngineClock clock;
  clock.inner = &default_turn_engine();
  const TurnEngine engine = timed_engine(clock);
  std::vector<char> out(1 << 16);
  const char* texts[] = {"what is the weather in Paris in celsius", "switch the kitchen light on at 40 percent",
                         "text Anna that I am running late"};
  double decode_total = 0.0, engine_total = 0.0;
  int64_t tokens = 0, turns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare_session(m, context, kTools, nullptr);  // the reuse road: no forward call
    tool_result_pending = 0;
    clock.before_loop = clock.in_loop = 0.0;
    clock.looping = false;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const int32_t n = run_turn(*m, texts[turns % 3], kMaxTokens, out.data(), static_cast<int32_t>(out.size()), engine);
    const double total = seconds_since(t0);
    benchmark::DoNotOptimize(out.data());
    if (n <= 0) continue;
    decode_total += total - clock.before_loop;
    engine_total += clock.in_loop;
    tokens += n;
    ++turns;
  }
  if (tokens == 0 || decode_total <= 0.0) {
    state.SkipWithError("no token was decoded");
    return;
  }
  const double outside = std::max(0.0, decode_total - engine_total);
  state.counters["outside_share"] = outside / decode_total;
  state.counters["outside_us_per_token"] = 1e6 * outside / static_cast<double>(tokens);
  state.counters["forward_ms_per_token"] = 1e3 * engine_total / static_cast<double>(tokens);
  state.counters["tokens_per_turn"] = static_cast<double>(tokens) / static_cast<double>(std::max<int64_t>(turns, 1));
  state.counters["threads"] = thread_pool_size(m->pool);
}

void thread_args(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  b->Arg(2);
}

// ---- Real vocabulary sizes on a planned engine ----

enum class LogitShape { flat = 0, gaussian = 1 };

constexpr float kPlannedLift = 14.0f;
constexpr float kSpread = 2.5f;
constexpr int32_t kVocabMaxTokens = 96;

// One decode step of the 2048-wide 4-bit shape on one thread, the median of
// a few in a begun session; built and measured once per run.
double wide_step_seconds() {
  static const double seconds = [] {
    std::unique_ptr<Model> m = bench::load_wide_model(4, 7, 1);
    // The cache holds 300 positions, as after a short turn's prompt.
    if (!m || !bench::begin_wide_session(*m, 128, 300)) return 0.0;
    std::vector<float> logits;
    std::vector<double> steps;
    for (int32_t i = 0; i < 7; ++i) {
      const int32_t start = static_cast<int32_t>(m->cache_ids.size());
      m->cache_ids.push_back(bench::wide_token_at(start));
      const auto t0 = Clock::now();
      if (!forward(*m, start, nullptr, -1, nullptr, logits)) return 0.0;
      steps.push_back(seconds_since(t0));
      benchmark::DoNotOptimize(logits.data());
    }
    std::sort(steps.begin(), steps.end());
    return steps[steps.size() / 2];
  }();
  return seconds;
}

// A small model whose only size that matters here is its vocabulary.
std::unique_ptr<Model> vocab_model(uint32_t vocab) {
  zolt::Header h;
  h.vocab_rows = vocab;
  h.d_model = 64;
  h.n_heads = 2;
  h.n_kv_heads = 1;
  h.n_layers = 1;
  h.head_dim = 32;
  h.v_head_dim = 32;
  h.ffn_size = 64;
  h.context_length = 2048;
  zolt::LayoutOptions o;
  o.seed = 3;
  o.bits = 4;
  o.tokenizer_blob = zolt::build_tokenizer_blob(zolt::filled_vocab(vocab));
  const std::vector<uint8_t> bytes = zolt::make_layout(h, o).build();
  return load_model(bytes.data(), bytes.size(), 1);
}

// Answers each feed with logits of one shape whose peak is the token that
// continues `target` from the text produced since the prompt; no peak once
// the text has left the plan (a look-ahead's trial).
struct PlannedEngine {
  const Model* model = nullptr;
  LogitShape shape = LogitShape::flat;
  std::vector<float> noise;  // the Gaussian shape, rotated per answer
  std::string target;
  std::vector<int32_t> ids;  // the conversation by position
  int32_t prompt_end = 0;
  int64_t answers = 0;
  bool looping = false;
  double before_loop = 0.0, in_loop = 0.0;

  int32_t planned() const {
    const Tokenizer& t = model->tokenizer;
    std::string produced;
    for (size_t i = static_cast<size_t>(prompt_end); i < ids.size(); ++i) produced += token_piece_text(t, ids[i]);
    if (produced.size() >= target.size() || target.compare(0, produced.size(), produced) != 0) return -1;
    const std::vector<int32_t> next = tokenizer_encode(t, std::string_view(target).substr(produced.size()), false);
    return next.empty() ? -1 : next.front();
  }
  float value(int32_t id, size_t offset) const {
    if (shape == LogitShape::flat) return 0.0f;
    return noise[(static_cast<size_t>(id) + offset) % noise.size()];
  }
  void answer(LogitRequest r, std::vector<float>& logits) {
    logits.clear();
    if (r.count == 0) return;
    const size_t vocab = noise.size();
    const size_t offset = static_cast<size_t>(answers++) * 7919u % vocab;
    const int32_t peak = planned();
    if (r.count < 0) {
      logits.resize(vocab);
      for (size_t i = 0; i < vocab; ++i) logits[i] = value(static_cast<int32_t>(i), offset);
    } else {
      logits.assign(vocab, kMaskedLogit);
      for (int32_t k = 0; k < r.count; ++k) {
        const int32_t id = r.allowed[k];
        if (id >= 0 && static_cast<size_t>(id) < vocab) logits[static_cast<size_t>(id)] = value(id, offset);
      }
    }
    if (peak >= 0 && logits[static_cast<size_t>(peak)] > kMaskedLogit) logits[static_cast<size_t>(peak)] = kPlannedLift;
  }
};

PlannedEngine& planned_of(void* c) { return *static_cast<PlannedEngine*>(c); }

TurnEngine planned_engine(PlannedEngine& pe) {
  TurnEngine e;
  e.context = &pe;
  e.prefill = [](void* c, Model&, const std::vector<int32_t>& ids, int32_t start, LogitRequest r,
                 std::vector<float>& l) {
    PlannedEngine& k = planned_of(c);
    return timed(k, [&] {
      k.ids.resize(static_cast<size_t>(std::max(start, 0)), 0);
      k.ids.insert(k.ids.end(), ids.begin(), ids.end());
      if (!k.looping) k.prompt_end = static_cast<int32_t>(k.ids.size());
      k.answer(r, l);
      return true;
    });
  };
  e.feed = [](void* c, Model&, int32_t token, int32_t position, LogitRequest r, std::vector<float>& l) {
    PlannedEngine& k = planned_of(c);
    k.looping = true;
    return timed(k, [&] {
      k.ids.resize(static_cast<size_t>(std::max(position, 0)), 0);
      k.ids.push_back(token);
      k.answer(r, l);
      return true;
    });
  };
  e.make_context_room = [](void*, Model&, int32_t) { return true; };
  e.capture_carry = [](void*, const Model&) { return CarrySnapshot(std::make_shared<int32_t>(0)); };
  e.restore_carry = [](void*, Model&, const CarrySnapshot&) {};
  e.gate_probabilities_cached = [](void*, Model&) { return std::vector<float>(); };
  e.gate_probabilities = [](void*, Model&, const std::vector<int32_t>&, int32_t) { return std::vector<float>(); };
  e.logits_from_last_state = [](void*, Model&) { return std::vector<float>(); };
  e.verifier_probability = [](void*, Model&, const std::vector<int32_t>&, int32_t) { return -1.0; };
  e.splice = [](void*, Model&, const std::vector<int32_t>&, const std::vector<int32_t>&,
                const std::vector<int32_t>&) { return int32_t{0}; };
  e.restart_session = [](void*, Model&, int32_t, int32_t, const std::vector<int32_t>&) { return false; };
  return e;
}

std::vector<float> gaussian_noise(size_t n) {
  zolt::Rng rng(29);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i += 2) {
    // Box-Muller over two uniforms in (0, 1].
    const double u1 = (static_cast<double>(rng.next() >> 11) + 1.0) / 9007199254740992.0;
    const double u2 = static_cast<double>(rng.next() >> 11) / 9007199254740992.0;
    const double r = kSpread * std::sqrt(-2.0 * std::log(u1));
    v[i] = static_cast<float>(r * std::cos(6.283185307179586 * u2));
    if (i + 1 < n) v[i + 1] = static_cast<float>(r * std::sin(6.283185307179586 * u2));
  }
  return v;
}

struct PlannedTurn {
  const char* user;
  const char* reasoning;
  const char* call;
};

const PlannedTurn kPlannedTurns[] = {
    {"what is the weather in Paris in celsius", "weather in Paris",
     "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\",\"unit\":\"celsius\"}}]"},
    {"switch the kitchen light on at 40 percent", "kitchen light at 40",
     "[{\"name\":\"set_light\",\"arguments\":{\"room\":\"kitchen\",\"brightness\":40}}]"},
    {"text Anna that I am running late", "message to Anna",
     "[{\"name\":\"send_message\",\"arguments\":{\"to\":\"Anna\",\"body\":\"I am running late\"}}]"},
};

// The assistant's whole answer as text: the markers' pieces around the
// reasoning and the call list, as the driver forces or the model writes them.
std::string planned_text(const Tokenizer& t, const PlannedTurn& turn) {
  auto piece = [&](int32_t id) { return token_piece_text(t, id); };
  return piece(6) + turn.reasoning + piece(7) + "\n" + piece(10) + turn.call + piece(11);
}

void BM_TurnVocab(benchmark::State& state) {
  const uint32_t vocab = static_cast<uint32_t>(state.range(0));
  const LogitShape shape = static_cast<LogitShape>(state.range(1));
  const double wide_step = wide_step_seconds();
  std::unique_ptr<Model> m = vocab_model(vocab);
  if (!m || wide_step <= 0.0) {
    state.SkipWithError("model did not load");
    return;
  }
  reset_process_values();
  const char* context = "{\"date\":\"2024-05-01T10:30:00\",\"locale\":\"en-US\"}";
  if (prepare_session(m.get(), context, kTools, nullptr) <= 0) {
    state.SkipWithError("session preparation failed");
    return;
  }
  PlannedEngine pe;
  pe.model = m.get();
  pe.shape = shape;
  pe.noise = shape == LogitShape::gaussian ? gaussian_noise(vocab) : std::vector<float>(vocab, 0.0f);
  const TurnEngine engine = planned_engine(pe);
  std::vector<char> out(1 << 16);
  double decode_total = 0.0, engine_total = 0.0;
  int64_t tokens = 0, turns = 0, calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare_session(m.get(), context, kTools, nullptr);
    tool_result_pending = 0;
    const PlannedTurn& turn = kPlannedTurns[turns % 3];
    pe.target = planned_text(m->tokenizer, turn);
    pe.ids.assign(static_cast<size_t>(m->session.n_past), 0);
    pe.before_loop = pe.in_loop = 0.0;
    pe.looping = false;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    const int32_t n = run_turn(*m, turn.user, kVocabMaxTokens, out.data(), static_cast<int32_t>(out.size()), engine);
    const double total = seconds_since(t0);
    benchmark::DoNotOptimize(out.data());
    ++turns;
    if (n <= 0) continue;
    if (std::string(out.data()).find("\"name\":\"") != std::string::npos) ++calls;
    decode_total += total - pe.before_loop;
    engine_total += pe.in_loop;
    tokens += n;
  }
  if (tokens == 0 || decode_total <= 0.0) {
    state.SkipWithError("no token was decoded");
    return;
  }
  const double outside = std::max(0.0, decode_total - engine_total) / static_cast<double>(tokens);
  state.counters["outside_us_per_token"] = 1e6 * outside;
  state.counters["wide_step_ms"] = 1e3 * wide_step;
  state.counters["outside_vs_wide_step"] = outside / wide_step;
  state.counters["tokens_per_turn"] = static_cast<double>(tokens) / static_cast<double>(turns);
  state.counters["turns_with_a_call"] = static_cast<double>(calls) / static_cast<double>(turns);
}

void vocab_args(benchmark::internal::Benchmark* b) {
  for (int64_t vocab : {int64_t{zolt::standard_vocab_count()}, int64_t{32000}, int64_t{128000}})
    for (int64_t shape : {0, 1}) b->Args({vocab, shape});
  b->ArgNames({"vocab", "gaussian"});
}

}  // namespace

// ---- A retrieval session ----
//
// Ten turns over eight tools, five shown per turn, on the shape above with an
// embedding head: the query is embedded for real, but the tools chosen are
// scripted (changing at turns 1, 3 and 6, kept in between), so the roads are
// the same on every run. The same ten turns in ordinary mode (the shape
// without the embedding head, the eight tools in the prefix) are the
// baseline measured in the same run. "fed_ratio" is the positions fed by the
// retrieval turns, less each new tools block once, over the ordinary turns'.

constexpr int32_t kSessionBudget = 24;
constexpr size_t kSessionTools = 8;

// The bench model's shape, with an embedding head of one output per tool when asked.
std::unique_ptr<Model> build_session_model(bool embedding) {
  std::vector<zolt::HeadSpec> heads;
  if (embedding) heads.push_back(zolt::HeadSpec{1, 2, 4, static_cast<uint32_t>(kSessionTools)});
  heads.push_back(zolt::HeadSpec{2});
  heads.push_back(zolt::HeadSpec{3});
  return build_model(std::move(heads));
}

std::string session_tools() {
  const char* names[kSessionTools] = {"set_light", "get_weather", "set_alarm",   "send_message",
                                      "play_music", "call_contact", "set_volume", "set_timer"};
  std::string out = "[";
  for (size_t i = 0; i < kSessionTools; ++i) {
    if (i > 0) out += ",";
    out += std::string("{\"name\":\"") + names[i] + "\",\"description\":\"Does " + names[i] +
           " for the user\",\"parameters\":{\"type\":\"object\",\"properties\":{\"target\":{\"type\":"
           "\"string\"}},\"required\":[\"target\"]}}";
  }
  return out + "]";
}

// The real query embedding runs; the scores it is replaced by choose the tools.
struct ScriptedQuery {
  std::vector<float> scores = std::vector<float>(kSessionTools, 0.0f);
  EmbeddingFunction function{this, &ScriptedQuery::embed};
  static std::vector<float> embed(void* c, Model& m, const std::vector<int32_t>& ids) {
    benchmark::DoNotOptimize(head_embedding(nullptr, m, ids));
    return static_cast<ScriptedQuery*>(c)->scores;
  }
};

struct SessionFigures {
  int64_t positions = 0;
  int64_t new_blocks = 0;
  double seconds = 0.0;
};

SessionFigures run_session(Model& m, ScriptedQuery* query) {
  static const char* texts[] = {"turn on the kitchen light", "what is the weather in Paris", "and in London",
                                "set an alarm for seven",    "make it half past seven",      "and one for eight",
                                "text Anna that I am late",  "tell her I am sorry",          "and that I love her",
                                "thanks, that is all"};
  static const std::vector<std::vector<int32_t>> choices = {
      {0, 1, 2, 3, 4}, {3, 4, 5, 6, 7}, {3, 4, 5, 6, 7}, {0, 2, 4, 6, 7}, {0, 2, 4, 6, 7},
      {0, 2, 4, 6, 7}, {1, 2, 3, 5, 7}, {1, 2, 3, 5, 7}, {1, 2, 3, 5, 7}, {1, 2, 3, 5, 7}};
  SessionFigures f;
  std::vector<ForwardCallRecord> log;
  std::vector<char> out(1 << 16);
  set_forward_call_log(&log);
  for (size_t t = 0; t < std::size(texts); ++t) {
    const std::vector<int32_t> before = m.session.chosen_tools;
    if (query != nullptr) {
      std::fill(query->scores.begin(), query->scores.end(), 0.0f);
      for (const int32_t k : choices[t]) query->scores[static_cast<size_t>(k)] = 1.0f;
    }
    tool_result_pending = 0;
    const auto t0 = Clock::now();
    run_turn(m, texts[t], kSessionBudget, out.data(), static_cast<int32_t>(out.size()));
    f.seconds += seconds_since(t0);
    benchmark::DoNotOptimize(out.data());
    if (query != nullptr && m.session.chosen_tools != before) f.new_blocks += m.session.tools_block_tokens;
  }
  set_forward_call_log(nullptr);
  for (const ForwardCallRecord& r : log) f.positions += r.count;
  return f;
}

void BM_RetrievalSession(benchmark::State& state) {
  static std::unique_ptr<Model> retrieval = build_session_model(true);
  static std::unique_ptr<Model> ordinary = build_session_model(false);
  if (!retrieval || !ordinary) {
    state.SkipWithError("model did not load");
    return;
  }
  const std::string tools = session_tools();
  ScriptedQuery query;
  SessionFigures r, o;
  int64_t sessions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_process_values();
    set_embedding_function(nullptr);
    const bool ready = prepare_session(ordinary.get(), nullptr, tools.c_str(), nullptr) > 0 &&
                       prepare_session(retrieval.get(), nullptr, tools.c_str(), nullptr) > 0 &&
                       retrieval->session.retrieval_mode == 1 && retrieval->session.tool_rows.size() == kSessionTools;
    if (!ready) {
      state.SkipWithError("session preparation failed");
      return;
    }
    // Tool i's row is the i-th unit vector: the scores choose the tools.
    for (size_t i = 0; i < kSessionTools; ++i) {
      retrieval->session.tool_rows[i].assign(kSessionTools, 0.0f);
      retrieval->session.tool_rows[i][i] = 1.0f;
    }
    state.ResumeTiming();
    const SessionFigures so = run_session(*ordinary, nullptr);
    set_embedding_function(&query.function);
    const SessionFigures sr = run_session(*retrieval, &query);
    set_embedding_function(nullptr);
    o.positions += so.positions;
    o.seconds += so.seconds;
    r.positions += sr.positions;
    r.new_blocks += sr.new_blocks;
    r.seconds += sr.seconds;
    ++sessions;
  }
  const double turns = 10.0 * static_cast<double>(std::max<int64_t>(sessions, 1));
  state.counters["retrieval_positions_per_turn"] = static_cast<double>(r.positions) / turns;
  state.counters["ordinary_positions_per_turn"] = static_cast<double>(o.positions) / turns;
  state.counters["fed_ratio"] =
      o.positions > 0 ? static_cast<double>(r.positions - r.new_blocks) / static_cast<double>(o.positions) : 0.0;
  state.counters["retrieval_ms_per_turn"] = 1e3 * r.seconds / turns;
  state.counters["ordinary_ms_per_turn"] = 1e3 * o.seconds / turns;
  state.counters["time_ratio"] = o.seconds > 0.0 ? r.seconds / o.seconds : 0.0;
}

BENCHMARK(BM_TurnDecode)->Apply(thread_args)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TurnVocab)->Apply(vocab_args)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);
BENCHMARK(BM_RetrievalSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
