// Built against an installed tarvex: the header compiles as C++ and the
// library answers through its exported functions.
#include <tarvex.h>

#include <cstdio>
#include <cstring>

int main() {
  if (tarvex_last_error() == nullptr || std::strcmp(tarvex_last_error(), "") != 0) return 1;
  if (tarvex_load(nullptr, 0) != -1 || std::strcmp(tarvex_last_error(), "invalid .zolt model") != 0) return 2;
  char out[64];
  if (tarvex_complete("hi", 8, out, sizeof out) != -1 || std::strcmp(tarvex_last_error(), "tarvex_init not called") != 0)
    return 3;
  tarvex_reset();
  if (tarvex_embed("hi", nullptr, 0) != -1 || tarvex_init(nullptr, nullptr, nullptr) != -1) return 4;
  std::printf("consumer (find_package): %s\n", out);
  return 0;
}
