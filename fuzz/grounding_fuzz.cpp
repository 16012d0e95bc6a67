// Any bytes as a tools JSON through the grounding view of the tools, and as a
// user text through the word splitters. The splitters run over the fuzzer's
// own buffer, so a look-ahead past its end is caught.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "grounding/text_utils.h"
#include "grounding/tool_spec.h"
#include "schema/json.h"
#include "schema/schema.h"

namespace {

// Parses the same bytes both as tool specs and as compiled schemas, then looks every parsed
// parameter up again through find_param_spec with the schemas present. The lookup must still find
// it, and on either side, enum values may appear only with has_enum set.
void check_tool_specs(std::string_view text) {
  const std::vector<tarvex::ToolSpec> specs = tarvex::parse_tool_specs(text);
  std::vector<tarvex::ToolSchema> schemas;
  tarvex::compile_tool_schemas(schemas, text);
  for (const tarvex::ToolSpec& tool : specs) {
    (void)tarvex::tool_context_text(specs, tool.name);
    for (const tarvex::ToolSpecParam& p : tool.params) {
      if (p.spec.found != 1) std::abort();
      if (p.spec.has_enum == 0 && !p.spec.enum_values.empty()) std::abort();
      const tarvex::ParamSpec looked = tarvex::find_param_spec(specs, &schemas, tool.name, p.name);
      if (looked.found != 1) std::abort();
      if (!looked.enum_values.empty() && looked.has_enum != 1) std::abort();
    }
  }
}

void check_words(std::string_view text) {
  std::uint64_t last_end = 0;
  for (const tarvex::WordToken& t : tarvex::tokenize_words_with_offsets(text)) {
    // Tokens must be non-empty, end inside the text, and not start before the previous token's
    // end, so offsets run in order without overlap.
    if (t.begin < last_end || t.end <= t.begin || t.end > text.size()) std::abort();
    // Each token's stored text must be exactly the slice that its offsets name.
    if (text.substr(t.begin, t.end - t.begin) != t.text) std::abort();
    last_end = t.end;
  }
  std::size_t bytes = 0;
  for (const std::string& w : tarvex::word_tokens(text)) {
    if (w.empty()) std::abort();
    bytes += w.size();
  }
  // Word tokens together can hold no more bytes than the input.
  if (bytes > text.size()) std::abort();
  for (const std::string& w : tarvex::split_on_whitespace(text)) {
    if (w.empty()) std::abort();
  }
  (void)tarvex::any_key_word(text, tarvex::is_location_key_word);
  // Trimming may only shrink the text.
  if (tarvex::trim_chars(text, " \t\n").size() > text.size()) std::abort();
  // Lowering must keep the byte length unchanged.
  if (tarvex::to_lower_copy(text).size() != text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_tool_specs(text);
  check_words(text);
  return 0;
}
