/*
 * Drives generate_turn against a scripted engine and checks the tokens it feeds, what it asks the
 * engine to prefill, how it trims history to fit the context, and the JSON result it writes.
 * TurnFixture loads the test model and prepares a session with the given tools and user text. It
 * then turns a token plan into the engine's logits from the end of the prompt onward, and run
 * executes one turn. StepFixture prepares only the call grammar, so single decoding steps, the
 * next-byte filter, detokenising and salvage can be checked directly. Tests depend on the process
 * globals tool_result_pending and last_error_text, which TurnFixture clears.
 */
#include "session/turn_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
// The standard regex templates trip a false maybe-uninitialized warning in
// optimised sanitizer builds; the tests only build trigger patterns with them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <string>
#include <vector>

#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "session/process_state.h"
#include "tests/support/scripted_engine.h"
#include "tests/support/scripted_session.h"

namespace tarvex {
namespace {

using test::ids_of;

// This is the one call the tests plan for the weather tools; it is tokenised to build the decoded
// list.
constexpr std::string_view kWeatherCall = "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}]";

struct TurnFixture {
  std::unique_ptr<Model> m;
  test::ScriptedEngine e;
  std::vector<int32_t> prompt;
  // The zero fill lets json() read the buffer as a C string.
  std::vector<char> out = std::vector<char>(4096, '\0');
  // Holds the count from the last generate_turn call.
  int32_t returned = 0;

  // Clears both process globals, so a pending tool result or error text from one test cannot reach
  // the next.
  explicit TurnFixture(test::TurnModelOptions o = {}, std::string_view tools = test::kWeatherTools,
                       std::string_view user = "what is the weather in Paris") {
    m = test::load_turn_model(o);
    test::prepare_turn_session(*m, tools, user);
    e.vocab = static_cast<int32_t>(m->config.vocab_rows);
    prompt = ids_of(*m, "hi");
    tool_result_pending = 0;
    last_error_text.clear();
  }
  // The position of the first generated token, which is where follow_plan starts reading the plan.
  int32_t prompt_end() const { return m->session.n_past + static_cast<int32_t>(prompt.size()); }
  // Plan entry i supplies the logits at position prompt_end() + i; entries at positions where the
  // driver forces a token are never read.
  void plan(std::vector<int32_t> p) { e.logits_for = test::follow_plan(e.vocab, static_cast<size_t>(prompt_end()), p); }
  // Every token after the prompt: the planned one from the plan's pieces.
  std::vector<int32_t> fed_tokens() const {
    std::vector<int32_t> t;
    for (const auto& f : e.feeds) t.push_back(f.token);
    return t;
  }
  std::string json() const { return std::string(out.data()); }
  // max_tokens is the turn budget, and tool_result marks a turn that follows a tool result.
  int32_t run(int32_t max_tokens, uint8_t tool_result = 0) {
    const TurnEngine table = e.table();
    returned = generate_turn(*m, prompt, max_tokens, tool_result, out.data(), static_cast<int32_t>(out.size()), table);
    return returned;
  }
};

// Concatenates the parts in order to spell expected token sequences.
std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
  std::vector<int32_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

bool has(const std::string& json, std::string_view part) { return json.find(part) != std::string::npos; }

// Without an engine table the turn fails before touching the session: it returns -1, sets an error
// text, and changes neither the position nor the history.
TEST(TurnDriver, DefaultEngineFailsCleanly) {
  TurnFixture f;
  std::vector<int32_t> prompt = f.prompt;
  EXPECT_EQ(generate_turn(*f.m, prompt, 16, 0, f.out.data(), 64), -1);
  EXPECT_FALSE(last_error_text.empty());
  EXPECT_EQ(f.m->session.n_past, 0);
  EXPECT_TRUE(f.m->session.history_ids.empty());
}

// With an empty tool list nothing is decoded. The driver prefills the prompt, then the list start,
// the empty list, 11 and 5 itself, in two prefills that request no logits.
TEST(TurnDriver, WithoutToolsTheEmptyListIsWrittenIntoTheConversation) {
  TurnFixture f({}, "");
  EXPECT_EQ(f.run(16), 0);
  const std::vector<int32_t> want = cat({f.prompt, {10}, ids_of(*f.m, "[]"), {11, 5}});
  EXPECT_EQ(f.m->session.history_ids, want);
  EXPECT_EQ(f.m->session.n_past, static_cast<int32_t>(want.size()));
  ASSERT_EQ(f.e.prefills.size(), 2u);
  EXPECT_EQ(f.e.prefills[0].request, 0);
  EXPECT_EQ(f.e.prefills[1].request, 0);
  EXPECT_TRUE(f.e.feeds.empty());
  EXPECT_TRUE(has(f.json(), "\"function_calls\":[]")) << f.json();
}

TEST(TurnDriver, NormalTurnForcesTheStartAndDecodesTheList) {
  TurnFixture f;
  const int32_t nl = ids_of(*f.m, "\n").at(0);
  const std::vector<int32_t> reasoning = ids_of(*f.m, "ok");
  const std::vector<int32_t> call = ids_of(*f.m, kWeatherCall);
  // The plan puts noise where the driver forces tokens: the model is not asked there.
  const int32_t noise = ids_of(*f.m, "x").at(0);
  // A noise entry where 6 is forced, the reasoning, 7, two noise entries for the forced newline
  // and 10, the call, 11, and noise where 5 is forced.
  f.plan(cat({{noise}, reasoning, {7, noise, noise}, call, {11, noise}}));
  const int32_t start = f.prompt_end();
  const int32_t n = f.run(100);
  const std::vector<int32_t> want = cat({{6}, reasoning, {7, nl, 10}, call, {11, 5}});
  EXPECT_EQ(f.fed_tokens(), want);
  EXPECT_EQ(n, static_cast<int32_t>(want.size()) - 1);  // the end token is not counted
  ASSERT_EQ(f.e.prefills.size(), 1u);
  EXPECT_EQ(f.e.prefills[0].request, 2);  // only 6 and 10
  const std::string j = f.json();
  EXPECT_TRUE(has(j, "\"type\":\"call\",\"success\":true")) << j;
  EXPECT_TRUE(has(j, "\"function_calls\":[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}]")) << j;
  EXPECT_TRUE(has(j, "\"reasoning\":\"ok\"")) << j;
  EXPECT_TRUE(has(j, "\"validation\":")) << j;
  // A turn that returns calls leaves a tool result pending for the next turn.
  EXPECT_EQ(tool_result_pending, 1);
  EXPECT_EQ(f.m->session.n_past, start + static_cast<int32_t>(want.size()));
  EXPECT_EQ(f.m->session.history_ids, cat({f.prompt, want}));
  // 11 and the end token are fed without logits; inside the list the feeds
  // ask for the filtered ids (the test vocabulary is small enough for every
  // state but the open string).
  for (const auto& feed : f.e.feeds) {
    if (feed.token == 11 || feed.token == 5) {
      EXPECT_EQ(feed.request, 0);
    }
  }
}

TEST(TurnDriver, EnumLookaheadCommitsInsideTheTurn) {
  TurnFixture f({}, test::kWeatherTools, "turn on the kitchen light");
  f.m->session.triggers.push_back({"set_light", {std::regex("light", std::regex::icase)}});
  const std::vector<int32_t> head = ids_of(*f.m, "[{\"name\":\"set_light\",\"arguments\":{\"room\":");
  const std::vector<int32_t> value = ids_of(*f.m, "\"kitchen\"");
  const std::vector<int32_t> tail = ids_of(*f.m, "}}]");
  // The plan would write "living room"; the look-ahead scores the mentioned option instead.
  std::vector<int32_t> wrong = ids_of(*f.m, "\"living room\"");
  // The wrong value is cut, or padded with its last id, to the right value's length, so the tail
  // of the plan lines up with the same positions.
  wrong.resize(value.size(), wrong.back());
  // The zero entries sit where the driver forces 6, the newline and 10; the 7 is read from the
  // plan and ends an empty reasoning.
  f.plan(cat({{0, 7, 0, 0}, head, wrong, tail, {11}}));
  f.run(100);
  const std::vector<int32_t> fed = f.fed_tokens();
  const std::vector<int32_t> want_end = cat({value, tail, {11, 5}});
  ASSERT_GE(fed.size(), want_end.size());
  EXPECT_EQ(std::vector<int32_t>(fed.end() - static_cast<std::ptrdiff_t>(want_end.size()), fed.end()), want_end);
  const std::string j = f.json();
  EXPECT_TRUE(has(j, "\"function_calls\":[{\"name\":\"set_light\",\"arguments\":{\"room\":\"kitchen\"}}]")) << j;
  // The history holds the prompt, the four opening ids, the head, then the value, the tail and 11
  // and 5. The committed value therefore takes the planned value's place token for token.
  EXPECT_EQ(f.m->session.history_ids.size(), f.prompt.size() + 4 + head.size() + want_end.size());
}

// A zero budget still writes a result: a respond with no reasoning and zero confidence, and no
// tool result left pending.
TEST(TurnDriver, ZeroBudgetGeneratesNothing) {
  TurnFixture f;
  EXPECT_EQ(f.run(0), 0);
  EXPECT_TRUE(f.e.feeds.empty());
  const std::string j = f.json();
  EXPECT_TRUE(has(j, "{\"type\":\"respond\",\"success\":true")) << j;
  EXPECT_TRUE(has(j, "\"reasoning\":null,\"confidence\":0.0000")) << j;
  EXPECT_EQ(tool_result_pending, 0);
}

TEST(TurnDriver, ReasoningIsClosedNearTheBudget) {
  TurnFixture f;
  const int32_t a = ids_of(*f.m, "a").at(0);
  // Every step peaks on a, so the reasoning would never end unless the driver closes it itself.
  f.e.logits_for = [&](const std::vector<int32_t>&) { return test::peaked(f.e.vocab, {{a, 20.0f}}); };
  f.run(40);
  const std::vector<int32_t> fed = f.fed_tokens();
  ASSERT_GE(fed.size(), 9u);
  // 6 is forced first, and the model's a tokens follow it.
  EXPECT_EQ(fed[0], 6);
  for (size_t i = 1; i < 8; ++i) EXPECT_EQ(fed[i], a) << i;
  EXPECT_EQ(fed[8], 7);  // 40 - 8 steps left is below 33
}

TEST(TurnDriver, GateEmptyListForcesTheEmptyList) {
  TurnFixture f({.gate = true});
  // Index 1 of the gate scores wins at 0.8; it forces the empty list and becomes the reported
  // confidence.
  f.e.gate_cached = {0.1f, 0.8f, 0.1f};
  const int32_t noise = ids_of(*f.m, "x").at(0);
  // The noise peak would be taken if the model were asked, so the exact feeds prove it never is.
  f.e.logits_for = [&](const std::vector<int32_t>&) { return test::peaked(f.e.vocab, {{noise, 20.0f}}); };
  f.run(50);
  EXPECT_EQ(f.fed_tokens(), cat({{10}, ids_of(*f.m, "[]"), {11, 5}}));
  const std::string j = f.json();
  EXPECT_TRUE(has(j, "{\"type\":\"call\",\"success\":true")) << j;
  EXPECT_TRUE(has(j, "\"function_calls\":[],\"suppressed_calls\":[]")) << j;
  EXPECT_TRUE(has(j, "\"confidence\":0.8000")) << j;
  // The cached scores are enough, so no side pass runs.
  EXPECT_EQ(f.e.gate_side_calls, 0);
  EXPECT_EQ(tool_result_pending, 0);
}

TEST(TurnDriver, GateFallsBackToTheSidePass) {
  TurnFixture f({.gate = true});
  // Only side-pass scores are set here; the driver runs the side pass once and follows its
  // empty-list choice, feeding 10 first.
  f.e.gate_side = {0.1f, 0.8f, 0.1f};
  f.run(50);
  EXPECT_EQ(f.e.gate_side_calls, 1);
  EXPECT_EQ(f.fed_tokens().at(0), 10);
}

TEST(TurnDriver, RespondAnswersInFreeText) {
  TurnFixture f({.gate = true});
  f.e.gate_cached = {0.1f, 0.1f, 0.8f};
  const std::vector<int32_t> answer = ids_of(*f.m, "hello");
  // The last state's logits favour 10 over the answer's first id, so a respond turn has to refuse
  // 10 to take the answer.
  f.e.last_state = test::peaked(f.e.vocab, {{10, 30.0f}, {answer[0], 20.0f}});
  f.plan(cat({{answer[0]}, std::vector<int32_t>(answer.begin() + 1, answer.end()), {5}}));
  // After the first token the plan peaks; 10 stays the favourite but is refused.
  auto plan = f.e.logits_for;
  f.e.logits_for = [&, plan](const std::vector<int32_t>& ids) {
    std::vector<float> l = plan(ids);
    l[10] = 30.0f;
    return l;
  };
  f.run(50);
  // No 6 is forced in a respond turn: the feeds are the answer and 5 alone, and the answer text is
  // reported as the reasoning.
  EXPECT_EQ(f.fed_tokens(), cat({answer, {5}}));
  const std::string j = f.json();
  EXPECT_TRUE(has(j, "{\"type\":\"respond\",\"success\":true")) << j;
  EXPECT_TRUE(has(j, "\"reasoning\":\"hello\"")) << j;
}

TEST(TurnDriver, ToolResultTurnDecodesFreelyAndRefusesTheEmptyList) {
  TurnFixture f;
  const std::vector<int32_t> call = ids_of(*f.m, kWeatherCall);
  // The model opens a list and tries "[]" first, then the call.
  const int32_t empty = ids_of(*f.m, "[]").at(0);
  const size_t start = static_cast<size_t>(f.prompt_end());
  // Step 0 opens the list. At the first list step the empty list scores above the call's first id,
  // so taking the call shows the empty list is refused.
  f.e.logits_for = [&](const std::vector<int32_t>& ids) {
    const size_t done = ids.size() - start;
    if (done == 0) return test::peaked(f.e.vocab, {{10, 20.0f}});
    const size_t k = done - 1;
    if (k == 0) return test::peaked(f.e.vocab, {{empty, 25.0f}, {call[0], 20.0f}});
    if (k < call.size()) return test::peaked(f.e.vocab, {{call[k], 20.0f}});
    return test::peaked(f.e.vocab, {{11, 20.0f}});
  };
  f.run(100, 1);
  // A tool-result turn prefills with a request of -1 and forces no reasoning: 10 is the first
  // feed.
  EXPECT_EQ(f.e.prefills.at(0).request, -1);
  EXPECT_EQ(f.fed_tokens(), cat({{10}, call, {11, 5}}));
}

TEST(TurnDriver, BudgetInsideTheListClosesAFinishedList) {
  TurnFixture f;
  const std::vector<int32_t> first = ids_of(*f.m, "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}");
  const std::vector<int32_t> more = ids_of(*f.m, ",{\"name\":\"get_weather\",\"arguments\":{\"city\":\"London\"}}]");
  f.plan(cat({{0, 7, 0, 0}, first, more}));
  // Steps: 6, 7, newline, 10, then the first call; 4 steps are left after it.
  const int32_t budget = 4 + static_cast<int32_t>(first.size()) + 4;
  f.run(budget);
  const int32_t close = ids_of(*f.m, "]").at(0);
  // With the budget spent after the first call, the driver writes the closing bracket itself in
  // place of the planned second call, then 11 and 5.
  EXPECT_EQ(f.fed_tokens(), cat({{6, 7, ids_of(*f.m, "\n").at(0), 10}, first, {close, 11, 5}}));
  EXPECT_TRUE(has(f.json(), "\"success\":true,\"error\":null")) << f.json();
}

TEST(TurnDriver, ATurnThatOpenedItsListIsACallWhereverTheBudgetEnds) {
  struct Case {
    int32_t budget;  // 6, 7 and the newline, then 10, then the call's bytes
    const char* head;
  } cases[] = {
      {3, "{\"type\":\"respond\",\"success\":true,\"error\":null,\"error_code\":null,\"reason\":null"},
      {4, "{\"type\":\"call\",\"success\":false,\"error\":\"tool call truncated: token budget exhausted\","
          "\"error_code\":\"truncated\",\"reason\":\"runtime_failure\",\"function_calls\":[],\"suppressed_calls\":[]"},
      {5, "{\"type\":\"call\",\"success\":false,\"error\":\"tool call truncated: token budget exhausted\","
          "\"error_code\":\"truncated\",\"reason\":\"runtime_failure\",\"function_calls\":[],\"suppressed_calls\":[]"},
  };
  // Budget 3 ends before 10 is fed, so the turn is still a respond. Budgets 4 and 5 have opened
  // the list, so the turn is a failed, truncated call with no calls. In every case the returned
  // count equals the budget.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    TurnFixture f({}, test::kWeatherTools, "hello there");
    f.plan(cat({{0, 7, 0, 0}, ids_of(*f.m, kWeatherCall), {11}}));
    EXPECT_EQ(f.run(c.budget), c.budget);
    EXPECT_TRUE(f.json().starts_with(c.head)) << f.json();
    // A truncated turn leaves no tool result pending.
    EXPECT_EQ(tool_result_pending, 0);
  }
}

TEST(TurnDriver, AnEngineThatFailsMidTurnIsNamedAndItsTokenLeftOut) {
  // The turn ends where the engine failed: the result names what failed, not
  // the budget, and neither the count nor the conversation holds the token
  // that was never fed.
  struct Case {
    bool room;      // the room for a step fails, else the feed itself
    int32_t after;  // steps fed before the failure
    const char* error;
  } cases[] = {
      {true, 2, "\"tool call truncated: the earlier turns could not be fed again to make room\""},
      {true, 8, "\"tool call truncated: the earlier turns could not be fed again to make room\""},
      {false, 2, "\"tool call truncated: a token could not be fed\""},
      {false, 8, "\"tool call truncated: a token could not be fed\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.room ? "room" : "feed") << " after " << c.after);
    TurnFixture f;
    f.plan(cat({{0, 7, 0, 0}, ids_of(*f.m, kWeatherCall), {11}}));
    // The prompt's room is the first call.
    if (c.room) f.e.refuse_room_from = 1 + c.after;
    else f.e.refuse_feed_from = c.after;
    // The count covers only the steps that were fed, and the history holds just the prompt and
    // those feeds.
    EXPECT_EQ(f.run(100), c.after);
    EXPECT_EQ(f.e.feeds.size(), static_cast<size_t>(c.after));
    EXPECT_EQ(f.m->session.history_ids, cat({f.prompt, f.fed_tokens()}));
    const std::string j = f.json();
    EXPECT_TRUE(has(j, std::string("\"success\":false,\"error\":") + c.error + ",\"error_code\":\"truncated\"")) << j;
    // After eight steps the list is open and the turn reports a call; after two it is still a
    // respond.
    EXPECT_TRUE(has(j, c.after > 4 ? "{\"type\":\"call\"" : "{\"type\":\"respond\"")) << j;
    EXPECT_EQ(tool_result_pending, 0);
  }
}

TEST(TurnDriver, AReasoningOfSingleBytesIsWrittenAsWellFormedText) {
  // Byte tokens chosen one by one can spell no UTF-8 at all: the result says
  // U+FFFD for each ill-formed part.
  TurnFixture f;
  const Tokenizer& tok = f.m->tokenizer;
  // Scans the vocabulary for the byte token of b; a missing one fails the test and yields 0.
  auto byte = [&](unsigned char b) {
    for (size_t i = 0; i < tok.token_byte.size(); ++i)
      if (tok.types[i] == kTokenTypeByte && tok.token_byte[i] == b) return static_cast<int32_t>(i);
    ADD_FAILURE() << "no byte token " << int{b};
    return 0;
  };
  f.plan(cat({{0, byte('o'), byte('k'), byte(0xC3), byte(0xFF), byte(0xE2), byte(0x82), byte(0xAC), byte(0xED), byte(0xA0),
               7, 0, 0},
              ids_of(*f.m, kWeatherCall),
              {11}}));
  f.run(60);
  // 0xC3 lacks its continuation and 0xFF is never valid, which gives two U+FFFD. E2 82 AC is well
  // formed and kept. 0xED cannot be followed by 0xA0, so each of those two bytes becomes U+FFFD.
  EXPECT_TRUE(has(f.json(), "\"reasoning\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\",")) << f.json();
}

TEST(TurnDriver, BudgetInsideArgumentsSalvagesFinishedCalls) {
  struct Case {
    bool finished_call;
    bool success;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    TurnFixture f({}, test::kWeatherTools, "weather in Paris and London");
    const std::vector<int32_t> first = ids_of(*f.m, "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}");
    const std::vector<int32_t> second =
        ids_of(*f.m, ",{\"name\":\"get_weather\",\"arguments\":{\"city\":\"London London London London London");
    // This is either the finished Paris call followed by an unfinished London one, or only the
    // unfinished one.
    const std::vector<int32_t> call = c.finished_call ? cat({first, second}) : cat({ids_of(*f.m, "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"London London London London London")});
    f.plan(cat({{0, 7, 0, 0}, call}));
    // The budget covers the four opening steps and the planned ids exactly, so it runs out inside
    // the London string.
    f.run(4 + static_cast<int32_t>(call.size()));
    const std::string j = f.json();
    // A call finished before the cut is salvaged into a successful result; without one, the turn
    // is a truncated failure.
    if (c.success) {
      EXPECT_TRUE(has(j, "{\"type\":\"call\",\"success\":true")) << j;
      EXPECT_TRUE(has(j, "\"function_calls\":[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}]")) << j;
    } else {
      EXPECT_TRUE(has(j, "\"error_code\":\"truncated\"")) << j;
    }
  }
}

TEST(TurnDriver, TriggerSubsetWinsOverTheGatesEmptyList) {
  TurnFixture f({.gate = true}, test::kWeatherTools, "weather in Paris");
  f.e.gate_cached = {0.1f, 0.8f, 0.1f};
  f.m->session.triggers.push_back({"get_weather", {std::regex("weather", std::regex::icase)}});
  // The trigger on the user's word overrides the gate's empty list: the turn opens with the forced
  // 6, as a call turn does.
  f.run(3);
  EXPECT_EQ(f.fed_tokens().at(0), 6);
}

TEST(TurnDriver, TriggerOnAToolThatIsNotRetrieved) {
  TurnFixture f({.gate = true}, test::kWeatherTools, "play some music");
  f.m->session.triggers.push_back({"play_music", {std::regex("music", std::regex::icase)}});
  // play_music names no tool in the prepared set, so its match yields no subset.
  EXPECT_TRUE(trigger_subset_for(*f.m, false).empty());
  // One matching pattern is enough: "nothing" fails, but "some" matches.
  f.m->session.triggers.push_back({"set_light", {std::regex("nothing"), std::regex("some")}});
  EXPECT_EQ(trigger_subset_for(*f.m, false), std::vector<std::string>{"set_light"});
  // With the argument true the subset stays empty, even though set_light matches.
  EXPECT_TRUE(trigger_subset_for(*f.m, true).empty());
  // Without a subset the gate's empty list stands.
  f.m->session.triggers.pop_back();
  f.e.gate_cached = {0.1f, 0.8f, 0.1f};
  f.run(50);
  EXPECT_EQ(f.fed_tokens(), cat({{10}, ids_of(*f.m, "[]"), {11, 5}}));
  EXPECT_TRUE(has(f.json(), "\"success\":true")) << f.json();
}

TEST(TurnDriver, MegabyteUserTextWithTriggers) {
  TurnFixture f;
  // "lights" opens a text of over a megabyte, and "weather" ends it.
  std::string text = "lights ";
  text.append(1 << 20, 'a');
  text += " weather";
  f.m->session.last_user_text = text;
  f.m->session.triggers.push_back({"get_weather", {std::regex("(a|b)*weather", std::regex::icase)}});
  f.m->session.triggers.push_back({"set_light", {std::regex("^lights")}});
  // The search sees only the leading bytes: the late word is not found.
  EXPECT_EQ(trigger_subset_for(*f.m, false), std::vector<std::string>{"set_light"});
}

TEST(TurnDriver, FeedsNeverPassTheContext) {
  TurnFixture f;
  // With 250 positions used in a 256-position context, the ten planned steps cannot all fit.
  f.m->session.n_past = 250;
  f.plan({0, 7, 0, 0, 0, 0, 0, 0, 0, 0});
  f.run(10);
  // Positions 0 through 255 are the only ones the context holds.
  for (const auto& feed : f.e.feeds) EXPECT_LT(feed.position, 256);
  EXPECT_TRUE(has(f.json(), "\"error_code\":\"truncated\"")) << f.json();
  EXPECT_LE(f.m->session.n_past, 256);

  TurnFixture g;
  // At 255 even a zero-budget turn has no room, so it fails before changing the session.
  g.m->session.n_past = 255;
  EXPECT_EQ(g.run(0), -1);
  EXPECT_EQ(last_error_text, "no room in the context for the turn");
  EXPECT_EQ(g.m->session.n_past, 255);

  // The engine fails to feed the kept history again.
  TurnFixture r;
  r.e.refuse_room = true;
  EXPECT_EQ(r.run(8), -1);
  EXPECT_EQ(last_error_text, "the earlier turns could not be fed again to make room for the turn");
}

TEST(TurnDriver, AFullContextMakesRoomForWhatIsLeftToFeed) {
  // The context fills at one token of the turn: room is made for the rest of
  // the budget, or only for the tokens that close the turn.
  struct Case {
    const char* label;
    int32_t full_at;  // the token that finds the context full, counted back from the turn's end
    int32_t asked;    // -1: the rest of the budget
  } cases[] = {{"TURN_END", 0, 1}, {"CALL_END", 1, 2}, {"inside the list", 4, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TurnFixture f;
    const std::vector<int32_t> call = ids_of(*f.m, kWeatherCall);
    const int32_t turn = 4 + static_cast<int32_t>(call.size()) + 2;  // 6, 7, "\n", 10, the call, 11, 5
    // The history is sized so that history, prompt and turn total 257 + full_at ids. With full_at
    // 0 only the final 5 lacks a position; with 1 it is 11.
    const int32_t history = 256 - static_cast<int32_t>(f.prompt.size()) - turn + 1 + c.full_at;
    SessionState& s = f.m->session;
    s.history_ids.assign(static_cast<size_t>(history), 20);
    s.n_past = history;
    // The engine starts from the session's own ids, and drop_history lets it give history up when
    // asked for room.
    f.e.ids = s.history_ids;
    f.e.drop_history = true;
    f.plan(cat({{0, 7, 0, 0}, call, {11}}));
    f.run(100);
    // Every step asks for room; only the one at the full context asks for more than its token.
    ASSERT_GT(f.e.room_asked.size(), 1u);
    const int32_t steps = turn - 1 - c.full_at;  // loop steps before the full position
    // Inside the list the request is the rest of the budget, 100 less the steps already taken; at
    // 11 or 5 it is only the closing ids left.
    EXPECT_EQ(*std::max_element(f.e.room_asked.begin() + 1, f.e.room_asked.end()),
              c.asked >= 0 ? c.asked : 100 - steps);
    // A closing turn drops only what its last tokens need.
    if (c.asked >= 0) {
      EXPECT_EQ(s.n_past, 256);
      EXPECT_EQ(s.history_ids.back(), 5);
    }
  }
}

TEST(TurnDriver, LongPromptKeepsItsLastIdsAndAWholeBlock) {
  // A prompt that opens with a tools block the history does not hold yet (a
  // re-prefill) loses ids after the block, never of it.
  for (const int32_t block : {0, 10}) {
    SCOPED_TRACE(block);
    TurnFixture f;
    f.m->session.prefix_token_count = 200;
    f.m->session.tools_block_tokens = block;
    std::vector<int32_t> ids(100, 20);
    // The block's ids are distinct, 30 upward, so a kept block can be told from the tail, and the
    // final id 21 marks the end.
    for (int32_t i = 0; i < block; ++i) ids[static_cast<size_t>(i)] = 30 + i;
    ids.back() = 21;
    f.prompt = ids;
    f.run(16);
    ASSERT_FALSE(f.e.prefills.empty());
    EXPECT_EQ(f.e.prefills[0].token, 40);  // 256 - (16 + 200)
    std::vector<int32_t> kept(ids.begin(), ids.begin() + block);
    // The kept prompt is the whole block, then the last 40 - block ids; for block 10 that is ids 0
    // to 9 and the final 30.
    kept.insert(kept.end(), ids.end() - (40 - block), ids.end());
    EXPECT_EQ(f.prompt, kept);
  }
}

// One candidate step of the call list from a prepared grammar.
struct StepFixture {
  std::unique_ptr<Model> m = test::load_turn_model();
  DecodeState s;
  test::ScriptedEngine e;
  TurnEngine table;
  StepFixture() {
    test::prepare_turn_session(*m, test::kWeatherTools, "weather in Paris");
    s.model = m.get();
    table = e.table();
    s.engine = &table;
    // The model and engine are wired into s first, and the grammar then starts at the beginning of
    // the list.
    setup_call_grammar(*m, s);
  }
  void feed_text(std::string_view text) {
    // A rejected byte fails the test and returns at once.
    for (char c : text) ASSERT_TRUE(accept_call_char(s.grammar, static_cast<unsigned char>(c)));
  }
  int32_t id(std::string_view text) const { return ids_of(*m, text).at(0); }
  std::vector<float> logits(const std::vector<std::pair<int32_t, float>>& p) const {
    return test::peaked(static_cast<int32_t>(m->config.vocab_rows), p);
  }
};

TEST(TurnDriverStep, CandidateWindowAndValidity) {
  StepFixture f;
  f.feed_text("[{\"name\":\"get_weather\",\"arguments\":{\"city\":");
  const int32_t bad = f.id("{");
  const int32_t good = f.id("\"");
  struct Case {
    std::vector<std::pair<int32_t, float>> peaks;
    int32_t want;
  } cases[] = {
      {{{bad, 10.0f}, {good, 9.0f}}, good},       // the best is refused, the next is taken
      {{{good, 10.0f}, {bad, 10.0f}}, good},
      {{{5, 30.0f}, {10, 30.0f}, {good, 1.0f}}, good},  // 5 and 10 never enter the window
  };
  // Each case gets a fresh fixture, because choosing a token advances the grammar.
  for (const Case& c : cases) {
    StepFixture g;
    g.feed_text("[{\"name\":\"get_weather\",\"arguments\":{\"city\":");
    g.s.logits = g.logits(c.peaks);
    int32_t t = -1;
    double p = 0.0;
    choose_call_token(g.s, t, p);
    EXPECT_EQ(t, c.want);
    // p is the chosen token's probability.
    EXPECT_GT(p, 0.0);
    EXPECT_LE(p, 1.0 + 1e-12);
  }
  // Every unmasked id but one is refused: that one is found past the window.
  std::vector<float> l(f.m->config.vocab_rows, kMaskedLogit);
  l[static_cast<size_t>(bad)] = 50.0f;
  l[static_cast<size_t>(good)] = 0.0f;
  f.s.logits = l;
  int32_t t = -1;
  double p = 0.0;
  choose_call_token(f.s, t, p);
  EXPECT_EQ(t, good);
  EXPECT_NEAR(p, 1.0, 1e-9);  // the only valid candidate carries the valid mass
  // Nothing valid: no token.
  StepFixture g;
  g.feed_text("[{\"name\":\"get_weather\",\"arguments\":{\"city\":");
  l[static_cast<size_t>(good)] = kMaskedLogit;
  g.s.logits = l;
  // t still holds the earlier choice, so -1 shows that it was overwritten.
  choose_call_token(g.s, t, p);
  EXPECT_EQ(t, -1);
}

TEST(TurnDriverStep, CallEndOnlyOnceTheListIsClosed) {
  StepFixture f;
  f.feed_text("[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}");
  // 11 outscores the closing bracket but is only valid once the list is closed, so the bracket is
  // taken and the grammar moves to state 9.
  f.s.logits = f.logits({{11, 20.0f}, {f.id("]"), 10.0f}});
  int32_t t = -1;
  double p = 0.0;
  choose_call_token(f.s, t, p);
  EXPECT_EQ(t, f.id("]"));
  EXPECT_EQ(f.s.grammar.state, 9);
  f.s.logits = f.logits({{11, 20.0f}});
  // After the bracket, 11 is accepted.
  choose_call_token(f.s, t, p);
  EXPECT_EQ(t, 11);
}

TEST(TurnDriverStep, RepetitionGuard) {
  struct Case {
    std::vector<std::string> pattern;  // repeated pieces
    int32_t times;
    bool masked;
  } cases[] = {
      {{"a"}, 6, true}, {{"a"}, 5, false}, {{"a", "b"}, 6, true}, {{"a", "b"}, 5, false},
      {{"a", "b", "c", "d"}, 6, true},
  };
  for (const Case& c : cases) {
    StepFixture f;
    f.feed_text("[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"");
    for (int32_t k = 0; k < c.times; ++k)
      for (const std::string& piece : c.pattern) {
        f.s.call_ids.push_back(f.id(piece));
        f.feed_text(piece);
      }
    // The pattern's next repetition is favoured over z. After six repetitions the guard masks it
    // and z is taken; after five it is still allowed.
    const int32_t next = f.id(c.pattern.front());
    f.s.logits = f.logits({{next, 20.0f}, {f.id("z"), 10.0f}});
    int32_t t = -1;
    double p = 0.0;
    choose_call_token(f.s, t, p);
    EXPECT_EQ(t, c.masked ? f.id("z") : next) << c.pattern.size() << " x " << c.times;
  }
}

TEST(TurnDriverStep, NextByteFilter) {
  struct Case {
    std::string text;
    std::string bytes;  // empty with `all`: every logit
    bool all;
  } cases[] = {
      {"", "[", false},
      {"[", "{]", false},
      {"[{\"name\":\"", "gs", false},
      {"[{\"name\":\"get_weather", "\"", false},
      {"[{\"name\":\"get_weather\",\"arguments\":", "{", false},
      {"[{\"name\":\"get_weather\",\"arguments\":{", "\"}", false},
      {"[{\"name\":\"get_weather\",\"arguments\":{\"city\"", ":", false},
      {"[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"P", "", true},
      {"[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"P\"", ",}", false},
      {"[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"P\"}}", ",]", false},
      {"[]", "", false},
  };
  for (const Case& c : cases) {
    StepFixture f;
    f.feed_text(c.text);
    std::vector<unsigned char> b;
    // next_byte_set returns false when every byte may follow, as inside an open string, and leaves
    // the set empty then; after "[]" the set is empty and the result is true.
    EXPECT_EQ(next_byte_set(f.s.grammar, b), !c.all) << c.text;
    std::sort(b.begin(), b.end());
    std::string got(b.begin(), b.end());
    std::string want = c.bytes;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.text;
    // The listed ids have pieces starting with an allowed byte, followed by 11 and 5; an empty
    // list means no filtering, and after "[]" only 11 and 5 remain.
    const std::vector<int32_t> ids = filtered_logit_ids(*f.m, f.s.grammar);
    if (c.all) {
      EXPECT_TRUE(ids.empty());
    } else {
      ASSERT_GE(ids.size(), 2u) << c.text;
      EXPECT_EQ(ids[ids.size() - 2], 11);
      EXPECT_EQ(ids.back(), 5);
      for (size_t i = 0; i + 2 < ids.size(); ++i) {
        const std::string piece = token_piece_text(f.m->tokenizer, ids[i]);
        ASSERT_FALSE(piece.empty());
        EXPECT_NE(want.find(piece[0]), std::string::npos) << c.text << " " << piece;
      }
    }
  }
  // A trigger subset narrows the names.
  StepFixture f;
  f.s.trigger_subset = {"set_light"};
  // The grammar is rebuilt so the subset takes effect, leaving only the first letter of set_light
  // after the name's opening quote.
  setup_call_grammar(*f.m, f.s);
  f.feed_text("[{\"name\":\"");
  std::vector<unsigned char> b;
  next_byte_set(f.s.grammar, b);
  EXPECT_EQ(std::string(b.begin(), b.end()), "s");
}

TEST(TurnDriverText, DetokenizeAndTrim) {
  const auto m = test::load_turn_model();
  const Tokenizer& t = m->tokenizer;
  EXPECT_EQ(detokenize(t, ids_of(*m, "{\"a\": 1}")), "{\"a\": 1}");
  // Negative and out-of-range ids yield no text, and neither do 1 and 2.
  EXPECT_EQ(detokenize(t, {-1, 99999, 1, 2}), "");
  // U+2581 becomes a space; the test vocabulary adds a leading one, which goes.
  ASSERT_EQ(t.add_prefix, 1);
  EXPECT_EQ(detokenize(t, tokenizer_encode(t, " the day", false)), "the day");
  EXPECT_EQ(trim_whitespace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim_whitespace(" \n "), "");
}

TEST(TurnDriverText, SalvageBuildsTheFinishedCalls) {
  StepFixture f;
  // Before any byte there is no finished call, so salvage gives the empty string.
  EXPECT_EQ(salvage_finished_calls(f.s.grammar), "");
  f.feed_text("[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}},{\"name\":\"set_light\",\"arguments\":{\"room\":\"kitchen\"}},{\"name\":\"get");
  // Only calls whose closing brace was fed are kept, and the list is closed after them.
  EXPECT_EQ(salvage_finished_calls(f.s.grammar),
            "[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}},{\"name\":\"set_light\",\"arguments\":{\"room\":\"kitchen\"}}]");
}

}  // namespace
}  // namespace tarvex
