/*
 * Turns the tools JSON into ToolSpec records and answers per-parameter questions from them.
 * parse_tool_specs keeps each array element with a string name, and read_params takes its
 * parameters either from a "properties" object, with required taken from the sibling "required"
 * list, or, when there is none, from the parameters object's own object members, each with its own
 * boolean "required". find_param_spec looks a parameter up by tool name and key and may add enum
 * facts from the compiled schemas; is_required_param builds on it. No lookup keeps state; each
 * scans the lists afresh.
 */
#include "grounding/tool_spec.h"

#include <unordered_set>

#include "grounding/grounding_context.h"
#include "grounding/text_utils.h"
#include "schema/tool_prep.h"

namespace tarvex {

namespace {

// The value of the member first_member finds, or null when it finds none.
const JsonValue* first_value(const JsonValue& object, std::string_view key) {
  const JsonMember* m = first_member(object, key);
  return m == nullptr ? nullptr : &m->value;
}

ParamSpec read_param(const JsonValue& param) {
  ParamSpec spec;
  // Set unconditionally: read_param is only called on a member taken as a declared parameter.
  spec.found = 1;
  if (const JsonValue* d = first_value(param, "description"); d != nullptr && d->kind == JsonKind::string) {
    spec.description = d->text;
  }
  if (const JsonValue* e = first_value(param, "enum"); e != nullptr && e->kind == JsonKind::array) {
    // An empty "enum" leaves has_enum 0; a non-empty one of no strings, such as [1, 2], sets
    // has_enum but leaves enum_values empty.
    spec.has_enum = e->items.empty() ? 0 : 1;
    for (const JsonValue& item : e->items) {
      if (item.kind == JsonKind::string) spec.enum_values.push_back(item.text);
    }
  }
  if (const JsonValue* t = first_value(param, "type"); t != nullptr && t->kind == JsonKind::string) {
    spec.type = to_lower_copy(t->text);
  }
  if (const JsonValue* d = first_value(param, "default"); d != nullptr) {
    // Only scalar defaults are kept; a null, array or object default leaves has_default 0.
    if (d->kind == JsonKind::boolean || d->kind == JsonKind::number || d->kind == JsonKind::string) {
      spec.has_default = 1;
      spec.default_text = d->text;
    }
  }
  if (const JsonValue* items = first_value(param, "items"); items != nullptr && items->kind == JsonKind::object) {
    if (const JsonValue* t = first_value(*items, "type"); t != nullptr && t->kind == JsonKind::string) {
      spec.items_type = to_lower_copy(t->text);
    }
  }
  return spec;
}

void read_params(const JsonValue& parameters, ToolSpec& tool) {
  const JsonValue* properties = first_value(parameters, "properties");
  const bool has_properties = properties != nullptr && properties->kind == JsonKind::object;
  const JsonValue& source = has_properties ? *properties : parameters;

  // Looked up once per parameter: a set keeps long "required" lists linear.
  std::unordered_set<std::string_view> required_names;
  if (has_properties) {
    const JsonValue* required = first_value(parameters, "required");
    if (required != nullptr && required->kind == JsonKind::array) {
      for (const JsonValue& r : required->items) {
        if (r.kind == JsonKind::string) required_names.insert(r.text);
      }
    }
  }

  for (const JsonMember& m : source.members) {
    if (m.value.kind != JsonKind::object) continue;
    // In the flat form, an object member whose key is_schema_keyword accepts is taken for schema
    // structure, not a parameter, unless it carries its own "type" or "description".
    if (!has_properties && is_schema_keyword(m.key) && first_member(m.value, "type") == nullptr &&
        first_member(m.value, "description") == nullptr) {
      continue;
    }
    ToolSpecParam param{m.key, read_param(m.value)};
    if (has_properties) {
      // A name in "required" with no matching property adds nothing; only listed properties become
      // required.
      param.spec.required = required_names.count(m.key) ? 1 : 0;
    } else {
      const JsonValue* r = first_value(m.value, "required");
      // Only a JSON boolean true counts; the string "true" leaves the parameter optional.
      param.spec.required = r != nullptr && r->kind == JsonKind::boolean && r->text == "true" ? 1 : 0;
    }
    tool.params.push_back(std::move(param));
  }
}

}  // namespace

std::vector<ToolSpec> parse_tool_specs(std::string_view tools_json) {
  std::vector<ToolSpec> out;
  // Empty text, a non-array document, elements without a string name and non-object parameters
  // each give fewer records or fewer parameters.
  if (tools_json.empty()) return out;
  const JsonValue tools = parse_json_document(std::string(tools_json));
  if (tools.kind != JsonKind::array) return out;
  for (const JsonValue& element : tools.items) {
    const JsonValue* name = first_value(element, "name");
    if (name == nullptr || name->kind != JsonKind::string) continue;
    ToolSpec tool;
    tool.name = name->text;
    if (const JsonValue* d = first_value(element, "description"); d != nullptr && d->kind == JsonKind::string) {
      tool.description = d->text;
    }
    const JsonValue* parameters = first_value(element, "parameters");
    if (parameters != nullptr && parameters->kind == JsonKind::object) read_params(*parameters, tool);
    out.push_back(std::move(tool));
  }
  return out;
}

ParamSpec find_param_spec(const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                          std::string_view tool_name, std::string_view key) {
  // Every match overwrites the whole result, so only the last one counts.
  const ParamSpec* last = nullptr;
  for (const ToolSpec& tool : specs) {
    if (tool.name != tool_name) continue;
    for (const ToolSpecParam& p : tool.params) {
      if (p.name == key) last = &p.spec;
    }
  }
  ParamSpec out = last != nullptr ? *last : ParamSpec{};
  if (schemas != nullptr) {
    for (const ToolSchema& schema : *schemas) {
      if (schema.name != tool_name) continue;
      for (const SchemaNode& node : schema.parameters.properties) {
        if (node.name != key || node.type != SchemaType::enumerated) continue;
        out.has_enum = 1;
        // Declared string options win over compiled ones: a declaration enum of [1, 2] leaves
        // enum_values empty, so the compiled node's enum_strings fill it.
        if (out.enum_values.empty()) out.enum_values = node.enum_strings;
      }
    }
  }
  return out;
}

ParamSpec find_param_spec(const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                          std::string_view tool_name, const JsonMember& member) {
  return find_param_spec(specs, schemas, tool_name, std::string_view(member.key));
}

std::string tool_context_text(const std::vector<ToolSpec>& specs, std::string_view tool_name) {
  for (const ToolSpec& tool : specs) {
    // Unlike find_param_spec, the first tool of the name wins here; an empty description leaves a
    // trailing space, as in "lamp ".
    if (tool.name == tool_name) return tool.name + " " + tool.description;
  }
  return std::string(tool_name);
}

bool is_required_param(const std::vector<ToolSpec>& specs, std::string_view tool_name, const JsonMember& member) {
  // Schemas only add enum facts, so passing none gives the same required flag.
  return find_param_spec(specs, nullptr, tool_name, member).required == 1;
}

ParamSpec copy_param_spec(const ParamSpec& spec) { return spec; }

void destroy_param_spec(ParamSpec& spec) { spec = ParamSpec{}; }

void destroy_tool_spec(ToolSpec& spec) {
  for (ToolSpecParam& p : spec.params) destroy_param_spec(p.spec);
  spec.params.clear();
  spec.description.clear();
  spec.name.clear();
}

}  // namespace tarvex
