// Reader of the zolt checkpoint container (version 2).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/zolt_format.h"

namespace tarvex {

inline constexpr uint32_t kZoltTagV2 = zolt_format::kTagV2;
inline constexpr uint32_t kZoltTagV1 = zolt_format::kTagV1;
inline constexpr uint64_t kCheckpointHeaderBytes = zolt_format::kHeaderBytes;
inline constexpr uint32_t kCodebookBlockWords = zolt_format::kCodebookWords;
inline constexpr uint64_t kCheckpointTableOffset = zolt_format::kTableOffset;  // header + codebook block
inline constexpr uint64_t kCheckpointEntryBytes = zolt_format::kEntryBytes;
inline constexpr uint32_t kQuantGroup = 128;

struct ModelConfig {
  uint32_t vocab_rows;
  uint32_t output_vocab;
  uint32_t d_model;
  uint32_t n_heads;
  uint32_t n_kv_heads;
  uint32_t n_layers;
  uint32_t head_dim;
  uint32_t v_head_dim;
  uint32_t context_length;
  uint32_t ffn_size;
  uint32_t group_size;
  uint32_t block_words;
  uint32_t entry_count;
  uint32_t sliding_limit;
  uint32_t conv_kernel;
  uint64_t global_layer_mask;
  uint32_t memory_rows;
  uint32_t memory_dim;
  uint32_t memory_heads;
  uint32_t memory_taps;
  uint32_t memory_tap_stride;
  uint32_t memory_seed_stride;
  uint32_t memory_orders;
  uint32_t memory_slots;
  uint32_t n_streams;
  uint32_t memory_ngram[4];
  uint32_t memory_layers[16];
  uint32_t window_cap;
  uint32_t kv_bits;
  float rotary_base;
};

// A view of one checkpoint tensor; owns nothing. `data` points at the
// entry's first byte inside the checkpoint bytes the directory was parsed
// from (the model's own copy once loaded): it is valid only while those
// bytes live and stay in place.
struct TensorDesc {
  uint8_t kind;
  uint8_t ndim;
  uint32_t dims[4];
  uint32_t group;
  int32_t bits;
  const uint8_t* data;
  uint64_t size;
};

// The parsed checkpoint. `bytes` and every table entry's `data` borrow the
// bytes given to parse_checkpoint_header; the directory never frees them.
struct CheckpointDirectory {
  const uint8_t* bytes = nullptr;
  ModelConfig config{};
  std::vector<float> codebook_block;
  std::vector<TensorDesc> tensor_table;
};

// Bytes of one group of codes for a kind-3 bit width (0 reads as 4, 5 is
// ternary); 0 for a width nothing can decode.
uint64_t quant_group_bytes(int32_t bits);

// Bytes that a kind-3 matrix of t's shape, group and width occupies (codes
// then one half scale per row and group); 0 when nothing can decode it
// (group not 128, a zero dimension, an unknown width) or it does not fit 64
// bits.
uint64_t quant_matrix_bytes(const TensorDesc& t);

// A kind-3 view the kernels may read: two dimensions, data present and
// `size` at least what its shape needs, so no code or scale lies past the
// data. The reader only lets through entries whose size is exactly that;
// views built elsewhere are held to this rule.
bool quant_matrix_decodable(const TensorDesc& t);

// Checks the header, the codebook block and the entry table of `file_size`
// bytes at `bytes` and fills `dir`. False at the first failed check; the
// version-1 tag also gets a notice on standard error. The directory keeps
// pointers into `bytes` (see CheckpointDirectory) and copies nothing else.
bool parse_checkpoint_header(CheckpointDirectory& dir, const uint8_t* bytes, uint64_t file_size);

}  // namespace tarvex
