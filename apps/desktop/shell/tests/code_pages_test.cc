// Handing back a file's clean pages: the pages of a private read-only
// mapping leave the process and read the same after, while a mapping that
// holds a written page (as the loader's relocated constants do) keeps it.
#include "code_pages.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qm::desktop::code_pages_test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kPages = 16;

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// How many of the pages from `at` are in this process, by its page map.
size_t present_pages(const void* at, size_t pages) {
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SIZE_MAX;
  size_t present = 0;
  const uint64_t first = reinterpret_cast<uintptr_t>(at) / page_size();
  for (size_t i = 0; i < pages; ++i) {
    uint64_t entry = 0;
    if (pread(fd, &entry, sizeof entry, static_cast<off_t>((first + i) * sizeof entry)) !=
        sizeof entry) {
      close(fd);
      return SIZE_MAX;
    }
    if (entry >> 63) ++present;
  }
  close(fd);
  return present;
}

// The byte that page `i` of the test file is filled with.
char fill_of(size_t i) { return static_cast<char>('a' + i % 26); }

// A file of kPages pages, each filled with its own byte, in a folder of its
// own that goes with the test.
class CodePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-code-pages.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
    path_ = (folder_ / "code.bin").string();
    std::ofstream out(path_, std::ios::binary);
    for (size_t i = 0; i < kPages; ++i) out << std::string(page_size(), fill_of(i));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The file mapped private, with every page read.
  char* map_and_read(int prot) {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* at = mmap(nullptr, kPages * page_size(), prot, MAP_PRIVATE, fd, 0);
    close(fd);
    if (at == MAP_FAILED) return nullptr;
    auto* bytes = static_cast<char*>(at);
    volatile char sum = 0;
    for (size_t i = 0; i < kPages; ++i) sum = static_cast<char>(sum + bytes[i * page_size()]);
    return bytes;
  }

  fs::path folder_;
  std::string path_;
};

TEST_F(CodePagesTest, DropsOnlyTheMappingsNoPageOfWhichWasWritten) {
  struct Case {
    const char* name;
    bool write_first_page;  // then made read-only again, as relocated constants are
    bool dropped;
  };
  const Case cases[] = {
      {"read-only and only read: its pages go", false, true},
      {"written once, read-only since: kept whole", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char* bytes = map_and_read(c.write_first_page ? PROT_READ | PROT_WRITE : PROT_READ);
    ASSERT_NE(bytes, nullptr);
    if (c.write_first_page) {
      bytes[0] = 'W';
      ASSERT_EQ(mprotect(bytes, kPages * page_size(), PROT_READ), 0);
    }
    ASSERT_EQ(present_pages(bytes, kPages), kPages);

    const size_t handed_back = hand_back_clean_pages_of(path_);

    if (c.dropped) {
      EXPECT_EQ(handed_back, kPages * page_size());
      EXPECT_EQ(present_pages(bytes, kPages), 0u);
    } else {
      EXPECT_EQ(handed_back, 0u);
      EXPECT_EQ(present_pages(bytes, kPages), kPages);
    }
    // Whatever went, each page reads as it did.
    EXPECT_EQ(bytes[0], c.write_first_page ? 'W' : fill_of(0));
    for (size_t i = 1; i < kPages; ++i) EXPECT_EQ(bytes[i * page_size()], fill_of(i)) << i;
    munmap(bytes, kPages * page_size());
  }
}

TEST_F(CodePagesTest, LeavesOtherFilesAndWritableMappingsAlone) {
  char* readable = map_and_read(PROT_READ);
  char* writable = map_and_read(PROT_READ | PROT_WRITE);
  ASSERT_NE(readable, nullptr);
  ASSERT_NE(writable, nullptr);

  EXPECT_EQ(hand_back_clean_pages_of(path_ + ".other"), 0u);
  EXPECT_EQ(hand_back_clean_pages_of(""), 0u);
  EXPECT_EQ(present_pages(readable, kPages), kPages) << "a file not asked for lost its pages";

  // A writable mapping may be written at any moment: never dropped.
  hand_back_clean_pages_of(path_);
  EXPECT_EQ(present_pages(writable, kPages), kPages);
  EXPECT_EQ(present_pages(readable, kPages), 0u);
  munmap(readable, kPages * page_size());
  munmap(writable, kPages * page_size());
}

// The libraries of the program's own work are told by their file names,
// whatever folder and version; the toolkit's are not among them.
TEST(OwnWorkLibraries, AreToldByTheirFileNames) {
  struct Case {
    const char* path;
    bool ours;
  };
  const Case cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libsqlite3.so.0.8.6", true},
      {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", true},
      {"/usr/lib/x86_64-linux-gnu/libyaml-cpp.so.0.7.0", true},
      {"/opt/lib/libnettle.so", true},
      {"/usr/lib/x86_64-linux-gnu/libsqlite3.so.0.8.6 (deleted)", true},
      {"/usr/lib/x86_64-linux-gnu/libgtk-3.so.0.2406.32", false},
      {"/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0.19.9", false},
      {"/usr/lib/x86_64-linux-gnu/libsqlite3x.so.1", false},
      {"/usr/lib/x86_64-linux-gnu/libsqlite3", false},
      {"/home/user/libsqlite3.so.data/file", false},
      {"libcrypto.so.3", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_one_of_libraries(c.path, own_work_libraries()), c.ours) << c.path;
  }
}

// The program's executable and the libraries asked for are handed back in
// one reading of the maps, and nothing else.
TEST_F(CodePagesTest, HandsBackEveryFileAskedForInOneGo) {
  const std::string other_path = (folder_ / "libother.so.1").string();
  {
    std::ofstream out(other_path, std::ios::binary);
    for (size_t i = 0; i < kPages; ++i) out << std::string(page_size(), fill_of(i));
  }
  const std::string kept_path = (folder_ / "libkept.so.1").string();
  std::filesystem::copy_file(other_path, kept_path);
  auto map_read = [&](const std::string& file) -> char* {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* at = mmap(nullptr, kPages * page_size(), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (at == MAP_FAILED) return nullptr;
    volatile char sum = 0;
    for (size_t i = 0; i < kPages; ++i)
      sum = static_cast<char>(sum + static_cast<char*>(at)[i * page_size()]);
    return static_cast<char*>(at);
  };
  char* code = map_read(path_);
  char* other = map_read(other_path);
  char* kept = map_read(kept_path);
  ASSERT_NE(code, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(kept, nullptr);
  const std::string_view asked[] = {"libother"};
  const size_t handed_back = hand_back_program_pages(path_, asked);
  EXPECT_EQ(handed_back, 2 * kPages * page_size());
  EXPECT_EQ(present_pages(code, kPages), 0u);
  EXPECT_EQ(present_pages(other, kPages), 0u);
  EXPECT_EQ(present_pages(kept, kPages), kPages);
  EXPECT_EQ(other[3 * page_size()], fill_of(3));
  for (char* at : {code, other, kept}) munmap(at, kPages * page_size());
}

TEST(OwnCodePages, TheTestsOwnCodeGoesAndStillRuns) {
  EXPECT_GT(hand_back_own_code_pages(), 0u);
  // What runs after faults its pages back.
  EXPECT_GT(hand_back_own_code_pages(), 0u);
  // The start's hand-back takes the executable's pages too.
  EXPECT_GT(hand_back_start_pages(), 0u);
}

// This process's private, unwritten mappings of the web engine's speech
// libraries, each with its resident kilobytes.
struct SpeechMapping {
  uintptr_t start = 0, end = 0;
  size_t resident_kb = 0;
};
std::vector<SpeechMapping> clean_speech_mappings() {
  std::vector<SpeechMapping> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool speech = false;
  SpeechMapping current;
  while (std::getline(smaps, line)) {
    char perms[5] = {};
    int path_at = 0;
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &start, &end, perms, &path_at) >=
            3 &&
        path_at > 0) {
      speech = perms[0] == 'r' && perms[1] != 'w' && perms[3] == 'p' &&
               line.find("/libflite", static_cast<size_t>(path_at)) != std::string::npos;
      current = {start, end, 0};
      continue;
    }
    if (!speech) continue;
    if (line.rfind("Rss:", 0) == 0)
      current.resident_kb = std::strtoull(line.c_str() + 4, nullptr, 10);
    if (line.rfind("Anonymous:", 0) == 0) {
      if (std::strtoull(line.c_str() + 10, nullptr, 10) == 0) out.push_back(current);
      speech = false;
    }
  }
  return out;
}

size_t resident_kb(const std::vector<SpeechMapping>& mappings) {
  size_t sum = 0;
  for (const auto& m : mappings) sum += m.resident_kb;
  return sum;
}

// One of the engine's speech voices, loaded as the web engine loads it:
// whatever has faulted its clean pages in (the loader's relocations, here a
// read of each page too), the start's hand-back lets them go, and they read
// the same after.
TEST(IdleEngineLibraries, TheirCleanPagesGoWithTheStartsHandBack) {
  void* voice = dlopen("libflite_cmu_time_awb.so.1", RTLD_NOW | RTLD_LOCAL);
  if (voice == nullptr) {
    GTEST_SKIP() << "no speech voices here: " << dlerror();
  }
  auto mappings = clean_speech_mappings();
  ASSERT_FALSE(mappings.empty());
  volatile unsigned sum = 0;
  for (const auto& m : mappings) {
    for (uintptr_t at = m.start; at < m.end; at += page_size())
      sum = sum + *reinterpret_cast<const volatile unsigned char*>(at);
  }
  const unsigned read_before = sum;
  const size_t before = resident_kb(clean_speech_mappings());
  ASSERT_GT(before, 0u);
  hand_back_start_pages();
  EXPECT_EQ(resident_kb(clean_speech_mappings()), 0u) << "of " << before << " kB";
  sum = 0;
  for (const auto& m : mappings) {
    for (uintptr_t at = m.start; at < m.end; at += page_size())
      sum = sum + *reinterpret_cast<const volatile unsigned char*>(at);
  }
  EXPECT_EQ(sum, read_before);
  dlclose(voice);
}

}  // namespace
}  // namespace qm::desktop::code_pages_test
