// Call grammar speed on a realistic call: a tool with five properties, an
// enum, a pattern and a nested object. The decoder copies the grammar for
// every candidate token and steps the copy byte by byte, so both the step and
// the copy matter. Counters give heap allocations per step and per copy; the
// baseline is a plain copy of a string as long as the call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "schema/call_grammar.h"
#include "schema/schema.h"

// The counting operator new pairs malloc with free; GCC's check of
// mismatched pairs cannot see that through the replacement.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tarvex;

const char* const kTools =
    "[{\"name\":\"book_table\",\"parameters\":{\"type\":\"object\",\"properties\":{"
    "\"restaurant\":{\"type\":\"string\",\"maxLength\":40},"
    "\"party_size\":{\"type\":\"integer\",\"minimum\":1,\"maximum\":20},"
    "\"seating\":{\"type\":\"string\",\"enum\":[\"indoor\",\"outdoor\",\"bar\"]},"
    "\"date\":{\"type\":\"string\",\"pattern\":\"^[0-9]{4}-[0-9]{2}-[0-9]{2}$\"},"
    "\"contact\":{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\"},"
    "\"phone\":{\"type\":\"string\"}},\"required\":[\"name\"]}},"
    "\"required\":[\"restaurant\",\"party_size\"]}},"
    "{\"name\":\"get_weather\",\"parameters\":{\"type\":\"object\",\"properties\":{"
    "\"city\":{\"type\":\"string\"}},\"required\":[\"city\"]}},"
    "{\"name\":\"send_message\",\"parameters\":{\"type\":\"object\",\"properties\":{"
    "\"to\":{\"type\":\"string\"},\"text\":{\"type\":\"string\"}}}}]";

const std::string kCall =
    "[{\"name\":\"book_table\",\"arguments\":{\"restaurant\":\"Chez Panisse\",\"party_size\":4,"
    "\"seating\":\"outdoor\",\"date\":\"2024-05-01\",\"contact\":{\"name\":\"Ann Lee\","
    "\"phone\":\"555-0100\"}}}]";

struct Fixture {
  std::vector<ToolSchema> tools;
  CallGrammar start;
  CallGrammar middle;  // inside the nested object, the state most copies are made in
  Fixture() {
    compile_tool_schemas(tools, kTools);
    reset_call_grammar(start, &tools, false);
    middle = start;
    const std::size_t stop = kCall.find("Ann");
    for (std::size_t i = 0; i < stop; ++i) {
      if (!accept_call_char(middle, static_cast<unsigned char>(kCall[i]))) std::abort();
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Bytes stepped per second over the whole call.
void BM_GrammarStep(benchmark::State& state) {
  const Fixture& f = fixture();
  CallGrammar g;
  long steps = 0;
  long allocations = 0;
  for (auto _ : state) {
    g = f.start;  // reuses the buffers of the previous round
    const long before = g_allocations.load(std::memory_order_relaxed);
    for (unsigned char c : kCall) {
      if (!accept_call_char(g, c)) std::abort();
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    steps += static_cast<long>(kCall.size());
    benchmark::DoNotOptimize(g.state);
  }
  state.SetBytesProcessed(steps);
  state.counters["allocs_per_step"] = static_cast<double>(allocations) / static_cast<double>(steps);
}
BENCHMARK(BM_GrammarStep);

// A fresh copy per candidate.
void BM_GrammarCopy(benchmark::State& state) {
  const Fixture& f = fixture();
  const long before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    CallGrammar copy = f.middle;
    benchmark::DoNotOptimize(copy.state);
  }
  const long allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_copy"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<long>(1, state.iterations()));
}
BENCHMARK(BM_GrammarCopy);

// A copy assigned into a grammar kept for trials.
void BM_GrammarCopyAssign(benchmark::State& state) {
  const Fixture& f = fixture();
  CallGrammar trial = f.middle;
  const long before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    trial = f.middle;
    benchmark::DoNotOptimize(trial.state);
  }
  const long allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_copy"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<long>(1, state.iterations()));
}
BENCHMARK(BM_GrammarCopyAssign);

// One candidate token as the decoder tries it: copy, then four bytes.
void BM_GrammarCandidate(benchmark::State& state) {
  const Fixture& f = fixture();
  CallGrammar trial = f.middle;
  const std::string token = "Ann ";
  trial = f.middle;
  for (unsigned char c : token) accept_call_char(trial, c);  // grows the kept buffers once
  const long before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    trial = f.middle;
    for (unsigned char c : token) benchmark::DoNotOptimize(accept_call_char(trial, c));
  }
  const long allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_candidate"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<long>(1, state.iterations()));
}
BENCHMARK(BM_GrammarCandidate);

// The same call written a second time, stepped until the grammar refuses it
// (at the last byte after which only the repeat is left): every byte of it
// searches for a completion that no earlier call spells. Bytes per second,
// to set beside BM_GrammarStep.
void BM_RepeatedCallStep(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string first = kCall.substr(0, kCall.size() - 1);  // without the closing ']'
  CallGrammar second = f.start;
  for (unsigned char c : first + ",") {
    if (!accept_call_char(second, c)) std::abort();
  }
  const std::string again = first.substr(1);
  CallGrammar g;
  long steps = 0;
  std::size_t refused_at = again.size();
  for (auto _ : state) {
    g = second;
    for (std::size_t i = 0; i < again.size(); ++i) {
      if (!accept_call_char(g, static_cast<unsigned char>(again[i]))) {
        refused_at = i;
        break;
      }
    }
    steps += static_cast<long>(refused_at);
    benchmark::DoNotOptimize(g.state);
  }
  if (again.compare(refused_at - 8, 9, "555-0100\"") != 0) std::abort();  // refused at the phone's closing mark
  state.SetBytesProcessed(steps);
}
BENCHMARK(BM_RepeatedCallStep);

// A string value under a pattern, stepped byte by byte from just after its
// opening quotation mark: the cost per byte of a patterned string.
const char* const kPatternTools =
    "[{\"name\":\"note\",\"parameters\":{\"type\":\"object\",\"properties\":{"
    "\"text\":{\"type\":\"string\",\"pattern\":\"^[A-Za-z][A-Za-z ,.'-]*[a-z.]$\"}}}}]";
const std::string kPatternValue = "Dinner with Ann at the corner place, then a walk by the river.";

void BM_PatternStringStep(benchmark::State& state) {
  static const auto setup = [] {
    std::pair<std::vector<ToolSchema>, CallGrammar> s;
    compile_tool_schemas(s.first, kPatternTools);
    return s;
  }();
  CallGrammar opened;
  reset_call_grammar(opened, &setup.first, false);
  for (unsigned char c : std::string("[{\"name\":\"note\",\"arguments\":{\"text\":\"")) {
    if (!accept_call_char(opened, c)) std::abort();
  }
  CallGrammar g = opened;
  long steps = 0;
  for (auto _ : state) {
    g = opened;
    for (unsigned char c : kPatternValue) {
      if (!accept_call_char(g, c)) std::abort();
    }
    steps += static_cast<long>(kPatternValue.size());
    benchmark::DoNotOptimize(g.state);
  }
  if (!accept_call_char(g, '"')) std::abort();  // the value did match
  state.SetBytesProcessed(steps);
}
BENCHMARK(BM_PatternStringStep);

// Compiling one property whose "anyOf" holds 900 branches of three
// alternatives each: 2,700 alternatives once flattened.
void BM_CompileFlatten2700(benchmark::State& state) {
  std::string json = "[{\"name\":\"wide\",\"parameters\":{\"type\":\"object\",\"properties\":{\"v\":{\"anyOf\":[";
  for (int i = 0; i < 900; ++i) {
    if (i) json += ",";
    json += "{\"anyOf\":[{\"type\":\"string\",\"maxLength\":" + std::to_string(i + 1) +
            "},{\"type\":\"integer\",\"minimum\":" + std::to_string(i) + "},{\"type\":\"boolean\"}]}";
  }
  json += "]}}}}]";
  std::vector<ToolSchema> tools;
  for (auto _ : state) {
    compile_tool_schemas(tools, json);
    benchmark::DoNotOptimize(tools.data());
  }
  if (tools.size() != 1 || tools[0].parameters.properties.size() != 1 ||
      tools[0].parameters.properties[0].alternatives.size() != 2700) {
    std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 2700);
}
BENCHMARK(BM_CompileFlatten2700)->Unit(benchmark::kMillisecond);

// Baseline: copying a string as long as the call.
void BM_BaselineStringCopy(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy = kCall;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<long>(kCall.size()));
}
BENCHMARK(BM_BaselineStringCopy);

// A call whose arguments are a 6 x 6 grid of one long enum number, written a
// second time as far as the grammar lets it (up to the last ',', after which
// only the repeat is left), then closed: every byte of it asks whether some
// completion other than the repeat remains. The answers about the earlier
// call are found once per list, so each round starts a list afresh. Bytes
// per second of the second call, to set beside BM_GrammarStep. The schema
// is the one hosts write, with no item counts, and once more with
// "maxItems":6 on both arrays.
std::string grid_tools(const std::string& bounds) {
  return "[{\"name\":\"a\",\"parameters\":{\"type\":\"object\",\"properties\":{\"x\":{\"type\":\"array\"," + bounds +
         "\"items\":{\"type\":\"array\"," + bounds + "\"items\":{\"enum\":[1111111111111111111]}}}},\"required\":[\"x\"]}}]";
}

struct Grid {
  std::vector<ToolSchema> tools;
  std::string first;   // "[" and the first call, then ","
  std::string second;  // the second call, as far as the list closes
  // Set-up only; cold, so that it leaves the timed code above compiled as
  // it was.
  [[gnu::cold]] explicit Grid(const std::string& bounds) {
    compile_tool_schemas(tools, grid_tools(bounds));
    std::string row = "[";
    for (int i = 0; i < 6; ++i) row += i ? ",1111111111111111111" : "1111111111111111111";
    row += "]";
    std::string grid = "[";
    for (int i = 0; i < 6; ++i) grid += (i ? "," : "") + row;
    grid += "]";
    first = "[{\"name\":\"a\",\"arguments\":{\"x\":" + grid + "}},";
    CallGrammar g;
    reset_call_grammar(g, &tools, false);
    for (unsigned char c : first) {
      if (!accept_call_char(g, c)) std::abort();
    }
    // The first call's bytes while the grammar takes them, else the first
    // byte it takes (no escape), until the arguments close.
    const std::string again = first.substr(1, first.size() - 2);
    while (g.state != 6) {
      const bool along = second.size() < again.size() && again.compare(0, second.size(), second) == 0;
      int taken = -1;
      for (int b = along ? -1 : 0; b < 256 && taken < 0; ++b) {
        const int c = b < 0 ? static_cast<unsigned char>(again[second.size()]) : b;
        CallGrammar trial = g;  // a refused byte spoils the grammar
        if (c != '\\' && accept_call_char(trial, static_cast<unsigned char>(c))) {
          accept_call_char(g, static_cast<unsigned char>(c));
          taken = c;
        }
      }
      if (taken < 0 || second.size() > 4096) std::abort();  // a dead end, or no end
      second.push_back(static_cast<char>(taken));
    }
    if (second.compare(0, again.size() - 30, again, 0, again.size() - 30) != 0) std::abort();
  }
};

const Grid& grid_of(bool bounded) {
  static const Grid unbounded("");
  static const Grid six("\"maxItems\":6,");
  return bounded ? six : unbounded;
}

void BM_RepeatedGridStep(benchmark::State& state) {
  const Grid& grid = grid_of(state.range(0) != 0);
  CallGrammar start;
  reset_call_grammar(start, &grid.tools, false);
  long steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CallGrammar g = start;
    for (unsigned char c : grid.first) accept_call_char(g, c);
    state.ResumeTiming();
    for (unsigned char c : grid.second) {
      if (!accept_call_char(g, c)) std::abort();
    }
    steps += static_cast<long>(grid.second.size());
    benchmark::DoNotOptimize(g.state);
  }
  state.SetBytesProcessed(steps);
  state.counters["bytes"] = static_cast<double>(grid.second.size());
}
BENCHMARK(BM_RepeatedGridStep)->ArgName("max_items")->Arg(0)->Arg(1);

// The same second call, each byte timed alone: the counter is the time of
// the slowest byte of the call, each byte at its fastest over the rounds (so
// that a pause of the machine is not taken for it) and less what reading the
// clock costs, where a search runs to the end of a stretch that only the
// earlier call's bytes fill. Its ratio is to a byte of BM_GrammarStep's call,
// timed in the same rounds.
void BM_RepeatedGridSlowestByte(benchmark::State& state) {
  const Grid& grid = grid_of(state.range(0) != 0);
  const Fixture& plain = fixture();
  CallGrammar start;
  reset_call_grammar(start, &grid.tools, false);
  std::vector<double> fastest(grid.second.size(), 1e30);
  double clock_cost = 1e30;
  double plain_byte = 1e30;
  using Nanoseconds = std::chrono::duration<double, std::nano>;
  for (auto _ : state) {
    state.PauseTiming();
    CallGrammar g = start;
    for (unsigned char c : grid.first) accept_call_char(g, c);
    state.ResumeTiming();
    for (std::size_t i = 0; i < grid.second.size(); ++i) {
      const auto begin = std::chrono::steady_clock::now();
      const bool taken = accept_call_char(g, static_cast<unsigned char>(grid.second[i]));
      const Nanoseconds took = std::chrono::steady_clock::now() - begin;
      fastest[i] = std::min(fastest[i], took.count());
      if (!taken) std::abort();
    }
    state.PauseTiming();
    for (int k = 0; k < 16; ++k) {
      const auto begin = std::chrono::steady_clock::now();
      const Nanoseconds took = std::chrono::steady_clock::now() - begin;
      clock_cost = std::min(clock_cost, took.count());
    }
    CallGrammar p = plain.start;
    const auto begin = std::chrono::steady_clock::now();
    for (unsigned char c : kCall) benchmark::DoNotOptimize(accept_call_char(p, c));
    const Nanoseconds took = std::chrono::steady_clock::now() - begin;
    plain_byte = std::min(plain_byte, took.count() / static_cast<double>(kCall.size()));
    state.ResumeTiming();
  }
  const double slowest = std::max(0.0, *std::max_element(fastest.begin(), fastest.end()) - clock_cost);
  state.counters["slowest_byte_ns"] = slowest;
  state.counters["plain_byte_ns"] = plain_byte;
  state.counters["slowest_to_plain"] = slowest / plain_byte;
}
BENCHMARK(BM_RepeatedGridSlowestByte)->ArgName("max_items")->Arg(0)->Arg(1);

// Strings under several patterns read together, fed as a new prefix meets
// them: cold, over a fresh compilation per feed (whose time is the
// compile_us counter), or warm, over one compilation kept. The counter
// slowest_byte_ns is the slowest byte of the feeds, each byte at its fastest
// over the rounds and less what reading the clock costs. Case 2k is schema k
// warm, 2k + 1 the same cold. The set-up is cold, so that it leaves the
// timed code above compiled as it was.
const char* const kPatternLabels[] = {
    "2 patterns of 1 letter, warm",    "2 patterns of 1 letter, cold",    "8 patterns of 20 letters, warm",
    "8 patterns of 20 letters, cold",  "64 patterns of 20 letters, warm", "64 patterns of 20 letters, cold",
    "one value, warm",                 "one value, cold",                 "no value, warm",
    "no value, cold"};

// The tools of schema `k`: the first three are `count` patterns, each of
// `letters` CJK letters of its own as an optional head, then `[ab]*a[ab]{8}`,
// on a string of at least 30 code points; then one whose every value is x,
// a and ten of [ab]; then one no string fits, refused at the call's brace.
[[gnu::cold]] std::string pattern_tools(int k) {
  std::string s;
  if (k < 3) {
    const int count = k == 0 ? 2 : k == 1 ? 8 : 64;
    const int letters = k == 0 ? 1 : 20;
    s = "{\"type\":\"string\",\"minLength\":30,\"allOf\":[";
    for (int i = 0; i < count; ++i) {
      s += i ? ",{\"pattern\":\"(" : "{\"pattern\":\"(";
      for (int j = 0; j < letters; ++j) {
        const unsigned cp = 0x4E00u + static_cast<unsigned>(i * letters + j);  // three UTF-8 bytes
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      }
      s += ")?[ab]*a[ab]{8}\"}";
    }
    s += "]}";
  } else if (k == 3) {
    s = "{\"type\":\"string\",\"pattern\":\"a[ab]{10}$\",\"allOf\":[{\"pattern\":\"x\"}],\"maxLength\":12}";
  } else {
    s = "{\"type\":\"string\",\"pattern\":\"a[ab]{10}$\",\"allOf\":[{\"pattern\":\"b[ab]{10}$\"}]}";
  }
  return "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"properties\":{\"s\":" + s + "},\"required\":[\"s\"]}}]";
}

// Feed `f` of schema `k`, after the prefix "[{"name":"t","arguments":" (the
// last schema: after "["). The first three take 49 of a and b: a
// pseudo-random run, and one whose only a comes late.
[[gnu::cold]] std::string pattern_feed(int k, int f) {
  if (k == 3) return "{\"s\":\"xabbbbbbbbbb\"}";
  if (k == 4) return "{";
  std::string run;
  std::uint32_t x = 12345;
  for (int i = 0; i < 49; ++i) {
    x = x * 1103515245u + 12345u;
    run += f == 1 ? (i == 40 ? 'a' : 'b') : ((x >> 16) & 1) ? 'a' : 'b';
  }
  return "{\"s\":\"" + run + "\"}";
}

[[gnu::cold]] void BM_PatternSchemaFeed(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0)) / 2;
  const bool cold = state.range(0) % 2 != 0;
  state.SetLabel(kPatternLabels[state.range(0)]);
  const std::string tools_json = pattern_tools(k);
  const std::string prefix = k == 4 ? "[" : "[{\"name\":\"t\",\"arguments\":";
  const int feeds = k < 3 ? 2 : 1;
  const std::string feed[2] = {pattern_feed(k, 0), pattern_feed(k, 1)};
  std::vector<ToolSchema> kept;
  compile_tool_schemas(kept, tools_json);
  std::vector<double> fastest[2] = {std::vector<double>(feed[0].size(), 1e30), std::vector<double>(feed[1].size(), 1e30)};
  double compile = 1e30;
  double clock_cost = 1e30;
  using Nanoseconds = std::chrono::duration<double, std::nano>;
  for (auto _ : state) {
    for (int f = 0; f < feeds; ++f) {
      std::vector<ToolSchema> fresh;
      if (cold) {
        const auto begin = std::chrono::steady_clock::now();
        compile_tool_schemas(fresh, tools_json);
        const Nanoseconds took = std::chrono::steady_clock::now() - begin;
        compile = std::min(compile, took.count());
      }
      CallGrammar g;
      reset_call_grammar(g, cold ? &fresh : &kept, false);
      if (!accept_call_text(g, prefix)) std::abort();
      for (std::size_t i = 0; i < feed[f].size(); ++i) {
        const auto begin = std::chrono::steady_clock::now();
        const bool taken = accept_call_char(g, static_cast<unsigned char>(feed[f][i]));
        const Nanoseconds took = std::chrono::steady_clock::now() - begin;
        fastest[f][i] = std::min(fastest[f][i], took.count());
        if (taken != (k != 4)) std::abort();  // the last schema's brace is refused
      }
    }
    for (int i = 0; i < 16; ++i) {
      const auto begin = std::chrono::steady_clock::now();
      const Nanoseconds took = std::chrono::steady_clock::now() - begin;
      clock_cost = std::min(clock_cost, took.count());
    }
  }
  double slowest = 0;
  for (int f = 0; f < feeds; ++f) slowest = std::max(slowest, *std::max_element(fastest[f].begin(), fastest[f].end()));
  state.counters["slowest_byte_ns"] = std::max(0.0, slowest - clock_cost);
  if (cold) state.counters["compile_us"] = compile / 1000.0;
}
// A few rounds, as in a decode: cold rounds compile 64 patterns each.
BENCHMARK(BM_PatternSchemaFeed)->ArgName("case")->DenseRange(0, 9)->Iterations(9)->Unit(benchmark::kMicrosecond);

// A bounded number's digits beside a plain string's bytes, in the same
// rounds: "minimum":1 (case 0), and the range the compiler infers for a
// rating (case 1). The counters are the time of a digit and of a plain
// byte, each the mean over its value at the fastest round, and their ratio.
struct DigitFeed {
  std::vector<ToolSchema> tools;
  CallGrammar opened;  // just before the value
  std::string value;
  [[gnu::cold]] DigitFeed(const char* name, const char* schema, const char* value_text) : value(value_text) {
    const std::string n = name;
    compile_tool_schemas(tools, "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"properties\":{\"" + n + "\":" +
                                    schema + "},\"required\":[\"" + n + "\"]}}]");
    reset_call_grammar(opened, &tools, false);
    const std::string prefix = "[{\"name\":\"t\",\"arguments\":{\"" + n + "\":" + (value[0] == '"' ? "\"" : "");
    if (!accept_call_text(opened, prefix)) std::abort();
    if (value[0] == '"') value.erase(0, 1);
  }
};

// The mean time of a byte of `feed`'s value, fed once.
[[gnu::cold]] double byte_time(const DigitFeed& feed) {
  CallGrammar g = feed.opened;
  const auto begin = std::chrono::steady_clock::now();
  for (unsigned char c : feed.value) {
    if (!accept_call_char(g, c)) std::abort();
  }
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - begin;
  return took.count() / static_cast<double>(feed.value.size());
}

[[gnu::cold]] void BM_BoundedNumberDigit(benchmark::State& state) {
  static const DigitFeed minimum("n", "{\"type\":\"number\",\"minimum\":1}", "123456789012");
  static const DigitFeed rating("rating", "{\"type\":\"number\"}", "4.7512345678");
  static const DigitFeed plain("s", "{\"type\":\"string\"}", "\"the quick brown fox jumps over the lazy dog");
  const DigitFeed& number = state.range(0) == 0 ? minimum : rating;
  double digit = 1e30;
  double byte = 1e30;
  for (auto _ : state) {
    digit = std::min(digit, byte_time(number));
    byte = std::min(byte, byte_time(plain));
  }
  state.counters["digit_ns"] = digit;
  state.counters["plain_byte_ns"] = byte;
  state.counters["digit_to_plain"] = digit / byte;
}
BENCHMARK(BM_BoundedNumberDigit)->ArgName("case")->Arg(0)->Arg(1);

}  // namespace
