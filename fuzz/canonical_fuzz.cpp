// Any bytes through the strict canonicaliser: it must stay inside the text,
// and an accepted value's form must be its own canonical form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "schema/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  std::string once;
  if (!tarvex::canonicalize_json(text, pos, once)) return 0;
  if (pos > text.size()) std::abort();
  size_t again_pos = 0;
  std::string twice;
  if (!tarvex::canonicalize_json(once, again_pos, twice)) std::abort();
  if (again_pos != once.size() || twice != once) std::abort();
  return 0;
}
