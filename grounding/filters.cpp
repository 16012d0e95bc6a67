/*
 * Removes whole tool calls that the user's text rules out: calls whose name words follow a
 * negation phrase, and calls whose short string argument matches a term after an exclusion phrase;
 * detect_reported_speech separately looks for quoted speech. build_negation_index prepares the
 * padded text, a next-delimiter table, a compact form with its position map and each negation
 * phrase's occurrences once per text, and negated_with reads a call against them.
 * about_other_values spares a call when the negated clause ends before more text and holds none of
 * the call's values. Both drop passes end in apply_verdict, which removes flagged calls together
 * with their origins but keeps the list whole when all are flagged.
 */
#include "grounding/filters.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "grounding/device_states.h"
#include "grounding/text_utils.h"

namespace tarvex {

// Each phrase is searched with a space on both sides in the lowered text, so except and except for
// can both match one mention and give two terms.
const std::array<std::string_view, 10> exclusion_phrases = {
    "except for", "except", "but not", "but leave", "leave out", "apart from", "other than", "excluding",
    "but skip",   "skip",
};

// Matched as raw substrings: punctuation ends a clause wherever it appears, while the word
// delimiters carry a leading space, so they only match at a word start.
const std::array<std::string_view, 12> clause_delimiters = {
    ",", ".", ";", "!", "?", " and ", " but ", " then ", " instead", " just ", " only ", " rather",
};

// NegationIndex::phrase_ends keeps one list per entry, in this order and with this count of 11.
const std::array<std::string_view, 11> negation_phrases = {
    "don't", "do not", "dont", "never", "no longer", "must not", "mustn't", "shouldn't", "should not",
    "make sure not", "no need",
};

// Checked as a prefix right after a negation phrase: "don't forget to lock" does not negate lock.
const std::array<std::string_view, 5> negation_idioms = {"forget", "hesitate", "worry", "mind", "disturb"};

const std::array<std::string_view, 9> reporting_verbs = {
    "texted", "said", "wrote", "emailed", "messaged", "posted", "complained", "mentioned", "told me",
};

namespace {

// Skipped only before an exclusion term's first kept word.
constexpr std::string_view kLeadingArticles[] = {"a", "an", "my", "the"};

// " " + text + " ".
std::string spaced(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 2);
  s += ' ';
  s += text;
  s += ' ';
  return s;
}

// Per position, where the earliest clause delimiter at or after it begins
// (text.size() when none): one backward pass instead of a search per query.
std::vector<std::uint32_t> next_delimiters(std::string_view text) {
  // The extra last slot holds the sentinel text.size(), so next[i + 1] is valid at the last byte.
  // Example: in "dim the lights, and lock" every position up to 14 maps to 14, the comma.
  std::vector<std::uint32_t> next(text.size() + 1, static_cast<std::uint32_t>(text.size()));
  for (std::size_t i = text.size(); i-- > 0;) {
    bool starts = false;
    for (std::string_view d : clause_delimiters)
      if (text.size() - i >= d.size() && text.compare(i, d.size(), d) == 0) {
        starts = true;
        break;
      }
    next[i] = starts ? static_cast<std::uint32_t>(i) : next[i + 1];
  }
  return next;
}

// Removes the affected calls unless that would be all of them.
bool apply_verdict(JsonValue& calls, const std::vector<bool>& affected, CallOrigins* origins) {
  const std::size_t count = static_cast<std::size_t>(std::count(affected.begin(), affected.end(), true));
  if (count == 0) return false;
  // When every call is affected nothing is removed; true reports that case to the caller.
  if (count == calls.items.size()) return true;
  // Origins are moved only when there is one per call; otherwise they are left untouched.
  const bool in_step = origins != nullptr && origins->size() == calls.items.size();
  std::vector<JsonValue> kept;
  CallOrigins kept_origins;
  kept.reserve(calls.items.size() - count);
  for (std::size_t i = 0; i < calls.items.size(); ++i) {
    if (affected[i]) continue;
    kept.push_back(std::move(calls.items[i]));
    if (in_step) kept_origins.push_back(std::move((*origins)[i]));
  }
  calls.items = std::move(kept);
  if (in_step) *origins = std::move(kept_origins);
  return false;
}

const JsonValue* arguments_of(const JsonValue& call) {
  // arguments must be an object; any other kind gives null.
  const JsonMember* a = first_member(call, "arguments");
  return a && a->value.kind == JsonKind::object ? &a->value : nullptr;
}

// The lowered user text with U+2019 read as an apostrophe, for negation.
std::string negation_text(std::string_view user_text) {
  const std::string lowered = to_lower_copy(user_text);
  std::string out;
  out.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    // compare with a count of 3 stops at the end of the string, so no byte past it is read.
    if (lowered.compare(i, 3, "\xE2\x80\x99") == 0) {
      out.push_back('\'');
      i += 2;
    } else {
      out.push_back(lowered[i]);
    }
  }
  return out;
}

// What the negation clauses of one text need, built once per text.
struct NegationIndex {
  // Views the caller's string, which must outlive the index.
  std::string_view text;
  // Each offset here is one past the same byte's offset in text.
  std::string padded;  // " " + text + " "
  std::vector<std::uint32_t> next_delimiter;
  std::string compact;                    // the compact form of the whole text
  // compact_at[i] counts the compact bytes made from text[0, i); the last slot holds the whole
  // compact length.
  std::vector<std::uint32_t> compact_at;  // per position, the compact bytes made before it
  std::vector<std::uint8_t> alnum_from;   // per position, an ASCII letter or digit at or after it
  // Per negation phrase, the position in `padded` right after each
  // occurrence of " phrase " (searched on from the end of the last one).
  std::array<std::vector<std::uint32_t>, 11> phrase_ends;
};

NegationIndex build_negation_index(std::string_view text) {
  NegationIndex ix;
  ix.text = text;
  ix.padded = spaced(text);
  ix.next_delimiter = next_delimiters(text);
  ix.compact_at.resize(text.size() + 1);
  ix.compact.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    ix.compact_at[i] = static_cast<std::uint32_t>(ix.compact.size());
    const char c = text[i];
    // Spaces, hyphens and underscores are dropped. Example: "lock front-door" gives lockfrontdoor,
    // with compact_at[5] = 4 and compact_at[15] = 13.
    if (c != ' ' && c != '-' && c != '_') ix.compact.push_back(ascii_lower(c));
  }
  ix.compact_at[text.size()] = static_cast<std::uint32_t>(ix.compact.size());
  ix.alnum_from.assign(text.size() + 1, 0);
  for (std::size_t i = text.size(); i-- > 0;)
    ix.alnum_from[i] = is_ascii_alnum(static_cast<unsigned char>(text[i])) || ix.alnum_from[i + 1];
  const std::string_view h = ix.padded;
  for (std::size_t k = 0; k < negation_phrases.size(); ++k) {
    const std::string needle = spaced(negation_phrases[k]);
    // Each search resumes after the whole occurrence, so the stored ends ascend and never overlap.
    for (std::size_t at = h.find(needle); at != std::string_view::npos; at = h.find(needle, at + needle.size()))
      ix.phrase_ends[k].push_back(static_cast<std::uint32_t>(at + needle.size()));
  }
  return ix;
}

// The call's values as compact forms with where they occur in the compact text.
struct ValueHits {
  std::size_t length = 0;
  std::vector<std::uint32_t> positions;
};

// tested_any turns true for any string or number member, even one too short to be searched.
std::vector<ValueHits> value_hits(const NegationIndex& ix, const JsonValue& args, bool& tested_any) {
  std::vector<ValueHits> out;
  tested_any = false;
  for (const JsonMember& m : args.members) {
    if (m.value.kind != JsonKind::number && m.value.kind != JsonKind::string) continue;
    tested_any = true;
    const std::string v = compact_form(m.value.text);
    if (v.size() < 2) continue;
    ValueHits h;
    h.length = v.size();
    // Overlapping occurrences are kept in ascending order, which the binary search in
    // about_other_values relies on.
    for (std::size_t p = ix.compact.find(v); p != std::string::npos; p = ix.compact.find(v, p + 1))
      h.positions.push_back(static_cast<std::uint32_t>(p));
    out.push_back(std::move(h));
  }
  return out;
}

// Example: text "don't dim the kitchen, dim the bedroom" and a call with room bedroom: the clause
// from the first dim to the comma holds no bedroom and text follows the comma, so the result is
// true and the call is spared; with room kitchen the value lies in the clause and the result is
// false.
bool about_other_values(const NegationIndex& ix, std::size_t position, const JsonValue* args,
                        const std::vector<ValueHits>& hits, bool tested_any) {
  if (position > ix.text.size()) return false;
  const std::size_t delimiter = ix.next_delimiter[position];
  // No delimiter after the position: the negation runs to the end of the text and counts.
  if (delimiter >= ix.text.size()) return false;
  // Nothing but spaces or punctuation after the delimiter counts the same.
  if (!ix.alnum_from[delimiter]) return false;
  if (!args || args->members.empty()) return false;
  const std::uint32_t from = ix.compact_at[position];
  const std::uint32_t to = ix.compact_at[delimiter];
  for (const ValueHits& h : hits) {
    // Occurrences share one length and are sorted, so only the first one at or after from can end
    // by to.
    const auto it = std::lower_bound(h.positions.begin(), h.positions.end(), from);
    if (it != h.positions.end() && *it + h.length <= to) return false;
  }
  // Without any string or number member nothing points elsewhere, so false.
  return tested_any;
}

bool negated_with(const NegationIndex& ix, const JsonValue& call) {
  const JsonMember* name = first_member(call, "name");
  if (!name || name->value.kind != JsonKind::string) return false;
  // Name words come from split_identifier_words, so short words such as on never count.
  const std::vector<std::string> words = split_identifier_words(name->value.text);
  if (words.empty()) return false;
  const JsonValue* args = arguments_of(call);
  bool tested_any = false;
  const std::vector<ValueHits> hits = args ? value_hits(ix, *args, tested_any) : std::vector<ValueHits>{};
  const std::string_view h = ix.padded;
  const auto starts_with_at = [&](std::size_t at, std::string_view w) {
    return at <= h.size() && h.size() - at >= w.size() && h.compare(at, w.size(), w) == 0;
  };
  const auto after_next_space = [&](std::size_t at) {
    const std::size_t s = h.find(' ', at);
    return s == std::string_view::npos ? h.size() : s + 1;
  };
  for (const std::string& w : words) {
    for (const std::vector<std::uint32_t>& ends : ix.phrase_ends) {
      for (const std::size_t q : ends) {
        if (is_negation_idiom(h, q)) continue;
        std::size_t p = std::string_view::npos;
        // The name word is matched as a prefix of the text word: dim also matches dimmer.
        if (starts_with_at(q, w)) {
          p = q;
        } else {
          // Otherwise the name word may start the second or third word after the phrase.
          const std::size_t second = after_next_space(q);
          if (starts_with_at(second, w)) {
            p = second;
          } else {
            const std::size_t third = after_next_space(second);
            if (third < h.size() && starts_with_at(third, w)) p = third;
          }
        }
        if (p == std::string_view::npos) continue;
        // p is an offset in padded, one past the same byte in the text, hence p - 1; the first
        // occurrence not about other values settles it.
        if (!about_other_values(ix, p - 1, args, hits, tested_any)) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Idioms match as prefixes at the position, so worrying counts as worry.
bool is_negation_idiom(std::string_view text, std::size_t position) {
  if (position > text.size()) return false;
  for (std::string_view idiom : negation_idioms)
    if (text.size() - position >= idiom.size() && text.compare(position, idiom.size(), idiom) == 0) return true;
  return false;
}

bool negation_is_about_other_values(std::string_view lowered, std::size_t position, const JsonValue& call) {
  // Builds a whole index for this single question; position is an offset in lowered.
  const NegationIndex ix = build_negation_index(lowered);
  const JsonValue* args = arguments_of(call);
  bool tested_any = false;
  const std::vector<ValueHits> hits = args ? value_hits(ix, *args, tested_any) : std::vector<ValueHits>{};
  return about_other_values(ix, position, args, hits, tested_any);
}

// lowered is taken as is: unlike drop_negated_calls, no curly apostrophe is mapped here.
bool call_is_negated(std::string_view lowered, const JsonValue& call) {
  return negated_with(build_negation_index(lowered), call);
}

bool drop_negated_calls(JsonValue& calls, const GroundingContext& context, CallOrigins* origins) {
  if (calls.kind != JsonKind::array) return false;
  const std::string lowered = negation_text(context.user_text);
  // One index serves every call in the list.
  const NegationIndex ix = build_negation_index(lowered);
  std::vector<bool> negated;
  negated.reserve(calls.items.size());
  for (const JsonValue& call : calls.items) negated.push_back(negated_with(ix, call));
  // True only when every call is negated, and then the list is kept whole.
  return apply_verdict(calls, negated, origins);
}

bool apply_exclusion_phrases(JsonValue& calls, const GroundingContext& context, CallOrigins* origins) {
  if (calls.kind != JsonKind::array) return false;
  // Example: "turn off all lights except the kitchen, please" gives the term kitchen: the article
  // is skipped and the comma ends the clause, so a call with a matching string argument is
  // removed.
  const std::string padded = spaced(to_lower_copy(context.user_text));
  const std::string_view h = padded;
  // Delimiter positions are offsets in padded, the same text the phrases are found in.
  const std::vector<std::uint32_t> next = next_delimiters(h);
  std::vector<std::string> terms;
  for (std::string_view phrase : exclusion_phrases) {
    const std::string needle = spaced(phrase);
    for (std::size_t at = h.find(needle); at != std::string_view::npos; at = h.find(needle, at + needle.size())) {
      const std::size_t start = at + needle.size();
      const std::size_t end = next[start];
      // Words are taken lazily: at most four, after any leading articles.
      std::string term;
      int taken = 0;
      // At most four words are taken, stopping at the clause's delimiter.
      for (std::size_t i = start; i < end && taken < 4;) {
        while (i < end && (h[i] == ' ' || h[i] == '\t' || h[i] == '\n')) ++i;
        if (i >= end) break;
        std::size_t j = i;
        while (j < end && h[j] != ' ' && h[j] != '\t' && h[j] != '\n') ++j;
        const std::string_view word = h.substr(i, j - i);
        i = j;
        if (taken == 0 && std::find(std::begin(kLeadingArticles), std::end(kLeadingArticles), word) !=
                              std::end(kLeadingArticles))
          continue;
        // Words are joined with no space and stripped of edge punctuation.
        term += trim_chars(word, ",.?!;:");
        ++taken;
      }
      if (taken > 0) terms.push_back(std::move(term));
    }
  }
  if (terms.empty()) return false;
  std::vector<std::size_t> term_compact_sizes;
  term_compact_sizes.reserve(terms.size());
  // A term's size is judged in compact form.
  for (const std::string& t : terms) term_compact_sizes.push_back(compact_form(t).size());

  std::vector<bool> excluded;
  excluded.reserve(calls.items.size());
  for (const JsonValue& call : calls.items) {
    bool hit = false;
    if (const JsonValue* args = arguments_of(call)) {
      for (const JsonMember& m : args->members) {
        if (hit || m.value.kind != JsonKind::string) continue;
        // Only string values of at most four words and at least three compact bytes are compared.
        if (split_on_whitespace(m.value.text).size() > 4) continue;
        const std::string v = compact_form(m.value.text);
        if (v.size() < 3) continue;
        for (std::size_t t = 0; t < terms.size() && !hit; ++t) {
          const std::string& term = terms[t];
          // A term of fewer than 3 compact bytes is too short to stand inside a value.
          if (term_compact_sizes[t] < 3) {
            hit = term == v;
          } else {
            // Otherwise either may contain the other, so the term kitchen hits any value whose
            // compact form contains kitchen.
            hit = term == v || term.find(v) != std::string::npos || v.find(term) != std::string::npos;
          }
        }
      }
    }
    excluded.push_back(hit);
  }
  return apply_verdict(calls, excluded, origins);
}

// True when a reporting verb, found as a substring of the lowered text, is followed within 40
// bytes by a quotation mark; an apostrophe counts as one.
bool detect_reported_speech(const GroundingContext& context) {
  const std::string l = to_lower_copy(context.user_text);
  const std::size_t n = l.size();
  for (std::string_view verb : reporting_verbs) {
    for (std::size_t at = l.find(verb); at != std::string::npos; at = l.find(verb, at + verb.size())) {
      const std::size_t e = at + verb.size();
      const std::size_t stop = std::min(n, e + 40);
      for (std::size_t i = e; i < stop; ++i) {
        if (l[i] == '\'' || l[i] == '"') return true;
        // Two three-byte UTF-8 quotation marks are checked too, only when three bytes remain.
        if (i + 3 <= n && (l.compare(i, 3, "\xE2\x80\x98") == 0 || l.compare(i, 3, "\xE2\x80\x9C") == 0)) return true;
      }
    }
  }
  return false;
}

}  // namespace tarvex
