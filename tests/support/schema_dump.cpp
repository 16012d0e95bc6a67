/*
 * Renders compiled SchemaNode trees as one-line text, so table tests can compare a schema with an
 * expected string. dump_schema_node writes the type name, then a bracketed, space-separated
 * attribute list in a fixed order, then the properties. It recurses through node_list for items
 * and alternatives, and directly for properties. The tool functions add the tool name and join
 * several tools with " | ".
 */
#include "tests/support/schema_dump.h"

#include <charconv>
#include <cstdio>

namespace tarvex {
namespace {

// The enumerated type prints as "enum"; "?" marks a value outside the listed enumerators.
const char* type_text(SchemaType type) {
  switch (type) {
    case SchemaType::any: return "any";
    case SchemaType::number: return "number";
    case SchemaType::integer: return "integer";
    case SchemaType::boolean: return "boolean";
    case SchemaType::string: return "string";
    case SchemaType::array: return "array";
    case SchemaType::object: return "object";
    case SchemaType::null: return "null";
    case SchemaType::enumerated: return "enum";
  }
  return "?";
}

std::string number_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A negative limit is unset and prints as "_", giving len=_..5 when only a maximum exists.
std::string limit_text(int v) { return v < 0 ? std::string("_") : std::to_string(v); }

// Quotes and backslashes get a backslash, and control and non-ASCII bytes become \xHH. A UTF-8 "é"
// shows as \xc3\xa9, so the output stays ASCII.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string node_list(const std::vector<SchemaNode>& nodes) {
  std::string out = "[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) out += ',';
    out += dump_schema_node(nodes[i]);
  }
  return out + "]";
}

}  // namespace

std::string dump_schema_node(const SchemaNode& n) {
  std::vector<std::string> attrs;
  if (n.required) attrs.push_back("req");
  if (n.grounded) attrs.push_back("grounded");
  // Enum values print as one vals list in a fixed order: quoted strings, numbers as written, then
  // the true, false and null flags.
  if (!n.enum_strings.empty() || !n.enum_numbers.empty() || n.allow_true || n.allow_false || n.allow_null) {
    std::string v = "vals=[";
    bool first = true;
    auto add = [&](const std::string& s) {
      if (!first) v += ',';
      first = false;
      v += s;
    };
    for (const auto& s : n.enum_strings) add(quoted(s));
    for (const auto& s : n.enum_numbers) add(s);
    if (n.allow_true) add("true");
    if (n.allow_false) add("false");
    if (n.allow_null) add("null");
    attrs.push_back(v + "]");
  }
  // An exclusive flag with a bound prints as xmin=N. Without a bound it still shows as a bare
  // xmin, so the flag stays visible.
  if (n.has_minimum) attrs.push_back((n.exclusive_minimum ? "xmin=" : "min=") + number_text(n.minimum));
  else if (n.exclusive_minimum) attrs.push_back("xmin");
  if (n.has_maximum) attrs.push_back((n.exclusive_maximum ? "xmax=" : "max=") + number_text(n.maximum));
  else if (n.exclusive_maximum) attrs.push_back("xmax");
  // multipleOf prints only when it is nonzero.
  if (n.multiple_of != 0.0) attrs.push_back("mult=" + number_text(n.multiple_of));
  if (n.min_length != -1 || n.max_length != -1) {
    attrs.push_back("len=" + limit_text(n.min_length) + ".." + limit_text(n.max_length));
  }
  // Patterns show only as their count.
  if (!n.patterns.empty()) attrs.push_back("pat=" + std::to_string(n.patterns.size()));
  if (!n.items.empty()) attrs.push_back("items=" + node_list(n.items));
  if (!n.alternatives.empty()) attrs.push_back("alt=" + node_list(n.alternatives));
  if (n.min_items != -1 || n.max_items != -1) {
    attrs.push_back("count=" + limit_text(n.min_items) + ".." + limit_text(n.max_items));
  }
  if (n.unique_items) attrs.push_back("unique");

  std::string out = type_text(n.type);
  if (!attrs.empty()) {
    out += '(';
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (i) out += ' ';
      out += attrs[i];
    }
    out += ')';
  }
  // '{' marks a node with a "properties" object and '<' one that has properties without it. Each
  // property prints as name:node in declaration order.
  if (n.has_properties_object || !n.properties.empty()) {
    out += n.has_properties_object ? '{' : '<';
    for (size_t i = 0; i < n.properties.size(); ++i) {
      if (i) out += ',';
      out += n.properties[i].name + ":" + dump_schema_node(n.properties[i]);
    }
    out += n.has_properties_object ? '}' : '>';
  }
  return out;
}

// The node is dumped even when has_parameters is false; the suffix marks that case.
std::string dump_tool_schema(const ToolSchema& tool) {
  return tool.name + (tool.has_parameters ? "" : " (no parameters)") + ": " + dump_schema_node(tool.parameters);
}

std::string dump_tool_schemas(const std::vector<ToolSchema>& tools) {
  std::string out;
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i) out += " | ";
    out += dump_tool_schema(tools[i]);
  }
  return out;
}

}  // namespace tarvex
