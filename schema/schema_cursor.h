#pragma once
// Schema cursors: the positions in a tool's compiled schema tree that the
// arguments written so far can still be at. The call grammar steps them by
// every byte its JSON acceptor has accepted.

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "schema/schema.h"

namespace tarvex {

struct CallGrammar;

// Value modes of a frame.
inline constexpr std::int32_t kValueNone = 0;
inline constexpr std::int32_t kValueKey = 1;
inline constexpr std::int32_t kValueString = 2;          // enum, length limit or pattern
inline constexpr std::int32_t kValueNumber = 3;          // integer, bound, multipleOf or enum numbers
inline constexpr std::int32_t kValueGroundedString = 4;  // must occur in the grounding text
inline constexpr std::int32_t kValueGroundedNumber = 5;

// More alternatives than this for one byte leave that value free.
inline constexpr std::size_t kMaxSchemaCursors = 16;
// Objects track at most this many properties; later ones cannot be written.
inline constexpr std::size_t kTrackedProperties = 256;

// One constrained container that is open.
struct SchemaFrame {
  std::uint64_t depth = 0;  // stack length of the container (the arguments object is 1)
  const SchemaNode* node = nullptr;
  std::bitset<kTrackedProperties> used;  // properties already written
  const SchemaNode* current = nullptr;   // schema of the member value or element being written
  std::int32_t count = 0;                // array elements started
  std::int32_t value_mode = kValueNone;
  std::uint64_t element_start = 0;  // offset in `arguments` where the current element began
  std::vector<std::string> seen;    // canonical texts of earlier elements ("uniqueItems")
  // The container is an object ('{'), else an array: decided by the bracket,
  // so a schema with both properties and items is applied as the value shows.
  std::uint8_t is_object = 0;
};

// One path through the schema tree, innermost frame last.
struct SchemaCursor {
  std::vector<SchemaFrame> frames;
};

// Appends a frame for `node` at `depth`; `opener` is the bracket that opened
// the container. Array frames start with the node's first items entry.
void push_schema_frame(SchemaCursor& cursor, std::uint64_t depth, const SchemaNode& node,
                       unsigned char opener = '{');

// Steps every cursor of `grammar` by byte `c`; `lexer`, `structure` and
// `depth` are the acceptor's before `c`. False when no cursor survives.
bool advance_schema_cursors(CallGrammar& grammar, std::int32_t lexer, std::int32_t structure,
                            std::uint64_t depth, unsigned char c);

bool schema_cursors_equal(const SchemaCursor& a, const SchemaCursor& b);

bool type_accepts_first_char(const SchemaNode& node, unsigned char c);
bool has_array_constraints(const SchemaNode& node);
bool has_unused_property(const SchemaFrame& frame);
bool is_prefix_of_any(const std::string& text, const std::vector<std::string>& texts);

// The double a JSON number text stands for, as the C-locale strtod gives it
// (overflow to infinity, underflow to zero); independent of the locale.
double json_number_value(const std::string& text);

// |v / m - round(v / m)| <= 1e-9, the library's test of "multipleOf".
bool is_multiple_of(double v, double m);

// Text under which two JSON values compare equal exactly when they are equal
// as JSON values (numbers by value, strings decoded, members in any order).
// `text` is one compact value; false when it cannot be read.
bool canonical_json_text(const std::string& text, std::string& out);

}  // namespace tarvex
