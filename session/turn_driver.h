// One assistant turn: prefill the prompt, ask the call gate, decode greedily
// (reasoning, then a grammar-constrained call list), ground and check the
// list, and write the result JSON.
//
// The driver reaches the model only through a `TurnEngine`: a table of
// function pointers and a context. Tests script logits through it; the
// runtime-backed table is `default_turn_engine`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "schema/call_grammar.h"
#include "session/gate.h"

namespace tarvex {

struct Model;
struct SessionState;
struct Tokenizer;

// Logits a feed asks for, as the forward pass takes them: -1 all, 0 none,
// n > 0 the first n ids of `allowed` (the others come back as -1e30).
struct LogitRequest {
  const int32_t* allowed = nullptr;
  int32_t count = -1;
};
inline constexpr LogitRequest kNoLogits{nullptr, 0};
inline constexpr LogitRequest kAllLogits{nullptr, -1};

// The carry state taken before a look-ahead; opaque to the driver.
using CarrySnapshot = std::shared_ptr<void>;

struct TurnEngine {
  void* context = nullptr;
  // Feeds `ids` from cache position `start`; `logits` receives the last
  // position's logits as asked (emptied for none). False: the engine failed.
  bool (*prefill)(void* context, Model& model, const std::vector<int32_t>& ids, int32_t start, LogitRequest request,
                  std::vector<float>& logits) = nullptr;
  // Feeds one token at `position`, cutting the conversation there first.
  bool (*feed)(void* context, Model& model, int32_t token, int32_t position, LogitRequest request,
               std::vector<float>& logits) = nullptr;
  // Makes room for `count` more positions; false when there is none.
  bool (*make_context_room)(void* context, Model& model, int32_t count) = nullptr;
  CarrySnapshot (*capture_carry)(void* context, const Model& model) = nullptr;
  void (*restore_carry)(void* context, Model& model, const CarrySnapshot& snapshot) = nullptr;
  // Gate class probabilities over the pooled conversation; empty when unavailable.
  std::vector<float> (*gate_probabilities_cached)(void* context, Model& model) = nullptr;
  // The same from a side pass over `ids` with `sinks` sink positions.
  std::vector<float> (*gate_probabilities)(void* context, Model& model, const std::vector<int32_t>& ids,
                                           int32_t sinks) = nullptr;
  // Full-vocabulary logits of the last hidden state; empty when unavailable.
  std::vector<float> (*logits_from_last_state)(void* context, Model& model) = nullptr;
  // The verifier's probability for the conversation so far (`ids`, `sinks`
  // as for the gate's side pass); negative when it has none.
  double (*verifier_probability)(void* context, Model& model, const std::vector<int32_t>& ids,
                                 int32_t sinks) = nullptr;
  // Turn building in retrieval mode. Replaces the cache's middle by
  // `middle` between the kept `head` and `tail`: 1 done, 0 refused with
  // nothing changed.
  int32_t (*splice)(void* context, Model& model, const std::vector<int32_t>& head, const std::vector<int32_t>& middle,
                    const std::vector<int32_t>& tail) = nullptr;
  // A fresh session of `n_ctx` positions with `sinks` sinks, the head hooks
  // attached, `prefix_ids` fed from 0 and the state after them saved.
  bool (*restart_session)(void* context, Model& model, int32_t n_ctx, int32_t sinks,
                          const std::vector<int32_t>& prefix_ids) = nullptr;
};

// The runtime-backed engine: the loaded model's conversation state, heads
// and forward pass.
const TurnEngine& default_turn_engine();

// Triggers are searched in the first 1024 bytes of the user's text (less
// when that would cut a UTF-8 sequence): std::regex recurses once per input
// character, and 1024 keeps a pattern such as "(a|b)*x" inside a 1 MiB stack.
inline constexpr size_t kTriggerSearchBytes = 1024;

// The mask value of logits.
inline constexpr float kMaskedLogit = -1e30f;

// Steps of the budget left when the call list is closed: what closing a
// finished call takes.
inline constexpr int32_t kListReserve = 5;

// Locals of one turn, shared with the argument look-ahead.
struct DecodeState {
  Model* model = nullptr;
  const TurnEngine* engine = nullptr;
  int32_t max_tokens = 0;
  uint8_t tool_result = 0;
  GateOutcome gate;
  int32_t newline_id = -1;
  int32_t close_id = -1;
  std::vector<int32_t> empty_list_ids;
  std::vector<std::string> trigger_subset;
  CallGrammar grammar;
  std::vector<float> logits;
  bool in_reasoning = false;
  bool in_call_list = false;
  bool list_opened = false;  // CALL_START was chosen: the turn is a call
  bool list_closed = false;
  int32_t last_token = -1;
  size_t forced_index = 0;
  int32_t loop_steps = 0;
  int32_t tokens_generated = 0;
  std::vector<int32_t> reasoning_ids;
  std::vector<int32_t> call_ids;
  std::vector<int32_t> free_ids;
  std::vector<double> call_token_probs;
  double log_prob_sum = 0.0;
  int32_t counted_tokens = 0;
  // The engine failed or the context is full; the turn ends where it is,
  // and `failure` says what could not be done.
  bool engine_failed = false;
  const char* failure = nullptr;
};

// Runs one turn over `prompt_ids` (cut in place to the room left). Returns
// the number of generated tokens, 0 for a session without tools, or -1 with
// `last_error_text` set when the prompt could not be fed. With `input`, the
// user's text (or tool result) joins the session's texts once the prompt
// is fed, before anything reads them.
int32_t generate_turn(Model& model, std::vector<int32_t>& prompt_ids, int32_t max_tokens, uint8_t tool_result,
                      char* out, int32_t out_size, const TurnEngine& engine, std::string_view input);
int32_t generate_turn(Model& model, std::vector<int32_t>& prompt_ids, int32_t max_tokens, uint8_t tool_result,
                      char* out, int32_t out_size, const TurnEngine& engine);
int32_t generate_turn(Model& model, std::vector<int32_t>& prompt_ids, int32_t max_tokens, uint8_t tool_result,
                      char* out, int32_t out_size);

// The turn's input appended to the history text after a line feed (its
// newest 12288 bytes kept once it passes 16384), and made the last user text.
void join_history_text(SessionState& session, std::string_view input);

// Feeds `token` at `position` (never at or past the context length) and
// stores the logits asked for in `logits`. False marks the state failed.
bool feed_token(DecodeState& state, int32_t token, int32_t position, LogitRequest request,
                std::vector<float>& logits);

// The unmasked ids of `values` ordered by value descending, then id ascending.
void order_by_value(const std::vector<float>& values, std::vector<int32_t>& order);

// The same order handed out a block at a time: a visit that stops after a
// few ids never orders the whole vocabulary. `values` is borrowed and must
// stay unchanged while the order is read.
struct ValueOrder {
  const float* values = nullptr;
  size_t count = 0;
  std::vector<uint64_t> block;  // keys of the current block, sorted (or a heap, smallest on top)
  size_t next = 0;              // the next key of a sorted block
  bool heap = false;
  size_t block_size = 0;  // ids the current block was asked for
  uint64_t floor = 0;     // the largest key of the blocks filled so far
  bool has_floor = false;
  bool last = false;  // the current block holds every id that is left
};
void value_order_start(ValueOrder& order, const std::vector<float>& values);
// The next id, or -1 when every unmasked id has been handed out.
int32_t value_order_next(ValueOrder& order);

// The softmax normaliser of one step: the largest value and the sum of
// exp(L[i] - largest) over the unmasked ids (0 when every id is masked).
struct SoftmaxNormaliser {
  float largest = kMaskedLogit;
  double sum = 0.0;
};
SoftmaxNormaliser softmax_normaliser(const std::vector<float>& logits);

// Records one call-list token chosen with probability `probability`.
void record_call_token(DecodeState& state, int32_t token, double probability);

// 1 / sum exp(L[i] - L[t]) over the unmasked ids; 1 when there is nothing to sum.
double chosen_probability(const std::vector<float>& logits, int32_t token);
double chosen_probability(const std::vector<float>& logits, const SoftmaxNormaliser& z, int32_t token);

// First index of the largest value; -1 for an empty vector.
int32_t argmax_index(const std::vector<float>& values);

// The tools whose triggers match the user's text (searched in its bounded
// prefix), keeping only names that some compiled schema has.
std::vector<std::string> trigger_subset_for(const Model& model, bool tool_result);

// Sets the grammar up for a new call list.
void setup_call_grammar(const Model& model, DecodeState& state);

// Bytes that may begin the next token's text in the grammar's state; false
// when every byte may (no filter).
bool next_byte_set(const CallGrammar& grammar, std::vector<unsigned char>& bytes);

// The ids whose logits a feed inside the call list asks for: the buckets of
// the next-byte set in byte order, then 11 and 5; empty for all logits.
std::vector<int32_t> filtered_logit_ids(const Model& model, const CallGrammar& grammar);

// Text of the ids: control and unknown tokens add nothing, byte tokens their
// byte; U+2581 becomes a space, and one leading space goes when the
// tokenizer adds one.
std::string detokenize(const Tokenizer& tokenizer, const std::vector<int32_t>& ids);
std::string trim_whitespace(std::string_view text);

// The finished calls of a grammar as a call list, or "" when they do not
// form one.
std::string salvage_finished_calls(const CallGrammar& grammar);

// What one candidate visit found: the chosen id (-1 none) with its
// probability, the visited and the valid mass, and the ids visited.
struct CandidateChoice {
  int32_t token = -1;
  double probability = 1.0;
  double visited_mass = 0.0;
  double valid_mass = 0.0;
  int32_t visits = 0;
};

// Visits the unmasked ids of `logits` other than `excluded` in value order,
// asking `valid` about each, until the visited mass reaches 0.99 or 24
// further ids have been visited once a valid one exists; the first valid id
// is chosen. `z` is the normaliser of `logits`.
CandidateChoice visit_candidates(const std::vector<float>& logits, const SoftmaxNormaliser& z,
                                 const std::vector<int32_t>& excluded, bool (*valid)(void* context, int32_t id),
                                 void* context);

// One decode step inside the call list from the candidate path; sets
// `token` (-1 none) and its probability.
void choose_call_token(DecodeState& state, int32_t& token, double& probability);

}  // namespace tarvex
