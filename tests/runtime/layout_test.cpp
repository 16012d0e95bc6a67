/*
 * Tests the runtime's checks on checkpoint tensor layouts, layer selection, context budget
 * planning and index-table loading. Checkpoints are built with zolt::make_layout from a Header,
 * turned into bytes by Writer::build and parsed by parse_checkpoint_header. The resulting config
 * and tensor table then go to validate_tensor_layout and the table loaders. Layer selection is
 * compared with a brute-force restatement, and budget results are compared with worked arithmetic
 * kept beside each case.
 */
#include "runtime/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "tools/zolt/layout.h"
#include "tools/zolt/writer.h"

namespace tarvex {
namespace {

// Base configuration for most tests: n_heads x head_dim = 2 x 16 matches d_model 32, and ffn_size
// 32 factors as 4 x 8 in the FFN index test.
zolt::Header tiny_header() {
  zolt::Header h;
  h.vocab_rows = 40;
  h.d_model = 32;
  h.n_heads = 2;
  h.n_kv_heads = 1;
  h.n_layers = 2;
  h.head_dim = 16;
  h.v_head_dim = 16;
  h.context_length = 256;
  h.ffn_size = 32;
  h.n_streams = 2;
  return h;
}

// Convolution and two memory slots: every kind of entry the layout has.
zolt::Header full_header() {
  zolt::Header h = tiny_header();
  h.conv_kernel = 3;
  h.memory_slots = 2;
  h.memory_heads = 4;
  h.memory_orders = 2;
  // memory_heads x memory_dim = 4 x 8 = 32 equals d_model; ConfigurationMismatches breaks exactly
  // this product to get a refusal.
  h.memory_dim = 8;
  h.memory_rows = 5;
  h.memory_taps = 2;
  h.memory_tap_stride = 1;
  h.memory_ngram = {2, 3, 0, 0};
  h.memory_layers = {0, 1};
  return h;
}

// Keeps the built bytes together with the directory parsed from them, because the directory's
// descriptors point into those bytes; ok records whether the header parse succeeded.
struct Parsed {
  std::vector<uint8_t> bytes;
  CheckpointDirectory dir;
  bool ok = false;
};

// Heap-held so the directory's pointers stay valid.
std::unique_ptr<Parsed> parse(const zolt::Writer& w) {
  auto p = std::make_unique<Parsed>();
  p->bytes = w.build();
  // A failed parse is returned rather than asserted, so each caller checks ok before touching dir.
  p->ok = parse_checkpoint_header(p->dir, p->bytes.data(), p->bytes.size());
  return p;
}

// Each case edits the header or layout options, then the parsed result must validate, load FFN
// index tables, and place manifest roles at the indices the runtime's layout functions compute.
TEST(Layout, GeneratedModelsValidate) {
  struct Case {
    const char* name;
    std::function<void(zolt::Header&, zolt::LayoutOptions&)> edit;
  };
  const Case cases[] = {
      {"tiny", [](zolt::Header&, zolt::LayoutOptions&) {}},
      {"one layer one stream", [](zolt::Header& h, zolt::LayoutOptions&) { h.n_layers = 1; h.n_streams = 1; }},
      {"convolution and memory", [](zolt::Header& h, zolt::LayoutOptions&) { h = full_header(); }},
      {"wide ffn", [](zolt::Header& h, zolt::LayoutOptions&) { h.ffn_size = 128; h.n_streams = 3; }},
      {"ternary", [](zolt::Header&, zolt::LayoutOptions& o) { o.bits = 5; }},
      {"one bit", [](zolt::Header&, zolt::LayoutOptions& o) { o.bits = 1; }},
      {"mixed widths",
       [](zolt::Header&, zolt::LayoutOptions& o) {
         // token_embedding keeps width 0 while other roles get 2 to 5 from name length; for
         // example "final_norm" has 10 characters, giving 10 % 4 + 2 = 4.
         o.bits_for = [](const std::string& role) { return role == "token_embedding" ? 0 : role.size() % 4 + 2; };
       }},
      {"heads and tokenizer",
       [](zolt::Header& h, zolt::LayoutOptions& o) {
         h = full_header();
         o.heads = {{1, 2, 4, 0, true}, {2, 3, 2, 0, false}, {3, 2, 4, 0, true}};
         // With a tokenizer blob present, the check at the end of the loop expects it as the very
         // last entry.
         o.tokenizer_blob = std::vector<uint8_t>{1, 2, 3};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from tiny_header and default options, so edits from one case never carry
    // into the next.
    zolt::Header h = tiny_header();
    zolt::LayoutOptions o;
    c.edit(h, o);
    const zolt::Writer w = zolt::make_layout(h, o);
    const auto p = parse(w);
    ASSERT_TRUE(p->ok);
    const ModelConfig& cfg = p->dir.config;
    EXPECT_TRUE(validate_tensor_layout(cfg, p->dir.tensor_table));
    FfnIndexTables ffn;
    ASSERT_TRUE(load_ffn_index_tables(cfg, p->dir.tensor_table, ffn));
    EXPECT_EQ(ffn.ffn_index_a.size(), cfg.ffn_size);
    // Widening to 64 bits before multiplying keeps the rows x cols product from wrapping.
    EXPECT_EQ(uint64_t{ffn.ffn_factor_rows} * ffn.ffn_factor_cols, cfg.ffn_size);
    // The manifest agrees with the table positions.
    EXPECT_EQ(zolt::find_role(w, "token_embedding"), 0u);
    EXPECT_EQ(zolt::find_role(w, "final_norm"), layout_final_norm_index(cfg));
    // Pins index_b at offset 11 within the stream block, so any reordering of that block fails
    // here.
    EXPECT_EQ(zolt::find_role(w, "ffn.index_b"), layout_stream_base(cfg) + 11);
    const uint32_t last = cfg.n_layers - 1;
    EXPECT_EQ(zolt::find_role(w, "layer." + std::to_string(last) + ".wq"), layout_layer_base(cfg, last) + 1);
    // mod_tables must be the last of each layer's tensors, at base + tensors_per_layer - 1.
    EXPECT_EQ(zolt::find_role(w, "layer." + std::to_string(last) + ".mod_tables"),
              layout_layer_base(cfg, last) + layout_tensors_per_layer(cfg) - 1);
    // Every written entry has exactly one manifest role.
    EXPECT_EQ(zolt::layout_manifest(w).size(), w.entries.size());
    if (o.tokenizer_blob) {
      EXPECT_EQ(zolt::find_role(w, "tokenizer"), w.entries.size() - 1);
    }
  }
}

// For every entry up to the final norm, a change to kind, ndim or any dimension must be refused;
// truncation is refused too, while trailing extra entries are accepted.
TEST(Layout, EveryEntryMutationIsRefused) {
  const zolt::Writer w = zolt::make_layout(full_header());
  const auto p = parse(w);
  ASSERT_TRUE(p->ok);
  const ModelConfig& cfg = p->dir.config;
  const std::vector<TensorDesc>& table = p->dir.tensor_table;
  ASSERT_TRUE(validate_tensor_layout(cfg, table));
  const uint64_t last = layout_final_norm_index(cfg);
  ASSERT_EQ(table.size(), last + 1);
  for (uint64_t i = 0; i <= last; ++i) {
    const std::string role = w.entries[i].name;
    // Kinds 0 to 5 are tried, and only the entry's own kind is skipped.
    for (uint8_t kind = 0; kind <= 5; ++kind) {
      if (kind == table[i].kind) continue;
      auto t = table;
      t[i].kind = kind;
      EXPECT_FALSE(validate_tensor_layout(cfg, t)) << role << " kind " << int{kind};
    }
    for (uint8_t ndim = 0; ndim <= 4; ++ndim) {
      if (ndim == table[i].ndim) continue;
      auto t = table;
      t[i].ndim = ndim;
      EXPECT_FALSE(validate_tensor_layout(cfg, t)) << role << " ndim " << int{ndim};
    }
    for (uint32_t d = 0; d < table[i].ndim; ++d) {
      // Off-by-one, zero and all-ones values are tried for each dimension, and each must be
      // refused.
      for (uint32_t value : {table[i].dims[d] + 1, table[i].dims[d] - 1, 0u, 0xFFFFFFFFu}) {
        auto t = table;
        t[i].dims[d] = value;
        EXPECT_FALSE(validate_tensor_layout(cfg, t)) << role << " dims[" << d << "] = " << value;
      }
    }
  }
  // A table cut anywhere before the final norm.
  for (uint64_t n = 0; n <= last; ++n) {
    // n = 0 gives an empty table, and n = last drops only the final norm.
    const std::vector<TensorDesc> cut(table.begin(), table.begin() + n);
    EXPECT_FALSE(validate_tensor_layout(cfg, cut)) << n;
  }
  // Anything may follow the final norm.
  for (uint8_t kind = 1; kind <= 4; ++kind) {
    auto t = table;
    t.push_back(table[0]);
    t.back().kind = kind;
    EXPECT_TRUE(validate_tensor_layout(cfg, t)) << int{kind};
  }
}

// The table stays the one built from full_header while only the config is edited, so each edit
// must turn a valid pair into a refused one.
TEST(Layout, ConfigurationMismatches) {
  const auto conv = parse(zolt::make_layout(full_header()));
  ASSERT_TRUE(conv->ok);
  const std::vector<TensorDesc>& table = conv->dir.tensor_table;
  struct Case {
    const char* name;
    std::function<void(ModelConfig&)> edit;
  };
  const Case cases[] = {
      // 27 tensors per layer read as 24: tensor 5 is a convolution array, not a head norm.
      {"no convolution", [](ModelConfig& c) { c.conv_kernel = 0; }},
      {"one memory slot fewer", [](ModelConfig& c) { c.memory_slots = 1; }},
      {"one layer fewer", [](ModelConfig& c) { c.n_layers = 1; }},
      {"other vocabulary", [](ModelConfig& c) { c.vocab_rows = 41; }},
      {"other ffn", [](ModelConfig& c) { c.ffn_size = 64; }},
      // (2^28 + 2) x 16 wraps to 32 in 32 bits and would match the 32-row projections.
      {"wrapped heads x head_dim", [](ModelConfig& c) { c.n_heads = (1u << 28) + 2; }},
      // 4 x (5 + 2^30) wraps to 20 rows in 32 bits.
      {"wrapped memory heads x rows", [](ModelConfig& c) { c.memory_rows = 5 + (1u << 30); }},
      {"memory heads x dim is not d_model", [](ModelConfig& c) { c.memory_dim = 4; }},
      {"context beyond i32", [](ModelConfig& c) { c.context_length = 0x80000000u; }},
      {"vocabulary beyond i32", [](ModelConfig& c) { c.output_vocab = 0x80000000u; }},
      {"memory taps beyond i32", [](ModelConfig& c) { c.memory_tap_stride = 0x80000000u; }},
      {"n-gram order beyond i32", [](ModelConfig& c) { c.memory_ngram[1] = 0xFFFFFFFFu; }},
      {"65 layers", [](ModelConfig& c) { c.n_layers = 65; }},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy of the parsed config.
    ModelConfig cfg = conv->dir.config;
    c.edit(cfg);
    EXPECT_FALSE(validate_tensor_layout(cfg, table)) << c.name;
  }
  ModelConfig cfg = conv->dir.config;
  // 0x7FFFFFFF is accepted as the context length, one below the refused 0x80000000 case.
  cfg.context_length = 0x7FFFFFFFu;
  EXPECT_TRUE(validate_tensor_layout(cfg, table));
  // An empty table is refused even under a valid config.
  EXPECT_FALSE(validate_tensor_layout(cfg, {}));

  // The same through the reader: the header passes, the layout does not.
  zolt::Header h = full_header();
  h.memory_heads = 2;  // 2 x 8 = 16 values per memory row, not d_model
  // The writer and header parser accept this narrower memory configuration; only the layout check
  // refuses it.
  const auto narrow = parse(zolt::make_layout(h));
  ASSERT_TRUE(narrow->ok);
  EXPECT_FALSE(validate_tensor_layout(narrow->dir.config, narrow->dir.tensor_table));
}

// Plain restatement of the bisection order: a chosen-layer bitmap scanned from
// the bottom for the first widest run of unchosen layers.
std::vector<int32_t> brute_force_layers(int32_t n, int32_t count) {
  // Chooses layer 0, then n - 1, then repeatedly the midpoint of the widest gap between chosen
  // layers; for n = 8 this gives 0, 7, 3, 5, 1, 2, 4, 6.
  std::vector<bool> chosen(n, false);
  std::vector<int32_t> order;
  auto choose = [&](int32_t l) {
    chosen[l] = true;
    order.push_back(l);
  };
  choose(0);
  if (n >= 2) choose(n - 1);
  while (static_cast<int32_t>(order.size()) < n) {
    // prev starts at 0 because layer 0 is always chosen first, and the scan starts at layer 1.
    int32_t best_a = -1, best_b = -1, prev = 0;
    for (int32_t l = 1; l < n; ++l) {
      if (!chosen[l]) continue;
      // The strict comparison keeps the earlier gap on ties, so (1,3) wins over (3,5) and (5,7)
      // when all are 2 wide.
      if (l - prev > 1 && (best_a < 0 || l - prev > best_b - best_a)) {
        best_a = prev;
        best_b = l;
      }
      prev = l;
    }
    // Integer division rounds the midpoint down; the gap (0,7) picks 3.
    choose((best_a + best_b) / 2);
  }
  std::vector<int32_t> out;
  // The outer loop runs over layer numbers, so the first count chosen layers come out in ascending
  // order.
  for (int32_t l = 0; l < n; ++l)
    for (int32_t k = 0; k < count; ++k)
      if (order[k] == l) out.push_back(l);
  return out;
}

TEST(SelectLayers, MatchesBruteForce) {
  for (int32_t n = 1; n <= 64; ++n) {
    for (int32_t count = -1; count <= n + 1; ++count) {
      // got starts with a stale 99, so a successful call must replace the vector's whole content.
      std::vector<int32_t> got{99};
      const bool ok = select_layers(static_cast<uint32_t>(n), count, got);
      // A count of zero or below means all n layers; otherwise a count of 1 is refused unless n is
      // 1, and any count above n is refused.
      const int32_t effective = count <= 0 ? n : count;
      const bool want_ok = effective == n || (effective > 1 && effective <= n);
      ASSERT_EQ(ok, want_ok) << n << " " << count;
      if (ok) {
        ASSERT_EQ(got, brute_force_layers(n, effective)) << n << " " << count;
      }
    }
  }
}

TEST(SelectLayers, SmallCases) {
  std::vector<int32_t> got;
  ASSERT_TRUE(select_layers(1, 1, got));
  EXPECT_EQ(got, (std::vector<int32_t>{0}));
  ASSERT_TRUE(select_layers(2, 0, got));
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1}));
  // n = 8 orders 0, 7, 3, 5, 1, 2, 4, 6.
  const std::vector<std::vector<int32_t>> prefixes = {
      {0, 7}, {0, 3, 7}, {0, 3, 5, 7}, {0, 1, 3, 5, 7}, {0, 1, 2, 3, 5, 7}, {0, 1, 2, 3, 4, 5, 7}};
  for (size_t i = 0; i < prefixes.size(); ++i) {
    ASSERT_TRUE(select_layers(8, static_cast<int32_t>(i + 2), got));
    EXPECT_EQ(got, prefixes[i]);
  }
  // Zero layers and 65 layers are both refused, as are a single layer and more layers than exist.
  EXPECT_FALSE(select_layers(0, 0, got));
  EXPECT_FALSE(select_layers(65, 0, got));
  EXPECT_FALSE(select_layers(8, 1, got));
  EXPECT_FALSE(select_layers(8, 9, got));
}

// Every layer is global through the all-ones mask, so sliding windows only appear in cases that
// set sliding_limit and narrow the mask.
ModelConfig budget_config() {
  ModelConfig c{};
  c.n_layers = 12;
  c.n_kv_heads = 2;
  c.head_dim = 64;
  c.v_head_dim = 64;
  c.d_model = 256;
  c.context_length = 8192;
  c.global_layer_mask = ~uint64_t{0};
  return c;
}

TEST(ContextBudget, Cases) {
  struct Case {
    const char* name;
    std::function<void(ModelConfig&)> edit;
    // 0 selects the int8 cache and 4 the 4-bit cache, per the worked products in the case
    // comments.
    int32_t kv_bits;
    int32_t window, sliding, memory, max;
  };
  // Expected window lengths are multiples of 32 where they are computed (3,694 becomes 3,680),
  // with 160 as the floor unless the context is shorter.
  const Case cases[] = {
      // g = 8 x 2 + 2 x 128 = 272; 12,058,624 / 3,264 = 3,694 -> 3,680.
      {"int8 cache, full windows", [](ModelConfig&) {}, 0, 3680, 0, 3680, 3680},
      {"short context", [](ModelConfig& c) { c.context_length = 1000; }, 0, 1000, 0, 1000, 1000},
      // g = 16 + 4 x 2 x 128 / 8 = 144; 12,058,624 / 1,728 = 6,978 -> 6,976.
      {"4-bit cache", [](ModelConfig&) {}, 4, 6976, 0, 6976, 6976},
      // h = (256 / 32 x 4 + 256) x 2 = 576; 12,058,624 / (3,264 + 576) = 3,140 -> 3,136.
      {"memory ring", [](ModelConfig& c) { c.memory_slots = 2; }, 0, 3136, 0, 3136, 3136},
      {"huge model floors at 160", [](ModelConfig& c) { c.n_kv_heads = 64; }, 0, 160, 0, 160, 160},
      {"floor capped by context", [](ModelConfig& c) { c.n_kv_heads = 64; c.context_length = 100; }, 0, 100, 0, 100,
       100},
      // Layers 0 and 2 of 12 global, the rest slide over 512: u = 272 x 10 x 512 = 1,392,640;
      // (12,058,624 - 1,392,640) / 544 = 19,606 -> 19,584, capped by the context.
      {"sliding layers", [](ModelConfig& c) { c.sliding_limit = 512; c.global_layer_mask = 0b101; c.context_length = 30000; },
       0, 19584, 512, 512, 19584},
      {"mask bits past n_layers ignored",
       [](ModelConfig& c) { c.sliding_limit = 512; c.global_layer_mask = 0b101 | (uint64_t{1} << 40); c.context_length = 30000; },
       0, 19584, 512, 512, 19584},
      {"sliding window capped by context", [](ModelConfig& c) { c.sliding_limit = 512; c.context_length = 300; c.global_layer_mask = 1; },
       0, 300, 300, 300, 300},
      {"no global layers", [](ModelConfig& c) { c.sliding_limit = 512; c.global_layer_mask = 0; }, 0, 8192, 512, 512,
       8192},
      {"window cap below the sliding limit",
       [](ModelConfig& c) { c.sliding_limit = 512; c.window_cap = 100; c.context_length = 4096; c.global_layer_mask = 1; },
       0, 160, 100, 100, 160},
      {"window cap above the sliding limit",
       [](ModelConfig& c) { c.sliding_limit = 512; c.window_cap = 1000; c.global_layer_mask = 1; }, 0, 992, 512, 512,
       992},
      // The sliding layers alone exceed the budget: A = 0.
      {"sliding layers over budget", [](ModelConfig& c) { c.sliding_limit = 8192; c.global_layer_mask = 1; }, 0, 160,
       8192, 8192, 8192},
      // Products far past 64 bits of u in a naive evaluation.
      {"hostile sizes",
       [](ModelConfig& c) {
         // Every size here sits at or near the 32-bit limit; the expected results are the 160
         // floor for the window and the context length for the rest.
         c.sliding_limit = 0xFFFFFFFFu;
         c.context_length = 0x7FFFFFFFu;
         c.n_kv_heads = 0x7FFFFFFFu;
         c.memory_slots = 16;
         c.d_model = 0x7FFFFFE0u;
         c.global_layer_mask = 1;
       },
       0, 160, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh budget_config, so cases stay independent.
    ModelConfig cfg = budget_config();
    c.edit(cfg);
    const ContextBudget b = plan_context_budget(cfg, c.kv_bits);
    EXPECT_EQ(b.window_length, c.window) << c.name;
    EXPECT_EQ(b.sliding_window, c.sliding) << c.name;
    EXPECT_EQ(b.memory_window, c.memory) << c.name;
    EXPECT_EQ(b.max_window, c.max) << c.name;
  }
}

// The descriptor points into v without copying, so v must outlive every use of the returned
// TensorDesc.
TensorDesc float_table(const std::vector<float>& v) {
  TensorDesc t{};
  t.kind = 2;
  t.ndim = 1;
  t.dims[0] = static_cast<uint32_t>(v.size());
  t.data = reinterpret_cast<const uint8_t*>(v.data());
  t.size = 4 * v.size();
  return t;
}

TEST(IndexTable, ConversionAndRange) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    bool ok;
    int32_t index;
  };
  // Values in [0, count) truncate toward zero, so 7.9 gives 7 and -0.5 gives 0, while 8, -1,
  // infinities and NaN are refused.
  const Case cases[] = {{-0.5f, true, 0}, {0.0f, true, 0},          {7.0f, true, 7},      {7.9f, true, 7},
                        {3.99f, true, 3}, {8.0f, false, 0},         {1e9f, false, 0},     {-1.0f, false, 0},
                        {inf, false, 0},  {-inf, false, 0},         {std::nanf(""), false, 0}};
  const int32_t count = 8;
  for (const Case& c : cases) {
    // Only position 5 varies; the other values are 1.0, which is always in range.
    std::vector<float> v(8, 1.0f);
    v[5] = c.value;
    std::vector<int32_t> out;
    ASSERT_EQ(load_index_table(&count, float_table(v), out), c.ok) << c.value;
    // out is sized to count even when the call fails.
    ASSERT_EQ(out.size(), 8u);
    if (c.ok) {
      EXPECT_EQ(out[5], c.index) << c.value;
    }
  }
  std::vector<int32_t> out{1, 2};
  const std::vector<float> none;
  const int32_t zero = 0, negative = -3;
  // A zero count succeeds on an empty source and clears the two stale values; a negative count
  // also succeeds.
  EXPECT_TRUE(load_index_table(&zero, float_table(none), out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(load_index_table(&negative, float_table(none), out));
  // A source holding fewer values than the count.
  const std::vector<float> short_table(7, 0.0f);
  EXPECT_FALSE(load_index_table(&count, float_table(short_table), out));
}

TEST(IndexTable, FfnTablesFromCheckpoint) {
  zolt::Writer w = zolt::make_layout(tiny_header());
  const size_t a = zolt::find_role(w, "ffn.index_a");
  std::vector<float> values(32);
  // Stores the reversed order 31..0 plus 0.5, which truncation turns back into 31 - i.
  for (int i = 0; i < 32; ++i) values[i] = static_cast<float>(31 - i) + 0.5f;
  // Writes 32 four-byte floats into the index_a entry's data in place.
  std::memcpy(w.entries[a].data.data(), values.data(), 4 * values.size());
  auto p = parse(w);
  ASSERT_TRUE(p->ok);
  FfnIndexTables ffn;
  ASSERT_TRUE(load_ffn_index_tables(p->dir.config, p->dir.tensor_table, ffn));
  EXPECT_EQ(ffn.ffn_factor_rows, 4u);  // 32 = 4 x 8
  EXPECT_EQ(ffn.ffn_factor_cols, 8u);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(ffn.ffn_index_a[i], 31 - i);

  // 32 equals ffn_size, one past the largest valid index, so loading must fail.
  values[3] = 32.0f;  // H itself
  std::memcpy(w.entries[a].data.data(), values.data(), 4 * values.size());
  // Rebuilding and reparsing puts the edited data into a fresh byte buffer and directory.
  p = parse(w);
  ASSERT_TRUE(p->ok);
  EXPECT_FALSE(load_ffn_index_tables(p->dir.config, p->dir.tensor_table, ffn));
}

TEST(IndexTable, FactorShapes) {
  // Each row is size, rows, cols; for odd powers of two the larger factor goes to the columns, as
  // in 32 = 4 x 8 and 2^31 = 2^15 x 2^16.
  const uint32_t sizes[][3] = {{32, 4, 8}, {64, 8, 8}, {128, 8, 16}, {256, 16, 16}, {1u << 31, 1u << 15, 1u << 16}};
  for (const auto& s : sizes) {
    uint32_t u = 0, t = 0;
    ffn_factor_shape(s[0], u, t);
    EXPECT_EQ(u, s[1]) << s[0];
    EXPECT_EQ(t, s[2]) << s[0];
  }
}

}  // namespace
}  // namespace tarvex
