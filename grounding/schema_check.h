#pragma once
// The last step of grounding: every call it returns is one the call grammar
// admits by its tool's schema. The repairs rewrite values from the user's
// words without looking at the schema; one that breaks it is undone here.

#include <vector>

#include "grounding/grounding_context.h"
#include "schema/json.h"
#include "schema/schema.h"

namespace tarvex {

// For each call of `calls` whose decoded form fits its schema (`decoded` is
// the list as read, `origins` maps each element to its decoded calls): an
// argument whose repaired value breaks the schema takes back its decoded
// value, and one that a repair added and that breaks it goes, while the other
// arguments keep their repairs. A call that still breaks it takes back its
// decoded arguments, and then its decoded name. A merged call whose merged
// value is undone gets the calls merged into it back, as decoded, after it.
// Calls whose decoded form does not fit (not written by the grammar) and
// elements that are no calls stay as they are.
void undo_schema_breaking_repairs(JsonValue& calls, const JsonValue& decoded, const CallOrigins& origins,
                                  const std::vector<ToolSchema>& tools);

}  // namespace tarvex
