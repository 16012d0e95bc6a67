// Strict JSON canonicaliser: one stable compact form per value, used where a
// tool's text must be identical across sessions and processes.
#pragma once

#include <cstddef>
#include <string>

namespace tarvex {

// Containers nest at most this deep; deeper input is refused.
inline constexpr int kCanonicalMaxDepth = 65;

// Skips blanks at `pos`, reads one value, appends its canonical form to `out`
// and leaves `pos` just behind it. On false `out` and `pos` hold leftovers.
// Numbers with a fraction or exponent are re-printed in their shortest form
// (locale-independent); one that overflows the double range becomes
// "Infinity" or "-Infinity".
bool canonicalize_json(const std::string& text, size_t& pos, std::string& out);

// Reads the quoted string at `pos` into `out` (replacing it), decoded to
// UTF-8, and leaves `pos` behind the closing quote. Unknown escapes fail.
bool read_json_string_strict(const std::string& text, size_t& pos, std::string& out);

// Appends `s` as a quoted JSON string.
void append_json_string(std::string& out, const std::string& s);

// The value of the four hex digits at `pos`, or -1.
int parse_hex4(const std::string& text, size_t pos);

}  // namespace tarvex
