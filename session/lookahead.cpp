/*
 * Two look-ahead steps that, at an argument value position, try several whole continuations on the
 * model and commit the best one. enum_lookahead covers an enumerated schema node: it keeps the
 * options mentioned in the history text and scores each by the summed log probability of its
 * tokens. The winner's first token then gets its share of the scores. rollout_lookahead extends
 * the top few grammar-accepted first tokens greedily and ranks them by mean log probability. Both
 * take a carry snapshot through SnapshotGuard, which restores it between trials and on every early
 * return. The winner is fed again from the snapshot, and commit then updates history, position,
 * logits and counts.
 */
#include "session/lookahead.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "session/result_json.h"

namespace tarvex {
namespace {

constexpr size_t kMaxOptions = 16;
// The enum look-ahead needs 13 tokens of turn budget left and 24 free context positions.
constexpr int32_t kEnumBudget = 13;
constexpr int32_t kEnumMargin = 24;
constexpr size_t kMaxOptionTokens = 20;
// A rollout needs 29 budget tokens and 32 free positions.
constexpr int32_t kRolloutBudget = 29;
constexpr int32_t kRolloutMargin = 32;
constexpr size_t kFirstTokens = 4;
constexpr double kSureFirstToken = 0.95;
constexpr size_t kMaxRolloutTokens = 24;
// A rollout, committed whole, leaves the budget the steps the list needs to close.
static_assert(kRolloutBudget >= static_cast<int32_t>(kMaxRolloutTokens) + kListReserve);
constexpr double kUnfinishedPenalty = 2.0;
// Marks an unscored candidate; the enum step tests against -1e29 to skip such scores.
constexpr double kNoScore = -1e30;

// Masked in rollouts: TURN_END, REASONING_START, REASONING_END, CALL_START and CALL_END, by their
// ChatToken ids.
const int32_t kRolloutMasked[] = {5, 6, 7, 10, 11};

// Restores the carry snapshot on every way out unless the work committed.
struct SnapshotGuard {
  DecodeState& s;
  CarrySnapshot snapshot;
  bool armed = true;
  // The snapshot is taken at construction, so the guard must exist before any trial feed.
  explicit SnapshotGuard(DecodeState& state)
      : s(state), snapshot(state.engine->capture_carry(state.engine->context, *state.model)) {}
  void restore() { s.engine->restore_carry(s.engine->context, *s.model, snapshot); }
  ~SnapshotGuard() {
    if (armed) restore();
  }
};

// Letters are lowercased, digits kept and other runs collapse to one space, padded at both ends so
// " key " matches whole words: "Set Living-Room" gives " set living room ".
std::string word_view(std::string_view text) {
  std::string v = " ";
  v.reserve(text.size() + 2);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) v.push_back(static_cast<char>(c));
    else if (c >= 'A' && c <= 'Z') v.push_back(static_cast<char>(c - 'A' + 'a'));
    else if (v.back() != ' ') v.push_back(' ');
  }
  v.push_back(' ');
  return v;
}

std::string joined_pieces(const Tokenizer& t, const std::vector<int32_t>& ids) {
  std::string out;
  for (int32_t id : ids) out += token_piece_text(t, id);
  return out;
}

// Feeds `tokens` from `p0` with all logits; `logits` ends as the last ones.
bool feed_all(DecodeState& s, const std::vector<int32_t>& tokens, int32_t p0, std::vector<float>& logits) {
  for (size_t j = 0; j < tokens.size(); ++j)
    if (!feed_token(s, tokens[j], p0 + static_cast<int32_t>(j), kAllLogits, logits)) return false;
  return true;
}

// `probs` must be as long as `tokens`; `logits` is moved from, and n_past ends one past the last
// token.
void commit(DecodeState& s, const std::vector<int32_t>& tokens, const std::vector<double>& probs, int32_t p0,
            std::vector<float>& logits) {
  SessionState& ss = s.model->session;
  for (size_t j = 0; j < tokens.size(); ++j) {
    record_call_token(s, tokens[j], probs[j]);
    ss.history_ids.push_back(tokens[j]);
  }
  ss.n_past = p0 + static_cast<int32_t>(tokens.size());
  s.logits = std::move(logits);
  s.tokens_generated += static_cast<int32_t>(tokens.size());
}

// The first id in value order (the argmax first, the full order only when
// that is refused) whose piece the grammar takes; -1 when none.
int32_t first_accepted(const Model& m, const std::vector<float>& q, const CallGrammar& g, CallGrammar& out) {
  auto try_id = [&](int32_t id) {
    const std::string piece = token_piece_text(m.tokenizer, id);
    if (piece.empty()) return false;
    out = g;
    return accept_call_text(out, piece);
  };
  const int32_t best = argmax_index(q);
  // A masked argmax ends the search at once.
  if (best < 0 || q[static_cast<size_t>(best)] <= kMaskedLogit) return -1;
  if (try_id(best)) return best;
  // An id whose first byte the grammar cannot take is refused anyway: where
  // the next-byte filter leaves few ids, only those are put in value order,
  // and a value the model is unsure of does not walk the vocabulary.
  std::vector<int32_t> open = filtered_logit_ids(m, g);
  if (!open.empty()) {
    // Masked ids are dropped; equal logits sort by lower id so the order is fixed.
    std::erase_if(open, [&](int32_t id) { return !(q[static_cast<size_t>(id)] > kMaskedLogit); });
    std::sort(open.begin(), open.end(), [&](int32_t a, int32_t b) {
      const float x = q[static_cast<size_t>(a)], y = q[static_cast<size_t>(b)];
      return x > y || (x == y && a < b);
    });
    for (int32_t id : open)
      if (id != best && try_id(id)) return id;
    return -1;
  }
  ValueOrder order;
  value_order_start(order, q);
  for (int32_t id = value_order_next(order); id >= 0; id = value_order_next(order))
    if (id != best && try_id(id)) return id;
  return -1;
}

// Whether the grammar takes the whole option text and the value ends there:
// a number option could otherwise be only the beginning of a longer number
// (the grammar may leave nothing else when the option alone repeats an
// earlier call).
bool option_stands(const CallGrammar& g, std::string_view text, bool number) {
  CallGrammar trial = g;
  if (!accept_call_text(trial, text)) return false;
  if (!number) return true;
  for (const char end : {',', '}', ']'}) {
    CallGrammar ended = trial;
    if (accept_call_char(ended, static_cast<unsigned char>(end))) return true;
  }
  return false;
}

// Counts as finished in grammar state 5 at the top object level expecting a member end, or in
// states 6 to 9.
bool rollout_complete(const CallGrammar& g) {
  return (g.state == 5 && g.json.stack.size() == 1 && g.json.structure == kExpectMemberEnd) ||
         (g.state >= 6 && g.state <= 9);
}

}  // namespace

// A node only when every cursor's innermost frame points at the same node; null for no cursors, an
// empty frame list or disagreement.
const SchemaNode* lookahead_value_node(const CallGrammar& g) {
  if (g.cursors.empty()) return nullptr;
  const SchemaNode* h = nullptr;
  for (const SchemaCursor& c : g.cursors) {
    if (c.frames.empty() || c.frames.back().current == nullptr) return nullptr;
    if (h == nullptr) h = c.frames.back().current;
    else if (c.frames.back().current != h) return nullptr;
  }
  return h;
}

bool enum_lookahead(DecodeState& s) {
  Model& m = *s.model;
  SessionState& ss = m.session;
  const CallGrammar& g = s.grammar;
  const SchemaNode* h = lookahead_value_node(g);
  if (h == nullptr || h->type != SchemaType::enumerated) return false;
  const bool strings = !h->enum_strings.empty();
  if (!strings && h->enum_numbers.empty()) return false;
  const std::vector<std::string>& options = strings ? h->enum_strings : h->enum_numbers;
  const std::string_view closing = strings ? "\"" : "";
  const SchemaFrame& first = g.cursors.front().frames.back();
  // `full` is a fresh value position in the arguments; `partial` is a string or number value of
  // this node already begun.
  const bool full = g.arguments_started == 1 && first.value_mode == kValueNone && g.json.lexer == kLexBetween &&
                    g.json.structure == kExpectValue;
  const bool partial = first.value_mode == (strings ? kValueString : kValueNumber);
  if (!full && !partial) return false;
  if (options.size() > kMaxOptions || s.max_tokens - s.tokens_generated < kEnumBudget ||
      static_cast<int64_t>(ss.n_past) + kEnumMargin >= static_cast<int64_t>(m.config.context_length))
    return false;

  const std::string compact = comparison_key(ss.history_text);
  const std::string words = word_view(ss.history_text);
  const Tokenizer& tok = m.tokenizer;
  struct Candidate {
    std::string text;
    std::vector<int32_t> tokens;
    double score = kNoScore;
  };
  std::vector<Candidate> candidates;
  for (const std::string& option : options) {
    const std::string k = comparison_key(option);
    if (k.empty()) continue;
    // Keys under 5 bytes must appear as whole words, so they cannot match inside longer words;
    // longer keys are searched in the comparison key of the history.
    const bool mentioned = k.size() < 5 ? words.find(" " + k + " ") != std::string::npos
                                        : compact.find(k) != std::string::npos;
    if (!mentioned) continue;
    Candidate c;
    if (full) {
      if (strings) {
        c.text.push_back('"');
        c.text += escape_json_string(option);
        c.text.push_back('"');
      } else {
        c.text = option;
      }
    } else {
      // A partial option must strictly extend what is written; only the rest is fed, so with "he"
      // written, option "heat" gives the text at" (closing quote included).
      if (option.size() <= g.value_text.size() || option.compare(0, g.value_text.size(), g.value_text) != 0)
        continue;
      const std::string rest = option.substr(g.value_text.size());
      c.text = strings ? escape_json_string(rest) : rest;
      c.text.append(closing);
    }
    if (!option_stands(g, c.text, !strings)) continue;
    c.tokens = tokenizer_encode(tok, c.text, false);
    // An option whose tokens do not spell its text exactly is dropped.
    if (joined_pieces(tok, c.tokens) != c.text) continue;
    candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return false;

  // A commit must leave the budget the steps the list needs to close, as a
  // rollout's does. When a mentioned option could not be committed so, the
  // look-ahead declines rather than choose among the shorter ones: the
  // ordinary path then writes the value the model prefers.
  const size_t token_cap = static_cast<size_t>(std::max(s.max_tokens - s.tokens_generated - kListReserve, 0));
  for (const Candidate& c : candidates)
    if (c.tokens.size() <= kMaxOptionTokens && c.tokens.size() > token_cap) return false;
  SnapshotGuard guard(s);
  const int32_t p0 = ss.n_past;
  std::vector<float> L;
  for (Candidate& c : candidates) {
    // Each trial starts from the snapshot carry and the saved logits, at positions from p0.
    guard.restore();
    if (c.tokens.empty() || c.tokens.size() > kMaxOptionTokens) continue;
    L = s.logits;
    double score = 0.0;
    for (size_t j = 0; j < c.tokens.size(); ++j) {
      // The probability is read before the token is fed, from the logits that predict it.
      score += std::log(chosen_probability(L, c.tokens[j]));
      if (!feed_token(s, c.tokens[j], p0 + static_cast<int32_t>(j), kAllLogits, L)) return false;
    }
    c.score = score;
  }
  size_t best = candidates.size();
  for (size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].score > kNoScore && (best == candidates.size() || candidates[i].score > candidates[best].score))
      best = i;
  if (best == candidates.size()) return false;
  double Z = 0.0;
  for (const Candidate& c : candidates)
    if (c.score > -1e29) Z += std::exp(c.score - candidates[best].score);

  guard.restore();
  const Candidate& win = candidates[best];
  if (!feed_all(s, win.tokens, p0, L)) return false;
  CallGrammar next = s.grammar;
  // The grammar is replaced only after the winner's feed succeeds.
  if (!accept_call_text(next, win.text)) return false;  // checked before scoring
  s.grammar = std::move(next);
  std::vector<double> probs(win.tokens.size(), 1.0);
  probs[0] = Z > 0.0 ? 1.0 / Z : 1.0;
  // Disarmed before commit so the destructor keeps the winner's carry.
  guard.armed = false;
  commit(s, win.tokens, probs, p0, L);
  return true;
}

bool rollout_lookahead(DecodeState& s) {
  Model& m = *s.model;
  SessionState& ss = m.session;
  const CallGrammar& g = s.grammar;
  if (g.arguments_started != 1 || g.cursors.empty() || g.cursors.front().frames.empty()) return false;
  const SchemaFrame& first = g.cursors.front().frames.back();
  // Only at a fresh value position, the same condition as the enum step's `full`.
  if (first.value_mode != kValueNone || g.json.lexer != kLexBetween || g.json.structure != kExpectValue) return false;
  if (s.max_tokens - s.tokens_generated < kRolloutBudget ||
      static_cast<int64_t>(ss.n_past) + kRolloutMargin >= static_cast<int64_t>(m.config.context_length))
    return false;

  const Tokenizer& tok = m.tokenizer;
  std::vector<float> q = s.logits;
  for (int32_t id : kRolloutMasked)
    if (id >= 0 && static_cast<size_t>(id) < q.size()) q[static_cast<size_t>(id)] = kMaskedLogit;
  ValueOrder order;
  value_order_start(order, q);
  // The candidate order comes from the masked copy, but probabilities use the unmasked logits.
  const SoftmaxNormaliser z = softmax_normaliser(s.logits);
  std::vector<int32_t> firsts;
  std::vector<double> first_probs;
  // Up to four first tokens whose piece the grammar takes, in descending logit order.
  for (int32_t b = value_order_next(order); b >= 0 && firsts.size() < kFirstTokens; b = value_order_next(order)) {
    const std::string piece = token_piece_text(tok, b);
    CallGrammar trial = g;
    if (piece.empty() || !accept_call_text(trial, piece)) continue;
    firsts.push_back(b);
    first_probs.push_back(chosen_probability(s.logits, z, b));
  }
  if (firsts.size() < 2) return false;
  const SchemaNode* h = lookahead_value_node(g);
  // Rollouts need at least two first tokens, and are skipped when the top one has probability 0.95
  // or more, unless the node is grounded.
  if (first_probs[0] >= kSureFirstToken && !(h != nullptr && h->grounded)) return false;

  SnapshotGuard guard(s);
  const int32_t p0 = ss.n_past;
  std::vector<Rollout> rollouts(firsts.size());
  std::vector<double> scores(firsts.size(), kNoScore);
  for (size_t i = 0; i < firsts.size(); ++i) {
    guard.restore();
    Rollout& r = rollouts[i];
    r.grammar = g;
    if (!accept_call_text(r.grammar, token_piece_text(tok, firsts[i]))) continue;
    r.tokens = {firsts[i]};
    r.probs = {first_probs[i]};
    r.log_prob_sum = std::log(first_probs[i]);
    if (!feed_token(s, firsts[i], p0, kAllLogits, r.logits)) return false;
    int32_t p = p0;
    CallGrammar next;
    bool stuck = false;  // the grammar took no token here: committing would strand the turn
    while (!rollout_complete(r.grammar) && r.tokens.size() < kMaxRolloutTokens) {
      q = r.logits;
      for (int32_t id : kRolloutMasked)
        if (id >= 0 && static_cast<size_t>(id) < q.size()) q[static_cast<size_t>(id)] = kMaskedLogit;
      // `next` is scratch: first_accepted writes the grammar that took the chosen piece.
      const int32_t t = first_accepted(m, q, r.grammar, next);
      if (t < 0) {
        stuck = true;
        break;
      }
      r.grammar = next;
      const double pt = chosen_probability(r.logits, t);
      r.tokens.push_back(t);
      r.probs.push_back(pt);
      r.log_prob_sum += std::log(pt);
      p += 1;
      if (!feed_token(s, t, p, kAllLogits, r.logits)) return false;
    }
    if (stuck) continue;  // a failed rollout is never committed
    scores[i] = r.log_prob_sum / static_cast<double>(r.tokens.size()) -
                (rollout_complete(r.grammar) ? 0.0 : kUnfinishedPenalty);
  }
  size_t best = 0;
  // On equal scores the earlier, higher-ranked first token wins; all-stuck rollouts leave every
  // score at kNoScore.
  for (size_t i = 1; i < scores.size(); ++i)
    if (scores[i] > scores[best]) best = i;
  if (scores[best] <= kNoScore) return false;

  guard.restore();
  Rollout& win = rollouts[best];
  std::vector<float> L;
  // Fed again from the snapshot so the carry reflects only the committed tokens.
  if (!feed_all(s, win.tokens, p0, L)) return false;
  s.grammar = std::move(win.grammar);
  guard.armed = false;
  commit(s, win.tokens, win.probs, p0, L);
  return true;
}

}  // namespace tarvex
