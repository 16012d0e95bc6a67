// The call grammar's promise under a fuzzed schema: compiles the schema of
// one tool from the input, then feeds the rest byte by byte with a fuzzed
// grounding text. Every prefix the grammar accepts must still lead to a
// closed list: a bounded search for a completion from it may run out of
// steps, but must never find every way on refused, and what it completes
// must read back as JSON.
//
// Options 8 and 16: after each of the first calls, the list goes on with a
// copy of the first (8) or of the latest (16) call, fed until the grammar
// refuses a byte of it; the input's bytes follow from there. So repeats of a
// call, where every completion may be taken, are met at every byte.
//
// Input: [options] [schema length] [schema] [grounding length] [grounding] [bytes fed]
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "schema/call_grammar.h"
#include "schema/schema.h"
// The fuzz targets link the library alone: the tests' completion search is
// compiled in here.
#include "tests/support/grammar_completion.cpp"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  std::string take(size_t n) {
    n = std::min(n, size - pos);
    std::string s(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    return s;
  }
};

// The text of a finished call, from its '{' to its '}'.
std::string call_text(const std::string& key) {
  const size_t bar = key.find('|');
  return "{\"name\":\"" + key.substr(0, bar) + "\",\"arguments\":" + key.substr(bar + 1) + "}";
}

// Whether the list can still be closed from `g`, as far as a search of
// `kSearchSteps` grammar steps can tell.
constexpr size_t kSearchSteps = 3000;

bool leads_on(const tarvex::CallGrammar& g, const std::string& text, const std::string& hints) {
  const tarvex::test::CompletionSearch r = tarvex::test::find_completion(g, kSearchSteps, 300, hints);
  if (r.exhausted) return false;
  return !r.found || tarvex::test::list_reads_back(text + r.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t options = in.byte();
  const size_t schema_size = in.byte() | (static_cast<size_t>(in.byte()) << 8);
  const std::string schema = in.take(std::min<size_t>(schema_size, 4096));
  const std::string grounding = in.take(in.byte());
  const std::string tools_json = "[{\"name\":\"f\",\"parameters\":" + schema + "},{\"name\":\"g\"}]";
  std::vector<tarvex::ToolSchema> tools;
  tarvex::compile_tool_schemas(tools, tools_json);
  std::vector<std::string> allowed;
  if (options & 4) allowed = {"f"};
  tarvex::CallGrammar g;
  tarvex::reset_call_grammar(g, &tools, (options & 1) != 0, allowed, (options & 2) ? &grounding : nullptr);
  // With the empty list refused and no tool callable, no list exists at all.
  tarvex::CallGrammar opened = g;
  if ((options & 1) && !tarvex::accept_call_char(opened, '[')) return 0;
  const std::string hints = tarvex::test::completion_hints(tools, (options & 2) ? &grounding : nullptr);
  std::string text;
  if (!leads_on(g, text, hints)) std::abort();
  std::string copy;  // the rest of a call being written again
  size_t copies = 0;
  for (;;) {
    const size_t calls = tarvex::finished_call_keys(g).size();
    if (copy.empty() && (options & 24) && g.state == 7 && copies < 3 && copies < calls) {
      const auto& keys = tarvex::finished_call_keys(g);
      copy = "," + call_text((options & 8) ? keys.front() : keys.back());
      ++copies;
    }
    const bool copying = !copy.empty();
    if (!copying && in.pos >= in.size) break;
    const unsigned char c = copying ? static_cast<unsigned char>(copy.front()) : in.byte();
    if (copying) {
      copy.erase(0, 1);
      // A refused byte leaves a grammar unusable: the copy is tried on a copy.
      tarvex::CallGrammar trial = g;
      if (!tarvex::accept_call_char(trial, c)) {
        copy.clear();  // the input goes on from the refused byte
        continue;
      }
      g = std::move(trial);
    } else if (!tarvex::accept_call_char(g, c)) {
      break;
    }
    text.push_back(static_cast<char>(c));
    if (g.state == 9) {
      if (!tarvex::test::list_reads_back(text)) std::abort();
      break;
    }
    if (!leads_on(g, text, hints)) std::abort();
  }
  return 0;
}
