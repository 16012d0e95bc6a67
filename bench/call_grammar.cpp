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

// Strings under several patterns read together. Each schema is fed as a new
// prefix meets it: cold, over a fresh compilation per feed (whose time is
// the compile_us counter), or warm, over one compilation kept. The counter
// slowest_byte_ns is the slowest byte of the feed, each byte at its fastest
// over the rounds and less what reading the clock costs.
std::string utf8_of(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string string_tool(const std::string& schema) {
  return "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"properties\":{\"s\":" + schema +
         "},\"required\":[\"s\"]}}]";
}

// `count` patterns, each of `letters` CJK letters of its own as an optional
// head, then `[ab]*a[ab]{8}`, on a string of at least 30 code points.
std::string cjk_tool(int count, int letters) {
  std::string all;
  for (int i = 0; i < count; ++i) {
    std::string head;
    for (int j = 0; j < letters; ++j) head += utf8_of(static_cast<std::uint32_t>(0x4E00 + i * letters + j));
    all += (i ? ",{\"pattern\":\"(" : "{\"pattern\":\"(") + head + ")?[ab]*a[ab]{8}\"}";
  }
  return string_tool("{\"type\":\"string\",\"allOf\":[" + all + "],\"minLength\":30}");
}

struct PatternCase {
  const char* label;
  std::string tools;
  std::string prefix;
  std::vector<std::string> feeds;  // each fed whole, its last byte refused when `refused`
  bool refused = false;
};

const std::vector<PatternCase>& pattern_cases() {
  static const std::vector<PatternCase> cases = [] {
    // 49 of a and b: a pseudo-random run, and one whose only a comes late.
    std::string mixed;
    std::uint32_t x = 12345;
    for (int i = 0; i < 49; ++i) {
      x = x * 1103515245u + 12345u;
      mixed += ((x >> 16) & 1) ? 'a' : 'b';
    }
    const std::vector<std::string> runs{"{\"s\":\"" + mixed + "\"}",
                                        "{\"s\":\"" + std::string(40, 'b') + "a" + std::string(8, 'b') + "\"}"};
    const std::string head = "[{\"name\":\"t\",\"arguments\":";
    std::vector<PatternCase> c;
    c.push_back({"2 patterns of 1 letter", cjk_tool(2, 1), head, runs});
    c.push_back({"8 patterns of 20 letters", cjk_tool(8, 20), head, runs});
    c.push_back({"64 patterns of 20 letters", cjk_tool(64, 20), head, runs});
    // Every value is x, a and ten of [ab].
    c.push_back({"one value", string_tool("{\"type\":\"string\",\"pattern\":\"a[ab]{10}$\",\"allOf\":[{\"pattern\":\"x\"}],"
                                          "\"maxLength\":12}"),
                 head, {"{\"s\":\"xabbbbbbbbbb\"}"}});
    // No value at all: the call is refused at its opening brace.
    c.push_back({"no value", string_tool("{\"type\":\"string\",\"pattern\":\"a[ab]{10}$\",\"allOf\":[{\"pattern\":\"b[ab]{10}$\"}]}"),
                 "[", {"{"}, true});
    return c;
  }();
  return cases;
}

void BM_PatternSchemaFeed(benchmark::State& state) {
  const PatternCase& c = pattern_cases()[static_cast<std::size_t>(state.range(0))];
  const bool cold = state.range(1) != 0;
  state.SetLabel(std::string(c.label) + (cold ? ", cold" : ", warm"));
  using Nanoseconds = std::chrono::duration<double, std::nano>;
  std::vector<ToolSchema> kept;
  compile_tool_schemas(kept, c.tools);
  std::vector<std::vector<double>> fastest;
  for (const std::string& f : c.feeds) fastest.emplace_back(f.size(), 1e30);
  double compile = 1e30;
  double clock_cost = 1e30;
  for (auto _ : state) {
    for (std::size_t k = 0; k < c.feeds.size(); ++k) {
      const std::string& feed = c.feeds[k];
      std::vector<ToolSchema> fresh;
      if (cold) {
        const auto begin = std::chrono::steady_clock::now();
        compile_tool_schemas(fresh, c.tools);
        compile = std::min(compile, Nanoseconds(std::chrono::steady_clock::now() - begin).count());
      }
      CallGrammar g;
      reset_call_grammar(g, cold ? &fresh : &kept, false);
      for (unsigned char b : c.prefix) {
        if (!accept_call_char(g, b)) std::abort();
      }
      for (std::size_t i = 0; i < feed.size(); ++i) {
        const auto begin = std::chrono::steady_clock::now();
        const bool taken = accept_call_char(g, static_cast<unsigned char>(feed[i]));
        const Nanoseconds took = std::chrono::steady_clock::now() - begin;
        fastest[k][i] = std::min(fastest[k][i], took.count());
        if (taken != (!c.refused || i + 1 < feed.size())) std::abort();
      }
    }
    for (int k = 0; k < 16; ++k) {
      const auto begin = std::chrono::steady_clock::now();
      clock_cost = std::min(clock_cost, Nanoseconds(std::chrono::steady_clock::now() - begin).count());
    }
  }
  double slowest = 0.0;
  for (const std::vector<double>& f : fastest) slowest = std::max(slowest, *std::max_element(f.begin(), f.end()));
  state.counters["slowest_byte_ns"] = std::max(0.0, slowest - clock_cost);
  if (cold) state.counters["compile_us"] = compile / 1000.0;
}
// Cold rounds compile 64 patterns each: a few rounds, as in a decode.
BENCHMARK(BM_PatternSchemaFeed)
    ->ArgNames({"schema", "cold"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Iterations(9)
    ->Unit(benchmark::kMicrosecond);

// A bounded number's digits beside a plain string's bytes, in the same
// rounds: "minimum":1, and the range the compiler infers for a rating.
// The counters are the time of a digit and of a plain byte, each the mean
// over its value at the fastest round, and their ratio.
void BM_BoundedNumberDigit(benchmark::State& state) {
  static const std::vector<ToolSchema> plain_tools = [] {
    std::vector<ToolSchema> t;
    compile_tool_schemas(t, string_tool("{\"type\":\"string\"}"));
    return t;
  }();
  struct Number {
    std::vector<ToolSchema> tools;
    std::string prefix;
    std::string digits;
  };
  static const std::vector<Number> numbers = [] {
    std::vector<Number> n(2);
    compile_tool_schemas(n[0].tools, "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"properties\":{\"n\":"
                                     "{\"type\":\"number\",\"minimum\":1}},\"required\":[\"n\"]}}]");
    n[0].prefix = "[{\"name\":\"t\",\"arguments\":{\"n\":";
    n[0].digits = "123456789012";
    compile_tool_schemas(n[1].tools, "[{\"name\":\"t\",\"parameters\":{\"type\":\"object\",\"properties\":{\"rating\":"
                                     "{\"type\":\"number\"}},\"required\":[\"rating\"]}}]");
    n[1].prefix = "[{\"name\":\"t\",\"arguments\":{\"rating\":";
    n[1].digits = "4.7512345678";
    return n;
  }();
  const Number& number = numbers[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(state.range(0) == 0 ? "minimum 1" : "rating");
  const std::string text = "the quick brown fox jumps over the lazy dog";
  auto opened = [](const std::vector<ToolSchema>& tools, const std::string& prefix) {
    CallGrammar g;
    reset_call_grammar(g, &tools, false);
    for (unsigned char b : prefix) {
      if (!accept_call_char(g, b)) std::abort();
    }
    return g;
  };
  const CallGrammar digit_start = opened(number.tools, number.prefix);
  const CallGrammar plain_start = opened(plain_tools, "[{\"name\":\"t\",\"arguments\":{\"s\":\"");
  using Nanoseconds = std::chrono::duration<double, std::nano>;
  double digit = 1e30;
  double plain = 1e30;
  CallGrammar g;
  for (auto _ : state) {
    g = digit_start;
    auto begin = std::chrono::steady_clock::now();
    for (unsigned char b : number.digits) {
      if (!accept_call_char(g, b)) std::abort();
    }
    digit = std::min(digit, Nanoseconds(std::chrono::steady_clock::now() - begin).count() /
                                static_cast<double>(number.digits.size()));
    g = plain_start;
    begin = std::chrono::steady_clock::now();
    for (unsigned char b : text) {
      if (!accept_call_char(g, b)) std::abort();
    }
    plain = std::min(plain, Nanoseconds(std::chrono::steady_clock::now() - begin).count() /
                                static_cast<double>(text.size()));
  }
  state.counters["digit_ns"] = digit;
  state.counters["plain_byte_ns"] = plain;
  state.counters["digit_to_plain"] = digit / plain;
}
BENCHMARK(BM_BoundedNumberDigit)->ArgName("rating")->Arg(0)->Arg(1);

}  // namespace
