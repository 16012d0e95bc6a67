// The session half of the Model: what preparing a session fills and every
// turn advances. Plain fields only; the operations that write them live with
// session preparation, turn building and the turn driver.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "schema/schema.h"
#include "schema/tool_prep.h"

namespace tarvex {

// The trigger patterns of one tool that declares usable ones.
struct TriggerEntry {
  std::string tool_name;            // unique name as in the normalised tools JSON
  std::vector<std::regex> patterns;  // ECMAScript, case-insensitive; searched in the user's text
};

// A freshly loaded model holds this state: everything empty or 0 except the
// two flags that start at 1.
struct SessionState {
  std::string prefix_text;
  int32_t prefix_token_count = 0;  // the beginning-of-text id included
  std::vector<int32_t> prefix_ids;
  uint8_t initialised = 0;
  // Why the last tarvex_init left no session; empty once one succeeds.
  std::string init_failure;
  int32_t n_past = 0;  // the next cache position
  // Turns whose prompt joined the conversation: a turn that leaves it as it
  // was can be told by it.
  uint64_t prompts_fed = 0;
  // The static prefix ends inside an open user turn that the next user turn continues.
  uint8_t first_user_turn_pending = 1;
  std::vector<int32_t> history_ids;  // after the prefix: tools block (retrieval mode), then the turns
  std::vector<ToolSchema> tool_schemas;
  std::string history_text;  // initial context, then "\n" and each turn's input
  std::string initial_context;
  std::string last_user_text;
  std::string context_line;
  uint8_t grounding_enabled = 1;  // grounding and validation notes
  uint8_t retrieval_mode = 0;
  int32_t splice_count = 0;  // tools-block splices since the last full re-prefill
  std::vector<uint8_t> checkpoint_bytes;  // every TensorDesc points into it
  std::vector<std::string> tool_texts;    // canonical text of each tool (retrieval mode)
  // Each tool's embedding row, copied out of the process-wide index so that
  // a later rebuild of the index neither changes nor frees it.
  std::vector<std::vector<float>> tool_rows;
  std::vector<int32_t> chosen_tools;  // tool indices of the current tools block
  int32_t tools_block_tokens = 0;     // the block's ids at the head of history_ids
  std::vector<std::vector<int32_t>> first_byte_buckets;  // 256 lists of ids by first byte
  std::vector<ToolNameMap> tool_name_maps;
  std::string tools_json;  // normalised
  std::vector<TriggerEntry> triggers;
};

}  // namespace tarvex
