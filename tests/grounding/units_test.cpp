/*
 * Tests grounding unit helpers: MIME-type normalization and conversion, temperature conversion
 * chosen by key, description and the unit in the user's text, filling a number from a "by N"
 * phrase, and giving float-typed arguments a decimal point. The last two run through the grounding
 * harness, which applies a per-call pass to JSON calls and compares the rewritten calls with the
 * expected JSON.
 */
#include "grounding/units.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "tests/support/grounding_harness.h"

namespace tarvex {
namespace {

// Makes a number-kinded member that carries only a key, for the key-based checks.
JsonMember key(const char* k) {
  JsonMember m;
  m.key = k;
  m.value.kind = JsonKind::number;
  return m;
}

TEST(Units, MimeTypes) {
  // These checks pin the table's size and its first and last entries, so reordering or resizing
  // the table breaks them.
  EXPECT_EQ(mime_extensions.size(), 46u);
  EXPECT_EQ(mime_extensions.front().extension, "csv");
  EXPECT_EQ(mime_extensions.back().mime_type, "text/vcard");
  // Normalizing trims spaces, drops a leading dot and matches extensions regardless of case. A
  // value that already has a slash passes through, and an unknown word comes back as given, spaces
  // included.
  EXPECT_EQ(normalize_mime_type(" .PDF "), "application/pdf");
  EXPECT_EQ(normalize_mime_type("image/png"), "image/png");
  EXPECT_EQ(normalize_mime_type(" video"), " video");
  EXPECT_EQ(normalize_mime_type(""), "");
  // Conversion descends into nested arrays and rewrites known extension strings; numbers and
  // unknown strings stay as they are.
  JsonValue v = parse_json_document(R"(["jpg",["DOCX"],3,"x"])");
  convert_values_to_mime_types(v);
  std::string out;
  write_json(out, v);
  EXPECT_EQ(out,
            R"(["image/jpeg",["application/vnd.openxmlformats-officedocument.wordprocessingml.document"],3,"x"])");
  // A key naming a MIME type is enough on its own; otherwise the description must mention one, so
  // "file format" does not qualify.
  EXPECT_TRUE(is_mime_type_param(key("MimeType"), ""));
  EXPECT_TRUE(is_mime_type_param(key("format"), "The MIME type"));
  EXPECT_FALSE(is_mime_type_param(key("format"), "file format"));
}

TEST(Units, Temperatures) {
  struct Row {
    const char* key;
    const char* description;
    const char* number;
    const char* user;
    const char* expected;
  };
  // Worked row: temp_c with 72 written in Fahrenheit gives (72 - 32) * 5 / 9 = 22.2, printed as
  // "22". The number must appear whole in the text: "25 f" leaves 5 unchanged, while "2.5 f then 5
  // f" gives (5 - 32) * 5 / 9 = -15. -40 is the same on both scales, and 1e400 clamps to the int64
  // maximum.
  const Row rows[] = {
      {"temp_c", "", "72", "set it to 72\xC2\xB0" "F", "22"},
      {"temp_c", "", "72.5", "72.5 fahrenheit", "22.5"},
      {"temp_c", "", "72", "set it to 72", "72"},
      {"temperature", "in Fahrenheit", "22", "22 degrees c", "72"},
      {"temp", "Fahrenheit", "37.5", "37.5 celsius", "99.5"},
      {"temp_fahrenheit", "", "37.0", "37 celsius", "99"},
      {"temp_c", "", "5", "25 f", "5"},
      {"temp_c", "", "5", "2.5 f then 5 f", "-15"},
      {"temp_c", "", "72", "72 feet", "72"},
      {"temp_f", "degrees celsius", "20", "20 c", "20"},
      {"temp_c", "", "seventy", "seventy f", "seventy"},
      {"temp_c", "", "1e400", "1e400 f", "9223372036854775807"},
      {"temp_c", "", "-40", "-40 degree fahrenheit", "-40"},
      {"temp_c", "", "1.5e30", "1.5e30 f", "1.5e30"},  // the zero rule cuts the exponent: no match
      {"temp_c", "", "100.25", "100.25 f", "37.9"},
  };
  for (const Row& r : rows) {
    // Each row gets a fresh context holding only the user text.
    GroundingContext c;
    c.user_text = r.user;
    EXPECT_EQ(convert_temperature_arg(key(r.key), r.description, r.number, c), r.expected) << r.number << " / "
                                                                                            << r.user;
  }
}

TEST(Units, ExtremeOneDecimalValuesPrintLikeTheCLocale) {
  GroundingContext c;
  c.user_text = "1.5e300.0 c";  // never confirmed: the text is only for the unit
  // Changing the numeric locale is process-wide, so the current one is saved and then restored.
  // The German-locale check runs only where that locale can be set.
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  const std::string before = saved ? saved : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    c.user_text = "98.6 f";
    EXPECT_EQ(convert_temperature_arg(key("t_c"), "", "98.6", c), "37.0");
    std::setlocale(LC_NUMERIC, before.c_str());
  }
  c.user_text = "-1e300 f";
  // A result far below the int64 range clamps to the int64 minimum.
  EXPECT_EQ(convert_temperature_arg(key("t_c"), "", "-1e300", c), "-9223372036854775808");
  c.user_text = "123456789012345678901234567890.5 f";
  const std::string big = convert_temperature_arg(key("t_c"), "", "123456789012345678901234567890.5", c);
  // A huge one-decimal result is printed with all its integer digits and a ".0" ending, not in
  // exponent form.
  EXPECT_EQ(big.substr(big.size() - 2), ".0");
  EXPECT_GT(big.size(), 28u);
}

// Only set_volume has a single numeric slot, the integer level. two_numbers offers two numeric
// params, and enum_level restricts its integer with an enum; those are the cases where no fill is
// expected.
const char* kVolumeTools =
    R"([{"name":"set_volume","parameters":{"type":"object","properties":{"level":{"type":"integer"},)"
    R"("room":{"type":"string"}}}},)"
    R"({"name":"two_numbers","parameters":{"type":"object","properties":{"a":{"type":"number"},"b":{"type":"integer"}}}},)"
    R"({"name":"enum_level","parameters":{"type":"object","properties":{"level":{"type":"integer","enum":[1,2]}}}}])";

TEST(Units, NumberFromByPhrase) {
  const test::GroundingTextPass pass = test::call_pass([](GroundingCall& call, const test::GroundingPassEnv& env) {
    fill_number_from_by_phrase(*call.arguments, env.context, env.tool_specs, env.tool_schemas, call.name->text);
  });
  // "10%" fills 10, and "BY 05." fills 5 regardless of case, leading zero and trailing dot. A word
  // number, a level already present, two numeric params or an enum-restricted param all leave the
  // call unchanged.
  test::expect_grounding_cases(
      {
          {.label = "percent trimmed",
           .user_text = "turn the volume up by 10%",
           .tools_json = kVolumeTools,
           .calls = R"([{"name":"set_volume","arguments":{"room":"den"}}])",
           .expected = R"([{"name":"set_volume","arguments":{"room":"den","level":10}}])"},
          {.label = "leading zeros dropped",
           .user_text = "raise it BY 05.",
           .tools_json = kVolumeTools,
           .calls = R"([{"name":"set_volume","arguments":{}}])",
           .expected = R"([{"name":"set_volume","arguments":{"level":5}}])"},
          {.label = "a word number adds nothing",
           .user_text = "increase it by five",
           .tools_json = kVolumeTools,
           .calls = R"([{"name":"set_volume","arguments":{}}])",
           .expected = R"([{"name":"set_volume","arguments":{}}])"},
          {.label = "present argument, two numbers, an enum",
           .user_text = "by 5",
           .tools_json = kVolumeTools,
           .calls = R"([{"name":"set_volume","arguments":{"level":3}},{"name":"two_numbers","arguments":{}},)"
                    R"({"name":"enum_level","arguments":{}}])",
           .expected = R"([{"name":"set_volume","arguments":{"level":3}},{"name":"two_numbers","arguments":{}},)"
                       R"({"name":"enum_level","arguments":{}}])"},
      },
      pass);
}

TEST(Units, FloatArgs) {
  const char* tools =
      R"([{"name":"t","parameters":{"type":"object","properties":{"x":{"type":"number"},"n":{"type":"integer"},)"
      R"("d":{"type":"double"},"xs":{"type":"array","items":{"type":"float"}},"ns":{"type":"array","items":{"type":"integer"}}}}}])";
  const test::GroundingTextPass pass = test::call_pass([](GroundingCall& call, const test::GroundingPassEnv& env) {
    format_float_args(*call.arguments, env.tool_specs, call.name->text);
  });
  // Integral values of number, double and float-item params gain ".0", so 3 becomes 3.0 and the 1
  // in xs becomes 1.0. 1e3 keeps its text, and integer params, strings and undeclared keys stay as
  // given.
  test::expect_grounding_cases(
      {{.label = "floats get a point",
        .user_text = "x",
        .tools_json = tools,
        .calls = R"([{"name":"t","arguments":{"x":3,"n":3,"d":1e3,"xs":[1,2.5,"a"],"ns":[1],"other":4}}])",
        .expected = R"([{"name":"t","arguments":{"x":3.0,"n":3,"d":1e3,"xs":[1.0,2.5,"a"],"ns":[1],"other":4}}])"}},
      pass);
}

}  // namespace
}  // namespace tarvex
