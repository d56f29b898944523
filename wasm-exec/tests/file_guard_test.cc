#include "wasm-exec/file_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/digests.h"
#include "file-guard/check.h"
#include "test_files.h"

namespace qm::wasm {
namespace {

using namespace std::chrono_literals;
using fileguard::DocKind;

// A resource folder holding a stub checker as file-guard.wasm, with its row.
class StubFolder {
 public:
  explicit StubFolder(const std::string& stem) : module_(testing::guest(stem)) {
    char tmpl[] = "/tmp/qm-guard-XXXXXX";
    dir_ = mkdtemp(tmpl);
    put();
  }
  ~StubFolder() { std::filesystem::remove_all(dir_); }
  void put() const { std::ofstream(dir_ + "/file-guard.wasm", std::ios::binary) << module_; }
  void remove() const { std::filesystem::remove(dir_ + "/file-guard.wasm"); }
  const std::string& dir() const { return dir_; }
  SandboxArtifact artifact() const {
    return {"file-guard.wasm", "0.12.0", core::sha256_hex(module_), "a test stub"};
  }

 private:
  std::string module_;
  std::string dir_;
};

// Small budgets keep the runaway stubs short.
constexpr GuestBudget kStubBudget{50'000'000, std::chrono::seconds(20), 536'870'912};

std::string sentence(const fileguard::Checked<fileguard::Report>& r) {
  return r.ok() ? "accepted" : r.error().sentence;
}

// Whether a refusal judged the file or the check could not be made.
template <typename T>
std::string kind(const fileguard::Checked<T>& r) {
  if (r.ok()) return "accepted";
  return r.error().is_verdict() ? "verdict" : "engine failure";
}

TEST(FileGuardRunner, InputsUpTo20MiBReachTheCheckerAndLargerOnesAreRefusedFirst) {
  StubFolder stub("stub_entry");
  FileGuard guard(stub.dir(), stub.artifact(), kStubBudget);
  EXPECT_EQ(sentence(guard.check_document(DocKind::docx, "twelve bytes")), "docx 12");
  EXPECT_EQ(sentence(guard.check_document(DocKind::jpeg, "")), "jpeg 0");
  const std::string limit(MAX_GUARD_INPUT_BYTES, 'x');
  EXPECT_EQ(sentence(guard.check_document(DocKind::txt, limit)), "txt 20971520");
  EXPECT_EQ(sentence(guard.check_document(DocKind::txt, limit + "x")),
            "the file is larger than the 20 MB limit");
  EXPECT_EQ(kind(guard.check_document(DocKind::txt, limit + "x")), "verdict");
  auto image = guard.prepare_image(limit + "x");
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().sentence, "the image is larger than the 20 MB limit");
  EXPECT_EQ(kind(image), "verdict");
  auto prepared = guard.prepare_image("img");
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().sentence, "prepare-image 3");
  EXPECT_EQ(guard.compilations(), 1u);
}

TEST(FileGuardRunner, EndsOfAStubAreJudgedWithTheirSentences) {
  const struct {
    const char* stub;
    GuestBudget budget;
    std::string sentence;
  } cases[] = {
      {"stub_flood", kStubBudget, "the file check produced too much output"},
      {"stub_exit1", kStubBudget,
       "the file could not be confirmed safe (the check stopped before it finished), so it was "
       "refused"},
      {"spin_start", kStubBudget,
       "the file could not be confirmed safe (checking it took too long), so it was refused"},
      {"spin_start", GuestBudget{1'000'000'000'000, 300ms, 536'870'912},
       "the file could not be confirmed safe (checking it took too long), so it was refused"},
      {"stub_grow_trap", kStubBudget,
       "the file could not be confirmed safe (checking it needed too much memory), so it was "
       "refused"},
      {"foreign", kStubBudget,
       "the file could not be confirmed safe (the check stopped before it finished), so it was "
       "refused"},
  };
  for (const auto& c : cases) {
    StubFolder stub(c.stub);
    FileGuard guard(stub.dir(), stub.artifact(), c.budget);
    const auto answer = guard.check_document(DocKind::docx, "x");
    EXPECT_EQ(sentence(answer), c.sentence) << c.stub;
    EXPECT_EQ(kind(answer), "engine failure") << c.stub;
  }
}

TEST(FileGuardRunner, AMissingModuleIsPickedUpOnceItIsBack) {
  StubFolder stub("stub_entry");
  stub.remove();
  FileGuard guard(stub.dir(), stub.artifact(), kStubBudget);
  const std::string missing = sentence(guard.check_document(DocKind::pdf, "x"));
  EXPECT_EQ(missing.rfind("missing sandbox artifact " + stub.dir() + "/file-guard.wasm: ", 0), 0u)
      << missing;
  EXPECT_EQ(kind(guard.check_document(DocKind::pdf, "x")), "engine failure");
  stub.put();
  EXPECT_EQ(sentence(guard.check_document(DocKind::pdf, "x")), "pdf 1");
}

TEST(FileGuardRunner, AChangedModuleIsRefusedWithBothDigests) {
  StubFolder stub("stub_entry");
  SandboxArtifact pinned = stub.artifact();
  const std::string found = pinned.sha256;
  pinned.sha256[0] = pinned.sha256[0] == '0' ? '1' : '0';
  FileGuard guard(stub.dir(), pinned, kStubBudget);
  EXPECT_EQ(sentence(guard.check_document(DocKind::pdf, "x")),
            "sandbox artifact file-guard.wasm failed its checksum (expected " + pinned.sha256 +
                ", found " + found + "); refusing to run");
  EXPECT_EQ(kind(guard.check_document(DocKind::pdf, "x")), "engine failure");
}

TEST(FileGuardRunner, ChecksStartedTogetherCompileOnce) {
  StubFolder stub("stub_entry");
  FileGuard guard(stub.dir(), stub.artifact(), kStubBudget);
  std::vector<std::string> answers(3);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back(
        [&, i] { answers[i] = sentence(guard.check_document(DocKind::csv, "abc")); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "csv 3");
  EXPECT_EQ(guard.compilations(), 1u);
}

// The real checker module in the guest answers as the native checks do.
TEST(FileGuardRunner, TheCheckerModuleAnswersAsTheNativeChecks) {
  const std::string share = std::string(QM_SHARE_DIR) + "/wasm-exec";
  if (!std::filesystem::exists(share + "/file-guard.wasm")) {
    GTEST_SKIP() << "no guest toolchain in this build";
  }
  FileGuard guard(share);
  const struct {
    DocKind kind;
    std::string bytes;
  } cases[] = {
      {DocKind::txt, "Plain text, two lines.\nThe second."},
      {DocKind::csv, "a,b\n1,2\n3,4\n"},
      {DocKind::csv, std::string("a,b\n\0\x01", 6)},
      {DocKind::pdf, "%PDF-1.4 not really"},
      {DocKind::png, "\x89PNG\r\n\x1a\n truncated"},
      {DocKind::docx, "PK\x03\x04 broken"},
      {DocKind::xlsx, ""},
  };
  for (const auto& c : cases) {
    const auto native = fileguard::check_file(c.kind, c.bytes);
    const auto guest = guard.check_document(c.kind, c.bytes);
    ASSERT_EQ(native.ok(), guest.ok()) << c.bytes << ": " << sentence(guest);
    if (native.ok()) {
      EXPECT_EQ(*native, *guest) << c.bytes;
    } else {
      EXPECT_EQ(native.error().sentence, guest.error().sentence) << c.bytes;
    }
  }
}

}  // namespace
}  // namespace qm::wasm
