// Place and route grounding over long user texts, at 256 KiB and 1 MiB, so
// that equal bytes per second at both sizes shows linear time. Compare with
// BM_PlacesReadBaseline, a plain byte loop over the same text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "grounding/places.h"
#include "grounding/routes.h"
#include "grounding/text_utils.h"
#include "schema/json.h"

namespace {

// The sentence is always added whole and the result is never cut, so the text can be longer than
// asked for by less than one sentence; the bytes counter uses the real length.
std::string user_text(size_t bytes, const std::string& sentence) {
  std::string s;
  while (s.size() < bytes) s += sentence;
  return s;
}

// The literal is split after the escape because a hex escape would also take the following 'B',
// which is a hex digit.
const std::string kProse =
    "meet me at the museum of modern art near 5th Avenue, New York, and then take a ride from the airport to "
    "Union Square please; the \xE2\x80\x9C" "Blue Note\xE2\x80\x9D club which is located at Main St is nice. ";
// Many partial anchors for a value that holds skip words.
const std::string kRepeats = "the union the union of the square at the union of ";

// f gets the same text in each iteration, and its result goes through DoNotOptimize so the call is
// kept.
template <typename F>
void run(benchmark::State& state, const std::string& text, F&& f) {
  for (auto _ : state) {
    auto r = f(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PlacesReadBaseline(benchmark::State& state) {
  run(state, user_text(state.range(0), kProse), [](const std::string& t) {
    size_t spaces = 0;
    for (char c : t) spaces += c == ' ';
    return spaces;
  });
}

// The value appears only in the text appended at the end. The context is built inside the lambda,
// so copying the whole text into it is part of each timed call.
void BM_GroundLocationArg(benchmark::State& state) {
  run(state, user_text(state.range(0), kProse) + " Ritz Carlton, Paris", [](const std::string& t) {
    tarvex::GroundingContext c;
    c.user_text = t;
    return tarvex::ground_location_arg("Ritz Carlton", c);
  });
}

// The text is kRepeats over and over, so the value's leading words keep matching in part, but "x"
// never appears.
void BM_GroundLocationArgSkipWordValue(benchmark::State& state) {
  run(state, user_text(state.range(0), kRepeats), [](const std::string& t) {
    tarvex::GroundingContext c;
    c.user_text = t;
    return tarvex::ground_location_arg("the union of the square of x", c);
  });
}

void BM_NormalizeLocationPhrase(benchmark::State& state) {
  run(state, user_text(state.range(0), kProse),
      [](const std::string& t) { return tarvex::normalize_location_phrase(t); });
}

// The list is parsed again in each iteration because merge_split_place_calls changes it in place;
// the parse is part of the timing.
void BM_MergeSplitPlaceCalls(benchmark::State& state) {
  const std::string calls =
      R"([{"name":"find","arguments":{"location":"Ritz Carlton"}},{"name":"find","arguments":{"location":"Paris"}}])";
  run(state, user_text(state.range(0), kProse) + " Ritz Carlton in Paris", [&](const std::string& t) {
    tarvex::JsonValue list = tarvex::parse_json_document(calls);
    tarvex::merge_split_place_calls(list, t, {}, nullptr);
    return list.items.size();
  });
}

void BM_PickupDropoff(benchmark::State& state) {
  // Built once: one tool "ride" with two string parameters. The dropoff parameter reuses p and so
  // copies the pickup's spec.
  const std::vector<tarvex::ToolSpec> specs = [] {
    tarvex::ToolSpec s;
    s.name = "ride";
    tarvex::ToolSpecParam p;
    p.name = "pickup";
    p.spec.found = 1;
    p.spec.type = "string";
    s.params.push_back(p);
    p.name = "dropoff";
    s.params.push_back(p);
    return std::vector<tarvex::ToolSpec>{s};
  }();
  run(state, user_text(state.range(0), kProse), [&](const std::string& t) {
    tarvex::GroundingContext c;
    c.user_text = t;
    tarvex::JsonValue args;
    args.kind = tarvex::JsonKind::object;
    // compact_form runs inside the timed lambda, so its cost is measured with the extraction.
    tarvex::extract_pickup_dropoff_args(args, c, tarvex::compact_form(t), specs, nullptr, "ride");
    return args.members.size();
  });
}

}  // namespace

BENCHMARK(BM_PlacesReadBaseline)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_GroundLocationArg)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_GroundLocationArgSkipWordValue)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_NormalizeLocationPhrase)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_MergeSplitPlaceCalls)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_PickupDropoff)->Arg(256 << 10)->Arg(1 << 20);
