#pragma once
// Two-sided device requests (on/off, lock/unlock, open/close, mute/unmute,
// up/down): which side the user states, and the passes that bring tool names
// and state arguments in line with it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/grounding_context.h"
#include "grounding/tool_spec.h"
#include "schema/json.h"
#include "schema/schema.h"

namespace tarvex {

// One two-sided lexicon; every entry is lower case.
struct ToggleFamily {
  std::vector<std::string_view> on_verbs;    // phrases stating the first side
  std::vector<std::string_view> off_verbs;   // phrases stating the second side
  std::vector<std::string_view> state_keys;  // inside a boolean key: the family's state
  std::vector<std::string_view> on_values;
  std::vector<std::string_view> off_values;
};

// lock, power, open, mute, level; built on first use, read-only after.
const std::vector<ToggleFamily>& toggle_families();

struct ActionSynonyms {
  std::string_view canonical;
  std::vector<std::string_view> synonyms;
};

// resume, pause, stop, start; built on first use, read-only after.
const std::vector<ActionSynonyms>& action_synonyms();

// Found within the 12 bytes before a phrase, they negate it.
extern const std::array<std::string_view, 5> toggle_negators;

// " " + the text + " ", with a-z, 0-9, space and the apostrophe kept, A-Z
// lowered and every other byte a space; the right single quotation mark
// U+2019 becomes an apostrophe, so that "don’t" reads like "don't". A phrase
// is then looked up as " " + phrase + " " to match whole words only.
std::string padded_text(std::string_view text);

// The lower-case words of an identifier: a capital after a letter starts a
// word, other bytes than letters and digits end one; words shorter than 3
// bytes, get, set, the, and, for and with are left out.
std::vector<std::string> split_identifier_words(std::string_view identifier);

// Some phrase of the list occurs as a whole word in the padded text without a
// negator in the 12 bytes before it.
bool text_has_unnegated_phrase(std::string_view padded, const std::vector<std::string_view>& phrases);

enum class ToggleSide : std::uint8_t { none = 0, first = 1, second = 2 };

// The side whose phrases occur unnegated while the other side's do not.
ToggleSide stated_toggle_side(std::string_view padded, const ToggleFamily& family);

// The padded user text and the side each family states in it: made once per
// call list, so that the per-call passes do not read the text again.
struct StatedText {
  std::string padded;
  std::array<ToggleSide, 5> sides{};
};
StatedText make_stated_text(std::string_view user_text);

// Some family states a side and the value (lowered) is one of its values.
bool toggle_value_agrees(std::string_view padded, std::string_view value);

// The declared sibling tool whose name has the stated side's word where the
// call's name has the other side's, or the call's name.
std::string correct_tool_name_polarity(const GroundingContext& context, const std::vector<ToolSpec>& specs,
                                       std::string_view tool_name);
std::string correct_tool_name_polarity(const StatedText& text, const std::vector<ToolSpec>& specs,
                                       std::string_view tool_name);

// Sets enum and boolean state arguments to the stated side, and picks the one
// of resume, pause, stop and start that the user names. Edits `arguments`.
void align_state_args(JsonValue& arguments, const GroundingContext& context, const std::vector<ToolSpec>& specs,
                      const std::vector<ToolSchema>* schemas, std::string_view tool_name);
void align_state_args(JsonValue& arguments, const StatedText& text, const std::vector<ToolSpec>& specs,
                      const std::vector<ToolSchema>* schemas, std::string_view tool_name);

// Replaces a string value by the one enum option that the user names, unless
// the user names the value itself (an option of its own also when its words,
// '_' and '-' read as spaces, start words of the text in order). Edits
// `arguments`.
void pick_mentioned_enum_option(JsonValue& arguments, const GroundingContext& context,
                                const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                                std::string_view tool_name);
void pick_mentioned_enum_option(JsonValue& arguments, const StatedText& text, const std::vector<ToolSpec>& specs,
                                const std::vector<ToolSchema>* schemas, std::string_view tool_name);

}  // namespace tarvex
