/*
 * Binds a parsed checkpoint's tensor table into a Model and tears that state down again.
 * bind_checkpoint runs the steps in order: parse and validate, derive the key/value width and
 * context budget, build codebooks, and locate the embedding, final norm and optional heads. It
 * then requantises the stream-mixing rows to int8, loads the two FFN index tables, and widens each
 * layer's half vectors into one shared float store. Layer views hold raw pointers into
 * layer_float_store, conv_float_store and stream_mix_codes, so those vectors must not be resized
 * after binding. Any failed check returns false and leaves whatever was bound so far in place.
 */
#include "runtime/model.h"

#include <limits>
#include <utility>

#include "runtime/layout.h"

namespace tarvex {

namespace {

// Frees the storage of a member, not only its contents.
template <class T>
void release(T& member) {
  // For a vector, clear() keeps its capacity; swapping with a fresh value hands the old storage to
  // `empty`, which frees it on return.
  T empty{};
  std::swap(member, empty);
}

// Out-of-range indices give null, which every caller here treats as a missing or invalid entry.
const TensorDesc* entry_at(const std::vector<TensorDesc>& table, uint64_t index) {
  return index < table.size() ? &table[index] : nullptr;
}

// Widens `count` halves of a kind-1 entry into `out`; false when the entry
// holds fewer.
bool copy_halves(const TensorDesc* t, uint64_t first, uint64_t count, float* out) {
  // size is in bytes, so size / 2 is the half count; comparing by subtraction avoids overflow in
  // first + count. Example: size 10 gives 5 halves, so first 3 with count 2 passes and count 3
  // fails.
  if (t == nullptr || t->kind != 1 || t->size / 2 < first || t->size / 2 - first < count) return false;
  for (uint64_t i = 0; i < count; ++i) out[i] = half_at(t->data, first + i);
  return true;
}

// Raw half data starting at value `first` when `count` values are there, else null.
const uint8_t* halves_at(const TensorDesc* t, uint64_t first, uint64_t count) {
  // Same bounds rule as copy_halves; the pointer is offset 2 * first bytes because each half takes
  // two bytes.
  if (t == nullptr || t->kind != 1 || t->size / 2 < first || t->size / 2 - first < count) return nullptr;
  return t->data + 2 * first;
}

// Kind 1 is the kind whose data this file reads as halves.
bool is_k1(const TensorDesc& t, uint8_t ndim) { return t.kind == 1 && t.ndim == ndim; }
bool is_k3(const TensorDesc& t, uint64_t rows, uint64_t cols) {
  return t.kind == 3 && t.ndim == 2 && t.group == kQuantGroup && t.dims[0] == rows && t.dims[1] == cols;
}

// x & (x - 1) clears the lowest set bit, so only a single-bit value gives zero: 64 & 63 is 0,
// while 48 & 47 is 32.
bool is_power_of_two(uint32_t x) { return x != 0 && (x & (x - 1)) == 0; }

// Used whenever the head section is malformed, so no partially bound head survives.
void clear_heads(Model& m) {
  tensor_group_move_assign(m.embedding_head, TensorGroup{});
  tensor_group_move_assign(m.verifier_head, TensorGroup{});
  tensor_group_move_assign(m.gate_head, TensorGroup{});
}

// A marker value names a head type 1, 2 or 3. It is range-checked as a float
// before the truncation, so NaN, infinities and huge values never reach an
// integer conversion.
int32_t marker_head_type(float v) {
  // Example: 2.7 gives 2, and 4.0 gives 0, which bind_heads treats as a malformed marker.
  if (!(v >= 1.0f && v < 4.0f)) return 0;
  return static_cast<int32_t>(v);
}

// Walks the optional head section between the final norm and the blobs.
void bind_heads(Model& m, uint64_t final_norm_index) {
  // After the final norm comes a marker vector of n halves, each naming a head type. Groups of 6
  // entries (types 1 and 2) or 7 entries (type 3, with a thresholds vector last) follow it. The
  // groups must end exactly where the trailing kind-4 blobs begin. Example: marker [1, 3] needs 1
  // + 6 + 7 entries from the marker to the blobs.
  const std::vector<TensorDesc>& table = m.directory.tensor_table;
  const BindingContext ctx{m.config, table};
  uint64_t blobs = 0;
  // Counts kind-4 entries anywhere in the table; the end index assumes they all sit at the tail.
  for (const TensorDesc& t : table) blobs += t.kind == 4 ? 1 : 0;
  const uint64_t end = table.size() - blobs;  // E
  const uint64_t marker_index = final_norm_index + 1;
  // Fewer than four entries from the marker to the blobs means there is no head section, and the
  // heads stay as the caller left them.
  if (end < marker_index || end - marker_index < 4) return;
  const TensorDesc& marker = table[marker_index];
  if (!is_k1(marker, 1)) return;
  const uint64_t n = marker.dims[0];
  uint64_t p = marker_index + 1;
  if (n != 0 && p < end) {
    for (uint64_t i = 0; i < n; ++i) {
      // A marker holding fewer halves than its dims claim ends the walk early; the final p check
      // then decides.
      if (marker.size / 2 <= i) break;
      const int32_t type = marker_head_type(half_at(marker.data, i));
      if (type == 0) {
        clear_heads(m);
        return;
      }
      const uint64_t count = type == 3 ? 7 : 6;
      // A group that would run past the blobs invalidates the whole section.
      if (count > end - p) {
        clear_heads(m);
        return;
      }
      if (type == 1) {
        match_tensor_group(ctx, m.embedding_head, p, 0, nullptr);
      } else if (type == 2) {
        match_tensor_group(ctx, m.verifier_head, p, 1, nullptr);
      } else if (const TensorDesc* thresholds = get_vec3_tensor(table, p + 6)) {
        match_tensor_group(ctx, m.gate_head, p, 3, thresholds);
      }
      p += count;
      // Reaching the blobs stops the walk even if the marker names more groups.
      if (p == end) break;
    }
  }
  // Leftover entries between the last group and the blobs drop every head.
  if (p != end) clear_heads(m);
}

// Fills the views of layer `layer` and its block of the float stores.
bool bind_layer(Model& m, uint32_t layer, float* block, float* conv_block) {
  // Entry offsets are relative to the layer base. With a conv kernel, three tap entries sit at
  // 4..6, so logical indices 4 and above shift by 3.
  const ModelConfig& c = m.config;
  const std::vector<TensorDesc>& table = m.directory.tensor_table;
  const uint64_t base = layout_layer_base(c, layer);
  const uint64_t shift = c.conv_kernel > 0 ? 3 : 0;
  auto at = [&](uint64_t k) { return entry_at(table, base + k + (k >= 4 ? shift : 0)); };
  LayerWeights& w = m.layers[layer];
  w.attn_norm = at(0);
  w.wq = at(1);
  w.wk = at(2);
  w.wv = at(3);
  w.q_norm = at(4);
  w.k_norm = at(5);
  w.w_gate = at(6);
  w.wo = at(7);
  w.out_norm = at(8);
  w.ffn_norm = at(10);

  // The block holds five h-vectors, then six factor matrices alternating u×u and t×t, then d×8 and
  // 8×h. That totals 13h + 8d + 3(u² + t²), matching layer_floats in bind_checkpoint.
  const uint64_t h = c.ffn_size;
  const uint64_t d = c.d_model;
  const uint64_t u = m.ffn_factor_rows;
  const uint64_t t = m.ffn_factor_cols;
  float* out = block;
  // Pointers to the five fields let one loop fill them from entries 11..15 in table order.
  const float** vectors[5] = {&w.ffn_in_scale, &w.ffn_mid_weight, &w.ffn_mid_bias, &w.ffn_gather_weight,
                              &w.ffn_out_weight};
  for (uint64_t i = 0; i < 5; ++i) {
    if (!copy_halves(at(11 + i), 0, h, out)) return false;
    *vectors[i] = out;
    out += h;
  }
  for (uint64_t i = 0; i < 6; ++i) {
    const uint64_t side = i % 2 == 0 ? u : t;
    if (!copy_halves(at(16 + i), 0, side * side, out)) return false;
    w.ffn_factors[i] = out;
    out += side * side;
  }
  if (!copy_halves(at(22), 0, d * 8, out)) return false;
  w.mod_proj = out;
  out += d * 8;
  if (!copy_halves(at(23), 0, 8 * h, out)) return false;
  w.mod_tables = out;

  const TensorDesc* gate = at(9);
  // The residual gate is the first half of entry 9, so fewer than 2 bytes means no value.
  if (gate == nullptr || gate->kind != 1 || gate->size < 2) return false;
  w.residual_gate = half_at(gate->data, 0);

  w.conv_taps = nullptr;
  if (c.conv_kernel > 0) {
    // Each tap row concatenates the q, k and v slices, and tap j reads slice j of entries 4, 5 and
    // 6. Example: widths 8, 4, 4 give a 16-float row; tap 1 takes q halves 8..15 and k and v
    // halves 4..7.
    const uint64_t widths[3] = {uint64_t{c.n_heads} * c.head_dim, uint64_t{c.n_kv_heads} * c.head_dim,
                                uint64_t{c.n_kv_heads} * c.v_head_dim};
    const uint64_t row = widths[0] + widths[1] + widths[2];
    for (uint64_t j = 0; j < c.conv_kernel; ++j) {
      float* dst = conv_block + j * row;
      for (uint64_t e = 0; e < 3; ++e) {
        if (!copy_halves(entry_at(table, base + 4 + e), j * widths[e], widths[e], dst)) return false;
        dst += widths[e];
      }
    }
    w.conv_taps = conv_block;
  }

  // Stream-mixing scalars, biases and requantised rows of this layer.
  const uint64_t y = layout_stream_base(c);
  const uint64_t ns = c.n_streams;
  const uint64_t layers = c.n_layers;
  // Scalars take one half per layer, biases ns halves per layer and the mixing bias ns × ns halves
  // per layer.
  w.mix_alpha = halves_at(entry_at(table, y + 1), layer, 1);
  w.gate_scale = halves_at(entry_at(table, y + 2), layer, 1);
  w.mixing_scale = halves_at(entry_at(table, y + 3), layer, 1);
  w.mix_bias = halves_at(entry_at(table, y + 4), layer * ns, ns);
  w.gate_bias = halves_at(entry_at(table, y + 5), layer * ns, ns);
  w.mixing_bias = halves_at(entry_at(table, y + 6), layer * ns * ns, ns * ns);
  if (!w.mix_alpha || !w.gate_scale || !w.mixing_scale || !w.mix_bias || !w.gate_bias || !w.mixing_bias) {
    return false;
  }
  // stream_mix_codes holds n_layers × ns mix rows, then as many gate rows, then n_layers × ns × ns
  // mixing rows, each d × ns codes. Example: 2 layers and ns 2 give mix rows 0..3, gate rows 4..7
  // and mixing rows 8..15, with layer 1's mixing rows starting at 12.
  const uint64_t row_len = d * ns;
  const uint64_t mix_row = layer * ns;
  const uint64_t gate_row = layers * ns + layer * ns;
  const uint64_t mixing_row = 2 * layers * ns + layer * ns * ns;
  w.mix_codes = m.stream_mix_codes.data() + mix_row * row_len;
  w.gate_codes = m.stream_mix_codes.data() + gate_row * row_len;
  w.mixing_codes = m.stream_mix_codes.data() + mixing_row * row_len;
  w.mix_row_scales = m.stream_mix_scales.data() + mix_row;
  w.gate_row_scales = m.stream_mix_scales.data() + gate_row;
  w.mixing_row_scales = m.stream_mix_scales.data() + mixing_row;
  return true;
}

}  // namespace

// Table pointers are shared, while the fp16 buffers move one by one over dst's count; a
// self-assignment would otherwise move buffers onto themselves.
void tensor_group_move_assign(TensorGroup& dst, TensorGroup&& src) {
  if (&dst == &src) return;
  dst.tensors = src.tensors;
  dst.thresholds = src.thresholds;
  for (size_t i = 0; i < dst.fp16_copies.size(); ++i) dst.fp16_copies[i] = std::move(src.fp16_copies[i]);
}

void tensor_group_copy_assign(TensorGroup& dst, const TensorGroup& src) {
  if (&dst == &src) return;
  dst.tensors = src.tensors;
  dst.thresholds = src.thresholds;
  for (size_t i = 0; i < dst.fp16_copies.size(); ++i) dst.fp16_copies[i] = src.fp16_copies[i];
}

void model_construct(Model& model, int32_t thread_count) {
  // The same -2 that model_destroy_engine restores.
  model.last_rotary_position = -2;
  model.kv_bits = 0;
  model.codebooks = QuantCodebooks{};
  model.codebooks.kv_code_scale = 1.0f;
  model.codebooks.scale_q2 = model.codebooks.scale_q3 = model.codebooks.scale_q4 = 1.0f;
  model.codebooks.scale_ternary = model.codebooks.scale_q1 = 1.0f;
  model.codebooks.scale_q4_work = 1.0f;
  // A worker that cannot be started leaves the pool with those that did.
  (void)thread_pool_create(model.pool, thread_count > 0 ? thread_count : default_thread_count());
}

void model_destroy(Model& model) {
  // The pool stops before any storage is freed; model_destroy_engine repeats the shutdown because
  // it is also called on its own.
  thread_pool_shutdown(model.pool);
  release(model.session);
  release(model.tokenizer);
  model_destroy_engine(model);
}

void model_destroy_engine(Model& model) {
  thread_pool_shutdown(model.pool);
  // Counters return to zero, while conv_position (-1) and last_rotary_position (-2) return to
  // their own sentinels.
  model.kv_capacity = model.sink_count = model.context_tokens = 0;
  model.memory_window = model.max_window = model.sliding_window = model.window_length = 0;
  release(model.prefix_hook_states);
  model.prefix_hooks_valid = 0;
  model.prefix_hooks_position = 0;
  release(model.hook_snapshot_spares);
  release(model.hook_snapshots);
  model.hook_capture = 0;
  model.capture_position = 0;
  release(model.hook_list.hooks);
  model.gate_hook.reset();
  model.verifier_hook.reset();
  release(model.forward_buffers);
  release(model.splice_ring_scratch);
  release(model.splice_new_sliding_slots);
  release(model.splice_old_sliding_slots);
  release(model.splice_new_slots);
  release(model.splice_old_slots);
  model.prefix_carry_valid = 0;
  model.prefix_carry = CarryState{};
  release(model.conv_tail);
  model.conv_position = -1;
  release(model.last_hidden);
  release(model.cache_ids);
  release(model.memory_ring_row);
  release(model.memory_value_rows);
  release(model.memory_gathered);
  release(model.memory_weights);
  release(model.active_layers);
  release(model.layers);
  release(model.gate_head);
  release(model.verifier_head);
  release(model.embedding_head);
  model.final_norm = model.token_embedding = nullptr;
  release(model.activation_rows);
  release(model.activation);
  release_kv_cache(model);
  release(model.conv_float_store);
  release(model.layer_float_store);
  release(model.ffn_index_b);
  release(model.ffn_index_a);
  release(model.stream_mix_scales);
  release(model.stream_mix_codes);
  release(model.last_sin);
  release(model.last_cos);
  model.last_rotary_position = -2;
  model.rotary_first = 0;
  release(model.rotary_sin);
  release(model.rotary_cos);
  release(model.rotary);
  release(model.codebook_levels);
  release(model.directory);
}

const TensorDesc* get_vec3_tensor(const std::vector<TensorDesc>& table, uint64_t index) {
  const TensorDesc* t = entry_at(table, index);
  // Accepts only a 1-D kind-1 vector of exactly three values.
  if (t == nullptr || !is_k1(*t, 1) || t->dims[0] != 3) return nullptr;
  return t;
}

void match_tensor_group(const BindingContext& ctx, TensorGroup& group, uint64_t index, int32_t expected_outputs,
                        const TensorDesc* thresholds) {
  const std::vector<TensorDesc>& table = ctx.table;
  // A group spans six consecutive entries; any mismatch below returns with the group unchanged.
  if (index >= table.size() || table.size() - index < 6) return;
  const TensorDesc* m = &table[index];
  // One tap per layer plus one, for example 13 for 12 layers.
  const uint64_t taps = uint64_t{ctx.config.n_layers} + 1;
  const uint64_t d = ctx.config.d_model;

  if (!is_k1(m[1], 2) || m[1].dims[0] != taps || m[1].dims[1] == 0) return;
  const uint64_t j = m[1].dims[1];
  // Entry 0 may be a taps × j × d half array or a (j × taps) × d quantised matrix.
  const bool m0_array = is_k1(m[0], 3) && m[0].dims[0] == taps && m[0].dims[1] == j && m[0].dims[2] == d;
  if (!m0_array && !is_k3(m[0], j * taps, d)) return;
  // h is read from entry 2 before its kind is checked, so the array form needs no separate row
  // check.
  const uint64_t h = m[2].dims[0];
  if (h == 0) return;
  const bool m2_array = is_k1(m[2], 2) && m[2].dims[1] == d;
  if (!m2_array && !is_k3(m[2], h, d)) return;
  if (m[4].ndim != 2 || m[4].dims[1] != h * d) return;
  if (expected_outputs != 0 && m[4].dims[0] != static_cast<uint64_t>(expected_outputs)) return;
  if (m[4].kind != 1 && !(m[4].kind == 3 && m[4].group == kQuantGroup)) return;
  if (!is_k1(m[3], 3) || m[3].dims[0] != h || m[3].dims[1] != taps || m[3].dims[2] != j) return;
  if (!is_k1(m[5], 1) || m[5].dims[0] != m[4].dims[0]) return;

  // Reset first so fp16 copies from an earlier binding never survive into the new group.
  tensor_group_move_assign(group, TensorGroup{});
  for (size_t i = 0; i < 6; ++i) group.tensors[i] = &m[i];
  group.thresholds = thresholds;
}

bool validate_tensor_layout(Model& model) {
  return validate_tensor_layout(model.config, model.directory.tensor_table);
}

bool select_layers(Model& model, int32_t count) {
  return select_layers(model.config.n_layers, count, model.active_layers);
}

void plan_context_budget(Model& model) {
  const ContextBudget b = plan_context_budget(model.config, model.kv_bits);
  model.window_length = b.window_length;
  model.sliding_window = b.sliding_window;
  model.max_window = b.max_window;
  model.memory_window = b.memory_window;
}

void dequantize_row(const Model& model, const TensorDesc& t, int32_t row, float* out) {
  dequantize_row(model.codebook_levels.data(), t, row, out);
}

void requantize_rows_int8(Model& model, const TensorDesc& src, int32_t rows_per_layer, uint64_t first_output_row) {
  // One row spans all streams; requantize_rows_int8 takes this width as uint32, which is why
  // bind_checkpoint bounds row_len.
  const uint32_t cols = model.config.d_model * model.config.n_streams;
  requantize_rows_int8(model.codebook_levels.data(), src, cols, model.config.n_layers, rows_per_layer,
                       first_output_row, model.stream_mix_codes, model.stream_mix_scales);
}

void dequantize_to_fp16(const Model& model, const TensorDesc* t, std::vector<uint16_t>& out) {
  dequantize_to_fp16(model.codebook_levels.data(), t, out);
}

void build_rotary_tables(Model& model) {
  build_rotary_tables(model.config.head_dim, model.config.rotary_base, model.rotary);
}

bool bind_checkpoint(Model& model, const uint8_t* bytes, uint64_t size) {
  Model& m = model;
  // 1.
  clear_heads(m);
  release(m.last_hidden);
  // 2.
  if (!parse_checkpoint_header(m.directory, bytes, size)) return false;
  m.config = m.directory.config;
  const ModelConfig& c = m.config;
  // 3.
  if (!validate_tensor_layout(m)) return false;
  if (!select_layers(m, static_cast<int32_t>(c.n_layers))) return false;
  // 4. Bit-packed key/value codes need power-of-two heads for their rotation.
  const bool kv_width_ok = c.kv_bits == 2 || c.kv_bits == 3 || c.kv_bits == 4;
  // Any other width, or a head size such as 96, gives kv_bits 0. plan_context_budget and
  // build_codebooks both read kv_bits, so this step must come first.
  m.kv_bits = kv_width_ok && is_power_of_two(c.head_dim) && is_power_of_two(c.v_head_dim)
                  ? static_cast<int32_t>(c.kv_bits)
                  : 0;
  // 5.
  plan_context_budget(m);
  // 6.
  if (m.directory.codebook_block.size() != kCodebookBlockWords) return false;
  build_codebooks(m.directory.codebook_block.data(), m.kv_bits, m.codebook_levels, m.codebooks);
  // 7.
  m.conv_width = c.conv_kernel;
  const std::vector<TensorDesc>& table = m.directory.tensor_table;
  const uint64_t final_norm_index = layout_final_norm_index(c);
  m.token_embedding = entry_at(table, 0);
  m.final_norm = entry_at(table, final_norm_index);
  if (m.token_embedding == nullptr || m.final_norm == nullptr) return false;
  // 8, 9.
  bind_heads(m, final_norm_index);
  // 10.
  const uint64_t y = layout_stream_base(c);
  const uint64_t ns = c.n_streams;
  const uint64_t row_len = uint64_t{c.d_model} * ns;
  // Example: 3 layers and ns 2 give 3 × 2 × 4 = 24 rows: 6 mix, 6 gate and 12 mixing.
  const uint64_t stream_rows = uint64_t{c.n_layers} * ns * (ns + 2);
  const TensorDesc* mix = entry_at(table, y + 7);
  const TensorDesc* gate = entry_at(table, y + 8);
  const TensorDesc* mixing = entry_at(table, y + 9);
  if (!mix || !gate || !mixing || row_len > std::numeric_limits<uint32_t>::max()) return false;
  m.stream_mix_codes.assign(stream_rows * row_len, 0);
  m.stream_mix_scales.assign(stream_rows, 1.0f);
  requantize_rows_int8(m, *mix, static_cast<int32_t>(ns), 0);
  requantize_rows_int8(m, *gate, static_cast<int32_t>(ns), uint64_t{c.n_layers} * ns);
  requantize_rows_int8(m, *mixing, static_cast<int32_t>(ns * ns), 2 * uint64_t{c.n_layers} * ns);
  // bind_layer's row pointers assume exactly these sizes.
  if (m.stream_mix_codes.size() != stream_rows * row_len || m.stream_mix_scales.size() != stream_rows) return false;
  // 11.
  ffn_factor_shape(c.ffn_size, m.ffn_factor_rows, m.ffn_factor_cols);
  // load_index_table takes the FFN size as int32.
  if (c.ffn_size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return false;
  const int32_t h32 = static_cast<int32_t>(c.ffn_size);
  const TensorDesc* index_a = entry_at(table, y + 10);
  const TensorDesc* index_b = entry_at(table, y + 11);
  if (!index_a || !index_b) return false;
  if (!load_index_table(&h32, *index_a, m.ffn_index_a)) return false;
  if (!load_index_table(&h32, *index_b, m.ffn_index_b)) return false;
  // 12.
  const uint64_t h = c.ffn_size;
  const uint64_t u = m.ffn_factor_rows;
  const uint64_t t = m.ffn_factor_cols;
  const uint64_t layer_floats = 13 * h + 8 * uint64_t{c.d_model} + 3 * (u * u + t * t);
  const uint64_t conv_row = uint64_t{c.n_heads} * c.head_dim + uint64_t{c.n_kv_heads} * c.head_dim +
                            uint64_t{c.n_kv_heads} * c.v_head_dim;
  const uint64_t conv_floats = uint64_t{c.conv_kernel} * conv_row;
  // Sized once before binding, because each layer's views point into these blocks.
  m.layer_float_store.assign(c.n_layers * layer_floats, 0.0f);
  m.conv_float_store.assign(c.n_layers * conv_floats, 0.0f);
  m.layers.assign(c.n_layers, LayerWeights{});
  // 13.
  for (uint32_t layer = 0; layer < c.n_layers; ++layer) {
    if (!bind_layer(m, layer, m.layer_float_store.data() + layer * layer_floats,
                    m.conv_float_store.data() + layer * conv_floats)) {
      return false;
    }
  }
  // 14.
  m.memory_weights.assign(c.memory_slots, NgramMemoryWeights{});
  for (uint32_t s = 0; s < c.memory_slots; ++s) {
    NgramMemoryWeights& mw = m.memory_weights[s];
    // Each slot takes four consecutive entries from y + 12: table, proj_a, proj_b and tap weights
    // of memory_taps × d halves. Slot 2 uses y + 20..y + 23.
    const uint64_t base = y + 12 + 4 * uint64_t{s};
    mw.table = entry_at(table, base);
    mw.proj_a = entry_at(table, base + 1);
    mw.proj_b = entry_at(table, base + 2);
    const uint64_t taps = uint64_t{c.memory_taps} * c.d_model;
    mw.tap_weights.assign(taps, 0.0f);
    if (!mw.table || !mw.proj_a || !mw.proj_b || !copy_halves(entry_at(table, base + 3), 0, taps, mw.tap_weights.data())) {
      return false;
    }
  }
  // 15.
  for (TensorGroup* g : {&m.embedding_head, &m.verifier_head, &m.gate_head}) {
    // Only bound heads are converted; entries 0, 2 and 4 go to fp16 copies 0, 1 and 2.
    if (!tensor_group_exists(*g)) continue;
    dequantize_to_fp16(m, g->tensors[0], g->fp16_copies[0]);
    dequantize_to_fp16(m, g->tensors[2], g->fp16_copies[1]);
    dequantize_to_fp16(m, g->tensors[4], g->fp16_copies[2]);
  }
  // 16.
  build_rotary_tables(m);
  return true;
}

}  // namespace tarvex
