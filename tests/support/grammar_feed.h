// Feeds a text to a call grammar byte by byte, for tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "schema/call_grammar.h"

namespace tarvex::test {

struct FeedResult {
  std::int64_t refused_at = -1;  // index of the first refused byte; -1 when every byte was accepted
  std::int32_t state = 0;        // the list state after the last accepted byte
  CallGrammar grammar;           // meaningful only when nothing was refused
};

FeedResult feed_grammar(const CallGrammar& start, std::string_view text);

}  // namespace tarvex::test
