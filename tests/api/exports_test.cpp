// The built libtarvex.so, read as an ELF file: its dynamic symbol table
// defines exactly the six functions of the public header, it has a SONAME
// and it is marked never to be unloaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// ELF64 little-endian field readers; every offset is checked against the file.
struct Elf {
  std::vector<uint8_t> bytes;
  bool ok = true;

  uint64_t get(uint64_t at, int width) {
    if (at > bytes.size() || bytes.size() - at < static_cast<uint64_t>(width)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<uint64_t>(i)];
    return v;
  }
  std::string str(uint64_t at) {
    std::string s;
    while (at < bytes.size() && bytes[at] != 0) s.push_back(static_cast<char>(bytes[at++]));
    if (at >= bytes.size()) ok = false;
    return s;
  }
};

struct Section {
  uint32_t type;
  uint64_t offset, size, entsize;
  uint32_t link;
};

struct Dynamic {
  std::set<std::string> defined;  // global or weak, defined in the file
  std::string soname;
  uint64_t flags_1 = 0;
};

constexpr uint32_t kSymtabDyn = 11, kDynamic = 6;
constexpr uint64_t kDtSoname = 14, kDtFlags1 = 0x6ffffffb, kDf1Nodelete = 0x8;

bool read_dynamic(const std::string& path, Dynamic& d) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  Elf e;
  e.bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (e.bytes.size() < 64 || std::memcmp(e.bytes.data(), "\x7f" "ELF", 4) != 0 || e.bytes[4] != 2 ||
      e.bytes[5] != 1) {
    return false;
  }
  const uint64_t shoff = e.get(0x28, 8), shentsize = e.get(0x3A, 2), shnum = e.get(0x3C, 2);
  std::vector<Section> sections;
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t at = shoff + i * shentsize;
    sections.push_back({static_cast<uint32_t>(e.get(at + 4, 4)), e.get(at + 0x18, 8), e.get(at + 0x20, 8),
                        e.get(at + 0x38, 8), static_cast<uint32_t>(e.get(at + 0x28, 4))});
  }
  for (const Section& s : sections) {
    if (s.link >= sections.size()) continue;
    const uint64_t strtab = sections[s.link].offset;
    if (s.type == kSymtabDyn && s.entsize >= 24) {
      for (uint64_t at = s.offset; at + 24 <= s.offset + s.size; at += s.entsize) {
        const uint64_t name = e.get(at, 4), info = e.get(at + 4, 1), shndx = e.get(at + 6, 2);
        const uint64_t bind = info >> 4;
        if (shndx != 0 && (bind == 1 || bind == 2)) d.defined.insert(e.str(strtab + name));
      }
    } else if (s.type == kDynamic && s.entsize >= 16) {
      for (uint64_t at = s.offset; at + 16 <= s.offset + s.size; at += s.entsize) {
        const uint64_t tag = e.get(at, 8), value = e.get(at + 8, 8);
        if (tag == kDtSoname) d.soname = e.str(strtab + value);
        if (tag == kDtFlags1) d.flags_1 = value;
      }
    }
  }
  return e.ok;
}

TEST(SharedLibrary, ExportsExactlyTheSixFunctions) {
  Dynamic d;
  ASSERT_TRUE(read_dynamic(TARVEX_SHARED_LIBRARY, d)) << TARVEX_SHARED_LIBRARY;
  const std::set<std::string> six = {"tarvex_load",  "tarvex_init",  "tarvex_complete",
                                     "tarvex_reset", "tarvex_embed", "tarvex_last_error"};
  EXPECT_EQ(d.defined, six);
  EXPECT_TRUE(d.soname.starts_with("libtarvex.so.")) << d.soname;
  EXPECT_NE(d.flags_1 & kDf1Nodelete, 0u);
}

}  // namespace
