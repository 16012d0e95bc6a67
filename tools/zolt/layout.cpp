/*
 * Fills every tensor entry of the fixed checkpoint layout for a header with seeded random data, in
 * a fixed order, through one Builder. Because the Builder draws from a single splitmix64 stream,
 * each entry's values depend on the seed and on every entry made before it. Quantised matrices go
 * through QuantCodes, either random codes or codes fitted to float weights by quantize_from_float.
 * pack_codes turns them into the kind-3 byte layout that add_quant hands to the Writer.
 * layout_manifest and find_role read the resulting table back by role.
 */
#include "tools/zolt/layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace tarvex::zolt {
namespace {

// Natural-order Walsh-Hadamard transform, scaled to be orthonormal (and so
// its own inverse), in double precision.
void orthonormal_hadamard(std::vector<double>& v) {
  // The butterfly passes assume n is a power of two; kGroup is 128.
  const size_t n = v.size();
  for (size_t h = 1; h < n; h <<= 1)
    for (size_t base = 0; base < n; base += 2 * h)
      for (size_t i = base; i < base + h; ++i) {
        // With n = 2, [a, b] becomes [a + b, a - b], and the final scaling makes it [(a + b)/√2,
        // (a − b)/√2].
        const double a = v[i], b = v[i + h];
        v[i] = a + b;
        v[i + h] = a - b;
      }
  // Dividing by √n keeps vector lengths unchanged, so applying the transform twice gives back the
  // input.
  const double inv_root = 1.0 / std::sqrt(static_cast<double>(n));
  for (double& x : v) x *= inv_root;
}

// Root mean square of a level set; random_codes divides its target by this to choose the group
// scale.
float level_rms(const std::vector<float>& levels) {
  double sum = 0.0;
  for (float l : levels) sum += static_cast<double>(l) * l;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(levels.size())));
}

// Uniform values with root mean square `rms` around `centre`.
std::vector<float> uniform_values(uint64_t n, float centre, float rms, Rng& rng) {
  std::vector<float> v(n);
  // A uniform value on [-1, 1) has root mean square 1/√3, so multiplying by √3 brings the spread
  // to rms.
  const float amplitude = rms * std::sqrt(3.0f);
  for (float& x : v) x = centre + amplitude * rng.uniform();
  return v;
}

// Holds references to the writer and the options, so it must not outlive either. It also owns the
// one random stream that all entries draw from in call order.
class Builder {
 public:
  Builder(Writer& w, const LayoutOptions& o) : w_(w), o_(o), rng_(o.seed) {}

  size_t half(std::string role, std::vector<uint32_t> dims, float centre, float rms) {
    uint64_t n = 1;
    for (uint32_t d : dims) n *= d;
    // The element count is the product of the dims, for example {8, 128} gives 1024 values.
    return w_.add_f16(std::move(role), std::move(dims), uniform_values(n, centre, rms, rng_));
  }

  size_t half_values(std::string role, std::vector<uint32_t> dims, const std::vector<float>& values) {
    return w_.add_f16(std::move(role), std::move(dims), values);
  }

  size_t quant(std::string role, uint32_t rows, uint32_t cols, float target_rms) {
    // A per-role width from bits_for wins over the global bits field.
    const int32_t bits = o_.bits_for ? o_.bits_for(role) : o_.bits;
    return add_quant(w_, std::move(role), random_codes(rows, cols, bits, target_rms, w_.codebook, rng_));
  }

  size_t index_table(std::string role, uint32_t h) {
    std::vector<float> v(h);
    // Each entry is an index drawn uniformly from 0 to h − 1 and stored as a float.
    for (float& x : v) x = static_cast<float>(rng_.below(h));
    return w_.add_f32(std::move(role), {h}, v);
  }

  Rng& rng() { return rng_; }

 private:
  Writer& w_;
  const LayoutOptions& o_;
  Rng rng_;
};

// Returns 2^(floor(log2 h) / 2). For h = 128 the loop stops at log2 = 7, giving 1 << 3 = 8, so
// make_layout uses 8 × 8 and 16 × 16 factors. For h = 0 it returns 1.
uint32_t factor_rows(uint32_t h) {
  uint32_t log2 = 0;
  while ((uint64_t{2} << log2) <= h) ++log2;
  return 1u << (log2 / 2);
}

// Code of the level nearest x / s, and its squared error.
std::pair<uint8_t, double> nearest_level(double x, double s, const std::vector<float>& levels) {
  uint8_t best = 0;
  double best_err = INFINITY;
  for (size_t c = 0; c < levels.size(); ++c) {
    const double e = x - s * levels[c];
    // The strict comparison keeps the first of equal levels, so in the ternary set a zero value
    // always gets code 0, never code 2.
    if (e * e < best_err) {
      best_err = e * e;
      best = static_cast<uint8_t>(c);
    }
  }
  return {best, best_err};
}

// n = 0 gives 0 instead of an infinite scale.
float inv_sqrt(uint64_t n) { return n == 0 ? 0.0f : 1.0f / std::sqrt(static_cast<float>(n)); }

}  // namespace

// Each call advances the state by a fixed odd constant and mixes it, so a given seed yields the
// same sequence on any host.
uint64_t Rng::next() {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint32_t Rng::below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

// The top 53 bits times 2^-52 lie in [0, 2), and subtracting 1 shifts them to [-1, 1).
float Rng::uniform() { return static_cast<float>(static_cast<double>(next() >> 11) * 0x1p-52 - 1.0); }

// Rounds up, for example 200 columns make 2 groups, the second padded.
uint32_t quant_groups(uint32_t cols) { return (cols + kGroup - 1) / kGroup; }

uint32_t code_width(int32_t bits) {
  switch (bits) {
    case 0: return 4;
    case 1: case 2: case 3: case 4: return static_cast<uint32_t>(bits);
    case 5: return 2;
    default: throw std::invalid_argument("zolt layout: bits must be 0..5");
  }
}

// For example, 4-bit codes take 128 × 4 / 8 = 64 bytes per group and ternary codes take 32.
uint32_t group_code_bytes(int32_t bits) { return kGroup * code_width(bits) / 8; }

std::vector<float> width_levels(int32_t bits, const std::array<float, 28>& codebook) {
  const float root_g = std::sqrt(static_cast<float>(kGroup));
  switch (bits) {
    // The 28 codebook values split into 4 levels for 2 bits, 8 for 3 bits and 16 for 4 bits, in
    // that order.
    case 2: return {codebook.begin(), codebook.begin() + 4};
    case 3: return {codebook.begin() + 4, codebook.begin() + 12};
    case 0: case 4: return {codebook.begin() + 12, codebook.end()};
    case 5: {
      const float t = 1.2240064f / root_g;
      // Ternary stores 2-bit codes, but two of the four codes decode to zero.
      return {0.0f, t, 0.0f, -t};
    }
    case 1: {
      const float o = 0.7978845f / root_g;
      return {-o, o};
    }
    default: throw std::invalid_argument("zolt layout: bits must be 0..5");
  }
}

std::vector<uint8_t> pack_codes(const QuantCodes& q) {
  const uint64_t groups = quant_groups(q.cols);
  const uint32_t w = code_width(q.bits), b = group_code_bytes(q.bits);
  // The code count must include the padding codes of the last group in each row.
  if (q.codes.size() != q.rows * groups * kGroup || q.scales.size() != q.rows * groups)
    throw std::invalid_argument("zolt layout: code or scale count does not match the shape");
  // Each group takes b bytes of codes plus 2 bytes of scale, with all codes first and all scales
  // after them.
  std::vector<uint8_t> out(q.rows * groups * (b + 2), 0);
  for (uint64_t g = 0; g < q.rows * groups; ++g) {
    uint8_t* group = out.data() + g * b;
    for (uint32_t j = 0; j < kGroup; ++j) {
      // Masking drops any bits above the code width.
      const uint32_t code = q.codes[g * kGroup + j] & ((1u << w) - 1);
      for (uint32_t k = 0; k < w; ++k) {
        // Code j occupies bits w·j through w·j + w − 1 of its group, with the lowest bit first.
        // For example, with w = 4, code 3 fills the high nibble of byte 1.
        const uint32_t bit = w * j + k;
        if ((code >> k) & 1u) group[bit / 8] = static_cast<uint8_t>(group[bit / 8] | (1u << (bit % 8)));
      }
    }
  }
  uint8_t* scales = out.data() + q.rows * groups * b;
  for (uint64_t i = 0; i < q.scales.size(); ++i) {
    // Scales are written low byte first.
    scales[2 * i] = static_cast<uint8_t>(q.scales[i] & 0xFF);
    scales[2 * i + 1] = static_cast<uint8_t>(q.scales[i] >> 8);
  }
  return out;
}

size_t add_quant(Writer& w, std::string name, const QuantCodes& q) {
  return w.add_quant_raw(std::move(name), q.rows, q.cols, q.bits, pack_codes(q));
}

QuantCodes random_codes(uint32_t rows, uint32_t cols, int32_t bits, float target_rms,
                        const std::array<float, 28>& codebook, Rng& rng) {
  QuantCodes q;
  q.rows = rows;
  q.cols = cols;
  q.bits = bits;
  const uint64_t groups = uint64_t{rows} * quant_groups(cols);
  // Codes are drawn from every value the width can hold, including the second ternary zero.
  const uint32_t n_codes = 1u << code_width(bits);
  const float rms = level_rms(width_levels(bits, codebook));
  // Level rms times base equals target_rms, so decoded weights come out near the target. A zero
  // level rms gives zero scales.
  const float base = rms > 0.0f ? target_rms / rms : 0.0f;
  q.codes.resize(groups * kGroup);
  for (uint8_t& c : q.codes) c = static_cast<uint8_t>(rng.below(n_codes));
  q.scales.resize(groups);
  // Each group's scale is multiplied by a factor in [0.75, 1.25) and rounded to half precision.
  for (uint16_t& s : q.scales) s = float_to_half(base * (1.0f + 0.25f * rng.uniform()));
  return q;
}

QuantCodes quantize_from_float(const std::vector<float>& weights, uint32_t rows, uint32_t cols, int32_t bits,
                               const std::array<float, 28>& codebook) {
  if (weights.size() != uint64_t{rows} * cols) throw std::invalid_argument("zolt layout: weight count");
  QuantCodes q;
  q.rows = rows;
  q.cols = cols;
  q.bits = bits;
  const uint32_t groups = quant_groups(cols);
  const std::vector<float> levels = width_levels(bits, codebook);
  // The largest level magnitude maps a group's peak onto the edge of the level set.
  float max_level = 0.0f;
  for (float l : levels) max_level = std::max(max_level, std::fabs(l));
  q.codes.resize(uint64_t{rows} * groups * kGroup);
  q.scales.resize(uint64_t{rows} * groups);
  std::vector<double> v(kGroup);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint32_t g = 0; g < groups; ++g) {
      for (uint32_t j = 0; j < kGroup; ++j) {
        const uint64_t col = uint64_t{g} * kGroup + j;
        // Columns past cols are quantised as zeros so the last group still has 128 values.
        v[j] = col < cols ? weights[r * cols + col] : 0.0;
      }
      // The rotation spreads large values over the whole group before its scale is chosen.
      orthonormal_hadamard(v);
      double peak = 0.0;
      for (double x : v) peak = std::max(peak, std::fabs(x));
      // Try scales from the peak down and keep the one with the least squared error.
      uint16_t best_half = 0;
      double best_total = INFINITY;
      // Factors run from 1.0 down to 1 − 0.045 × 15 = 0.325 of the peak-matching scale.
      for (int step = 0; step < 16; ++step) {
        const double factor = 1.0 - 0.045 * step;
        // Each candidate is rounded to half precision first, so the measured error is that of the
        // scale actually stored.
        const uint16_t half =
            float_to_half(max_level > 0.0f ? static_cast<float>(peak * factor / max_level) : 0.0f);
        const double s = half_to_float(half);
        double total = 0.0;
        for (uint32_t j = 0; j < kGroup; ++j) total += nearest_level(v[j], s, levels).second;
        // With equal errors the earlier, larger scale is kept.
        if (total < best_total) {
          best_total = total;
          best_half = half;
        }
      }
      const double s = half_to_float(best_half);
      const uint64_t at = r * groups + g;
      q.scales[at] = best_half;
      for (uint32_t j = 0; j < kGroup; ++j) q.codes[at * kGroup + j] = nearest_level(v[j], s, levels).first;
    }
  }
  return q;
}

// Entry order follows the calls below, and so does every random draw. Inserting or reordering an
// entry therefore changes the weights of every later entry for the same seed.
Writer make_layout(const Header& header, const LayoutOptions& options) {
  Writer w;
  w.header = header;
  Builder b(w, options);
  const Header& h = header;
  const uint32_t d = h.d_model, ffn = h.ffn_size, n = h.n_layers, ns = h.n_streams;
  const uint32_t q = h.n_heads * h.head_dim, kd = h.n_kv_heads * h.head_dim;
  const uint32_t vd = h.n_kv_heads * h.v_head_dim, od = h.n_heads * h.v_head_dim;
  // u × t equals ffn only when ffn is u times a power of two; t is the quotient rounded down.
  const uint32_t u = factor_rows(ffn), t = ffn / u;

  b.quant("token_embedding", h.vocab_rows, d, 1.0f);
  for (uint32_t layer = 0; layer < n; ++layer) {
    const std::string p = "layer." + std::to_string(layer) + ".";
    b.half(p + "attn_norm", {d}, 1.0f, 0.1f);
    // A scale of 1/√fan-in for matrices keeps each output of order 1 when the inputs are of order
    // 1.
    b.quant(p + "wq", q, d, inv_sqrt(d));
    b.quant(p + "wk", kd, d, inv_sqrt(d));
    b.quant(p + "wv", vd, d, inv_sqrt(d));
    if (h.conv_kernel > 0) {
      const float rms = inv_sqrt(h.conv_kernel);
      b.half(p + "conv_q", {h.conv_kernel, q}, 0.0f, rms);
      b.half(p + "conv_k", {h.conv_kernel, kd}, 0.0f, rms);
      b.half(p + "conv_v", {h.conv_kernel, vd}, 0.0f, rms);
    }
    b.half(p + "q_norm", {h.head_dim}, 1.0f, 0.1f);
    b.half(p + "k_norm", {h.head_dim}, 1.0f, 0.1f);
    b.quant(p + "w_gate", od, d, inv_sqrt(d));
    b.quant(p + "wo", d, od, inv_sqrt(od));
    b.half(p + "out_norm", {d}, 1.0f, 0.1f);
    b.half(p + "residual_gate", {1}, 0.0f, 0.5f);
    b.half(p + "ffn_norm", {d}, 1.0f, 0.1f);
    b.half(p + "ffn_in_scale", {ffn}, 1.0f, 0.1f);
    b.half(p + "ffn_mid_weight", {ffn}, 1.0f, 0.1f);
    b.half(p + "ffn_mid_bias", {ffn}, 0.0f, 0.1f);
    b.half(p + "ffn_gather_weight", {ffn}, 1.0f, 0.1f);
    b.half(p + "ffn_out_weight", {ffn}, 0.5f, 0.1f);
    for (int k = 1; k <= 3; ++k) {
      b.half(p + "ffn_a" + std::to_string(k), {u, u}, 0.0f, inv_sqrt(u));
      b.half(p + "ffn_b" + std::to_string(k), {t, t}, 0.0f, inv_sqrt(t));
    }
    b.half(p + "mod_proj", {d, 8}, 0.0f, inv_sqrt(d));
    b.half(p + "mod_tables", {8, ffn}, 0.0f, 0.1f);
  }
  b.half("stream.mix_alpha", {n}, 1.0f, 0.1f);
  b.half("stream.gate_scale", {n}, 1.0f, 0.1f);
  b.half("stream.mixing_scale", {n}, 1.0f, 0.1f);
  b.half("stream.mix_bias", {n, ns}, 0.0f, 0.1f);
  b.half("stream.gate_bias", {n, ns}, 0.0f, 0.1f);
  b.half("stream.mixing_bias", {n, ns, ns}, 0.0f, 0.5f);
  // The stream projections act on all streams together, so fan-in is d × n_streams.
  b.quant("stream.mix_proj", n * ns, d * ns, inv_sqrt(uint64_t{d} * ns));
  b.quant("stream.gate_proj", n * ns, d * ns, inv_sqrt(uint64_t{d} * ns));
  b.quant("stream.mixing_proj", n * ns * ns, d * ns, inv_sqrt(uint64_t{d} * ns));
  b.index_table("ffn.index_a", ffn);
  b.index_table("ffn.index_b", ffn);
  for (uint32_t s = 0; s < h.memory_slots; ++s) {
    const std::string p = "memory." + std::to_string(s) + ".";
    b.quant(p + "table", h.memory_heads * h.memory_rows, h.memory_dim, 1.0f);
    b.quant(p + "proj_a", d, d, inv_sqrt(d));
    b.quant(p + "proj_b", d, d, inv_sqrt(d));
    b.half(p + "tap_weights", {h.memory_taps, d}, 0.0f, h.memory_taps ? 1.0f / h.memory_taps : 0.0f);
  }
  b.half("final_norm", {d}, 1.0f, 0.1f);

  // The head section appears when heads are given or a marker is set.
  if (!options.heads.empty() || options.marker) {
    std::vector<float> marker;
    for (const HeadSpec& s : options.heads) marker.push_back(static_cast<float>(s.type));
    // An explicit marker replaces the list of head types entirely.
    if (options.marker) marker = *options.marker;
    b.half_values("heads.marker", {static_cast<uint32_t>(marker.size())}, marker);
    // One tap per layer plus one.
    const uint32_t taps = n + 1;
    for (size_t i = 0; i < options.heads.size(); ++i) {
      const HeadSpec& s = options.heads[i];
      const std::string p = "head." + std::to_string(i) + ".m";
      const uint32_t j = s.pool_width, hid = s.hidden;
      // For example, a verifier with outputs 0 gets 1 output, a gate 3 and any other type 8.
      const uint32_t outs = s.outputs ? s.outputs : s.type == 2 ? 1 : s.type == 3 ? 3 : 8;
      if (s.quantised)
        b.quant(p + "0", j * taps, d, inv_sqrt(d));
      else
        b.half(p + "0", {taps, j, d}, 0.0f, inv_sqrt(d));
      b.half(p + "1", {taps, j}, 0.0f, inv_sqrt(taps));
      if (s.quantised)
        b.quant(p + "2", hid, d, inv_sqrt(d));
      else
        b.half(p + "2", {hid, d}, 0.0f, inv_sqrt(d));
      b.half(p + "3", {hid, taps, j}, 0.0f, 0.3f);
      if (s.quantised)
        b.quant(p + "4", outs, hid * d, inv_sqrt(uint64_t{hid} * d));
      else
        b.half(p + "4", {outs, hid * d}, 0.0f, inv_sqrt(uint64_t{hid} * d));
      b.half(p + "5", {outs}, 0.0f, 0.1f);
      // Only gate heads get the fixed thresholds 0.25, 0.5 and 0.75.
      if (s.type == 3) b.half_values("head." + std::to_string(i) + ".thresholds", {3}, {0.25f, 0.5f, 0.75f});
    }
  }
  // The tokenizer is added last, after all tensors.
  if (options.tokenizer_blob) w.add_blob("tokenizer", *options.tokenizer_blob);
  return w;
}

// Names are copied in table order, which matches the order of the make_layout calls.
std::vector<std::string> layout_manifest(const Writer& w) {
  std::vector<std::string> roles;
  roles.reserve(w.entries.size());
  for (const Entry& e : w.entries) roles.push_back(e.name);
  return roles;
}

// With duplicate names the first match wins.
size_t find_role(const Writer& w, std::string_view role) {
  for (size_t i = 0; i < w.entries.size(); ++i)
    if (w.entries[i].name == role) return i;
  return SIZE_MAX;
}

}  // namespace tarvex::zolt
