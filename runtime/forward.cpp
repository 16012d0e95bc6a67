/*
 * Runs one model call over cache positions from start to the end of cache_ids and, on request,
 * fills logits for the last position. forward checks the call, grows the key/value cache, and
 * records slot maps and rotary rows. It then embeds each token into every residual stream. For
 * each active layer it mixes the streams, projects q, k, v and gate, convolves them, stores keys
 * and values, attends, gates, projects and folds the result back into the streams. Buffers,
 * convolution carries and the cache live in the Model, so a carry is only reused when a call
 * starts where the last one ended. Plain globals, set through set_forward_call_log and
 * set_forward_phase_times, add a call log and phase timing.
 */
#include "runtime/forward.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "runtime/activation.h"
#include "runtime/attention.h"
#include "runtime/attention_hooks.h"
#include "runtime/fma_dispatch.h"
#include "runtime/kv_cache.h"
#include "runtime/model.h"
#include "runtime/model_kernels.h"
#include "runtime/ngram_memory.h"
#include "runtime/norm.h"
#include "runtime/rotary.h"
#include "runtime/streams.h"
#include "runtime/thread_pool.h"

namespace tarvex {

namespace {

// Null unless set. While set, each call that passes its checks appends its start, its token count
// and whether it computes logits.
std::vector<ForwardCallRecord>* g_call_log = nullptr;
// Null unless set; PhaseClock reads it once per call.
ForwardPhaseTimes* g_phase_times = nullptr;

// Charges the time since the previous lap to one phase; nothing but a null
// test unless a benchmark set the times.
class PhaseClock {
 public:
  PhaseClock() : times_(g_phase_times) {
    if (times_ != nullptr) last_ = std::chrono::steady_clock::now();
  }
  // The phase is a pointer to one double member of ForwardPhaseTimes. Each lap adds the elapsed
  // seconds to that field and restarts from now.
  void lap(double ForwardPhaseTimes::*phase) {
    if (times_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    times_->*phase += std::chrono::duration<double>(now - last_).count();
    last_ = now;
  }

 private:
  ForwardPhaseTimes* times_;
  std::chrono::steady_clock::time_point last_{};
};

// Fill value for logits outside the allowed list; only listed ids get computed values.
constexpr float kMaskedLogit = -1e30f;

// A width of 0 is read as 4 bits, matching the test that picks the q4 kernel.
int32_t code_width(const TensorDesc& t) { return t.bits == 0 ? 4 : t.bits; }

// Offsets are formed in 64 bits so products such as row times width cannot overflow int32.
uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }

struct RmsNormRowsClosure {
  const float* x = nullptr;
  const uint8_t* w = nullptr;
  float* out = nullptr;
  int32_t d = 0;
};

// Rows are independent, so the pool may give any range begin..end to any worker. Each row is d
// floats.
void rms_norm_rows_task(void* closure, int32_t begin, int32_t end) {
  const RmsNormRowsClosure& c = *static_cast<const RmsNormRowsClosure*>(closure);
  for (int32_t t = begin; t < end; ++t) {
    rms_norm(c.x + u64(t) * u64(c.d), c.w, c.out + u64(t) * u64(c.d), c.d);
  }
}

void parallel_for_rms_norm_rows(ThreadPool& pool, int32_t n_rows, RmsNormRowsClosure& closure) {
  parallel_for(pool, n_rows, rms_norm_rows_task, &closure);
}

void parallel_for_sigmoid_gate(ThreadPool& pool, int32_t n_rows, SigmoidGateClosure& closure) {
  parallel_for(pool, n_rows, sigmoid_gate_rows_task, &closure);
}

// Absent half-precision parameters read as 0.
float half_or_zero(const uint8_t* p) { return p != nullptr ? half_at(p, 0) : 0.0f; }

// Whether the call can run at all: a bound model, a non-empty call inside
// the context and ids inside the embedding.
bool call_is_valid(const Model& m, int32_t start, int32_t end) {
  const ModelConfig& c = m.config;
  if (m.token_embedding == nullptr || m.final_norm == nullptr || c.d_model == 0) return false;
  // end is the size of cache_ids, so the call covers positions start..end-1 and must hold at least
  // one.
  if (start < 0 || end <= start || end > m.context_tokens) return false;
  if (m.layers.size() < c.n_layers) return false;
  // Ids must index rows that both the configuration and the embedding tensor have.
  const int64_t rows = std::min<int64_t>(c.vocab_rows, m.token_embedding->dims[0]);
  for (int32_t p = start; p < end; ++p) {
    const int32_t id = m.cache_ids[static_cast<size_t>(p)];
    if (id < 0 || id >= rows) return false;
  }
  return true;
}

// One channel run of the three-tap decode form: y = w0 x + w1 r1 + w2 r0,
// then the carried rows shift by one and take the unconvolved value.
TARVEX_LOOP_BODY void three_taps_body(float* x, float* r0, float* r1, const float* w0, const float* w1, const float* w2,
                                      uint64_t count) {
  // r0 holds the older of the two previous inputs and r1 the newer, so w2 meets token t-2 and w1
  // meets token t-1.
  for (uint64_t i = 0; i < count; ++i) {
    const float xv = x[i];
    x[i] = std::fma(r0[i], w2[i], std::fma(r1[i], w1[i], w0[i] * xv));
    // Shifting after the output keeps the unconvolved input xv as the newest carried row.
    r0[i] = r1[i];
    r1[i] = xv;
  }
}

TARVEX_LOOP_BODY void tap_accumulate_body(const float* prev, const float* tap, uint64_t count, float* out) {
  for (uint64_t ch = 0; ch < count; ++ch) out[ch] = std::fma(prev[ch], tap[ch], out[ch]);
}

#if TARVEX_FMA_FORMS
TARVEX_FMA_TARGET void three_taps_fma(float* x, float* r0, float* r1, const float* w0, const float* w1, const float* w2,
                                      uint64_t count) {
  three_taps_body(x, r0, r1, w0, w1, w2, count);
}
TARVEX_FMA_TARGET void tap_accumulate_fma(const float* prev, const float* tap, uint64_t count, float* out) {
  tap_accumulate_body(prev, tap, count, out);
}
#endif

void three_taps(float* x, float* r0, float* r1, const float* w0, const float* w1, const float* w2, uint64_t count) {
#if TARVEX_FMA_FORMS
  if (fma_form_enabled()) return three_taps_fma(x, r0, r1, w0, w1, w2, count);
#endif
  three_taps_body(x, r0, r1, w0, w1, w2, count);
}

void tap_accumulate(const float* prev, const float* tap, uint64_t count, float* out) {
#if TARVEX_FMA_FORMS
  if (fma_form_enabled()) return tap_accumulate_fma(prev, tap, count, out);
#endif
  tap_accumulate_body(prev, tap, count, out);
}

// The short causal convolution of one layer over the q|k|v rows of the call.
void convolve_layer(Model& m, ForwardBuffers& b, const float* taps, int32_t layer, int32_t ntok, bool reuse) {
  const ModelConfig& c = m.config;
  // Taps are K rows of width floats, with row l applying to the token l places back. Channels run
  // q, then k, then v, in both the taps and the carried rows.
  const int32_t K = static_cast<int32_t>(c.conv_kernel);
  const uint64_t q_dim = u64(c.n_heads) * c.head_dim, kv_dim = u64(c.n_kv_heads) * c.head_dim;
  const uint64_t v_kv_dim = u64(c.n_kv_heads) * c.v_head_dim;
  const uint64_t width = q_dim + kv_dim + v_kv_dim;
  const int32_t tail = K > 1 ? K - 1 : 0;
  // Each layer owns K-1 rows of width floats in conv_tail, holding the unconvolved q|k|v inputs of
  // the latest tokens.
  float* carried = tail > 0 ? m.conv_tail.data() + u64(layer) * u64(tail) * width : nullptr;
  float* parts[3] = {b.q.data(), b.k.data(), b.v.data()};
  const uint64_t part_width[3] = {q_dim, kv_dim, v_kv_dim};

  // Single-token decode with three taps updates the carried rows in place and skips the window
  // copy.
  if (K == 3 && ntok == 1) {
    float* r0 = carried;
    float* r1 = carried + width;
    // Without a valid carry the history is zeros, as at the start of a sequence.
    if (!reuse) std::fill(carried, carried + 2 * width, 0.0f);
    const float* w0 = taps;
    const float* w1 = taps + width;
    const float* w2 = taps + 2 * width;
    uint64_t ch = 0;
    for (int part = 0; part < 3; ++part) {
      float* x = parts[part];
      three_taps(x, r0 + ch, r1 + ch, w0 + ch, w1 + ch, w2 + ch, part_width[part]);
      ch += part_width[part];
    }
    return;
  }

  std::vector<float>& window = b.conv_window;
  // The window stacks K-1 history rows above the call's ntok rows. Row tail + t holds token t, so
  // row tail + t - l is the token l places back, reaching into history when t < l.
  window.resize((u64(tail) + u64(ntok)) * width);
  if (tail > 0) {
    if (reuse) {
      std::copy(carried, carried + u64(tail) * width, window.begin());
    } else {
      std::fill(window.begin(), window.begin() + static_cast<ptrdiff_t>(u64(tail) * width), 0.0f);
    }
  }
  for (int32_t t = 0; t < ntok; ++t) {
    float* row = window.data() + (u64(tail) + u64(t)) * width;
    for (int part = 0; part < 3; ++part) {
      const float* src = parts[part] + u64(t) * part_width[part];
      row = std::copy(src, src + part_width[part], row);
    }
  }
  b.conv_row.resize(width);
  float* out = b.conv_row.data();
  // Outputs are written back into q, k and v in place. The window keeps the unconvolved copies
  // that later tokens still read.
  for (int32_t t = 0; t < ntok; ++t) {
    const float* cur = window.data() + (u64(tail) + u64(t)) * width;
    for (uint64_t ch = 0; ch < width; ++ch) out[ch] = cur[ch] * taps[ch];
    for (int32_t l = 1; l < K; ++l) {
      const float* prev = window.data() + (u64(tail) + u64(t) - u64(l)) * width;
      const float* tap = taps + u64(l) * width;
      tap_accumulate(prev, tap, width, out);
    }
    const float* src = out;
    for (int part = 0; part < 3; ++part) {
      std::copy(src, src + part_width[part], parts[part] + u64(t) * part_width[part]);
      src += part_width[part];
    }
  }
  if (tail > 0) {
    // The last K-1 window rows become the next carry. With K = 4 and ntok = 5 these are tokens 2,
    // 3 and 4; with ntok = 1 they are the two newer carried rows and token 0.
    const float* last = window.data() + u64(ntok) * width;
    std::copy(last, last + u64(tail) * width, carried);
  }
}

bool layer_is_sliding(const Model& m, int32_t layer) {
  // A zero sliding window makes every layer global.
  if (m.sliding_window == 0) return false;
  // The mask has 64 bits, so layers from 64 up are always sliding. Below that, a set bit marks a
  // global layer.
  if (layer >= 64) return true;
  return ((m.config.global_layer_mask >> layer) & 1u) == 0;
}

}  // namespace

void set_forward_call_log(std::vector<ForwardCallRecord>* log) { g_call_log = log; }

void set_forward_phase_times(ForwardPhaseTimes* times) { g_phase_times = times; }

void sigmoid_gate_rows_task(void* closure, int32_t begin, int32_t end) {
  const SigmoidGateClosure& c = *static_cast<const SigmoidGateClosure*>(closure);
  for (int32_t t = begin; t < end; ++t) {
    float* x = c.attn_out + u64(t) * u64(c.attn_dim);
    const float* g = c.gate + u64(t) * u64(c.attn_dim);
    // Dividing by 1 + e^-g is the same as multiplying by the logistic sigmoid of the gate.
    for (int32_t i = 0; i < c.attn_dim; ++i) x[i] = x[i] / (1.0f + std::exp(-g[i]));
  }
}

bool forward(Model& model, int32_t start, const int32_t* allowed_ids, int32_t n_allowed, AttentionHook* observer,
             std::vector<float>& logits) {
  Model& m = model;
  PhaseClock clock;
  // Cleared first, so every early return leaves no logits.
  logits.clear();
  const int64_t end64 = static_cast<int64_t>(m.cache_ids.size());
  // Positions are int32 throughout, so a longer cache list is refused.
  if (end64 > INT32_MAX) return false;
  const int32_t end = static_cast<int32_t>(end64);
  if (!call_is_valid(m, start, end)) return false;
  const ModelConfig& c = m.config;
  const int32_t ntok = end - start;

  // Capacity first, so a call that cannot get its cache changes nothing.
  const int32_t need = std::min(end, std::min(m.context_tokens, m.sink_count + m.max_window));
  if (need > m.kv_capacity && !grow_kv_cache(m, need)) return false;
  // Growth is skipped when capacity suffices, so the arena is checked separately.
  if (m.kv_cache.arena == nullptr) return false;

  if (g_call_log != nullptr) g_call_log->push_back({start, ntok, n_allowed != 0 && observer == nullptr});

  // 1. Hooks of this call.
  AttentionHook* hook = observer;
  // An explicit observer replaces the model's hooks. Otherwise stored hooks run while capture is
  // on: a call within captured positions (capture_position at or past end) reuses the list, and a
  // call starting exactly at capture_position snapshots and advances it. Any other start turns
  // capture off.
  if (observer == nullptr && !m.hook_list.hooks.empty() && m.hook_capture != 0) {
    const int32_t cp = m.capture_position;
    if (cp >= end) {
      hook = &m.hook_list;
    } else if (start == cp) {
      push_hook_snapshot(m, start);
      m.capture_position = end;
      hook = &m.hook_list;
    } else {
      m.hook_capture = 0;
    }
  }

  // 3. Rotary rows; 4. slot maps.
  prepare_rotary_tables(m, start, ntok);
  std::vector<int32_t>& slot_map = m.kv_cache.slot_map;
  std::vector<int32_t>& sliding_map = m.kv_cache.sliding_slot_map;
  // Each slot, in the full window and in the sliding window when there is one, records which
  // position now owns it. Slots outside a map are skipped.
  for (int32_t p = start; p < end; ++p) {
    const int32_t s = slot_of(m, p, m.window_length);
    if (s >= 0 && static_cast<size_t>(s) < slot_map.size()) slot_map[static_cast<size_t>(s)] = p;
    if (m.sliding_window != 0) {
      const int32_t ss = slot_of(m, p, m.sliding_window);
      if (ss >= 0 && static_cast<size_t>(ss) < sliding_map.size()) sliding_map[static_cast<size_t>(ss)] = p;
    }
  }

  // 5. Buffers.
  const int32_t d = static_cast<int32_t>(c.d_model);
  const int32_t n = static_cast<int32_t>(c.n_streams);
  const uint64_t q_dim = u64(c.n_heads) * c.head_dim, kv_dim = u64(c.n_kv_heads) * c.head_dim;
  const uint64_t v_kv_dim = u64(c.n_kv_heads) * c.v_head_dim, attn_dim = u64(c.n_heads) * c.v_head_dim;
  const uint64_t qkv_width = q_dim + kv_dim + v_kv_dim;
  const uint64_t rows = u64(ntok), dd = u64(d);
  ForwardBuffers& b = m.forward_buffers;
  b.streams.resize(rows * u64(n) * dd);
  if (hook != nullptr) b.hook_rows.resize(rows * dd);
  b.embedding_row.resize(dd);
  b.u.resize(rows * dd);
  b.u_memory.resize(rows * dd);
  b.normed.resize(rows * dd);
  b.q.resize(rows * q_dim);
  b.k.resize(rows * kv_dim);
  b.v.resize(rows * v_kv_dim);
  b.gate.resize(rows * attn_dim);
  b.attn_out.resize(rows * attn_dim);
  b.projected.resize(rows * dd);
  b.stream_normed.resize(rows * u64(n) * dd);
  b.stream_codes.resize(rows * u64(n) * dd);
  b.stream_scales.resize(rows);
  b.h.resize(rows * dd);
  b.h_normed.resize(rows * dd);
  b.ffn_out.resize(rows * dd);
  const int32_t K = static_cast<int32_t>(c.conv_kernel);
  const int32_t tail = K > 1 ? K - 1 : 0;
  const uint64_t tail_floats = u64(c.n_layers) * u64(tail) * qkv_width;
  // The carry is reset to zeros only when its size changes, so it survives between calls under the
  // same configuration.
  if (m.conv_tail.size() != tail_floats) m.conv_tail.assign(tail_floats, 0.0f);

  // 6. Embedding.
  const float embed_scale = std::sqrt(static_cast<float>(d));
  for (int32_t t = 0; t < ntok; ++t) {
    dequantize_row(m, *m.token_embedding, m.cache_ids[static_cast<size_t>(start + t)], b.embedding_row.data());
    for (float& x : b.embedding_row) x *= embed_scale;
    for (int32_t s = 0; s < n; ++s) {
      // Every residual stream of a token starts from the same scaled embedding.
      std::copy(b.embedding_row.begin(), b.embedding_row.end(), b.streams.begin() + static_cast<ptrdiff_t>((u64(t) * u64(n) + u64(s)) * dd));
    }
    if (hook != nullptr) std::copy(b.embedding_row.begin(), b.embedding_row.end(), b.hook_rows.begin() + static_cast<ptrdiff_t>(u64(t) * dd));
  }
  if (hook != nullptr) hook->apply(b.hook_rows.data(), start, ntok);

  // 7. Memory of the slots whose layer runs.
  const int32_t n_slots = static_cast<int32_t>(std::min<uint32_t>(c.memory_slots, 16));
  b.memory_keys.resize(static_cast<size_t>(n_slots));
  b.memory_outputs.resize(static_cast<size_t>(n_slots));
  for (int32_t j = 0; j < n_slots; ++j) {
    const int32_t layer = static_cast<int32_t>(c.memory_layers[j]);
    // binary_search needs active_layers sorted. Slots whose layer does not run in this call
    // compute nothing.
    if (std::binary_search(m.active_layers.begin(), m.active_layers.end(), layer)) {
      compute_ngram_memory(m, j, start, b.memory_keys[static_cast<size_t>(j)], b.memory_outputs[static_cast<size_t>(j)]);
    }
  }

  // 8. Convolution carry.
  const bool reuse = K != 0 && start > 0 && m.conv_position == start;

  const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
  const bool fast = m.kv_bits == 0 && cpu_has_dotprod != 0 && c.head_dim % 16 == 0 && c.v_head_dim % 4 == 0;
  const bool pair = attention_pair_mode(m, ntok);

  // 9. Layers.
  clock.lap(&ForwardPhaseTimes::other);
  for (size_t i = 0; i < m.active_layers.size(); ++i) {
    const int32_t L = m.active_layers[i];
    const LayerWeights& W = m.layers[static_cast<size_t>(L)];
    // The stream a layer treats as its own rotates with the layer's order among active layers.
    // With 4 streams, the sixth active layer uses stream 1.
    const int32_t own = static_cast<int32_t>(i % static_cast<size_t>(n));

    StreamMixClosure mix;
    mix.streams = b.streams.data();
    mix.n_streams = n;
    mix.d_model = d;
    mix.normed = b.stream_normed.data();
    mix.width = n * d;
    mix.scales = b.stream_scales.data();
    mix.codes = b.stream_codes.data();
    mix.weights = &W;
    mix.own_stream = own;
    mix.alpha = half_or_zero(W.mix_alpha);
    mix.u = b.u.data();
    parallel_for_stream_mix(m.pool, ntok, mix);
    // u_memory starts from the mixed rows. Memory gates of slots on this layer then work on it,
    // and its norm feeds the projections.
    std::copy(b.u.begin(), b.u.end(), b.u_memory.begin());

    for (int32_t j = 0; j < n_slots; ++j) {
      if (static_cast<int32_t>(c.memory_layers[j]) != L) continue;
      MemoryGateClosure gate;
      gate.d_model = d;
      gate.u = b.u.data();
      gate.keys = &b.memory_keys;
      gate.slot = j;
      gate.u_memory = b.u_memory.data();
      gate.outputs = &b.memory_outputs;
      parallel_for_memory_gate(m.pool, ntok, gate);
    }

    RmsNormRowsClosure norm{b.u_memory.data(), W.attn_norm->data, b.normed.data(), d};
    parallel_for_rms_norm_rows(m.pool, ntok, norm);
    clock.lap(&ForwardPhaseTimes::other);

    const int32_t n_groups = activation_group_count(d);
    // A single token takes one fused pass over the four matrices, all fed the activation quantized
    // at wq's code width.
    if (ntok == 1) {
      quantize_activation_vector(m, b.normed.data(), d, code_width(*W.wq));
      const TensorDesc* mats[4] = {W.wq, W.wk, W.wv, W.w_gate};
      float* outs[4] = {b.q.data(), b.k.data(), b.v.data(), b.gate.data()};
      fused_decode_matvec(m, mats, outs, 4, n_groups);
    } else {
      quantize_activation_rows(m, b.normed.data(), d, ntok, code_width(*W.wq));
      const TensorDesc* mats[4] = {W.wq, W.wk, W.wv, W.w_gate};
      float* outs[4] = {b.q.data(), b.k.data(), b.v.data(), b.gate.data()};
      for (int x = 0; x < 4; ++x) {
        // Matrices at 4 bits (0 counts as 4) take the q4 kernel when cpu_has_dotprod is set; other
        // widths take the generic one.
        if ((mats[x]->bits == 0 || mats[x]->bits == 4) && cpu_has_dotprod != 0) {
          quant_matmul_q4(m, *mats[x], outs[x], ntok, n_groups);
        } else {
          quant_matmul_generic(m, *mats[x], outs[x], ntok, n_groups);
        }
      }
    }

    clock.lap(&ForwardPhaseTimes::products);
    // The convolution runs on the projected q, k and v before they are stored, and only when the
    // model has taps.
    if (K > 0) convolve_layer(m, b, W.conv_taps, L, ntok, reuse);
    clock.lap(&ForwardPhaseTimes::other);

    const bool sliding = layer_is_sliding(m, L);
    const int32_t window = sliding ? m.sliding_window : m.window_length;
    int32_t* map = sliding ? sliding_map.data() : slot_map.data();

    PrepareQkStoreKvClosure store;
    store.model = &m;
    store.weights = &W;
    store.layer = L;
    store.start = start;
    store.n_rows = ntok;
    store.window = window;
    store.n_heads = static_cast<int32_t>(c.n_heads);
    store.n_kv_heads = static_cast<int32_t>(c.n_kv_heads);
    store.head_dim = static_cast<int32_t>(c.head_dim);
    store.v_head_dim = static_cast<int32_t>(c.v_head_dim);
    store.q = b.q.data();
    store.q_stride = q_dim;
    store.k = b.k.data();
    store.k_stride = kv_dim;
    store.v = b.v.data();
    store.v_stride = v_kv_dim;
    parallel_for_prepare_qk_and_store_kv(store);

    // Attention covers the sink positions plus the ring from ring_start to end. For example, sink
    // 4, window 256 and end 1000 give ring_start 744.
    const int32_t ring_start = std::max(m.sink_count, end - window);
    AttentionHeadsClosure heads;
    heads.model = &m;
    heads.layer = L;
    heads.start = start;
    heads.end = end;
    heads.window = window;
    heads.ring_start = ring_start;
    heads.sliding = sliding;
    heads.pair = pair;
    heads.slot_map = map;
    heads.q = b.q.data();
    heads.q_stride = q_dim;
    heads.out = b.attn_out.data();
    heads.out_stride = attn_dim;
    heads.scale = scale;
    // On the fast path, several tokens split work by token. A single query tries the fast
    // single-query routine and falls back to the per-head form when that returns false. Without
    // the fast path, work splits by head.
    if (fast && ntok > 1) {
      AttentionTokensClosure tokens;
      tokens.model = &m;
      tokens.layer = L;
      tokens.start = start;
      tokens.q = b.q.data();
      tokens.q_stride = q_dim;
      tokens.out = b.attn_out.data();
      tokens.out_stride = attn_dim;
      tokens.slot_map = map;
      tokens.window = window;
      tokens.sliding = sliding;
      tokens.scale = scale;
      tokens.ring_start = ring_start;
      parallel_for_attention_tokens(tokens, ntok);
    } else if (fast) {
      if (!attend_single_query_fast(m, L, start, b.q.data(), b.attn_out.data(), map, window, sliding, scale,
                                    ring_start)) {
        parallel_for_attention_heads(heads, 1);
      }
    } else {
      parallel_for_attention_heads(heads, ntok);
    }

    clock.lap(&ForwardPhaseTimes::attention);
    SigmoidGateClosure gate{b.attn_out.data(), static_cast<int32_t>(attn_dim), b.gate.data()};
    // One row is gated on the calling thread instead of through the pool.
    if (ntok == 1) {
      sigmoid_gate_rows_task(&gate, 0, 1);
    } else {
      parallel_for_sigmoid_gate(m.pool, ntok, gate);
    }
    clock.lap(&ForwardPhaseTimes::other);

    if (ntok == 1) {
      const int32_t groups = quantize_activation_vector(m, b.attn_out.data(), static_cast<int32_t>(attn_dim), code_width(*W.wo));
      quantized_matvec(m, *W.wo, b.projected.data(), groups, d);
    } else {
      project_rows(m, b.attn_out.data(), *W.wo, b.projected.data(), ntok);
    }
    clock.lap(&ForwardPhaseTimes::products);

    StreamBlockClosure block;
    block.attn = b.projected.data();
    block.d_model = d;
    block.weights = &W;
    block.h = b.h.data();
    block.h_normed = b.h_normed.data();
    block.ffn_out = b.ffn_out.data();
    block.u_memory = b.u_memory.data();
    // residual_share is the logistic sigmoid of the layer's residual gate, so it lies between 0
    // and 1.
    block.residual_share = 1.0f / (1.0f + std::exp(-W.residual_gate));
    block.model = &m;
    block.n_streams = n;
    block.codes = b.stream_codes.data();
    block.width = n * d;
    block.scales = b.stream_scales.data();
    block.own_stream = own;
    block.gate_scale = half_or_zero(W.gate_scale);
    block.mixing_scale = half_or_zero(W.mixing_scale);
    block.u = b.u.data();
    block.streams = b.streams.data();
    // hook_rows is handed to the stream block only when a hook runs; the hook then applies to
    // those rows after each layer.
    block.hook_rows = hook != nullptr ? b.hook_rows.data() : nullptr;
    parallel_for_stream_block(m.pool, ntok, block);
    clock.lap(&ForwardPhaseTimes::stream_block);

    if (hook != nullptr) hook->apply(b.hook_rows.data(), start, ntok);
  }

  // 10.
  if (K > 0) m.conv_position = end;

  // 11. Logits.
  clock.lap(&ForwardPhaseTimes::other);
  // A call that only fills the cache, or that an observer watches, stops here with true and empty
  // logits.
  if (n_allowed == 0 || observer != nullptr) return true;
  b.stream_mean.resize(dd);
  b.final_row.resize(dd);
  const float inv_n = 1.0f / static_cast<float>(n);
  // Only the last token of the call yields logits. Its n streams are averaged, then normed with
  // the final norm.
  const float* last = b.streams.data() + u64(ntok - 1) * u64(n) * dd;
  for (int32_t x = 0; x < d; ++x) {
    float sum = 0.0f;
    for (int32_t s = 0; s < n; ++s) sum += last[u64(s) * dd + u64(x)];
    b.stream_mean[static_cast<size_t>(x)] = sum * inv_n;
  }
  rms_norm(b.stream_mean.data(), m.final_norm->data, b.final_row.data(), d);
  // The final normed row is kept in last_hidden on every call that computes logits.
  m.last_hidden.assign(b.final_row.begin(), b.final_row.end());
  clock.lap(&ForwardPhaseTimes::other);
  // output_vocab, when set, overrides vocab_rows as the number of logits. The token embedding
  // serves as the output matrix.
  const int32_t V = static_cast<int32_t>(c.output_vocab != 0 ? c.output_vocab : c.vocab_rows);
  const int32_t groups = quantize_activation_vector(m, b.final_row.data(), d, code_width(*m.token_embedding));
  // With a list, every logit starts at kMaskedLogit and only listed rows are computed. A null list
  // or a negative count computes all V.
  if (allowed_ids != nullptr && n_allowed > 0) {
    logits.assign(static_cast<size_t>(V), kMaskedLogit);
    matvec_selected_rows(m, *m.token_embedding, logits.data(), groups, allowed_ids, n_allowed, V);
  } else {
    logits.assign(static_cast<size_t>(V), 0.0f);
    quantized_matvec(m, *m.token_embedding, logits.data(), groups, V);
  }
  clock.lap(&ForwardPhaseTimes::products);
  return true;
}

std::vector<float> forward(Model& model, int32_t start, const int32_t* allowed_ids, int32_t n_allowed,
                           AttentionHook* observer) {
  std::vector<float> logits;
  // The status is dropped, so a failed call returns the same empty vector as a call that asked for
  // no logits.
  forward(model, start, allowed_ids, n_allowed, observer, logits);
  return logits;
}

}  // namespace tarvex
