// The process-wide index of tool embeddings used to choose the tools of a
// turn when many are declared. Building, caching and scoring belong with
// tool retrieval; this is the record the process keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

struct ToolIndex {
  std::vector<std::vector<float>> rows;  // one unit-length embedding per tool text, in text order
  uint64_t input_hash = 0;               // of the window length and the tool texts
  std::string cache_path;                // file last read or written; empty after a rebuild until one is
  uint64_t dim = 0;                      // embedding dimension the rows were made for
};

}  // namespace tarvex
