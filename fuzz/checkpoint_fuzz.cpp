// Any bytes through the checkpoint reader; every accepted entry must lie
// inside the input.
#include <cstdint>
#include <cstdlib>

#include "runtime/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvex::CheckpointDirectory dir;
  if (!tarvex::parse_checkpoint_header(dir, data, size)) return 0;
  for (const tarvex::TensorDesc& t : dir.tensor_table) {
    if (t.data < data || t.size > size || static_cast<size_t>(t.data - data) > size - t.size) std::abort();
    volatile uint8_t sink = 0;
    if (t.size) sink = t.data[t.size - 1];
    (void)sink;
  }
  return 0;
}
