// Preparing a session on the loaded model: the tools normalised, their
// trigger patterns compiled, the retrieval decision, the context line, the
// static prefix with its length check, the compiled schemas, the prefix put
// into the engine (or the state saved for an identical prefix restored) and
// the conversation reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schema/json.h"
#include "schema/tool_prep.h"
#include "session/session_state.h"

namespace tarvex {

struct Model;

// Tools needed before per-turn retrieval starts.
inline constexpr size_t kRetrievalMinTools = 6;

// Longer trigger patterns are refused like ones that fail to compile: the
// standard regex compiler recurses once per pattern element and would run
// out of stack on a hostile tools JSON.
inline constexpr size_t kMaxTriggerPatternBytes = 1024;

// The text without space, tab, line feed and carriage return outside string
// literals. Null gives "".
std::string compact_json(const char* text);
std::string compact_json(std::string_view text);

// One entry per tool of the host's (compacted) tools JSON that declares at
// least one usable trigger pattern, named as in the normalised tools JSON.
// Each pattern that cannot be used writes a warning line on standard error.
std::vector<TriggerEntry> build_triggers(const std::string& compact_tools, const std::vector<ToolNameMap>& name_maps);
// The same from the tools JSON already read as a document.
std::vector<TriggerEntry> build_triggers(const JsonValue& tools_document, const std::vector<ToolNameMap>& name_maps);

// The canonical text of each element of a tools array. False when the text is
// not an array of values the canonicaliser accepts.
bool canonical_tool_texts(const std::string& tools_json, std::vector<std::string>& texts);

// The engine steps of preparation, supplied by the conversation state; tests
// replace them to count prefills.
struct PrefixEngine {
  void* context = nullptr;
  // A new prefix: a fresh engine session whose sinks are the prefix, the head
  // hooks attached, `ids` fed from position 0, the hook and carried state
  // after it saved. False when the engine failed: the previous session's
  // cache is gone then, and nothing saved after a prefix may be reused.
  bool (*prefill)(void* context, Model& model, const std::vector<int32_t>& ids) = nullptr;
  // An unchanged prefix of `prefix_length` tokens: the hook and carried
  // state saved after it put back.
  void (*restore)(void* context, Model& model, int32_t prefix_length) = nullptr;
};

// The defaults, on the model's conversation state: the new prefix restarts
// the session through the runtime turn engine; the reuse road puts back the
// hook and carried state saved after the prefix, without a forward call.
[[nodiscard]] bool engine_prefill_static_prefix(void* context, Model& model, const std::vector<int32_t>& ids);
void engine_restore_static_prefix(void* context, Model& model, int32_t prefix_length);

// Replaces the engine steps (null: the defaults). The pointee must outlive its use.
void set_prefix_engine(const PrefixEngine* engine);

// The whole of session preparation on `model` (null: no model loaded).
// Returns the static prefix's token count, or -1 with the last-error text
// set; a refused call leaves the previous session as it was, except when the
// engine failed feeding the new prefix: no session is prepared then.
int32_t prepare_session(Model* model, const char* context, const char* tools_json, const char* cache_path);

}  // namespace tarvex
