#include "grounding/schema_check.h"

#include <cstddef>
#include <string>
#include <utility>

#include "schema/call_grammar.h"

namespace tarvex {

namespace {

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
    return accept_call_text(trial_, text_) && trial_.state == 9;
  }

  // Sets up the judging of single members of calls of `name`; false when
  // no call of it can be written.
  bool open(std::string_view name) {
    head(name);
    text_.push_back('{');
    opened_ = list_;
    return accept_call_text(opened_, text_);
  }

  // Whether `member` fits as the first member of the call `open` set up, up
  // to the byte after its value, which is where a number is judged. What it
  // owes to the other members (a key written twice, a required one missing)
  // is left to the whole call, so that judging a member costs its own
  // length, not that of the members before it.
  bool member_fits(const JsonMember& member) {
    text_.clear();
    write_json_string(text_, member.key);
    text_.push_back(':');
    write_json(text_, member.value);
    trial_ = opened_;
    if (!accept_call_text(trial_, text_)) return false;
    probe_ = trial_;
    if (accept_call_char(probe_, ',')) return true;
    // No other property may follow; the object may still close.
    return accept_call_char(trial_, '}');
  }

 private:
  void head(std::string_view name) {
    text_.assign("{\"name\":\"");
    text_.append(name);
    text_.append("\",\"arguments\":");
  }

  CallGrammar list_;
  CallGrammar opened_;
  CallGrammar trial_;
  CallGrammar probe_;
  std::string text_;
};

// Undoes the repairs of one call that break its schema, `decoded` being the
// call as read. Returns whether the member `merged_key` (when not null) or the
// whole call went back to its decoded form.
bool undo_call(CallChecker& checker, const GroundingCall& call, const GroundingCallView& decoded,
               const std::string* merged_key) {
  bool whole = !checker.open(call.name->text);
  bool merge_undone = false;
  std::vector<JsonMember> kept;
  kept.reserve(call.arguments->members.size());
  for (std::size_t i = 0; !whole && i < call.arguments->members.size(); ++i) {
    JsonMember& m = call.arguments->members[i];
    if (checker.member_fits(m)) {
      kept.push_back(std::move(m));
      continue;
    }
    const JsonMember* was = first_member(*decoded.arguments, m.key);
    if (was == nullptr) continue;  // a repair added it
    // A decoded value that does not fit either leaves it to the whole call.
    whole = was->value == m.value || !checker.member_fits(*was);
    if (whole) break;
    m.value = was->value;
    if (merged_key != nullptr && m.key == *merged_key) merge_undone = true;
    kept.push_back(std::move(m));
  }
  if (!whole) {
    JsonValue arguments;
    arguments.kind = JsonKind::object;
    arguments.members = std::move(kept);
    if (checker.fits(call.name->text, arguments)) {
      *call.arguments = std::move(arguments);
      return merge_undone;
    }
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
        !checker.fits(call.name->text, *call.arguments) && checker.fits(was.name->text, *was.arguments)) {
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
