// The JSON object a turn writes into the caller's buffer, the fixed object of
// a session without tools, the "validation" member, and the text helpers the
// turn driver shares with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schema/json.h"
#include "schema/tool_prep.h"
#include "session/session_state.h"

namespace tarvex {

// What the turn driver hands to the writer.
struct TurnResult {
  bool has_calls = false;   // the turn opened its call list
  bool success = false;
  bool truncated = false;
  // What the engine could not do when it ended the turn (a truncation that
  // is no budget's); null otherwise.
  const char* failure = nullptr;
  bool present = false;     // success, has calls, and a calls text other than "[]"
  bool suppressed = false;
  std::string calls_text;   // with the normalised tool and parameter names
  std::string reasoning_text;
  double confidence = 0.0;
  double prefill_tps = 0.0;
  double decode_tps = 0.0;
  std::string validation_text;  // empty unless present
};

// The whole object as text; the peak memory figure is read when it is built.
std::string turn_result_json(const TurnResult& result, const std::vector<ToolNameMap>& maps);
// The same, copied into `out` (see copy_result_text).
void write_turn_result(const TurnResult& result, const std::vector<ToolNameMap>& maps, char* out,
                       int32_t out_size);

// The object of a session without tools.
std::string no_tools_result_json(double prefill_tps);
void write_no_tools_result(double prefill_tps, char* out, int32_t out_size);

// Copies at most out_size - 1 bytes (cut anywhere, also inside a UTF-8
// sequence) and a terminating zero; nothing for a null `out` or a size below 1.
void copy_result_text(std::string_view text, char* out, int32_t out_size);

// The process's peak resident memory in MiB; 0 when it cannot be read.
double peak_ram_mb();

// `value` with exactly `decimals` digits after the point, as "%.*f" gives it
// in the C locale whatever locale the host has set; a non-finite value is
// written as 0.
void append_fixed(std::string& out, double value, int decimals);

// The body of a JSON string for texts the driver writes itself: tab, line
// feed and return as two characters, quote and backslash escaped, other
// bytes below 0x20 as \u00xx (lower-case hex); everything else unchanged.
// Unlike the compact writer, backspace and form feed get \u escapes.
std::string escape_json_string(std::string_view text);

// The text with each maximal part of an ill-formed UTF-8 sequence (a stray
// byte, a lead byte cut short, an overlong form, a surrogate, a code point
// above U+10FFFF) replaced by U+FFFD; well-formed text comes back unchanged.
std::string well_formed_utf8(std::string_view text);
// The same for JSON text, whose bytes above 0x7F all lie inside strings: an
// encoded surrogate, which the JSON reader makes of a lone \u escape, is
// written as that escape again, so a host's own name comes back as it wrote
// it.
std::string well_formed_json_text(std::string_view json);

// The calls text with the declared tool and parameter names back, written
// again by the compact writer; unchanged when there are no maps or the text
// is not one JSON array.
std::string restore_declared_names(const std::string& calls_text, const std::vector<ToolNameMap>& maps);
// Renames the keys of every object inside `value` by their path.
void rename_keys(JsonValue& value, const ToolNameMap& map, const std::vector<std::string>& path);
// The declared name of `key` at `path`, or the key itself.
const std::string& alias_for(const ToolNameMap& map, const std::vector<std::string>& path, const std::string& key);

// The text without ' ', '-' and '_', with A-Z lowered.
std::string comparison_key(std::string_view text);

// Whether the text asks for something not to be done ("don't", "never", ...),
// unless a cancelling word such as "forget" follows the phrase.
bool detect_negation(std::string_view text);

// The two grounding checks the validation notes use. A missing check writes
// none of the notes that rest on it.
struct ValidationChecks {
  bool (*number_grounded_in_text)(std::string_view text, std::string_view number) = nullptr;
  bool (*mentions_date_or_time)(std::string_view text) = nullptr;
};

// The "validation" member (with its leading comma) for a present calls text:
// arguments whose values the history never mentions, and whether the last
// user text is a negated request.
std::string build_validation_notes(std::string_view calls_text, const SessionState& session,
                                   const ValidationChecks& checks);

// Cursor helpers of the validation walk; each skips blanks first and never
// reads past the end of `text`.
// A quoted string; a backslash is dropped and the byte after it taken as is.
bool read_json_string(std::string_view text, size_t& pos, std::string& out);
// Any value: a string, a bracketed value up to its balancing bracket, or a
// bare value up to the next ',', '}' or ']'.
bool skip_json_value(std::string_view text, size_t& pos);
// A date (YYYY-MM-DD, optionally with THH:MM or THH:MM:SS), or a value that
// starts like one under a key that speaks of a date or a time.
bool is_datetime_value(std::string_view key, std::string_view value, const ValidationChecks& checks);

}  // namespace tarvex
