#pragma once
// Place arguments: which string arguments name a place, how a generated
// place is rebuilt from the span of the user's words it came from, and how two
// consecutive calls that each carry half of one place become one call.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/grounding_context.h"
#include "grounding/text_utils.h"
#include "grounding/tool_spec.h"
#include "schema/json.h"
#include "schema/schema.h"

namespace tarvex {

// Lower case; a word is a member when, ASCII-lowered, it equals an entry.
extern const std::array<std::string_view, 16> merge_filler_words;
extern const std::array<std::string_view, 12> non_place_key_words;
extern const std::array<std::string_view, 22> span_skip_words;
extern const std::array<std::string_view, 19> place_stop_words;
extern const std::array<std::string_view, 23> street_words;
extern const std::array<std::string_view, 32> connector_words;
extern const std::array<std::string_view, 18> trailing_filler_words;
extern const std::array<std::string_view, 9> location_intent_words;
extern const std::array<std::string_view, 60> venue_nouns;

struct PlaceRewrite {
  std::string_view pattern;
  std::string_view replacement;
};
extern const std::array<PlaceRewrite, 10> place_rewrites;

bool is_location_param(const JsonMember& member, std::string_view description, std::string_view tool_context);
bool mentions_location_intent(std::string_view text);
bool is_location_filler_word(std::string_view word);

// A text cut into words once, with what the span search needs; build it once
// per user text and reuse it for every place argument of a call list.
struct PlaceText {
  std::string_view text;               // must outlive this record
  std::vector<WordToken> tokens;
  std::vector<std::string> lowered;    // the tokens ASCII-lowered
  std::vector<std::uint32_t> next_kept;  // per token: the first index >= it that is no span skip word
};
PlaceText make_place_text(std::string_view text);

// The rebuilt value, or `value` when its words do not occur in the text.
std::string ground_location_arg(std::string_view value, const GroundingContext& context);
std::string ground_location_arg(std::string_view value, const PlaceText& user);

std::string normalize_location_phrase(std::string_view phrase);

// Merges consecutive calls that carry the two halves of one place (two places
// joined by "and" stay two calls); edits the array. `origins`, when given, moves the entries of a merged call onto the
// call it joined.
void merge_split_place_calls(JsonValue& calls, std::string_view user_text, const std::vector<ToolSpec>& specs,
                             const std::vector<ToolSchema>* schemas, CallOrigins* origins = nullptr);

// Helpers of the span extension over the user's tokens, exposed for tests.
bool place_ends_after(const PlaceText& user, std::size_t i);
// Walks on from token `start` over the rest of a place name; returns the last
// token taken (`start` when none).
std::size_t extend_place_span(const PlaceText& user, std::size_t start, bool& has_street, bool& has_comma_part,
                              std::uint32_t& count);
bool is_year_or_clock_token(std::string_view token);

}  // namespace tarvex
