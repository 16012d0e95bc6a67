// Encoding speed of the standard test vocabulary: a 4 KiB tools JSON text (the
// static prefix is encoded on every session preparation) and a long user text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "runtime/tokenizer.h"
#include "tools/zolt/vocab.h"

namespace {

// Built once per process on first use and shared by both benchmarks; a failed load aborts the run
// instead of timing an empty tokenizer.
const tarvex::Tokenizer& standard_tokenizer() {
  static const tarvex::Tokenizer t = [] {
    const std::vector<uint8_t> blob = tarvex::zolt::standard_tokenizer_blob();
    tarvex::Tokenizer tok;
    if (!tarvex::tokenizer_load(tok, blob.data(), blob.size(), 0)) std::abort();
    return tok;
  }();
  return t;
}

// Compact tool declarations, repeated with numbered names up to 4 KiB.
std::string tools_json(size_t bytes) {
  std::string s = "<|turn_start|>user\n<|tools|>[";
  // Whole declarations are appended until the text reaches at least `bytes`; the list is never
  // closed.
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ",";
    s += "{\"name\":\"get_weather_" + std::to_string(i) +
         "\",\"description\":\"Get the current weather for a city\",\"parameters\":{\"type\":\"object\","
         "\"properties\":{\"city\":{\"type\":\"string\",\"description\":\"The city name\"},\"unit\":{\"type\":"
         "\"string\",\"enum\":[\"celsius\",\"fahrenheit\"]}},\"required\":[\"city\"]}}";
  }
  // Cutting to exactly `bytes` usually ends the text partway through the last declaration.
  s.resize(bytes);
  return s;
}

std::string user_text(size_t bytes) {
  const std::string sentence =
      "Please set an alarm for seven tomorrow morning and tell me what the weather in Paris will be, thanks! ";
  std::string s;
  while (s.size() < bytes) s += sentence;
  // Trimming makes the length exactly `bytes`, so the 1 << 20 text ends partway through a
  // sentence.
  s.resize(bytes);
  return s;
}

void encode_bench(benchmark::State& state, const std::string& text, bool prefix) {
  const tarvex::Tokenizer& t = standard_tokenizer();
  size_t ids = 0;
  for (auto _ : state) {
    std::vector<int32_t> out = tarvex::tokenizer_encode(t, text, prefix);
    ids = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is counted in input text bytes over all iterations, not in ids; "ids" reports the
  // token count of the last encode only.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["ids"] = static_cast<double>(ids);
}

void BM_EncodeToolsJson4K(benchmark::State& state) { encode_bench(state, tools_json(4096), true); }
void BM_EncodeUserText1M(benchmark::State& state) { encode_bench(state, user_text(1 << 20), false); }

BENCHMARK(BM_EncodeToolsJson4K);
BENCHMARK(BM_EncodeUserText1M)->Unit(benchmark::kMillisecond);

}  // namespace
