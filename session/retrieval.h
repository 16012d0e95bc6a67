// Per-turn tool retrieval: one unit-length embedding per tool text in the
// process-wide index, a cache file of those rows that lets a later process
// skip the embedding work, and the choice of the five tools of a turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/session_state.h"
#include "session/tool_index.h"

namespace tarvex {

struct Model;

// Tools shown per turn in retrieval mode.
inline constexpr size_t kRetrievedTools = 5;

// The embedding of a token list (unit length, empty when no head can serve).
// Tests replace it to count and fake embeddings.
struct EmbeddingFunction {
  void* context = nullptr;
  std::vector<float> (*embed)(void* context, Model& model, const std::vector<int32_t>& ids) = nullptr;
};

// The default: the model's embedding readout (the embedding head, else the
// verifier's hidden stage); empty when no head serves.
std::vector<float> head_embedding(void* context, Model& model, const std::vector<int32_t>& ids);

// Replaces the embedding function (null: the default). The pointee must
// outlive its use.
void set_embedding_function(const EmbeddingFunction* function);

// Length of what the embedding readout gives: the embedding head's output
// count, else the verifier's hidden size (H x D); 0 without either.
uint64_t embedding_head_dim(const Model& model);

// The beginning-of-text id and the encoded text, at most max(token_cap, 1)
// ids in all, through the embedding function.
std::vector<float> embed_text(Model& model, const std::string& text, int32_t token_cap);

// Hash of what the rows are made from: the window length (8 bytes, most
// significant first), then each text followed by a 0xFF step.
uint64_t tool_index_hash(int32_t window_length, const std::vector<std::string>& texts);

// Makes `index.rows` one row of `dim` values per text: kept when the inputs
// are unchanged, else read from the cache file at `cache_path` or embedded
// anew; writes the file when `cache_path` is not the file last used. False
// when a text's embedding fails (comes back empty): the index and the file
// are then as they were.
[[nodiscard]] bool build_tool_index(ToolIndex& index, const std::vector<std::string>& texts, const std::string& cache_path,
                      uint64_t dim, Model& model);

// Reads `n_rows` rows of `dim` floats whose header matches. False when the
// file cannot be opened (rows untouched) or does not match, is short or holds
// a non-finite value (rows emptied).
bool read_embedding_cache(ToolIndex& index, const std::string& path, uint64_t n_rows, uint64_t dim,
                          uint64_t hash);

// Writes the rows to a temporary file beside `path` and renames it into
// place; on any failure only the temporary file is removed. Rows shorter than
// `dim` are written padded with zeros. Failures are not reported.
void write_embedding_cache(const ToolIndex& index, const std::string& path, uint64_t dim, uint64_t hash);

// Orders tool indices by score, highest first, equal scores lower index
// first; a NaN score (or an index without a score) ranks as minus infinity.
void sort_tools_by_score(std::vector<int32_t>& indices, const std::vector<float>& scores);

// The tool indices of a turn's tools block, ascending: every tool when there
// are at most five, else the five whose rows fit the query best.
std::vector<int32_t> choose_tools(Model& model, const SessionState& session, const std::string& query_text);

}  // namespace tarvex
