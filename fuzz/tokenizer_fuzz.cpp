// Arbitrary tokenizer blobs and texts. Input: u16 text length (little-endian),
// that many text bytes, then the blob. Every encoded id must be a valid id.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "runtime/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes give the text length, low byte first. A length past the input is clamped:
  // 0xFF 0xFF followed by ten bytes takes all ten as text and leaves an empty blob.
  size_t text_len = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
  if (text_len > size - 2) text_len = size - 2;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), text_len);
  const uint8_t* blob = data + 2 + text_len;
  const size_t blob_size = size - 2 - text_len;

  tarvex::Tokenizer t;
  // A blob that the loader rejects ends the run.
  if (!tarvex::tokenizer_load(t, blob, blob_size, 0)) return 0;
  const size_t count = t.pieces.size();
  // A loaded tokenizer must have pieces, with one sorted id per piece.
  if (count == 0 || t.sorted_ids.size() != count) std::abort();
  // Encoding runs with the prefix flag off and on, and every id must index a piece.
  for (bool prefix : {false, true}) {
    const std::vector<int32_t> ids = tarvex::tokenizer_encode(t, text, prefix);
    for (int32_t id : ids) {
      if (id < 0 || static_cast<size_t>(id) >= count) std::abort();
      (void)tarvex::token_piece_text(t, id);
    }
  }
  std::vector<std::vector<int32_t>> buckets;
  tarvex::build_first_byte_buckets(t, buckets);
  if (buckets.size() != 256) std::abort();
  for (const std::string& piece : t.pieces) {
    const int32_t id = tarvex::find_token_id(t, piece);
    // Looking up a piece's text must give an id whose piece is that same text; with duplicate
    // pieces, it need not be the same id.
    if (id < 0 || t.pieces[static_cast<size_t>(id)] != piece) std::abort();
  }
  return 0;
}
