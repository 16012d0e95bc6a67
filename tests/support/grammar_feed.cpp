/*
 * Feeds text byte by byte into a copy of the start grammar, stopping at the first refused byte and
 * recording its index and the prior state.
 */
#include "tests/support/grammar_feed.h"

namespace tarvex::test {

FeedResult feed_grammar(const CallGrammar& start, std::string_view text) {
  FeedResult r;
  r.grammar = start;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::int32_t before = r.grammar.state;
    if (!accept_call_char(r.grammar, static_cast<unsigned char>(text[i]))) {
      r.refused_at = static_cast<std::int64_t>(i);
      r.state = before;
      return r;
    }
  }
  r.state = r.grammar.state;
  return r;
}

}  // namespace tarvex::test
