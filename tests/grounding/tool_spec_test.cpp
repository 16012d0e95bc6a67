/*
 * Exercises the tool-spec helpers. parse_tool_specs turns a JSON tool list into ToolSpec records,
 * and find_param_spec, reached through the lookup helper, answers questions about one parameter;
 * it can also take enum options from schemas built by compile_tool_schemas. The tests cover the
 * properties form and the flat parameters form. They also check which of several duplicate keys or
 * repeated tools decides, how malformed input is skipped, the context text, and the copy and
 * destroy helpers.
 */
#include "grounding/tool_spec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/json.h"
#include "schema/schema.h"

namespace tarvex {
namespace {

// Lookups are keyed by the member's key, so every member built here carries the same fixed string
// value.
JsonMember member(const std::string& key) { return JsonMember{key, JsonValue{JsonKind::string, "x", {}, {}}}; }

// The schemas pointer defaults to null, which tests the spec-only path; passing compiled schemas
// lets enum options come from them as well.
ParamSpec lookup(const std::vector<ToolSpec>& specs, const std::string& tool, const std::string& key,
                 const std::vector<ToolSchema>* schemas = nullptr) {
  return find_param_spec(specs, schemas, tool, member(key));
}

TEST(ToolSpec, PropertiesFormReadsEveryField) {
  // The text mixes several cases: an uppercase type name, a number inside enum, a per-property
  // required flag, an items type, a null default and a property whose value is a string.
  const std::vector<ToolSpec> specs = parse_tool_specs(
      R"([{"name":"set_fan","description":"Fan control","parameters":{"type":"object","properties":{)"
      R"("speed":{"type":"String","description":"How fast","enum":["low","high",3],"default":"low"},)"
      R"("count":{"type":"integer","default":0,"required":true},)"
      R"("tags":{"type":"array","items":{"type":"Number"}},)"
      R"("flag":{"type":"boolean","default":false},)"
      R"("nothing":{"default":null},"skipped":"not an object"},"required":["speed","missing"]}}])");
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].name, "set_fan");
  EXPECT_EQ(specs[0].description, "Fan control");
  // Six properties give five params, because "skipped" has a string value and is dropped;
  // "nothing" stays even though it holds only a null default.
  ASSERT_EQ(specs[0].params.size(), 5u);

  const ParamSpec speed = lookup(specs, "set_fan", "speed");
  EXPECT_EQ(speed.found, 1);
  EXPECT_EQ(speed.required, 1);
  EXPECT_EQ(speed.has_enum, 1);
  // Only string enum members are kept, so the number 3 is left out while has_enum still reports
  // the enum.
  EXPECT_EQ(speed.enum_values, (std::vector<std::string>{"low", "high"}));
  // Type names are lowercased, so "String" reads as "string" and the items type "Number" reads as
  // "number".
  EXPECT_EQ(speed.type, "string");
  EXPECT_EQ(speed.description, "How fast");
  EXPECT_EQ(speed.has_default, 1);
  EXPECT_EQ(speed.default_text, "low");

  // "required": true inside properties does not count; only the list does.
  const ParamSpec count = lookup(specs, "set_fan", "count");
  EXPECT_EQ(count.required, 0);
  EXPECT_EQ(count.has_default, 1);
  // A non-string default is kept as its JSON text: 0 becomes "0" and false becomes "false".
  EXPECT_EQ(count.default_text, "0");

  EXPECT_EQ(lookup(specs, "set_fan", "tags").items_type, "number");
  EXPECT_EQ(lookup(specs, "set_fan", "flag").default_text, "false");
  // A null default counts as no default, but the parameter is still found.
  EXPECT_EQ(lookup(specs, "set_fan", "nothing").has_default, 0);
  EXPECT_EQ(lookup(specs, "set_fan", "nothing").found, 1);

  // Undeclared keys and tools look optional and unknown.
  EXPECT_EQ(lookup(specs, "set_fan", "missing"), ParamSpec{});
  EXPECT_EQ(lookup(specs, "other", "speed"), ParamSpec{});
  EXPECT_TRUE(is_required_param(specs, "set_fan", member("speed")));
  EXPECT_FALSE(is_required_param(specs, "set_fan", member("count")));
}

// Without a properties object, the object-valued members of parameters become params in their
// order. additionalProperties is left out although it is an object, while members named items and
// enum are kept.
TEST(ToolSpec, FlatParametersForm) {
  const std::vector<ToolSpec> specs = parse_tool_specs(
      R"([{"name":"flat","parameters":{"type":"object","description":"schema text",)"
      R"("query":{"type":"string","required":true},"items":{"type":"string"},)"
      R"("additionalProperties":{},"enum":{"description":"a parameter named enum"},)"
      R"("limit":{"required":"true"},"required":["limit"]}}])");
  ASSERT_EQ(specs.size(), 1u);
  std::vector<std::string> names;
  for (const ToolSpecParam& p : specs[0].params) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"query", "items", "enum", "limit"}));
  // In the flat form a parameter's own boolean required flag decides; the schema's required list
  // naming limit does not make limit required.
  EXPECT_EQ(lookup(specs, "flat", "query").required, 1);
  EXPECT_EQ(lookup(specs, "flat", "items").required, 0);
  // Only the boolean true makes a flat parameter required.
  EXPECT_EQ(lookup(specs, "flat", "limit").required, 0);
}

// When properties is not an object, the members of parameters are read in the flat form, and the
// string-valued properties member is not itself a parameter.
TEST(ToolSpec, PropertiesThatIsNoObjectFallsBackToParameters) {
  const std::vector<ToolSpec> specs =
      parse_tool_specs(R"([{"name":"t","parameters":{"properties":"text","city":{"type":"string"}}}])");
  ASSERT_EQ(specs.size(), 1u);
  ASSERT_EQ(specs[0].params.size(), 1u);
  EXPECT_EQ(specs[0].params[0].name, "city");
}

TEST(ToolSpec, SkipsMalformedToolsAndTexts) {
  // Empty text, a top-level object, trailing non-space text and truncated JSON each give no specs
  // at all.
  EXPECT_TRUE(parse_tool_specs("").empty());
  EXPECT_TRUE(parse_tool_specs("{\"name\":\"a\"}").empty());
  EXPECT_TRUE(parse_tool_specs("[{\"name\":\"a\"}] x").empty());
  EXPECT_TRUE(parse_tool_specs("[{\"name\":\"a\"").empty());
  // Inside a valid array, elements that are not objects or that lack a string name are skipped,
  // and whitespace around the array is accepted.
  const std::vector<ToolSpec> specs = parse_tool_specs(
      " [1,\"s\",{\"name\":3},{\"description\":\"d\"},{\"name\":\"a\",\"name\":\"b\",\"parameters\":[]},"
      "{\"name\":\"c\",\"description\":7}] \n");
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].name, "a");  // the first "name" decides
  // A parameters value that is an array gives a tool with no params; the tool itself is kept.
  EXPECT_TRUE(specs[0].params.empty());
  EXPECT_EQ(specs[1].name, "c");
  // A non-string description reads as empty.
  EXPECT_EQ(specs[1].description, "");
}

TEST(ToolSpec, FirstMemberOfEachKeyDecides) {
  // Within one property the first member of each key decides even when it is unusable. The empty
  // enum means no enum, and the array default means no default, so the later valid members are
  // ignored.
  const std::vector<ToolSpec> specs = parse_tool_specs(
      R"([{"name":"t","parameters":{"properties":{"a":{"type":"string","type":"number",)"
      R"("enum":[],"enum":["x"],"default":[1],"default":"late"}}}}])");
  const ParamSpec a = lookup(specs, "t", "a");
  EXPECT_EQ(a.type, "string");
  EXPECT_EQ(a.has_enum, 0);
  EXPECT_TRUE(a.enum_values.empty());
  EXPECT_EQ(a.has_default, 0);
}

TEST(ToolSpec, LastMatchingToolAndParamWin) {
  const std::vector<ToolSpec> specs = parse_tool_specs(
      R"([{"name":"t","parameters":{"properties":{"a":{"description":"first"}},"required":["a"]}},)"
      R"({"name":"t","parameters":{"properties":{"a":{"description":"second"},"b":{}}}},)"
      R"({"name":"u","parameters":{"properties":{"a":{"description":"other tool"}}}}])");
  // Lookup takes the last tool named t and copies its record whole. The required flag set by the
  // earlier tool's list is not carried over, and tool u is never consulted.
  const ParamSpec a = lookup(specs, "t", "a");
  EXPECT_EQ(a.description, "second");
  EXPECT_EQ(a.required, 0);  // the whole record is copied, not merged
}

TEST(ToolSpec, CompiledSchemaSuppliesEnumOptions) {
  const std::string tools =
      R"([{"name":"t","parameters":{"type":"object","properties":{)"
      R"("mode":{"const":"auto"},"level":{"enum":[1,2]},"kind":{"enum":["a","b"]},"text":{"type":"string"}},)"
      R"("required":["mode"]}}])";
  std::vector<ToolSchema> schemas;
  // Both the compiled schemas and the parsed specs are read from the same text, so they describe
  // the same tool t.
  compile_tool_schemas(schemas, std::string_view(tools));
  const std::vector<ToolSpec> specs = parse_tool_specs(tools);

  const ParamSpec mode = lookup(specs, "t", "mode", &schemas);
  EXPECT_EQ(mode.has_enum, 1);
  // A const counts as a one-option enum once the compiled schema is given.
  EXPECT_EQ(mode.enum_values, (std::vector<std::string>{"auto"}));
  EXPECT_EQ(mode.required, 1);
  // Without the schemas, the spec alone does not treat const as an enum.
  EXPECT_EQ(lookup(specs, "t", "mode").has_enum, 0);

  // Numbers only: an enum without string options.
  const ParamSpec level = lookup(specs, "t", "level", &schemas);
  EXPECT_EQ(level.has_enum, 1);
  EXPECT_TRUE(level.enum_values.empty());

  // Declared string options are kept as they are.
  EXPECT_EQ(lookup(specs, "t", "kind", &schemas).enum_values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lookup(specs, "t", "text", &schemas).has_enum, 0);

  // Known only to the compiled schema: an enum, but neither found nor required.
  const ParamSpec only_schema = lookup({}, "t", "mode", &schemas);
  EXPECT_EQ(only_schema.found, 0);
  EXPECT_EQ(only_schema.required, 0);
  EXPECT_EQ(only_schema.has_enum, 1);
}

// The first tool with the name decides: its name, a space and its description. A tool with no
// description still gets the trailing space, and an unknown tool gives the name alone.
TEST(ToolSpec, ContextText) {
  const std::vector<ToolSpec> specs =
      parse_tool_specs(R"([{"name":"a"},{"name":"b","description":"Find places"},{"name":"b","description":"x"}])");
  EXPECT_EQ(tool_context_text(specs, "a"), "a ");
  EXPECT_EQ(tool_context_text(specs, "b"), "b Find places");
  EXPECT_EQ(tool_context_text(specs, "zzz"), "zzz");
}

TEST(ToolSpec, CopyAndDestroy) {
  std::vector<ToolSpec> specs =
      parse_tool_specs(R"([{"name":"t","description":"d","parameters":{"properties":{"a":{"enum":["x"]}}}}])");
  // The copy compares equal to its source. Destroying resets the value, so afterwards it equals a
  // default ParamSpec and the tool's fields are empty.
  ParamSpec copy = copy_param_spec(specs[0].params[0].spec);
  EXPECT_EQ(copy, specs[0].params[0].spec);
  destroy_param_spec(copy);
  EXPECT_EQ(copy, ParamSpec{});
  destroy_tool_spec(specs[0]);
  EXPECT_TRUE(specs[0].name.empty());
  EXPECT_TRUE(specs[0].description.empty());
  EXPECT_TRUE(specs[0].params.empty());
}

}  // namespace
}  // namespace tarvex
