#include "session/retrieval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "runtime/heads.h"
#include "runtime/model.h"
#include "runtime/tokenizer.h"
#include "session/process_state.h"

namespace tarvex {
namespace {

// "ZOLT" read as a big-endian word, stored little-endian: the file starts "TLOZ".
constexpr uint32_t kCacheMagic = (uint32_t{'Z'} << 24) | (uint32_t{'O'} << 16) | (uint32_t{'L'} << 8) | 'T';
constexpr uint32_t kCacheVersion = 2;
constexpr size_t kCacheHeaderBytes = 24;
constexpr uint64_t kHashPrime = 0x100000001b3ULL;

constexpr EmbeddingFunction kHeadEmbedding{nullptr, &head_embedding};
const EmbeddingFunction* embedding_function = &kHeadEmbedding;

uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint64_t get_u64(const uint8_t* p) { return uint64_t{get_u32(p)} | (uint64_t{get_u32(p + 4)} << 32); }

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u64(uint8_t* p, uint64_t v) {
  put_u32(p, static_cast<uint32_t>(v));
  put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t hash_step(uint64_t h, uint8_t b) { return (h ^ b) * kHashPrime; }

// Cuts `v` to `dim` values and scales it to unit length. A tool row sums its
// squares with fused multiply-adds, the query with plain ones.
void normalise_prefix(std::vector<float>& v, uint64_t dim, bool fused) {
  if (v.size() > dim) v.resize(static_cast<size_t>(dim));
  float sum = 0.0f;
  for (const float x : v) sum = fused ? std::fma(x, x, sum) : sum + x * x;
  const float inv = 1.0f / std::sqrt(sum + 1e-12f);
  for (float& x : v) x = x * inv;
}

bool read_rows(std::FILE* f, ToolIndex& index, uint64_t n_rows, uint64_t dim, uint64_t hash) {
  uint8_t header[kCacheHeaderBytes];
  if (std::fread(header, 1, sizeof header, f) != sizeof header) return false;
  // A wider expected value can never match the 32-bit field.
  if (get_u32(header) != kCacheMagic || get_u32(header + 4) != kCacheVersion || get_u32(header + 8) != dim ||
      get_u32(header + 12) != n_rows || get_u64(header + 16) != hash)
    return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(dim) * 4);
  index.rows.clear();
  index.rows.reserve(static_cast<size_t>(n_rows));
  for (uint64_t r = 0; r < n_rows; ++r) {
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) return false;
    std::vector<float> row(static_cast<size_t>(dim));
    bool any = false;
    for (size_t i = 0; i < row.size(); ++i) {
      row[i] = std::bit_cast<float>(get_u32(bytes.data() + 4 * i));
      if (!std::isfinite(row[i])) return false;
      any = any || row[i] != 0.0f;
    }
    // No embedding is all zeros; older files held such rows for a failed one.
    if (!any && dim > 0) return false;
    index.rows.push_back(std::move(row));
  }
  return true;
}

bool write_rows(std::FILE* f, const ToolIndex& index, uint64_t dim, uint64_t hash) {
  uint8_t header[kCacheHeaderBytes];
  put_u32(header, kCacheMagic);
  put_u32(header + 4, kCacheVersion);
  put_u32(header + 8, static_cast<uint32_t>(dim));
  put_u32(header + 12, static_cast<uint32_t>(index.rows.size()));
  put_u64(header + 16, hash);
  if (std::fwrite(header, 1, sizeof header, f) != sizeof header) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(dim) * 4);
  for (const std::vector<float>& row : index.rows) {
    for (size_t i = 0; i < static_cast<size_t>(dim); ++i)
      put_u32(bytes.data() + 4 * i, std::bit_cast<uint32_t>(i < row.size() ? row[i] : 0.0f));
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return false;
  }
  return true;
}

}  // namespace

std::vector<float> head_embedding(void*, Model& model, const std::vector<int32_t>& ids) {
  return compute_embedding(model, ids);
}

void set_embedding_function(const EmbeddingFunction* function) {
  embedding_function = function != nullptr ? function : &kHeadEmbedding;
}

uint64_t embedding_head_dim(const Model& model) {
  if (tensor_group_exists(model.embedding_head)) return model.embedding_head.tensors[4]->dims[0];
  if (tensor_group_exists(model.verifier_head) && model.verifier_head.tensors[2] != nullptr)
    return uint64_t{model.verifier_head.tensors[2]->dims[0]} * model.config.d_model;
  return 0;
}

std::vector<float> embed_text(Model& model, const std::string& text, int32_t token_cap) {
  std::vector<int32_t> ids{model.tokenizer.bos_id};
  const std::vector<int32_t> encoded = tokenizer_encode(model.tokenizer, text, true);
  ids.insert(ids.end(), encoded.begin(), encoded.end());
  const size_t cap = static_cast<size_t>(std::max(token_cap, 1));
  if (ids.size() > cap) ids.resize(cap);
  return embedding_function->embed(embedding_function->context, model, ids);
}

uint64_t tool_index_hash(int32_t window_length, const std::vector<std::string>& texts) {
  uint64_t h = 0;
  const uint64_t w = static_cast<uint64_t>(static_cast<int64_t>(window_length));
  for (int shift = 56; shift >= 0; shift -= 8) h = hash_step(h, static_cast<uint8_t>(w >> shift));
  for (const std::string& text : texts) {
    for (const char c : text) h = hash_step(h, static_cast<uint8_t>(c));
    h = hash_step(h, 0xFF);
  }
  return h;
}

bool build_tool_index(ToolIndex& index, const std::vector<std::string>& texts, const std::string& cache_path,
                      uint64_t dim, Model& model) {
  const uint64_t h = tool_index_hash(model.window_length, texts);
  if (h != index.input_hash || dim != index.dim || index.rows.size() != texts.size()) {
    // Built aside: a failed embedding leaves the index it replaces, which
    // still matches its own inputs, and writes no file.
    ToolIndex fresh;
    fresh.input_hash = h;
    fresh.dim = dim;
    if (!cache_path.empty() && read_embedding_cache(fresh, cache_path, texts.size(), dim, h)) {
      fresh.cache_path = cache_path;
    } else {
      fresh.rows.clear();
      fresh.rows.reserve(texts.size());
      for (const std::string& text : texts) {
        std::vector<float> v = embed_text(model, text, model.window_length);
        if (v.empty()) return false;
        normalise_prefix(v, dim, true);
        // A short embedding is padded, so every row has dim values to write and score.
        v.resize(static_cast<size_t>(dim), 0.0f);
        fresh.rows.push_back(std::move(v));
      }
    }
    index = std::move(fresh);
  }
  if (!cache_path.empty() && cache_path != index.cache_path) {
    write_embedding_cache(index, cache_path, dim, h);
    index.cache_path = cache_path;
  }
  return true;
}

bool read_embedding_cache(ToolIndex& index, const std::string& path, uint64_t n_rows, uint64_t dim,
                          uint64_t hash) {
  // Read only when it is a regular file: a pipe would block until some
  // writer came, and opening a device can act on it. It is looked at before
  // it is opened, opened without waiting, and looked at again, since the
  // path may have changed in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    ::close(fd);
    return false;
  }
  const bool ok = read_rows(f, index, n_rows, dim, hash);
  std::fclose(f);
  if (!ok) index.rows.clear();
  return ok;
}

void write_embedding_cache(const ToolIndex& index, const std::string& path, uint64_t dim, uint64_t hash) {
  // The header's fields are 32 bits wide: larger counts cannot be described.
  if (path.empty() || dim > std::numeric_limits<uint32_t>::max() ||
      index.rows.size() > std::numeric_limits<uint32_t>::max())
    return;
  // Only a cache file is replaced: a pipe, a device or a folder at the path
  // is the host's and stays.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
  // Written beside the path and renamed, so the host's file is replaced
  // whole or not at all.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return;
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    ::unlink(temp.c_str());
    return;
  }
  bool ok = write_rows(f, index, dim, hash);
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

void sort_tools_by_score(std::vector<int32_t>& indices, const std::vector<float>& scores) {
  const auto key = [&scores](int32_t i) {
    if (i < 0 || static_cast<size_t>(i) >= scores.size() || std::isnan(scores[static_cast<size_t>(i)]))
      return -std::numeric_limits<float>::infinity();
    return scores[static_cast<size_t>(i)];
  };
  std::sort(indices.begin(), indices.end(), [&key](int32_t a, int32_t b) {
    const float ka = key(a), kb = key(b);
    if (ka != kb) return ka > kb;
    return a < b;
  });
}

std::vector<int32_t> choose_tools(Model& model, const SessionState& session, const std::string& query_text) {
  const size_t n = session.tool_texts.size();
  std::vector<int32_t> indices(n);
  std::iota(indices.begin(), indices.end(), 0);
  if (n <= kRetrievedTools) return indices;
  std::vector<float> q = embed_text(model, query_text, model.window_length);
  normalise_prefix(q, tool_index.dim, false);
  std::vector<float> scores(n, 0.0f);
  for (size_t i = 0; i < n && i < session.tool_rows.size(); ++i) {
    const std::vector<float>& row = session.tool_rows[i];
    const size_t m = std::min(q.size(), row.size());
    float s = 0.0f;
    for (size_t k = 0; k < m; ++k) s = std::fma(q[k], row[k], s);
    scores[i] = s;
  }
  sort_tools_by_score(indices, scores);
  indices.resize(kRetrievedTools);
  std::sort(indices.begin(), indices.end());
  return indices;
}

}  // namespace tarvex
