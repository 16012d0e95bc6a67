/*
 * Drives the enum and rollout look-aheads against a scripted engine with a fixed ten-token
 * context. The checks cover which option or rollout is committed and what each commit writes into
 * the decode state, session and grammar. They also cover how often the engine snapshot is captured
 * and restored, and that a declined look-ahead leaves every state untouched.
 */
#include "session/lookahead.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "tests/support/scripted_engine.h"
#include "tests/support/scripted_session.h"

namespace tarvex {
namespace {

using test::ids_of;

constexpr std::string_view kSwitchTools =
    "[{\"name\":\"switch\",\"description\":\"switch\",\"parameters\":{\"type\":\"object\",\"properties\":{"
    "\"state\":{\"type\":\"string\",\"enum\":[\"on\",\"LivingRoom\",\"say \\\"hi\\\"\",\"x x x x x x x x x x x "
    "x x x x x x x x x x x x\"]},"
    "\"level\":{\"type\":\"integer\",\"enum\":[10,20]},"
    "\"item_id\":{\"type\":\"string\"}}}}]";

// Builds one decode state over a real turn model whose engine is the scripted one. Tests then
// adjust logits, budgets or the engine's logits_for before calling a look-ahead.
struct LookFixture {
  std::unique_ptr<Model> m;
  test::ScriptedEngine e;
  TurnEngine table;
  DecodeState s;
  int32_t vocab = 0;

  // The grammar is fed `written` one character at a time, and each must be accepted, so a case's
  // prefix must be valid call text. The ten id-20 tokens at position 10 stand as prior context,
  // and the all-zero logits make every token equally likely.
  LookFixture(std::string_view tools, std::string_view history, std::string_view written) {
    m = test::load_turn_model();
    test::prepare_turn_session(*m, tools, history);
    vocab = static_cast<int32_t>(m->config.vocab_rows);
    e.vocab = vocab;
    table = e.table();
    s.model = m.get();
    s.engine = &table;
    s.max_tokens = 100;
    setup_call_grammar(*m, s);
    for (char c : written) EXPECT_TRUE(accept_call_char(s.grammar, static_cast<unsigned char>(c))) << written;
    m->session.n_past = 10;
    e.ids.assign(10, 20);
    s.logits.assign(static_cast<size_t>(vocab), 0.0f);
  }
  std::string committed_text() const {
    std::string t;
    // Joins the committed tokens' pieces, so cases compare text rather than tokenizer-dependent id
    // lists.
    for (int32_t id : s.call_ids) t += token_piece_text(m->tokenizer, id);
    return t;
  }
};

// Nothing moved: what a declined look-ahead must leave.
void expect_unchanged(const LookFixture& f, const std::vector<float>& logits, const CallGrammar& g) {
  EXPECT_TRUE(f.e.feeds.empty());
  EXPECT_EQ(f.m->session.n_past, 10);
  EXPECT_TRUE(f.m->session.history_ids.empty());
  EXPECT_TRUE(f.s.call_ids.empty());
  EXPECT_EQ(f.s.tokens_generated, 0);
  EXPECT_EQ(f.s.logits, logits);
  EXPECT_EQ(f.s.grammar.arguments, g.arguments);
  EXPECT_EQ(f.s.grammar.value_text, g.value_text);
  EXPECT_EQ(f.s.grammar.json.structure, g.json.structure);
  // A capture is expected only when a restore happened, so a look-ahead that declines before any
  // trial takes no snapshot.
  EXPECT_EQ(f.e.captures, f.e.restores > 0 ? 1 : 0);
  EXPECT_EQ(f.e.carry, 0);
}

// Only "kitchen" is mentioned, so it is committed with probability 1.0 for every token. Position
// and counters advance by its token count k.
TEST(EnumLookahead, CommitsTheOneMentionedOption) {
  LookFixture f(test::kWeatherTools, "turn on the kitchen light", "[{\"name\":\"set_light\",\"arguments\":{\"room\":");
  ASSERT_TRUE(enum_lookahead(f.s));
  const std::vector<int32_t> want = ids_of(*f.m, "\"kitchen\"");
  EXPECT_EQ(f.s.call_ids, want);
  EXPECT_EQ(f.s.call_token_probs, std::vector<double>(want.size(), 1.0));
  const int32_t k = static_cast<int32_t>(want.size());
  EXPECT_EQ(f.m->session.n_past, 10 + k);
  EXPECT_EQ(f.m->session.history_ids, want);
  EXPECT_EQ(f.s.tokens_generated, k);
  EXPECT_EQ(f.s.counted_tokens, k);
  EXPECT_EQ(f.s.grammar.json.structure, kExpectMemberEnd);
  // One trial and the commit, both from position 10; the snapshot was taken
  // once and restored before each.
  ASSERT_EQ(f.e.feeds.size(), 2 * want.size());
  EXPECT_EQ(f.e.feeds[0].position, 10);
  EXPECT_EQ(f.e.feeds[want.size()].position, 10);
  EXPECT_EQ(f.e.captures, 1);
  EXPECT_EQ(f.e.restores, 2);
  EXPECT_EQ(f.e.carry, k);  // restored, then the commit's feeds
  EXPECT_EQ(f.s.logits.size(), static_cast<size_t>(f.vocab));
}

TEST(EnumLookahead, NormaliserGivesTheFirstTokenItsShare) {
  LookFixture f(test::kWeatherTools, "kitchen or living room", "[{\"name\":\"set_light\",\"arguments\":{\"room\":");
  ASSERT_TRUE(enum_lookahead(f.s));
  // Flat logits: every token has probability 1/V, so the option with fewer
  // tokens wins and Z = 1 + V^(k_winner - k_other).
  const double kl = static_cast<double>(ids_of(*f.m, "\"living room\"").size());
  const double kk = static_cast<double>(ids_of(*f.m, "\"kitchen\"").size());
  ASSERT_NE(kl, kk);
  const double lnv = std::log(static_cast<double>(f.vocab));
  // Each option scores V^-k under flat logits. The winner's normalised share is 1 / (1 + V^-(|kl -
  // kk|)), and that share goes to the first committed token.
  const double z = 1.0 + std::exp(-std::fabs(kl - kk) * lnv);
  EXPECT_EQ(f.committed_text(), kl < kk ? "\"living room\"" : "\"kitchen\"");
  EXPECT_NEAR(f.s.call_token_probs.at(0), 1.0 / z, 1e-9);
}

// Options come from kSwitchTools. A partially written value commits only its remainder and the
// closing quote, and integers are matched against the history text too.
TEST(EnumLookahead, MentionsAndModes) {
  struct Case {
    std::string history;
    std::string written;
    std::string want;  // committed text, or empty: declined
  } cases[] = {
      {"turn it on", "{\"state\":", "\"on\""},
      {"only this", "{\"state\":", ""},  // a short option needs the whole word
      {"the living room", "{\"state\":", "\"LivingRoom\""},
      {"say \"hi\" to them", "{\"state\":", "\"say \\\"hi\\\"\""},  // escaped
      {"the living room", "{\"state\":\"Liv", "ingRoom\""},         // partial: the rest and the quote
      {"turn it on", "{\"state\":\"o", "n\""},
      {"the living room", "{\"state\":\"o", ""},  // the only option there is not mentioned
      {"level 20 please", "{\"level\":", "20"},
      {"level 20 please", "{\"level\":2", "0"},
      {"hello", "{\"state\":", ""},
  };
  for (const Case& c : cases) {
    std::string written = "[{\"name\":\"switch\",\"arguments\":";
    written += c.written;
    LookFixture f(kSwitchTools, c.history, written);
    // Copies taken before the call, so a declined case can be checked against the exact prior
    // logits and grammar.
    const std::vector<float> logits = f.s.logits;
    const CallGrammar g = f.s.grammar;
    const bool committed = enum_lookahead(f.s);
    EXPECT_EQ(committed, !c.want.empty()) << c.history << " | " << c.written;
    if (committed) {
      EXPECT_EQ(f.committed_text(), c.want) << c.history;
    } else {
      expect_unchanged(f, logits, g);
    }
  }
}

// Both properties required: a call repeating an earlier one has nowhere else to go.
constexpr std::string_view kRepeatTools =
    "[{\"name\":\"set_lights\",\"description\":\"lights\",\"parameters\":{\"type\":\"object\",\"properties\":{"
    "\"room\":{\"type\":\"string\",\"enum\":[\"kitchen\",\"bedroom\"]},"
    "\"state\":{\"type\":\"string\",\"enum\":[\"on\",\"off\"]}},\"required\":[\"room\",\"state\"]}},"
    "{\"name\":\"dial\",\"description\":\"dial\",\"parameters\":{\"type\":\"object\",\"properties\":{"
    "\"level\":{\"type\":\"integer\",\"enum\":[1,10]}},\"required\":[\"level\"]}}]";

// The earlier kitchen/on call makes "on" a repeat, so with only "on" mentioned the first case
// declines. In the dial case, 1 is already used, so only 10 is offered.
TEST(EnumLookahead, OffersNoOptionTheGrammarRefuses) {
  // An option that would repeat an earlier call is not scored; nor is a
  // number that could stand only as the beginning of a longer one.
  const std::string lights = "[{\"name\":\"set_lights\",\"arguments\":{\"room\":\"kitchen\",\"state\":\"on\"}},"
                             "{\"name\":\"set_lights\",\"arguments\":{\"room\":\"kitchen\",\"state\":";
  struct Case {
    std::string history;
    std::string written;
    std::string want;  // committed text, or empty: declined
  } cases[] = {
      {"turn on the kitchen light", lights, ""},
      {"turn on the kitchen light, then off", lights, "\"off\""},
      {"on or off", lights + "\"o", "ff\""},
      {"level 1 or 10",
       "[{\"name\":\"dial\",\"arguments\":{\"level\":1}},{\"name\":\"dial\",\"arguments\":{\"level\":", "10"},
  };
  for (const Case& c : cases) {
    LookFixture f(kRepeatTools, c.history, c.written);
    const std::vector<float> logits = f.s.logits;
    const CallGrammar g = f.s.grammar;
    const bool committed = enum_lookahead(f.s);
    EXPECT_EQ(committed, !c.want.empty()) << c.history;
    if (committed) {
      EXPECT_EQ(f.committed_text(), c.want) << c.history;
    } else {
      expect_unchanged(f, logits, g);
    }
  }
}

// The long option is the 21 space-separated x's, which the 23 x's of history presumably match.
TEST(EnumLookahead, DeclinesAfterTrialsLeaveEveryStateAsItWas) {
  // The only mentioned option needs more than 20 tokens: the snapshot is
  // taken and restored, nothing is fed.
  LookFixture f(kSwitchTools, "xxxxxxxxxxxxxxxxxxxxxxx", "[{\"name\":\"switch\",\"arguments\":{\"state\":");
  const std::vector<float> logits = f.s.logits;
  const CallGrammar g = f.s.grammar;
  EXPECT_FALSE(enum_lookahead(f.s));
  EXPECT_EQ(f.e.captures, 1);
  EXPECT_GE(f.e.restores, 1);
  expect_unchanged(f, logits, g);
}

// The margins as probed: 12 tokens of budget left declines and 13 suffices. 24 positions of
// context left declines even with budget, without feeding anything, and 25 suffices.
TEST(EnumLookahead, BudgetAndContextMargins) {
  LookFixture f(test::kWeatherTools, "the kitchen", "[{\"name\":\"set_light\",\"arguments\":{\"room\":");
  f.s.tokens_generated = f.s.max_tokens - 12;
  EXPECT_FALSE(enum_lookahead(f.s));
  f.s.tokens_generated = f.s.max_tokens - 13;
  f.m->session.n_past = static_cast<int32_t>(f.m->config.context_length) - 24;
  EXPECT_FALSE(enum_lookahead(f.s));
  EXPECT_TRUE(f.e.feeds.empty());
  f.m->session.n_past -= 1;
  EXPECT_TRUE(enum_lookahead(f.s));
}

TEST(RolloutLookahead, CommitsTheBestRollout) {
  LookFixture f(test::kWeatherTools, "weather in Paris", "[{\"name\":\"get_weather\",\"arguments\":{\"city\":");
  const int32_t quote = ids_of(*f.m, "\"").at(0);
  const int32_t brace = ids_of(*f.m, "\"}").at(0);
  const int32_t paris = ids_of(*f.m, "Paris").at(0);
  ASSERT_EQ(token_piece_text(f.m->tokenizer, paris), "Paris");
  // Token 10 has the top logit but is not in the expected commit. The quote and the brace piece
  // are the close candidates whose rollouts are compared.
  f.s.logits = test::peaked(f.vocab, {{quote, 5.0f}, {brace, 4.9f}, {10, 9.0f}});
  const std::vector<float> start = f.s.logits;
  // The scripted engine answers each fed sequence by its last token: after the quote it strongly
  // favours Paris, and after Paris the closing quote.
  f.e.logits_for = [&](const std::vector<int32_t>& ids) {
    if (ids.back() == quote) return test::peaked(f.vocab, {{paris, 20.0f}});
    if (ids.back() == paris) return test::peaked(f.vocab, {{quote, 20.0f}});
    return std::vector<float>(static_cast<size_t>(f.vocab), 0.0f);
  };
  ASSERT_TRUE(rollout_lookahead(f.s));
  EXPECT_EQ(f.s.call_ids, (std::vector<int32_t>{quote, paris, quote}));
  ASSERT_EQ(f.s.call_token_probs.size(), 3u);
  // The first token keeps its probability under the step's own logits, while later ones come from
  // the rollout's peaked logits.
  EXPECT_NEAR(f.s.call_token_probs[0], chosen_probability(start, quote), 1e-12);
  EXPECT_GT(f.s.call_token_probs[1], 0.99);
  EXPECT_EQ(f.m->session.n_past, 13);
  EXPECT_EQ(f.s.tokens_generated, 3);
  EXPECT_EQ(f.s.grammar.json.structure, kExpectMemberEnd);
  EXPECT_EQ(f.e.captures, 1);
  EXPECT_EQ(f.e.restores, 5);  // four rollouts and the commit
  // The commit feeds the winner again from the step's position.
  ASSERT_GE(f.e.feeds.size(), 3u);
  const auto& last = f.e.feeds.back();
  // Commit feeds start at 10, so the third token sits at position 12, and n_past ends at 13.
  EXPECT_EQ(last.position, 12);
  EXPECT_EQ(last.token, quote);
}

TEST(RolloutLookahead, SureFirstTokenDeclinesUnlessGrounded) {
  struct Case {
    std::string written;
    bool committed;
  } cases[] = {
      {"[{\"name\":\"switch\",\"arguments\":{\"state\":\"on\",\"level\":10,\"item_id\":", true},
      {"[{\"name\":\"get_weather\",\"arguments\":{\"city\":", false},
  };
  for (const Case& c : cases) {
    // Joins the two tool arrays by dropping the first array's closing bracket and the second's
    // opening one.
    const std::string tools = std::string(kSwitchTools).substr(0, kSwitchTools.size() - 1) + "," +
                              std::string(test::kWeatherTools).substr(1);
    LookFixture f(tools, "item abc", c.written);
    const int32_t quote = ids_of(*f.m, "\"").at(0);
    // A logit of 30 on the quote makes the first token near certain. Only the item_id case, whose
    // history holds "item abc", commits.
    f.s.logits = test::peaked(f.vocab, {{quote, 30.0f}});
    const std::vector<float> logits = f.s.logits;
    const CallGrammar g = f.s.grammar;
    EXPECT_EQ(rollout_lookahead(f.s), c.committed) << c.written;
    if (!c.committed) expect_unchanged(f, logits, g);
  }
}

TEST(RolloutLookahead, ARolloutThatFindsNoTokenIsNeverCommitted) {
  // Unique objects: after {"k":"a"} no other element is left, so the
  // grammar refuses the ',' that would begin one; the model's favourite
  // rollout, which wants a second {"k":"a"}, closes the array instead and is
  // committed. A rollout whose model offers no token the grammar takes
  // strands, and is never committed.
  constexpr std::string_view kPack =
      "[{\"name\":\"pack\",\"description\":\"pack\",\"parameters\":{\"type\":\"object\",\"properties\":{"
      "\"arr\":{\"type\":\"array\",\"uniqueItems\":true,\"items\":{\"type\":\"object\",\"properties\":{"
      "\"k\":{\"enum\":[\"a\"]}},\"required\":[\"k\"]}}},\"required\":[\"arr\"]}}]";
  LookFixture f(kPack, "pack a", "[{\"name\":\"pack\",\"arguments\":{\"arr\":");
  const Tokenizer& tok = f.m->tokenizer;
  const std::string wanted = "[{\"k\":\"a\"},{\"k\":\"a\"}";
  const int32_t open = ids_of(*f.m, "[{\"").at(0);
  const int32_t empty = ids_of(*f.m, "[]").at(0);
  ASSERT_EQ(token_piece_text(tok, open), "[{\"");
  ASSERT_EQ(token_piece_text(tok, empty), "[]");
  f.s.logits = test::peaked(f.vocab, {{open, 5.0f}, {empty, 3.0f}});
  // Masking the "[]" piece leaves "[{\"" as the only start the step's logits allow.
  f.s.logits[static_cast<size_t>(empty)] = kMaskedLogit;
  // After the first token: the longest piece that goes on along `wanted`.
  f.e.logits_for = [&](const std::vector<int32_t>& ids) {
    std::string text;
    // Skips the ten context tokens so only the rollout's own pieces are matched against `wanted`.
    for (size_t i = 10; i < ids.size(); ++i) text += token_piece_text(tok, ids[i]);
    std::vector<float> l(static_cast<size_t>(f.vocab), 0.0f);
    // A negative result means no piece continues `wanted`, and the row stays flat.
    const int32_t next = test::piece_along(tok, f.vocab, wanted, text);
    if (next >= 0) l[static_cast<size_t>(next)] = 20.0f;
    return l;
  };
  const std::vector<float> start = f.s.logits;
  const CallGrammar g = f.s.grammar;
  ASSERT_TRUE(rollout_lookahead(f.s));
  EXPECT_EQ(f.committed_text(), "[{\"k\":\"a\"}]");
  EXPECT_EQ(f.s.grammar.json.structure, kExpectMemberEnd);

  // A model that masks every token after the first: every rollout strands,
  // and the look-ahead declines.
  LookFixture h(kPack, "pack a", "[{\"name\":\"pack\",\"arguments\":{\"arr\":");
  // Every logit after the first token is masked, so no rollout can find a next token.
  h.e.logits_for = [&](const std::vector<int32_t>&) {
    return std::vector<float>(static_cast<size_t>(h.vocab), kMaskedLogit);
  };
  h.s.logits = start;
  EXPECT_FALSE(rollout_lookahead(h.s));
  // The rollouts did feed the engine, yet the counts and grammar match the start, so their feeds
  // were rolled back.
  EXPECT_FALSE(h.e.feeds.empty());  // the rollouts ran
  EXPECT_TRUE(h.s.call_ids.empty());
  EXPECT_EQ(h.m->session.n_past, 10);
  EXPECT_EQ(h.s.tokens_generated, 0);
  EXPECT_EQ(h.s.grammar.arguments, g.arguments);
  EXPECT_EQ(h.e.carry, 0);
}

TEST(RolloutLookahead, DeclinesWithoutAValueStartOrBudget) {
  // A value already begun ("P") is not a value start, so it declines. The second fixture declines
  // on 28 tokens of budget without feeding anything.
  LookFixture f(test::kWeatherTools, "weather", "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"P");
  EXPECT_FALSE(rollout_lookahead(f.s));
  LookFixture g(test::kWeatherTools, "weather", "[{\"name\":\"get_weather\",\"arguments\":{\"city\":");
  g.s.tokens_generated = g.s.max_tokens - 28;
  EXPECT_FALSE(rollout_lookahead(g.s));
  EXPECT_TRUE(g.e.feeds.empty());
}

}  // namespace
}  // namespace tarvex
