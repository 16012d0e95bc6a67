/*
 * Checks a checkpoint image held in memory and indexes its tensors. parse_checkpoint_header reads
 * the tag, fills a fresh ModelConfig from fixed header offsets and refuses out-of-range values. It
 * then copies the codebook block and walks the entry table, where entry_ok checks each tensor's
 * bounds, alignment and byte size before its data pointer is set into the caller's buffer. The
 * directory keeps pointers into that buffer rather than copies, so the buffer must outlive it.
 * quant_group_bytes and quant_matrix_bytes give the quantized layout that both entry_ok and
 * quant_matrix_decodable test.
 */
#include "runtime/checkpoint.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/bytes.h"

namespace tarvex {
namespace {

namespace hdr = zolt_format::header;
namespace ent = zolt_format::entry;
using zolt_format::kKindBlob;
using zolt_format::kKindHalf;
using zolt_format::kKindQuant;
using zolt_format::kKindWord;

uint32_t read_u32(const uint8_t* p) { return read_le<uint32_t>(p); }
uint64_t read_u64(const uint8_t* p) { return read_le<uint64_t>(p); }

// v & (v - 1) clears the lowest set bit, so only one-bit values give 0: 4096 passes and 4097 does
// not.
bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool header_values_ok(const ModelConfig& c) {
  if (c.vocab_rows == 0 || c.n_layers == 0 || c.n_heads == 0 || c.n_layers > 64) return false;
  if (c.n_kv_heads == 0 || c.output_vocab > c.vocab_rows) return false;
  if (c.d_model == 0 || c.d_model % 32 != 0) return false;
  if (c.head_dim == 0 || c.head_dim > 256 || c.head_dim % 16 != 0) return false;
  if (c.v_head_dim == 0 || c.v_head_dim > 256 || c.v_head_dim % 16 != 0) return false;
  // Query heads must group evenly over key-value heads: 32 over 8 passes, but 12 over 8 does not.
  if (c.n_heads % c.n_kv_heads != 0) return false;
  if (c.ffn_size < c.d_model || !is_power_of_two(c.ffn_size)) return false;
  if (c.n_streams == 0 || c.n_streams > 8) return false;
  if (c.conv_kernel > 8 || c.memory_slots > 16 || c.memory_orders > 4) return false;
  // Memory fields are checked only when memory slots exist, and each slot's layer must be an
  // existing layer index.
  if (c.memory_slots > 0) {
    if (c.memory_orders == 0 || c.memory_rows == 0 || c.memory_heads == 0) return false;
    if (c.memory_heads % c.memory_orders != 0 || c.memory_dim == 0) return false;
    if (c.memory_taps == 0 || c.memory_tap_stride == 0) return false;
    for (uint32_t s = 0; s < c.memory_slots; ++s)
      if (c.memory_layers[s] >= c.n_layers) return false;
  }
  if (c.context_length == 0) return false;
  return c.rotary_base > 0.0f;  // also refuses NaN
}

// Byte count of kinds 1 and 2: element size times the product of the used
// dimensions, each guarded so that the product never exceeds `limit`.
bool array_bytes(const TensorDesc& t, uint64_t element, uint64_t limit, uint64_t& out) {
  // Each step keeps count x d within limit. With limits 2^63 - 1 and 2^62 - 1, the final multiply
  // by 2 or 4 bytes cannot pass 2^64. ndim 0 counts one element, and dims beyond ndim are ignored.
  if (t.ndim > 4) return false;
  uint64_t count = 1;
  for (uint32_t i = 0; i < t.ndim; ++i) {
    const uint64_t d = t.dims[i];
    if (d == 0 || count > limit / d) return false;
    count *= d;
  }
  out = count * element;
  return true;
}

bool entry_ok(const TensorDesc& t, uint64_t offset, uint64_t size, uint64_t file_size) {
  // Written as size > file_size - offset so that offset + size cannot wrap.
  if (offset > file_size || size > file_size - offset) return false;
  // Word tensors need 4-byte offsets, blobs none, and every other kind 2.
  if (t.kind == kKindWord ? offset % 4 != 0 : (t.kind != kKindBlob && offset % 2 != 0)) return false;
  uint64_t required = 0;
  switch (t.kind) {
    case kKindHalf:
      if (!array_bytes(t, 2, (uint64_t{1} << 63) - 1, required)) return false;
      break;
    case kKindWord:
      if (!array_bytes(t, 4, (uint64_t{1} << 62) - 1, required)) return false;
      break;
    case kKindQuant: {
      if (t.ndim != 2) return false;
      // A quantized matrix must match its computed size exactly, and 0 there means an invalid
      // shape.
      required = quant_matrix_bytes(t);
      if (required == 0 || size != required) return false;
      // The half-precision scales after the codes must be 2-byte aligned.
      const uint64_t groups = (uint64_t{t.dims[1]} + kQuantGroup - 1) / kQuantGroup;
      // The codes of all rows come first, taking rows x groups x group bytes, and then the scales,
      // whose start must be even.
      return (offset + t.dims[0] * groups * quant_group_bytes(t.bits)) % 2 == 0;
    }
    case kKindBlob:
      // A blob takes any size within the file but no dimensions.
      return t.ndim == 0;
    default:
      return false;
  }
  return size == required;
}

}  // namespace

// Gives the code bytes per group for each bit width; an unsupported width gives 0, which
// quant_matrix_bytes reports as failure.
uint64_t quant_group_bytes(int32_t bits) {
  switch (bits) {
    case 0: return kQuantGroup / 2;
    case 1: case 2: case 3: case 4: return uint64_t{kQuantGroup} * static_cast<uint32_t>(bits) / 8;
    case 5: return kQuantGroup / 4;
    default: return 0;
  }
}

uint64_t quant_matrix_bytes(const TensorDesc& t) {
  const uint64_t rows = t.dims[0], cols = t.dims[1];
  const uint64_t b = quant_group_bytes(t.bits);
  if (t.group != kQuantGroup || rows == 0 || cols == 0 || b == 0) return 0;
  const uint64_t groups = (cols + kQuantGroup - 1) / kQuantGroup;
  // Each row stores, per group, its code bytes plus a 2-byte scale.
  const uint64_t per_row = groups * (b + 2);  // < 2^26 * 66, cannot wrap
  // A row count whose total would wrap uint64 is refused, again by returning 0.
  if (rows > UINT64_MAX / per_row) return 0;
  return rows * per_row;
}

bool quant_matrix_decodable(const TensorDesc& t) {
  if (t.kind != kKindQuant || t.ndim != 2 || t.data == nullptr) return false;
  const uint64_t bytes = quant_matrix_bytes(t);
  return bytes != 0 && t.size >= bytes;
}

bool parse_checkpoint_header(CheckpointDirectory& dir, const uint8_t* bytes, uint64_t file_size) {
  dir.bytes = bytes;
  // dir.bytes is set before any check, so it holds the buffer even when parsing fails.
  if (bytes == nullptr || file_size < kCheckpointHeaderBytes) return false;
  const uint32_t tag = read_u32(bytes + hdr::tag);
  if (tag == kZoltTagV1) {
    std::fprintf(stderr,
                 "tarvex: this is a format-v1 .zolt (tag 0x%08X); the engine reads format v2 "
                 "(tag 0x%08X) - re-export the checkpoint\n",
                 static_cast<unsigned>(kZoltTagV1), static_cast<unsigned>(kZoltTagV2));
    return false;
  }
  if (tag != kZoltTagV2) return false;

  ModelConfig& c = dir.config;
  // A fresh config keeps an earlier or failed parse from leaving stale fields behind.
  c = ModelConfig{};
  c.entry_count = read_u32(bytes + hdr::entry_count);
  c.block_words = read_u32(bytes + hdr::block_words);
  if (c.block_words != kCodebookBlockWords) return false;
  c.window_cap = read_u32(bytes + hdr::window_cap);
  c.kv_bits = read_u32(bytes + hdr::kv_bits);
  c.vocab_rows = read_u32(bytes + hdr::vocab_rows);
  c.output_vocab = read_u32(bytes + hdr::output_vocab);
  c.d_model = read_u32(bytes + hdr::d_model);
  c.n_heads = read_u32(bytes + hdr::n_heads);
  c.n_kv_heads = read_u32(bytes + hdr::n_kv_heads);
  c.n_layers = read_u32(bytes + hdr::n_layers);
  c.head_dim = read_u32(bytes + hdr::head_dim);
  c.v_head_dim = read_u32(bytes + hdr::v_head_dim);
  c.context_length = read_u32(bytes + hdr::context_length);
  c.ffn_size = read_u32(bytes + hdr::ffn_size);
  c.n_streams = read_u32(bytes + hdr::n_streams);
  c.sliding_limit = read_u32(bytes + hdr::sliding_limit);
  c.global_layer_mask = read_u64(bytes + hdr::global_layer_mask);
  c.conv_kernel = read_u32(bytes + hdr::conv_kernel);
  c.memory_rows = read_u32(bytes + hdr::memory_rows);
  c.memory_dim = read_u32(bytes + hdr::memory_dim);
  c.memory_heads = read_u32(bytes + hdr::memory_heads);
  c.memory_taps = read_u32(bytes + hdr::memory_taps);
  c.memory_tap_stride = read_u32(bytes + hdr::memory_tap_stride);
  c.memory_seed_stride = read_u32(bytes + hdr::memory_seed_stride);
  c.memory_orders = read_u32(bytes + hdr::memory_orders);
  for (uint32_t i = 0; i < hdr::memory_ngram_count; ++i) c.memory_ngram[i] = read_u32(bytes + hdr::memory_ngram + 4 * i);
  c.memory_slots = read_u32(bytes + hdr::memory_slots);
  for (uint32_t i = 0; i < hdr::memory_layers_count; ++i)
    c.memory_layers[i] = read_u32(bytes + hdr::memory_layers + 4 * i);
  c.rotary_base = read_le<float>(bytes + hdr::rotary_base);
  c.group_size = kQuantGroup;

  if (!header_values_ok(c) || file_size < kCheckpointTableOffset) return false;

  dir.codebook_block.resize(kCodebookBlockWords);
  std::memcpy(dir.codebook_block.data(), bytes + zolt_format::kCodebookOffset, kCodebookBlockWords * sizeof(float));

  // The table-offset check above comes first so this subtraction cannot wrap, and dividing keeps
  // entry_count times the entry size from overflowing.
  if (c.entry_count > (file_size - kCheckpointTableOffset) / kCheckpointEntryBytes) return false;
  dir.tensor_table.assign(c.entry_count, TensorDesc{});
  // Entries are checked in order, and data is set only after entry_ok; a failure returns false
  // with the table partly filled.
  for (uint32_t i = 0; i < c.entry_count; ++i) {
    const uint8_t* e = bytes + kCheckpointTableOffset + kCheckpointEntryBytes * i;
    TensorDesc& t = dir.tensor_table[i];
    t.kind = e[ent::kind];
    t.ndim = e[ent::ndim];
    for (uint32_t d = 0; d < ent::dims_count; ++d) t.dims[d] = read_u32(e + ent::dims + 4 * d);
    const uint64_t offset = read_u64(e + ent::offset);
    const uint64_t size = read_u64(e + ent::size);
    t.group = read_u32(e + ent::group);
    t.bits = static_cast<int32_t>(read_u32(e + ent::bits));
    if (!entry_ok(t, offset, size, file_size)) return false;
    t.data = bytes + offset;
    t.size = size;
  }
  return true;
}

}  // namespace tarvex
