// Grouped-query attention of the current call's queries over a layer's
// key/value cache.
//
// Two paths. The general one (`attention_heads_task`) serves every cache form
// and every processor: one item per (token, query head), or per pair of query
// heads that share a KV head for a one-token call with 64-wide heads; scores
// in int8, softmax and value sums in float. The single-query fast path
// (`attend_single_query_fast`) serves the int8 cache: it splits each KV
// head's keys into chunks of at most 256, scores and weights each chunk on a
// participant of the pool, sums the weighted values with int8 dot products
// against the transposed value copy (the weights as three 7-bit planes of a
// 21-bit fixed-point number), and merges the chunks on the calling thread.
//
// Keys are visited in one order everywhere: the sinks (on a sliding layer
// only those within the last `sliding_limit` positions), then the ring from
// the call's ring start up to the query's own position, wrapping within the
// window. A cached key counts only when the layer's slot map holds the
// position at its slot. A query that sees no valid key gets zeros.
//
// The cache must not change while attention runs; every item writes only its
// own output heads.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvex {

struct Model;
struct ThreadPool;

// Keys per chunk of the fast path, at most.
inline constexpr int32_t kAttentionChunkKeys = 256;
// Running maxima start here (general path and the chunk merge) ...
inline constexpr float kAttentionMaxStart = -1e30f;
// ... and here inside the fast path's chunks.
inline constexpr float kAttentionChunkMaxStart = -3e38f;
// 1/2097151 in single precision: the fixed-point weight unit of the planes.
inline constexpr float kAttentionPlaneUnit = 4.7683738e-7f;
inline constexpr int32_t kAttentionPlaneMax = 2097151;

// Whether the fast path can serve this model (int8 cache, dot-product
// instructions, head_dim a multiple of 16 and v_head_dim of 4).
bool attention_fast_path_available(const Model& model);

// Whether the general path runs in pair mode for a call of n_tokens.
bool attention_pair_mode(const Model& model, int32_t n_tokens);

// ---------------------------------------------------------------------------
// General path.

// One call of one layer. Query row t (token t, position start + t) holds
// n_heads x head_dim floats at q + t x q_stride; output row t gets n_heads x
// v_head_dim floats at out + t x out_stride. The cache lists and sizes come
// from the model; every field is read only. The pointers borrow the
// caller's model and buffers for the one dispatch.
struct AttentionHeadsClosure {
  Model* model = nullptr;
  int32_t layer = 0;
  int32_t start = 0;           // position of token row 0
  int32_t end = 0;             // one past the call's last position
  int32_t window = 0;          // the layer's window
  int32_t ring_start = 0;      // max(sink_count, end - window)
  bool sliding = false;        // the layer is a sliding layer
  bool pair = false;           // pair mode (see attention_pair_mode)
  const int32_t* slot_map = nullptr;  // the layer's slot map
  const float* q = nullptr;
  uint64_t q_stride = 0;  // floats between query rows
  float* out = nullptr;
  uint64_t out_stride = 0;  // floats between output rows
  float scale = 1.0f;       // 1 / sqrt(head_dim)
};

// Items [begin, end): head mode item i is token i / n_heads, query head
// i mod n_heads; pair mode item i is query heads 2i and 2i + 1 of token 0.
void attention_heads_task(void* closure, int32_t begin, int32_t end);

// Items of a call of n_tokens: n_heads / 2 in pair mode, else n_heads x n_tokens.
int32_t attention_heads_items(const Model& model, bool pair, int32_t n_tokens);

// Runs attention_heads_task over the call's items on the model's pool.
void parallel_for_attention_heads(AttentionHeadsClosure& closure, int32_t n_tokens);

// The running state of one query head's scores (head mode), for
// `score_cached_key`. Its pointers borrow the model's cache and the calling
// thread's scratch for the one head.
struct HeadScoreState {
  const int32_t* slot_map = nullptr;
  int32_t map_size = 0;      // entries of slot_map
  int32_t layer_length = 0;  // slots of the layer
  // Int8 cache: the key rows and scales of the head's KV head (row stride
  // key_stride, scale stride n_kv_heads); compressed: the codes (row stride
  // key_stride bytes) and norms.
  const int8_t* key_rows = nullptr;
  const uint8_t* key_codes = nullptr;
  const float* key_scales = nullptr;
  uint64_t key_stride = 0;
  int32_t n_kv_heads = 1;
  int32_t head_dim = 0;
  const int8_t* query_codes = nullptr;
  float factor = 0.0f;      // query scale x attention scale
  float code_scale = 1.0f;  // compressed cache: the level's unit
  bool dotprod = false;
  const Model* model = nullptr;
  int8_t* levels = nullptr;  // compressed cache: head_dim scratch bytes
  float* scores = nullptr;   // room for every key visited
  int32_t* slots = nullptr;
  int32_t count = 0;
  float maximum = kAttentionMaxStart;
};

// Scores the key cached at `slot` when the slot map holds `position` there:
// appends the score and the slot and raises the running maximum.
void score_cached_key(HeadScoreState& state, int32_t position, int32_t slot);

// Calls visit(position, slot) for every key a query at `position` may see, in
// visiting order (the slot map is not consulted here).
template <class Visit>
void visit_attention_keys(int32_t position, int32_t sink_count, int32_t window, int32_t ring_start,
                          int32_t sliding_limit, bool sliding, Visit&& visit) {
  const int32_t sink_end = position + 1 < sink_count ? position + 1 : sink_count;
  int32_t first = 0;
  if (sliding && sliding_limit > 0) {
    const int64_t f = int64_t{position} + 1 - sliding_limit;
    first = f > 0 ? static_cast<int32_t>(f) : 0;
  }
  for (int32_t i = first; i < sink_end; ++i) visit(i, i);
  const int32_t r = sink_end > ring_start ? sink_end : ring_start;
  if (r > position || window <= 0 || r < sink_count) return;
  const int64_t last = int64_t{sink_count} + window - 1;
  int64_t s = int64_t{sink_count} + (int64_t{r} - sink_count) % window;
  for (int64_t p = r; p <= position; ++p) {
    visit(static_cast<int32_t>(p), static_cast<int32_t>(s));
    s = s == last ? sink_count : s + 1;
  }
}

// out[0] = key_scale x dot(q0, key), out[1] = key_scale x dot(q1, key) over
// 64 int8 elements. The _sdot form needs the dot-product instructions.
void int8_dot_2x64_sdot(const int8_t* q0, const int8_t* q1, const int8_t* key, float key_scale, float out[2]);
void int8_dot_2x64_widen(const int8_t* q0, const int8_t* q1, const int8_t* key, float key_scale, float out[2]);

// ---------------------------------------------------------------------------
// Single-query fast path.

// Attention of the query at `position` (n_heads x head_dim floats) into `out`
// (n_heads x v_head_dim floats, head h at h x v_head_dim) over the int8 cache
// of `layer`, whose slot map and window are given. True when some key was
// valid; otherwise out is untouched and the result false (also for a model
// the fast path cannot serve, see attention_fast_path_available, except that
// the form without dot products runs wherever the shape fits).
bool attend_single_query_fast(Model& model, int32_t layer, int32_t position, const float* query, float* out,
                              const int32_t* slot_map, int32_t window, bool sliding, float scale,
                              int32_t ring_start);

// Every token of a call through attend_single_query_fast; the chunk work of
// each token runs on the thread that handles the token. The pointers borrow
// the caller's model and buffers for the one dispatch.
struct AttentionTokensClosure {
  Model* model = nullptr;
  int32_t layer = 0;
  int32_t start = 0;  // position of token row 0
  const float* q = nullptr;
  uint64_t q_stride = 0;
  float* out = nullptr;
  uint64_t out_stride = 0;
  const int32_t* slot_map = nullptr;
  int32_t window = 0;
  bool sliding = false;
  float scale = 1.0f;
  int32_t ring_start = 0;
};

void attention_tokens_task(void* closure, int32_t begin, int32_t end);
void parallel_for_attention_tokens(AttentionTokensClosure& closure, int32_t n_tokens);

// How the fast path splits n valid keys per KV head (all divisions integer).
struct AttentionSplit {
  int32_t per_thread = 1;  // E: the items it aims at per KV head
  int32_t blocks = 0;      // ceil(n / 256)
  int32_t splits = 0;
  int32_t chunk = 0;       // keys per chunk, a multiple of 16, at most 256
  int32_t n_chunks = 0;
  int32_t items = 0;         // n_kv_heads x n_chunks
  int32_t participants = 0;  // min(items, n_threads)
};
AttentionSplit plan_attention_split(int32_t n, int32_t n_threads, int32_t n_kv_heads, bool nested);

// The work of one fast-path call, shared by its participants. Item u is KV
// head u / n_chunks, chunk u mod n_chunks; its records go to
// records + ((k x n_chunks + c) x group + j) x (v_head_dim + 2):
// [0] the chunk's maximum score, [1] its sum of exp(score - maximum),
// [2 ..] its unnormalised weighted value sum. The pointers borrow the
// calling fast-path call's model and buffers until its participants finish.
struct AttentionKeyBlocksClosure {
  const Model* model = nullptr;
  int32_t layer = 0;
  const int32_t* slots = nullptr;  // the valid slots in visiting order
  int32_t n = 0;
  int32_t chunk = 0;
  int32_t n_chunks = 0;
  int32_t items = 0;
  int32_t group = 1;
  const int8_t* query_codes = nullptr;  // n_heads x head_dim
  const float* query_scales = nullptr;  // n_heads, attention scale included
  float* records = nullptr;
  bool dotprod = false;
  std::atomic<int32_t>* next_item = nullptr;  // this call's own counter
};

// Pulls items from the closure's counter until none remain; begin and end
// are not used.
void attention_key_block_worker(void* closure, int32_t begin, int32_t end);

// Runs the worker on n participants, or once on the calling thread when the
// dispatch would run inline (nested, n < 2 or a one-thread pool).
void parallel_for_attention_key_blocks(ThreadPool& pool, int32_t n, AttentionKeyBlocksClosure& closure);

// scores[j x 256 + i] = key_scales[slots[i] x n_kv_heads] x query_scales[j]
// x dot(query j, key row slots[i]) for j < group and i < count (<= 256);
// query j at queries + j x head_dim, key row of slot s at keys + s x
// key_stride; head_dim a multiple of 16.
void attention_scores_int8_sdot(const int8_t* queries, const float* query_scales, int32_t group, int32_t head_dim,
                                const int8_t* keys, uint64_t key_stride, const float* key_scales,
                                int32_t n_kv_heads, const int32_t* slots, int32_t count, float* scores);
void attention_scores_int8_widen(const int8_t* queries, const float* query_scales, int32_t group, int32_t head_dim,
                                 const int8_t* keys, uint64_t key_stride, const float* key_scales,
                                 int32_t n_kv_heads, const int32_t* slots, int32_t count, float* scores);

// out[d] = factor x (16384 x S_hi + 128 x S_mid + S_lo) with S_x = sum over
// i < span of x[i] x V[d][i], V[d] = v_rows + d x v_stride, for d <
// v_head_dim (a multiple of 4) and span a multiple of 16. The sums are exact
// and combined in 64 bits before the one conversion to float.
void attention_pv_int8_planes_sdot(const int8_t* hi, const int8_t* mid, const int8_t* lo, int32_t span,
                                   const int8_t* v_rows, uint64_t v_stride, int32_t v_head_dim, float* out,
                                   float factor);
void attention_pv_int8_planes_widen(const int8_t* hi, const int8_t* mid, const int8_t* lo, int32_t span,
                                    const int8_t* v_rows, uint64_t v_stride, int32_t v_head_dim, float* out,
                                    float factor);

}  // namespace tarvex
