#include "session/turn.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "schema/schema.h"
#include "session/chat_format.h"
#include "session/preparation.h"
#include "session/process_state.h"
#include "session/retrieval.h"
#include "session/turn_driver.h"

namespace tarvex {
namespace {

// Tools-block splices allowed in a row before the conversation is prefilled anew.
constexpr int32_t kMaxSplices = 3;

constexpr int32_t kTurnEnd = chat_id(ChatToken::TURN_END);

// Outside retrieval mode a tool result is compacted, and a lone object
// becomes a one-element array.
std::string tool_result_text(std::string_view input) {
  std::string result = compact_json(input);
  if (!result.empty() && result[0] == '{') result = "[" + result + "]";
  return result;
}

// The fewest ids a turn's text can be cut to: its closing part (from its
// TURN_END on) and one id before it, so the model reads more of the turn
// than its closing markers.
int64_t least_text(const std::vector<int32_t>& turn_ids) {
  const int64_t size = static_cast<int64_t>(turn_ids.size());
  const auto close = std::find(turn_ids.rbegin(), turn_ids.rend(), kTurnEnd);
  if (close == turn_ids.rend()) return std::min<int64_t>(size, 1);
  const int64_t closing = static_cast<int64_t>(close - turn_ids.rbegin()) + 1;
  return std::min(size, closing + 1);
}

int32_t fail(const std::string& message) {
  last_error_text = message;
  return -1;
}

// Not even the closing part of the turn's text (and, for a positive budget,
// one token) fits beside the prefix and, in retrieval mode, the tools block.
int32_t fail_no_room(int64_t need, int64_t context, int64_t prefix, int64_t block, bool retrieval) {
  std::string message = "the turn needs " + std::to_string(need) + " positions; the context has " +
                        std::to_string(context) + ", the prefix takes " + std::to_string(prefix);
  if (retrieval) message += ", the tools block takes " + std::to_string(block);
  return fail(message);
}

// The budget a turn gets in the `room` positions its text and its answer
// share, with the text cut at its front to what the budget leaves. A text
// that fits whole beside the caller's budget keeps both. Otherwise the
// budget is cut to what the whole text leaves, but never below half the
// room, and the text keeps its end: a larger budget never leaves a turn
// less than a smaller one would, and a cut budget is never 0. 0 stays 0.
// -1 when not even the text's least part (and one token) fits.
int64_t fit_turn(std::vector<int32_t>& turn_ids, int64_t room, int64_t budget, int64_t& need) {
  const int64_t size = static_cast<int64_t>(turn_ids.size());
  const int64_t least = least_text(turn_ids);
  need = least + (budget > 0 ? 1 : 0);
  if (room < need) return -1;
  if (budget > 0) budget = std::min({budget, std::max(room - size, room / 2), room - least});
  const int64_t kept = room - budget;
  if (size > kept) turn_ids.erase(turn_ids.begin(), turn_ids.end() - kept);
  return budget;
}

int32_t run_retrieval_turn(Model& m, std::string_view input, uint8_t tool, int32_t max_tokens, char* out,
                           int32_t out_size, const TurnEngine& engine) {
  SessionState& s = m.session;
  const Tokenizer& tok = m.tokenizer;
  const ChatParts parts = tool                      ? tool_result_turn_parts(input)
                          : s.history_ids.empty() ? first_user_turn_parts(input)
                                                  : later_user_turn_parts(input);
  std::vector<int32_t> turn_ids = encode_turn(tok, parts);

  const std::vector<int32_t> choice = tool ? s.chosen_tools : choose_tools(m, s, std::string(input));
  const int64_t n_ctx = static_cast<int64_t>(m.config.context_length);
  const bool same_tools = !s.history_ids.empty() && choice == s.chosen_tools;

  // The block in front of the turn: the one in the cache when the tools stay.
  std::vector<int32_t> block_ids;
  if (!same_tools) block_ids = encode_tools_block(tok, tools_block_parts(s.tool_texts, choice), s.prefix_token_count);
  const int64_t prefix = s.prefix_token_count;
  const int64_t block =
      same_tools ? std::max(s.tools_block_tokens, 0) : static_cast<int64_t>(block_ids.size());
  // The text and the budget fit beside the block the same way on every road;
  // nothing is changed when not even the text's closing part fits.
  int64_t need = 0;
  const int64_t mt = fit_turn(turn_ids, n_ctx - prefix - block, std::max(max_tokens, 0), need);
  if (mt < 0) return fail_no_room(need, n_ctx, prefix, block, true);
  const int32_t budget = static_cast<int32_t>(mt);
  const int64_t turn_size = static_cast<int64_t>(turn_ids.size());

  // Reuse: the block in the cache is the one wanted and the turn's text fits
  // after it. The answer's room is not held back here: the driver makes it
  // when decoding needs it, so a short answer keeps the history.
  if (same_tools && s.n_past + turn_size <= n_ctx)
    return generate_turn(m, turn_ids, budget, tool, out, out_size, engine, input);

  if (same_tools) block_ids = encode_tools_block(tok, tools_block_parts(s.tool_texts, choice), s.prefix_token_count);
  const int64_t base = prefix + static_cast<int64_t>(block_ids.size());

  std::vector<ToolSchema> schemas;
  compile_tool_schemas(schemas, tools_block_json(s.tool_texts, choice));
  s.tool_schemas = std::move(schemas);

  const size_t old_block = std::min(static_cast<size_t>(std::max(s.tools_block_tokens, 0)), s.history_ids.size());
  std::vector<int32_t> earlier(s.history_ids.begin() + static_cast<std::ptrdiff_t>(old_block), s.history_ids.end());
  // Earlier turns keep what the block and the text leave, as far as the
  // window reaches (`held` more positions stay free), newest first.
  auto keep_earlier = [&](int64_t held) {
    const int64_t cap = std::max<int64_t>(0, std::min<int64_t>(n_ctx - turn_size - base - held, m.window_length));
    if (static_cast<int64_t>(earlier.size()) > cap)
      earlier.erase(earlier.begin(), earlier.end() - static_cast<std::ptrdiff_t>(cap));
  };
  // A splice keeps them in the cache: the driver makes the answer's room
  // when decoding needs it.
  keep_earlier(0);

  const int32_t block_size = static_cast<int32_t>(block_ids.size());
  if (s.splice_count < kMaxSplices &&
      engine.splice(engine.context, m, s.prefix_ids, block_ids, earlier) == 1) {
    s.history_ids = std::move(block_ids);
    s.history_ids.insert(s.history_ids.end(), earlier.begin(), earlier.end());
    s.n_past = s.prefix_token_count + static_cast<int32_t>(s.history_ids.size());
    s.chosen_tools = choice;
    s.tools_block_tokens = block_size;
    s.splice_count += 1;
    return generate_turn(m, turn_ids, budget, tool, out, out_size, engine, input);
  }

  // Re-prefill: a fresh session whose sinks take in the block. The earlier
  // turns are part of the prompt now, which the driver fits beside the
  // budget's room: they give way, never the block.
  keep_earlier(mt);
  s.splice_count = 0;
  std::vector<int32_t> prompt = std::move(block_ids);
  prompt.insert(prompt.end(), earlier.begin(), earlier.end());
  prompt.insert(prompt.end(), turn_ids.begin(), turn_ids.end());
  const bool restarted =
      engine.restart_session(engine.context, m, static_cast<int32_t>(n_ctx), s.prefix_token_count + block_size,
                             s.prefix_ids);
  // The conversation starts over after the prefix either way.
  s.n_past = s.prefix_token_count;
  s.history_ids.clear();
  s.chosen_tools = choice;
  if (!restarted) {
    s.tools_block_tokens = 0;
    return fail("the session could not be started for the turn's tools");
  }
  s.tools_block_tokens = block_size;
  const int32_t result = generate_turn(m, prompt, budget, tool, out, out_size, engine, input);
  // A prompt that was never fed leaves no block at the head of the history.
  if (result < 0 && s.history_ids.empty()) s.tools_block_tokens = 0;
  return result;
}

}  // namespace

int32_t run_turn(Model& m, const char* text, int32_t max_tokens, char* out, int32_t out_size,
                 const TurnEngine& engine) {
  SessionState& s = m.session;
  const std::string_view input = text != nullptr ? std::string_view(text) : std::string_view();
  // The input joins the history text and becomes the last user text only
  // when the driver feeds the turn's prompt: a turn that fails before leaves
  // no trace in what grounds later turns.
  const uint8_t tool = tool_result_pending;
  if (s.retrieval_mode != 0) return run_retrieval_turn(m, input, tool, max_tokens, out, out_size, engine);

  const Tokenizer& tok = m.tokenizer;
  const bool first = !tool && s.first_user_turn_pending == 1;
  const ChatParts parts = tool    ? tool_result_turn_parts(tool_result_text(input))
                          : first ? first_user_turn_parts(input)
                                  : later_user_turn_parts(input);
  std::vector<int32_t> turn_ids = encode_turn(tok, parts);
  const int64_t n_ctx = static_cast<int64_t>(m.config.context_length);
  int64_t need = 0;
  const int64_t budget = fit_turn(turn_ids, n_ctx - s.prefix_token_count, std::max(max_tokens, 0), need);
  if (budget < 0) return fail_no_room(need, n_ctx, s.prefix_token_count, 0, false);
  if (first) s.first_user_turn_pending = 0;
  const int32_t n_past = s.n_past;
  const int32_t result =
      generate_turn(m, turn_ids, static_cast<int32_t>(budget), tool, out, out_size, engine, input);
  // The open user turn of the prefix is still waiting when nothing was fed.
  if (first && result < 0 && s.n_past == n_past) s.first_user_turn_pending = 1;
  return result;
}

int32_t run_turn(Model& model, const char* text, int32_t max_tokens, char* out, int32_t out_size) {
  return run_turn(model, text, max_tokens, out, out_size, default_turn_engine());
}

}  // namespace tarvex
