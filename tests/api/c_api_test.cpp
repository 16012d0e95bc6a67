// The six exported functions: argument checks, messages, the error JSON,
// the token budget, the tool-result flag, reset and the embedding readout.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/attention_hooks.h"
#include "runtime/conversation.h"
#include "runtime/kv_cache.h"
#include "runtime/model.h"
#include "tests/api/api_fixture.h"
#include "tests/support/temp_folder.h"
#include "tools/demo/demo_model.h"

namespace tarvex::test {
namespace {

// The 49-character error object that tarvex_complete writes while no session exists; the
// truncation test depends on this length.
constexpr char kErrorJson[] = "{\"type\":\"error\",\"error\":\"tarvex_init not called\"}";
// Reported by tarvex_init and tarvex_embed when no model is loaded.
constexpr char kNoModel[] = "no model loaded; pass a .zolt model to tarvex_load or build with embedded weights";

// What the last turn was handed.
struct TurnSeen {
  int calls = 0;
  std::string text;
  // Starts at -99 so that a turn that never ran can be told apart from one that was given a budget
  // of 0.
  int32_t max_tokens = -99;
  uint8_t tool_result = 0;
};
// Global because the turn runner is a plain function pointer with no context argument; Api::SetUp
// clears it before each test.
TurnSeen seen;

// Records what the library passed to the runner, including tool_result_pending as it stands during
// the turn, and returns 3 so tests can see that the fake's return value passes through unchanged.
int32_t fake_turn(Model&, const char* text, int32_t max_tokens, char* out, int32_t out_size) {
  ++seen.calls;
  seen.text = text;
  seen.max_tokens = max_tokens;
  seen.tool_result = tool_result_pending;
  // snprintf writes at most out_size - 1 characters and a zero byte, so a short buffer gets a cut
  // but terminated text.
  if (out != nullptr && out_size > 0) std::snprintf(out, static_cast<size_t>(out_size), "{\"fake\":1}");
  return 3;
}

class Api : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The base SetUp runs first, so process values are also reset before the record is cleared.
    seen = TurnSeen{};
  }
};

// Maps a null pointer to "(null)", so a comparison reports it instead of building a string from
// null.
std::string error_text() {
  const char* e = tarvex_last_error();
  return e == nullptr ? "(null)" : e;
}

TEST_F(Api, LastErrorIsEmptyNotNullBeforeAndAfterSuccess) {
  ASSERT_NE(tarvex_last_error(), nullptr);
  EXPECT_STREQ(tarvex_last_error(), "");
  EXPECT_EQ(tarvex_load(nullptr, 0), -1);
  EXPECT_EQ(error_text(), "invalid .zolt model");
  load(api_checkpoint());
  ASSERT_NE(tarvex_last_error(), nullptr);
  EXPECT_STREQ(tarvex_last_error(), "");
  EXPECT_GT(tarvex_init(nullptr, kOneTool, nullptr), 0);
  EXPECT_STREQ(tarvex_last_error(), "");
}

TEST_F(Api, RefusedLoadKeepsTheModelAndItsSession) {
  set_turn_runner(&fake_turn);
  const std::vector<uint8_t> bytes = api_checkpoint();
  load_and_init(bytes);
  const Model* before = current_model;
  // Eleven bytes and a null pointer with a real size are both refused by the argument check
  // ("invalid"), before the current model is touched, so the old session keeps serving turns.
  EXPECT_EQ(tarvex_load(bytes.data(), 11), -1);
  EXPECT_EQ(error_text(), "invalid .zolt model");
  EXPECT_EQ(tarvex_load(nullptr, bytes.size()), -1);
  EXPECT_EQ(error_text(), "invalid .zolt model");
  EXPECT_EQ(current_model, before);
  char out[64];
  EXPECT_EQ(tarvex_complete("hello", 5, out, sizeof out), 3);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_STREQ(out, "{\"fake\":1}");
  EXPECT_STREQ(tarvex_last_error(), "");
}

TEST_F(Api, FailedLoadLeavesNoModel) {
  set_turn_runner(&fake_turn);
  const std::vector<uint8_t> good = api_checkpoint();
  std::vector<uint8_t> corrupt = good;
  // Both bad inputs pass the argument check but fail while loading ("failed to load"), after the
  // old model has been dropped, so current_model ends up null.
  corrupt[0] ^= 0xFF;  // the tag
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  for (const std::vector<uint8_t>* bad : {&corrupt, &truncated}) {
    // Each bad input starts from a working session, so every iteration shows that this session is
    // lost.
    load_and_init(good);
    EXPECT_EQ(tarvex_load(bad->data(), bad->size()), -1);
    EXPECT_EQ(error_text(), "failed to load .zolt model");
    EXPECT_EQ(current_model, nullptr);
    char out[100];
    EXPECT_EQ(tarvex_complete("hello", 5, out, sizeof out), -1);
    EXPECT_EQ(error_text(), "tarvex_init not called");
    EXPECT_STREQ(out, kErrorJson);
    EXPECT_EQ(tarvex_init(nullptr, kOneTool, nullptr), -1);
    EXPECT_EQ(error_text(), kNoModel);
  }
  EXPECT_EQ(seen.calls, 0);
}

TEST_F(Api, ANewLoadEndsTheSessionButNotTheProcessValues) {
  set_turn_runner(&fake_turn);
  const std::vector<uint8_t> bytes = api_checkpoint();
  load_and_init(bytes);
  // A new load ends the session but keeps this process flag; only the successful init that follows
  // clears it.
  tool_result_pending = 1;
  load(bytes);
  EXPECT_EQ(tool_result_pending, 1);
  char out[100];
  EXPECT_EQ(tarvex_complete("hello", 5, out, sizeof out), -1);
  EXPECT_STREQ(out, kErrorJson);
  ASSERT_GT(tarvex_init(nullptr, kOneTool, nullptr), 0);
  EXPECT_EQ(tool_result_pending, 0);
  EXPECT_EQ(tarvex_complete("hello", 5, out, sizeof out), 3);
}

// The error JSON is cut at the buffer: out_size - 1 bytes and a zero byte,
// nothing past them touched.
TEST_F(Api, ErrorJsonIsCutAtTheBuffer) {
  // Example cases from the list below: out_size 10 gives 9 characters plus a zero byte, 49 gives
  // 48, 50 gives all 49, and 1 gives only the zero byte.
  ASSERT_EQ(sizeof kErrorJson - 1, 49u);
  const std::vector<uint8_t> bytes = api_checkpoint();
  // Without init, a loaded model gives the same error as no model at all.
  for (const bool with_model : {false, true}) {
    if (with_model) load(bytes);
    struct Case {
      int out_size;
      size_t written;  // bytes of the text before the zero byte
    };
    for (const Case c : {Case{10, 9}, Case{100, 49}, Case{1, 0}, Case{49, 48}, Case{50, 49}}) {
      // The 'x' fill shows that nothing past the zero byte is written.
      std::vector<char> out(128, 'x');
      EXPECT_EQ(tarvex_complete("hi", 10, out.data(), c.out_size), -1);
      EXPECT_EQ(std::string(out.data(), c.written), std::string(kErrorJson, c.written)) << c.out_size;
      EXPECT_EQ(out[c.written], '\0') << c.out_size;
      for (size_t i = c.written + 1; i < out.size(); ++i) ASSERT_EQ(out[i], 'x') << c.out_size << " at " << i;
      EXPECT_EQ(error_text(), "tarvex_init not called");
    }
    EXPECT_EQ(std::string(kErrorJson, 9), "{\"type\":\"");
    // A size of zero or below writes nothing, not even a zero byte.
    for (const int size : {0, -1, INT_MIN}) {
      std::vector<char> out(8, 'x');
      EXPECT_EQ(tarvex_complete("hi", 10, out.data(), size), -1);
      EXPECT_EQ(std::string(out.data(), out.size()), std::string(8, 'x'));
    }
    // A null buffer, or a null text with it, still fails and still sets the error text.
    EXPECT_EQ(tarvex_complete("hi", 10, nullptr, 100), -1);
    EXPECT_EQ(tarvex_complete(nullptr, 10, nullptr, 0), -1);
    EXPECT_EQ(error_text(), "tarvex_init not called");
  }
}

TEST_F(Api, TokenBudgetIsClampedToTheContext) {
  set_turn_runner(&fake_turn);
  load_and_init(api_checkpoint());
  const int ctx = static_cast<int>(kApiContext);
  struct Case {
    int asked;
    int32_t budget;
  };
  // Budgets below zero become 0, budgets above the 256-token context become 256, and values in
  // between pass through.
  for (const Case c : {Case{-5, 0}, Case{INT_MIN, 0}, Case{0, 0}, Case{1, 1}, Case{ctx - 1, ctx - 1},
                       Case{ctx, ctx}, Case{ctx + 1, ctx}, Case{INT_MAX, ctx}}) {
    char out[32];
    EXPECT_EQ(tarvex_complete("hello", c.asked, out, sizeof out), 3);
    EXPECT_EQ(seen.max_tokens, c.budget) << c.asked;
  }
  // clamp_turn_budget(asked, context): with a context of UINT32_MAX, INT_MAX passes through; with
  // a context of 0 every request becomes 0.
  EXPECT_EQ(clamp_turn_budget(INT_MAX, UINT32_MAX), INT_MAX);
  EXPECT_EQ(clamp_turn_budget(-1, UINT32_MAX), 0);
  EXPECT_EQ(clamp_turn_budget(9, 0), 0);
}

TEST_F(Api, NullTextIsAnEmptyTurn) {
  set_turn_runner(&fake_turn);
  load_and_init(api_checkpoint());
  EXPECT_EQ(tarvex_complete(nullptr, 4, nullptr, 0), 3);
  EXPECT_EQ(seen.calls, 1);
  // A null text reaches the runner as an empty string.
  EXPECT_EQ(seen.text, "");
}

// A turn that fails, before its prompt is fed (no room) or after it.
int32_t failing_turn(Model& model, const char*, int32_t max_tokens, char*, int32_t) {
  // A budget above 1 stands for a turn that fed its prompt before failing, which prompts_fed
  // records; a budget of 1 stands for one that failed before feeding.
  if (max_tokens > 1) model.session.prompts_fed += 1;
  last_error_text = "no room";
  return -1;
}

// A user turn that fails with nothing fed leaves the calls before it
// waiting for their result; one whose prompt was fed does not.
TEST_F(Api, AFailedTurnKeepsTheToolResultPendingUntilItsPromptIsFed) {
  set_turn_runner(&failing_turn);
  load_and_init(api_checkpoint());
  for (const int max_tokens : {1, 8}) {
    for (const char* text : {"play a song", "{\"status\":\"on time\"}"}) {
      tool_result_pending = 1;
      char out[64];
      EXPECT_EQ(tarvex_complete(text, max_tokens, out, sizeof out), -1);
      EXPECT_STREQ(out, "{\"type\":\"error\",\"error\":\"no room\"}");
      // A JSON text is a tool result and keeps the flag either way; a plain user turn clears it
      // only when its prompt was fed.
      const bool user_turn_fed = max_tokens > 1 && text[0] != '{';
      EXPECT_EQ(tool_result_pending, user_turn_fed ? 0 : 1) << text << " " << max_tokens;
    }
  }
}

// After a turn that returned calls, only one whole JSON value (blanks
// around it allowed) stays a tool result.
TEST_F(Api, ToolResultFlagKeptOnlyForOneJsonValue) {
  set_turn_runner(&fake_turn);
  load_and_init(api_checkpoint());
  struct Case {
    const char* text;
    uint8_t kept;
  };
  // Kept: one whole value, with blanks around it allowed. Not kept: trailing words, two values, an
  // unfinished value, an empty or blank-only text, and a partial literal such as "tru".
  for (const Case c : {Case{"  {\"temperature\": 21}\n", 1}, Case{"\t[1, 2 ,3]\r\n", 1}, Case{"\"done\"", 1},
                       Case{"42", 1}, Case{"{\"a\": \"x y\"}", 1}, Case{"hello", 0}, Case{"{\"a\":1} thanks", 0},
                       Case{"{\"a\":1}{\"b\":2}", 0}, Case{"{\"a\":", 0}, Case{"", 0}, Case{" \n\t", 0},
                       Case{"tru", 0}}) {
    tool_result_pending = 1;
    char out[32];
    EXPECT_EQ(tarvex_complete(c.text, 8, out, sizeof out), 3);
    EXPECT_EQ(seen.tool_result, c.kept) << c.text;
  }
  tool_result_pending = 1;
  // A null text counts as an empty one and so is never a tool result.
  EXPECT_EQ(tarvex_complete(nullptr, 8, nullptr, 0), 3);
  EXPECT_EQ(seen.tool_result, 0);
  // Without a pending call list a JSON value is a user turn.
  tool_result_pending = 0;
  EXPECT_EQ(tarvex_complete("{\"a\":1}", 8, nullptr, 0), 3);
  EXPECT_EQ(seen.tool_result, 0);
}

TEST_F(Api, ExceptionsBecomeFailures) {
  load_and_init(api_checkpoint_all_heads());
  // bad_alloc becomes "out of memory" and any other exception becomes "internal error"; both
  // return -1 and never escape the C boundary.
  set_turn_runner([](Model&, const char*, int32_t, char*, int32_t) -> int32_t { throw std::bad_alloc(); });
  char out[16];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(tarvex_complete("hi", 4, out, sizeof out), -1);
  EXPECT_EQ(error_text(), "out of memory");
  EXPECT_STREQ(out, "{\"type\":\"error\"");  // cut at the 16-byte buffer
  set_turn_runner([](Model&, const char*, int32_t, char*, int32_t) -> int32_t { throw std::logic_error("x"); });
  EXPECT_EQ(tarvex_complete("hi", 4, nullptr, 0), -1);
  EXPECT_EQ(error_text(), "internal error");

  // The embedding path converts exceptions the same way.
  static const EmbeddingFunction throwing{nullptr, [](void*, Model&, const std::vector<int32_t>&) -> std::vector<float> {
                                            throw std::bad_alloc();
                                          }};
  set_embedding_function(&throwing);
  std::vector<float> v(64);
  EXPECT_EQ(tarvex_embed("hi", v.data(), static_cast<int>(v.size())), -1);
  EXPECT_EQ(error_text(), "out of memory");
}

TEST_F(Api, AFailedTurnStillLeavesItsErrorInTheBuffer) {
  load_and_init(api_checkpoint_all_heads());
  // Whatever text the runner leaves in last_error_text becomes both the error JSON and the last
  // error.
  set_turn_runner([](Model&, const char*, int32_t, char*, int32_t) -> int32_t {
    last_error_text = "no room in the context for the turn";
    return -1;
  });
  std::vector<char> out(128, 'x');
  EXPECT_EQ(tarvex_complete("hi", 4, out.data(), static_cast<int>(out.size())), -1);
  EXPECT_STREQ(out.data(), "{\"type\":\"error\",\"error\":\"no room in the context for the turn\"}");
  EXPECT_EQ(error_text(), "no room in the context for the turn");
}

// --- whole turns through the real turn building ---

std::string demo_tools() {
  // TARVEX_SOURCE_DIR comes from the build; a file that cannot be opened gives an empty string,
  // which init then receives as the tool list.
  std::ifstream f(TARVEX_SOURCE_DIR "/tools/demo/tools.json");
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST_F(Api, ABudgetBelowZeroRunsATurnOfNoTokens) {
  load_and_init(api_checkpoint_all_heads());
  std::vector<char> out(4096);
  // The -5 budget is clamped to 0, so the real turn produces a respond result with null reasoning,
  // a confidence of 0 and no pending tool result.
  EXPECT_EQ(tarvex_complete("turn on the lights", -5, out.data(), static_cast<int>(out.size())), 0)
      << tarvex_last_error();
  const std::string result = out.data();
  EXPECT_TRUE(result.starts_with("{\"type\":\"respond\",\"success\":true,")) << result;
  EXPECT_NE(result.find("\"reasoning\":null,\"confidence\":0.0000,"), std::string::npos) << result;
  EXPECT_EQ(tool_result_pending, 0);
}

TEST_F(Api, WithoutToolsATurnGivesTheFixedResult) {
  // With a null tool list, a turn gives a call result whose call lists are both empty.
  load_and_init(api_checkpoint(), nullptr);
  std::vector<char> out(4096);
  EXPECT_EQ(tarvex_complete("hello", 16, out.data(), static_cast<int>(out.size())), 0) << tarvex_last_error();
  EXPECT_TRUE(std::string(out.data()).starts_with(
      "{\"type\":\"call\",\"success\":true,\"error\":null,\"function_calls\":[],\"suppressed_calls\":[],"))
      << out.data();
}

// The demo checkpoint answers this request with a finished call list; the
// next input that is one JSON value is then a tool result.
TEST_F(Api, ARealTurnWithCallsMakesTheNextJsonInputAToolResult) {
  const std::vector<uint8_t> bytes = demo::demo_checkpoint();
  load(bytes);
  ASSERT_GT(tarvex_init(nullptr, demo_tools().c_str(), nullptr), 0) << tarvex_last_error();
  std::vector<char> out(1 << 16);
  ASSERT_GT(tarvex_complete("turn on the kitchen lights", 96, out.data(), static_cast<int>(out.size())), 0)
      << tarvex_last_error();
  const std::string result = out.data();
  // Guards the following checks: an empty call list would not set the flag at all.
  ASSERT_EQ(result.find("\"function_calls\":[]"), std::string::npos) << result;
  EXPECT_NE(result.find("\"function_calls\":[{\"name\":\"set_lights\""), std::string::npos) << result;
  EXPECT_EQ(tool_result_pending, 1);
  // The runner is swapped only after the real turn, so that the next call shows how the flag set
  // by that turn is read.
  set_turn_runner(&fake_turn);
  EXPECT_EQ(tarvex_complete(" {\"status\": \"ok\"} ", 8, nullptr, 0), 3);
  EXPECT_EQ(seen.tool_result, 1);
  // Reset clears a pending tool result.
  tarvex_reset();
  EXPECT_EQ(tool_result_pending, 0);
}

// The result without its speed and memory figures.
std::string turn_result(const char* text) {
  std::vector<char> out(1 << 16);
  if (tarvex_complete(text, 96, out.data(), static_cast<int>(out.size())) < 0) return tarvex_last_error();
  const std::string r = out.data();
  // The timing figures differ from run to run and are cut off; on failure the error text is
  // returned, so a mismatch shows its reason.
  return r.substr(0, r.find(",\"prefill_tps\""));
}

// A reset conversation answers as the fresh one did; twice is once.
TEST_F(Api, AfterResetTheSameRequestGetsTheSameTurn) {
  load(demo::demo_checkpoint());
  const std::string tools = demo_tools();
  ASSERT_GT(tarvex_init("{\"locale\":\"en-US\"}", tools.c_str(), nullptr), 0) << tarvex_last_error();
  const std::string first = turn_result("turn on the kitchen lights");
  ASSERT_TRUE(first.starts_with("{\"type\":")) << first;
  const std::string second = turn_result("what is the weather in Paris");
  // Reset restores the history as well as the cache, and a second reset changes nothing: both
  // requests repeat their first answers.
  tarvex_reset();
  EXPECT_EQ(turn_result("turn on the kitchen lights"), first);
  tarvex_reset();
  tarvex_reset();
  EXPECT_EQ(turn_result("turn on the kitchen lights"), first);
  EXPECT_EQ(turn_result("what is the weather in Paris"), second);
}

// --- memory running out while a session is prepared ---

// Refuses every new cache mapping; mappings made before go back to the system.
void* refuse_map(void*, uint64_t) { return nullptr; }
// Mappings made before the override are still released through munmap, so only new mappings fail.
void system_unmap(void*, void* address, uint64_t size) { munmap(address, static_cast<size_t>(size)); }

// Installs the refusing allocator for its scope; the destructor restores the default even when an
// assertion leaves the test early.
class RefusedMapping {
 public:
  RefusedMapping() { set_kv_arena_allocator(&refuse_); }
  ~RefusedMapping() { set_kv_arena_allocator(nullptr); }

 private:
  // A member, so the allocator lives exactly as long as it is installed.
  const KvArenaAllocator refuse_{nullptr, refuse_map, system_unmap};
};

TEST_F(Api, AnInitWhosePrefixCannotBeFedFailsAndTheNextInitFeedsIt) {
  load(api_checkpoint_all_heads());
  {
    RefusedMapping refused;
    // Init needs new cache mappings to feed its prefix; with every mapping refused it fails with
    // -1.
    EXPECT_EQ(tarvex_init("{\"locale\":\"en\"}", kOneTool, nullptr), -1);
    EXPECT_EQ(error_text(), "the static prefix could not be fed");
    // A turn says that the last init failed, and why, in the error JSON.
    const std::string failed = "the last tarvex_init failed: the static prefix could not be fed";
    char out[100];
    // After a failed init, tarvex_complete prefixes the init's error with "the last tarvex_init
    // failed: ".
    EXPECT_EQ(tarvex_complete("turn on the lights", 8, out, sizeof out), -1);
    EXPECT_EQ(error_text(), failed);
    EXPECT_EQ(std::string(out), "{\"type\":\"error\",\"error\":\"" + failed + "\"}");
    // Reset does not clear the recorded init failure.
    tarvex_reset();
    EXPECT_EQ(tarvex_complete("turn on the lights", 8, out, sizeof out), -1);
    EXPECT_EQ(error_text(), failed);
  }
  // Memory is back: the same prefix is fed again, and turns run.
  const int n = tarvex_init("{\"locale\":\"en\"}", kOneTool, nullptr);
  ASSERT_GT(n, 0) << tarvex_last_error();
  // The positive count that init returns equals the number of cache ids held after the prefix is
  // fed.
  EXPECT_EQ(static_cast<int>(current_model->cache_ids.size()), n);
  std::vector<char> out(1 << 16);
  EXPECT_GE(tarvex_complete("turn on the lights", 8, out.data(), static_cast<int>(out.size())), 0)
      << tarvex_last_error();
  EXPECT_TRUE(std::string(out.data()).starts_with("{\"type\":\"")) << out.data();

  // A refused init leaves the session there is; one without a session before
  // it is named, until a new load starts without a session again.
  const std::string huge = "[" + std::string(kApiContext * 8, ' ') + "{\"name\":\"" + std::string(kApiContext * 4, 'n') +
                           "\",\"parameters\":{\"type\":\"object\",\"properties\":{}}}]";
  EXPECT_EQ(tarvex_init(nullptr, huge.c_str(), nullptr), -1);
  // The refusal left the earlier session in place, so turns still run.
  EXPECT_GE(tarvex_complete("turn on the lights", 8, out.data(), static_cast<int>(out.size())), 0);
  load(api_checkpoint_all_heads());
  // After a fresh load there is no session to keep, so the refusal is reported by the next turn.
  EXPECT_EQ(tarvex_init(nullptr, huge.c_str(), nullptr), -1);
  const std::string refused = error_text();
  EXPECT_TRUE(refused.starts_with("tarvex_init context budget exceeded")) << refused;
  EXPECT_EQ(tarvex_complete("hi", 8, out.data(), static_cast<int>(out.size())), -1);
  EXPECT_EQ(error_text(), "the last tarvex_init failed: " + refused);
  // Another load forgets the failed init and falls back to the plain "not called" error.
  load(api_checkpoint_all_heads());
  EXPECT_EQ(tarvex_complete("hi", 8, out.data(), static_cast<int>(out.size())), -1);
  EXPECT_EQ(error_text(), "tarvex_init not called");
}

// Feeds the prefix, then runs out of memory: the engine holds the new
// prefix, the session the old one.
bool feed_then_throw(void*, Model& model, const std::vector<int32_t>& ids) {
  // The real engine feeds the new prefix and then the call throws, so the engine holds the new
  // prefix while the session still describes the old one.
  if (!engine_prefill_static_prefix(nullptr, model, ids)) return false;
  throw std::bad_alloc();
}

TEST_F(Api, AnInitThatRunsOutOfMemoryAtItsPrefixLeavesNoSession) {
  load(api_checkpoint_all_heads());
  ASSERT_GT(tarvex_init("{\"locale\":\"en\"}", kOneTool, nullptr), 0) << tarvex_last_error();
  char out[100];
  ASSERT_GE(tarvex_complete("turn on the lights", 4, out, sizeof out), 0) << tarvex_last_error();
  const PrefixEngine throwing{nullptr, feed_then_throw, engine_restore_static_prefix};
  set_prefix_engine(&throwing);
  // A different locale changes the prefix, so the throwing feed is reached.
  EXPECT_EQ(tarvex_init("{\"locale\":\"de\"}", kOneTool, nullptr), -1);
  EXPECT_EQ(error_text(), "out of memory");
  // The mismatched session is dropped, not kept.
  EXPECT_EQ(tarvex_complete("turn on the lights", 4, out, sizeof out), -1);
  EXPECT_EQ(error_text(), "the last tarvex_init failed: out of memory");
  set_prefix_engine(nullptr);
  // The old prefix is fed again: nothing of the old session is reused.
  const int n = tarvex_init("{\"locale\":\"en\"}", kOneTool, nullptr);
  ASSERT_GT(n, 0) << tarvex_last_error();
  // The count shows that the whole prefix was fed again.
  EXPECT_EQ(static_cast<int>(current_model->cache_ids.size()), n);
  EXPECT_GE(tarvex_complete("turn on the lights", 4, out, sizeof out), 0) << tarvex_last_error();
}

// Builds n tools that alternate between two descriptions with the index appended, so every
// embedded text differs.
std::string numbered_tools(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i)
    out += std::string(i > 0 ? "," : "") + "{\"name\":\"tool" + std::to_string(i) + "\",\"description\":\"" +
           (i % 2 ? "turn the lights on or off in a room" : "read the weather forecast for a town") + " " +
           std::to_string(i) + "\",\"parameters\":{\"type\":\"object\",\"properties\":{}}}";
  return out + "]";
}

// The side passes of the tool embeddings cannot map their caches: init
// fails before any file is written, and a later healthy init embeds anew.
TEST_F(Api, AnInitWhoseToolEmbeddingsFailWritesNoCacheFile) {
  namespace fs = std::filesystem;
  const TempFolder dir("api-refused-embeddings");
  const std::string file = dir.file("tools.cache");
  load(api_checkpoint_all_heads());
  // Builds without the readout embed to an empty vector; the test is skipped there.
  if (embed_text(*current_model, "probe", current_model->window_length).empty()) {
    GTEST_SKIP() << "no embedding readout in this build";
  }
  const std::string six = numbered_tools(6), seven = numbered_tools(7);
  {
    RefusedMapping refused;
    // With a cache file path, init embeds each tool, and those passes need cache mappings.
    EXPECT_EQ(tarvex_init(nullptr, six.c_str(), file.c_str()), -1);
    EXPECT_EQ(error_text(), "a tool embedding could not be computed");
    // The failure happens before anything is written, stored in the index or marked as
    // initialised.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(tool_index.rows.empty());
    EXPECT_EQ(current_model->session.initialised, 0);
  }
  ASSERT_GT(tarvex_init(nullptr, six.c_str(), file.c_str()), 0) << tarvex_last_error();
  const SessionState& s = current_model->session;
  ASSERT_EQ(s.retrieval_mode, 1);
  ASSERT_EQ(s.tool_rows.size(), 6u);
  // Each stored row matches a direct embedding of its tool text within 1e-6.
  for (size_t i = 0; i < 6; ++i) {
    const std::vector<float> want = embed_text(*current_model, s.tool_texts[i], current_model->window_length);
    ASSERT_EQ(s.tool_rows[i].size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(s.tool_rows[i][k], want[k], 1e-6f) << i << " " << k;
  }
  EXPECT_NE(s.tool_rows[0], s.tool_rows[1]);
  const auto bytes_of = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string written = bytes_of();
  // 24 fixed bytes plus 4 bytes per float for six rows; with 24-float rows that is 600 bytes.
  EXPECT_EQ(written.size(), 24u + 6u * s.tool_rows[0].size() * 4u);

  // Refused again for other tools: the file, the index and the session stay.
  const std::vector<std::vector<float>> rows = s.tool_rows;
  {
    RefusedMapping refused;
    EXPECT_EQ(tarvex_init(nullptr, seven.c_str(), file.c_str()), -1);
    EXPECT_EQ(error_text(), "a tool embedding could not be computed");
  }
  // The file, the index and the session rows all stay as the six-tool init left them.
  EXPECT_EQ(bytes_of(), written);
  EXPECT_EQ(tool_index.rows, rows);
  EXPECT_EQ(s.tool_rows, rows);
  std::vector<char> out(1 << 16);
  EXPECT_GE(tarvex_complete("turn on the lights", 8, out.data(), static_cast<int>(out.size())), 0)
      << tarvex_last_error();
}

// --- reset ---

TEST_F(Api, ResetWithoutAModelDoesNothing) {
  last_error_text = "kept";
  tool_result_pending = 1;
  // Without a model, reset touches neither the error text nor the flag, however often it is
  // called.
  tarvex_reset();
  tarvex_reset();
  EXPECT_EQ(error_text(), "kept");
  EXPECT_EQ(tool_result_pending, 1);
  EXPECT_EQ(current_model, nullptr);
}

// Snapshot of every value that reset sets; the defaulted == lets a test compare one reset with
// two. snapshots holds only the count.
struct ConversationFields {
  int32_t n_past;
  uint8_t first_user_turn_pending;
  std::vector<int32_t> history_ids;
  std::vector<int32_t> chosen_tools;
  int32_t tools_block_tokens;
  std::string history_text;
  uint8_t grounding_enabled;
  uint8_t pending;
  uint8_t hook_capture;
  int32_t capture_position;
  size_t snapshots;
  bool operator==(const ConversationFields&) const = default;
};

// pending is read from the process flag, not from the session.
ConversationFields fields(const Model& m) {
  const SessionState& s = m.session;
  return {s.n_past,      s.first_user_turn_pending, s.history_ids,      s.chosen_tools,
          s.tools_block_tokens, s.history_text,     s.grounding_enabled, tool_result_pending,
          m.hook_capture, m.capture_position,        m.hook_snapshots.size()};
}

// A conversation several turns on, as turn building would leave it.
void advance(Model& m) {
  SessionState& s = m.session;
  s.n_past += 40;
  s.first_user_turn_pending = 0;
  s.history_ids.assign(40, 300);
  s.chosen_tools = {0, 2};
  s.tools_block_tokens = 12;
  s.history_text += "\nturn on the lights";
  s.grounding_enabled = 0;
  s.splice_count = 2;
  tool_result_pending = 1;
  m.hook_capture = 1;
  m.capture_position = s.n_past;
}

TEST_F(Api, ResetReturnsToTheStateAfterInitAndTwiceIsOnce) {
  load(api_checkpoint_all_heads());
  // The context JSON fills initial_context, which reset must give back as history_text.
  ASSERT_GT(tarvex_init("{\"date\":\"2024-05-01T10:30\",\"locale\":\"en-US\"}", kOneTool, nullptr), 0);
  Model& m = *current_model;
  const SessionState& s = m.session;
  const std::string initial = s.initial_context;
  ASSERT_FALSE(initial.empty());
  advance(m);
  last_error_text = "kept";
  tarvex_reset();
  // Reset returns to the state after init: the cache position at the prefix end, the first user
  // turn pending and the turn history empty.
  EXPECT_EQ(s.n_past, s.prefix_token_count);
  EXPECT_EQ(s.first_user_turn_pending, 1);
  EXPECT_TRUE(s.history_ids.empty());
  EXPECT_TRUE(s.chosen_tools.empty());
  EXPECT_EQ(s.tools_block_tokens, 0);
  EXPECT_EQ(s.history_text, initial);
  EXPECT_EQ(s.grounding_enabled, 1);
  EXPECT_EQ(tool_result_pending, 0);
  EXPECT_EQ(s.splice_count, 2);  // only a re-prefill resets it
  EXPECT_EQ(s.initialised, 1);
  // Reset leaves the last error text alone.
  EXPECT_EQ(error_text(), "kept");
  const ConversationFields once = fields(m);
  tarvex_reset();
  EXPECT_EQ(fields(m), once);
}

TEST_F(Api, ResetRestoresThePrefixHookStates) {
  load(api_checkpoint_all_heads());
  ASSERT_GT(tarvex_init(nullptr, kOneTool, nullptr), 0);
  Model& m = *current_model;
  // The all-heads checkpoint gives two attention hooks.
  attach_head_hooks(m);
  ASSERT_EQ(m.hook_list.hooks.size(), 2u);
  // States captured at 0.25 and then drifted to 9.0, so a restore is visible in every accumulator.
  for (AttentionHook* h : m.hook_list.hooks) std::fill(h->accumulators.begin(), h->accumulators.end(), 0.25f);
  m.prefix_hook_states = capture_hook_states(m);
  m.prefix_hooks_valid = 1;
  m.prefix_hooks_position = m.session.prefix_token_count;
  advance(m);
  for (AttentionHook* h : m.hook_list.hooks) {
    std::fill(h->accumulators.begin(), h->accumulators.end(), 9.0f);
    h->call_count = 3;
  }
  // Snapshots that reset must drop.
  push_hook_snapshot(m, m.session.n_past - 2);
  push_hook_snapshot(m, m.session.n_past - 1);
  // Capture is switched off so that reset can be seen turning it back on at the prefix position.
  m.hook_capture = 0;
  tarvex_reset();
  EXPECT_EQ(m.hook_capture, 1);
  EXPECT_EQ(m.capture_position, m.session.prefix_token_count);
  EXPECT_TRUE(m.hook_snapshots.empty());
  for (const AttentionHook* h : m.hook_list.hooks) {
    for (const float a : h->accumulators) ASSERT_EQ(a, 0.25f);
    EXPECT_EQ(h->call_count, 0);
  }
  const ConversationFields once = fields(m);
  tarvex_reset();
  EXPECT_EQ(fields(m), once);

  // Without valid prefix states capture goes off and the hooks stay as they are.
  m.prefix_hooks_valid = 0;
  for (AttentionHook* h : m.hook_list.hooks) std::fill(h->accumulators.begin(), h->accumulators.end(), 9.0f);
  tarvex_reset();
  EXPECT_EQ(m.hook_capture, 0);
  EXPECT_EQ(m.hook_list.hooks[0]->accumulators[0], 9.0f);
}

TEST_F(Api, ResetPutsBackTheCarriedStateOfThePrefix) {
  // Kernel 3 gives the model a convolution tail carried between tokens.
  load(api_checkpoint({}, kApiContext, 3));
  ASSERT_GT(tarvex_init(nullptr, kOneTool, nullptr), 0);
  Model& m = *current_model;
  const CarryState after_prefix = capture_carry_state(m);
  ASSERT_EQ(after_prefix.conv_position, m.session.prefix_token_count);
  ASSERT_FALSE(after_prefix.conv_tail.empty());
  char out[4096];
  // A real turn moves the convolution position past the prefix, so the restore below is a real
  // change.
  ASSERT_GE(tarvex_complete("turn on the lights", 8, out, sizeof out), 0) << tarvex_last_error();
  ASSERT_NE(m.conv_position, after_prefix.conv_position);
  tarvex_reset();
  const CarryState reset = capture_carry_state(m);
  EXPECT_EQ(reset.conv_position, after_prefix.conv_position);
  EXPECT_EQ(reset.conv_tail, after_prefix.conv_tail);
  EXPECT_EQ(reset.last_rotary_position, after_prefix.last_rotary_position);
  EXPECT_EQ(reset.last_cos, after_prefix.last_cos);
  EXPECT_EQ(m.session.n_past, m.session.prefix_token_count);
}

// --- embedding ---

std::vector<float> counted_embedding(void* context, Model&, const std::vector<int32_t>& ids) {
  auto* count = static_cast<int*>(context);
  ++*count;
  // 24 floats for two or more ids and 5 for a single id, so a caller can see when the length
  // differs from the reported dimension.
  std::vector<float> v(static_cast<size_t>(ids.size() >= 2 ? 24 : 5), 0.0f);
  v[0] = 1.0f;
  return v;
}

TEST_F(Api, EmbedNeedsOnlyALoadedModel) {
  std::vector<float> v(64);
  EXPECT_EQ(tarvex_embed("hi", v.data(), 64), -1);
  EXPECT_EQ(error_text(), kNoModel);
  EXPECT_EQ(tarvex_embed("hi", nullptr, 0), -1);
  EXPECT_EQ(error_text(), kNoModel);

  load(api_checkpoint());
  // A checkpoint without these heads has no readout.
  EXPECT_EQ(tarvex_embed("hi", nullptr, 0), -1);
  EXPECT_EQ(error_text(), "embedding readout unavailable");

  int count = 0;
  const EmbeddingFunction counting{&count, &counted_embedding};
  set_embedding_function(&counting);
  // Set before the load and still in effect after it.
  load(api_checkpoint_all_heads());
  // A query for the size answers from the checkpoint without calling the function (count stays 0),
  // even with a null text.
  EXPECT_EQ(tarvex_embed("hi", nullptr, 0), 24);  // before any init
  EXPECT_EQ(tarvex_embed(nullptr, nullptr, 100), 24);
  EXPECT_STREQ(tarvex_last_error(), "");
  EXPECT_EQ(count, 0);
  // A buffer that is too short, or a negative size, is refused before anything is computed.
  EXPECT_EQ(tarvex_embed("hi", v.data(), 23), -1);
  EXPECT_EQ(error_text(), "embedding output buffer is too small");
  EXPECT_EQ(tarvex_embed("hi", v.data(), -1), -1);
  EXPECT_EQ(count, 0);
  std::fill(v.begin(), v.end(), 7.0f);
  EXPECT_EQ(tarvex_embed("hi", v.data(), 64), 24);
  EXPECT_STREQ(tarvex_last_error(), "");
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[23], 0.0f);
  // The copy stops at the 24-float dimension.
  EXPECT_EQ(v[24], 7.0f);  // nothing past the dimension
  // The empty text embeds the beginning-of-text id alone: 5 floats, not 24.
  EXPECT_EQ(tarvex_embed(nullptr, v.data(), 64), -1);
  EXPECT_EQ(error_text(), "embedding failed");
  EXPECT_EQ(count, 2);
}

TEST_F(Api, EmbedDimensionFromTheVerifierWithoutAnEmbeddingHead) {
  load(api_checkpoint({zolt::HeadSpec{2, 2, 3}}));
  // Without an embedding head the dimension comes from the verifier head: 64 × 3 = 192 here.
  EXPECT_EQ(tarvex_embed("hi", nullptr, 0), static_cast<int>(kApiDModel * 3));
}

// A hostile checkpoint's dimension that no int holds is no readout.
TEST_F(Api, EmbedDimensionAboveIntIsUnavailable) {
  load(api_checkpoint({zolt::HeadSpec{2, 2, 3}}));
  Model& m = *current_model;
  const TensorDesc* original = m.verifier_head.tensors[2];
  TensorDesc wide = *original;
  // (2^25 + 1) × 64 is 2^31 + 64, which no int32 holds; 2^25 − 1 gives 2147483584, which fits.
  wide.dims[0] = (1u << 25) + 1;  // x 64 > INT32_MAX
  m.verifier_head.tensors[2] = &wide;
  EXPECT_EQ(tarvex_embed("hi", nullptr, 0), -1);
  EXPECT_EQ(error_text(), "embedding readout unavailable");
  wide.dims[0] = (1u << 25) - 1;
  EXPECT_EQ(tarvex_embed("hi", nullptr, 0), static_cast<int>(((1u << 25) - 1) * 64u));
  // The pointer goes back because wide is a local that dies with the test.
  m.verifier_head.tensors[2] = original;

  load(api_checkpoint({zolt::HeadSpec{1, 2, 4, 24}}));
  Model& e = *current_model;
  const TensorDesc* output = e.embedding_head.tensors[4];
  TensorDesc huge = *output;
  // 2^31 is above INT_MAX on its own, so the embedding head's size is refused with or without a
  // buffer.
  huge.dims[0] = 0x80000000u;
  e.embedding_head.tensors[4] = &huge;
  EXPECT_EQ(tarvex_embed("hi", nullptr, 0), -1);
  EXPECT_EQ(error_text(), "embedding readout unavailable");
  std::vector<float> v(8);
  EXPECT_EQ(tarvex_embed("hi", v.data(), 8), -1);
  e.embedding_head.tensors[4] = output;
}

// With the readout built in, the vector is the head's output count long and
// of unit length.
TEST_F(Api, EmbedOfTheRealReadoutIsUnitLength) {
  load(api_checkpoint_all_heads());
  if (embed_text(*current_model, "probe", current_model->window_length).empty()) {
    GTEST_SKIP() << "no embedding readout in this build";
  }
  std::vector<float> v(24);
  ASSERT_EQ(tarvex_embed("turn on the lights", v.data(), 24), 24) << tarvex_last_error();
  double norm = 0;
  // Squares are summed in double, so rounding does not push the norm outside 1e-4.
  for (const float x : v) norm += double{x} * x;
  EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-4);
}

}  // namespace
}  // namespace tarvex::test
