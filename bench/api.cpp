// The C interface on the demo checkpoint, as a breakdown of one host's
// start and first turn. BM_ApiBreakdown times, per iteration: tarvex_load;
// tarvex_init of eight tools (retrieval mode) with a fresh tool index and no
// cache file, so every tool is embedded; the same after a new load with a
// cache file written beforehand, so the rows are read; and one
// tarvex_complete of a request. Counters: seconds of each phase and each
// phase's share of the four ("*_share"); "cache_vs_embed" is the cached
// init's time over the uncached one's (same run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "session/process_state.h"
#include "tarvex.h"
#include "tools/demo/demo_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The demo's three tools and five more: enough for per-turn retrieval.
std::string eight_tools() {
  std::ifstream f(TARVEX_SOURCE_DIR "/tools/demo/tools.json");
  std::stringstream ss;
  ss << f.rdbuf();
  std::string tools = ss.str();
  const size_t end = tools.rfind(']');
  if (end == std::string::npos) return "[]";
  tools.resize(end);
  const char* extra[] = {"send_message", "play_music", "set_alarm", "find_restaurant", "book_taxi"};
  for (const char* name : extra) {
    tools += std::string(",{\"type\":\"function\",\"function\":{\"name\":\"") + name +
             "\",\"parameters\":{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\"}},"
             "\"required\":[\"text\"]}}}";
  }
  return tools + "]";
}

void BM_ApiBreakdown(benchmark::State& state) {
  const std::vector<uint8_t> model = tarvex::demo::demo_checkpoint();
  const std::string tools = eight_tools();
  // A folder of this run's own: two runs at once never share the file.
  std::string folder = (std::filesystem::temp_directory_path() / "tarvex-bench-api-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder for the cache file");
    return;
  }
  const std::string cache = folder + "/tools.cache";
  struct RemoveFolder {
    const std::string& path;
    ~RemoveFolder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove_folder{folder};
  tarvex::tool_index = tarvex::ToolIndex{};
  if (tarvex_load(model.data(), model.size()) != 0 || tarvex_init(nullptr, tools.c_str(), cache.c_str()) < 0) {
    state.SkipWithError(tarvex_last_error());
    return;
  }
  std::vector<char> out(1 << 16);
  double load = 0, init = 0, init_cached = 0, complete = 0;
  int tokens = 0;
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    tarvex_load(model.data(), model.size());
    load += seconds_since(t);

    tarvex::tool_index = tarvex::ToolIndex{};
    t = Clock::now();
    tarvex_init(nullptr, tools.c_str(), nullptr);
    init += seconds_since(t);

    tarvex_load(model.data(), model.size());
    tarvex::tool_index = tarvex::ToolIndex{};
    t = Clock::now();
    tarvex_init(nullptr, tools.c_str(), cache.c_str());
    init_cached += seconds_since(t);

    t = Clock::now();
    tokens += tarvex_complete("turn on the kitchen lights", 64, out.data(), static_cast<int>(out.size()));
    complete += seconds_since(t);
  }
  const double n = static_cast<double>(state.iterations());
  const double total = load + init + init_cached + complete;
  state.counters["load_s"] = load / n;
  state.counters["init_s"] = init / n;
  state.counters["init_cached_s"] = init_cached / n;
  state.counters["complete_s"] = complete / n;
  state.counters["complete_tokens"] = tokens / n;
  if (total > 0) {
    state.counters["load_share"] = load / total;
    state.counters["init_share"] = init / total;
    state.counters["init_cached_share"] = init_cached / total;
    state.counters["complete_share"] = complete / total;
  }
  if (init > 0) state.counters["cache_vs_embed"] = init_cached / init;
}
BENCHMARK(BM_ApiBreakdown)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
