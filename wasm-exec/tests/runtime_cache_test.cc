#include "wasm-exec/runtime_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/digests.h"

namespace qm::wasm {
namespace {

TEST(RuntimeCache, WheelEntryPathsAreMadeSafeOrRefused) {
  const struct {
    std::string name;
    std::optional<std::string> path;
  } cases[] = {
      {"../x.py", std::nullopt},
      {"pkg/../../x.py", std::nullopt},
      {"pkg/CON.py", std::nullopt},
      {"pkg/a:b.py", std::nullopt},
      {"/x.py", "x.py"},
      {"C:\\x.py", "x.py"},
      {"\\\\?\\C:\\x.py", "x.py"},
      {"pkg/../x.py", "x.py"},
      {"pkg/./mod.py", "pkg/mod.py"},
      {"pkg/", "pkg"},
      {"pkg\\sub\\mod.py", "pkg/sub/mod.py"},
      {"pkg/C:/x.py", std::nullopt},
      {std::string("pkg/a\0b.py", 10), std::nullopt},
      {"pkg/tab\there.py", std::nullopt},
      {"pkg/ends.", std::nullopt},
      {"pkg/ends ", std::nullopt},
      {"pkg/com1.txt", std::nullopt},
      {"pkg/LPT9", std::nullopt},
      {"pkg/conin$.log", std::nullopt},
      {"pkg/COM.py", "pkg/COM.py"},
      {"pkg/" + std::string(255, 'a'), "pkg/" + std::string(255, 'a')},
      {"pkg/" + std::string(256, 'a'), std::nullopt},
      {"pkg/a|b", std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wheel_entry_path(c.name), c.path) << ::testing::PrintToString(c.name);
}

TEST(RuntimeCache, TheRuntimeKeyFollowsNamesDigestsAndOrder) {
  const std::vector<SandboxArtifact> manifest = {{"a.wasm", "1", std::string(64, 'a'), ""},
                                                 {"b.zip", "1", std::string(64, 'b'), ""}};
  EXPECT_EQ(runtime_key(manifest),
            core::sha256_hex("r7a.wasm" + std::string(64, 'a') + "b.zip" + std::string(64, 'b')));
  auto changed = manifest;
  changed[1].sha256[63] = 'c';
  EXPECT_NE(runtime_key(changed), runtime_key(manifest));
  EXPECT_NE(runtime_key({manifest[1], manifest[0]}), runtime_key(manifest));
  auto versioned = manifest;
  versioned[0].version = "2";  // versions are not part of the key
  EXPECT_EQ(runtime_key(versioned), runtime_key(manifest));
}

// Both the data folder's cache and the temporary fallback are made this
// user's own, and refused when they are not: a link to elsewhere, a folder
// others may write to, or one another user owns could each hold a planted
// runtime. One its group may write to (as an earlier version made the data
// folder's under a umask of 002) is closed to its group in the data folder,
// and refused in the shared temporary folder.
TEST(RuntimeCache, TheCacheFolderIsThisUsersOwn) {
  char tmpl[] = "/tmp/qm-cache-XXXXXX";
  const std::string tmp = mkdtemp(tmpl);
  setenv("TMPDIR", tmp.c_str(), 1);
  const std::string data = tmp + "/data/Tolvane Co";
  const struct {
    const char* name;
    std::optional<std::string> app_data;
    std::string dir;
    bool closed_to_its_group;  // rather than refused
  } places[] = {
      {"the data folder", data, data + "/wasm-exec", true},
      {"the temporary fallback", std::nullopt,
       tmp + "/tolvane-wasm-exec-" + std::to_string(getuid()), false},
  };
  namespace fs = std::filesystem;
  for (const auto& p : places) {
    auto made = runtime_cache_dir(p.app_data);
    ASSERT_TRUE(made.ok()) << p.name << ": " << made.error();
    EXPECT_EQ(*made, p.dir) << p.name;
    struct stat st {};
    ASSERT_EQ(lstat(p.dir.c_str(), &st), 0) << p.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p.name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p.name;
    EXPECT_TRUE(runtime_cache_dir(p.app_data).ok()) << p.name << ": found again";
    const std::string refusal =
        "the sandbox's cache folder " + p.dir + " is not this user's own, so it was not used";
    chmod(p.dir.c_str(), 0777);
    auto writable = runtime_cache_dir(p.app_data);
    ASSERT_FALSE(writable.ok()) << p.name << ": writable by others";
    EXPECT_EQ(writable.error(), refusal) << p.name;
    // A folder its group may write to, as a umask of 002 makes them.
    chmod(p.dir.c_str(), 0770);
    auto grouped = runtime_cache_dir(p.app_data);
    EXPECT_EQ(grouped.ok(), p.closed_to_its_group) << p.name;
    if (!grouped.ok()) {
      EXPECT_EQ(grouped.error(), refusal) << p.name;
    }
    ASSERT_EQ(lstat(p.dir.c_str(), &st), 0) << p.name;
    EXPECT_EQ(st.st_mode & 0777, p.closed_to_its_group ? 0700u : 0770u) << p.name;
    chmod(p.dir.c_str(), 0700);
    if (getuid() == 0) {
      ASSERT_EQ(chown(p.dir.c_str(), 65534, 65534), 0) << p.name;
      auto owned = runtime_cache_dir(p.app_data);
      ASSERT_FALSE(owned.ok()) << p.name << ": another user's";
      EXPECT_EQ(owned.error(), refusal) << p.name;
    }
    fs::remove(p.dir);
    fs::create_directory(tmp + "/elsewhere");
    fs::create_directory_symlink(tmp + "/elsewhere", p.dir);
    auto linked = runtime_cache_dir(p.app_data);
    ASSERT_FALSE(linked.ok()) << p.name << ": a link";
    EXPECT_EQ(linked.error(), refusal) << p.name;
    fs::remove(p.dir);
    fs::remove(tmp + "/elsewhere");
  }
  unsetenv("TMPDIR");
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace qm::wasm
