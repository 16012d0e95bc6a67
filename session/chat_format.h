// The chat format the model reads and writes: role turns bounded by ten
// fixed marker tokens. Texts are built as parts (markers, fixed format text
// and outside text) so that outside text can never turn into a marker: the
// markers go in by id and outside text is encoded with special pieces off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tokenizer.h"

namespace tarvex {

// Marker ids, the same for every checkpoint; their texts come from the vocabulary.
enum class ChatToken : int32_t {
  TURN_START = 4,       // the role word follows
  TURN_END = 5,         // also ends an assistant turn
  REASONING_START = 6,
  REASONING_END = 7,
  TOOLS_START = 8,      // the tools JSON inside a user turn
  TOOLS_END = 9,
  CALL_START = 10,
  CALL_END = 11,
  RESULT_START = 12,    // a tool result inside a "tool" turn
  RESULT_END = 13,
};

constexpr int32_t chat_id(ChatToken token) { return static_cast<int32_t>(token); }

// Role words; the static prefix opens its user turn with the bare "user".
inline constexpr std::string_view kRoleSystem = "system\n";
inline constexpr std::string_view kRoleUser = "user\n";
inline constexpr std::string_view kRoleAssistant = "assistant\n";
inline constexpr std::string_view kRoleTool = "tool\n";
inline constexpr std::string_view kRoleUserOpen = "user";

// One part of a chat text: a marker (marker >= 0), the format's own text, or
// outside text (the context line, tools, user text, tool results).
struct ChatPart {
  int32_t marker = -1;
  std::string text;
  bool outside = false;
};

using ChatParts = std::vector<ChatPart>;

// The marker's text, P(n).
std::string chat_marker_text(const Tokenizer& t, ChatToken token);

// The text the parts stand for, each marker written as its piece text.
std::string chat_text(const Tokenizer& t, const ChatParts& parts);

// Token ids of the parts: markers by id, outside text without special
// pieces. Text free of marker texts gives the ids of tokenizer_encode of
// chat_text. The caller's markers must exist in the vocabulary.
std::vector<int32_t> encode_chat(const Tokenizer& t, const ChatParts& parts, bool add_prefix);

// P(4) "system\n" line P(5) "\n"; nothing for an empty line.
ChatParts system_turn_parts(std::string_view context_line);
// The same as text.
std::string format_system_turn(const Tokenizer& t, std::string_view context_line);

// The static prefix text (without the beginning-of-text id): the system turn;
// outside retrieval mode then P(4) "user" and, for a non-empty tools JSON,
// "\n" P(8) tools P(9), leaving the user turn open.
ChatParts static_prefix_parts(std::string_view context_line, std::string_view tools_json, bool retrieval_mode);
// `bos_id` followed by the prefix's ids with the leading-space option on.
std::vector<int32_t> encode_static_prefix(const Tokenizer& t, const ChatParts& prefix);

// The chosen tools' texts joined by "," inside "[" "]"; indices outside
// `tool_texts` are skipped.
std::string tools_block_json(const std::vector<std::string>& tool_texts, const std::vector<int32_t>& chosen);
// Retrieval mode's block: P(4) "user\n" P(8) array P(9), an open user turn.
ChatParts tools_block_parts(const std::vector<std::string>& tool_texts, const std::vector<int32_t>& chosen);
// The block's ids: the leading-space option is on exactly when the prefix is
// the beginning-of-text id alone (`prefix_token_count` below 2).
std::vector<int32_t> encode_tools_block(const Tokenizer& t, const ChatParts& block, int32_t prefix_token_count);

// Turn texts; each ends with the opening of the assistant's answer,
// "\n" P(4) "assistant\n". They are encoded with the leading-space option off.
ChatParts first_user_turn_parts(std::string_view text);   // "\n" text P(5) A
ChatParts later_user_turn_parts(std::string_view text);   // "\n" P(4) "user\n" text P(5) A
ChatParts tool_result_turn_parts(std::string_view result);  // "\n" P(4) "tool\n" P(12) result P(13) P(5) A
std::vector<int32_t> encode_turn(const Tokenizer& t, const ChatParts& turn);

}  // namespace tarvex
