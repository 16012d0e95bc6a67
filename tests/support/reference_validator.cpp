/*
 * Checks call-list text and JSON values against compiled schema nodes, separately from the
 * grammar, so tests can compare what each admits. reference_check_call_list rejects blanks outside
 * strings and parses the whole text. It then walks the text again with JsonParser to cut out each
 * call's raw text. That raw text drives repeat detection and the array limits in arrays_bounded,
 * while the parsed tree goes to reference_validate. reference_validate recurses over a SchemaNode
 * and a JsonValue together, and each failure reason reaches the optional `why` string through
 * fail.
 */
#include "tests/support/reference_validator.h"

#include <cmath>
#include <cstdlib>

#include "schema/pattern.h"

namespace tarvex::test {

namespace {

// Lets each check set a reason and stop in one return statement; a null `why` is allowed, so
// alternatives can be tried without a message.
bool fail(std::string* why, const std::string& reason) {
  if (why) *why = reason;
  return false;
}

// Parses the leading number with strtod, so numbers compare by value: "1.0" and "1e0" both give 1;
// text with no number gives 0.
double number_of(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). "é" is the two bytes 0xC3
// 0xA9 and counts once, so string length limits are measured in code points, not bytes.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool has_digit(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

// Renders a value with write_json for use in failure messages.
std::string compact(const JsonValue& v) {
  std::string out;
  write_json(out, v);
  return out;
}

// Decides whether object members are checked at all: a node with neither declared properties nor a
// "properties" object lets any object through.
bool is_object_schema(const SchemaNode& n) { return !n.properties.empty() || n.has_properties_object; }

// An empty grounding text is on too: it holds nothing to ground on. A node
// with alternatives grounds nothing itself; its alternatives say.
bool grounding_applies(const SchemaNode& n, const ReferenceOptions& o) {
  return n.grounded && n.alternatives.empty() && n.type != SchemaType::enumerated && o.grounding_text != nullptr;
}

// Enum membership depends on the value's kind. Strings compare by bytes, numbers by parsed value
// ("2" matches an enum number written "2.0"), and booleans and null use the node's allow flags.
// Arrays and objects never match.
bool in_enum(const SchemaNode& n, const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::string:
      for (const std::string& s : n.enum_strings) {
        if (s == v.text) return true;
      }
      return false;
    case JsonKind::number:
      for (const std::string& s : n.enum_numbers) {
        if (number_of(s) == number_of(v.text)) return true;
      }
      return false;
    case JsonKind::boolean:
      return v.text == "true" ? n.allow_true != 0 : n.allow_false != 0;
    case JsonKind::null:
      return n.allow_null != 0;
    default:
      return false;
  }
}

// For integer, a number passes when its value is finite and whole, so "3.0" and "3e2" pass and
// "3.5" fails. Enumerated nodes defer to in_enum.
bool type_matches(const SchemaNode& n, const JsonValue& v) {
  switch (n.type) {
    case SchemaType::any: return true;
    case SchemaType::number: return v.kind == JsonKind::number;
    case SchemaType::integer: {
      if (v.kind != JsonKind::number) return false;
      const double d = number_of(v.text);
      return std::isfinite(d) && d == std::floor(d);
    }
    case SchemaType::boolean: return v.kind == JsonKind::boolean;
    case SchemaType::string: return v.kind == JsonKind::string;
    case SchemaType::array: return v.kind == JsonKind::array;
    case SchemaType::object: return v.kind == JsonKind::object;
    case SchemaType::null: return v.kind == JsonKind::null;
    case SchemaType::enumerated: return in_enum(n, v);
  }
  // Reached only for a type value outside the listed enumerators.
  return false;
}

// The array limits hold for every array, constrained or not; elements are
// equal when written alike (an escape makes another text). `pos` is at a
// value of a text that reads as JSON, and moves past it.
bool arrays_bounded(const std::string& text, std::size_t& pos, std::string* why) {
  // Scalars are parsed only to move `pos` past them; only arrays and objects need the element
  // walk.
  const char open = text[pos];
  if (open != '[' && open != '{') {
    JsonParser p{text, pos, 0};
    parse_json_value(p);
    pos = p.pos;
    return true;
  }
  ++pos;
  std::string previous;
  std::size_t count = 0;
  std::size_t run = 0;
  // The walk reads characters at `pos` directly, so it relies on compact text;
  // reference_check_call_list rejects blanks before calling here.
  while (text[pos] != ']' && text[pos] != '}') {
    // For an object, the key string and the colon after it are skipped, so only member values are
    // walked.
    if (open == '{') {
      JsonParser key{text, pos, 0};
      parse_json_value(key);
      pos = key.pos + 1;  // past the ':'
    }
    const std::size_t start = pos;
    if (!arrays_bounded(text, pos, why)) return false;
    // Elements are compared by raw text, so [1,1.0] holds two different elements here.
    const std::string element = text.substr(start, pos - start);
    // run counts the current streak of equal texts: for [3,3,3] it goes 1, 2, 3, and a different
    // element resets it to 1.
    run = count > 0 && element == previous ? run + 1 : 1;
    previous = element;
    // Limits apply to arrays only; objects are walked just to reach nested arrays. The 65th
    // element fails.
    if (open == '[' && ++count > 64) return fail(why, "array longer than 64");
    // Seven equal elements in a row pass, and an eighth fails.
    if (open == '[' && run > 7) return fail(why, "more than 7 equal elements in a row");
    // Skips the comma between elements; after the last element the loop stops at the closing
    // bracket.
    if (text[pos] == ',') ++pos;
  }
  // Moves past the closing bracket so the caller carries on after this value.
  ++pos;
  return true;
}

// Returns true at the first space, tab, newline or carriage return outside string literals. Inside
// a string, a backslash skips the next byte, so an escaped quote does not end the string.
bool blank_outside_strings(const std::string& text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return true;
    }
  }
  return false;
}

}  // namespace

// Kinds must match first. Numbers then compare by parsed value, strings and booleans by text, and
// arrays element by element in order. Objects are equal when member counts match and each member
// of `a` finds a same-key, equal member in `b`. Two nulls are equal through the default branch.
bool reference_json_equal(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonKind::number: return number_of(a.text) == number_of(b.text);
    case JsonKind::string:
    case JsonKind::boolean: return a.text == b.text;
    case JsonKind::array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!reference_json_equal(a.items[i], b.items[i])) return false;
      }
      return true;
    case JsonKind::object: {
      if (a.members.size() != b.members.size()) return false;
      for (const JsonMember& m : a.members) {
        bool found = false;
        for (const JsonMember& o : b.members) {
          if (o.key == m.key && reference_json_equal(m.value, o.value)) found = true;
        }
        if (!found) return false;
      }
      return true;
    }
    default: return true;
  }
}

// Checks run in a fixed order: alternatives, type, then the checks for the value's kind, and the
// first failure returns. Alternatives are tried with a null `why`, so only the summary reason
// reaches the caller. At least one alternative must accept the value, and the node's own checks
// still run afterwards.
bool reference_validate(const SchemaNode& n, const JsonValue& v, const ReferenceOptions& o, std::string* why) {
  if (!n.alternatives.empty()) {
    bool any = false;
    for (const SchemaNode& alt : n.alternatives) any = any || reference_validate(alt, v, o, nullptr);
    if (!any) return fail(why, "no alternative of " + n.name + " fits " + compact(v));
  }
  if (!type_matches(n, v)) return fail(why, "type of " + n.name + ": " + compact(v));

  if (v.kind == JsonKind::number) {
    const double d = number_of(v.text);
    // An exclusive bound also rejects equality: with an exclusive minimum of 0, the value 0 fails
    // and 0.001 passes.
    if (n.has_minimum && (d < n.minimum || (n.exclusive_minimum && d == n.minimum))) {
      return fail(why, "below minimum: " + v.text);
    }
    if (n.has_maximum && (d > n.maximum || (n.exclusive_maximum && d == n.maximum))) {
      return fail(why, "above maximum: " + v.text);
    }
    // The library's own tolerance for "multipleOf".
    if (n.multiple_of > 0 && !(std::fabs(d / n.multiple_of - std::round(d / n.multiple_of)) <= 1e-9)) {
      // Reached when the quotient is more than 1e-9 from a whole number. 0.3 with multipleOf 0.1
      // divides to 2.9999999999999996 and still passes.
      return fail(why, "not a multiple: " + v.text);
    }
    // The number's exact text must appear as a substring of the grounding text: 42 is found inside
    // "order 1420", while 42.0 is not found in "42".
    if (grounding_applies(n, o) && o.grounding_text->find(v.text) == std::string::npos) {
      return fail(why, "number not in the grounding text: " + v.text);
    }
  }
  if (v.kind == JsonKind::string) {
    const std::size_t len = code_points(v.text);
    if (n.min_length >= 0 && len < static_cast<std::size_t>(n.min_length)) return fail(why, "too short");
    if (n.max_length >= 0 && len > static_cast<std::size_t>(n.max_length)) return fail(why, "too long");
    // Every pattern must match; null pattern entries are skipped.
    for (const auto& p : n.patterns) {
      if (p && !match_pattern(*p, v.text)) return fail(why, "pattern fails on " + v.text);
    }
    // A grounded string must appear byte for byte, case included, somewhere in the grounding text.
    if (grounding_applies(n, o) && o.grounding_text->find(v.text) == std::string::npos) {
      return fail(why, "string not in the grounding text: " + v.text);
    }
  }
  if (v.kind == JsonKind::array) {
    // A negative limit means unset, here and for the maximum below.
    if (n.min_items >= 0 && v.items.size() < static_cast<std::size_t>(n.min_items)) return fail(why, "too few items");
    if (n.max_items >= 0 && v.items.size() > static_cast<std::size_t>(n.max_items)) return fail(why, "too many items");
    // Uniqueness uses reference_json_equal, so 1 and 1.0 count as duplicates here even though
    // arrays_bounded treats them as different texts.
    if (n.unique_items) {
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (reference_json_equal(v.items[i], v.items[j])) return fail(why, "items not unique");
        }
      }
    }
    // Only the first items schema is applied, to every element. The first failing element ends the
    // check with its own reason.
    if (!n.items.empty()) {
      for (const JsonValue& item : v.items) {
        if (!reference_validate(n.items.front(), item, o, why)) return false;
      }
    }
  }
  if (v.kind == JsonKind::object && is_object_schema(n)) {
    // present marks which declared properties have appeared, for the repeat check and the required
    // check afterwards.
    std::vector<bool> present(n.properties.size(), false);
    for (const JsonMember& m : v.members) {
      std::size_t index = n.properties.size();
      // Searches at most the first 256 declared properties by name; index stays at size() when
      // none matches.
      for (std::size_t i = 0; i < n.properties.size() && i < 256; ++i) {
        if (n.properties[i].name == m.key) index = i;
      }
      if (index == n.properties.size()) return fail(why, "undeclared property " + m.key);
      if (present[index]) return fail(why, "property written twice: " + m.key);
      present[index] = true;
      const SchemaNode& p = n.properties[index];
      // A grounded number property fails outright when the grounding text holds no digit at all,
      // whatever the value is.
      if (p.grounded && o.grounding_text != nullptr &&
          (p.type == SchemaType::number || p.type == SchemaType::integer) && !has_digit(*o.grounding_text)) {
        return fail(why, "grounded number without digits in the grounding text");
      }
      if (!reference_validate(p, m.value, o, why)) return false;
    }
    // After all members are seen, any required property not marked present fails, naming the first
    // such property in declaration order.
    for (std::size_t i = 0; i < n.properties.size(); ++i) {
      if (n.properties[i].required && !present[i]) return fail(why, "missing " + n.properties[i].name);
    }
  }
  return true;
}

// Checks the list in stages: compactness, parsing into an array, optional refusal of an empty
// list, then for each call its shape, tool lookup, repeat detection, array limits and argument
// schema. The first failing stage sets `why` and returns false.
bool reference_check_call_list(const std::vector<ToolSchema>& tools, const std::string& text,
                               const ReferenceOptions& o, std::string* why) {
  // Runs first so the raw-text walk below can step over single ',' and ']' characters, with no
  // blanks between them.
  if (blank_outside_strings(text)) return fail(why, "blank outside strings");
  const JsonValue list = parse_json_document(text);
  if (list.kind != JsonKind::array) return fail(why, "not an array");
  if (list.items.empty() && o.refuse_empty_list) return fail(why, "empty list");
  // The raw text of every call: a call repeats another when its arguments
  // are the same text (an escaped key is another text).
  std::vector<std::string> raw_calls;
  {
    // A second parser starts just after the '[' at position 1 and walks the same items as the
    // parsed list, collecting each call's exact text.
    JsonParser p{text, 1, 1};
    for (std::size_t i = 0; i < list.items.size(); ++i) {
      const std::size_t start = p.pos;
      parse_json_value(p);
      raw_calls.push_back(text.substr(start, p.pos - start));
      ++p.pos;  // ',' or ']'
    }
  }
  std::vector<std::string> keys;
  for (std::size_t call_index = 0; call_index < list.items.size(); ++call_index) {
    const JsonValue& call = list.items[call_index];
    // A call must have exactly two members, name then arguments in that order, with a string name
    // and an object for arguments; {"arguments":{},"name":"x"} fails.
    if (call.kind != JsonKind::object || call.members.size() != 2 || call.members[0].key != "name" ||
        call.members[1].key != "arguments" || call.members[0].value.kind != JsonKind::string ||
        call.members[1].value.kind != JsonKind::object) {
      return fail(why, "call shape");
    }
    const std::string& name = call.members[0].value.text;
    const JsonValue& arguments = call.members[1].value;
    const ToolSchema* tool = nullptr;
    // A tool with this name is taken only if the allowed list is empty or holds the name. A name
    // that is not allowed ends in the failure below.
    for (const ToolSchema& t : tools) {
      if (t.name != name) continue;
      bool allowed = o.allowed_names.empty();
      for (const std::string& a : o.allowed_names) allowed = allowed || a == name;
      if (allowed) {
        tool = &t;
        break;
      }
    }
    if (tool == nullptr) return fail(why, "unknown or not allowed tool " + name);
    // Names hold no escapes, so the arguments text starts after a fixed prefix.
    const std::string& raw = raw_calls[call_index];
    // For name "f", the prefix {"name":"f","arguments": is 23 + 1 = 24 characters, and the
    // arguments text starts at that index of the raw call.
    const std::size_t prefix = std::string("{\"name\":\"\",\"arguments\":").size() + name.size();
    // The key joins the tool name with the arguments text minus the call's closing brace. Two
    // calls repeat only when both name and argument text match byte for byte.
    const std::string key = name + "|" + (raw.size() > prefix ? raw.substr(prefix, raw.size() - prefix - 1) : raw);
    for (const std::string& k : keys) {
      if (k == key) return fail(why, "repeated call");
    }
    keys.push_back(key);
    // arrays_bounded starts at the arguments object's opening brace inside the raw call.
    std::size_t at = prefix;
    if (!arrays_bounded(raw, at, why)) return false;
    // A tool without parameters accepts any arguments object; only the shape check above applies
    // to it.
    if (tool->has_parameters && !reference_validate(tool->parameters, arguments, o, why)) return false;
  }
  return true;
}

}  // namespace tarvex::test
