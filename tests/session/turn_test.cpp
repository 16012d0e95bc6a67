#include "session/turn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
// The standard regex templates trip a false maybe-uninitialized warning in
// optimised sanitizer builds; the tests only build trigger patterns with them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <string>
#include <vector>

#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "schema/schema.h"
#include "session/c_api.h"
#include "session/chat_format.h"
#include "session/process_state.h"
#include "session/retrieval.h"
#include "session/turn_driver.h"
#include "tests/support/scripted_engine.h"
#include "tests/support/scripted_session.h"

namespace tarvex {
namespace {

using test::ids_of;

constexpr size_t kTools = 8;

std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
  std::vector<int32_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

bool has(const std::string& json, std::string_view part) { return json.find(part) != std::string::npos; }

// Parts joined (GCC's -O3 restrict warning misfires on "literal" + string temporaries).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

// The tool texts of retrieval mode: t0 .. t7, each with one string "q".
std::string tool_text(size_t i) {
  const std::string n = std::to_string(i);
  return join({"{\"description\":\"tool ", n, "\",\"name\":\"t", n,
               "\",\"parameters\":{\"properties\":{\"q\":{\"type\":\"string\"}},\"required\":[\"q\"],\"type\":\"object\"}}"});
}

// Answers every embedding with the scores the test sets: tool i's row is the
// i-th unit vector, so the query vector is the list of scores.
struct ScoredQuery {
  int calls = 0;
  std::vector<float> scores = std::vector<float>(kTools, 0.0f);
  EmbeddingFunction function{this, &ScoredQuery::embed};
  static std::vector<float> embed(void* c, Model&, const std::vector<int32_t>&) {
    auto* self = static_cast<ScoredQuery*>(c);
    self->calls += 1;
    return self->scores;
  }
  void prefer(std::vector<int32_t> tools) {
    std::fill(scores.begin(), scores.end(), 0.0f);
    for (int32_t t : tools) scores[static_cast<size_t>(t)] = 1.0f;
  }
};

struct TurnBuild {
  std::unique_ptr<Model> m;
  test::ScriptedEngine e;
  ScoredQuery query;
  std::vector<char> out = std::vector<char>(8192, '\0');
  std::vector<int32_t> prompt;  // the ids the last turn prefilled
  int32_t prompt_start = -1;
  std::vector<int32_t> fed;  // the tokens the last turn fed one by one

  explicit TurnBuild(uint32_t context_length = 2048, std::string_view tools = test::kWeatherTools) {
    m = test::load_turn_model({false, false, context_length});
    test::prepare_turn_session(*m, tools, "");
    e.vocab = static_cast<int32_t>(m->config.vocab_rows);
    // Every answer ends right after the forced opening of the reasoning.
    e.logits_for = [v = e.vocab](const std::vector<int32_t>&) { return test::peaked(v, {{5, 20.0f}}); };
    tool_result_pending = 0;
    last_error_text.clear();
  }
  ~TurnBuild() {
    set_embedding_function(nullptr);
    tool_index = ToolIndex{};
  }

  // A retrieval session after its static prefix: a system turn, eight tools.
  void retrieval() {
    SessionState& s = m->session;
    std::string all = "[";
    for (size_t i = 0; i < kTools; ++i) {
      s.tool_texts.push_back(tool_text(i));
      std::vector<float> row(kTools, 0.0f);
      row[i] = 1.0f;
      s.tool_rows.push_back(row);
      if (i > 0) all += ",";
      all += tool_text(i);
    }
    all += "]";
    s.tools_json = all;
    compile_tool_schemas(s.tool_schemas, all);
    s.retrieval_mode = 1;
    s.prefix_ids = encode_static_prefix(m->tokenizer, static_prefix_parts("date: 2024-05-01 Wed 10:30", "", true));
    s.prefix_token_count = static_cast<int32_t>(s.prefix_ids.size());
    s.n_past = s.prefix_token_count;
    e.ids = s.prefix_ids;
    tool_index.dim = kTools;
    set_embedding_function(&query.function);
  }

  // An ordinary session after its static prefix: a system turn, the tools,
  // and the user turn it leaves open.
  void ordinary() {
    SessionState& s = m->session;
    s.prefix_ids = encode_static_prefix(m->tokenizer, static_prefix_parts("date: 2024-05-01 Wed 10:30", s.tools_json, false));
    s.prefix_token_count = static_cast<int32_t>(s.prefix_ids.size());
    s.n_past = s.prefix_token_count;
    e.ids = s.prefix_ids;
  }
  // The model writes `word` until its budget runs out, or ends its turn at once.
  void answer_endlessly(bool endless) {
    const int32_t x = ids_of(*m, "x").at(0);
    e.logits_for = [v = e.vocab, x, endless](const std::vector<int32_t>&) {
      return test::peaked(v, {{endless ? x : 5, 20.0f}});
    };
  }

  std::string marker(int32_t id) const { return token_piece_text(m->tokenizer, id); }
  // The chat texts spelled out, encoded as one text.
  std::vector<int32_t> text_ids(const std::string& text) const { return ids_of(*m, text); }
  std::string assistant() const { return join({"\n", marker(4), "assistant\n"}); }
  std::vector<int32_t> first_user(const std::string& t) const {
    return text_ids(join({"\n", t, marker(5), assistant()}));
  }
  std::vector<int32_t> later_user(const std::string& t) const {
    return text_ids(join({"\n", marker(4), "user\n", t, marker(5), assistant()}));
  }
  std::vector<int32_t> tool_turn(const std::string& r) const {
    return text_ids(join({"\n", marker(4), "tool\n", marker(12), r, marker(13), marker(5), assistant()}));
  }
  std::vector<int32_t> block(std::vector<int32_t> tools) const {
    std::string text = join({marker(4), "user\n", marker(8), "["});
    for (size_t i = 0; i < tools.size(); ++i) {
      if (i > 0) text += ",";
      text += tool_text(static_cast<size_t>(tools[i]));
    }
    text += "]";
    text += marker(9);
    return tokenizer_encode(m->tokenizer, text, m->session.prefix_token_count < 2);
  }

  int32_t run(const std::string& text, int32_t max_tokens = 16) {
    const size_t before = e.prefills.size();
    const size_t fed_before = e.feeds.size();
    const TurnEngine table = e.table();
    const int32_t r = run_turn(*m, text.c_str(), max_tokens, out.data(), static_cast<int32_t>(out.size()), table);
    prompt.clear();
    prompt_start = -1;
    if (e.prefills.size() > before) {
      prompt_start = e.prefills[before].position;
      prompt = e.prefilled[before];
    }
    fed.clear();
    for (size_t i = fed_before; i < e.feeds.size(); ++i) fed.push_back(e.feeds[i].token);
    return r;
  }
  std::string json() const { return std::string(out.data()); }
  // No feed or prefill ever reached the context length.
  void expect_feeds_inside_context() const {
    const int64_t n = m->config.context_length;
    for (const auto& p : e.prefills) EXPECT_LE(static_cast<int64_t>(p.position) + p.token, n);
    for (const auto& f : e.feeds) EXPECT_LT(f.position, n);
  }
  std::vector<std::string> schema_names() const {
    std::vector<std::string> names;
    for (const ToolSchema& t : m->session.tool_schemas) names.push_back(t.name);
    return names;
  }
};

TEST(TurnBuilding, HistoryKeepsItsNewestBytesPastTheLimit) {
  struct Case {
    size_t history, input, erased;
  } cases[] = {{16000, 500, 4213}, {15883, 500, 0}, {10, 3, 0}};
  for (const Case& c : cases) {
    TurnBuild f;
    std::string history(c.history, 'h');
    for (size_t i = 0; i < history.size(); i += 97) history[i] = static_cast<char>('a' + i % 26);
    const std::string input(c.input, 'u');
    f.m->session.history_text = history;
    f.run(input);
    const std::string joined = join({history, "\n", input});
    EXPECT_EQ(f.m->session.history_text, joined.substr(c.erased)) << c.history;
    EXPECT_EQ(f.m->session.last_user_text, input);
  }
}

TEST(TurnBuilding, AFailedTurnLeavesNoTraceInWhatGroundsTheNext) {
  // A turn whose prompt finds no room never joined the conversation: its
  // numbers do not ground the next turn's call. A turn's own words do, in
  // the grammar's view of the history as in the grounding and its notes.
  const std::string tools =
      "[{\"name\":\"set_timer\",\"description\":\"timer\",\"parameters\":{\"type\":\"object\",\"properties\":"
      "{\"minutes\":{\"type\":\"integer\"}},\"required\":[\"minutes\"]}}]";
  const std::string call = "[{\"name\":\"set_timer\",\"arguments\":{\"minutes\":88}}]";
  struct Case {
    const char* failed;  // a turn before that finds no room, if any
    const char* text;
    const char* ungrounded;
  } cases[] = {
      {nullptr, "set a timer", "[\"set_timer.minutes\"]"},
      {"22 minutes, 88 minutes, 2 minutes", "set a timer", "[\"set_timer.minutes\"]"},
      {nullptr, "set a timer for 88 minutes", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TurnBuild f(2048, tools);
    const SessionState& s = f.m->session;
    const Tokenizer& tok = f.m->tokenizer;
    // The reasoning closes at once; the list writes the call.
    f.e.logits_for = [&, v = f.e.vocab](const std::vector<int32_t>& ids) {
      const auto open = std::find(ids.rbegin(), ids.rend(), 10);
      if (open == ids.rend() || open > std::find(ids.rbegin(), ids.rend(), 4)) return test::peaked(v, {{7, 20.0f}});
      std::string written;
      for (auto it = open.base(); it != ids.end(); ++it) written += token_piece_text(tok, *it);
      const int32_t next = written == call ? 11 : test::piece_along(tok, v, call, written);
      return test::peaked(v, {{next, 20.0f}});
    };
    if (c.failed != nullptr) {
      const std::string history = s.history_text;
      const std::string last = s.last_user_text;
      f.e.refuse_room = true;
      EXPECT_EQ(f.run(c.failed, 60), -1);
      EXPECT_EQ(last_error_text, "the earlier turns could not be fed again to make room for the turn");
      EXPECT_EQ(s.history_text, history);
      EXPECT_EQ(s.last_user_text, last);
      f.e.refuse_room = false;
    }
    ASSERT_GT(f.run(c.text, 60), 0) << last_error_text;
    EXPECT_EQ(s.last_user_text, c.text);
    EXPECT_TRUE(s.history_text.ends_with(join({"\n", c.text})));
    EXPECT_TRUE(has(f.json(), "{\"name\":\"set_timer\",\"arguments\":{\"minutes\":88}}")) << f.json();
    EXPECT_TRUE(has(f.json(), join({"\"validation\":{\"ungrounded\":", c.ungrounded}))) << f.json();
  }
}

TEST(TurnBuilding, ATurnThatFailsBeforeItsPromptIsFedLeavesTheTextsOnEveryRoad) {
  enum Failure { no_room, room_refused, prefill_refused, restart_failed };
  struct Case {
    const char* label;
    bool retrieval;
    bool tool_result;
    uint32_t context;
    Failure failure;
  } cases[] = {
      {"no room beside the prefix", false, false, 256, no_room},
      {"the room refused", false, false, 2048, room_refused},
      {"the prompt not fed", false, false, 2048, prefill_refused},
      {"a tool result, the room refused", false, true, 2048, room_refused},
      {"retrieval, no room beside the block", true, false, 160, no_room},
      {"retrieval, the room refused", true, false, 2048, room_refused},
      {"retrieval, the prompt not fed", true, false, 2048, prefill_refused},
      {"retrieval, no session for the tools", true, false, 2048, restart_failed},
      {"retrieval, a tool result, the room refused", true, true, 2048, room_refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TurnBuild f(c.context);
    SessionState& s = f.m->session;
    if (c.retrieval) f.retrieval();
    f.query.prefer({0, 1, 2, 3, 4});
    // An opening turn where one fits; the block alone fills the small context.
    if (c.retrieval && c.failure == no_room) s.history_text = "\nhello";
    else ASSERT_GT(f.run("hello", 8), 0) << last_error_text;
    if (c.failure == no_room && !c.retrieval) s.prefix_token_count = static_cast<int32_t>(c.context) - 4;
    if (c.retrieval && c.failure != restart_failed) f.query.prefer({3, 4, 5, 6, 7});
    f.e.refuse_room = c.failure == room_refused;
    f.e.refuse_prefill = c.failure == prefill_refused;
    f.e.refuse_splice = f.e.fail_restart = c.failure == restart_failed;
    if (c.failure == restart_failed) f.query.prefer({2, 3, 4, 5, 6});
    tool_result_pending = c.tool_result ? 1 : 0;
    const std::string history = s.history_text;
    const std::string last = s.last_user_text;
    const std::string text = c.tool_result ? "{\"minutes\": 22}" : "22 minutes, 88 minutes, 2 minutes";
    EXPECT_EQ(f.run(text, 8), -1);
    EXPECT_FALSE(last_error_text.empty());
    EXPECT_EQ(s.history_text, history);
    EXPECT_EQ(s.last_user_text, last);
  }
}

TEST(TurnBuilding, UserTurnsContinueThePrefixThenOpenTheirOwn) {
  TurnBuild f;
  ASSERT_GT(f.run("hello"), 0);
  EXPECT_EQ(f.prompt, f.first_user("hello"));
  EXPECT_EQ(f.prompt_start, 0);
  EXPECT_EQ(f.m->session.first_user_turn_pending, 0);
  const int32_t n_past = f.m->session.n_past;
  ASSERT_GT(f.run("again"), 0);
  EXPECT_EQ(f.prompt, f.later_user("again"));
  EXPECT_EQ(f.prompt_start, n_past);
}

TEST(TurnBuilding, ToolResultsAreCompactedAndAnObjectBecomesAnArray) {
  struct Case {
    const char* input;
    const char* result;
  } cases[] = {
      {" { \"a\" : 1 ,\n \"s\" : \"x y\" } ", "[{\"a\":1,\"s\":\"x y\"}]"},
      {" [ 1 , 2 ] ", "[1,2]"},
      {" \t\n ", ""},  // the two markers with nothing between
  };
  for (const Case& c : cases) {
    TurnBuild f;
    tool_result_pending = 1;
    f.run(c.input);
    EXPECT_EQ(f.prompt, f.tool_turn(c.result)) << c.input;
    // A tool result leaves the prefix's user turn open for the user.
    EXPECT_EQ(f.m->session.first_user_turn_pending, 1);
  }
}

TEST(TurnBuilding, RetrievalSplicesTheFirstBlockAndReusesIt) {
  TurnBuild f;
  f.retrieval();
  const SessionState& s = f.m->session;
  f.query.prefer({0, 2, 4, 6, 7});
  ASSERT_GT(f.run("hello"), 0);
  const std::vector<int32_t> block = f.block({0, 2, 4, 6, 7});
  EXPECT_EQ(f.e.splices, 1);
  EXPECT_EQ(f.e.restarts, 0);
  EXPECT_EQ(f.e.splice_head, s.prefix_ids);
  EXPECT_EQ(f.e.splice_middle, block);
  EXPECT_TRUE(f.e.splice_tail.empty());
  EXPECT_EQ(f.prompt, f.first_user("hello"));
  EXPECT_EQ(f.prompt_start, s.prefix_token_count + static_cast<int32_t>(block.size()));
  EXPECT_EQ(s.chosen_tools, (std::vector<int32_t>{0, 2, 4, 6, 7}));
  EXPECT_EQ(s.tools_block_tokens, static_cast<int32_t>(block.size()));
  EXPECT_EQ(s.splice_count, 1);
  EXPECT_EQ(f.schema_names(), (std::vector<std::string>{"t0", "t2", "t4", "t6", "t7"}));
  EXPECT_EQ(std::vector<int32_t>(s.history_ids.begin(), s.history_ids.begin() + block.size()), block);
  EXPECT_EQ(s.n_past, s.prefix_token_count + static_cast<int32_t>(s.history_ids.size()));

  // The same five again with room left: the block stays where it is.
  const int32_t n_past = s.n_past;
  ASSERT_GT(f.run("more"), 0);
  EXPECT_EQ(f.e.splices, 1);
  EXPECT_EQ(f.e.restarts, 0);
  EXPECT_EQ(f.prompt, f.later_user("more"));
  EXPECT_EQ(f.prompt_start, n_past);
  EXPECT_EQ(s.splice_count, 1);
}

TEST(TurnBuilding, RetrievalToolResultKeepsThePreviousTools) {
  TurnBuild f;
  f.retrieval();
  f.query.prefer({0, 1, 2, 3, 4});
  ASSERT_GT(f.run("hello"), 0);
  const int calls = f.query.calls;
  f.query.prefer({3, 4, 5, 6, 7});
  tool_result_pending = 1;
  const std::string result = " { \"ok\" : true } ";
  f.run(result);
  EXPECT_EQ(f.query.calls, calls);  // nothing embedded
  EXPECT_EQ(f.e.splices, 1);
  EXPECT_EQ(f.e.restarts, 0);
  EXPECT_EQ(f.m->session.chosen_tools, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(f.prompt, f.tool_turn(result));  // the input as given
}

TEST(TurnBuilding, ThreeSplicesInARowThenARePrefill) {
  TurnBuild f;
  f.retrieval();
  const SessionState& s = f.m->session;
  const std::vector<std::vector<int32_t>> choices = {{0, 1, 2, 3, 4}, {1, 2, 3, 4, 5}, {2, 3, 4, 5, 6}, {3, 4, 5, 6, 7}};
  for (size_t turn = 0; turn < choices.size(); ++turn) {
    SCOPED_TRACE(turn);
    const std::vector<int32_t> earlier(s.history_ids.begin() + s.tools_block_tokens, s.history_ids.end());
    f.query.prefer(choices[turn]);
    const std::string text = join({"turn ", std::to_string(turn)});
    ASSERT_GT(f.run(text), 0);
    const std::vector<int32_t> block = f.block(choices[turn]);
    const std::vector<int32_t> turn_ids = turn == 0 ? f.first_user(text) : f.later_user(text);
    EXPECT_EQ(s.chosen_tools, choices[turn]);
    EXPECT_EQ(s.tools_block_tokens, static_cast<int32_t>(block.size()));
    if (turn < 3) {
      EXPECT_EQ(f.e.splices, static_cast<int32_t>(turn + 1));
      EXPECT_EQ(f.e.restarts, 0);
      EXPECT_EQ(s.splice_count, static_cast<int32_t>(turn + 1));
      EXPECT_EQ(f.e.splice_middle, block);
      EXPECT_EQ(f.e.splice_tail, earlier);
      EXPECT_EQ(f.prompt, turn_ids);
    } else {
      EXPECT_EQ(f.e.splices, 3);  // not tried a fourth time
      EXPECT_EQ(f.e.restarts, 1);
      EXPECT_EQ(s.splice_count, 0);
      EXPECT_EQ(f.e.restart_n_ctx, 2048);
      EXPECT_EQ(f.e.restart_sinks, s.prefix_token_count + static_cast<int32_t>(block.size()));
      EXPECT_EQ(f.prompt_start, s.prefix_token_count);
      EXPECT_EQ(f.prompt, cat({block, earlier, turn_ids}));
    }
    EXPECT_EQ(std::vector<int32_t>(s.history_ids.begin(), s.history_ids.begin() + block.size()), block);
    EXPECT_EQ(s.n_past, s.prefix_token_count + static_cast<int32_t>(s.history_ids.size()));
    EXPECT_EQ(f.e.ids.size(), static_cast<size_t>(s.n_past));
  }
}

TEST(TurnBuilding, ARefusedSpliceFallsBackToARePrefill) {
  TurnBuild f;
  f.retrieval();
  f.m->session.splice_count = 2;
  f.e.refuse_splice = true;
  f.query.prefer({1, 2, 3, 4, 5});
  ASSERT_GT(f.run("hello"), 0);
  const SessionState& s = f.m->session;
  const std::vector<int32_t> block = f.block({1, 2, 3, 4, 5});
  EXPECT_EQ(f.e.splices, 1);
  EXPECT_EQ(f.e.restarts, 1);
  EXPECT_EQ(s.splice_count, 0);
  EXPECT_EQ(f.prompt, cat({block, f.first_user("hello")}));
  EXPECT_EQ(s.tools_block_tokens, static_cast<int32_t>(block.size()));
  EXPECT_EQ(s.n_past, s.prefix_token_count + static_cast<int32_t>(s.history_ids.size()));
  EXPECT_TRUE(has(f.json(), "\"success\":true")) << f.json();
}

TEST(TurnBuilding, AFailedRestartReportsFailureAndStartsOverAfterThePrefix) {
  TurnBuild f;
  f.retrieval();
  const SessionState& s = f.m->session;
  f.query.prefer({0, 1, 2, 3, 4});
  ASSERT_GT(f.run("hello"), 0);
  f.e.refuse_splice = true;
  f.e.fail_restart = true;
  f.query.prefer({3, 4, 5, 6, 7});
  const size_t prefills = f.e.prefills.size();
  EXPECT_EQ(f.run("next"), -1);
  EXPECT_FALSE(last_error_text.empty());
  EXPECT_EQ(f.e.prefills.size(), prefills);
  EXPECT_EQ(s.n_past, s.prefix_token_count);
  EXPECT_TRUE(s.history_ids.empty());
  EXPECT_EQ(s.tools_block_tokens, 0);
  EXPECT_EQ(s.splice_count, 0);

  // The next turn starts afresh.
  f.e.fail_restart = false;
  last_error_text.clear();
  ASSERT_GT(f.run("again"), 0);
  EXPECT_EQ(f.prompt, cat({f.block({3, 4, 5, 6, 7}), f.first_user("again")}));
  EXPECT_EQ(s.n_past, s.prefix_token_count + static_cast<int32_t>(s.history_ids.size()));
}

TEST(TurnBuilding, RetrievalTriggersOnlyNarrowToChosenTools) {
  struct Case {
    const char* trigger_tool;
    bool t0_called;
  } cases[] = {{"t6", true}, {"t1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger_tool);
    TurnBuild f;
    f.retrieval();
    f.m->session.triggers.push_back({c.trigger_tool, {std::regex("weather", std::regex::icase)}});
    f.query.prefer({0, 1, 2, 3, 4});
    const std::string text = "weather in Paris";
    const size_t prompt_end =
        f.m->session.prefix_ids.size() + f.block({0, 1, 2, 3, 4}).size() + f.first_user(text).size();
    const int32_t noise = ids_of(*f.m, "x").at(0);
    const std::vector<int32_t> call = ids_of(*f.m, "[{\"name\":\"t0\",\"arguments\":{\"q\":\"Paris\"}}]");
    f.e.logits_for = test::follow_plan(f.e.vocab, prompt_end,
                                       cat({{noise}, ids_of(*f.m, "ok"), {7, noise, noise}, call, {11, noise}}));
    f.run(text, 120);
    EXPECT_EQ(has(f.json(), "\"name\":\"t0\""), c.t0_called) << f.json();
  }
}

// The ids from the turn's TURN_END on, and one before them.
size_t least_text(const std::vector<int32_t>& turn) {
  const auto close = std::find(turn.rbegin(), turn.rend(), 5);
  return std::min(turn.size(), static_cast<size_t>(close - turn.rbegin()) + 2);
}

TEST(TurnBuilding, TheBudgetYieldsToTheTurnsText) {
  // A block of five tools takes some 200 positions. A budget that leaves no
  // room for the whole text is cut to what the text leaves, but never below
  // half of the room beside the prefix (and the block), and the text keeps
  // its end. Only a turn whose closing part (and one token) does not fit
  // fails, and then changes nothing.
  enum Budget { asked, beside_text, half, one, fails };
  struct Case {
    const char* label;
    bool retrieval;
    uint32_t context;
    int32_t prefix;  // outside retrieval mode: the prefix positions (-1: the least text and one more fit)
    int32_t max_tokens;
    size_t words;  // the text: "hello", then this many more words
    Budget budget;
  } cases[] = {
      {"the context length", false, 256, 0, 256, 0, beside_text},
      {"more than a long prefix leaves", false, 256, 190, 80, 0, beside_text},
      {"what a long prefix leaves", false, 256, 190, 40, 0, asked},
      {"a long text and the context length", false, 256, 0, 256, 200, half},
      {"a long text and a small budget", false, 256, 0, 40, 200, asked},
      {"one token beside the least text", false, 256, -1, 256, 0, one},
      {"no room for the text", false, 256, 250, 4, 0, fails},
      {"no room for the text and nothing asked", false, 256, 250, 0, 0, fails},
      {"retrieval, the context length", true, 640, 0, 640, 0, beside_text},
      {"retrieval, a long text and the context length", true, 640, 0, 640, 400, half},
      {"retrieval, no room for the block", true, 160, 0, 8, 0, fails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TurnBuild f(c.context);
    SessionState& s = f.m->session;
    std::string text = "hello";
    for (size_t i = 0; i < c.words; ++i) text += " word";
    const std::vector<int32_t> turn = f.first_user(text);
    if (c.retrieval) {
      f.retrieval();
    } else {
      s.prefix_token_count = c.prefix >= 0 ? c.prefix : static_cast<int32_t>(c.context - least_text(turn) - 1);
      s.n_past = s.prefix_token_count;
    }
    f.query.prefer({0, 1, 2, 3, 4});
    // The model never ends its turn: the reasoning is closed 32 steps before
    // the budget runs out, which tells the budget the driver had.
    f.answer_endlessly(true);
    const int32_t block = c.retrieval ? static_cast<int32_t>(f.block({0, 1, 2, 3, 4}).size()) : 0;
    const int32_t room = static_cast<int32_t>(c.context) - s.prefix_token_count - block;
    const int32_t n = static_cast<int32_t>(turn.size());
    const std::vector<std::string> names = f.schema_names();
    const int32_t n_past = s.n_past;
    const int32_t r = f.run(text, c.max_tokens);
    f.expect_feeds_inside_context();
    if (c.budget == fails) {
      EXPECT_EQ(r, -1);
      std::string message = join({"the turn needs ", std::to_string(least_text(turn) + (c.max_tokens > 0 ? 1 : 0)),
                                  " positions; the context has ", std::to_string(c.context), ", the prefix takes ",
                                  std::to_string(s.prefix_token_count)});
      if (c.retrieval) message += join({", the tools block takes ", std::to_string(block)});
      EXPECT_EQ(last_error_text, message);
      EXPECT_TRUE(f.e.prefills.empty());
      EXPECT_TRUE(f.e.feeds.empty());
      EXPECT_EQ(f.e.splices + f.e.restarts, 0);
      EXPECT_EQ(s.n_past, n_past);
      EXPECT_TRUE(s.history_ids.empty());
      EXPECT_EQ(f.schema_names(), names);
      EXPECT_EQ(s.first_user_turn_pending, 1);
      continue;
    }
    const int32_t budget = c.budget == asked  ? c.max_tokens
                           : c.budget == half ? room / 2
                           : c.budget == one  ? 1
                                              : room - n;
    const int32_t kept = std::min(n, room - std::min(budget, room - static_cast<int32_t>(least_text(turn))));
    EXPECT_EQ(f.prompt, std::vector<int32_t>(turn.end() - kept, turn.end()));  // the end of the text
    EXPECT_GT(r, 0) << last_error_text;
    EXPECT_LE(r, budget);
    if (kept < n) {
      EXPECT_EQ(kept, room - budget);
    }
    if (budget <= 33) {
      EXPECT_EQ(r, std::min(budget, 2));  // REASONING_START, then REASONING_END once fewer than 33 steps remain
      continue;
    }
    ASSERT_GT(f.fed.size(), static_cast<size_t>(budget - 32));
    EXPECT_EQ(f.fed[static_cast<size_t>(budget - 32)], 7);
  }
}

bool ends_with(const std::vector<int32_t>& v, const std::vector<int32_t>& tail) {
  return v.size() >= tail.size() && std::equal(tail.begin(), tail.end(), v.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

TEST(TurnBuilding, EveryRoadFitsTheTurnBesideTheBlockAtEveryBudget) {
  // After an opening exchange, one turn on each road at the edges of the
  // budget and of the text, then a short turn that must find its text whole.
  // A text over half the room fits beside a small budget whole and beside a
  // large one cut, where the reuse road still holds it after the history.
  enum Road { ordinary, reuse, splice, reprefill };
  enum Text { short_text, over_half, filling, longer };
  constexpr uint32_t kContext = 640;
  const int32_t budgets[] = {0, 1, 24, static_cast<int32_t>(kContext), clamp_turn_budget(INT_MAX, kContext)};
  auto row = [&](Road road, int32_t budget, Text size) {
        TurnBuild f(kContext);
        f.e.drop_history = true;
        const SessionState& s = f.m->session;
        const bool retrieval = road != ordinary;
        if (retrieval) f.retrieval();
        else f.ordinary();
        const std::vector<int32_t> tools = road == reuse ? std::vector<int32_t>{0, 1, 2, 3, 4} : std::vector<int32_t>{3, 4, 5, 6, 7};
        auto check = [&](int32_t r, int32_t asked) {
          f.expect_feeds_inside_context();
          EXPECT_LE(s.n_past, static_cast<int32_t>(kContext));
          EXPECT_EQ(f.e.ids, cat({s.prefix_ids, s.history_ids}));
          if (retrieval) {
            const std::vector<int32_t> block = f.block(s.chosen_tools);
            EXPECT_EQ(s.tools_block_tokens, static_cast<int32_t>(block.size()));
            EXPECT_EQ(std::vector<int32_t>(s.history_ids.begin(), s.history_ids.begin() + std::min(block.size(), s.history_ids.size())), block);
          }
          if (asked > 0) {
            EXPECT_GT(r, 0) << last_error_text;
          } else {
            EXPECT_EQ(r, 0) << last_error_text;
            EXPECT_TRUE(has(f.json(), "{\"type\":\"respond\",\"success\":true")) << f.json();
          }
        };

        f.query.prefer({0, 1, 2, 3, 4});
        f.answer_endlessly(true);
        check(f.run("hello there", 48), 48);

        f.query.prefer(tools);
        f.e.refuse_splice = road == reprefill;
        const int32_t block = retrieval ? static_cast<int32_t>(f.block(tools).size()) : 0;
        const int32_t room = static_cast<int32_t>(kContext) - s.prefix_token_count - block;
        std::string text = "turn on the kitchen light";
        const size_t want = size == short_text ? 0
                            : size == over_half ? static_cast<size_t>(room * 3 / 5)
                            : size == filling   ? static_cast<size_t>(room - 2)
                                                : 2 * kContext;
        while (f.later_user(text).size() < want) text += " and the hall";
        const std::vector<int32_t> turn = f.later_user(text);
        const int32_t n_past = s.n_past;
        const int32_t splices = f.e.splices, restarts = f.e.restarts;
        const int32_t r = f.run(text, budget);
        check(r, budget);
        // The text keeps its end and what the budget leaves of the room; the
        // budget gives way to the whole text, never below half the room.
        const int32_t n = static_cast<int32_t>(turn.size());
        const int32_t least = static_cast<int32_t>(least_text(turn));
        const int32_t cut = budget > 0 ? std::min({budget, std::max(room - n, room / 2), room - least}) : 0;
        const int32_t kept = std::min(n, room - cut);
        ASSERT_GE(f.prompt.size(), static_cast<size_t>(kept));
        EXPECT_TRUE(ends_with(f.prompt, std::vector<int32_t>(turn.end() - kept, turn.end())));
        // The road: the same tools reuse the block when the cut text fits
        // after the history, and splice it in again otherwise.
        const bool reused = road == reuse && n_past + kept <= static_cast<int32_t>(kContext);
        EXPECT_EQ(f.e.splices - splices, road == splice || (road == reuse && !reused) || road == reprefill ? 1 : 0);
        EXPECT_EQ(f.e.restarts - restarts, road == reprefill ? 1 : 0);
        if (road != reprefill) {
          EXPECT_EQ(f.prompt.size(), static_cast<size_t>(kept));  // the turn's text alone
        } else {
          EXPECT_LE(f.prompt.size(), static_cast<size_t>(block + room - cut));  // the block, earlier turns, the text
        }
        // The reasoning is closed 32 steps before the budget runs out.
        if (budget > 33) {
          const auto closed = std::find(f.fed.begin() + 1, f.fed.end(), 7);
          ASSERT_NE(closed, f.fed.end());
          EXPECT_GE(closed - f.fed.begin() + 32, std::min(budget, room / 2));
        }
        if (retrieval && f.prompt_start == s.prefix_token_count) {
          EXPECT_EQ(std::vector<int32_t>(f.prompt.begin(), f.prompt.begin() + s.tools_block_tokens), f.block(tools));
        }

        f.answer_endlessly(false);
        const int32_t next = f.run("and then", 24);
        check(next, 24);
        EXPECT_TRUE(ends_with(f.prompt, f.later_user("and then")));
  };
  for (Road road : {ordinary, reuse, splice, reprefill})
    for (int32_t budget : budgets)
      for (Text size : {short_text, over_half, filling, longer}) {
        SCOPED_TRACE(testing::Message() << "road " << road << ", budget " << budget << ", text " << size);
        row(road, budget, size);
      }
}

TEST(TurnBuilding, ALookaheadCommitLeavesTheListItsClosingSteps) {
  // The user mentioned "the big blue reading lamp", 19 tokens, which the
  // look-ahead commits in a single step only when the budget keeps the five
  // steps that close the list after it. With "desk" beside it the model
  // would write "desk"; with "reading" beside it (mentioned too, as a part
  // of the long one) the model writes the long option itself, and a
  // look-ahead that cannot score the long option must not choose the short
  // one: the model's own value then stands, or runs into the budget.
  struct Case {
    const char* other;
    int32_t after_head;  // budget steps left when the value starts
    bool committed;      // the long option was committed in one step
    bool ends;           // the turn reaches its end token
  } cases[] = {{"desk", 15, false, true},     {"desk", 19, false, true},   {"desk", 23, false, true},
               {"desk", 24, true, true},      {"desk", 60, true, true},    {"reading", 15, false, false},
               {"reading", 19, false, false}, {"reading", 23, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.other) + " " + std::to_string(c.after_head));
    const std::string other = c.other;
    const bool model_writes_long = other == "reading";
    const std::string tools =
        "[{\"name\":\"set_lamp\",\"description\":\"lamp\",\"parameters\":{\"type\":\"object\",\"properties\":"
        "{\"lamp\":{\"type\":\"string\",\"enum\":[\"the big blue reading lamp\",\"" +
        other + "\"]}},\"required\":[\"lamp\"]}}]";
    const std::string head = "[{\"name\":\"set_lamp\",\"arguments\":{\"lamp\":";
    const std::string short_call = head + "\"" + other + "\"}}]";
    const std::string mentioned = head + "\"the big blue reading lamp\"}}]";
    const std::string& model_call = model_writes_long ? mentioned : short_call;
    TurnBuild f(2048, tools);
    const Tokenizer& tok = f.m->tokenizer;
    const std::string text = "switch on the big blue reading lamp";
    const size_t prompt_end = f.first_user(text).size();
    // The reasoning closes at once; in the list the model goes on along the
    // call it has written so far.
    f.e.logits_for = [&, v = f.e.vocab](const std::vector<int32_t>& ids) {
      const auto open = std::find(ids.begin() + static_cast<std::ptrdiff_t>(prompt_end), ids.end(), 10);
      if (open == ids.end()) return test::peaked(v, {{7, 20.0f}});
      std::string written;
      for (auto it = open + 1; it != ids.end(); ++it) written += token_piece_text(tok, *it);
      if (written == short_call || written == mentioned) return test::peaked(v, {{11, 20.0f}});
      int32_t next = test::piece_along(tok, v, model_call, written);
      if (next < 0) next = test::piece_along(tok, v, model_writes_long ? short_call : mentioned, written);
      return test::peaked(v, {{next, 20.0f}});
    };
    int32_t head_steps = 0;
    for (std::string w; w != head; ++head_steps) w += token_piece_text(tok, test::piece_along(tok, f.e.vocab, head, w));
    ASSERT_EQ(ids_of(*f.m, "\"the big blue reading lamp\"").size(), 19u);
    // 6, 7, the newline and 10, then the head, one token a step.
    const int32_t budget = 4 + head_steps + c.after_head;
    const int32_t r = f.run(text, budget);
    const SessionState& s = f.m->session;
    EXPECT_LE(r, budget);
    EXPECT_EQ(r == budget, !c.ends);
    // The conversation holds the prompt and every counted token (and the end).
    EXPECT_EQ(s.history_ids.size(), f.prompt.size() + static_cast<size_t>(r) + (c.ends ? 1 : 0));
    EXPECT_EQ(f.e.ids, s.history_ids);
    const auto open = std::find(s.history_ids.begin(), s.history_ids.end(), 10);
    const auto close = std::find(open, s.history_ids.end(), 11);
    std::string written;
    for (auto it = open + 1; it != close; ++it) written += token_piece_text(tok, *it);
    if (!c.ends) {
      // The model's own value, cut by the budget: never the short option.
      EXPECT_EQ(close, s.history_ids.end());
      EXPECT_TRUE(mentioned.starts_with(written)) << written;
      EXPECT_FALSE(has(f.json(), "\"lamp\":\"reading\"")) << f.json();
      continue;
    }
    // The list the model wrote was closed by its end marker.
    ASSERT_NE(close, s.history_ids.end()) << f.json();
    EXPECT_EQ(written, c.committed || model_writes_long ? mentioned : short_call);
    EXPECT_TRUE(has(f.json(), "\"success\":true,\"error\":null,\"error_code\":null")) << f.json();
  }
}

TEST(TurnBuilding, ATightContextNeverFeedsPastItsEnd) {
  // Room for the block and a text that does not fit beside the budget: the
  // budget gives way to the whole text, which takes half the room.
  TurnBuild f(640);
  f.retrieval();
  f.query.prefer({0, 1, 2, 3, 4});
  const int32_t block = static_cast<int32_t>(f.block({0, 1, 2, 3, 4}).size());
  const std::string text(150, 'w');
  const int32_t max_tokens = 640 - f.m->session.prefix_token_count - block - 40;
  ASSERT_GT(max_tokens, 0);
  // The model never ends its turn by itself.
  const int32_t x = ids_of(*f.m, "x").at(0);
  f.e.logits_for = [v = f.e.vocab, x](const std::vector<int32_t>&) { return test::peaked(v, {{x, 20.0f}}); };
  const int32_t r = f.run(text, max_tokens);
  f.expect_feeds_inside_context();
  EXPECT_GT(r, 33) << last_error_text;
  ASSERT_GT(f.first_user(text).size(), 40u);
  EXPECT_EQ(f.prompt, f.first_user(text));
  EXPECT_LE(f.m->session.n_past, 640);
}

TEST(TurnBuilding, AMegabyteUserTextWithTriggers) {
  for (bool retrieval : {false, true}) {
    SCOPED_TRACE(retrieval);
    TurnBuild f;
    if (retrieval) f.retrieval();
    f.query.prefer({0, 1, 2, 3, 4});
    for (const char* name : {"get_weather", "t0"})
      f.m->session.triggers.push_back({name, {std::regex("(a|b)*x", std::regex::icase)}});
    const std::string text(1 << 20, 'a');
    const int32_t r = f.run(text, 16);
    EXPECT_GE(r, 0) << last_error_text;
    f.expect_feeds_inside_context();
    EXPECT_EQ(f.m->session.history_text.size(), 12288u);
    EXPECT_EQ(f.m->session.last_user_text.size(), text.size());
  }
}

}  // namespace
}  // namespace tarvex
