#pragma once
// Value repairs that put an argument into the form its parameter declares:
// MIME types for bare file extensions, temperatures in the declared unit, a
// missing single number from "by N", and a decimal point for float numbers.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/grounding_context.h"
#include "grounding/tool_spec.h"
#include "schema/json.h"
#include "schema/schema.h"

namespace tarvex {

struct MimeExtension {
  std::string_view extension;  // lower case
  std::string_view mime_type;
};
extern const std::array<MimeExtension, 46> mime_extensions;

bool is_mime_type_param(const JsonMember& member, std::string_view description);
// Strings become their MIME type, arrays item by item; other kinds stay.
void convert_values_to_mime_types(JsonValue& value);
std::string normalize_mime_type(std::string_view value);

// The number text to keep: converted when the user gave it in the other unit.
std::string convert_temperature_arg(const JsonMember& member, std::string_view description, std::string_view number,
                                    const GroundingContext& context);
bool text_gives_temperature_unit(std::string_view text, std::string_view number, bool fahrenheit);

void fill_number_from_by_phrase(JsonValue& arguments, const GroundingContext& context,
                                const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                                std::string_view tool_name);

void format_float_args(JsonValue& arguments, const std::vector<ToolSpec>& specs, std::string_view tool_name);

}  // namespace tarvex
