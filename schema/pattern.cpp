/*
 * Compiles a pattern in regular-expression syntax into a flat NFA and matches or scans texts
 * against it. compile_pattern decodes the UTF-8 pattern to code points and parses them by
 * recursive descent into a tree held in one vector, where children always come before parents. It
 * counts each node's states so that an oversized pattern fails before any construction, then lays
 * the NFA out as a list in which a reading state or a passed anchor continues at the next index,
 * while splits and jumps carry explicit targets. It then derives each state's fewest code points
 * to the accept state and, within a budget, a table of state sets for ASCII input. match_pattern
 * searches a whole text for a match starting anywhere; the scan functions take a text one code
 * point at a time, use the table while input stays ASCII and simulate the NFA otherwise, and
 * report how many more code points a match needs and which code points may come next.
 */
#include "schema/pattern.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "schema/json_text.h"

namespace tarvex {

// Each well-formed UTF-8 sequence becomes one code point, so the output never has more entries
// than the text has bytes, which is why reserving text.size() is enough; for example, the two
// bytes of "é" give one entry.
std::vector<uint32_t> decode_utf8_code_points(const std::string& text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(text, i, cp);
    if (len == 0) {
      // Not a well-formed sequence, an overlong form say: the byte stands
      // for itself and spells no character.
      out.push_back(static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// Sorts the ranges, then merges in place those that overlap or touch, keeping w as the write
// index, so the result is ascending, disjoint and non-adjacent. For example, {5,9},{1,3},{4,4}
// sorts to {1,3},{4,4},{5,9}, then merges to {1,4} and then to {1,9}.
void normalize_ranges(std::vector<CodePointRange>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  size_t w = 0;
  for (size_t r = 0; r < ranges.size(); ++r) {
    // The adjacency test subtracts only when first is above the previous second, because the first
    // test short-circuits otherwise; this avoids computing second + 1, which would wrap at the
    // largest uint32_t.
    if (w > 0 && (ranges[r].first <= ranges[w - 1].second ||
                  ranges[r].first - ranges[w - 1].second == 1)) {
      ranges[w - 1].second = std::max(ranges[w - 1].second, ranges[r].second);
    } else {
      ranges[w++] = ranges[r];
    }
  }
  ranges.resize(w);
}

namespace {

// The parser's tree and the builder's state; nothing outside this file
// sees them.
constexpr int32_t kAstLiteral = 0;
constexpr int32_t kAstClass = 1;
constexpr int32_t kAstAny = 2;
constexpr int32_t kAstSequence = 3;
constexpr int32_t kAstAlternation = 4;
constexpr int32_t kAstRepeat = 5;
constexpr int32_t kAstStartAnchor = 6;
constexpr int32_t kAstEndAnchor = 7;
constexpr int32_t kAstEmpty = 8;

// One node type serves every kind: code_point is used by literals, ranges and negated by classes
// and '.', children by sequences, alternations and repeats (a repeat has one), and min and max by
// repeats. Children are indexes into PatternCompiler::nodes.
struct PatternAstNode {
  int32_t kind = kAstEmpty;
  int32_t code_point = 0;
  std::vector<CodePointRange> ranges;
  uint8_t negated = 0;
  std::vector<int32_t> children;  // an alternation has exactly two
  int32_t min = 0;
  int32_t max = 0;  // -1: unbounded
};

// State shared by the parser and the NFA builder. error is sticky: once set, every step returns 0
// or stops, and callers check the flag before using a returned index.
struct PatternCompiler {
  std::vector<uint32_t> code_points;
  size_t pos = 0;
  bool error = false;
  std::vector<PatternAstNode> nodes;
  std::vector<NfaState> states;
  // Incremented around each parenthesized group, so nesting, and with it the parser's recursion,
  // stays below kMaxPatternGroupDepth.
  int32_t group_depth = 0;
  // States each node adds, saturated just above the limit.
  std::vector<uint32_t> node_states;
  // Parse and construction steps taken; lets tests bound the work.
  uint64_t steps = 0;
};

// One above the limit, so any count that exceeds the limit is stored as this value and still
// compares as too many, without overflowing uint32_t.
constexpr uint32_t kSaturatedStates = kMaxPatternStates + 1;

bool is_ascii_digit(uint32_t cp) { return cp >= '0' && cp <= '9'; }
bool is_ascii_letter(uint32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); }


// Returns the new node's index. If the index would no longer fit int32_t it sets error and returns
// 0, which callers discard.
int32_t add_ast_node(PatternCompiler& c, PatternAstNode node) {
  ++c.steps;
  if (c.nodes.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    c.error = true;
    return 0;
  }
  c.nodes.push_back(std::move(node));
  return static_cast<int32_t>(c.nodes.size() - 1);
}

int32_t add_simple_node(PatternCompiler& c, int32_t kind) {
  PatternAstNode node;
  node.kind = kind;
  return add_ast_node(c, std::move(node));
}

// A bounds-checked peek at the current code point; it is false at the end of input.
bool at(const PatternCompiler& c, uint32_t cp) {
  return c.pos < c.code_points.size() && c.code_points[c.pos] == cp;
}

enum class EscapeKind { kError, kClass, kSingle };

// The escape whose letter is `cp`: a class (its ranges and negation) or a
// single code point.
EscapeKind add_class_escape(uint32_t cp, std::vector<CodePointRange>& ranges, bool& negated,
                            uint32_t& single) {
  // negated is reset on every call; the upper-case class letters set it and fall through to share
  // the ranges of their lower-case letters.
  negated = false;
  switch (cp) {
    case 'D':
      negated = true;
      [[fallthrough]];
    case 'd':
      ranges.push_back({'0', '9'});
      return EscapeKind::kClass;
    case 'S':
      negated = true;
      [[fallthrough]];
    case 's':
      ranges.push_back({' ', ' '});
      ranges.push_back({'\t', '\t'});
      ranges.push_back({'\n', '\n'});
      ranges.push_back({'\r', '\r'});
      ranges.push_back({'\f', '\f'});
      ranges.push_back({'\v', '\v'});
      return EscapeKind::kClass;
    case 'W':
      negated = true;
      [[fallthrough]];
    case 'w':
      ranges.push_back({'a', 'z'});
      ranges.push_back({'A', 'Z'});
      ranges.push_back({'0', '9'});
      ranges.push_back({'_', '_'});
      return EscapeKind::kClass;
    case 'f': single = '\f'; return EscapeKind::kSingle;
    case 'n': single = '\n'; return EscapeKind::kSingle;
    case 'r': single = '\r'; return EscapeKind::kSingle;
    case 't': single = '\t'; return EscapeKind::kSingle;
    case 'v': single = '\v'; return EscapeKind::kSingle;
    default: break;
  }
  // No word boundaries, back-references, hexadecimal or Unicode escapes.
  if (is_ascii_letter(cp) || is_ascii_digit(cp)) return EscapeKind::kError;
  // Any other code point, such as the '.' in `\.` or the second backslash in `\\`, stands for
  // itself.
  single = cp;
  return EscapeKind::kSingle;
}

int32_t parse_pattern_alternation(PatternCompiler& c);

// After the '['.
int32_t parse_bracket_class(PatternCompiler& c) {
  const std::vector<uint32_t>& cps = c.code_points;
  const size_t n = cps.size();
  PatternAstNode node;
  node.kind = kAstClass;
  // A '^' directly after '[' negates the whole class.
  if (at(c, '^')) {
    node.negated = 1;
    ++c.pos;
  }
  // A ']' met while first is still true is read as a literal, so "[]a]" holds ']' and 'a', and
  // "[^]]" holds every code point except ']'.
  bool first = true;
  for (;;) {
    ++c.steps;
    if (c.pos >= n) {
      c.error = true;
      return 0;
    }
    uint32_t cp = cps[c.pos];
    if (cp == ']' && !first) {
      ++c.pos;
      break;
    }
    first = false;
    uint32_t lo = cp;
    ++c.pos;
    if (cp == '\\') {
      if (c.pos >= n) {
        c.error = true;
        return 0;
      }
      bool negated = false;
      const EscapeKind kind = add_class_escape(cps[c.pos], node.ranges, negated, lo);
      ++c.pos;
      // The node has only one negation flag, which applies to the whole bracket, so a negated
      // class escape such as \D inside brackets is rejected.
      if (kind == EscapeKind::kError || (kind == EscapeKind::kClass && negated)) {
        c.error = true;
        return 0;
      }
      if (kind == EscapeKind::kClass) continue;  // takes part in no range
    }
    // A '-' starts a range unless it is followed by ']'. In "[a-]", 'a' is taken alone and the '-'
    // becomes a literal on the next iteration. If '-' is the last code point, it is read as a
    // literal and the missing ']' then raises the error.
    if (c.pos + 1 < n && cps[c.pos] == '-' && cps[c.pos + 1] != ']') {
      ++c.pos;
      uint32_t hi = cps[c.pos];
      ++c.pos;
      // The upper end may be escaped, but only to a single code point, as in `[!-\~]`; a class
      // escape there is an error.
      if (hi == '\\') {
        if (c.pos >= n) {
          c.error = true;
          return 0;
        }
        std::vector<CodePointRange> unused;
        bool negated = false;
        const EscapeKind kind = add_class_escape(cps[c.pos], unused, negated, hi);
        ++c.pos;
        if (kind != EscapeKind::kSingle) {
          c.error = true;
          return 0;
        }
      }
      // Reversed bounds such as "[z-a]" are an error.
      if (hi < lo) {
        c.error = true;
        return 0;
      }
      node.ranges.push_back({lo, hi});
    } else {
      node.ranges.push_back({lo, lo});
    }
  }
  if (node.ranges.empty()) {
    c.error = true;
    return 0;
  }
  // Merging is needed because state_reads searches these ranges by bisection, and state_can_read
  // and ranges_meet both assume sorted, merged ranges.
  normalize_ranges(node.ranges);
  return add_ast_node(c, std::move(node));
}

int32_t parse_pattern_atom(PatternCompiler& c) {
  ++c.steps;
  const std::vector<uint32_t>& cps = c.code_points;
  const size_t n = cps.size();
  if (c.pos >= n) {
    c.error = true;
    return 0;
  }
  const uint32_t cp = cps[c.pos];
  switch (cp) {
    case '(': {
      // Checked before descending, so group nesting and the recursion into
      // parse_pattern_alternation stay bounded.
      if (c.group_depth >= kMaxPatternGroupDepth) {
        c.error = true;
        return 0;
      }
      ++c.pos;
      // Of the "(?" forms, only the non-capturing "(?:" is accepted. Groups capture nothing: the
      // group simply returns its inner node.
      if (at(c, '?')) {
        if (c.pos + 1 < n && cps[c.pos + 1] == ':') {
          c.pos += 2;
        } else {
          c.error = true;
          return 0;
        }
      }
      ++c.group_depth;
      const int32_t inner = parse_pattern_alternation(c);
      --c.group_depth;
      if (c.error) return 0;
      if (!at(c, ')')) {
        c.error = true;
        return 0;
      }
      ++c.pos;
      return inner;
    }
    case ')':
    // A quantifier cannot start an atom, so "*a" or "a|+b" is an error. A repeated quantifier such
    // as "a*+" never reaches this point, because parse_pattern_repeat consumes it.
    case '*':
    case '+':
    case '?':
      c.error = true;
      return 0;
    // '.' becomes a negated class that excludes the line terminators \n, \r, U+2028 and U+2029. It
    // is built exactly like a bracket class.
    case '.': {
      ++c.pos;
      PatternAstNode node;
      node.kind = kAstAny;
      node.negated = 1;
      node.ranges = {{'\n', '\n'}, {'\r', '\r'}, {0x2028, 0x2029}};
      return add_ast_node(c, std::move(node));
    }
    case '[':
      ++c.pos;
      return parse_bracket_class(c);
    // Anchors may appear anywhere in the pattern; they become their own states and are checked
    // against the position during matching.
    case '^':
      ++c.pos;
      return add_simple_node(c, kAstStartAnchor);
    case '$':
      ++c.pos;
      return add_simple_node(c, kAstEndAnchor);
    case '\\': {
      ++c.pos;
      if (c.pos >= n) {
        c.error = true;
        return 0;
      }
      PatternAstNode node;
      bool negated = false;
      uint32_t single = 0;
      const EscapeKind kind = add_class_escape(cps[c.pos], node.ranges, negated, single);
      ++c.pos;
      if (kind == EscapeKind::kError) {
        c.error = true;
        return 0;
      }
      if (kind == EscapeKind::kClass) {
        node.kind = kAstClass;
        node.negated = negated ? 1 : 0;
        // \s pushes its ranges out of order, so they are sorted and merged here, as in a bracket
        // class.
        normalize_ranges(node.ranges);
      } else {
        node.kind = kAstLiteral;
        node.code_point = static_cast<int32_t>(single);
      }
      return add_ast_node(c, std::move(node));
    }
    // Every other code point is a literal, including '{', '}' and ']' when they appear outside a
    // quantifier or a class.
    default: {
      ++c.pos;
      PatternAstNode node;
      node.kind = kAstLiteral;
      node.code_point = static_cast<int32_t>(cp);
      return add_ast_node(c, std::move(node));
    }
  }
}

// A decimal count; saturates far above the largest allowed count.
int32_t read_count(PatternCompiler& c) {
  int32_t value = 0;
  while (c.pos < c.code_points.size() && is_ascii_digit(c.code_points[c.pos])) {
    ++c.steps;
    // Capping at 100000 keeps value * 10 + digit at most 1000009, so any number of digits is read
    // without int32_t overflow.
    value = std::min<int32_t>(value * 10 + static_cast<int32_t>(c.code_points[c.pos] - '0'), 100000);
    ++c.pos;
  }
  return value;
}

int32_t parse_pattern_repeat(PatternCompiler& c) {
  int32_t node = parse_pattern_atom(c);
  if (c.error) return 0;
  const std::vector<uint32_t>& cps = c.code_points;
  const size_t n = cps.size();
  int32_t quantifiers = 0;
  // Quantifiers after one atom wrap it in turn, so "a*+" becomes Repeat(Repeat(a, 0, unbounded),
  // 1, unbounded).
  while (c.pos < n) {
    ++c.steps;
    const uint32_t cp = cps[c.pos];
    int32_t min = 0;
    int32_t max = -1;
    if (cp == '*') {
      ++c.pos;
    } else if (cp == '+') {
      min = 1;
      ++c.pos;
    } else if (cp == '?') {
      max = 1;
      ++c.pos;
    } else if (cp == '{' && c.pos + 1 < n && is_ascii_digit(cps[c.pos + 1])) {
      const size_t brace = c.pos;
      ++c.pos;
      const int32_t m = read_count(c);
      if (m > kMaxPatternCount) {
        c.error = true;
        return 0;
      }
      min = m;
      // "{3}" means exactly three.
      if (at(c, '}')) {
        max = m;
        ++c.pos;
      } else if (at(c, ',')) {
        ++c.pos;
        // "a{3," at the end of the pattern is an error rather than literal text.
        if (c.pos >= n) {
          c.error = true;
          return 0;
        }
        if (at(c, '}')) {
          ++c.pos;
        } else if (is_ascii_digit(cps[c.pos])) {
          const int32_t count = read_count(c);
          // The bounds are checked before the closing brace, so "{5,2" is an error even when no
          // '}' follows.
          if (count < m || count > kMaxPatternCount) {
            c.error = true;
            return 0;
          }
          if (!at(c, '}')) {
            c.pos = brace;  // not a quantifier: the '{' is a literal
            break;
          }
          max = count;
          ++c.pos;
        } else {
          c.error = true;
          return 0;
        }
      } else {
        // "{3x" is not a quantifier; pos returns to the '{', and the next atom reads it as a
        // literal.
        c.pos = brace;
        break;
      }
    } else {
      break;
    }
    // Limits how many quantifiers may stack on one atom, which bounds the nesting of repeat nodes.
    if (++quantifiers > kMaxPatternQuantifiers) {
      c.error = true;
      return 0;
    }
    PatternAstNode rep;
    rep.kind = kAstRepeat;
    rep.children = {node};
    rep.min = min;
    rep.max = max;
    node = add_ast_node(c, std::move(rep));
    if (c.error) return 0;
    if (at(c, '?')) ++c.pos;  // lazy form: only existence of a match counts
  }
  return node;
}

int32_t parse_pattern_sequence(PatternCompiler& c) {
  std::vector<int32_t> items;
  // Stops at ')' or '|' and leaves them for the group or alternation parser that called it.
  while (!c.error && c.pos < c.code_points.size() && !at(c, ')') && !at(c, '|')) {
    const int32_t item = parse_pattern_repeat(c);
    if (c.error) return 0;
    items.push_back(item);
  }
  // An empty sequence, as in "a|", "()" or an empty pattern, becomes an Empty node that adds no
  // states.
  if (items.empty()) return add_simple_node(c, kAstEmpty);
  // A single item is returned as it is, without a sequence wrapper.
  if (items.size() == 1) return items[0];
  PatternAstNode node;
  node.kind = kAstSequence;
  node.children = std::move(items);
  return add_ast_node(c, std::move(node));
}

int32_t parse_pattern_alternation(PatternCompiler& c) {
  // Alternation nests to the left: "a|b|c" becomes Alt(Alt(a, b), c), so each node keeps exactly
  // two children.
  int32_t left = parse_pattern_sequence(c);
  while (!c.error && at(c, '|')) {
    ++c.steps;
    ++c.pos;
    const int32_t right = parse_pattern_sequence(c);
    if (c.error) return 0;
    PatternAstNode node;
    node.kind = kAstAlternation;
    node.children = {left, right};
    left = add_ast_node(c, std::move(node));
  }
  return left;
}

// Clamps a 64-bit count to kSaturatedStates, so that every stored count fits uint32_t and an
// excess still reads as over the limit.
uint32_t saturate(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, kSaturatedStates)); }

// How many states each node adds, computed bottom-up in one pass (children
// always precede their parent); drops children that add nothing from
// sequences so construction never visits them.
void count_node_states(PatternCompiler& c) {
  c.node_states.assign(c.nodes.size(), 0);
  for (size_t i = 0; i < c.nodes.size(); ++i) {
    ++c.steps;
    PatternAstNode& node = c.nodes[i];
    for (const int32_t child : node.children) {
      // The parser always adds children before their parent, so any other order marks the tree as
      // malformed and stops counting.
      if (child < 0 || static_cast<size_t>(child) >= i) {
        c.error = true;
        return;
      }
    }
    uint64_t count = 0;
    switch (node.kind) {
      case kAstLiteral:
      case kAstClass:
      case kAstAny:
      case kAstStartAnchor:
      case kAstEndAnchor:
        count = 1;
        break;
      // Sums the children's counts and keeps only the children that add states, compacting them in
      // place.
      case kAstSequence: {
        size_t w = 0;
        for (const int32_t child : node.children) {
          ++c.steps;
          count += c.node_states[child];
          if (c.node_states[child] != 0) node.children[w++] = child;
        }
        node.children.resize(w);
        break;
      }
      // A split and a jump come in addition to both branches, so an alternation always adds at
      // least two states and is never pruned.
      case kAstAlternation:
        count = 2 + uint64_t{c.node_states[node.children[0]]} + c.node_states[node.children[1]];
        break;
      // min copies of the child, then either a loop of split, child and jump (unbounded), or max -
      // min optional copies each preceded by a split. For example, "a{2,4}" with a one-state child
      // gives 2*1 + 2*(1+1) = 6.
      case kAstRepeat: {
        const uint64_t child = c.node_states[node.children[0]];
        count = uint64_t(node.min) * child;
        if (node.max < 0) {
          count += 2 + child;
        } else {
          count += uint64_t(node.max - node.min) * (1 + child);
        }
        break;
      }
      default:
        break;
    }
    c.node_states[i] = saturate(count);
  }
}

// The state is still appended and its index returned when it passes the limit; only error is set,
// and callers check it before relying on the result.
int32_t add_nfa_state(PatternCompiler& c, int32_t kind) {
  ++c.steps;
  NfaState state;
  state.kind = kind;
  c.states.push_back(std::move(state));
  if (c.states.size() > kMaxPatternStates) c.error = true;
  return static_cast<int32_t>(c.states.size() - 1);
}

int32_t state_count(const PatternCompiler& c) { return static_cast<int32_t>(c.states.size()); }

// Visits only nodes that add states (the counting pass removed the others
// from sequences), so the work is bounded by the states times the depth.
void build_nfa(PatternCompiler& c, int32_t index) {
  ++c.steps;
  if (c.error || c.node_states[index] == 0) return;
  const PatternAstNode& node = c.nodes[index];
  // States are appended in order, so a reading state or a passed anchor continues at index + 1,
  // and only splits and jumps need explicit targets.
  switch (node.kind) {
    case kAstLiteral: {
      const int32_t s = add_nfa_state(c, kNfaCodePoint);
      c.states[s].code_point = node.code_point;
      break;
    }
    case kAstClass:
    case kAstAny: {
      const int32_t s = add_nfa_state(c, kNfaClass);
      c.states[s].ranges = node.ranges;
      c.states[s].negated = node.negated;
      break;
    }
    case kAstStartAnchor:
      add_nfa_state(c, kNfaStartAnchor);
      break;
    case kAstEndAnchor:
      add_nfa_state(c, kNfaEndAnchor);
      break;
    case kAstSequence:
      for (const int32_t child : node.children) build_nfa(c, child);
      break;
    // For "a|b" this lays out 0 split(next 1, next2 3), 1 'a', 2 jump(next 4), 3 'b', with accept
    // at 4. next2 is set only once the left branch and the jump exist, because it is the index
    // that follows them.
    case kAstAlternation: {
      const int32_t split = add_nfa_state(c, kNfaSplit);
      build_nfa(c, node.children[0]);
      const int32_t jump = add_nfa_state(c, kNfaJump);
      if (c.error) return;
      c.states[split].next = split + 1;
      c.states[split].next2 = state_count(c);
      build_nfa(c, node.children[1]);
      c.states[jump].next = state_count(c);
      break;
    }
    case kAstRepeat: {
      const int32_t child = node.children[0];
      // A child that adds no states is not rebuilt per copy.
      const bool child_adds = c.node_states[child] != 0;
      if (child_adds) {
        for (int32_t k = 0; k < node.min && !c.error; ++k) build_nfa(c, child);
      }
      // For "a+" this lays out 0 'a', 1 split(next 2, next2 4), 2 'a', 3 jump(next 1), with accept
      // at 4. With an empty child, the split and the jump form a loop that reads nothing; the
      // closures' marks keep that loop from running forever.
      if (node.max < 0) {
        const int32_t split = add_nfa_state(c, kNfaSplit);
        if (child_adds) build_nfa(c, child);
        const int32_t jump = add_nfa_state(c, kNfaJump);
        if (c.error) return;
        c.states[jump].next = split;
        c.states[split].next = split + 1;
        c.states[split].next2 = state_count(c);
      } else {
        // For "a{1,3}" this lays out 0 'a', 1 split, 2 'a', 3 split, 4 'a'. Every split's next2 is
        // 5, the index after the last copy, so skipping at any copy skips all the remaining ones.
        std::vector<int32_t> splits;
        for (int32_t k = node.min; k < node.max && !c.error; ++k) {
          const int32_t split = add_nfa_state(c, kNfaSplit);
          if (c.error) return;
          c.states[split].next = split + 1;
          splits.push_back(split);
          if (child_adds) build_nfa(c, child);
        }
        if (c.error) return;
        for (const int32_t split : splits) c.states[split].next2 = state_count(c);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

namespace {

constexpr uint32_t kLargestCodePoint = 0x1FFFFF;  // four-byte sequences decode this far

// Whether some code point that a text can hold satisfies the state.
bool state_can_read(const NfaState& state) {
  // Called only on code point and class states. A non-negated class can read exactly when it has
  // some range.
  if (state.kind == kNfaCodePoint) return true;
  if (!state.negated) return !state.ranges.empty();
  // Ranges are sorted and merged: a negated class is empty only when one
  // range covers everything.
  return !(state.ranges.size() == 1 && state.ranges[0].first == 0 && state.ranges[0].second >= kLargestCodePoint);
}

// Rounds of relaxation allowed; real patterns settle in a few.
constexpr int kMaxDistanceRounds = 64;

// Shortest paths to the accept state by relaxation, in rounds over the
// states from the last.
void compute_distances(CompiledPattern& p) {
  // The first phase finds which states reach the accept state by splits, jumps and end anchors
  // alone. Sweeping from the last state settles forward edges in one round, and loops that jump
  // backward need extra rounds. If the round cap is hit, the distances are left empty.
  const int32_t n = static_cast<int32_t>(p.states.size());
  // Whether the accept state is reached from s without reading (end anchors open).
  std::vector<uint8_t> ends(static_cast<size_t>(n), 0);
  std::vector<int32_t>& d = p.distance;
  d.assign(static_cast<size_t>(n), kPatternNoPath);
  auto valid = [n](int32_t s) { return s >= 0 && s < n; };
  auto better = [](int32_t current, int32_t candidate) {
    return candidate != kPatternNoPath && (current == kPatternNoPath || candidate < current);
  };
  bool settled = false;
  for (int round = 0; !settled; ++round) {
    if (round == kMaxDistanceRounds) {
      d.clear();  // no facts: the pattern is checked at the close only
      return;
    }
    bool changed = false;
    for (int32_t s = n - 1; s >= 0; --s) {
      const NfaState& st = p.states[static_cast<size_t>(s)];
      uint8_t e = 0;
      switch (st.kind) {
        case kNfaAccept: e = 1; break;
        case kNfaSplit: e = (valid(st.next) && ends[st.next]) || (valid(st.next2) && ends[st.next2]); break;
        case kNfaJump: e = valid(st.next) && ends[st.next]; break;
        case kNfaEndAnchor: e = valid(s + 1) && ends[s + 1]; break;
        default: break;
      }
      if (e && !ends[s]) {
        ends[s] = 1;
        changed = true;
      }
    }
    settled = !changed;
  }
  // The second phase repeats the relaxation for d[s], the fewest code points read from s to the
  // accept state. For example, "ab" gives 0 'a', 1 'b', 2 accept and d = {2, 1, 0}; the second
  // round only confirms that nothing changes.
  int rounds = 0;
  for (bool changed = true; changed; ++rounds) {
    if (rounds == kMaxDistanceRounds) {
      d.clear();  // no facts: the pattern is checked at the close only
      return;
    }
    changed = false;
    for (int32_t s = n - 1; s >= 0; --s) {
      const NfaState& st = p.states[static_cast<size_t>(s)];
      int32_t v = kPatternNoPath;
      switch (st.kind) {
        case kNfaAccept: v = 0; break;
        case kNfaSplit:
          if (valid(st.next)) v = d[st.next];
          if (valid(st.next2) && better(v, d[st.next2])) v = d[st.next2];
          break;
        case kNfaJump: if (valid(st.next)) v = d[st.next]; break;
        // Past an end anchor the text must end, so its distance is 0 if the accept state follows
        // without reading, and otherwise there is no path.
        case kNfaEndAnchor: if (ends[s]) v = 0; break;
        // A start anchor passes only at position 0, which the closures handle at the start, so
        // from a later position it leads nowhere.
        case kNfaStartAnchor: break;
        default:
          if (state_can_read(st) && valid(s + 1) && d[s + 1] != kPatternNoPath) v = d[s + 1] + 1;
          break;
      }
      if (better(d[s], v)) {
        d[s] = v;
        changed = true;
      }
    }
  }
}

}  // namespace

namespace {
void build_scan_table(CompiledPattern& p, uint64_t* budget);
}  // namespace

// out is cleared first, so a failed compile leaves valid at 0 and no states; match_pattern and the
// scans then accept every text. work receives the step count even on failure.
void compile_pattern(const std::string& pattern, CompiledPattern& out, uint64_t* work, uint64_t* table_budget) {
  out.states.clear();
  out.distance.clear();
  out.dfa_next.clear();
  out.dfa_sets.clear();
  out.dfa_matched.clear();
  out.dfa_remaining.clear();
  out.valid = 0;
  PatternCompiler c;
  c.code_points = decode_utf8_code_points(pattern);
  const int32_t root = parse_pattern_alternation(c);
  // The top-level alternation stops at ')', so anything left unread means a ')' without an opening
  // '('.
  if (!c.error && c.pos != c.code_points.size()) c.error = true;  // a stray ')'
  if (!c.error) count_node_states(c);
  // The tree's states plus the accept state must fit the limit; checked
  // before building so an oversized pattern costs no construction.
  if (!c.error && c.node_states[root] + 1 > kMaxPatternStates) c.error = true;
  if (!c.error) build_nfa(c, root);
  if (!c.error) add_nfa_state(c, kNfaAccept);
  if (work != nullptr) *work = c.steps;
  if (c.error) return;
  out.states = std::move(c.states);
  out.valid = 1;
  // The distances must be computed before the table, because build_scan_table returns at once
  // without them and the table's remaining counts are read from them.
  compute_distances(out);
  build_scan_table(out, table_budget);
}

// Called only on code point and class states. lower_bound finds the first range whose upper end is
// at least cp, and cp is inside only if that range also starts at or below cp; for example, with
// {'0','9'},{'A','Z'}, 'B' lands on {'A','Z'} and is inside.
bool state_reads(const NfaState& state, uint32_t cp) {
  if (state.kind == kNfaCodePoint) return static_cast<uint32_t>(state.code_point) == cp;
  const auto& r = state.ranges;
  // First range whose upper end is not below cp.
  auto it = std::lower_bound(r.begin(), r.end(), cp,
                             [](const CodePointRange& range, uint32_t v) { return range.second < v; });
  const bool inside = it != r.end() && it->first <= cp;
  return state.negated ? !inside : inside;
}

const std::vector<CodePointRange>& writable_code_points() {
  // Every Unicode scalar value, that is, all code points up to U+10FFFF apart from the surrogates
  // U+D800 to U+DFFF, as sorted and merged ranges.
  static const std::vector<CodePointRange> ranges{{0, 0xD7FF}, {0xE000, 0x10FFFF}};
  return ranges;
}

namespace {

// A set of NFA states over one position. marked is indexed by state; members lists the marked
// states, so clearing touches only those; waiting holds the states that must read the next code
// point.
struct StateSet {
  std::vector<uint8_t> marked;
  std::vector<int32_t> members;  // every marked state, to clear cheaply
  std::vector<int32_t> waiting;  // marked code point and class states
};

void clear_set(StateSet& set) {
  for (const int32_t s : set.members) set.marked[s] = 0;
  set.members.clear();
  set.waiting.clear();
}

// Marks everything reachable from `start` without consuming a code point.
void add_nfa_closure(const std::vector<NfaState>& states, StateSet& set, int32_t start, size_t position,
                     size_t length, std::vector<int32_t>& stack, bool& matched) {
  const int32_t count = static_cast<int32_t>(states.size());
  stack.clear();
  stack.push_back(start);
  while (!stack.empty()) {
    int32_t s = stack.back();
    stack.pop_back();
    // Follows a chain of next targets without using the stack and pushes only each split's second
    // target. Marking stops revisits, including cycles that read nothing, and indexes out of range
    // end the chain. A start anchor passes only at position 0, and an end anchor only when
    // position equals the text's length.
    while (s >= 0 && s < count && !set.marked[s]) {
      set.marked[s] = 1;
      set.members.push_back(s);
      const NfaState& state = states[s];
      switch (state.kind) {
        case kNfaSplit:
          stack.push_back(state.next2);
          s = state.next;
          continue;
        case kNfaJump:
          s = state.next;
          continue;
        case kNfaStartAnchor:
          if (position == 0) {
            ++s;
            continue;
          }
          break;
        case kNfaEndAnchor:
          if (position == length) {
            ++s;
            continue;
          }
          break;
        case kNfaAccept:
          matched = true;
          break;
        default:
          set.waiting.push_back(s);
          break;
      }
      break;
    }
  }
}

}  // namespace

// An invalid or empty pattern matches every text. Otherwise each position costs at most one visit
// per state. On an empty text both anchors pass at position 0, so "^$" matches "".
bool match_pattern(const CompiledPattern& pattern, const std::string& text) {
  if (!pattern.valid || pattern.states.empty()) return true;
  const std::vector<NfaState>& states = pattern.states;
  const std::vector<uint32_t> cps = decode_utf8_code_points(text);
  const size_t n = cps.size();
  StateSet current;
  StateSet next;
  current.marked.assign(states.size(), 0);
  next.marked.assign(states.size(), 0);
  std::vector<int32_t> stack;
  bool matched = false;
  add_nfa_closure(states, current, 0, 0, n, stack, matched);
  // Stops as soon as some closure reaches the accept state; the remaining code points cannot undo
  // a match.
  for (size_t i = 0; i < n && !matched; ++i) {
    // After the swap at the end of each pass, next holds the previous set, so it is cleared before
    // it is refilled.
    clear_set(next);
    const uint32_t cp = cps[i];
    for (const int32_t s : current.waiting) {
      const NfaState& state = states[s];
      if (state_reads(state, cp)) add_nfa_closure(states, next, s + 1, i + 1, n, stack, matched);
    }
    add_nfa_closure(states, next, 0, i + 1, n, stack, matched);  // a match may start anywhere
    std::swap(current, next);
  }
  return matched;
}

namespace {

// The states reached from `start` without reading, as `add_nfa_closure`
// marks them, except that an end anchor waits (the text may go on).
void scan_closure(const std::vector<NfaState>& states, PatternScratch& sc, int32_t start, bool at_start,
                  std::vector<int32_t>& out, uint8_t& matched) {
  const int32_t count = static_cast<int32_t>(states.size());
  sc.stack.clear();
  sc.stack.push_back(start);
  while (!sc.stack.empty()) {
    int32_t s = sc.stack.back();
    sc.stack.pop_back();
    // sc.marked is shared by every closure within one step, so a state reached from several
    // waiting states is listed in out only once; each step therefore resets it beforehand.
    while (s >= 0 && s < count && !sc.marked[static_cast<size_t>(s)]) {
      sc.marked[static_cast<size_t>(s)] = 1;
      const NfaState& state = states[static_cast<size_t>(s)];
      if (state.kind == kNfaSplit) {
        sc.stack.push_back(state.next2);
        s = state.next;
        continue;
      }
      if (state.kind == kNfaJump) {
        s = state.next;
        continue;
      }
      if (state.kind == kNfaStartAnchor) {
        if (!at_start) break;
        ++s;
        continue;
      }
      if (state.kind == kNfaAccept) {
        matched = 1;
        break;
      }
      out.push_back(s);  // code point, class or end anchor
      break;
    }
  }
}

// Whether the state can read some code point that lies in one of first's ranges.
bool ranges_meet(const NfaState& state, const std::vector<CodePointRange>& first) {
  for (const CodePointRange& r : first) {
    if (state.kind == kNfaCodePoint) {
      const uint32_t cp = static_cast<uint32_t>(state.code_point);
      if (cp >= r.first && cp <= r.second) return true;
      continue;
    }
    // A class meets [lo, hi] when some code point of it lies there.
    const auto& cls = state.ranges;
    if (!state.negated) {
      for (const CodePointRange& c : cls) {
        if (c.first <= r.second && c.second >= r.first) return true;
      }
      continue;
    }
    // Negated: some point of [lo, hi] outside every range.
    uint64_t lo = r.first;
    for (const CodePointRange& c : cls) {
      if (c.second < lo) continue;
      if (c.first > lo) break;
      lo = static_cast<uint64_t>(c.second) + 1;
      if (lo > r.second) break;
    }
    if (lo <= r.second) return true;
  }
  return false;
}

}  // namespace

namespace {

// An invalid or empty pattern counts as matched from the start, as in match_pattern. Start anchors
// pass only in this first closure.
void begin_nfa_scan(const CompiledPattern& p, PatternScan& scan, PatternScratch& sc) {
  scan.waiting.clear();
  scan.matched = 0;
  scan.started = 0;
  if (!p.valid || p.states.empty()) {
    scan.matched = 1;
    return;
  }
  sc.marked.assign(p.states.size(), 0);
  scan_closure(p.states, sc, 0, true, scan.waiting, scan.matched);
}

void step_nfa_scan(const CompiledPattern& p, PatternScan& scan, uint32_t cp, PatternScratch& sc) {
  if (scan.matched) return;  // a match found stays found
  scan.started = 1;
  // Each step gets fresh marks and restarts from state 0 with at_start false, so a start anchor no
  // longer passes.
  sc.marked.assign(p.states.size(), 0);
  sc.next.clear();
  for (const int32_t s : scan.waiting) {
    const NfaState& state = p.states[static_cast<size_t>(s)];
    if (state.kind == kNfaEndAnchor) continue;  // the text went on
    if (state_reads(state, cp)) scan_closure(p.states, sc, s + 1, false, sc.next, scan.matched);
  }
  scan_closure(p.states, sc, 0, false, sc.next, scan.matched);  // a match may start anywhere
  std::swap(scan.waiting, sc.next);
}

// Returns the fewest further code points after which a match can hold, or -1 when none can. When
// first is given, the next code point must come from those ranges: a waiting state counts only if
// it can read there, and an end anchor does not count, because it needs the text to end at once. A
// found match then costs that one code point. The loop stops early once the best count is within
// enough.
int64_t remaining_from(const CompiledPattern& p, const std::vector<int32_t>& waiting, bool matched,
                       const std::vector<CodePointRange>* first, int64_t enough) {
  if (matched) return first != nullptr ? 1 : 0;
  const std::vector<int32_t>& d = p.distance;
  if (d.size() != p.states.size()) return 0;  // no facts: never refuse
  int64_t best = -1;
  auto offer = [&best](int64_t v) {
    if (v >= 0 && (best < 0 || v < best)) best = v;
  };
  // A match that starts after one more code point (any: the search skips it).
  if (d[0] != kPatternNoPath) offer(1 + static_cast<int64_t>(d[0]));
  for (const int32_t s : waiting) {
    if (best >= 0 && best <= enough) return best;
    const NfaState& state = p.states[static_cast<size_t>(s)];
    if (state.kind == kNfaEndAnchor) {
      if (first == nullptr && d[static_cast<size_t>(s)] == 0) offer(0);
      continue;
    }
    if (!state_can_read(state) || static_cast<size_t>(s) + 1 >= d.size()) continue;
    if (first != nullptr && !ranges_meet(state, *first)) continue;
    const int32_t after = d[static_cast<size_t>(s) + 1];
    if (after != kPatternNoPath) offer(1 + static_cast<int64_t>(after));
  }
  return best;
}

// Builds sets by subset construction over the 128 ASCII code points, starting from the set that
// begin_nfa_scan yields. Sets are numbered in order of discovery, and dfa_next holds 128 entries
// per set, at index set * 128 + cp. Running out of budget or of sets returns before anything is
// stored, so no partial table is ever published.
void build_scan_table(CompiledPattern& p, uint64_t* budget) {
  if (p.distance.size() != p.states.size()) return;
  PatternScratch sc;
  // Every step of the table visits at most all states.
  const uint64_t per_step = p.states.size() + 1;
  // The key sorts the waiting states, so one set reached in different orders is stored only once.
  std::map<std::vector<int32_t>, int32_t> index;  // key: matched, started, sorted waiting
  std::vector<PatternScan> sets;
  auto key_of = [](const PatternScan& s) {
    std::vector<int32_t> key(s.waiting);
    std::sort(key.begin(), key.end());
    key.insert(key.begin(), {static_cast<int32_t>(s.matched), static_cast<int32_t>(s.started)});
    return key;
  };
  auto find_or_add = [&](PatternScan&& s) -> int32_t {
    std::vector<int32_t> key = key_of(s);
    auto it = index.find(key);
    if (it != index.end()) return it->second;
    if (sets.size() >= kMaxPatternTableSets) return -1;
    const int32_t id = static_cast<int32_t>(sets.size());
    index.emplace(std::move(key), id);
    sets.push_back(std::move(s));
    return id;
  };
  PatternScan start;
  begin_nfa_scan(p, start, sc);
  find_or_add(std::move(start));
  std::vector<int32_t> next;
  for (size_t s = 0; s < sets.size(); ++s) {
    for (uint32_t cp = 0; cp < 128; ++cp) {
      if (budget != nullptr) {
        if (*budget < per_step) return;
        *budget -= per_step;
      }
      // A copy is stepped, so the stored set stays unchanged while find_or_add may grow sets.
      PatternScan step = sets[s];
      step_nfa_scan(p, step, cp, sc);
      const int32_t id = find_or_add(std::move(step));
      if (id < 0) return;  // too many sets: the automaton is simulated instead
      next.push_back(id);
    }
  }
  p.dfa_next = std::move(next);
  for (PatternScan& s : sets) {
    // The remaining counts are precomputed without a first constraint, which is the only form that
    // begin and step scans read from the table directly.
    p.dfa_remaining.push_back(remaining_from(p, s.waiting, s.matched != 0, nullptr, 0));
    p.dfa_matched.push_back(s.matched);
    p.dfa_sets.push_back(std::move(s.waiting));
  }
}

}  // namespace

// In table mode the start set is always set 0, because it was the first one added, and waiting
// stays empty, since the table row stands for it.
void begin_pattern_scan(const CompiledPattern& p, PatternScan& scan, PatternScratch& sc) {
  if (!p.dfa_sets.empty()) {
    scan.waiting.clear();
    scan.table_set = 0;
    scan.matched = p.dfa_matched[0];
    scan.started = 0;
    return;
  }
  scan.table_set = -1;
  begin_nfa_scan(p, scan, sc);
}

void step_pattern_scan(const CompiledPattern& p, PatternScan& scan, uint32_t cp, PatternScratch& sc) {
  if (scan.matched) return;
  if (scan.table_set >= 0) {
    // ASCII input follows the table. The first non-ASCII code point copies the set's waiting
    // states and continues as NFA simulation for the rest of the text.
    if (cp < 128) {
      scan.table_set = p.dfa_next[static_cast<size_t>(scan.table_set) * 128 + cp];
      scan.matched = p.dfa_matched[static_cast<size_t>(scan.table_set)];
      scan.started = 1;
      return;
    }
    scan.waiting = p.dfa_sets[static_cast<size_t>(scan.table_set)];  // leaves the table
    scan.table_set = -1;
  }
  step_nfa_scan(p, scan, cp, sc);
}

// Without a first constraint, a table set answers from the precomputed count; with one, the count
// is recomputed from the set's stored waiting states.
int64_t pattern_scan_remaining(const CompiledPattern& p, const PatternScan& scan,
                               const std::vector<CodePointRange>* first, int64_t enough) {
  if (scan.table_set >= 0) {
    const size_t s = static_cast<size_t>(scan.table_set);
    if (first == nullptr) return p.dfa_remaining[s];
    return remaining_from(p, p.dfa_sets[s], p.dfa_matched[s] != 0, first, enough);
  }
  return remaining_from(p, scan.waiting, scan.matched != 0, first, enough);
}

// Fills out with the code points that, read next, still leave a match possible within room code
// points, counting that one. It is empty when room is below 1 or when no code point qualifies. For
// example, with "ab" after 'a' and room 1, only 'b' qualifies, since a fresh start needs 3.
void pattern_scan_next_ranges(const CompiledPattern& p, const PatternScan& scan, int64_t room,
                              std::vector<CodePointRange>& out) {
  out.clear();
  if (room < 1) return;
  const bool table = scan.table_set >= 0;
  const bool matched = table ? p.dfa_matched[static_cast<size_t>(scan.table_set)] != 0 : scan.matched != 0;
  const std::vector<int32_t>& waiting = table ? p.dfa_sets[static_cast<size_t>(scan.table_set)] : scan.waiting;
  const std::vector<int32_t>& d = p.distance;
  // A match found stays found; one may start after any code point; without
  // facts nothing is refused.
  if (matched || d.size() != p.states.size() || (d[0] != kPatternNoPath && 1 + static_cast<int64_t>(d[0]) <= room)) {
    out.push_back({0, kLargestCodePoint});
    return;
  }
  for (const int32_t s : waiting) {
    const NfaState& state = p.states[static_cast<size_t>(s)];
    if (state.kind == kNfaEndAnchor || !state_can_read(state) || static_cast<size_t>(s) + 1 >= d.size()) continue;
    const int32_t after = d[static_cast<size_t>(s) + 1];
    if (after == kPatternNoPath || 1 + static_cast<int64_t>(after) > room) continue;
    if (state.kind == kNfaCodePoint) {
      const uint32_t cp = static_cast<uint32_t>(state.code_point);
      out.push_back({cp, cp});
    } else if (!state.negated) {
      out.insert(out.end(), state.ranges.begin(), state.ranges.end());
    } else {
      // Adds the complement of the sorted ranges up to kLargestCodePoint; for example, a class
      // with the single range {'\n','\n'} yields {0, 9} and {11, kLargestCodePoint}.
      uint32_t lo = 0;  // the gaps between the ranges
      for (const CodePointRange& r : state.ranges) {
        if (r.first > lo) out.push_back({lo, r.first - 1});
        lo = r.second + 1;
      }
      if (lo <= kLargestCodePoint) out.push_back({lo, kLargestCodePoint});
    }
  }
  normalize_ranges(out);
}

// Appends to out the intersection of two ascending, disjoint range lists, stepping past whichever
// range ends first. For example, {0,5},{10,20} with {3,12} gives {3,5},{10,12}. out is not cleared
// first.
void add_shared_ranges(const std::vector<CodePointRange>& a, const std::vector<CodePointRange>& b,
                       std::vector<CodePointRange>& out) {
  for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    const uint32_t lo = std::max(a[i].first, b[j].first);
    const uint32_t hi = std::min(a[i].second, b[j].second);
    if (lo <= hi) out.push_back({lo, hi});
    if (a[i].second < b[j].second) {
      ++i;
    } else {
      ++j;
    }
  }
}

}  // namespace tarvex
