// The six exported functions. Each catches every exception at its entry:
// nothing may unwind into a C caller.
#include "tarvex.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/model.h"
#include "runtime/model_load.h"
#include "schema/json.h"
#include "session/c_api.h"
#include "session/preparation.h"
#include "session/process_state.h"
#include "session/retrieval.h"
#include "session/turn.h"

namespace tarvex {
namespace {

constexpr char kNotInitialised[] = "tarvex_init not called";
constexpr char kInitFailed[] = "the last tarvex_init failed: ";
constexpr char kNoModel[] = "no model loaded; pass a .zolt model to tarvex_load or build with embedded weights";

int32_t real_turn(Model& model, const char* text, int32_t max_tokens, char* out, int32_t out_size) {
  return run_turn(model, text, max_tokens, out, out_size);
}

constinit TurnRunner turn_runner = &real_turn;

// Both messages fit the short-string buffer every std::string has, so
// setting them cannot itself run out of memory.
void set_exception_error() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    last_error_text = "out of memory";
  } catch (...) {
    last_error_text = "internal error";
  }
}

// {"type":"error","error":"<message>"}: its first out_size - 1 bytes and a
// zero byte. Allocates nothing, so it serves after running out of memory.
void write_error_json(char* out, int32_t out_size, std::string_view message) {
  if (out == nullptr || out_size <= 0) return;
  const size_t room = static_cast<size_t>(out_size - 1);
  size_t n = 0;
  auto put = [&](char c) {
    if (n < room) out[n++] = c;
  };
  for (char c : std::string_view("{\"type\":\"error\",\"error\":\"")) put(c);
  for (char c : message) {
    if (c == '"' || c == '\\') put('\\');
    put(c);
  }
  put('"');
  put('}');
  out[n] = '\0';
}

// A tool result is one whole JSON value; anything else is a user turn.
bool is_one_json_value(const char* text) {
  const std::string compact = compact_json(text);
  if (compact.empty()) return false;
  JsonParser parser{compact};
  if (parse_json_value(parser).kind == JsonKind::invalid) return false;
  for (size_t i = parser.pos; i < compact.size(); ++i) {
    const char c = compact[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// A turn without a session says why there is none.
std::string no_session_message(const Model* m) {
  if (m == nullptr || m->session.init_failure.empty()) return kNotInitialised;
  return kInitFailed + m->session.init_failure;
}

void note_init_result(int32_t result) {
  Model* m = current_model;
  if (m == nullptr) return;
  if (result >= 0 || m->session.initialised != 0) m->session.init_failure.clear();
  else m->session.init_failure = last_error_text;
}

void reset_session(Model& m) {
  // The hooks and the carried state as they were right after the prefix,
  // as preparation restores them for an unchanged prefix.
  engine_restore_static_prefix(nullptr, m, m.session.prefix_token_count);
  SessionState& s = m.session;
  // The cache itself is left alone: the next prefill overwrites it from here.
  s.n_past = s.prefix_token_count;
  s.first_user_turn_pending = 1;
  s.history_ids.clear();
  s.chosen_tools.clear();
  s.tools_block_tokens = 0;
  s.history_text = s.initial_context;
  tool_result_pending = 0;
  s.grounding_enabled = 1;
}

}  // namespace

void set_turn_runner(TurnRunner runner) { turn_runner = runner != nullptr ? runner : &real_turn; }

int32_t clamp_turn_budget(int32_t max_tokens, uint32_t context_length) {
  const int64_t budget = std::min<int64_t>(max_tokens, context_length);
  return static_cast<int32_t>(std::max<int64_t>(0, budget));
}

int32_t embedding_readout_dim(const Model& model) {
  // In 64 bits: a hostile checkpoint may declare a product that no int holds.
  uint64_t dim = 0;
  if (tensor_group_exists(model.embedding_head)) {
    dim = embedding_head_dim(model);
  } else if (tensor_group_exists(model.verifier_head) && model.verifier_head.tensors[2] != nullptr) {
    dim = uint64_t{model.config.d_model} * model.verifier_head.tensors[2]->dims[0];
  } else {
    return -1;
  }
  if (dim > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return -1;
  return static_cast<int32_t>(dim);
}

}  // namespace tarvex

using namespace tarvex;

extern "C" {

int tarvex_load(const uint8_t* data, size_t size) {
  try {
    last_error_text.clear();
    if (data == nullptr || size < 12) {
      last_error_text = "invalid .zolt model";
      return -1;
    }
    replace_current_model(nullptr);
    std::unique_ptr<Model> model = load_model(data, size);
    if (!model) {
      last_error_text = "failed to load .zolt model";
      return -1;
    }
    replace_current_model(std::move(model));
    return 0;
  } catch (...) {
    // Whatever was built is gone with the unwinding; no model is loaded.
    set_exception_error();
    return -1;
  }
}

int tarvex_init(const char* context, const char* tools_json, const char* cache_path) {
  try {
    const int32_t result = prepare_session(current_model, context, tools_json, cache_path);
    note_init_result(result);
    return result;
  } catch (...) {
    set_exception_error();
    try {
      note_init_result(-1);
    } catch (...) {
      if (current_model != nullptr) current_model->session.init_failure.clear();
    }
    return -1;
  }
}

int tarvex_complete(const char* text, int max_tokens, char* out, int out_size) {
  try {
    last_error_text.clear();
    Model* m = current_model;
    if (m == nullptr || m->session.initialised == 0) {
      last_error_text = no_session_message(m);
      write_error_json(out, out_size, last_error_text);
      return -1;
    }
    if (text == nullptr) text = "";
    const uint8_t pending = tool_result_pending;
    if (pending != 0 && !is_one_json_value(text)) tool_result_pending = 0;
    const int32_t budget = clamp_turn_budget(max_tokens, m->config.context_length);
    const uint64_t fed = m->session.prompts_fed;
    const int n = turn_runner(*m, text, budget, out, out_size);
    if (n < 0) {
      // A turn whose prompt was never fed leaves the conversation as it
      // was: the calls before it still wait for their result.
      if (m->session.prompts_fed == fed) tool_result_pending = pending;
      // A turn that fails writes no result; the buffer still gets a text.
      write_error_json(out, out_size, last_error_text);
    }
    return n;
  } catch (...) {
    set_exception_error();
    write_error_json(out, out_size, last_error_text);
    return -1;
  }
}

void tarvex_reset(void) {
  try {
    if (current_model != nullptr) reset_session(*current_model);
  } catch (...) {
    // Cannot fail by contract; a failed copy of the history text leaves the
    // rest of the reset done.
  }
}

int tarvex_embed(const char* text, float* out, int out_len) {
  try {
    last_error_text.clear();
    Model* m = current_model;
    if (m == nullptr) {
      last_error_text = kNoModel;
      return -1;
    }
    const int32_t dim = embedding_readout_dim(*m);
    if (dim < 0) {
      last_error_text = "embedding readout unavailable";
      return -1;
    }
    if (out == nullptr) return dim;
    if (out_len < dim) {
      last_error_text = "embedding output buffer is too small";
      return -1;
    }
    const std::vector<float> v = embed_text(*m, text != nullptr ? text : "", m->window_length);
    if (v.size() != static_cast<size_t>(dim)) {
      last_error_text = "embedding failed";
      return -1;
    }
    std::copy(v.begin(), v.end(), out);
    return dim;
  } catch (...) {
    set_exception_error();
    return -1;
  }
}

const char* tarvex_last_error(void) { return last_error_text.empty() ? "" : last_error_text.c_str(); }

}  // extern "C"
