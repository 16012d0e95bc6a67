#pragma once
// A compact, readable text of a compiled schema tree for table tests.
//
//   node   := TYPE [ "(" attr { " " attr } ")" ] [ props ]
//   TYPE   := any | number | integer | boolean | string | array | object | null | enum
//   attr   := req | grounded | "a" 1 | min=N | max=N | xmin=N | xmax=N (exclusive bound)
//           | xmin | xmax (exclusive flag without a bound) | mult=N | len=A..B | pat=K
//           | items=[node,...] | alt=[node,...] | count=A..B | unique
//           | vals=["s",...,N,...,true,false,null]
//   props  := "{" name ":" node { "," name ":" node } "}"   (a "properties" object)
//           | "<" name ":" node { "," ... } ">"              (properties without one)
// An unset limit shows as '_' (len=_..5).

#include <string>
#include <vector>

#include "schema/schema.h"

namespace tarvex {

std::string dump_schema_node(const SchemaNode& node);
// "name: node", with " (no parameters)" after the name when has_parameters is 0.
std::string dump_tool_schema(const ToolSchema& tool);
// The tools joined by " | ".
std::string dump_tool_schemas(const std::vector<ToolSchema>& tools);

}  // namespace tarvex
