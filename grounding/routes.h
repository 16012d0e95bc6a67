#pragma once
// Route arguments: a call whose origin and destination are one place, and the
// pickup and drop-off places of a ride read from the user's cue phrases.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/grounding_context.h"
#include "grounding/tool_spec.h"
#include "schema/json.h"
#include "schema/schema.h"

namespace tarvex {

// Keys and words compare ASCII-lowered, byte for byte.
extern const std::array<std::string_view, 10> origin_keys;
extern const std::array<std::string_view, 10> destination_keys;
extern const std::array<std::string_view, 21> pickup_keys;
extern const std::array<std::string_view, 23> dropoff_keys;
extern const std::array<std::string_view, 25> phrase_stop_words;
extern const std::array<std::string_view, 53> leading_verbs;

// True: raise the weak suppress flag (a required origin equals the
// destination). An optional origin equal to the destination is removed.
bool check_same_origin_destination(JsonValue& arguments, const std::vector<ToolSpec>& specs,
                                   std::string_view tool_name);

// Fills or corrects the pickup and drop-off arguments of a ride tool from the
// cue phrases of the user text. Reads only the user text of the context.
void extract_pickup_dropoff_args(JsonValue& arguments, const GroundingContext& context, std::string_view compact_text,
                                 const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                                 std::string_view tool_name);

// Up to five words from `start`, as the user wrote them.
std::string phrase_after(const std::vector<std::string>& words, std::size_t start);
bool title_start_ok(std::string_view phrase);

// Sets `key` to `value` unless its present value is said in the compact text.
void set_string_argument_unless_grounded(JsonValue& arguments, std::string_view compact_text, std::string_view key,
                                         std::string_view value);

}  // namespace tarvex
