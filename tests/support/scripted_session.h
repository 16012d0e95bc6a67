// A small generated checkpoint with the standard test vocabulary and a
// session filled by hand, for driving turns with a scripted engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/model.h"

namespace tarvex::test {

struct TurnModelOptions {
  bool gate = false;      // a gate head (thresholds 0.25, 0.5, 0.75)
  bool verifier = false;  // a verifier head
  uint32_t context_length = 256;
};

std::unique_ptr<Model> load_turn_model(const TurnModelOptions& options = {});

// Compiles `tools_json` (already normalised) into the session's schemas and
// sets the user's text, the history and the first-byte buckets.
void prepare_turn_session(Model& model, std::string_view tools_json, std::string_view user_text);

// The ids of `text` without the leading-space option.
std::vector<int32_t> ids_of(const Model& model, std::string_view text);

// A tool with one string property "city" and one with an enum "room".
inline constexpr std::string_view kWeatherTools =
    "[{\"name\":\"get_weather\",\"description\":\"weather\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"city\":{\"type\":\"string\"}},\"required\":[\"city\"]}},"
    "{\"name\":\"set_light\",\"description\":\"light\",\"parameters\":{\"type\":\"object\","
    "\"properties\":{\"room\":{\"type\":\"string\",\"enum\":[\"living room\",\"kitchen\"]}},"
    "\"required\":[\"room\"]}}]";

}  // namespace tarvex::test
