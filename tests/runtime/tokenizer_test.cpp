/*
 * Tests tokenizers loaded from blobs built by zolt::build_tokenizer_blob: the tables a load fills,
 * the refusal of malformed or truncated blobs, piece text and first-byte buckets, and encoding.
 * Encoding is checked against a hand-worked case table and against a randomised byte-pair
 * reference. Token types used here are 0 ordinary, 1 and 2 for the reserved ids 0 to 3 (empty
 * piece text), 3 special and 4 byte tokens spelled <0xHH>. The last tests load the standard
 * vocabulary: its fixed ids, exact round trips of random UTF-8, repetition over a long run, and a
 * 32000-token filled vocabulary that keeps the standard ids.
 */
#include "runtime/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tools/zolt/vocab.h"

namespace tarvex {
namespace {

using zolt::TokenizerBlobDesc;
using zolt::VocabToken;

const std::string M = "\xE2\x96\x81";  // the space mark

Tokenizer load(const TokenizerBlobDesc& desc) {
  const std::vector<uint8_t> blob = zolt::build_tokenizer_blob(desc);
  Tokenizer t;
  // A failed load is reported through EXPECT_TRUE, but the test still goes on with the tokenizer
  // as it was left.
  EXPECT_TRUE(tokenizer_load(t, blob.data(), blob.size(), 0));
  return t;
}

// expected is 0 or the blob's token count; for the three-token blob in LoadRefusals, 0 and 3 load
// while 4 and -1 are refused.
bool loads(const std::vector<uint8_t>& blob, int32_t expected = 0) {
  Tokenizer t;
  return tokenizer_load(t, blob.data(), blob.size(), expected);
}

// Ids 0..3 unk, bos, eos, reserved; then the pieces of `rest`.
TokenizerBlobDesc with_specials(std::vector<VocabToken> rest) {
  TokenizerBlobDesc s;
  s.unk_id = 0;
  s.bos_id = 1;
  s.eos_id = 2;
  s.reserved_id = 3;
  // Each entry is piece, score, type: unk gets type 2 and the other three type 1, and
  // token_piece_text gives empty text for both types.
  s.tokens = {{"<unk>", 0, 2}, {"<s>", 0, 1}, {"</s>", 0, 1}, {"<r>", 0, 1}};
  s.tokens.insert(s.tokens.end(), rest.begin(), rest.end());
  return s;
}

// The vocabulary of the case table; the comments give the ids.
TokenizerBlobDesc table_vocab() {
  // Scores set the merge order: cd at 3 goes before bc at 2, and mark+b at -1 still merges when no
  // other pair exists. Byte tokens exist only for 0xC3, 0xA9 and 0xFF, so any other byte falls
  // back to unk.
  return with_specials({
      {"<m>", 0, 3},             // 4
      {"<m>!", 0, 3},            // 5
      {M, 0, 0},                 // 6
      {"a", 0, 0},               // 7
      {"b", 0, 0},               // 8
      {"c", 0, 0},               // 9
      {"d", 0, 0},               // 10
      {M + "a", 1, 0},           // 11
      {"aa", 0, 0},              // 12
      {"ab", 0, 0},              // 13
      {"cd", 3, 0},              // 14
      {"bc", 2, 0},              // 15
      {"<0xC3>", 0, 4},          // 16
      {"<0xa9>", 0, 4},          // 17: lower-case digits
      {"<0xFF>", 0, 4},          // 18
      {M + "b", -1, 0},          // 19
      {"\xE2\x96", 0, 0},        // 20: a cut space mark
      {"abc", 5, 0},             // 21
      {"", 0, 3},                // 22: empty special, never matched
  });
}

TEST(Tokenizer, EncodeTable) {
  TokenizerBlobDesc fallback_off = table_vocab();
  fallback_off.byte_fallback = 0;
  TokenizerBlobDesc prefix_flag_off = table_vocab();
  prefix_flag_off.add_prefix = 0;
  TokenizerBlobDesc flags_two = table_vocab();  // only 1 switches a flag on
  flags_two.add_prefix = 2;
  flags_two.byte_fallback = 2;
  const Tokenizer on = load(table_vocab());
  const Tokenizer two = load(flags_two);
  const Tokenizer off = load(fallback_off);
  const Tokenizer no_prefix = load(prefix_flag_off);

  struct Case {
    const Tokenizer* tok;
    std::string text;
    bool add_prefix;
    std::vector<int32_t> ids;
  };
  // Worked case: with the prefix, "a b" becomes mark a mark b; the pairs mark+a (score 1) and
  // mark+b (-1) exist, so mark+a merges first and mark+b next, giving {11, 19}. In "\xE2ab" the
  // lead byte forms one three-byte symbol with no piece, and none of its bytes has a byte token,
  // so each byte becomes unk 0.
  const std::vector<Case> cases = {
      {&on, "", true, {}},
      {&on, "a b", true, {11, 19}},           // normalised to mark a mark b
      {&on, "a b", false, {7, 19}},
      {&no_prefix, "a b", true, {7, 19}},      // the blob's flag refuses the prefix
      {&two, "a b", true, {7, 19}},
      {&on, " ", false, {6}},
      {&on, "aaa", false, {12, 7}},            // equal scores: the leftmost pair first
      {&on, "aaaa", false, {12, 12}},
      {&on, "abcd", false, {13, 14}},          // cd first; the pair b,c is then stale
      {&on, "abc", false, {21}},               // bc, then a+bc
      {&on, "bcd", false, {8, 14}},
      {&on, "<m>", false, {4}},                // only a special piece
      {&on, "<m>", true, {6, 4}},
      {&on, "<m>!a", false, {5, 7}},           // the longer special is cut out whole
      {&on, "a<m>a", false, {7, 4, 7}},
      {&on, "aa<m>!<m>", false, {12, 5, 4}},
      {&on, "<m", false, {0, 0}},              // '<' and 'm' have neither piece nor byte token
      {&on, "\xC3\xA9", false, {16, 17}},      // no piece: one byte token per byte
      {&off, "\xC3\xA9", false, {0}},          // fallback off: unk once for the symbol
      {&off, "ab\xC3\xA9" "b", false, {13, 0, 8}},
      {&two, "\xC3\xA9", false, {0}},
      {&on, "\xC3(", false, {16, 0}},          // a missing byte token gives unk, never -1
      {&on, "\xFF" "a", false, {18, 7}},       // 0xFF is a one-byte character
      {&on, "a\xE2\x96", false, {7, 20}},      // a cut three-byte character keeps its two bytes
      {&on, "\xE2" "ab", false, {0, 0, 0}},    // the lead byte takes "ab" into its character
      {&on, "\xE2\x96\x81" "a", false, {11}},  // a mark in the input is a mark
  };
  for (const Case& c : cases)
    EXPECT_EQ(tokenizer_encode(*c.tok, c.text, c.add_prefix), c.ids) << "text '" << c.text << "' prefix " << c.add_prefix;
}

TEST(Tokenizer, LoadFillsFields) {
  TokenizerBlobDesc s = with_specials({
      {"b", 0.5f, 0},          // 4
      {"\xC3\xA9", 1.5f, 0},   // 5: sorts after every ASCII piece
      {"a", 2.5f, 0},          // 6
      {"ab", 0, 0},            // 7
      {"a", -1, 0},            // 8: duplicate piece
      {"<0x41>", 0, 4},        // 9
      {"<0x41>", 0, 4},        // 10: the later byte token wins
      {"<long>", 0, 3},        // 11
      {"<x>", 0, 3},           // 12
      {"<mid>", 0, 3},         // 13
  });
  // unk and reserved swap to ids 3 and 0, so the loaded fields follow the header values rather
  // than the piece texts.
  s.add_prefix = 0;
  s.byte_fallback = 1;
  s.unk_id = 3;
  s.reserved_id = 0;
  const Tokenizer t = load(s);
  ASSERT_EQ(t.pieces.size(), 14u);
  EXPECT_EQ(t.pieces[5], "\xC3\xA9");
  EXPECT_EQ(t.scores[6], 2.5f);
  EXPECT_EQ(t.types[11], 3);
  EXPECT_EQ(t.unk_id, 3);
  EXPECT_EQ(t.reserved_id, 0);
  EXPECT_EQ(t.bos_id, 1);
  EXPECT_EQ(t.eos_id, 2);
  EXPECT_EQ(t.add_prefix, 0);
  EXPECT_EQ(t.byte_fallback, 1);

  // "</s>" "<0x41>"x2 "<long>" "<mid>" "<r>" "<s>" "<unk>" "<x>" "a"x2 "ab" "b" "é"
  const std::vector<int32_t> sorted = {2, 10, 9, 11, 13, 3, 1, 0, 12, 8, 6, 7, 4, 5};
  EXPECT_EQ(t.sorted_ids, sorted);
  // Only type-3 pieces are listed; <s>, </s>, <unk> and <r> have types 1 and 2 and are left out.
  EXPECT_EQ(t.special_pieces[0], "<long>");
  EXPECT_EQ(t.special_pieces[1], "<mid>");
  EXPECT_EQ(t.special_pieces[2], "<x>");
  EXPECT_EQ(t.special_pieces.size(), 3u);

  // Both duplicate byte tokens record their byte, but byte_to_id keeps the later id; a byte with
  // no token maps to -1.
  EXPECT_EQ(t.token_byte[10], 0x41);
  EXPECT_EQ(t.token_byte[9], 0x41);
  EXPECT_EQ(t.token_byte[4], -1);
  EXPECT_EQ(t.byte_to_id[0x41], 10);
  EXPECT_EQ(t.byte_to_id[0x42], -1);

  EXPECT_EQ(find_token_id(t, "a"), 8);  // the highest of the duplicates
  EXPECT_EQ(find_token_id(t, "ab"), 7);
  EXPECT_EQ(find_token_id(t, "\xC3\xA9"), 5);
  // Lookups need an exact match: a prefix of a piece, an absent piece, empty text and a null
  // pointer all give -1.
  EXPECT_EQ(find_token_id(t, "\xC3"), -1);
  EXPECT_EQ(find_token_id(t, "ac"), -1);
  EXPECT_EQ(find_token_id(t, "\xFF"), -1);  // past the last piece
  EXPECT_EQ(find_token_id(t, ""), -1);
  EXPECT_EQ(find_token_id(t, nullptr, 0), -1);
}

TEST(Tokenizer, PieceTextAndFirstByteBuckets) {
  const Tokenizer t = load(with_specials({
      {"<0x0A>", 0, 4},                // 4
      {M + "hello" + M, 0, 0},         // 5
      {"x\xE2\x96", 0, 0},             // 6: cut mark, bytes kept
      {"<call>", 0, 3},                // 7
      {"\xC3\xA9t\xC3\xA9", 0, 0},     // 8
      {"", 0, 0},                      // 9: empty text
      {M + M, 0, 7},                   // 10: unknown type, an ordinary piece
  }));
  // A byte token gives its byte and each space mark becomes a space; the cut mark in id 6 keeps
  // its two raw bytes.
  EXPECT_EQ(token_piece_text(t, 4), "\n");
  EXPECT_EQ(token_piece_text(t, 5), " hello ");
  EXPECT_EQ(token_piece_text(t, 6), "x\xE2\x96");
  EXPECT_EQ(token_piece_text(t, 7), "<call>");
  EXPECT_EQ(token_piece_text(t, 10), "  ");
  EXPECT_EQ(token_piece_text(t, 0), "");  // type 2
  EXPECT_EQ(token_piece_text(t, 1), "");  // type 1
  // Ids outside 0 to pieces.size()-1 give empty text.
  EXPECT_EQ(token_piece_text(t, -1), "");
  EXPECT_EQ(token_piece_text(t, 11), "");

  // The seed entry shows that the call replaces the vector's contents with 256 buckets.
  std::vector<std::vector<int32_t>> buckets{{99}};
  build_first_byte_buckets(t, buckets);
  ASSERT_EQ(buckets.size(), 256u);
  EXPECT_EQ(buckets['\n'], std::vector<int32_t>{4});
  // Buckets use the first byte of the piece text, so pieces that start with a mark land under the
  // space, in ascending id order.
  EXPECT_EQ(buckets[' '], (std::vector<int32_t>{5, 10}));
  EXPECT_EQ(buckets['x'], std::vector<int32_t>{6});
  EXPECT_EQ(buckets['<'], std::vector<int32_t>{7});
  EXPECT_EQ(buckets[0xC3], std::vector<int32_t>{8});
  size_t total = 0;
  for (const auto& b : buckets) total += b.size();
  // Six ids are bucketed: 4, 5, 6, 7, 8 and 10. The empty-text ids 0 to 3 and 9 appear nowhere.
  EXPECT_EQ(total, 6u);
}

// A blob of three tokens whose pieces are 10 bytes each, for cutting.
TokenizerBlobDesc three_tokens() {
  TokenizerBlobDesc s;
  // All three pieces are type 0, so each edit below changes one field of a blob that otherwise
  // loads.
  s.tokens = {{"aaaaaaaaaa", 0, 0}, {"bbbbbbbbbb", 0, 0}, {"cccccccccc", 0, 0}};
  return s;
}

TEST(Tokenizer, LoadRefusals) {
  const std::vector<uint8_t> good = zolt::build_tokenizer_blob(three_tokens());
  // The blob is a 24-byte header plus 17 bytes per record, which is 7 bytes of record header and
  // the 10-byte piece: 75 bytes in all.
  ASSERT_EQ(good.size(), 24u + 3 * 17);
  EXPECT_TRUE(loads(good));
  EXPECT_TRUE(loads(good, 3));
  EXPECT_FALSE(loads(good, 4));
  EXPECT_FALSE(loads(good, -1));

  std::vector<uint8_t> trailing = good;
  trailing.resize(good.size() + 5, 0xEE);
  EXPECT_TRUE(loads(trailing));  // bytes after the last record are ignored

  struct Refusal {
    const char* what;
    std::function<void(TokenizerBlobDesc&)> edit;
  };
  // Special ids must be non-negative and below the count (3 here). A count the bytes cannot hold,
  // or one that leaves no room for the next record header, is refused.
  const std::vector<Refusal> edits = {
      {"count 0", [](TokenizerBlobDesc& s) { s.tokens.clear(); }},
      {"more records than bytes", [](TokenizerBlobDesc& s) { s.count = 8; }},
      {"no room for the next record header", [](TokenizerBlobDesc& s) { s.count = 4; }},
      {"reserved id = count", [](TokenizerBlobDesc& s) { s.reserved_id = 3; }},
      {"eos id = count", [](TokenizerBlobDesc& s) { s.eos_id = 3; }},
      {"bos id = count", [](TokenizerBlobDesc& s) { s.bos_id = 3; }},
      {"unk id = count", [](TokenizerBlobDesc& s) { s.unk_id = 3; }},
      {"negative special id", [](TokenizerBlobDesc& s) { s.unk_id = 0xFFFFFFFFu; }},
      {"byte token of 4 bytes", [](TokenizerBlobDesc& s) { s.tokens[1] = {"<0x4", 0, 4}; }},
      {"byte token, char 4 not hex", [](TokenizerBlobDesc& s) { s.tokens[1] = {"<0x4>", 0, 4}; }},
      {"byte token, char 3 not hex", [](TokenizerBlobDesc& s) { s.tokens[1] = {"<0xG0>", 0, 4}; }},
  };
  for (const Refusal& r : edits) {
    TokenizerBlobDesc s = three_tokens();
    r.edit(s);
    const std::vector<uint8_t> blob = zolt::build_tokenizer_blob(s);
    Tokenizer t;
    EXPECT_FALSE(tokenizer_load(t, blob.data(), blob.size(), 0)) << r.what;
    // A refused load leaves the tokenizer's tables empty.
    EXPECT_TRUE(t.pieces.empty() && t.sorted_ids.empty() && t.special_pieces.empty()) << r.what;
  }

  // Byte tokens are read at characters 3 and 4 only.
  TokenizerBlobDesc odd = three_tokens();
  // Only characters 3 and 4 are checked as hex digits, so this five-byte piece loads, while the
  // four-byte one above is refused.
  odd.tokens[1] = {"xyzfE", 0, 4};
  EXPECT_TRUE(loads(zolt::build_tokenizer_blob(odd)));

  // Cuts: the header, a record header, a record's text.
  EXPECT_FALSE(loads(std::vector<uint8_t>(good.begin(), good.begin() + 23)));
  // Two full records end at byte 58. A cut at 61 falls inside the third record header, 65 leaves
  // that record with no text, and the last cut drops its final text byte.
  for (size_t cut : {size_t{24 + 34 + 3}, size_t{24 + 34 + 7}, good.size() - 1}) {
    std::vector<uint8_t> shorter(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_FALSE(loads(shorter)) << cut;
  }
  EXPECT_FALSE(loads({}));
  Tokenizer t;
  // A null pointer is refused even with a nonzero size.
  EXPECT_FALSE(tokenizer_load(t, nullptr, 100, 0));
}

// ---- Randomised comparison with a plain byte-pair reference ----

std::vector<std::string> split_chars(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The character length comes from the lead byte: 110xxxxx takes 2 bytes, 1110xxxx 3, 11110xxx
    // 4, and continuation bytes or 0xF8-0xFF stand alone. The following bytes are taken unchecked
    // and the length is clipped at the end, so "\xE2" "ab" is one three-byte symbol.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    n = std::min(n, s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Repeatedly merges the adjacent pair of the best score, leftmost on ties,
// looking pieces up by a scan for the highest id with exactly that text.
std::vector<int32_t> reference_encode(const TokenizerBlobDesc& desc, const std::string& text, bool add_prefix) {
  const auto& tok = desc.tokens;
  // The lookup scans from the end, so duplicate pieces resolve to the highest id, as find_token_id
  // does.
  auto lookup = [&](const std::string& piece) {
    for (size_t i = tok.size(); i-- > 0;)
      if (tok[i].piece == piece) return static_cast<int32_t>(i);
    return int32_t{-1};
  };
  // The last match, the highest id, is kept, which matches the loader's byte_to_id; the hex digits
  // are read at offsets 3 and 4.
  auto byte_id = [&](unsigned char b) {
    int32_t id = -1;
    for (size_t i = 0; i < tok.size(); ++i) {
      const std::string& p = tok[i].piece;
      if (tok[i].type == 4 && std::stoi(p.substr(3, 2), nullptr, 16) == b) id = static_cast<int32_t>(i);
    }
    return id;
  };
  std::vector<std::string> specials;
  for (const VocabToken& v : tok)
    if (v.type == 3 && !v.piece.empty()) specials.push_back(v.piece);
  // Longest first, stable among equal lengths, so a special whose text begins with a shorter
  // special's text is cut out whole.
  std::stable_sort(specials.begin(), specials.end(), [](auto& a, auto& b) { return a.size() > b.size(); });

  std::vector<int32_t> out;
  // Empty text gives no ids, even with the prefix.
  if (text.empty()) return out;
  // The mark is prepended only when the caller asks and the blob flag is exactly 1; a flag of 2
  // counts as off.
  std::string norm = add_prefix && desc.add_prefix == 1 ? M : "";
  for (char c : text) norm += c == ' ' ? M : std::string(1, c);

  auto bpe = [&](const std::string& run) {
    std::vector<std::string> sym = split_chars(run);
    for (;;) {
      int best = -1;
      float best_score = 0;
      for (size_t i = 0; i + 1 < sym.size(); ++i) {
        const int32_t id = lookup(sym[i] + sym[i + 1]);
        // Strict greater-than keeps the leftmost pair when scores are equal.
        if (id >= 0 && (best < 0 || tok[static_cast<size_t>(id)].score > best_score)) {
          best = static_cast<int>(i);
          best_score = tok[static_cast<size_t>(id)].score;
        }
      }
      if (best < 0) break;
      sym[static_cast<size_t>(best)] += sym[static_cast<size_t>(best) + 1];
      sym.erase(sym.begin() + best + 1);
    }
    for (const std::string& s : sym) {
      const int32_t id = lookup(s);
      if (id >= 0) {
        out.push_back(id);
      } else if (desc.byte_fallback == 1) {
        // A byte with no byte token becomes unk, never -1.
        for (unsigned char b : s) out.push_back(byte_id(b) >= 0 ? byte_id(b) : static_cast<int32_t>(desc.unk_id));
      } else {
        out.push_back(static_cast<int32_t>(desc.unk_id));
      }
    }
  };

  std::string run;
  for (size_t pos = 0; pos < norm.size();) {
    bool cut = false;
    for (const std::string& s : specials) {
      // Specials are tried only where a character starts, so a lead byte that swallows a following
      // '<' hides a special there.
      if (norm.compare(pos, s.size(), s) == 0) {
        bpe(run);
        run.clear();
        out.push_back(lookup(s));
        pos += s.size();
        cut = true;
        break;
      }
    }
    if (!cut) {
      // Four bytes are enough for split_chars to return one whole character, however the lead byte
      // reads.
      const std::string c = split_chars(norm.substr(pos, 4))[0];
      run += c;
      pos += c.size();
    }
  }
  bpe(run);
  return out;
}

TEST(Tokenizer, MatchesReferenceOnRandomVocabularies) {
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> alphabet = {"a", "b", "c", M, "\xC3\xA9", "\xFF"};
  auto random_string = [&](int min_chars, int max_chars) {
    std::string s;
    const int n = min_chars + pick(max_chars - min_chars + 1);
    for (int i = 0; i < n; ++i) s += alphabet[static_cast<size_t>(pick(static_cast<int>(alphabet.size())))];
    return s;
  };

  for (int round = 0; round < 300; ++round) {
    TokenizerBlobDesc desc = with_specials({});
    // The flags are drawn from 0 and 1, so both settings of add_prefix and byte_fallback are
    // covered.
    desc.add_prefix = static_cast<uint8_t>(pick(2));
    desc.byte_fallback = static_cast<uint8_t>(pick(2));
    for (const std::string& c : alphabet)
      if (pick(5) != 0) desc.tokens.push_back({c, 0, 0});
    // Byte tokens cover a, b, both bytes of the two-byte character and the first two bytes of the
    // mark, each only sometimes.
    for (int b : {0x61, 0x62, 0xC3, 0xA9, 0xE2, 0x96})
      if (pick(3) != 0) desc.tokens.push_back({zolt::byte_piece(static_cast<uint8_t>(b)), 0, 4});
    const int specials = pick(3);
    for (int i = 0; i < specials; ++i) {
      // Specials begin with '<' and may be just "<", so the random '<' in texts can start them.
      std::string special = "<";
      special.append(random_string(0, 2));
      desc.tokens.push_back({special, 0, 3});
    }
    const int pieces = 4 + pick(20);
    // Tied rounds score pieces 0, 1 or 2 to exercise the leftmost rule; the other rounds spread
    // the scores. Random pieces may repeat, which exercises the highest-id rule.
    const bool tied = pick(2) == 0;
    for (int i = 0; i < pieces; ++i) {
      const float score = tied ? static_cast<float>(pick(3)) : static_cast<float>(rng() % 1000) / 7.0f;
      desc.tokens.push_back({random_string(2, 4), score, 0});
    }
    const Tokenizer t = load(desc);
    for (int k = 0; k < 8; ++k) {
      std::string text;
      const int parts = pick(8);
      for (int p = 0; p < parts; ++p) {
        const int what = pick(6);
        if (what == 0) text += " ";
        else if (what == 1) text += "<";
        else if (what == 2) text += "\xE2";  // a lead byte whose character swallows what follows
        else text += random_string(1, 4);
      }
      const bool prefix = pick(2) == 0;
      // ASSERT stops at the first mismatch, printing the round, the text and the flag.
      ASSERT_EQ(tokenizer_encode(t, text, prefix), reference_encode(desc, text, prefix))
          << "round " << round << " text '" << text << "' prefix " << prefix;
    }
  }
}

// ---- The standard vocabulary ----

std::string decode(const Tokenizer& t, const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t id : ids) s += token_piece_text(t, id);
  return s;
}

Tokenizer standard() {
  const std::vector<uint8_t> blob = zolt::standard_tokenizer_blob();
  Tokenizer t;
  // Passing the standard count makes the load also check the blob's token count.
  EXPECT_TRUE(tokenizer_load(t, blob.data(), blob.size(), static_cast<int32_t>(zolt::standard_vocab_count())));
  return t;
}

TEST(Tokenizer, StandardVocabularyLayout) {
  const Tokenizer t = standard();
  EXPECT_EQ(t.unk_id, zolt::vocab::unk);
  EXPECT_EQ(t.bos_id, zolt::vocab::bos);
  EXPECT_EQ(t.eos_id, zolt::vocab::eos);
  EXPECT_EQ(t.reserved_id, zolt::vocab::reserved);
  EXPECT_EQ(t.add_prefix, 1);
  EXPECT_EQ(t.byte_fallback, 1);
  // The four reserved ids have empty text.
  for (int32_t id = 0; id < 4; ++id) EXPECT_EQ(token_piece_text(t, id), "") << id;
  for (int32_t i = 0; i < 10; ++i) {
    const int32_t id = zolt::vocab::first_marker + i;
    EXPECT_EQ(t.types[static_cast<size_t>(id)], kTokenTypeSpecial);
    const std::string text(zolt::standard_marker_pieces()[static_cast<size_t>(i)]);
    EXPECT_EQ(token_piece_text(t, id), text);
    // Each marker's text on its own encodes to just its id.
    EXPECT_EQ(tokenizer_encode(t, text, false), std::vector<int32_t>{id});
  }
  // Byte tokens are contiguous: byte b has id first_byte + b.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(t.byte_to_id[static_cast<size_t>(b)], zolt::vocab::first_byte + b);
  EXPECT_NE(find_token_id(t, "\n"), -1);  // a line feed is one ordinary token
  EXPECT_EQ(t.types[static_cast<size_t>(zolt::vocab::first_piece)], 0);

  // Call lists and requests come out in whole words and JSON runs.
  auto pieces = [&](const std::string& text, bool prefix) {
    std::vector<std::string> out;
    for (int32_t id : tokenizer_encode(t, text, prefix)) out.push_back(token_piece_text(t, id));
    return out;
  };
  EXPECT_EQ(pieces("<|call|>[{\"name\":\"get_weather\",\"arguments\":{\"city\":\"Paris\"}}]<|/call|>", false),
            (std::vector<std::string>{"<|call|>", "[{\"", "name", "\":\"", "get", "_", "weather",
                                      "\",\"arguments\":{\"", "city", "\":\"", "Paris", "\"}}]", "<|/call|>"}));
  EXPECT_EQ(pieces("what is the weather in Paris tomorrow", true),
            (std::vector<std::string>{" what", " is", " the", " weather", " in", " Paris", " tomorrow"}));
}

// Random UTF-8 (and some stray bytes) that holds no space mark of its own.
std::string random_text(std::mt19937& rng) {
  auto pick = [&](uint32_t n) { return rng() % n; };
  static const char* const words[] = {"the", "weather", "name", "\":\"", "{\"", "<|turn_end|>", "<|call|>", "Paris",
                                      "  ", "\n", "\xC3\xA9", "\xE2\x82\xAC"};
  std::string s;
  const uint32_t n = pick(40);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t what = pick(10);
    uint32_t cp = 0;
    if (what < 3) {
      s += words[pick(sizeof words / sizeof *words)];
      continue;
    } else if (what < 6) {
      // Printable ASCII from 0x20 to 0x7E, spaces included.
      cp = 0x20 + pick(0x5F);
    } else if (what == 6) {
      cp = 0x80 + pick(0x780);
    } else if (what == 7) {
      // Three-byte range from 0x800 to 0xFFFF; surrogates, which UTF-8 cannot carry, are replaced
      // by one fixed code point.
      cp = 0x800 + pick(0xF800);
      if (cp >= 0xD800 && cp < 0xE000) cp = 0x2580;
    } else if (what == 8) {
      // Four-byte range, up to 0x10FFFF.
      cp = 0x10000 + pick(0x100000);
    } else {
      // A stray byte that is a character of its own; a stray lead byte would
      // swallow a following space, which no decoder could give back.
      const uint32_t b = pick(2) ? 0x80 + pick(0x40) : 0xF8 + pick(8);
      s.push_back(static_cast<char>(b));
      continue;
    }
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  std::string clean;  // drop any space mark, typed or formed by stray bytes
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, M.size(), M) == 0) i += M.size();
    else clean.push_back(s[i++]);
  }
  return clean;
}

TEST(Tokenizer, StandardVocabularyRoundTrip) {
  const Tokenizer t = standard();
  std::mt19937 rng(777);
  for (int i = 0; i < 400; ++i) {
    const std::string text = random_text(rng);
    // Stripping can join bytes into a new mark: E2 E2 96 81 96 81 leaves E2 96 81. Such texts are
    // skipped.
    if (text.find(M) != std::string::npos) continue;
    for (bool prefix : {false, true}) {
      const std::vector<int32_t> ids = tokenizer_encode(t, text, prefix);
      // Every id must index a piece; -1 or an out-of-range id fails here before the byte
      // comparison.
      for (int32_t id : ids) ASSERT_TRUE(id >= 0 && static_cast<size_t>(id) < t.pieces.size());
      std::string back = decode(t, ids);
      // With the prefix, the added mark decodes to a leading space, which is removed before
      // comparing.
      if (prefix && !text.empty()) {
        ASSERT_FALSE(back.empty());
        ASSERT_EQ(back[0], ' ');
        back.erase(0, 1);
      }
      ASSERT_EQ(back, text) << "prefix " << prefix;
    }
  }
}

TEST(Tokenizer, LongRunEncodesLikeItsParts) {
  // One run of about 110 KB: its pieces never join across " the", so the ids repeat.
  const Tokenizer t = standard();
  const std::string sentence = " the weather in Paris is 20 degrees, please set an alarm";
  // The sentence is encoded without the prefix because it supplies its own leading space.
  const std::vector<int32_t> once = tokenizer_encode(t, sentence, false);
  std::string text;
  std::vector<int32_t> expected;
  // 2000 copies of the 56-byte sentence make 112000 bytes.
  for (int i = 0; i < 2000; ++i) {
    text += sentence;
    expected.insert(expected.end(), once.begin(), once.end());
  }
  EXPECT_EQ(tokenizer_encode(t, text, false), expected);
}

TEST(Tokenizer, FilledVocabularyKeepsTheStandardIds) {
  // Benchmarks time the turn at a real vocabulary's size; the standard ids
  // and pieces must stay where the fixtures expect them.
  const TokenizerBlobDesc& base = zolt::standard_vocab();
  // The filled vocabulary has exactly 32000 tokens, with the standard pieces first at the same
  // ids.
  const TokenizerBlobDesc filled = zolt::filled_vocab(32000);
  ASSERT_EQ(filled.tokens.size(), 32000u);
  for (size_t i = 0; i < base.tokens.size(); ++i) ASSERT_EQ(filled.tokens[i].piece, base.tokens[i].piece);
  const Tokenizer t = load(filled);
  const std::string sentence = " set the kitchen lights to 20 percent";
  // The added pieces must not change how this sentence splits.
  EXPECT_EQ(tokenizer_encode(t, sentence, false), tokenizer_encode(standard(), sentence, false));
  std::vector<std::string> pieces;
  for (const VocabToken& v : filled.tokens) pieces.push_back(v.piece);
  std::sort(pieces.begin(), pieces.end());
  // After sorting, no two neighbouring pieces are equal, so every piece in the filled vocabulary
  // is distinct.
  EXPECT_EQ(std::adjacent_find(pieces.begin(), pieces.end()), pieces.end());
}

}  // namespace
}  // namespace tarvex
