/*
 * Tests the GroundingContext helpers, compact text, the active check and the shape of a call, and
 * the harness that prepares tools like a session, runs a pass over each row and reports results
 * and flags.
 */
#include "grounding/grounding_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grounding/tool_spec.h"
#include "schema/json.h"
#include "tests/support/grounding_harness.h"

namespace tarvex {
namespace {

TEST(GroundingContext, CompactText) {
  GroundingContext c;
  c.context_line = "date: 2025-01-02; User_Name";
  c.user_text = "Turn ON the\tLiving-Room caf\xC3\x89!";
  // Spaces, hyphens and underscores go and ASCII letters are lowercased, but the colon, semicolon,
  // tab, "!" and the high bytes stay; the context line and user text are joined by a newline.
  EXPECT_EQ(grounding_compact_text(c), "date:20250102;username\nturnonthe\tlivingroomcaf\xC3\x89!");
  c.history = "Earlier TURN";
  // Once history is set it takes the first part in place of the context line.
  EXPECT_EQ(grounding_compact_text(c), "earlierturn\nturnonthe\tlivingroomcaf\xC3\x89!");
}

TEST(GroundingContext, Active) {
  GroundingContext c;
  c.user_text = " \t\n ";
  // Space, tab and newline alone leave the text blank.
  EXPECT_FALSE(grounding_active(c));
  c.user_text = " \r ";  // a carriage return is not trimmed
  EXPECT_TRUE(grounding_active(c));
  c.user_text = "hi";
  EXPECT_TRUE(grounding_active(c));
  // The switch turns grounding off even with non-blank text.
  c.grounding_enabled = 0;
  EXPECT_FALSE(grounding_active(c));
}

TEST(GroundingContext, CallShape) {
  JsonValue list = parse_json_document(
      R"([{"name":"a","arguments":{"x":1}},{"name":"b","arguments":"{}"},{"arguments":{},"name":2},)"
      R"({"name":"c","name":3,"arguments":{},"arguments":[]},[1]])");
  ASSERT_EQ(list.kind, JsonKind::array);
  std::vector<bool> shapes;
  for (JsonValue& e : list.items) {
    GroundingCall call;
    shapes.push_back(as_grounding_call(e, call));
    if (shapes.back()) {
      EXPECT_EQ(call.name->kind, JsonKind::string);
      EXPECT_EQ(call.arguments->kind, JsonKind::object);
    }
  }
  // Only a string name with object arguments counts: string arguments, a numeric name and a bare
  // array are all rejected.
  EXPECT_EQ(shapes, (std::vector<bool>{true, false, false, true, false}));
}

// The harness itself: tools are prepared as a session does, the pass sees
// the normalised names, and results and flags come back per row.
TEST(GroundingHarness, RunsPassesOverRows) {
  // Tool and argument names are camel case so the normalised snake case forms can be checked
  // reaching the pass.
  const std::string tools =
      R"([{"name":"setLight","description":"Lights","parameters":{"type":"object","properties":)"
      R"({"roomName":{"type":"string","enum":["kitchen","hall"]}},"required":["roomName"]}}])";
  const test::GroundingTextPass mark = test::call_pass([](GroundingCall& call, const test::GroundingPassEnv& env) {
    for (JsonMember& m : call.arguments->members) {
      const ParamSpec spec = find_param_spec(env.tool_specs, env.tool_schemas, call.name->text, m);
      // Required string arguments get the last enum option, so room_name becomes hall while extra,
      // undeclared, stays.
      if (spec.required && m.value.kind == JsonKind::string) m.value.text = spec.enum_values.back();
    }
    // Blank user text makes env.active false, which this pass reports through the weak flag.
    if (!env.active) *env.weak = 1;
    // The compact text drops hyphens and includes history, so S-T-R-O-N-G in history is found as
    // "strong".
    if (env.compact_text.find("strong") != std::string::npos) *env.strong = 1;
  });
  // The first row also shows the non-call 5 passing through and the list written back without
  // blanks; an unreadable list comes back as it was given.
  test::expect_grounding_cases(
      {
          {.label = "normalised names reach the pass",
           .user_text = "light the hall",
           .tools_json = tools,
           .calls = R"([ {"name":"set_light", "arguments":{"room_name":"kitchen","extra":"x"}}, 5 ])",
           .expected = R"([{"name":"set_light","arguments":{"room_name":"hall","extra":"x"}},5])"},
          {.label = "blank user text",
           .user_text = " \n",
           .tools_json = tools,
           .calls = R"([{"name":"set_light","arguments":{}}])",
           .expected = R"([{"name":"set_light","arguments":{}}])",
           .weak = true},
          {.label = "history counts",
           .user_text = "go",
           .tools_json = tools,
           .calls = R"([{"name":"set_light","arguments":{}}])",
           .expected = R"([{"name":"set_light","arguments":{}}])",
           .strong = true,
           .history = "S-T-R-O-N-G"},
          {.label = "unreadable list comes back unchanged",
           .user_text = "x",
           .tools_json = tools,
           .calls = "[1] x",
           .expected = "[1] x"},
      },
      mark);
}

}  // namespace
}  // namespace tarvex
