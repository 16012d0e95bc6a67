/*
 * Repairs person-name arguments in place. Each first- or last-name member is found by its lowered
 * key and cleaned of leading honorifics. The words are then rebalanced between the two halves: a
 * half of several words is split, and a lone half is completed from the capitalised word next to
 * it in the user's tokens. Separately, fill_name_arg_from_text replaces a required entity-name
 * value that the compact text never holds with the phrase entity_phrase_from_text finds, when that
 * phrase was said.
 */
#include "grounding/names.h"

#include <algorithm>

#include "grounding/checks.h"

namespace tarvex {

const std::array<std::string_view, 6> first_name_keys = {"first_name", "firstname", "given_name",
                                                         "givenname",  "first",     "forename"};
const std::array<std::string_view, 6> last_name_keys = {"last_name",  "lastname", "family_name",
                                                        "familyname", "surname",  "last"};
const std::array<std::string_view, 15> honorifics = {"dr",   "dr.",  "mr",    "mr.",   "mrs", "mrs.", "ms", "ms.",
                                                     "miss", "prof", "prof.", "sir",   "madam", "mx", "mx."};
const std::array<std::string_view, 12> contact_words = {"contact", "save", "add", "create", "name",   "named",
                                                        "for",     "the",  "please", "call", "new", "my"};
const std::array<std::string_view, 12> name_stop_words = {"his", "her", "their", "as",     "with",  "and",
                                                          "to",  "the", "please", "i",     "phone", "email"};

namespace {

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view lowered) {
  return std::find(table.begin(), table.end(), lowered) != table.end();
}

bool equal_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Any byte of 0x80 and above counts, so a name opening with a non-ASCII letter is treated as
// capitalised.
bool capitalised(std::string_view word) {
  if (word.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(word[0]);
  return is_ascii_upper(c) || c >= 0x80;
}

// Only blanks may separate the two tokens, so a comma between two words keeps them from forming
// one name. a must end before b begins.
bool adjacent(std::string_view text, const WordToken& a, const WordToken& b) {
  return trim_chars(text.substr(a.end, b.begin - a.end), " \t\n").empty();
}

// Words are compared as written, case included.
bool begins_with_words(const std::vector<std::string>& whole, const std::vector<std::string>& part) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

bool ends_with_words(const std::vector<std::string>& whole, const std::vector<std::string>& part) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.end() - static_cast<std::ptrdiff_t>(part.size()));
}

JsonMember* name_member(JsonValue& arguments, bool first) {
  for (JsonMember& m : arguments.members) {
    const std::string key = to_lower_copy(m.key);
    if (first ? is_first_name_key(key) : is_last_name_key(key)) return &m;
  }
  return nullptr;
}

}  // namespace

bool is_first_name_key(std::string_view key) { return in_table(first_name_keys, key); }
bool is_last_name_key(std::string_view key) { return in_table(last_name_keys, key); }

// Only leading honorifics go, in any case: Dr. Prof. Ann Lee gives Ann Lee, while a Dr later in
// the name stays. Rejoining collapses inner whitespace, and a value made only of honorifics
// becomes empty.
std::string strip_honorifics(std::string_view name) {
  std::vector<std::string> words = split_on_whitespace(name);
  std::size_t skip = 0;
  while (skip < words.size() && in_table(honorifics, to_lower_copy(words[skip]))) ++skip;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(skip));
  return join_with_spaces(words);
}

std::string strip_possessive(std::string_view word) {
  // The size guards keep a bare 's, or its four-byte form with the right single quotation mark,
  // from becoming empty.
  if (word.size() > 2 && word.ends_with("'s")) return std::string(word.substr(0, word.size() - 2));
  if (word.size() > 4 && word.ends_with("\xE2\x80\x99s")) return std::string(word.substr(0, word.size() - 4));
  return std::string(word);
}

void normalize_person_name_args(JsonValue& arguments, const GroundingContext& context) {
  if (arguments.kind != JsonKind::object) return;
  // Cut the text only when a name member is there to be completed.
  JsonMember* f = name_member(arguments, true);
  JsonMember* l = name_member(arguments, false);
  if (!f && !l) return;
  normalize_person_name_args(arguments, tokenize_words_with_offsets(context.user_text), context.user_text);
}

void normalize_person_name_args(JsonValue& arguments, const std::vector<WordToken>& tokens,
                                std::string_view user_text) {
  if (arguments.kind != JsonKind::object) return;
  JsonMember* first = name_member(arguments, true);
  JsonMember* last = name_member(arguments, false);
  if (!first && !last) return;
  // One name member holding a non-string leaves both members untouched.
  if ((first && first->value.kind != JsonKind::string) || (last && last->value.kind != JsonKind::string)) return;
  std::vector<std::string> fw =
      split_on_whitespace(first ? strip_honorifics(trim_chars(first->value.text, " \t")) : std::string());
  std::vector<std::string> lw =
      split_on_whitespace(last ? strip_honorifics(trim_chars(last->value.text, " \t")) : std::string());

  bool moved = false;
  // Example: an empty first and last Ann Lee become Ann and Lee. The same happens when first is
  // Ann, because last begins with it.
  if (lw.size() >= 2 && (fw.empty() || begins_with_words(lw, fw))) {
    fw.assign(1, lw.front());
    lw.erase(lw.begin());
    moved = true;
  } else if (fw.size() >= 2 && (lw.empty() || ends_with_words(fw, lw))) {
    lw.assign(fw.begin() + 1, fw.end());
    fw.resize(1);
    moved = true;
  }

  // The user text completes a one-word half only when no split happened.
  if (!moved && tokens.size() >= 2) {
    if (lw.size() == 1 && fw.empty()) {
      bool done = false;
      // First try the word just before the surname. In call Ann Lee with last Lee, Ann is
      // capitalised, adjacent, and neither an honorific nor a contact word, so it becomes the
      // first name. The earliest match in the text wins.
      for (std::size_t k = 1; k < tokens.size() && !done; ++k) {
        const std::string& prev = tokens[k - 1].text;
        const std::string prev_low = to_lower_copy(prev);
        if (equal_folded(tokens[k].text, lw[0]) && capitalised(prev) && !in_table(honorifics, prev_low) &&
            !in_table(contact_words, prev_low) && adjacent(user_text, tokens[k - 1], tokens[k])) {
          fw.assign(1, prev);
          done = true;
        }
      }
      // Otherwise the lone value is read as a first name: if it is followed by an adjacent
      // capitalised word that is no stop word, that word, possessive stripped, becomes the last
      // name and the value moves to first.
      for (std::size_t k = 1; k < tokens.size() && !done; ++k) {
        const std::string& cur = tokens[k].text;
        if (equal_folded(tokens[k - 1].text, lw[0]) && capitalised(cur) &&
            !in_table(name_stop_words, to_lower_copy(cur)) && adjacent(user_text, tokens[k - 1], tokens[k])) {
          fw.assign(1, lw[0]);
          lw.assign(1, strip_possessive(cur));
          done = true;
        }
      }
    } else if (lw.empty() && fw.size() == 1) {
      // Example: first Ann in email Ann Lee please takes Lee as its last name.
      for (std::size_t k = 1; k < tokens.size(); ++k) {
        const std::string& cur = tokens[k].text;
        if (equal_folded(tokens[k - 1].text, fw[0]) && capitalised(cur) &&
            !in_table(name_stop_words, to_lower_copy(cur)) && adjacent(user_text, tokens[k - 1], tokens[k])) {
          lw.assign(1, strip_possessive(cur));
          break;
        }
      }
    }
  }

  // Results are written only into members that exist, so words moved to an absent half are not
  // kept. Honorific stripping and whitespace collapsing are written back even when nothing moved.
  if (first) {
    std::string text = join_with_spaces(fw);
    if (text != first->value.text) first->value.text = std::move(text);
  }
  if (last) {
    std::string text = join_with_spaces(lw);
    if (text != last->value.text) last->value.text = std::move(text);
  }
}

void fill_name_arg_from_text(JsonValue& arguments, const GroundingContext& context, std::string_view compact_text,
                             const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                             std::string_view tool_name) {
  if (arguments.kind != JsonKind::object) return;
  const ToolSpec* tool = nullptr;
  // With several specs of the same name, the last one is used.
  for (const ToolSpec& s : specs)
    if (s.name == tool_name) tool = &s;
  bool have_phrase = false;
  std::string phrase;
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::string) continue;
    const ParamSpec spec = find_param_spec(specs, schemas, tool_name, m);
    if (!spec.required || spec.has_enum || spec.type != "string") continue;
    const std::string key = to_lower_copy(m.key);
    if (key == "id" || key.ends_with("_id")) continue;
    if (!key_expects_entity_name(key, spec.description)) continue;
    const std::string vc = compact_form(m.value.text);
    // A value of at most one compact character, or one the compact text already holds, counts as
    // said and is kept.
    if (vc.size() <= 1 || compact_text.find(vc) != std::string_view::npos) continue;
    // The phrase is computed at most once per argument object, and only if some member needs it.
    if (!have_phrase) {
      phrase = entity_phrase_from_text(context.user_text, tool);
      have_phrase = true;
    }
    // The phrase replaces the value only when its own compact form occurs in the compact text; an
    // empty phrase changes nothing.
    if (!phrase.empty() && compact_text.find(compact_form(phrase)) != std::string_view::npos) m.value.text = phrase;
  }
}

}  // namespace tarvex
