// Writes the demo checkpoint (see demo_model.h) to a file.
//
//   tarvex_demo_checkpoint OUTPUT [SEED]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "tools/demo/demo_model.h"

int main(int argc, char** argv) {
  // Exit status 2 means the command line is wrong; 1 means the writing failed.
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: tarvex_demo_checkpoint OUTPUT [SEED]\n");
    return 2;
  }
  uint64_t seed = tarvex::demo::kDefaultSeed;
  if (argc == 3) {
    char* end = nullptr;
    seed = std::strtoull(argv[2], &end, 10);
    // Rejects an empty seed and any trailing characters, for example "12x".
    if (end == argv[2] || *end != '\0') {
      std::fprintf(stderr, "tarvex_demo_checkpoint: the seed must be a decimal number\n");
      return 2;
    }
  }
  try {
    const std::vector<uint8_t> bytes = tarvex::demo::demo_checkpoint(seed);
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
      std::fprintf(stderr, "tarvex_demo_checkpoint: cannot open %s\n", argv[1]);
      return 1;
    }
    // The short-write result is taken before fclose, because fclose can also report buffered data
    // that failed to reach the file.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written) {
      std::fprintf(stderr, "tarvex_demo_checkpoint: cannot write %s\n", argv[1]);
      // Deletes the partly written file so no truncated checkpoint is left behind.
      std::remove(argv[1]);
      return 1;
    }
    std::fprintf(stderr, "tarvex_demo_checkpoint: wrote %zu bytes to %s (seed %llu)\n", bytes.size(), argv[1],
                 static_cast<unsigned long long>(seed));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvex_demo_checkpoint: %s\n", e.what());
    return 1;
  }
  return 0;
}
