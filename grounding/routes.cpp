/*
 * Reads and repairs the route arguments of one tool call. check_same_origin_destination finds the
 * first origin-like and destination-like keys and either reports a required origin that equals the
 * destination or drops an optional one. extract_pickup_dropoff_args picks the tool's pickup and
 * drop-off parameters and scans the user's words for cues such as "from", "to", "pick up at" and
 * "drop off at". It cuts each following phrase with phrase_after, screens it with title_start_ok,
 * and writes it through set_string_argument_unless_grounded, which keeps a present value that the
 * compact text already contains.
 */
#include "grounding/routes.h"

#include <algorithm>

#include "grounding/text_utils.h"

namespace tarvex {

const std::array<std::string_view, 10> origin_keys = {
    "origin", "from", "source", "start", "start_location", "departure", "pickup", "from_location", "pickup_city",
    "start_city",
};

const std::array<std::string_view, 10> destination_keys = {
    "destination", "to", "target", "end", "end_location", "arrival", "dropoff", "to_location", "dropoff_city",
    "end_city",
};

// Matched against a tool's parameter names, not call arguments; it shares no entry with
// dropoff_keys, so one parameter never fills both roles.
const std::array<std::string_view, 21> pickup_keys = {
    "pickup",         "pickup_location", "pickup_address",  "pickup_point",   "pickup_city",
    "origin",         "origin_location", "origin_city",     "origin_address", "from_location",
    "from_address",   "from_city",       "start_location",  "start_address",  "start_point",
    "departure",      "departure_location", "departure_city", "departure_airport", "starting_point",
    "start_place",
};

const std::array<std::string_view, 23> dropoff_keys = {
    "destination",       "destination_location", "destination_city", "destination_address", "dropoff",
    "dropoff_location",  "dropoff_address",      "dropoff_point",    "dropoff_city",        "drop_off",
    "drop_off_location", "to_location",          "to_address",       "to_city",             "end_location",
    "end_address",       "end_point",            "arrival",          "arrival_location",    "arrival_city",
    "arrival_airport",   "ending_point",         "end_place",
};

// A cue phrase ends at any of these, so "from Union Square to the pier" yields only "Union
// Square".
const std::array<std::string_view, 25> phrase_stop_words = {
    "to",     "from",   "for",    "with",   "at",    "by",    "and",     "then", "please",
    "asap",   "now",    "today",  "tomorrow", "tonight", "around", "before", "after", "via",
    "using",  "in",     "on",     "picking", "pick",  "drop",  "dropping",
};

// A phrase starting with one of these is an action, not a place: "want to get milk" gives no
// drop-off.
const std::array<std::string_view, 53> leading_verbs = {
    "get",    "go",     "be",     "see",   "catch", "meet",   "make",  "have",   "do",    "take",  "visit",
    "attend", "buy",    "watch",  "eat",   "grab",  "book",   "order", "find",   "check", "call",  "send",
    "reach",  "arrive", "leave",  "come",  "bring", "stay",   "wait",  "help",   "know",  "use",   "try",
    "start",  "stop",   "play",   "set",   "turn",  "put",    "give",  "tell",   "let",   "keep",  "pay",
    "ride",   "drive",  "walk",   "fly",   "travel", "head",  "return", "pick",  "drop",
};

namespace {

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view lowered) {
  return std::find(table.begin(), table.end(), lowered) != table.end();
}

// In phrase_after, stripping any of these from a word also ends the phrase after that word.
constexpr const char* kCueTrim = ",.?!;:";

// Edge punctuation is removed before lowering, so "From," still reads as the cue "from".
std::string cue_word(const std::vector<std::string>& words, std::size_t i) {
  return to_lower_copy(trim_chars(words[i], kCueTrim));
}

bool cue_is(const std::string& w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

}  // namespace

bool check_same_origin_destination(JsonValue& arguments, const std::vector<ToolSpec>& specs,
                                   std::string_view tool_name) {
  if (arguments.kind != JsonKind::object) return false;
  // members.size() means "not found"; only the first matching key of each table is used.
  std::size_t origin = arguments.members.size();
  std::size_t destination = arguments.members.size();
  for (std::size_t i = 0; i < arguments.members.size(); ++i) {
    const std::string key = to_lower_copy(arguments.members[i].key);
    if (origin == arguments.members.size() && in_table(origin_keys, key)) origin = i;
    if (destination == arguments.members.size() && in_table(destination_keys, key)) destination = i;
  }
  if (origin == arguments.members.size() || destination == arguments.members.size()) return false;
  const JsonValue& o = arguments.members[origin].value;
  const JsonValue& d = arguments.members[destination].value;
  if (o.kind != JsonKind::string || d.kind != JsonKind::string) return false;
  // Surrounding spaces and tabs and ASCII case are ignored, so "Paris " equals "paris"; an empty
  // origin never counts as the same place.
  const std::string of = to_lower_copy(trim_chars(o.text, " \t"));
  const std::string df = to_lower_copy(trim_chars(d.text, " \t"));
  if (of.empty() || of != df) return false;
  // A required origin cannot be dropped, so the caller is told instead.
  if (is_required_param(specs, tool_name, arguments.members[origin])) return true;
  arguments.members.erase(arguments.members.begin() + static_cast<std::ptrdiff_t>(origin));
  return false;
}

std::string phrase_after(const std::vector<std::string>& words, std::size_t start) {
  std::vector<std::string> picked;
  // Example: from "the Grand Hotel, then home" the article is skipped, "Hotel," loses its comma
  // and ends the phrase, giving "Grand Hotel".
  for (std::size_t i = start; i < words.size() && picked.size() < 5; ++i) {
    const std::string trimmed = trim_chars(words[i], kCueTrim);
    const bool cut = trimmed.size() != words[i].size();
    const std::string test = to_lower_copy(trimmed);
    if (test.empty() || in_table(phrase_stop_words, test)) break;
    // Leading articles are skipped; an article carrying punctuation, as in "the.", ends the phrase
    // empty.
    if (picked.empty() && (test == "a" || test == "an" || test == "the")) {
      if (cut) break;
      continue;
    }
    picked.push_back(trimmed);
    if (cut) break;
  }
  return join_with_spaces(picked);
}

bool title_start_ok(std::string_view phrase) {
  const std::vector<std::string> words = split_on_whitespace(phrase);
  if (words.empty()) return false;
  const std::string first = to_lower_copy(words[0]);
  // The first word is lowered but not stripped of punctuation.
  if (in_table(leading_verbs, first)) return false;
  const bool digit = std::any_of(first.begin(), first.end(), [](char c) { return is_ascii_digit(static_cast<unsigned char>(c)); });
  // A digit together with ':', "am" or "pm", as in "7pm" or "10:30", reads as a time, not a place.
  if (digit && (first.find(':') != std::string::npos || first.find("am") != std::string::npos ||
                first.find("pm") != std::string::npos))
    return false;
  return true;
}

void set_string_argument_unless_grounded(JsonValue& arguments, std::string_view compact_text, std::string_view key,
                                         std::string_view value) {
  // An empty key means the tool has no parameter for this role.
  if (key.empty() || value.empty()) return;
  const std::string value_compact = compact_form(value);
  // Values whose compact form is two bytes or fewer, or all digits, are never written.
  if (value_compact.size() <= 2 || is_all_digits(value_compact)) return;
  JsonMember* found = first_member(arguments, key);
  if (found) {
    // A present non-string value is left as it is.
    if (found->value.kind != JsonKind::string) return;
    const std::string present = compact_form(found->value.text);
    // A present value said in the user's text wins over the extracted phrase; anything else is
    // overwritten.
    if (!present.empty() && compact_text.find(present) != std::string_view::npos) return;
    found->value.text = std::string(value);
    return;
  }
  JsonMember m;
  m.key = std::string(key);
  m.value.kind = JsonKind::string;
  m.value.text = std::string(value);
  arguments.members.push_back(std::move(m));
}

void extract_pickup_dropoff_args(JsonValue& arguments, const GroundingContext& context, std::string_view compact_text,
                                 const std::vector<ToolSpec>& specs, const std::vector<ToolSchema>* /*schemas*/,
                                 std::string_view tool_name) {
  if (arguments.kind != JsonKind::object) return;
  const ToolSpec* tool = nullptr;
  for (const ToolSpec& s : specs)
    if (s.name == tool_name) tool = &s;
  if (!tool) return;
  std::string pickup_key;
  std::string dropoff_key;
  for (const ToolSpecParam& p : tool->params) {
    // Only free string parameters qualify; enum-restricted ones are skipped.
    if (p.spec.type != "string" || p.spec.has_enum) continue;
    const std::string lowered = to_lower_copy(p.name);
    if (pickup_key.empty() && in_table(pickup_keys, lowered)) pickup_key = p.name;
    if (dropoff_key.empty() && in_table(dropoff_keys, lowered)) dropoff_key = p.name;
  }
  if (pickup_key.empty() && dropoff_key.empty()) return;

  const std::vector<std::string> words = split_on_whitespace(context.user_text);
  std::string pickup;
  std::string dropoff;
  // The cue is the word before i, so each phrase starts at i; "take me from Central Station to the
  // Airport" gives pickup "Central Station" and drop-off "Airport".
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string w = cue_word(words, i - 1);
    // The first accepted "from" phrase is kept, while later "to" and drop-off phrases overwrite
    // earlier ones.
    if (pickup.empty() && w == "from") {
      std::string p = phrase_after(words, i);
      if (title_start_ok(p)) pickup = std::move(p);
    }
    if (pickup.empty() && cue_is(w, {"pick", "picking", "pickup"})) {
      std::size_t j = i;
      while (j < words.size() && cue_is(cue_word(words, j), {"up", "me", "us"})) ++j;
      if (j < words.size() && cue_is(cue_word(words, j), {"at", "from"})) {
        std::string p = phrase_after(words, j + 1);
        if (title_start_ok(p)) pickup = std::move(p);
      }
    }
    if (w == "to") {
      std::string p = phrase_after(words, i);
      if (title_start_ok(p)) dropoff = std::move(p);
    }
    if (cue_is(w, {"drop", "dropping", "dropoff"})) {
      std::size_t j = i;
      while (j < words.size() && cue_is(cue_word(words, j), {"off", "me", "us"})) ++j;
      // A drop-off cue needs "at"; "from" is only accepted after pickup cues.
      if (j < words.size() && cue_word(words, j) == "at") {
        std::string p = phrase_after(words, j + 1);
        if (title_start_ok(p)) dropoff = std::move(p);
      }
    }
  }
  // When both phrases name one place, neither argument is touched.
  if (!pickup.empty() && !dropoff.empty() && compact_form(pickup) == compact_form(dropoff)) return;
  set_string_argument_unless_grounded(arguments, compact_text, pickup_key, pickup);
  set_string_argument_unless_grounded(arguments, compact_text, dropoff_key, dropoff);
}

}  // namespace tarvex
