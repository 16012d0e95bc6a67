#pragma once
// String steps that give a value back the user's own form: the wording
// inside quotes, the user's capitalisation, the full phone number as the user
// wrote it, and a capital first letter for titles and messages.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/grounding_context.h"
#include "schema/json.h"

namespace tarvex {

// Compared with the ASCII-lowered key.
extern const std::array<std::string_view, 8> title_keys;

// Double-quoted phrases first, then single-quoted ones, each in text order.
std::vector<std::string> extract_quoted_spans(std::string_view user_text);

// Trimmed of " \t\n.,!?:;" and ASCII-lowered.
std::string normalize_token(std::string_view text);

std::string restore_quoted_span_arg(std::string_view value, const std::vector<std::string>& phrases);

// Runs of digits and phone punctuation with at least 6 digits and 7 bytes.
std::vector<std::string> phone_number_candidates(std::string_view text);

// The user's fuller or differently formatted phone number for a phone-like key.
std::string ground_phone_number_arg(const JsonMember& member, std::string_view value, const GroundingContext& context);

std::string restore_original_casing(std::string_view value, const GroundingContext& context,
                                    std::string_view description);
// The same with the user text already ASCII-lowered once by the caller.
std::string restore_original_casing(std::string_view value, std::string_view user_text,
                                    std::string_view lowered_user_text, std::string_view description);

std::string capitalize_title_arg(const JsonMember& member, std::string_view value);

// The ASCII-lowered key holds `word` (an empty word always).
bool key_contains_word(const JsonMember& member, std::string_view word);

}  // namespace tarvex
