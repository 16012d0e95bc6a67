// Loose, allocation-free check that a generated call-list text is one
// well-formed JSON value: structure is strict, numbers and escapes are not.
#pragma once

#include <cstddef>

namespace tarvex {

// Borrows the bytes [pos, end), which must outlive the check.
struct JsonCheckCursor {
  const char* pos;
  const char* end;
};

// Nesting deeper than this fails; the check holds its open containers in a
// fixed bit stack instead of recursing.
inline constexpr size_t kJsonCheckMaxDepth = 4096;

// True, with `pos` just past the value, when one well-formed value starts at
// `pos` after blanks. On false `pos` carries no meaning.
bool check_json_value(JsonCheckCursor& c);

// The same for an object whose '{' is at `pos`.
bool check_json_object(JsonCheckCursor& c);

}  // namespace tarvex
