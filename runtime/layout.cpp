/*
 * Checks a model's tensor table against the entry list its configuration implies and gives the
 * table indices other code looks up by. It also picks which layers run, plans window lengths from
 * a byte budget, and loads two index tables of the feed-forward width. The table order is fixed:
 * entry 0 is the vocab_rows x d_model matrix, then a fixed block per layer, then twelve stream
 * entries, four per memory slot, and the final norm last. validate_tensor_layout, the index
 * helpers and load_ffn_index_tables all depend on that order, so a change to expected_layout must
 * be matched in the index helpers.
 */
#include "runtime/layout.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace tarvex {
namespace {

constexpr uint64_t kI32Max = 0x7FFFFFFFu;

// One expected entry: kind, ndim and every dimension, all of them named.
struct Expected {
  uint8_t kind;
  uint8_t ndim;
  uint64_t dims[3];
};

// Kind 1 entries take one to three dimensions, kind 2 is one-dimensional and kind 3 is a rows x
// cols matrix.
Expected k1(uint64_t a) { return {1, 1, {a, 0, 0}}; }
Expected k1(uint64_t a, uint64_t b) { return {1, 2, {a, b, 0}}; }
Expected k1(uint64_t a, uint64_t b, uint64_t c) { return {1, 3, {a, b, c}}; }
Expected k2(uint64_t a) { return {2, 1, {a, 0, 0}}; }
Expected k3(uint64_t rows, uint64_t cols) { return {3, 2, {rows, cols, 0}}; }

// Every expected dimension is formed in 64 bits, so a product that would wrap
// in 32 bits can never equal a stored dimension; dimensions above the signed
// 32-bit range are refused because row and column indices flow into i32.
bool matches(const TensorDesc& t, const Expected& e) {
  // Only the first ndim dimensions are compared, so unused trailing dims of a descriptor are
  // ignored.
  if (t.kind != e.kind || t.ndim != e.ndim) return false;
  for (uint32_t d = 0; d < e.ndim; ++d)
    if (e.dims[d] > kI32Max || t.dims[d] != e.dims[d]) return false;
  return true;
}

bool fits_i32(uint64_t v) { return v <= kI32Max; }

bool counts_fit(const ModelConfig& c) {
  const uint32_t plain[] = {c.vocab_rows, c.output_vocab, c.d_model, c.n_heads, c.n_kv_heads,
                            c.head_dim, c.v_head_dim, c.context_length, c.ffn_size};
  for (uint32_t v : plain)
    if (!fits_i32(v)) return false;
  if (c.memory_slots == 0) return true;
  const uint32_t memory[] = {c.memory_rows, c.memory_dim, c.memory_heads, c.memory_taps, c.memory_tap_stride,
                             c.memory_seed_stride};
  for (uint32_t v : memory)
    if (!fits_i32(v)) return false;
  // Only the first min(memory_orders, 4) n-gram orders are checked, the size of the memory_ngram
  // array this loop indexes.
  for (uint32_t g = 0; g < c.memory_orders && g < 4; ++g)
    if (!fits_i32(c.memory_ngram[g])) return false;
  return true;
}

std::vector<Expected> expected_layout(const ModelConfig& c) {
  const uint64_t d = c.d_model, h = c.ffn_size, n = c.n_layers, ns = c.n_streams;
  const uint64_t q = uint64_t{c.n_heads} * c.head_dim;
  const uint64_t kd = uint64_t{c.n_kv_heads} * c.head_dim;
  const uint64_t vd = uint64_t{c.n_kv_heads} * c.v_head_dim;
  const uint64_t od = uint64_t{c.n_heads} * c.v_head_dim;
  uint32_t u32 = 0, t32 = 0;
  ffn_factor_shape(c.ffn_size, u32, t32);
  const uint64_t u = u32, t = t32;

  std::vector<Expected> e;
  e.reserve(layout_final_norm_index(c) + 1);
  e.push_back(k3(c.vocab_rows, d));
  for (uint64_t layer = 0; layer < n; ++layer) {
    e.push_back(k1(d));
    e.push_back(k3(q, d));
    e.push_back(k3(kd, d));
    e.push_back(k3(vd, d));
    // A convolution kernel adds three entries per layer, which is why layout_tensors_per_layer
    // gives 27 instead of 24.
    if (c.conv_kernel > 0) {
      e.push_back(k1(c.conv_kernel, q));
      e.push_back(k1(c.conv_kernel, kd));
      e.push_back(k1(c.conv_kernel, vd));
    }
    e.push_back(k1(c.head_dim));
    e.push_back(k1(c.head_dim));
    e.push_back(k3(od, d));
    e.push_back(k3(d, od));
    e.push_back(k1(d));
    e.push_back(k1(1));
    e.push_back(k1(d));
    for (int i = 0; i < 5; ++i) e.push_back(k1(h));
    // Three pairs of square factor matrices of sizes u and t from ffn_factor_shape.
    for (int i = 0; i < 3; ++i) {
      e.push_back(k1(u, u));
      e.push_back(k1(t, t));
    }
    e.push_back(k1(d, 8));
    e.push_back(k1(8, h));
  }
  // Stream section: with the layer entries it starts at index layout_stream_base(c) + 1.
  for (int i = 0; i < 3; ++i) e.push_back(k1(n));
  e.push_back(k1(n, ns));
  e.push_back(k1(n, ns));
  e.push_back(k1(n, ns, ns));
  e.push_back(k3(n * ns, d * ns));
  e.push_back(k3(n * ns, d * ns));
  e.push_back(k3(n * ns * ns, d * ns));
  e.push_back(k2(h));
  e.push_back(k2(h));
  // Each memory slot adds four entries; the first has memory_heads x memory_rows rows of
  // memory_dim, which validation ties to d_model.
  for (uint32_t s = 0; s < c.memory_slots; ++s) {
    e.push_back(k3(uint64_t{c.memory_heads} * c.memory_rows, c.memory_dim));
    e.push_back(k3(d, d));
    e.push_back(k3(d, d));
    e.push_back(k1(c.memory_taps, d));
  }
  e.push_back(k1(d));
  return e;
}

}  // namespace

uint64_t layout_tensors_per_layer(const ModelConfig& c) { return c.conv_kernel > 0 ? 27 : 24; }

uint64_t layout_layer_base(const ModelConfig& c, uint32_t layer) {
  return 1 + layout_tensors_per_layer(c) * layer;
}

// The index of the last layer's last entry, one before the first stream entry; offsets such as +10
// and +11 below count from here.
uint64_t layout_stream_base(const ModelConfig& c) { return layout_tensors_per_layer(c) * c.n_layers; }

uint64_t layout_final_norm_index(const ModelConfig& c) {
  // Stream base plus the twelve stream entries, four per memory slot, then one, so it equals the
  // size of expected_layout minus one.
  return layout_stream_base(c) + 12 + 4 * uint64_t{c.memory_slots};
}

void ffn_factor_shape(uint32_t ffn_size, uint32_t& rows, uint32_t& cols) {
  if (ffn_size == 0) {
    rows = cols = 0;
    return;
  }
  // Rows are 2 to the power floor(log2 / 2) and cols the truncated quotient, e.g. 3072: bit_width
  // 12, log2 11, rows 32, cols 96.
  const uint32_t log2 = static_cast<uint32_t>(std::bit_width(ffn_size) - 1);
  rows = 1u << (log2 / 2);
  cols = ffn_size / rows;
}

bool validate_tensor_layout(const ModelConfig& c, const std::vector<TensorDesc>& table) {
  // Extra entries past the expected list are allowed and not checked.
  if (table.empty() || c.n_layers == 0 || c.n_layers > 64 || c.memory_slots > 16) return false;
  if (!counts_fit(c)) return false;
  // The memory reads memory_heads rows of memory_dim values as one d_model row.
  if (c.memory_slots > 0 && uint64_t{c.memory_heads} * c.memory_dim != c.d_model) return false;
  const std::vector<Expected> e = expected_layout(c);
  if (table.size() < e.size()) return false;
  for (size_t i = 0; i < e.size(); ++i)
    if (!matches(table[i], e[i])) return false;
  return true;
}

bool select_layers(uint32_t n_layers, int32_t count, std::vector<int32_t>& active_layers) {
  const int32_t n = static_cast<int32_t>(n_layers);
  if (n_layers == 0 || n_layers > 64) return false;
  if (count <= 0) count = n;
  // Count must be n, or 2..n; count 1 is refused unless the model has one layer.
  if (count != n && (count <= 1 || count > n)) return false;

  // Starts from the first and last layer, then repeatedly bisects the leftmost widest gap; e.g. n
  // 5 gives order 0, 4, 2, 1, 3, so count 3 selects {0, 2, 4}. Since only gaps wider than 1 win,
  // no layer is added twice before all n are present.
  std::vector<int32_t> order{0};
  if (n >= 2) order.push_back(n - 1);
  std::vector<int32_t> sorted = order;
  while (static_cast<int32_t>(order.size()) < n) {
    std::sort(sorted.begin(), sorted.end());
    size_t best = 0;
    int32_t best_width = 1;
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
      const int32_t width = sorted[i + 1] - sorted[i];
      if (width > best_width) {
        best_width = width;
        best = i;
      }
    }
    const int32_t mid = (sorted[best] + sorted[best + 1]) / 2;
    order.push_back(mid);
    sorted.push_back(mid);
  }
  active_layers.assign(order.begin(), order.begin() + count);
  std::sort(active_layers.begin(), active_layers.end());
  return true;
}

ContextBudget plan_context_budget(const ModelConfig& c, int32_t kv_bits) {
  const uint64_t n_kv = c.n_kv_heads, dims = uint64_t{c.head_dim} + c.v_head_dim;
  const uint64_t kv = kv_bits > 0 ? static_cast<uint64_t>(kv_bits) : 0;
  // Bytes per token per layer: 8 x n_kv_heads for a float scale or norm of each key and value
  // head, plus the codes at kv_bits bits per element, or one byte per element in the int8 form.
  const uint64_t g = 8 * n_kv + (kv != 0 ? kv * n_kv * dims / 8 : n_kv * dims);
  // Per-token bytes of the memory ring: d_model codes plus d_model / 32 float scales for each
  // memory slot.
  const uint64_t h = (uint64_t{c.d_model} / 32 * 4 + c.d_model) * c.memory_slots;
  const uint64_t n_layers = c.n_layers > 64 ? 64 : c.n_layers;
  const uint64_t mask = n_layers == 64 ? ~uint64_t{0} : (uint64_t{1} << n_layers) - 1;
  const uint64_t n_global = static_cast<uint64_t>(std::popcount(c.global_layer_mask & mask));
  const uint64_t context = c.context_length;
  uint64_t m = std::min<uint64_t>(c.sliding_limit, context);

  uint64_t a = 0, sliding = 0;
  if (c.sliding_limit != 0) {
    sliding = m;
    if (n_global > 0) {
      // u = per_token x m, compared without forming a product that could wrap.
      const uint64_t per_token = h + g * (n_layers - n_global);
      const bool fits = m == 0 || per_token <= KV_BUDGET_BYTES / m;
      const uint64_t room = fits ? KV_BUDGET_BYTES - per_token * m : 0;
      a = room / (g * n_global);
    } else {
      a = context;
    }
  } else {
    m = 0;
    const uint64_t per_token = g * n_layers + h;
    // Without a sliding limit every layer and the memory share one window, so the budget is
    // divided by their combined per-token cost.
    a = per_token != 0 ? KV_BUDGET_BYTES / per_token : context;
  }
  if (c.window_cap != 0) {
    a = std::min<uint64_t>(a, c.window_cap);
    if (m != 0 && c.window_cap < m) sliding = m = c.window_cap;
  }
  // Rounds down to a multiple of 32 with a floor of 160, then caps at context_length; e.g. a 1000
  // gives 992, a 100 gives 160 unless the context is shorter.
  const uint64_t window = std::min<uint64_t>(std::max<uint64_t>(a / 32 * 32, 160), context);

  // Every value is at most context_length; clamp for a configuration that was not validated.
  auto to_i32 = [](uint64_t v) { return static_cast<int32_t>(std::min<uint64_t>(v, kI32Max)); };
  ContextBudget b;
  b.window_length = to_i32(window);
  b.sliding_window = to_i32(sliding);
  // The memory ring follows the sliding window when there is one, else the main window.
  b.memory_window = to_i32(m != 0 ? m : window);
  b.max_window = to_i32(std::max(m, window));
  return b;
}

bool load_index_table(const int32_t* count, const TensorDesc& src, std::vector<int32_t>& out) {
  const int32_t n = count != nullptr ? *count : 0;
  if (n <= 0) {
    out.clear();
    return true;
  }
  // Out is resized before the checks, so a false return leaves it at n entries.
  out.resize(static_cast<size_t>(n));
  // Kind 2 with at least 4 x n bytes of native floats is required.
  if (src.kind != 2 || src.data == nullptr || src.size / 4 < static_cast<uint64_t>(n)) return false;
  for (int32_t i = 0; i < n; ++i) {
    float v;
    std::memcpy(&v, src.data + 4 * static_cast<uint64_t>(i), sizeof v);
    // Range-check before converting: truncation toward zero lands in 0 .. n - 1
    // exactly when -1 < v < n; NaN and infinities fail the comparison.
    const double x = v;
    if (!(x > -1.0 && x < static_cast<double>(n))) return false;
    out[static_cast<size_t>(i)] = static_cast<int32_t>(v);
  }
  return true;
}

bool load_ffn_index_tables(const ModelConfig& c, const std::vector<TensorDesc>& table, FfnIndexTables& out) {
  ffn_factor_shape(c.ffn_size, out.ffn_factor_rows, out.ffn_factor_cols);
  const uint64_t y = layout_stream_base(c);
  // y + 10 and y + 11 are the two kind-2 entries of ffn_size floats in the stream section; the
  // factor shape is set even when this fails.
  if (c.ffn_size > kI32Max || table.size() <= y + 11) return false;
  const int32_t count = static_cast<int32_t>(c.ffn_size);
  return load_index_table(&count, table[y + 10], out.ffn_index_a) &&
         load_index_table(&count, table[y + 11], out.ffn_index_b);
}

}  // namespace tarvex
