// Tokenizer blobs for tests, fuzz seeds and tools, and the one standard test
// vocabulary every fixture checkpoint carries as its kind-4 entry.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::zolt {

class Writer;

struct VocabToken {
  std::string piece;  // UTF-8, a space written as U+2581
  float score = 0.0f;
  uint8_t type = 0;  // 0 ordinary, 1/2 hidden, 3 special, 4 byte
};

struct TokenizerBlobDesc {
  std::vector<VocabToken> tokens;  // record i is id i
  uint32_t reserved_id = 0;
  uint32_t eos_id = 0;
  uint32_t bos_id = 0;
  uint32_t unk_id = 0;
  uint8_t add_prefix = 1;
  uint8_t byte_fallback = 1;
  std::optional<uint32_t> count;  // hostile override of the stored count
};

// Blob bytes; throws std::invalid_argument for a piece longer than 65535 bytes.
std::vector<uint8_t> build_tokenizer_blob(const TokenizerBlobDesc& desc);

// "<0x0A>" for 10: the piece of a byte token.
std::string byte_piece(uint8_t b);

// The standard test vocabulary's fixed ids.
namespace vocab {
inline constexpr int32_t unk = 0, bos = 1, eos = 2, reserved = 3;
inline constexpr int32_t first_marker = 4;   // 4..13: the chat markers (type 3)
inline constexpr int32_t first_byte = 14;    // 14..269: byte tokens 0x00..0xFF
inline constexpr int32_t first_piece = 270;  // ordinary pieces from here on
inline constexpr int32_t marker_count = 10;
}  // namespace vocab

// Texts of the chat markers, id 4 first.
const std::array<std::string_view, 10>& standard_marker_pieces();

// The standard vocabulary: ids 0..3 unk, bos, eos, reserved (no text); the ten
// chat markers; the 256 byte tokens; then ordinary pieces for JSON call lists,
// tool declarations and plain English. Prefix space on, byte fallback on.
const TokenizerBlobDesc& standard_vocab();
std::vector<uint8_t> standard_tokenizer_blob();
uint32_t standard_vocab_count();

// The standard vocabulary grown to `count` ids (at least its own size) with
// filler pieces of four letters, half of them with a leading space, scored
// below every standard merge: the size of a real checkpoint's vocabulary,
// with first bytes spread as a real one's are.
TokenizerBlobDesc filled_vocab(uint32_t count);

// Adds the standard blob to a checkpoint as a kind-4 entry; returns its index.
size_t add_standard_tokenizer(Writer& w);

}  // namespace tarvex::zolt
