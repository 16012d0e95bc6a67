// The transformer over the positions of one call. The positions are the tail
// of the model's `cache_ids`: a call runs start .. size(cache_ids) - 1 after
// the caller has appended the new ids. On its way it writes the keys and
// values of every active layer and the n-gram memory ring, advances the
// convolution carry and the rotary rows, and hands the hidden rows of every
// step to the attention hooks.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvex {

struct Model;
class AttentionHook;

// Working buffers of the forward pass, owned by the model and resized per
// call; apart from the convolution carry (a Model field) nothing here
// outlives a call.
struct ForwardBuffers {
  std::vector<float> streams;        // ntok x n_streams x d, stream s of row t at (t x n + s) x d
  std::vector<float> hook_rows;      // ntok x d, only when a hook is fed
  std::vector<float> embedding_row;  // d
  std::vector<float> u;              // ntok x d: the stream mix output
  std::vector<float> u_memory;       // ntok x d: u plus gated memory
  std::vector<float> normed;         // ntok x d
  std::vector<float> q, k, v, gate;  // ntok x q_dim, kv_dim, v_kv_dim, attn_dim
  std::vector<float> attn_out;       // ntok x attn_dim
  std::vector<float> projected;      // ntok x d
  std::vector<float> conv_window;    // (K - 1 + ntok) x qkv_width
  std::vector<float> conv_row;       // qkv_width
  std::vector<float> stream_normed;  // ntok x n x d
  std::vector<int8_t> stream_codes;  // ntok x n x d
  std::vector<float> stream_scales;  // ntok
  std::vector<float> h, h_normed, ffn_out;  // ntok x d each
  std::vector<std::vector<float>> memory_keys, memory_outputs;  // per memory slot, ntok x d
  std::vector<float> stream_mean, final_row;                    // d each
};

// Runs positions start .. size(cache_ids) - 1 and writes the next-token
// logits of the last position into `logits`: `output_vocab` values
// (`vocab_rows` when 0), all of them when allowed_ids is null or n_allowed < 0,
// else -1e30 except at the listed ids (ids outside the vocabulary skipped).
// No logits (empty) when n_allowed = 0 or an observer is given; the observer
// then replaces the session hooks for this call.
//
// False, with nothing run and `logits` empty, when the call is empty, a token
// id lies outside the embedding, the end passes `context_tokens`, or the
// cache cannot be made to hold the call.
bool forward(Model& model, int32_t start, const int32_t* allowed_ids, int32_t n_allowed, AttentionHook* observer,
             std::vector<float>& logits);
// The same, returning the logits (empty when the call did not run).
std::vector<float> forward(Model& model, int32_t start, const int32_t* allowed_ids = nullptr,
                           int32_t n_allowed = -1, AttentionHook* observer = nullptr);

// Output gate over rows: x = x / (1 + e^-g) for each of the attn_dim values.
// The pointers borrow the forward pass's rows for the one dispatch.
struct SigmoidGateClosure {
  float* attn_out = nullptr;
  int32_t attn_dim = 0;
  const float* gate = nullptr;
};
void sigmoid_gate_rows_task(void* closure, int32_t begin, int32_t end);

// Test seam: when set, every forward call that runs appends one record.
struct ForwardCallRecord {
  int32_t start = 0;
  int32_t count = 0;
  bool logits = false;  // whether logits were asked for
};
void set_forward_call_log(std::vector<ForwardCallRecord>* log);

// Benchmark seam: when set, every forward call that runs adds the seconds of
// its phases. Reading the clock between phases is all it does.
struct ForwardPhaseTimes {
  double products = 0.0;      // the weight-matrix products and their activation quantisation
  double attention = 0.0;     // query/key preparation, the cache store and attention
  double stream_block = 0.0;  // the stream block: the feed-forward transform and the new streams
  double other = 0.0;         // the rest: embedding, memory, stream mix, norms, convolution, gate
};
void set_forward_phase_times(ForwardPhaseTimes* times);

}  // namespace tarvex
