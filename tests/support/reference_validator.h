// An independent check of call lists against compiled tool schemas, written
// plainly over JsonValue trees, for testing the call grammar. It states what
// the grammar promises:
// - the list is compact JSON: '[' calls ']', each call {"name":..,"arguments":{..}}
//   naming a declared (and allowed) tool, no call repeated;
// - every array in the arguments holds at most 64 elements and at most 7
//   equal elements in a row;
// - for a tool with parameters, the arguments satisfy its schema, where an
//   object schema (one with properties or a "properties" object) admits only
//   its declared properties, each at most once, and grounded strings and
//   numbers occur in the grounding text.
#pragma once

#include <string>
#include <vector>

#include "schema/json.h"
#include "schema/schema.h"

namespace tarvex::test {

struct ReferenceOptions {
  std::vector<std::string> allowed_names;  // empty: any tool
  bool refuse_empty_list = false;
  const std::string* grounding_text = nullptr;
};

// Whether `value` satisfies `node`; `why` receives a reason on failure.
bool reference_validate(const SchemaNode& node, const JsonValue& value, const ReferenceOptions& options,
                        std::string* why = nullptr);

// Whether `text` is a complete call list the grammar may admit.
bool reference_check_call_list(const std::vector<ToolSchema>& tools, const std::string& text,
                               const ReferenceOptions& options, std::string* why = nullptr);

// JSON equality: numbers by value, strings by bytes, members in any order.
bool reference_json_equal(const JsonValue& a, const JsonValue& b);

}  // namespace tarvex::test
