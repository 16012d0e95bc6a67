#pragma once
// Whole-list filters: calls on things the user excluded, calls the user
// negated, and requests the user only quotes from someone else. Matching is on
// the ASCII-lowered user text: byte substrings and prefixes, no tokenizer.

#include <array>
#include <string>
#include <string_view>

#include "grounding/grounding_context.h"
#include "schema/json.h"

namespace tarvex {

extern const std::array<std::string_view, 10> exclusion_phrases;
extern const std::array<std::string_view, 12> clause_delimiters;
extern const std::array<std::string_view, 11> negation_phrases;
extern const std::array<std::string_view, 5> negation_idioms;
extern const std::array<std::string_view, 9> reporting_verbs;

// Shared verdict: some calls affected, they are removed and the result is
// false; every element affected, nothing is removed and the result is true
// (the caller raises both suppress flags). `origins`, when given, loses the
// entries of the removed calls.
bool apply_exclusion_phrases(JsonValue& calls, const GroundingContext& context, CallOrigins* origins = nullptr);
bool drop_negated_calls(JsonValue& calls, const GroundingContext& context, CallOrigins* origins = nullptr);
bool detect_reported_speech(const GroundingContext& context);

// `lowered` is the user text with A-Z lowered. The right single quotation
// mark counts as an apostrophe in the negation phrases.
bool call_is_negated(std::string_view lowered, const JsonValue& call);
bool is_negation_idiom(std::string_view text, std::size_t position);
bool negation_is_about_other_values(std::string_view lowered, std::size_t position, const JsonValue& call);

}  // namespace tarvex
