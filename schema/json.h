// The library's JSON document model: a plain value tree, a lenient reader that
// keeps numbers as their text, and a compact writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex {

enum class JsonKind : int32_t {
  invalid = 0,  // a read that failed, or a value never filled
  null = 1,
  boolean = 2,
  number = 3,
  string = 4,
  array = 5,
  object = 6,
};

struct JsonMember;

struct JsonValue {
  JsonKind kind = JsonKind::invalid;
  // "true"/"false" for a boolean, the literal as written for a number, the
  // decoded UTF-8 bytes for a string; empty otherwise.
  std::string text;
  std::vector<JsonValue> items;     // array elements in document order
  std::vector<JsonMember> members;  // object members in order, duplicates kept

  bool operator==(const JsonValue&) const = default;
};

struct JsonMember {
  std::string key;
  JsonValue value;

  bool operator==(const JsonMember&) const = default;
};

// Reader state; the caller builds it over text that outlives the read.
struct JsonParser {
  const std::string& text;
  size_t pos = 0;
  int32_t depth = 0;
};

// Containers nest at most this deep: a value at this depth reads as invalid.
inline constexpr int32_t kJsonMaxDepth = 65;

// Reads one value at `pos` (after blanks) and leaves `pos` just after it; what
// follows is not looked at. A failure anywhere gives kind invalid.
JsonValue parse_json_value(JsonParser& p);
// Called with '{' (or '[') at `pos`.
JsonValue parse_json_object(JsonParser& p);
JsonValue parse_json_array(JsonParser& p);

// The three steps every whole-document reader takes: read a value from 0,
// skip blanks, and mark the value invalid if anything else remains.
JsonValue parse_json_document(const std::string& text);

// Decodes the literal whose opening quote is at `quote_pos`; stops at the
// closing quote or the end of the text.
std::string decode_json_string(const std::string& text, size_t quote_pos);

// The value 0..65535 of the four hex digits at `pos`, or -1.
int json_hex4_value(const std::string& text, size_t pos);

// Appends the UTF-8 form of `cp` (not validated; surrogates encode as any
// other value). `cp` must not exceed 0x10FFFF.
void append_utf8(std::string& out, uint32_t cp);

// Appends the compact text of `v`; an invalid value writes nothing.
void write_json(std::string& out, const JsonValue& v);

// Appends `s` quoted and escaped.
void write_json_string(std::string& out, const std::string& s);

// True for the four bytes the readers skip: space, tab, line feed, return.
inline bool is_json_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace tarvex
