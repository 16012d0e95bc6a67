/*
 * Reads JSON text into a JsonValue tree and writes such a tree back as compact text. Every read
 * goes through one JsonParser: parse_json_value looks at the byte at pos and hands off to the
 * container reader, string decoding, the three literals or the number scanner. Each of these moves
 * pos past what it took. Containers raise depth on entry and lower it on every exit, which is what
 * bounds nesting by kJsonMaxDepth. Strings are decoded from their opening quote before
 * skip_string_literal moves past them, so both must agree on where a literal ends.
 */
#include "schema/json.h"

#include <utility>

#include "schema/json_text.h"

namespace tarvex {
namespace {

unsigned char byte_at(const std::string& text, size_t i) { return static_cast<unsigned char>(text[i]); }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

void skip_blanks(JsonParser& p) {
  while (p.pos < p.text.size() && is_json_blank(byte_at(p.text, p.pos))) ++p.pos;
}

bool literal_at(const std::string& text, size_t pos, const char* lit, size_t len) {
  // Compared as a difference so pos + len cannot overflow; text "tru" with pos 0 and len 4 gives 3
  // >= 4, false.
  return pos <= text.size() && text.size() - pos >= len && text.compare(pos, len, lit, len) == 0;
}

// Moves past the string literal whose opening quote is at `p.pos`. False only
// when the text ends in a backslash that escapes nothing; an unterminated
// literal leaves `pos` at the end of the text.
bool skip_string_literal(JsonParser& p) {
  const size_t n = p.text.size();
  size_t i = p.pos + 1;
  while (i < n) {
    const unsigned char c = byte_at(p.text, i);
    if (c == '\\') {
      if (i + 1 >= n) {
        p.pos = n;
        return false;
      }
      // An escape always takes two bytes, so an escaped quote never ends the literal.
      i += 2;
    } else if (c == '"') {
      p.pos = i + 1;
      return true;
    } else {
      ++i;
    }
  }
  p.pos = n;
  return true;
}

size_t skip_digits(const std::string& text, size_t i) {
  while (i < text.size() && is_digit(byte_at(text, i))) ++i;
  return i;
}

// Checks the shape of the number grammar without converting anything. On any shape failure the
// value stays invalid and pos does not move. For example, "-0.5e+3x" takes "-0.5e+3" and leaves
// pos at 'x', while "01" takes only "0".
JsonValue parse_number(JsonParser& p) {
  const std::string& t = p.text;
  const size_t start = p.pos;
  size_t i = start;
  JsonValue v;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !is_digit(byte_at(t, i))) return v;
  if (t[i] == '0') {
    ++i;  // a leading zero stands alone
  } else {
    i = skip_digits(t, i);
  }
  if (i < t.size() && t[i] == '.') {
    const size_t after = skip_digits(t, i + 1);
    // A dot needs at least one digit after it, so "1." fails.
    if (after == i + 1) return v;
    i = after;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    size_t j = i + 1;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    const size_t after = skip_digits(t, j);
    // Likewise "1e" and "1e+" fail: the exponent needs a digit.
    if (after == j) return v;
    i = after;
  }
  v.kind = JsonKind::number;
  v.text.assign(t, start, i - start);
  p.pos = i;
  return v;
}

// Steps over the opening byte at `pos` into the container; true (and back
// out) when `close` follows at once.
bool enter_container(JsonParser& p, char close) {
  ++p.pos;
  // Raised before the empty check so the limit counts this container; the empty case undoes it at
  // once.
  ++p.depth;
  skip_blanks(p);
  if (p.pos < p.text.size() && p.text[p.pos] == close) {
    ++p.pos;
    --p.depth;
    return true;
  }
  return false;
}

enum class ItemEnd { more, closed, broken };

// What follows an element or member: a comma (taken), the closing byte
// (taken, and the container left) or anything else.
ItemEnd end_item(JsonParser& p, char close) {
  skip_blanks(p);
  if (p.pos >= p.text.size()) return ItemEnd::broken;
  const char c = p.text[p.pos];
  if (c == ',') {
    ++p.pos;
    return ItemEnd::more;
  }
  if (c == close) {
    ++p.pos;
    --p.depth;
    return ItemEnd::closed;
  }
  return ItemEnd::broken;
}

// Reads the object or array whose opening byte is at `pos`.
JsonValue parse_container(JsonParser& p, JsonKind kind) {
  JsonValue v;
  v.kind = kind;
  const bool object = kind == JsonKind::object;
  const char close = object ? '}' : ']';
  if (enter_container(p, close)) return v;
  const size_t n = p.text.size();
  for (;;) {
    if (object) {
      skip_blanks(p);
      if (p.pos >= n || p.text[p.pos] != '"') break;
      JsonMember m;
      // The key is decoded while pos still sits on its opening quote.
      m.key = decode_json_string(p.text, p.pos);
      if (!skip_string_literal(p)) break;
      skip_blanks(p);
      if (p.pos < n) ++p.pos;  // the colon, taken on trust
      m.value = parse_json_value(p);
      if (m.value.kind == JsonKind::invalid) break;
      v.members.push_back(std::move(m));
    } else {
      if (p.pos >= n) break;
      JsonValue item = parse_json_value(p);
      if (item.kind == JsonKind::invalid) break;
      v.items.push_back(std::move(item));
    }
    const ItemEnd end = end_item(p, close);
    if (end == ItemEnd::closed) return v;
    if (end == ItemEnd::broken) break;
  }
  // Every failed path ends here and undoes the depth raised on entry, keeping the caller's count
  // balanced. Members or items read so far stay in the value.
  v.kind = JsonKind::invalid;
  --p.depth;
  return v;
}

}  // namespace

JsonValue parse_json_value(JsonParser& p) {
  skip_blanks(p);
  JsonValue v;
  // Each entered container raises depth by one, so the 65th nested container is still read at
  // depth 64, and a 66th is refused.
  if (p.pos >= p.text.size() || p.depth >= kJsonMaxDepth) return v;
  const unsigned char c = byte_at(p.text, p.pos);
  if (c == '{') return parse_json_object(p);
  if (c == '[') return parse_json_array(p);
  if (c == '"') {
    v.text = decode_json_string(p.text, p.pos);
    // The text is decoded even for a literal that ends in a lone backslash; only the kind reports
    // the failure.
    v.kind = skip_string_literal(p) ? JsonKind::string : JsonKind::invalid;
    return v;
  }
  if (literal_at(p.text, p.pos, "true", 4)) {
    v.kind = JsonKind::boolean;
    v.text = "true";
    p.pos += 4;
    return v;
  }
  if (literal_at(p.text, p.pos, "false", 5)) {
    v.kind = JsonKind::boolean;
    v.text = "false";
    p.pos += 5;
    return v;
  }
  if (literal_at(p.text, p.pos, "null", 4)) {
    v.kind = JsonKind::null;
    p.pos += 4;
    return v;
  }
  // Anything else goes to the number scanner, which returns invalid when no number starts here.
  return parse_number(p);
}

JsonValue parse_json_object(JsonParser& p) { return parse_container(p, JsonKind::object); }

JsonValue parse_json_array(JsonParser& p) { return parse_container(p, JsonKind::array); }

JsonValue parse_json_document(const std::string& text) {
  JsonParser p{text};
  JsonValue v = parse_json_value(p);
  skip_blanks(p);
  // Trailing non-blank bytes mark the whole document invalid but keep the tree already read.
  if (p.pos < text.size()) v.kind = JsonKind::invalid;
  return v;
}

std::string decode_json_string(const std::string& text, size_t quote_pos) {
  std::string out;
  const size_t n = text.size();
  if (quote_pos >= n) return out;
  size_t i = quote_pos + 1;
  while (i < n) {
    const unsigned char c = byte_at(text, i);
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A backslash as the last byte is kept as itself.
    if (i + 1 >= n) {
      out.push_back('\\');
      break;
    }
    const unsigned char e = byte_at(text, i + 1);
    switch (e) {
      case 'b': out.push_back('\b'); i += 2; continue;
      case 'f': out.push_back('\f'); i += 2; continue;
      case 'n': out.push_back('\n'); i += 2; continue;
      case 'r': out.push_back('\r'); i += 2; continue;
      case 't': out.push_back('\t'); i += 2; continue;
      default: break;
    }
    if (e != 'u') {
      out.push_back(static_cast<char>(e));
      i += 2;
      continue;
    }
    uint32_t cp = 0;
    const size_t used = read_u_escape(text, i, cp);
    if (used == 0) {
      out.push_back('u');  // the digits that follow stay literal
      i += 2;
      continue;
    }
    append_utf8(out, cp);
    i += used;
  }
  return out;
}

int json_hex4_value(const std::string& text, size_t pos) { return hex4_value(text, pos); }

void append_utf8(std::string& out, uint32_t cp) {
  // The byte count follows the range of cp. For example, 0x20AC is below 0x10000 and gives E2 82
  // AC.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void write_json(std::string& out, const JsonValue& v) {
  // Booleans and numbers echo their stored text, so a number keeps its exact spelling. Members
  // keep their order, including duplicate keys.
  switch (v.kind) {
    case JsonKind::null:
      out += "null";
      break;
    case JsonKind::boolean:
    case JsonKind::number:
      out += v.text;
      break;
    case JsonKind::string:
      write_json_string(out, v.text);
      break;
    case JsonKind::array:
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        write_json(out, v.items[i]);
      }
      out.push_back(']');
      break;
    case JsonKind::object:
      out.push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out.push_back(',');
        write_json_string(out, v.members[i].key);
        out.push_back(':');
        write_json(out, v.members[i].value);
      }
      out.push_back('}');
      break;
    default:
      break;  // invalid or unknown: nothing
  }
}

void write_json_string(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace tarvex
