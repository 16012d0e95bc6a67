/*
 * Builds the chat texts the model reads as lists of parts and turns them into token ids. Every
 * builder appends through three helpers: a marker by id, the format's own text, or outside text
 * flagged so the encoder keeps special pieces off. chat_text renders parts as a plain string, and
 * encode_chat passes each part with its flag to tokenizer_encode_parts. The static prefix is
 * encoded after the beginning-of-text id with the leading-space option on. The tools block turns
 * that option on only after a bare beginning-of-text prefix, and turns are encoded with it off;
 * each turn builder ends with the assistant opening.
 */
#include "session/chat_format.h"

namespace tarvex {
namespace {

// A marker part has empty text and outside false; only marker >= 0 marks it as a marker.
void add_marker(ChatParts& parts, ChatToken token) { parts.push_back(ChatPart{chat_id(token), {}, false}); }

void add_format(ChatParts& parts, std::string_view text) {
  parts.push_back(ChatPart{-1, std::string(text), false});
}

void add_outside(ChatParts& parts, std::string_view text) {
  parts.push_back(ChatPart{-1, std::string(text), true});
}

// "\n" P(4) "assistant\n": where the model's answer starts.
void add_assistant_opening(ChatParts& parts) {
  add_format(parts, "\n");
  add_marker(parts, ChatToken::TURN_START);
  add_format(parts, kRoleAssistant);
}

}  // namespace

std::string chat_marker_text(const Tokenizer& t, ChatToken token) { return token_piece_text(t, chat_id(token)); }

std::string chat_text(const Tokenizer& t, const ChatParts& parts) {
  std::string out;
  for (const ChatPart& p : parts) {
    // Outside text equal to a marker's piece text prints the same here, although encode_chat
    // encodes it apart from the marker.
    if (p.marker >= 0) out += token_piece_text(t, p.marker);
    else out += p.text;
  }
  return out;
}

std::vector<int32_t> encode_chat(const Tokenizer& t, const ChatParts& parts, bool add_prefix) {
  std::vector<EncodePart> pieces;
  // One encoder piece per part, in the same order.
  pieces.reserve(parts.size());
  for (const ChatPart& p : parts) pieces.push_back(EncodePart{p.marker, p.text, p.outside});
  return tokenizer_encode_parts(t, pieces, add_prefix);
}

ChatParts system_turn_parts(std::string_view context_line) {
  ChatParts parts;
  // An empty line gives no parts, so the static prefix then starts with the user turn, or is empty
  // in retrieval mode.
  if (context_line.empty()) return parts;
  add_marker(parts, ChatToken::TURN_START);
  add_format(parts, kRoleSystem);
  add_outside(parts, context_line);
  add_marker(parts, ChatToken::TURN_END);
  add_format(parts, "\n");
  return parts;
}

std::string format_system_turn(const Tokenizer& t, std::string_view context_line) {
  return chat_text(t, system_turn_parts(context_line));
}

ChatParts static_prefix_parts(std::string_view context_line, std::string_view tools_json, bool retrieval_mode) {
  ChatParts parts = system_turn_parts(context_line);
  // Retrieval mode stops after the system turn; its tools arrive later through tools_block_parts.
  if (retrieval_mode) return parts;
  add_marker(parts, ChatToken::TURN_START);
  // The bare "user" has no newline: it comes either before the tools marker or from the leading
  // "\n" of first_user_turn_parts.
  add_format(parts, kRoleUserOpen);
  if (!tools_json.empty()) {
    add_format(parts, "\n");
    add_marker(parts, ChatToken::TOOLS_START);
    add_outside(parts, tools_json);
    add_marker(parts, ChatToken::TOOLS_END);
  }
  return parts;
}

std::vector<int32_t> encode_static_prefix(const Tokenizer& t, const ChatParts& prefix) {
  // The beginning-of-text id is placed directly, not produced by the encoder.
  std::vector<int32_t> ids{t.bos_id};
  const std::vector<int32_t> rest = encode_chat(t, prefix, true);
  ids.insert(ids.end(), rest.begin(), rest.end());
  return ids;
}

std::string tools_block_json(const std::vector<std::string>& tool_texts, const std::vector<int32_t>& chosen) {
  std::string out = "[";
  bool first = true;
  for (const int32_t i : chosen) {
    // A skipped index leaves `first` unchanged, so no stray comma appears: with three texts,
    // chosen {2, -1, 0} gives "[t2,t0]", and an empty choice gives "[]".
    if (i < 0 || static_cast<size_t>(i) >= tool_texts.size()) continue;
    if (!first) out.push_back(',');
    out += tool_texts[static_cast<size_t>(i)];
    first = false;
  }
  out.push_back(']');
  return out;
}

ChatParts tools_block_parts(const std::vector<std::string>& tool_texts, const std::vector<int32_t>& chosen) {
  ChatParts parts;
  add_marker(parts, ChatToken::TURN_START);
  add_format(parts, kRoleUser);
  add_marker(parts, ChatToken::TOOLS_START);
  add_format(parts, "[");
  bool first = true;
  for (const int32_t i : chosen) {
    if (i < 0 || static_cast<size_t>(i) >= tool_texts.size()) continue;
    if (!first) add_format(parts, ",");
    add_outside(parts, tool_texts[static_cast<size_t>(i)]);
    first = false;
  }
  add_format(parts, "]");
  add_marker(parts, ChatToken::TOOLS_END);
  return parts;
}

std::vector<int32_t> encode_tools_block(const Tokenizer& t, const ChatParts& block, int32_t prefix_token_count) {
  // A count below 2 means the prefix is only the beginning-of-text id, as in retrieval mode with
  // an empty context line.
  return encode_chat(t, block, prefix_token_count < 2);
}

// No TURN_START here: the text continues the user turn the static prefix left open.
ChatParts first_user_turn_parts(std::string_view text) {
  ChatParts parts;
  add_format(parts, "\n");
  add_outside(parts, text);
  add_marker(parts, ChatToken::TURN_END);
  add_assistant_opening(parts);
  return parts;
}

ChatParts later_user_turn_parts(std::string_view text) {
  ChatParts parts;
  add_format(parts, "\n");
  add_marker(parts, ChatToken::TURN_START);
  add_format(parts, kRoleUser);
  add_outside(parts, text);
  add_marker(parts, ChatToken::TURN_END);
  add_assistant_opening(parts);
  return parts;
}

ChatParts tool_result_turn_parts(std::string_view result) {
  ChatParts parts;
  add_format(parts, "\n");
  add_marker(parts, ChatToken::TURN_START);
  add_format(parts, kRoleTool);
  add_marker(parts, ChatToken::RESULT_START);
  add_outside(parts, result);
  add_marker(parts, ChatToken::RESULT_END);
  add_marker(parts, ChatToken::TURN_END);
  add_assistant_opening(parts);
  return parts;
}

std::vector<int32_t> encode_turn(const Tokenizer& t, const ChatParts& turn) { return encode_chat(t, turn, false); }

}  // namespace tarvex
