/*
 * Tests how compile_tool_schemas turns a JSON tool list into ToolSchema trees. Most checks compare
 * the one-line text printed by dump_tool_schemas or dump_schema_node against an expected string.
 * Small helpers wrap a schema in a one-tool list named t, so each case spells only the part under
 * test. Table-driven cases run through a loop that labels each failure with its row's description.
 * Beyond keyword handling, the tests pin down limits on reference hops, referenced bytes, nesting
 * depth and a node budget shared across a tool list, and they require every truncated prefix to
 * compile. Internal routines for reference resolution and alternative flattening are compared
 * against plain reimplementations written here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "schema/call_grammar.h"
#include "schema/json.h"
#include "schema/pattern.h"
#include "schema/schema.h"
#include "schema/schema_internal.h"
#include "tests/support/grammar_feed.h"
#include "tests/support/schema_dump.h"

namespace tarvex {
namespace {

// Compiles a whole tool-list text into a fresh vector and returns its dump. The ToolLists rows
// expect an empty result for inputs that yield no tool.
std::string compile_dump(const std::string& tools_json) {
  std::vector<ToolSchema> tools;
  compile_tool_schemas(tools, tools_json);
  return dump_tool_schemas(tools);
}

// Pastes the parameters text in verbatim, without escaping, as the value of a one-element list
// whose tool is named t. The value need not be an object: tool_with("{}") yields
// [{"name":"t","parameters":{}}], and a JSON string works too.
std::string tool_with(const std::string& parameters) {
  return "[{\"name\":\"t\",\"parameters\":" + parameters + "}]";
}

// The compiled property "a" whose schema is `schema` (or one named `name`).
std::string property_dump(const std::string& schema, const std::string& name = "a") {
  std::vector<ToolSchema> tools;
  // The name is pasted unescaped, so callers pass names without quotes or backslashes.
  compile_tool_schemas(tools, tool_with("{\"type\":\"object\",\"properties\":{\"" + name + "\":" + schema + "}}"));
  // The placeholder makes a case fail visibly, instead of indexing out of range, when no tool
  // comes out or the properties object does not hold exactly one entry.
  if (tools.size() != 1 || tools[0].parameters.properties.size() != 1) return "<no property>";
  return dump_schema_node(tools[0].parameters.properties[0]);
}

// One table row: a label streamed on failure, the input text, and the dump expected for it.
struct Case {
  const char* what;
  std::string input;
  std::string expected;
};

// Covers the top level. The text must start with '[' and have no blank after it or after a colon.
// Tools without a usable string name are skipped, and a duplicate key resolves to its later value.
// Parameters may be absent, non-object, truncated mid-string, or in a flat form where the property
// schemas sit directly in parameters.
TEST(SchemaCompiler, ToolLists) {
  // An empty properties object prints object{}, while parameters with no properties print "(no
  // parameters)". In flat form, description, required and properties are skipped, but
  // additionalProperties becomes a property of its own.
  const std::vector<Case> cases = {
      {"leading blank", " [{\"name\":\"a\"}]", ""},
      {"empty array", "[]", ""},
      {"not an array", "{\"name\":\"a\"}", ""},
      {"no name", "[{\"parameters\":{\"properties\":{}}}]", ""},
      {"empty name", "[{\"name\":\"\"},{\"name\":\"b\"}]", "b (no parameters): any"},
      {"name not a string", "[{\"name\":5},{\"name\":\"b\"}]", "b (no parameters): any"},
      {"later name wins", "[{\"name\":\"a\",\"name\":\"b\"}]", "b (no parameters): any"},
      {"empty properties object", tool_with("{\"type\":\"object\",\"properties\":{}}"), "t: object{}"},
      {"parameters a string", tool_with("\"x\""), "t (no parameters): any"},
      {"parameters an empty object", tool_with("{}"), "t (no parameters): object"},
      {"two tools", "[{\"name\":\"a\",\"parameters\":{\"properties\":{\"x\":{\"type\":\"string\"}}}},{\"name\":\"b\"}]",
       "a: object{x:string} | b (no parameters): any"},
      {"other tool members ignored", "[{\"name\":\"a\",\"description\":\"one of 'x' 'y'\",\"type\":\"function\"}]",
       "a (no parameters): any"},
      {"parameters keywords other than properties are not compiled",
       tool_with("{\"anyOf\":[{\"type\":\"string\"}],\"minimum\":3,\"properties\":{\"x\":{}}}"), "t: object{x:any}"},
      {"truncated", "[{\"name\":\"a\",\"parameters\":{\"properties\":{\"x\":{\"type\":\"string",
       "a: object{x:string}"},
      {"raw text with blanks stops the walk", "[{\"name\": \"a\"}]", ""},
      {"flat form", tool_with("{\"city\":{\"type\":\"string\"},\"type\":\"object\"}"), "t: object<city:string>"},
      {"flat form skips only four keys",
       tool_with("{\"city\":{\"type\":\"string\"},\"additionalProperties\":false,\"description\":\"d\","
                 "\"required\":[\"city\"],\"properties\":5}"),
       "t: object<city:string(req),additionalProperties:any>"},
      {"grounded names", tool_with("{\"properties\":{\"id\":{},\"device_id\":{},\"x_id\":{},\"_id\":{},\"uid\":{}}}"),
       "t: object{id:any(grounded),device_id:any(grounded),x_id:any(grounded),_id:any,uid:any}"},
      {"first of a name wins, required marks it",
       tool_with("{\"properties\":{\"a\":{\"type\":\"string\"},\"a\":{\"type\":\"integer\"},\"b\":{}},"
                 "\"required\":[\"a\",\"zz\",5]}"),
       "t: object{a:string(req),b:any}"},
      {"the last required array counts",
       tool_with("{\"properties\":{\"a\":{},\"b\":{}},\"required\":[\"a\"],\"required\":[\"b\"]}"),
       "t: object{a:any,b:any(req)}"},
  };
  // Streaming the row's label makes a failing row identifiable in the gtest output.
  for (const Case& c : cases) EXPECT_EQ(compile_dump(c.input), c.expected) << c.what;

  // The vector is pre-filled with three entries, so the emptiness check proves that a null C
  // string clears it rather than leaving it untouched.
  std::vector<ToolSchema> tools(3);
  compile_tool_schemas(tools, static_cast<const char*>(nullptr));
  EXPECT_TRUE(tools.empty());
}

// Exercises single keywords on one property: type names and aliases, items, nested properties,
// pattern and format (pat=N counts compiled patterns), numeric bounds, 32-bit length and count
// limits, const and enum literals, enum filtering by the numeric keywords, and allOf merging.
TEST(SchemaCompiler, Keywords) {
  // Some rows carry worked numbers. A minimum given as a JSON string reads as 0. strtod accepts
  // hex 0x10 as 16 and overflows -1e400 to -inf. minLength 2.9 truncates to 2. maxLength
  // 4294967296 clamps to 2147483647. A negative minItems of huge size leaves the limit unset.
  // multipleOf uses a tolerance, so 0.3 passes 0.1 while 0.35 does not.
  const std::vector<Case> cases = {
      {"required flag", "{\"type\":\"string\",\"required\":true}", "string(req)"},
      {"grounded flag", "{\"type\":\"string\",\"grounded\":true}", "string(grounded)"},
      {"later type replaces", "{\"type\":\"string\",\"type\":\"integer\"}", "integer"},
      {"type aliases", "{\"type\":\"float\"}", "number"},
      {"dict", "{\"type\":\"dict\"}", "object"},
      {"unknown type", "{\"type\":\"String\"}", "any"},
      {"items", "{\"type\":\"array\",\"items\":{\"type\":\"integer\"},\"uniqueItems\":true,\"minItems\":1}",
       "array(items=[integer] count=1.._ unique)"},
      {"items not an object", "{\"type\":\"array\",\"items\":[{\"type\":\"integer\"}]}", "array"},
      {"nested properties", "{\"type\":\"object\",\"properties\":{\"b\":{\"type\":\"boolean\"}},\"required\":[\"b\"]}",
       "object{b:boolean(req)}"},
      {"non-object property value", "{\"type\":\"object\",\"properties\":{\"b\":\"string\"}}", "object{b:any}"},
      {"pattern", "{\"type\":\"string\",\"pattern\":\"^a+$\"}", "string(pat=1)"},
      {"invalid pattern dropped", "{\"type\":\"string\",\"pattern\":\"a{65}\"}", "string"},
      {"format and pattern", "{\"type\":\"string\",\"format\":\"date\",\"pattern\":\"x\"}", "string(pat=2)"},
      {"unknown format", "{\"type\":\"string\",\"format\":\"color\"}", "string"},
      {"bounds", "{\"type\":\"number\",\"minimum\":-1.5,\"maximum\":2e3,\"multipleOf\":0.5}",
       "number(min=-1.5 max=2000 mult=0.5)"},
      {"exclusive numbers", "{\"type\":\"number\",\"exclusiveMinimum\":0,\"exclusiveMaximum\":10}",
       "number(xmin=0 xmax=10)"},
      {"exclusive flags", "{\"type\":\"number\",\"minimum\":1,\"exclusiveMinimum\":true,\"maximum\":3,"
       "\"exclusiveMaximum\":false}",
       "number(xmin=1 max=3)"},
      {"minimum given as a string reads 0", "{\"type\":\"integer\",\"minimum\":\"5\"}", "integer(min=0)"},
      {"strtod forms", "{\"type\":\"number\",\"minimum\":0x10,\"maximum\":-1e400}", "number(min=16 max=-inf)"},
      {"lengths", "{\"type\":\"string\",\"minLength\":2.9,\"maxLength\":10}", "string(len=2..10)"},
      {"length above 32 bits is clamped", "{\"type\":\"string\",\"maxLength\":4294967296}",
       "string(len=_..2147483647)"},
      {"negative limit is unset", "{\"type\":\"string\",\"minLength\":-3,\"maxLength\":-0}", "string(len=_..0)"},
      {"item counts clamped",
       "{\"type\":\"array\",\"minItems\":99999999999999999999999,\"maxItems\":-99999999999999999999}",
       "array(count=2147483647.._)"},
      {"limit given as a string reads 0", "{\"type\":\"string\",\"maxLength\":\"7\"}", "string(len=_..0)"},
      {"const", "{\"const\":\"x\"}", "enum(vals=[\"x\"])"},
      {"const object unusable", "{\"type\":\"string\",\"const\":{\"a\":1}}", "string"},
      {"enum literals", "{\"enum\":[\"a\",1.50,-2e3,true,false,null]}",
       "enum(vals=[\"a\",1.50,-2e3,true,false,null])"},
      {"enum with an object ignored", "{\"type\":\"string\",\"enum\":[\"a\",{\"b\":1}]}", "string"},
      {"enum with an empty element ignored", "{\"type\":\"string\",\"enum\":[\"a\",,\"b\"]}", "string"},
      {"empty enum ignored", "{\"type\":\"string\",\"enum\":[]}", "string"},
      {"later const adds", "{\"enum\":[\"a\"],\"const\":\"b\"}", "enum(vals=[\"a\",\"b\"])"},
      {"later enum replaces", "{\"const\":\"b\",\"enum\":[\"a\",true]}", "enum(vals=[\"a\",true])"},
      {"enum decoded", "{\"enum\":[\"\\u00e9\\n\",\"b\"]}", "enum(vals=[\"\\xc3\\xa9\\x0a\",\"b\"])"},
      {"enum filtered by maximum", "{\"type\":\"integer\",\"enum\":[1,2,3],\"maximum\":2}", "enum(vals=[1,2] max=2)"},
      {"enum filtered by multipleOf", "{\"type\":\"integer\",\"enum\":[1,2,3],\"multipleOf\":2}",
       "enum(vals=[2] mult=2)"},
      {"enum filtered by exclusive minimum", "{\"enum\":[0,1,2],\"exclusiveMinimum\":0}", "enum(vals=[1,2] xmin=0)"},
      {"multipleOf tolerance", "{\"enum\":[0.3,0.35],\"multipleOf\":0.1}", "enum(vals=[0.3] mult=0.1)"},
      {"enum filtered empty", "{\"type\":\"integer\",\"enum\":[7],\"maximum\":2}", "enum(max=2)"},
      {"enum emptied by multipleOf", "{\"enum\":[1],\"multipleOf\":5}", "enum(mult=5)"},
      {"enum emptied by a later allOf element", "{\"allOf\":[{\"enum\":[1]},{\"multipleOf\":5}]}", "enum(mult=5)"},
      {"enum emptied by an allOf minimum", "{\"allOf\":[{\"enum\":[1]},{\"minimum\":5}]}", "enum(min=5)"},
      {"unknown keywords", "{\"type\":\"string\",\"default\":\"x\",\"title\":\"T\",\"examples\":[\"a\"]}", "string"},
      {"allOf merges", "{\"allOf\":[{\"type\":\"string\"},{\"maxLength\":3},5]}", "string(len=_..3)"},
      {"allOf merges properties",
       "{\"allOf\":[{\"properties\":{\"x\":{}}},{\"properties\":{\"x\":{\"type\":\"string\"},\"y\":{}},"
       "\"required\":[\"x\"]}]}",
       "any{x:any(req),y:any}"},
  };
  // Each input becomes the schema of property a in a one-tool list, so only that property's dump
  // is compared.
  for (const Case& c : cases) EXPECT_EQ(property_dump(c.input), c.expected) << c.what;
}

TEST(SchemaCompiler, AnEnumItsSiblingsEmptyAdmitsNothing) {
  // Whether the enum and the bound stand side by side or in "allOf": the
  // property is unsatisfiable, which makes its tool uncallable when it is
  // required.
  const std::string spellings[] = {
      "{\"enum\":[1],\"multipleOf\":5}",
      "{\"allOf\":[{\"enum\":[1]},{\"multipleOf\":5}]}",
      "{\"allOf\":[{\"enum\":[1]},{\"minimum\":5}]}",
      "{\"type\":[\"integer\",\"string\"],\"enum\":[7],\"maximum\":2}",
  };
  for (const std::string& x : spellings) {
    for (const bool required : {false, true}) {
      std::vector<ToolSchema> tools;
      // The required flag changes only the parent's required list, so the property's own flags
      // must come out the same in both passes.
      compile_tool_schemas(tools, tool_with("{\"properties\":{\"x\":" + x + ",\"y\":{}}" +
                                            (required ? ",\"required\":[\"x\"]}" : "}")));
      ASSERT_EQ(tools.size(), 1u) << x;
      const SchemaNode& p = tools[0].parameters.properties.at(0);
      EXPECT_EQ(p.type, SchemaType::enumerated) << x;
      EXPECT_EQ(p.unsatisfiable, 1) << x;
      // Unsatisfiability reaches the parameters object only through a required property. An
      // optional property that admits nothing leaves the tool's parameters satisfiable.
      EXPECT_EQ(tools[0].parameters.unsatisfiable, required ? 1 : 0) << x;
    }
  }
}

// Covers anyOf, oneOf and type lists. A single usable branch replaces the node outright,
// discarding sibling enum and minimum. A trivial branch collapses the whole node to any. A sibling
// type or value bound drops the alternatives, while counts and uniqueItems are copied into each
// branch. A type list hands each keyword to the types it applies to.
TEST(SchemaCompiler, Alternatives) {
  // In the nested row boolean comes first: the inner anyOf is removed and its string and integer
  // are appended after the remaining leaves, the order FlattenKeepsThePlainOrder checks.
  const std::vector<Case> cases = {
      {"single anyOf replaces the node",
       "{\"description\":\"one of \\\"x\\\" \\\"y\\\"\",\"enum\":[\"q\"],\"anyOf\":[{\"type\":\"string\","
       "\"maxLength\":3}],\"minimum\":4}",
       "string(len=_..3)"},
      {"single oneOf", "{\"oneOf\":[5,{\"type\":\"integer\"}]}", "integer"},
      {"string and empty branch", "{\"anyOf\":[{\"type\":\"string\"},{}]}", "any"},
      {"pattern-only branch is trivial", "{\"anyOf\":[{\"type\":\"string\"},{\"pattern\":\"x\"}]}", "any"},
      {"two branches", "{\"anyOf\":[{\"type\":\"string\"},{\"type\":\"integer\",\"minimum\":1}]}",
       "any(alt=[string,integer(min=1)])"},
      {"object branch", "{\"oneOf\":[{\"properties\":{}},{\"type\":\"null\"}]}", "any(alt=[any{},null])"},
      {"alternatives dropped by a type", "{\"type\":\"string\",\"anyOf\":[{\"type\":\"string\"},{\"type\":\"null\"}]}",
       "string"},
      {"alternatives dropped by a bound", "{\"minimum\":1,\"anyOf\":[{\"type\":\"string\"},{\"type\":\"null\"}]}",
       "any(min=1)"},
      {"alternatives kept beside counts",
       "{\"minItems\":1,\"uniqueItems\":true,\"required\":true,\"anyOf\":[{\"type\":\"string\"},{\"type\":\"null\"}]}",
       "any(req alt=[string(count=1.._ unique),null(count=1.._ unique)] count=1.._ unique)"},
      {"type list string and null",
       "{\"type\":[\"string\",\"null\"],\"minLength\":1,\"maxLength\":5,\"pattern\":\"^a\"}",
       "any(alt=[string(len=1..5 pat=1),null])"},
      {"type list with an unknown name", "{\"type\":[\"string\",\"varchar\"],\"maxLength\":5}", "any(len=_..5)"},
      {"type list of one", "{\"type\":[\"integer\",\"integer\"]}", "integer"},
      {"empty type list", "{\"type\":[]}", "any"},
      {"type list constraints go to their types",
       "{\"type\":[\"object\",\"array\",\"integer\",\"boolean\",\"number\"],\"minimum\":2,\"exclusiveMaximum\":9,"
       "\"items\":{\"type\":\"string\"},\"minItems\":1,\"uniqueItems\":true,\"properties\":{\"p\":{}},\"maxLength\":4}",
       "any(alt=[number(min=2 xmax=9),integer(min=2 xmax=9),boolean,array(items=[string] count=1.._ unique),"
       "object{p:any}])"},
      {"type list with an enum", "{\"type\":[\"string\",\"null\"],\"enum\":[\"a\",null]}", "enum(vals=[\"a\",null])"},
      {"type list after a type", "{\"type\":[\"string\",\"null\"],\"type\":\"string\"}", "string"},
      {"nested alternatives are flattened",
       "{\"anyOf\":[{\"anyOf\":[{\"type\":\"string\"},{\"type\":\"integer\"}]},{\"type\":\"boolean\"}]}",
       "any(alt=[boolean,string,integer])"},
      {"type list inside a branch",
       "{\"anyOf\":[{\"type\":[\"string\",\"null\"]},{\"type\":\"integer\",\"maximum\":3}]}",
       "any(alt=[integer(max=3),string,null])"},
  };
  for (const Case& c : cases) EXPECT_EQ(property_dump(c.input), c.expected) << c.what;

  // A grounded name such as device_id marks the node and each of its branches grounded, as the
  // dump shows on every alternative.
  EXPECT_EQ(property_dump("{\"anyOf\":[{\"type\":\"string\"},{\"type\":\"integer\"}]}", "device_id"),
            "any(grounded alt=[string(grounded),integer(grounded)])");
}

// Integer or number properties with certain lower-case names get default bounds when the schema
// sets none. For example, volume gets 0..100, rating 1..5 and retry_count a minimum of 0. A bound
// given in the schema, a different case, an extra suffix, a string type, an enum or a type list
// leaves the node as written.
TEST(SchemaCompiler, InferredRanges) {
  // Like Case, but the property's name varies, since inference reads the name.
  struct Named {
    const char* name;
    const char* schema;
    const char* expected;
  };
  // The level row shows that exclusiveMinimum:true without a number is no bound, so the 0..100
  // default still applies. The brightness row shows that a given maximum stops the default minimum
  // as well.
  const std::vector<Named> cases = {
      {"volume", "{\"type\":\"integer\"}", "integer(min=0 max=100)"},
      {"fan_level", "{\"type\":\"number\"}", "number(min=0 max=100)"},
      {"screen_brightness", "{\"type\":\"integer\"}", "integer(min=0 max=100)"},
      {"battery_percentage", "{\"type\":\"integer\"}", "integer(min=0 max=100)"},
      {"rating", "{\"type\":\"integer\"}", "integer(min=1 max=5)"},
      {"duration_minutes", "{\"type\":\"integer\"}", "integer(min=0)"},
      {"retry_count", "{\"type\":\"integer\"}", "integer(min=0)"},
      {"brightness", "{\"type\":\"integer\",\"maximum\":255}", "integer(max=255)"},
      {"level", "{\"type\":\"integer\",\"exclusiveMinimum\":true}", "integer(min=0 max=100)"},
      {"Volume", "{\"type\":\"integer\"}", "integer"},
      {"volume_db", "{\"type\":\"integer\"}", "integer"},
      {"user_rating", "{\"type\":\"integer\"}", "integer"},
      {"count", "{\"type\":\"string\"}", "string"},
      {"count", "{\"type\":\"integer\",\"enum\":[1,200]}", "enum(vals=[1,200])"},
      {"volume", "{\"type\":[\"integer\",\"null\"]}", "any(alt=[integer,null])"},
  };
  for (const Named& c : cases) EXPECT_EQ(property_dump(c.schema, c.name), c.expected) << c.name << " " << c.schema;
}

// String-typed or untyped properties may take an enum mined from quoted words in their
// description. Double-quoted words need a cue such as "one of" or "Choices:"; single-quoted ones
// need none. Mining needs at least two distinct values, each under 20 bytes and without blanks,
// and duplicates collapse. Example cues such as e.g. turn mining off, as do an integer type, an
// explicit enum, or a later description replacing the earlier one.
TEST(SchemaCompiler, DescriptionEnums) {
  const std::vector<Case> cases = {
      {"cue and double quotes", "{\"type\":\"string\",\"description\":\"Unit, one of \\\"celsius\\\" or \\\"fahrenheit\\\"\"}",
       "enum(vals=[\"celsius\",\"fahrenheit\"])"},
      {"abbreviation e.g.", "{\"type\":\"string\",\"description\":\"Unit, e.g. \\\"celsius\\\" or \\\"fahrenheit\\\"\"}",
       "string"},
      {"upper-case cue", "{\"description\":\"Choices: \\\"on\\\", \\\"off\\\"\"}", "enum(vals=[\"on\",\"off\"])"},
      {"upper-case example", "{\"description\":\"For Example 'a' or 'b'\"}", "any"},
      {"single quotes need no cue", "{\"type\":\"string\",\"description\":\"Mode 'fast' or 'slow' or 'fast'\"}",
       "enum(vals=[\"fast\",\"slow\"])"},
      {"double quotes without cue", "{\"type\":\"string\",\"description\":\"\\\"a\\\" or \\\"b\\\"\"}", "string"},
      {"one quoted value", "{\"type\":\"string\",\"description\":\"one of \\\"celsius\\\"\"}", "string"},
      {"quoted value with a space", "{\"type\":\"string\",\"description\":\"one of \\\"deg c\\\", \\\"f\\\"\"}",
       "string"},
      {"twenty bytes is too long",
       "{\"type\":\"string\",\"description\":\"can be \\\"abcdefghijklmnopqrst\\\" or \\\"b\\\"\"}", "string"},
      {"nineteen bytes", "{\"type\":\"string\",\"description\":\"can be \\\"abcdefghijklmnopqrs\\\" or \\\"b\\\"\"}",
       "enum(vals=[\"abcdefghijklmnopqrs\",\"b\"])"},
      {"apostrophe then cue",
       "{\"type\":\"string\",\"description\":\"Don't guess; valid values \\\"a\\\", \\\"b\\\"\"}",
       "enum(vals=[\"a\",\"b\"])"},
      {"apostrophes quoting words with blanks fall back",
       "{\"type\":\"string\",\"description\":\"it's the user's options \\\"a\\\" \\\"b\\\"\"}",
       "enum(vals=[\"a\",\"b\"])"},
      {"not for integers", "{\"type\":\"integer\",\"description\":\"one of 'a' 'b'\"}", "integer"},
      {"not beside an enum", "{\"type\":\"string\",\"enum\":[\"z\"],\"description\":\"one of 'a' 'b'\"}",
       "enum(vals=[\"z\"])"},
      {"the last description counts",
       "{\"type\":\"string\",\"description\":\"one of 'a' 'b'\",\"description\":\"free text\"}", "string"},
  };
  for (const Case& c : cases) EXPECT_EQ(property_dump(c.input), c.expected) << c.what;

  using V = std::vector<std::string>;
  // The first occurrence of each value is kept in order and the unclosed quote before c
  // contributes nothing, so the result is a, b.
  EXPECT_EQ(extract_quoted_values("x 'a' y 'b' 'a' 'c", '\''), (V{"a", "b"}));
  // An empty quoted value rejects the whole list rather than being skipped.
  EXPECT_EQ(extract_quoted_values("'a' '' 'b'", '\''), V{});
  // With tabs both between and inside the quoted values, nothing is mined.
  EXPECT_EQ(extract_quoted_values("'a'\t'b' 'x\ty'", '\''), V{});
  // "such as" is an example cue, so even single-quoted words are not mined.
  EXPECT_EQ(mine_description_enum("such as 'a' 'b'"), V{});
  SchemaNode node;
  node.name = "abc";
  // name_contains tests for a case-sensitive substring of the node's name; an empty needle
  // matches.
  EXPECT_TRUE(name_contains(node, ""));
  EXPECT_TRUE(name_contains(node, "bc"));
  EXPECT_FALSE(name_contains(node, "B"));
}

// Quoted words that show a format, an example or an open list are not the
// allowed values; the ones a description lists as its options are.
TEST(SchemaCompiler, DescriptionEnumsSkipFormatsExamplesAndOpenLists) {
  using V = std::vector<std::string>;
  // A description and the values expected from it, checked both through the full compiler and
  // through mine_description_enum on the raw text.
  struct Row {
    const char* description;
    V mined;
  };
  const std::vector<Row> rows = {
      {"The type of cell division, 'mitosis' or 'meiosis'.", {"mitosis", "meiosis"}},
      {"The unit of distance, 'miles' or 'kilometers'.", {"miles", "kilometers"}},
      {"Sort order. Options: \"asc\", \"desc\"", {"asc", "desc"}},
      {"Unit, one of \"celsius\" or \"fahrenheit\"", {"celsius", "fahrenheit"}},
      {"The mode can be \"eco\" or \"boost\"", {"eco", "boost"}},
      {"The kind of information, 'basic' or 'detailed'.", {"basic", "detailed"}},
      {"Which sketch to fetch: 'draft' or 'final'.", {"draft", "final"}},
      {"The date for which to retrieve the weather, in the format 'YYYY-MM-DD'. A default value of 'null' "
       "indicates the current date.",
       {}},
      {"The start time, in the format of 'HH:mm:ss'. A value of 'null' represents no specific start time.", {}},
      {"The flight number, typically in the format 'XX123' where 'XX' represents the airline code.", {}},
      {"The version of the API to use, formatted as 'v1', 'v2', etc.", {}},
      {"The unit to convert from. Supports 'teaspoon', 'tablespoon', 'cup', etc.", {}},
      {"Time period of the artwork, can be 'contemporary', 'modern', 'renaissance', etc.", {}},
      {"The color. Example values could be 'Red', 'Blue', or 'Green'.", {}},
      {"The measure unit for price, like 'ounce' or 'kg'.", {}},
      {"A unit, e.g. 'cup' or 'ml'", {}},
      {"A unit such as 'cup' or 'ml'", {}},
      {"A unit, for example 'cup' or 'ml'", {}},
  };
  for (const Row& row : rows) {
    // The description is spliced into a JSON string literal, so quotes and backslashes are escaped
    // first. Without this, the double-quoted rows would end the string early.
    std::string escaped;
    for (char c : std::string(row.description)) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    std::vector<ToolSchema> tools;
    compile_tool_schemas(tools, tool_with("{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"string\","
                                          "\"description\":\"" + escaped + "\"}}}"));
    ASSERT_EQ(tools.size(), 1u) << row.description;
    ASSERT_EQ(tools[0].parameters.properties.size(), 1u) << row.description;
    // enum_strings holds the mined values, which must agree with what mine_description_enum
    // returns directly.
    EXPECT_EQ(tools[0].parameters.properties[0].enum_strings, row.mined) << row.description;
    EXPECT_EQ(mine_description_enum(row.description), row.mined) << row.description;
  }

  // A date described by its format takes a real date.
  std::vector<ToolSchema> tools;
  // A format-style description must not mine YYYY-MM-DD and null as the only allowed values; if it
  // did, the grammar would refuse a real date in a required field.
  compile_tool_schemas(tools, tool_with("{\"type\":\"object\",\"properties\":{\"date\":{\"type\":\"string\","
                                        "\"description\":\"The date, in the format 'YYYY-MM-DD'. A value of "
                                        "'null' means today.\"}},\"required\":[\"date\"]}"));
  CallGrammar g;
  reset_call_grammar(g, &tools, false);
  const std::string call = "[{\"name\":\"t\",\"arguments\":{\"date\":\"2024-03-03\"}}]";
  // A refused_at of -1 from feed_grammar is what this test expects when the whole call is
  // accepted.
  EXPECT_EQ(test::feed_grammar(g, call).refused_at, -1);
}

// Each named format must map to a non-empty pattern that compile_pattern accepts. Lookup is
// case-sensitive, so Date maps to nothing.
TEST(SchemaCompiler, FormatPatternsCompile) {
  for (const char* name : {"date-time", "email", "uuid", "date", "time", "ipv4", "ipv6", "duration", "hostname"}) {
    ASSERT_FALSE(format_pattern(name).empty()) << name;
    CompiledPattern p;
    compile_pattern(std::string(format_pattern(name)), p);
    EXPECT_TRUE(p.valid) << name;
  }
  EXPECT_TRUE(format_pattern("Date").empty());

  std::vector<ToolSchema> tools;
  compile_tool_schemas(tools, tool_with("{\"properties\":{\"d\":{\"type\":\"string\",\"format\":\"date\"}}}"));
  ASSERT_EQ(tools.size(), 1u);
  const SchemaNode& d = tools[0].parameters.properties.at(0);
  // The date format yields exactly one pattern, and it matches the whole value only: trailing text
  // after a valid date is refused.
  ASSERT_EQ(d.patterns.size(), 1u);
  EXPECT_TRUE(match_pattern(*d.patterns[0], "2024-05-01"));
  EXPECT_FALSE(match_pattern(*d.patterns[0], "2024-05-01x"));
}

// Definitions used by the reference tests: Address, a cycle A <-> B, a self
// reference S, and a chain C0 -> C1 -> ... -> C39 in which C32 alone is an
// integer.
std::string definitions_text() {
  // Dup appears three times, first as a non-object. References expects the null one, so lookup
  // takes the first entry whose value is an object.
  std::string defs =
      "\"Address\":{\"type\":\"object\",\"properties\":{\"street\":{\"type\":\"string\"}}},"
      "\"A\":{\"$ref\":\"#/definitions/B\",\"type\":\"string\"},"
      "\"B\":{\"$ref\":\"#/definitions/A\",\"type\":\"integer\"},"
      "\"S\":{\"$ref\":\"#/definitions/S\",\"type\":\"boolean\"},"
      "\"Dup\":5,\"Dup\":{\"type\":\"null\"},\"Dup\":{\"type\":\"string\"}";
  // Each Ci refers to Ci+1 and C40 is never defined, so an unbounded walk would stop at C39. C32
  // alone being an integer shows how many hops were taken.
  for (int i = 0; i < 40; ++i) {
    defs += ",\"C" + std::to_string(i) + "\":{\"$ref\":\"#/definitions/C" + std::to_string(i + 1) +
            "\",\"type\":\"" + (i == 32 ? "integer" : "string") + "\"}";
  }
  return defs;
}

// A reference is resolved by its last '/'-separated segment, whatever the prefix, within the
// tool's own definitions or $defs object. A non-string $ref is skipped in favour of a later one.
// An unresolvable one falls back to the node's own keywords. A resolved one replaces the node,
// dropping a sibling description, so no enum is mined.
TEST(SchemaCompiler, References) {
  const std::string defs = definitions_text();
  // Places the shared definitions under the given key beside the properties, so the same
  // references can be tried with definitions and with $defs.
  auto with_defs = [&](const std::string& key, const std::string& property) {
    return compile_dump(tool_with("{\"type\":\"object\",\"properties\":{\"p\":" + property + "},\"" + key + "\":{" +
                                  defs + "}}"));
  };
  EXPECT_EQ(with_defs("definitions", "{\"$ref\":\"#/definitions/Address\",\"description\":\"one of 'a' 'b'\"}"),
            "t: object{p:object{street:string}}");
  EXPECT_EQ(with_defs("$defs", "{\"$ref\":\"#/$defs/Address\"}"), "t: object{p:object{street:string}}");
  EXPECT_EQ(with_defs("definitions", "{\"$ref\":\"Address\"}"), "t: object{p:object{street:string}}");
  EXPECT_EQ(with_defs("definitions", "{\"$ref\":5,\"$ref\":\"#/x/Address\"}"), "t: object{p:object{street:string}}");
  EXPECT_EQ(with_defs("definitions", "{\"$ref\":\"#/definitions/Nope\",\"type\":\"string\"}"), "t: object{p:string}");
  EXPECT_EQ(with_defs("definitions", "{\"$ref\":\"#/definitions/Dup\"}"), "t: object{p:null}");
  // S refers to itself, so resolution settles on S and yields its own boolean type.
  EXPECT_EQ(with_defs("definitions", "{\"$ref\":\"#/definitions/S\"}"), "t: object{p:boolean}");
  // A cycle stops after 33 hops: from A it ends at A, from B at B.
  EXPECT_EQ(with_defs("definitions", "{\"$ref\":\"#/definitions/A\"}"), "t: object{p:string}");
  // From p, hop 1 reaches A, hop 2 reaches B, and every odd hop lands on A. So 33 hops end on A
  // (string), and starting at B they end on B (integer).
  EXPECT_EQ(with_defs("definitions", "{\"$ref\":\"#/definitions/B\"}"), "t: object{p:integer}");
  // A chain: the 33rd hop lands on C32.
  EXPECT_EQ(with_defs("definitions", "{\"$ref\":\"#/definitions/C0\"}"), "t: object{p:integer}");
  // Starting at C1, hop 33 lands on C33, which is a string.
  EXPECT_EQ(with_defs("definitions", "{\"$ref\":\"#/definitions/C1\"}"), "t: object{p:string}");
  // Without definitions a reference is not followed.
  EXPECT_EQ(compile_dump(tool_with("{\"properties\":{\"p\":{\"$ref\":\"#/definitions/A\"}}}")), "t: object{p:any}");
  // Each tool has its own definitions.
  EXPECT_EQ(compile_dump("[{\"name\":\"a\",\"parameters\":{\"properties\":{},\"definitions\":{\"X\":{\"type\":\"string\"}}}},"
                         "{\"name\":\"b\",\"parameters\":{\"properties\":{\"p\":{\"$ref\":\"X\"}}}}]"),
            "a: object{} | b: object{p:any}");
}

// The reference algorithm as plainly as it reads: scan for "$ref", scan the
// definitions for the name, hop at most 33 times.
std::size_t plain_resolve(const std::string& text, std::size_t pos, std::size_t definitions_pos) {
  // A definitions position of 0 means none are available, so the start position comes back
  // unchanged.
  if (definitions_pos == 0) return pos;
  std::size_t current = pos;
  for (int hop = 0; hop < 33; ++hop) {
    std::size_t next = current;
    RawMemberCursor member = raw_member_cursor(text, current);
    while (next_raw_member(member)) {
      // Only a string-valued $ref is followed. A non-string one is passed over and a later $ref in
      // the same object is tried.
      if (member.key != "$ref" || text[member.value_pos] != '"') continue;
      const std::string ref = decode_json_string(text, member.value_pos);
      const std::size_t slash = ref.rfind('/');
      // Only the last path segment names the definition, so #/definitions/X, #/$defs/X and bare X
      // all look up X.
      const std::string name = slash == std::string::npos ? ref : ref.substr(slash + 1);
      RawMemberCursor def = raw_member_cursor(text, definitions_pos);
      while (next_raw_member(def)) {
        // The first entry with that key whose value is an object wins; earlier non-object
        // duplicates are passed over.
        if (def.key == name && text[def.value_pos] == '{') {
          next = def.value_pos;
          break;
        }
      }
      // The first string $ref ends the scan of this object whether or not its target was found.
      break;
    }
    // An unresolved or self-referencing $ref leaves next equal to current and ends the walk before
    // 33 hops.
    if (next == current) break;
    current = next;
  }
  return current;
}

// Resolves from every '{' in the text with both resolve_schema_ref overloads, the one taking a
// definitions offset and the one taking a build context. Each must agree with plain_resolve. With
// offset 0 the start comes back unchanged.
TEST(SchemaCompiler, ReferenceLookupMatchesPlainScan) {
  const std::string text = "[{\"name\":\"t\",\"parameters\":{\"properties\":{\"p\":{\"$ref\":\"#/definitions/C0\"}},"
                           "\"definitions\":{" + definitions_text() + "}}}]";
  const std::size_t parameters = text.find("{\"properties\"");
  // find_schema_definitions must locate the definitions object that belongs to these parameters,
  // the one whose first member is Address.
  const std::size_t definitions = find_schema_definitions(text, parameters);
  ASSERT_EQ(definitions, text.find("{\"Address\""));
  SchemaBuildContext context;
  context.definitions_pos = definitions;
  int compared = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    const std::size_t expected = plain_resolve(text, i, definitions);
    EXPECT_EQ(resolve_schema_ref(text, i, definitions), expected) << i;
    EXPECT_EQ(resolve_schema_ref(text, i, context), expected) << i;
    ++compared;
  }
  EXPECT_GT(compared, 40);
  EXPECT_EQ(resolve_schema_ref(text, parameters, 0), parameters);
}

TEST(SchemaCompiler, ReferencedBytesAreBounded) {
  // One definition of about 100 KB referenced 200 times: the first ones are
  // followed until about 8 MiB plus eight times the text have been
  // compiled through references; the rest are read as they stand.
  const std::string big = "{\"type\":\"string\",\"title\":\"" + std::string(100000, 'x') + "\"}";
  std::string props;
  for (int i = 0; i < 200; ++i) {
    if (i) props += ',';
    props += "\"p";
    props += std::to_string(i);
    props += "\":{\"$ref\":\"Big\"}";
  }
  std::vector<ToolSchema> tools;
  compile_tool_schemas(tools, tool_with("{\"properties\":{" + props + "},\"definitions\":{\"Big\":" + big + "}}"));
  ASSERT_EQ(tools.size(), 1u);
  const auto& properties = tools[0].parameters.properties;
  ASSERT_EQ(properties.size(), 200u);
  std::size_t followed = 0;
  while (followed < properties.size() && properties[followed].type == SchemaType::string) ++followed;
  // Properties past the budget keep only their own member, a bare $ref, and so compile as any.
  for (std::size_t i = followed; i < properties.size(); ++i) EXPECT_EQ(properties[i].type, SchemaType::any) << i;
  EXPECT_GT(followed, 80u);
  EXPECT_LT(followed, 100u);
}

TEST(SchemaCompiler, RepeatedPropertiesMembersAreReadOnce) {
  // Every "properties" member stands for the same last object; reading the
  // schema again for each of them would be quadratic in such a text.
  const int repeats = 2000;
  std::string schema = "{";
  for (int i = 0; i < repeats; ++i) {
    schema += i ? ",\"properties\":{\"p" : "\"properties\":{\"p";
    schema += std::to_string(i);
    schema += "\":{}}";
  }
  schema += ",\"required\":[\"p1999\"]}";
  SchemaBuildContext context;
  SchemaNode node;
  // Called directly at offset 0 with depth 0 so the context's members_read counter can be
  // inspected afterwards.
  compile_schema_node(schema, 0, node, context, 0);
  // Only the last properties object counts, so p0 through p1998 vanish and required marks p1999.
  EXPECT_EQ(dump_schema_node(node), "any{p1999:any(req)}");
  // One reading touches about two members per repeat, far below ten per repeat. Rereading the
  // schema for each properties member would read on the order of repeats squared, about two
  // million.
  EXPECT_LT(context.members_read, 10u * repeats);
}

TEST(SchemaCompiler, DepthLimit) {
  // 40 nested objects: the property at depth 33 is compiled as "any".
  std::string schema = "{\"type\":\"string\"}";
  // Each pass wraps the previous schema one level deeper, so after 40 passes the string sits 40
  // properties below the parameters.
  for (int i = 0; i < 40; ++i) schema = "{\"type\":\"object\",\"properties\":{\"p\":" + schema + "}}";
  std::vector<ToolSchema> tools;
  compile_tool_schemas(tools, tool_with(schema));
  ASSERT_EQ(tools.size(), 1u);
  const SchemaNode* node = &tools[0].parameters;
  int levels = 0;
  // Follows the first property downward until a node has none, counting the steps taken.
  while (!node->properties.empty()) {
    node = &node->properties[0];
    ++levels;
  }
  EXPECT_EQ(levels, 33);
  EXPECT_EQ(dump_schema_node(*node), "any");

  // The same through items and single-branch "anyOf".
  std::string items = "{\"type\":\"integer\"}";
  // Each wrap adds two levels, an anyOf node and the array branch inside it, with the previous
  // schema as items.
  for (int i = 0; i < 40; ++i) items = "{\"anyOf\":[{\"type\":\"array\",\"items\":" + items + "}]}";
  compile_tool_schemas(tools, tool_with("{\"properties\":{\"p\":" + items + "}}"));
  ASSERT_EQ(tools.size(), 1u);
  node = &tools[0].parameters.properties.at(0);
  int arrays = 0;
  while (node->type == SchemaType::array && !node->items.empty()) {
    node = &node->items[0];
    ++arrays;
  }
  // Depths 1..32 are read; a node at an odd depth holds an "anyOf" whose
  // branch (one deeper) brings the array type.
  EXPECT_EQ(arrays, 16);
  EXPECT_EQ(dump_schema_node(*node), "any");
}

// Builds a properties object of count empty schemas named p<first> onward. Each entry costs one
// node, which lets the budget tests hit the limit exactly.
std::string flat_properties(int count, int first = 0) {
  std::string out = "{\"properties\":{";
  for (int i = 0; i < count; ++i) {
    out += i ? ",\"p" : "\"p";
    out += std::to_string(first + i);
    out += "\":{}";
  }
  return out + "}}";
}

// The budget is 8192 nodes per compile_tool_schemas call, shared by all tools in the list. The
// object whose properties exhaust it is reduced to a bare object, and each later tool's parameters
// are reduced the same way.
TEST(SchemaCompiler, NodeBudget) {
  std::vector<ToolSchema> tools;
  // The root and 8191 properties are exactly 8192 nodes.
  compile_tool_schemas(tools, "[{\"name\":\"a\",\"parameters\":" + flat_properties(8191) + "},{\"name\":\"b\"}]");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].has_parameters, 1);
  EXPECT_EQ(tools[0].parameters.properties.size(), 8191u);
  EXPECT_EQ(tools[0].parameters.has_properties_object, 1);

  // One more node: the properties object at which the budget ran out is
  // dropped, and later tools get nothing.
  compile_tool_schemas(tools, "[{\"name\":\"a\",\"parameters\":" + flat_properties(8192) + "},{\"name\":\"b\","
                              "\"parameters\":{\"properties\":{\"x\":{}}}}]");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(dump_tool_schema(tools[0]), "a (no parameters): object");
  // b's single property still fails because a spent the budget, so there is no reset between
  // tools.
  EXPECT_EQ(dump_tool_schema(tools[1]), "b (no parameters): object");

  // Shared by all tools of the list: 4095 + 4095 properties and two roots fit.
  compile_tool_schemas(tools, "[{\"name\":\"a\",\"parameters\":" + flat_properties(4095) + "},{\"name\":\"b\","
                              "\"parameters\":" + flat_properties(4095) + "},{\"name\":\"c\",\"parameters\":" +
                              flat_properties(1) + "}]");
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].parameters.properties.size(), 4095u);
  EXPECT_EQ(tools[1].parameters.properties.size(), 4095u);
  // After 8192 nodes are used, c cannot fit even its root, so it gets the same reduced form.
  EXPECT_EQ(dump_tool_schema(tools[2]), "c (no parameters): object");

  // Running out inside a nested object drops that object; its parent keeps
  // the members read before, since the nested one was its last.
  compile_tool_schemas(tools, tool_with("{\"properties\":{\"q\":{},\"outer\":{\"type\":\"object\",\"properties\":" +
                                        flat_properties(8190).substr(14) + "}}"));
  ASSERT_EQ(tools.size(), 1u);
  // q survives because it was read before outer; outer loses its properties and keeps its type.
  EXPECT_EQ(dump_tool_schema(tools[0]), "t: object{q:any,outer:object}");
}

// The normalised tools of the tool-preparation fixtures, compiled.
TEST(SchemaCompiler, PreparedToolFixtures) {
  // Each fixture file under tests/fixtures/tools is compiled whole and its dump compared with the
  // expected text for that name.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"wrapped",
       "get_weather: object{city_name:string(req),unit:enum(vals=[\"celsius\",\"fahrenheit\"]),"
       "days:integer(min=1 max=7)} | set_alarm: object{time:string(req pat=1),label:string(len=_..40)}"},
      // Only the first definitions object ("$defs") is the tool's.
      {"defs",
       "ship_order: object{ship_to:object(req){streetName:any,zipCode:string},line_items:array(req items=[any]),"
       "meta_data:object}"},
      {"nested",
       "create_event: object{event_info:object{start_time:string(req),attendee_list:array(items=[object{"
       "full_name:string(req),email_address:string}])},reminder_setting:any(alt=[object{minutes_before:integer("
       "min=0)},object{minutes_before:string,at_time:string},null]),tag_set:array}"},
      {"flat_parameters",
       "search_web: object<search_text:string(req),max_results:integer,type__2:enum(req vals=[\"news\",\"images\"]),"
       "properties__2:string> | flat_nested: object<outer_value:object{inner_value:integer}>"},
      {"type_names",
       "type_zoo: object{a:array,b:array,c:integer,d:object,e:boolean,f:string,g:string,h:any,"
       "i:any(alt=[number,integer,null]),j:object,k:array,l:array,m:any,n:any,o:any}"},
  };
  for (const auto& [name, expected] : cases) {
    // TARVEX_SOURCE_DIR supplies the source root. Binary mode reads line endings as stored, so the
    // loop below strips both kinds.
    std::ifstream in(std::string(TARVEX_SOURCE_DIR) + "/tests/fixtures/tools/" + name + ".tools.json",
                     std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    std::string json = text.str();
    while (!json.empty() && (json.back() == '\n' || json.back() == '\r')) json.pop_back();
    EXPECT_EQ(compile_dump(json), expected) << name;
  }
}

// Compiles every prefix of one text, from empty to whole, into the same vector; each call must
// return normally. The last call sees the full text, so the final dump reflects it. Strings
// precede numbers in the enum, and flat-form b mines x and y beside its date pattern.
TEST(SchemaCompiler, EveryPrefixIsSafe) {
  const std::string text =
      "[{\"name\":\"a\",\"parameters\":{\"type\":\"object\",\"properties\":{\"u\":{\"type\":[\"string\",\"null\"],"
      "\"maxLength\":3,\"pattern\":\"^[a-z]+$\"},\"v\":{\"anyOf\":[{\"type\":"
      "\"integer\",\"minimum\":1},{\"$ref\":\"#/definitions/D\"}]},\"w\":{\"enum\":[1,2,\"a\\\"b\"]}},"
      "\"required\":[\"u\"],\"definitions\":{\"D\":{\"type\":\"array\",\"items\":{\"type\":\"string\"}}}}},"
      "{\"name\":\"b\",\"parameters\":{\"x\":{\"format\":\"date\",\"description\":\"one of 'x' 'y'\"}}}]";
  std::vector<ToolSchema> tools;
  // string_view bounds the input at n bytes, so the compiler is handed text that may end mid-token
  // or mid-escape.
  for (std::size_t n = 0; n <= text.size(); ++n) compile_tool_schemas(tools, std::string_view(text.data(), n));
  EXPECT_EQ(dump_tool_schemas(tools),
            "a: object{u:any(req alt=[string(len=_..3 pat=1),null]),v:any(alt=[integer(min=1),array(items=[string])]),"
            "w:enum(vals=[\"a\\\"b\",1,2])} | b: object<x:enum(vals=[\"x\",\"y\"] pat=1)>");
}

// The order of the flattened alternatives is that of the plain rule: an
// alternative that has alternatives is removed, its own are appended at the
// end, and the same position is looked at again.
void flatten_by_the_plain_rule(SchemaNode& node) {
  std::size_t i = 0;
  while (i < node.alternatives.size()) {
    // A leaf advances i. A node with alternatives is erased without advancing, so the element that
    // slid into position i is checked next.
    if (node.alternatives[i].alternatives.empty()) {
      ++i;
      continue;
    }
    // The inner list is moved out before erase, because erase destroys the element that owned it.
    std::vector<SchemaNode> inner = std::move(node.alternatives[i].alternatives);
    node.alternatives.erase(node.alternatives.begin() + static_cast<std::ptrdiff_t>(i));
    // Appended children are revisited when i reaches them, so deeper levels flatten too. For
    // example, [X[a,b], c] becomes [c, a, b].
    for (SchemaNode& alt : inner) node.alternatives.push_back(std::move(alt));
  }
}

// Builds a random tree up to depth levels with 0 to 3 children per node. Nodes are named n0, n1,
// ... in creation order, so names identify them after reordering.
SchemaNode random_alternatives(std::uint64_t& seed, int depth, int& label) {
  SchemaNode n;
  n.name = "n" + std::to_string(label++);
  // A 64-bit linear congruential step. The unsigned multiply wraps modulo 2^64, and the high bits
  // taken below choose the child count.
  seed = seed * 6364136223846793005ull + 1442695040888963407ull;
  // Depth 0 forces a leaf, which ends the recursion.
  const int children = depth == 0 ? 0 : static_cast<int>((seed >> 33) % 4);
  for (int i = 0; i < children; ++i) n.alternatives.push_back(random_alternatives(seed, depth - 1, label));
  return n;
}

// Runs 200 random trees from a fixed seed. flatten_alternatives must give the same leaf order as
// the plain rule and leave no nested alternatives.
TEST(SchemaCompiler, FlattenKeepsThePlainOrder) {
  std::uint64_t seed = 12345;
  for (int round = 0; round < 200; ++round) {
    // Labels restart each round, so names compare within one tree only.
    int label = 0;
    SchemaNode tree = random_alternatives(seed, 4, label);
    // The copy is flattened by the plain rule while the original goes through
    // flatten_alternatives.
    SchemaNode expected = tree;
    flatten_by_the_plain_rule(expected);
    flatten_alternatives(tree);
    ASSERT_EQ(tree.alternatives.size(), expected.alternatives.size());
    for (std::size_t i = 0; i < tree.alternatives.size(); ++i) {
      EXPECT_EQ(tree.alternatives[i].name, expected.alternatives[i].name) << round << " at " << i;
      EXPECT_TRUE(tree.alternatives[i].alternatives.empty());
    }
  }
}

TEST(SchemaCompiler, FlattensTwoThousandSevenHundredBranches) {
  // 900 branches of three alternatives each: compiled in one piece, in order.
  std::string json = "[{\"name\":\"wide\",\"parameters\":{\"properties\":{\"v\":{\"anyOf\":[";
  for (int i = 0; i < 900; ++i) {
    if (i) json += ",";
    // Each branch's bounds encode its index i, so the checks below confirm both count and order.
    json += "{\"anyOf\":[{\"type\":\"string\",\"maxLength\":" + std::to_string(i + 1) +
            "},{\"type\":\"integer\",\"minimum\":" + std::to_string(i) + "},{\"type\":\"boolean\"}]}";
  }
  json += "]}}}}]";
  std::vector<ToolSchema> tools;
  compile_tool_schemas(tools, json);
  ASSERT_EQ(tools.size(), 1u);
  const std::vector<SchemaNode>& alts = tools[0].parameters.properties.at(0).alternatives;
  // 900 branches of three give 2700 leaves, in branch order and then member order. For example,
  // alts[3] has maxLength 2 and alts[4] minimum 1, both from branch i equal to 1.
  ASSERT_EQ(alts.size(), 2700u);
  for (int i = 0; i < 900; ++i) {
    EXPECT_EQ(alts[3 * i].max_length, i + 1);
    EXPECT_EQ(alts[3 * i + 1].minimum, i);
    EXPECT_EQ(alts[3 * i + 2].type, SchemaType::boolean);
  }
}

}  // namespace
}  // namespace tarvex
