// Staging the Python runtime into a cache folder, on the real pinned
// package archives of this build's resource folder.
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_files.h"
#include "wasm-exec/runtime_cache.h"

namespace qm::wasm {
namespace {

namespace fs = std::filesystem;

const std::string kShare = std::string(QM_SHARE_DIR) + "/wasm-exec";

// A temporary folder with a copy of the pinned archives and an empty cache.
class Staging : public ::testing::Test {
 protected:
  // Each test works on its own copies, because some of them damage or delete an archive. Only the
  // rows ending in "-site.zip" are copied, so staging here has to manage without the others.
  // GTEST_SKIP returns at once and keeps the test body from running; TearDown still clears the
  // folder.
  void SetUp() override {
    char tmpl[] = "/tmp/qm-staging-XXXXXX";
    root_ = mkdtemp(tmpl);
    artifacts_ = root_ + "/artifacts";
    cache_ = root_ + "/cache";
    fs::create_directories(artifacts_);
    fs::create_directories(cache_);
    for (const auto& row : python_artifacts()) {
      if (!row.file_name.ends_with("-site.zip")) continue;
      if (!fs::exists(kShare + "/" + row.file_name)) {
        GTEST_SKIP() << "run scripts/setup";
      }
      fs::copy_file(kShare + "/" + row.file_name, artifacts_ + "/" + row.file_name);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  // Folder iteration has no set order, so the names are sorted to let the tests compare the whole
  // list.
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cache_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The path follows from the artifact table alone, so a test can know it, or plant something
  // there, before anything is staged.
  std::string expected_runtime() const {
    return cache_ + "/runtime-" + runtime_key(python_artifacts());
  }

  std::string root_, artifacts_, cache_;
};

// Comparing the whole cache listing, and not just looking for the runtime, shows that staging
// leaves no half-built folder beside it.
TEST_F(Staging, StagesThePackagesAndTheProgramsModulesAllOrNothing) {
  auto staged = stage_runtime(artifacts_, cache_);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(*staged, expected_runtime());
  for (const char* f :
       {".complete", "site-packages/sitecustomize.py", "site-packages/tolvane_xlsx.py",
        "site-packages/openpyxl/__init__.py", "site-packages/et_xmlfile/__init__.py",
        "site-packages/openpyxl-3.0.9.egg-info/PKG-INFO"})
    EXPECT_TRUE(fs::is_regular_file(*staged + "/" + f)) << f;
  // The runtime folder comes first because "-" sorts before "." in "runtime-" and "runtime.lock".
  EXPECT_EQ(cache_entries(),
            (std::vector<std::string>{fs::path(*staged).filename(), "runtime.lock"}));
  auto files = read_staged_site_packages(*staged);
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_GT(files->size(), 100u);
}

// The first call fills the cache. The second must answer from the finished folder, since both the
// archives and a usable lock are gone by then.
TEST_F(Staging, ACompleteRuntimeTakesNoLockAndReadsNoArtifact) {
  ASSERT_TRUE(stage_runtime(artifacts_, cache_).ok());
  fs::remove_all(artifacts_);
  // A lock file that can't be opened for writing: taking the lock would fail.
  fs::remove(cache_ + "/runtime.lock");
  // Opening a folder for writing fails even for root, which taking away the file's write
  // permission would not ensure.
  fs::create_directory(cache_ + "/runtime.lock");
  auto again = stage_runtime(artifacts_, cache_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, expected_runtime());
}

// A runtime folder without its ".complete" file counts as unfinished. The stray left.py must be
// gone afterwards, which shows that the old folder is replaced and not merely filled up.
TEST_F(Staging, AnIncompleteRuntimeIsStagedAnew) {
  fs::create_directories(expected_runtime() + "/site-packages");
  std::ofstream(expected_runtime() + "/site-packages/left.py") << "x";
  auto staged = stage_runtime(artifacts_, cache_);
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_FALSE(fs::exists(*staged + "/site-packages/left.py"));
  EXPECT_TRUE(fs::exists(*staged + "/.complete"));
}

TEST_F(Staging, AOneBitChangeIsRefusedWithBothDigestsAndLeavesNothing) {
  const SandboxArtifact* row = python_artifact("openpyxl-3.0.9-site.zip");
  ASSERT_NE(row, nullptr);
  std::string bytes = testing::read_file(artifacts_ + "/" + row->file_name);
  // Flipping the lowest bit of the middle byte keeps the file's length, so a size check could not
  // notice the change.
  bytes[bytes.size() / 2] ^= 1;
  std::ofstream(artifacts_ + "/" + row->file_name, std::ios::binary | std::ios::trunc) << bytes;
  auto staged = stage_runtime(artifacts_, cache_);
  ASSERT_FALSE(staged.ok());
  // rfind with position 0 finds the text only at the very start, so this is a prefix check. The
  // digest found is left open, while the expected one must be the table's.
  EXPECT_EQ(staged.error().rfind(
                "sandbox artifact openpyxl-3.0.9-site.zip failed its checksum (expected " +
                    row->sha256 + ", found ",
                0),
            0u)
      << staged.error();
  EXPECT_TRUE(staged.error().ends_with("); refusing to run")) << staged.error();
  EXPECT_EQ(cache_entries(), std::vector<std::string>{"runtime.lock"});
  // The refusal above left no finished runtime, so this call has to look for the archive again and
  // meets its absence.
  fs::remove(artifacts_ + "/" + row->file_name);
  auto missing = stage_runtime(artifacts_, cache_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().rfind("missing sandbox artifact " + artifacts_ + "/" + row->file_name, 0), 0u)
      << missing.error();
}

// Both children are started before either is waited for, so their calls can overlap. Each must
// report success with the same path, whichever of them did the staging.
TEST_F(Staging, TwoProcessesStagingAtOnceShareOneRuntime) {
  pid_t children[2];
  for (auto& child : children) {
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto staged = stage_runtime(artifacts_, cache_);
      // _exit ends the child without returning into the test framework. Otherwise the child would
      // run TearDown and delete the folder that its sibling and the parent still use.
      _exit(staged.ok() && *staged == expected_runtime() ? 0 : 1);
    }
  }
  for (auto child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(cache_entries(),
            (std::vector<std::string>{fs::path(expected_runtime()).filename(), "runtime.lock"}));
}

// A package archive built in the test with libzip.
std::string archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Builds the archive in a growing memory source, then reads that source back into a string.
  // Names ending in "/" become folder entries.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_close gives up the archive's reference to the source. This extra one keeps the source
  // alive for reading afterwards, and zip_source_free below drops it.
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  for (const auto& [name, bytes] : entries) {
    if (name.ends_with("/")) {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // The source points at the caller's bytes without copying them, and they are read only in
    // zip_close, so `entries` must stay alive until then.
    zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);
  zip_source_open(out);
  // The position at the end is the archive's size; the second seek goes back to the start for the
  // read.
  zip_source_seek(out, 0, SEEK_END);
  const auto size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// An error of "*" accepts any refusal that has a text, for cases where the wording is not pinned.
// Other texts must match exactly.
TEST_F(Staging, UnpackingRefusesHostileArchivesAndWritesNothingOutside) {
  const struct {
    const char* name;
    std::string bytes;
    const char* error;  // empty: unpacks
    std::vector<std::string> written;
  } cases[] = {
      {"folder then file",
       archive({{"pkg/", ""}, {"pkg/__init__.py", "x"}}),
       "",
       {"pkg/__init__.py"}},
      {"device", archive({{"pkg/CON.py", "x"}}), "wheel entry has an unsafe path", {}},
      {"colon", archive({{"pkg/a:b.py", "x"}}), "*", {}},
      {"trailing dot", archive({{"pkg/mod.", "x"}}), "wheel entry has an unsafe path", {}},
      // The strict archive reader refuses these names before the path rules
      // would have refused them or mapped them to x.py.
      {"climbing", archive({{"../x.py", "x"}}), "*", {}},
      {"climbing late", archive({{"pkg/../../x.py", "x"}}), "*", {}},
      {"rooted", archive({{"/x.py", "x"}}), "*", {}},
      {"drive", archive({{"C:\\x.py", "x"}}), "*", {}},
      {"back up inside", archive({{"pkg/../x.py", "x"}}), "*", {}},
      {"not an archive", "PK\x03\x04 garbage", "*", {}},
      {"empty", "", "*", {}},
  };
  for (const auto& c : cases) {
    // The case's index names its folder, so files from one case can't satisfy another's checks.
    // This needs `c` to be a reference into the array.
    const std::string site = root_ + "/site-" + std::to_string(&c - cases);
    fs::create_directories(site);
    auto r = unpack_wheel(c.bytes, site);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      if (std::string(c.error) != "*") {
        EXPECT_EQ(r.error(), c.error) << c.name;
      }
      EXPECT_FALSE(r.error().empty()) << c.name;
    }
    for (const auto& f : c.written)
      EXPECT_TRUE(fs::is_regular_file(site + "/" + f)) << c.name << " " << f;
    // From root_/site-N, "../x.py" and "pkg/../../x.py" both lead here, so a climbing entry that
    // got written would show up.
    EXPECT_FALSE(fs::exists(root_ + "/x.py")) << c.name;
  }
}

}  // namespace
}  // namespace qm::wasm
