#pragma once
// Whether the arguments of a generated call come from the user's words: three
// verdicts on a whole call, two passes that prune or restore arguments, and
// the text predicates they share with other passes and the result writer.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/grounding_context.h"
#include "grounding/tool_spec.h"
#include "schema/json.h"
#include "schema/schema.h"

namespace tarvex {

// Lower case; a word is in a table when it equals an entry.
extern const std::array<std::string_view, 13> category_words;
extern const std::array<std::string_view, 19> action_values;
extern const std::array<std::string_view, 92> quantity_words;
struct NumberWord {
  std::string_view digits;
  std::string_view word;
};
extern const std::array<NumberWord, 39> number_words;
extern const std::array<std::string_view, 7> date_time_words;
extern const std::array<std::string_view, 15> entity_key_words;
extern const std::array<std::string_view, 48> filler_words;
extern const std::array<std::string_view, 24> action_words;

// True: a required argument looks invented (the caller raises the weak flag).
bool enum_value_ungrounded(const GroundingContext& context, const JsonValue& call, const std::vector<ToolSpec>& specs,
                           const std::vector<ToolSchema>* schemas, std::string_view tool_name);
bool free_text_value_ungrounded(std::string_view compact_text, const JsonValue& call,
                                const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                                std::string_view tool_name);
bool number_value_ungrounded(std::string_view compact_text, const GroundingContext& context, const JsonValue& call,
                             const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                             std::string_view tool_name);

// Remove optional arguments the user never gave; edit `arguments` in place.
void drop_ungrounded_args(JsonValue& arguments, const GroundingContext& context, std::string_view compact_text,
                          const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                          std::string_view tool_name);
// Put declared defaults back where the model filled them from the wrong words.
void reconcile_args_with_defaults(JsonValue& arguments, const GroundingContext& context,
                                  std::string_view compact_text, const std::vector<ToolSpec>& specs,
                                  const std::vector<ToolSchema>* schemas, std::string_view tool_name);

bool text_has_quantity_word(std::string_view text);
bool mentions_quantity(std::string_view digit_text, std::string_view word_text);
// Whether the number was said in the text (digits, thousands separators, words,
// or a share from 0 to 1 as a percentage).
bool number_grounded_in_text(std::string_view text, std::string_view number);
std::string strip_trailing_decimal_zeros(std::string_view number);
bool find_whole_number(std::string_view number, std::string_view text);
bool mentions_date_or_time(std::string_view text);
// `key` is already ASCII-lowered by the caller.
bool key_expects_entity_name(std::string_view key, std::string_view description);
bool is_entity_key_word(std::string_view word);
// The one short noun phrase the user text is about, or "" (`tool` may be null).
std::string entity_phrase_from_text(std::string_view user_text, const ToolSpec* tool);

}  // namespace tarvex
