// A call's collected files reach the caller as the only copy the host
// holds: a run may leave 1.3 GiB of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "test_files.h"
#include "wasm-exec/guest.h"

namespace qm::wasm::guest_output_test {
namespace {

std::size_t status_bytes(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size())) * 1024;
  return 0;
}

TEST(GuestOutput, TheHostHoldsACallsFilesOnce) {
  auto engine = GuestEngine::create();
  const GuestBudget budget{1'000'000'000, std::chrono::seconds(60), 536'870'912};
  auto module = engine->compile(testing::guest("big_files"), budget);
  ASSERT_TRUE(module.ok()) << module.error();
  GuestWasiContext c = guest_wasi_context();
  c.args = {"guest"};
  c.stdout_capacity = 4096;
  c.stderr_capacity = 4096;
  c.folders.push_back({"/work", true, true, {}});
  constexpr std::size_t kFiles = 8, kFileBytes = 16u << 20;
  const std::size_t before = status_bytes("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  auto end = engine->call(**module, c, budget);
  const std::size_t peak = status_bytes("VmHWM");
  ASSERT_TRUE(end.ok()) << end.error();
  ASSERT_EQ(end->kind, GuestEndKind::returned) << end->message;
  ASSERT_EQ(end->files.size(), kFiles);
  for (const auto& f : end->files) EXPECT_EQ(f.bytes.size(), kFileBytes) << f.path;
  // One copy and what reading it costs; a second copy would be as large again.
  const std::size_t output = kFiles * kFileBytes;
  const std::size_t growth = peak - std::min(before, peak);
  EXPECT_LT(growth, output + output / 2) << "the host's peak grew by " << (growth >> 20)
                                         << " MiB for " << (output >> 20) << " MiB of files";
}

// A sidecar that names one of its parts for two files: the host keeps each
// part once, so it refuses such a list rather than hand out an empty copy.
TEST(GuestOutput, AFileListThatNamesAPartTwiceIsRefused) {
  std::string source = testing::read_file(QM_SIDECAR_MAIN);
  const std::string from = "if (m.outcome) finish(";
  const auto at = source.find(from);
  ASSERT_NE(at, std::string::npos);
  source.insert(
      at, "if (m.outcome && m.outcome.files.length) m.outcome.files.push(m.outcome.files[0]); ");
  GuestEngine::Options options;
  options.sidecar_source = source;
  auto engine = GuestEngine::create(options);
  const GuestBudget budget{1'000'000'000, std::chrono::seconds(60), 536'870'912};
  auto module = engine->compile(testing::guest("folders"), budget);
  ASSERT_TRUE(module.ok()) << module.error();
  GuestWasiContext c = guest_wasi_context();
  c.args = {"guest"};
  c.stdout_capacity = 4096;
  c.stderr_capacity = 4096;
  c.folders.push_back({"/inputs", false, false, {{"in.txt", "input bytes"}}});
  c.folders.push_back({"/work", true, true, {}});
  auto end = engine->call(**module, c, budget);
  ASSERT_FALSE(end.ok()) << end->files.size() << " files";
  EXPECT_NE(end.error().find("file list is malformed"), std::string::npos) << end.error();
}

}  // namespace
}  // namespace qm::wasm::guest_output_test
