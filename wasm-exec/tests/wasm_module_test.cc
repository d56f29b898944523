/*
 * Checks that a module is split into sections and joined again without changing a byte, and that
 * bad input is refused with an exact text and byte offset. The modules come from the assembled
 * guests or are written out by hand after an eight-byte header. The last test edits a parsed
 * module and passes it through the writer and the reader once more.
 */
#include "wasm-exec/wasm_module.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <filesystem>

#include "test_files.h"

namespace qm::wasm {
namespace {

using testing::guest;

// The length is given because the text starts with a zero byte, where a plain C string would end.
std::string header() { return std::string("\0asm\x01\0\0\0", 8); }

TEST(WasmModule, ReadingThenWritingGivesTheBytesBack) {
  std::vector<std::string> modules = {guest("loop"), guest("grow"), guest("features")};
  // This module is optional: without it the round trip still runs on the three guests.
  if (std::filesystem::exists(QM_FILE_GUARD_WASM))
    modules.push_back(testing::read_file(QM_FILE_GUARD_WASM));
  for (const auto& bytes : modules) {
    ASSERT_FALSE(bytes.empty());
    auto m = read_module(bytes);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(write_module(*m), bytes);
  }
}

// The header takes bytes 0 to 7, so a first section starts at byte 8. With its id, its size and
// one byte of payload it ends at 10, which puts the second section, the one refused for its order,
// at byte 11.
TEST(WasmModule, RefusesMalformedFramesWithASentence) {
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "not a WebAssembly module (no magic number)"},
      {"\0asm", "not a WebAssembly module (no magic number)"},
      {std::string("\0asn\x01\0\0\0", 8), "not a WebAssembly module (no magic number)"},
      {std::string("\0asm\x02\0\0\0", 8), "unsupported WebAssembly binary version"},
      {header() + "\x01", "truncated section at byte 8"},
      {header() + "\x01\x05\x00", "truncated section at byte 8"},
      {header() + "\x01\xff\xff\xff\xff\x7f", "truncated section at byte 8"},
      {header() + std::string("\x0e\x00", 2), "unknown section id 14 at byte 8"},
      {header() + std::string("\x03\x01\x00\x01\x01\x00", 6),
       "section out of order or repeated at byte 11"},
      {header() + std::string("\x01\x01\x00\x01\x01\x00", 6),
       "section out of order or repeated at byte 11"},
      {header() + std::string("\x00\x02\x05"
                              "a",
                              4),
       "malformed custom section name at byte 8"},
  };
  for (const auto& c : cases) {
    auto m = read_module(c.bytes);
    ASSERT_FALSE(m.ok()) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(WasmModule, RefusesAModuleOverTheSizeCap) {
  // Untouched anonymous pages: the size must be refused before any is read.
  const std::size_t size = kMaxModuleBytes + 1;
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto m = read_module(std::string_view(static_cast<const char*>(pages), size));
  // Unmapped before the asserts, since a failing one returns from the test at once.
  munmap(pages, size);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().find("larger than"), std::string::npos);
}

// Sections follow the format's own order, not their ids: tag is 13 and global is 6, yet tag goes
// first. Adding global before tag shows that the place doesn't depend on the order of the calls.
TEST(WasmModule, InsertsAMissingSectionAtItsPlace) {
  auto m = read_module(header() + std::string("\x01\x01\x00\x0a\x01\x00", 6));  // type, code
  ASSERT_TRUE(m.ok()) << m.error();
  // A payload of one zero byte is a list with no items, so the section is well formed.
  m->find_or_insert(SectionId::global).payload = std::string("\x00", 1);
  m->find_or_insert(SectionId::tag).payload = std::string("\x00", 1);
  ASSERT_EQ(m->sections.size(), 4u);
  EXPECT_EQ(m->sections[1].id, SectionId::tag);
  EXPECT_EQ(m->sections[2].id, SectionId::global);
  EXPECT_TRUE(read_module(write_module(*m)).ok());
}

}  // namespace
}  // namespace qm::wasm
