// Bytes through a call grammar over a fixed tool set. The first byte picks
// the options; the rest is fed byte by byte until one is refused. A closed
// list must read as a JSON array, and a copy taken midway must go on exactly
// like the original.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "schema/call_grammar.h"
#include "schema/json.h"
#include "schema/schema.h"

namespace {

// A tool set with length, format, enum, range, uniqueness, nesting, anyOf, pattern and grounded
// constraints, plus two tools with no properties, is compiled once into the schemas every input
// runs against. The options byte's bits 0 and 1 go to reset_call_grammar, bit 1 as the grounding
// text, and bit 2 limits the callable tools to two names.
const char* const kTools =
    "[{\"name\":\"get_weather\",\"parameters\":{\"type\":\"object\",\"properties\":{"
    "\"city\":{\"type\":\"string\",\"maxLength\":12},\"unit\":{\"enum\":[\"c\",\"f\",1.5,null]},"
    "\"days\":{\"type\":\"integer\",\"minimum\":-3,\"maximum\":10},\"date\":{\"type\":\"string\","
    "\"format\":\"date\"}},\"required\":[\"city\"]}},"
    "{\"name\":\"lists\",\"parameters\":{\"type\":\"object\",\"properties\":{"
    "\"tags\":{\"type\":\"array\",\"items\":{\"type\":[\"integer\",\"string\"]},\"uniqueItems\":true,"
    "\"maxItems\":4},\"grid\":{\"type\":\"array\",\"items\":{\"type\":\"array\",\"items\":"
    "{\"type\":\"number\",\"multipleOf\":0.5,\"exclusiveMaximum\":8}},\"minItems\":1},"
    "\"pick\":{\"anyOf\":[{\"type\":\"object\",\"properties\":{\"x\":{\"type\":\"boolean\"}},"
    "\"required\":[\"x\"]},{\"type\":\"string\",\"pattern\":\"^[a-z]+$\"},{\"type\":\"null\"}]},"
    "\"contact_id\":{\"type\":\"string\"},\"count\":{\"type\":\"integer\",\"grounded\":true}}}},"
    "{\"name\":\"ping\",\"parameters\":{}},{\"name\":\"ping_all\",\"parameters\":{\"properties\":{}}}]";

// Built on the first call and shared by every later input; the grammar is given its address.
const std::vector<tarvex::ToolSchema>& tools() {
  static const std::vector<tarvex::ToolSchema> t = [] {
    std::vector<tarvex::ToolSchema> v;
    tarvex::compile_tool_schemas(v, kTools);
    return v;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::string grounding = "call mom at 5 or 12 about contact x7";
  const uint8_t options = data[0];
  std::vector<std::string> allowed;
  if (options & 4) allowed = {"lists", "ping"};
  tarvex::CallGrammar g;
  tarvex::reset_call_grammar(g, &tools(), (options & 1) != 0, allowed, (options & 2) ? &grounding : nullptr);
  tarvex::CallGrammar copy;
  bool copied = false;
  // Lies in 1..size-1 and is derived from data[1], the first fed byte. For example, size 10 and
  // data[1] 23 give 23 % 9 = 5, so copy_at 6 and the copy is taken just before byte 6 is fed.
  const size_t copy_at = 1 + (size > 1 ? data[1 % size] % (size - 1) : 0);
  std::string text;
  for (size_t i = 1; i < size; ++i) {
    if (i == copy_at) {
      copy = g;
      copied = true;
    }
    const bool ok = tarvex::accept_call_char(g, data[i]);
    // From the copy point on, both grammars get the same byte and must agree on it.
    if (copied && tarvex::accept_call_char(copy, data[i]) != ok) std::abort();
    if (!ok) break;
    if (g.state < 0 || g.state > 9 || (copied && copy.state != g.state)) std::abort();
    text.push_back(static_cast<char>(data[i]));
  }
  // text holds only accepted bytes, so at state 9 it is the whole list, and the finished calls
  // must match its items one for one.
  if (g.state == 9) {
    const tarvex::JsonValue list = tarvex::parse_json_document(text);
    if (list.kind != tarvex::JsonKind::array) std::abort();
    if (tarvex::finished_call_keys(g).size() != list.items.size()) std::abort();
  }
  return 0;
}
