// The engine object: the parsed checkpoint, every weight view into the
// checkpoint copy, the derived weight copies the kernels read, the worker
// pool, the tokenizer and the session. Binding turns a parsed checkpoint into
// per-layer, per-memory-slot and per-head views.
//
// Ownership: the model owns everything its views point at. `TensorDesc`
// pointers point into `directory.tensor_table`, whose entries and the raw
// half-precision byte pointers point into the checkpoint bytes (once loaded,
// `session.checkpoint_bytes`); float and int8 pointers of `LayerWeights`
// point into `layer_float_store`, `conv_float_store`, `stream_mix_codes` and
// `stream_mix_scales`. All of them stay valid until the model is destroyed or
// bound again, and none of those containers may be resized in between.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/activation.h"
#include "runtime/attention_hooks.h"
#include "runtime/checkpoint.h"
#include "runtime/conversation.h"
#include "runtime/forward.h"
#include "runtime/kv_cache.h"
#include "runtime/quant.h"
#include "runtime/thread_pool.h"
#include "runtime/tokenizer.h"
#include "session/session_state.h"

namespace tarvex {

// One auxiliary head (embedding, verifier or gate) of the head section. The
// pointers are entries of the model's tensor table; the copies are owned.
struct TensorGroup {
  std::array<const TensorDesc*, 6> tensors{};
  const TensorDesc* thresholds = nullptr;  // the gate head's three half thresholds
  // Half copies of members 0, 2 and 4, only for members that are quantised matrices.
  std::array<std::vector<uint16_t>, 3> fp16_copies;
};

// Views of one layer, owned by the model (see above). Raw half-precision data
// is kept as byte pointers (read with `half_at`) so that no 16-bit load goes
// through the checkpoint's bytes.
struct LayerWeights {
  const TensorDesc* wq = nullptr;
  const TensorDesc* wk = nullptr;
  const TensorDesc* wv = nullptr;
  const TensorDesc* w_gate = nullptr;
  const TensorDesc* wo = nullptr;
  const TensorDesc* attn_norm = nullptr;
  const TensorDesc* q_norm = nullptr;
  const TensorDesc* k_norm = nullptr;
  const TensorDesc* out_norm = nullptr;
  const TensorDesc* ffn_norm = nullptr;
  const float* ffn_in_scale = nullptr;
  const float* ffn_mid_weight = nullptr;
  const float* ffn_mid_bias = nullptr;
  const float* ffn_gather_weight = nullptr;
  const float* ffn_out_weight = nullptr;
  std::array<const float*, 6> ffn_factors{};  // u x u, t x t, u x u, t x t, u x u, t x t
  const float* mod_proj = nullptr;            // d_model x 8
  const float* mod_tables = nullptr;          // 8 x ffn_size
  // conv_kernel rows: the query, then key, then value taps of one step.
  const float* conv_taps = nullptr;
  float residual_gate = 0.0f;
  const uint8_t* mix_alpha = nullptr;  // one half
  const uint8_t* gate_scale = nullptr;
  const uint8_t* mixing_scale = nullptr;
  const uint8_t* mix_bias = nullptr;     // n_streams halves
  const uint8_t* gate_bias = nullptr;    // n_streams halves
  const uint8_t* mixing_bias = nullptr;  // n_streams x n_streams halves
  const int8_t* mix_codes = nullptr;     // n_streams rows of d_model x n_streams
  const int8_t* gate_codes = nullptr;    // n_streams rows
  const int8_t* mixing_codes = nullptr;  // n_streams^2 rows
  const float* mix_row_scales = nullptr;
  const float* gate_row_scales = nullptr;
  const float* mixing_row_scales = nullptr;
};

// Views of one memory slot: entries of the model's tensor table, plus an
// owned float copy of the tap weights.
struct NgramMemoryWeights {
  const TensorDesc* table = nullptr;
  const TensorDesc* proj_a = nullptr;
  const TensorDesc* proj_b = nullptr;
  std::vector<float> tap_weights;  // memory_taps x d_model
};

struct Model;
void model_destroy(Model& model);

struct Model {
  CheckpointDirectory directory;
  ModelConfig config{};
  std::vector<float> codebook_levels;
  RotaryTables rotary;
  // Rows of the current call's positions (row i is position rotary_first + i,
  // head_dim / 2 values each) and the carried row of last_rotary_position.
  std::vector<float> rotary_cos;
  std::vector<float> rotary_sin;
  int32_t rotary_first = 0;
  std::vector<float> last_cos;
  std::vector<float> last_sin;
  int32_t last_rotary_position = -2;
  std::vector<int8_t> stream_mix_codes;
  std::vector<float> stream_mix_scales;
  std::vector<int32_t> ffn_index_a;
  std::vector<int32_t> ffn_index_b;
  uint32_t ffn_factor_rows = 0;
  uint32_t ffn_factor_cols = 0;
  std::vector<float> layer_float_store;
  std::vector<float> conv_float_store;
  uint32_t conv_width = 0;
  // The one mapping of every layer's keys and values and the memory ring.
  KvCache kv_cache;
  // Effective key/value code width; 0 = int8 cache. The boundaries and the
  // code scale live in `codebooks`.
  int32_t kv_bits = 0;
  QuantCodebooks codebooks;
  QuantizedActivation activation;
  QuantizedActivationRows activation_rows;
  ThreadPool pool;
  const TensorDesc* token_embedding = nullptr;
  const TensorDesc* final_norm = nullptr;
  TensorGroup embedding_head;
  TensorGroup verifier_head;
  TensorGroup gate_head;
  std::vector<LayerWeights> layers;
  std::vector<int32_t> active_layers;
  std::vector<NgramMemoryWeights> memory_weights;
  // Working rows of the n-gram memory, resized per call: the gathered table
  // rows and the value rows (ntok x d_model each) and one decoded ring row.
  std::vector<float> memory_gathered;
  std::vector<float> memory_value_rows;
  std::vector<float> memory_ring_row;
  std::vector<int32_t> cache_ids;
  std::vector<float> last_hidden;
  // The convolution carry: per layer id L, the last conv_kernel - 1 q|k|v
  // rows (unconvolved, oldest first) at L x (K - 1) x qkv_width, and the
  // position right after them.
  std::vector<float> conv_tail;
  int32_t conv_position = -1;
  // The carry state right after the static prefix was prefilled.
  CarryState prefix_carry;
  uint8_t prefix_carry_valid = 0;
  // Scratch of a splice, kept to avoid allocation: the old and new slots of
  // the kept positions in both slot maps, and the memory-ring row mover.
  std::vector<int32_t> splice_old_slots;
  std::vector<int32_t> splice_new_slots;
  std::vector<int32_t> splice_old_sliding_slots;
  std::vector<int32_t> splice_new_sliding_slots;
  std::vector<uint8_t> splice_ring_scratch;
  ForwardBuffers forward_buffers;
  // Session hooks: owned here, listed in hook_list (verifier, then gate).
  std::unique_ptr<AttentionHook> verifier_hook;
  std::unique_ptr<AttentionHook> gate_hook;
  AttentionHookList hook_list;
  uint8_t hook_capture = 0;
  int32_t capture_position = 0;
  std::vector<HookSnapshot> hook_snapshots;  // at most 32, positions ascending
  std::vector<HookSnapshot> hook_snapshot_spares;  // dropped entries, reused by the next push
  // The hooks' state right after the static prefix.
  uint8_t prefix_hooks_valid = 0;
  int32_t prefix_hooks_position = 0;
  std::vector<HookState> prefix_hook_states;
  int32_t window_length = 0;
  int32_t sliding_window = 0;
  int32_t max_window = 0;
  int32_t memory_window = 0;
  int32_t context_tokens = 0;  // context size of the current session
  int32_t sink_count = 0;      // fixed slots, 0..context_tokens
  int32_t kv_capacity = 0;     // slots the cache mapping provides
  Tokenizer tokenizer;
  SessionState session;

  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  ~Model() { model_destroy(*this); }
};

// Half value i of raw half-precision data, widened exactly.
inline float half_at(const uint8_t* p, uint64_t i) {
  uint16_t h;
  std::memcpy(&h, p + 2 * i, 2);
  return fp16_to_float(h);
}

// A head exists when its output projection (member 4) is bound.
inline bool tensor_group_exists(const TensorGroup& g) { return g.tensors[4] != nullptr; }

void tensor_group_move_assign(TensorGroup& dst, TensorGroup&& src);
void tensor_group_copy_assign(TensorGroup& dst, const TensorGroup& src);

// Sets the defaults of a freshly value-initialised model and starts its pool
// with `thread_count` participants (0: the default thread count rule).
void model_construct(Model& model, int32_t thread_count = 0);

// Stops and joins the pool's workers, then releases the session, the
// tokenizer and the engine members in reverse declaration order, so no
// worker outlives a buffer a task could read. Safe to repeat; the
// destructor runs it.
void model_destroy(Model& model);
void model_destroy_engine(Model& model);

// Parses the `size` checkpoint bytes at `bytes` (which must outlive the model)
// and binds every weight view, the heads, the codebooks, the derived copies
// and the rotary tables. False, with no message, when the checkpoint cannot
// be used; a malformed head section only leaves the heads absent.
bool bind_checkpoint(Model& model, const uint8_t* bytes, uint64_t size);

struct BindingContext {
  const ModelConfig& config;
  const std::vector<TensorDesc>& table;
};

// Fills `group` from the six entries at `index` when they have a head's
// shapes (`expected_outputs` 0: any output count); else leaves it untouched.
void match_tensor_group(const BindingContext& ctx, TensorGroup& group, uint64_t index, int32_t expected_outputs,
                        const TensorDesc* thresholds);

// Entry `index` when it is a one-dimensional half array of three values, else null.
const TensorDesc* get_vec3_tensor(const std::vector<TensorDesc>& table, uint64_t index);

// Model entry points of the layout and quantisation routines.
bool validate_tensor_layout(Model& model);
bool select_layers(Model& model, int32_t count);
void plan_context_budget(Model& model);
void dequantize_row(const Model& model, const TensorDesc& t, int32_t row, float* out);
// Rows of `src` into the stream-mixing codes, as the int8 row rule says.
void requantize_rows_int8(Model& model, const TensorDesc& src, int32_t rows_per_layer, uint64_t first_output_row);
void dequantize_to_fp16(const Model& model, const TensorDesc* t, std::vector<uint16_t>& out);
void build_rotary_tables(Model& model);

}  // namespace tarvex
