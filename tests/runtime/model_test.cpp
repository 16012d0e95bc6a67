/*
 * Tests loading of zolt-written checkpoints: every bound view, copied value, requantised stream
 * row and head group is compared with the writer's own entries. Kind-3 entries are decoded
 * independently in double precision, and the int8 stream rows and fp16 head copies are judged
 * against that decoding. Broken checkpoints must yield a null model and leave the thread count,
 * read from /proc/self/task and polled until it settles, back at its baseline. Further tests cover
 * head-section binding rules, the key/value width rule, chat marker ids, repeated destroy,
 * TensorGroup copy and move, and get_vec3_tensor.
 */
#include "runtime/model.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "runtime/layout.h"
#include "runtime/model_load.h"
#include "tools/zolt/layout.h"
#include "tools/zolt/vocab.h"
#include "tools/zolt/writer.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tarvex {
namespace {

using zolt::Entry;
using zolt::HeadSpec;
using zolt::LayoutOptions;
using zolt::Writer;

// Group size used by reference_row: columns per code group, and the order of the Hadamard
// transform.
constexpr uint32_t G = 128;

zolt::Header small_header() {
  zolt::Header h;
  h.vocab_rows = zolt::standard_vocab_count();
  h.d_model = 64;
  h.n_heads = 2;
  h.n_kv_heads = 1;
  h.n_layers = 2;
  h.head_dim = 16;
  h.v_head_dim = 32;
  h.ffn_size = 128;  // u = 8, t = 16: the factor pairs differ in size
  h.n_streams = 2;
  h.context_length = 256;
  return h;
}

// Convolution, two streams, one memory slot and every head type.
zolt::Header rich_header() {
  zolt::Header h = small_header();
  h.conv_kernel = 3;
  h.memory_slots = 1;
  h.memory_rows = 8;
  h.memory_dim = 32;
  h.memory_heads = 2;
  h.memory_orders = 2;
  h.memory_taps = 2;
  h.memory_tap_stride = 1;
  h.memory_ngram = {2, 3, 0, 0};
  h.memory_layers[0] = 1;
  return h;
}

LayoutOptions with_vocab(LayoutOptions o = {}) {
  o.tokenizer_blob = zolt::standard_tokenizer_blob();
  return o;
}

// The built bytes die on return; EveryViewMatchesTheManifest checks that the model keeps its own
// copy, so its views stay valid.
std::unique_ptr<Model> load(const Writer& w, int32_t threads = 1) {
  const std::vector<uint8_t> bytes = w.build();
  return load_model(bytes.data(), bytes.size(), threads);
}

// Table index of a bound view, or -1 for null.
int64_t index_of(const Model& m, const TensorDesc* t) {
  if (t == nullptr) return -1;
  // The pointer difference is a table index only because bound views point into tensor_table.
  return t - m.directory.tensor_table.data();
}

int64_t role(const Writer& w, const std::string& r) {
  const size_t i = zolt::find_role(w, r);
  // A missing role maps to -2 rather than -1, so a null view can never match a role the writer
  // lacks.
  return i == SIZE_MAX ? -2 : static_cast<int64_t>(i);
}

// Half value i of a writer entry.
float entry_half(const Entry& e, uint64_t i) {
  uint16_t h;
  // memcpy reads the two bytes without assuming alignment, in host byte order.
  std::memcpy(&h, e.data.data() + 2 * i, 2);
  return zolt::half_to_float(h);
}

const Entry& entry(const Writer& w, const std::string& r) { return w.entries.at(zolt::find_role(w, r)); }

// Comparison is exact because converting a half to float is exact; ASSERT stops at the first wrong
// value.
void expect_halves(const float* got, const Entry& e, uint64_t first, uint64_t count, const std::string& what) {
  ASSERT_NE(got, nullptr) << what;
  for (uint64_t i = 0; i < count; ++i) {
    ASSERT_EQ(got[i], entry_half(e, first + i)) << what << " value " << i;
  }
}

// Plain decoder of one row of a writer's kind-3 entry: codes as a
// little-endian bit string, levels from the writer, and the explicit
// orthonormal Hadamard matrix, in double precision.
std::vector<double> reference_row(const Entry& e, uint32_t r) {
  // Groups round up: 256 columns give 2 groups, 200 columns also give 2, and the tail past cols is
  // dropped in the output loop.
  const uint32_t rows = e.dims[0], cols = e.dims[1], groups = (cols + G - 1) / G;
  // Width 0 decodes as 4 bits and width 5 as 2 bits; other widths use their own bit count. A group
  // then takes 128 * w / 8 bytes: 64 bytes at 4 bits, 48 bytes at 3 bits.
  const uint32_t w = e.bits == 0 ? 4 : e.bits == 5 ? 2 : static_cast<uint32_t>(e.bits);
  const uint64_t b = G * w / 8;
  const std::vector<float> levels = zolt::width_levels(e.bits, zolt::default_codebook());
  std::vector<double> out(cols);
  for (uint32_t g = 0; g < groups; ++g) {
    // Code blocks are ordered by row, then by group. After all rows x groups blocks comes one half
    // scale per (row, group), in the same order.
    const uint8_t* codes = e.data.data() + (uint64_t{r} * groups + g) * b;
    uint16_t half;
    std::memcpy(&half, e.data.data() + uint64_t{rows} * groups * b + 2 * (uint64_t{r} * groups + g), 2);
    const double s = zolt::half_to_float(half);
    double v[G];
    for (uint32_t j = 0; j < G; ++j) {
      uint32_t c = 0;
      for (uint32_t k = 0; k < w; ++k) {
        const uint32_t bit = w * j + k;
        // Bit w * j + k, lowest bit first: at 4 bits, j = 3, k = 1 is bit 13, which is byte 1, bit
        // 5.
        c |= static_cast<uint32_t>((codes[bit / 8] >> (bit % 8)) & 1u) << k;
      }
      v[j] = levels[c] * s;
    }
    for (uint32_t i = 0; i < G && uint64_t{g} * G + i < cols; ++i) {
      double sum = 0.0;
      // Entry (i, j) of the Hadamard matrix is the sign (-1)^popcount(i & j), scaled by
      // 1/sqrt(128) below; for i = 3, j = 1, popcount is 1, so v[1] is subtracted.
      for (uint32_t j = 0; j < G; ++j) sum += ((std::popcount(i & j) & 1) ? -v[j] : v[j]);
      out[uint64_t{g} * G + i] = sum / std::sqrt(double{G});
    }
  }
  return out;
}

// The int8 row rule over a reference-decoded row: each code must be the
// rounding of x / scale, ties away from zero; within 1e-3 of a tie either
// neighbour is accepted, since the library decodes in single precision.
void expect_int8_row(const int8_t* codes, float scale, const std::vector<double>& x, const std::string& what) {
  double peak = 0.0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  // 1/127 is formed in float before widening, as single-precision code would form it. An all-zero
  // row expects scale 1.
  const double want_scale = peak > 0.0 ? peak * static_cast<double>(1.0f / 127.0f) : 1.0;
  ASSERT_NEAR(scale, want_scale, want_scale * 1e-5) << what;
  for (size_t i = 0; i < x.size(); ++i) {
    const double q = x[i] / want_scale;
    // Codes clamp to +-127, so -128 never appears.
    const double rounded = std::clamp(std::round(q), -127.0, 127.0);
    const double frac = std::fabs(q - std::trunc(q));
    // A quotient within 1e-3 of a .5 fraction counts as a tie, so either neighbouring code passes.
    if (std::fabs(frac - 0.5) < 1e-3) {
      EXPECT_LE(std::fabs(codes[i] - q), 0.5 + 1e-3) << what << " code " << i;
    } else {
      EXPECT_EQ(codes[i], rounded) << what << " code " << i;
    }
  }
}

// The copy holds the whole matrix row-major. The tolerance of 1e-3 relative plus 1e-7 covers
// half-precision rounding, whose relative error is at most 2^-11.
void expect_fp16_copy(const std::vector<uint16_t>& copy, const Entry& e, const std::string& what) {
  const uint32_t rows = e.dims[0], cols = e.dims[1];
  ASSERT_EQ(copy.size(), uint64_t{rows} * cols) << what;
  for (uint32_t r = 0; r < rows; ++r) {
    const std::vector<double> x = reference_row(e, r);
    for (uint32_t c = 0; c < cols; ++c) {
      const double got = fp16_to_float(copy[uint64_t{r} * cols + c]);
      ASSERT_NEAR(got, x[c], std::fabs(x[c]) * 1e-3 + 1e-7) << what << " (" << r << ", " << c << ")";
    }
  }
}

int thread_count_of_process() {
  int n = 0;
  // Skips the "." and ".." entries; if the directory cannot be opened, the count is 0.
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The count with no thread of an earlier test still winding down.
int baseline_thread_count() {
  // The minimum of 21 samples taken 1 ms apart, so threads still exiting from an earlier test are
  // not counted.
  int n = thread_count_of_process();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = std::min(n, thread_count_of_process());
  }
  return n;
}

// A joined thread can stay listed for a moment after the join returns, so
// the count is polled for a while before it is taken as final.
int settled_thread_count(int expected) {
  int n = thread_count_of_process();
  // Stops once the count equals expected, or after about 2000 polls, and returns the last count so
  // a failing EXPECT shows it.
  for (int i = 0; i < 2000 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = thread_count_of_process();
  }
  return n;
}

void expect_head_members(const Model& m, const TensorGroup& g, const Writer& w, int head, const char* what) {
  // All six members, m0 to m5, must sit at the writer's index for head.<head>.m<k>.
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(index_of(m, g.tensors[k]), role(w, "head." + std::to_string(head) + ".m" + std::to_string(k)))
        << what << " member " << k;
  }
}

TEST(ModelBind, EveryViewMatchesTheManifest) {
  for (const bool rich : {false, true}) {
    SCOPED_TRACE(rich ? "convolution, memory, heads" : "plain");
    const zolt::Header h = rich ? rich_header() : small_header();
    LayoutOptions o;
    o.seed = rich ? 7 : 3;
    // Mixed widths, so the stream rows are decoded from several of them.
    o.bits_for = [](const std::string& r) {
      if (r == "stream.mix_proj") return 5;
      if (r == "stream.gate_proj") return 3;
      if (r == "stream.mixing_proj") return 1;
      if (r == "head.0.m0") return 2;
      return 4;
    };
    if (rich) o.heads = {HeadSpec{1}, HeadSpec{2}, HeadSpec{3}};
    const Writer w = zolt::make_layout(h, with_vocab(o));
    auto m = load(w);
    ASSERT_NE(m, nullptr);
    const ModelConfig& c = m->config;
    const uint64_t ns = h.n_streams, d = h.d_model, nl = h.n_layers;
    const uint32_t u = 8, t = 16;

    EXPECT_EQ(c.d_model, h.d_model);
    EXPECT_EQ(m->conv_width, h.conv_kernel);
    EXPECT_EQ(m->ffn_factor_rows, u);
    EXPECT_EQ(m->ffn_factor_cols, t);
    EXPECT_EQ(index_of(*m, m->token_embedding), role(w, "token_embedding"));
    EXPECT_EQ(index_of(*m, m->final_norm), role(w, "final_norm"));
    ASSERT_EQ(m->layers.size(), nl);
    EXPECT_EQ(m->active_layers, (std::vector<int32_t>{0, 1}));

    // Every view points into the model's own copy of the bytes.
    const uint8_t* first = m->session.checkpoint_bytes.data();
    const uint8_t* last = first + m->session.checkpoint_bytes.size();
    for (const TensorDesc& e : m->directory.tensor_table) {
      // The whole byte range of each view must lie inside checkpoint_bytes.
      ASSERT_TRUE(e.data >= first && e.data + e.size <= last);
    }

    for (uint32_t layer = 0; layer < nl; ++layer) {
      SCOPED_TRACE("layer " + std::to_string(layer));
      const std::string p = "layer." + std::to_string(layer) + ".";
      const LayerWeights& lw = m->layers[layer];
      const std::pair<const TensorDesc*, const char*> views[] = {
          {lw.wq, "wq"},         {lw.wk, "wk"},         {lw.wv, "wv"},         {lw.w_gate, "w_gate"},
          {lw.wo, "wo"},         {lw.attn_norm, "attn_norm"}, {lw.q_norm, "q_norm"}, {lw.k_norm, "k_norm"},
          {lw.out_norm, "out_norm"}, {lw.ffn_norm, "ffn_norm"}};
      for (const auto& [view, name] : views) EXPECT_EQ(index_of(*m, view), role(w, p + name)) << name;

      expect_halves(lw.ffn_in_scale, entry(w, p + "ffn_in_scale"), 0, h.ffn_size, "ffn_in_scale");
      expect_halves(lw.ffn_mid_weight, entry(w, p + "ffn_mid_weight"), 0, h.ffn_size, "ffn_mid_weight");
      expect_halves(lw.ffn_mid_bias, entry(w, p + "ffn_mid_bias"), 0, h.ffn_size, "ffn_mid_bias");
      expect_halves(lw.ffn_gather_weight, entry(w, p + "ffn_gather_weight"), 0, h.ffn_size, "ffn_gather_weight");
      expect_halves(lw.ffn_out_weight, entry(w, p + "ffn_out_weight"), 0, h.ffn_size, "ffn_out_weight");
      const char* factors[] = {"ffn_a1", "ffn_b1", "ffn_a2", "ffn_b2", "ffn_a3", "ffn_b3"};
      for (int i = 0; i < 6; ++i) {
        // Factors alternate sides: the a factors are u x u (64 values) and the b factors are t x t
        // (256 values).
        const uint32_t side = i % 2 == 0 ? u : t;
        expect_halves(lw.ffn_factors[i], entry(w, p + factors[i]), 0, side * side, factors[i]);
      }
      expect_halves(lw.mod_proj, entry(w, p + "mod_proj"), 0, d * 8, "mod_proj");
      expect_halves(lw.mod_tables, entry(w, p + "mod_tables"), 0, 8 * h.ffn_size, "mod_tables");
      EXPECT_EQ(lw.residual_gate, entry_half(entry(w, p + "residual_gate"), 0));

      if (h.conv_kernel == 0) {
        EXPECT_EQ(lw.conv_taps, nullptr);
      } else {
        // Per tap j, conv_taps holds one row of the q, k and v widths side by side: 32 + 16 + 32 =
        // 80 floats here. Tap j of conv_q starts at j * 32 in its entry.
        const uint64_t widths[3] = {uint64_t{h.n_heads} * h.head_dim, uint64_t{h.n_kv_heads} * h.head_dim,
                                    uint64_t{h.n_kv_heads} * h.v_head_dim};
        const char* names[3] = {"conv_q", "conv_k", "conv_v"};
        const uint64_t row = widths[0] + widths[1] + widths[2];
        for (uint32_t j = 0; j < h.conv_kernel; ++j) {
          const float* dst = lw.conv_taps + j * row;
          for (int e = 0; e < 3; ++e) {
            expect_halves(dst, entry(w, p + names[e]), j * widths[e], widths[e], names[e]);
            dst += widths[e];
          }
        }
      }

      const uint8_t* base = m->session.checkpoint_bytes.data();
      // The stream parameters are pointers into the checkpoint bytes, not copies. The value
      // offsets are layer, layer * ns or layer * ns * ns, depending on the parameter.
      auto at = [&](const std::string& r, uint64_t value) {
        return base + w.data_offset(zolt::find_role(w, r)) + 2 * value;
      };
      EXPECT_EQ(lw.mix_alpha, at("stream.mix_alpha", layer));
      EXPECT_EQ(lw.gate_scale, at("stream.gate_scale", layer));
      EXPECT_EQ(lw.mixing_scale, at("stream.mixing_scale", layer));
      EXPECT_EQ(lw.mix_bias, at("stream.mix_bias", layer * ns));
      EXPECT_EQ(lw.gate_bias, at("stream.gate_bias", layer * ns));
      EXPECT_EQ(lw.mixing_bias, at("stream.mixing_bias", layer * ns * ns));
      // half_at reads through one of these raw pointers, so it must return the writer's half at
      // that position.
      EXPECT_EQ(half_at(lw.mixing_bias, 1), entry_half(entry(w, "stream.mixing_bias"), layer * ns * ns + 1));

      // Requantised stream rows against the int8 rule over reference-decoded rows.
      const struct {
        const int8_t* codes;
        const float* scales;
        const char* role;
        uint64_t rows;
      } streams[] = {{lw.mix_codes, lw.mix_row_scales, "stream.mix_proj", ns},
                     {lw.gate_codes, lw.gate_row_scales, "stream.gate_proj", ns},
                     {lw.mixing_codes, lw.mixing_row_scales, "stream.mixing_proj", ns * ns}};
      for (const auto& s : streams) {
        for (uint64_t i = 0; i < s.rows; ++i) {
          // Row i of this layer's block is row layer * rows + i of the writer entry; the int8
          // codes for it are d * ns long.
          const std::vector<double> x = reference_row(entry(w, s.role), static_cast<uint32_t>(layer * s.rows + i));
          expect_int8_row(s.codes + i * d * ns, s.scales[i], x, std::string(s.role) + " row " + std::to_string(i));
        }
      }
    }
    // Each layer has ns + ns + ns * ns = ns(ns + 2) requantised rows of d * ns codes: 2 * 2 * 4 *
    // 64 * 2 = 2048 codes and 16 scales here.
    EXPECT_EQ(m->stream_mix_codes.size(), nl * ns * (ns + 2) * d * ns);
    EXPECT_EQ(m->stream_mix_scales.size(), nl * ns * (ns + 2));

    // The index tables, value by value.
    for (const char* r : {"ffn.index_a", "ffn.index_b"}) {
      const Entry& e = entry(w, r);
      const std::vector<int32_t>& got = std::string(r) == "ffn.index_a" ? m->ffn_index_a : m->ffn_index_b;
      ASSERT_EQ(got.size(), h.ffn_size);
      for (uint32_t i = 0; i < h.ffn_size; ++i) {
        float f;
        std::memcpy(&f, e.data.data() + 4 * i, 4);
        EXPECT_EQ(got[i], static_cast<int32_t>(f));
      }
    }

    ASSERT_EQ(m->memory_weights.size(), h.memory_slots);
    for (uint32_t s = 0; s < h.memory_slots; ++s) {
      const std::string p = "memory." + std::to_string(s) + ".";
      const NgramMemoryWeights& mw = m->memory_weights[s];
      EXPECT_EQ(index_of(*m, mw.table), role(w, p + "table"));
      EXPECT_EQ(index_of(*m, mw.proj_a), role(w, p + "proj_a"));
      EXPECT_EQ(index_of(*m, mw.proj_b), role(w, p + "proj_b"));
      ASSERT_EQ(mw.tap_weights.size(), uint64_t{h.memory_taps} * d);
      expect_halves(mw.tap_weights.data(), entry(w, p + "tap_weights"), 0, h.memory_taps * d, "tap_weights");
    }

    if (rich) {
      ASSERT_TRUE(tensor_group_exists(m->embedding_head));
      ASSERT_TRUE(tensor_group_exists(m->verifier_head));
      ASSERT_TRUE(tensor_group_exists(m->gate_head));
      expect_head_members(*m, m->embedding_head, w, 0, "embedding");
      expect_head_members(*m, m->verifier_head, w, 1, "verifier");
      expect_head_members(*m, m->gate_head, w, 2, "gate");
      // The embedding head has no thresholds; the gate head's thresholds are bound to its own
      // role.
      EXPECT_EQ(m->embedding_head.thresholds, nullptr);
      EXPECT_EQ(index_of(*m, m->gate_head.thresholds), role(w, "head.2.thresholds"));
      for (int head = 0; head < 3; ++head) {
        const TensorGroup& g = head == 0 ? m->embedding_head : head == 1 ? m->verifier_head : m->gate_head;
        // fp16 copies exist for the even members m0, m2 and m4, and each must match the reference
        // decoding.
        for (int k = 0; k < 3; ++k) {
          const std::string r = "head." + std::to_string(head) + ".m" + std::to_string(2 * k);
          expect_fp16_copy(g.fp16_copies[k], entry(w, r), r);
        }
      }
    } else {
      EXPECT_FALSE(tensor_group_exists(m->embedding_head));
      EXPECT_FALSE(tensor_group_exists(m->verifier_head));
      EXPECT_FALSE(tensor_group_exists(m->gate_head));
    }

    // One inverse frequency per rotary pair, head_dim / 2 = 8 entries, the first being 1.
    ASSERT_EQ(m->rotary.inv_freq.size(), h.head_dim / 2);
    EXPECT_EQ(m->rotary.inv_freq[0], 1.0f);
    ASSERT_EQ(m->codebook_levels.size(), 33u);
    EXPECT_EQ(m->codebook_levels[12], zolt::default_codebook()[12]);
    EXPECT_GT(m->window_length, 0);
  }
}

TEST(ModelBind, LoadFillsTokenizerSessionAndPool) {
  const Writer w = zolt::make_layout(small_header(), with_vocab());
  // Requests 3 threads; the lifecycle test shows that the pool adds threads - 1 workers to the
  // process.
  auto m = load(w, 3);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->pool.n_threads, 3);
  EXPECT_EQ(m->tokenizer.pieces.size(), zolt::standard_vocab_count());
  EXPECT_EQ(m->tokenizer.bos_id, zolt::vocab::bos);
  EXPECT_EQ(m->session.first_user_turn_pending, 1);
  EXPECT_EQ(m->session.grounding_enabled, 1);
  ASSERT_EQ(m->session.first_byte_buckets.size(), 256u);
  // The first chat marker's text starts with '<' like every marker.
  const std::vector<int32_t>& lt = m->session.first_byte_buckets['<'];
  EXPECT_NE(std::find(lt.begin(), lt.end(), zolt::vocab::first_marker), lt.end());
  const std::vector<uint8_t> bytes = w.build();
  // The session holds a byte-for-byte copy of the built checkpoint.
  EXPECT_EQ(m->session.checkpoint_bytes, bytes);
}

// Builds the model body and hands the writer to `edit` before the blob goes on.
Writer layout_with(const LayoutOptions& o, const std::function<void(Writer&)>& edit = {}) {
  Writer w = zolt::make_layout(small_header(), o);
  if (edit) edit(w);
  // The tokenizer goes on after the edit, so entries an edit appends come before the blob.
  zolt::add_standard_tokenizer(w);
  return w;
}

void set_marker_half(Writer& w, size_t value, uint16_t half) {
  Entry& e = w.entries.at(zolt::find_role(w, "heads.marker"));
  // Writes the half little-endian at value index value.
  e.data[2 * value] = static_cast<uint8_t>(half & 0xFF);
  e.data[2 * value + 1] = static_cast<uint8_t>(half >> 8);
}

// An extra two-value f16 tensor placed after the head section.
void add_spare(Writer& w) { w.add_f16("spare", {2}, {0.0f, 0.0f}); }

struct HeadCase {
  const char* name;
  std::vector<HeadSpec> heads;
  std::optional<std::vector<float>> marker;
  std::function<void(Writer&)> edit;
  // Head index in the writer bound to each group, -1 absent.
  int embedding, verifier, gate;
};

TEST(ModelBind, HeadSection) {
  const HeadSpec emb{1}, ver{2}, gate{3};
  HeadSpec emb_half{1};
  emb_half.quantised = false;
  // Each case gives the head specs and, for each group, the writer head index it must bind, or -1.
  // "order free" writes the gate first, so the gate group binds head 0 and the embedding group
  // binds head 1. With two embedding heads the second wins, unless its m5 has a different shape.
  const HeadCase cases[] = {
      {"no section", {}, std::nullopt, {}, -1, -1, -1},
      {"all three", {emb, ver, gate}, std::nullopt, {}, 0, 1, 2},
      {"order free", {gate, emb}, std::nullopt, {}, 1, -1, 0},
      {"verifier then one more tensor", {ver}, std::nullopt, add_spare, -1, -1, -1},
      {"gate thresholds of 4 values", {gate, emb}, std::nullopt,
       [](Writer& w) {
         Entry& e = w.entries.at(zolt::find_role(w, "head.0.thresholds"));
         e.dims[0] = 4;
         e.data.resize(8, 0);
       },
       1, -1, -1},
      {"marker 4", {emb, emb}, std::vector<float>{1, 4}, {}, -1, -1, -1},
      {"marker 0.5", {emb, emb}, std::vector<float>{1, 0.5f}, {}, -1, -1, -1},
      {"marker 3.99 truncates to 3", {gate}, std::vector<float>{3.99f}, {}, -1, -1, 0},
      {"marker NaN", {emb, emb}, std::nullopt, [](Writer& w) { set_marker_half(w, 1, 0x7E00); }, -1, -1, -1},
      {"marker +inf", {emb, emb}, std::nullopt, [](Writer& w) { set_marker_half(w, 1, 0x7C00); }, -1, -1, -1},
      {"marker -inf", {emb, emb}, std::nullopt, [](Writer& w) { set_marker_half(w, 1, 0xFC00); }, -1, -1, -1},
      {"marker -1", {emb, emb}, std::vector<float>{1, -1}, {}, -1, -1, -1},
      {"second embedding overwrites", {emb, emb}, std::nullopt, {}, 1, -1, -1},
      {"mismatched second keeps the first", {emb, emb}, std::nullopt,
       [](Writer& w) {
         Entry& e = w.entries.at(zolt::find_role(w, "head.1.m5"));
         e.dims[0] = 7;
         e.data.resize(14, 0);
       },
       0, -1, -1},
      {"values past the end ignored", {emb}, std::vector<float>{1, 2, 9}, {}, 0, -1, -1},
      {"gate short of its seventh", {emb}, std::vector<float>{3}, {}, -1, -1, -1},
      {"verifier with the wrong output count", {HeadSpec{2, 2, 4, 2}}, std::nullopt, {}, -1, -1, -1},
      {"half-precision members", {emb_half}, std::nullopt, {}, 0, -1, -1},
      {"marker that is not one-dimensional", {emb}, std::nullopt,
       [](Writer& w) {
         Entry& e = w.entries.at(zolt::find_role(w, "heads.marker"));
         e.ndim = 2;
         e.dims[1] = 1;
       },
       -1, -1, -1},
  };
  for (const HeadCase& hc : cases) {
    SCOPED_TRACE(hc.name);
    LayoutOptions o;
    o.heads = hc.heads;
    o.marker = hc.marker;
    const Writer w = layout_with(o, hc.edit);
    auto m = load(w);
    // The message is shown when the assert fails: no case here may make load_model return null.
    ASSERT_NE(m, nullptr) << "a head section never fails the load";
    const std::pair<const TensorGroup*, int> groups[] = {
        {&m->embedding_head, hc.embedding}, {&m->verifier_head, hc.verifier}, {&m->gate_head, hc.gate}};
    for (const auto& [g, head] : groups) {
      // An absent group must have every member pointer null and every fp16 copy empty.
      if (head < 0) {
        EXPECT_FALSE(tensor_group_exists(*g));
        for (const TensorDesc* t : g->tensors) EXPECT_EQ(t, nullptr);
        for (const auto& copy : g->fp16_copies) EXPECT_TRUE(copy.empty());
      } else {
        ASSERT_TRUE(tensor_group_exists(*g));
        expect_head_members(*m, *g, w, head, hc.name);
        const bool quantised = hc.heads[static_cast<size_t>(head)].quantised;
        // fp16 copies exist exactly when the head's members are quantised.
        for (const auto& copy : g->fp16_copies) EXPECT_EQ(copy.empty(), !quantised);
      }
    }
  }
}

TEST(ModelBind, KeyValueWidthRule) {
  const struct {
    uint32_t requested, head_dim, v_head_dim;
    int32_t effective;
  } cases[] = {{2, 16, 32, 2}, {3, 16, 16, 3}, {4, 32, 16, 4}, {3, 48, 16, 0},
               {4, 16, 48, 0}, {1, 16, 16, 0}, {5, 16, 16, 0}, {0, 16, 16, 0}};
  for (const auto& kc : cases) {
    SCOPED_TRACE(std::to_string(kc.requested) + " " + std::to_string(kc.head_dim));
    zolt::Header h = small_header();
    h.kv_bits = kc.requested;
    h.head_dim = kc.head_dim;
    h.v_head_dim = kc.v_head_dim;
    auto m = load(zolt::make_layout(h, with_vocab()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kv_bits, kc.effective);
    EXPECT_EQ(m->config.kv_bits, kc.requested);
    if (kc.effective == 2) {
      const auto cb = zolt::default_codebook();
      // The first boundary comes from the first two codebook levels times the constant shown.
      EXPECT_FLOAT_EQ(m->codebooks.kv_boundaries[0], (cb[0] + cb[1]) * 0.70710677f);
    } else if (kc.effective == 0) {
      EXPECT_EQ(m->codebooks.kv_code_scale, 1.0f);
    }
  }
}

// A tokenizer blob of `count` tokens whose special ids are 0 .. 3.
std::vector<uint8_t> tiny_blob(uint32_t count) {
  zolt::TokenizerBlobDesc spec;
  spec.unk_id = 0;
  spec.bos_id = 1;
  spec.eos_id = 2;
  spec.reserved_id = 3;
  for (uint32_t i = 0; i < count; ++i) {
    zolt::VocabToken t;
    t.piece = std::to_string(i);
    // The four special tokens, ids 0 to 3, get type 1 and the rest get type 0.
    t.type = i < 4 ? 1 : 0;
    spec.tokens.push_back(t);
  }
  return zolt::build_tokenizer_blob(spec);
}

TEST(ModelLoad, ChatMarkerIdsMustExist) {
  for (const uint32_t count : {13u, 14u}) {
    zolt::Header h = small_header();
    h.vocab_rows = count;
    LayoutOptions o;
    o.tokenizer_blob = tiny_blob(count);
    auto m = load(zolt::make_layout(h, o));
    // The load must fail with 13 tokens and succeed with 14, so the chat marker ids the loader
    // checks fit in 14 tokens but not in 13.
    EXPECT_EQ(m != nullptr, count == 14) << count << " tokens";
  }
}

TEST(ModelLoad, FailuresLeaveNoModelAndNoThreads) {
  const int before = baseline_thread_count();
  const std::function<void(Writer&)> breakers[] = {
      [](Writer& w) { w.entries.pop_back(); },                         // no blob at all
      [](Writer& w) { w.header.vocab_rows -= 1; },                      // embedding rows differ from the header
      [](Writer& w) { w.header.output_vocab = w.header.vocab_rows - 1; },  // tokenizer count differs
      [](Writer& w) { w.header.tag = 0x12345678u; },                    // not a checkpoint
      [](Writer& w) {                                                   // an index outside the transform
        Entry& e = w.entries.at(zolt::find_role(w, "ffn.index_b"));
        // Value 5 of ffn.index_b is set to 128.
        const float big = 128.0f;
        std::memcpy(e.data.data() + 4 * 5, &big, 4);
      },
      [](Writer& w) { w.entries.erase(w.entries.begin() + 5); },        // a layer tensor missing
      [](Writer& w) { w.entries.back().data.resize(10); },             // tokenizer blob cut short
  };
  int index = 0;
  for (const auto& breaker : breakers) {
    SCOPED_TRACE("case " + std::to_string(index++));
    Writer w = zolt::make_layout(small_header(), with_vocab());
    breaker(w);
    const std::vector<uint8_t> bytes = w.build();
    EXPECT_EQ(load_model(bytes.data(), bytes.size(), 3), nullptr);
    // Each failed load, even with 3 threads requested, must leave the process at its baseline
    // thread count.
    EXPECT_EQ(settled_thread_count(before), before);
  }
  // Eleven zero bytes and a null pointer with a nonzero length must both be rejected.
  const uint8_t few[11] = {};
  EXPECT_EQ(load_model(few, sizeof few, 3), nullptr);
  EXPECT_EQ(load_model(nullptr, 100, 3), nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer, the failed loads above must leave no leaked memory.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

TEST(ModelLifecycle, DestroyJoinsThePoolFirstAndCanRepeat) {
  const int before = baseline_thread_count();
  const Writer w = zolt::make_layout(small_header(), with_vocab());
  auto m = load(w, 4);
  ASSERT_NE(m, nullptr);
  // Four threads requested gives three extra process threads.
  EXPECT_EQ(settled_thread_count(before + 3), before + 3);
  model_destroy(*m);
  EXPECT_EQ(settled_thread_count(before), before);
  EXPECT_TRUE(m->pool.workers.empty());
  EXPECT_TRUE(m->session.checkpoint_bytes.empty());
  EXPECT_TRUE(m->tokenizer.pieces.empty());
  EXPECT_TRUE(m->layers.empty());
  EXPECT_EQ(m->token_embedding, nullptr);
  model_destroy(*m);  // the destructor runs it once more
  m.reset();
  // A new model after the old one: the load road destroys before it builds.
  auto again = load(w, 2);
  ASSERT_NE(again, nullptr);
  // One extra thread is left: the destroyed model's workers are gone and the new model holds one.
  EXPECT_EQ(settled_thread_count(before + 1), before + 1);
}

TEST(TensorGroupAssign, MoveAndCopy) {
  TensorDesc descs[7]{};
  TensorGroup a;
  for (int i = 0; i < 6; ++i) a.tensors[i] = &descs[i];
  a.thresholds = &descs[6];
  a.fp16_copies[0] = {1, 2, 3};
  a.fp16_copies[2] = {9};

  TensorGroup b;
  // Copy assignment copies the member pointers and the fp16 vectors. The self-assignment below
  // must leave the vectors intact.
  tensor_group_copy_assign(b, a);
  EXPECT_EQ(b.tensors, a.tensors);
  EXPECT_EQ(b.thresholds, a.thresholds);
  EXPECT_EQ(b.fp16_copies, a.fp16_copies);

  tensor_group_copy_assign(a, a);
  EXPECT_EQ(a.fp16_copies[0], (std::vector<uint16_t>{1, 2, 3}));

  TensorGroup c;
  tensor_group_move_assign(c, std::move(a));
  EXPECT_EQ(c.tensors[4], &descs[4]);
  EXPECT_EQ(c.fp16_copies[2], (std::vector<uint16_t>{9}));

  // Moving in an empty group must clear the members, the thresholds and the copies.
  tensor_group_move_assign(c, TensorGroup{});
  EXPECT_FALSE(tensor_group_exists(c));
  EXPECT_EQ(c.thresholds, nullptr);
  EXPECT_TRUE(c.fp16_copies[0].empty());
}

TEST(TensorGroupAssign, Vec3Lookup) {
  std::vector<TensorDesc> table(3, TensorDesc{});
  table[0].kind = 1;
  table[0].ndim = 1;
  table[0].dims[0] = 3;
  table[1] = table[0];
  table[1].dims[0] = 4;
  table[2] = table[0];
  table[2].kind = 2;
  // Only an entry of kind 1 with one dimension of length 3 is returned. A wrong length, a wrong
  // kind, or an index past the table (3 or the uint64 maximum) gives null.
  EXPECT_EQ(get_vec3_tensor(table, 0), &table[0]);
  EXPECT_EQ(get_vec3_tensor(table, 1), nullptr);
  EXPECT_EQ(get_vec3_tensor(table, 2), nullptr);
  EXPECT_EQ(get_vec3_tensor(table, 3), nullptr);
  EXPECT_EQ(get_vec3_tensor(table, std::numeric_limits<uint64_t>::max()), nullptr);
}

}  // namespace
}  // namespace tarvex
