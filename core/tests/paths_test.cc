/*
 * Checks how paths are turned into text and how a project's folders are resolved to real
 * locations. The second test builds a small tree with a symbolic link in the temporary folder and
 * removes it at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/paths.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::paths_test {
namespace {

namespace fs = std::filesystem;

TEST(SlashPath, KeepsBackslashesAsPartOfNames) {
  EXPECT_EQ(slash_path("a\\b\\c.txt"), "a\\b\\c.txt");
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, which is EF BF BD. The literals
  // are split because a "b" right after the escape would be read as another hex digit.
  EXPECT_EQ(slash_path("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(CanonicalRoots, ResolvesLinksAndSkipsMissingFolders) {
  fs::path base = fs::temp_directory_path() / ("qm_roots_" + std::to_string(::getpid()));
  // Process ids are reused, so a folder of this name may remain from an earlier run; creating the
  // link would then fail.
  fs::remove_all(base);
  fs::create_directories(base / "project");
  fs::create_directories(base / "elsewhere" / "Docs");
  fs::create_directory_symlink(base / "elsewhere" / "Docs", base / "link");
  // The detour through ".." shows that the root is resolved too, not only the linked folders.
  ProjectScope scope{(base / "project" / ".." / "project").string(),
                     0,
                     {LinkedFolder{"gone", (base / "missing").string(), false},
                      LinkedFolder{"Docs", (base / "link").string(), true}}};
  auto roots = canonical_roots(scope);
  // The folder "gone" does not exist and is left out without an error; the others keep their
  // order, the project first and without a name.
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].path, fs::canonical(base / "project"));
  EXPECT_FALSE(roots[0].name);
  EXPECT_EQ(roots[1].path, fs::canonical(base / "elsewhere" / "Docs"));
  EXPECT_EQ(roots[1].name, "Docs");

  // A missing project root is skipped like a missing linked folder, so the first entry of the
  // result need not be the project.
  ProjectScope missing_root{
      (base / "nothing").string(), 0, {LinkedFolder{"Docs", (base / "link").string(), true}}};
  auto only_linked = canonical_roots(missing_root);
  ASSERT_EQ(only_linked.size(), 1u);
  EXPECT_EQ(only_linked[0].name, "Docs");
  fs::remove_all(base);
}

}  // namespace
}  // namespace qm::core::paths_test
