// Byte positions of the zolt checkpoint (version 2) and of its tokenizer
// blob, shared by the reader (runtime/checkpoint.cpp, runtime/tokenizer.cpp)
// and the test writer (tools/zolt/) so that the two cannot drift apart.
// docs/checkpoint-format.md and docs/tokenizer-blob.md describe the layout.
// Everything is little-endian and read at any alignment.
#pragma once

#include <cstdint>

namespace tarvex::zolt_format {

inline constexpr uint32_t kTagV2 = 0x05E12A84u;
inline constexpr uint32_t kTagV1 = 0x05E12A83u;  // refused with a notice

// File regions: header, codebook block, entry table, then data anywhere.
inline constexpr uint64_t kHeaderBytes = 196;  // 49 words
inline constexpr uint32_t kCodebookWords = 28;
inline constexpr uint64_t kCodebookOffset = kHeaderBytes;
inline constexpr uint64_t kTableOffset = kCodebookOffset + 4 * uint64_t{kCodebookWords};  // 308
inline constexpr uint64_t kEntryBytes = 44;

// Header words by file offset; u32 unless noted.
namespace header {
inline constexpr uint32_t tag = 0, entry_count = 4, block_words = 8, window_cap = 12, kv_bits = 16,
                          vocab_rows = 20, output_vocab = 24, d_model = 28, n_heads = 32, n_kv_heads = 36,
                          n_layers = 40, head_dim = 44, v_head_dim = 48, context_length = 52, ffn_size = 56,
                          n_streams = 60, sliding_limit = 64,
                          global_layer_mask = 68,  // u64, unaligned
                          conv_kernel = 76, memory_rows = 80, memory_dim = 84, memory_heads = 88, memory_taps = 92,
                          memory_tap_stride = 96, memory_seed_stride = 100, memory_orders = 104,
                          memory_ngram = 108,   // 4 x u32
                          memory_slots = 124,
                          memory_layers = 128,  // 16 x u32
                          rotary_base = 192;    // f32
inline constexpr uint32_t memory_ngram_count = 4, memory_layers_count = 16;
}  // namespace header

// Fields of one table entry, by offset inside its record.
namespace entry {
inline constexpr uint32_t kind = 0,  // byte
    ndim = 1,                        // byte; 2 reserved bytes follow
    dims = 4,                        // 4 x u32
    offset = 20,                     // u64, from the start of the file
    size = 28,                       // u64
    group = 36,                      // u32
    bits = 40;                       // i32
inline constexpr uint32_t dims_count = 4;
}  // namespace entry

// Entry kinds.
inline constexpr uint8_t kKindHalf = 1;   // IEEE half-precision array
inline constexpr uint8_t kKindWord = 2;   // 32-bit array
inline constexpr uint8_t kKindQuant = 3;  // block-quantised matrix
inline constexpr uint8_t kKindBlob = 4;   // raw bytes (the first is the tokenizer)

// The tokenizer blob's header, by offset inside the blob.
namespace blob {
inline constexpr uint32_t count = 0, reserved_id = 4, eos_id = 8, bos_id = 12, unk_id = 16,
                          add_prefix = 20,     // byte
                          byte_fallback = 21;  // byte; 2 reserved bytes follow
inline constexpr uint64_t header_bytes = 24;
}  // namespace blob

// One token record, by offset inside the record; the piece follows.
namespace token {
inline constexpr uint32_t score = 0,  // f32
    type = 4,                         // byte
    length = 5;                       // u16
inline constexpr uint64_t header_bytes = 7;
}  // namespace token

}  // namespace tarvex::zolt_format
