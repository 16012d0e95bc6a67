/*
 * Tests person-name grounding: the key and text helpers, then normalize_person_name_args, which
 * edits a parsed argument object against the user's words held in a GroundingContext. run_names
 * turns each table row into parse, normalize and serialize, so rows compare plain JSON strings.
 * FillNameArgFromText runs fill_name_arg_from_text on every call of a tool-call list through the
 * shared harness, with the tool specs and schemas built from a JSON tool list.
 */
#include "grounding/names.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/grounding_harness.h"

namespace tarvex {
namespace {

// Only user_text is set on the context, and the result is rewritten by write_json, so an expected
// string must match the writer's compact spacing and the object's key order.
std::string run_names(const char* args, const char* user) {
  JsonValue a = parse_json_document(args);
  GroundingContext c;
  c.user_text = user;
  normalize_person_name_args(a, c);
  std::string out;
  write_json(out, a);
  return out;
}

// Per these asserts, "fname" is not a first-name key while "given_name" is. Titles are dropped
// only from the front, with or without a period, and doubled spaces collapse: "Dr. Prof Jane  Doe"
// gives "Jane Doe", while "Jane Dr" is left alone.
TEST(Names, Helpers) {
  EXPECT_TRUE(is_first_name_key("given_name"));
  EXPECT_FALSE(is_first_name_key("fname"));
  EXPECT_TRUE(is_last_name_key("surname"));
  EXPECT_EQ(strip_honorifics("Dr. Prof Jane  Doe"), "Jane Doe");
  EXPECT_EQ(strip_honorifics("Mr. Mrs."), "");
  EXPECT_EQ(strip_honorifics("Jane Dr"), "Jane Dr");
  EXPECT_EQ(strip_possessive("Carter's"), "Carter");
  // A bare possessive with nothing before it is returned unchanged rather than emptied, for both
  // apostrophe forms.
  EXPECT_EQ(strip_possessive("'s"), "'s");
  // The escaped bytes form a multibyte apostrophe, which strip_possessive removes just like the
  // ASCII one.
  EXPECT_EQ(strip_possessive("Al\xE2\x80\x99s"), "Al");
  EXPECT_EQ(strip_possessive("\xE2\x80\x99s"), "\xE2\x80\x99s");
}

// Rows show key case is ignored ("Last_Name"), a duplicated first name is cut from the last name,
// and an empty first name is filled only from a capitalised pair in the text. A last name that is
// really the first name shifts over ("John Carter's" gives John and Carter), but not across a
// comma or before a non-name word. A new key is never added, and a non-string value leaves the
// whole object unchanged.
TEST(Names, NormalizePersonNameArgs) {
  struct Row {
    const char* args;
    const char* user;
    const char* expected;
  };
  const Row rows[] = {
      {R"({"first_name":"Dr. Jane","last_name":"Doe"})", "", R"({"first_name":"Jane","last_name":"Doe"})"},
      {R"({"first_name":"John Smith"})", "", R"({"first_name":"John"})"},
      {R"({"first_name":"John Smith","last_name":"Smith"})", "", R"({"first_name":"John","last_name":"Smith"})"},
      {R"({"First_Name":"Mary","Last_Name":"Mary Ann Lee"})", "", R"({"First_Name":"Mary","Last_Name":"Ann Lee"})"},
      {R"({"first_name":"","last_name":"Smith"})", "Please call John Smith tomorrow",
       R"({"first_name":"John","last_name":"Smith"})"},
      {R"({"first_name":"","last_name":"Smith"})", "call smith", R"({"first_name":"","last_name":"Smith"})"},
      {R"({"first_name":"","last_name":"Smith"})", "Call Smith", R"({"first_name":"","last_name":"Smith"})"},
      {R"({"first_name":"","last_name":"John"})", "remind John Carter's team",
       R"({"first_name":"John","last_name":"Carter"})"},
      {R"({"first_name":"","last_name":"John"})", "John Please call me", R"({"first_name":"","last_name":"John"})"},
      {R"({"last_name":"John"})", "remind John Carter's team", R"({"last_name":"Carter"})"},
      {R"({"first_name":"Ann"})", "email Ann Lee, please", R"({"first_name":"Ann"})"},
      {R"({"first_name":"Ann","last_name":""})", "email Ann Lee, please", R"({"first_name":"Ann","last_name":"Lee"})"},
      {R"({"first_name":"Ann","last_name":""})", "email Ann, Lee", R"({"first_name":"Ann","last_name":""})"},
      {R"({"first_name":3,"last_name":"x y"})", "", R"({"first_name":3,"last_name":"x y"})"},
      {R"({"fname":"Dr. Jo"})", "", R"({"fname":"Dr. Jo"})"},
  };
  // The streamed args and user text name the failing row in the gtest message.
  for (const Row& r : rows) EXPECT_EQ(run_names(r.args, r.user), r.expected) << r.args << " / " << r.user;
}

// The tool marks contact_name, contact_id and x as required strings, yet only contact_name is
// rewritten in the first case: the unsaid "Bob" and "y" stay.
TEST(Names, FillNameArgFromText) {
  const std::string tools =
      R"([{"name":"call_contact","parameters":{"type":"object","properties":{"contact_name":{"type":"string"},)"
      R"("contact_id":{"type":"string"},"x":{"type":"string"}},"required":["contact_name","contact_id","x"]}}])";
  // call_pass runs the lambda once per call; the call's arguments and name pointers are
  // dereferenced without a check, so the harness must set both.
  const test::GroundingTextPass pass = test::call_pass([](GroundingCall& call, const test::GroundingPassEnv& env) {
    fill_name_arg_from_text(*call.arguments, env.context, env.compact_text, env.tool_specs, env.tool_schemas,
                            call.name->text);
  });
  // The second case shows matching ignores case ("Mom" against "call mom") and a one-byte value
  // like "Z" is kept even though the text never says it.
  test::expect_grounding_cases(
      {
          {.label = "an unsaid name becomes the entity phrase",
           .user_text = "please call Aunt Mae",
           .tools_json = tools,
           .calls = R"([{"name":"call_contact","arguments":{"contact_name":"Mom","contact_id":"Bob","x":"y"}}])",
           .expected = R"([{"name":"call_contact","arguments":{"contact_name":"Aunt Mae","contact_id":"Bob","x":"y"}}])"},
          {.label = "a said name stays; one byte is never replaced",
           .user_text = "call mom and Aunt Mae",
           .tools_json = tools,
           .calls = R"([{"name":"call_contact","arguments":{"contact_name":"Mom"}},)"
                    R"({"name":"call_contact","arguments":{"contact_name":"Z"}}])",
           .expected = R"([{"name":"call_contact","arguments":{"contact_name":"Mom"}},)"
                       R"({"name":"call_contact","arguments":{"contact_name":"Z"}}])"},
      },
      pass);
}

}  // namespace
}  // namespace tarvex
