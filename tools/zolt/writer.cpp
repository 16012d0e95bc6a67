/*
 * Assembles a checkpoint image in memory and provides half-precision conversion and byte-patch
 * helpers. Every typed adder goes through make_entry and add, so an entry's index is its position
 * in entries and fixes its slot in the entry table. build() writes the header words and the
 * codebook, then for each entry a table record at kTable + kEntry * i and its data at
 * data_offset(i); data starts after the table, with each entry aligned to data_alignment. Optional
 * header and entry fields replace computed values only in what is stored, and the put_* helpers
 * let tests patch the result afterwards, growing it when needed.
 */
#include "tools/zolt/writer.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tarvex::zolt {
namespace {

constexpr uint64_t kTable = zolt_format::kTableOffset;
constexpr uint64_t kEntry = zolt_format::kEntryBytes;

// Rounds up to a multiple of a; an alignment of 0 or 1 leaves v as is, which also avoids dividing
// by 0. For example, align_up(100, 64) is 128.
uint64_t align_up(uint64_t v, uint64_t a) { return a <= 1 ? v : (v + a - 1) / a * a; }

Entry make_entry(std::string name, uint8_t kind, const std::vector<uint32_t>& dims) {
  // Dims past ndim stay zero in the fixed four-slot array; more than four cannot be recorded, so
  // it throws before any entry is made.
  if (dims.size() > 4) throw std::invalid_argument("zolt writer: at most 4 dims");
  Entry e;
  e.name = std::move(name);
  e.kind = kind;
  e.ndim = static_cast<uint8_t>(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) e.dims[i] = dims[i];
  return e;
}

template <typename T>
std::vector<uint8_t> as_bytes(const std::vector<T>& v) {
  // Bytes are taken in host order by memcpy; the copy is skipped for an empty vector, so no
  // pointer from an empty data() is used.
  std::vector<uint8_t> out(v.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

}  // namespace

std::array<float, 28> default_codebook() {
  // Lloyd-Max levels of a unit Gaussian.
  return {-1.5104f, -0.4528f, 0.4528f, 1.5104f,
          -2.1520f, -1.3439f, -0.7560f, -0.2451f, 0.2451f, 0.7560f, 1.3439f, 2.1520f,
          -2.7326f, -2.0690f, -1.6180f, -1.2562f, -0.9424f, -0.6568f, -0.3881f, -0.1284f,
          0.1284f, 0.3881f, 0.6568f, 0.9424f, 1.2562f, 1.6180f, 2.0690f, 2.7326f};
}

uint16_t float_to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  // Moves the float's sign from bit 31 to the half's bit 15; the checks that follow work on the
  // magnitude bits only.
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const uint32_t ax = x & 0x7FFFFFFFu;
  // Infinity stays infinity; any NaN becomes a half NaN with bit 0x200 set so that its mantissa is
  // nonzero, and the float payload is dropped.
  if (ax >= 0x7F800000u) return static_cast<uint16_t>(sign | 0x7C00u | (ax > 0x7F800000u ? 0x200u : 0u));
  if (ax >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds past 65504
  if (ax < 0x33000001u) return sign;                                   // below half the smallest subnormal
  const int e = static_cast<int>(ax >> 23);
  uint32_t mant = (ax & 0x7FFFFFu) | 0x800000u;
  // Float exponent 113 maps to half exponent 1, so anything below it needs a subnormal half; shift
  // is 14 at e = 112 and grows by one per exponent step down, turning the 24-bit mantissa with its
  // hidden bit into a count of 2^-24 steps.
  if (e < 113) {  // subnormal half
    const int shift = 126 - e;
    const uint32_t rem = mant & ((1u << shift) - 1), half = 1u << (shift - 1);
    uint32_t q = mant >> shift;
    // Rounds half to even on the dropped bits; if q carries to 0x400, it becomes exactly the
    // encoding of the smallest normal half.
    if (rem > half || (rem == half && (q & 1))) ++q;
    return static_cast<uint16_t>(sign | q);
  }
  // Rebiases the exponent from 127 to 15 and keeps the top 10 mantissa bits; 1.0f has e = 127 and
  // gives 0x3C00.
  uint32_t h = (static_cast<uint32_t>(e - 112) << 10) | ((mant >> 13) & 0x3FFu);
  const uint32_t rem = mant & 0x1FFFu;
  // The 13 dropped bits round half to even, and a carry out of the mantissa increments the
  // exponent, which yields the correct next value.
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1))) ++h;
  return static_cast<uint16_t>(sign | h);
}

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1Fu, m = h & 0x3FFu;
  float f;
  if (e == 0) {
    // Subnormal: m counts steps of 2^-24, so 0x0001 gives 2^-24.
    f = std::ldexp(static_cast<float>(m), -24);
  } else if (e == 31) {
    f = m ? std::nanf("") : INFINITY;
  } else {
    // Normal: the hidden bit is restored, so 0x3C00 (e = 15, m = 0) gives 1024 * 2^-10 = 1.
    f = std::ldexp(static_cast<float>(m | 0x400u), static_cast<int>(e) - 25);
  }
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  // The sign is ORed into the bit pattern rather than applied by negation, so -0, negative
  // subnormals and a NaN's sign come through.
  bits |= sign;
  std::memcpy(&f, &bits, 4);
  return f;
}

size_t Writer::add(Entry e) {
  entries.push_back(std::move(e));
  return entries.size() - 1;
}

size_t Writer::add_f16(std::string name, std::vector<uint32_t> dims, const std::vector<float>& values) {
  std::vector<uint16_t> h(values.size());
  for (size_t i = 0; i < values.size(); ++i) h[i] = float_to_half(values[i]);
  return add_f16_raw(std::move(name), std::move(dims), h);
}

size_t Writer::add_f16_raw(std::string name, std::vector<uint32_t> dims, const std::vector<uint16_t>& halves) {
  Entry e = make_entry(std::move(name), zolt_format::kKindHalf, dims);
  e.data = as_bytes(halves);
  return add(std::move(e));
}

size_t Writer::add_f32(std::string name, std::vector<uint32_t> dims, const std::vector<float>& values) {
  Entry e = make_entry(std::move(name), zolt_format::kKindWord, dims);
  e.data = as_bytes(values);
  return add(std::move(e));
}

size_t Writer::add_u32(std::string name, std::vector<uint32_t> dims, const std::vector<uint32_t>& values) {
  Entry e = make_entry(std::move(name), zolt_format::kKindWord, dims);
  e.data = as_bytes(values);
  return add(std::move(e));
}

size_t Writer::add_quant_raw(std::string name, uint32_t rows, uint32_t cols, int32_t bits, std::vector<uint8_t> bytes) {
  Entry e = make_entry(std::move(name), zolt_format::kKindQuant, {rows, cols});
  e.bits = bits;
  e.data = std::move(bytes);
  return add(std::move(e));
}

size_t Writer::add_blob(std::string name, std::vector<uint8_t> bytes) {
  Entry e = make_entry(std::move(name), zolt_format::kKindBlob, {});
  e.data = std::move(bytes);
  return add(std::move(e));
}

// Walks forward from the end of the entry table, aligning before each entry and adding the earlier
// entries' data sizes, so cost grows with i, and i must be below entries.size(). With alignment
// 64, if entry 0 starts at 128 and holds 10 bytes, entry 1 starts at 192.
uint64_t Writer::data_offset(size_t i) const {
  uint64_t at = kTable + kEntry * entries.size();
  for (size_t k = 0;; ++k) {
    at = align_up(at, data_alignment);
    if (k == i) return at;
    at += entries[k].data.size();
  }
}

std::vector<uint8_t> Writer::build() const {
  uint64_t total = kTable + kEntry * entries.size();
  // With no entries the file ends right after the empty table; otherwise it ends at the last
  // entry's data, and alignment padding between entries stays zero.
  if (!entries.empty()) total = data_offset(entries.size() - 1) + entries.back().data.size();
  std::vector<uint8_t> out(total, 0);
  const Header& h = header;
  put_u32(out, hdr::tag, h.tag);
  // An entry_count override is stored as given, while the table and data below still use the real
  // number of entries.
  put_u32(out, hdr::entry_count, h.entry_count.value_or(static_cast<uint32_t>(entries.size())));
  put_u32(out, hdr::block_words, h.block_words);
  put_u32(out, hdr::window_cap, h.window_cap);
  put_u32(out, hdr::kv_bits, h.kv_bits);
  put_u32(out, hdr::vocab_rows, h.vocab_rows);
  put_u32(out, hdr::output_vocab, h.output_vocab);
  put_u32(out, hdr::d_model, h.d_model);
  put_u32(out, hdr::n_heads, h.n_heads);
  put_u32(out, hdr::n_kv_heads, h.n_kv_heads);
  put_u32(out, hdr::n_layers, h.n_layers);
  put_u32(out, hdr::head_dim, h.head_dim);
  put_u32(out, hdr::v_head_dim, h.v_head_dim);
  put_u32(out, hdr::context_length, h.context_length);
  put_u32(out, hdr::ffn_size, h.ffn_size);
  put_u32(out, hdr::n_streams, h.n_streams);
  put_u32(out, hdr::sliding_limit, h.sliding_limit);
  put_u64(out, hdr::global_layer_mask, h.global_layer_mask);
  put_u32(out, hdr::conv_kernel, h.conv_kernel);
  put_u32(out, hdr::memory_rows, h.memory_rows);
  put_u32(out, hdr::memory_dim, h.memory_dim);
  put_u32(out, hdr::memory_heads, h.memory_heads);
  put_u32(out, hdr::memory_taps, h.memory_taps);
  put_u32(out, hdr::memory_tap_stride, h.memory_tap_stride);
  put_u32(out, hdr::memory_seed_stride, h.memory_seed_stride);
  put_u32(out, hdr::memory_orders, h.memory_orders);
  for (uint32_t i = 0; i < hdr::memory_ngram_count; ++i) put_u32(out, hdr::memory_ngram + 4 * i, h.memory_ngram[i]);
  put_u32(out, hdr::memory_slots, h.memory_slots);
  for (uint32_t i = 0; i < hdr::memory_layers_count; ++i) put_u32(out, hdr::memory_layers + 4 * i, h.memory_layers[i]);
  put_f32(out, hdr::rotary_base, h.rotary_base);
  // The codebook always fills kCodebookWords slots at its fixed offset, whatever block_words is
  // set to.
  for (uint32_t i = 0; i < zolt_format::kCodebookWords; ++i) put_f32(out, zolt_format::kCodebookOffset + 4 * i, codebook[i]);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const uint64_t at = data_offset(i);
    // Data always goes at the computed offset; an offset override below changes only what the
    // record claims.
    if (!e.data.empty()) std::memcpy(out.data() + at, e.data.data(), e.data.size());
    const uint64_t rec = kTable + kEntry * i;
    out[rec + ent::kind] = e.kind;
    out[rec + ent::ndim] = e.ndim;
    for (uint32_t d = 0; d < ent::dims_count; ++d) put_u32(out, rec + ent::dims + 4 * d, e.dims[d]);
    // Offset and size overrides replace only the stored values; an empty entry still records its
    // aligned offset, with size 0.
    put_u64(out, rec + ent::offset, e.offset.value_or(at));
    put_u64(out, rec + ent::size, e.size.value_or(e.data.size()));
    put_u32(out, rec + ent::group, e.group);
    // bits is signed in Entry and stored as its unsigned 32-bit pattern, so -1 becomes 0xFFFFFFFF.
    put_u32(out, rec + ent::bits, static_cast<uint32_t>(e.bits));
  }
  return out;
}

void put_u32(std::vector<uint8_t>& bytes, uint64_t offset, uint32_t value) {
  // Writing past the end grows the buffer with zeros instead of failing, so a patch can extend a
  // file; the value is stored in host byte order.
  if (offset + 4 > bytes.size()) bytes.resize(offset + 4, 0);
  std::memcpy(bytes.data() + offset, &value, 4);
}

void put_u64(std::vector<uint8_t>& bytes, uint64_t offset, uint64_t value) {
  if (offset + 8 > bytes.size()) bytes.resize(offset + 8, 0);
  std::memcpy(bytes.data() + offset, &value, 8);
}

// Stores the float's bit pattern through put_u32, so it grows the buffer in the same way.
void put_f32(std::vector<uint8_t>& bytes, uint64_t offset, float value) {
  uint32_t v;
  std::memcpy(&v, &value, 4);
  put_u32(bytes, offset, v);
}

// Byte position of one field in entry i's table record, for patching a built file with the put_*
// helpers; i is not checked against the entry count.
uint64_t entry_field_offset(size_t entry_index, uint32_t field_offset) {
  return kTable + kEntry * entry_index + field_offset;
}

}  // namespace tarvex::zolt
