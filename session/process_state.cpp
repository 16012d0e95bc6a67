#include "session/process_state.h"

#include "runtime/activation.h"
#include "runtime/model.h"

namespace tarvex {

// Empty through their own initialisation; nothing that runs at library
// load reads or writes them.
std::string last_error_text;
ToolIndex tool_index;
constinit Model* current_model = nullptr;
constinit uint8_t tool_result_pending = 0;

void replace_current_model(std::unique_ptr<Model> model) {
  Model* old = current_model;
  current_model = nullptr;
  delete old;
  current_model = model.release();
}

void reset_process_values() {
  replace_current_model(nullptr);
  last_error_text = std::string();
  tool_result_pending = 0;
  tool_index = ToolIndex{};
  set_cpu_has_dotprod_override(-1);
}

}  // namespace tarvex
