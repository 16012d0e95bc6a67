#include "runtime/forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "runtime/activation.h"
#include "runtime/attention_hooks.h"
#include "runtime/kv_cache.h"
#include "runtime/model.h"
#include "tests/support/fixture_forward.h"
#include "tests/support/reference_forward.h"

namespace tarvex {
namespace {

using fixture::ForwardShape;

// Records every row handed to it, per apply call of a step (the tap index)
// and position.
class Recorder : public AttentionHook {
 public:
  Recorder(int32_t taps, int32_t d, int32_t positions)
      : rows_(static_cast<size_t>(taps), std::vector<float>(static_cast<size_t>(positions) * d, NAN)) {
    dim = d;
  }
  void apply(float* rows, int32_t start, int32_t count) override {
    if (start != step_start) {
      step_start = start;
      call_count = 0;
    }
    const int32_t k = call_count++;
    calls.push_back({start, count, k});
    if (static_cast<size_t>(k) >= rows_.size()) return;
    std::copy(rows, rows + static_cast<size_t>(count) * dim, rows_[static_cast<size_t>(k)].begin() + static_cast<ptrdiff_t>(start) * dim);
  }
  const float* row(int32_t tap, int32_t position) const {
    return rows_[static_cast<size_t>(tap)].data() + static_cast<size_t>(position) * dim;
  }
  struct Call {
    int32_t start, count, k;
  };
  std::vector<Call> calls;

 private:
  std::vector<std::vector<float>> rows_;
};

// A loaded fixture model ready for a session: an empty cache with
// `sinks` fixed slots and the checkpoint's context.
std::unique_ptr<Model> session_model(const ForwardShape& shape, int32_t sinks, int32_t threads = 1) {
  std::unique_ptr<Model> m = fixture::load_forward_model(shape, threads);
  if (!m) return m;
  m->context_tokens = static_cast<int32_t>(m->config.context_length);
  m->sink_count = sinks;
  m->kv_capacity = 0;
  return m;
}

struct CallResults {
  std::vector<std::vector<float>> call_logits;
  std::vector<float> last_hidden;
};

// Feeds `ids` as the given calls (each continuing the previous one).
CallResults run_calls(Model& m, const std::vector<int32_t>& ids, const std::vector<int32_t>& calls) {
  CallResults r;
  size_t at = 0;
  for (int32_t n : calls) {
    const int32_t start = static_cast<int32_t>(m.cache_ids.size());
    m.cache_ids.insert(m.cache_ids.end(), ids.begin() + static_cast<ptrdiff_t>(at), ids.begin() + static_cast<ptrdiff_t>(at + n));
    at += static_cast<size_t>(n);
    std::vector<float> logits;
    EXPECT_TRUE(forward(m, start, nullptr, -1, nullptr, logits));
    r.call_logits.push_back(std::move(logits));
  }
  r.last_hidden = m.last_hidden;
  return r;
}

struct DotprodMode {
  explicit DotprodMode(int32_t v) { set_cpu_has_dotprod_override(v); }
  ~DotprodMode() { set_cpu_has_dotprod_override(-1); }
};

struct TableCase {
  std::string shape;
  int32_t sinks;
  std::vector<int32_t> calls;
};

// Every fixture shape, with and without the dot-product kernels, against
// the reference that rounds where the runtime rounds: every hidden row the
// hooks see, the final row and the logits of every call.
TEST(ForwardPass, ShapeTableMatchesTheReference) {
  const std::vector<TableCase> cases = {
      {"plain", 0, {20, 1, 1, 10}},
      {"streams3_conv1_kv2_mem1", 3, {16, 1, 1, 12, 1}},
      {"streams4_conv3_kv3_sliding_mem2", 2, {30, 1, 1, 1, 20, 1, 1}},
      {"streams4_conv4_kv4_mixed_long", 4, {40, 1, 1, 35, 1, 1}},
      {"pair_heads_conv3_long", 0, {24, 1, 1, 1, 8}},
      {"wide160_kv4_requested", 5, {30, 1, 30, 1, 1}},
  };
  for (int32_t dot : {0, 1}) {
    DotprodMode mode(dot);
    for (const TableCase& tc : cases) {
      SCOPED_TRACE(tc.shape + (dot ? " dotprod" : " plain"));
      const ForwardShape& shape = fixture::forward_shape(tc.shape);
      std::unique_ptr<Model> m = session_model(shape, tc.sinks);
      ASSERT_NE(m, nullptr);
      const int32_t total = std::accumulate(tc.calls.begin(), tc.calls.end(), 0);
      const std::vector<int32_t> ids = fixture::forward_tokens(static_cast<uint32_t>(total), 9, m->config.vocab_rows);
      const int32_t taps = static_cast<int32_t>(m->active_layers.size()) + 1;
      Recorder rec(taps, static_cast<int32_t>(m->config.d_model), total);
      m->hook_list.hooks = {&rec};
      m->hook_capture = 1;
      m->capture_position = 0;
      const CallResults run = run_calls(*m, ids, tc.calls);
      EXPECT_EQ(m->hook_capture, 1);
      EXPECT_EQ(m->capture_position, total);

      ref::ForwardOptions o;
      o.sink_count = tc.sinks;
      o.calls = tc.calls;
      const ref::ReferenceModel rm = ref::make_reference(*m);
      const ref::ForwardTrace t = ref::reference_forward(rm, ids, o);
      // Bit-packed caches flip the odd code on a tie; int8 caches differ by float order.
      const double bound = m->kv_bits != 0 ? 5e-3 : 5e-4;
      const size_t d = m->config.d_model;
      for (int32_t k = 0; k < taps; ++k) {
        double worst = 0.0;
        for (int32_t p = 0; p < total; ++p) {
          worst = std::max(worst, ref::relative_error(rec.row(k, p), t.row(k, p), d));
        }
        EXPECT_LT(worst, k == 0 ? 1e-6 : bound) << "tap " << k;
      }
      EXPECT_LT(ref::relative_error(run.last_hidden.data(), t.final_hidden.data(), d), bound);
      ASSERT_EQ(run.call_logits.size(), t.call_logits.size());
      for (size_t c = 0; c < t.call_logits.size(); ++c) {
        ASSERT_EQ(run.call_logits[c].size(), t.call_logits[c].size());
        const double e = ref::relative_error(run.call_logits[c].data(), t.call_logits[c].data(), t.call_logits[c].size());
        EXPECT_LT(e, bound) << "call " << c;
      }
      m->hook_list.hooks.clear();
    }
  }
}

}  // namespace
}  // namespace tarvex
