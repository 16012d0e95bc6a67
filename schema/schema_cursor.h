#pragma once
// Schema cursors: the positions in a tool's compiled schema tree that the
// arguments written so far can still be at. The call grammar steps them by
// every byte its JSON acceptor has accepted.

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "schema/pattern.h"
#include "schema/schema.h"

namespace tarvex {

struct CallGrammar;
struct JointWitness;

// Value modes of a frame.
inline constexpr std::int32_t kValueNone = 0;
inline constexpr std::int32_t kValueKey = 1;
inline constexpr std::int32_t kValueString = 2;          // enum, length limit or pattern
inline constexpr std::int32_t kValueNumber = 3;          // integer, bound, multipleOf or enum numbers
inline constexpr std::int32_t kValueGroundedString = 4;  // must occur in the grounding text
inline constexpr std::int32_t kValueGroundedNumber = 5;

// A piece of the grounding text, [begin, end) there; none when `begin` is
// kNoPiece. Small, as every frame holds one: a piece past 4 GiB is not
// kept, and is then looked for again.
inline constexpr std::uint32_t kNoPiece = UINT32_MAX;
struct TextPiece {
  std::uint32_t begin = kNoPiece;
  std::uint32_t end = 0;
};

// More alternatives than this for one byte leave that value free.
inline constexpr std::size_t kMaxSchemaCursors = 16;
// Which of an object's properties have been written: one bit per declared
// property. The first 256 live in place, so copying the frame of a common
// object allocates nothing; a wider object keeps the rest on the heap.
class PropertySet {
 public:
  bool test(std::size_t i) const {
    if (i < kInlineBits) return (inline_[i / 64] >> (i % 64)) & 1u;
    const std::size_t word = (i - kInlineBits) / 64;
    return word < extra_.size() && ((extra_[word] >> (i % 64)) & 1u);
  }
  void set(std::size_t i) {
    if (i < kInlineBits) {
      inline_[i / 64] |= std::uint64_t{1} << (i % 64);
      return;
    }
    const std::size_t word = (i - kInlineBits) / 64;
    if (word >= extra_.size()) extra_.resize(word + 1, 0);
    extra_[word] |= std::uint64_t{1} << (i % 64);
  }
  bool operator==(const PropertySet& o) const {
    if (inline_ != o.inline_) return false;
    const std::size_t n = std::max(extra_.size(), o.extra_.size());
    for (std::size_t w = 0; w < n; ++w) {
      const std::uint64_t a = w < extra_.size() ? extra_[w] : 0;
      const std::uint64_t b = w < o.extra_.size() ? o.extra_[w] : 0;
      if (a != b) return false;
    }
    return true;
  }
  bool operator!=(const PropertySet& o) const { return !(*this == o); }

 private:
  static constexpr std::size_t kInlineBits = 256;
  std::array<std::uint64_t, kInlineBits / 64> inline_{};
  std::vector<std::uint64_t> extra_;
};

// One constrained container that is open; its nodes point into the compiled
// tools, which must outlive it.
struct SchemaFrame {
  std::uint64_t depth = 0;  // stack length of the container (the arguments object is 1)
  const SchemaNode* node = nullptr;
  PropertySet used;  // properties already written
  const SchemaNode* current = nullptr;   // schema of the member value or element being written
  std::int32_t count = 0;                // array elements started
  std::int32_t value_mode = kValueNone;
  std::uint64_t element_start = 0;  // offset in `arguments` where the current element began
  std::vector<std::string> seen;    // canonical texts of earlier elements ("uniqueItems")
  // The container is an object ('{'), else an array: decided by the bracket,
  // so a schema with both properties and items is applied as the value shows.
  std::uint8_t is_object = 0;
  std::uint32_t witness_checked = 0;  // bytes of the value the text spells at `witness`
  // While a string under patterns is open: one scan per pattern of
  // `current`, and how many bytes of the value text they have read.
  std::vector<PatternScan> pattern_scans;
  std::uint64_t pattern_bytes = 0;
  // Where the patterns are read together: a completion of the open string
  // proven to fit, the bytes of the value text held against it, and how
  // many of its code points they were. Shared, never changed.
  std::shared_ptr<const JointWitness> joint_witness;
  std::uint32_t joint_bytes = 0;
  std::uint32_t joint_at = 0;
  // While a grounded value is open: a piece of the grounding text that
  // begins with the text so far and fits the node, and (above) how many
  // bytes of the value text it has been held against. While the value
  // follows it, no search is needed.
  TextPiece witness;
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

// Sets `unsatisfiable` on every node of the tree that no writable value can
// satisfy, `grounding_decides` where the grounding text must supply a part
// of every value, and `container_marks` for the objects and arrays the
// cursors apply a node to; children first.
void mark_unsatisfiable_nodes(SchemaNode& node);

// A value that must occur in the grounding text as a number.
inline bool is_grounded_number(const SchemaNode& n) {
  return n.grounded && n.alternatives.empty() && (n.type == SchemaType::number || n.type == SchemaType::integer);
}

bool schema_cursors_equal(const SchemaCursor& a, const SchemaCursor& b);

// Sets in `bytes` every byte the cursors of `grammar` might take next,
// found without a step from the keys and enum values that go on from the
// text so far and the values a byte can begin; the cursors surely refuse
// every other. False when it cannot be told so: any byte may then be taken.
bool cursors_may_take(const CallGrammar& grammar, std::bitset<256>& bytes);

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
