#include "schema/call_grammar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "schema/json.h"
#include "schema/json_text.h"

namespace tarvex {

namespace {

constexpr const char* kNameLiteral = "\"name\":\"";
constexpr const char* kArgumentsLiteral = ",\"arguments\":";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A value has just been completed: what may follow depends on the container.
void complete_value(JsonAcceptor& a) {
  if (a.stack.empty()) {
    a.done = 1;
    return;
  }
  a.structure = a.stack.back() == 'o' ? kExpectMemberEnd : kExpectElementEnd;
}

void close_container(JsonAcceptor& a) {
  a.stack.pop_back();
  complete_value(a);
}

enum class NumberStep { refused, stays, ends };

NumberStep step_number(JsonAcceptor& a, unsigned char c) {
  const bool digit = is_digit(c);
  const bool point = c == '.';
  const bool exponent = c == 'e' || c == 'E';
  const bool sign = c == '+' || c == '-';
  switch (a.number_state) {
    case 0:  // after '-'
      if (!digit) return NumberStep::refused;
      a.number_state = c == '0' ? 2 : 1;
      return NumberStep::stays;
    case 1:  // integer digits
      if (digit) return NumberStep::stays;
      if (point) { a.number_state = 3; return NumberStep::stays; }
      if (exponent) { a.number_state = 5; return NumberStep::stays; }
      return NumberStep::ends;
    case 2:  // after a leading '0'
      if (digit) return NumberStep::refused;
      if (point) { a.number_state = 3; return NumberStep::stays; }
      if (exponent) { a.number_state = 5; return NumberStep::stays; }
      return NumberStep::ends;
    case 3:  // after '.'
      if (!digit) return NumberStep::refused;
      a.number_state = 4;
      return NumberStep::stays;
    case 4:  // fraction digits
      if (digit) return NumberStep::stays;
      if (exponent) { a.number_state = 5; return NumberStep::stays; }
      return NumberStep::ends;
    case 5:  // after the exponent letter
      if (digit) { a.number_state = 7; return NumberStep::stays; }
      if (sign) { a.number_state = 6; return NumberStep::stays; }
      return NumberStep::refused;
    case 6:  // after the exponent sign
      if (!digit) return NumberStep::refused;
      a.number_state = 7;
      return NumberStep::stays;
    default:  // exponent digits
      if (digit) return NumberStep::stays;
      return NumberStep::ends;
  }
}

// The first byte of a character in a string, below 0x80 or the lead byte
// of a well-formed sequence (RFC 3629): no overlong form, no surrogate,
// nothing above U+10FFFF.
bool begin_utf8_sequence(JsonAcceptor& a, unsigned char c) {
  if (c < 0x80) return true;
  if (c < 0xC2 || c > 0xF4) return false;
  a.utf8_left = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  a.utf8_low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  a.utf8_high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  return true;
}

bool accept_between_tokens(JsonAcceptor& a, unsigned char c) {
  const bool just_opened = a.just_opened != 0;
  a.just_opened = 0;
  switch (a.structure) {
    case kExpectValue:
      if (c == '"') {
        a.lexer = kLexString;
        a.string_is_key = 0;
        return true;
      }
      if (c == '-' || is_digit(c)) {
        a.lexer = kLexNumber;
        a.number_state = c == '-' ? 0 : (c == '0' ? 2 : 1);
        return true;
      }
      if (c == '[' || c == '{') {
        a.stack.push_back(c == '[' ? 'a' : 'o');
        a.structure = c == '[' ? kExpectValue : kExpectKeyOrClose;
        a.just_opened = 1;
        return true;
      }
      if (c == 't' || c == 'f' || c == 'n') {
        a.lexer = kLexLiteral;
        a.literal = c == 't' ? "true" : (c == 'f' ? "false" : "null");
        a.literal_index = 1;
        return true;
      }
      if (c == ']' && just_opened && !a.stack.empty() && a.stack.back() == 'a') {
        close_container(a);
        return true;
      }
      return false;
    case kExpectKeyOrClose:
      if (c == '"') {
        a.lexer = kLexString;
        a.string_is_key = 1;
        return true;
      }
      if (c == '}' && just_opened) {
        close_container(a);
        return true;
      }
      return false;
    case kExpectColon:
      if (c != ':') return false;
      a.structure = kExpectValue;
      return true;
    case kExpectMemberEnd:
      if (c == ',') {
        a.structure = kExpectKeyOrClose;
        return true;
      }
      if (c == '}') {
        close_container(a);
        return true;
      }
      return false;
    case kExpectElementEnd:
      if (c == ',') {
        a.structure = kExpectValue;
        return true;
      }
      if (c == ']') {
        close_container(a);
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Ends the element being written in `f`; its text is arguments[current_start, end).
void end_array_element(const std::string& arguments, ArrayFrame& f, std::uint64_t end) {
  const std::uint64_t size = end - f.current_start;
  const bool equal = f.count > 0 && size == f.previous_size &&
                     arguments.compare(f.current_start, size, arguments, f.previous_start, size) == 0;
  f.run = equal ? f.run + 1 : 0;
  f.count += 1;
  f.previous_start = f.current_start;
  f.previous_size = size;
  f.current_start = end;
}

bool name_allowed(const CallGrammar& g, const std::string& tool_name) {
  if (!g.allowed_names || g.allowed_names->empty()) return true;
  for (const std::string& n : *g.allowed_names) {
    if (n == tool_name) return true;
  }
  return false;
}

// Whether `key` is that of a call of the tool `name`.
bool is_call_of(const std::string& key, const std::string& name) {
  return key.size() > name.size() && key.compare(0, name.size(), name) == 0 && key[name.size()] == '|';
}

bool is_finished_call(const CallGrammar& g) {
  if (!g.finished_calls) return false;
  const std::size_t size = g.name.size() + 1 + g.arguments.size();
  for (const std::string& key : g.finished_calls->keys) {
    if (key.size() == size && key.compare(0, g.name.size(), g.name) == 0 &&
        key[g.name.size()] == '|' && key.compare(g.name.size() + 1, std::string::npos, g.arguments) == 0) {
      return true;
    }
  }
  return false;
}

// The name is written raw inside a JSON string, so it must stay one.
bool name_byte_writable(unsigned char c) { return c >= 0x20 && c != '\\' && c != '"'; }

bool used_up(const CallGrammar& g, const ToolSchema& t);

// Whether a call of `t` can still be written and completed: its name is
// allowed and writable, and some arguments text of it is left that no
// earlier call of the list has written.
bool tool_callable(const CallGrammar& g, const ToolSchema& t) {
  if (!name_allowed(g, t.name) || (t.has_parameters && admits_nothing(g, t.parameters))) return false;
  for (unsigned char c : t.name) {
    if (!name_byte_writable(c)) return false;
  }
  return !g.finished_calls || !used_up(g, t);
}

bool some_tool_callable(const CallGrammar& g) {
  if (g.tools == nullptr) return false;
  for (const ToolSchema& t : *g.tools) {
    if (tool_callable(g, t)) return true;
  }
  return false;
}

// The child of `node` reached by byte `b`, or -1.
std::int32_t trie_child(const RepeatTrie& trie, std::int32_t node, char b) {
  for (std::int32_t k = trie.nodes[static_cast<std::size_t>(node)].first_child; k >= 0;
       k = trie.nodes[static_cast<std::size_t>(k)].next_sibling) {
    if (trie.nodes[static_cast<std::size_t>(k)].byte == b) return k;
  }
  return -1;
}

// The tree of the earlier arguments texts of the tool `name` in this list,
// built the first time it is asked for; null when the tool has no call yet.
RepeatTrie* repeat_trie_for(const CallGrammar& g, const std::string& name) {
  if (!g.finished_calls) return nullptr;
  const FinishedCalls& calls = *g.finished_calls;
  for (const auto& trie : calls.tries) {
    if (trie->name == name) return trie.get();
  }
  auto trie = std::make_unique<RepeatTrie>();
  trie->name = name;
  trie->nodes.emplace_back();
  bool any = false;
  for (const std::string& key : calls.keys) {
    if (!is_call_of(key, name)) continue;
    any = true;
    std::int32_t v = 0;
    for (std::size_t i = name.size() + 1; i < key.size(); ++i) {
      std::int32_t next = trie_child(*trie, v, key[i]);
      if (next < 0) {
        next = static_cast<std::int32_t>(trie->nodes.size());
        RepeatTrie::Node n;
        n.byte = key[i];
        n.next_sibling = trie->nodes[static_cast<std::size_t>(v)].first_child;
        trie->nodes.push_back(n);
        trie->nodes[static_cast<std::size_t>(v)].first_child = next;
      }
      v = next;
    }
    trie->nodes[static_cast<std::size_t>(v)].ends = 1;
  }
  if (!any) return nullptr;
  calls.tries.push_back(std::move(trie));
  return calls.tries.back().get();
}

void begin_arguments(CallGrammar& g) {
  std::string stack = std::move(g.json.stack);  // keep its buffer
  stack.clear();
  g.json = JsonAcceptor{};
  g.json.stack = std::move(stack);
  g.arguments_started = 0;
  g.arguments.clear();
  g.value_text.clear();
  g.hex_digits.clear();
  g.value_code_points = 0;
  g.escape_state = 0;
  g.pending_high_surrogate = 0;
  g.array_frames.clear();
  g.cursors.resize(1);
  g.cursors[0].frames.clear();
  push_schema_frame(g.cursors[0], 1, g.chosen->parameters, '{');
  g.repeat_node = repeat_trie_for(g, g.name) != nullptr ? 0 : -1;
}

bool leaves_fresh_completion(CallGrammar& g, unsigned char c);
void search_ahead_of(const CallGrammar& g);
void finish_call(CallGrammar& g);

// `trial`: a step of the search below, which neither searches again nor
// records a completed call. Inlined: it is the step of every byte.
[[gnu::always_inline]] inline bool accept_arguments_char(CallGrammar& g, unsigned char c, bool trial) {
  if (!g.arguments_started) {
    if (c != '{') return false;
    g.arguments_started = 1;
  }
  const std::int32_t lexer = g.json.lexer;
  const std::int32_t structure = g.json.structure;
  const std::uint64_t depth = g.json.stack.size();

  // Array guard, before the acceptor.
  ArrayFrame* top = g.array_frames.empty() ? nullptr : &g.array_frames.back();
  const bool directly_inside = top != nullptr && top->depth == depth;
  bool number_ended = false;
  if (directly_inside && lexer == kLexNumber && (c == ',' || c == ']')) {
    end_array_element(g.arguments, *top, g.arguments.size());
    number_ended = true;
  }
  const bool separator =
      directly_inside && c == ',' &&
      ((lexer == kLexBetween && structure == kExpectElementEnd) || number_ended);
  const bool closing = directly_inside && c == ']' && (lexer == kLexBetween || number_ended);
  if (separator && (top->run >= kMaxEqualRun || top->count >= kMaxArrayElements)) return false;
  if ((c == '[' || c == '{') && lexer == kLexBetween && structure == kExpectValue && depth >= kMaxArgumentsDepth) {
    return false;  // deeper than the reader reads
  }

  if (!accept_json_char(g.json, c)) return false;
  track_value_text(g, lexer, c);
  if (g.chosen->has_parameters && !advance_schema_cursors(g, lexer, structure, depth, c)) return false;
  g.arguments.push_back(static_cast<char>(c));

  // Array guard, after the byte is part of `arguments`.
  const std::uint64_t new_depth = g.json.stack.size();
  if (c == '[' && lexer == kLexBetween && new_depth == depth + 1) {
    ArrayFrame f;
    f.depth = new_depth;
    f.current_start = g.arguments.size();
    g.array_frames.push_back(f);
  } else if (top != nullptr) {
    if (separator) {
      top->current_start = g.arguments.size();
    } else if (closing) {
      g.array_frames.pop_back();
      // An array that is itself an element counts in the enclosing array, so
      // nested arrays cannot run away either.
      if (!g.array_frames.empty() && g.array_frames.back().depth == new_depth) {
        end_array_element(g.arguments, g.array_frames.back(), g.arguments.size());
      }
    } else if (new_depth == top->depth && g.json.structure == kExpectElementEnd &&
               structure != kExpectElementEnd && g.json.lexer == kLexBetween) {
      end_array_element(g.arguments, *top, g.arguments.size());  // a string, literal or object ended
    }
  }

  if (g.json.done) {
    // A call identical to an earlier one of the same list cannot be completed.
    if (is_finished_call(g)) return false;
    if (!trial) finish_call(g);
    g.state = 6;
    return true;
  }
  // Nor can one be begun that has no other way to end.
  return trial || g.repeat_node < 0 || leaves_fresh_completion(g, c);
}

// What a string can take where a character begins, the backslash and the
// quotation mark first: a byte of 0x20 to 0x7F, or the lead byte of a
// well-formed sequence, 0xC2 to 0xF4.
constexpr std::array<char, 96 + 51> kStringBytes = [] {
  std::array<char, 96 + 51> a{};
  std::size_t n = 0;
  a[n++] = '\\';
  a[n++] = '"';
  for (int c = 0x20; c <= 0xF4; ++c) {
    if (c != '\\' && c != '"' && (c < 0x80 || c >= 0xC2)) a[n++] = static_cast<char>(c);
  }
  return a;
}();

// The continuation bytes, 0x80 to 0xBF.
constexpr std::array<char, 64> kContinuationBytes = [] {
  std::array<char, 64> a{};
  for (int c = 0; c < 64; ++c) a[static_cast<std::size_t>(c)] = static_cast<char>(0x80 + c);
  return a;
}();

// The bytes the JSON acceptor can take next; it refuses every other one,
// whatever the schema says.
std::string_view acceptor_next_bytes(const CallGrammar& g) {
  const JsonAcceptor& a = g.json;
  if (!g.arguments_started) return "{";
  switch (a.lexer) {
    case kLexString:
      if (a.utf8_left > 0) {
        return std::string_view(kContinuationBytes.data() + (a.utf8_low - 0x80), a.utf8_high - a.utf8_low + 1u);
      }
      if (a.high_surrogate) return "\\";
      return std::string_view(kStringBytes.data(), kStringBytes.size());
    case kLexEscape:
      if (a.high_surrogate) return "u";
      return "u\"\\/bfnrt";
    case kLexUnicode:
      return "0123456789abcdefABCDEF";
    case kLexNumber:
      return ",}]0123456789.eE+-";
    case kLexLiteral:
      return a.literal != nullptr ? std::string_view(a.literal + a.literal_index, 1) : std::string_view();
    default:
      break;
  }
  switch (a.structure) {
    case kExpectValue:
      return "\"-0123456789tfn[{]";
    case kExpectKeyOrClose:
      return "\"}";
    case kExpectColon:
      return ":";
    case kExpectMemberEnd:
      return ",}";
    default:
      return ",]";
  }
}

bool has_fresh_completion(const CallGrammar& from, RepeatTrie& trie, std::int32_t node);

// What one prefix of a search along the earlier texts gives: a way away
// from all of them, none (nothing goes on), the one next byte they share
// (taken), or several, which the search ahead leaves alone.
enum class Along { fresh, none, on, branch };

// The earlier texts' next bytes past `v`, but those that close one of
// them: how many, and the last of them in `last` (-1 when none).
std::size_t going_on(const RepeatTrie& trie, std::int32_t v, std::int32_t& last) {
  std::size_t n = 0;
  last = -1;
  for (std::int32_t k = trie.nodes[static_cast<std::size_t>(v)].first_child; k >= 0;
       k = trie.nodes[static_cast<std::size_t>(k)].next_sibling) {
    if (!trie.nodes[static_cast<std::size_t>(k)].ends) ++n, last = k;
  }
  return n;
}

bool take_byte_of(const RepeatTrie& trie, CallGrammar& at, std::int32_t k) {
  return accept_arguments_char(at, static_cast<unsigned char>(trie.nodes[static_cast<std::size_t>(k)].byte), true);
}

// `at` takes the byte of `k`, the next prefix, and `v` moves there.
Along step_to(const RepeatTrie& trie, CallGrammar& at, std::int32_t& v, std::int32_t k) {
  if (k < 0 || !take_byte_of(trie, at, k)) return Along::none;
  v = k;
  return Along::on;
}

// Looks at the prefix `v`, whose grammar is `at` and whose answer is not
// known. A byte the grammar takes that is no earlier text's next one leads
// away from all of them for good. Otherwise their next bytes are followed,
// but those that close one of them: each branch but the last by recursion
// (so the depth stays below the number of texts), the last in place, where
// `at` takes its byte and `v` moves on.
Along search_along(RepeatTrie& trie, CallGrammar& at, std::int32_t& v, CallGrammar& trial, bool branches) {
  std::bitset<256> may_take;
  const bool told = cursors_may_take(at, may_take);
  for (char b : acceptor_next_bytes(at)) {
    if ((told && !may_take[static_cast<unsigned char>(b)]) || trie_child(trie, v, b) >= 0) continue;
    trial = at;
    if (accept_arguments_char(trial, static_cast<unsigned char>(b), true)) return Along::fresh;
  }
  std::int32_t last = -1;
  if (going_on(trie, v, last) > 1) {
    if (!branches) return Along::branch;
    for (std::int32_t k = trie.nodes[static_cast<std::size_t>(v)].first_child; k >= 0;
         k = trie.nodes[static_cast<std::size_t>(k)].next_sibling) {
      if (k == last || trie.nodes[static_cast<std::size_t>(k)].ends) continue;
      trial = at;
      if (take_byte_of(trie, trial, k) && has_fresh_completion(trial, trie, k)) return Along::fresh;
    }
  }
  return step_to(trie, at, v, last);
}

// Gives every prefix of `run` the answer found after them.
void settle(RepeatTrie& trie, std::vector<std::int32_t>& run, bool fresh) {
  for (std::int32_t v : run) trie.nodes[static_cast<std::size_t>(v)].answer = fresh ? 1 : -1;
  run.clear();
}

// Follows the prefixes from `v` (grammar `at`) until one leads away, none
// goes on, or one already has its answer; `run` collects those passed, and
// `steps` (when given) bounds them, leaving the search where it stands.
// Returns the search's last word: fresh or none once settled, on while
// unfinished, branch where the search ahead stops.
Along follow(RepeatTrie& trie, CallGrammar& at, CallGrammar& trial, std::int32_t& v, std::vector<std::int32_t>& run,
             bool branches, std::size_t* steps) {
  for (;;) {
    const std::int8_t known = trie.nodes[static_cast<std::size_t>(v)].answer;
    if (known != 0) {
      // The prefixes passed share the answer of the one they lead to.
      settle(trie, run, known > 0);
      return known > 0 ? Along::fresh : Along::none;
    }
    if (steps != nullptr) {
      if (*steps == 0) return Along::on;
      --*steps;
    }
    const std::int32_t at_node = v;
    const Along r = search_along(trie, at, v, trial, branches);
    if (r == Along::branch) return r;
    run.push_back(at_node);
    if (r != Along::on) {
      settle(trie, run, r == Along::fresh);
      return r;
    }
  }
}

}  // namespace

// The search ahead: its grammar at `node`, one for its trials, and the
// prefixes passed since the last answer, which share the one still to be
// found. It stalls where the texts branch, and goes on along the branch the
// call being written takes (or the search on demand takes it up).
struct AheadSearch {
  CallGrammar at;
  CallGrammar trial;
  std::int32_t node = 0;
  std::vector<std::int32_t> run;
  bool stalled = false;
};

namespace {

// Whether arguments at `node` of the tree, whose grammar is `from`, can be
// completed by a text no earlier call of the tool spells. Every prefix met
// gets its answer, so that each is searched once per tree: the cost stays
// linear in the earlier texts. A prefix the search ahead has passed is
// answered by finishing that search.
bool has_fresh_completion(const CallGrammar& from, RepeatTrie& trie, std::int32_t node) {
  const std::int8_t known = trie.nodes[static_cast<std::size_t>(node)].answer;
  if (known != 0) return known > 0;
  if (AheadSearch* a = trie.ahead.get();
      a != nullptr && (node == a->node || std::find(a->run.begin(), a->run.end(), node) != a->run.end())) {
    a->stalled = false;
    if (follow(trie, a->at, a->trial, a->node, a->run, true, nullptr) == Along::none) trie.ahead.reset();
    return trie.nodes[static_cast<std::size_t>(node)].answer > 0;
  }
  CallGrammar at = from;
  CallGrammar trial;
  std::vector<std::int32_t> run;
  std::int32_t v = node;
  return follow(trie, at, trial, v, run, true, nullptr) == Along::fresh;
}

// The grammar of a call of `t` whose arguments have just begun, with only
// what the arguments read.
CallGrammar arguments_start(const CallGrammar& g, const ToolSchema& t) {
  CallGrammar start;
  start.tools = g.tools;
  start.grounding_text = g.grounding_text;
  start.grounding = g.grounding;
  start.chosen = &t;
  start.name = t.name;
  start.finished_calls = g.finished_calls;
  start.state = 5;
  begin_arguments(start);
  return start;
}

// The calls of `g`, not owned: the search ahead that reads them lives in
// their tree.
std::shared_ptr<const FinishedCalls> borrowed_calls(const CallGrammar& g) {
  return std::shared_ptr<const FinishedCalls>(std::shared_ptr<const FinishedCalls>(), g.finished_calls.get());
}

// Prefixes the search ahead may look at per byte written: a byte then costs
// a few steps, and, twice as fast as the call is written and from the head
// start its name gives, the search reaches a stretch of texts without a way
// away before the call does.
constexpr std::size_t kAheadSteps = 2;

// Runs the search ahead along the earlier texts of `trie` by at most
// kAheadSteps prefixes.
void search_ahead(const CallGrammar& g, const ToolSchema& t, RepeatTrie& trie) {
  if (!trie.ahead_started) {
    // Set up now, searched from the next byte on: no byte pays for both.
    trie.ahead_started = 1;
    trie.ahead = std::make_shared<AheadSearch>();
    trie.ahead->at = arguments_start(g, t);
    trie.ahead->at.finished_calls = borrowed_calls(g);
    return;
  }
  AheadSearch* a = trie.ahead.get();
  if (a == nullptr || a->stalled) return;
  std::size_t steps = kAheadSteps;
  for (;;) {
    const Along r = follow(trie, a->at, a->trial, a->node, a->run, false, &steps);
    if (r == Along::on) return;  // out of steps
    std::int32_t last = -1;
    if (r == Along::branch || (r == Along::fresh && going_on(trie, a->node, last) > 1)) {
      a->stalled = true;
      return;
    }
    // Answered: the next stretch begins after the prefix's one next byte.
    if (r == Along::none || step_to(trie, a->at, a->node, last) != Along::on) {
      trie.ahead.reset();
      return;
    }
    if (steps == 0) return;
    --steps;
  }
}

// The search ahead for the tool being called, while its arguments are not
// begun yet.
void search_ahead_of(const CallGrammar& g) {
  if (RepeatTrie* trie = repeat_trie_for(g, g.name)) search_ahead(g, *g.chosen, *trie);
}

// Whether the arguments so far, now one byte `c` longer, can still be
// completed other than by repeating an earlier call of the tool; once none
// is repeated any more, nothing is asked for the rest of the call.
bool leaves_fresh_completion(CallGrammar& g, unsigned char c) {
  RepeatTrie& trie = *repeat_trie_for(g, g.name);
  const std::int32_t from = g.repeat_node;
  g.repeat_node = trie_child(trie, from, static_cast<char>(c));
  if (g.repeat_node < 0) return true;
  if (!has_fresh_completion(g, trie, g.repeat_node)) return false;
  if (AheadSearch* a = trie.ahead.get(); a != nullptr && a->stalled && a->node == from) {
    // The search ahead stopped where the texts branch: it goes on along the
    // branch this call took, from the call's own grammar.
    a->at = g;
    a->at.finished_calls = borrowed_calls(g);
    a->node = g.repeat_node;
    a->run.clear();
    a->stalled = false;
  }
  search_ahead(g, *g.chosen, trie);
  return true;
}

// Adds the call just completed to the list's keys.
void finish_call(CallGrammar& g) {
  auto calls = std::make_shared<FinishedCalls>();
  if (g.finished_calls) calls->keys = g.finished_calls->keys;
  std::string key;
  key.reserve(g.name.size() + 1 + g.arguments.size());
  key.append(g.name).push_back('|');
  key.append(g.arguments);
  calls->keys.push_back(std::move(key));
  g.finished_calls = std::move(calls);
}

// Whether every arguments text `t` admits has been written by a call of the
// list: a search from the start of its arguments finds no other.
bool used_up(const CallGrammar& g, const ToolSchema& t) {
  RepeatTrie* trie = repeat_trie_for(g, t.name);
  if (trie == nullptr) return false;
  const std::int8_t known = trie->nodes[0].answer;
  if (known < 0 || (known == 0 && !has_fresh_completion(arguments_start(g, t), *trie, 0))) return true;
  search_ahead(g, t, *trie);  // while the call's name is written
  return false;
}

}  // namespace

bool accept_json_char(JsonAcceptor& a, unsigned char c) {
  if (a.done) return false;
  switch (a.lexer) {
    case kLexString:
      if ((a.utf8_left | a.high_surrogate) != 0) {
        if (a.utf8_left == 0) {
          if (c != '\\') return false;  // only the escaped low surrogate may follow
          a.lexer = kLexEscape;
          return true;
        }
        if (c < a.utf8_low || c > a.utf8_high) return false;
        --a.utf8_left;
        a.utf8_low = 0x80;
        a.utf8_high = 0xBF;
        return true;
      }
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') return true;  // the common case
      if (c == '"') {
        a.lexer = kLexBetween;
        if (a.string_is_key) {
          a.string_is_key = 0;
          a.structure = kExpectColon;
        } else {
          complete_value(a);
        }
        return true;
      }
      if (c == '\\') {
        a.lexer = kLexEscape;
        return true;
      }
      return c >= 0x20 && begin_utf8_sequence(a, c);
    case kLexEscape:
      if (!a.high_surrogate &&
          (c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' || c == '"' || c == '/' || c == '\\')) {
        a.lexer = kLexString;
        return true;
      }
      if (c == 'u') {
        a.lexer = kLexUnicode;
        a.hex_left = 4;
        a.escape_value = 0;
        return true;
      }
      return false;
    case kLexUnicode: {
      const int digit = hex_digit_value(c);
      if (digit < 0) return false;
      a.escape_value = a.escape_value * 16 + static_cast<std::uint32_t>(digit);
      --a.hex_left;
      // A surrogate is known by its first two digits: after a high one only
      // a low one may stand, and a low one only after a high one.
      if (a.high_surrogate && a.hex_left == 3 && a.escape_value != 0xD) return false;
      if (a.hex_left == 2 && (a.escape_value >= 0xDC && a.escape_value <= 0xDF) != (a.high_surrogate != 0)) return false;
      if (a.hex_left == 0) {
        a.lexer = kLexString;
        a.high_surrogate = a.escape_value >= 0xD800 && a.escape_value <= 0xDBFF ? 1 : 0;
      }
      return true;
    }
    case kLexLiteral:
      if (a.literal == nullptr || c != static_cast<unsigned char>(a.literal[a.literal_index])) return false;
      ++a.literal_index;
      if (a.literal[a.literal_index] == '\0') {
        a.lexer = kLexBetween;
        complete_value(a);
      }
      return true;
    case kLexNumber: {
      const NumberStep step = step_number(a, c);
      if (step == NumberStep::refused) return false;
      if (step == NumberStep::stays) return true;
      a.lexer = kLexBetween;
      complete_value(a);
      if (a.done) return false;
      break;  // c itself is read between tokens
    }
    default:
      break;
  }
  return accept_between_tokens(a, c);
}

bool decode_value_char(CallGrammar& g, unsigned char c) {
  auto flush_pending = [&g] {
    if (g.pending_high_surrogate != 0) {
      append_utf8(g.value_text, g.pending_high_surrogate);
      g.pending_high_surrogate = 0;
    }
  };
  if (g.escape_state == 1) {
    if (c == 'u') {
      g.escape_state = 2;
      g.hex_digits.clear();
      return false;
    }
    flush_pending();
    unsigned char out = c;
    switch (c) {
      case 'b': out = 0x08; break;
      case 'f': out = 0x0C; break;
      case 'n': out = 0x0A; break;
      case 'r': out = 0x0D; break;
      case 't': out = 0x09; break;
      default: break;
    }
    g.value_text.push_back(static_cast<char>(out));
    g.escape_state = 0;
    return true;
  }
  if (g.escape_state >= 2) {
    g.hex_digits.push_back(static_cast<char>(c));
    if (g.hex_digits.size() < 4) {
      ++g.escape_state;
      return false;
    }
    g.escape_state = 0;
    std::uint32_t v = 0;
    for (unsigned char h : g.hex_digits) v = v * 16 + static_cast<std::uint32_t>(std::max(0, hex_digit_value(h)));
    g.hex_digits.clear();
    if (v >= 0xD800 && v <= 0xDBFF) {
      flush_pending();
      g.pending_high_surrogate = v;
      return false;
    }
    if (v >= 0xDC00 && v <= 0xDFFF && g.pending_high_surrogate != 0) {
      const std::uint32_t cp = surrogate_pair_code_point(g.pending_high_surrogate, v);
      g.pending_high_surrogate = 0;
      append_utf8(g.value_text, cp);
      return true;
    }
    flush_pending();
    append_utf8(g.value_text, v);
    return true;
  }
  if (c == '\\') {
    g.escape_state = 1;
    return false;
  }
  flush_pending();
  g.value_text.push_back(static_cast<char>(c));
  return true;
}

void track_value_text(CallGrammar& g, std::int32_t lexer_before, unsigned char c) {
  const std::int32_t lexer_after = g.json.lexer;
  const bool before_in_string = lexer_before >= kLexString && lexer_before <= kLexUnicode;
  const bool after_in_string = lexer_after >= kLexString && lexer_after <= kLexUnicode;
  g.char_produced = 1;
  std::size_t from = g.value_text.size();
  if (lexer_before == kLexBetween && lexer_after == kLexString) {
    g.value_text.clear();
    g.hex_digits.clear();
    g.escape_state = 0;
    g.pending_high_surrogate = 0;
    g.value_code_points = 0;
    from = 0;
  } else if (before_in_string && lexer_after == kLexBetween) {
    if (g.pending_high_surrogate != 0) {
      append_utf8(g.value_text, g.pending_high_surrogate);
      g.pending_high_surrogate = 0;
    }
  } else if (before_in_string && after_in_string) {
    g.char_produced = decode_value_char(g, c) ? 1 : 0;
  } else if (lexer_before == kLexBetween && lexer_after == kLexNumber) {
    g.value_text.assign(1, static_cast<char>(c));
    g.value_code_points = 0;
    from = 0;
  } else if (lexer_before == kLexNumber && lexer_after == kLexNumber) {
    g.value_text.push_back(static_cast<char>(c));
  }
  for (std::size_t i = from; i < g.value_text.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(g.value_text[i]);
    if (b < 0x80 || b > 0xBF) ++g.value_code_points;
  }
}

void reset_call_grammar(CallGrammar& g, const std::vector<ToolSchema>* tools, bool refuse_empty_list,
                        std::vector<std::string> allowed_names, const std::string* grounding_text) {
  g = CallGrammar{};
  g.tools = tools;
  g.refuse_empty_list = refuse_empty_list ? 1 : 0;
  if (!allowed_names.empty()) {
    g.allowed_names = std::make_shared<const std::vector<std::string>>(std::move(allowed_names));
  }
  g.grounding_text = grounding_text;
  g.grounding = std::make_shared<const GroundingFacts>();
}

const std::vector<std::string>& finished_call_keys(const CallGrammar& g) {
  static const std::vector<std::string> none;
  return g.finished_calls ? g.finished_calls->keys : none;
}

bool accept_call_char(CallGrammar& g, unsigned char c) {
  switch (g.state) {
    case 0:
      // Refused when the list could neither close nor hold a call.
      if (c != '[' || (g.refuse_empty_list && !some_tool_callable(g))) return false;
      g.state = 1;
      return true;
    case 1:
      if (c == '{' && some_tool_callable(g)) {
        g.literal = kNameLiteral;
        g.literal_index = 0;
        g.state = 2;
        return true;
      }
      if (c == ']' && !g.refuse_empty_list) {
        g.state = 9;
        return true;
      }
      return false;
    case 2:
    case 4:
      if (g.literal == nullptr || c != static_cast<unsigned char>(g.literal[g.literal_index])) return false;
      ++g.literal_index;
      if (g.state == 4) search_ahead_of(g);
      if (g.literal[g.literal_index] != '\0') return true;
      if (g.state == 2) {
        g.name.clear();
        g.state = 3;
      } else {
        begin_arguments(g);
        g.state = 5;
      }
      return true;
    case 3: {
      if (g.tools == nullptr) return false;
      if (c == '"') {
        for (const ToolSchema& t : *g.tools) {
          if (t.name == g.name && tool_callable(g, t)) {
            g.chosen = &t;
            g.literal = kArgumentsLiteral;
            g.literal_index = 0;
            g.state = 4;
            return true;
          }
        }
        return false;
      }
      if (!name_byte_writable(c)) return false;
      g.name.push_back(static_cast<char>(c));
      for (const ToolSchema& t : *g.tools) {
        if (t.name.size() >= g.name.size() && t.name.compare(0, g.name.size(), g.name) == 0 &&
            tool_callable(g, t)) {
          return true;
        }
      }
      return false;
    }
    case 5:
      return accept_arguments_char(g, c, false);
    case 6:
      if (c != '}') return false;
      g.state = 7;
      return true;
    case 7:
      if (c == ']') {
        g.state = 9;
        return true;
      }
      if (c == ',' && some_tool_callable(g)) {
        g.state = 8;
        return true;
      }
      return false;
    case 8:
      if (c != '{') return false;
      g.literal = kNameLiteral;
      g.literal_index = 0;
      g.state = 2;
      return true;
    default:
      return false;
  }
}

bool accept_call_text(CallGrammar& g, std::string_view text) {
  for (const char c : text) {
    if (!accept_call_char(g, static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace tarvex
