/*
 * Searches for bytes that bring a call grammar to state 9, where the search counts the list
 * complete, by trying one byte at a time on copies of the grammar. byte_order sets which bytes
 * come first, with hints from completion_hints. search_within walks depth first within a step
 * budget, a byte limit and a per-prefix width, and find_completion reruns it with growing byte
 * limits.
 */
#include "tests/support/grammar_completion.h"

#include <algorithm>
#include <vector>

#include "schema/call_list_check.h"
#include "schema/json.h"
#include "schema/pattern.h"

namespace tarvex::test {

namespace {

// Keeps the first position of each byte and moves backslash to the end. For a string with hints
// "ab", the order starts with the quote, a, b, then }].
std::string byte_order(bool in_string, const std::string& hints) {
  // In a string the closing mark, then the hinted bytes; elsewhere what
  // closes or separates first.
  std::string order = in_string ? "\"" + hints + "}],:{[1e-." : "}]\",:{[1e-." + hints;
  order += "0523467890trufalsnE+";
  for (int c = 0x20; c < 0x7F; ++c) order.push_back(static_cast<char>(c));
  for (int c = 0x80; c < 0x100; ++c) order.push_back(static_cast<char>(c));
  for (int c = 0; c < 0x20; ++c) order.push_back(static_cast<char>(c));
  std::string unique;
  for (char c : order) {
    if (c != '\\' && unique.find(c) == std::string::npos) unique.push_back(c);
  }
  unique.push_back('\\');  // escapes last
  return unique;
}

// A list in state 3, or in state 5 with the JSON lexer from kLexString to kLexUnicode, takes the
// in-string order.
bool in_string(const CallGrammar& g) {
  return g.state == 3 || (g.state == 5 && g.json.lexer >= kLexString && g.json.lexer <= kLexUnicode);
}

struct Level {
  CallGrammar grammar;
  std::size_t next = 0;      // index into the byte order of the next byte to try
  std::size_t followed = 0;  // accepted bytes followed from here
};

void add_node_hints(const SchemaNode& n, std::string& out) {
  out += n.name;
  for (const std::string& e : n.enum_strings) out += e;
  for (const std::string& e : n.enum_numbers) out += e;
  for (const SchemaNode& c : n.properties) add_node_hints(c, out);
  for (const SchemaNode& c : n.items) add_node_hints(c, out);
  for (const SchemaNode& c : n.alternatives) add_node_hints(c, out);
}

void add_pattern_hints(const SchemaNode& n, std::string& out) {
  for (const auto& p : n.patterns) {
    if (!p) continue;
    for (const NfaState& st : p->states) {
      if (st.kind == kNfaCodePoint && st.code_point < 0x80) out.push_back(static_cast<char>(st.code_point));
      // Only the low end of the first range of a non-negated class is taken, as one sample byte.
      if (st.kind == kNfaClass && !st.negated && !st.ranges.empty() && st.ranges[0].first < 0x80) {
        out.push_back(static_cast<char>(st.ranges[0].first));
      }
    }
  }
  for (const SchemaNode& c : n.properties) add_pattern_hints(c, out);
  for (const SchemaNode& c : n.items) add_pattern_hints(c, out);
  for (const SchemaNode& c : n.alternatives) add_pattern_hints(c, out);
}

CompletionSearch search_within(const CallGrammar& start, std::size_t budget, std::size_t max_bytes,
                               const std::string& in_order, const std::string& out_order, std::size_t width) {
  CompletionSearch r;
  if (start.state == 9) {
    r.found = true;
    return r;
  }
  std::vector<Level> path;
  path.push_back({start, 0, 0});
  bool cut = false;  // some branch was cut by the bounds
  while (!path.empty()) {
    Level& top = path.back();
    const std::string& order = in_string(top.grammar) ? in_order : out_order;
    // A level is dropped when its bytes run out, it has followed width bytes or the path exceeds
    // max_bytes; only a drop with bytes still untried marks the search as cut.
    if (top.next >= order.size() || top.followed >= width || path.size() > max_bytes) {
      if (top.next < order.size()) cut = true;
      path.pop_back();
      // Popping the byte that led to this level keeps bytes in step with the path.
      if (!r.bytes.empty()) r.bytes.pop_back();
      continue;
    }
    if (r.steps >= budget) {
      cut = true;
      break;
    }
    const unsigned char c = static_cast<unsigned char>(order[top.next++]);
    // Each trial steps a copy, so a refused byte leaves the level's grammar untouched.
    CallGrammar trial = top.grammar;
    ++r.steps;
    if (!accept_call_char(trial, c)) continue;
    ++top.followed;
    r.bytes.push_back(static_cast<char>(c));
    if (trial.state == 9) {
      r.found = true;
      return r;
    }
    path.push_back({std::move(trial), 0, 0});
  }
  // A failed search returns no bytes, and exhausted holds only when no branch was cut.
  r.bytes.clear();
  r.exhausted = !cut;
  return r;
}

}  // namespace

std::string completion_hints(const std::vector<ToolSchema>& tools, const std::string* grounding) {
  std::string out;
  // What patterns need is rarest, so it comes first.
  for (const ToolSchema& t : tools) add_pattern_hints(t.parameters, out);
  for (const ToolSchema& t : tools) add_node_hints(t.parameters, out);
  for (const ToolSchema& t : tools) out += t.name;
  if (grounding != nullptr) out += *grounding;
  std::string unique;
  for (char c : out) {
    // Control bytes are dropped and each byte is kept once at its first position, so pattern bytes
    // lead.
    if (static_cast<unsigned char>(c) >= 0x20 && unique.find(c) == std::string::npos) unique.push_back(c);
  }
  return unique;
}

CompletionSearch find_completion(const CallGrammar& start, std::size_t budget, std::size_t max_bytes,
                                 const std::string& hints, std::size_t width) {
  const std::string in_order = byte_order(true, hints);
  const std::string out_order = byte_order(false, hints);
  // Short completions first, so that bytes a string takes forever do not
  // swallow the budget.
  std::size_t steps = 0;
  // With max_bytes 300 the bounds are 24, 96, then 300. The earlier rounds get a quarter of the
  // budget each, and the last gets what they left.
  for (std::size_t limit = 24;; limit *= 4) {
    const std::size_t bound = std::min(limit, max_bytes);
    const bool last = bound == max_bytes;
    CompletionSearch r = search_within(start, last ? budget - std::min(budget, steps) : budget / 4, bound,
                                       in_order, out_order, width);
    steps += r.steps;
    r.steps = steps;
    // Exhausted means no branch was cut, so a larger bound would find nothing more.
    if (r.found || r.exhausted || last) return r;
  }
}

bool list_reads_back(const std::string& text) {
  const JsonValue list = parse_json_document(text);
  if (list.kind != JsonKind::array) return false;
  JsonCheckCursor cursor{text.data(), text.data() + text.size()};
  // The checker must also stop exactly at the end of the text.
  return check_json_value(cursor) && cursor.pos == text.data() + text.size();
}

}  // namespace tarvex::test
