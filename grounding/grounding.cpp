/*
 * Runs every grounding pass over one call list in a fixed order. The JSON is parsed, split place
 * calls are merged, each call's arguments are repaired, and the whole-list filters are applied.
 * Relative dates are then resolved, schema-breaking repairs are undone, duplicates are dropped and
 * the list is written back. The per-argument rewrites share one lazily built set of user-text
 * views, so the user text is tokenised and lowered at most once per list. With compiled schemas, a
 * copy of the list as read and an origins table travel beside it, so the undo step can trace each
 * surviving element back to its decoded calls.
 */
#include "grounding/grounding.h"

#include <optional>
#include <unordered_set>
#include <vector>

#include "grounding/checks.h"
#include "grounding/dates.h"
#include "grounding/device_states.h"
#include "grounding/filters.h"
#include "grounding/names.h"
#include "grounding/places.h"
#include "grounding/routes.h"
#include "grounding/schema_check.h"
#include "grounding/text_utils.h"
#include "grounding/tool_spec.h"
#include "grounding/units.h"
#include "grounding/wording.h"
#include "schema/json.h"

namespace tarvex {

namespace {

// A null flag is skipped, so a caller can ask for only one of the two verdicts.
void raise(std::uint8_t* flag) {
  if (flag) *flag = 1;
}

// What the per-argument steps read from the user text, made at most once
// per call list however many calls and arguments there are.
struct UserTextViews {
  // Held by reference, so the views must not outlive the context they read.
  const GroundingContext& context;
  std::optional<PlaceText> words;
  std::optional<std::string> lowered;

  // Built on first use and then reused by every later call and argument of the list.
  const PlaceText& place_text() {
    if (!words) words.emplace(make_place_text(context.user_text));
    return *words;
  }
  const std::string& lowered_text() {
    if (!lowered) lowered.emplace(to_lower_copy(context.user_text));
    return *lowered;
  }
};

// Rebuilds the argument object member by member in its old order. It leaves out optional string
// members that end up empty, or whose key holds the word mail but whose value has no '@'.
// Parameters with an enum skip every text repair except the phone number step.
void rewrite_arguments(JsonValue& arguments, const GroundingContext& context, const std::vector<ToolSpec>& specs,
                       const std::vector<std::string>& quoted, const std::string& tool_name, UserTextViews& views) {
  // Computed at most once per call, and only when a string argument reaches the location test.
  std::optional<std::string> tool_context;
  std::vector<JsonMember> kept;
  kept.reserve(arguments.members.size());
  for (JsonMember& m : arguments.members) {
    if (m.value.kind == JsonKind::string || m.value.kind == JsonKind::array) {
      const ParamSpec spec = find_param_spec(specs, context.tool_schemas, tool_name, m);
      if (!spec.has_enum && is_mime_type_param(m, spec.description)) convert_values_to_mime_types(m.value);
      // Arrays stop here: only string values get the text repairs and the drop test.
      if (m.value.kind == JsonKind::string) {
        std::string v = ground_phone_number_arg(m, m.value.text, context);
        if (!spec.has_enum) {
          v = restore_quoted_span_arg(v, quoted);
          if (!tool_context) tool_context.emplace(tool_context_text(specs, tool_name));
          if (is_location_param(m, spec.description, *tool_context)) v = ground_location_arg(v, views.place_text());
          v = restore_original_casing(v, context.user_text, views.lowered_text(), spec.description);
          v = capitalize_title_arg(m, v);
        }
        // A required member is kept even when its repaired value is empty.
        const bool drop =
            !spec.required && (v.empty() || (key_contains_word(m, "mail") && v.find('@') == std::string::npos));
        if (drop) continue;
        m.value.text = std::move(v);
      }
    } else if (m.value.kind == JsonKind::number) {
      const ParamSpec spec = find_param_spec(specs, context.tool_schemas, tool_name, m);
      if (!spec.has_enum) m.value.text = convert_temperature_arg(m, spec.description, m.value.text, context);
    }
    kept.push_back(std::move(m));
  }
  arguments.members = std::move(kept);
}

}  // namespace

std::string ground_arguments(std::string_view calls_text, const GroundingContext& context, std::uint8_t* weak,
                             std::uint8_t* strong) {
  const std::string text(calls_text);
  JsonParser parser{text, 0, 0};
  JsonValue calls = parse_json_value(parser);
  while (parser.pos < text.size() && is_json_blank(static_cast<unsigned char>(text[parser.pos]))) ++parser.pos;
  // Trailing blanks after the array are allowed; anything else there returns the input unchanged.
  if (parser.pos != text.size() || calls.kind != JsonKind::array || calls.items.empty()) return text;

  const std::vector<ToolSpec> specs = parse_tool_specs(context.tools_json);
  const std::vector<std::string> quoted = extract_quoted_spans(context.user_text);
  const std::string compact = grounding_compact_text(context);
  const bool active = grounding_active(context);
  const std::vector<ToolSchema>* schemas = context.tool_schemas;
  UserTextViews views{context, std::nullopt, std::nullopt};
  const StatedText stated = make_stated_text(context.user_text);

  // What the grammar wrote, for undoing the repairs that break a schema.
  JsonValue decoded;
  CallOrigins origins;
  CallOrigins* tracked = nullptr;
  // Only with schemas: decoded keeps the list as parsed, and origins[i] starts as {i}, so element
  // i traces to decoded call i until a merge or removal changes that.
  if (schemas != nullptr) {
    decoded = calls;
    origins.resize(calls.items.size());
    for (std::size_t i = 0; i < origins.size(); ++i) origins[i].push_back(i);
    tracked = &origins;
  }

  // Merging runs before the per-call passes, so a joined place value goes through them as one
  // argument.
  merge_split_place_calls(calls, context.user_text, specs, schemas, tracked);

  for (JsonValue& element : calls.items) {
    GroundingCall call;
    // Elements that are not calls skip every per-call step, including float formatting.
    if (!as_grounding_call(element, call)) continue;
    JsonValue& args = *call.arguments;
    normalize_person_name_args(args, views.place_text().tokens, context.user_text);
    if (active) {
      std::string renamed = correct_tool_name_polarity(stated, specs, call.name->text);
      if (renamed != call.name->text) call.name->text = std::move(renamed);
    }
    // Copied after a possible rename, so every later pass looks up the renamed tool's specs.
    const std::string name = call.name->text;
    align_state_args(args, stated, specs, schemas, name);
    if (check_same_origin_destination(args, specs, name)) raise(weak);
    // These checks only feed the weak flag, so they are skipped when it is null. They see the
    // values before rewrite_arguments changes them.
    if (weak && active) {
      if (enum_value_ungrounded(context, element, specs, schemas, name)) raise(weak);
      if (free_text_value_ungrounded(compact, element, specs, schemas, name)) raise(weak);
      if (number_value_ungrounded(compact, context, element, specs, schemas, name)) raise(weak);
    }
    rewrite_arguments(args, context, specs, quoted, name, views);
    if (active) {
      drop_ungrounded_args(args, context, compact, specs, schemas, name);
      fill_name_arg_from_text(args, context, compact, specs, schemas, name);
      reconcile_args_with_defaults(args, context, compact, specs, schemas, name);
      pick_mentioned_enum_option(args, stated, specs, schemas, name);
      extract_pickup_dropoff_args(args, context, compact, specs, schemas, name);
      fill_number_from_by_phrase(args, context, specs, schemas, name);
    }
    format_float_args(args, specs, name);
  }

  if (active) {
    // All three filters run even when an earlier one fires, so both removals happen. Reported
    // speech removes nothing and only raises the flags.
    const bool excluded = apply_exclusion_phrases(calls, context, tracked);
    const bool negated = drop_negated_calls(calls, context, tracked);
    const bool reported = detect_reported_speech(context);
    if (excluded || negated || reported) {
      raise(weak);
      raise(strong);
    }
  }

  std::size_t at = 0;
  std::int32_t y = 0, mo = 0, d = 0;
  // Relative dates are resolved only when the context line holds a valid ISO date to count from;
  // otherwise the date arguments stay as written.
  if (find_iso_date(context.context_line, 0, at, y, mo, d) && is_valid_civil_date(y, mo, d))
    resolve_relative_date_args(calls, context, days_from_civil(y, mo, d));

  // Before the dedupe: calls that an undo makes equal are one call.
  if (schemas != nullptr) undo_schema_breaking_repairs(calls, decoded, origins, *schemas);

  // Duplicates are found on each element's written JSON, so only elements that write out the same
  // text collapse. The first one keeps its place.
  std::vector<JsonValue> unique;
  std::unordered_set<std::string> seen;
  unique.reserve(calls.items.size());
  for (JsonValue& element : calls.items) {
    std::string written;
    write_json(written, element);
    if (seen.insert(std::move(written)).second) unique.push_back(std::move(element));
  }
  calls.items = std::move(unique);
  std::string out;
  write_json(out, calls);
  return out;
}

}  // namespace tarvex
