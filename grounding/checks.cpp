/*
 * Judges whether the argument values in a generated tool call are backed by the user's text, and
 * trims or resets the ones that are not. Word tables for fillers, actions, quantities, number
 * words, dates and key words feed small matchers. Those matchers cover whole-number search with
 * thousands commas removed, number words, percentages read as exact decimals, date shapes and a
 * single entity phrase. The three *_ungrounded functions report whether a call holds an unbacked
 * required enum, free-text or number value. drop_ungrounded_args removes unbacked optional values,
 * and reconcile_args_with_defaults resets or drops values against parameter defaults. Every
 * parameter is looked up through find_param_spec over the specs and the optional compiled schemas.
 */
#include "grounding/checks.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "grounding/device_states.h"
#include "grounding/text_utils.h"

namespace tarvex {

// Substrings of a lowered key that exempt a required enum argument from enum_value_ungrounded;
// they match anywhere in the key, so "subtype" matches through "type".
const std::array<std::string_view, 13> category_words = {
    "category", "type", "kind", "priority", "sentiment", "intent", "format",
    "unit", "metric", "status", "action", "mode", "level",
};

// A required free-text string that lowers to one of these is reported ungrounded by
// free_text_value_ungrounded, unless its key names an action or the parameter description holds
// the value as a spaced word.
const std::array<std::string_view, 19> action_values = {
    "on", "off", "toggle", "up", "down", "dim", "brighten", "open", "close", "start",
    "stop", "play", "pause", "mute", "unmute", "lock", "unlock", "raise", "lower",
};

// Any word token of the user text that lowers to one of these counts as a stated quantity, even
// with no digit present.
const std::array<std::string_view, 92> quantity_words = {
    "zero",     "one",      "two",       "three",    "four",    "five",    "six",      "seven",   "eight",
    "nine",     "ten",      "eleven",    "twelve",   "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
    "eighteen", "nineteen", "twenty",    "thirty",   "forty",   "fifty",   "sixty",    "seventy", "eighty",
    "ninety",   "hundred",  "thousand",  "million",  "billion", "half",    "quarter",  "third",   "double",
    "triple",   "dozen",    "couple",    "few",      "several", "first",   "second",   "last",    "next",
    "previous", "past",     "today",     "tomorrow", "yesterday", "tonight", "now",    "noon",    "midnight",
    "morning",  "evening",  "afternoon", "week",     "weekly",  "weekend", "month",    "monthly", "year",
    "yearly",   "annual",   "annually",  "day",      "daily",   "hour",    "hourly",   "minute",  "decade",
    "century",  "max",      "maximum",   "min",      "minimum", "full",    "fully",    "highest", "lowest",
    "all",      "everything", "halfway", "middle",   "mute",    "muted",   "silent",   "silence", "none",
    "nothing",  "empty",
};

// Digit strings paired with words; number_grounded_in_text accepts a value equal to the digits
// when the word occurs in the text as a plain substring, not necessarily a whole word.
const std::array<NumberWord, 39> number_words = {{
    {"0", "zero"},       {"1", "one"},       {"1", "single"},    {"2", "two"},        {"2", "couple"},
    {"2", "double"},     {"2", "twice"},     {"3", "three"},     {"3", "triple"},     {"4", "four"},
    {"5", "five"},       {"6", "six"},       {"7", "seven"},     {"8", "eight"},      {"9", "nine"},
    {"10", "ten"},       {"11", "eleven"},   {"12", "twelve"},   {"12", "dozen"},     {"13", "thirteen"},
    {"14", "fourteen"},  {"15", "fifteen"},  {"16", "sixteen"},  {"17", "seventeen"}, {"18", "eighteen"},
    {"19", "nineteen"},  {"20", "twenty"},   {"30", "thirty"},   {"40", "forty"},     {"50", "fifty"},
    {"60", "sixty"},     {"70", "seventy"},  {"80", "eighty"},   {"90", "ninety"},    {"100", "hundred"},
    {"1000", "thousand"}, {"1000000", "million"}, {"0.5", "half"}, {"0.25", "quarter"},
}};

// Looked for as substrings of the lowered text by mentions_date_or_time.
const std::array<std::string_view, 7> date_time_words = {"date", "time", "when", "start", "end", "due", "schedule"};

// Matched against key words through any_key_word by is_entity_key_word.
const std::array<std::string_view, 15> entity_key_words = {
    "device", "appliance", "name", "item", "target", "entity", "object", "thing",
    "product", "app", "contact", "title", "recipient", "person", "who",
};

// Break words for entity_phrase_from_text: together with action_words, enum values and tool-name
// words, they split the user text into runs.
const std::array<std::string_view, 48> filler_words = {
    "can",  "could", "would", "will", "you",  "please", "kindly", "hey",   "hi",   "ok",   "okay",      "i",
    "i'd",  "want",  "need",  "like", "to",   "me",     "my",     "our",   "us",   "it",   "the",       "a",
    "an",   "this",  "that",  "these", "those", "some",  "now",    "right", "just", "go",   "ahead",     "and",
    "for",  "of",    "with",  "so",   "then", "also",   "again",  "quickly", "asap", "immediately", "thanks", "thank",
};

const std::array<std::string_view, 24> action_words = {
    "turn", "switch", "toggle", "power", "put",  "set",  "make",       "flip",       "start",  "stop",    "open", "close",
    "activate", "deactivate", "enable", "disable", "shut", "run", "kill", "fire", "up", "down", "off", "on",
};

namespace {

template <std::size_t N, typename T>
bool in_table(const std::array<T, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); });
}

bool digit_at(std::string_view s, std::size_t i) {
  return i < s.size() && is_ascii_digit(static_cast<unsigned char>(s[i]));
}

const JsonValue* arguments_of(const JsonValue& call) {
  const JsonMember* a = first_member(call, "arguments");
  return a && a->value.kind == JsonKind::object ? &a->value : nullptr;
}

std::string spaced(std::string_view w) {
  std::string s;
  s.reserve(w.size() + 2);
  s += ' ';
  s += w;
  s += ' ';
  return s;
}

// Finds a 19xx or 20xx with no digit directly before or after it; "2024-05" holds one, while
// "12024" does not, because a '1' precedes the "20".
bool holds_year(std::string_view v) {
  for (std::size_t i = 0; i + 4 <= v.size(); ++i) {
    if (!(v.substr(i, 2) == "19" || v.substr(i, 2) == "20")) continue;
    if (!digit_at(v, i + 2) || !digit_at(v, i + 3)) continue;
    if (i > 0 && digit_at(v, i - 1)) continue;
    if (digit_at(v, i + 4)) continue;
    return true;
  }
  return false;
}

// A value of ten or more bytes shaped dddd?dd?dd with '-' at offsets 4 and 7, or a clock shape
// "h:" or "hh:", is a date or time. Otherwise a year counts only when the key mentions a date or
// time: "2024" under "due_date" passes, under "code" it does not.
bool date_like(std::string_view v, std::string_view key) {
  const std::size_t n = v.size();
  if (n >= 10 && digit_at(v, 0) && digit_at(v, 1) && digit_at(v, 2) && digit_at(v, 3) && v[4] == '-' && v[7] == '-')
    return true;
  if (n >= 4 && v[1] == ':' && digit_at(v, 0)) return true;
  if (n >= 5 && v[2] == ':' && digit_at(v, 0) && digit_at(v, 1)) return true;
  return holds_year(v) && mentions_date_or_time(key);
}

// A non-negative decimal as significant digits (no leading or trailing zeros;
// empty for zero) times ten to `exponent`, so that equal numbers compare
// equal however they are written.
struct Decimal {
  std::string digits;
  std::int64_t exponent = 0;
  // Defaulted equality lets an optional<Decimal> be compared directly in
  // percentage_grounded_in_text.
  bool operator==(const Decimal&) const = default;
};

// Digits with at most one '.', then, when `exponent_allowed`, an e/E power as
// JSON writes it; anything else (a sign included) is no decimal here.
std::optional<Decimal> read_decimal(std::string_view s, bool exponent_allowed) {
  Decimal out;
  std::size_t i = 0;
  bool any_digit = false;
  bool dot = false;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (is_ascii_digit(c)) {
      any_digit = true;
      // Leading zeros are dropped, but each digit after the dot still lowers the exponent: "0.05"
      // gives digits "5" with exponent -2.
      if (!(out.digits.empty() && c == '0')) out.digits.push_back(static_cast<char>(c));
      if (dot) --out.exponent;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!any_digit) return std::nullopt;
  if (i < s.size()) {
    if (!exponent_allowed || (s[i] != 'e' && s[i] != 'E')) return std::nullopt;
    bool negative = false;
    if (++i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    std::int64_t power = 0;
    for (; i < s.size(); ++i) {
      if (!is_ascii_digit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      power = std::min<std::int64_t>(power * 10 + (s[i] - '0'), 1'000'000'000);  // far past any text's length
    }
    out.exponent += negative ? -power : power;
  }
  // Trailing zeros move into the exponent, so "1500" becomes 15 times 10^2 and "1.50" becomes 15
  // times 10^-1.
  while (!out.digits.empty() && out.digits.back() == '0') {
    out.digits.pop_back();
    ++out.exponent;
  }
  // Zero is kept as empty digits with exponent 0, so "0", "0.00" and "0e5" all compare equal.
  if (out.digits.empty()) out.exponent = 0;
  return out;
}

// A share v from 0 to 1 that the text states as 100 x v followed by "%" or
// "percent" (the compact text is lowered and has no spaces): 0.95 in "95%",
// 0.6 in "60 percent", 0.075 in "7.5%".
bool percentage_grounded_in_text(std::string_view text, std::string_view number) {
  std::optional<Decimal> v = read_decimal(number, true);
  if (!v) return false;
  // The value is at most one when it is zero, has no digit left of the point (digit count plus
  // exponent at most 0, as 0.95 gives 2 - 2), or is exactly 1.
  const bool at_most_one = v->digits.empty() || static_cast<std::int64_t>(v->digits.size()) + v->exponent <= 0 ||
                           (v->digits == "1" && v->exponent == 0);
  if (!at_most_one) return false;
  // Multiplying by 100: 0.95, held as 95 times 10^-2, becomes 95 times 10^0, which is how the text
  // "95" reads.
  if (!v->digits.empty()) v->exponent += 2;
  const auto number_byte = [&](std::size_t k) { return text[k] == '.' || digit_at(text, k); };
  // Scans runs of digits and dots; each run directly followed by '%' or "percent" is read without
  // an exponent and compared. For "7.5%", the run reads as 75 times 10^-1, which equals 0.075
  // after the shift.
  for (std::size_t k = 0; k < text.size();) {
    if (!number_byte(k)) {
      ++k;
      continue;
    }
    const std::size_t from = k;
    while (k < text.size() && number_byte(k)) ++k;
    const std::string_view rest = text.substr(k);
    if (!rest.starts_with('%') && !rest.starts_with("percent")) continue;
    // A run such as "1.2.3" does not read as a decimal and never matches.
    if (read_decimal(text.substr(from, k - from), false) == v) return true;
  }
  return false;
}

}  // namespace

bool text_has_quantity_word(std::string_view text) {
  for (const std::string& w : word_tokens(text))
    if (in_table(quantity_words, to_lower_copy(w))) return true;
  return false;
}

// Digits are looked for in one text and quantity words in the other; callers pass the compact text
// first and the user text second.
bool mentions_quantity(std::string_view digit_text, std::string_view word_text) {
  return has_digit(digit_text) || text_has_quantity_word(word_text);
}

// Drops zeros after a decimal point, and the point itself when nothing follows it: "2.50" becomes
// "2.5" and "3.0" becomes "3", while "100" has no dot and stays whole.
std::string strip_trailing_decimal_zeros(std::string_view number) {
  std::string s(number);
  const std::size_t dot = s.find('.');
  if (dot == std::string::npos) return s;
  while (s.size() > dot + 1 && s.back() == '0') s.pop_back();
  if (s.size() == dot + 1) s.pop_back();
  return s;
}

// Finds the number where it is not part of a longer number: no digit or digit-dot just before it,
// and no digit or dot-digit just after. "5" is found in "5 min" but not in "15", "2.5" or "5.5".
bool find_whole_number(std::string_view number, std::string_view text) {
  if (number.empty()) return false;
  // Each later search starts past the end of the previous match.
  for (std::size_t p = text.find(number); p != std::string_view::npos; p = text.find(number, p + number.size())) {
    const std::size_t e = p + number.size();
    const bool before = (p >= 1 && digit_at(text, p - 1)) || (p >= 2 && text[p - 1] == '.' && digit_at(text, p - 2));
    const bool after = digit_at(text, e) || (e < text.size() && text[e] == '.' && digit_at(text, e + 1));
    if (!before && !after) return true;
  }
  return false;
}

bool number_grounded_in_text(std::string_view text, std::string_view number) {
  const std::string v = strip_trailing_decimal_zeros(number);
  // A value that strips to nothing counts as grounded.
  if (v.empty()) return true;
  if (find_whole_number(v, text)) return true;
  std::string copy;
  copy.reserve(text.size());
  // Removes thousands separators: a comma with a digit before it and three digits after it is
  // dropped, so "1,500" in the text backs 1500.
  for (std::size_t k = 0; k < text.size(); ++k) {
    const bool separator = k > 0 && text[k] == ',' && digit_at(text, k - 1) && digit_at(text, k + 1) &&
                           digit_at(text, k + 2) && digit_at(text, k + 3);
    if (!separator) copy.push_back(text[k]);
  }
  // The text is searched a second time only when a comma was actually removed.
  if (copy.size() < text.size() && find_whole_number(v, copy)) return true;
  for (const NumberWord& nw : number_words)
    if (v == nw.digits && text.find(nw.word) != std::string_view::npos) return true;
  // The original number, not the stripped one, is tried last as a share from 0 to 1 stated as a
  // percentage.
  return percentage_grounded_in_text(text, number);
}

// Words are matched as substrings, so any longer word containing one of them also counts.
bool mentions_date_or_time(std::string_view text) {
  const std::string lowered = to_lower_copy(text);
  for (std::string_view w : date_time_words)
    if (lowered.find(w) != std::string::npos) return true;
  return false;
}

bool is_entity_key_word(std::string_view word) { return in_table(entity_key_words, word); }

// An entity word in the key decides at once. Otherwise, a description mentioning "name" is enough
// unless the key names a location.
bool key_expects_entity_name(std::string_view key, std::string_view description) {
  if (any_key_word(key, is_entity_key_word)) return true;
  if (to_lower_copy(description).find("name") != std::string::npos)
    return !any_key_word(key, is_location_key_word);
  return false;
}

// Splits the user words into runs at break words. The phrase is the single non-empty run of at
// most four words, joined by spaces, and is empty when there are no runs or several. With no tool,
// "please turn on the kitchen lamp" yields "kitchen lamp".
std::string entity_phrase_from_text(std::string_view user_text, const ToolSpec* tool) {
  std::vector<std::string> breaks;
  if (tool) {
    for (const ToolSpecParam& p : tool->params)
      for (const std::string& e : p.spec.enum_values) breaks.push_back(to_lower_copy(e));
    for (std::string& w : split_identifier_words(tool->name)) breaks.push_back(std::move(w));
  }
  // Sorted so that each token is tested by binary search.
  std::sort(breaks.begin(), breaks.end());
  std::vector<std::vector<std::string>> runs(1);
  for (const std::string& token : word_tokens(user_text)) {
    const std::string low = to_lower_copy(token);
    const bool is_break = in_table(filler_words, low) || in_table(action_words, low) ||
                          std::binary_search(breaks.begin(), breaks.end(), low);
    if (is_break) {
      if (!runs.back().empty()) runs.emplace_back();
    } else {
      runs.back().push_back(token);
    }
  }
  const std::vector<std::string>* only = nullptr;
  for (const auto& r : runs) {
    if (r.empty()) continue;
    // A second non-empty run makes the phrase ambiguous, so nothing is returned.
    if (only) return "";
    only = &r;
  }
  if (!only || only->size() > 4) return "";
  return join_with_spaces(*only);
}

// Returns true at the first string argument that is required, has at least two enum values and
// lacks support in the user text. Arguments whose key holds a category word are skipped, as are
// values with no identifier words and fewer than four letters.
bool enum_value_ungrounded(const GroundingContext& context, const JsonValue& call, const std::vector<ToolSpec>& specs,
                           const std::vector<ToolSchema>* schemas, std::string_view tool_name) {
  const JsonValue* args = arguments_of(call);
  if (!args || args->members.empty()) return false;
  // Both forms of the user text are made only once an argument is judged.
  std::optional<std::string> padded_once;
  std::string user_compact;
  bool have_user_compact = false;
  for (const JsonMember& m : args->members) {
    if (m.value.kind != JsonKind::string) continue;
    const ParamSpec spec = find_param_spec(specs, schemas, tool_name, m);
    if (!spec.required || spec.enum_values.size() < 2) continue;
    if (!padded_once) padded_once.emplace(padded_text(context.user_text));
    const std::string& padded = *padded_once;
    const std::string key = to_lower_copy(m.key);
    if (std::any_of(category_words.begin(), category_words.end(),
                    [&](std::string_view w) { return key.find(w) != std::string::npos; }))
      continue;
    const std::string& value = m.value.text;
    const std::vector<std::string> words = split_identifier_words(value);
    const auto letters = std::count_if(value.begin(), value.end(),
                                       [](char c) { return is_ascii_letter(static_cast<unsigned char>(c)); });
    if (words.empty() && letters < 4) continue;
    const std::string vc = compact_form(value);
    bool supported = false;
    // A value longer than four compact characters, or one with no identifier words, is looked for
    // inside the compacted user text. A shorter value must appear between spaces in the padded
    // text.
    if (vc.size() > 4 || words.empty()) {
      if (!have_user_compact) {
        user_compact = compact_form(context.user_text);
        have_user_compact = true;
      }
      supported = user_compact.find(vc) != std::string::npos;
    } else {
      supported = padded.find(spaced(vc)) != std::string::npos;
    }
    if (!supported) supported = toggle_value_agrees(padded, value);
    // Failing that, any one identifier word of the value suffices, either as a spaced word or,
    // when it has four or more letters, as a word start minus its last letter, so a word "heat" is
    // backed by "heater" through " hea".
    for (std::size_t i = 0; !supported && i < words.size(); ++i) {
      const std::string& w = words[i];
      if (padded.find(spaced(w)) != std::string::npos) supported = true;
      else if (w.size() >= 4) {
        std::string stem(1, ' ');
        stem.append(w, 0, w.size() - 1);
        supported = padded.find(stem) != std::string::npos;
      }
    }
    if (!supported) return true;
  }
  return false;
}

// Checks required, non-enum string parameters in order. Action keys and values named in the
// description are skipped; action values are ungrounded; default values are skipped. For location
// keys, a value is ungrounded when its part before the first comma is all digits, is a non-name
// word, or has a compact form of two or more characters missing from the compact text.
bool free_text_value_ungrounded(std::string_view compact_text, const JsonValue& call,
                                const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                                std::string_view tool_name) {
  const JsonValue* args = arguments_of(call);
  if (!args) return false;
  for (const JsonMember& m : args->members) {
    if (m.value.kind != JsonKind::string) continue;
    const ParamSpec spec = find_param_spec(specs, schemas, tool_name, m);
    if (!spec.required || spec.has_enum || spec.type != "string") continue;
    const std::string key = to_lower_copy(m.key);
    const std::string low = to_lower_copy(m.value.text);
    if (any_key_word(key, is_action_key_word)) continue;
    if (padded_text(spec.description).find(spaced(low)) != std::string::npos) continue;
    if (in_table(action_values, low)) return true;
    if (spec.has_default && compact_form(spec.default_text) == compact_form(m.value.text)) continue;
    const std::string_view value = m.value.text;
    // Only the part before the first comma is compared, so "Paris, France" is checked as the
    // compact form of "Paris".
    const std::string h = compact_form(value.substr(0, value.find(',')));
    if (any_key_word(key, is_location_key_word)) {
      if (is_all_digits(h) || is_non_name_word(low)) return true;
      if (h.size() >= 2 && compact_text.find(h) == std::string_view::npos) return true;
    }
  }
  return false;
}

// The first required number argument without an enum or default decides the result: it is
// ungrounded exactly when the text states no quantity, and later numbers are not examined.
bool number_value_ungrounded(std::string_view compact_text, const GroundingContext& context, const JsonValue& call,
                             const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                             std::string_view tool_name) {
  const JsonValue* args = arguments_of(call);
  if (!args) return false;
  for (const JsonMember& m : args->members) {
    if (m.value.kind != JsonKind::number) continue;
    const ParamSpec spec = find_param_spec(specs, schemas, tool_name, m);
    if (!spec.required || spec.has_enum || spec.has_default) continue;
    return !mentions_quantity(compact_text, context.user_text);
  }
  return false;
}

// Keeps each argument unless it is an optional, non-enum number or string that the text does not
// back. A number is tested only when the user text has no quantity word. A string is kept when its
// key is "id" or ends in "_id", when it looks like a date or time, when its compact form is at
// most two characters, or when that form occurs in the compact text.
void drop_ungrounded_args(JsonValue& arguments, const GroundingContext& context, std::string_view compact_text,
                          const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* schemas,
                          std::string_view tool_name) {
  if (arguments.kind != JsonKind::object || arguments.members.empty()) return;
  std::optional<bool> quantity;  // read from the text only when a number needs it
  std::vector<JsonMember> kept;
  kept.reserve(arguments.members.size());
  for (JsonMember& m : arguments.members) {
    const ParamSpec spec = find_param_spec(specs, schemas, tool_name, m);
    bool keep = true;
    const bool optional_number = m.value.kind == JsonKind::number && !spec.required && !spec.has_enum;
    if (optional_number && !quantity) quantity = text_has_quantity_word(context.user_text);
    if (optional_number && !*quantity) {
      keep = number_grounded_in_text(compact_text, m.value.text);
    } else if (m.value.kind == JsonKind::string && !spec.required && !spec.has_enum) {
      const std::string key = to_lower_copy(m.key);
      if (key != "id" && !key.ends_with("_id")) {
        const std::string vc = compact_form(m.value.text);
        keep = date_like(m.value.text, m.key) || vc.size() <= 2 || compact_text.find(vc) != std::string_view::npos;
      }
    }
    if (keep) kept.push_back(std::move(m));
  }
  // Replacing the member list at once discards the moved-from members that were not kept.
  arguments.members = std::move(kept);
}

// Works only on arguments whose parameter has a default. A non-enum string equal to a tool-name
// word, or a required one matching the single entity phrase, is reset to the default unless it
// already matches it. A required non-enum number is reset to a numeric default when the text
// states no quantity. An optional number equal to its default is dropped when its leading digits
// are missing from the compact text.
void reconcile_args_with_defaults(JsonValue& arguments, const GroundingContext& context,
                                  std::string_view compact_text, const std::vector<ToolSpec>& specs,
                                  const std::vector<ToolSchema>* schemas, std::string_view tool_name) {
  if (arguments.kind != JsonKind::object || arguments.members.empty()) return;
  const ToolSpec* tool = nullptr;
  // When several specs share the name, the last one is used.
  for (const ToolSpec& s : specs)
    if (s.name == tool_name) tool = &s;
  // The entity phrase is needed only by a required string with a default.
  std::optional<std::string> entity;
  const std::vector<std::string> name_words = split_identifier_words(tool_name);
  std::vector<JsonMember> kept;
  kept.reserve(arguments.members.size());
  for (JsonMember& m : arguments.members) {
    const ParamSpec spec = find_param_spec(specs, schemas, tool_name, m);
    if (!spec.has_default) {
      kept.push_back(std::move(m));
      continue;
    }
    if (m.value.kind == JsonKind::string) {
      const std::string vc = compact_form(m.value.text);
      const std::string dc = compact_form(spec.default_text);
      const std::string low = to_lower_copy(m.value.text);
      if (!spec.has_enum && std::find(name_words.begin(), name_words.end(), low) != name_words.end() && vc != dc) {
        m.value.text = spec.default_text;
      } else if (spec.required && !spec.has_enum) {
        if (!entity) entity.emplace(entity_phrase_from_text(context.user_text, tool));
        const std::string ec = compact_form(*entity);
        if (!entity->empty() && vc == ec && ec != dc) m.value.text = spec.default_text;
      }
    } else if (m.value.kind == JsonKind::number) {
      if (spec.required && !spec.has_enum && m.value.text != spec.default_text &&
          !mentions_quantity(compact_text, context.user_text)) {
        // Only a numeric default is written into a number: a string default
        // such as "5" would change the value's kind.
        if (spec.default_kind == JsonKind::number) m.value.text = spec.default_text;
      } else if (!spec.required && m.value.text == spec.default_text) {
        // Counts the leading digits of the value: for "30.5", d is 2 and "30" is searched; a value
        // with no leading digit, such as "-1", is kept.
        std::size_t d = 0;
        while (d < m.value.text.size() && is_ascii_digit(static_cast<unsigned char>(m.value.text[d]))) ++d;
        // The continue skips the push, so this argument is dropped.
        if (d > 0 && compact_text.find(std::string_view(m.value.text).substr(0, d)) == std::string_view::npos) continue;
      }
    }
    kept.push_back(std::move(m));
  }
  arguments.members = std::move(kept);
}

}  // namespace tarvex
