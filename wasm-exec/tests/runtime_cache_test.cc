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

TEST(RuntimeCache, TheTemporaryFallbackIsThisUsersOwnFolder) {
  EXPECT_EQ(*runtime_cache_dir(std::string("/data/Tolvane Co")), "/data/Tolvane Co/wasm-exec");
  char tmpl[] = "/tmp/qm-cache-XXXXXX";
  const std::string tmp = mkdtemp(tmpl);
  setenv("TMPDIR", tmp.c_str(), 1);
  const std::string dir = tmp + "/tolvane-wasm-exec-" + std::to_string(getuid());
  auto made = runtime_cache_dir(std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, dir);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(runtime_cache_dir(std::nullopt).ok());  // found again
  // A folder that others may write to could hold a planted runtime.
  chmod(dir.c_str(), 0777);
  auto planted = runtime_cache_dir(std::nullopt);
  ASSERT_FALSE(planted.ok());
  EXPECT_EQ(planted.error(),
            "the sandbox's cache folder " + dir + " is not this user's own, so it was not used");
  // So could a link to somewhere else.
  std::filesystem::remove(dir);
  std::filesystem::create_directory(tmp + "/elsewhere");
  std::filesystem::create_directory_symlink(tmp + "/elsewhere", dir);
  EXPECT_FALSE(runtime_cache_dir(std::nullopt).ok());
  unsetenv("TMPDIR");
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace qm::wasm
