// The standard test vocabulary, loaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/tokenizer.h"
#include "tools/zolt/vocab.h"

namespace tarvex::test {

inline Tokenizer standard_tokenizer() {
  const std::vector<uint8_t> blob = zolt::standard_tokenizer_blob();
  Tokenizer t;
  EXPECT_TRUE(tokenizer_load(t, blob.data(), blob.size(), 0));
  return t;
}

// The piece texts of the ids, joined.
inline std::string joined_piece_texts(const Tokenizer& t, const std::vector<int32_t>& ids) {
  std::string out;
  for (int32_t id : ids) out += token_piece_text(t, id);
  return out;
}

}  // namespace tarvex::test
