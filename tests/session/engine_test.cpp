// The runtime-backed turn engine and the engine roads of session preparation,
// on generated checkpoints with real forward passes: each slot against the
// runtime operation it stands for, the prefix roads against the forward-call
// log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/attention_hooks.h"
#include "runtime/conversation.h"
#include "runtime/forward.h"
#include "runtime/heads.h"
#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "schema/call_grammar.h"
#include "schema/schema.h"
#include "session/gate.h"
#include "session/lookahead.h"
#include "session/preparation.h"
#include "session/process_state.h"
#include "session/retrieval.h"
#include "session/turn.h"
#include "session/turn_driver.h"
#include "tests/session/engine_model.h"
#include "tests/support/scripted_session.h"

namespace tarvex {
namespace {

using test::EngineModelOptions;
using test::engine_checkpoint;
using test::kEmbeddingHead;
using test::kGateHead;
using test::kVerifierHead;
using test::load_engine_model;

// Records every forward call while it lives.
struct ForwardLog {
  std::vector<ForwardCallRecord> calls;
  ForwardLog() { set_forward_call_log(&calls); }
  ~ForwardLog() { set_forward_call_log(nullptr); }
  ForwardLog(const ForwardLog&) = delete;
  ForwardLog& operator=(const ForwardLog&) = delete;
  int64_t positions() const {
    int64_t n = 0;
    for (const ForwardCallRecord& c : calls) n += c.count;
    return n;
  }
};

const TurnEngine& engine() { return default_turn_engine(); }

std::string tools_json(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += "{\"name\":\"tool_" + std::to_string(i) + "\",\"description\":\"Does thing number " + std::to_string(i) +
           " for the user\",\"parameters\":{\"type\":\"object\",\"properties\":{\"target\":{\"type\":\"string\"}},"
           "\"required\":[\"target\"]}}";
  }
  return out + "]";
}

std::vector<int32_t> text_ids(const Model& m, const std::string& text) {
  return tokenizer_encode(m.tokenizer, text, false);
}

std::vector<int32_t> prefix_ids(const Model& m, const std::string& text) {
  std::vector<int32_t> ids{m.tokenizer.bos_id};
  const std::vector<int32_t> rest = tokenizer_encode(m.tokenizer, text, true);
  ids.insert(ids.end(), rest.begin(), rest.end());
  return ids;
}

std::vector<int32_t> concat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void expect_same_hooks(const std::vector<HookState>& a, const std::vector<HookState>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].accumulators, b[i].accumulators) << "hook " << i;
    EXPECT_EQ(a[i].maxima, b[i].maxima) << "hook " << i;
    EXPECT_EQ(a[i].sums, b[i].sums) << "hook " << i;
  }
}

void expect_same_carry(const CarryState& a, const CarryState& b) {
  EXPECT_EQ(a.conv_tail, b.conv_tail);
  EXPECT_EQ(a.conv_position, b.conv_position);
  EXPECT_EQ(a.last_cos, b.last_cos);
  EXPECT_EQ(a.last_sin, b.last_sin);
  EXPECT_EQ(a.last_rotary_position, b.last_rotary_position);
}

std::vector<int32_t> snapshot_positions(const Model& m) {
  std::vector<int32_t> out;
  for (const HookSnapshot& s : m.hook_snapshots) out.push_back(s.position);
  return out;
}

bool unit_length(const std::vector<float>& v) {
  double sum = 0.0;
  for (const float x : v) sum += double{x} * x;
  return std::fabs(sum - 1.0) < 1e-4;
}

constexpr int32_t kOpeners[2] = {6, 10};

double rms_relative(const std::vector<float>& x, const std::vector<float>& y) {
  double num = 0.0, den = 0.0;
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    num += (double{x[i]} - y[i]) * (double{x[i]} - y[i]);
    den += double{y[i]} * y[i];
  }
  return den > 0.0 ? std::sqrt(num / den) : std::sqrt(num);
}

class EnginePreparation : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_values(); }
  void TearDown() override { reset_process_values(); }
};

TEST_F(EnginePreparation, NewPrefixIsFedFromZeroInChunksAndTheReuseRoadFeedsNothing) {
  const std::vector<uint8_t> bytes = engine_checkpoint({.heads = {kVerifierHead, kGateHead}});
  const std::unique_ptr<Model> m = load_engine_model(bytes);
  ASSERT_NE(m, nullptr);
  const char* context = "{\"locale\":\"en-US\",\"device\":\"phone\"}";
  const std::string tools = tools_json(3);
  ForwardLog log;
  const int32_t P = prepare_session(m.get(), context, tools.c_str(), nullptr);
  ASSERT_GT(P, 64);  // three chunks at least
  int32_t next = 0;
  for (const ForwardCallRecord& c : log.calls) {
    EXPECT_EQ(c.start, next);
    EXPECT_GE(c.count, 1);
    EXPECT_LE(c.count, kPrefillChunk);
    EXPECT_FALSE(c.logits);
    next += c.count;
  }
  EXPECT_EQ(next, P);
  EXPECT_EQ(m->cache_ids, m->session.prefix_ids);
  EXPECT_EQ(m->sink_count, P);
  EXPECT_EQ(m->hook_capture, 1);
  EXPECT_EQ(m->capture_position, P);
  EXPECT_EQ(m->prefix_hooks_valid, 1);
  EXPECT_EQ(m->prefix_hooks_position, P);
  const std::vector<HookState> hooks = capture_hook_states(*m);
  expect_same_hooks(m->prefix_hook_states, hooks);
  const CarryState carry = capture_carry_state(*m);
  EXPECT_EQ(carry.conv_position, P);

  // A turn moves the hooks and the carry on; the reuse road puts both back
  // without a forward call.
  const std::vector<int32_t> turn = text_ids(*m, "\nwhat is the weather like");
  std::vector<float> logits;
  ASSERT_TRUE(engine().prefill(engine().context, *m, turn, P, kAllLogits, logits));
  EXPECT_NE(capture_carry_state(*m).conv_position, P);
  log.calls.clear();
  EXPECT_EQ(prepare_session(m.get(), context, tools.c_str(), nullptr), P);
  EXPECT_TRUE(log.calls.empty());
  expect_same_hooks(capture_hook_states(*m), hooks);
  expect_same_carry(capture_carry_state(*m), carry);
  EXPECT_EQ(m->hook_capture, 1);
  EXPECT_EQ(m->capture_position, P);
  EXPECT_TRUE(m->hook_snapshots.empty());

  // The conversation then goes on as after a fresh preparation.
  const std::unique_ptr<Model> fresh = load_engine_model(bytes);
  ASSERT_EQ(prepare_session(fresh.get(), context, tools.c_str(), nullptr), P);
  const std::vector<int32_t> longer = text_ids(*m, "\nwhat is the weather like in Paris tomorrow morning");
  ASSERT_GT(longer.size(), turn.size());
  std::vector<float> a, b;
  ASSERT_TRUE(engine().prefill(engine().context, *m, longer, P, kAllLogits, a));
  ASSERT_TRUE(engine().prefill(engine().context, *fresh, longer, P, kAllLogits, b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(gate_probabilities_cached(*m), gate_probabilities_cached(*fresh));
}

TEST_F(EnginePreparation, RetrievalEmbedsOnTheFirstInitOnly) {
  const std::unique_ptr<Model> m = load_engine_model(engine_checkpoint({.heads = {kEmbeddingHead}}));
  ASSERT_NE(m, nullptr);
  const std::string tools = tools_json(6);
  ForwardLog log;
  ASSERT_GT(prepare_session(m.get(), "{\"locale\":\"en\"}", tools.c_str(), nullptr), 0);
  ASSERT_EQ(m->session.retrieval_mode, 1);
  const int32_t P = m->session.prefix_token_count;
  EXPECT_GT(log.positions(), P);  // the six tool texts went through side passes
  ASSERT_EQ(m->session.tool_rows.size(), 6u);
  for (const std::vector<float>& row : m->session.tool_rows) {
    EXPECT_EQ(row.size(), embedding_head_dim(*m));
    EXPECT_TRUE(unit_length(row));
  }
  EXPECT_NE(m->session.tool_rows[0], m->session.tool_rows[1]);
  // The side passes left the prefix's conversation as it was.
  EXPECT_EQ(m->cache_ids, m->session.prefix_ids);

  log.calls.clear();
  ASSERT_EQ(prepare_session(m.get(), "{\"locale\":\"en\"}", tools.c_str(), nullptr), P);
  EXPECT_TRUE(log.calls.empty());

  // A new context feeds the new prefix and embeds nothing.
  log.calls.clear();
  const int32_t P2 = prepare_session(m.get(), "{\"locale\":\"fr-FR\"}", tools.c_str(), nullptr);
  ASSERT_GT(P2, 0);
  EXPECT_EQ(log.positions(), P2);
  EXPECT_EQ(log.calls.front().start, 0);
}

TEST_F(EnginePreparation, EmbeddingLengthFollowsTheHeadAndAVerifierAloneNeverRetrieves) {
  struct Case {
    std::vector<int32_t> heads;
    uint64_t dim;  // the embedding head's outputs, else H x D of the verifier
    uint8_t retrieval;
  } cases[] = {
      {{kEmbeddingHead}, 8, 1},
      {{kVerifierHead}, 4 * 64, 0},
      {{kEmbeddingHead, kVerifierHead}, 8, 1},
      {{kGateHead}, 0, 0},
  };
  const std::string tools = tools_json(6);
  for (const Case& c : cases) {
    reset_process_values();
    const std::unique_ptr<Model> m = load_engine_model(engine_checkpoint({.heads = c.heads}));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(embedding_head_dim(*m), c.dim);
    const std::vector<float> v = embed_text(*m, "turn on the kitchen light", m->window_length);
    EXPECT_EQ(v.size(), c.dim);
    if (!v.empty()) {
      EXPECT_TRUE(unit_length(v));
    }
    ForwardLog log;
    const int32_t P = prepare_session(m.get(), nullptr, tools.c_str(), nullptr);
    ASSERT_GT(P, 0);
    EXPECT_EQ(m->session.retrieval_mode, c.retrieval);
    // Without retrieval only the prefix is fed: no side pass embeds a tool.
    if (c.retrieval == 0) {
      EXPECT_EQ(log.positions(), P);
    }
  }
}

// The query embedding replaced by the scores the test sets: with tool i's
// row the i-th unit vector, the tools preferred are the ones chosen.
struct ScriptedChoice {
  std::vector<float> scores;
  EmbeddingFunction function{this, &ScriptedChoice::embed};
  static std::vector<float> embed(void* c, Model&, const std::vector<int32_t>&) {
    return static_cast<ScriptedChoice*>(c)->scores;
  }
  void prefer(const std::vector<int32_t>& tools) {
    std::fill(scores.begin(), scores.end(), 0.0f);
    for (const int32_t t : tools) scores[static_cast<size_t>(t)] = 1.0f;
  }
};

// The runtime engine with the model's words planned: every slot runs the
// runtime (so the forward-call log is real), but a feed's logits are replaced
// so that a turn reasons in `answer` filler tokens and then ends.
struct PlannedTurns {
  int32_t vocab = 0;
  int32_t filler = 0;
  int32_t answer = 0;
  int32_t written = 0;
  TurnEngine table = default_turn_engine();

  PlannedTurns(const Model& m, int32_t filler_id) : vocab(static_cast<int32_t>(m.config.vocab_rows)), filler(filler_id) {
    table.context = this;
    table.feed = [](void* c, Model& model, int32_t token, int32_t position, LogitRequest request,
                    std::vector<float>& logits) {
      PlannedTurns& p = *static_cast<PlannedTurns*>(c);
      const TurnEngine& e = default_turn_engine();
      if (!e.feed(e.context, model, token, position, request, logits)) return false;
      if (token == p.filler) p.written += 1;
      if (!logits.empty()) {
        logits.assign(static_cast<size_t>(p.vocab), 0.0f);
        logits[static_cast<size_t>(p.written < p.answer ? p.filler : 5)] = 20.0f;
      }
      return true;
    };
  }
  int32_t run(Model& m, const char* text, int32_t answer_tokens, int32_t max_tokens) {
    answer = answer_tokens;
    written = 0;
    std::vector<char> out(1 << 14);
    return run_turn(m, text, max_tokens, out.data(), static_cast<int32_t>(out.size()), table);
  }
};

TEST_F(EnginePreparation, RoomIsMadeOnlyWhenAStepFindsTheContextFull) {
  const std::unique_ptr<Model> m =
      load_engine_model(engine_checkpoint({.heads = {kVerifierHead}, .context_length = 1024}));
  ASSERT_NE(m, nullptr);
  const std::string tools = tools_json(5);
  const int32_t P = prepare_session(m.get(), nullptr, tools.c_str(), nullptr);
  ASSERT_GT(P, 250);
  const SessionState& s = m->session;
  PlannedTurns plan(*m, text_ids(*m, "x").front());
  ForwardLog log;
  // Feeds that start right after the prefix re-feed the kept history.
  auto refeeds = [&] {
    int32_t n = 0;
    for (const ForwardCallRecord& c : log.calls) n += c.start == P ? 1 : 0;
    return n;
  };
  auto check_conversation = [&] {
    EXPECT_LE(s.n_past, 1024);
    EXPECT_EQ(m->cache_ids, concat(s.prefix_ids, s.history_ids));
  };

  ASSERT_GT(plan.run(*m, "what is the weather like", 150, 600), 150);
  const std::vector<int32_t> first = s.history_ids;
  log.calls.clear();

  // The budget does not fit beside the history, but the answer does: nothing
  // is dropped and nothing is re-fed.
  const int32_t n_past = s.n_past;
  ASSERT_GT(plan.run(*m, "and tomorrow", 150, 600), 150);
  ASSERT_GT(n_past + 600, 1024);
  EXPECT_EQ(std::vector<int32_t>(s.history_ids.begin(), s.history_ids.begin() + first.size()), first);
  EXPECT_EQ(refeeds(), 0);
  EXPECT_EQ(log.calls.front().start, n_past);
  check_conversation();

  // An answer that fills the context: room is made once, for the rest of the
  // budget, and the turn goes on to its end. The hooks go back to the
  // prefix's state for the re-feed and keep capturing.
  log.calls.clear();
  ASSERT_GT(plan.run(*m, "tell me a long story", 500, 600), 500);
  EXPECT_EQ(refeeds(), 1);
  EXPECT_EQ(s.history_ids.back(), 5);
  check_conversation();
  EXPECT_EQ(m->hook_capture, 1);
  const std::vector<int32_t> ids = m->cache_ids;  // a side pass sets the model's own list aside
  EXPECT_NEAR(verifier_probability_cached(*m), verifier_probability(*m, ids, P), 2e-3);
}

// In retrieval mode the kept ids are the tools block: room re-feeds the turns
// after it, and the hooks, whose running state starts there, keep capturing
// without a snapshot. A turn with the same tools whose answer outgrows the
// context keeps the block and re-feeds the newest turns once; a change of
// tools that cannot keep every earlier turn is installed by a re-prefill,
// since the hooks cannot carry a cut history across a splice.
TEST_F(EnginePreparation, RetrievalRoomKeepsTheBlockAndTheHooks) {
  const std::unique_ptr<Model> m = load_engine_model(
      engine_checkpoint({.heads = {kEmbeddingHead, kVerifierHead, kGateHead}, .context_length = 640}));
  ASSERT_NE(m, nullptr);
  const std::string tools = tools_json(8);
  ASSERT_GT(prepare_session(m.get(), nullptr, tools.c_str(), nullptr), 0);
  ASSERT_EQ(m->session.retrieval_mode, 1);
  const SessionState& s = m->session;
  ScriptedChoice choice{std::vector<float>(8, 0.0f)};
  for (size_t i = 0; i < 8; ++i) {
    m->session.tool_rows[i].assign(8, 0.0f);
    m->session.tool_rows[i][i] = 1.0f;
  }
  choice.prefer({0, 1, 2, 3, 4});
  set_embedding_function(&choice.function);
  PlannedTurns plan(*m, text_ids(*m, "x").front());
  auto expect_hooks_read_the_conversation = [&](int32_t sinks) {
    EXPECT_EQ(m->cache_ids, concat(s.prefix_ids, s.history_ids));
    EXPECT_EQ(m->hook_capture, 1);
    const std::vector<int32_t> ids = m->cache_ids;  // a side pass sets the model's own list aside
    EXPECT_NEAR(verifier_probability_cached(*m), verifier_probability(*m, ids, sinks), 2e-3);
    const std::vector<float> gate = gate_probabilities_cached(*m);
    const std::vector<float> side = gate_probabilities(*m, ids, sinks);
    ASSERT_EQ(gate.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(gate[i], side[i], 2e-3f);
  };
  ASSERT_GT(plan.run(*m, "what is the weather like", 100, 140), 90);
  ASSERT_EQ(s.splice_count, 1);
  const int32_t base = s.prefix_token_count + s.tools_block_tokens;
  ASSERT_EQ(m->sink_count, base);
  {
    ForwardLog log;
    const int32_t turn = static_cast<int32_t>(s.history_ids.size()) - s.tools_block_tokens;
    ASSERT_TRUE(make_context_room(*m, 640 - base - turn / 2));
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.front().start, base);
  }
  expect_hooks_read_the_conversation(base);

  // The same tools, and an answer that does not fit after the history.
  const size_t earlier = s.history_ids.size() - static_cast<size_t>(s.tools_block_tokens);
  {
    ForwardLog log;
    ASSERT_GT(plan.run(*m, "and tomorrow", 280, 400), 270);
    int32_t refeeds = 0;
    for (const ForwardCallRecord& c : log.calls) refeeds += c.start == base ? 1 : 0;
    EXPECT_EQ(refeeds, 1);
  }
  ASSERT_LT(s.history_ids.size() - static_cast<size_t>(s.tools_block_tokens), earlier + 280);
  EXPECT_EQ(s.splice_count, 1);
  EXPECT_EQ(m->sink_count, base);
  expect_hooks_read_the_conversation(base);

  // Other tools, with more earlier turns than the context leaves beside the
  // new block and the text.
  choice.prefer({3, 4, 5, 6, 7});
  ASSERT_GT(plan.run(*m, std::string(400, 'y').c_str(), 20, 30), 0);
  set_embedding_function(nullptr);
  EXPECT_EQ(s.splice_count, 0);
  EXPECT_EQ(m->sink_count, s.prefix_token_count + s.tools_block_tokens);
  expect_hooks_read_the_conversation(s.prefix_token_count + s.tools_block_tokens);
}

TEST_F(EnginePreparation, RetrievalTurnsFeedAtMostTwiceWhatOrdinaryTurnsFeed) {
  const char* texts[] = {"turn on the kitchen light",  "what is the weather in Paris", "and in London",
                         "set an alarm for seven",     "make it half past seven",      "and one for eight",
                         "text Anna that I am late",   "tell her I am sorry",          "and that I love her",
                         "thanks, that is all"};
  // The choice changes at turns 1, 3 and 6 and is kept in between.
  const std::vector<std::vector<int32_t>> choices = {{0, 1, 2, 3, 4}, {3, 4, 5, 6, 7}, {3, 4, 5, 6, 7},
                                                     {0, 2, 4, 6, 7}, {0, 2, 4, 6, 7}, {0, 2, 4, 6, 7},
                                                     {1, 2, 3, 5, 7}, {1, 2, 3, 5, 7}, {1, 2, 3, 5, 7},
                                                     {1, 2, 3, 5, 7}};
  const std::string tools = tools_json(8);
  constexpr int32_t kBudget = 24;
  std::vector<char> out(1 << 14);
  auto fed_by_turns = [&](Model& m, ScriptedChoice* choice) {
    ForwardLog log;
    int64_t new_blocks = 0, from_zero = 0;
    for (size_t t = 0; t < std::size(texts); ++t) {
      SCOPED_TRACE(texts[t]);
      const std::vector<int32_t> before = m.session.chosen_tools;
      if (choice != nullptr) choice->prefer(choices[t]);
      EXPECT_GE(run_turn(m, texts[t], kBudget, out.data(), static_cast<int32_t>(out.size())), 0) << last_error_text;
      EXPECT_EQ(m.hook_capture, 1);
      EXPECT_EQ(m.cache_ids, concat(m.session.prefix_ids, m.session.history_ids));
      if (choice == nullptr) continue;
      EXPECT_EQ(m.session.chosen_tools, choices[t]);
      const int32_t splices[] = {1, 2, 2, 3, 3, 3, 0, 0, 0, 0};  // the fourth change re-prefills
      EXPECT_EQ(m.session.splice_count, splices[t]);
      if (m.session.chosen_tools != before) new_blocks += m.session.tools_block_tokens;
    }
    // A side pass, like the re-prefill's prefix, starts at position 0.
    for (const ForwardCallRecord& c : log.calls) from_zero += c.start == 0 ? 1 : 0;
    if (choice != nullptr) {
      EXPECT_EQ(from_zero, 1);
    }
    return log.positions() - new_blocks;
  };

  const std::unique_ptr<Model> ordinary =
      load_engine_model(engine_checkpoint({.heads = {kVerifierHead, kGateHead}, .context_length = 2048, .seed = 7}));
  ASSERT_NE(ordinary, nullptr);
  ASSERT_GT(prepare_session(ordinary.get(), nullptr, tools.c_str(), nullptr), 0);
  ASSERT_EQ(ordinary->session.retrieval_mode, 0);
  const int64_t ordinary_fed = fed_by_turns(*ordinary, nullptr);

  reset_process_values();
  const std::unique_ptr<Model> m = load_engine_model(
      engine_checkpoint({.heads = {kEmbeddingHead, kVerifierHead, kGateHead}, .context_length = 2048, .seed = 7}));
  ASSERT_NE(m, nullptr);
  ASSERT_GT(prepare_session(m.get(), nullptr, tools.c_str(), nullptr), 0);
  ASSERT_EQ(m->session.retrieval_mode, 1);
  ASSERT_EQ(tool_index.dim, 8u);
  for (size_t i = 0; i < 8; ++i) {
    m->session.tool_rows[i].assign(8, 0.0f);
    m->session.tool_rows[i][i] = 1.0f;
  }
  ScriptedChoice choice{std::vector<float>(8, 0.0f)};
  set_embedding_function(&choice.function);
  const int64_t retrieval_fed = fed_by_turns(*m, &choice);
  set_embedding_function(nullptr);
  EXPECT_LE(retrieval_fed, 2 * ordinary_fed);
}

// Two models from the same bytes: one driven through the engine, one through
// the runtime directly.
class EngineSlots : public ::testing::Test {
 protected:
  void load(EngineModelOptions options) {
    bytes_ = engine_checkpoint(options);
    a_ = load_engine_model(bytes_);
    b_ = load_engine_model(bytes_);
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
  }
  // The prefix as the sinks of a fresh session, by hand.
  void start_by_hand(Model& m, int32_t n_ctx, int32_t sinks, const std::vector<int32_t>& prefix) {
    ASSERT_TRUE(begin_session(m, n_ctx, sinks));
    attach_head_hooks(m);
    std::vector<float> unused;
    ASSERT_TRUE(prefill_tokens(m, prefix, 0, nullptr, 0, unused));
    save_prefix_snapshot(m);
  }
  std::vector<uint8_t> bytes_;
  std::unique_ptr<Model> a_, b_;
};

TEST_F(EngineSlots, RestartPrefillFeedAndRoomMatchTheConversationState) {
  load({.heads = {kVerifierHead, kGateHead}, .context_length = 128});
  Model& a = *a_;
  Model& b = *b_;
  const int32_t N = 128;
  const std::vector<int32_t> prefix = prefix_ids(a, "system: you call tools for the user of this phone");
  const int32_t P = static_cast<int32_t>(prefix.size());
  ASSERT_TRUE(engine().restart_session(engine().context, a, N, P, prefix));
  start_by_hand(b, N, P, prefix);
  EXPECT_EQ(a.cache_ids, b.cache_ids);
  EXPECT_EQ(a.sink_count, P);
  expect_same_hooks(capture_hook_states(a), capture_hook_states(b));
  expect_same_carry(capture_carry_state(a), capture_carry_state(b));
  EXPECT_EQ(a.prefix_hooks_valid, 1);
  EXPECT_EQ(a.prefix_hooks_position, P);
  expect_same_hooks(a.prefix_hook_states, capture_hook_states(b));

  // A prompt with the two opener logits.
  const std::vector<int32_t> turn = text_ids(a, "\nplease switch the kitchen light on");
  const int32_t n = static_cast<int32_t>(turn.size());
  std::vector<float> la, lb;
  ASSERT_TRUE(engine().prefill(engine().context, a, turn, P, LogitRequest{kOpeners, 2}, la));
  ASSERT_TRUE(prefill_tokens(b, turn, P, kOpeners, 2, lb));
  EXPECT_EQ(la, lb);
  ASSERT_FALSE(la.empty());
  for (size_t i = 0; i < la.size(); ++i)
    if (i != 6 && i != 10) {
      EXPECT_EQ(la[i], kMaskedLogit);
    }

  // One token with all logits, against a forward call of its own.
  const int32_t t = text_ids(a, "x").front();
  ASSERT_TRUE(engine().feed(engine().context, a, t, P + n, kAllLogits, la));
  b.cache_ids.push_back(t);
  ASSERT_TRUE(forward(b, P + n, nullptr, -1, nullptr, lb));
  EXPECT_EQ(la, lb);
  expect_same_hooks(capture_hook_states(a), capture_hook_states(b));

  // Nothing is fed at or past the context: the slots fail without a forward call.
  {
    ForwardLog log;
    EXPECT_FALSE(engine().feed(engine().context, a, t, N, kAllLogits, la));
    EXPECT_TRUE(la.empty());
    EXPECT_FALSE(engine().prefill(engine().context, a, std::vector<int32_t>(5, t), N - 3, kAllLogits, la));
    EXPECT_TRUE(la.empty());
    EXPECT_FALSE(engine().feed(engine().context, a, t, -1, kAllLogits, la));
    EXPECT_TRUE(log.calls.empty());
  }
  EXPECT_EQ(a.cache_ids, b.cache_ids);

  // Room for a prompt that overflows keeps the newest history.
  for (Model* m : {&a, &b}) {
    m->session.prefix_token_count = P;
    m->session.tools_block_tokens = 0;
    m->session.history_ids = concat(turn, {t});
    m->session.n_past = P + n + 1;
  }
  const int32_t want = N - P - 4;
  EXPECT_EQ(engine().make_context_room(engine().context, a, want), make_context_room(b, want));
  EXPECT_EQ(a.session.history_ids, b.session.history_ids);
  EXPECT_EQ(a.session.n_past, b.session.n_past);
  EXPECT_LE(a.session.n_past + want, N);
  EXPECT_EQ(a.cache_ids, b.cache_ids);
}

TEST_F(EngineSlots, CarrySnapshotPutsTheLookaheadPositionBack) {
  load({.heads = {kVerifierHead, kGateHead}, .context_length = 128});
  Model& a = *a_;
  Model& b = *b_;
  const std::vector<int32_t> prefix = prefix_ids(a, "system: tools for a phone");
  const int32_t P = static_cast<int32_t>(prefix.size());
  const std::vector<int32_t> turn = text_ids(a, "\nset the living room light to warm white");
  const int32_t p0 = P + static_cast<int32_t>(turn.size());
  for (Model* m : {&a, &b}) {
    ASSERT_TRUE(engine().restart_session(engine().context, *m, 128, P, prefix));
    std::vector<float> unused;
    ASSERT_TRUE(engine().prefill(engine().context, *m, turn, P, kAllLogits, unused));
  }

  // Trials from p0 move the carry, the hooks and the token ids; the restore
  // puts all of it back, however often it runs.
  const CarrySnapshot snap = engine().capture_carry(engine().context, a);
  ASSERT_NE(snap, nullptr);
  const std::vector<int32_t> trial = text_ids(a, "\"kitchen\",\"brightness\":40}");
  for (int round = 0; round < 2; ++round) {
    std::vector<float> l;
    for (size_t j = 0; j < trial.size(); ++j)
      ASSERT_TRUE(engine().feed(engine().context, a, trial[j], p0 + static_cast<int32_t>(j), kAllLogits, l));
    EXPECT_NE(capture_carry_state(a).conv_position, p0);
    engine().restore_carry(engine().context, a, snap);
    engine().restore_carry(engine().context, a, snap);
    expect_same_carry(capture_carry_state(a), capture_carry_state(b));
    expect_same_hooks(capture_hook_states(a), capture_hook_states(b));
    EXPECT_EQ(a.capture_position, b.capture_position);
    EXPECT_EQ(a.hook_capture, b.hook_capture);
    EXPECT_EQ(snapshot_positions(a), snapshot_positions(b));
    EXPECT_EQ(a.cache_ids, b.cache_ids);
  }
  engine().restore_carry(engine().context, a, nullptr);  // an empty snapshot changes nothing

  // The winner fed after the restore gives what a conversation without the
  // trials gives.
  std::vector<float> la, lb;
  const int32_t x = text_ids(a, "\"living room\"").front();
  ASSERT_TRUE(engine().feed(engine().context, a, x, p0, kAllLogits, la));
  ASSERT_TRUE(engine().feed(engine().context, b, x, p0, kAllLogits, lb));
  EXPECT_EQ(la, lb);
  EXPECT_EQ(gate_probabilities_cached(a), gate_probabilities_cached(b));
  EXPECT_EQ(verifier_probability_cached(a), verifier_probability_cached(b));
}

TEST_F(EngineSlots, HeadsAndLastStateMatchTheRuntime) {
  load({.heads = {kVerifierHead, kGateHead}, .context_length = 128});
  Model& a = *a_;
  Model& b = *b_;
  const std::vector<int32_t> prefix = prefix_ids(a, "system: tools for a phone");
  const int32_t P = static_cast<int32_t>(prefix.size());
  const std::vector<int32_t> turn = text_ids(a, "\nwhat will the weather be in Lyon");
  const int32_t end = P + static_cast<int32_t>(turn.size());
  std::vector<float> la, lb;
  ASSERT_TRUE(engine().restart_session(engine().context, a, 128, P, prefix));
  ASSERT_TRUE(engine().prefill(engine().context, a, turn, P, LogitRequest{kOpeners, 2}, la));
  ASSERT_TRUE(engine().restart_session(engine().context, b, 128, P, prefix));
  ASSERT_TRUE(engine().prefill(engine().context, b, turn, P, kAllLogits, lb));

  // The full logits of the last state are those a full-vocabulary feed gives.
  EXPECT_EQ(engine().logits_from_last_state(engine().context, a), lb);

  // The cached gate is the softmax of the gate head over the session hook.
  const std::vector<float> cached = engine().gate_probabilities_cached(engine().context, a);
  ASSERT_EQ(cached.size(), 3u);
  EXPECT_EQ(cached, head_softmax(run_head(a, *a.gate_hook, a.gate_head)));
  EXPECT_NEAR(cached[0] + cached[1] + cached[2], 1.0f, 1e-5f);

  // The side pass over the same conversation pools the same rows (its chunks
  // differ, so up to rounding) and leaves the conversation as it was.
  const std::vector<int32_t> ids = concat(prefix, turn);
  const CarryState carry = capture_carry_state(a);
  const std::vector<HookState> hooks = capture_hook_states(a);
  const std::vector<float> side = engine().gate_probabilities(engine().context, a, ids, P);
  ASSERT_EQ(side.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(side[i], cached[i], 2e-3f) << i;
  EXPECT_TRUE(engine().gate_probabilities(engine().context, a, {}, 0).empty());

  // The verifier: the session hook while it has pooled, else a side pass.
  const double hooked = engine().verifier_probability(engine().context, a, ids, P);
  const std::vector<float> y = run_head(a, *a.verifier_hook, a.verifier_head);
  ASSERT_EQ(y.size(), 1u);
  EXPECT_DOUBLE_EQ(hooked, 1.0 / (1.0 + std::exp(-static_cast<double>(y[0]))));
  expect_same_carry(capture_carry_state(a), carry);
  expect_same_hooks(capture_hook_states(a), hooks);
  EXPECT_EQ(a.cache_ids, ids);

  restore_hook_snapshot(a, -7);  // no snapshot there: capture goes off
  ASSERT_EQ(a.hook_capture, 0);
  EXPECT_TRUE(engine().gate_probabilities_cached(engine().context, a).empty());
  const double side_v = engine().verifier_probability(engine().context, a, ids, P);
  EXPECT_DOUBLE_EQ(side_v, verifier_probability(a, ids, P));
  EXPECT_GT(side_v, 0.0);
  EXPECT_LT(side_v, 1.0);
  EXPECT_NEAR(side_v, hooked, 2e-3);

  // After the side passes the next feed is the one of a model that ran none.
  const int32_t t = text_ids(a, "?").front();
  ASSERT_TRUE(engine().feed(engine().context, a, t, end, kAllLogits, la));
  ASSERT_TRUE(engine().feed(engine().context, b, t, end, kAllLogits, lb));
  EXPECT_EQ(la, lb);

  a.last_hidden.clear();
  EXPECT_TRUE(engine().logits_from_last_state(engine().context, a).empty());
}

TEST_F(EngineSlots, SpliceMatchesTheConversationState) {
  load({.heads = {kVerifierHead, kGateHead}, .context_length = 256});
  Model& a = *a_;
  Model& b = *b_;
  const std::vector<int32_t> head = prefix_ids(a, "system: tools for a phone");
  const std::vector<int32_t> old_block = text_ids(a, "\n<tools>[{\"name\":\"get_weather\"}]</tools>");
  const std::vector<int32_t> new_block = text_ids(a, "\n<tools>[{\"name\":\"set_alarm\"}]</tools>");
  const std::vector<int32_t> tail = text_ids(a, "\nwake me at seven tomorrow");
  const int32_t P = static_cast<int32_t>(head.size());
  const int32_t sinks = P + static_cast<int32_t>(old_block.size());
  for (Model* m : {&a, &b}) {
    ASSERT_TRUE(engine().restart_session(engine().context, *m, 256, sinks, head));
    std::vector<float> unused;
    ASSERT_TRUE(engine().prefill(engine().context, *m, concat(old_block, tail), P, kNoLogits, unused));
  }

  // A head that is not the cached prefix is refused with nothing changed.
  std::vector<int32_t> wrong = head;
  wrong.back() = wrong.back() == 20 ? 21 : 20;
  const std::vector<int32_t> before = a.cache_ids;
  EXPECT_EQ(engine().splice(engine().context, a, wrong, new_block, tail), 0);
  EXPECT_EQ(a.cache_ids, before);

  EXPECT_EQ(engine().splice(engine().context, a, head, new_block, tail), 1);
  EXPECT_EQ(splice_kv_cache(b, head, new_block, tail), 1);
  EXPECT_EQ(a.cache_ids, concat(concat(head, new_block), tail));
  EXPECT_EQ(a.cache_ids, b.cache_ids);
  EXPECT_EQ(a.sink_count, b.sink_count);
  std::vector<float> la, lb;
  const int32_t end = static_cast<int32_t>(a.cache_ids.size());
  ASSERT_TRUE(engine().feed(engine().context, a, 5, end, kAllLogits, la));
  ASSERT_TRUE(engine().feed(engine().context, b, 5, end, kAllLogits, lb));
  EXPECT_EQ(la, lb);
}

// A splice carries the hooks: their base is what a re-prefill pools over the
// prefix and the new block, their running state the earlier turns' as it
// was. Those turns' rows were computed under the old block, as the splice
// keeps their keys and values, so the gate and the verifier read the spliced
// conversation as the splice continues it: within the bound a splice holds
// on the logits against a re-prefill (RMS relative error 0.05), where a
// re-prefill, like a side pass over the same ids, is exact.
TEST_F(EngineSlots, SpliceCarriesTheHooksWithinTheSplicesTolerance) {
  for (const uint64_t seed : {1, 4, 7, 8}) {
    SCOPED_TRACE(seed);
    load({.heads = {kVerifierHead, kGateHead}, .context_length = 512, .seed = seed});
    Model& a = *a_;
    Model& b = *b_;
    const std::vector<int32_t> prefix = prefix_ids(a, "system: tools for a phone");
    const int32_t P = static_cast<int32_t>(prefix.size());
    const std::vector<int32_t> old_block = text_ids(a, "\n<tools>[{\"name\":\"get_weather\",\"description\":\"a city\"}]</tools>");
    const std::vector<int32_t> new_block =
        text_ids(a, "\n<tools>[{\"name\":\"set_alarm\",\"description\":\"an hour\"},{\"name\":\"x\"}]</tools>");
    const std::vector<int32_t> turns = text_ids(a, "\nwhat is the weather in Paris today?\nit is sunny and warm");
    const std::vector<int32_t> next = text_ids(a, "\nwake me at seven tomorrow please");
    const int32_t s = P + static_cast<int32_t>(new_block.size());
    std::vector<float> unused;
    for (Model* m : {&a, &b}) {
      ASSERT_TRUE(engine().restart_session(engine().context, *m, 512, P + static_cast<int32_t>(old_block.size()), prefix));
      ASSERT_TRUE(engine().prefill(engine().context, *m, concat(old_block, turns), P, kNoLogits, unused));
    }
    std::vector<HookState> carried;
    capture_hook_segment(a, a.capture_position, carried);
    ASSERT_EQ(engine().splice(engine().context, a, prefix, new_block, turns), 1);
    EXPECT_EQ(a.hook_capture, 1);
    EXPECT_EQ(a.capture_position, static_cast<int32_t>(a.cache_ids.size()));
    // The re-prefill, up to the new block's end.
    ASSERT_TRUE(engine().restart_session(engine().context, b, 512, s, prefix));
    ASSERT_TRUE(engine().prefill(engine().context, b, new_block, P, kNoLogits, unused));
    for (size_t k = 0; k < 2; ++k) {
      const AttentionHook& ha = *a.hook_list.hooks[k];
      EXPECT_EQ(ha.segment_start, s);
      EXPECT_EQ(ha.accumulators, carried[k].accumulators);
      EXPECT_EQ(ha.sums, carried[k].sums);
      ASSERT_EQ(ha.base.sums.size(), b.hook_list.hooks[k]->base.sums.size());
      EXPECT_LT(rms_relative(ha.base.accumulators, b.hook_list.hooks[k]->base.accumulators), 1e-6);
      EXPECT_LT(rms_relative(ha.base.sums, b.hook_list.hooks[k]->base.sums), 1e-6);
    }
    ASSERT_TRUE(engine().prefill(engine().context, b, turns, s, kNoLogits, unused));

    std::vector<float> la, lb;
    const int32_t at = s + static_cast<int32_t>(turns.size());
    ASSERT_TRUE(engine().prefill(engine().context, a, next, at, kAllLogits, la));
    ASSERT_TRUE(engine().prefill(engine().context, b, next, at, kAllLogits, lb));
    EXPECT_LT(rms_relative(la, lb), 0.05);
    const std::vector<float> ga = gate_probabilities_cached(a), gb = gate_probabilities_cached(b);
    ASSERT_EQ(ga.size(), 3u);
    ASSERT_EQ(gb.size(), 3u);
    EXPECT_LT(rms_relative(ga, gb), 0.05);
    const double va = verifier_probability_cached(a), vb = verifier_probability_cached(b);
    ASSERT_GT(vb, 0.0);
    EXPECT_LT(std::fabs(va - vb) / vb, 0.05);
    // The re-prefill's values are those of a side pass over the same ids.
    const std::vector<int32_t> ids = concat(concat(concat(prefix, new_block), turns), next);
    const std::vector<float> side = gate_probabilities(b, ids, s);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(gb[i], side[i], 2e-3f);
    EXPECT_NEAR(vb, verifier_probability(b, ids, s), 2e-3);
  }
}

// The engine takes a splice only when the hooks can follow it: otherwise the
// turn re-prefills rather than leave the gate and the verifier to side
// passes. The runtime's splice itself still takes it, with capture off.
TEST_F(EngineSlots, SpliceIsRefusedWhenTheHooksCannotFollow) {
  load({.heads = {kVerifierHead, kGateHead}, .context_length = 256});
  const std::vector<int32_t> prefix = prefix_ids(*a_, "system: tools for a phone");
  const int32_t P = static_cast<int32_t>(prefix.size());
  const std::vector<int32_t> block = text_ids(*a_, "\n<tools>[{\"name\":\"get_weather\"}]</tools>");
  const std::vector<int32_t> new_block = text_ids(*a_, "\n<tools>[{\"name\":\"set_alarm\"}]</tools>");
  const std::vector<int32_t> turns = text_ids(*a_, "\nwake me at seven tomorrow");
  struct Case {
    const char* label;
    void (*spoil)(Model&);
    size_t tail_cut;  // ids of the earlier turns dropped from the kept tail
    bool engine_takes;
  } cases[] = {
      {"the whole turns", [](Model&) {}, 0, true},
      {"none of the turns", [](Model&) {}, 100, true},
      {"part of the turns", [](Model&) {}, 3, false},
      {"capture off", [](Model& m) { m.hook_capture = 0; }, 0, false},
      {"no state after the prefix", [](Model& m) { m.prefix_hooks_valid = 0; }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (Model* m : {a_.get(), b_.get()}) {
      ASSERT_TRUE(engine().restart_session(engine().context, *m, 256, P + static_cast<int32_t>(block.size()), prefix));
      std::vector<float> unused;
      ASSERT_TRUE(engine().prefill(engine().context, *m, concat(block, turns), P, kNoLogits, unused));
      c.spoil(*m);
    }
    const std::vector<int32_t> tail(turns.begin() + static_cast<std::ptrdiff_t>(std::min(c.tail_cut, turns.size())),
                                    turns.end());
    EXPECT_EQ(engine().splice(engine().context, *a_, prefix, new_block, tail), c.engine_takes ? 1 : 0);
    // Turns that are not kept leave nothing in the hooks.
    if (tail.empty()) {
      for (const AttentionHook* h : a_->hook_list.hooks) EXPECT_EQ(h->sums, std::vector<float>(h->sums.size(), 0.0f));
    }
    EXPECT_EQ(a_->hook_capture, c.engine_takes ? 1 : b_->hook_capture);
    EXPECT_EQ(splice_kv_cache(*b_, prefix, new_block, tail), 1);
    EXPECT_EQ(b_->hook_capture, c.engine_takes ? 1 : 0);
  }
}

// A look-ahead's trials run on the session's own cache; after its commit the
// engine must be where feeding the committed tokens alone would have put it.
TEST_F(EngineSlots, LookaheadCommitsAsIfOnlyTheWinnerHadBeenFed) {
  struct Case {
    const char* history;
    const char* written;
    bool enumerated;
  } cases[] = {
      {"turn on the kitchen light, then the living room", "[{\"name\":\"set_light\",\"arguments\":{\"room\":", true},
      {"set the volume to 30", "[{\"name\":\"set_volume\",\"arguments\":{\"level\":", false},
  };
  const std::string tools = std::string(test::kWeatherTools.substr(0, test::kWeatherTools.size() - 1)) +
                            ",{\"name\":\"set_volume\",\"description\":\"volume\",\"parameters\":{\"type\":"
                            "\"object\",\"properties\":{\"level\":{\"type\":\"integer\",\"minimum\":0,"
                            "\"maximum\":100}},\"required\":[\"level\"]}}]";
  load({.heads = {kVerifierHead, kGateHead}, .context_length = 256});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const std::vector<int32_t> prefix = prefix_ids(*a_, "system: tools for a phone");
    const int32_t P = static_cast<int32_t>(prefix.size());
    const std::vector<int32_t> turn = text_ids(*a_, std::string("\n") + c.history + "\n<|call|>" + c.written);
    const int32_t p0 = P + static_cast<int32_t>(turn.size());
    std::vector<float> logits;
    for (Model* m : {a_.get(), b_.get()}) {
      test::prepare_turn_session(*m, tools, c.history);
      ASSERT_TRUE(engine().restart_session(engine().context, *m, 256, P, prefix));
      ASSERT_TRUE(engine().prefill(engine().context, *m, turn, P, kAllLogits, logits));
      m->session.prefix_token_count = P;
      m->session.prefix_ids = prefix;
      m->session.history_ids = turn;
      m->session.n_past = p0;
    }
    DecodeState s;
    s.model = a_.get();
    s.engine = &engine();
    s.max_tokens = 100;
    s.logits = logits;
    setup_call_grammar(*a_, s);
    for (const char ch : std::string(c.written)) ASSERT_TRUE(accept_call_char(s.grammar, static_cast<unsigned char>(ch)));
    const bool committed = c.enumerated ? enum_lookahead(s) : rollout_lookahead(s);
    ASSERT_TRUE(committed);
    ASSERT_FALSE(s.call_ids.empty());
    EXPECT_FALSE(s.engine_failed);
    EXPECT_EQ(a_->session.n_past, p0 + static_cast<int32_t>(s.call_ids.size()));

    std::vector<float> direct;
    for (size_t j = 0; j < s.call_ids.size(); ++j)
      ASSERT_TRUE(engine().feed(engine().context, *b_, s.call_ids[j], p0 + static_cast<int32_t>(j), kAllLogits, direct));
    EXPECT_EQ(s.logits, direct);
    EXPECT_EQ(a_->cache_ids, b_->cache_ids);
    expect_same_carry(capture_carry_state(*a_), capture_carry_state(*b_));
    expect_same_hooks(capture_hook_states(*a_), capture_hook_states(*b_));
    EXPECT_EQ(a_->capture_position, b_->capture_position);
  }
}

}  // namespace
}  // namespace tarvex
