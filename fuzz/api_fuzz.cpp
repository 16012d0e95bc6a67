// The C interface end to end on one fixed generated checkpoint: fuzzed tools
// JSON, context and two inputs (the second may be taken as a tool result)
// through load, init, complete, reset and embed. The first byte picks the
// token budget, the output buffer size and whether the model is loaded
// anew; the rest is split at zero bytes into tools, context, text, text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
  h.d_model = 64;
  h.n_heads = 2;
  h.n_kv_heads = 1;
  h.n_layers = 1;
  h.head_dim = 16;
  h.v_head_dim = 16;
  h.ffn_size = 64;
  h.context_length = 256;
  LayoutOptions o;
  o.seed = 5;
  o.heads = {HeadSpec{1, 2, 4, 16}, HeadSpec{2}, HeadSpec{3}};
  o.tokenizer_blob = standard_tokenizer_blob();
  return make_layout(h, o).build();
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
  if (size == 0) return 0;
  static constexpr int kBudgets[8] = {0, 1, 2, 4, 8, 12, 16, 24};
  static constexpr int kOutSizes[4] = {0, 1, 40, 4096};
  const uint8_t flags = data[0];
  const int budget = kBudgets[flags & 7];
  const int out_size = kOutSizes[(flags >> 3) & 3];

  std::vector<std::string> fields(4);
  size_t f = 0;
  for (size_t i = 1; i < size; ++i) {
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
  const int prefix = tarvex_init(context, tools, nullptr);
  check_error();
  if (prefix < -1 || prefix >= 256) std::abort();

  std::vector<char> out(4096, 'x');
  for (int turn = 0; turn < 2; ++turn) {
    const int n = tarvex_complete(fields[2 + turn].c_str(), budget, out.data(), out_size);
    check_error();
    if (n < -1) std::abort();
    check_out(out, out_size);
  }
  tarvex_reset();
  const int n = tarvex_complete(fields[2].c_str(), budget, out.data(), out_size);
  if (n < -1) std::abort();
  check_out(out, out_size);

  std::vector<float> v(16);
  const int dim = tarvex_embed(fields[2].c_str(), nullptr, 0);
  if (dim != 16) std::abort();
  const int got = tarvex_embed(fields[2].c_str(), v.data(), static_cast<int>(v.size()));
  if (got != 16 && got != -1) std::abort();
  check_error();
  return 0;
}
