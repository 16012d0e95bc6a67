// Searches for bytes that complete a call list from a grammar state, for
// tests of the promise that every accepted prefix can still be completed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "schema/call_grammar.h"

namespace tarvex::test {

struct CompletionSearch {
  bool found = false;
  std::string bytes;       // the completion when found
  std::size_t steps = 0;   // grammar steps taken
  bool exhausted = false;  // every continuation within the bounds was refused
};

// Depth first over bytes in an order that favours closing what is open,
// backing up where a byte leads nowhere, within `budget` grammar steps and
// `max_bytes` added bytes.
// `hints` are bytes tried right after the closing ones (say, the bytes of
// the tools' names, enum values and patterns). At most `width` accepted
// bytes are followed from any one prefix.
CompletionSearch find_completion(const CallGrammar& start, std::size_t budget = 20000,
                                 std::size_t max_bytes = 300, const std::string& hints = "",
                                 std::size_t width = 6);

// Bytes worth trying first when completing calls of these tools.
std::string completion_hints(const std::vector<ToolSchema>& tools, const std::string* grounding = nullptr);

// Whether a complete list reads back: `parse_json_document` gives an array
// and `check_json_value` passes over the whole text.
bool list_reads_back(const std::string& text);

}  // namespace tarvex::test
