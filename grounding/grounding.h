#pragma once
// The single entry of argument grounding: a generated call list in, the
// repaired list out, with the two suppress verdicts.

#include <cstdint>
#include <string>
#include <string_view>

#include "grounding/grounding_context.h"

namespace tarvex {

// Repairs every call of `calls` (compact JSON text of a call list) against the
// user's words and the declared tools, removes excluded, negated, merged and
// duplicate calls, and returns the list as compact JSON. A text that cannot be
// read, is not an array or is an empty array comes back byte for byte. Each
// flag pointer may be null; a flag is only ever set to 1, never cleared.
// `weak`: suppress unless a trigger pattern chose the tools; `strong`: suppress
// even then. Time is linear in the user text for a given call list.
// With the compiled schemas in `context`, every call the call grammar could
// have written comes back satisfying its tool's schema: a repair that would
// break it is undone.
std::string ground_arguments(std::string_view calls, const GroundingContext& context, std::uint8_t* weak,
                             std::uint8_t* strong);

}  // namespace tarvex
