// Builds zolt checkpoint bytes in memory for tests, fuzz seeds and tools.
// Every header word and entry field can be overridden to build hostile files.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/zolt_format.h"

namespace tarvex::zolt {

// Header words by file offset, shared with the reader.
namespace hdr = tarvex::zolt_format::header;

struct Header {
  uint32_t tag = zolt_format::kTagV2;
  std::optional<uint32_t> entry_count;  // default: the number of entries
  uint32_t block_words = zolt_format::kCodebookWords;
  uint32_t window_cap = 0;
  uint32_t kv_bits = 0;
  uint32_t vocab_rows = 512;
  uint32_t output_vocab = 0;
  uint32_t d_model = 64;
  uint32_t n_heads = 4;
  uint32_t n_kv_heads = 2;
  uint32_t n_layers = 2;
  uint32_t head_dim = 16;
  uint32_t v_head_dim = 16;
  uint32_t context_length = 256;
  uint32_t ffn_size = 64;
  uint32_t n_streams = 1;
  uint32_t sliding_limit = 0;
  uint64_t global_layer_mask = ~uint64_t{0};
  uint32_t conv_kernel = 0;
  uint32_t memory_rows = 0;
  uint32_t memory_dim = 0;
  uint32_t memory_heads = 0;
  uint32_t memory_taps = 0;
  uint32_t memory_tap_stride = 0;
  uint32_t memory_seed_stride = 0;
  uint32_t memory_orders = 0;
  std::array<uint32_t, 4> memory_ngram{};
  uint32_t memory_slots = 0;
  std::array<uint32_t, 16> memory_layers{};
  float rotary_base = 10000.0f;
};

// Gaussian-shaped reconstruction levels: 2-bit, 3-bit, then 4-bit, each in code order.
std::array<float, 28> default_codebook();

struct Entry {
  std::string name;  // for manifests and messages only; not stored in the file
  uint8_t kind = zolt_format::kKindBlob;
  uint8_t ndim = 0;
  std::array<uint32_t, 4> dims{};
  uint32_t group = 128;
  int32_t bits = 0;
  std::vector<uint8_t> data;
  // Hostile-file overrides of what the writer would store.
  std::optional<uint64_t> offset;
  std::optional<uint64_t> size;
};

class Writer {
 public:
  Header header;
  std::array<float, 28> codebook = default_codebook();
  std::vector<Entry> entries;
  // Alignment of each entry's data in the file (a multiple of 4 keeps every kind valid).
  uint32_t data_alignment = 64;

  // Each adder returns the entry's index.
  size_t add_f16(std::string name, std::vector<uint32_t> dims, const std::vector<float>& values);
  size_t add_f16_raw(std::string name, std::vector<uint32_t> dims, const std::vector<uint16_t>& halves);
  size_t add_f32(std::string name, std::vector<uint32_t> dims, const std::vector<float>& values);
  size_t add_u32(std::string name, std::vector<uint32_t> dims, const std::vector<uint32_t>& values);
  // Kind 3 from already packed codes followed by the half scales.
  size_t add_quant_raw(std::string name, uint32_t rows, uint32_t cols, int32_t bits, std::vector<uint8_t> bytes);
  size_t add_blob(std::string name, std::vector<uint8_t> bytes);
  size_t add(Entry e);

  std::vector<uint8_t> build() const;
  // File offset of entry i's data in what build() returns (before overrides).
  uint64_t data_offset(size_t i) const;
};

// Round-to-nearest-even float to IEEE half, and back; test-side helpers.
uint16_t float_to_half(float f);
float half_to_float(uint16_t h);

// Patch helpers for hostile files.
void put_u32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value);
void put_u64(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value);
void put_f32(std::vector<uint8_t>& bytes, uint64_t offset, float value);
uint64_t entry_field_offset(size_t entry_index, uint32_t field_offset);

// Entry field offsets inside a 44-byte record, shared with the reader.
namespace ent = tarvex::zolt_format::entry;

}  // namespace tarvex::zolt
