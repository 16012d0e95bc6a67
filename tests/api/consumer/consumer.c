/* Built with pkg-config against an installed tarvex: the header compiles as
 * C and the library answers through its exported functions. */
#include <stdio.h>
#include <string.h>
#include <tarvex.h>

int main(void) {
  char out[16];
  if (tarvex_load(NULL, 0) != -1 || strcmp(tarvex_last_error(), "invalid .zolt model") != 0) return 1;
  if (tarvex_complete(NULL, 8, out, (int)sizeof out) != -1) return 2;
  if (strcmp(out, "{\"type\":\"error\"") != 0) return 3; /* cut at the buffer */
  tarvex_reset();
  printf("consumer (pkg-config): %s\n", out);
  return 0;
}
