#include "grounding/schema_check.h"

#include <cstddef>
#include <string>
#include <utility>

#include "schema/call_grammar.h"

namespace tarvex {

namespace {

bool feed(CallGrammar& g, std::string_view text) {
  for (const char c : text) {
    if (!accept_call_char(g, static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Judges calls with copies of one grammar that has read a list's '[', so that
// each call is the list's only one, in the compact form the grammar reads:
// the writer's spelling of the members, in their order.
class CallChecker {
 public:
  explicit CallChecker(const std::vector<ToolSchema>& tools) {
    reset_call_grammar(list_, &tools, false);
    accept_call_char(list_, '[');
  }

  bool fits(std::string_view name, const JsonValue& arguments) {
    head(name);
    write_json(text_, arguments);
    text_ += "}]";
    trial_ = list_;
    return feed(trial_, text_) && trial_.state == 9;
  }

  // `g` becomes the grammar right after the arguments' '{'.
  bool open(CallGrammar& g, std::string_view name) {
    head(name);
    text_.push_back('{');
    g = list_;
    return feed(g, text_);
  }

  // Whether `member` may follow what `g` has read, up to the byte after its
  // value, which is where a number is judged; `g` advances only then.
  bool take(CallGrammar& g, const JsonMember& member, bool first) {
    text_.clear();
    if (!first) text_.push_back(',');
    write_json_string(text_, member.key);
    text_.push_back(':');
    write_json(text_, member.value);
    trial_ = g;
    if (!feed(trial_, text_)) return false;
    probe_ = trial_;
    if (!accept_call_char(probe_, ',')) {
      // No property may follow; the object may still close.
      probe_ = trial_;
      if (!accept_call_char(probe_, '}')) return false;
    }
    std::swap(g, trial_);
    return true;
  }

  // Whether the call closes where `g` stands, and the list after it.
  static bool close(CallGrammar& g) { return feed(g, "}}]") && g.state == 9; }

 private:
  void head(std::string_view name) {
    text_.assign("{\"name\":\"");
    text_.append(name);
    text_.append("\",\"arguments\":");
  }

  CallGrammar list_;
  CallGrammar trial_;
  CallGrammar probe_;
  std::string text_;
};

// Undoes the repairs of one call that break its schema, `decoded` being the
// call as read. Returns whether the member `merged_key` (when not null) or the
// whole call went back to its decoded form.
bool undo_call(CallChecker& checker, const GroundingCall& call, const GroundingCallView& decoded,
               const std::string* merged_key) {
  CallGrammar g;
  bool whole = !checker.open(g, call.name->text);
  bool merge_undone = false;
  std::vector<JsonMember> kept;
  kept.reserve(call.arguments->members.size());
  for (std::size_t i = 0; !whole && i < call.arguments->members.size(); ++i) {
    JsonMember& m = call.arguments->members[i];
    if (checker.take(g, m, kept.empty())) {
      kept.push_back(std::move(m));
      continue;
    }
    const JsonMember* was = first_member(*decoded.arguments, m.key);
    if (was == nullptr) continue;  // a repair added it
    if (was->value == m.value) {
      whole = true;  // its decoded value does not fit here either
      break;
    }
    m.value = was->value;
    if (merged_key != nullptr && m.key == *merged_key) merge_undone = true;
    whole = !checker.take(g, m, kept.empty());
    if (!whole) kept.push_back(std::move(m));
  }
  if (!whole && CallChecker::close(g)) {
    call.arguments->members = std::move(kept);
    return merge_undone;
  }
  *call.arguments = *decoded.arguments;
  // A tool chosen by a repair may not take the decoded arguments.
  if (!checker.fits(call.name->text, *call.arguments)) *call.name = *decoded.name;
  return true;
}

}  // namespace

void undo_schema_breaking_repairs(JsonValue& calls, const JsonValue& decoded, const CallOrigins& origins,
                                  const std::vector<ToolSchema>& tools) {
  if (calls.kind != JsonKind::array || decoded.kind != JsonKind::array || origins.size() != calls.items.size())
    return;
  CallChecker checker(tools);
  std::vector<JsonValue> out;
  out.reserve(calls.items.size());
  for (std::size_t i = 0; i < calls.items.size(); ++i) {
    JsonValue& element = calls.items[i];
    const std::vector<std::size_t>& from = origins[i];
    bool pieces_back = false;
    GroundingCall call;
    GroundingCallView was;
    if (!from.empty() && from[0] < decoded.items.size() && !(element == decoded.items[from[0]]) &&
        as_grounding_call(element, call) && as_grounding_call(decoded.items[from[0]], was) &&
        checker.fits(was.name->text, *was.arguments) && !checker.fits(call.name->text, *call.arguments)) {
      // A merge joins calls of one argument each.
      const std::string* merged_key =
          from.size() > 1 && was.arguments->members.size() == 1 ? &was.arguments->members[0].key : nullptr;
      pieces_back = undo_call(checker, call, was, merged_key) && from.size() > 1;
    }
    out.push_back(std::move(element));
    if (!pieces_back) continue;
    for (std::size_t k = 1; k < from.size(); ++k) {
      if (from[k] < decoded.items.size()) out.push_back(decoded.items[from[k]]);
    }
  }
  calls.items = std::move(out);
}

}  // namespace tarvex
