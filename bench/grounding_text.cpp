// The grounding text functions over long inputs: every function gets the
// same text at 256 KiB and 1 MiB, so that equal bytes per second at both
// sizes shows linear time. BM_ReadBaseline is a plain byte loop over the same
// text; compare figures as ratios to it, since these machines are shared.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "grounding/text_utils.h"
#include "grounding/tool_spec.h"

namespace {

// Mixed prose: ASCII, accented letters, curly quotes, no-break spaces, dashes.
std::string user_text(size_t bytes) {
  const std::string sentence =
      "Don't turn off the lights in Caf\xC3\xA9 Noir\xE2\x80\x99s kitchen\xC2\xA0\xE2\x80\x94 rock 'n' roll at 5pm, "
      "set_the_fan to HIGH and lock the front door, please! ";
  std::string s;
  while (s.size() < bytes) s += sentence;
  s.resize(bytes);
  return s;
}

// The worst shapes for the look-aheads: one long word of apostrophes and
// curly quotes between letters.
std::string glued_text(size_t bytes) {
  const std::string piece = "a'b\xE2\x80\x99" "c\xC2";
  std::string s;
  while (s.size() < bytes) s += piece;
  s.resize(bytes);
  return s;
}

std::string tools_json(size_t bytes) {
  std::string s = "[";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ",";
    s += "{\"name\":\"tool_" + std::to_string(i) +
         "\",\"description\":\"Set a device\",\"parameters\":{\"type\":\"object\",\"properties\":{"
         "\"state\":{\"type\":\"String\",\"enum\":[\"on\",\"off\"],\"default\":\"on\"},"
         "\"room\":{\"type\":\"string\",\"description\":\"The room\"}},\"required\":[\"state\"]}}";
  }
  return s + "]";
}

template <typename F>
void run(benchmark::State& state, const std::string& text, F&& f) {
  for (auto _ : state) {
    auto r = f(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadBaseline(benchmark::State& state) {
  run(state, user_text(state.range(0)), [](const std::string& t) {
    size_t spaces = 0;
    for (unsigned char c : t) spaces += c == ' ';
    return spaces;
  });
}

void BM_TrimChars(benchmark::State& state) {
  run(state, std::string(state.range(0), ' '),
      [](const std::string& t) { return tarvex::trim_chars(t, " \t\n").size(); });
}

void BM_ToLowerCopy(benchmark::State& state) {
  run(state, user_text(state.range(0)), [](const std::string& t) { return tarvex::to_lower_copy(t); });
}

void BM_SplitAndJoin(benchmark::State& state) {
  run(state, user_text(state.range(0)),
      [](const std::string& t) { return tarvex::join_with_spaces(tarvex::split_on_whitespace(t)); });
}

void BM_TokenizeWithOffsets(benchmark::State& state) {
  run(state, user_text(state.range(0)),
      [](const std::string& t) { return tarvex::tokenize_words_with_offsets(t).size(); });
}

void BM_TokenizeGlued(benchmark::State& state) {
  run(state, glued_text(state.range(0)),
      [](const std::string& t) { return tarvex::tokenize_words_with_offsets(t).size(); });
}

void BM_WordTokens(benchmark::State& state) {
  run(state, user_text(state.range(0)), [](const std::string& t) { return tarvex::word_tokens(t).size(); });
}

// Every word through the three table predicates and the digit test.
void BM_WordClasses(benchmark::State& state) {
  run(state, user_text(state.range(0)), [](const std::string& t) {
    size_t hits = 0;
    for (const std::string& w : tarvex::word_tokens(t)) {
      hits += tarvex::is_action_key_word(w) + tarvex::is_location_key_word(w) + tarvex::is_non_name_word(w) +
              tarvex::is_all_digits(w);
    }
    return hits;
  });
}

void BM_AnyKeyWord(benchmark::State& state) {
  run(state, user_text(state.range(0)),
      [](const std::string& t) { return tarvex::any_key_word(t, tarvex::is_location_key_word); });
}

void BM_ParseToolSpecs(benchmark::State& state) {
  run(state, tools_json(state.range(0)), [](const std::string& t) { return tarvex::parse_tool_specs(t).size(); });
}

// Lookups of one argument across the whole list, as each argument does.
void BM_FindParamSpec(benchmark::State& state) {
  const std::string text = tools_json(state.range(0));
  const std::vector<tarvex::ToolSpec> specs = tarvex::parse_tool_specs(text);
  const std::string last = specs.back().name;
  run(state, text, [&](const std::string&) {
    return tarvex::find_param_spec(specs, nullptr, last, std::string_view("state")).found +
           tarvex::tool_context_text(specs, last).size();
  });
}

}  // namespace

#define TEXT_SIZES ->Arg(1 << 18)->Arg(1 << 20)
BENCHMARK(BM_ReadBaseline) TEXT_SIZES;
BENCHMARK(BM_TrimChars) TEXT_SIZES;
BENCHMARK(BM_ToLowerCopy) TEXT_SIZES;
BENCHMARK(BM_SplitAndJoin) TEXT_SIZES;
BENCHMARK(BM_TokenizeWithOffsets) TEXT_SIZES;
BENCHMARK(BM_TokenizeGlued) TEXT_SIZES;
BENCHMARK(BM_WordTokens) TEXT_SIZES;
BENCHMARK(BM_WordClasses) TEXT_SIZES;
BENCHMARK(BM_AnyKeyWord) TEXT_SIZES;
BENCHMARK(BM_ParseToolSpecs) TEXT_SIZES;
BENCHMARK(BM_FindParamSpec) TEXT_SIZES;
