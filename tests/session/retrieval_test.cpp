/*
 * Tests the tool-retrieval code: the input hash, embedding a text through a pluggable embedding
 * function, building a unit-length row index with an on-disk cache, reading and writing that
 * cache, ranking scores and choosing tools. The fixture resets process values, installs a fake
 * embedder as the process-wide embedding function, and removes it again after each test. Most
 * tests count the fake's calls to tell whether a build embedded every text again (six calls) or
 * kept or read its rows. Cache checks compare exact file bytes and the folder listing, so a
 * leftover temporary file or a replaced path shows.
 */
#include "session/retrieval.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/model.h"
#include "runtime/model_load.h"
#include "session/process_state.h"
#include "tests/session/tiny_checkpoint.h"
#include "tests/support/temp_folder.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Row dimension for most tests; a cache file holding the six fixture rows is 24 + 6 * 8 * 4 = 216
// bytes.
constexpr uint64_t kDim = 8;

// Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns
// a value; a failed load still returns null.
std::unique_ptr<Model> tiny_model() {
  const std::vector<uint8_t> bytes = test::tiny_session_checkpoint();
  std::unique_ptr<Model> m = load_model(bytes.data(), bytes.size(), 1);
  EXPECT_NE(m, nullptr);
  return m;
}

// Counts embeddings and answers with `values` (or, when empty, a vector made
// from the ids), remembering the ids of the last call.
struct FakeEmbedder {
  // Compared against multiples of six, one call per fixture text, to tell a rebuild from a cache
  // hit.
  int calls = 0;
  std::vector<int32_t> last_ids;
  // When not empty, this vector is returned unchanged on every call, whatever the ids.
  std::vector<float> values;
  // Length of the id-derived vector; zero makes embed return an empty vector, which the code under
  // test treats as a failed embedding.
  size_t length = kDim;
  // Carries this object's address as context, so the callback stays bound to this embedder; the
  // fixture installs its address in SetUp.
  EmbeddingFunction function{this, &FakeEmbedder::embed};

  static std::vector<float> embed(void* context, Model&, const std::vector<int32_t>& ids) {
    auto* self = static_cast<FakeEmbedder*>(context);
    self->calls++;
    self->last_ids = ids;
    if (!self->values.empty()) return self->values;
    std::vector<float> v(self->length, 0.0f);
    // Each id adds one to the slot (id + position) mod length, e.g. ids {1, 5} with length 8 fill
    // slots 1 and 6; the empty check avoids taking a modulo by zero.
    for (size_t i = 0; i < ids.size() && !v.empty(); ++i) v[(static_cast<size_t>(ids[i]) + i) % v.size()] += 1.0f;
    return v;
  }
};

// A missing or unreadable file yields an empty vector, because the failed stream yields no
// characters.
std::vector<uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates, so the file ends up holding exactly these bytes.
void put_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes little-endian into bytes that already exist; the caller must keep at + 4 within the
// buffer.
void set_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// memcpy moves the float's bit pattern into an integer without a pointer cast.
void set_f32(std::vector<uint8_t>& b, size_t at, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  set_u32(b, at, v);
}

// Names in the folder, so a leftover temporary file shows.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Retrieval : public ::testing::Test {
 protected:
  // Values are reset before the fake is installed, so nothing from an earlier test carries over;
  // the six texts tool0 to tool5 are the inputs of most tests.
  void SetUp() override {
    reset_process_values();
    model_ = tiny_model();
    set_embedding_function(&embedder_.function);
    for (int i = 0; i < 6; ++i) texts_.push_back("{\"name\":\"tool" + std::to_string(i) + "\"}");
  }
  // Uninstalls the fake so no later test calls into this fixture's embedder.
  void TearDown() override {
    set_embedding_function(nullptr);
    reset_process_values();
  }
  std::string path(const char* name) const { return folder_.file(name); }
  // A fresh process: an empty index.
  ToolIndex build(const std::string& cache_path, uint64_t dim = kDim) {
    ToolIndex index;
    EXPECT_TRUE(build_tool_index(index, texts_, cache_path, dim, *model_));
    return index;
  }
  // The value that the cache header's hash field must hold for these texts and this model.
  uint64_t hash() const { return tool_index_hash(model_->window_length, texts_); }

  std::unique_ptr<Model> model_;
  FakeEmbedder embedder_;
  const test::TempFolder folder_{"retrieval"};
  // Declared after folder_, and members are initialised in declaration order, so the folder exists
  // before this reference binds to its path.
  const fs::path& dir_ = folder_.path();
  std::vector<std::string> texts_;
};

TEST(ToolIndexHash, WindowBytesThenEachTextWithAnEndStep) {
  // The plain definition over the byte list.
  const auto reference = [](const std::vector<uint8_t>& bytes) {
    // XOR each byte in, then multiply, starting from zero.
    uint64_t h = 0;
    for (const uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
    return h;
  };
  // The window length enters as eight bytes, most significant first, so 0x01020304 gives
  // 0,0,0,0,1,2,3,4; every text ends with 0xFF 0xFF, and the empty text still adds its end bytes.
  EXPECT_EQ(tool_index_hash(0x01020304, {"ab", ""}),
            reference({0, 0, 0, 0, 1, 2, 3, 4, 'a', 'b', 0xFF, 0xFF}));
  // Negative window lengths are sign-extended.
  EXPECT_EQ(tool_index_hash(-2, {"\xFF"}), reference({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF}));
  // The end bytes keep the boundary between texts, so moving a character from one text into the
  // next changes the hash.
  EXPECT_NE(tool_index_hash(7, {"ab", "c"}), tool_index_hash(7, {"a", "bc"}));
  EXPECT_NE(tool_index_hash(7, {"ab"}), tool_index_hash(8, {"ab"}));
}

// The embedded ids are the beginning id followed by the encoded ids, cut to the cap; a cap below
// one still keeps the beginning id.
TEST_F(Retrieval, EmbedTextCapsTheIdsAndKeepsTheBeginningId) {
  std::vector<int32_t> encoded = tokenizer_encode(model_->tokenizer, "turn on the lights", true);
  ASSERT_GT(encoded.size(), 2u);
  embed_text(*model_, "turn on the lights", 100);
  std::vector<int32_t> all{model_->tokenizer.bos_id};
  all.insert(all.end(), encoded.begin(), encoded.end());
  EXPECT_EQ(embedder_.last_ids, all);
  for (const int32_t cap : {1, 0, -5}) {
    embed_text(*model_, "turn on the lights", cap);
    EXPECT_EQ(embedder_.last_ids, std::vector<int32_t>{model_->tokenizer.bos_id}) << cap;
  }
  // Cap 3: the beginning id plus the first two encoded ids.
  embed_text(*model_, "turn on the lights", 3);
  EXPECT_EQ(embedder_.last_ids, std::vector<int32_t>(all.begin(), all.begin() + 3));
}

// An empty embedding is a failed one (the default on a model without a
// head, or a side pass that could not run): the build fails, and neither
// the index nor the file takes a row of zeros.
TEST_F(Retrieval, AnEmptyEmbeddingFailsTheBuildAndLeavesIndexAndFileAlone) {
  const std::string file = path("tools.cache");
  ToolIndex index = build(file);
  // Kept to show that the failed builds below change nothing.
  const ToolIndex healthy = index;
  const std::vector<uint8_t> bytes = file_bytes(file);
  // A seventh text changes the inputs, so the build cannot reuse its rows and must embed again.
  texts_.push_back("{\"name\":\"tool6\"}");
  for (const bool default_function : {true, false}) {
    SCOPED_TRACE(default_function ? "default" : "empty fake");
    if (default_function) {
      set_embedding_function(nullptr);
      // With no function installed, embedding yields an empty vector.
      EXPECT_TRUE(embed_text(*model_, "hello", 10).empty());
    } else {
      set_embedding_function(&embedder_.function);
      embedder_.length = 0;
    }
    EXPECT_FALSE(build_tool_index(index, texts_, file, kDim, *model_));
    EXPECT_EQ(index.rows, healthy.rows);
    EXPECT_EQ(index.input_hash, healthy.input_hash);
    EXPECT_EQ(index.cache_path, file);
    EXPECT_EQ(file_bytes(file), bytes);
    ToolIndex fresh;
    // A fresh index fails the same way and creates no file at the new path, which the folder check
    // below confirms.
    EXPECT_FALSE(build_tool_index(fresh, texts_, path("new.cache"), kDim, *model_));
    EXPECT_TRUE(fresh.rows.empty());
  }
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"tools.cache"});
}

TEST_F(Retrieval, RowsAreUnitLengthAndKeptWhileTheInputsStay) {
  // Builds into the process-wide index with no cache path.
  ToolIndex& index = tool_index;
  EXPECT_TRUE(build_tool_index(index, texts_, "", kDim, *model_));
  EXPECT_EQ(embedder_.calls, 6);
  ASSERT_EQ(index.rows.size(), 6u);
  for (const std::vector<float>& row : index.rows) {
    ASSERT_EQ(row.size(), kDim);
    double sum = 0;
    for (const float x : row) sum += double{x} * x;
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
  // Same texts, window and dimension: nothing is embedded.
  EXPECT_TRUE(build_tool_index(index, texts_, "", kDim, *model_));
  EXPECT_EQ(embedder_.calls, 6);

  // Turns the final brace of one text into a bracket; the whole index is embedded again, all six
  // texts and not only the changed one.
  texts_[2].back() = ']';
  EXPECT_TRUE(build_tool_index(index, texts_, "", kDim, *model_));
  EXPECT_EQ(embedder_.calls, 12);
  model_->window_length += 1;
  EXPECT_TRUE(build_tool_index(index, texts_, "", kDim, *model_));
  EXPECT_EQ(embedder_.calls, 18);
  // The dimension is not part of the hash but still forces a rebuild.
  EXPECT_TRUE(build_tool_index(index, texts_, "", kDim - 1, *model_));
  EXPECT_EQ(embedder_.calls, 24);
  EXPECT_EQ(index.rows[0].size(), kDim - 1);
}

TEST_F(Retrieval, ShortAndLongEmbeddingsBecomeRowsOfTheDimension) {
  // Three values: the rows are padded with zeros up to kDim, and the file holds full kDim rows.
  embedder_.length = 3;
  ToolIndex index = build(path("c.bin"));
  ASSERT_EQ(index.rows.size(), 6u);
  for (const std::vector<float>& row : index.rows) {
    ASSERT_EQ(row.size(), kDim);
    for (size_t i = 3; i < kDim; ++i) EXPECT_EQ(row[i], 0.0f);
  }
  EXPECT_EQ(file_bytes(path("c.bin")).size(), 24 + 6 * kDim * 4);

  embedder_.length = 20;
  // Twenty ones are cut to four and normalised: each becomes 1 / sqrt(4) = 0.5; the empty path
  // writes no file.
  embedder_.values.assign(20, 1.0f);
  index = build("", 4);
  for (const std::vector<float>& row : index.rows) {
    ASSERT_EQ(row.size(), 4u);
    for (const float x : row) EXPECT_NEAR(x, 0.5f, 1e-6f);
  }
}

TEST_F(Retrieval, TheCacheFileIsWrittenThenReadByTheNextProcess) {
  const std::string file = path("tools.cache");
  const ToolIndex first = build(file);
  EXPECT_EQ(embedder_.calls, 6);
  EXPECT_EQ(first.cache_path, file);
  const std::vector<uint8_t> bytes = file_bytes(file);
  ASSERT_EQ(bytes.size(), 24 + 6 * kDim * 4);
  // Layout: "TLOZ", then version 2, dimension and row count as little-endian 32-bit values at 4, 8
  // and 12, the 64-bit hash at 16, and rows from 24.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "TLOZ");
  const uint8_t version_dim_rows[] = {2, 0, 0, 0, kDim, 0, 0, 0, 6, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data() + 4, version_dim_rows, sizeof version_dim_rows), 0);
  uint64_t h = 0;
  // Reassembles the little-endian hash from its most significant byte down.
  for (int i = 7; i >= 0; --i) h = (h << 8) | bytes[16 + static_cast<size_t>(i)];
  EXPECT_EQ(h, hash());

  // A fresh index reads the file written by the first build, so there are no new calls.
  const ToolIndex second = build(file);
  EXPECT_EQ(embedder_.calls, 6);
  EXPECT_EQ(second.rows, first.rows);
  EXPECT_EQ(second.cache_path, file);

  // The path is not hashed: a moved file is read where it now is.
  const std::string moved = path("moved.cache");
  fs::rename(file, moved);
  EXPECT_EQ(build(moved).rows, first.rows);
  EXPECT_EQ(embedder_.calls, 6);
}

TEST_F(Retrieval, UnchangedInputsWithTheSamePathNeitherReadNorWrite) {
  const std::string file = path("a.cache");
  ToolIndex index = build(file);
  // With the file gone, rebuilding the same index with unchanged inputs and path neither embeds
  // nor writes the file again.
  fs::remove(file);
  EXPECT_TRUE(build_tool_index(index, texts_, file, kDim, *model_));
  EXPECT_FALSE(fs::exists(file));
  // A new path with unchanged inputs gets the existing rows.
  const std::string other = path("b.cache");
  // A different path gets the rows already held, written without embedding.
  EXPECT_TRUE(build_tool_index(index, texts_, other, kDim, *model_));
  EXPECT_EQ(embedder_.calls, 6);
  EXPECT_EQ(index.cache_path, other);
  ToolIndex copy;
  EXPECT_TRUE(read_embedding_cache(copy, other, 6, kDim, hash()));
  EXPECT_EQ(copy.rows, index.rows);
}

TEST_F(Retrieval, ForeignOrDamagedFilesAreIgnoredAndRewritten) {
  const std::string file = path("tools.cache");
  const ToolIndex good = build(file);
  const std::vector<uint8_t> original = file_bytes(file);
  // Offset of the sixth row: 24 + 5 * 8 * 4 = 184.
  const size_t last_row = 24 + 5 * kDim * 4;
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>&, size_t last_row);
  } cases[] = {
      {"magic", [](std::vector<uint8_t>& b, size_t) { b[0] = 'Z'; }},
      {"version 1", [](std::vector<uint8_t>& b, size_t) { set_u32(b, 4, 1); }},
      {"dimension", [](std::vector<uint8_t>& b, size_t) { set_u32(b, 8, kDim + 1); }},
      {"row count", [](std::vector<uint8_t>& b, size_t) { set_u32(b, 12, 5); }},
      {"hash", [](std::vector<uint8_t>& b, size_t) { b[23] ^= 1; }},
      {"truncated header", [](std::vector<uint8_t>& b, size_t) { b.resize(20); }},
      {"truncated in the last row", [](std::vector<uint8_t>& b, size_t) { b.resize(b.size() - 2); }},
      {"NaN", [](std::vector<uint8_t>& b, size_t at) { set_f32(b, at + 4, std::numeric_limits<float>::quiet_NaN()); }},
      {"infinity", [](std::vector<uint8_t>& b, size_t) { set_f32(b, 24, -std::numeric_limits<float>::infinity()); }},
      {"empty", [](std::vector<uint8_t>& b, size_t) { b.clear(); }},
      {"a row of zeros", [](std::vector<uint8_t>& b, size_t at) {
         for (size_t i = 0; i < kDim; ++i) set_f32(b, at + 4 * i, 0.0f);
       }},
  };
  int expected_calls = 6;
  // Each case damages a copy of the good file; reading must fail and clear the probe's row, and
  // the build embeds all six again and writes bytes equal to the original.
  for (const Case& c : cases) {
    std::vector<uint8_t> damaged = original;
    c.damage(damaged, last_row);
    put_file(file, damaged);
    ToolIndex probe;
    // A row placed in advance shows that a rejected file clears the rows.
    probe.rows = {{1.0f}};
    EXPECT_FALSE(read_embedding_cache(probe, file, 6, kDim, hash())) << c.name;
    EXPECT_TRUE(probe.rows.empty()) << c.name;

    const ToolIndex rebuilt = build(file);
    expected_calls += 6;
    EXPECT_EQ(embedder_.calls, expected_calls) << c.name;
    EXPECT_EQ(rebuilt.rows, good.rows) << c.name;
    EXPECT_EQ(file_bytes(file), original) << c.name;
  }
  // No temporary file is left beside the cache.
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"tools.cache"});
}

TEST_F(Retrieval, ReadingMatchesAndIgnoresTrailingBytes) {
  const std::string file = path("t.cache");
  const ToolIndex good = build(file);
  std::vector<uint8_t> bytes = file_bytes(file);
  // Three extra bytes after the last row do not stop the read.
  bytes.insert(bytes.end(), {1, 2, 3});
  put_file(file, bytes);
  ToolIndex index;
  EXPECT_TRUE(read_embedding_cache(index, file, 6, kDim, hash()));
  EXPECT_EQ(index.rows, good.rows);

  // A missing file leaves the rows as they were.
  index.rows = {{0.5f}};
  // Unlike a damaged file, a missing one leaves the rows unchanged.
  EXPECT_FALSE(read_embedding_cache(index, path("missing"), 6, kDim, hash()));
  EXPECT_EQ(index.rows, std::vector<std::vector<float>>{{0.5f}});

  // Zero rows: the header alone.
  ToolIndex none;
  none.rows.clear();
  // Zero rows give a file of the 24-byte header alone, which reads back as an empty index.
  write_embedding_cache(none, path("zero"), kDim, 77);
  EXPECT_EQ(file_bytes(path("zero")).size(), 24u);
  none.rows = {{1.0f}};
  EXPECT_TRUE(read_embedding_cache(none, path("zero"), 0, kDim, 77));
  EXPECT_TRUE(none.rows.empty());
}

TEST_F(Retrieval, AnUnwritablePlaceGetsNoFileAndTheRowsStillServe) {
  const fs::path plain_file = dir_ / "not-a-folder";
  put_file(plain_file, {'x'});
  const std::string below_file = (plain_file / "tools.cache").string();
  // The path lies below a regular file, so no file can be created there; the build still succeeds
  // with its rows.
  ToolIndex index = build(below_file);
  EXPECT_EQ(index.rows.size(), 6u);
  EXPECT_EQ(index.cache_path, below_file);  // not tried again for the same inputs

  const fs::path locked = dir_ / "locked";
  fs::create_directories(locked);
  // Read and execute only; a user that ignores permissions, such as root, can still write, so the
  // test is skipped then.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(locked.c_str(), W_OK) == 0) GTEST_SKIP() << "permissions are not enforced for this user";
  index = build((locked / "tools.cache").string());
  EXPECT_EQ(index.rows.size(), 6u);
  // Nothing at all, not even a temporary file, is created in the locked folder.
  EXPECT_TRUE(fs::is_empty(locked));
}

TEST_F(Retrieval, AFailedWriteNeverRemovesTheHostsPath) {
  const std::string file = path("tools.cache");
  put_file(file, {'o', 'l', 'd'});
  // Files may grow to 100 bytes only: the write fails part-way.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
  // process.
  struct sigaction ignore {}, old_action{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit small = saved;
  // 100 bytes is less than the 216-byte file, so the write stops part-way.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const ToolIndex index = build(file);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  EXPECT_EQ(index.rows.size(), 6u);
  // The old contents survive, so the target is replaced only after a complete write.
  EXPECT_EQ(file_bytes(file), (std::vector<uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"tools.cache"});

  // A folder at the path cannot be replaced; it stays, and no temporary file is left.
  const fs::path folder = dir_ / "folder.cache";
  fs::create_directories(folder / "inside");
  // Writing to a folder's path leaves the folder and its contents in place.
  write_embedding_cache(index, folder.string(), kDim, hash());
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_EQ(folder_names(dir_), (std::vector<std::string>{"folder.cache", "tools.cache"}));
}

// A pipe, a device or a folder at the path is no cache file: it is neither
// read (a pipe would block init until a writer came) nor replaced.
TEST_F(Retrieval, APathThatIsNotARegularFileIsNoCacheFile) {
  const fs::path pipe = dir_ / "pipe.cache";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path device = dir_ / "device.cache";
  // A symlink to a character device.
  fs::create_symlink("/dev/zero", device);
  const fs::path folder = dir_ / "folder.cache";
  fs::create_directories(folder);
  const struct {
    fs::path path;
    bool (*kept)(const fs::path&);
  } cases[] = {
      {pipe, [](const fs::path& p) { return fs::is_fifo(p); }},
      {device, [](const fs::path& p) { return fs::is_symlink(p) && fs::is_character_file(p); }},
      {folder, [](const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }},
  };
  int expected_calls = 0;
  for (const auto& c : cases) {
    ToolIndex probe;
    // A row placed in advance shows that these paths, unlike damaged files, leave the rows as they
    // were.
    probe.rows = {{0.5f}};
    ::alarm(10);  // a blocking open ends the test run instead of hanging it
    EXPECT_FALSE(read_embedding_cache(probe, c.path.string(), 6, kDim, hash())) << c.path;
    // The build cannot use the path, so it embeds all six texts again.
    const ToolIndex index = build(c.path.string());
    ::alarm(0);
    EXPECT_EQ(probe.rows, std::vector<std::vector<float>>{{0.5f}}) << c.path;
    expected_calls += 6;
    EXPECT_EQ(embedder_.calls, expected_calls) << c.path;
    EXPECT_EQ(index.rows.size(), 6u) << c.path;
    EXPECT_TRUE(c.kept(c.path)) << c.path;
  }
  EXPECT_EQ(folder_names(dir_), (std::vector<std::string>{"device.cache", "folder.cache", "pipe.cache"}));
}

TEST(ScoreOrder, DescendingWithLowerIndexFirstAndNaNLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> scores;
    std::vector<int32_t> order;
  } cases[] = {
      {{0.9f, 0.7f, 0.9f, 0.1f, 0.7f, 0.5f, 0.7f}, {0, 2, 1, 4, 6, 5, 3}},
      {{nan, 0.0f, -inf, nan, inf, -1.0f}, {4, 1, 5, 0, 2, 3}},  // NaN ties with -inf by index
      {{0.0f, -0.0f, nan, 0.0f}, {0, 1, 3, 2}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> indices(c.scores.size());
    // The indices start in reverse, so the index order among ties must come from the sort and not
    // from the input.
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<int32_t>(indices.size() - 1 - i);
    sort_tools_by_score(indices, c.scores);
    EXPECT_EQ(indices, c.order);
  }
  // Indices without a score rank last, by index.
  std::vector<int32_t> indices{5, 1, 0, -1};
  // Indices -1 and 5 have no score and come after the scored ones, in ascending order.
  sort_tools_by_score(indices, {0.2f, 0.4f});
  EXPECT_EQ(indices, (std::vector<int32_t>{1, 0, -1, 5}));
}

TEST_F(Retrieval, ChoosesTheFiveBestFittingToolsAscending) {
  SessionState s;
  s.tool_texts = {"a", "b", "c", "d", "e"};
  // Five tools or fewer are all returned without embedding the query.
  EXPECT_EQ(choose_tools(*model_, s, "anything"), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(embedder_.calls, 0);

  // Rows that give the scores of the table above against the query e0.
  const std::vector<float> scores{0.9f, 0.7f, 0.9f, 0.1f, 0.7f, 0.5f, 0.7f};
  s.tool_texts.assign(7, "t");
  // Unit rows (v, sqrt(1 - v²)); the query {3, 0, 5} cut to two values and normalised is {1, 0},
  // so each score is v, and the top five, 0, 2, 1, 4 and 6, are returned ascending.
  for (const float v : scores) s.tool_rows.push_back({v, std::sqrt(1.0f - v * v)});
  tool_index.dim = 2;
  embedder_.values = {3.0f, 0.0f, 5.0f};  // cut to the index's dimension, then normalised
  EXPECT_EQ(choose_tools(*model_, s, "query"), (std::vector<int32_t>{0, 1, 2, 4, 6}));

  // An empty query embedding scores every tool 0.
  embedder_.values.clear();
  embedder_.length = 0;
  // All scores are zero, so the first five indices win.
  EXPECT_EQ(choose_tools(*model_, s, "query"), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  // NaN in the query: every score is NaN, so the order falls back to the index.
  embedder_.values = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
  EXPECT_EQ(choose_tools(*model_, s, "query"), (std::vector<int32_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace tarvex
