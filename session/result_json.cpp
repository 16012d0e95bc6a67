/*
 * Builds the JSON text that a turn hands back to the host, and the validation notes that go inside
 * it. turn_result_json writes the members in a fixed order, puts the host's declared tool and
 * argument names back through the name maps, and runs the whole text through well_formed so it is
 * always UTF-8. build_validation_notes walks the generated calls text with NotesWalk, a small
 * tolerant scanner, and compares each checked argument value with the comparison key of the
 * session history. copy_result_text is the last step: it copies a result into the host's buffer,
 * truncated and NUL-terminated.
 */
#include "session/result_json.h"

#include <sys/resource.h>

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace tarvex {
namespace {

// The fixed head of the no-tools result; no_tools_result_json appends the speeds, the peak RAM and
// the closing brace. Its confidence has the same four decimals that append_fixed gives confidence
// in turn_result_json.
constexpr std::string_view kNoToolsHead =
    "{\"type\":\"call\",\"success\":true,\"error\":null,\"function_calls\":[],\"suppressed_calls\":[],"
    "\"reasoning\":\"no tools declared, returning the empty call\",\"confidence\":1.0000";
// Already quoted, so it is inserted as the error value as it stands; kTruncatedBy is prefixed to a
// failure text and then escaped and quoted.
constexpr std::string_view kTruncationError = "\"tool call truncated: token budget exhausted\"";
constexpr std::string_view kTruncatedBy = "tool call truncated: ";
constexpr std::string_view kMalformedPrefix = "malformed function_calls JSON: ";
// Starts with a comma so the notes can follow another member directly; build_validation_notes puts
// the ungrounded entries between this head and kValidationMiddle.
constexpr std::string_view kValidationHead = ",\"validation\":{\"ungrounded\":[";
constexpr std::string_view kValidationMiddle = "],\"negation\":";

// Matched as substrings of the lowercased user text, so "never" also matches inside longer words.
constexpr std::array<std::string_view, 10> kNegationPhrases = {
    "don't", "dont ", "do not", "never", "no longer", "must not", "mustn't", "shouldn't", "should not", "make sure not"};
// A negation phrase followed, after spaces, by one of these words does not count: "don't worry"
// and "never mind" are not negations.
constexpr std::array<std::string_view, 5> kCancellingWords = {"mind", "forget", "hesitate", "worry", "disturb"};

bool is_blank(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void skip_blanks(std::string_view text, size_t& pos) {
  while (pos < text.size() && is_blank(static_cast<unsigned char>(text[pos]))) ++pos;
}

// pos must be at most text.size(); a larger pos would wrap the subtraction around.
bool starts_with(std::string_view text, size_t pos, std::string_view word) {
  return text.size() - pos >= word.size() && text.compare(pos, word.size(), word) == 0;
}

// Peak resident memory, written with one decimal.
void append_peak_ram(std::string& out) {
  out += ",\"peak_ram_mb\":";
  append_fixed(out, peak_ram_mb(), 1);
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  out += escape_json_string(text);
  out.push_back('"');
}

// The property `key` of the tool `name`, when its schema says the value is
// not to be checked against the history.
bool exempt_from_check(const std::vector<ToolSchema>& schemas, const std::string& name, const std::string& key) {
  for (const ToolSchema& tool : schemas) {
    if (tool.name != name) continue;
    for (const SchemaNode& p : tool.parameters.properties) {
      if (p.name != key) continue;
      // The first tool with a matching name decides. The key is exempt when marked grounded, typed
      // as an enum or given enum strings; an unknown tool or key is checked.
      return p.grounded != 0 || p.type == SchemaType::enumerated || !p.enum_strings.empty();
    }
    return false;
  }
  return false;
}

// Arrays push nothing onto the path, so every item of an array is renamed against its parent's
// path.
void rename_keys_at(JsonValue& value, const ToolNameMap& map, std::vector<std::string>& path) {
  if (value.kind == JsonKind::object) {
    for (JsonMember& m : value.members) {
      // The children's path holds the key as generated, not as renamed.
      std::string generated = m.key;
      // alias_for may return a reference to `generated` itself, so the assignment must come before
      // the move on the next line.
      m.key = alias_for(map, path, generated);
      path.push_back(std::move(generated));
      rename_keys_at(m.value, map, path);
      path.pop_back();
    }
  } else if (value.kind == JsonKind::array) {
    for (JsonValue& item : value.items) rename_keys_at(item, map, path);
  }
}

// The state of one validation walk.
struct NotesWalk {
  std::string_view text;
  size_t pos = 0;
  const SessionState& session;
  const ValidationChecks& checks;
  // Comparison key of the whole history, computed once per walk and searched for each string
  // value.
  const std::string& history_key;
  std::vector<std::string>& entries;

  // Skips blanks as a side effect, so a peek after a false at_end sees a non-blank byte.
  bool at_end() {
    skip_blanks(text, pos);
    return pos >= text.size();
  }
  // Only valid after at_end returned false.
  char peek() const { return text[pos]; }

  void skip_colon() {
    skip_blanks(text, pos);
    if (pos < text.size() && text[pos] == ':') ++pos;
  }

  void check_number(const std::string& name, const std::string& key, std::string_view number) {
    // Without the callback, numbers are never flagged. The number is passed as its raw text, e.g.
    // "12.50".
    if (checks.number_grounded_in_text == nullptr) return;
    if (!checks.number_grounded_in_text(history_key, number)) entries.push_back(name + "." + key);
  }

  void check_string(const std::string& name, const std::string& key, const std::string& value) {
    // Values shaped like dates or times are never flagged.
    if (is_datetime_value(key, value, checks)) return;
    const std::string k = comparison_key(value);
    // Keys of two bytes or fewer are never flagged. "New York" becomes "newyork" and is found in a
    // history that says "new-york".
    if (k.size() > 2 && history_key.find(k) == std::string::npos) entries.push_back(name + "." + key);
  }

  // stop ends the whole walk; closed means the object ended at its '}'; read means a key was read
  // and the value comes next.
  enum class Member { stop, closed, read };

  // The next member's key inside an object: commas are passed, '}' closes
  // the object, the end of the text or a key that cannot be read stops the walk.
  Member next_member(std::string& key) {
    for (;;) {
      if (at_end()) return Member::stop;
      const char c = peek();
      if (c == '}') {
        ++pos;
        return Member::closed;
      }
      if (c != ',') break;
      ++pos;
    }
    // Keys are read raw, with escapes only stripped, not decoded.
    if (!read_json_string(text, pos, key)) return Member::stop;
    skip_colon();
    return Member::read;
  }

  // Inside the arguments object, just after its '{'. False ends the walk.
  bool arguments(const std::string& name) {
    std::string key;
    for (;;) {
      const Member m = next_member(key);
      if (m != Member::read) return m == Member::closed;
      if (at_end()) return false;
      const unsigned char v = static_cast<unsigned char>(peek());
      // Decided per key, before the value is read.
      const bool exempt = exempt_from_check(session.tool_schemas, name, key);
      // A loose scan: any run of digits, signs, points and exponent letters counts as the number,
      // e.g. "-1.5e3".
      if (v == '-' || is_digit(v)) {
        const size_t start = pos;
        while (pos < text.size()) {
          const unsigned char b = static_cast<unsigned char>(text[pos]);
          if (!is_digit(b) && b != '-' && b != '+' && b != '.' && b != 'e' && b != 'E') break;
          ++pos;
        }
        if (!exempt) check_number(name, key, text.substr(start, pos - start));
      } else if (v == '"') {
        std::string value;
        if (!read_json_string(text, pos, value)) return false;
        if (!exempt) check_string(name, key, value);
      } else if (!skip_json_value(text, pos)) {
        return false;
      }
    }
  }

  // Inside a call object, just after its '{'. False ends the walk.
  bool call() {
    std::string name, key;
    for (;;) {
      const Member m = next_member(key);
      if (m != Member::read) return m == Member::closed;
      if (key == "name") {
        if (!read_json_string(text, pos, name)) return false;
      } else if (key == "arguments" && !name.empty() && !at_end() && peek() == '{') {
        ++pos;
        if (!arguments(name)) return false;
      } else if (!skip_json_value(text, pos)) {
        return false;
      }
    }
  }

  void run() {
    // A calls text that is not an array produces no entries.
    if (at_end() || peek() != '[') return;
    ++pos;
    for (;;) {
      if (at_end() || peek() == ']') return;
      const char c = peek();
      if (c == ',') {
        ++pos;
      } else if (c == '{') {
        ++pos;
        if (!call()) return;
      } else {
        const size_t before = pos;
        if (!skip_json_value(text, pos)) return;
        // A stray '}' is its own delimiter and would never be passed.
        if (pos == before) ++pos;
      }
    }
  }
};

// `text` with each maximal part of an ill-formed UTF-8 sequence replaced by
// U+FFFD; with `escapes`, an encoded surrogate (as the JSON reader spells a
// lone \u escape) becomes that escape again instead, for text whose bytes
// above 0x7F all lie inside JSON strings.
std::string well_formed(std::string_view text, bool escapes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto continuation = [&](size_t k) {
      return i + k < n && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    };
    if (escapes && c == 0xED && continuation(1) && continuation(2) && static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
      const unsigned cp = 0xD000u | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
      i += 3;
      continue;
    }
    // The sequence's length and the range of its second byte (RFC 3629).
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // C0, C1, F5 to FF and stray continuation bytes keep length 0 and are replaced one byte at a
    // time.
    if (c >= 0xC2 && c <= 0xDF) length = 2;
    else if (c >= 0xE0 && c <= 0xEF) length = 3;
    else if (c >= 0xF0 && c <= 0xF4) length = 4;
    if (c == 0xE0) low = 0xA0;
    else if (c == 0xED) high = 0x9F;
    else if (c == 0xF0) low = 0x90;
    else if (c == 0xF4) high = 0x8F;
    // k counts the bytes accepted so far. A bad byte stops the loop and is examined again as the
    // start of the next sequence.
    size_t k = 1;
    while (length > 0 && k < length && i + k < n) {
      const unsigned char b = static_cast<unsigned char>(text[i + k]);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) break;
      ++k;
    }
    // E2 82 41 gives one replacement for E2 82 and then a plain 'A'. A sequence cut off by the end
    // of the text is replaced too.
    if (length > 0 && k == length) out.append(text.substr(i, k));
    else out.append(kReplacement);
    i += k;
  }
  return out;
}

}  // namespace

void append_fixed(std::string& out, double value, int decimals) {
  // NaN and infinities are written as 0 with the requested decimals.
  if (!std::isfinite(value)) value = 0.0;
  // The longest finite double in fixed notation has 309 integer digits.
  std::array<char, 400> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  out.append(buf.data(), r.ptr);
}

double peak_ram_mb() {
  struct rusage usage {};
  // A failing getrusage gives 0. ru_maxrss is divided by 1024 on the assumption that it counts
  // kilobytes.
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void copy_result_text(std::string_view text, char* out, int32_t out_size) {
  if (out == nullptr || out_size <= 0) return;
  // One byte is kept for the terminator. An out_size of 1 writes only "\0", and a longer text is
  // cut mid-JSON without notice.
  const size_t room = static_cast<size_t>(out_size) - 1;
  const size_t n = text.size() < room ? text.size() : room;
  text.copy(out, n);
  out[n] = '\0';
}

std::string turn_result_json(const TurnResult& r, const std::vector<ToolNameMap>& maps) {
  std::string out = "{\"type\":";
  out += r.has_calls ? "\"call\"" : "\"respond\"";
  out += ",\"success\":";
  out += r.success ? "true" : "false";
  out += ",\"error\":";
  // Truncation takes precedence over malformed output, and a failure text is preferred over the
  // generic truncation message; error_code below follows the same order.
  if (r.truncated && r.failure != nullptr) {
    append_quoted(out, std::string(kTruncatedBy) + r.failure);
  } else if (r.truncated) {
    out += kTruncationError;
  } else if (!r.success) {
    // The prefix and the calls text are escaped separately, inside one string.
    out.push_back('"');
    out += escape_json_string(kMalformedPrefix);
    out += escape_json_string(r.calls_text);
    out.push_back('"');
  } else {
    out += "null";
  }
  out += ",\"error_code\":";
  out += r.truncated ? "\"truncated\"" : (!r.success ? "\"malformed\"" : "null");
  out += ",\"reason\":";
  out += r.success ? "null" : "\"runtime_failure\"";
  // Calls go to exactly one of function_calls and suppressed_calls, and the names are restored
  // only when one of them needs the text.
  const bool returned = r.present && !r.suppressed;
  std::string restored;
  if (returned || r.suppressed) restored = restore_declared_names(r.calls_text, maps);
  out += ",\"function_calls\":";
  out += returned ? restored : std::string("[]");
  out += ",\"suppressed_calls\":";
  out += r.suppressed ? restored : std::string("[]");
  out += ",\"reasoning\":";
  // Model text: byte tokens chosen one by one need not spell UTF-8.
  if (r.reasoning_text.empty()) out += "null";
  else append_quoted(out, well_formed_utf8(r.reasoning_text));
  out += ",\"confidence\":";
  append_fixed(out, r.confidence, 4);
  out += ",\"prefill_tps\":";
  append_fixed(out, r.prefill_tps, 1);
  out += ",\"decode_tps\":";
  append_fixed(out, r.decode_tps, 1);
  append_peak_ram(out);
  out += r.validation_text;
  out.push_back('}');
  // Names and values from the host's tools and context, as the JSON reader
  // decoded them, need not be UTF-8 (a lone \u escape): the result always is.
  return well_formed_json_text(out);
}

void write_turn_result(const TurnResult& result, const std::vector<ToolNameMap>& maps, char* out,
                       int32_t out_size) {
  copy_result_text(turn_result_json(result, maps), out, out_size);
}

std::string no_tools_result_json(double prefill_tps) {
  std::string out(kNoToolsHead);
  out += ",\"prefill_tps\":";
  append_fixed(out, prefill_tps, 1);
  out += ",\"decode_tps\":0.0";
  append_peak_ram(out);
  out.push_back('}');
  return out;
}

void write_no_tools_result(double prefill_tps, char* out, int32_t out_size) {
  copy_result_text(no_tools_result_json(prefill_tps), out, out_size);
}

std::string well_formed_utf8(std::string_view text) { return well_formed(text, false); }

std::string well_formed_json_text(std::string_view json) { return well_formed(json, true); }

std::string escape_json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

// Matches the generated name together with its full path. The result is a reference either into
// the map or to `key`, so it must be used while both live.
const std::string& alias_for(const ToolNameMap& map, const std::vector<std::string>& path, const std::string& key) {
  for (const RenameEntry& e : map.renames)
    if (e.new_name == key && e.path == path) return e.declared_name;
  return key;
}

void rename_keys(JsonValue& value, const ToolNameMap& map, const std::vector<std::string>& path) {
  // Copied because rename_keys_at pushes and pops on the path it is given.
  std::vector<std::string> at = path;
  rename_keys_at(value, map, at);
}

std::string restore_declared_names(const std::string& calls_text, const std::vector<ToolNameMap>& maps) {
  // Without maps, or when the text is not an array, the text is returned unchanged and not
  // re-serialised.
  if (maps.empty()) return calls_text;
  JsonValue list = parse_json_document(calls_text);
  if (list.kind != JsonKind::array) return calls_text;
  for (JsonValue& call : list.items) {
    if (call.kind != JsonKind::object) continue;
    JsonMember* name = nullptr;
    JsonMember* arguments = nullptr;
    for (JsonMember& m : call.members) {
      // Only the first "name" and the first "arguments" members of a call are used.
      if (name == nullptr && m.key == "name") name = &m;
      if (arguments == nullptr && m.key == "arguments") arguments = &m;
    }
    if (name == nullptr || name->value.kind != JsonKind::string) continue;
    const ToolNameMap* map = nullptr;
    for (const ToolNameMap& candidate : maps) {
      if (candidate.name == name->value.text) {
        map = &candidate;
        break;
      }
    }
    // Calls to unknown tools keep their names, but the list is still rewritten by write_json.
    if (map == nullptr) continue;
    name->value.text = map->declared_name;
    if (arguments != nullptr) rename_keys(arguments->value, *map, {});
  }
  std::string out;
  write_json(out, list);
  return out;
}

// Drops spaces, dashes and underscores and lowercases ASCII only, e.g. "Order_ID-7" gives
// "orderid7".
std::string comparison_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out.push_back(ascii_lower(c));
  }
  return out;
}

bool detect_negation(std::string_view text) {
  std::string t(text);
  for (char& c : t) c = ascii_lower(c);
  for (const std::string_view phrase : kNegationPhrases) {
    size_t from = 0;
    for (;;) {
      const size_t at = t.find(phrase, from);
      if (at == std::string::npos) break;
      size_t after = at + phrase.size();
      while (after < t.size() && t[after] == ' ') ++after;
      bool cancelled = false;
      for (const std::string_view word : kCancellingWords) cancelled = cancelled || starts_with(t, after, word);
      if (!cancelled) return true;
      // The search resumes after the cancelled phrase, so "never mind, never send it" is still
      // found to be a negation.
      from = after;
    }
  }
  return false;
}

bool read_json_string(std::string_view text, size_t& pos, std::string& out) {
  skip_blanks(text, pos);
  if (pos >= text.size() || text[pos] != '"') return false;
  out.clear();
  for (size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c == '\\') {
      if (++i >= text.size()) break;
      out.push_back(text[i]);
    } else {
      out.push_back(c);
    }
  }
  pos = text.size();
  return false;
}

// Brackets are counted only for the opening kind, and brackets inside strings are ignored. A
// scalar is consumed up to the next delimiter and succeeds even when that is zero bytes.
bool skip_json_value(std::string_view text, size_t& pos) {
  skip_blanks(text, pos);
  if (pos >= text.size()) return false;
  const char first = text[pos];
  if (first == '"') {
    std::string ignored;
    return read_json_string(text, pos, ignored);
  }
  if (first == '[' || first == '{') {
    const char close = first == '[' ? ']' : '}';
    int64_t depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == first) {
        ++depth;
      } else if (c == close && --depth == 0) {
        pos = i + 1;
        return true;
      }
    }
    pos = text.size();
    return false;
  }
  while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']') ++pos;
  return true;
}

bool is_datetime_value(std::string_view key, std::string_view value, const ValidationChecks& checks) {
  const size_t n = value.size();
  // Exactly the shapes YYYY-MM-DD, YYYY-MM-DDTHH:MM and YYYY-MM-DDTHH:MM:SS, digits only.
  if (n == 10 || n == 16 || n == 19) {
    bool shaped = true;
    for (size_t i = 0; i < n && shaped; ++i) {
      const unsigned char c = static_cast<unsigned char>(value[i]);
      if (i == 4 || i == 7) shaped = c == '-';
      else if (i == 10) shaped = c == 'T';
      else if (i == 13 || i == 16) shaped = c == ':';
      else shaped = is_digit(c);
    }
    if (shaped) return true;
  }
  // Other values count only when the key mentions a date or time and the value starts like a date,
  // e.g. with a timezone suffix after the time.
  if (checks.mentions_date_or_time == nullptr || !checks.mentions_date_or_time(key)) return false;
  if (n < 10) return false;
  for (size_t i = 0; i < 4; ++i)
    if (!is_digit(static_cast<unsigned char>(value[i]))) return false;
  return value[4] == '-' && value[7] == '-';
}

std::string build_validation_notes(std::string_view calls_text, const SessionState& session,
                                   const ValidationChecks& checks) {
  std::vector<std::string> entries;
  // With grounding off, the notes still have the full shape: an empty list and negation false.
  if (session.grounding_enabled == 1) {
    const std::string history_key = comparison_key(session.history_text);
    NotesWalk walk{calls_text, 0, session, checks, history_key, entries};
    walk.run();
  }
  const bool negation = session.grounding_enabled == 1 && detect_negation(session.last_user_text);
  std::string out(kValidationHead);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back(',');
    append_quoted(out, entries[i]);
  }
  out += kValidationMiddle;
  out += negation ? "true" : "false";
  out.push_back('}');
  return out;
}

}  // namespace tarvex
