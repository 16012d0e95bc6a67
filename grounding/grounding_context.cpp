/*
 * Helpers shared by the grounding passes: finding a member by key, viewing a list element as a
 * call, and building the compact text that passes search to decide whether a value was said.
 */
#include "grounding/grounding_context.h"

#include <utility>

#include "grounding/text_utils.h"

namespace tarvex {

JsonMember* first_member(JsonValue& object, std::string_view key) {
  for (JsonMember& m : object.members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

const JsonMember* first_member(const JsonValue& object, std::string_view key) {
  for (const JsonMember& m : object.members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

bool as_grounding_call(const JsonValue& element, GroundingCallView& call) {
  if (element.kind != JsonKind::object) return false;
  const JsonMember* name = first_member(element, "name");
  const JsonMember* arguments = first_member(element, "arguments");
  if (name == nullptr || name->value.kind != JsonKind::string) return false;
  if (arguments == nullptr || arguments->value.kind != JsonKind::object) return false;
  call.name = &name->value;
  call.arguments = &arguments->value;
  return true;
}

bool as_grounding_call(JsonValue& element, GroundingCall& call) {
  GroundingCallView view;
  if (!as_grounding_call(std::as_const(element), view)) return false;
  // The view points into `element`, which the caller may change.
  call.name = const_cast<JsonValue*>(view.name);
  call.arguments = const_cast<JsonValue*>(view.arguments);
  return true;
}

// Example: New-York_City becomes newyorkcity; every other byte, line feeds included, is kept.
void append_compact_form(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out += ascii_lower(c);
  }
}

std::string compact_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_compact_form(out, text);
  return out;
}

std::string grounding_compact_text(const GroundingContext& context) {
  // The history is preferred. The line feed between the head and the user text stops a compact
  // value from matching across the join, unless the value itself holds a line feed.
  const std::string& head = context.history.empty() ? context.context_line : context.history;
  std::string out;
  out.reserve(head.size() + 1 + context.user_text.size());
  append_compact_form(out, head);
  out += '\n';
  append_compact_form(out, context.user_text);
  return out;
}

bool grounding_active(const GroundingContext& context) {
  // Only spaces, tabs and line feeds count as blank here, so a text of carriage returns still
  // turns grounding on.
  return context.grounding_enabled == 1 && !trim_chars(context.user_text, " \t\n").empty();
}

}  // namespace tarvex
