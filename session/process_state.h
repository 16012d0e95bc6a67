// Values kept once per process, across every model load and session. None is
// locked: the host calls the library from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "session/tool_index.h"

namespace tarvex {

struct Model;

// The message of the last failure; empty when there is none.
extern std::string last_error_text;

// The loaded model, owned here, or null. Deliberately never freed at process
// exit: its workers must not be joined while the process tears down.
extern Model* current_model;

// 1 when the last turn returned calls, so the next input may be a tool result.
extern uint8_t tool_result_pending;

// Embedding rows of the declared tools, kept across loads.
extern ToolIndex tool_index;

// Destroys the current model (if any) and takes ownership of `model`.
void replace_current_model(std::unique_ptr<Model> model);

// Test seam: back to the state at library load (the model destroyed, the
// texts and the index emptied, the flag cleared, the processor flag probed
// afresh).
void reset_process_values();

}  // namespace tarvex
