/*
 * Grounds place values in the user's words. make_place_text tokenises and lowers the user text
 * once, and for each token records the next token that is not a span skip word.
 * ground_location_arg finds a value's words in that sequence and grows the span rightward over
 * comma parts, prepositional spans, connective clauses and quoted venue nouns.
 * normalize_location_phrase then strips quotes, clause wording and trailing fillers.
 * merge_split_place_calls joins neighbouring one-argument calls whose values are two halves of one
 * place in the user text.
 */
#include "grounding/places.h"

#include <algorithm>

namespace tarvex {

// Words allowed between two halves of a split place; and is listed yet still blocks a merge.
const std::array<std::string_view, 16> merge_filler_words = {
    "in", "at", "on", "near", "of", "the", "a", "an", "and", "by", "to", "is", "located", "which", "that", "s",
};

// Substrings of a lowered key that rule out a location parameter, so email_address is never one.
const std::array<std::string_view, 12> non_place_key_words = {
    "mail", "phone", "url", "link", "site", "type", "kind", "mode", "key", "format", "unit", "category",
};

// Words the anchor search may pass over between the value's words.
const std::array<std::string_view, 22> span_skip_words = {
    "in", "at", "on", "near", "the", "a", "an", "of", "de", "la", "le",
    "les", "del", "des", "du", "los", "las", "el", "is", "located", "which", "that",
};

const std::array<std::string_view, 19> place_stop_words = {
    "and", "or", "also", "then", "while", "so", "but", "please", "can", "could",
    "right", "now", "immediately", "simultaneously", "after", "before", "because", "map", "maps",
};

// Taken into a span after a preposition whatever their case, and they mark the span as holding a
// street.
const std::array<std::string_view, 23> street_words = {
    "street", "st", "road", "rd", "avenue", "ave", "boulevard", "blvd", "lane", "ln", "drive", "rue",
    "via", "plaza", "plac", "highway", "hwy", "calle", "strasse", "platz", "square", "piazza", "avenida",
};

// Taken inside a span only once at least one other word was taken.
const std::array<std::string_view, 32> connector_words = {
    "de", "del", "la", "le", "les", "des", "du", "los", "las", "el", "of", "the", "and", "n", "s", "e",
    "w", "ne", "nw", "se", "sw", "north", "south", "east", "west", "downtown", "uptown", "suite", "ste", "floor",
    "unit", "apt",
};

// Compared as written after trimming commas and periods, so only the lowercase forms are dropped
// from a phrase's end.
const std::array<std::string_view, 18> trailing_filler_words = {
    "in", "at", "on", "the", "a", "an", "is", "located", "and", "which", "that", "of", "near", "by", "to",
    "for", "with", "or",
};

const std::array<std::string_view, 9> location_intent_words = {
    "map", "geo", "maps", "place", "venue", "address", "location", "navigate", "directions",
};

// A venue noun after a closing quote joins the span, as cafe does in "Blue Door" cafe.
const std::array<std::string_view, 60> venue_nouns = {
    "bakery", "cafe", "restaurant", "bookstore", "gallery", "hotel", "museum", "store", "shop",
    "market", "library", "venue", "park", "garden", "kitchen", "bistro", "pub", "bar",
    "cinema", "theater", "theatre", "stadium", "arena", "school", "university", "hospital", "clinic",
    "pharmacy", "station", "airport", "mall", "plaza", "office", "building", "tower", "center",
    "centre", "branch", "exhibition", "studio", "salon", "gym", "church", "temple", "mosque",
    "downtown", "uptown", "campus", "hall", "club", "lounge", "diner", "eatery", "pizzeria",
    "trattoria", "brasserie", "boutique", "supermarket", "grocery", "deli",
};

// Applied in this order to a space-padded phrase, so a longer clause is consumed before a shorter
// pattern could match inside it. The is located at rule keeps its at.
const std::array<PlaceRewrite, 10> place_rewrites = {{
    {" which is located at ", " "},
    {" that is located at ", " "},
    {" is located at ", " at "},
    {" located at ", " "},
    {" which is at ", " "},
    {" that is at ", " "},
    {" which is ", " "},
    {" that is ", " "},
    {" is located ", " "},
    {" located ", " "},
}};

namespace {

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view lowered_word) {
  return std::find(table.begin(), table.end(), lowered_word) != table.end();
}

template <std::size_t N>
bool in_table_folded(const std::array<std::string_view, N>& table, std::string_view word) {
  return in_table(table, to_lower_copy(word));
}

bool has_any_of(std::string_view s, std::string_view set) { return s.find_first_of(set) != std::string_view::npos; }

// A-Z, a digit or a byte of 0x80 and above: what may open a name.
bool opens_name(std::string_view token) {
  if (token.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(token[0]);
  return is_ascii_upper(c) || is_ascii_digit(c) || c >= 0x80;
}

bool starts_with_digit(std::string_view token) {
  return !token.empty() && is_ascii_digit(static_cast<unsigned char>(token[0]));
}

std::string_view gap_between(const PlaceText& user, std::size_t i, std::size_t k) {
  const std::uint64_t from = user.tokens[i].end;
  const std::uint64_t to = user.tokens[k].begin;
  return user.text.substr(from, to - from);
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Requires i < s.size(). Accepts straight quotes and the three-byte curly single and double
// quotation marks, and reports the byte length in len.
bool is_quote_char_at(std::string_view s, std::size_t i, std::size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '"' || c == '\'') {
    len = 1;
    return true;
  }
  if (c == 0xE2 && s.size() - i >= 3 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d == 0x98 || d == 0x99 || d == 0x9C || d == 0x9D) {
      len = 3;
      return true;
    }
  }
  return false;
}

// Only quote characters, or nothing.
bool only_quotes(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (!is_quote_char_at(s, i, len)) return false;
    i += len;
  }
  return true;
}

// Straight quotes, or the right single or double quotation mark: the marks that can close a quoted
// name.
bool gap_has_closing_quote(std::string_view gap) {
  return has_any_of(gap, "'\"") || gap.find("\xE2\x80\x99") != std::string_view::npos ||
         gap.find("\xE2\x80\x9D") != std::string_view::npos;
}

std::string trim_blanks(std::string_view s) { return trim_chars(s, " \t\n"); }

// Index of the first occurrence of `pattern` as a contiguous run of `seq`
// (seq holds indices into `words`), by Knuth-Morris-Pratt; -1 when none.
std::int64_t find_token_run(const std::vector<std::string>& words, const std::vector<std::uint32_t>& seq,
                            const std::vector<std::string>& pattern) {
  // The pattern must be non-empty. fail[i] is the length of the longest proper prefix of the
  // pattern that also ends at i; for a b a it is {0, 0, 1}. A mismatch therefore resumes without
  // rescanning seq.
  const std::size_t m = pattern.size();
  std::vector<std::size_t> fail(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = fail[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    fail[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < seq.size(); ++i) {
    const std::string& w = words[seq[i]];
    while (k > 0 && w != pattern[k]) k = fail[k - 1];
    if (w == pattern[k]) ++k;
    // The result is a position in seq, which the caller maps back to a token index.
    if (k == m) return static_cast<std::int64_t>(i + 1 - m);
  }
  return -1;
}

// The first anchor and the span's end: the value's words in order in the
// user's words, where only span skip words may be passed over.
bool find_place_anchor(const PlaceText& user, const std::vector<std::string>& value, std::size_t& anchor,
                       std::size_t& end) {
  const std::size_t n = user.tokens.size();
  const bool value_has_skip = std::any_of(value.begin(), value.end(),
                                          [](const std::string& w) { return in_table(span_skip_words, w); });
  if (!value_has_skip) {
    // Skip words can then only be passed over, so the value must occur as a
    // contiguous run of the user's other words: one linear search.
    std::vector<std::uint32_t> kept;
    for (std::size_t i = 0; i < n; ++i)
      if (user.next_kept[i] == i) kept.push_back(static_cast<std::uint32_t>(i));
    const std::int64_t at = find_token_run(user.lowered, kept, value);
    if (at < 0) return false;
    anchor = kept[static_cast<std::size_t>(at)];
    end = kept[static_cast<std::size_t>(at) + value.size() - 1];
    return true;
  }
  // A value that holds skip words itself: walk from each anchor, jumping over
  // runs of skip words where the next value word is none.
  for (std::size_t u = 0; u < n; ++u) {
    if (user.lowered[u] != value[0]) continue;
    std::size_t i = u + 1;
    std::size_t j = 1;
    std::size_t last = u;
    while (j < value.size()) {
      // A content word must be the next non-skip token, reached through the precomputed jump.
      if (!in_table(span_skip_words, value[j])) {
        i = i < n ? user.next_kept[i] : n;
        if (i >= n || user.lowered[i] != value[j]) break;
      } else {
        while (i < n && user.lowered[i] != value[j] && user.next_kept[i] != i) ++i;
        if (i >= n || user.lowered[i] != value[j]) break;
      }
      last = i;
      ++i;
      ++j;
    }
    // The first anchor in text order whose walk covers every value word wins.
    if (j == value.size()) {
      anchor = u;
      end = last;
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_location_filler_word(std::string_view word) { return in_table_folded(merge_filler_words, word); }

bool mentions_location_intent(std::string_view text) {
  std::string lowered = to_lower_copy(text);
  // Both spellings of email address are cut out first, so the email address to notify shows no
  // place intent.
  for (std::string_view drop : {std::string_view("email address"), std::string_view("e-mail address")}) {
    std::string kept;
    kept.reserve(lowered.size());
    std::size_t from = 0;
    for (std::size_t at; (at = lowered.find(drop, from)) != std::string::npos; from = at + drop.size())
      kept.append(lowered, from, at - from);
    kept.append(lowered, from, std::string::npos);
    lowered = std::move(kept);
  }
  for (const WordToken& t : tokenize_words_with_offsets(lowered))
    if (in_table(location_intent_words, t.text)) return true;
  return false;
}

// The checks run in order. A non-place substring or a key ending in id, such as place_id, rules
// the key out. query counts only with place intent in the description or tool text, and the listed
// keys always count. Any other key falls back to its description.
bool is_location_param(const JsonMember& member, std::string_view description, std::string_view tool_context) {
  const std::string key = to_lower_copy(member.key);
  for (std::string_view w : non_place_key_words)
    if (key.find(w) != std::string::npos) return false;
  if (key.size() > 1 && key.ends_with("id")) return false;
  if (key == "query") return mentions_location_intent(description) || mentions_location_intent(tool_context);
  if (is_one_of(key, {"location", "address", "destination", "place", "venue", "where"})) return true;
  return mentions_location_intent(description);
}

PlaceText make_place_text(std::string_view text) {
  PlaceText t;
  t.text = text;
  t.tokens = tokenize_words_with_offsets(text);
  const std::size_t n = t.tokens.size();
  t.lowered.reserve(n);
  for (const WordToken& w : t.tokens) t.lowered.push_back(to_lower_copy(w.text));
  // next_kept[i] is i for a content token; for a skip word it is the next content token after it,
  // or n. Example: at the Blue Door gives {2, 2, 2, 3}.
  t.next_kept.assign(n, static_cast<std::uint32_t>(n));
  for (std::size_t i = n; i-- > 0;)
    t.next_kept[i] = in_table(span_skip_words, t.lowered[i]) ? (i + 1 < n ? t.next_kept[i + 1] : static_cast<std::uint32_t>(n))
                                                            : static_cast<std::uint32_t>(i);
  return t;
}

bool is_year_or_clock_token(std::string_view token) {
  // Matches four-digit years from 1900 to 2099, or one or two leading digits followed by am, pm or
  // a colon. So 1999, 7pm and 10:30 match, while 7 and 123pm do not.
  if (token.size() == 4 && is_all_digits(token) && (token.starts_with("19") || token.starts_with("20"))) return true;
  std::size_t d = 0;
  while (d < token.size() && d < 2 && is_ascii_digit(static_cast<unsigned char>(token[d]))) ++d;
  if (d == 0) return false;
  const std::string rest = to_lower_copy(token.substr(d));
  return rest.starts_with("am") || rest.starts_with("pm") || rest.starts_with(":");
}

bool place_ends_after(const PlaceText& user, std::size_t i) {
  const std::size_t n = user.tokens.size();
  // The last token always ends a place. A next token of on ends it only before map, maps, the map,
  // the maps or a map.
  if (i + 1 >= n) return true;
  if (has_any_of(gap_between(user, i, i + 1), "!.;?")) return true;
  const std::string& next = user.lowered[i + 1];
  if (in_table(place_stop_words, next)) return true;
  if (next == "on") {
    const std::string* a = i + 2 < n ? &user.lowered[i + 2] : nullptr;
    const std::string* b = i + 3 < n ? &user.lowered[i + 3] : nullptr;
    if (a && (*a == "map" || *a == "maps")) return true;
    if (a && b && *a == "the" && (*b == "map" || *b == "maps")) return true;
    if (a && b && *a == "a" && *b == "map") return true;
  }
  return false;
}

// Returns the last taken index, or start when count stays 0. Example: from near in near Main
// Street, Springfield, if Main and Springfield are no non-name words, three words are taken and
// both has_street and has_comma_part are set.
std::size_t extend_place_span(const PlaceText& user, std::size_t start, bool& has_street, bool& has_comma_part,
                              std::uint32_t& count) {
  has_street = false;
  has_comma_part = false;
  count = 0;
  std::size_t result = start;
  for (std::size_t d = start, k = start + 1; k < user.tokens.size(); d = k, ++k) {
    const std::string_view gap = gap_between(user, d, k);
    const std::string& word = user.lowered[k];
    if (has_any_of(gap, "!.;?") || in_table(place_stop_words, word)) break;
    const std::string trimmed = trim_blanks(gap);
    if (!trimmed.empty() && trimmed != ",") break;
    const std::string& text = user.tokens[k].text;
    // A lone letter such as A is not taken as a name, but a lone digit is.
    const bool single_non_digit = text.size() == 1 && !is_ascii_digit(static_cast<unsigned char>(text[0]));
    const bool street = in_table(street_words, word);
    const bool taken = (opens_name(text) && !is_non_name_word(word) && !single_non_digit) || street ||
                       (in_table(connector_words, word) && count > 0);
    if (!taken) break;
    if (street) has_street = true;
    if (trimmed == "," && opens_name(text)) has_comma_part = true;
    ++count;
    result = k;
  }
  return result;
}

// Builds the place text afresh on each call; the other overload takes one shared PlaceText.
std::string ground_location_arg(std::string_view value, const GroundingContext& context) {
  return ground_location_arg(value, make_place_text(context.user_text));
}

std::string ground_location_arg(std::string_view value, const PlaceText& user) {
  const std::vector<WordToken> value_tokens = tokenize_words_with_offsets(value);
  // An empty value or user text, or a value whose words are not found in order, comes back
  // unchanged.
  if (value_tokens.empty() || user.tokens.empty()) return std::string(value);
  std::vector<std::string> wanted;
  wanted.reserve(value_tokens.size());
  for (const WordToken& t : value_tokens) wanted.push_back(to_lower_copy(t.text));
  std::size_t anchor = 0;
  std::size_t e = 0;
  if (!find_place_anchor(user, wanted, anchor, e)) return std::string(value);

  const std::size_t n = user.tokens.size();
  bool quote_seen = false;
  while (!place_ends_after(user, e)) {
    const std::size_t next = e + 1;
    const std::string_view gap = gap_between(user, e, next);
    // Once a closing quote has been passed, the venue-noun rule stays open for the rest of the
    // walk.
    if (gap_has_closing_quote(gap)) quote_seen = true;
    const std::string t = trim_blanks(gap);
    const std::string& word = user.lowered[next];
    const std::string& written = user.tokens[next].text;
    // After a comma, the next word must look like a name longer than one byte. Blank-separated
    // name words are then taken until a year, a clock time, a non-name word or the end of the
    // place.
    if (t == ",") {
      if (!(opens_name(written) && !is_non_name_word(word) && written.size() > 1)) break;
      e = next;
      while (e + 1 < n) {
        const std::size_t k = e + 1;
        if (!trim_blanks(gap_between(user, e, k)).empty()) break;
        const std::string& w = user.tokens[k].text;
        if (!opens_name(w) || is_non_name_word(user.lowered[k]) || is_year_or_clock_token(w)) break;
        if (place_ends_after(user, e)) break;
        e = k;
      }
      continue;
    }
    // A preposition pulls in its span only when that span is one word, holds a street word or a
    // comma part, or starts with a digit. A lone digit-led word, as in at 5, stops the walk.
    // Example: Blue Door in Blue Door in Paris tonight grows to Blue Door in Paris, provided Paris
    // is no non-name word.
    if (is_one_of(word, {"at", "in", "on", "near"})) {
      if (next + 1 >= n) break;
      const std::string& m = user.tokens[next + 1].text;
      if (is_year_or_clock_token(m) || is_non_name_word(user.lowered[next + 1])) break;
      bool has_street = false;
      bool has_comma_part = false;
      std::uint32_t count = 0;
      const std::size_t last = extend_place_span(user, next, has_street, has_comma_part, count);
      const bool digit = starts_with_digit(m);
      if (count == 0 || (count == 1 && digit)) break;
      if (count == 1 || has_street || has_comma_part || digit) {
        e = last;
        continue;
      }
      break;
    }
    // A connective word is taken alone only when a preposition, is plus a preposition, or located
    // follows it; the next step then handles that preposition. normalize_location_phrase later
    // turns which is at into a single space.
    if (is_one_of(word, {"is", "that", "which", "located"})) {
      const std::string* after = next + 1 < n ? &user.lowered[next + 1] : nullptr;
      const std::string* after2 = next + 2 < n ? &user.lowered[next + 2] : nullptr;
      if (after && (is_one_of(*after, {"at", "in", "on", "near", "located"}) ||
                    (*after == "is" && after2 && is_one_of(*after2, {"at", "in", "on", "near"})))) {
        e = next;
        continue;
      }
      break;
    }
    // Example: in "Blue Door" cafe the gap after Door is a closing quote and a space, so cafe is
    // taken and the quotes are stripped later.
    if (quote_seen && only_quotes(t) && in_table(venue_nouns, word)) {
      e = next;
      continue;
    }
    break;
  }
  // The span is cut from the user text, so it keeps the user's casing and inner punctuation. A
  // phrase that normalises to nothing falls back to the value.
  const std::uint64_t from = user.tokens[anchor].begin;
  const std::string cleaned = normalize_location_phrase(user.text.substr(from, user.tokens[e].end - from));
  return cleaned.empty() ? std::string(value) : cleaned;
}

std::string normalize_location_phrase(std::string_view phrase) {
  std::string copy;
  copy.reserve(phrase.size() + 2);
  // The padding lets patterns that begin and end with a space match at the phrase's edges.
  copy.push_back(' ');
  for (std::size_t i = 0; i < phrase.size();) {
    const unsigned char c = static_cast<unsigned char>(phrase[i]);
    std::size_t len = 0;
    // A straight apostrophe stays only between an ASCII letter, digit or byte of 0x80 and up and a
    // byte that is_word_char_at accepts. Every other quote character is dropped, curly apostrophes
    // included.
    if (c == '\'') {
      const bool after_word = i > 0 && (is_ascii_alnum(static_cast<unsigned char>(phrase[i - 1])) ||
                                        static_cast<unsigned char>(phrase[i - 1]) >= 0x80);
      if (after_word && i + 1 < phrase.size() && is_word_char_at(phrase, i + 1)) copy.push_back('\'');
      ++i;
      continue;
    }
    if (is_quote_char_at(phrase, i, len)) {
      i += len;
      continue;
    }
    copy.push_back(static_cast<char>(c));
    ++i;
  }
  copy.push_back(' ');

  for (const PlaceRewrite& rw : place_rewrites) {
    // The text is lowered afresh each round because the previous rewrite changed it. Positions
    // found in the lowered copy are applied to the cased copy, which needs lowering to keep byte
    // lengths.
    const std::string lowered = to_lower_copy(copy);
    std::string out;
    out.reserve(copy.size());
    std::size_t from = 0;
    for (std::size_t at; (at = lowered.find(rw.pattern, from)) != std::string::npos; from = at + rw.pattern.size()) {
      out.append(copy, from, at - from);
      out.append(rw.replacement);
    }
    out.append(copy, from, std::string::npos);
    copy = std::move(out);
  }

  std::vector<std::string> words = split_on_whitespace(copy);
  const auto bare = [](const std::string& w) { return trim_chars(w, ",."); };
  if (words.size() > 2) {
    const std::size_t k = words.size();
    const std::string a = to_lower_copy(bare(words[k - 3]));
    const std::string b = to_lower_copy(bare(words[k - 2]));
    const std::string c = to_lower_copy(bare(words[k - 1]));
    // A trailing on a map or on the maps goes first, then trailing fillers one at a time.
    if (a == "on" && (b == "a" || b == "the") && (c == "map" || c == "maps")) words.resize(k - 3);
  }
  while (!words.empty() && in_table(trailing_filler_words, bare(words.back()))) words.pop_back();
  return trim_chars(join_with_spaces(words), " ,.;:!?");
}

void merge_split_place_calls(JsonValue& calls, std::string_view user_text, const std::vector<ToolSpec>& specs,
                             const std::vector<ToolSchema>* schemas, CallOrigins* origins) {
  if (calls.kind != JsonKind::array) return;
  const std::string lowered_text = to_lower_copy(user_text);

  // The single string argument of a call, or null.
  const auto single_place = [](JsonValue& call, const JsonValue*& name) -> JsonMember* {
    name = nullptr;
    if (call.kind != JsonKind::object) return nullptr;
    const JsonMember* n = first_member(call, "name");
    JsonMember* a = first_member(call, "arguments");
    if (!n || n->value.kind != JsonKind::string || !a || a->value.kind != JsonKind::object) return nullptr;
    if (a->value.members.size() != 1 || a->value.members[0].value.kind != JsonKind::string) return nullptr;
    name = &n->value;
    return &a->value.members[0];
  };

  // Origins are followed only when they match the list one to one; otherwise they are left as they
  // were.
  const bool in_step = origins != nullptr && origins->size() == calls.items.size();
  std::vector<JsonValue> kept;
  CallOrigins kept_origins;
  kept.reserve(calls.items.size());
  for (std::size_t i = 0; i < calls.items.size(); ++i) {
    JsonValue& item = calls.items[i];
    // Each item is compared with the last kept one. After a merge the kept value is the joined
    // phrase, so a third half can fold into the same call.
    if (!kept.empty()) {
      const JsonValue* k_name = nullptr;
      const JsonValue* n_name = nullptr;
      JsonMember* k = single_place(kept.back(), k_name);
      JsonMember* n = single_place(item, n_name);
      if (k && n && k_name->text == n_name->text && k->key == n->key) {
        const ParamSpec spec = find_param_spec(specs, schemas, k_name->text, *k);
        if (is_location_param(*k, spec.description, tool_context_text(specs, k_name->text))) {
          const std::string kv = to_lower_copy(k->value.text);
          const std::string nv = to_lower_copy(n->value.text);
          // Each half is located by its first occurrence in the lowered user text, and an empty
          // value never matches.
          const std::size_t a = kv.empty() ? std::string::npos : lowered_text.find(kv);
          const std::size_t b = nv.empty() ? std::string::npos : lowered_text.find(nv);
          // The two halves must not overlap: the second starts after the first ends.
          if (a != std::string::npos && b != std::string::npos && b >= a + kv.size()) {
            const std::size_t gap_from = a + kv.size();
            const std::string_view gap = std::string_view(lowered_text).substr(gap_from, b - gap_from);
            // An "and" between them names two places, not two halves of one
            // ("or" is no filler, so it never gets this far).
            bool fillers = gap.size() < 25;
            if (fillers)
              for (const WordToken& w : tokenize_words_with_offsets(gap))
                if (w.text == "and" || !in_table(merge_filler_words, w.text)) {
                  fillers = false;
                  break;
                }
            if (fillers) {
              // The joined value is cut from the original text using indices from the lowered
              // copy, so it carries the user's casing.
              k->value.text = normalize_location_phrase(user_text.substr(a, b + nv.size() - a));
              if (in_step) {
                std::vector<std::size_t>& joined = kept_origins.back();
                // The dropped call's origins are appended to the kept call's entry.
                joined.insert(joined.end(), (*origins)[i].begin(), (*origins)[i].end());
              }
              continue;
            }
          }
        }
      }
    }
    kept.push_back(std::move(item));
    if (in_step) kept_origins.push_back(std::move((*origins)[i]));
  }
  calls.items = std::move(kept);
  if (in_step) *origins = std::move(kept_origins);
}

}  // namespace tarvex
