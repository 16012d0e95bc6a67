/*
 * Loads a tokenizer from a binary blob, encodes text into token ids by byte-pair merging, and
 * turns ids back into text. `load_blob` reads a header and then one variable-length record per
 * token, collects special and byte tokens, and builds a byte-sorted id index that `find_token_id`
 * binary-searches. Encoding writes each space as the space mark, cuts the text at special pieces
 * (longest match first, grouped by first byte), and merges each remaining run. A merge starts from
 * one symbol per UTF-8 character in a linked list and repeatedly joins the best-scoring adjacent
 * pair that is a vocabulary piece, held in a heap. Symbols left without a piece fall back to byte
 * tokens or the unknown id.
 */
#include "runtime/tokenizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "runtime/bytes.h"

namespace tarvex {
namespace {

// BpeSymbol offsets are 32-bit: longer runs are merged in pieces of this size.
constexpr size_t kMaxBpeRunBytes = size_t{1} << 30;

uint32_t read_u32(const uint8_t* p) { return read_le<uint32_t>(p); }
uint16_t read_u16(const uint8_t* p) { return read_le<uint16_t>(p); }
float read_f32(const uint8_t* p) { return read_le<float>(p); }

// Value of one hex digit of either case, or -1; `load_blob` reads the two digits of a byte token
// with it, so 'A' then 'f' give 16 x 10 + 15 = 175.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes of the character whose lead byte is `lead`, cut at `remaining`.
size_t utf8_length(unsigned char lead, size_t remaining) {
  // A continuation or invalid lead byte counts as one byte, so malformed text still advances; lead
  // 0xE2 with 2 bytes left gives min(3, 2) = 2.
  size_t n = 1;
  if ((lead & 0xE0u) == 0xC0u) n = 2;
  else if ((lead & 0xF0u) == 0xE0u) n = 3;
  else if ((lead & 0xF8u) == 0xF0u) n = 4;
  return n < remaining ? n : remaining;
}

// Unsigned byte order; a prefix comes before its extensions. Pieces are short,
// so a plain loop beats a library call.
int compare_bytes(const char* a, size_t an, const char* b, size_t bn) {
  // Compares the common prefix byte by byte; "ab" against "abc" matches for 2 bytes and then
  // returns -1 because it is shorter.
  const size_t n = an < bn ? an : bn;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return an < bn ? -1 : (an > bn ? 1 : 0);
}

// Heap keys: a NaN score is pushed as the lowest score, which keeps the order strict weak.
float heap_key(float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; }

// Heap order: a higher score comes first, and at equal scores the leftmost pair, so ties merge
// left to right.
bool orders_before(const MergeCandidate& a, const MergeCandidate& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.left < b.left;
}

// Sift-up that holds `c` aside: each parent that `c` must precede moves down a level, and `c` is
// written once into the final hole.
void merge_heap_push(std::vector<MergeCandidate>& heap, const MergeCandidate& c) {
  size_t i = heap.size();
  heap.push_back(c);
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!orders_before(c, heap[parent])) break;
    heap[i] = heap[parent];
    i = parent;
  }
  heap[i] = c;
}

// Removes and returns the top; the heap must not be empty.
MergeCandidate merge_heap_pop(std::vector<MergeCandidate>& heap) {
  // Sift-down of the former last element from the root, following at each level the child that
  // orders first.
  const MergeCandidate top = heap.front();
  const MergeCandidate last = heap.back();
  heap.pop_back();
  const size_t n = heap.size();
  if (n == 0) return top;
  size_t i = 0;
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && orders_before(heap[child + 1], heap[child])) ++child;
    if (!orders_before(heap[child], last)) break;
    heap[i] = heap[child];
    i = child;
  }
  heap[i] = last;
  return top;
}

// Pushes the merge of symbol i with its right neighbour when the joined bytes are a piece.
void bpe_try_merge(const Tokenizer& t, std::string_view run, const std::vector<BpeSymbol>& symbols,
                   std::vector<MergeCandidate>& heap, int32_t i) {
  // -1 means the symbol has no left neighbour; a zero-length symbol was absorbed, and a symbol
  // without a next one has no pair.
  if (i < 0) return;
  const BpeSymbol& s = symbols[static_cast<size_t>(i)];
  if (s.length == 0 || s.next < 0) return;
  const int32_t merged = s.length + symbols[static_cast<size_t>(s.next)].length;
  const int32_t id = find_token_id(t, run.data() + s.start, static_cast<size_t>(merged));
  if (id < 0) return;
  // The merged length is stored so that a later pop can tell whether the pair has changed since it
  // was pushed.
  merge_heap_push(heap, MergeCandidate{heap_key(t.scores[static_cast<size_t>(id)]), i, merged, id});
}

void bpe_encode_chunk(const Tokenizer& t, std::string_view run, std::vector<int32_t>& out) {
  std::vector<BpeSymbol> symbols;
  symbols.reserve(run.size());
  for (size_t pos = 0; pos < run.size();) {
    const size_t len = utf8_length(static_cast<unsigned char>(run[pos]), run.size() - pos);
    const int32_t index = static_cast<int32_t>(symbols.size());
    symbols.push_back(BpeSymbol{static_cast<int32_t>(pos), static_cast<int32_t>(len), index - 1, index + 1});
    pos += len;
  }
  symbols.back().next = -1;

  std::vector<MergeCandidate> heap;
  heap.reserve(symbols.size());
  // Seeds the heap with every adjacent pair whose joined bytes form a piece.
  for (size_t i = 0; i + 1 < symbols.size(); ++i) bpe_try_merge(t, run, symbols, heap, static_cast<int32_t>(i));

  while (!heap.empty()) {
    const MergeCandidate c = merge_heap_pop(heap);
    BpeSymbol& f = symbols[static_cast<size_t>(c.left)];
    // Lengths only grow, so a pair whose joined length changed is stale.
    if (f.length == 0 || f.next < 0) continue;
    BpeSymbol& j = symbols[static_cast<size_t>(f.next)];
    // A candidate pushed for left 2 with length 3 (lengths 1 + 2) is skipped once symbol 3 has
    // grown to 4, because 1 + 4 != 3.
    if (f.length + j.length != c.merged_length) continue;
    // The right symbol is absorbed into the left one and marked dead by length 0, and the left one
    // takes over its successor.
    f.length = c.merged_length;
    j.length = 0;
    f.next = j.next;
    if (f.next >= 0) symbols[static_cast<size_t>(f.next)].prev = c.left;
    // The join creates two new pairs, (previous, joined) and (joined, new next), which are offered
    // to the heap.
    if (f.prev >= 0) bpe_try_merge(t, run, symbols, heap, f.prev);
    bpe_try_merge(t, run, symbols, heap, c.left);
  }

  // Walks the surviving symbols from index 0; only right-hand symbols are ever absorbed, so symbol
  // 0 always survives.
  for (int32_t i = 0; i >= 0; i = symbols[static_cast<size_t>(i)].next) {
    const BpeSymbol& s = symbols[static_cast<size_t>(i)];
    const char* bytes = run.data() + s.start;
    const int32_t id = find_token_id(t, bytes, static_cast<size_t>(s.length));
    if (id >= 0) {
      out.push_back(id);
    } else if (t.byte_fallback == 1) {
      // A vocabulary that lacks a byte token gets the unknown id, never -1.
      for (int32_t k = 0; k < s.length; ++k) {
        const int32_t b = t.byte_to_id[static_cast<unsigned char>(bytes[k])];
        out.push_back(b >= 0 ? b : t.unk_id);
      }
    } else {
      out.push_back(t.unk_id);
    }
  }
}

}  // namespace

// Longest first, so a special piece is matched before any shorter piece that is its prefix; the
// sort is stable, so pieces of equal length keep their blob order.
void sort_special_tokens_by_length(std::vector<std::string>& pieces) {
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void sort_token_ids_by_text(Tokenizer& t) {
  t.sorted_ids.resize(t.pieces.size());
  std::iota(t.sorted_ids.begin(), t.sorted_ids.end(), 0);
  std::sort(t.sorted_ids.begin(), t.sorted_ids.end(), [&t](int32_t a, int32_t b) {
    const std::string& pa = t.pieces[static_cast<size_t>(a)];
    const std::string& pb = t.pieces[static_cast<size_t>(b)];
    const int c = compare_bytes(pa.data(), pa.size(), pb.data(), pb.size());
    // Equal pieces sort with the higher id first, so the lower-bound search in `find_token_id`
    // returns the highest id among duplicates.
    return c < 0 || (c == 0 && a > b);
  });
}

namespace {

bool load_blob(Tokenizer& t, const uint8_t* blob, uint64_t size, int32_t expected_count) {
  // The fixed header fields are read only after the size covers the whole header.
  if (blob == nullptr || size < kTokenizerHeaderBytes) return false;
  namespace blob_at = zolt_format::blob;
  namespace rec_at = zolt_format::token;
  const uint32_t count = read_u32(blob + blob_at::count);
  t.reserved_id = static_cast<int32_t>(read_u32(blob + blob_at::reserved_id));
  t.eos_id = static_cast<int32_t>(read_u32(blob + blob_at::eos_id));
  t.bos_id = static_cast<int32_t>(read_u32(blob + blob_at::bos_id));
  t.unk_id = static_cast<int32_t>(read_u32(blob + blob_at::unk_id));
  t.add_prefix = blob[blob_at::add_prefix];
  t.byte_fallback = blob[blob_at::byte_fallback];
  // An expected count of 0 disables this check.
  if (expected_count != 0 && static_cast<uint32_t>(expected_count) != count) return false;
  // Each record takes at least the record header, so a count that could not fit is rejected before
  // any vector is resized to it.
  if ((size - kTokenizerHeaderBytes) / kTokenRecordHeaderBytes < count) return false;
  // Ids are 32-bit signed.
  if (count > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return false;

  t.pieces.resize(count);
  t.scores.resize(count);
  t.types.resize(count);
  t.token_byte.assign(count, -1);
  uint64_t at = kTokenizerHeaderBytes;
  for (uint32_t id = 0; id < count; ++id) {
    // `at` never passes `size`, because every earlier record was checked to fit, so this
    // subtraction cannot wrap.
    if (size - at < kTokenRecordHeaderBytes) return false;
    const uint8_t* rec = blob + at;
    const uint64_t length = read_u16(rec + rec_at::length);
    if (size - at - kTokenRecordHeaderBytes < length) return false;
    t.scores[id] = read_f32(rec + rec_at::score);
    t.types[id] = rec[rec_at::type];
    std::string& piece = t.pieces[id];
    piece.assign(reinterpret_cast<const char*>(rec + kTokenRecordHeaderBytes), static_cast<size_t>(length));
    at += kTokenRecordHeaderBytes + length;
    if (t.types[id] == kTokenTypeSpecial) {
      // An empty special piece would match everywhere without advancing.
      if (!piece.empty()) t.special_pieces.push_back(piece);
    } else if (t.types[id] == kTokenTypeByte) {
      // A byte token names its byte with hex digits at positions 3 and 4; a shorter piece or a
      // non-hex digit rejects the blob.
      if (piece.size() < 5) return false;
      const int hi = hex_value(static_cast<unsigned char>(piece[3]));
      const int lo = hex_value(static_cast<unsigned char>(piece[4]));
      if (hi < 0 || lo < 0) return false;
      const int b = 16 * hi + lo;
      t.token_byte[id] = static_cast<int16_t>(b);
      // When two byte tokens name the same byte, the later id wins here.
      t.byte_to_id[static_cast<size_t>(b)] = static_cast<int32_t>(id);
    }
  }
  // Both indexes are built only after every piece has been read.
  sort_special_tokens_by_length(t.special_pieces);
  sort_token_ids_by_text(t);
  // The unsigned cast also rejects negative ids.
  for (int32_t special : {t.reserved_id, t.eos_id, t.bos_id, t.unk_id})
    if (static_cast<uint32_t>(special) >= count) return false;
  return true;
}

}  // namespace

bool tokenizer_load(Tokenizer& t, const uint8_t* blob, uint64_t size, int32_t expected_count) {
  // Starts from empty so that nothing from an earlier load, such as special pieces or the byte
  // map, accumulates.
  t = Tokenizer{};
  if (load_blob(t, blob, size, expected_count)) return true;
  t = Tokenizer{};  // nothing half-loaded stays behind
  return false;
}

int32_t find_token_id(const Tokenizer& t, const char* bytes, size_t length) {
  // Lower-bound binary search over ids sorted by piece bytes, then an exact comparison at the
  // position found.
  if (bytes == nullptr && length != 0) return -1;
  size_t lo = 0, hi = t.sorted_ids.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const std::string& p = t.pieces[static_cast<size_t>(t.sorted_ids[mid])];
    if (compare_bytes(p.data(), p.size(), bytes, length) < 0) lo = mid + 1;
    else hi = mid;
  }
  if (lo == t.sorted_ids.size()) return -1;
  const int32_t id = t.sorted_ids[lo];
  const std::string& p = t.pieces[static_cast<size_t>(id)];
  return compare_bytes(p.data(), p.size(), bytes, length) == 0 ? id : -1;
}

void bpe_encode_piece(const Tokenizer& t, std::string_view run, std::vector<int32_t>& out) {
  // Merges chunks of at most kMaxBpeRunBytes each, cut at character boundaries; no merge crosses a
  // chunk boundary.
  size_t begin = 0;
  while (begin < run.size()) {
    size_t end = run.size();
    if (end - begin > kMaxBpeRunBytes) {
      // Cut at a character boundary; only runs beyond a gigabyte get here.
      end = begin;
      for (;;) {
        const size_t len = utf8_length(static_cast<unsigned char>(run[end]), run.size() - end);
        // Adds whole characters until the next one would exceed the limit.
        if (end + len - begin > kMaxBpeRunBytes) break;
        end += len;
      }
    }
    bpe_encode_chunk(t, run.substr(begin, end - begin), out);
    begin = end;
  }
}

namespace {

// Special pieces grouped by first byte, longest first within each group, so
// that a position is tried only against the pieces that can start there.
struct SpecialPieceIndex {
  // Lead byte b owns grouped[group_start[b] .. group_start[b + 1]); the 257th entry makes b + 1
  // valid for 255.
  std::array<uint32_t, 257> group_start{};
  std::vector<uint32_t> grouped;
};

SpecialPieceIndex index_special_pieces(const Tokenizer& t) {
  SpecialPieceIndex x;
  x.grouped.resize(t.special_pieces.size());
  // Counting sort: with "<a", "<bb" and "x", the counts go to '<' + 1 (2) and 'x' + 1 (1). Prefix
  // sums then give '<' the range [0, 2) and 'x' the range [2, 3). Pieces are placed in list order,
  // so each group stays longest first. `s[0]` exists because empty pieces were never stored.
  for (const std::string& s : t.special_pieces) ++x.group_start[static_cast<unsigned char>(s[0]) + 1u];
  for (size_t b = 0; b < 256; ++b) x.group_start[b + 1] += x.group_start[b];
  std::array<uint32_t, 256> fill{};
  for (size_t i = 0; i < t.special_pieces.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(t.special_pieces[i][0]);
    x.grouped[x.group_start[b] + fill[b]++] = static_cast<uint32_t>(i);
  }
  return x;
}

// Appends `text` with each space written as the space mark.
void append_normalised(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == ' ') out.append(kSpaceMark);
    else out.push_back(c);
  }
}

// Walks normalised text in which special pieces may match: text before a
// match joins the pending run, which the match then ends. What follows the
// last match stays pending.
void encode_matching_specials(const Tokenizer& t, const SpecialPieceIndex& x, std::string_view all,
                              std::string& pending, std::vector<int32_t>& ids) {
  size_t run_start = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    const unsigned char lead = static_cast<unsigned char>(all[pos]);
    const std::string* match = nullptr;
    // The first match in a longest-first group is the longest special piece at this position.
    for (uint32_t k = x.group_start[lead]; k < x.group_start[lead + 1u]; ++k) {
      const std::string& s = t.special_pieces[x.grouped[k]];
      if (all.size() - pos >= s.size() && all.compare(pos, s.size(), s) == 0) {
        match = &s;
        break;
      }
    }
    if (match != nullptr) {
      // The text before the match joins the pending run, which is merged and emptied, so no merge
      // crosses a special piece.
      pending.append(all.substr(run_start, pos - run_start));
      bpe_encode_piece(t, pending, ids);
      pending.clear();
      ids.push_back(find_token_id(t, *match));
      pos += match->size();
      run_start = pos;
    } else {
      // Without a match the position advances by a whole character, so a special piece matches
      // only at a character start.
      pos += utf8_length(lead, all.size() - pos);
    }
  }
  // The tail stays pending, so plain text that follows joins the same merge run.
  pending.append(all.substr(run_start));
}

}  // namespace

std::vector<int32_t> tokenizer_encode(const Tokenizer& t, std::string_view text, bool add_prefix) {
  if (text.empty()) return {};
  return tokenizer_encode_parts(t, {EncodePart{-1, text, false}}, add_prefix);
}

std::vector<int32_t> tokenizer_encode_parts(const Tokenizer& t, const std::vector<EncodePart>& parts,
                                            bool add_prefix) {
  std::vector<int32_t> ids;
  // Parts that are all empty text with no id encode to nothing, not even the prefix mark.
  const bool anything = std::any_of(parts.begin(), parts.end(),
                                    [](const EncodePart& p) { return p.id >= 0 || !p.text.empty(); });
  if (!anything) return ids;

  const SpecialPieceIndex index = index_special_pieces(t);
  std::string pending;   // normalised run not yet merged
  std::string matching;  // normalised text in which special pieces may still match
  // Flushes the matching text: its specials are emitted and its tail is left in `pending`.
  auto end_matching = [&] {
    encode_matching_specials(t, index, matching, pending, ids);
    matching.clear();
  };
  // The leading space mark is added only when both the caller and the tokenizer ask for it.
  if (add_prefix && t.add_prefix == 1) matching.append(kSpaceMark);
  for (const EncodePart& p : parts) {
    // An explicit id ends the current run and is emitted unmerged.
    if (p.id >= 0) {
      end_matching();
      bpe_encode_piece(t, pending, ids);
      pending.clear();
      ids.push_back(p.id);
    } else if (p.plain) {
      end_matching();
      append_normalised(pending, p.text);
    } else {
      append_normalised(matching, p.text);
    }
  }
  end_matching();
  bpe_encode_piece(t, pending, ids);
  return ids;
}

std::string token_piece_text(const Tokenizer& t, int32_t id) {
  // An out-of-range id gives empty text.
  if (id < 0 || static_cast<size_t>(id) >= t.pieces.size()) return {};
  const size_t i = static_cast<size_t>(id);
  const uint8_t type = t.types[i];
  if (type == kTokenTypeHidden1 || type == kTokenTypeHidden2) return {};
  // A byte token gives its single byte.
  if (type == kTokenTypeByte) return std::string(1, static_cast<char>(static_cast<unsigned char>(t.token_byte[i])));
  const std::string& p = t.pieces[i];
  std::string out;
  out.reserve(p.size());
  // Each space mark is written back as a space, and all other bytes are copied.
  for (size_t k = 0; k < p.size();) {
    if (p.size() - k >= kSpaceMark.size() && p.compare(k, kSpaceMark.size(), kSpaceMark) == 0) {
      out.push_back(' ');
      k += kSpaceMark.size();
    } else {
      out.push_back(p[k++]);
    }
  }
  return out;
}

void build_first_byte_buckets(const Tokenizer& t, std::vector<std::vector<int32_t>>& buckets) {
  // Ids whose text is empty go into no bucket.
  buckets.assign(256, {});
  for (size_t id = 0; id < t.pieces.size(); ++id) {
    const std::string text = token_piece_text(t, static_cast<int32_t>(id));
    if (!text.empty()) buckets[static_cast<unsigned char>(text[0])].push_back(static_cast<int32_t>(id));
  }
}

}  // namespace tarvex
