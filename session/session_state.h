#pragma once

#include <cstdint>
#include <vector>

namespace tarvex {

struct SessionState {
  uint8_t first_user_turn_pending = 0;
  uint8_t grounding_enabled = 0;
  std::vector<uint8_t> checkpoint_bytes;
  std::vector<std::vector<int32_t>> first_byte_buckets;
};

}  // namespace tarvex
