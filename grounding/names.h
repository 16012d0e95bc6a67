#pragma once
// Person names: first- and last-name arguments cleaned of honorifics and
// surplus words, a missing half taken from the user's words, and a required
// name the user never said replaced by the user's one entity phrase.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/grounding_context.h"
#include "grounding/text_utils.h"
#include "grounding/tool_spec.h"
#include "schema/json.h"
#include "schema/schema.h"

namespace tarvex {

extern const std::array<std::string_view, 6> first_name_keys;
extern const std::array<std::string_view, 6> last_name_keys;
extern const std::array<std::string_view, 15> honorifics;
extern const std::array<std::string_view, 12> contact_words;
extern const std::array<std::string_view, 12> name_stop_words;

// The caller lowers the key first.
bool is_first_name_key(std::string_view key);
bool is_last_name_key(std::string_view key);
std::string strip_honorifics(std::string_view name);
std::string strip_possessive(std::string_view word);

// Reads only the user text of the context.
void normalize_person_name_args(JsonValue& arguments, const GroundingContext& context);
// The same over the user text's words, cut once by the caller.
void normalize_person_name_args(JsonValue& arguments, const std::vector<WordToken>& user_tokens,
                                std::string_view user_text);

void fill_name_arg_from_text(JsonValue& arguments, const GroundingContext& context, std::string_view compact_text,
                             const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                             std::string_view tool_name);

}  // namespace tarvex
