// Generator of complete model checkpoints for tests: every entry of the fixed
// tensor layout for a header, filled with seeded random weights whose
// activations stay of order 1, plus packing of block-quantised codes for all
// widths and quantisation of float matrices.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zolt/writer.h"

namespace tarvex::zolt {

// splitmix64: the same sequence on every host.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t next();
  uint32_t below(uint32_t n);  // uniform in 0 .. n - 1 (n > 0)
  float uniform();             // uniform in [-1, 1)
};

inline constexpr uint32_t kGroup = 128;

uint32_t quant_groups(uint32_t cols);
// Code width in bits of an entry's bits field (0 reads as 4; ternary uses 2).
uint32_t code_width(int32_t bits);
// Bytes per group of codes.
uint32_t group_code_bytes(int32_t bits);

// A block-quantised matrix before packing.
struct QuantCodes {
  uint32_t rows = 0;
  uint32_t cols = 0;
  int32_t bits = 4;              // 0..5 as stored in the entry
  std::vector<uint8_t> codes;    // rows x groups x 128 codes, padding codes included
  std::vector<uint16_t> scales;  // rows x groups half-precision scales
};

// Reconstruction level of each code of a width (bits 0..5), in code order:
// 2-, 3- and 4-bit from the codebook block; ternary 0, +T, 0, -T; 1-bit -O, +O.
std::vector<float> width_levels(int32_t bits, const std::array<float, 28>& codebook);

// Data bytes of the kind-3 entry: all codes, row by row, then all scales.
std::vector<uint8_t> pack_codes(const QuantCodes& q);
size_t add_quant(Writer& w, std::string name, const QuantCodes& q);

// Uniform random codes; group scales chosen so that the decoded weights have
// about `target_rms` root mean square (each group jittered by up to 25%).
QuantCodes random_codes(uint32_t rows, uint32_t cols, int32_t bits, float target_rms,
                        const std::array<float, 28>& codebook, Rng& rng);

// Rotates each 128-value group of each row (values past cols are 0), scales
// the group so its largest magnitude meets the largest level, and picks the
// nearest level for every value.
QuantCodes quantize_from_float(const std::vector<float>& weights, uint32_t rows, uint32_t cols, int32_t bits,
                               const std::array<float, 28>& codebook);

// One auxiliary head of the head section: type 1 (embedding), 2 (verifier)
// or 3 (gate, which adds a three-value threshold entry).
struct HeadSpec {
  int32_t type = 1;
  uint32_t pool_width = 2;  // J
  uint32_t hidden = 4;      // rows of the hidden projection
  uint32_t outputs = 0;     // 0: 1 for the verifier, 3 for the gate, 8 for the embedding head
  bool quantised = true;    // members 0, 2 and 4 as kind-3 matrices, else half arrays
};

struct LayoutOptions {
  uint64_t seed = 1;
  int32_t bits = 4;  // width of every kind-3 matrix
  // Per-role override of the width, e.g. [](const std::string& r) { return r == "token_embedding" ? 5 : 4; }.
  std::function<int32_t(const std::string& role)> bits_for;
  std::vector<HeadSpec> heads;                 // empty: no head section
  std::optional<std::vector<float>> marker;    // head-section marker values; default: the head types
  std::optional<std::vector<uint8_t>> tokenizer_blob;  // appended as the kind-4 entry "tokenizer"
};

// Builds the writer for `header` (the codebook block is the default one).
// Entry names are roles: "token_embedding"; "layer.<L>.<field>" with fields
// attn_norm wq wk wv [conv_q conv_k conv_v] q_norm k_norm w_gate wo out_norm
// residual_gate ffn_norm ffn_in_scale ffn_mid_weight ffn_mid_bias
// ffn_gather_weight ffn_out_weight ffn_a1 ffn_b1 ffn_a2 ffn_b2 ffn_a3 ffn_b3
// mod_proj mod_tables; "stream.mix_alpha" gate_scale mixing_scale mix_bias
// gate_bias mixing_bias mix_proj gate_proj mixing_proj; "ffn.index_a",
// "ffn.index_b"; "memory.<s>.table" proj_a proj_b tap_weights; "final_norm";
// "heads.marker", "head.<i>.m<k>" (k = 0..5), "head.<i>.thresholds"; "tokenizer".
Writer make_layout(const Header& header, const LayoutOptions& options = {});

// The role of every entry, in table order.
std::vector<std::string> layout_manifest(const Writer& w);
// Table index of the entry with `role`, or SIZE_MAX.
size_t find_role(const Writer& w, std::string_view role);

}  // namespace tarvex::zolt
