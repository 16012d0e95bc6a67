// Bytes as a tool-embedding cache file. The first byte picks what the reader
// expects: bit 0 takes the dimension, row count and hash from the file's own
// header (each count capped so a run stays small), otherwise six rows of
// eight with the hash of the header bytes 16..23 when present. A read must
// either fail with no rows or give exactly the rows asked for, all finite,
// equal to the bytes of the file.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "session/retrieval.h"
#include "session/tool_index.h"

namespace {

uint32_t u32_at(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

struct TempFile {
  std::string path;
  TempFile() {
    char name[] = "/tmp/tarvex-cache-fuzz-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    path = name;
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static TempFile file;
  const uint8_t options = data[0];
  const uint8_t* bytes = data + 1;
  const size_t n = size - 1;
  std::FILE* f = std::fopen(file.path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (n > 0 && std::fwrite(bytes, 1, n, f) != n) std::abort();
  std::fclose(f);

  uint64_t dim = 8, rows = 6, hash = 0;
  if (n >= 24) {
    hash = uint64_t{u32_at(bytes + 16)} | (uint64_t{u32_at(bytes + 20)} << 32);
    if (options & 1) {
      dim = u32_at(bytes + 8) % 64;
      rows = u32_at(bytes + 12) % 64;
    }
  }

  tarvex::ToolIndex index;
  index.rows = {{1.0f}};
  const bool ok = tarvex::read_embedding_cache(index, file.path, rows, dim, hash);
  if (!ok) {
    if (!index.rows.empty()) std::abort();
    return 0;
  }
  if (index.rows.size() != rows || n < 24 + rows * dim * 4) std::abort();
  for (size_t r = 0; r < index.rows.size(); ++r) {
    if (index.rows[r].size() != dim) std::abort();
    for (size_t i = 0; i < dim; ++i) {
      const float x = index.rows[r][i];
      uint32_t expected = u32_at(bytes + 24 + (r * dim + i) * 4), got;
      std::memcpy(&got, &x, 4);
      if (!std::isfinite(x) || got != expected) std::abort();
    }
  }
  return 0;
}
