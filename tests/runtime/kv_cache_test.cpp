/*
 * Exercises the key/value cache: laying one arena out into per-layer regions, keeping or replacing
 * that mapping, growing it while carrying contents, recovering when a map is refused, slot
 * arithmetic, and the store that normalises, rotates and encodes keys and values. The fixture
 * installs a heap allocator through set_kv_arena_allocator before each test and removes it
 * afterwards, checking that every mapping handed out was released. shape_model builds a
 * three-layer model from a Shape. regions_of, fill and expect_filled derive region bounds from the
 * layout and write and check deterministic patterns, so a region moved to the wrong place by
 * growth shows up. The ref:: functions supply the expected int8 and packed codes.
 */
#include "runtime/kv_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "runtime/model.h"
#include "runtime/norm.h"
#include "runtime/quant.h"
#include "runtime/rotary.h"
#include "tests/support/kv_reference.h"

namespace tarvex {
namespace {

// Cache mappings on the heap, so the sanitizers see any access past a
// region; counts the maps and refuses the one numbered `fail_at`.
struct HeapArena {
  // Counts every call to map, refused ones included, so before a call it equals that call's index;
  // with fail_at 1 and one successful layout, the next map is refused.
  int32_t maps = 0;
  // Indices start at 0, so the default of -1 never matches and no map is refused.
  int32_t fail_at = -1;
  // Mappings handed out and not yet unmapped; TearDown requires it to be back at zero.
  int32_t live = 0;

  // The index is taken before the refusal check, so a refused call still uses up its number.
  // Zero-size requests return null too. The block is zeroed because tests rely on a fresh mapping
  // reading as zero, for example the marker byte after a replacement and the padding columns of
  // the transposed values.
  static void* map(void* context, uint64_t size) {
    auto* self = static_cast<HeapArena*>(context);
    const int32_t index = self->maps++;
    if (index == self->fail_at || size == 0) return nullptr;
    void* p = nullptr;
    if (posix_memalign(&p, 64, size) != 0) return nullptr;
    std::memset(p, 0, size);
    ++self->live;
    return p;
  }
  // The size argument is not needed here, because free releases whatever posix_memalign returned.
  static void unmap(void* context, void* address, uint64_t) {
    --static_cast<HeapArena*>(context)->live;
    std::free(address);
  }
};

// Each test gets its own HeapArena, so the map counts and live counts start from zero per test
// unless a test resets heap_ itself.
class KvCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The context pointer is heap_, which lets the static callbacks update this fixture's
    // counters.
    const KvArenaAllocator allocator{&heap_, HeapArena::map, HeapArena::unmap};
    set_kv_arena_allocator(&allocator);
  }
  void TearDown() override {
    // Null selects the system's mapping again, so later tests that do not use this fixture do not
    // see the heap arena.
    set_kv_arena_allocator(nullptr);
    // Models in the tests are locals destroyed before TearDown runs, so any mapping still live
    // here was leaked.
    EXPECT_EQ(heap_.live, 0) << "a mapping was not released";
  }
  HeapArena heap_;
};

struct Shape {
  // 0 selects int8 rows with per-head float scales and a transposed value copy; 2, 3 or 4 selects
  // packed codes with per-head float norms (see regions_of).
  int32_t bits = 0;
  int32_t sliding = 0;  // sliding window; layer 1 is always global
  // Number of blocks in the memory ring; each block holds memory_length rows of kDModel int8
  // values plus their scales.
  uint32_t memory_slots = 0;
  int32_t sinks = 0;
  // Upper bound on the slots of any layer; the layout table shows a layer length of min(window +
  // sinks, capacity).
  int32_t capacity = 0;
};

// The value head width differs from the key head width, so a key region sized or indexed like a
// value region, or the reverse, is caught.
constexpr uint32_t kLayers = 3, kHeads = 4, kKvHeads = 2, kHeadDim = 16, kVHeadDim = 32, kDModel = 64;
// Elements per slot: 2 * 16 = 32 for keys and 2 * 32 = 64 for values.
constexpr uint64_t kKvDim = kKvHeads * kHeadDim, kVKvDim = kKvHeads * kVHeadDim;

// Builds the model state that layout and store read. Codebooks and rotary tables are built here so
// the compressed store and the rotation have their inputs before any test uses them.
void shape_model(Model& m, const Shape& s) {
  model_construct(m, 1);
  ModelConfig& c = m.config;
  c.n_layers = kLayers;
  c.n_heads = kHeads;
  c.n_kv_heads = kKvHeads;
  c.head_dim = kHeadDim;
  c.v_head_dim = kVHeadDim;
  c.d_model = kDModel;
  c.memory_slots = s.memory_slots;
  // Only bit 1 is set: layers 0 and 2 use the sliding window, and layer 1 uses window_length.
  c.global_layer_mask = 0b010;
  c.rotary_base = 10000.0f;
  m.kv_bits = s.bits;
  m.window_length = 160;
  m.sliding_window = s.sliding;
  // The memory ring follows the sliding window when there is one, otherwise the global window of
  // 160.
  m.memory_window = s.sliding != 0 ? s.sliding : 160;
  m.max_window = std::max(160, s.sliding);
  m.context_tokens = 1000;
  m.sink_count = s.sinks;
  m.kv_capacity = s.capacity;
  const std::vector<float> block = ref::kv_codebook_block();
  build_codebooks(block.data(), s.bits, m.codebook_levels, m.codebooks);
  build_rotary_tables(m);
}

struct Region {
  const void* start;
  uint64_t bytes;
};

// The regions of the current layout in mapping order.
std::vector<Region> regions_of(const Model& m) {
  const KvCache& kv = m.kv_cache;
  std::vector<Region> out;
  for (uint32_t l = 0; l < kLayers; ++l) {
    const uint64_t len = static_cast<uint64_t>(kv.layer_lengths[l]);
    if (m.kv_bits == 0) {
      out.push_back({kv.k_rows[l], len * kKvDim});
      out.push_back({kv.v_rows[l], len * kVKvDim});
      // The transposed copy is sized by the stride rather than the length: each of the 64 value
      // elements gets a row of stride slots, padded past the length.
      out.push_back({kv.v_transposed[l], static_cast<uint64_t>(kv.layer_strides[l]) * kVKvDim});
      out.push_back({kv.k_scales[l], len * kKvHeads * 4});
      out.push_back({kv.v_scales[l], len * kKvHeads * 4});
    } else {
      const uint64_t b = static_cast<uint64_t>(m.kv_bits);
      out.push_back({kv.k_codes[l], len * b * kKvDim / 8});
      out.push_back({kv.v_codes[l], len * b * kVKvDim / 8});
      out.push_back({kv.k_norms[l], len * kKvHeads * 4});
      out.push_back({kv.v_norms[l], len * kKvHeads * 4});
    }
  }
  if (m.config.memory_slots > 0) {
    // The ring holds memory_slots blocks of memory_length rows each.
    const uint64_t rows = uint64_t{m.config.memory_slots} * static_cast<uint64_t>(kv.memory_length);
    out.push_back({kv.memory_values, rows * kDModel});
    // One float scale per 32 values, so 64 / 32 = 2 scales per row.
    out.push_back({kv.memory_scales, rows * (kDModel / 32) * 4});
  }
  return out;
}

TEST_F(KvCacheTest, LayoutTable) {
  struct Case {
    Shape shape;
    std::vector<int32_t> lengths, strides;
    int32_t memory_length;
    uint64_t size;
  };
  // Worked case one: 70 slots give keys of 70 * 32 = 2240 bytes, values of 4480, a transposed copy
  // of 128 * 64 = 8192, and two scale lists of 560. With 64-byte alignment a layer spans 16064
  // bytes, the last one ending at 16048, so 2 * 16064 + 16048 = 48176 rounds up to 48192. Strides
  // are the length rounded up to 64, as in 170 becoming 192.
  const Case cases[] = {
      {{0, 0, 0, 10, 70}, {70, 70, 70}, {128, 128, 128}, 70, 48192},
      {{0, 40, 2, 10, 200}, {50, 170, 50}, {64, 192, 64}, 50, 58208},
      {{3, 40, 1, 0, 200}, {40, 160, 40}, {64, 192, 64}, 40, 15424},
      {{2, 0, 0, 5, 3}, {3, 3, 3}, {64, 64, 64}, 3, 768},
      {{4, 24, 1, 30, 500}, {54, 190, 54}, {64, 192, 64}, 54, 23152},
  };
  for (const Case& tc : cases) {
    // The trace names the shape so that a failing expectation identifies which row of the table
    // broke.
    SCOPED_TRACE(testing::Message() << "bits " << tc.shape.bits << " sliding " << tc.shape.sliding << " memory "
                                    << tc.shape.memory_slots << " sinks " << tc.shape.sinks);
    Model m;
    shape_model(m, tc.shape);
    ASSERT_TRUE(layout_kv_cache(m));
    const KvCache& kv = m.kv_cache;
    EXPECT_EQ(kv.layer_lengths, tc.lengths);
    EXPECT_EQ(kv.layer_strides, tc.strides);
    EXPECT_EQ(kv.memory_length, tc.memory_length);
    EXPECT_EQ(kv.arena_size, tc.size);
    EXPECT_EQ(kv.laid_out_sink_count, tc.shape.sinks);
    ASSERT_NE(kv.arena, nullptr);

    // Regions in order, 64-byte aligned, disjoint and inside the mapping.
    const std::vector<Region> regions = regions_of(m);
    const uint8_t* base = kv.arena;
    uint64_t end = 0;
    for (const Region& r : regions) {
      ASSERT_NE(r.start, nullptr);
      // Offsets are measured from the arena base, which posix_memalign aligns to 64, so offset %
      // 64 checks each region's own alignment.
      const uint64_t offset = static_cast<uint64_t>(static_cast<const uint8_t*>(r.start) - base);
      EXPECT_EQ(offset % 64, 0u);
      EXPECT_GE(offset, end);
      // A gap of 64 or more would mean bytes beyond the alignment padding between regions, and a
      // negative gap is excluded by the check above.
      EXPECT_LT(offset - end, 64u);
      end = offset + r.bytes;
    }
    // The size ends the last region, aligned when the memory ring is empty.
    EXPECT_EQ(tc.shape.memory_slots > 0 ? end : (end + 63) / 64 * 64, kv.arena_size);
    // The lists of the other form stay null.
    for (uint32_t l = 0; l < kLayers; ++l) {
      if (tc.shape.bits == 0) {
        EXPECT_EQ(kv.k_codes[l], nullptr);
        EXPECT_EQ(kv.v_norms[l], nullptr);
      } else {
        EXPECT_EQ(kv.k_rows[l], nullptr);
        EXPECT_EQ(kv.v_transposed[l], nullptr);
      }
    }
    if (tc.shape.memory_slots == 0) {
      EXPECT_EQ(kv.memory_values, nullptr);
    }
  }
}

// Lowering the capacity to 60 keeps the single mapping and its bytes, with the global layer
// shortened to 60. Raising it to 400 needs more bytes, so a second map happens and the first is
// released (live stays 1). The global length then stops at 160 + 10 = 170, which is below 400.
TEST_F(KvCacheTest, LayoutKeepsAFittingMappingAndReplacesASmallerOne) {
  Model m;
  shape_model(m, {0, 40, 1, 10, 100});
  ASSERT_TRUE(layout_kv_cache(m));
  uint8_t* first = m.kv_cache.arena;
  const uint64_t first_size = m.kv_cache.arena_size;
  // A marker byte: it survives only if the kept mapping is neither cleared nor replaced.
  first[5] = 0x5A;
  m.kv_capacity = 60;
  ASSERT_TRUE(layout_kv_cache(m));
  EXPECT_EQ(heap_.maps, 1);
  EXPECT_EQ(m.kv_cache.arena, first);
  EXPECT_EQ(m.kv_cache.arena_size, first_size);
  EXPECT_EQ(m.kv_cache.arena[5], 0x5A);
  EXPECT_EQ(m.kv_cache.layer_lengths[1], 60);

  m.kv_capacity = 400;
  ASSERT_TRUE(layout_kv_cache(m));
  EXPECT_EQ(heap_.maps, 2);
  EXPECT_EQ(heap_.live, 1);
  EXPECT_GT(m.kv_cache.arena_size, first_size);
  // HeapArena zeroes each new block, so a zero here shows the arena was replaced.
  EXPECT_EQ(m.kv_cache.arena[5], 0);  // a fresh mapping
  EXPECT_EQ(m.kv_cache.layer_lengths[1], 170);
}

// After the sinks were changed in place, a re-layout over the kept mapping
// finds the rows where they were written.
TEST_F(KvCacheTest, RelayoutUsesTheSinkCountOfTheMapping) {
  // With no sliding window and 20 sinks, each layer has 160 + 20 = 180 slots, which is below the
  // capacity of 1000.
  Model m;
  shape_model(m, {0, 0, 1, 20, 1000});
  ASSERT_TRUE(layout_kv_cache(m));
  // A by-value copy keeps the old pointer lists and lengths for the comparisons below.
  const KvCache before = m.kv_cache;
  EXPECT_EQ(before.layer_lengths[0], 180);
  m.sink_count = 10;
  // relayout_kv_cache keeps the sink count the mapping was laid out with (20), not the model's new
  // 10, so every region pointer stays where the rows were written.
  ASSERT_TRUE(relayout_kv_cache(m));
  EXPECT_EQ(m.kv_cache.laid_out_sink_count, 20);
  EXPECT_EQ(m.kv_cache.arena, before.arena);
  EXPECT_EQ(m.kv_cache.layer_lengths, before.layer_lengths);
  EXPECT_EQ(m.kv_cache.v_rows, before.v_rows);
  EXPECT_EQ(m.kv_cache.memory_scales, before.memory_scales);
  // A layout for the new sink count moves the regions.
  ASSERT_TRUE(layout_kv_cache(m));
  EXPECT_EQ(m.kv_cache.laid_out_sink_count, 10);
  // With 10 sinks the layers shrink to 170 slots, so the regions of layer 1 start earlier than
  // before.
  EXPECT_EQ(m.kv_cache.layer_lengths[0], 170);
  EXPECT_NE(m.kv_cache.v_rows[1], before.v_rows[1]);
}

// Distinct per layer and region, so a region copied into the wrong place or with the wrong offset
// fails the comparison.
uint8_t pattern(uint64_t layer, uint64_t region, uint64_t i) {
  return static_cast<uint8_t>(i * 31 + layer * 7 + region * 13 + 1);
}
// Whole and half numbers far below 2^24 are exact in float, so ASSERT_EQ can compare them without
// tolerance.
float pattern_float(uint64_t layer, uint64_t region, uint64_t i) {
  return static_cast<float>(i) + 1000.0f * static_cast<float>(layer) + 0.5f * static_cast<float>(region);
}

// Writes a pattern into the first `slots[l]` slots of every list and into
// `memory_rows` rows of the memory ring; the transposed copy follows the
// value rows.
void fill(Model& m, const std::vector<int32_t>& slots, int32_t memory_rows) {
  // Writes through the region pointers of the current layout, so it must follow a successful
  // layout.
  KvCache& kv = m.kv_cache;
  for (uint64_t l = 0; l < kLayers; ++l) {
    const uint64_t n = static_cast<uint64_t>(slots[l]);
    if (m.kv_bits == 0) {
      for (uint64_t i = 0; i < n * kKvDim; ++i) kv.k_rows[l][i] = static_cast<int8_t>(pattern(l, 0, i));
      for (uint64_t i = 0; i < n * kVKvDim; ++i) kv.v_rows[l][i] = static_cast<int8_t>(pattern(l, 1, i));
      for (uint64_t i = 0; i < n * kKvHeads; ++i) kv.k_scales[l][i] = pattern_float(l, 2, i);
      for (uint64_t i = 0; i < n * kKvHeads; ++i) kv.v_scales[l][i] = pattern_float(l, 3, i);
      const uint64_t stride = static_cast<uint64_t>(kv.layer_strides[l]);
      for (uint64_t s = 0; s < n; ++s)
        for (uint64_t e = 0; e < kVKvDim; ++e) kv.v_transposed[l][e * stride + s] = kv.v_rows[l][s * kVKvDim + e];
    } else {
      const uint64_t b = static_cast<uint64_t>(m.kv_bits);
      for (uint64_t i = 0; i < n * b * kKvDim / 8; ++i) kv.k_codes[l][i] = pattern(l, 0, i);
      for (uint64_t i = 0; i < n * b * kVKvDim / 8; ++i) kv.v_codes[l][i] = pattern(l, 1, i);
      for (uint64_t i = 0; i < n * kKvHeads; ++i) kv.k_norms[l][i] = pattern_float(l, 2, i);
      for (uint64_t i = 0; i < n * kKvHeads; ++i) kv.v_norms[l][i] = pattern_float(l, 3, i);
    }
  }
  const uint64_t ml = static_cast<uint64_t>(kv.memory_length);
  for (uint64_t j = 0; j < m.config.memory_slots; ++j) {
    // Block j of the ring starts at j * memory_length rows; only its first memory_rows rows are
    // written.
    for (uint64_t i = 0; i < static_cast<uint64_t>(memory_rows) * kDModel; ++i)
      kv.memory_values[j * ml * kDModel + i] = static_cast<int8_t>(pattern(j, 4, i));
    for (uint64_t i = 0; i < static_cast<uint64_t>(memory_rows) * (kDModel / 32); ++i)
      kv.memory_scales[j * ml * (kDModel / 32) + i] = pattern_float(j, 5, i);
  }
}

// Every slot that `fill` wrote holds the same bytes, and the transposed
// copy equals the value rows (with zero padding columns).
void expect_filled(const Model& m, const std::vector<int32_t>& slots, int32_t memory_rows) {
  // Uses the current layout's pointers and strides, so the check holds across a growth that moved
  // the regions.
  const KvCache& kv = m.kv_cache;
  for (uint64_t l = 0; l < kLayers; ++l) {
    SCOPED_TRACE(testing::Message() << "layer " << l);
    const uint64_t n = static_cast<uint64_t>(slots[l]);
    // The layout must still have at least as many slots as were filled, or the reads below would
    // pass the region.
    ASSERT_GE(kv.layer_lengths[l], slots[l]);
    if (m.kv_bits == 0) {
      for (uint64_t i = 0; i < n * kKvDim; ++i) ASSERT_EQ(kv.k_rows[l][i], static_cast<int8_t>(pattern(l, 0, i)));
      for (uint64_t i = 0; i < n * kVKvDim; ++i) ASSERT_EQ(kv.v_rows[l][i], static_cast<int8_t>(pattern(l, 1, i)));
      for (uint64_t i = 0; i < n * kKvHeads; ++i) ASSERT_EQ(kv.k_scales[l][i], pattern_float(l, 2, i));
      for (uint64_t i = 0; i < n * kKvHeads; ++i) ASSERT_EQ(kv.v_scales[l][i], pattern_float(l, 3, i));
      const uint64_t stride = static_cast<uint64_t>(kv.layer_strides[l]);
      const uint64_t len = static_cast<uint64_t>(kv.layer_lengths[l]);
      // Every column up to the stride is checked: slots below the length must mirror the value
      // rows, and padding columns past it must be zero.
      for (uint64_t e = 0; e < kVKvDim; ++e) {
        for (uint64_t s = 0; s < stride; ++s) {
          const int8_t want = s < len ? kv.v_rows[l][s * kVKvDim + e] : 0;
          ASSERT_EQ(kv.v_transposed[l][e * stride + s], want) << e << " " << s;
        }
      }
    } else {
      const uint64_t b = static_cast<uint64_t>(m.kv_bits);
      for (uint64_t i = 0; i < n * b * kKvDim / 8; ++i) ASSERT_EQ(kv.k_codes[l][i], pattern(l, 0, i));
      for (uint64_t i = 0; i < n * b * kVKvDim / 8; ++i) ASSERT_EQ(kv.v_codes[l][i], pattern(l, 1, i));
      for (uint64_t i = 0; i < n * kKvHeads; ++i) ASSERT_EQ(kv.k_norms[l][i], pattern_float(l, 2, i));
      for (uint64_t i = 0; i < n * kKvHeads; ++i) ASSERT_EQ(kv.v_norms[l][i], pattern_float(l, 3, i));
    }
  }
  const uint64_t ml = static_cast<uint64_t>(kv.memory_length);
  for (uint64_t j = 0; j < m.config.memory_slots; ++j) {
    for (uint64_t i = 0; i < static_cast<uint64_t>(memory_rows) * kDModel; ++i)
      ASSERT_EQ(kv.memory_values[j * ml * kDModel + i], static_cast<int8_t>(pattern(j, 4, i)));
    for (uint64_t i = 0; i < static_cast<uint64_t>(memory_rows) * (kDModel / 32); ++i)
      ASSERT_EQ(kv.memory_scales[j * ml * (kDModel / 32) + i], pattern_float(j, 5, i));
  }
}

TEST_F(KvCacheTest, GrowthCarriesEverySlotTheMemoryRingAndTheSlotMaps) {
  for (int32_t bits : {0, 3}) {
    SCOPED_TRACE(testing::Message() << "bits " << bits);
    Model m;
    // Capacity 60 caps the global layer at 60, while the sliding layers keep 40 + 10 = 50 slots.
    shape_model(m, {bits, 40, 2, 10, 60});
    ASSERT_TRUE(layout_kv_cache(m));
    KvCache& kv = m.kv_cache;
    const std::vector<int32_t> old_lengths = kv.layer_lengths;
    EXPECT_EQ(old_lengths, (std::vector<int32_t>{50, 60, 50}));
    kv.slot_map.assign(60, -1);
    kv.sliding_slot_map.assign(60, -1);
    // With window 160 and 10 sinks every position below 170 keeps its own slot, so slot_map[p] is
    // p. With window 40, positions 50 to 59 wrap to slots 10 to 19, and the later positions
    // overwrite the earlier ones, which map_b records.
    for (int32_t p = 0; p < 60; ++p) kv.slot_map[static_cast<size_t>(slot_of(m, p, 160))] = p;
    for (int32_t p = 0; p < 60; ++p) kv.sliding_slot_map[static_cast<size_t>(slot_of(m, p, 40))] = p;
    const std::vector<int32_t> map_a = kv.slot_map, map_b = kv.sliding_slot_map;
    // Fills every slot of every layer and every ring row, so any byte the growth fails to carry is
    // caught.
    fill(m, old_lengths, kv.memory_length);
    const int32_t old_memory = kv.memory_length;
    uint8_t* old_arena = kv.arena;

    // Growth to 150 replaces the arena, frees the old one, lengthens only the global layer, and
    // extends both slot maps to 150 entries, with -1 after the carried 60.
    ASSERT_TRUE(grow_kv_cache(m, 150));
    EXPECT_EQ(m.kv_capacity, 150);
    EXPECT_NE(kv.arena, old_arena);
    EXPECT_EQ(heap_.live, 1);
    EXPECT_EQ(kv.layer_lengths, (std::vector<int32_t>{50, 150, 50}));
    expect_filled(m, old_lengths, old_memory);
    ASSERT_EQ(kv.slot_map.size(), 150u);
    ASSERT_EQ(kv.sliding_slot_map.size(), 150u);
    for (size_t s = 0; s < 150; ++s) {
      EXPECT_EQ(kv.slot_map[s], s < 60 ? map_a[s] : -1);
      EXPECT_EQ(kv.sliding_slot_map[s], s < 60 ? map_b[s] : -1);
    }
  }
}

TEST_F(KvCacheTest, GrowthWithoutSlidingWindowKeepsTheSlidingMapEmpty) {
  Model m;
  // No sliding window: the sliding slot map must stay empty after growth, while the slot map is
  // extended from 30 to 90 entries.
  shape_model(m, {0, 0, 0, 4, 30});
  ASSERT_TRUE(layout_kv_cache(m));
  m.kv_cache.slot_map.assign(30, -1);
  m.kv_cache.slot_map[3] = 3;
  ASSERT_TRUE(grow_kv_cache(m, 90));
  EXPECT_EQ(m.kv_cache.slot_map.size(), 90u);
  EXPECT_EQ(m.kv_cache.slot_map[3], 3);
  EXPECT_TRUE(m.kv_cache.sliding_slot_map.empty());
}

// Sinks that shrank in place give a sliding layer fewer slots than it had;
// only the slots the new layout has are carried.
TEST_F(KvCacheTest, GrowthAfterTheSinksShrankCarriesTheSlotsThatRemain) {
  Model m;
  // With 20 sinks, 40 + 20 and 160 + 20 both exceed the capacity, so all three layers hold 60
  // slots.
  shape_model(m, {0, 40, 1, 20, 60});
  ASSERT_TRUE(layout_kv_cache(m));
  EXPECT_EQ(m.kv_cache.layer_lengths, (std::vector<int32_t>{60, 60, 60}));
  fill(m, m.kv_cache.layer_lengths, m.kv_cache.memory_length);
  m.sink_count = 5;
  // After the sinks drop to 5, the sliding layers and the ring get 40 + 5 = 45 slots, so only the
  // first 45 of their 60 filled slots are carried, while the global layer carries all 60.
  ASSERT_TRUE(grow_kv_cache(m, 100));
  EXPECT_EQ(m.kv_cache.layer_lengths, (std::vector<int32_t>{45, 100, 45}));
  EXPECT_EQ(m.kv_cache.memory_length, 45);
  EXPECT_EQ(m.kv_cache.laid_out_sink_count, 5);
  expect_filled(m, {45, 60, 45}, 45);
}

TEST_F(KvCacheTest, RefusedMapsAreReportedAtEveryMap) {
  {  // The first layout.
    // A fresh counter for each block, so fail_at counts maps from this block only.
    heap_ = HeapArena{};
    heap_.fail_at = 0;
    Model m;
    shape_model(m, {0, 40, 1, 10, 60});
    // A refused first map must leave the cache empty: no arena, a size of zero, zero lengths and
    // null region pointers in both forms.
    EXPECT_FALSE(layout_kv_cache(m));
    const KvCache& kv = m.kv_cache;
    EXPECT_EQ(kv.arena, nullptr);
    EXPECT_EQ(kv.arena_size, 0u);
    EXPECT_EQ(kv.layer_lengths, (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(kv.memory_length, 0);
    EXPECT_EQ(kv.memory_values, nullptr);
    for (uint32_t l = 0; l < kLayers; ++l) {
      EXPECT_EQ(kv.k_rows[l], nullptr);
      EXPECT_EQ(kv.v_transposed[l], nullptr);
      EXPECT_EQ(kv.k_codes[l], nullptr);
    }
  }
  {  // A layout that needs a larger mapping: the old one is gone as well.
    heap_ = HeapArena{};
    // Map 0 serves the first layout, and map 1, requested for the larger capacity, is refused.
    heap_.fail_at = 1;
    Model m;
    shape_model(m, {3, 40, 1, 10, 60});
    ASSERT_TRUE(layout_kv_cache(m));
    m.kv_capacity = 400;
    EXPECT_FALSE(layout_kv_cache(m));
    EXPECT_EQ(m.kv_cache.arena, nullptr);
    EXPECT_EQ(m.kv_cache.k_codes[0], nullptr);
    // The old mapping was released before the refused map, so nothing is live afterwards.
    EXPECT_EQ(heap_.live, 0);
  }
  for (int32_t bits : {0, 4}) {  // Growth: everything stays as it was.
    SCOPED_TRACE(testing::Message() << "bits " << bits);
    heap_ = HeapArena{};
    // The initial layout uses map 0; the first growth asks for map 1 and is refused, and the retry
    // below gets map 2.
    heap_.fail_at = 1;
    Model m;
    shape_model(m, {bits, 40, 1, 10, 60});
    ASSERT_TRUE(layout_kv_cache(m));
    KvCache& kv = m.kv_cache;
    kv.slot_map.assign(60, -1);
    // A non-default value, so a growth that reset or resized the sliding map would be detected.
    kv.sliding_slot_map.assign(60, 7);
    fill(m, kv.layer_lengths, kv.memory_length);
    const KvCache before = kv;
    // A byte snapshot of the whole arena, compared after the refused growth and after the
    // out-of-range store.
    const std::vector<uint8_t> bytes(kv.arena, kv.arena + kv.arena_size);

    // A refused growth must leave capacity, layout, pointers, slot maps and the live count exactly
    // as they were.
    EXPECT_FALSE(grow_kv_cache(m, 150));
    EXPECT_EQ(m.kv_capacity, 60);
    EXPECT_EQ(kv.arena, before.arena);
    EXPECT_EQ(kv.arena_size, before.arena_size);
    EXPECT_EQ(kv.laid_out_sink_count, before.laid_out_sink_count);
    EXPECT_EQ(kv.layer_lengths, before.layer_lengths);
    EXPECT_EQ(kv.layer_strides, before.layer_strides);
    EXPECT_EQ(kv.k_rows, before.k_rows);
    EXPECT_EQ(kv.v_rows, before.v_rows);
    EXPECT_EQ(kv.v_transposed, before.v_transposed);
    EXPECT_EQ(kv.k_scales, before.k_scales);
    EXPECT_EQ(kv.v_scales, before.v_scales);
    EXPECT_EQ(kv.k_codes, before.k_codes);
    EXPECT_EQ(kv.v_codes, before.v_codes);
    EXPECT_EQ(kv.k_norms, before.k_norms);
    EXPECT_EQ(kv.v_norms, before.v_norms);
    EXPECT_EQ(kv.memory_values, before.memory_values);
    EXPECT_EQ(kv.memory_scales, before.memory_scales);
    EXPECT_EQ(kv.memory_length, before.memory_length);
    EXPECT_EQ(kv.slot_map, before.slot_map);
    EXPECT_EQ(kv.sliding_slot_map, before.sliding_slot_map);
    EXPECT_EQ(heap_.live, 1);

    // A store for a position past the layer's length writes nothing.
    std::vector<float> q(kHeads * kHeadDim, 1.0f), k(kKvDim, 2.0f), v(kVKvDim, 3.0f);
    LayerWeights weights;
    // Rotary rows are prepared for position 100, which lies past layer 1's 60 slots after the
    // growth was refused.
    prepare_rotary_tables(m, 100, 1);
    PrepareQkStoreKvClosure c;
    c.model = &m;
    c.weights = &weights;
    c.layer = 1;
    c.start = 100;
    c.n_rows = 1;
    c.window = 160;
    c.n_heads = kHeads;
    c.n_kv_heads = kKvHeads;
    c.head_dim = kHeadDim;
    c.v_head_dim = kVHeadDim;
    c.q = q.data();
    c.q_stride = q.size();
    c.k = k.data();
    c.k_stride = k.size();
    c.v = v.data();
    c.v_stride = v.size();
    prepare_qk_and_store_kv_rows(&c, 0, 1);
    // The store skips the out-of-range row, so no byte of the arena changes.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), kv.arena));

    ASSERT_TRUE(grow_kv_cache(m, 150));  // the next map succeeds
    // The retry succeeds and carries the contents written before the refused attempt.
    expect_filled(m, before.layer_lengths, before.memory_length);
  }
}

// Sizes and offsets are 64-bit: a layout past 64 bits is refused before any
// map, and one the system cannot map is refused by the map.
TEST_F(KvCacheTest, OversizedLayoutsAreRefused) {
  Model m;
  shape_model(m, {0, 0, 0, 0, 1000});
  m.config.n_layers = 1;
  // 0xFFFFFFFF * 0xFFFFFFFF per slot overflows 64 bits, so the layout must refuse before calling
  // map, which heap_.maps == 0 confirms.
  m.config.n_kv_heads = 0xFFFFFFFFu;
  m.config.head_dim = 0xFFFFFFFFu;
  EXPECT_FALSE(layout_kv_cache(m));
  EXPECT_EQ(heap_.maps, 0);
  EXPECT_EQ(m.kv_cache.arena, nullptr);
  // One entry per layer, and n_layers was set to 1, so a single null entry remains.
  EXPECT_EQ(m.kv_cache.k_rows, std::vector<int8_t*>{nullptr});

  // From here on the system mapping is used, so the refusal has to come from the map call itself.
  set_kv_arena_allocator(nullptr);  // the system's mapping
  m.config.n_kv_heads = 1u << 20;
  m.config.head_dim = 1u << 20;
  m.kv_capacity = 1 << 12;  // 2^52 bytes of keys alone, beyond any address space
  EXPECT_FALSE(layout_kv_cache(m));
  EXPECT_EQ(m.kv_cache.arena, nullptr);
  EXPECT_EQ(m.kv_cache.arena_size, 0u);
}

TEST(KvSlots, SlotOfTable) {
  struct Case {
    int32_t sinks, window, position, slot;
  };
  // Slots follow position < sinks ? position : sinks + (position - sinks) % window; for example,
  // sinks 10, window 100 and position 215 give 10 + 205 % 100 = 15, and window 1 sends every
  // position past the sinks to slot sinks.
  const Case cases[] = {
      {10, 100, 0, 0},   {10, 100, 9, 9},  {10, 100, 10, 10}, {10, 100, 109, 109}, {10, 100, 110, 10},
      {10, 100, 215, 15}, {0, 64, 63, 63}, {0, 64, 64, 0},    {0, 64, 200, 8},     {5, 1, 100, 5},
      {3, 40, 2, 2},     {3, 40, 43, 3},   {0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slot_of(c.position, c.window, c.sinks), c.slot) << c.sinks << " " << c.window << " " << c.position;
  }
  Model m;
  m.sink_count = 10;
  // The Model overload takes the sink count from m.sink_count.
  EXPECT_EQ(slot_of(m, 110, 100), 10);
  // The expected value is computed without adding anything to INT32_MAX, so the slot must come out
  // without overflow at the largest position.
  EXPECT_EQ(slot_of(m, std::numeric_limits<int32_t>::max(), 100), 10 + (std::numeric_limits<int32_t>::max() - 10) % 100);
}

TEST(KvSlots, LayerWindows) {
  Model m;
  // Bit l of the mask makes layer l global; bits 0 and 2 are set here, so layer 1 and layer 63 use
  // the sliding window.
  m.config.global_layer_mask = 0b101;
  m.window_length = 160;
  m.sliding_window = 32;
  EXPECT_EQ(layer_window(m, 0), 160);
  EXPECT_EQ(layer_window(m, 1), 32);
  EXPECT_EQ(layer_window(m, 2), 160);
  EXPECT_EQ(layer_window(m, 63), 32);
  m.sliding_window = 0;
  // A sliding window of zero sends every layer to window_length.
  EXPECT_EQ(layer_window(m, 1), 160);
}

// Seeded, so each call with the same seed gives the same vector, which the threaded test relies on
// to build identical inputs twice.
std::vector<float> random_floats(size_t n, uint32_t seed, float sigma = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, sigma);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Stores each weight as a half-precision value in native byte order, two bytes apiece.
std::vector<uint8_t> half_bytes(const std::vector<float>& w) {
  std::vector<uint8_t> bytes(2 * w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    const uint16_t h = float_to_fp16(w[i]);
    std::memcpy(bytes.data() + 2 * i, &h, 2);
  }
  return bytes;
}

// One layer's inputs for a call of `rows` token rows at `start`, with rows
// strided wider than the heads so that no row spill goes unnoticed.
struct CallRows {
  // Extra floats at the end of each row; a store that used the head width as the row stride would
  // read or write the wrong elements.
  static constexpr uint64_t kPad = 3;
  std::vector<float> q, k, v;
  std::vector<uint8_t> q_norm_bytes, k_norm_bytes;
  TensorDesc q_norm{}, k_norm{};
  LayerWeights weights;
  int32_t start = 0, rows = 0;

  // Seeds are offset per tensor, so q, k, v and both norm weight sets differ from each other.
  CallRows(int32_t start_, int32_t rows_, uint32_t seed) : start(start_), rows(rows_) {
    const size_t n = static_cast<size_t>(rows);
    q = random_floats(n * (kHeads * kHeadDim + kPad), seed);
    k = random_floats(n * (kKvDim + kPad), seed + 1);
    v = random_floats(n * (kVKvDim + kPad), seed + 2);
    q_norm_bytes = half_bytes(random_floats(kHeadDim, seed + 3, 0.3f));
    k_norm_bytes = half_bytes(random_floats(kHeadDim, seed + 4, 0.3f));
    q_norm = TensorDesc{1, 1, {kHeadDim, 0, 0, 0}, 0, 0, q_norm_bytes.data(), q_norm_bytes.size()};
    k_norm = TensorDesc{1, 1, {kHeadDim, 0, 0, 0}, 0, 0, k_norm_bytes.data(), k_norm_bytes.size()};
    weights.q_norm = &q_norm;
    weights.k_norm = &k_norm;
  }

  // Copying a CallRows copies the TensorDesc data pointers and the weight pointers, which then
  // still point into the source object. The first four lines re-point them at this object before
  // the closure is built. The closure holds pointers into this object, which must outlive the
  // store call.
  PrepareQkStoreKvClosure closure(Model& m, int32_t layer) {
    q_norm.data = q_norm_bytes.data();
    k_norm.data = k_norm_bytes.data();
    weights.q_norm = &q_norm;
    weights.k_norm = &k_norm;
    PrepareQkStoreKvClosure c;
    c.model = &m;
    c.weights = &weights;
    c.layer = layer;
    c.start = start;
    c.n_rows = rows;
    c.window = layer_window(m, layer);
    c.n_heads = kHeads;
    c.n_kv_heads = kKvHeads;
    c.head_dim = kHeadDim;
    c.v_head_dim = kVHeadDim;
    c.q = q.data();
    c.q_stride = kHeads * kHeadDim + kPad;
    c.k = k.data();
    c.k_stride = kKvDim + kPad;
    c.v = v.data();
    c.v_stride = kVKvDim + kPad;
    return c;
  }
};

// The head as the store must leave it: normalised, then rotated for
// `position` with the plain cos/sin of the angle rows.
std::vector<float> prepared_head(const float* x, const uint8_t* w, const Model& m, int32_t position) {
  // A copy of the head; the input is not modified.
  std::vector<float> y(x, x + kHeadDim);
  rms_norm(y.data(), w, y.data(), kHeadDim);
  // Rotary rows are numbered from rotary_first, so the tables must have been prepared for a range
  // that covers position; for example, position 5 with rotary_first 4 starts at float 8.
  const size_t row = static_cast<size_t>(position - m.rotary_first) * (kHeadDim / 2);
  const float* c = m.rotary_cos.data() + row;
  const float* s = m.rotary_sin.data() + row;
  // Element j is paired with element j + 8, the two halves of the 16-wide head, and each pair is
  // rotated by that row's angle.
  for (uint32_t j = 0; j < kHeadDim / 2; ++j) {
    const float a = y[j], b = y[j + kHeadDim / 2];
    y[j] = a * c[j] - b * s[j];
    y[j + kHeadDim / 2] = a * s[j] + b * c[j];
  }
  return y;
}

TEST_F(KvCacheTest, Int8StoreMatchesThePlainReference) {
  Model m;
  // Window 8 and 2 sinks give layer 0 ten slots; positions 4 to 9 are below 10, so each keeps its
  // own slot in both layers.
  shape_model(m, {0, 8, 0, 2, 40});
  ASSERT_TRUE(layout_kv_cache(m));
  CallRows call(4, 6, 11);  // positions 4 .. 9
  const CallRows original = call;
  prepare_rotary_tables(m, call.start, call.rows);
  for (int32_t layer : {0, 1}) {  // sliding (window 8) and global
    SCOPED_TRACE(testing::Message() << "layer " << layer);
    // Restores the raw inputs, because the previous layer's store rewrote q and k in place;
    // closure then re-points the norm weights at call's own bytes.
    call = original;
    PrepareQkStoreKvClosure c = call.closure(m, layer);
    prepare_qk_and_store_kv_rows(&c, 0, call.rows);
    const KvCache& kv = m.kv_cache;
    const uint64_t L = static_cast<uint64_t>(layer);
    for (int32_t i = 0; i < call.rows; ++i) {
      const int32_t p = call.start + i;
      const uint64_t slot = static_cast<uint64_t>(slot_of(m, p, c.window));
      for (uint32_t h = 0; h < kHeads; ++h) {
        const uint64_t at = static_cast<uint64_t>(i) * c.q_stride + h * kHeadDim;
        const std::vector<float> want = prepared_head(original.q.data() + at, call.q_norm_bytes.data(), m, p);
        // q is rewritten in place to the normalised, rotated head; it is only compared here, not
        // stored in the cache.
        EXPECT_TRUE(std::equal(want.begin(), want.end(), call.q.begin() + static_cast<int64_t>(at))) << i << " " << h;
      }
      for (uint32_t h = 0; h < kKvHeads; ++h) {
        const uint64_t at = static_cast<uint64_t>(i) * c.k_stride + h * kHeadDim;
        const std::vector<float> key = prepared_head(original.k.data() + at, call.k_norm_bytes.data(), m, p);
        EXPECT_TRUE(std::equal(key.begin(), key.end(), call.k.begin() + static_cast<int64_t>(at)));
        int8_t codes[kHeadDim];
        float scale = 0.0f;
        // The reference codes are computed from the prepared key, because the cache stores keys
        // after normalisation and rotation.
        ref::kv_int8_codes(key.data(), kHeadDim, codes, &scale);
        EXPECT_TRUE(std::equal(codes, codes + kHeadDim, kv.k_rows[L] + slot * kKvDim + h * kHeadDim)) << i << " " << h;
        EXPECT_EQ(kv.k_scales[L][slot * kKvHeads + h], scale);

        const float* value = original.v.data() + static_cast<uint64_t>(i) * c.v_stride + h * kVHeadDim;
        int8_t vcodes[kVHeadDim];
        // Values are encoded from the untouched input: the store neither normalises nor rotates
        // them.
        ref::kv_int8_codes(value, kVHeadDim, vcodes, &scale);
        EXPECT_TRUE(std::equal(vcodes, vcodes + kVHeadDim, kv.v_rows[L] + slot * kVKvDim + h * kVHeadDim));
        EXPECT_EQ(kv.v_scales[L][slot * kKvHeads + h], scale);
      }
    }
    // The transposed copy agrees with the value rows everywhere.
    const uint64_t stride = static_cast<uint64_t>(kv.layer_strides[L]);
    for (uint64_t s = 0; s < static_cast<uint64_t>(kv.layer_lengths[L]); ++s)
      for (uint64_t e = 0; e < kVKvDim; ++e) ASSERT_EQ(kv.v_transposed[L][e * stride + s], kv.v_rows[L][s * kVKvDim + e]);
    EXPECT_TRUE(std::equal(original.v.begin(), original.v.end(), call.v.begin()));  // values are only read
  }
}

// Zero keys and values; for int8 the expected scale is 1.0, and for packed codes the norm is 0
// with the codes the reference gives for a zero vector.
TEST_F(KvCacheTest, AllZeroHeadsStoreZeroCodes) {
  for (int32_t bits : {0, 2}) {
    Model m;
    shape_model(m, {bits, 0, 0, 0, 8});
    ASSERT_TRUE(layout_kv_cache(m));
    CallRows call(0, 1, 3);
    std::fill(call.k.begin(), call.k.end(), 0.0f);
    std::fill(call.v.begin(), call.v.end(), 0.0f);
    prepare_rotary_tables(m, 0, 1);
    PrepareQkStoreKvClosure c = call.closure(m, 0);
    prepare_qk_and_store_kv_rows(&c, 0, 1);
    const KvCache& kv = m.kv_cache;
    if (bits == 0) {
      for (uint64_t i = 0; i < kKvDim; ++i) EXPECT_EQ(kv.k_rows[0][i], 0);
      // Index 0 is head 0 of slot 0, and index 1 of the value scales is head 1 of the same slot.
      EXPECT_EQ(kv.k_scales[0][0], 1.0f);
      EXPECT_EQ(kv.v_scales[0][1], 1.0f);
    } else {
      const std::vector<float> zero(kHeadDim, 0.0f);
      const ref::KvCodes want = ref::kv_compress(zero, m.codebooks.kv_boundaries.data(), bits);
      const std::vector<uint8_t> packed = ref::kv_pack(want.codes, bits);
      EXPECT_TRUE(std::equal(packed.begin(), packed.end(), kv.k_codes[0]));
      EXPECT_EQ(kv.k_norms[0][0], 0.0f);
      EXPECT_EQ(kv.v_norms[0][1], 0.0f);
    }
  }
}

TEST_F(KvCacheTest, CompressedStoreMatchesThePlainReference) {
  for (int32_t bits : {2, 3, 4}) {
    SCOPED_TRACE(testing::Message() << "bits " << bits);
    Model m;
    shape_model(m, {bits, 8, 0, 2, 40});
    ASSERT_TRUE(layout_kv_cache(m));
    CallRows call(4, 5, 21);
    const CallRows original = call;
    prepare_rotary_tables(m, call.start, call.rows);
    PrepareQkStoreKvClosure c = call.closure(m, 0);
    prepare_qk_and_store_kv_rows(&c, 0, call.rows);
    const KvCache& kv = m.kv_cache;
    // Packed bytes per head: 3 bits give 3 * 16 / 8 = 6 bytes for a key head and 12 for a value
    // head; the heads of a slot are contiguous.
    const uint64_t kb = static_cast<uint64_t>(bits) * kHeadDim / 8, vb = static_cast<uint64_t>(bits) * kVHeadDim / 8;
    for (int32_t i = 0; i < call.rows; ++i) {
      const int32_t p = call.start + i;
      const uint64_t slot = static_cast<uint64_t>(slot_of(m, p, c.window));
      for (uint32_t h = 0; h < kKvHeads; ++h) {
        const uint64_t at = static_cast<uint64_t>(i) * c.k_stride + h * kHeadDim;
        const std::vector<float> key = prepared_head(original.k.data() + at, call.k_norm_bytes.data(), m, p);
        // The key rows keep the prepared key; the coder works on a copy.
        EXPECT_TRUE(std::equal(key.begin(), key.end(), call.k.begin() + static_cast<int64_t>(at)));
        const ref::KvCodes want = ref::kv_compress(key, m.codebooks.kv_boundaries.data(), bits);
        const std::vector<uint8_t> packed = ref::kv_pack(want.codes, bits);
        EXPECT_TRUE(std::equal(packed.begin(), packed.end(), kv.k_codes[0] + slot * kKvHeads * kb + h * kb));
        EXPECT_EQ(kv.k_norms[0][slot * kKvHeads + h], want.norm);

        const float* value = original.v.data() + static_cast<uint64_t>(i) * c.v_stride + h * kVHeadDim;
        const ref::KvCodes vwant =
            ref::kv_compress(std::vector<float>(value, value + kVHeadDim), m.codebooks.kv_boundaries.data(), bits);
        const std::vector<uint8_t> vpacked = ref::kv_pack(vwant.codes, bits);
        EXPECT_TRUE(std::equal(vpacked.begin(), vpacked.end(), kv.v_codes[0] + slot * kKvHeads * vb + h * vb));
        EXPECT_EQ(kv.v_norms[0][slot * kKvHeads + h], vwant.norm);
      }
    }
  }
}

// Any bit width other than 2 or 3 selects the 4-bit table.
const int8_t* level_table(const Model& m) {
  return m.kv_bits == 2 ? m.codebooks.levels_q2.data()
                        : m.kv_bits == 3 ? m.codebooks.levels_q3.data() : m.codebooks.levels_q4.data();
}

TEST_F(KvCacheTest, CompressedRoundTripAgainstTheFloatReference) {
  for (int32_t bits : {2, 3, 4}) {
    Model m;
    // A capacity of 1 is enough, because this test only calls the coder on its own buffers and
    // never lays out a cache.
    shape_model(m, {bits, 0, 0, 0, 1});
    for (int32_t n : {16, 32, 64, 256}) {
      SCOPED_TRACE(testing::Message() << "bits " << bits << " n " << n);
      const std::vector<float> x = random_floats(static_cast<size_t>(n), static_cast<uint32_t>(n + bits), 0.7f);
      const ref::KvCodes want = ref::kv_compress(x, m.codebooks.kv_boundaries.data(), bits);
      // The packed size of n codes; for bits 3 and n 16 that is 6 bytes.
      const size_t bytes = static_cast<size_t>(bits * n / 8);
      std::vector<uint8_t> out(bytes + 2, 0xA5);  // a guard byte on each side
      std::vector<float> work = x;
      const float norm = compress_kv_vector(m, work.data(), out.data() + 1, n);
      EXPECT_EQ(out.front(), 0xA5);
      EXPECT_EQ(out.back(), 0xA5);
      EXPECT_EQ(norm, want.norm);
      const std::vector<uint8_t> packed = ref::kv_pack(want.codes, bits);
      EXPECT_TRUE(std::equal(packed.begin(), packed.end(), out.begin() + 1));

      std::vector<int8_t> levels(static_cast<size_t>(n));
      // An exact-size copy, so a decoder reading one byte too far reaches past the heap block and
      // the sanitizers report it.
      const std::vector<uint8_t> exact(out.begin() + 1, out.end() - 1);  // nothing past the codes to read
      decompress_kv_vector(m, exact.data(), levels.data(), n);
      for (int32_t i = 0; i < n; ++i) ASSERT_EQ(levels[static_cast<size_t>(i)], level_table(m)[want.codes[static_cast<size_t>(i)]]);

      // Reconstruct from the decoded levels: norm x code scale x level, then
      // the inverse rotation.
      std::vector<float> y(static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) y[static_cast<size_t>(i)] = norm * m.codebooks.kv_code_scale * levels[static_cast<size_t>(i)];
      // The transform is unscaled, so the result is divided by sqrt(n) before it is compared with
      // the reference reconstruction.
      walsh_hadamard_transform(y.data(), static_cast<uint32_t>(n));
      const std::vector<double> ref_y = ref::kv_reconstruct(want.codes, level_table(m), m.codebooks.kv_code_scale, want.norm);
      double err = 0.0, mag = 0.0;
      const float inv_root = 1.0f / std::sqrt(static_cast<float>(n));
      for (int32_t i = 0; i < n; ++i) {
        const size_t u = static_cast<size_t>(i);
        EXPECT_NEAR(y[u] * inv_root, ref_y[u], 1e-5 * (1.0 + std::fabs(ref_y[u])));
        // The error is measured between the reference reconstruction and the original input, not
        // the decoded output.
        err += (ref_y[u] - x[u]) * (ref_y[u] - x[u]);
        mag += static_cast<double>(x[u]) * x[u];
      }
      // Levels tuned for heads of 32: the code is close to the head there.
      if (n == 32) {
        EXPECT_LT(std::sqrt(err / mag), bits == 2 ? 0.55 : bits == 3 ? 0.3 : 0.2);
      }
    }
  }
}

TEST_F(KvCacheTest, ThreeBitCodesStraddleBytesWithinTheirHead) {
  Model m;
  shape_model(m, {3, 0, 0, 0, 1});
  std::vector<uint32_t> codes;
  // Codes 0 to 7, then 7 down to 0, so every 3-bit value appears twice and several of them cross
  // byte boundaries.
  for (uint32_t i = 0; i < 16; ++i) codes.push_back(i < 8 ? i : 15 - i);
  const std::vector<uint8_t> packed = ref::kv_pack(codes, 3);
  ASSERT_EQ(packed.size(), 6u);  // 48 bits
  // Element 2 (code 2) occupies bits 6..8: bit 7 of byte 0, bit 0 of byte 1 clear.
  EXPECT_EQ(packed[0] >> 6, 2);
  EXPECT_EQ(packed[1] & 1, 0);
  std::vector<int8_t> levels(16);
  decompress_kv_vector(m, packed.data(), levels.data(), 16);
  // The decoder must turn each straddling code back into its own level.
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(levels[i], m.codebooks.levels_q3[codes[i]]) << i;

  // The coder writes exactly the six bytes of its head.
  std::vector<float> x = random_floats(16, 9);
  const ref::KvCodes want = ref::kv_compress(x, m.codebooks.kv_boundaries.data(), 3);
  // Exactly six bytes; a coder that wrote past its head would go beyond this vector.
  std::vector<uint8_t> out(6);
  compress_kv_vector(m, x.data(), out.data(), 16);
  EXPECT_EQ(out, ref::kv_pack(want.codes, 3));
}

TEST_F(KvCacheTest, NanComponentsGetCodeZero) {
  Model m;
  shape_model(m, {4, 0, 0, 0, 1});
  std::vector<float> x = random_floats(32, 4);
  x[5] = std::numeric_limits<float>::quiet_NaN();
  // The buffer starts as 0xFF, so zero bytes show the coder actually wrote code zero everywhere.
  std::vector<uint8_t> out(16, 0xFF);
  compress_kv_vector(m, x.data(), out.data(), 32);
  // The rotation spreads the NaN over the whole head.
  for (uint8_t b : out) EXPECT_EQ(b, 0);
}

// A pool of four runs the store over disjoint rows; a window shorter than
// the call gives several rows one slot, which only the latest row writes.
class KvCacheThreaded : public KvCacheTest {};

// The inline model and the pooled model get identical inputs (same seeds) for layers 0 and 1; the
// in-place q and k and the whole arenas must match byte for byte.
TEST_F(KvCacheThreaded, StoreOnThePoolEqualsTheInlineStore) {
  for (int32_t bits : {0, 3}) {
    SCOPED_TRACE(testing::Message() << "bits " << bits);
    Model inline_model, pooled;
    shape_model(inline_model, {bits, 8, 0, 2, 64});
    shape_model(pooled, {bits, 8, 0, 2, 64});
    ASSERT_TRUE(thread_pool_create(pooled.pool, 4));
    ASSERT_TRUE(layout_kv_cache(inline_model));
    ASSERT_TRUE(layout_kv_cache(pooled));
    for (int32_t layer : {0, 1}) {
      // Both CallRows use seed 31, so they hold identical inputs.
      CallRows a(0, 24, 31), b(0, 24, 31);
      prepare_rotary_tables(inline_model, 0, 24);
      prepare_rotary_tables(pooled, 0, 24);
      PrepareQkStoreKvClosure ca = a.closure(inline_model, layer);
      PrepareQkStoreKvClosure cb = b.closure(pooled, layer);
      prepare_qk_and_store_kv_rows(&ca, 0, 24);
      parallel_for_prepare_qk_and_store_kv(cb);
      EXPECT_EQ(a.q, b.q);
      EXPECT_EQ(a.k, b.k);
    }
    ASSERT_EQ(inline_model.kv_cache.arena_size, pooled.kv_cache.arena_size);
    EXPECT_TRUE(std::equal(inline_model.kv_cache.arena, inline_model.kv_cache.arena + inline_model.kv_cache.arena_size,
                           pooled.kv_cache.arena));

    // Sliding layer 0: positions 2 .. 23 wrap every 8 slots; each slot holds
    // the last position of the call that maps to it.
    const Model& m = pooled;
    CallRows fresh(0, 24, 31);
    // With 2 sinks and window 8, position p from 10 on takes slot 2 + (p - 2) % 8. Positions 16 to
    // 23 cover slots 8, 9, 2, ... 7 once each and are the last of the call to reach those slots,
    // so each must hold its own key.
    for (int32_t p = 16; p < 24; ++p) {
      const uint64_t slot = static_cast<uint64_t>(slot_of(m, p, 8));
      // The call starts at position 0, so row p of the inputs is position p.
      const uint64_t at = static_cast<uint64_t>(p) * (kKvDim + CallRows::kPad);
      const std::vector<float> key = prepared_head(fresh.k.data() + at, fresh.k_norm_bytes.data(), m, p);
      if (bits == 0) {
        int8_t codes[kHeadDim];
        float scale = 0.0f;
        ref::kv_int8_codes(key.data(), kHeadDim, codes, &scale);
        // Only head 0 of each slot is checked, at the start of its slot.
        EXPECT_TRUE(std::equal(codes, codes + kHeadDim, m.kv_cache.k_rows[0] + slot * kKvDim)) << p;
      } else {
        const ref::KvCodes want = ref::kv_compress(key, m.codebooks.kv_boundaries.data(), bits);
        EXPECT_EQ(m.kv_cache.k_norms[0][slot * kKvHeads], want.norm) << p;
      }
    }
  }
}

// Leaving scope destroys the Model and must free its mapping; release_kv_cache does the same
// explicitly and clears the pointer lists.
TEST_F(KvCacheTest, DestroyingTheModelReleasesTheMapping) {
  {
    Model m;
    shape_model(m, {0, 0, 1, 3, 20});
    ASSERT_TRUE(layout_kv_cache(m));
    EXPECT_EQ(heap_.live, 1);
  }
  EXPECT_EQ(heap_.live, 0);
  Model m;
  shape_model(m, {0, 0, 1, 3, 20});
  ASSERT_TRUE(layout_kv_cache(m));
  release_kv_cache(m);
  EXPECT_EQ(heap_.live, 0);
  EXPECT_EQ(m.kv_cache.arena, nullptr);
  EXPECT_TRUE(m.kv_cache.k_rows.empty());
}

}  // namespace
}  // namespace tarvex
