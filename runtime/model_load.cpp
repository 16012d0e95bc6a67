#include "runtime/model_load.h"

#include <limits>
#include <utility>
#include <vector>

namespace tarvex {

namespace {

// The library refuses shorter buffers before touching the loaded model.
constexpr uint64_t kMinimumLoadBytes = 12;

bool load_tokenizer(Model& m, const uint8_t* bytes, uint64_t size) {
  CheckpointDirectory dir;
  if (!parse_checkpoint_header(dir, bytes, size)) return false;
  const TensorDesc* blob = nullptr;
  for (const TensorDesc& t : dir.tensor_table) {
    if (t.kind == 4) {
      blob = &t;
      break;
    }
  }
  if (blob == nullptr) return false;
  const uint32_t count = m.config.output_vocab != 0 ? m.config.output_vocab : m.config.vocab_rows;
  if (count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return false;
  if (!tokenizer_load(m.tokenizer, blob->data, blob->size, static_cast<int32_t>(count))) return false;
  // The chat format addresses its markers by these fixed ids.
  return m.tokenizer.pieces.size() > static_cast<size_t>(kChatMarkerLastId);
}

}  // namespace

std::unique_ptr<Model> load_model(const uint8_t* data, uint64_t size, int32_t thread_count) {
  if (data == nullptr || size < kMinimumLoadBytes) return nullptr;
  std::vector<uint8_t> copy(data, data + size);
  auto model = std::make_unique<Model>();
  model_construct(*model, thread_count);
  model->session.first_user_turn_pending = 1;
  model->session.grounding_enabled = 1;
  if (!bind_checkpoint(*model, copy.data(), copy.size())) return nullptr;
  if (!load_tokenizer(*model, copy.data(), copy.size())) return nullptr;
  build_first_byte_buckets(model->tokenizer, model->session.first_byte_buckets);
  // Moving keeps the storage every tensor view points into.
  model->session.checkpoint_bytes = std::move(copy);
  return model;
}

}  // namespace tarvex
