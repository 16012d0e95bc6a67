/*
 * Normalises a tool list given as JSON text so each tool's name and each parameter property name
 * becomes snake case. build_tool_set parses the list and picks each tool object, either the
 * element or its "function" member, then gives it a unique name. normalize_schema walks that
 * tool's "parameters" schema, and rename_properties with map_property_name records every rename,
 * per property path, in the tool's ToolNameMap. Keys in "required", "dependentRequired" and
 * "dependentSchemas" follow the renames, and type names are mapped to JSON Schema types. One work
 * budget, sized by the input, is shared by all tools; a malformed tool or a spent budget returns
 * the input text with no maps.
 */
#include "schema/tool_prep.h"

#include <algorithm>

#include "schema/tool_prep_internal.h"

namespace tarvex {

// Keywords that may sit beside parameters in the flat form. They are skipped as parameters there,
// and no parameter is renamed onto one.
const std::array<std::string_view, 42> schema_keywords = {
    "$defs",          "$id",
    "$ref",           "$schema",
    "additionalProperties", "allOf",
    "anyOf",          "const",
    "contains",       "default",
    "definitions",    "dependentRequired",
    "dependentSchemas", "description",
    "else",           "enum",
    "examples",       "exclusiveMaximum",
    "exclusiveMinimum", "format",
    "if",             "items",
    "maxItems",       "maxLength",
    "maximum",        "minItems",
    "minLength",      "minimum",
    "multipleOf",     "not",
    "oneOf",          "pattern",
    "patternProperties", "prefixItems",
    "properties",     "propertyNames",
    "required",       "then",
    "title",          "type",
    "unevaluatedProperties", "uniqueItems",
};

bool is_schema_keyword(std::string_view key) {
  for (const std::string_view k : schema_keywords) {
    if (k == key) return true;
  }
  return false;
}

// Keys whose value is a single subschema; normalize_schema recurses into each with the same path,
// since their properties belong to the same object.
bool is_subschema_keyword(std::string_view key) {
  static constexpr std::string_view kSubschema[] = {
      "if", "not", "items", "contains", "propertyNames", "additionalProperties", "then", "else",
      "unevaluatedProperties", "contentSchema",
  };
  for (const std::string_view k : kSubschema) {
    if (k == key) return true;
  }
  return false;
}

namespace {

bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_lower(c) || is_upper(c) || is_digit(c); }
unsigned char to_lower(unsigned char c) { return is_upper(c) ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

unsigned char byte_at(const std::string& s, size_t i) { return static_cast<unsigned char>(s[i]); }

JsonMember* first_member(JsonValue& object, std::string_view key) {
  for (JsonMember& m : object.members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

}  // namespace

// Splits words at non-alphanumeric runs and case changes, then joins them lowercased with single
// underscores. Example: "getHTTPResponse" gives "get_http_response", and "my--name" gives
// "my_name". Any byte of 0x80 or above returns the name unchanged, as does a name with no letters
// or digits.
std::string to_snake_case(const std::string& name) {
  const size_t n = name.size();
  for (size_t i = 0; i < n; ++i) {
    if (byte_at(name, i) >= 0x80) return name;
  }
  std::string out;
  out.reserve(n + n / 2);
  bool separator = false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = byte_at(name, i);
    if (!is_alnum(c)) {
      // Separators before the first kept character are dropped, so there are no leading
      // underscores.
      if (!out.empty()) separator = true;
      continue;
    }
    const bool ends_with_underscore = !out.empty() && out.back() == '_';
    if (separator) {
      if (!ends_with_underscore) out += '_';
    } else if (is_upper(c) && !out.empty() && !ends_with_underscore && i > 0) {
      const unsigned char prev = byte_at(name, i - 1);
      const bool next_lower = i + 1 < n && is_lower(byte_at(name, i + 1));
      if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) out += '_';
    }
    out += static_cast<char>(to_lower(c));
    separator = false;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? name : out;
}

// Maps common language type names onto JSON Schema types. The lookup key drops spaces, '-' and
// '_', is lowercased, and stops at '<' or '['. Example: "List<String>" has the key "list" and
// gives "array", and "Big-Decimal" gives "number". A trailing "[]" always gives "array"; an
// unknown name is returned as written.
std::string normalize_type_name(const std::string& type_name) {
  const size_t n = type_name.size();
  if (n >= 2 && type_name.compare(n - 2, 2, "[]") == 0) return "array";
  std::string key;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = byte_at(type_name, i);
    if (c == '<' || c == '[') break;
    if (c == ' ' || c == '-' || c == '_') continue;
    key += static_cast<char>(to_lower(c));
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"string", "string"},      {"char", "string"},         {"character", "string"},  {"any", "string"},
      {"boolean", "boolean"},    {"bool", "boolean"},        {"int", "integer"},       {"integer", "integer"},
      {"long", "integer"},       {"short", "integer"},       {"byte", "integer"},      {"biginteger", "integer"},
      {"float", "number"},       {"double", "number"},       {"decimal", "number"},    {"bigdecimal", "number"},
      {"number", "number"},      {"array", "array"},         {"list", "array"},        {"arraylist", "array"},
      {"set", "array"},          {"tuple", "array"},         {"object", "object"},     {"dict", "object"},
      {"dictionary", "object"},  {"map", "object"},          {"hashmap", "object"},    {"null", "null"},
      {"none", "null"},
  };
  for (const auto& [k, canonical] : kTypes) {
    if (k == key) return std::string(canonical);
  }
  return type_name;
}

// Moves the "triggers" members to the end and keeps the others in order; the caller erases from
// the returned iterator.
std::vector<JsonMember>::iterator remove_trigger_members(std::vector<JsonMember>& members) {
  return std::stable_partition(members.begin(), members.end(),
                               [](const JsonMember& m) { return m.key != "triggers"; });
}

namespace {

// Charges one step at `path`; false once the budget is spent.
bool charge_path(PropertyRenamer& renamer, const std::vector<std::string>& path) {
  // The cost grows with the path's length. Example: the path {"a","bc"} costs 1 + 2 + 3 = 6.
  uint64_t cost = 1;
  for (const std::string& name : path) cost += 1 + name.size();
  renamer.path_work += cost;
  // over_budget stays set, so every later charge also fails.
  if (renamer.path_work > renamer.path_budget) renamer.over_budget = true;
  return !renamer.over_budget;
}

}  // namespace

// A candidate conflicts only when it was already given to a different declared name at this same
// path.
bool property_name_conflicts(const PropertyRenamer& renamer, const std::vector<std::string>& path,
                             const std::string& declared, const std::string& candidate) {
  const auto at_path = renamer.paths.find(path);
  if (at_path == renamer.paths.end()) return false;
  const auto it = at_path->second.by_new_name.find(candidate);
  // A path never holds two entries with one new name, so the first is the
  // only one to compare.
  return it != at_path->second.by_new_name.end() && renamer.map.renames[it->second].declared_name != declared;
}

std::string map_property_name(PropertyRenamer& renamer, const std::vector<std::string>& path,
                              const std::string& declared, bool keywords_taken) {
  if (!charge_path(renamer, path)) return declared;  // the result is dropped
  PathRenames& at_path = renamer.paths[path];
  // A declared name seen before at this path gets its earlier name again. This keeps
  // "dependentSchemas", which is walked with the same path, in line with "properties".
  if (const auto it = at_path.by_declared.find(declared); it != at_path.by_declared.end()) {
    return renamer.map.renames[it->second].new_name;
  }
  const std::string base = to_snake_case(declared);
  // In the flat parameters form the schema's own keywords share the object
  // with the parameters; a parameter renamed onto one would be lost.
  const auto taken = [&](const std::string& candidate) {
    return property_name_conflicts(renamer, path, declared, candidate) ||
           (keywords_taken && is_schema_keyword(candidate));
  };
  std::string candidate = base;
  // Example: "userName" takes "user_name", and a later "user_name" then conflicts and gets
  // "user_name__2".
  if (taken(candidate)) {
    // Numbers below the counter were handed out to other declared names at
    // this path, so they conflict; starting there keeps renaming linear.
    uint64_t& next = at_path.next_suffix[base];
    if (next < 2) next = 2;
    do {
      if (!charge_path(renamer, path)) return declared;
      candidate = base + "__" + std::to_string(next);
      ++next;
    } while (taken(candidate));
  }
  const size_t index = renamer.map.renames.size();
  // The same index goes into both maps, so both lookups reach this one entry.
  renamer.map.renames.push_back(RenameEntry{path, candidate, declared});
  at_path.by_declared.emplace(declared, index);
  at_path.by_new_name.emplace(candidate, index);
  return candidate;
}

// Renames every key at this level first, in member order, and records the pairs. The second pass
// then recurses into each value, with the path extended by the new key.
void rename_properties(JsonValue& properties, PropertyRenamer& renamer, const std::vector<std::string>& path,
                       RenamePairs& pairs, bool skip_keywords) {
  if (properties.kind != JsonKind::object || !charge_path(renamer, path)) return;
  for (JsonMember& m : properties.members) {
    if (skip_keywords && is_schema_keyword(m.key)) continue;
    std::string normalized = map_property_name(renamer, path, m.key, skip_keywords);
    // Stopping here can leave keys partly renamed; build_tool_set then throws the whole output
    // away.
    if (renamer.over_budget) return;
    pairs.emplace_back(m.key, normalized);
    m.key = std::move(normalized);
  }
  std::vector<std::string> inner = path;
  for (JsonMember& m : properties.members) {
    if (skip_keywords && is_schema_keyword(m.key)) continue;
    inner.push_back(m.key);
    normalize_schema(m.value, renamer, inner, false);
    inner.pop_back();
  }
}

namespace {

// Declared name -> normalised name, the first pair winning.
class PairLookup {
 public:
  // emplace does not overwrite an existing key, so the first pair for a declared name wins.
  explicit PairLookup(const RenamePairs& pairs) {
    for (const auto& [declared, normalized] : pairs) first_.emplace(declared, normalized);
  }
  void apply(std::string& name) const {
    const auto it = first_.find(name);
    if (it != first_.end()) name = it->second;
  }
  void apply_to_strings(JsonValue& array) const {
    if (array.kind != JsonKind::array) return;
    for (JsonValue& item : array.items) {
      if (item.kind == JsonKind::string) apply(item.text);
    }
  }

 private:
  std::map<std::string, std::string> first_;
};

}  // namespace

void normalize_schema(JsonValue& schema, PropertyRenamer& renamer, const std::vector<std::string>& path,
                      bool top_level) {
  if (schema.kind != JsonKind::object || renamer.over_budget) return;
  RenamePairs pairs;
  JsonMember* properties = first_member(schema, "properties");
  if (properties != nullptr && properties->value.kind == JsonKind::object) {
    // Without a "properties" object, a top-level schema is read as a plain map from parameter name
    // to schema, and keywords are skipped.
    rename_properties(properties->value, renamer, path, pairs, false);
  } else if (top_level) {
    // Parameters given as a plain map from name to schema.
    rename_properties(schema, renamer, path, pairs, true);
  }
  const PairLookup lookup(pairs);

  // Required lists and dependency keys use the new names, so they still refer to the renamed
  // properties.
  if (JsonMember* required = first_member(schema, "required")) lookup.apply_to_strings(required->value);
  if (JsonMember* dependent = first_member(schema, "dependentRequired");
      dependent != nullptr && dependent->value.kind == JsonKind::object) {
    for (JsonMember& m : dependent->value.members) {
      lookup.apply(m.key);
      lookup.apply_to_strings(m.value);
    }
  }
  if (JsonMember* dependent = first_member(schema, "dependentSchemas");
      dependent != nullptr && dependent->value.kind == JsonKind::object) {
    for (JsonMember& m : dependent->value.members) {
      lookup.apply(m.key);
      normalize_schema(m.value, renamer, path, false);
    }
  }
  if (JsonMember* type = first_member(schema, "type")) {
    if (type->value.kind == JsonKind::string) {
      type->value.text = normalize_type_name(type->value.text);
    } else if (type->value.kind == JsonKind::array) {
      for (JsonValue& item : type->value.items) {
        if (item.kind == JsonKind::string) item.text = normalize_type_name(item.text);
      }
    }
  }
  // Definitions and "patternProperties" are left alone: properties inside
  // definitions keep their declared names.
  for (JsonMember& m : schema.members) {
    if (is_subschema_keyword(m.key)) {
      normalize_schema(m.value, renamer, path, false);
    } else if ((m.key == "prefixItems" || m.key == "allOf" || m.key == "anyOf" || m.key == "oneOf") &&
               m.value.kind == JsonKind::array) {
      for (JsonValue& item : m.value.items) normalize_schema(item, renamer, path, false);
    }
  }
}

ToolSet build_tool_set(const std::string& tools_json) {
  ToolSet result;
  result.tools_json = tools_json;
  JsonValue root = parse_json_document(tools_json);
  if (root.kind != JsonKind::array) return result;

  struct Tool {
    JsonValue* object;
    std::string declared;
    std::string sanitized;
  };
  std::vector<Tool> tools;
  tools.reserve(root.items.size());
  for (JsonValue& element : root.items) {
    if (element.kind != JsonKind::object) return result;
    JsonMember* function = first_member(element, "function");
    JsonMember* name = first_member(element, "name");
    JsonMember* type = first_member(element, "type");
    JsonValue* tool = &element;
    // The "function" member is taken as the tool when the element has no string "name" or when its
    // "type" is "function".
    if (function != nullptr && function->value.kind == JsonKind::object &&
        (name == nullptr || name->value.kind != JsonKind::string ||
         (type != nullptr && type->value.kind == JsonKind::string && type->value.text == "function"))) {
      tool = &function->value;
    }
    JsonMember* tool_name = first_member(*tool, "name");
    if (tool_name == nullptr || tool_name->value.kind != JsonKind::string || tool_name->value.text.empty()) {
      // Returning before any change leaves tools_json as the input and name_maps empty.
      return result;  // nothing is partly normalised
    }
    tools.push_back(Tool{tool, tool_name->value.text, to_snake_case(tool_name->value.text)});
  }

  // Per sanitised name, the distinct declared names that lead to it, sorted
  // byte-wise.
  std::map<std::string, std::vector<std::string>> groups;
  // Different declared names that snake-case alike form one group. Each gets a suffix from its
  // place in the sorted group. Example: "getUser" and "get_user" both give "get_user"; 'U' sorts
  // before '_', so they become "get_user__1" and "get_user__2". A repeated declared name gets the
  // same name.
  for (const Tool& t : tools) groups[t.sanitized].push_back(t.declared);
  for (auto& [sanitized, declared] : groups) {
    std::sort(declared.begin(), declared.end());
    declared.erase(std::unique(declared.begin(), declared.end()), declared.end());
  }

  result.name_maps.reserve(tools.size());
  uint64_t path_work = 0;
  // One budget covers every tool, so path_work is carried from one tool's renamer to the next.
  const uint64_t path_budget = kRenamePathWorkFloor + kRenamePathWorkPerInputByte * uint64_t{tools_json.size()};
  for (Tool& t : tools) {
    const std::vector<std::string>& group = groups[t.sanitized];
    std::string unique = t.sanitized;
    if (group.size() > 1) {
      const size_t position = static_cast<size_t>(std::lower_bound(group.begin(), group.end(), t.declared) -
                                                  group.begin());
      unique += "__" + std::to_string(position + 1);
    }
    // The "name" member exists, since its presence was checked while collecting the tools.
    first_member(*t.object, "name")->value.text = unique;
    ToolNameMap map;
    map.name = unique;
    map.declared_name = t.declared;
    if (JsonMember* parameters = first_member(*t.object, "parameters")) {
      PropertyRenamer renamer{map, {}, path_work, path_budget};
      normalize_schema(parameters->value, renamer, {}, true);
      if (renamer.over_budget) {
        result.name_maps.clear();
        // name_maps is cleared so that no tool is left with a map while the text stays the input.
        return result;  // tools_json still holds the input
      }
      path_work = renamer.path_work;
    }
    std::vector<JsonMember>& members = t.object->members;
    members.erase(remove_trigger_members(members), members.end());
    result.name_maps.push_back(std::move(map));
  }

  JsonValue out;
  out.kind = JsonKind::array;
  out.items.reserve(tools.size());
  // The output holds each tool object itself, so an element's wrapper around its "function" member
  // is not written out.
  for (Tool& t : tools) out.items.push_back(std::move(*t.object));
  result.tools_json.clear();
  write_json(result.tools_json, out);
  return result;
}

}  // namespace tarvex
