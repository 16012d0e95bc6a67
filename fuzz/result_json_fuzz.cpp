// Bytes as a generated call list through the result writer's readers: the
// validation walk, the restoring of declared names and the escaper. The first
// byte picks the options, the bytes up to the first 0x00 after it form the
// history, the rest the calls text. The notes must always be one JSON object,
// escaped text must decode back to itself, a restored list must read as an
// array again, and the result must be UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "schema/json.h"
#include "schema/schema.h"
#include "schema/tool_prep.h"
#include "session/result_json.h"
#include "session/session_state.h"

namespace {

const char* const kTools =
    "[{\"name\":\"Set-Light\",\"parameters\":{\"type\":\"object\",\"properties\":{"
    "\"roomName\":{\"type\":\"string\"},\"Mode\":{\"enum\":[\"warm\",\"cold\"]},"
    "\"Opts\":{\"type\":\"object\",\"properties\":{\"dimLevel\":{\"type\":\"integer\"}}}}}},"
    "{\"name\":\"sendSMS\",\"parameters\":{\"properties\":{\"toNumber\":{\"type\":\"string\",\"grounded\":true}}}}]";

// Fuzzing stand-ins for the grounding checks: plain substring tests.
bool standin_number_in_text(std::string_view text, std::string_view number) {
  return text.find(number) != std::string_view::npos;
}
bool standin_mentions_date_or_time(std::string_view text) { return text.find("time") != std::string_view::npos; }

struct Fixture {
  tarvex::ToolSet set;
  tarvex::SessionState session;
  Fixture() {
    const std::string tools(kTools);
    set = tarvex::build_tool_set(tools);
    tarvex::compile_tool_schemas(session.tool_schemas, std::string_view(set.tools_json));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static Fixture f;
  const uint8_t options = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = rest.find('\0');
  const std::string_view history = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
  // An exact-size copy, so that a read past the end is seen.
  const std::string_view calls_view = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  std::vector<char> calls_bytes(calls_view.begin(), calls_view.end());
  const std::string_view calls(calls_bytes.data(), calls_bytes.size());

  tarvex::SessionState& s = f.session;
  s.history_text.assign(history);
  s.last_user_text.assign(history);
  s.grounding_enabled = (options & 1) ? 0 : 1;
  tarvex::ValidationChecks checks;
  if (options & 2) checks = {&standin_number_in_text, &standin_mentions_date_or_time};

  const std::string notes = tarvex::build_validation_notes(calls, s, checks);
  if (notes.empty() || notes[0] != ',') std::abort();
  if (tarvex::parse_json_document("{" + notes.substr(1) + "}").kind != tarvex::JsonKind::object) std::abort();

  const std::string escaped = "\"" + tarvex::escape_json_string(calls) + "\"";
  if (tarvex::decode_json_string(escaped, 0) != calls) std::abort();

  const std::string text(calls);
  const std::string restored = tarvex::restore_declared_names(text, f.set.name_maps);
  if (tarvex::parse_json_document(text).kind == tarvex::JsonKind::array &&
      tarvex::parse_json_document(restored).kind != tarvex::JsonKind::array)
    std::abort();

  tarvex::TurnResult r;
  r.has_calls = true;
  r.success = (options & 4) != 0;
  r.present = r.success;
  r.suppressed = (options & 8) != 0;
  r.calls_text = text;
  r.reasoning_text.assign(history);
  r.validation_text = notes;
  const std::string json = tarvex::turn_result_json(r, f.set.name_maps);
  // Whatever the texts held, the result is UTF-8.
  if (tarvex::well_formed_utf8(json) != json) std::abort();
  // Whenever the list reads as an array, the whole object is valid JSON.
  if (tarvex::parse_json_document(text).kind == tarvex::JsonKind::array &&
      tarvex::parse_json_document(json).kind != tarvex::JsonKind::object)
    std::abort();
  return 0;
}
