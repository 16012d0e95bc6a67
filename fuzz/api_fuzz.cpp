// The C interface end to end on one fixed generated checkpoint: fuzzed tools
// JSON, context and two inputs through load, init, complete, reset and embed.
// A second input after a turn that returned calls is a tool result when it is
// one JSON value.
//
// The first byte picks the token budget, the output buffer size, whether the
// model is loaded anew, and whether tools or context are null. The second
// picks the other roads: a cache file for the tool embeddings (a real file
// in a directory of this process, so that a later input with the same tools
// reads what an earlier one wrote), the fifth field written into that file
// before init, and null texts. The rest is split at zero bytes into tools,
// context, text, text and cache bytes.
//
// The model is as small as the checkpoint rules allow, so that a whole turn
// costs little and a short run still tries many inputs.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/thread_pool.h"
#include "tarvex.h"
#include "tools/zolt/layout.h"
#include "tools/zolt/vocab.h"
#include "tools/zolt/writer.h"

namespace {

std::vector<uint8_t> make_checkpoint() {
  using namespace tarvex::zolt;
  Header h;
  h.vocab_rows = standard_vocab_count();
  h.d_model = 32;
  h.n_heads = 1;
  h.n_kv_heads = 1;
  h.n_layers = 1;
  h.head_dim = 16;
  h.v_head_dim = 16;
  h.ffn_size = 32;
  h.context_length = 256;
  LayoutOptions o;
  o.seed = 5;
  o.heads = {HeadSpec{1, 2, 4, 16}, HeadSpec{2}, HeadSpec{3}};
  o.tokenizer_blob = standard_tokenizer_blob();
  return make_layout(h, o).build();
}

// A directory of this process for the cache file, removed at exit (the
// name outlives the static destructors that run before the handler).
const std::string& cache_dir() {
  static const std::string& dir = *[] {
    auto* t = new std::string((std::filesystem::temp_directory_path() / "tarvex_api_fuzz_XXXXXX").string());
    if (mkdtemp(t->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(cache_dir(), ec);
    });
    return t;
  }();
  return dir;
}

// The output must be a zero-terminated text inside the buffer.
void check_out(const std::vector<char>& out, int out_size) {
  if (out_size <= 0) return;
  if (std::memchr(out.data(), 0, static_cast<size_t>(out_size)) == nullptr) std::abort();
}

void check_error() {
  if (tarvex_last_error() == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> checkpoint = [] {
    tarvex::set_thread_count_override(1);
    return make_checkpoint();
  }();
  static bool loaded = false;
  if (size < 2) return 0;
  static constexpr int kBudgets[8] = {0, 1, 2, 4, 8, 16, 24, 32};
  static constexpr int kOutSizes[4] = {0, 1, 40, 4096};
  const uint8_t flags = data[0];
  const uint8_t roads = data[1];
  const int budget = kBudgets[flags & 7];
  const int out_size = kOutSizes[(flags >> 3) & 3];

  std::vector<std::string> fields(5);
  size_t f = 0;
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == 0 && f + 1 < fields.size()) {
      ++f;
    } else {
      fields[f].push_back(static_cast<char>(data[i]));
    }
  }

  if (!loaded || (flags & 0x20) != 0) {
    if (tarvex_load(checkpoint.data(), checkpoint.size()) != 0) std::abort();
    loaded = true;
  }
  const char* tools = (flags & 0x40) != 0 ? nullptr : fields[0].c_str();
  const char* context = (flags & 0x80) != 0 ? nullptr : fields[1].c_str();
  const std::string cache = cache_dir() + "/tools.cache";
  if (roads & 2) {
    FILE* file = std::fopen(cache.c_str(), "wb");
    if (file == nullptr) std::abort();
    std::fwrite(fields[4].data(), 1, fields[4].size(), file);
    std::fclose(file);
  }
  const int prefix = tarvex_init(context, tools, (roads & 1) ? cache.c_str() : nullptr);
  check_error();
  if (prefix < -1 || prefix >= 256) std::abort();

  const char* texts[2] = {(roads & 4) ? nullptr : fields[2].c_str(), (roads & 8) ? nullptr : fields[3].c_str()};
  std::vector<char> out(4096, 'x');
  for (const char* text : texts) {
    const int n = tarvex_complete(text, budget, out.data(), out_size);
    check_error();
    if (n < -1) std::abort();
    check_out(out, out_size);
  }
  tarvex_reset();
  const int n = tarvex_complete(texts[0], budget, out.data(), out_size);
  if (n < -1) std::abort();
  check_out(out, out_size);

  std::vector<float> v(16);
  const int dim = tarvex_embed(texts[0], nullptr, 0);
  if (dim != 16) std::abort();
  const int got = tarvex_embed(texts[1], v.data(), static_cast<int>(v.size()));
  if (got != 16 && got != -1) std::abort();
  check_error();
  return 0;
}
