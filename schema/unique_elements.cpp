// Elements of unique arrays: a container still open must keep a way to a
// value that no earlier element is, and values compare by canonical text.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "schema/schema_cursor_internal.h"

namespace tarvex {

namespace {

// One container the element's text leaves open, outermost first.
struct OpenLevel {
  bool object = false;
  std::vector<std::pair<std::string, std::string>> members;  // written: decoded key, canonical value
  std::vector<std::string> elements;                          // written: canonical texts
  std::string last_text;      // the last element written, as written
  std::size_t equal_run = 0;  // elements in a row written as `last_text`
  // 0: nothing is being written; 1: a key; 2: a value (after `key` in an
  // object), begun when `value_begun`.
  int pending = 0;
  std::string key;
  bool value_begun = false;
  bool separated = false;  // the last byte was a ',': something must follow
};

// Just past the string literal whose quote is at `pos`, or npos when the
// text ends inside it.
std::size_t literal_end(const std::string& t, std::size_t pos) {
  for (std::size_t i = pos + 1; i < t.size();) {
    if (t[i] == '\\') {
      i += 2;
    } else if (t[i++] == '"') {
      return i;
    }
  }
  return std::string::npos;
}

// Reads the value at `pos` of a text the acceptor took; true when it is
// whole (then `pos` is past it), false when the text ends inside it, with
// its open containers appended to `levels`.
bool scan_open_value(const std::string& t, std::size_t& pos, std::vector<OpenLevel>& levels) {
  const unsigned char c = static_cast<unsigned char>(t[pos]);
  if (c == '"') {
    pos = literal_end(t, pos);
    return pos != std::string::npos;
  }
  if (c == 't' || c == 'f' || c == 'n') {
    const std::size_t size = c == 'f' ? 5 : 4;
    if (t.size() - pos < size) return false;
    pos += size;
    return true;
  }
  if (c != '{' && c != '[') {
    while (pos < t.size() && is_number_char(static_cast<unsigned char>(t[pos]))) ++pos;
    return pos < t.size();  // a number is whole once something follows it
  }
  const std::size_t li = levels.size();
  levels.emplace_back();
  levels[li].object = c == '{';
  ++pos;
  for (;;) {
    if (pos >= t.size()) return false;
    const unsigned char d = static_cast<unsigned char>(t[pos]);
    if (d == '}' || d == ']') {
      ++pos;
      levels.pop_back();
      return true;
    }
    if (d == ',') {
      ++pos;
      levels[li].separated = true;
      continue;
    }
    levels[li].separated = false;
    std::string key;
    if (levels[li].object) {
      const std::size_t end = literal_end(t, pos);
      if (end == std::string::npos) {
        levels[li].pending = 1;
        return false;
      }
      key = decode_json_string(t, pos);
      pos = end + 1;  // past the ':'
      if (pos >= t.size()) {
        levels[li].pending = 2;
        levels[li].key = std::move(key);
        return false;
      }
    }
    const std::size_t start = pos;
    if (!scan_open_value(t, pos, levels)) {
      levels[li].pending = 2;
      levels[li].key = std::move(key);
      levels[li].value_begun = true;
      return false;
    }
    std::string canonical;
    canonical_json_text(t.substr(start, pos - start), canonical);
    if (levels[li].object) {
      levels[li].members.emplace_back(std::move(key), std::move(canonical));
    } else {
      OpenLevel& level = levels[li];
      level.elements.push_back(std::move(canonical));
      const std::string_view raw(t.data() + start, pos - start);
      level.equal_run = raw == level.last_text ? level.equal_run + 1 : 1;
      level.last_text.assign(raw);
    }
  }
}

void append_canonical(std::string& out, const JsonValue& v);

std::string canonical_of(const JsonValue& v) {
  std::string out;
  append_canonical(out, v);
  return out;
}

using ValueRefs = std::vector<const JsonValue*>;

// The search of one cursor through the open levels of the element its
// unique array frame `base` is writing, for a completion that is none of
// the values given.
struct OpenElementSearch {
  CallGrammar& g;
  SchemaCursor& cursor;
  std::size_t base;
  const std::vector<OpenLevel>& levels;
  std::deque<JsonValue> owned;  // values read here, which the refs point at

  SchemaFrame* frame_of(std::size_t level) const {
    const std::uint64_t depth = cursor.frames[base].depth + 1 + level;
    for (std::size_t i = base + 1; i < cursor.frames.size(); ++i) {
      if (cursor.frames[i].depth == depth) return &cursor.frames[i];
    }
    return nullptr;
  }

  const JsonValue* read(const std::string& canonical) {
    owned.push_back(parse_json_document(canonical));
    return &owned.back();
  }

  bool level_fresh(std::size_t j, const ValueRefs& taken);
  bool pending_fresh(std::size_t j, SchemaFrame& f, const ValueRefs& taken);
  bool object_fresh(std::size_t j, SchemaFrame& f, const ValueRefs& taken);
  bool array_fresh(std::size_t j, SchemaFrame& f, const ValueRefs& taken);
};

std::vector<std::string> canonical_texts(const ValueRefs& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const JsonValue* v : values) out.push_back(canonical_of(*v));
  return out;
}

// Whether every continuation of the number text `t` has one value, `v`: a
// zero before the exponent, or an exponent already past every double.
bool number_value_fixed(const std::string& t, double& v) {
  const std::size_t e = t.find_first_of("eE");
  if (e == std::string::npos) return false;
  const std::size_t nonzero = t.find_first_of("123456789");
  if (nonzero == std::string::npos || nonzero > e) {
    v = 0;
    return true;
  }
  if (!json_number_complete(t)) return false;
  // More exponent digits only move the value further the same way.
  const bool down = e + 1 < t.size() && t[e + 1] == '-';
  v = json_number_value(t);
  if (down ? v != 0 : !std::isinf(v)) return false;
  if (v == 0) v = 0.0;
  return true;
}

// A scalar being written at the innermost level: as an element of a unique
// array would be checked, with `taken` for the earlier elements.
bool scalar_fresh(CallGrammar& g, SchemaFrame& f, const std::vector<std::string>& taken) {
  const SchemaNode* h = f.current;
  if (h == nullptr) return true;
  const JsonAcceptor& a = g.json;
  if (a.lexer == kLexLiteral) return a.literal == nullptr || !seen_holds(&taken, a.literal);
  if (a.lexer == kLexNumber) {
    const TakenValues numbers = numbers_among(taken);
    const std::string& t = g.value_text;
    if (f.value_mode == kValueGroundedNumber) {
      const Found found = grounded_number_holds(g, f, *h, &numbers);
      if (found == Found::none) return false;
      if (found == Found::enough) return !has_number_constraints(*h) || number_can_fit(*h, t, &numbers);
      lift_grounding(f);
    }
    if (f.value_mode == kValueNumber) {
      return h->enum_numbers.empty() ? number_can_fit(*h, t, &numbers) : enum_number_prefix_ok(*h, t, &numbers);
    }
    // A free number takes endless values, unless its exponent has fixed it.
    double fixed = 0;
    return !number_value_fixed(t, fixed) || !is_taken(&numbers, fixed);
  }
  if (f.value_mode != kValueString && f.value_mode != kValueGroundedString) return true;
  // Decoded only where a search reads them.
  std::vector<std::string> strings;
  if (f.value_mode == kValueGroundedString) {
    strings = strings_going_on(taken, g.value_text);
    const Found found = grounded_string_holds(g, f, *h, strings);
    if (found != Found::gave_up) return found == Found::enough;
    lift_grounding(f);
  }
  if (!h->enum_strings.empty()) {
    std::vector<CodePointRange> next;
    const bool pending = !g.char_produced || g.escape_state != 0 || g.pending_high_surrogate != 0;
    return enum_prefix_ok(g, *h, pending && pending_code_points(g, next) ? &next : nullptr, &taken);
  }
  if (strings.empty()) strings = strings_going_on(taken, g.value_text);
  return string_completion_fresh(g, f, *h, strings);
}

bool OpenElementSearch::level_fresh(std::size_t j, const ValueRefs& taken) {
  if (taken.empty()) return true;
  SchemaFrame* f = frame_of(j);
  if (f == nullptr) return true;  // a free container
  return levels[j].object ? object_fresh(j, *f, taken) : array_fresh(j, *f, taken);
}

// The value being written at level `j` (or to be written there next).
bool OpenElementSearch::pending_fresh(std::size_t j, SchemaFrame& f, const ValueRefs& taken) {
  if (taken.empty()) return true;
  if (j + 1 < levels.size()) return level_fresh(j + 1, taken);
  const std::vector<std::string> texts = canonical_texts(taken);
  if (!levels[j].value_begun) {
    return fresh_values(&g, f.current, texts, 1) > 0 && (f.current == nullptr || fresh_string_ahead(g, *f.current, texts));
  }
  return scalar_fresh(g, f, texts);
}

// The members not written yet, with their canonical values, in an order the
// values of one object share.
std::string rest_signature(std::vector<std::pair<std::string, std::string>> members) {
  std::sort(members.begin(), members.end());
  std::string out;
  for (const auto& [key, value] : members) out.append(key).append(":").append(value).push_back(',');
  return out;
}

bool OpenElementSearch::object_fresh(std::size_t j, SchemaFrame& f, const ValueRefs& taken) {
  const OpenLevel& level = levels[j];
  const SchemaNode& n = *f.node;
  const bool member_open = level.pending == 2;  // its key is `level.key`
  auto declared_unused = [&](const std::string& key) {
    for (std::size_t i = 0; i < n.properties.size(); ++i) {
      if (n.properties[i].name == key) return !f.used.test(i);
    }
    return false;
  };
  // The earlier values that can still be this one: they hold what is
  // written, and each of their other members could still be added.
  ValueRefs candidates;
  std::vector<std::string> signatures;
  std::vector<const JsonValue*> open_values;
  for (const JsonValue* v : taken) {
    if (v->kind != JsonKind::object) continue;
    std::size_t matched = 0;
    bool fits = true;
    const JsonValue* open_value = nullptr;
    std::vector<std::pair<std::string, std::string>> rest;
    for (const JsonMember& m : v->members) {
      const auto written = std::find_if(level.members.begin(), level.members.end(),
                                        [&](const auto& w) { return w.first == m.key; });
      if (written != level.members.end()) {
        fits = fits && written->second == canonical_of(m.value);
        ++matched;
      } else if (member_open && m.key == level.key) {
        open_value = &m.value;
      } else if (declared_unused(m.key)) {
        rest.emplace_back(canonical_string(m.key), canonical_of(m.value));
      } else {
        fits = false;
      }
    }
    if (!fits || matched != level.members.size() || (member_open && open_value == nullptr)) continue;
    candidates.push_back(v);
    signatures.push_back(rest_signature(std::move(rest)));
    open_values.push_back(open_value);
  }
  if (candidates.empty()) return true;

  // The members that can still be added, and the first key when one is
  // being written.
  const std::size_t limit = candidates.size() + 1;
  std::vector<std::size_t> unused;
  std::vector<ValueList> options;
  for (std::size_t i = 0; i < n.properties.size(); ++i) {
    const SchemaNode& p = n.properties[i];
    if (f.used.test(i) || admits_nothing(g, p)) continue;
    unused.push_back(i);
    options.emplace_back();
    list_values(&g, &p, limit, options.back());
    if (options.back().many) return true;  // more ways on than earlier values
  }
  auto may_come_first = [&](const SchemaNode& p) {
    if (level.pending != 1) return true;
    const std::string& k = g.value_text;
    if (!g.char_produced) {
      std::vector<CodePointRange> next;
      return !pending_code_points(g, next) || pending_fits(g, next, p.name);
    }
    return p.name.size() >= k.size() && p.name.compare(0, k.size(), k) == 0;
  };
  const bool must_add = level.pending == 1 || (level.pending == 0 && level.separated);
  std::vector<std::pair<std::string, std::string>> rest;
  std::size_t rests = 0;
  bool fresh = false;
  bool first_ok = level.pending != 1;
  auto fill = [&](auto& self, std::size_t k) -> void {
    if (fresh) return;
    if (k == unused.size()) {
      if ((must_add && rest.empty()) || !first_ok) return;
      if (++rests >= limit) {
        fresh = true;  // more completions than earlier values
        return;
      }
      const std::string signature = rest_signature(rest);
      if (!member_open) {
        fresh = std::find(signatures.begin(), signatures.end(), signature) == signatures.end();
        return;
      }
      ValueRefs open_taken;
      for (std::size_t c = 0; c < candidates.size(); ++c) {
        if (signatures[c] == signature) open_taken.push_back(open_values[c]);
      }
      fresh = pending_fresh(j, f, open_taken);
      return;
    }
    const SchemaNode& p = n.properties[unused[k]];
    if (!p.required) self(self, k + 1);
    const bool was_ok = first_ok;
    first_ok = first_ok || may_come_first(p);
    for (const std::string& v : options[k].texts) {
      rest.emplace_back(canonical_string(p.name), v);
      self(self, k + 1);
      rest.pop_back();
    }
    first_ok = was_ok;
  };
  fill(fill, 0);
  return fresh;
}

bool OpenElementSearch::array_fresh(std::size_t j, SchemaFrame& f, const ValueRefs& taken) {
  const OpenLevel& level = levels[j];
  const SchemaNode& n = *f.node;
  const std::vector<std::string>& written = level.elements;
  // An element begun is followed as it is written; one only announced by a
  // ',' is the first of the elements still to come.
  const bool element_open = level.pending == 2 && level.value_begun;
  const bool must_add = !element_open && level.separated;
  const std::size_t at = written.size();
  ValueRefs candidates;
  std::vector<std::string> signatures;  // the elements after the open one
  for (const JsonValue* v : taken) {
    if (v->kind != JsonKind::array || v->items.size() < at + (element_open || must_add ? 1 : 0)) continue;
    bool fits = true;
    for (std::size_t i = 0; i < at && fits; ++i) fits = canonical_of(v->items[i]) == written[i];
    if (!fits) continue;
    std::string signature;
    for (std::size_t i = at + (element_open ? 1 : 0); i < v->items.size(); ++i) {
      signature.append(canonical_of(v->items[i])).push_back(',');
    }
    candidates.push_back(v);
    signatures.push_back(std::move(signature));
  }
  if (candidates.empty()) return true;
  const auto [lo, longest] = array_lengths(n);
  const std::int32_t now = static_cast<std::int32_t>(at) + (element_open ? 1 : 0);
  // After a run of equal elements as long as the grammar lets stand, the
  // array can only close.
  const std::int32_t hi = !element_open && level.equal_run > static_cast<std::size_t>(kMaxEqualRun) ? now : longest;
  const std::int32_t shortest = must_add ? std::max(lo, now + 1) : lo;
  const bool unique = n.unique_items != 0;
  // Past this many ways on, one is sure to be none of the earlier values.
  const std::size_t enough = element_open && unique ? 4096 : candidates.size() + 1;
  ValueList items;
  list_values(&g, first_items(n), enough + at + static_cast<std::size_t>(std::max(hi, 0)) + 1, items);
  if (items.many && hi > now) return true;
  std::vector<std::string> values;
  for (const std::string& v : items.texts) {
    if (!unique || std::find(written.begin(), written.end(), v) == written.end()) values.push_back(v);
  }
  std::vector<std::string> tail;
  std::size_t tails = 0;
  bool fresh = false;
  auto fill = [&](auto& self, std::int32_t length) -> void {
    if (fresh) return;
    if (length >= shortest) {
      if (++tails >= enough) {
        fresh = true;
        return;
      }
      std::string signature;
      for (const std::string& t : tail) signature.append(t).push_back(',');
      if (!element_open) {
        fresh = std::find(signatures.begin(), signatures.end(), signature) == signatures.end();
      } else {
        ValueRefs open_taken;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
          if (signatures[c] == signature) open_taken.push_back(&candidates[c]->items[at]);
        }
        if (unique) {
          for (const std::string& w : written) open_taken.push_back(read(w));
          for (const std::string& t : tail) open_taken.push_back(read(t));
        }
        fresh = pending_fresh(j, f, open_taken);
      }
      if (fresh) return;
    }
    if (length >= hi) return;
    for (const std::string& v : values) {
      // The open element counts as one more like the last written: a run
      // may then end sooner than it would, never later.
      std::vector<std::string> before = written;
      if (element_open && !written.empty()) before.push_back(written.back());
      before.insert(before.end(), tail.begin(), tail.end());
      if (unique ? std::find(tail.begin(), tail.end(), v) != tail.end() : !may_follow(before, v)) continue;
      tail.push_back(v);
      self(self, length + 1);
      tail.pop_back();
      if (fresh) return;
    }
  };
  fill(fill, now);
  return fresh;
}

}  // namespace

// Whether each unique array of `cursor` whose element being written is a
// container still open can still get an element none of its earlier ones
// is; `c` is the byte just taken, not yet in `arguments`.
bool open_elements_fresh(CallGrammar& g, SchemaCursor& cursor, unsigned char c) {
  const std::uint64_t depth = g.json.stack.size();
  for (std::size_t i = 0; i < cursor.frames.size(); ++i) {
    const SchemaFrame& u = cursor.frames[i];
    if (u.is_object || !u.node->unique_items || u.seen.empty() || u.depth >= depth) continue;
    const std::uint64_t start = std::min<std::uint64_t>(u.element_start, g.arguments.size());
    std::string text = g.arguments.substr(start);
    text.push_back(static_cast<char>(c));
    // Only an earlier element of the same kind can be this one.
    if (std::none_of(u.seen.begin(), u.seen.end(), [&](const std::string& e) { return !e.empty() && e[0] == text[0]; })) {
      continue;
    }
    std::vector<OpenLevel> levels;
    std::size_t pos = 0;
    if (scan_open_value(text, pos, levels) || levels.empty()) continue;
    OpenElementSearch search{g, cursor, i, levels, {}};
    ValueRefs taken;
    for (const std::string& e : u.seen) taken.push_back(search.read(e));
    if (!search.level_fresh(0, taken)) return false;
  }
  return true;
}

namespace {

void append_canonical(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::null:
      out += "null";
      break;
    case JsonKind::boolean:
      out += v.text;
      break;
    case JsonKind::number:
      append_canonical_number(out, json_number_value(v.text));
      break;
    case JsonKind::string:
      write_json_string(out, v.text);
      break;
    case JsonKind::array:
      out.push_back('[');
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        append_canonical(out, v.items[i]);
      }
      out.push_back(']');
      break;
    case JsonKind::object: {
      std::vector<std::pair<std::string, std::string>> members;
      members.reserve(v.members.size());
      for (const JsonMember& m : v.members) {
        std::string key;
        write_json_string(key, m.key);
        std::string value;
        append_canonical(value, m.value);
        members.emplace_back(std::move(key), std::move(value));
      }
      std::sort(members.begin(), members.end());
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        out += members[i].first;
        out.push_back(':');
        out += members[i].second;
      }
      out.push_back('}');
      break;
    }
    default:
      break;
  }
}

}  // namespace

bool canonical_json_text(const std::string& text, std::string& out) {
  JsonParser parser{text};
  const JsonValue v = parse_json_value(parser);
  if (v.kind == JsonKind::invalid || parser.pos != text.size()) return false;
  out.clear();
  append_canonical(out, v);
  return true;
}

}  // namespace tarvex
