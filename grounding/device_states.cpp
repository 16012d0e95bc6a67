/*
 * Holds the lexicons for two-sided device requests and the passes that read which side the user's
 * text states and bring tool calls in line with it. padded_text normalises the text once,
 * text_has_unnegated_phrase finds whole-word phrases with no negator just before them, and
 * stated_toggle_side turns each family's two phrase lists into one side. make_stated_text stores
 * the padded text with one side per family, so correct_tool_name_polarity, align_state_args and
 * pick_mentioned_enum_option can run per call without rereading the text; their GroundingContext
 * overloads rebuild it on each call. Parameter specs come from find_param_spec and, within
 * align_state_args, are looked up once per member.
 */
#include "grounding/device_states.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>

#include <string.h>

#include "grounding/text_utils.h"

namespace tarvex {

// Each negator is looked for as a plain substring of the bytes before a phrase, so it also counts
// when it sits inside a longer word.
const std::array<std::string_view, 5> toggle_negators = {"don't", "do not", "dont", "never", "not"};

// Row i's stated side is stored at index i of the five-slot sides array, and every loop over the
// families stops at that array's size, so the order here is the index and a sixth row would be
// skipped.
const std::vector<ToggleFamily>& toggle_families() {
  // Built once on first call; each row lists on_verbs, off_verbs, state_keys, on_values and
  // off_values. Phrases are matched as whole words of the padded text, so lock does not fire
  // inside unlock.
  static const std::vector<ToggleFamily> families = {
      {{"lock"}, {"unlock"}, {"lock"}, {"lock", "locked"}, {"unlock", "unlocked"}},
      {{"turn on", "switch on", "enable", "power on", "activate", "turn back on", "turn it on", "back on"},
       {"turn off", "switch off", "disable", "power off", "deactivate", "turn back off", "turn it off", "back off"},
       {"state", "on", "power", "enabled", "active", "status"},
       {"on", "enable", "enabled"},
       {"off", "disable", "disabled"}},
      {{"open"}, {"close", "shut"}, {"open", "position", "state"}, {"open", "opened"}, {"close", "closed"}},
      {{"mute"}, {"unmute"}, {"mute"}, {"mute", "muted"}, {"unmute", "unmuted"}},
      {{"increase", "raise", "turn up", "crank up", "pump up", "bump up", "louder", "higher", "boost", "brighter",
        "warmer", "hotter", "faster", "bigger", "up", "more"},
       {"decrease", "lower", "turn down", "bring down", "quieter", "softer", "reduce", "dimmer", "cooler", "colder",
        "slower", "smaller", "down", "quiet", "dim", "less", "soften"},
       {"increase", "raise"},
       {"increase", "up", "raise", "higher", "more", "plus", "increment", "max", "maximum", "high", "highest", "loud",
        "fast", "bright"},
       {"decrease", "down", "lower", "reduce", "less", "minus", "decrement", "min", "minimum", "low", "lowest",
        "quiet", "slow", "dim"}},
  };
  return families;
}

const std::vector<ActionSynonyms>& action_synonyms() {
  // Canonical names are compared with lowered enum options in align_state_args, so they stay lower
  // case; synonyms are searched as whole, unnegated phrases.
  static const std::vector<ActionSynonyms> table = {
      {"resume", {"resume", "carry on", "continue", "keep going", "keep cleaning", "go on"}},
      {"pause", {"pause", "hold on"}},
      {"stop", {"stop", "halt", "cancel"}},
      {"start", {"start", "begin"}},
  };
  return table;
}

namespace {

// Exact, case-sensitive membership; callers lower the word first, since every list entry is lower
// case.
bool has_word(const std::vector<std::string_view>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Offset of the first `needle` at or after `from`, or npos. string_view::find
// stops at every byte equal to the needle's first, which for " phrase " is
// every space; memmem skips ahead.
std::size_t find_from(std::string_view text, std::string_view needle, std::size_t from) {
  // A from equal to the size is let through and searches an empty range, giving npos.
  if (from > text.size()) return std::string_view::npos;
  // memmem comes from the GNU and BSD C libraries through string.h, not from standard C++.
  const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  if (hit == nullptr) return std::string_view::npos;
  // The offset is measured from the start of text, not from `from`.
  return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

bool contains(std::string_view text, std::string_view part) {
  return find_from(text, part, 0) != std::string_view::npos;
}

// " " + word + " " occurs in the padded text.
bool padded_has(std::string_view padded, std::string_view word) {
  // The padded text keeps only lower-case letters, digits, spaces and apostrophes, so a word with
  // a capital, '_' or '-' is never found.
  std::string needle;
  needle.reserve(word.size() + 2);
  needle += ' ';
  needle += word;
  needle += ' ';
  return contains(padded, needle);
}

// The option's words, read with '_' and '-' as spaces, stand one after the
// other in the padded text, each a whole word or the start of one: so
// "six_months" is said in "six months" and "postgres" in "PostgreSQL". Every
// try starts at a word start that begins with the first word, so the walk
// stays linear in the text for an option of a few words.
bool option_words_said(std::string_view padded, std::string_view lowered_option) {
  // '_' and '-' become spaces before splitting, so six_months and six-months both give the words
  // six and months.
  std::string spaced(lowered_option);
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  const std::vector<std::string> words = split_on_whitespace(spaced);
  if (words.empty()) return false;
  // No trailing space: the first word may be only the start of a text word.
  const std::string first = " " + words[0];
  for (std::size_t hit = find_from(padded, first, 0); hit != std::string_view::npos;
       hit = find_from(padded, first, hit + 1)) {
    std::size_t at = hit + 1;  // the start of the text word
    bool all = true;
    for (std::size_t w = 1; w < words.size() && all; ++w) {
      while (at < padded.size() && padded[at] != ' ') ++at;
      while (at < padded.size() && padded[at] == ' ') ++at;
      // substr stops at the end of the text, so a word running past it fails the compare rather
      // than throwing. Example: six_months against " pay six monthly " finds six, steps to
      // monthly, and compares monthl with months, which fails.
      all = padded.substr(at, words[w].size()) == words[w];
    }
    if (all) return true;
  }
  return false;
}

// ToggleSide::none falls through to off_values, so callers skip none first.
const std::vector<std::string_view>& side_values(const ToggleFamily& f, ToggleSide side) {
  return side == ToggleSide::first ? f.on_values : f.off_values;
}

ToggleSide other_side(ToggleSide side) { return side == ToggleSide::first ? ToggleSide::second : ToggleSide::first; }

std::array<ToggleSide, 5> stated_sides(std::string_view padded) {
  // Value-initialised, so a slot left unfilled stays ToggleSide::none.
  std::array<ToggleSide, 5> sides{};
  const std::vector<ToggleFamily>& families = toggle_families();
  for (std::size_t i = 0; i < families.size() && i < sides.size(); ++i) {
    sides[i] = stated_toggle_side(padded, families[i]);
  }
  return sides;
}

// The buffer is cleared whether or not the word is kept, so a dropped word never runs into the
// next one.
void flush_identifier_word(std::string& word, std::vector<std::string>& out) {
  if (word.size() >= 3 && word != "get" && word != "set" && word != "the" && word != "and" && word != "for" &&
      word != "with") {
    out.push_back(word);
  }
  word.clear();
}

// Looks the parameter of each member up once; the keys do not change while a
// pass edits the values.
struct MemberSpecs {
  const std::vector<ToolSpec>& specs;
  const std::vector<ToolSchema>* schemas;
  std::string_view tool_name;
  // One slot per member index, filled on first lookup.
  std::vector<std::optional<ParamSpec>> cache;

  // i must be below arguments.members.size(). The cache only grows, so while a pass adds no
  // members a reference returned here stays valid.
  const ParamSpec& at(const JsonValue& arguments, std::size_t i) {
    if (cache.size() < arguments.members.size()) cache.resize(arguments.members.size());
    if (!cache[i]) cache[i] = find_param_spec(specs, schemas, tool_name, arguments.members[i]);
    return *cache[i];
  }
};

}  // namespace

// Example: "Don’t Lock!" becomes " don't lock  ": the curly quote turns into an apostrophe, D and
// L are lowered, and '!' and the closing pad each add a space.
std::string padded_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += ' ';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The size check comes first, so the two following bytes are read only when they exist.
    if (c == 0xE2 && text.size() - i >= 3 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) == 0x99) {
      out += '\'';
      // Skips the two continuation bytes; the loop's own increment passes the third.
      i += 2;
    } else if (is_ascii_lower(c) || is_ascii_digit(c) || c == ' ' || c == '\'') {
      out += static_cast<char>(c);
    } else if (is_ascii_upper(c)) {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      // Each byte of any other multibyte character becomes its own space, so words stay apart but
      // runs of spaces can grow.
      out += ' ';
    }
  }
  out += ' ';
  return out;
}

// Letters are lowered as they are added, so any capital after a letter splits, even after another
// capital, while one after a digit does not. Example: setPowerOn gives set, power and on, of which
// only power is kept; turn_on_light gives turn and light, so a two-byte on never becomes a name
// word.
std::vector<std::string> split_identifier_words(std::string_view identifier) {
  std::vector<std::string> out;
  std::string word;
  for (const char ch : identifier) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (is_ascii_lower(c) || is_ascii_digit(c)) {
      word += static_cast<char>(c);
    } else if (is_ascii_upper(c)) {
      if (!word.empty() && is_ascii_lower(static_cast<unsigned char>(word.back()))) {
        flush_identifier_word(word, out);
      }
      word += static_cast<char>(c - 'A' + 'a');
    } else {
      flush_identifier_word(word, out);
    }
  }
  flush_identifier_word(word, out);
  return out;
}

// Example: in " do not turn on " the phrase turn on is found at offset 7, the bytes before it are
// " do not", which hold do not, so that occurrence is negated and the search goes on after it.
bool text_has_unnegated_phrase(std::string_view padded, const std::vector<std::string_view>& phrases) {
  std::string needle;
  for (const std::string_view phrase : phrases) {
    // One needle buffer is reused for every phrase.
    needle.assign(1, ' ');
    needle += phrase;
    needle += ' ';
    std::size_t from = 0;
    for (;;) {
      const std::size_t d = find_from(padded, needle, from);
      if (d == std::string_view::npos) break;
      // The window is the 12 bytes before the phrase's leading space, cut short at the start of
      // the text.
      const std::size_t w = d >= 12 ? d - 12 : 0;
      const std::string_view before = padded.substr(w, d - w);
      bool negated = false;
      for (const std::string_view n : toggle_negators) negated = negated || contains(before, n);
      if (!negated) return true;
      // One unnegated occurrence of any phrase is enough for true.
      from = d + needle.size();
    }
  }
  return false;
}

// Both sides or neither gives none: "turn on the light and turn off the fan" states no side for
// the power family.
ToggleSide stated_toggle_side(std::string_view padded, const ToggleFamily& family) {
  const bool on = text_has_unnegated_phrase(padded, family.on_verbs);
  const bool off = text_has_unnegated_phrase(padded, family.off_verbs);
  if (on && !off) return ToggleSide::first;
  if (off && !on) return ToggleSide::second;
  return ToggleSide::none;
}

// Recomputes every family's side from the padded text on each call instead of using a StatedText.
// Example: "lock the door" with the value Locked gives true, since the lock family states its
// first side and locked is among its on_values.
bool toggle_value_agrees(std::string_view padded, std::string_view value) {
  const std::string v = to_lower_copy(value);
  for (const ToggleFamily& f : toggle_families()) {
    const ToggleSide side = stated_toggle_side(padded, f);
    if (side != ToggleSide::none && has_word(side_values(f, side), v)) return true;
  }
  return false;
}

// Fills the five sides in table order; the StatedText overloads below read them instead of
// searching the text again.
StatedText make_stated_text(std::string_view user_text) {
  StatedText t;
  t.padded = padded_text(user_text);
  t.sides = stated_sides(t.padded);
  return t;
}

std::string correct_tool_name_polarity(const GroundingContext& context, const std::vector<ToolSpec>& specs,
                                       std::string_view tool_name) {
  // Builds a fresh StatedText for this one call.
  return correct_tool_name_polarity(make_stated_text(context.user_text), specs, tool_name);
}

std::string correct_tool_name_polarity(const StatedText& text, const std::vector<ToolSpec>& specs,
                                       std::string_view tool_name) {
  // Example: the user says "unlock the front door", so the lock family states its second side;
  // right is unlock and unlocked, wrong is lock and locked. The call lock_door splits to lock and
  // door; the declared tool unlock_door splits to unlock and door, differs only at position 0 with
  // a wrong word replaced by a right one, and is returned.
  const std::vector<std::string> name_words = split_identifier_words(tool_name);
  const std::array<ToggleSide, 5>& sides = text.sides;
  const std::vector<ToggleFamily>& families = toggle_families();
  // The largest size_t means no position, and any real position beats it in the at < best_at test.
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // The tools' words are split once, and only when some name word could swap.
  std::vector<std::vector<std::string>> tool_words;
  for (std::size_t f = 0; f < families.size() && f < sides.size(); ++f) {
    if (sides[f] == ToggleSide::none) continue;
    const std::vector<std::string_view>& right = side_values(families[f], sides[f]);
    const std::vector<std::string_view>& wrong = side_values(families[f], other_side(sides[f]));
    // Stays kNone unless some name word is in both value lists.
    std::size_t both_at = kNone;  // a word on both sides would swap with itself
    bool any_wrong = false;
    for (std::size_t i = 0; i < name_words.size(); ++i) {
      if (!has_word(wrong, name_words[i])) continue;
      any_wrong = true;
      if (both_at == kNone && has_word(right, name_words[i])) both_at = i;
    }
    // No name word names the other side, so this family cannot change the name.
    if (!any_wrong) continue;
    // Tool names are split only once, for the first family that needs them, and reused for later
    // families.
    if (tool_words.empty()) {
      tool_words.reserve(specs.size());
      for (const ToolSpec& s : specs) tool_words.push_back(split_identifier_words(s.name));
    }
    // Scanning position by position and tool by tool finds, for the first
    // position that has one, the first tool differing from the call's name in
    // that word alone. A tool can differ in at most one position, so one pass
    // over the tools that keeps the lowest position finds the same tool.
    std::size_t best_at = kNone;
    const ToolSpec* best = nullptr;
    for (std::size_t t = 0; t < specs.size(); ++t) {
      // The call's own tool is never its own replacement.
      if (specs[t].name == tool_name) continue;
      const std::vector<std::string>& words = tool_words[t];
      // Only tools with as many name words can differ in exactly one word.
      if (words.size() != name_words.size()) continue;
      std::size_t differ_at = kNone;
      std::size_t differences = 0;
      // Counting stops at two, where the tool is already out.
      for (std::size_t j = 0; j < words.size() && differences < 2; ++j) {
        if (words[j] != name_words[j]) {
          ++differences;
          differ_at = j;
        }
      }
      std::size_t at = kNone;
      if (differences == 0) {
        // Equal word lists from a different name rank at both_at, which keeps them out unless a
        // name word is on both sides.
        at = both_at;
      } else if (differences == 1 && has_word(wrong, name_words[differ_at]) && has_word(right, words[differ_at])) {
        at = differ_at;
      }
      // The strict comparison keeps the earliest tool when two tie.
      if (at < best_at) {
        best_at = at;
        best = &specs[t];
      }
    }
    // The first family in table order that yields a tool decides; later families are not tried.
    if (best != nullptr) return best->name;
  }
  return std::string(tool_name);
}

void align_state_args(JsonValue& arguments, const GroundingContext& context, const std::vector<ToolSpec>& specs,
                      const std::vector<ToolSchema>* schemas, std::string_view tool_name) {
  // A non-object is turned away before the user text is padded and searched.
  if (arguments.kind != JsonKind::object) return;
  align_state_args(arguments, make_stated_text(context.user_text), specs, schemas, tool_name);
}

void align_state_args(JsonValue& arguments, const StatedText& text, const std::vector<ToolSpec>& specs,
                      const std::vector<ToolSchema>* schemas, std::string_view tool_name) {
  if (arguments.kind != JsonKind::object) return;
  const std::string& padded = text.padded;
  const std::array<ToggleSide, 5>& sides = text.sides;
  const std::vector<ToggleFamily>& families = toggle_families();
  // The spec cache is shared by the toggle and action steps.
  MemberSpecs member_specs{specs, schemas, tool_name, {}};

  // Toggle step.
  for (std::size_t f = 0; f < families.size() && f < sides.size(); ++f) {
    if (sides[f] == ToggleSide::none) continue;
    const ToggleFamily& family = families[f];
    const std::vector<std::string_view>& stated = side_values(family, sides[f]);
    for (std::size_t i = 0; i < arguments.members.size(); ++i) {
      JsonMember& m = arguments.members[i];
      // Example: the user says "turn off the fan" and mode is on with enum [ON, OFF]: on is a
      // power value but not on the off side, so the first option whose lowered form is in
      // off_values, OFF, is written back in its declared casing.
      if (m.value.kind == JsonKind::string) {
        const ParamSpec& spec = member_specs.at(arguments, i);
        if (spec.enum_values.empty()) continue;
        const std::string v = to_lower_copy(m.value.text);
        const bool family_value = has_word(family.on_values, v) || has_word(family.off_values, v);
        // Values outside this family, or already on the stated side, are left alone.
        if (!family_value || has_word(stated, v)) continue;
        // Options are tried in declared order and the first on the stated side wins; with none,
        // the value stays.
        for (const std::string& option : spec.enum_values) {
          if (has_word(stated, to_lower_copy(option))) {
            m.value.text = option;
            break;
          }
        }
      } else if (m.value.kind == JsonKind::boolean) {
        const std::string k = to_lower_copy(m.key);
        bool state_key = false;
        // State keys are matched as substrings of the lowered key, so power_on matches on power as
        // well as on.
        for (const std::string_view s : family.state_keys) state_key = state_key || contains(k, s);
        if (!state_key) continue;
        // A key that holds off is left alone.
        if (k.size() > 2 && contains(k, "off")) continue;
        // The member keeps its boolean kind and only its text changes; when several families match
        // one key, the last family in table order that states a side sets it.
        m.value.text = sides[f] == ToggleSide::first ? "true" : "false";
      }
    }
  }

  // Action step. Which entries the user names does not depend on the argument.
  const std::vector<ActionSynonyms>& actions = action_synonyms();
  // Per action: -1 not looked up, 0 not named, 1 named; each is searched at most once however many
  // members ask.
  std::vector<int> named(actions.size(), -1);  // -1 not yet looked up
  for (std::size_t i = 0; i < arguments.members.size(); ++i) {
    JsonMember& m = arguments.members[i];
    if (m.value.kind != JsonKind::string) continue;
    const ParamSpec& spec = member_specs.at(arguments, i);
    if (spec.enum_values.empty()) continue;
    const std::string v = to_lower_copy(m.value.text);
    // Only values that are themselves one of the four canonical actions take part.
    if (v != "resume" && v != "pause" && v != "stop" && v != "start") continue;
    std::vector<std::string> options;
    options.reserve(spec.enum_values.size());
    for (const std::string& o : spec.enum_values) options.push_back(to_lower_copy(o));
    std::size_t taken = 0;
    std::string_view canonical;
    // Example: enum [start, pause, resume, stop] with value start and the text "please carry on":
    // only resume's synonyms occur, so taken is 1 and the value becomes resume.
    for (std::size_t a = 0; a < actions.size(); ++a) {
      // Actions the enum does not offer are neither searched nor counted.
      if (std::find(options.begin(), options.end(), actions[a].canonical) == options.end()) continue;
      if (named[a] < 0) named[a] = text_has_unnegated_phrase(padded, actions[a].synonyms) ? 1 : 0;
      if (named[a] == 1) {
        ++taken;
        canonical = actions[a].canonical;
      }
    }
    // No named action, more than one, or the value already named leaves the member unchanged.
    if (taken != 1 || canonical == v) continue;
    for (std::size_t o = 0; o < options.size(); ++o) {
      if (options[o] == canonical) {
        // The enum entry is written in its declared casing.
        m.value.text = spec.enum_values[o];
        break;
      }
    }
  }
}

void pick_mentioned_enum_option(JsonValue& arguments, const GroundingContext& context,
                                const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                                std::string_view tool_name) {
  if (arguments.kind != JsonKind::object) return;
  // Builds a fresh StatedText for this one call.
  pick_mentioned_enum_option(arguments, make_stated_text(context.user_text), specs, schemas, tool_name);
}

void pick_mentioned_enum_option(JsonValue& arguments, const StatedText& text, const std::vector<ToolSpec>& specs,
                                const std::vector<ToolSchema>* schemas, std::string_view tool_name) {
  if (arguments.kind != JsonKind::object) return;
  const std::string& padded = text.padded;
  // Example: options one_month, six_months and yearly, value six_months, text "yearly, no wait,
  // six months": only yearly counts as said, since six_months cannot match, but the value is one
  // of the options and its words are said, so it is kept.
  for (JsonMember& m : arguments.members) {
    if (m.value.kind != JsonKind::string) continue;
    // Looked up per member each time, without the cache align_state_args uses.
    const ParamSpec spec = find_param_spec(specs, schemas, tool_name, m);
    if (spec.enum_values.size() < 2) continue;
    const std::string value = to_lower_copy(m.value.text);
    std::size_t counted = 0;
    const std::string* last = nullptr;
    // Set before the short-option skip, so a short or numeric option can still be the value's own.
    bool own_option = false;
    for (const std::string& option : spec.enum_values) {
      const std::string low = to_lower_copy(option);
      own_option = own_option || low == value;
      // Options of two bytes or fewer, or all digits, never count as named.
      if (low.size() <= 2 || is_all_digits(low)) continue;
      // An option holding '_' or '-' never matches here, since the padded text has neither.
      if (!padded_has(padded, low)) continue;
      ++counted;
      last = &option;
    }
    // Exactly one named option is needed; none or several leave the value.
    if (counted != 1) continue;
    // Kept when the named option is already the value or the value itself occurs as whole words.
    if (to_lower_copy(*last) == value || padded_has(padded, value)) continue;
    // The model's own option, said in other word forms, is never traded for
    // another option the user also named.
    if (own_option && option_words_said(padded, value)) continue;
    m.value.text = *last;
  }
}

}  // namespace tarvex
