/*
 * Tests parse_checkpoint_header and the kind-3 size helpers against files built by zolt::Writer.
 * Each test starts from a valid file, or from one with a single edit. The edit goes to the writer
 * before build() or to the bytes after it. The tests check only whether parsing accepts the file
 * and what lands in the CheckpointDirectory. The directory's bytes pointer and each tensor's data
 * pointer are checked to point into the caller's buffer, so that buffer has to outlive the
 * directory.
 */
#include "runtime/checkpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/support/capture_stderr.h"
#include "tools/zolt/writer.h"

namespace tarvex {
namespace {

using zolt::Writer;
namespace hdr = zolt::hdr;
namespace ent = zolt::ent;

// One of each kind; entry 2 is a 3 x 130 4-bit matrix.
Writer base_writer() {
  // Built fresh for every use, so an edit in one mutation case never reaches the next. The 396
  // bytes of entry 2 are 3 rows times 2 groups (130 columns over groups of 128) times 66 bytes per
  // group at 4 bits.
  Writer w;
  w.add_f16("scalar", {}, {1.5f});
  w.add_f32("vec", {3}, {1, 2, 3});
  w.add_quant_raw("mat", 3, 130, 4, std::vector<uint8_t>(396, 0x11));
  w.add_blob("blob", {1, 2, 3, 4, 5});
  return w;
}

// Parses into a throwaway directory; tests that inspect the parsed fields call
// parse_checkpoint_header directly.
bool parses(const std::vector<uint8_t>& bytes) {
  CheckpointDirectory dir;
  return parse_checkpoint_header(dir, bytes.data(), bytes.size());
}

TEST(Checkpoint, BaseFileFillsDirectory) {
  Writer w = base_writer();
  w.header.global_layer_mask = 0x8000000100000003ull;  // spans the unaligned u64
  w.header.memory_ngram = {1, 2, 3, 4};
  const auto bytes = w.build();
  CheckpointDirectory dir;
  ASSERT_TRUE(parse_checkpoint_header(dir, bytes.data(), bytes.size()));
  // The directory points at the input rather than holding a copy, so bytes must stay alive while
  // dir is in use.
  EXPECT_EQ(dir.bytes, bytes.data());
  const ModelConfig& c = dir.config;
  // Values not set above come from the Writer's defaults; the 28 block words match the 28 words of
  // codebook_block taken from zolt::default_codebook.
  EXPECT_EQ(c.vocab_rows, 512u);
  EXPECT_EQ(c.d_model, 64u);
  EXPECT_EQ(c.group_size, 128u);
  EXPECT_EQ(c.block_words, 28u);
  EXPECT_EQ(c.entry_count, 4u);
  EXPECT_EQ(c.global_layer_mask, 0x8000000100000003ull);
  EXPECT_EQ(c.memory_ngram[3], 4u);
  EXPECT_EQ(c.rotary_base, 10000.0f);
  ASSERT_EQ(dir.codebook_block.size(), 28u);
  EXPECT_EQ(dir.codebook_block[0], zolt::default_codebook()[0]);
  EXPECT_EQ(dir.codebook_block[27], zolt::default_codebook()[27]);
  ASSERT_EQ(dir.tensor_table.size(), 4u);
  const TensorDesc& m = dir.tensor_table[2];
  EXPECT_EQ(m.kind, 3);
  EXPECT_EQ(m.ndim, 2);
  EXPECT_EQ(m.dims[0], 3u);
  EXPECT_EQ(m.dims[1], 130u);
  EXPECT_EQ(m.group, 128u);
  EXPECT_EQ(m.bits, 4);
  EXPECT_EQ(m.size, 396u);
  // data_offset(2) is where the writer placed entry 2's payload, so data is an address inside
  // bytes.
  EXPECT_EQ(m.data, bytes.data() + w.data_offset(2));
  EXPECT_EQ(dir.tensor_table[3].size, 5u);
  EXPECT_EQ(dir.tensor_table[3].data[4], 5);
}

// One row of the table: edit_writer runs before build(), edit_bytes runs on the built file, and
// either may be null; accepted is the expected parse result.
struct Mutation {
  const char* name;
  std::function<void(Writer&)> edit_writer;
  std::function<void(std::vector<uint8_t>&)> edit_bytes;
  bool accepted;
};

void set_header(std::vector<uint8_t>& b, uint32_t off, uint32_t v) { zolt::put_u32(b, off, v); }

// Returns an edit that overwrites one 32-bit header field in the built bytes, for fields the
// Writer sets itself, such as the tag and block_words.
std::function<void(std::vector<uint8_t>&)> header_word(uint32_t off, uint32_t v) {
  return [=](std::vector<uint8_t>& b) { set_header(b, off, v); };
}

// Replaces all four base entries with e alone, so an entry case is judged with no other entries
// present.
std::function<void(Writer&)> only_entry(zolt::Entry e) {
  return [e](Writer& w) {
    w.entries.clear();
    w.add(e);
  };
}

// group is left at the zolt::Entry default; only rows, cols, bits and the payload length vary.
zolt::Entry quant_entry(uint32_t rows, uint32_t cols, int32_t bits, size_t bytes) {
  zolt::Entry e;
  e.kind = 3;
  e.ndim = 2;
  e.dims = {rows, cols, 0, 0};
  e.bits = bits;
  e.data.assign(bytes, 0);
  return e;
}

zolt::Entry array_entry(uint8_t kind, uint8_t ndim, std::array<uint32_t, 4> dims, size_t bytes) {
  zolt::Entry e;
  e.kind = kind;
  e.ndim = ndim;
  e.dims = dims;
  e.data.assign(bytes, 0);
  return e;
}

TEST(Checkpoint, MutationTable) {
  const float nan = std::nanf("");
  // Bounds read from the cases: n_layers is accepted up to 64, n_streams from 1 to 8 and
  // conv_kernel up to 8. head_dim 256 is accepted but 272, 24 and 0 are refused. output_vocab may
  // not exceed vocab_rows, and rotary_base must be positive and not NaN. A kind-1 element takes 2
  // bytes (2 x 3 needs 12, a scalar exactly 2). A kind-2 element takes 4 bytes, and offset 6 is
  // refused while 8 is accepted.
  const std::vector<Mutation> table = {
      {"base", nullptr, nullptr, true},
      {"other tag", nullptr, header_word(hdr::tag, 0x12345678), false},
      {"block_words 27", nullptr, header_word(hdr::block_words, 27), false},
      {"block_words 29", nullptr, header_word(hdr::block_words, 29), false},
      {"vocab_rows 0", [](Writer& w) { w.header.vocab_rows = 0; }, nullptr, false},
      {"output_vocab = vocab_rows", [](Writer& w) { w.header.output_vocab = 512; }, nullptr, true},
      {"output_vocab > vocab_rows", [](Writer& w) { w.header.output_vocab = 513; }, nullptr, false},
      {"d_model 48", [](Writer& w) { w.header.d_model = 48; }, nullptr, false},
      {"n_heads not multiple of kv heads", [](Writer& w) { w.header.n_heads = 3; }, nullptr, false},
      {"n_kv_heads 0", [](Writer& w) { w.header.n_kv_heads = 0; }, nullptr, false},
      {"n_layers 64", [](Writer& w) { w.header.n_layers = 64; }, nullptr, true},
      {"n_layers 65", [](Writer& w) { w.header.n_layers = 65; }, nullptr, false},
      {"n_layers 0", [](Writer& w) { w.header.n_layers = 0; }, nullptr, false},
      {"head_dim 256", [](Writer& w) { w.header.head_dim = 256; }, nullptr, true},
      {"head_dim 272", [](Writer& w) { w.header.head_dim = 272; }, nullptr, false},
      {"head_dim 0", [](Writer& w) { w.header.head_dim = 0; }, nullptr, false},
      {"head_dim 24", [](Writer& w) { w.header.head_dim = 24; }, nullptr, false},
      {"v_head_dim 8", [](Writer& w) { w.header.v_head_dim = 8; }, nullptr, false},
      {"ffn = d_model power of two", [](Writer& w) { w.header.ffn_size = 64; }, nullptr, true},
      {"ffn 96", [](Writer& w) { w.header.ffn_size = 96; }, nullptr, false},
      {"ffn below d_model", [](Writer& w) { w.header.ffn_size = 32; }, nullptr, false},
      {"n_streams 0", [](Writer& w) { w.header.n_streams = 0; }, nullptr, false},
      {"n_streams 8", [](Writer& w) { w.header.n_streams = 8; }, nullptr, true},
      {"n_streams 9", [](Writer& w) { w.header.n_streams = 9; }, nullptr, false},
      {"conv_kernel 8", [](Writer& w) { w.header.conv_kernel = 8; }, nullptr, true},
      {"conv_kernel 9", [](Writer& w) { w.header.conv_kernel = 9; }, nullptr, false},
      {"memory_slots 17", [](Writer& w) { w.header.memory_slots = 17; }, nullptr, false},
      {"memory_orders 5", [](Writer& w) { w.header.memory_orders = 5; }, nullptr, false},
      {"memory slot valid",
       [](Writer& w) {
         // A complete memory configuration that parses; the next cases change parts of it and
         // expect refusal.
         auto& h = w.header;
         h.memory_slots = 1, h.memory_orders = 2, h.memory_heads = 4, h.memory_rows = 8, h.memory_dim = 16;
         h.memory_taps = 1, h.memory_tap_stride = 1, h.memory_layers[0] = 1;
       },
       nullptr, true},
      {"memory heads 6 orders 4",
       [](Writer& w) {
         auto& h = w.header;
         h.memory_slots = 1, h.memory_orders = 4, h.memory_heads = 6, h.memory_rows = 8, h.memory_dim = 16;
         h.memory_taps = 1, h.memory_tap_stride = 1;
       },
       nullptr, false},
      {"memory layer out of range",
       [](Writer& w) {
         auto& h = w.header;
         h.memory_slots = 1, h.memory_orders = 1, h.memory_heads = 1, h.memory_rows = 8, h.memory_dim = 16;
         h.memory_taps = 1, h.memory_tap_stride = 1, h.memory_layers[0] = 2;
       },
       nullptr, false},
      {"memory taps 0",
       [](Writer& w) {
         // memory_taps is left unset here, unlike the accepted case above, and the file is
         // refused.
         auto& h = w.header;
         h.memory_slots = 1, h.memory_orders = 1, h.memory_heads = 1, h.memory_rows = 8, h.memory_dim = 16;
         h.memory_tap_stride = 1;
       },
       nullptr, false},
      {"context_length 0", [](Writer& w) { w.header.context_length = 0; }, nullptr, false},
      {"rotary_base 0", [](Writer& w) { w.header.rotary_base = 0.0f; }, nullptr, false},
      {"rotary_base negative", [](Writer& w) { w.header.rotary_base = -1.0f; }, nullptr, false},
      {"rotary_base NaN", [=](Writer& w) { w.header.rotary_base = nan; }, nullptr, false},
      // Entries.
      {"kind1 ndim0 size 2", only_entry(array_entry(1, 0, {}, 2)), nullptr, true},
      {"kind1 ndim0 size 4", only_entry(array_entry(1, 0, {}, 4)), nullptr, false},
      {"kind1 2x3", only_entry(array_entry(1, 2, {2, 3}, 12)), nullptr, true},
      {"kind1 zero dim", only_entry(array_entry(1, 2, {2, 0}, 0)), nullptr, false},
      {"kind1 ndim 5", only_entry(array_entry(1, 5, {1, 1, 1, 1}, 2)), nullptr, false},
      {"kind1 wrapping dims",
       only_entry(array_entry(1, 4, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 4}, 2)), nullptr, false},
      {"kind2 ndim0 size 4", only_entry(array_entry(2, 0, {}, 4)), nullptr, true},
      {"kind2 at offset 6",
       [](Writer& w) {
         // Overwrites the offset add() chose, to test where a single 4-byte kind-2 element may
         // start.
         w.entries.clear();
         w.add(array_entry(2, 1, {1, 0, 0, 0}, 4));
         w.entries[0].offset = 6;
       },
       nullptr, false},
      {"kind2 at offset 8",
       [](Writer& w) {
         w.entries.clear();
         w.add(array_entry(2, 1, {1, 0, 0, 0}, 4));
         w.entries[0].offset = 8;
       },
       nullptr, true},
      {"kind3 3x130 bits 5 size 204", only_entry(quant_entry(3, 130, 5, 204)), nullptr, true},
      {"kind3 3x130 bits 0 size 396", only_entry(quant_entry(3, 130, 0, 396)), nullptr, true},
      {"kind3 3x130 bits 4 size 395", only_entry(quant_entry(3, 130, 4, 395)), nullptr, false},
      {"kind3 bits 1", only_entry(quant_entry(2, 256, 1, 2 * 2 * 18)), nullptr, true},
      {"kind3 bits 3", only_entry(quant_entry(2, 256, 3, 2 * 2 * 50)), nullptr, true},
      // bits 8 has a self-consistent size of 16 * 8 bytes per group; nothing decodes it.
      {"kind3 bits 8", only_entry(quant_entry(1, 128, 8, 130)), nullptr, false},
      {"kind3 bits -1", only_entry(quant_entry(1, 128, -1, 0)), nullptr, false},
      {"kind3 group 64",
       [](Writer& w) {
         // Entry 2 is the base 3 x 130 matrix; only its group changes, and 64 is refused.
         w.entries[2].group = 64;
       },
       nullptr, false},
      {"kind3 ndim 3", [](Writer& w) { w.entries[2].ndim = 3; }, nullptr, false},
      {"kind3 zero rows", only_entry(quant_entry(0, 130, 4, 0)), nullptr, false},
      {"kind3 odd offset", [](Writer& w) { w.entries[2].offset = w.data_offset(2) + 1; }, nullptr, false},
      {"kind4 ndim 1", [](Writer& w) { w.entries[3].ndim = 1; }, nullptr, false},
      {"kind4 odd offset any size",
       [](Writer& w) {
         // Kind 4 has no alignment or element size: an odd offset with size 3 still parses because
         // the blob stays inside the file.
         w.entries[3].offset = w.data_offset(3) + 1;
         w.entries[3].size = 3;
       },
       nullptr, true},
      {"kind 0", [](Writer& w) { w.entries[3].kind = 0; }, nullptr, false},
      {"kind 5", [](Writer& w) { w.entries[3].kind = 5; }, nullptr, false},
      {"entry past end by one", [](Writer& w) { w.entries[3].size = 6; }, nullptr, false},
      {"offset past end", [](Writer& w) { w.entries[3].offset = 1u << 20; }, nullptr, false},
      {"huge size wraps", [](Writer& w) { w.entries[3].size = ~uint64_t{0}; }, nullptr, false},
  };
  // Each case starts from a fresh base file, so the expected result depends on that case's edits
  // alone.
  for (const Mutation& m : table) {
    Writer w = base_writer();
    if (m.edit_writer) m.edit_writer(w);
    auto bytes = w.build();
    if (m.edit_bytes) m.edit_bytes(bytes);
    // The row's name in the failure message tells which case broke.
    EXPECT_EQ(parses(bytes), m.accepted) << m.name;
  }
}

TEST(Checkpoint, FileSizeBoundaries) {
  Writer w;
  auto bytes = w.build();  // header + block, no entries: 308 bytes
  ASSERT_EQ(bytes.size(), 308u);
  EXPECT_TRUE(parses(bytes));
  CheckpointDirectory dir;
  // 307 bytes cut the block short by one byte. 195 is one byte below the 196 that VersionOneNotice
  // needs even to report a version-1 tag.
  EXPECT_FALSE(parse_checkpoint_header(dir, bytes.data(), 307));
  EXPECT_FALSE(parse_checkpoint_header(dir, bytes.data(), 195));
  // A null buffer of size 0 is refused.
  EXPECT_FALSE(parse_checkpoint_header(dir, nullptr, 0));

  // entry_count exactly fits the table space, one more does not.
  bytes.resize(308 + 44 * 3 + 43);
  for (size_t i = 0; i < 3; ++i) {
    bytes[zolt::entry_field_offset(i, ent::kind)] = 4;  // empty blobs at offset 0
  }
  set_header(bytes, hdr::entry_count, 3);
  EXPECT_TRUE(parses(bytes));
  set_header(bytes, hdr::entry_count, 4);
  EXPECT_FALSE(parses(bytes));
}

TEST(Checkpoint, VersionOneNotice) {
  // The rest of the header is zero, so the notice comes from the tag alone and the parse still
  // fails.
  std::vector<uint8_t> bytes(196, 0);
  zolt::put_u32(bytes, 0, kZoltTagV1);
  {
    test::StderrCapture cap;
    EXPECT_FALSE(parses(bytes));
    EXPECT_EQ(cap.finish(),
              "tarvex: this is a format-v1 .zolt (tag 0x05E12A83); the engine reads format v2 "
              "(tag 0x05E12A84) - re-export the checkpoint\n");
  }
  {
    test::StderrCapture cap;
    CheckpointDirectory dir;
    // One byte short, the parser refuses without printing the notice.
    EXPECT_FALSE(parse_checkpoint_header(dir, bytes.data(), 195));
    EXPECT_EQ(cap.finish(), "");
  }
}

// The size rule the reader applies to kind-3 entries is the one the kernels
// hold views to: exact in the file, at least as much for a view.
TEST(Checkpoint, QuantMatrixSizeRule) {
  TensorDesc t{};
  t.kind = 3;
  t.ndim = 2;
  t.dims[0] = 3;
  t.dims[1] = 130;
  t.group = 128;
  const uint8_t byte = 0;
  t.data = &byte;
  // Expected counts for a 3 x 130 matrix, which has 6 groups. Bits 4 and 0 take 66 bytes per
  // group, bits 5 take 34, bits 1 take 18 and bits 3 take 50. Bits 6, bits -1 and group 64 give 0.
  const struct {
    int32_t bits;
    uint32_t group;
    uint64_t bytes;
  } cases[] = {{4, 128, 396}, {0, 128, 396}, {5, 128, 204}, {1, 128, 108}, {3, 128, 300},
               {6, 128, 0},   {-1, 128, 0},  {4, 64, 0}};
  for (const auto& c : cases) {
    t.bits = c.bits;
    t.group = c.group;
    EXPECT_EQ(quant_matrix_bytes(t), c.bytes) << c.bits << " " << c.group;
    // With size equal to the computed count, decodable holds exactly when that count is nonzero.
    t.size = c.bytes;
    EXPECT_EQ(quant_matrix_decodable(t), c.bytes != 0) << c.bits << " " << c.group;
  }
  t.bits = 4;
  t.group = 128;
  // 395 fails and 397 passes, so decodable needs size to be at least the computed count, not equal
  // to it.
  t.size = 395;
  EXPECT_FALSE(quant_matrix_decodable(t));
  t.size = 397;
  EXPECT_TRUE(quant_matrix_decodable(t));
  // Zero rows give zero bytes, which the mutation table treats as a refused entry.
  t.dims[0] = 0;
  EXPECT_EQ(quant_matrix_bytes(t), 0u);
  // The largest dims: ceil(0xFFFFFFFF / 128) = 33554432 groups per row, times 66 bytes, times
  // 0xFFFFFFFF rows. The product still fits in 64 bits, so the count comes out exact instead of
  // wrapping.
  t.dims[0] = 0xFFFFFFFFu;
  t.dims[1] = 0xFFFFFFFFu;
  EXPECT_EQ(quant_matrix_bytes(t), uint64_t{0xFFFFFFFFu} * 33554432u * 66u);
}

}  // namespace
}  // namespace tarvex
