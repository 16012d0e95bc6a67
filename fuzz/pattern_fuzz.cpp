// Any pattern and text through the pattern engine. Input: the pattern, a NUL
// byte, then the text. A valid automaton must be well formed, and
// compilation must take work linear in the pattern plus a fixed bound.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "schema/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string pattern = input.substr(0, cut);
  const std::string text = cut == std::string::npos ? std::string() : input.substr(cut + 1);

  tarvex::CompiledPattern p;
  uint64_t work = 0;
  tarvex::compile_pattern(pattern, p, &work);
  if (work > 64 * (uint64_t{pattern.size()} + 1) + 1000000) std::abort();
  if (p.valid) {
    const int32_t n = static_cast<int32_t>(p.states.size());
    if (n == 0 || static_cast<size_t>(n) > tarvex::kMaxPatternStates) std::abort();
    if (p.states.back().kind != tarvex::kNfaAccept) std::abort();
    for (int32_t i = 0; i < n; ++i) {
      const tarvex::NfaState& s = p.states[i];
      if (s.kind == tarvex::kNfaAccept && i != n - 1) std::abort();
      if (s.kind == tarvex::kNfaSplit && (s.next < 0 || s.next >= n || s.next2 < 0 || s.next2 >= n)) std::abort();
      if (s.kind == tarvex::kNfaJump && (s.next < 0 || s.next >= n)) std::abort();
    }
  } else if (!p.states.empty()) {
    std::abort();
  }
  // An invalid pattern matches every text.
  if (!tarvex::match_pattern(p, text) && !p.valid) std::abort();
  return 0;
}
