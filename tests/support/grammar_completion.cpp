#include "tests/support/grammar_completion.h"

#include <vector>

#include "schema/call_list_check.h"
#include "schema/json.h"

namespace tarvex::test {

namespace {

std::string byte_order(bool in_string) {
  std::string order = in_string ? "\"}]" : "}]\"";
  order += ",:{[1e-.0523467890trufalsnE+";
  for (int c = 0x20; c < 0x7F; ++c) {
    if (order.find(static_cast<char>(c)) == std::string::npos && c != '\\') order.push_back(static_cast<char>(c));
  }
  for (int c = 0x80; c < 0x100; ++c) order.push_back(static_cast<char>(c));
  for (int c = 0; c < 0x20; ++c) order.push_back(static_cast<char>(c));
  order.push_back('\\');
  return order;
}

const std::string& order_for(const CallGrammar& g) {
  static const std::string in_string = byte_order(true);
  static const std::string outside = byte_order(false);
  const bool string = g.state == 5 && g.json.lexer >= kLexString && g.json.lexer <= kLexUnicode;
  return string || g.state == 3 ? in_string : outside;
}

struct Level {
  CallGrammar grammar;
  std::size_t next = 0;  // index into the byte order of the next byte to try
};

}  // namespace

CompletionSearch find_completion(const CallGrammar& start, std::size_t budget, std::size_t max_bytes) {
  CompletionSearch r;
  if (start.state == 9) {
    r.found = true;
    return r;
  }
  std::vector<Level> path;
  path.push_back({start, 0});
  bool cut = false;  // some branch was cut by the bounds
  while (!path.empty()) {
    Level& top = path.back();
    const std::string& order = order_for(top.grammar);
    if (top.next >= order.size() || path.size() > max_bytes) {
      if (path.size() > max_bytes) cut = true;
      path.pop_back();
      if (!r.bytes.empty()) r.bytes.pop_back();
      continue;
    }
    if (r.steps >= budget) {
      cut = true;
      break;
    }
    const unsigned char c = static_cast<unsigned char>(order[top.next++]);
    CallGrammar trial = top.grammar;
    ++r.steps;
    if (!accept_call_char(trial, c)) continue;
    r.bytes.push_back(static_cast<char>(c));
    if (trial.state == 9) {
      r.found = true;
      return r;
    }
    path.push_back({std::move(trial), 0});
  }
  r.bytes.clear();
  r.exhausted = !cut;
  return r;
}

bool list_reads_back(const std::string& text) {
  const JsonValue list = parse_json_document(text);
  if (list.kind != JsonKind::array) return false;
  JsonCheckCursor cursor{text.data(), text.data() + text.size()};
  return check_json_value(cursor) && cursor.pos == text.data() + text.size();
}

}  // namespace tarvex::test
