/*
 * Builds the tokenizer blob bytes and the standard test vocabulary. make_standard lays out ids in
 * a fixed order: four hidden tokens, the chat markers, 256 byte tokens, single characters, then
 * merge pieces built from word and fragment chains. standard_vocab caches that result in a
 * function-local static. build_tokenizer_blob serialises any TokenizerBlobDesc as a header
 * followed by one record per token. filled_vocab pads a copy of the cached vocabulary with
 * synthetic pieces up to a requested size, and add_standard_tokenizer hands the serialised
 * standard blob to a Writer.
 */
#include "tools/zolt/vocab.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "runtime/zolt_format.h"
#include "tools/zolt/writer.h"

namespace tarvex::zolt {
namespace {

constexpr std::string_view kMark = "\xE2\x96\x81";  // U+2581, the space inside pieces

// `bytes` little-endian bytes of v at out[at ..], which must exist.
void put_le_at(std::vector<uint8_t>& out, size_t at, uint64_t v, int bytes) {
  // Shifting by 8*i and truncating to uint8_t writes the lowest byte first; callers here pass 2 or
  // 4 bytes.
  for (int i = 0; i < bytes; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Sequence length from a UTF-8 lead byte: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4;
// continuation bytes and anything else count as 1, so malformed input still advances one byte at a
// time.
size_t utf8_length(unsigned char lead) {
  if ((lead & 0xE0u) == 0xC0u) return 2;
  if ((lead & 0xF0u) == 0xE0u) return 3;
  if ((lead & 0xF8u) == 0xF0u) return 4;
  return 1;
}

// Words met in English requests; they get pieces with a leading space only.
constexpr std::string_view kEnglish[] = {
    "the", "a", "an", "and", "or", "of", "to", "in", "on", "at", "for", "with", "from", "by", "is", "are",
    "was", "be", "it", "this", "that", "i", "you", "he", "she", "we", "they", "me", "my", "your", "our",
    "his", "her", "their", "what", "when", "where", "who", "how", "why", "which", "can", "could", "would",
    "will", "should", "please", "do", "does", "did", "not", "no", "yes", "hi", "hello", "thanks", "ok",
    "make", "call", "find", "show", "tell", "turn", "open", "close", "start", "stop", "play", "pause",
    "add", "remove", "delete", "book", "order", "check", "help", "need", "want", "like", "know", "just",
    "now", "today", "tomorrow", "tonight", "morning", "evening", "night", "week", "month", "year", "day",
    "hour", "minute", "minutes", "hours", "am", "pm", "up", "down", "off", "all", "some", "any", "more",
    "new", "next", "last", "first", "one", "two", "three", "four", "five", "ten", "place", "home", "work",
    "office", "mom", "dad", "friend", "meeting", "phone", "note", "music", "song", "volume", "light",
    "lights", "temperature", "degrees", "flight", "hotel", "restaurant", "table", "taxi", "ride", "about",
    "there", "here", "then", "have", "has", "going", "let", "Monday", "Friday"};

// Words of tool declarations and call lists: pieces with and without a leading space.
constexpr std::string_view kJsonWords[] = {
    "name", "arguments", "type", "object", "properties", "description", "required", "string", "integer",
    "number", "boolean", "array", "items", "enum", "parameters", "default", "true", "false", "null",
    "city", "location", "date", "time", "query", "message", "recipient", "title", "value", "unit",
    "amount", "id", "text", "celsius", "fahrenheit", "get", "set", "send", "search", "create", "weather",
    "alarm", "timer", "contact", "email", "reminder", "Paris", "London", "Berlin", "John", "Anna"};

// JSON punctuation runs, including whole member openings of a call list.
constexpr std::string_view kFragments[] = {
    "{\"", "\"}", "\":\"", "\",\"", "\":", "\",", "\"},", "\"}}", "\"}}]", "\"}]", "}]", "},{", "[{\"", "\":{\"",
    "\":[", "\"]", "\"],", "\":{", "\":true", "\":false", "\":null", "\"]}", "}}", "}},", "[]",
    "\"name\":\"", "\",\"arguments\":{\"", "\"type\":\"", "\"description\":\"", "\"properties\":{\"",
    "\"required\":[\"", "10", "100", "12", "15", "20", "2026", "30", "00", "45", "\n\n", "\xE2\x96\x81\xE2\x96\x81",
    "\xE2\x96\x81\xE2\x96\x81\xE2\x96\x81\xE2\x96\x81", "_"};

// Characters outside ASCII that get a piece of their own.
constexpr std::string_view kWideChars[] = {"\xC3\xA9", "\xC3\xBC", "\xC3\xB6", "\xC3\xA4", "\xC3\xB1",
                                           "\xC2\xB0", "\xE2\x82\xAC", "\xE2\x80\x99", "\xE2\x80\x9C",
                                           "\xE2\x80\x9D"};

constexpr std::array<std::string_view, 10> kMarkers = {
    "<|turn_start|>", "<|turn_end|>", "<|reasoning|>", "<|/reasoning|>", "<|tools|>",
    "<|/tools|>",     "<|call|>",     "<|/call|>",     "<|result|>",     "<|/result|>"};

// Every prefix of two or more characters, so that merging left to right can build the whole word.
void add_chain(std::string_view word, std::vector<std::string>& out) {
  // Counts characters, not bytes, so the multi-byte mark counts as one: for the mark followed by
  // "the", the pieces pushed are mark+t, mark+th and mark+the, never the mark alone.
  size_t chars = 0;
  for (size_t pos = 0; pos < word.size();) {
    pos += utf8_length(static_cast<unsigned char>(word[pos]));
    // A lead byte that promises more bytes than remain is clamped to the end of the word, so
    // substr never reaches past it.
    if (pos > word.size()) pos = word.size();
    // A one-character word such as "_" yields no piece at all; it must already exist among the
    // singles.
    if (++chars >= 2) out.emplace_back(word.substr(0, pos));
  }
}

// Token i is id i, so push order sets the ids: 0..3, markers 4..13, byte tokens 14..269 as in the
// vocab constants, then 107 singles from 270 (mark, newline, tab, 94 printable ASCII, 10 wide
// characters), then the merges.
TokenizerBlobDesc make_standard() {
  TokenizerBlobDesc desc;
  desc.unk_id = vocab::unk;
  desc.bos_id = vocab::bos;
  desc.eos_id = vocab::eos;
  desc.reserved_id = vocab::reserved;
  desc.add_prefix = 1;
  desc.byte_fallback = 1;
  // unk gets type 2 while bos, eos and reserved get type 1; all four carry score 0.
  desc.tokens.push_back({"<unk>", 0.0f, 2});
  desc.tokens.push_back({"<s>", 0.0f, 1});
  desc.tokens.push_back({"</s>", 0.0f, 1});
  desc.tokens.push_back({"<reserved>", 0.0f, 1});
  for (std::string_view m : kMarkers) desc.tokens.push_back({std::string(m), 0.0f, 3});
  // Id 14 + b is byte b, so id 24 has the piece "<0x0A>".
  for (int b = 0; b < 256; ++b) desc.tokens.push_back({byte_piece(static_cast<uint8_t>(b)), 0.0f, 4});

  // Single characters first; their scores never drive a merge.
  std::vector<std::string> singles;
  singles.emplace_back(kMark);
  singles.emplace_back("\n");
  singles.emplace_back("\t");
  for (int c = 0x21; c <= 0x7E; ++c) singles.emplace_back(1, static_cast<char>(c));
  for (std::string_view w : kWideChars) singles.emplace_back(w);
  for (const std::string& s : singles) desc.tokens.push_back({s, 0.0f, 0});

  std::vector<std::string> chains;
  // English words get only the space-marked form, JSON words get both forms, and fragments are
  // taken exactly as written.
  for (std::string_view w : kEnglish) add_chain(std::string(kMark) + std::string(w), chains);
  for (std::string_view w : kJsonWords) {
    add_chain(w, chains);
    add_chain(std::string(kMark) + std::string(w), chains);
  }
  for (std::string_view f : kFragments) add_chain(f, chains);

  // Shorter merges rank first (higher score); equal lengths keep first-seen order.
  std::set<std::string> seen(singles.begin(), singles.end());
  std::vector<std::string> merged;
  for (const std::string& c : chains)
    if (seen.insert(c).second) merged.push_back(c);
  // Length here is bytes, not characters: the mark plus one letter is 4 bytes, so it ranks after
  // every 2- and 3-byte ASCII merge.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  // Scores fall by 1 per merge: the first merge gets -1 and the tenth -10, so a higher score means
  // an earlier, shorter merge, while singles stay at 0.
  float score = -1.0f;
  for (const std::string& m : merged) {
    desc.tokens.push_back({m, score, 0});
    score -= 1.0f;
  }
  return desc;
}

}  // namespace

std::vector<uint8_t> build_tokenizer_blob(const TokenizerBlobDesc& desc) {
  namespace blob_at = zolt_format::blob;
  namespace rec_at = zolt_format::token;
  // The header region is zero-filled first, so any field not written below reads as 0; put_le_at
  // needs the bytes to exist already.
  std::vector<uint8_t> out(blob_at::header_bytes, 0);
  // A set count override is stored as given, even when it disagrees with the number of records
  // that follow.
  put_le_at(out, blob_at::count, desc.count.value_or(static_cast<uint32_t>(desc.tokens.size())), 4);
  put_le_at(out, blob_at::reserved_id, desc.reserved_id, 4);
  put_le_at(out, blob_at::eos_id, desc.eos_id, 4);
  put_le_at(out, blob_at::bos_id, desc.bos_id, 4);
  put_le_at(out, blob_at::unk_id, desc.unk_id, 4);
  out[blob_at::add_prefix] = desc.add_prefix;
  out[blob_at::byte_fallback] = desc.byte_fallback;
  for (const VocabToken& t : desc.tokens) {
    // The length field is 2 bytes, so a longer piece is rejected before anything is written for
    // that token, and the throw discards the partly built buffer.
    if (t.piece.size() > 0xFFFF) throw std::invalid_argument("tokenizer blob: piece longer than 65535 bytes");
    const size_t rec = out.size();
    out.resize(rec + rec_at::header_bytes, 0);
    uint32_t score_bits;
    // The score is stored as its raw IEEE bit pattern in little-endian order, not as a converted
    // integer.
    std::memcpy(&score_bits, &t.score, sizeof score_bits);
    put_le_at(out, rec + rec_at::score, score_bits, 4);
    out[rec + rec_at::type] = t.type;
    put_le_at(out, rec + rec_at::length, t.piece.size(), 2);
    // Piece bytes follow the fixed record header directly, so records vary in length and a reader
    // must walk them in order using each length field.
    out.insert(out.end(), t.piece.begin(), t.piece.end());
  }
  return out;
}

// Writes upper-case hex digits over the "00" of the template: 0xAF gives "<0xAF>".
std::string byte_piece(uint8_t b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "<0x00>";
  s[3] = kHex[b >> 4];
  s[4] = kHex[b & 15];
  return s;
}

const std::array<std::string_view, 10>& standard_marker_pieces() { return kMarkers; }

const TokenizerBlobDesc& standard_vocab() {
  // Built once on first call; later calls return the same object, which filled_vocab copies before
  // growing it.
  static const TokenizerBlobDesc desc = make_standard();
  return desc;
}

// Serialises anew on every call rather than caching the bytes.
std::vector<uint8_t> standard_tokenizer_blob() { return build_tokenizer_blob(standard_vocab()); }

uint32_t standard_vocab_count() { return static_cast<uint32_t>(standard_vocab().tokens.size()); }

TokenizerBlobDesc filled_vocab(uint32_t count) {
  TokenizerBlobDesc desc = standard_vocab();
  std::set<std::string> seen;
  for (const VocabToken& t : desc.tokens) seen.insert(t.piece);
  // Four base-26 letters of k, with the space mark on odd k: unique, and
  // 26^4 x 2 is far above any vocabulary we fill to.
  float score = -1e6f;
  // If count is not above the standard size, the loop never runs and the standard vocabulary comes
  // back unchanged.
  for (uint32_t k = 0; desc.tokens.size() < count; ++k) {
    std::string piece = (k & 1u) ? std::string(kMark) : std::string();
    // Letters are written lowest digit first from v = k >> 1: k = 0 gives "aaaa", k = 1 the mark
    // plus "aaaa", k = 2 "baaa", k = 4 "caaa".
    for (uint32_t v = k >> 1, i = 0; i < 4; ++i, v /= 26) piece += static_cast<char>('a' + v % 26);
    // A candidate already in the vocabulary is skipped without using up a score, and k still
    // advances to the next candidate.
    if (!seen.insert(piece).second) continue;
    desc.tokens.push_back({piece, score, 0});
    score -= 1.0f;
  }
  return desc;
}

// The blob goes in under the name "tokenizer", which the writer keeps only in memory; the index
// returned is the one Writer::add_blob gives.
size_t add_standard_tokenizer(Writer& w) { return w.add_blob("tokenizer", standard_tokenizer_blob()); }

}  // namespace tarvex::zolt
