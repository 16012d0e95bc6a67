// Whole turns on generated checkpoints with real forward passes: session
// preparation, turn building and the turn driver on the runtime engine. The
// weights are random, so what the model says is arbitrary; what must hold is
// what the grammar and the driver guarantee: one valid JSON object, calls of
// declared tools only whose arguments satisfy the schemas, the token budget,
// and a conversation that stays inside the context and matches the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/forward.h"
#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "schema/canonical.h"
#include "schema/json.h"
#include "schema/schema.h"
#include "session/preparation.h"
#include "session/process_state.h"
#include "session/turn.h"
#include "session/turn_driver.h"
#include "tests/session/engine_model.h"
#include "tests/support/reference_validator.h"
#include "tests/support/scripted_engine.h"
#include "tests/support/scripted_session.h"

namespace tarvex {
namespace {

using test::engine_checkpoint;
using test::kEmbeddingHead;
using test::kGateHead;
using test::kVerifierHead;
using test::load_engine_model;

const std::string kTools[] = {
    "{\"name\":\"get_weather\",\"description\":\"Current weather for a city\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"city\":{\"type\":\"string\"},\"unit\":{\"type\":\"string\",\"enum\":[\"celsius\","
    "\"fahrenheit\"]}},\"required\":[\"city\"]}}",
    "{\"name\":\"set_light\",\"description\":\"Switch a light\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"room\":{\"type\":\"string\",\"enum\":[\"living room\",\"kitchen\",\"bedroom\"]},"
    "\"brightness\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":100}},\"required\":[\"room\"]}}",
    "{\"name\":\"send_message\",\"description\":\"Send a text message\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"to\":{\"type\":\"string\"},\"body\":{\"type\":\"string\"}},\"required\":[\"to\",\"body\"]}}",
    "{\"name\":\"set_alarm\",\"description\":\"Set an alarm\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"hour\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":23},\"label\":{\"type\":\"string\"}},"
    "\"required\":[\"hour\"]}}",
    "{\"name\":\"play_music\",\"description\":\"Play music\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"genre\":{\"type\":\"string\",\"enum\":[\"jazz\",\"rock\",\"classical\"]},"
    "\"shuffle\":{\"type\":\"boolean\"}}}}",
    "{\"name\":\"call_contact\",\"description\":\"Phone a contact\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"name\":{\"type\":\"string\"}},\"required\":[\"name\"]}}",
    "{\"name\":\"set_volume\",\"description\":\"Set the volume\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"level\":{\"type\":\"number\",\"minimum\":0,\"maximum\":10}},\"required\":[\"level\"]}}",
};

std::string tools_of(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) out += (i > 0 ? "," : "") + kTools[i];
  return out + "]";
}

const char* kContext = "{\"date\":\"2024-05-01T10:30:00\",\"locale\":\"en-US\",\"device\":\"phone\"}";

const JsonValue* member(const JsonValue& object, const std::string& key) {
  for (const JsonMember& m : object.members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Checks one result against the declared tools (the session's schemas hold
// every declared tool outside retrieval mode).
// Returns the number of calls it checked.
size_t check_result(const std::string& out, const std::vector<ToolSchema>& tools, const std::string& label) {
  size_t checked = 0;
  SCOPED_TRACE(label + ": " + out);
  size_t pos = 0;
  std::string canonical;
  EXPECT_TRUE(canonicalize_json(out, pos, canonical));
  EXPECT_EQ(pos, out.size());
  const JsonValue doc = parse_json_document(out);
  EXPECT_EQ(doc.kind, JsonKind::object);
  const JsonValue* type = member(doc, "type");
  if (type == nullptr) {
    ADD_FAILURE() << "no type";
    return checked;
  }
  EXPECT_TRUE(type->text == "call" || type->text == "respond") << type->text;
  for (const char* list : {"function_calls", "suppressed_calls"}) {
    const JsonValue* calls = member(doc, list);
    if (calls == nullptr || calls->kind != JsonKind::array) {
      ADD_FAILURE() << "no " << list << " array";
      continue;
    }
    for (const JsonValue& call : calls->items) {
      const JsonValue* name = member(call, "name");
      const JsonValue* arguments = member(call, "arguments");
      if (call.kind != JsonKind::object || name == nullptr || arguments == nullptr) {
        ADD_FAILURE() << "not a call";
        continue;
      }
      const auto tool = std::find_if(tools.begin(), tools.end(), [&](const ToolSchema& t) { return t.name == name->text; });
      if (tool == tools.end()) {
        ADD_FAILURE() << "undeclared tool " << name->text;
        continue;
      }
      ++checked;
      std::string why;
      if (tool->has_parameters != 0) {
        EXPECT_TRUE(test::reference_validate(tool->parameters, *arguments, {}, &why)) << why;
      }
    }
  }
  return checked;
}

// The conversation's bookkeeping after a turn: inside the context, and the
// cache holds exactly the prefix and the history.
void check_conversation(const Model& m, const std::string& label) {
  SCOPED_TRACE(label);
  const SessionState& s = m.session;
  EXPECT_LE(s.n_past, static_cast<int32_t>(m.config.context_length));
  EXPECT_EQ(s.n_past, s.prefix_token_count + static_cast<int32_t>(s.history_ids.size()));
  std::vector<int32_t> expected = s.prefix_ids;
  expected.insert(expected.end(), s.history_ids.begin(), s.history_ids.end());
  EXPECT_EQ(m.cache_ids, expected);
}

struct Turn {
  const char* text;
  int32_t max_tokens;
  bool tool_result = false;  // the input is given as the result of the previous calls
};

// Runs the turns in one session and checks each; returns the calls checked.
size_t run_turns(Model& m, const std::vector<Turn>& turns, const std::vector<ToolSchema>& declared) {
  size_t checked = 0;
  std::vector<char> out(1 << 16);
  for (size_t i = 0; i < turns.size(); ++i) {
    const Turn& t = turns[i];
    const std::string label = "turn " + std::to_string(i) + " (" + t.text + ")";
    tool_result_pending = t.tool_result ? 1 : 0;  // the C interface's test of the input
    const int32_t generated = run_turn(m, t.text, t.max_tokens, out.data(), static_cast<int32_t>(out.size()));
    EXPECT_GE(generated, 0) << label;
    EXPECT_LE(generated, t.max_tokens) << label;
    checked += check_result(out.data(), declared, label);
    check_conversation(m, label);
  }
  return checked;
}

std::vector<ToolSchema> declared_schemas(const std::string& tools_json) {
  std::vector<ToolSchema> schemas;
  compile_tool_schemas(schemas, std::string_view(tools_json));
  return schemas;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_values(); }
  void TearDown() override { reset_process_values(); }
};

// A tool whose trigger makes the grammar call it; its name and its one enum
// argument are pieces of the test vocabulary, so the call fits in the steps
// left after the reasoning even on random weights.
const std::string kTriggeredTool =
    "{\"name\":\"weather\",\"description\":\"Weather here\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"unit\":{\"type\":\"string\",\"enum\":[\"celsius\",\"fahrenheit\"]}},"
    "\"required\":[\"unit\"]},\"triggers\":[\"\\\\b(weather|celsius)\\\\b\"]}";

TEST_F(EndToEnd, OrdinaryTurnsHonourTheGrammarAndTheBudget) {
  struct Case {
    std::vector<int32_t> heads;
    uint64_t seed;
  } cases[] = {{{kVerifierHead, kGateHead}, 1}, {{}, 2}, {{kGateHead}, 3}};
  const std::string tools = "[" + kTools[0] + "," + kTools[2] + "," + kTriggeredTool + "]";
  size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    reset_process_values();
    const std::unique_ptr<Model> m =
        load_engine_model(engine_checkpoint({.heads = c.heads, .context_length = 1024, .seed = c.seed}));
    ASSERT_NE(m, nullptr);
    ASSERT_GT(prepare_session(m.get(), kContext, tools.c_str(), nullptr), 0);
    ASSERT_EQ(m->session.triggers.size(), 1u);
    const std::vector<ToolSchema> declared = m->session.tool_schemas;
    ASSERT_EQ(declared.size(), 3u);
    calls += run_turns(*m,
                       {{"what is the weather in Paris in celsius", 96},
                        {"{\"temperature\":21,\"sky\":\"clear\"}", 64, true},
                        {"is it cold, in celsius", 1},
                        {"text Anna that I am late", 0},
                        {"and the weather tomorrow in celsius", 80},
                        {"{\"ok\":true}", 48, true},
                        {"the weather in fahrenheit then", 120}},
                       declared);
  }
  // The triggered turns call the light switch; the checks above saw calls.
  EXPECT_GT(calls, 0u);
}

TEST_F(EndToEnd, LongConversationsStayInsideTheContext) {
  // A short context that the turns overflow: every turn then needs room.
  const std::string tools = "[" + kTriggeredTool + "]";
  const std::unique_ptr<Model> m =
      load_engine_model(engine_checkpoint({.heads = {kVerifierHead}, .context_length = 160, .seed = 4}));
  ASSERT_NE(m, nullptr);
  const int32_t P = prepare_session(m.get(), nullptr, tools.c_str(), nullptr);
  ASSERT_GT(P, 0);
  ASSERT_LT(P + 60, 160);
  const std::vector<ToolSchema> declared = m->session.tool_schemas;
  std::vector<Turn> turns;
  for (int i = 0; i < 5; ++i) turns.push_back({i % 2 == 0 ? "what is the weather in celsius" : "tell me a joke", 24});
  std::vector<ForwardCallRecord> log;
  set_forward_call_log(&log);
  run_turns(*m, turns, declared);
  set_forward_call_log(nullptr);
  EXPECT_LT(m->session.history_ids.size() + static_cast<size_t>(P), 5u * 24u + static_cast<size_t>(P));
  // A turn re-feeds the kept history at most once (each re-feed starts right
  // after the prefix), so the session feeds about one context's worth of
  // positions per turn (886 here), not the history again for every decoded
  // token (8,302).
  int64_t fed = 0, refeeds = 0;
  for (const ForwardCallRecord& r : log) {
    fed += r.count;
    if (r.start == P) refeeds += 1;
  }
  EXPECT_LE(refeeds, 5);
  EXPECT_LE(fed, 1000);
}

TEST_F(EndToEnd, AModelThatRepeatsItsFirstCallIsNeverCutShort) {
  // The demo's light switch, both enums required: the second call of the
  // same room and state has nothing left to write but the repeat. The
  // scripted model wants the first call over and over; where the grammar
  // refuses that, it takes a closing byte, else a letter.
  const std::string tools =
      "[{\"name\":\"set_lights\",\"description\":\"Turn the lights of a room on or off\",\"parameters\":{"
      "\"type\":\"object\",\"properties\":{\"room\":{\"type\":\"string\",\"enum\":[\"kitchen\",\"bedroom\","
      "\"living room\",\"office\"]},\"state\":{\"type\":\"string\",\"enum\":[\"on\",\"off\"]}},"
      "\"required\":[\"room\",\"state\"]}}]";
  const std::unique_ptr<Model> m = test::load_turn_model();
  ASSERT_NE(m, nullptr);
  test::prepare_turn_session(*m, tools, "turn on the kitchen light");
  const Tokenizer& tok = m->tokenizer;
  const int32_t vocab = static_cast<int32_t>(m->config.vocab_rows);
  const std::string first = "{\"name\":\"set_lights\",\"arguments\":{\"room\":\"kitchen\",\"state\":\"on\"}}";
  const std::string wanted = "[" + first + "," + first + "," + first + "]";
  const int32_t byte0 = 14;  // the byte tokens of the test vocabulary
  test::ScriptedEngine e;
  e.vocab = vocab;
  e.logits_for = [&](const std::vector<int32_t>& ids) {
    std::vector<float> l(static_cast<size_t>(vocab), 0.0f);
    const auto list = std::find(ids.rbegin(), ids.rend(), 10);
    if (list == ids.rend()) {
      l[7] = 20.0f;  // no reasoning
      return l;
    }
    if (ids.back() == 11) {
      l[5] = 20.0f;
      return l;
    }
    std::string text;
    for (auto it = list.base(); it != ids.end(); ++it) text += token_piece_text(tok, *it);
    for (char c = 'a'; c <= 'z'; ++c) l[static_cast<size_t>(byte0 + c)] = 1.0f;
    for (char c : std::string("\"}]")) l[static_cast<size_t>(byte0 + c)] = 3.0f;
    if (text == wanted) l[11] = 20.0f;
    const int32_t next = test::piece_along(tok, vocab, wanted, text);
    if (next >= 0) l[static_cast<size_t>(next)] = 20.0f;
    return l;
  };
  std::vector<int32_t> prompt = test::ids_of(*m, "turn on the kitchen light");
  std::vector<char> out(4096, '\0');
  tool_result_pending = 0;
  const TurnEngine table = e.table();
  const int32_t n = generate_turn(*m, prompt, 200, 0, out.data(), static_cast<int32_t>(out.size()), table);
  ASSERT_GT(n, 0);
  // The list was closed by the grammar, not cut off and salvaged: its end
  // marker and the turn's end follow it.
  const std::vector<int32_t>& fed = m->session.history_ids;  // the trials of the look-ahead are not in it
  const auto open = std::find(fed.begin(), fed.end(), 10);
  const auto close = std::find(open, fed.end(), 11);
  ASSERT_NE(close, fed.end()) << out.data();
  EXPECT_EQ(std::vector<int32_t>(close, fed.end()), (std::vector<int32_t>{11, 5}));
  std::string written;
  for (auto it = open + 1; it != close; ++it) written += token_piece_text(tok, *it);
  EXPECT_EQ(written, "[" + first + ",{\"name\":\"set_lights\",\"arguments\":{\"room\":\"kitchen\",\"state\":\"off\"}}]");
  std::string why;
  test::ReferenceOptions options;
  EXPECT_TRUE(test::reference_check_call_list(m->session.tool_schemas, written, options, &why)) << why;
  const std::string result = out.data();
  EXPECT_NE(result.find("\"success\":true"), std::string::npos) << result;
  EXPECT_EQ(result.find("truncated"), std::string::npos) << result;
}

TEST_F(EndToEnd, RetrievalTurnsShowFiveToolsAndCallOnlyThose) {
  const std::string tools = tools_of(7);
  const std::vector<ToolSchema> declared = declared_schemas(tools);
  const std::unique_ptr<Model> m = load_engine_model(
      engine_checkpoint({.heads = {kEmbeddingHead, kVerifierHead, kGateHead}, .context_length = 2048, .seed = 5}));
  ASSERT_NE(m, nullptr);
  ASSERT_GT(prepare_session(m.get(), kContext, tools.c_str(), nullptr), 0);
  ASSERT_EQ(m->session.retrieval_mode, 1);
  const Turn turns[] = {
      {"play some jazz please", 96},
      {"{\"status\":\"playing\"}", 48, true},
      {"set an alarm for seven", 96},
      {"call my mother", 64},
      {"turn the volume down to three", 80},
  };
  std::vector<char> out(1 << 16);
  size_t calls = 0;
  for (size_t i = 0; i < std::size(turns); ++i) {
    const Turn& t = turns[i];
    const std::string label = "turn " + std::to_string(i) + " (" + t.text + ")";
    const std::vector<int32_t> chosen_before = m->session.chosen_tools;
    tool_result_pending = t.tool_result ? 1 : 0;  // the C interface's test of the input
    const int32_t generated = run_turn(*m, t.text, t.max_tokens, out.data(), static_cast<int32_t>(out.size()));
    EXPECT_GE(generated, 0) << label;
    EXPECT_LE(generated, t.max_tokens) << label;
    ASSERT_EQ(m->session.chosen_tools.size(), 5u) << label;
    if (t.tool_result) {
      EXPECT_EQ(m->session.chosen_tools, chosen_before) << label;
    }
    // The grammar admits only the chosen tools.
    std::vector<ToolSchema> shown;
    for (const int32_t k : m->session.chosen_tools) shown.push_back(declared[static_cast<size_t>(k)]);
    calls += check_result(out.data(), shown, label);
    EXPECT_EQ(m->session.tool_schemas.size(), 5u) << label;
    EXPECT_EQ(m->sink_count, m->session.prefix_token_count + m->session.tools_block_tokens) << label;
    check_conversation(*m, label);
  }
  (void)calls;
}

}  // namespace
}  // namespace tarvex
