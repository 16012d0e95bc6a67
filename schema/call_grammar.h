#pragma once
// The call grammar: answers, one byte at a time, whether a text is still the
// beginning of a compact call list whose calls name declared tools and whose
// arguments fit those tools' schemas.
//
//   [ ] | [ call (, call)* ]     call = {"name":"<tool>","arguments":<object>}
//
// A grammar is a value: the decoder copies it for every candidate token and
// steps the copy. What never changes while a list is written (the tools, the
// allowed names, the grounding text, the keys of finished calls) is shared,
// so a copy costs a few small buffers; copy-assigning into a grammar kept for
// trials reuses its buffers and allocates nothing in the common case.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "schema/joint_search.h"
#include "schema/json.h"
#include "schema/schema.h"
#include "schema/schema_cursor.h"

namespace tarvex {

// Lexer and structure codes of the acceptor.
inline constexpr std::int32_t kLexBetween = 0;
inline constexpr std::int32_t kLexString = 1;
inline constexpr std::int32_t kLexEscape = 2;
inline constexpr std::int32_t kLexUnicode = 3;
inline constexpr std::int32_t kLexNumber = 4;
inline constexpr std::int32_t kLexLiteral = 5;

inline constexpr std::int32_t kExpectValue = 0;
inline constexpr std::int32_t kExpectKeyOrClose = 1;
inline constexpr std::int32_t kExpectColon = 2;
inline constexpr std::int32_t kExpectMemberEnd = 3;   // ',' or '}'
inline constexpr std::int32_t kExpectElementEnd = 4;  // ',' or ']'

// Character-at-a-time JSON syntax, no blanks anywhere.
struct JsonAcceptor {
  std::string stack;  // 'a' array, 'o' object, outermost first
  std::int32_t lexer = kLexBetween;
  std::int32_t structure = kExpectValue;
  std::int32_t number_state = 0;
  std::int32_t hex_left = 0;
  const char* literal = nullptr;  // "true", "false" or "null"
  std::int32_t literal_index = 0;
  std::uint8_t string_is_key = 0;
  std::uint8_t done = 0;  // the outermost container has closed
  // Inside a string only well-formed UTF-8 is taken: the continuation bytes
  // a sequence still needs and the range the next one must lie in.
  std::uint8_t utf8_left = 0;
  std::uint8_t utf8_low = 0x80;
  std::uint8_t utf8_high = 0xBF;
  // A "\u" escape: the value of its digits so far, and whether an escaped
  // high surrogate waits for its low one, which alone may follow.
  std::uint32_t escape_value = 0;
  std::uint8_t high_surrogate = 0;
  // The last byte opened the top container, so an empty close may follow.
  std::uint8_t just_opened = 0;
};

bool accept_json_char(JsonAcceptor& acceptor, unsigned char c);

// One open array of the arguments. Element texts are held as ranges of
// `CallGrammar::arguments`.
struct ArrayFrame {
  std::uint64_t depth = 0;  // stack length including this array's entry
  std::int32_t count = 0;   // elements ended
  std::int32_t run = 0;     // elements in a row equal to their predecessor
  std::uint64_t previous_start = 0;  // the last ended element
  std::uint64_t previous_size = 0;
  std::uint64_t current_start = 0;  // the element being written
};

// An array holds at most this many elements, and at most kMaxEqualRun + 1
// equal elements in a row.
inline constexpr std::int32_t kMaxArrayElements = 64;
inline constexpr std::int32_t kMaxEqualRun = 6;

// The list and the call object are two levels of the document, so the
// arguments may nest this deep and still read back with the JSON reader: a
// value inside the deepest container sits at the reader's last depth.
inline constexpr std::uint64_t kMaxArgumentsDepth = static_cast<std::uint64_t>(kJsonMaxDepth) - 3;

// The next cursor set is built here; its contents mean nothing between bytes,
// so copies neither take nor give them and a grammar keeps its own buffers.
struct CursorScratch {
  std::vector<SchemaCursor> items;
  PatternScratch pattern;
  PatternScan probe;
  std::vector<CodePointRange> ranges;
  JointScratch joint;
  std::vector<PatternScan> witness_scans;
  CursorScratch() = default;
  CursorScratch(const CursorScratch&) {}
  CursorScratch& operator=(const CursorScratch&) { return *this; }
  CursorScratch(CursorScratch&&) noexcept = default;
  CursorScratch& operator=(CursorScratch&&) noexcept = default;
};

struct AheadSearch;

// The arguments texts of a tool's completed calls as a tree of their bytes,
// with, per prefix, whether arguments that begin with it can still be
// completed other than by one of those texts. The answers follow from the
// texts alone and are filled on demand, each once.
struct RepeatTrie {
  struct Node {
    std::int32_t first_child = -1;
    std::int32_t next_sibling = -1;
    char byte = 0;
    std::uint8_t ends = 0;    // a completed call's arguments end here
    std::int8_t answer = 0;   // 0 not known yet, 1 a fresh completion exists, -1 none
  };
  std::string name;         // the tool
  std::vector<Node> nodes;  // nodes[0]: no byte of the arguments yet
  // The search run ahead of the calls being written along the texts, while
  // they follow one path (null before it starts and once it has ended).
  std::shared_ptr<AheadSearch> ahead;
  std::uint8_t ahead_started = 0;
};

// The calls a list has completed, shared by a grammar's copies.
struct FinishedCalls {
  std::vector<std::string> keys;  // "name|arguments" of each, in order
  // One tree per tool asked about, built on demand from the keys; held by
  // pointer, so that one in use stays put while another is added.
  mutable std::vector<std::unique_ptr<RepeatTrie>> tries;
};

// The first piece of the grounding text a grounded string node admits, as
// a search from an empty value with nothing taken finds it (`found`), or
// nothing certain (`gave_up`).
struct GroundedPiece {
  TextPiece piece;
  std::uint8_t found = 0;
  std::uint8_t gave_up = 0;
};

// What a list has found out about its grounding text, or about having
// none, shared by a grammar's copies: the nodes asked about (address and
// form), and whether each admits a value under the text; the first piece
// of each grounded string node. Filled on demand; the text alone decides.
struct GroundingFacts {
  mutable std::unordered_map<std::uintptr_t, bool> admits;
  mutable std::unordered_map<const SchemaNode*, GroundedPiece> pieces;
};

// `tools`, `chosen` and `grounding_text` are borrowed: what they point at
// must outlive the grammar and every copy of it.
struct CallGrammar {
  const std::vector<ToolSchema>* tools = nullptr;  // borrowed
  std::int32_t state = 0;                          // 0..9; 9 = the list is closed
  const char* literal = "";                        // the literal being matched (states 2 and 4)
  std::int32_t literal_index = 0;
  std::string name;  // tool name written so far
  JsonAcceptor json;
  std::uint8_t arguments_started = 0;
  const ToolSchema* chosen = nullptr;  // borrowed
  // The completed calls; replaced, never changed but for its cache.
  std::shared_ptr<const FinishedCalls> finished_calls;
  std::vector<ArrayFrame> array_frames;
  std::string arguments;  // the arguments text accepted so far
  // Where `arguments` stands in the tree of the chosen tool's earlier
  // arguments texts (`finished_calls`), or -1 when none of them begins
  // with it: a byte may leave no completion but a repeat only while some do.
  std::int32_t repeat_node = -1;
  std::uint8_t refuse_empty_list = 0;
  // When not empty, only these tools may be called; shared, never changed.
  std::shared_ptr<const std::vector<std::string>> allowed_names;
  const std::string* grounding_text = nullptr;  // borrowed; null = grounding off
  std::shared_ptr<const GroundingFacts> grounding;  // set for every list, with a text or without
  std::vector<SchemaCursor> cursors;
  std::string value_text;  // current key or scalar: decoded string or number characters
  std::uint64_t value_code_points = 0;
  std::uint8_t char_produced = 1;  // the last byte added a character to value_text
  std::int32_t escape_state = 0;   // 0 plain, 1 after backslash, 2..5 hex digits
  std::string hex_digits;
  std::uint32_t pending_high_surrogate = 0;
  CursorScratch scratch;
};

// Whether the grounding text leaves `node` no value (`form` 0), or no object
// (1) or array (2) of it; only asked where a mark leaves it to the text.
// Without a text grounded values are values like any other, which the marks
// could not tell either: enough distinct ones for a unique array, say.
bool grounding_admits_nothing(const CallGrammar& g, const SchemaNode& node, int form);

// Whether no value of `node` can be written in this grammar: it is
// unsatisfiable, or the grounding text holds nothing it needs.
inline bool admits_nothing(const CallGrammar& g, const SchemaNode& node) {
  if (node.unsatisfiable) return true;
  return (node.grounding_decides || is_grounded_number(node)) && grounding_admits_nothing(g, node, 0);
}

// The same for the container `opener` ('{' or '[') begins, where `node`
// gives it a frame.
inline bool container_admits_nothing(const CallGrammar& g, const SchemaNode& node, unsigned char opener) {
  const unsigned marks = opener == '[' ? node.container_marks >> 2 : node.container_marks;
  if (marks & kObjectAdmitsNothing) return true;
  return (marks & kObjectGroundingDecides) && grounding_admits_nothing(g, node, opener == '[' ? 2 : 1);
}

// Sets a grammar up for a new list (state 0). `allowed_names` empty = any tool.
void reset_call_grammar(CallGrammar& grammar, const std::vector<ToolSchema>* tools,
                        bool refuse_empty_list, std::vector<std::string> allowed_names = {},
                        const std::string* grounding_text = nullptr);

// True when the text so far plus `c` is still a prefix of an admitted call
// list; the grammar has then advanced. After false the grammar is unusable.
bool accept_call_char(CallGrammar& grammar, unsigned char c);

// accept_call_char for each byte of `text` in turn, until one is refused.
bool accept_call_text(CallGrammar& grammar, std::string_view text);

// The keys of the completed calls, in order.
const std::vector<std::string>& finished_call_keys(const CallGrammar& grammar);

// Value text of the grammar, given the acceptor's lexer before the byte.
void track_value_text(CallGrammar& grammar, std::int32_t lexer_before, unsigned char c);
bool decode_value_char(CallGrammar& grammar, unsigned char c);

}  // namespace tarvex
