// GCC's optimised sanitizer builds see a false maybe-uninitialized warning
// inside the standard regex templates; it must be off before <regex> is read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "session/preparation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/model.h"
#include "runtime/model_load.h"
#include "session/chat_format.h"
#include "session/context_line.h"
#include "session/process_state.h"
#include "session/retrieval.h"
#include "tests/session/tiny_checkpoint.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/temp_folder.h"

namespace tarvex {
namespace {

// ---- compact_json ----

TEST(CompactJson, DropsBlanksOutsideStringLiteralsOnly) {
  // Each case pairs an input with the exact compact form expected. For example, " { \"a b\" :\t[1
  // ,\n2]\r} " loses its spaces, tab, newline and carriage return outside quotes but keeps the
  // space inside "a b", giving {"a b":[1,2]}.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" { \"a b\" :\t[1 ,\n2]\r} ", "{\"a b\":[1,2]}"},
      {"\"x \\\" y\" z", "\"x \\\" y\"z"},          // an escaped quote keeps the literal open
      {"\"x\\\\\" y", "\"x\\\\\"y"},                 // an escaped backslash escapes nothing further
      {"\"open  literal", "\"open  literal"},        // an unclosed literal keeps everything
      {"a \x01 b", "a\x01" "b"},                     // only the four blanks go
      {"", ""},
  };
  // The input is streamed with each failure so the failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(compact_json(c.in), c.out) << c.in;
  // The cast gives nullptr the type const char*, so the pointer form of the argument is chosen; a
  // null text is expected to compact to the empty string.
  EXPECT_EQ(compact_json(static_cast<const char*>(nullptr)), "");
}

// ---- date-time stamps and the date line ----

TEST(DatetimeStamp, FindsTheFirstSixteenByteStamp) {
  // A stamp is sixteen bytes: a ten-byte date, a capital T or a space, and a five-byte time. In
  // "at 2024-05-01 10:30:00, ..." the stamp starts after the three bytes "at " and the seconds are
  // not part of it. In "x2024-05-01X10:30 1999-..." the first candidate has X as separator, so the
  // first stamp is the one at offset 18 (x, sixteen bytes, a space).
  struct Case {
    const char* text;
    bool found;
    size_t offset;
    const char* date;
    const char* time;
  } cases[] = {
      {"2024-05-01T10:30", true, 0, "2024-05-01", "10:30"},
      {"at 2024-05-01 10:30:00, then 1999-12-31 23:59", true, 3, "2024-05-01", "10:30"},
      {"x2024-05-01X10:30 1999-12-31 23:59", true, 18, "1999-12-31", "23:59"},
      {"2024-05-01 10:3", false, 0, "", ""},           // 15 bytes
      {"2024/05/01 10:30", false, 0, "", ""},
      {"2024-05-01t10:30", false, 0, "", ""},          // only a capital T
      {"2024-05-0110:30 ", false, 0, "", ""},
  };
  // ASSERT ends the whole test on a presence mismatch, so the dereferences below never touch an
  // empty optional.
  for (const Case& c : cases) {
    const std::optional<DatetimeStamp> s = find_datetime_stamp(c.text);
    ASSERT_EQ(s.has_value(), c.found) << c.text;
    if (!s) continue;
    EXPECT_EQ(s->offset, c.offset) << c.text;
    EXPECT_EQ(s->date, c.date) << c.text;
    EXPECT_EQ(s->time, c.time) << c.text;
  }
}

// Only valid for 0 to 99, which covers months and days; 7 gives "07".
std::string two_digits(unsigned v) { return std::string{char('0' + v / 10), char('0' + v % 10)}; }

// std::chrono's proleptic Gregorian calendar is the reference for every date from 0001-01-01 to
// 3000-12-31, about 1.1 million days.
TEST(DateLine, WeekdayOfEveryDayOfYearsOneToThreeThousand) {
  using namespace std::chrono;
  // Indexed by weekday::c_encoding, where Sunday is 0.
  static const char* const names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const sys_days last = sys_days{year{3000} / December / 31};
  int failures = 0;
  // The loop stops after five mismatches, so a wrong weekday formula reports a few examples
  // instead of a million failures.
  for (sys_days d = sys_days{year{1} / January / 1}; d <= last && failures < 5; d += days{1}) {
    const year_month_day ymd{d};
    const int y = static_cast<int>(ymd.year());
    char year_text[8];
    // %04d pads years below 1000, so year 1 becomes "0001" and every date keeps its ten-byte
    // shape.
    std::snprintf(year_text, sizeof year_text, "%04d", y);
    const std::string date = std::string(year_text) + "-" + two_digits(static_cast<unsigned>(ymd.month())) + "-" +
                             two_digits(static_cast<unsigned>(ymd.day()));
    // Year 1, January 1 falls on a Monday, so the first expected line is "date: 0001-01-01 Mon
    // 07:05".
    const std::string expected = "date: " + date + " " + names[weekday{d}.c_encoding()] + " 07:05";
    const std::string got = format_date_line(date, "07:05");
    if (got != expected) {
      ++failures;
      ADD_FAILURE() << got << " != " << expected;
    }
  }
}

// ---- the context line ----

TEST(ContextLine, ObjectsKeysAndPlainText) {
  // A null or empty context gives an empty line. Known keys are written as "key: value" joined by
  // "; ", not in the input's order: locale comes before date in the input but after it in the
  // line. In the volume case, null and "" are skipped and 1.50 is kept as written; only the first
  // battery counts. Members whose value is an object or array (device, network) are dropped, and
  // escaped quotes are decoded.
  struct Case {
    const char* context;
    const char* line;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"{\"locale\":\"en-US\",\"date\":\"2024-05-01T10:30:00\"}", "date: 2024-05-01 Wed 10:30; locale: en-US"},
      // The first member of a key that has a usable value; booleans and numbers as written.
      {" \n{\"volume\":null,\"volume\":\"\",\"volume\":1.50,\"battery\":true,\"battery\":false}",
       "battery: true; volume: 1.50"},
      {"{\"user\":\"Ana \\\"A\\\"\",\"device\":{\"x\":1},\"network\":[1]}", "user: Ana \"A\""},
      {"{\"date\":\"tomorrow\"}", "date: tomorrow"},
      // No known key, not one object, not an object: the text itself.
      {"{\"weather\":\"rain\"}", "{\"weather\":\"rain\"}"},
      {"{\"locale\":\"en\"} extra", "{\"locale\":\"en\"} extra"},
      {"[{\"locale\":\"en\"}]", "[{\"locale\":\"en\"}]"},
      // Plain text with a stamp becomes the date line alone, unless it says "date: ".
      {"Now is 2024-05-01 10:30 in Paris", "date: 2024-05-01 Wed 10:30"},
      {"{\"weather\":\"2023-01-01T00:00\"}", "date: 2023-01-01 Sun 00:00"},
      {"date: 2024-05-01 10:30, Paris", "date: 2024-05-01 10:30, Paris"},
      {"just words", "just words"},
  };
  // A null context is streamed as "(null)" because streaming a null char pointer is undefined.
  for (const Case& c : cases)
    EXPECT_EQ(build_context_line(c.context), c.line) << (c.context != nullptr ? c.context : "(null)");
}

// The cases expect each sixteen-byte stamp to become sixteen blanks and the "date: ..." clause, up
// to its semicolon or the end, to become one blank. So "date: 2024-05-01 Wed 10:30; locale: en-US"
// becomes " ; locale: en-US", and two stamps written back to back become thirty-two blanks.
TEST(ContextLine, InitialContextBlanksStampsAndTheDateClause) {
  const std::string blank(16, ' ');
  struct Case {
    std::string line;
    std::string initial;
  } cases[] = {
      {"date: 2024-05-01 Wed 10:30; locale: en-US", " ; locale: en-US"},
      {"locale: en; date: 2024-05-01 Wed 10:30", "locale: en;  "},
      {"seen 2024-05-01T10:30 and 2024-05-02 11:00.", "seen " + blank + " and " + blank + "."},
      {"user: x 2024-05-01T10:30; date: y; z", "user: x " + blank + ";  ; z"},
      {"2024-05-01T10:302024-05-01T10:30", blank + blank},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(initial_context_of(c.line), c.initial) << c.line;
}

// ---- trigger patterns ----

TEST(Triggers, CompiledPerToolWithAWarningForEachUnusablePattern) {
  // getWeather has one valid pattern, one unclosed group, a number and "FORE". plain is a bare
  // entry without the function wrapper and has only a bad pattern. no_triggers and not_array give
  // no patterns. first_wins repeats its triggers member.
  const std::string tools = compact_json(
      "[{\"type\":\"function\",\"function\":{\"name\":\"getWeather\",\"triggers\":[\"weather\",\"(unclosed\",7,\"FORE\"]}},"
      " {\"name\":\"plain\",\"triggers\":[\"[bad\"]},"
      " {\"name\":\"no_triggers\"},"
      " {\"name\":\"not_array\",\"triggers\":\"x\"},"
      " {\"name\":\"first_wins\",\"triggers\":[\"a\"],\"triggers\":[\"b\",\"c\"]}]");
  // The name maps are what turn "getWeather" into the "get_weather" that the warnings and entries
  // show.
  const ToolSet set = build_tool_set(tools);
  // Capture starts after build_tool_set, so only the output of build_triggers is compared.
  test::StderrCapture capture;
  const std::vector<TriggerEntry> t = build_triggers(tools, set.name_maps);
  const std::string err = capture.finish();
  EXPECT_EQ(err,
            "tarvex: ignoring invalid trigger for get_weather: (unclosed\n"
            "tarvex: ignoring invalid trigger for plain: [bad\n");
  // Entries come only from tools with at least one compiled pattern: plain loses its only one, and
  // the number 7 is skipped with no warning.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].tool_name, "get_weather");
  ASSERT_EQ(t[0].patterns.size(), 2u);
  // "FORE" only matches "forecast" because the patterns are compiled case-insensitively.
  EXPECT_TRUE(std::regex_search("What's the WEATHER like?", t[0].patterns[0]));  // case-insensitive
  EXPECT_TRUE(std::regex_search("the forecast", t[0].patterns[1]));
  // Only the first triggers member of first_wins is read, so it holds just "a".
  EXPECT_EQ(t[1].tool_name, "first_wins");
  EXPECT_EQ(t[1].patterns.size(), 1u);
}

TEST(Triggers, AnOverlongPatternIsRefusedWithoutCompiling) {
  // The standard compiler recurses per element: this would exhaust the stack.
  const std::string pattern(200000, 'a');
  // The second pattern, "ok", shows that refusing one pattern does not drop the rest of the tool.
  const std::string tools = "[{\"name\":\"t\",\"triggers\":[\"" + pattern + "\",\"ok\"]}]";
  test::StderrCapture capture;
  // Without name maps, the tool name "t" is used as written.
  const std::vector<TriggerEntry> t = build_triggers(tools, {});
  EXPECT_EQ(capture.finish(), "tarvex: ignoring invalid trigger for t: " + pattern + "\n");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].patterns.size(), 1u);
}

TEST(Triggers, NothingFromADocumentThatIsNoArray) {
  // A single object is not accepted, and neither is an array followed by other text; both give no
  // triggers at all.
  EXPECT_TRUE(build_triggers("{\"name\":\"a\",\"triggers\":[\"x\"]}", {}).empty());
  EXPECT_TRUE(build_triggers("[{\"name\":\"a\",\"triggers\":[\"x\"]}] junk", {}).empty());
}

// ---- session preparation ----

struct EngineLog {
  // Number of prefill calls, counting the ones made to fail.
  int prefills = 0;
  int restores = 0;
  // The ids of the most recent prefill, kept so tests can compare them with the session's saved
  // prefix ids.
  std::vector<int32_t> ids;
  // Length passed to the latest restore; -1 until a restore happens.
  int32_t restored_length = -1;
  bool fail = false;  // the next prefills fail
};

struct EmbedLog {
  // Counts every call, including those that come back empty.
  int calls = 0;
  int fail_at = -1;  // this call (0-based) and the later ones come back empty
};

// A deterministic stand-in embedding of `dim` values from the ids.
std::vector<float> fake_embedding(void* context, Model&, const std::vector<int32_t>& ids) {
  auto* log = static_cast<EmbedLog*>(context);
  // The call is counted before the failure check, so a failing call still shows in calls; the
  // embedding-failure test relies on calls equalling fail_at + 1.
  const int call = log->calls++;
  if (log->fail_at >= 0 && call >= log->fail_at) return {};
  std::vector<float> v(8, 0.0f);
  // Each id adds 1 + id % 5 to slot (id + position) % 8. For ids {3, 10}: 3 adds 4 to slot 3, and
  // 10 at position 1 adds 1 to slot 11 % 8 = 3, so v[3] is 5. The position term makes a different
  // order of ids give a different row.
  for (size_t i = 0; i < ids.size(); ++i) v[(ids[i] + i) % 8] += 1.0f + static_cast<float>(ids[i] % 5);
  return v;
}

class Preparation : public ::testing::Test {
 protected:
  // The engine hooks and the embedder are installed through process-wide setters, and the process
  // values are reset first, so state from an earlier test does not leak in.
  void SetUp() override {
    reset_process_values();
    engine_.context = &log_;
    // The fake prefill records the ids and fails only while log->fail is set.
    engine_.prefill = [](void* c, Model&, const std::vector<int32_t>& ids) {
      auto* log = static_cast<EngineLog*>(c);
      log->prefills++;
      log->ids = ids;
      return !log->fail;
    };
    engine_.restore = [](void* c, Model&, int32_t n) {
      auto* log = static_cast<EngineLog*>(c);
      log->restores++;
      log->restored_length = n;
    };
    set_prefix_engine(&engine_);
    embedder_ = EmbeddingFunction{&embeds_, &fake_embedding};
    set_embedding_function(&embedder_);
  }
  // The process-wide hooks are cleared, so no later test calls through pointers into this
  // destroyed fixture.
  void TearDown() override {
    set_prefix_engine(nullptr);
    set_embedding_function(nullptr);
    reset_process_values();
  }
  // EXPECT_NE is used here because ASSERT macros can only appear in functions returning void.
  std::unique_ptr<Model> load(std::vector<zolt::HeadSpec> heads = {}, uint32_t context_length = 4096) {
    const std::vector<uint8_t> bytes = test::tiny_session_checkpoint(std::move(heads), context_length);
    std::unique_ptr<Model> m = load_model(bytes.data(), bytes.size(), 1);
    EXPECT_NE(m, nullptr);
    return m;
  }
  // The text of a chat marker as this model's tokenizer spells it.
  std::string p(const Model& m, ChatToken t) { return chat_marker_text(m.tokenizer, t); }

  EngineLog log_;
  EmbedLog embeds_;
  PrefixEngine engine_;
  EmbeddingFunction embedder_;
};

// Tool i is named "tool<i>" and has a one-property object schema. With n = 6 the count passes the
// "more than 5 tools" threshold that turns retrieval on.
std::string tools_json(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += "{\"name\": \"tool" + std::to_string(i) +
           "\", \"description\": \"Tool number " + std::to_string(i) +
           "\", \"parameters\": {\"type\": \"object\", \"properties\": {\"x\": {\"type\": \"string\"}}}}";
  }
  return out + "]";
}

TEST_F(Preparation, WithoutAModelNothingIsPrepared) {
  // A stale error text shows that the failing call overwrites it.
  last_error_text = "old";
  EXPECT_EQ(prepare_session(nullptr, "ctx", "[]", nullptr), -1);
  EXPECT_EQ(last_error_text, "no model loaded; pass a .zolt model to tarvex_load or build with embedded weights");
}

TEST_F(Preparation, PrefixBytesOfEachMode) {
  std::unique_ptr<Model> m = load({zolt::HeadSpec{1}});
  // The system turn expected for the context {"locale":"en"}.
  const std::string sys = p(*m, ChatToken::TURN_START) + "system\nlocale: en" + p(*m, ChatToken::TURN_END) + "\n";

  // No context, no tools: only the opened user turn.
  ASSERT_GT(prepare_session(m.get(), nullptr, nullptr, nullptr), 0);
  // With neither context nor tools, the opened user turn has no newline after "user".
  EXPECT_EQ(m->session.prefix_text, p(*m, ChatToken::TURN_START) + "user");
  EXPECT_EQ(m->session.context_line, "");

  // Ordinary mode: system turn, opened user turn, the tools block.
  ASSERT_GT(prepare_session(m.get(), "{\"locale\":\"en\"}", tools_json(2).c_str(), nullptr), 0);
  EXPECT_EQ(m->session.retrieval_mode, 0);
  EXPECT_EQ(m->session.prefix_text, sys + p(*m, ChatToken::TURN_START) + "user\n" + p(*m, ChatToken::TOOLS_START) +
                                        m->session.tools_json + p(*m, ChatToken::TOOLS_END));
  EXPECT_EQ(m->session.tool_schemas.size(), 2u);
  // Tool texts are only kept for retrieval.
  EXPECT_TRUE(m->session.tool_texts.empty());

  // Retrieval mode: the system turn alone.
  ASSERT_GT(prepare_session(m.get(), "{\"locale\":\"en\"}", tools_json(6).c_str(), nullptr), 0);
  EXPECT_EQ(m->session.retrieval_mode, 1);
  EXPECT_EQ(m->session.prefix_text, sys);
  // The fed ids start with the BOS id and are saved exactly as fed.
  EXPECT_EQ(log_.ids.front(), m->tokenizer.bos_id);
  EXPECT_EQ(m->session.prefix_ids, log_.ids);
  EXPECT_EQ(m->session.tool_texts.size(), 6u);
  ASSERT_EQ(m->session.tool_rows.size(), 6u);
  // Eight values per row, the width fake_embedding produces.
  EXPECT_EQ(m->session.tool_rows[0].size(), 8u);
  EXPECT_EQ(m->session.tool_schemas.size(), 6u);
  // The session's rows and the process-wide tool index hold the same rows.
  EXPECT_EQ(m->session.tool_rows, tool_index.rows);
}

TEST_F(Preparation, RetrievalNeedsSixCanonicalToolsAndTheEmbeddingHead) {
  std::unique_ptr<Model> with_head = load({zolt::HeadSpec{1}});
  prepare_session(with_head.get(), nullptr, tools_json(5).c_str(), nullptr);
  EXPECT_EQ(with_head->session.retrieval_mode, 0);
  EXPECT_EQ(embeds_.calls, 0);

  // Six tools that cannot be normalised stay as given and fail the canonical read.
  std::string broken = tools_json(5);
  // The sixth entry is inserted before the closing bracket and holds "tru", so the list has six
  // entries that cannot be read.
  broken.insert(broken.size() - 1, ", {\"name\": \"bad\", \"v\": tru}");
  prepare_session(with_head.get(), nullptr, broken.c_str(), nullptr);
  EXPECT_EQ(with_head->session.retrieval_mode, 0);
  EXPECT_TRUE(with_head->session.tool_texts.empty());
  EXPECT_EQ(embeds_.calls, 0);

  // A verifier head can embed a text, but never turns retrieval on.
  std::unique_ptr<Model> verifier_only = load({zolt::HeadSpec{2}});
  prepare_session(verifier_only.get(), nullptr, tools_json(6).c_str(), nullptr);
  EXPECT_EQ(verifier_only->session.retrieval_mode, 0);
  EXPECT_EQ(embeds_.calls, 0);
}

TEST_F(Preparation, ASecondInitWithTheSameInputsPrefillsAndEmbedsNothing) {
  std::unique_ptr<Model> m = load({zolt::HeadSpec{1}});
  const std::string tools = tools_json(6);
  const int32_t n = prepare_session(m.get(), "{\"locale\":\"en\"}", tools.c_str(), nullptr);
  ASSERT_GT(n, 0);
  EXPECT_EQ(log_.prefills, 1);
  EXPECT_EQ(embeds_.calls, 6);

  // The conversation is reset and the schemas are compiled again on the reuse road.
  m->session.tool_schemas.clear();
  m->session.history_ids = {1, 2};
  m->session.n_past = 40;
  m->session.first_user_turn_pending = 0;
  m->session.chosen_tools = {0, 1};
  m->session.tools_block_tokens = 2;
  m->session.grounding_enabled = 0;
  tool_result_pending = 1;
  // The same inputs give the same length without a new prefill or new embeddings; the engine is
  // restored once to that length.
  EXPECT_EQ(prepare_session(m.get(), "{\"locale\":\"en\"}", tools.c_str(), nullptr), n);
  EXPECT_EQ(log_.prefills, 1);
  EXPECT_EQ(log_.restores, 1);
  EXPECT_EQ(log_.restored_length, n);
  EXPECT_EQ(embeds_.calls, 6);
  EXPECT_EQ(m->session.tool_schemas.size(), 6u);
  EXPECT_EQ(m->session.n_past, n);
  EXPECT_TRUE(m->session.history_ids.empty() && m->session.chosen_tools.empty());
  EXPECT_EQ(m->session.tools_block_tokens, 0);
  EXPECT_EQ(m->session.first_user_turn_pending, 1);
  EXPECT_EQ(m->session.grounding_enabled, 1);
  EXPECT_EQ(tool_result_pending, 0);

  // One byte of one tool changes its row: all six are embedded again.
  std::string changed = tools;
  // Only one byte of tool3's description changes, yet the embedding count goes from 6 to 12.
  changed.replace(changed.find("number 3"), 8, "number 4");
  prepare_session(m.get(), "{\"locale\":\"en\"}", changed.c_str(), nullptr);
  EXPECT_EQ(embeds_.calls, 12);
  // Same prefix text (retrieval mode shows no tools in it): the engine state is reused.
  EXPECT_EQ(log_.prefills, 1);
}

TEST_F(Preparation, ContextFieldsAndHistoryStart) {
  std::unique_ptr<Model> m = load();
  ASSERT_GT(prepare_session(m.get(), "{\"locale\":\"en-US\",\"date\":\"2024-05-01T10:30:00\"}", "[]", nullptr), 0);
  EXPECT_EQ(m->session.context_line, "date: 2024-05-01 Wed 10:30; locale: en-US");
  EXPECT_EQ(m->session.initial_context, " ; locale: en-US");
  // The history starts as the initial context, with the date clause blanked.
  EXPECT_EQ(m->session.history_text, " ; locale: en-US");
  EXPECT_EQ(m->session.initialised, 1);
}

TEST_F(Preparation, APrefixAsLongAsTheContextIsRefusedAndChangesNothing) {
  std::unique_ptr<Model> m = load();
  const std::string tools = tools_json(3);
  const int32_t n = prepare_session(m.get(), "{\"locale\":\"en\"}", tools.c_str(), nullptr);
  ASSERT_GT(n, 0);
  // The second init makes `before` a state different from the one the refused call asks for.
  prepare_session(m.get(), "{\"user\":\"first\"}", "[]", nullptr);
  const SessionState before = m->session;
  const int before_prefills = log_.prefills;

  // A prefix of exactly n tokens in a context of n is refused; n + 1 below is accepted, so the
  // prefix must be strictly shorter than the context.
  m->config.context_length = static_cast<uint32_t>(n);
  // Set so the test can show that a refused init leaves the pending flag alone.
  tool_result_pending = 1;
  EXPECT_EQ(prepare_session(m.get(), "{\"locale\":\"en\"}", tools.c_str(), nullptr), -1);
  EXPECT_EQ(last_error_text,
            "tarvex_init context budget exceeded: static prefix is " + std::to_string(n) +
                " tokens, model context is " + std::to_string(n) +
                " tokens; reduce system/tools JSON or declare more than 5 tools to enable per-turn retrieval");
  EXPECT_EQ(log_.prefills, before_prefills);
  EXPECT_EQ(tool_result_pending, 1);
  EXPECT_EQ(m->session.prefix_text, before.prefix_text);
  EXPECT_EQ(m->session.tools_json, before.tools_json);
  EXPECT_EQ(m->session.context_line, before.context_line);
  EXPECT_EQ(m->session.tool_schemas.size(), before.tool_schemas.size());

  m->config.context_length = static_cast<uint32_t>(n + 1);
  EXPECT_EQ(prepare_session(m.get(), "{\"locale\":\"en\"}", tools.c_str(), nullptr), n);
  // A successful init clears the error text.
  EXPECT_EQ(last_error_text, "");
  EXPECT_EQ(log_.prefills, before_prefills + 1);
}

TEST_F(Preparation, TriggersAreKeptUnderTheNormalisedName) {
  std::unique_ptr<Model> m = load();
  test::StderrCapture capture;
  prepare_session(m.get(), nullptr, "[{\"name\":\"getWeather\",\"triggers\":[\"(\",\"rain\"]}]", nullptr);
  EXPECT_EQ(capture.finish(), "tarvex: ignoring invalid trigger for get_weather: (\n");
  ASSERT_EQ(m->session.triggers.size(), 1u);
  EXPECT_EQ(m->session.triggers[0].tool_name, "get_weather");
  EXPECT_EQ(m->session.triggers[0].patterns.size(), 1u);
  // The triggers member is removed from the tools text given to the model.
  EXPECT_EQ(m->session.tools_json.find("triggers"), std::string::npos);
}

// A failed feed of the new prefix has already ended the previous session in
// the engine: nothing is prepared, and whichever prefix comes next is fed.
TEST_F(Preparation, AFailedPrefixFeedPreparesNoSessionAndTheNextInitFeeds) {
  std::unique_ptr<Model> m = load();
  const std::string a = tools_json(1), b = tools_json(2);
  // Each round starts from a good session on a and fails on b. The first round then asks again for
  // a, the second for b. Both must be fed in full.
  for (const std::string* next : {&a, &b}) {
    SCOPED_TRACE(next == &a ? "the earlier prefix" : "the failed one");
    ASSERT_GT(prepare_session(m.get(), nullptr, a.c_str(), nullptr), 0);
    const std::string tools_before = m->session.tools_json;
    log_.fail = true;
    tool_result_pending = 1;
    const int prefills = log_.prefills, restores = log_.restores;
    EXPECT_EQ(prepare_session(m.get(), nullptr, b.c_str(), nullptr), -1);
    EXPECT_EQ(last_error_text, "the static prefix could not be fed");
    EXPECT_EQ(log_.prefills, prefills + 1);
    EXPECT_EQ(m->session.initialised, 0);
    // The saved prefix is cleared, so the next init cannot match it and restore.
    EXPECT_TRUE(m->session.prefix_text.empty() && m->session.prefix_ids.empty());
    EXPECT_EQ(m->session.tools_json, tools_before);  // nothing of the new session is kept
    EXPECT_EQ(tool_result_pending, 1);

    log_.fail = false;
    const int32_t n = prepare_session(m.get(), nullptr, next->c_str(), nullptr);
    ASSERT_GT(n, 0);
    EXPECT_EQ(log_.prefills, prefills + 2);
    // No restore in either round, even when the next prefix is the earlier one.
    EXPECT_EQ(log_.restores, restores);
    EXPECT_EQ(m->session.initialised, 1);
    EXPECT_EQ(m->session.prefix_ids, log_.ids);
    EXPECT_EQ(m->session.n_past, n);
  }
}

TEST_F(Preparation, ReuseNeedsTheSavedIdsAsWellAsTheText) {
  std::unique_ptr<Model> m = load();
  const std::string tools = tools_json(2);
  ASSERT_GT(prepare_session(m.get(), nullptr, tools.c_str(), nullptr), 0);
  const std::vector<int32_t> ids = m->session.prefix_ids;
  // Only the last saved id is changed, to 20 or 21, whichever differs from the real one; the saved
  // text stays the same.
  m->session.prefix_ids.back() = ids.back() == 20 ? 21 : 20;
  ASSERT_GT(prepare_session(m.get(), nullptr, tools.c_str(), nullptr), 0);
  // Matching text with different ids still leads to a full prefill, and the true ids are saved
  // again.
  EXPECT_EQ(log_.prefills, 2);
  EXPECT_EQ(log_.restores, 0);
  EXPECT_EQ(m->session.prefix_ids, ids);
}

// An empty embedding is a failed side pass, not a row of zeros: init fails,
// the previous session stays, and the index keeps the rows it had.
TEST_F(Preparation, AFailedToolEmbeddingFailsTheInitAndKeepsTheIndex) {
  std::unique_ptr<Model> m = load({zolt::HeadSpec{1}});
  const std::string six = tools_json(6);
  ASSERT_GT(prepare_session(m.get(), "{\"locale\":\"en\"}", six.c_str(), nullptr), 0);
  const ToolIndex index_before = tool_index;
  const SessionState before = m->session;
  // The cache path is passed so the test can show that a failed build writes no cache file.
  const test::TempFolder dir("prep-failed");
  const std::string file = dir.file("tools.cache");
  // With seven tools, fail_at 0 fails the first embedding and 3 fails the fourth, after three have
  // succeeded.
  for (const int fail_at : {0, 3}) {
    SCOPED_TRACE(fail_at);
    embeds_ = EmbedLog{0, fail_at};
    // Both the context and the tools differ from the kept session, so any partial update would
    // show.
    EXPECT_EQ(prepare_session(m.get(), "{\"locale\":\"fr\"}", tools_json(7).c_str(), file.c_str()), -1);
    EXPECT_EQ(last_error_text, "a tool embedding could not be computed");
    EXPECT_EQ(embeds_.calls, fail_at + 1);  // the first failure ends the build
    EXPECT_EQ(tool_index.rows, index_before.rows);
    EXPECT_EQ(tool_index.input_hash, index_before.input_hash);
    EXPECT_EQ(m->session.tool_rows, before.tool_rows);
    EXPECT_EQ(m->session.tool_texts.size(), 6u);
    EXPECT_EQ(m->session.context_line, before.context_line);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // Neither round reaches the prefix feed.
  EXPECT_EQ(log_.prefills, 1);
}

TEST_F(Preparation, ToolsTextThatIsNotJsonGetsANoticeAndIsKeptAsText) {
  std::unique_ptr<Model> m = load();
  const std::string notice = "tarvex: tools text is not JSON; it is passed to the model as given\n";
  // Text that is not JSON, trailing text and an unclosed array get the notice. A valid array, an
  // object, blanks, the empty string and null do not.
  struct Case {
    const char* tools;
    bool noticed;
  } cases[] = {
      {"# tarvex\n\nA README passed as tools.", true},
      {"[{\"name\": \"a\"}] trailing", true},
      {"[{\"name\": \"a\"", true},
      {"[{\"name\": \"a\"}]", false},
      {"{\"not\": \"an array\"}", false},
      {" \n\t", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools != nullptr ? c.tools : "(null)");
    test::StderrCapture capture;
    EXPECT_GT(prepare_session(m.get(), nullptr, c.tools, nullptr), 0);
    EXPECT_EQ(capture.finish(), c.noticed ? notice : "");
    if (c.noticed) {
      // Noticed text is still compacted: "[{\"name\": \"a\"}] trailing" is kept as
      // [{"name":"a"}]trailing.
      EXPECT_EQ(m->session.tools_json, compact_json(c.tools));
    }
  }
}

}  // namespace
}  // namespace tarvex
