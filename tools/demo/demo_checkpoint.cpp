// Writes the demo checkpoint: the standard vocabulary, all three heads
// (embedding, verifier, call gate) and seeded random weights. It is not a
// trained model: it only lets the example host run without outside files.
//
//   tarvex_demo_checkpoint OUTPUT [SEED]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "tools/zolt/layout.h"
#include "tools/zolt/vocab.h"
#include "tools/zolt/writer.h"

namespace {

std::vector<uint8_t> demo_checkpoint(uint64_t seed) {
  using namespace tarvex::zolt;
  Header h;
  h.vocab_rows = standard_vocab_count();
  h.d_model = 64;
  h.n_heads = 4;
  h.n_kv_heads = 2;
  h.n_layers = 2;
  h.head_dim = 16;
  h.v_head_dim = 16;
  h.ffn_size = 128;
  h.context_length = 1024;
  LayoutOptions o;
  o.seed = seed;
  o.heads = {HeadSpec{1, 2, 4, 32}, HeadSpec{2}, HeadSpec{3}};
  o.tokenizer_blob = standard_tokenizer_blob();
  return make_layout(h, o).build();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: tarvex_demo_checkpoint OUTPUT [SEED]\n");
    return 2;
  }
  uint64_t seed = 2026;
  if (argc == 3) {
    char* end = nullptr;
    seed = std::strtoull(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0') {
      std::fprintf(stderr, "tarvex_demo_checkpoint: the seed must be a decimal number\n");
      return 2;
    }
  }
  try {
    const std::vector<uint8_t> bytes = demo_checkpoint(seed);
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
      std::fprintf(stderr, "tarvex_demo_checkpoint: cannot open %s\n", argv[1]);
      return 1;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !written) {
      std::fprintf(stderr, "tarvex_demo_checkpoint: cannot write %s\n", argv[1]);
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
