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

// `used_up`, asked once per tool and list of completed calls.
bool used_up_cached(const CallGrammar& g, const ToolSchema& t) {
  auto& known = g.finished_calls->used_up;
  for (const auto& [tool, answer] : known) {
    if (tool == &t) return answer;
  }
  const bool answer = used_up(g, t);
  known.emplace_back(&t, answer);
  return answer;
}

// Whether a call of `t` can still be written and completed: its name is
// allowed and writable, and some arguments text of it is left that no
// earlier call of the list has written.
bool tool_callable(const CallGrammar& g, const ToolSchema& t) {
  if (!name_allowed(g, t.name) || (t.has_parameters && admits_nothing(g, t.parameters))) return false;
  for (unsigned char c : t.name) {
    if (!name_byte_writable(c)) return false;
  }
  return !g.finished_calls || !used_up_cached(g, t);
}

bool some_tool_callable(const CallGrammar& g) {
  if (g.tools == nullptr) return false;
  for (const ToolSchema& t : *g.tools) {
    if (tool_callable(g, t)) return true;
  }
  return false;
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
  g.repeat_possible = 0;
  if (g.finished_calls) {
    const std::vector<std::string>& keys = g.finished_calls->keys;
    g.repeat_possible =
        std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return is_call_of(k, g.name); });
  }
}

bool leaves_fresh_completion(CallGrammar& g);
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
  return trial || !g.repeat_possible || leaves_fresh_completion(g);
}

// Bounds of one search for a completion that repeats no earlier call: past
// them one is taken to exist, so a search never refuses what could stand.
constexpr std::size_t kRepeatSearchSteps = 4096;
constexpr std::size_t kRepeatSearchDepth = 64;

// Every byte of 0x20 to 0xFF, the backslash and the quotation mark first:
// what a string can take next.
constexpr std::array<char, 224> kStringBytes = [] {
  std::array<char, 224> a{};
  std::size_t n = 0;
  a[n++] = '\\';
  a[n++] = '"';
  for (int c = 0x20; c < 0x100; ++c) {
    if (c != '\\' && c != '"') a[n++] = static_cast<char>(c);
  }
  return a;
}();

// The bytes the JSON acceptor can take next; it refuses every other one,
// whatever the schema says.
std::string_view acceptor_next_bytes(const CallGrammar& g) {
  const JsonAcceptor& a = g.json;
  if (!g.arguments_started) return "{";
  switch (a.lexer) {
    case kLexString:
      return std::string_view(kStringBytes.data(), kStringBytes.size());
    case kLexEscape:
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

struct RepeatSearch {
  const std::vector<std::string>& keys;
  std::size_t base;  // where the arguments begin in a key: after "name|"
  std::size_t steps = 0;
  CallGrammar trial;
};

// Whether the arguments of `g` have a completion that none of the keys
// `live` spells (their arguments all begin with those of `g` and go on).
// A byte the grammar takes that is no key's next one leads away from every
// earlier call for good; only where there is none are the keys followed: a
// run of single next bytes in place, each further branch by recursion, so
// the depth stays below the number of keys.
bool has_fresh_completion(RepeatSearch& s, const CallGrammar& from, std::vector<std::uint32_t> live,
                          std::size_t depth) {
  std::vector<std::uint32_t> branch;
  CallGrammar followed;  // the grammar once a run of single next bytes is followed
  for (const CallGrammar* at_node = &from;; at_node = &followed) {
    const CallGrammar& g = *at_node;
    const std::size_t at = s.base + g.arguments.size();
    auto next_of = [&](std::uint32_t k) { return s.keys[k][at]; };
    for (char b : acceptor_next_bytes(g)) {
      if (std::any_of(live.begin(), live.end(), [&](std::uint32_t k) { return next_of(k) == b; })) continue;
      if (++s.steps > kRepeatSearchSteps) return true;
      s.trial = g;
      if (accept_arguments_char(s.trial, static_cast<unsigned char>(b), true)) return true;
    }
    // The keys' next bytes, each once; the last is followed in place.
    std::string nexts;
    for (std::uint32_t k : live) {
      if (nexts.find(next_of(k)) == std::string::npos) nexts.push_back(next_of(k));
    }
    if (nexts.size() > 1 && depth >= kRepeatSearchDepth) return true;
    for (std::size_t i = 0; i < nexts.size(); ++i) {
      const char b = nexts[i];
      branch.clear();
      bool ends = false;  // the byte closes that earlier call's arguments
      for (std::uint32_t k : live) {
        if (next_of(k) != b) continue;
        if (s.keys[k].size() == at + 1) ends = true;
        branch.push_back(k);
      }
      const bool last = i + 1 == nexts.size();
      if (ends) {
        if (last) return false;
        continue;
      }
      if (++s.steps > kRepeatSearchSteps) return true;
      if (last) {
        if (&g != &followed) followed = g;
        if (!accept_arguments_char(followed, static_cast<unsigned char>(b), true)) return false;
        live.swap(branch);
        break;
      }
      CallGrammar next = g;
      if (accept_arguments_char(next, static_cast<unsigned char>(b), true) &&
          has_fresh_completion(s, next, branch, depth + 1)) {
        return true;
      }
    }
    if (nexts.empty()) return false;
  }
}

// The earlier calls of the chosen tool whose arguments begin with those
// written so far (and therefore go on).
void calls_still_repeated(const CallGrammar& g, std::vector<std::uint32_t>& live) {
  live.clear();
  if (!g.finished_calls) return;
  const std::vector<std::string>& keys = g.finished_calls->keys;
  const std::size_t base = g.name.size() + 1;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::string& key = keys[k];
    if (key.size() > base + g.arguments.size() && is_call_of(key, g.name) &&
        key.compare(base, g.arguments.size(), g.arguments) == 0) {
      live.push_back(static_cast<std::uint32_t>(k));
    }
  }
}

// Whether the arguments so far can still be completed other than by
// repeating an earlier call of the tool; once none is repeated any more,
// nothing is searched for the rest of the call.
bool leaves_fresh_completion(CallGrammar& g) {
  std::vector<std::uint32_t> live;
  calls_still_repeated(g, live);
  if (live.empty()) {
    g.repeat_possible = 0;
    return true;
  }
  RepeatSearch s{g.finished_calls->keys, g.name.size() + 1, 0, {}};
  return has_fresh_completion(s, g, live, 0);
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
  const std::vector<std::string>& keys = g.finished_calls->keys;
  if (std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return is_call_of(k, t.name); })) return false;
  CallGrammar start;  // with only what the arguments read
  start.tools = g.tools;
  start.grounding_text = g.grounding_text;
  start.grounding_has_digit = g.grounding_has_digit;
  start.chosen = &t;
  start.name = t.name;
  start.finished_calls = g.finished_calls;
  start.state = 5;
  begin_arguments(start);
  std::vector<std::uint32_t> live;
  calls_still_repeated(start, live);
  RepeatSearch s{g.finished_calls->keys, t.name.size() + 1, 0, {}};
  return !has_fresh_completion(s, start, live, 0);
}

}  // namespace

bool accept_json_char(JsonAcceptor& a, unsigned char c) {
  if (a.done) return false;
  switch (a.lexer) {
    case kLexString:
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
      return c >= 0x20;
    case kLexEscape:
      if (c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't' || c == '"' || c == '/' || c == '\\') {
        a.lexer = kLexString;
        return true;
      }
      if (c == 'u') {
        a.lexer = kLexUnicode;
        a.hex_left = 4;
        return true;
      }
      return false;
    case kLexUnicode:
      if (hex_digit_value(c) < 0) return false;
      if (--a.hex_left == 0) a.lexer = kLexString;
      return true;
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
  if (grounding_text != nullptr) {
    for (unsigned char ch : *grounding_text) g.grounding_has_digit |= ch >= '0' && ch <= '9' ? 1 : 0;
  }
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

}  // namespace tarvex
