// Score-driven byte-pair tokenizer loaded from the checkpoint's tokenizer blob.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/zolt_format.h"

namespace tarvex {

inline constexpr uint64_t kTokenizerHeaderBytes = zolt_format::blob::header_bytes;
inline constexpr uint64_t kTokenRecordHeaderBytes = zolt_format::token::header_bytes;  // f32 score, byte type, u16 length

// Token types; every other value is an ordinary piece.
inline constexpr uint8_t kTokenTypeHidden1 = 1;  // 1 and 2: no visible text
inline constexpr uint8_t kTokenTypeHidden2 = 2;
inline constexpr uint8_t kTokenTypeSpecial = 3;  // cut out of input text literally
inline constexpr uint8_t kTokenTypeByte = 4;     // piece like <0x0A>

// The space as it is written inside pieces: U+2581.
inline constexpr std::string_view kSpaceMark = "\xE2\x96\x81";

constexpr std::array<int32_t, 256> no_byte_tokens() {
  std::array<int32_t, 256> a{};
  for (int32_t& v : a) v = -1;
  return a;
}

struct Tokenizer {
  std::vector<std::string> pieces;
  std::vector<float> scores;
  std::vector<uint8_t> types;
  // All ids by piece bytes ascending (unsigned); equal pieces: higher id first.
  std::vector<int32_t> sorted_ids;
  // Non-empty pieces of type 3, longest first.
  std::vector<std::string> special_pieces;
  std::vector<int16_t> token_byte;  // byte value of a byte token, else -1
  std::array<int32_t, 256> byte_to_id = no_byte_tokens();
  int32_t reserved_id = 0;
  int32_t eos_id = 0;
  int32_t bos_id = 0;
  int32_t unk_id = 0;
  uint8_t add_prefix = 0;
  uint8_t byte_fallback = 0;
};

// Working record of one encoding: one per character, merged into the left one.
struct BpeSymbol {
  int32_t start;   // byte offset in the run
  int32_t length;  // 0 = merged away
  int32_t prev;    // -1 = none
  int32_t next;
};

// Heap entry; higher score first, then smaller left.
struct MergeCandidate {
  float score;
  int32_t left;
  int32_t merged_length;
  int32_t token_id;
};

// Fills `t` from `size` bytes of tokenizer blob. `expected_count` 0 skips the
// count check. False on any malformed or inconsistent blob, which leaves `t`
// empty. Everything is copied: the blob may be freed afterwards.
bool tokenizer_load(Tokenizer& t, const uint8_t* blob, uint64_t size, int32_t expected_count);

// Token ids of `text`; `add_prefix` asks for a leading space mark when the
// blob's flag allows it. Never fails; every id is below the token count.
std::vector<int32_t> tokenizer_encode(const Tokenizer& t, std::string_view text, bool add_prefix);

// One part of a text encoded piece by piece: an id put in as it is (id >= 0),
// or text. Plain text never matches a special piece, so untrusted text that
// holds a marker's text stays ordinary text.
struct EncodePart {
  int32_t id = -1;
  std::string_view text;
  bool plain = false;
};

// The ids of the joined text, as tokenizer_encode gives them, except that a
// special piece is matched only where it lies wholly inside consecutive
// non-plain text, and id parts go in as given (they end the run before them,
// as a special piece does). Adjacent text parts are merged like one text, so
// text without special pieces encodes exactly as the joined text would.
std::vector<int32_t> tokenizer_encode_parts(const Tokenizer& t, const std::vector<EncodePart>& parts,
                                            bool add_prefix);

// Byte-pair merges of one run of normalised text (no special pieces), appended to `out`.
void bpe_encode_piece(const Tokenizer& t, std::string_view run, std::vector<int32_t>& out);

// Visible text of an id: "" outside the vocabulary and for hidden types, the
// byte of a byte token, else the piece with each space mark as a space.
std::string token_piece_text(const Tokenizer& t, int32_t id);

// Id whose piece is exactly these bytes (the highest such id), or -1.
int32_t find_token_id(const Tokenizer& t, const char* bytes, size_t length);
inline int32_t find_token_id(const Tokenizer& t, std::string_view s) {
  return find_token_id(t, s.data(), s.size());
}

// The two orderings of loading.
void sort_special_tokens_by_length(std::vector<std::string>& pieces);
void sort_token_ids_by_text(Tokenizer& t);

// 256 lists: list b holds, ascending, every id whose visible text starts with byte b.
void build_first_byte_buckets(const Tokenizer& t, std::vector<std::vector<int32_t>>& buckets);

}  // namespace tarvex
