// Loads mutated forms of one valid generated checkpoint. The input is a
// script of 9-byte records (op, a, b as little-endian words) applied to the
// base file (the low half of a picks an entry, the high half a field or an
// element): header words, entry fields, truncation, single bytes and values
// inside an entry's data. A model that loads must have every view inside
// its own copy of the bytes, and the kernels must run on what it bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/activation.h"
#include "runtime/model.h"
#include "runtime/model_kernels.h"
#include "runtime/model_load.h"
#include "tools/zolt/layout.h"
#include "tools/zolt/vocab.h"
#include "tools/zolt/writer.h"

namespace {

using namespace tarvex;

struct Base {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> data_offsets;
};

// One layer with convolution, two streams, one memory slot, all three heads
// and a 16-token vocabulary: small, yet every binding step has work.
Base make_base() {
  zolt::Header h;
  h.vocab_rows = 16;
  h.d_model = 32;
  h.n_heads = 2;
  h.n_kv_heads = 1;
  h.n_layers = 1;
  h.head_dim = 16;
  h.v_head_dim = 16;
  h.ffn_size = 32;
  h.n_streams = 2;
  h.context_length = 64;
  h.conv_kernel = 2;
  h.memory_slots = 1;
  h.memory_rows = 4;
  h.memory_dim = 16;
  h.memory_heads = 2;
  h.memory_orders = 1;
  h.memory_taps = 1;
  h.memory_tap_stride = 1;
  h.memory_ngram = {2, 0, 0, 0};
  zolt::TokenizerBlobDesc vocab;
  vocab.bos_id = 1;
  vocab.eos_id = 2;
  vocab.reserved_id = 3;
  for (int i = 0; i < 16; ++i) {
    zolt::VocabToken t;
    t.piece = i < 4 ? "" : i < 14 ? "<m" + std::to_string(i) + ">" : std::string(1, static_cast<char>('a' + i - 14));
    t.type = i < 4 ? 1 : i < 14 ? 3 : 0;
    vocab.tokens.push_back(t);
  }
  zolt::LayoutOptions o;
  o.seed = 11;
  o.bits_for = [](const std::string& role) { return role == "stream.gate_proj" ? 5 : role.ends_with(".wq") ? 3 : 4; };
  o.heads = {zolt::HeadSpec{1}, zolt::HeadSpec{2}, zolt::HeadSpec{3}};
  o.tokenizer_blob = zolt::build_tokenizer_blob(vocab);
  const zolt::Writer w = zolt::make_layout(h, o);
  Base b;
  b.bytes = w.build();
  for (size_t i = 0; i < w.entries.size(); ++i) b.data_offsets.push_back(w.data_offset(i));
  return b;
}

uint32_t word_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Writes `width` bytes of `value` at `at` when they fit.
void poke(std::vector<uint8_t>& bytes, uint64_t at, uint32_t value, uint32_t width) {
  if (at > bytes.size() || bytes.size() - at < width) return;
  for (uint32_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void apply(const Base& base, std::vector<uint8_t>& bytes, uint8_t op, uint32_t a, uint32_t b) {
  const uint64_t entries = base.data_offsets.size();
  switch (op % 6) {
    case 0:  // a header word
      poke(bytes, uint64_t{a % 49} * 4, b, 4);
      break;
    case 1: {  // an entry field
      static constexpr uint32_t kField[12][2] = {{0, 1},  {1, 1},  {4, 4},  {8, 4},  {12, 4}, {16, 4},
                                                {20, 4}, {24, 4}, {28, 4}, {32, 4}, {36, 4}, {40, 4}};
      const uint32_t f = (a >> 16) % 12;
      poke(bytes, zolt::entry_field_offset((a & 0xFFFF) % entries, kField[f][0]), b, kField[f][1]);
      break;
    }
    case 2:  // truncation
      bytes.resize(b % (bytes.size() + 1));
      break;
    case 3:  // one byte anywhere
      if (!bytes.empty()) bytes[a % bytes.size()] = static_cast<uint8_t>(b);
      break;
    case 4:    // a 16-bit value inside an entry's data
    case 5: {  // a 32-bit value inside an entry's data
      const uint32_t width = op % 6 == 4 ? 2 : 4;
      const uint64_t start = base.data_offsets[(a & 0xFFFF) % entries];
      poke(bytes, start + uint64_t{(a >> 16) % 64} * width, b, width);
      break;
    }
  }
}

// One single-token product of every bound matrix, with the activation
// quantised for its own width, and the fused product of each layer's four
// projections as a decoding step runs it (one quantisation for all). Sizes
// are bounded by the file, which the reader checked every entry against.
void run_kernels(Model& m) {
  std::vector<const TensorDesc*> bound = {m.token_embedding};
  for (const LayerWeights& l : m.layers) bound.insert(bound.end(), {l.wq, l.wk, l.wv, l.w_gate, l.wo});
  for (const NgramMemoryWeights& w : m.memory_weights) bound.insert(bound.end(), {w.table, w.proj_a, w.proj_b});
  for (const TensorGroup* g : {&m.embedding_head, &m.verifier_head, &m.gate_head})
    bound.insert(bound.end(), g->tensors.begin(), g->tensors.end());
  std::vector<float> x, out;
  auto input = [&x](uint32_t n) {
    x.resize(n);
    for (uint32_t i = 0; i < n; ++i) x[i] = static_cast<float>(static_cast<int32_t>(i % 23) - 11) * 0.125f;
  };
  for (const TensorDesc* t : bound) {
    if (t == nullptr || t->kind != 3 || t->dims[1] > (1u << 20)) continue;
    input(t->dims[1]);
    const int32_t groups =
        quantize_activation_vector(m, x.data(), static_cast<int32_t>(t->dims[1]), t->bits == 0 ? 4 : t->bits);
    out.assign(t->dims[0], 0.0f);
    quantized_matvec(m, *t, out.data(), groups, 0);
  }
  const uint32_t d = m.config.d_model;
  std::vector<std::vector<float>> outs(4);
  for (const LayerWeights& l : m.layers) {
    const TensorDesc* four[] = {l.wq, l.wk, l.wv, l.w_gate};
    float* four_out[4];
    for (int i = 0; i < 4; ++i) {
      outs[i].assign(four[i] != nullptr ? four[i]->dims[0] : 0, 0.0f);
      four_out[i] = outs[i].data();
    }
    input(d);
    const int32_t groups = quantize_activation_vector(m, x.data(), static_cast<int32_t>(d), 4);
    fused_decode_matvec(m, four, four_out, 4, groups);
  }
}

void check(const Model& m) {
  const uint8_t* first = m.session.checkpoint_bytes.data();
  const uint64_t size = m.session.checkpoint_bytes.size();
  for (const TensorDesc& t : m.directory.tensor_table) {
    if (t.data < first || static_cast<uint64_t>(t.data - first) > size || t.size > size - (t.data - first)) {
      std::abort();
    }
  }
  if (m.token_embedding == nullptr || m.layers.size() != m.config.n_layers) std::abort();
  std::vector<float> row(m.token_embedding->dims[1]);
  dequantize_row(m, *m.token_embedding, static_cast<int32_t>(m.token_embedding->dims[0] - 1), row.data());
  for (const TensorGroup* g : {&m.embedding_head, &m.verifier_head, &m.gate_head}) {
    for (const TensorDesc* t : g->tensors) {
      if (t != nullptr && (t < m.directory.tensor_table.data() ||
                           t >= m.directory.tensor_table.data() + m.directory.tensor_table.size())) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Base base = make_base();
  std::vector<uint8_t> bytes = base.bytes;
  for (size_t at = 0; at + 9 <= size && at < 9 * 64; at += 9) {
    apply(base, bytes, data[at], word_at(data + at + 1), word_at(data + at + 5));
  }
  // A model that cannot be kept is destroyed inside the load.
  if (std::unique_ptr<Model> m = load_model(bytes.data(), bytes.size(), 1)) {
    check(*m);
    // Both kernel forms, where this host can run the one with dot products.
    run_kernels(*m);
    if (dotprod_form_available()) {
      set_cpu_has_dotprod_override(1);
      run_kernels(*m);
      set_cpu_has_dotprod_override(-1);
    }
  }
  return 0;
}
