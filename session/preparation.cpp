// GCC's optimised sanitizer builds see a false maybe-uninitialized warning
// inside the standard regex templates; it must be off before <regex> is read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "session/preparation.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <regex>
#include <utility>

#include "runtime/attention_hooks.h"
#include "runtime/conversation.h"
#include "runtime/model.h"
#include "schema/canonical.h"
#include "schema/json.h"
#include "schema/schema.h"
#include "session/chat_format.h"
#include "session/context_line.h"
#include "session/process_state.h"
#include "session/retrieval.h"
#include "session/turn_driver.h"

namespace tarvex {
namespace {

constexpr PrefixEngine kDefaultPrefixEngine{nullptr, &engine_prefill_static_prefix, &engine_restore_static_prefix};
const PrefixEngine* prefix_engine = &kDefaultPrefixEngine;

const JsonValue* first_member(const JsonValue& object, std::string_view key) {
  for (const JsonMember& m : object.members)
    if (m.key == key) return &m.value;
  return nullptr;
}

void warn_invalid_trigger(const std::string& tool_name, const std::string& pattern) {
  std::fprintf(stderr, "tarvex: ignoring invalid trigger for %s: %s\n", tool_name.c_str(), pattern.c_str());
}

int32_t model_context_length(const Model& model) {
  return static_cast<int32_t>(
      std::min<uint64_t>(model.config.context_length, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
}

}  // namespace

std::string compact_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false, escaped = false;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (in_string) {
      out.push_back(ch);
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (!is_json_blank(c)) {
      out.push_back(ch);
      if (c == '"') in_string = true;
    }
  }
  return out;
}

std::string compact_json(const char* text) {
  return text != nullptr ? compact_json(std::string_view(text)) : std::string();
}

std::vector<TriggerEntry> build_triggers(const std::string& compact_tools, const std::vector<ToolNameMap>& name_maps) {
  return build_triggers(parse_json_document(compact_tools), name_maps);
}

std::vector<TriggerEntry> build_triggers(const JsonValue& doc, const std::vector<ToolNameMap>& name_maps) {
  std::vector<TriggerEntry> entries;
  if (doc.kind != JsonKind::array) return entries;
  for (const JsonValue& element : doc.items) {
    if (element.kind != JsonKind::object) continue;
    const JsonValue* function = first_member(element, "function");
    const JsonValue& tool = function != nullptr && function->kind == JsonKind::object ? *function : element;
    const JsonValue* name = first_member(tool, "name");
    const JsonValue* triggers = first_member(tool, "triggers");
    if (name == nullptr || name->kind != JsonKind::string || triggers == nullptr ||
        triggers->kind != JsonKind::array)
      continue;
    TriggerEntry entry;
    entry.tool_name = name->text;
    for (const ToolNameMap& map : name_maps)
      if (map.declared_name == name->text) entry.tool_name = map.name;
    for (const JsonValue& pattern : triggers->items) {
      if (pattern.kind != JsonKind::string) continue;
      if (pattern.text.size() > kMaxTriggerPatternBytes) {
        warn_invalid_trigger(entry.tool_name, pattern.text);
        continue;
      }
      try {
        entry.patterns.emplace_back(pattern.text, std::regex::ECMAScript | std::regex::icase);
      } catch (const std::regex_error&) {
        warn_invalid_trigger(entry.tool_name, pattern.text);
      }
    }
    if (!entry.patterns.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

bool canonical_tool_texts(const std::string& tools_json, std::vector<std::string>& texts) {
  texts.clear();
  size_t pos = 0;
  const auto skip_blanks = [&] {
    while (pos < tools_json.size() && is_json_blank(static_cast<unsigned char>(tools_json[pos]))) ++pos;
  };
  skip_blanks();
  if (pos >= tools_json.size() || tools_json[pos] != '[') return false;
  ++pos;
  for (;;) {
    std::string text;
    if (!canonicalize_json(tools_json, pos, text)) return false;
    texts.push_back(std::move(text));
    skip_blanks();
    if (pos >= tools_json.size()) return false;
    const char c = tools_json[pos++];
    if (c == ']') return true;
    if (c != ',') return false;
  }
}

bool engine_prefill_static_prefix(void*, Model& model, const std::vector<int32_t>& ids) {
  // The prefix becomes the sinks of a fresh session; the state after it is
  // kept for a reused prefix and a reset.
  const TurnEngine& engine = default_turn_engine();
  if (engine.restart_session(engine.context, model, model_context_length(model), static_cast<int32_t>(ids.size()),
                             ids))
    return true;
  model.prefix_carry_valid = 0;
  model.prefix_hooks_valid = 0;
  return false;
}

void engine_restore_static_prefix(void*, Model& model, int32_t prefix_length) {
  restore_prefix_hooks(model, prefix_length);
  // No carry saved for this length (none is kept without a convolution):
  // the next feed starts its convolution from zero rows, as after a splice.
  if (!restore_prefix_snapshot(model, prefix_length)) model.conv_position = -1;
}

void set_prefix_engine(const PrefixEngine* engine) {
  prefix_engine = engine != nullptr ? engine : &kDefaultPrefixEngine;
}

int32_t prepare_session(Model* model, const char* context, const char* tools_json, const char* cache_path) {
  last_error_text.clear();
  if (model == nullptr) {
    last_error_text = "no model loaded; pass a .zolt model to tarvex_load or build with embedded weights";
    return -1;
  }
  Model& m = *model;
  SessionState& s = m.session;

  const std::string compact_tools = compact_json(tools_json);
  ToolSet tool_set = build_tool_set(compact_tools);
  const JsonValue tools_document = parse_json_document(compact_tools);
  // Not an error (the text reaches the model as given), but a host that
  // passed the wrong file should hear of it.
  if (!compact_tools.empty() && tools_document.kind == JsonKind::invalid)
    std::fprintf(stderr, "tarvex: tools text is not JSON; it is passed to the model as given\n");
  std::vector<TriggerEntry> triggers = build_triggers(tools_document, tool_set.name_maps);

  // Only the embedding head turns retrieval on; a checkpoint with just a
  // verifier head never retrieves.
  bool retrieval = false;
  std::vector<std::string> tool_texts;
  std::vector<std::vector<float>> tool_rows;
  if (!tool_set.tools_json.empty() && tensor_group_exists(m.embedding_head)) {
    if (canonical_tool_texts(tool_set.tools_json, tool_texts) && tool_texts.size() >= kRetrievalMinTools) {
      retrieval = true;
      if (!build_tool_index(tool_index, tool_texts, cache_path != nullptr ? cache_path : "", embedding_head_dim(m),
                            m)) {
        last_error_text = "a tool embedding could not be computed";
        return -1;
      }
      tool_rows = tool_index.rows;  // the session's own copies outlive any rebuild
    } else {
      tool_texts.clear();
    }
  }

  std::string context_line = build_context_line(context);
  const ChatParts prefix = static_prefix_parts(context_line, tool_set.tools_json, retrieval);
  std::string prefix_text = chat_text(m.tokenizer, prefix);

  // The ids too: they are what the saved engine state was fed.
  std::vector<int32_t> prefix_ids = encode_static_prefix(m.tokenizer, prefix);
  const bool reuse = s.initialised == 1 && prefix_text == s.prefix_text && prefix_ids == s.prefix_ids;
  if (!reuse) {
    const int32_t context_length = model_context_length(m);
    if (prefix_ids.size() >= static_cast<size_t>(context_length)) {
      char message[256];
      std::snprintf(message, sizeof message,
                    "tarvex_init context budget exceeded: static prefix is %d tokens, model context is %d tokens; "
                    "reduce system/tools JSON or declare more than %d tools to enable per-turn retrieval",
                    static_cast<int>(std::min<size_t>(prefix_ids.size(), std::numeric_limits<int>::max())),
                    static_cast<int>(context_length), static_cast<int>(kRetrievedTools));
      last_error_text = message;
      return -1;
    }
  }

  // Compiled on both roads: the schemas follow the tools even when the
  // prefix, and with it the engine state, is reused.
  std::vector<ToolSchema> schemas;
  compile_tool_schemas(schemas, std::string_view(tool_set.tools_json));

  // Allocated before the engine is touched, so that nothing after a fed
  // prefix can run out of memory and leave the session half replaced.
  std::string initial_context = initial_context_of(context_line);
  std::string history_text = initial_context;

  if (!reuse) {
    // The new session takes the engine's cache: until its prefix is fed
    // there is no session, also when the feed throws, and the next init
    // feeds its prefix whatever it is.
    s.initialised = 0;
    s.prefix_text.clear();
    s.prefix_ids.clear();
    s.prefix_token_count = 0;
    if (!prefix_engine->prefill(prefix_engine->context, m, prefix_ids)) {
      last_error_text = "the static prefix could not be fed";
      return -1;
    }
  }

  s.tools_json = std::move(tool_set.tools_json);
  s.tool_name_maps = std::move(tool_set.name_maps);
  s.triggers = std::move(triggers);
  s.tool_schemas = std::move(schemas);
  s.retrieval_mode = retrieval ? 1 : 0;
  s.tool_texts = std::move(tool_texts);
  s.tool_rows = std::move(tool_rows);

  if (!reuse) {
    s.prefix_text = std::move(prefix_text);
    s.prefix_token_count = static_cast<int32_t>(prefix_ids.size());
    s.prefix_ids = std::move(prefix_ids);
    s.initialised = 1;
  } else {
    prefix_engine->restore(prefix_engine->context, m, s.prefix_token_count);
  }

  s.first_user_turn_pending = 1;
  s.n_past = s.prefix_token_count;
  s.history_ids.clear();
  s.chosen_tools.clear();
  s.tools_block_tokens = 0;
  s.initial_context = std::move(initial_context);
  s.context_line = std::move(context_line);
  s.history_text = std::move(history_text);
  s.grounding_enabled = 1;
  tool_result_pending = 0;
  return s.prefix_token_count;
}

}  // namespace tarvex
