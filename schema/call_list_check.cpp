/*
 * Checks, without recursion or allocation, that the bytes from the cursor's pos to end form one
 * JSON value, moving pos as it reads. check_json_value runs a single loop: it scans one value,
 * then an inner loop closes finished containers, using a bit stack that records whether each open
 * container is an object or an array. Keys are read right after '{' or a comma inside an object,
 * so the outer loop only ever starts at a value. Numbers are checked only for allowed characters.
 */
#include "schema/call_list_check.h"

#include <cstdint>
#include <cstring>

namespace tarvex {
namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_number_char(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

void skip_blanks(JsonCheckCursor& c) {
  while (c.pos < c.end && is_blank(static_cast<unsigned char>(*c.pos))) ++c.pos;
}

// `pos` at the opening quote; moves just past the closing one.
bool scan_string(JsonCheckCursor& c) {
  const char* p = c.pos + 1;
  while (p < c.end) {
    if (*p == '\\') {
      // A backslash takes itself and the next byte without checking it; with fewer than two bytes
      // left the string has no end and fails.
      if (c.end - p < 2) return false;
      p += 2;
    } else if (*p == '"') {
      c.pos = p + 1;
      return true;
    } else {
      ++p;
    }
  }
  return false;
}

// A member's key and colon, from blanks before the key.
bool scan_key(JsonCheckCursor& c) {
  skip_blanks(c);
  if (c.pos >= c.end || *c.pos != '"' || !scan_string(c)) return false;
  skip_blanks(c);
  if (c.pos >= c.end || *c.pos != ':') return false;
  ++c.pos;
  return true;
}

bool scan_literal(JsonCheckCursor& c, const char* lit, size_t len) {
  if (static_cast<size_t>(c.end - c.pos) < len || std::memcmp(c.pos, lit, len) != 0) return false;
  c.pos += len;
  return true;
}

// Open containers, one bit each: 1 an object, 0 an array.
struct ContainerStack {
  uint64_t bits[kJsonCheckMaxDepth / 64] = {};  // zeroed: a first push reads its word
  size_t depth = 0;

  bool push(bool object) {
    if (depth >= kJsonCheckMaxDepth) return false;
    // The depth picks word depth/64 and bit depth%64; depth 70 lands in word 1, bit 6.
    const uint64_t bit = uint64_t{1} << (depth % 64);
    if (object) bits[depth / 64] |= bit;
    else bits[depth / 64] &= ~bit;
    ++depth;
    return true;
  }
  // Only valid at a nonzero depth; the closing loop returns at depth zero before calling it.
  bool top_is_object() const { return (bits[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1u; }
};

}  // namespace

bool check_json_value(JsonCheckCursor& c) {
  ContainerStack stack;
  for (;;) {
    // One value starts here.
    skip_blanks(c);
    if (c.pos >= c.end) return false;
    const char ch = *c.pos;
    if (ch == '"') {
      if (!scan_string(c)) return false;
    } else if (ch == '[' || ch == '{') {
      ++c.pos;
      skip_blanks(c);
      const char close = ch == '[' ? ']' : '}';
      // An empty container is already a complete value and goes on to the closing loop. A
      // non-empty one is pushed and, for an object, its first key is read, then the loop continues
      // at the member's value.
      if (c.pos < c.end && *c.pos == close) {
        ++c.pos;
      } else {
        if (!stack.push(ch == '{')) return false;
        if (ch == '{' && !scan_key(c)) return false;
        continue;
      }
    } else if (ch == 't') {
      if (!scan_literal(c, "true", 4)) return false;
    } else if (ch == 'f') {
      if (!scan_literal(c, "false", 5)) return false;
    } else if (ch == 'n') {
      if (!scan_literal(c, "null", 4)) return false;
    } else {
      const char* start = c.pos;
      if (ch == '-') ++c.pos;  // a lone minus sign passes
      while (c.pos < c.end && is_number_char(static_cast<unsigned char>(*c.pos))) ++c.pos;
      // No value starts here, e.g. a ']' where a value is expected.
      if (c.pos == start) return false;
    }

    // The value is complete: close containers until one wants another entry.
    for (;;) {
      // At depth zero the top value is complete; any bytes after it are left for the caller.
      if (stack.depth == 0) return true;
      skip_blanks(c);
      if (c.pos >= c.end) return false;
      const bool object = stack.top_is_object();
      if (*c.pos == ',') {
        ++c.pos;
        // After a comma an object's next key is read, so the outer loop resumes at a value; in
        // "[1,]" the next pass meets ']' as a value and fails.
        if (object && !scan_key(c)) return false;
        break;
      }
      if (*c.pos != (object ? '}' : ']')) return false;
      ++c.pos;
      --stack.depth;
    }
  }
}

bool check_json_object(JsonCheckCursor& c) {
  // The '{' must sit exactly at pos, with no blanks before it, unlike check_json_value.
  if (c.pos >= c.end || *c.pos != '{') return false;
  return check_json_value(c);
}

}  // namespace tarvex
