// Any bytes through the JsonValue reader: the read must stay inside the text,
// and whatever it accepts must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "schema/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  tarvex::JsonParser p{text};
  const tarvex::JsonValue v = tarvex::parse_json_value(p);
  if (p.pos > text.size() || p.depth != 0) std::abort();

  const tarvex::JsonValue doc = tarvex::parse_json_document(text);
  if (doc.kind != tarvex::JsonKind::invalid) {
    std::string once;
    tarvex::write_json(once, doc);
    const tarvex::JsonValue back = tarvex::parse_json_document(once);
    if (!(back == doc)) std::abort();
    std::string twice;
    tarvex::write_json(twice, back);
    if (twice != once) std::abort();
  }

  std::string quoted;
  tarvex::write_json_string(quoted, text);
  if (tarvex::decode_json_string(quoted, 0) != text) std::abort();
  for (size_t i = 0; i < size && i < 64; ++i) (void)tarvex::json_hex4_value(text, i);
  (void)v;
  return 0;
}
