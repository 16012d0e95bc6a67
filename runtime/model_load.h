// The whole load of a model from checkpoint bytes, as the library's load
// entry does it, without the C interface: for tests and tools.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/model.h"

namespace tarvex {

// Copies the `size` bytes at `data` (the caller's buffer is not kept; the
// model's views point into its own copy), constructs a model whose pool has
// `thread_count` participants (0: the default rule), binds the checkpoint,
// loads the tokenizer from the first blob entry and builds the first-byte
// buckets. Null when any step fails; nothing of the failed model remains.
std::unique_ptr<Model> load_model(const uint8_t* data, uint64_t size, int32_t thread_count = 0);

// Ids 4 to 13 are the chat markers of every checkpoint.
inline constexpr int32_t kChatMarkerLastId = 13;

}  // namespace tarvex
