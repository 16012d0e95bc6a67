#pragma once
// The schema compiler's own pieces, shared by schema.cpp and its tests: the
// build context, the raw member walk over compact text and the helpers of
// one node's compilation. Everything here reads the text by byte offsets and
// keeps no pointer past the call unless said so.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "schema/schema.h"

namespace tarvex {

// A definition of the current tool: where its schema object starts and how
// many bytes it spans.
struct SchemaDefinition {
  std::size_t value_pos = 0;
  std::size_t size = 0;
};

struct SchemaRefStep {
  std::size_t target = 0;  // the object itself when it refers nowhere
  std::size_t size = 0;    // bytes of the target definition
};

struct SchemaBuildContext {
  std::uint64_t definitions_pos = 0;  // 0 = the tool has no definitions object
  std::uint64_t budget = kSchemaNodeBudget;  // nodes left, shared by all tools of one list
  // Every followed "$ref" recompiles its definition, so a hostile list could
  // replicate one big definition per node; the bytes of definitions compiled
  // through references are therefore bounded too. Once this runs out, no
  // further reference is followed.
  std::uint64_t ref_bytes_left = UINT64_MAX;
  // Members read by the compiling walks; lets tests bound the work.
  std::uint64_t members_read = 0;
  // State visits left for the patterns' scan tables, shared by the list.
  std::uint64_t pattern_table_budget = std::uint64_t{1} << 23;
  // Lookup tables over the text, so that no reference rescans the
  // definitions; they belong to `indexed_text` and `indexed_definitions_pos`.
  // `indexed_text` points at the text being compiled and only identifies it:
  // the context must not be used once that text is gone.
  const std::string* indexed_text = nullptr;
  std::uint64_t indexed_definitions_pos = 0;
  std::unordered_map<std::string, SchemaDefinition> definitions;  // first object wins
  std::unordered_map<std::size_t, SchemaRefStep> ref_steps;      // by object offset
  std::unordered_map<std::size_t, std::shared_ptr<const CompiledPattern>> patterns;  // by value offset
};

// Walks the members of an object in compact text by byte offsets. It
// borrows `text`, which must outlive the cursor.
struct RawMemberCursor {
  const std::string& text;
  std::size_t pos = 0;  // offset of the next member
  std::string key;      // decoded key of the member just read
  std::size_t value_pos = 0;
};

// A cursor over the members of the object whose '{' is at `object_pos`.
inline RawMemberCursor raw_member_cursor(const std::string& text, std::size_t object_pos) {
  return RawMemberCursor{text, object_pos + 1, std::string(), 0};
}

// Offsets past the end of the text read as the end; nothing reads beyond it.
bool next_raw_member(RawMemberCursor& cursor);
std::size_t skip_raw_json_value(const std::string& text, std::size_t pos);
std::size_t find_schema_definitions(const std::string& text, std::size_t schema_pos);
// Follows "$ref" (at most 33 hops) without the lookup tables or the byte bound.
std::size_t resolve_schema_ref(const std::string& text, std::size_t schema_pos,
                               std::uint64_t definitions_pos);
// The same through the context's tables and byte bound.
std::size_t resolve_schema_ref(const std::string& text, std::size_t schema_pos,
                               SchemaBuildContext& context);
void compile_schema_node(const std::string& text, std::size_t schema_pos, SchemaNode& node,
                         SchemaBuildContext& context, int depth);
void compile_schema_properties(const std::string& text, std::size_t schema_pos, SchemaNode& node,
                               SchemaBuildContext& context, int depth);

SchemaType parse_type_name(std::string_view name);
// The pattern standing for a "format" name (static text); empty when the
// name is unknown.
std::string_view format_pattern(std::string_view format);
bool parse_const_value(const std::string& text, std::size_t value_pos, SchemaNode& node);
void parse_enum_values(const std::string& text, std::size_t array_pos, SchemaNode& node);
std::vector<std::string> mine_description_enum(std::string_view description);
std::vector<std::string> extract_quoted_values(std::string_view text, char quote);
bool name_contains(const SchemaNode& node, std::string_view word);
// Replaces every alternative that has alternatives of its own by them,
// appended at the end of the list, until none has; linear in the branches.
void flatten_alternatives(SchemaNode& node);

}  // namespace tarvex
