// Any bytes through the loose call-list check: it must stay inside the text
// and agree with the plain recursive reference.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "schema/call_list_check.h"
#include "tests/support/json_check_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Scans the fuzzer's own buffer, so a read past its end is caught.
  const char* begin = reinterpret_cast<const char*>(data);
  tarvex::JsonCheckCursor c{begin, begin + size};
  const bool ok = tarvex::check_json_value(c);
  if (ok && (c.pos < begin || c.pos > c.end)) std::abort();
  // The reference recurses once per level; its depth stays far below the
  // fixed stack's limit for inputs of this size.
  if (size <= 2048) {
    const std::string text(begin, size);
    const long long expected = tarvex::test::loose_check_reference(text);
    const long long got = ok ? static_cast<long long>(c.pos - begin) : -1;
    if (got != expected) std::abort();
  }
  return 0;
}
