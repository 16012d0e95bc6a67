#pragma once
// What the turn driver hands to argument grounding for one turn, and the few
// facts about it that every pass shares.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schema/json.h"
#include "schema/schema.h"

namespace tarvex {

// Built by the caller right before grounding runs and only read by it.
struct GroundingContext {
  std::string user_text;     // the user's text of this turn
  std::string context_line;  // its first date is "today" for the date pass
  std::string history;       // the conversation history text
  // The normalised tools JSON: tool and parameter names as the calls carry them.
  std::string tools_json;
  // The compiled schemas of the same tools; not owned, may be null.
  const std::vector<ToolSchema>* tool_schemas = nullptr;
  std::uint8_t grounding_enabled = 1;  // the session's grounding switch, 0 or 1
};

// The first member with this key, or null (also for a value that is no object).
JsonMember* first_member(JsonValue& object, std::string_view key);
const JsonMember* first_member(const JsonValue& object, std::string_view key);

// A call is an object whose first "name" holds a string and whose first
// "arguments" holds an object; other elements of a call list are left alone
// by the per-call passes. The pointers point into the element.
struct GroundingCall {
  JsonValue* name = nullptr;       // kind string
  JsonValue* arguments = nullptr;  // kind object
};
bool as_grounding_call(JsonValue& element, GroundingCall& call);

// The same, for reading only.
struct GroundingCallView {
  const JsonValue* name = nullptr;
  const JsonValue* arguments = nullptr;
};
bool as_grounding_call(const JsonValue& element, GroundingCallView& call);

// Which decoded calls an element of a call list came from, by their index in
// the list as it was read: its own, then any that a merge folded into it.
// A pass that removes or merges elements and is handed a list of these keeps
// it in step with the array: entry i belongs to element i.
using CallOrigins = std::vector<std::vector<std::size_t>>;

// The compact form of a text: without spaces, '-' and '_', A-Z lowered.
std::string compact_form(std::string_view text);
void append_compact_form(std::string& out, std::string_view text);

// The text against which passes test whether a value was said: the history
// (or, when that is empty, the context line), a line feed and the user text,
// without spaces, '-' and '_', A-Z lowered.
std::string grounding_compact_text(const GroundingContext& context);

// The switch is on and the user text is not blank.
bool grounding_active(const GroundingContext& context);

}  // namespace tarvex
