#pragma once
// What the schema cursors' units share: the cursor's steps
// (schema_cursor.cpp) ask the fitting of numbers (number_fit.cpp), the
// string-constraint search (string_constraints.cpp), the values a node can
// still take (node_values.cpp), the searches of the grounding text
// (grounded_search.cpp) and the open elements of unique arrays
// (unique_elements.cpp). Nothing here is for callers outside them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "schema/call_grammar.h"
#include "schema/joint_search.h"
#include "schema/pattern.h"
#include "schema/schema.h"
#include "schema/schema_cursor.h"

namespace tarvex {

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline bool is_number_char(unsigned char c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

inline bool is_object_schema(const SchemaNode& n) { return !n.properties.empty() || n.has_properties_object; }

inline const SchemaNode* first_items(const SchemaNode& n) { return n.items.empty() ? nullptr : &n.items.front(); }

inline bool has_string_constraints(const SchemaNode& n) {
  return !n.enum_strings.empty() || n.min_length >= 0 || n.max_length >= 0 || !n.patterns.empty();
}

inline bool has_number_constraints(const SchemaNode& n) {
  return n.type == SchemaType::integer || n.has_minimum || n.has_maximum || n.multiple_of > 0 ||
         !n.enum_numbers.empty();
}

// An empty grounding text is on: the user's words then hold nothing to
// ground a value on.
inline bool grounding_on(const CallGrammar& g) { return g.grounding_text != nullptr; }

inline bool grounding_contains(const CallGrammar& g, const std::string& text) {
  return g.grounding_text != nullptr && g.grounding_text->find(text) != std::string::npos;
}

// ---- numbers (number_fit.cpp) -----------------------------------------------

// Values a number may no longer take: the earlier elements of a unique
// array. Null or empty when none is taken.
using TakenValues = std::vector<double>;

constexpr std::size_t kMaxNumberBytes = 20;

// Numbers are equal by value, exactly, as their canonical texts are.
bool is_taken(const TakenValues* taken, double v);

// How many values in [a, b] (each end open or closed) the node admits,
// counted up to `limit`: inside its bounds and, with `multiple_of`, a
// multiple; `integers` limits the values to integers. A taken value does not
// count; a range of reals counts as `limit`. A count below `limit` puts the
// values counted into `values` when given.
std::size_t range_count(const SchemaNode& h, double a, bool a_open, double b, bool b_open, bool integers,
                        const TakenValues* taken, std::size_t limit, TakenValues* values = nullptr);

// Whether [a, b] holds a value the node admits that is not taken.
bool range_admits(const SchemaNode& h, double a, bool a_open, double b, bool b_open, bool integers,
                  const TakenValues* taken = nullptr);

// Whether `s` is a whole JSON number.
bool json_number_complete(const std::string& s);

// Some allowed number that can be written (a whole JSON number of at most
// kMaxNumberBytes bytes) continues the text so far.
bool enum_number_prefix_ok(const SchemaNode& h, const std::string& t, const TakenValues* taken = nullptr);

// Whether some completion of the number text written so far (at most
// kMaxNumberBytes long, no fraction or exponent for an integer) gives a
// value within the node's bounds and step. The text is a prefix the JSON
// acceptor took.
bool number_can_fit(const SchemaNode& h, const std::string& t, const TakenValues* taken = nullptr);

// The values of the numbers among canonical element texts.
TakenValues numbers_among(const std::vector<std::string>& seen);

// When a constrained number has ended (the byte after it).
bool number_final_ok(const CallGrammar& g, const SchemaNode& h);

// A byte that continues a constrained number (`value_text` already holds it).
bool number_char_ok(const CallGrammar& g, const SchemaNode& h, unsigned char c, const TakenValues* taken);

// ---- strings under patterns and lengths (string_constraints.cpp) ------------

// The code points the next character of a string can still be while an
// escape or a lone high surrogate is pending; false when nothing is.
bool pending_code_points(const CallGrammar& g, std::vector<CodePointRange>& out);

// The code point whose well-formed UTF-8 form starts `text` at `from`.
bool leading_code_point(const std::string& text, std::size_t from, std::uint32_t& cp);

bool in_ranges(std::uint32_t cp, const std::vector<CodePointRange>& ranges);

// Whether `target` starts with the text so far and its next character is
// one the pending escape can still give.
bool pending_fits(const CallGrammar& g, const std::vector<CodePointRange>& next, const std::string& target);

std::uint64_t range_size(const std::vector<CodePointRange>& ranges);

// Work bounds of the joint searches, in steps of one pattern's thread: what
// one byte may spend, and what the compiler spends deciding whether a node
// admits any string at all. Past them a string is refused, never guessed.
constexpr std::uint64_t kJointStepsPerByte = std::uint64_t{1} << 14;
constexpr std::uint64_t kJointStepsAtCompile = std::uint64_t{1} << 15;
// The pieces of the next code points a joint question splits into at most.
constexpr std::size_t kMaxJointPieces = 16;
// The pattern states visited at most in checking that a witness a code
// point left still completes the string.
constexpr std::uint64_t kWitnessRepairSteps = std::uint64_t{1} << 13;

// Whether every pattern alone can still match some continuation of a
// string of `count` code points whose scans are `scans`, within the length
// limit; while an escape or a sequence is pending its code point lies in
// `first` (and is not in `count`). Needed, and enough wherever each pattern
// alone tells.
bool each_pattern_live(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count,
                       const std::vector<CodePointRange>* first = nullptr);

// The code points that may follow a string of `count` code points whose
// pattern scans are `scans`, each proven to leave a way on that keeps every
// pattern and the lengths; `first` (when given) limits them further. The
// joint searches take their steps from `budget`: once it runs out, what is
// left unproven is not offered.
void next_code_points(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count,
                      const std::vector<CodePointRange>* first, std::vector<CodePointRange>& out,
                      JointScratch& scratch, std::uint64_t& budget);

// Whether some string satisfies the node's lengths and patterns, as decided
// when it was compiled.
bool string_constraints_admit(const SchemaNode& n);

// Whether a string of `count` code points with these scans may close.
bool string_may_end(const SchemaNode& h, const std::vector<PatternScan>& scans, std::uint64_t count);

// Reads the code points of the value text that no later byte can change:
// a lead byte still waiting for its continuation bytes stays unread.
// Inlined: a patterned string's step runs it at every byte.
[[gnu::always_inline]] inline void read_settled_code_points(CallGrammar& g, SchemaFrame& f, const SchemaNode& h) {
  const std::string& t = g.value_text;
  std::size_t i = static_cast<std::size_t>(f.pattern_bytes);
  while (i < t.size()) {
    const unsigned char b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
      for (std::size_t p = 0; p < f.pattern_scans.size(); ++p) {
        PatternScan& scan = f.pattern_scans[p];
        const CompiledPattern& pattern = *h.patterns[p];
        if (scan.matched) continue;
        if (scan.table_set >= 0) {  // the table's step, without a call
          scan.table_set = pattern.dfa_next[static_cast<std::size_t>(scan.table_set) * 128 + b];
          scan.matched = pattern.dfa_matched[static_cast<std::size_t>(scan.table_set)];
          scan.started = 1;
          continue;
        }
        step_pattern_scan(pattern, scan, b, g.scratch.pattern);
      }
      ++i;
      continue;
    }
    std::uint32_t cp = b;
    std::size_t used = 1;
    std::size_t len = 0;
    if ((b & 0xE0) == 0xC0) len = 2;
    else if ((b & 0xF0) == 0xE0) len = 3;
    else if ((b & 0xF8) == 0xF0) len = 4;
    if (len != 0) {
      std::size_t k = 1;
      while (k < len && i + k < t.size() && (static_cast<unsigned char>(t[i + k]) & 0xC0) == 0x80) ++k;
      if (k == len) {
        cp = b & (0x7F >> len);
        for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (static_cast<unsigned char>(t[i + j]) & 0x3F);
        used = len;
      } else if (i + k == t.size()) {
        break;  // the sequence may still complete
      }
    }
    for (std::size_t p = 0; p < f.pattern_scans.size(); ++p) {
      step_pattern_scan(*h.patterns[p], f.pattern_scans[p], cp, g.scratch.pattern);
    }
    i += used;
  }
  f.pattern_bytes = i;
}

// The code points the open string's next character may be while a UTF-8
// sequence or an escape is pending, into `out`; false when nothing is. The
// settled code points must have been read: a sequence pending is the bytes
// past them, and has been counted in `value_code_points` already.
bool pending_ranges(const CallGrammar& g, const SchemaFrame& f, std::vector<CodePointRange>& out);

// Whether the open string of `f` can still go on to a value the patterns
// and lengths of `h` admit: exact wherever each pattern alone tells or the
// joint search finishes within its budget, and refused where it does not.
bool patterns_live(CallGrammar& g, SchemaFrame& f, const SchemaNode& h);

// The scans of a string of `h` (with patterns) before its first code
// point; `grounded` when the grounding text must hold it.
void initial_pattern_scans(CallGrammar& g, const SchemaNode& h, bool grounded, std::vector<PatternScan>& scans);

// The scans of a string of `h` that has just opened in `f`.
void begin_pattern_scans(CallGrammar& g, SchemaFrame& f, const SchemaNode& h);

// ---- values a node can take (node_values.cpp) -------------------------------

// The canonical texts of distinct values a node admits, listed up to a
// limit: `many` says at least that many exist, and `texts` may then hold
// fewer.
struct ValueList {
  std::vector<std::string> texts;
  bool many = false;
  // The texts again once there are more than a few: a list thousands long
  // (the arrays a unique array of arrays can hold) is not searched through
  // for every value added.
  std::unordered_set<std::string> index;
};

void add_value(ValueList& out, std::string text, std::size_t limit);
void append_canonical_number(std::string& out, double d);
std::string canonical_number(double d);
std::string canonical_string(const std::string& decoded);

// Lists up to `limit` values of `h` (null: a free value) into `out`, which
// may already hold some; each is counted once. Free strings and numbers,
// patterns and objects without declared properties count as many. `g` is
// null where no grounding text is known yet: grounded values count as many.
void list_values(const CallGrammar* g, const SchemaNode* h, std::size_t limit, ValueList& out);

// How many values `h` admits that are not among `seen` (the canonical texts
// of a unique array's earlier elements), counted up to `limit`; `g` is null
// where no grounding text is known yet.
std::size_t fresh_values(const CallGrammar* g, const SchemaNode* h, const std::vector<std::string>& seen,
                         std::size_t limit);

// The lengths an array of `h` can have.
std::pair<std::int32_t, std::int32_t> array_lengths(const SchemaNode& h);

// Whether `v` can follow `written` in an array: no more than
// kMaxEqualRun + 1 equal elements stand in a row.
bool may_follow(const std::vector<std::string>& written, const std::string& v);

// Whether an enum value can stand under the node's own length limits and
// patterns.
bool enum_value_fits(const SchemaNode& h, const std::string& value);
bool enum_checks_fit(const SchemaNode& h);

bool seen_holds(const std::vector<std::string>* seen, const std::string& canonical);

// The earlier elements when `f` is a unique array that has some. Asked at
// every byte of a string: inline.
inline const std::vector<std::string>* unique_seen(const SchemaFrame& f) {
  return !f.is_object && f.node->unique_items && !f.seen.empty() ? &f.seen : nullptr;
}

// The strings among canonical element texts that go on from the text `t`
// (decoded, as the value text is), decoded.
std::vector<std::string> strings_going_on(const std::vector<std::string>& seen, const std::string& t);

// The earlier elements of the unique array `f` that are strings going on
// from the value text, decoded.
std::vector<std::string> taken_strings(const CallGrammar& g, const SchemaFrame& f);

// The numbers among the earlier elements of the unique array `f`, which an
// element may no longer take; null when there are none.
const TakenValues* taken_numbers(const SchemaFrame& f, TakenValues& out);

// Some enum value that can stand, and that no earlier element of a unique
// array took, continues the text so far; `next` limits its next character
// while an escape is pending.
bool enum_prefix_ok(const CallGrammar& g, const SchemaNode& h, const std::vector<CodePointRange>* next,
                    const std::vector<std::string>* seen);

// The places a search for a fresh string weighs at most, each with a joint
// budget of its own.
constexpr std::size_t kFreshPlaces = 16;

// Whether some string that goes on from the open value of `f` keeps the
// patterns and lengths of `h` and is none of `taken` (decoded strings).
bool string_completion_fresh(CallGrammar& g, SchemaFrame& f, const SchemaNode& h,
                             const std::vector<std::string>& taken);

// Where the patterns of a string node `h` are read together: whether a
// string of it that is none of the strings among `seen` (canonical element
// texts) can begin, decided as its opening quotation mark will be, so that
// an element offered is one that can be written.
bool fresh_string_ahead(CallGrammar& g, const SchemaNode& h, const std::vector<std::string>& seen);

// In a unique array, some way on for the open string that no earlier
// element took (enum values are checked against them one by one).
inline bool unique_string_fresh(CallGrammar& g, SchemaFrame& f, const SchemaNode& h) {
  return unique_seen(f) == nullptr || !h.enum_strings.empty() || string_completion_fresh(g, f, h, taken_strings(g, f));
}

// ---- the grounding text (grounded_search.cpp) -------------------------------

// Work bound for the searches of the grounding text and of values, in steps
// along a text. Past it a search of the grounding text gives up, and the
// give-up sticks: the text's hold on the value is lifted for the rest of it
// (`lift_grounding`).
constexpr std::size_t kFreshSearchSteps = std::size_t{1} << 16;

// What a bounded search found: enough values, none, or nothing certain
// (it gave up).
enum class Found { none, enough, gave_up };

// The values a grounded number of `h` can take that are not taken, up to
// `limit`: the numbers the grounding text holds.
void grounded_number_values(const CallGrammar& g, const SchemaNode& h, const TakenValues* taken, std::size_t limit,
                            ValueList& out);

// The strings of the grounding text (its pieces) a grounded string of `h`
// can be, up to `limit`; a search that gives up counts them as many.
void grounded_string_values(const CallGrammar& g, const SchemaNode& h, std::size_t limit, ValueList& out);

// Whether the grounding text spells the value text at the place of the
// witness of `f`; it is held against the new bytes only.
bool witness_spells(const CallGrammar& g, SchemaFrame& f, const std::string& value);

// The open grounded string of `f`: whether some piece of the grounding text
// that begins with it fits `h` and is none of `taken` (decoded).
Found grounded_string_holds(CallGrammar& g, SchemaFrame& f, const SchemaNode& h,
                            const std::vector<std::string>& taken);

// The open grounded number of `f`, likewise: some whole number of the text
// that begins with it fits `h` and is not taken.
Found grounded_number_holds(const CallGrammar& g, SchemaFrame& f, const SchemaNode& h, const TakenValues* taken);

// A search that gave up leaves the rest of the value to its own
// constraints, which are still checked.
void lift_grounding(SchemaFrame& f);

// Whether the node holds a grounded value anywhere.
bool holds_grounded(const SchemaNode& n);

// ---- unique arrays (unique_elements.cpp) ------------------------------------

// Whether each unique array of `cursor` whose element being written is a
// container still open can still get an element none of its earlier ones
// is; `c` is the byte just taken, not yet in `arguments`.
bool open_elements_fresh(CallGrammar& g, SchemaCursor& cursor, unsigned char c);

}  // namespace tarvex
