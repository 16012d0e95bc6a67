#include "session/turn_driver.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <regex>

#include "grounding/checks.h"
#include "grounding/grounding.h"
#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "schema/call_list_check.h"
#include "session/chat_format.h"
#include "session/lookahead.h"
#include "session/process_state.h"
#include "session/result_json.h"

namespace tarvex {
namespace {

constexpr int32_t kTurnEnd = chat_id(ChatToken::TURN_END);
constexpr int32_t kReasoningStart = chat_id(ChatToken::REASONING_START);
constexpr int32_t kReasoningEnd = chat_id(ChatToken::REASONING_END);
constexpr int32_t kCallStart = chat_id(ChatToken::CALL_START);
constexpr int32_t kCallEnd = chat_id(ChatToken::CALL_END);

// Steps of the loop left before the reasoning is closed.
constexpr int32_t kReasoningReserve = 33;
// The history text keeps its newest bytes once it grows past the limit.
constexpr size_t kHistoryLimit = 16384;
constexpr size_t kHistoryKept = 12288;
constexpr double kVisitedMass = 0.99;
constexpr int32_t kExtraCandidates = 24;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void mask_id(std::vector<float>& v, int32_t id) {
  if (id >= 0 && static_cast<size_t>(id) < v.size()) v[static_cast<size_t>(id)] = kMaskedLogit;
}

int32_t single_token(const Tokenizer& t, std::string_view text) {
  const std::vector<int32_t> ids = tokenizer_encode(t, text, false);
  return ids.size() == 1 ? ids[0] : -1;
}

// Only blanks after one well-formed value.
bool one_json_value(const std::string& text) {
  JsonCheckCursor c{text.data(), text.data() + text.size()};
  if (!check_json_value(c)) return false;
  for (; c.pos < c.end; ++c.pos) {
    const unsigned char b = static_cast<unsigned char>(*c.pos);
    if (b != ' ' && b != '\t' && b != '\n' && b != '\r') return false;
  }
  return true;
}

double seconds_between(int64_t a, int64_t b) { return static_cast<double>(b - a) * 1e-9; }

std::vector<int32_t> conversation_ids(const Model& m) {
  std::vector<int32_t> ids = m.session.prefix_ids;
  ids.insert(ids.end(), m.session.history_ids.begin(), m.session.history_ids.end());
  return ids;
}

// The bounded prefix of the user's text, not cut inside a UTF-8 sequence.
std::string_view trigger_text(std::string_view text) {
  if (text.size() <= kTriggerSearchBytes) return text;
  size_t n = kTriggerSearchBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u) --n;
  return text.substr(0, n);
}

// Room for the token a step feeds. A full context makes room once for what
// is left to feed, as far as it fits beside the kept ids, so a turn re-feeds
// its history at most once instead of for every token: the rest of the
// budget, or only the tokens that close the turn once it is closing.
bool make_step_room(DecodeState& s, int32_t token) {
  Model& m = *s.model;
  const SessionState& ss = m.session;
  const int64_t context = static_cast<int64_t>(m.config.context_length);
  int64_t need = 1;
  if (static_cast<int64_t>(ss.n_past) + 1 > context) {
    const int64_t kept = std::clamp<int64_t>(ss.tools_block_tokens, 0, static_cast<int64_t>(ss.history_ids.size()));
    const int64_t beside = context - ss.prefix_token_count - kept;
    int64_t left = int64_t{s.max_tokens} - s.loop_steps;
    if (token == kTurnEnd || token == s.model->tokenizer.eos_id) left = 1;
    else if (s.list_closed) left = std::min<int64_t>(left, 2);  // CALL_END, then TURN_END
    need = std::clamp<int64_t>(left, 1, std::max<int64_t>(beside, 1));
  }
  return s.engine->make_context_room(s.engine->context, m, static_cast<int32_t>(need));
}

// What recording a token changes, kept so that a token the engine could not
// take leaves no trace: the turn counts and reads only what was fed.
struct Recording {
  size_t reasoning = 0, call = 0, free = 0, probs = 0;
  double log_prob_sum = 0.0;
  int32_t counted = 0, generated = 0;
  bool in_reasoning = false, in_call_list = false, list_opened = false, list_closed = false;
};

Recording recording_of(const DecodeState& s) {
  return {s.reasoning_ids.size(), s.call_ids.size(), s.free_ids.size(), s.call_token_probs.size(),
          s.log_prob_sum,         s.counted_tokens,  s.tokens_generated, s.in_reasoning,
          s.in_call_list,         s.list_opened,     s.list_closed};
}

void undo_recording(DecodeState& s, const Recording& r) {
  s.reasoning_ids.resize(r.reasoning);
  s.call_ids.resize(r.call);
  s.free_ids.resize(r.free);
  s.call_token_probs.resize(r.probs);
  s.log_prob_sum = r.log_prob_sum;
  s.counted_tokens = r.counted;
  s.tokens_generated = r.generated;
  s.in_reasoning = r.in_reasoning;
  s.in_call_list = r.in_call_list;
  s.list_opened = r.list_opened;
  s.list_closed = r.list_closed;
}

// A look-ahead commits a whole value in one step, cut where it would pass
// the budget; each of its tokens counts as a step of the budget.
bool lookahead_step(DecodeState& s) {
  const int32_t before = s.tokens_generated;
  if (!enum_lookahead(s) && !rollout_lookahead(s)) return false;
  s.loop_steps += s.tokens_generated - before;
  return true;
}

}  // namespace


bool feed_token(DecodeState& s, int32_t token, int32_t position, LogitRequest request,
                std::vector<float>& logits) {
  Model& m = *s.model;
  if (s.engine_failed || position < 0 || position >= static_cast<int32_t>(m.config.context_length) ||
      !s.engine->feed(s.engine->context, m, token, position, request, logits)) {
    if (!s.engine_failed) s.failure = "a token could not be fed";
    s.engine_failed = true;
    return false;
  }
  return true;
}

// Orders (value descending, id ascending) as plain integers: the value's
// bits turned so that a larger float gives a smaller number, then the id.
// -0 and +0 are one value, as they compare.
uint64_t value_key(float v, size_t id) {
  const uint32_t bits = std::bit_cast<uint32_t>(v + 0.0f);
  const uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  return (static_cast<uint64_t>(~ascending) << 32) | static_cast<uint32_t>(id);
}

int32_t key_id(uint64_t key) { return static_cast<int32_t>(key & 0xFFFFFFFFu); }

void order_by_value(const std::vector<float>& values, std::vector<int32_t>& order) {
  thread_local std::vector<uint64_t> keys;
  keys.clear();
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] > kMaskedLogit) keys.push_back(value_key(values[i], i));
  std::sort(keys.begin(), keys.end());
  order.resize(keys.size());
  for (size_t k = 0; k < keys.size(); ++k) order[k] = key_id(keys[k]);
}

namespace {

// Most steps end within the first block: the first valid id comes early and
// at most 24 more follow it.
constexpr size_t kFirstBlock = 32;
// A visit that runs past it is a deep one (the grammar refuses the ids the
// model likes): each later block is eight times larger, so it scans the
// vocabulary a few times, not once per doubling.
constexpr size_t kBlockGrowth = 8;
constexpr size_t kScanChunk = 64;

// The next block: the block_size smallest keys above the floor, in one pass
// that keeps at most twice that many and skips, a chunk at a time, values
// that cannot beat the worst key kept.
bool fill_block(ValueOrder& o) {
  std::vector<uint64_t>& buf = o.block;
  buf.clear();
  o.next = 0;
  if (o.last) return false;
  const size_t want = o.block_size;
  const float* v = o.values;
  // Keys enter only below the worst one kept; ids come in ascending order, so
  // a later id with that key's value has a larger key: `v > bar` says it all.
  float bar = kMaskedLogit;
  for (size_t c = 0; c < o.count; c += kScanChunk) {
    const size_t end = std::min(o.count, c + kScanChunk);
    uint32_t above = 0;
    for (size_t i = c; i < end; ++i) above |= v[i] > bar ? 1u : 0u;
    if (above == 0) continue;
    for (size_t i = c; i < end; ++i) {
      if (!(v[i] > bar)) continue;
      const uint64_t key = value_key(v[i], i);
      if (o.has_floor && key <= o.floor) continue;
      buf.push_back(key);
      if (buf.size() == 2 * want) {
        std::nth_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want - 1), buf.end());
        buf.resize(want);
        bar = v[static_cast<size_t>(key_id(buf.back()))] + 0.0f;
      }
    }
  }
  if (buf.size() > want) {
    std::nth_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(want - 1), buf.end());
    buf.resize(want);
  }
  o.last = buf.size() < want;
  if (buf.empty()) return false;
  o.floor = *std::max_element(buf.begin(), buf.end());
  o.has_floor = true;
  // A later block is read only as far as the visit goes: a heap costs that
  // much, a sort the whole block.
  o.heap = want > kFirstBlock;
  if (o.heap) std::make_heap(buf.begin(), buf.end(), std::greater<>());
  else std::sort(buf.begin(), buf.end());
  return true;
}

}  // namespace

void value_order_start(ValueOrder& o, const std::vector<float>& values) {
  o.values = values.data();
  o.count = values.size();
  o.block.clear();
  o.next = 0;
  o.block_size = 0;
  o.floor = 0;
  o.has_floor = false;
  o.last = false;
  o.heap = false;
}

int32_t value_order_next(ValueOrder& o) {
  if (o.next == o.block.size()) {
    o.block_size = o.block_size == 0 ? kFirstBlock : kBlockGrowth * o.block_size;
    if (!fill_block(o)) return -1;
  }
  if (!o.heap) return key_id(o.block[o.next++]);
  std::pop_heap(o.block.begin(), o.block.end(), std::greater<>());
  const uint64_t key = o.block.back();
  o.block.pop_back();
  return key_id(key);
}

namespace {

// a when c holds, else b, by bit masks: a branch-free form the vectoriser
// takes also where a plain ?: would be left as a branch.
inline float pick(bool c, float a, float b) {
  const uint32_t keep = c ? 0xFFFFFFFFu : 0u;
  return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & keep) | (std::bit_cast<uint32_t>(b) & ~keep));
}

// e^x in single precision for x <= 0, clamped below at -87.3 (NaN reads as
// that end), where no result is subnormal. x = n ln2 + r with n an integer
// and |r| <= ln2 / 2 (ln2 in two parts, so n ln2 loses nothing); 2^n goes
// into the exponent bits and e^r comes from its Taylor series to r^7
// (truncation below 6e-9 relative, 1e-7 with the roundings). Plain float
// operations in a fixed order, so the compiler vectorises a loop of them
// and every host gets the same bits.
inline float exp_nonpositive(float x) {
  constexpr float kLowest = -87.3f;
  constexpr float kRound = 12582912.0f;        // 1.5 x 2^23: adding it rounds to an integer
  constexpr float kLn2High = 0.693115234375f;  // 12 bits: n x kLn2High is exact
  constexpr float kLn2Low = 3.19461833e-05f;
  x = pick(x > kLowest, x, kLowest);
  const float shifted = x * 1.44269502f + kRound;
  const float n = shifted - kRound;
  const float r = (x - n * kLn2High) - n * kLn2Low;
  float p = 1.98412701e-04f;
  p = p * r + 1.38888892e-03f;
  p = p * r + 8.33333377e-03f;
  p = p * r + 4.16666679e-02f;
  p = p * r + 1.66666672e-01f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  // n lies in [-126, 0], and p >= 1 where n is -126: the exponents add to a
  // normal float.
  const int32_t exponent = std::bit_cast<int32_t>(shifted) - std::bit_cast<int32_t>(kRound);
  return std::bit_cast<float>(std::bit_cast<int32_t>(p) + exponent * (1 << 23));
}

constexpr size_t kMaxLanes = 64;   // wide enough that the compiler keeps the loop and vectorises it
constexpr size_t kSumLanes = 16;
constexpr size_t kSumBlock = 256;  // 16 terms per lane before the lanes go into the double sum

}  // namespace

SoftmaxNormaliser softmax_normaliser(const std::vector<float>& logits) {
  SoftmaxNormaliser z;
  const float* v = logits.data();
  const size_t n = logits.size();
  // Lane maxima first; NaN never wins a comparison.
  float top[kMaxLanes];
  std::fill(top, top + kMaxLanes, -std::numeric_limits<float>::infinity());
  size_t i = 0;
  for (; i + kMaxLanes <= n; i += kMaxLanes)
    for (size_t k = 0; k < kMaxLanes; ++k) top[k] = v[i + k] > top[k] ? v[i + k] : top[k];
  for (; i < n; ++i) top[0] = v[i] > top[0] ? v[i] : top[0];
  float m = top[0];
  for (size_t k = 1; k < kMaxLanes; ++k) m = top[k] > m ? top[k] : m;
  z.largest = m > kMaskedLogit ? m : kMaskedLogit;
  if (!(m > kMaskedLogit)) return z;

  // The terms of a block first, then each lane's 16 in order, then the lanes
  // in order into the double sum: the same additions on every host.
  alignas(64) float e[kSumBlock];
  double sum = 0.0;
  for (i = 0; i + kSumBlock <= n; i += kSumBlock) {
    // Inside the call list most ids come back masked: a block of them adds 0.
    uint32_t open = 0;
    for (size_t j = 0; j < kSumBlock; ++j) open |= v[i + j] > kMaskedLogit ? 1u : 0u;
    if (open == 0) continue;
    for (size_t j = 0; j < kSumBlock; ++j) {
      const float x = v[i + j];
      e[j] = pick(x > kMaskedLogit, exp_nonpositive(x - m), 0.0f);
    }
    for (size_t j = kSumLanes; j < kSumBlock; j += kSumLanes)
      for (size_t k = 0; k < kSumLanes; ++k) e[k] += e[j + k];
    for (size_t k = 0; k < kSumLanes; ++k) sum += static_cast<double>(e[k]);
  }
  for (; i < n; ++i)
    if (v[i] > kMaskedLogit) sum += static_cast<double>(exp_nonpositive(v[i] - m));
  z.sum = sum;
  return z;
}

void record_call_token(DecodeState& s, int32_t token, double probability) {
  s.call_ids.push_back(token);
  s.call_token_probs.push_back(probability);
  s.log_prob_sum += std::log(probability);
  s.counted_tokens += 1;
}

double chosen_probability(const std::vector<float>& logits, const SoftmaxNormaliser& z, int32_t token) {
  if (logits.empty() || token < 0 || static_cast<size_t>(token) >= logits.size()) return 1.0;
  // sum exp(L[i] - L[t]) = Z / exp(L[t] - largest); a masked t gives an
  // infinite sum and so 0, nothing unmasked gives no sum and so 1.
  const double sum =
      z.sum / std::exp(static_cast<double>(logits[static_cast<size_t>(token)]) - static_cast<double>(z.largest));
  return sum > 0.0 ? 1.0 / sum : 1.0;
}

double chosen_probability(const std::vector<float>& logits, int32_t token) {
  if (logits.empty() || token < 0 || static_cast<size_t>(token) >= logits.size()) return 1.0;
  return chosen_probability(logits, softmax_normaliser(logits), token);
}

int32_t argmax_index(const std::vector<float>& values) {
  if (values.empty()) return -1;
  size_t best = 0;
  for (size_t i = 1; i < values.size(); ++i)
    if (values[i] > values[best]) best = i;
  return static_cast<int32_t>(best);
}

std::vector<std::string> trigger_subset_for(const Model& m, bool tool_result) {
  const SessionState& ss = m.session;
  std::vector<std::string> subset;
  if (tool_result || ss.triggers.empty() || ss.last_user_text.empty() || detect_negation(ss.last_user_text))
    return subset;
  const std::string_view text = trigger_text(ss.last_user_text);
  for (const TriggerEntry& e : ss.triggers) {
    const bool declared = std::any_of(ss.tool_schemas.begin(), ss.tool_schemas.end(),
                                      [&](const ToolSchema& s) { return s.name == e.tool_name; });
    if (!declared) continue;
    for (const std::regex& r : e.patterns) {
      bool hit = false;
      try {
        hit = std::regex_search(text.begin(), text.end(), r);
      } catch (const std::regex_error&) {
        hit = false;
      }
      if (hit) {
        subset.push_back(e.tool_name);
        break;
      }
    }
  }
  return subset;
}

void setup_call_grammar(const Model& m, DecodeState& s) {
  const SessionState& ss = m.session;
  const bool subset = !s.trigger_subset.empty();
  reset_call_grammar(s.grammar, &ss.tool_schemas, s.tool_result != 0 || subset, s.trigger_subset,
                     ss.grounding_enabled == 1 ? &ss.history_text : nullptr);
  s.grammar.char_produced = 1;
}

bool next_byte_set(const CallGrammar& g, std::vector<unsigned char>& b) {
  b.clear();
  auto add = [&](std::string_view s) { b.insert(b.end(), s.begin(), s.end()); };
  auto next_literal = [&](const char* lit, int32_t index) {
    if (lit != nullptr && index >= 0 && static_cast<size_t>(index) < std::strlen(lit))
      b.push_back(static_cast<unsigned char>(lit[index]));
  };
  switch (g.state) {
    case 0: add("["); return true;
    case 1: add("{]"); return true;
    case 2:
    case 4: next_literal(g.literal, g.literal_index); return true;
    case 3: {
      if (g.tools == nullptr) return true;
      for (const ToolSchema& t : *g.tools) {
        if (g.allowed_names && !g.allowed_names->empty() &&
            std::find(g.allowed_names->begin(), g.allowed_names->end(), t.name) == g.allowed_names->end())
          continue;
        if (t.name.size() < g.name.size() || t.name.compare(0, g.name.size(), g.name) != 0) continue;
        const unsigned char c =
            t.name.size() == g.name.size() ? '"' : static_cast<unsigned char>(t.name[g.name.size()]);
        if (std::find(b.begin(), b.end(), c) == b.end()) b.push_back(c);
      }
      return true;
    }
    case 5: {
      if (g.arguments_started == 0) { add("{"); return true; }
      const JsonAcceptor& a = g.json;
      switch (a.lexer) {
        case kLexString: return false;
        case kLexEscape: add("\"\\/bfnrtu"); return true;
        case kLexUnicode: add("0123456789abcdefABCDEF"); return true;
        case kLexNumber: add("0123456789eE+-.,}]"); return true;
        case kLexLiteral: next_literal(a.literal, a.literal_index); return true;
        default: break;
      }
      switch (a.structure) {
        case kExpectValue: add("0123456789\"-tfn{[]"); return true;
        case kExpectKeyOrClose: add("\"}"); return true;
        case kExpectColon: add(":"); return true;
        case kExpectMemberEnd: add(",}"); return true;
        case kExpectElementEnd: add(",]"); return true;
        default: return false;
      }
    }
    case 6: add("}"); return true;
    case 7: add(",]"); return true;
    case 8: add("{"); return true;
    default: return true;  // 9: nothing may follow
  }
}

std::vector<int32_t> filtered_logit_ids(const Model& m, const CallGrammar& g) {
  const auto& buckets = m.session.first_byte_buckets;
  std::vector<unsigned char> bytes;
  if (!next_byte_set(g, bytes) || buckets.size() != 256) return {};
  std::sort(bytes.begin(), bytes.end());
  bytes.erase(std::unique(bytes.begin(), bytes.end()), bytes.end());
  uint64_t total = 0;
  for (unsigned char c : bytes) total += buckets[c].size();
  if (2 * total >= m.config.vocab_rows) return {};
  std::vector<int32_t> ids;
  ids.reserve(total + 2);
  for (unsigned char c : bytes) ids.insert(ids.end(), buckets[c].begin(), buckets[c].end());
  ids.push_back(kCallEnd);
  ids.push_back(kTurnEnd);
  return ids;
}

std::string detokenize(const Tokenizer& t, const std::vector<int32_t>& ids) {
  std::string joined;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= t.pieces.size()) continue;
    const size_t i = static_cast<size_t>(id);
    const uint8_t type = i < t.types.size() ? t.types[i] : 0;
    if (type == kTokenTypeHidden1 || type == kTokenTypeHidden2) continue;
    if (type == kTokenTypeByte && i < t.token_byte.size() && t.token_byte[i] >= 0) {
      joined.push_back(static_cast<char>(t.token_byte[i]));
      continue;
    }
    joined += t.pieces[i];
  }
  std::string out;
  out.reserve(joined.size());
  for (size_t i = 0; i < joined.size();) {
    if (joined.compare(i, kSpaceMark.size(), kSpaceMark) == 0) {
      out.push_back(' ');
      i += kSpaceMark.size();
    } else {
      out.push_back(joined[i++]);
    }
  }
  if (t.add_prefix != 0 && !out.empty() && out[0] == ' ') out.erase(0, 1);
  return out;
}

std::string trim_whitespace(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  size_t a = 0, b = text.size();
  while (a < b && blank(text[a])) ++a;
  while (b > a && blank(text[b - 1])) --b;
  return std::string(text.substr(a, b - a));
}

std::string salvage_finished_calls(const CallGrammar& g) {
  const std::vector<std::string>& keys = finished_call_keys(g);
  if (keys.empty()) return {};
  std::string text = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    const size_t bar = keys[i].find('|');
    if (bar == std::string::npos) return {};
    if (i > 0) text += ",";
    text += "{\"name\":\"" + keys[i].substr(0, bar) + "\",\"arguments\":" + keys[i].substr(bar + 1) + "}";
  }
  text += "]";
  return one_json_value(text) ? text : std::string();
}

CandidateChoice visit_candidates(const std::vector<float>& L, const SoftmaxNormaliser& z,
                                 const std::vector<int32_t>& excluded, bool (*valid)(void*, int32_t),
                                 void* context) {
  // The window of ids within 24 of the best, visited first in value order,
  // and the visits by value after it are one walk down the same order: every
  // id outside the window lies below every id inside it.
  thread_local ValueOrder order;
  CandidateChoice c;
  const double m = static_cast<double>(z.largest);
  const double Z = z.sum;
  auto mass = [&](int32_t i) {
    return Z > 0.0 ? std::exp(static_cast<double>(L[static_cast<size_t>(i)]) - m) / Z : 0.0;
  };
  int32_t extra = 0;
  value_order_start(order, L);
  for (int32_t i = value_order_next(order); i >= 0; i = value_order_next(order)) {
    if (std::find(excluded.begin(), excluded.end(), i) != excluded.end()) continue;
    if (c.token >= 0) {
      if (c.visited_mass >= kVisitedMass) break;
      const bool over = extra > kExtraCandidates - 1;
      extra += 1;
      if (over) break;
    }
    const double p = mass(i);
    c.visited_mass += p;
    c.visits += 1;
    if (valid(context, i)) {
      c.valid_mass += p;
      if (c.token < 0) c.token = i;
    }
  }
  if (c.token >= 0) {
    const double p = mass(c.token);
    c.probability = c.valid_mass > 0.0 ? p / c.valid_mass : p;
  }
  return c;
}

namespace {

// The grammar test of one candidate; the copy that took the first valid id
// is kept.
struct GrammarTrial {
  const CallGrammar* grammar = nullptr;
  const Tokenizer* tokenizer = nullptr;
  CallGrammar trial;
  CallGrammar accepted;
  bool has_accepted = false;
};

bool grammar_admits(void* context, int32_t i) {
  GrammarTrial& g = *static_cast<GrammarTrial*>(context);
  if (i == kCallEnd) return g.grammar->state == 9;
  const std::string piece = token_piece_text(*g.tokenizer, i);
  if (piece.empty()) return false;
  g.trial = *g.grammar;
  if (!accept_call_text(g.trial, piece)) return false;
  if (!g.has_accepted) {
    g.accepted = g.trial;
    g.has_accepted = true;
  }
  return true;
}

}  // namespace

void choose_call_token(DecodeState& s, int32_t& t, double& probability) {
  const std::vector<float>& L = s.logits;
  t = -1;
  probability = 1.0;
  if (L.empty()) return;
  thread_local std::vector<int32_t> excluded;
  excluded.assign({kTurnEnd, kReasoningStart, kReasoningEnd, kCallStart});

  // Six repetitions of a pattern of one to four tokens: the next one is refused.
  const std::vector<int32_t>& c = s.call_ids;
  const size_t n = c.size();
  for (size_t P = 1; P <= 4; ++P) {
    if (n < 6 * P) continue;
    bool repeated = true;
    for (size_t i = n - 5 * P; i < n && repeated; ++i) repeated = c[i] == c[i - P];
    if (repeated) excluded.push_back(c[n - P]);
  }

  GrammarTrial g;
  g.grammar = &s.grammar;
  g.tokenizer = &s.model->tokenizer;
  const CandidateChoice choice = visit_candidates(L, softmax_normaliser(L), excluded, grammar_admits, &g);
  if (choice.token < 0) return;
  t = choice.token;
  if (t != kCallEnd) s.grammar = std::move(g.accepted);
  probability = choice.probability;
}

void join_history_text(SessionState& s, std::string_view input) {
  s.history_text.push_back('\n');
  s.history_text.append(input);
  if (s.history_text.size() > kHistoryLimit) s.history_text.erase(0, s.history_text.size() - kHistoryKept);
  s.last_user_text.assign(input);
}

namespace {

int32_t run_generate_turn(Model& m, std::vector<int32_t>& prompt_ids, int32_t max_tokens, uint8_t tool_result,
                          char* out, int32_t out_size, const TurnEngine& engine, const std::string_view* input) {
  SessionState& ss = m.session;
  const Tokenizer& tok = m.tokenizer;
  const int32_t context_length = static_cast<int32_t>(m.config.context_length);
  DecodeState s;
  s.model = &m;
  s.engine = &engine;
  s.max_tokens = max_tokens;
  s.tool_result = tool_result;

  // 1. Fit the prompt. Ids of the tools block that the history does not
  // hold yet open the prompt (a re-prefill): the cut never reaches them.
  const int64_t block_front = std::clamp<int64_t>(
      int64_t{ss.tools_block_tokens} - static_cast<int64_t>(ss.history_ids.size()), 0,
      static_cast<int64_t>(prompt_ids.size()));
  const int64_t room64 = static_cast<int64_t>(context_length) -
                         (static_cast<int64_t>(std::max(max_tokens, 0)) + ss.prefix_token_count);
  const int64_t room = std::max<int64_t>(room64, block_front + 1);
  if (static_cast<int64_t>(prompt_ids.size()) > room)
    prompt_ids.erase(prompt_ids.begin() + block_front,
                     prompt_ids.begin() + block_front + (static_cast<int64_t>(prompt_ids.size()) - room));
  const int32_t prompt_len = static_cast<int32_t>(prompt_ids.size());
  const int64_t t_start = now_ns();
  auto fail = [&](const char* message) {
    last_error_text = message;
    return -1;
  };
  if (prompt_ids.empty()) return fail("the turn's text does not fit the context");
  // Room for the prompt only, so a short answer keeps all the history; a
  // decode step that finds the context full makes room for the rest of the
  // budget. A prompt that overflows re-feeds the history anyway, and then
  // takes the budget's room with it: a turn re-feeds its history once at most.
  const int64_t kept = std::clamp<int64_t>(ss.tools_block_tokens, 0, static_cast<int64_t>(ss.history_ids.size()));
  const int64_t beside = context_length - ss.prefix_token_count - kept - prompt_len;
  int64_t need = prompt_len;
  if (static_cast<int64_t>(ss.n_past) + prompt_len > context_length) {
    if (beside < 0) return fail("no room in the context for the turn");
    need += std::min<int64_t>(beside, std::max(max_tokens, 0));
  }
  if (!engine.make_context_room(engine.context, m, static_cast<int32_t>(need)))
    return fail("the earlier turns could not be fed again to make room for the turn");
  if (static_cast<int64_t>(ss.n_past) + prompt_len > context_length) return fail("no room in the context for the turn");

  // 2. Prefill.
  const bool tools = !ss.tool_schemas.empty();
  static constexpr int32_t kOpeners[2] = {kReasoningStart, kCallStart};
  LogitRequest request = kNoLogits;
  if (tools) request = tool_result ? kAllLogits : LogitRequest{kOpeners, 2};
  if (!engine.prefill(engine.context, m, prompt_ids, ss.n_past, request, s.logits))
    return fail("the turn's prompt could not be fed");

  // 3. Gate.
  if (tools && !tool_result) {
    const bool has_gate = head_present(m.gate_head);
    std::vector<float> p;
    if (has_gate) {
      p = engine.gate_probabilities_cached(engine.context, m);
      if (p.empty()) {
        std::vector<int32_t> ids = conversation_ids(m);
        ids.insert(ids.end(), prompt_ids.begin(), prompt_ids.end());
        p = engine.gate_probabilities(engine.context, m, ids, ss.tools_block_tokens + ss.prefix_token_count);
      }
    }
    s.gate = gate_decision(has_gate, p, gate_thresholds(m));
    if (s.gate.decision == GateDecision::respond) s.logits = engine.logits_from_last_state(engine.context, m);
  }

  // 4. The prompt has joined the conversation, and the input the texts
  // that the triggers, the grammar and the grounding read.
  ss.n_past += prompt_len;
  ss.history_ids.insert(ss.history_ids.end(), prompt_ids.begin(), prompt_ids.end());
  ss.prompts_fed += 1;
  if (input != nullptr) join_history_text(ss, *input);
  const int64_t t_prefilled = now_ns();
  const double prefill_seconds = seconds_between(t_start, t_prefilled);
  const double prefill_tps = prefill_seconds > 0.0 ? prompt_len / prefill_seconds : 0.0;

  // 5. No tools: the empty list is written into the conversation.
  if (!tools) {
    std::vector<int32_t> ids{kCallStart};
    const std::vector<int32_t> brackets = tokenizer_encode(tok, "[]", false);
    ids.insert(ids.end(), brackets.begin(), brackets.end());
    ids.push_back(kCallEnd);
    ids.push_back(kTurnEnd);
    std::vector<float> none;
    if (!engine.make_context_room(engine.context, m, static_cast<int32_t>(ids.size())))
      return fail("the earlier turns could not be fed again to make room for the empty call list");
    if (static_cast<int64_t>(ss.n_past) + static_cast<int64_t>(ids.size()) > context_length)
      return fail("no room in the context for the empty call list");
    if (!engine.prefill(engine.context, m, ids, ss.n_past, kNoLogits, none))
      return fail("the empty call list could not be fed");
    ss.history_ids.insert(ss.history_ids.end(), ids.begin(), ids.end());
    ss.n_past += static_cast<int32_t>(ids.size());
    tool_result_pending = 0;
    write_no_tools_result(prefill_tps, out, out_size);
    return 0;
  }

  // 6. Preparation.
  s.newline_id = single_token(tok, "\n");
  s.trigger_subset = trigger_subset_for(m, tool_result != 0);
  // A trigger that chose the tools outranks the gate's empty list.
  if (!s.trigger_subset.empty() && s.gate.decision == GateDecision::empty_list)
    s.gate.decision = GateDecision::decode;
  setup_call_grammar(m, s);
  const int64_t t_decode_start = now_ns();
  s.empty_list_ids = tokenizer_encode(tok, "[]", false);
  s.close_id = single_token(tok, "]");
  const int32_t eos = tok.eos_id;

  // 7. The decode loop.
  while (s.max_tokens > 0 && s.loop_steps < s.max_tokens) {
    std::vector<float>& L = s.logits;
    for (int32_t id : {4, 8, 9, 12, 13}) mask_id(L, id);
    int32_t forced = -1;
    if (s.gate.decision == GateDecision::empty_list && s.in_call_list && s.forced_index < s.empty_list_ids.size()) {
      forced = s.empty_list_ids[s.forced_index];
      std::fill(L.begin(), L.end(), kMaskedLogit);
      if (forced >= 0 && static_cast<size_t>(forced) < L.size()) L[static_cast<size_t>(forced)] = 0.0f;
    }
    int32_t t = -1;
    double prob = 1.0;
    bool prob_set = false;
    if (s.list_closed) {
      t = kTurnEnd;
      prob_set = true;
    } else if (!s.in_call_list) {
      if (!s.tool_result && !s.in_reasoning && s.free_ids.empty() && s.gate.decision != GateDecision::respond) {
        if (s.gate.decision == GateDecision::empty_list) t = kCallStart;
        else if (s.tokens_generated == 0) t = kReasoningStart;
        else if (s.last_token == kReasoningEnd && s.newline_id != -1) t = s.newline_id;
        else t = kCallStart;
      } else if (s.in_reasoning) {
        if (s.max_tokens - s.loop_steps < kReasoningReserve) {
          t = kReasoningEnd;
        } else {
          std::vector<float> copy = L;
          for (int32_t id : {kReasoningStart, kCallStart, kCallEnd}) mask_id(copy, id);
          t = argmax_index(copy);
        }
      } else {
        std::vector<float> copy = L;
        mask_id(copy, kReasoningEnd);
        mask_id(copy, kCallEnd);
        if (s.tokens_generated > 0) mask_id(copy, kReasoningStart);
        if (s.gate.decision == GateDecision::respond || !s.free_ids.empty()) mask_id(copy, kCallStart);
        t = argmax_index(copy);
      }
      if (t < 0) t = kTurnEnd;
    } else {
      if (s.grammar.state == 5 && forced < 0 && lookahead_step(s)) continue;
      if (s.engine_failed) break;
      bool closing = false;
      if (s.max_tokens - s.loop_steps < kListReserve) {
        if (s.grammar.state == 9) {
          t = kCallEnd;
          closing = true;
        } else if (s.close_id != -1) {
          CallGrammar copy = s.grammar;
          if (accept_call_char(copy, ']') && copy.state == 9) {
            s.grammar = copy;
            t = s.close_id;
            closing = true;
          }
        }
      }
      if (closing) {
        prob = 1.0;
        prob_set = true;
      } else {
        choose_call_token(s, t, prob);
        prob_set = t >= 0;
        if (t < 0) {
          t = kTurnEnd;
          prob_set = false;
        }
      }
    }

    // 8. Probability.
    if (forced >= 0) {
      prob = s.gate.confidence;
      if (t == forced) s.forced_index += 1;
    } else if (!prob_set) {
      prob = chosen_probability(L, t);
    }

    // 9. Recording.
    const Recording recorded = recording_of(s);
    const bool end = t == eos || t == kTurnEnd;
    if (!end) {
      if (t == kReasoningStart) {
        s.in_reasoning = true;
      } else if (t == kReasoningEnd) {
        s.in_reasoning = false;
      } else if (t == kCallStart) {
        s.in_call_list = true;
        s.list_opened = true;
        setup_call_grammar(m, s);
      } else if (t == kCallEnd) {
        s.in_call_list = false;
        s.list_closed = true;
      } else if (!(s.last_token == kReasoningEnd && t == s.newline_id)) {
        if (s.in_reasoning) s.reasoning_ids.push_back(t);
        else if (s.in_call_list) s.call_ids.push_back(t);
        else s.free_ids.push_back(t);
        if (s.in_call_list) s.call_token_probs.push_back(prob);
        s.log_prob_sum += std::log(prob);
        s.counted_tokens += 1;
      }
      s.tokens_generated += 1;
    }

    // 10. Feeding.
    std::vector<int32_t> allowed;
    LogitRequest req = kAllLogits;
    if (end || t == kCallEnd) {
      req = kNoLogits;
    } else if (s.in_call_list) {
      allowed = filtered_logit_ids(m, s.grammar);
      if (!allowed.empty()) req = LogitRequest{allowed.data(), static_cast<int32_t>(allowed.size())};
    }
    if (!make_step_room(s, t)) {
      s.engine_failed = true;
      s.failure = "the earlier turns could not be fed again to make room";
    }
    if (!feed_token(s, t, ss.n_past, req, s.logits)) {
      undo_recording(s, recorded);
      break;
    }
    ss.history_ids.push_back(t);
    ss.n_past += 1;
    if (end) break;

    // 11.
    s.last_token = t;
    s.loop_steps += 1;
  }

  // 9 (after the loop). The result.
  const int64_t t_end = now_ns();
  TurnResult r;
  std::string calls = trim_whitespace(detokenize(tok, s.call_ids));
  bool truncated = s.in_call_list || s.engine_failed;
  if (truncated && !s.engine_failed) {
    std::string salvaged = salvage_finished_calls(s.grammar);
    if (!salvaged.empty()) {
      calls = std::move(salvaged);
      truncated = false;
    }
  }
  bool success = !truncated && (s.call_ids.empty() || one_json_value(calls));
  bool present = success && !s.call_ids.empty();
  uint8_t weak = 0, strong = 0;
  if (!tool_result && present && calls != "[]") {
    GroundingContext g;
    g.user_text = ss.last_user_text;
    g.context_line = ss.context_line;
    g.history = ss.history_text;
    g.tools_json = ss.tools_json;
    g.tool_schemas = &ss.tool_schemas;
    g.grounding_enabled = ss.grounding_enabled;
    calls = ground_arguments(calls, g, &weak, &strong);
  }
  std::string reasoning = trim_whitespace(detokenize(tok, s.reasoning_ids));
  if (s.call_ids.empty() && reasoning.empty()) reasoning = trim_whitespace(detokenize(tok, s.free_ids));
  double verifier = -1.0;
  if (head_present(m.verifier_head))
    verifier = engine.verifier_probability(engine.context, m, conversation_ids(m),
                                           ss.tools_block_tokens + ss.prefix_token_count);
  const double confidence = compute_confidence(s.call_token_probs, s.log_prob_sum, s.counted_tokens, verifier);
  const double decode_seconds = seconds_between(t_decode_start, t_end);

  // A list the budget cut before its first byte is still a call.
  r.has_calls = s.list_opened;
  r.success = success;
  r.truncated = truncated;
  if (s.engine_failed) r.failure = s.failure;
  r.present = present && calls != "[]";
  if (r.present) {
    ValidationChecks checks;
    checks.number_grounded_in_text = number_grounded_in_text;
    checks.mentions_date_or_time = mentions_date_or_time;
    r.validation_text = build_validation_notes(calls, ss, checks);
  }
  r.suppressed = decide_suppression(r.present, confidence, s.trigger_subset.empty(), weak != 0, strong != 0);
  r.calls_text = std::move(calls);
  r.reasoning_text = std::move(reasoning);
  r.confidence = confidence;
  r.prefill_tps = prefill_tps;
  r.decode_tps = decode_seconds > 0.0 ? s.tokens_generated / decode_seconds : 0.0;
  write_turn_result(r, ss.tool_name_maps, out, out_size);
  tool_result_pending = r.present && !r.suppressed ? 1 : 0;
  return s.tokens_generated;
}

}  // namespace

int32_t generate_turn(Model& model, std::vector<int32_t>& prompt_ids, int32_t max_tokens, uint8_t tool_result,
                      char* out, int32_t out_size) {
  return generate_turn(model, prompt_ids, max_tokens, tool_result, out, out_size, default_turn_engine());
}

int32_t generate_turn(Model& model, std::vector<int32_t>& prompt_ids, int32_t max_tokens, uint8_t tool_result,
                      char* out, int32_t out_size, const TurnEngine& engine) {
  return run_generate_turn(model, prompt_ids, max_tokens, tool_result, out, out_size, engine, nullptr);
}

int32_t generate_turn(Model& model, std::vector<int32_t>& prompt_ids, int32_t max_tokens, uint8_t tool_result,
                      char* out, int32_t out_size, const TurnEngine& engine, std::string_view input) {
  return run_generate_turn(model, prompt_ids, max_tokens, tool_result, out, out_size, engine, &input);
}

}  // namespace tarvex
