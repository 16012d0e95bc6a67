// Reads of little-endian fields at any alignment from outside bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarvex {

template <class T>
inline T read_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace tarvex
