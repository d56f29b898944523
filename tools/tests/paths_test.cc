/*
 * Checks the path rules of the file tools in two ways. The fixture tests build a real folder tree
 * with links and ask where a relative path ends up, what a walk reports and how a path is shown.
 * The plain tests hand strings to the grammar, containment, name and display functions, with no
 * folder set up for them. Most of them are tables whose rows pair an input with a path, a refusal
 * message or a flag, so a new rule is usually one new row.
 */
#include "tools/paths.h"

#include <gtest/gtest.h>

#include "test_dir.h"

namespace qm::tools {
namespace {

using namespace std::string_literals;
using testing::TestDir;

// A project with real links: in and out of the project, into the internal
// folder and into a sibling whose name starts with the project's name.
class ProjectFixture : public ::testing::Test {
 protected:
  // Runs before each fixture test on a new fixture object. The tree holds the project in proj, and
  // next to it the places that links and linked folders lead to. The tables and the walk's
  // expected list depend on this exact set of entries.
  void SetUp() override {
    dir_.write("proj/notes/a.txt", "a");
    // On disk this is one name with a backslash in it, directly in proj, and not a file in a
    // folder called back.
    dir_.write("proj/back\\slash.txt", "b");
    dir_.write("proj/.quenmoor/project.json", "{}");
    // Differs from the linked folder Team only by case. The table expects team/shadowed.txt to
    // reach this file, which holds only while linked names are matched by exact case.
    dir_.write("proj/team/shadowed.txt", "x");
    dir_.write("proj2/x.txt", "x");
    dir_.write("outside/secret.txt", "s");
    dir_.write("team/t.txt", "t");
    dir_.write("archive/old.txt", "o");
    dir_.link(dir_ / "outside", "proj/out");
    dir_.link(dir_ / "proj/notes", "proj/notes_link");
    dir_.link(dir_ / "proj/.quenmoor", "proj/inner");
    dir_.link(dir_ / "proj2", "proj/sibling");
    dir_.link(dir_ / "outside/secret.txt", "proj/secret_link.txt");
    // Links whose targets are missing, or that climb out by a relative
    // target or through another link.
    dir_.link(dir_ / "outside/none.txt", "proj/gone_link.txt");
    // The target is missing but lies inside the project, so the expected answer is the ordinary
    // "no such file" error and not an escape.
    dir_.link(dir_ / "proj/notes/none.txt", "proj/lost_link.txt");
    // A relative target counts from the folder that holds the link: proj/notes, then two levels
    // up, then outside. The next link points at proj/out, which is itself a link, so following it
    // takes two steps.
    dir_.link("../../outside", "proj/notes/up");
    dir_.link("out", "proj/hop");
    paths_.root = dir_ / "proj";
    // The flag says whether the project may write there. Team is listed twice: Team/t.txt must
    // resolve into the first entry's folder, so the order matters. The folder for Gone is left
    // uncreated.
    paths_.folders = {{"Team", dir_ / "team", true},
                      {"Archive", dir_ / "archive", false},
                      {"Team", dir_ / "archive", true},
                      {"Gone", dir_ / "missing", true}};
  }
  TestDir dir_;
  ProjectPaths paths_;
};

// Both members are std::string so that a row written with the s suffix keeps an embedded NUL and
// what follows it; a plain C string would end there.
struct Case {
  std::string rel;
  std::string expect;  // "=" + path below the test folder, or the message
};

// Folds a result into one string so that a row can expect either a path or a message; the "="
// keeps the two apart. A path in the test folder loses that folder's varying prefix, so
// proj/notes/a.txt reads "=proj/notes/a.txt". Another path stays whole and so fails the comparison
// visibly. Resolved paths have their links followed, so dir.path() must be free of links too, or
// the prefix would not match.
std::string outcome(const TResult<std::string>& r, const TestDir& dir) {
  if (!r.ok()) return r.error().message;
  const std::string prefix = dir.path() + "/";
  if (r->rfind(prefix, 0) == 0) return "=" + r->substr(prefix.size());
  return "=" + *r;
}

// Existing paths come back with links followed, so notes_link/a.txt ends in notes. Dots are not
// cancelled on the text alone: notes/none/../a.txt fails because notes/none is missing, although
// notes/a.txt exists.
TEST_F(ProjectFixture, ResolveProjectPathTable) {
  // Built from the errno value so that the table does not depend on how the system words this
  // error.
  const std::string enoent = Error::from_errno(ENOENT).message;
  const std::vector<Case> cases = {
      {"", "=proj"},
      {"notes/a.txt", "=proj/notes/a.txt"},
      {"back\\slash.txt", "=proj/back\\slash.txt"},
      {"notes\\a.txt", enoent},  // a backslash does not separate names
      {"notes//a.txt", "=proj/notes/a.txt"},
      {"notes_link/a.txt", "=proj/notes/a.txt"},
      {"out/secret.txt", "path escapes project"},
      {"secret_link.txt", "path escapes project"},
      {"sibling/x.txt", "path escapes project"},
      {"inner/project.json", "Quenmoor internal files are not reachable"},
      {".QUENMOOR/project.json", "Quenmoor internal files are not reachable"},
      {"notes/.quenmoor/x", "Quenmoor internal files are not reachable"},
      {"../proj2/x.txt", "path escapes project"},
      {"notes/../../outside/secret.txt", "path escapes project"},
      {"notes/a.txt\0/../../outside/secret.txt"s, "unsafe relative path"},
      {"\0"s, "unsafe relative path"},
      {"notes/missing.txt", enoent},
      // A path that leaves the project answers the same whether or not
      // anything is there.
      {"out/none.txt", "path escapes project"},
      {"out/no/such/folder.txt", "path escapes project"},
      {"sibling/none.txt", "path escapes project"},
      {"gone_link.txt", "path escapes project"},
      {"notes/up/secret.txt", "path escapes project"},
      {"notes/up/none.txt", "path escapes project"},
      {"hop/none.txt", "path escapes project"},
      {"notes/../../outside/none.txt", "path escapes project"},
      {"lost_link.txt", enoent},
      {"notes/none/../a.txt", enoent},
      {"Team/t.txt", "=team/t.txt"},
      {"team/shadowed.txt", "=proj/team/shadowed.txt"},
      {"Archive/old.txt", "=archive/old.txt"},
      {"Gone/x", "the folder Gone can't be found; it may have been moved, renamed or disconnected"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed path tells which row it was.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(resolve_project_path(paths_, c.rel), dir_), c.expect) << c.rel;
}

// Here the last name need not exist. The empty path, which the table above resolves to the project
// folder, is refused. Archive alone gets the read-only message while Team alone is asked for a
// file name, so the check for writing comes before the check for a name.
TEST_F(ProjectFixture, ResolveNewFilePathTable) {
  const std::vector<Case> cases = {
      {"", "path escapes project"},
      {"new/sub/file.txt", "=proj/new/sub/file.txt"},
      {"notes_link/b.txt", "=proj/notes/b.txt"},
      {"out/b.txt", "path escapes project"},
      {"secret_link.txt", "path escapes project"},
      {"sibling/y.txt", "path escapes project"},
      {"inner/y.txt", "Quenmoor internal files are not reachable"},
      {".quenmoor/y.txt", "Quenmoor internal files are not reachable"},
      {"Archive/b.txt",
       "Archive is read-only in this project; save the file in the project's own folder instead"},
      {"Archive",
       "Archive is read-only in this project; save the file in the project's own folder "
       "instead"},
      {"Team", "name a file inside Team"},
      {"Team/deep/c.txt", "=team/deep/c.txt"},
      {"notes/..", "missing file name"},
      {"../proj2/y.txt", "path escapes project"},
      {"notes/../../y.txt", "path escapes project"},
      {"y.txt\0/../../../y.txt"s, "unsafe relative path"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(resolve_new_file_path(paths_, c.rel), dir_), c.expect) << c.rel;
  // Resolving a new path creates its missing parent folders but leaves the file itself to the
  // caller.
  EXPECT_TRUE(dir_.exists("proj/new/sub"));
  EXPECT_FALSE(dir_.exists("proj/new/sub/file.txt"));
}

// An empty message means the argument is accepted. The check refuses ".." as a component even
// where the path would stay inside, as in a/../b, and "." only at the start. One letter and a
// colon count as a drive, so C:notes.txt is refused while ab:c passes. A backslash is an ordinary
// character, so ..\x is a single harmless name.
TEST(PathGrammar, RelativeArgumentTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a//b/", ""},
      {"a/./b", ""},
      {"a/b/.", ""},
      {"a\\b", ""},
      {"ab:c", ""},
      {".", "unsafe relative path"},
      {"./a", "unsafe relative path"},
      {"a/../b", "unsafe relative path"},
      {"..", "unsafe relative path"},
      {"C:notes.txt", "unsafe relative path"},
      {"c:\\x", "unsafe relative path"},
      {"/x", "unsafe relative path"},
      {"\\x", ""},
      {"\\\\server\\share\\x", ""},
      {"..\\x", ""},
      {"a\\..", ""},
  };
  for (const auto& [text, message] : cases) {
    // The nested braces build an object with the single member path, which is the shape of a tool
    // call's arguments.
    auto r = required_relative_path_arg(Json{{"path", text}}, "path");
    EXPECT_EQ(r.ok() ? "" : r.error().message, message) << text;
    // Accepted text is returned exactly as given: a//b/ keeps its doubled and trailing slashes.
    if (r.ok()) {
      EXPECT_EQ(*r, text);
    }
  }
  // A null member counts as missing, just like an absent one, and the message carries the name
  // that was asked for.
  EXPECT_EQ(required_relative_path_arg(Json{{"path", nullptr}}, "path").error().message,
            "missing path");
  EXPECT_EQ(required_relative_path_arg(Json::object(), "from").error().message, "missing from");
}

// The internal name is matched as a whole component and without regard to case. A trailing dot,
// space or digit makes it a different name.
TEST(PathNames, InternalAndMetadata) {
  EXPECT_TRUE(is_internal_name(".quenmoor"));
  EXPECT_TRUE(is_internal_name(".QuenMoor"));
  EXPECT_FALSE(is_internal_name(".quenmoor2"));
  EXPECT_FALSE(is_internal_name(".quenmoor."));
  EXPECT_FALSE(is_internal_name(".quenmoor "));
  EXPECT_TRUE(has_internal_component("a/.Quenmoor/b"));
  EXPECT_FALSE(has_internal_component("a\\.Quenmoor\\b"));
  EXPECT_FALSE(has_internal_component("a/.quenmoor2/b"));
  // False means that the path does name the metadata file. Unlike the internal name, this one must
  // match in case.
  EXPECT_FALSE(is_not_platform_metadata("x/.DS_Store"));
  EXPECT_TRUE(is_not_platform_metadata("x.DS_Store"));
  EXPECT_TRUE(is_not_platform_metadata(".ds_store"));
}

// The folder comes first and the path to test second. A comparison of raw text would accept
// /proj2/x under /proj; comparing name by name does not, and it also ignores doubled and trailing
// slashes.
TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/proj", "/proj"));
  EXPECT_TRUE(path_within("/proj", "/proj/x"));
  EXPECT_FALSE(path_within("/proj", "/proj2/x"));
  EXPECT_FALSE(path_within("/proj/x", "/proj"));
  EXPECT_TRUE(path_within("/", "/a"));
  EXPECT_TRUE(path_within("/p//a/", "/p/a//x/"));
  EXPECT_FALSE(path_within("/p/a", "p/a/x"));
  // The NUL belongs to the component, so the second name is "a" plus a NUL and differs from "a".
  // Code that cut the string at the NUL would see /p/a and accept it.
  EXPECT_FALSE(path_within("/p/a", "/p/a\0/x"s));
}

// The confinement check on the paths a walk hands it (canonical, but the
// check must not trust that): base, candidate and the project's internal
// folder, against the refusal or "".
TEST(PathWithin, CheckWithinRootTable) {
  const std::string escapes = "path escapes project";
  const std::string internal = "Quenmoor internal files are not reachable";
  const std::string unsafe = "unsafe relative path";
  struct Row {
    std::optional<std::string> internal;
    std::string base, candidate, expect;
  };
  // Dots after the base are refused, not resolved: even /p/a/x/.., which leads back to the base,
  // is an escape. A NUL right after the base's last name makes that a different name, hence an
  // escape, while one further down is reported as unsafe. The .quenmoor name is refused without
  // any internal folder given; a given folder is refused by its path, whatever its name.
  const std::vector<Row> rows = {
      {std::nullopt, "/p/a", "/p/a", ""},
      {std::nullopt, "/p/a", "/p/a/x/y.txt", ""},
      {std::nullopt, "/p/a/", "/p//a///x/", ""},
      {std::nullopt, "/", "/x", ""},
      {std::nullopt, "/p/a", "/p/ab", escapes},
      {std::nullopt, "/p/a", "/p/ab/x", escapes},
      {std::nullopt, "/p/ab", "/p/a/b", escapes},
      {std::nullopt, "/p/a", "/p", escapes},
      {std::nullopt, "/p/a", "/", escapes},
      {std::nullopt, "/p/a", "/q/a/x", escapes},
      {std::nullopt, "/p/a", "p/a/x", escapes},
      {std::nullopt, "/p/a", "/p/a/../b", escapes},
      {std::nullopt, "/p/a", "/p/a/x/..", escapes},
      {std::nullopt, "/p/a", "/p/a/./x", escapes},
      {std::nullopt, "/p/a", "/p/a\0"s, escapes},
      {std::nullopt, "/p/a", "/p/a/x\0/../../b"s, unsafe},
      {std::nullopt, "/p/a", "/p/a/.quenmoor", internal},
      {std::nullopt, "/p/a", "/p/a/x/.QuenMoor/y", internal},
      {std::nullopt, "/p/a", "/p/a/.quenmoor2", ""},
      {"/p/a/.quenmoor", "/p/a", "/p/a/notes", ""},
      {"/p/a/store", "/p/a", "/p/a/store", internal},
      {"/p/a/store", "/p/a", "/p/a/store/x", internal},
      {"/p/a/store", "/p/a", "/p/a/stores/x", ""},
      {"/q/inner", "/q", "/q/inner/x", internal},
  };
  for (const auto& r : rows) {
    const auto got = check_within_root(r.internal, r.base, r.candidate);
    EXPECT_EQ(got.ok() ? "" : got.error().message, r.expect) << r.base << " | " << r.candidate;
  }
}

// Trailing slashes and trailing "." components are dropped before the last name is taken, so
// x//.DS_Store/./. still ends in .DS_Store. A ".." is kept and becomes the last component, so
// x/.DS_Store/.. does not match. A drive prefix is split off first.
TEST(PathNames, MetadataIsTheLastNameTheGrammarKeeps) {
  // true: not the platform's metadata file
  const std::vector<std::pair<std::string, bool>> cases = {
      {".DS_Store", false},
      {"x/.DS_Store", false},
      {"/x/.DS_Store/", false},
      {"x/.DS_Store/.", false},
      {"x//.DS_Store/./.", false},
      {"C:.DS_Store", false},
      {"c:/x/.DS_Store", false},
      {".DS_Store/x", true},
      {"x/.DS_Store/..", true},
      {"x.DS_Store", true},
      {"a\\.DS_Store", true},
      {".ds_store", true},
      {"", true},
      {"/", true},
      {".", true},
      {"./.", true},
      {"..", true},
      {"C:", true},
  };
  for (const auto& [path, expect] : cases) {
    EXPECT_EQ(is_not_platform_metadata(path), expect) << path;
    // The grammar's own reading agrees.
    const auto comps = split_path(path);
    // The test for an empty list must come first, since back() needs at least one component.
    const bool by_grammar = comps.empty() || comps.back().kind != ComponentKind::normal ||
                            comps.back().text != ".DS_Store";
    EXPECT_EQ(by_grammar, expect) << path;
  }
}

// An empty string stands for the root itself and nullopt for a path outside it, so callers must
// not treat the two alike. A named root puts its name in front: /p/team/2024/x becomes
// Team/2024/x.
TEST(PathDisplay, RelativeTextTable) {
  const WalkRoot plain{"/p/a", std::nullopt};
  const WalkRoot top{"/", std::nullopt};
  const WalkRoot team{"/p/team", "Team"};
  EXPECT_EQ(display_relative_path(plain, "/p/a"), "");
  EXPECT_EQ(display_relative_path(plain, "/p/a//x/y.txt/"), "x/y.txt");
  EXPECT_EQ(display_relative_path(plain, "/p/ab/x"), std::nullopt);
  EXPECT_EQ(display_relative_path(plain, "/p"), std::nullopt);
  EXPECT_EQ(display_relative_path(plain, "p/a/x"), std::nullopt);
  EXPECT_EQ(display_relative_path(plain, "/p/a/b\\c"), "b\\c");
  // The byte FF is not valid UTF-8 and is shown as U+FFFD, whose bytes are EF BF BD. Display text
  // can therefore differ from the name on disk.
  EXPECT_EQ(display_relative_path(plain, "/p/a/\xff.txt"), "\xEF\xBF\xBD.txt");
  EXPECT_EQ(display_relative_path(top, "/x/y"), "x/y");
  EXPECT_EQ(display_relative_path(team, "/p/team"), "Team");
  EXPECT_EQ(display_relative_path(team, "/p/team/2024/x"), "Team/2024/x");
  EXPECT_EQ(display_relative_path(team, "/p/teams/x"), std::nullopt);
}

TEST_F(ProjectFixture, DisplayPathsAndRoots) {
  const auto roots = project_roots(paths_);
  // One root for the project plus three of the four linked entries; the repeated Team keeps its
  // own root. The assertion also guards the indexing below.
  ASSERT_EQ(roots.size(), 4u);  // the missing linked folder is left out
  EXPECT_EQ(roots[0].name, std::nullopt);
  EXPECT_EQ(display_relative_path(roots[0], roots[0].path), "");
  EXPECT_EQ(display_relative_path(roots[1], roots[1].path), "Team");
  // No such file exists in the tree, so the display text comes from comparing paths and not from
  // looking at the disk.
  EXPECT_EQ(display_relative_path(roots[1], dir_ / "team/2024/offer.docx"), "Team/2024/offer.docx");
  EXPECT_EQ(display_relative_path(roots[0], dir_ / "proj2/x.txt"), std::nullopt);
  // Here the link is followed first, so the answer names notes and not notes_link.
  EXPECT_EQ(canonical_relative_path(paths_, dir_ / "proj/notes_link/a.txt"), "notes/a.txt");
  EXPECT_EQ(canonical_relative_path(paths_, dir_ / "team/t.txt"), "Team/t.txt");
  EXPECT_EQ(canonical_relative_path(paths_, dir_ / "outside/secret.txt"), std::nullopt);
}

TEST_F(ProjectFixture, WalkDropsLinksOutAndInternal) {
  const WalkRoot root{dir_ / "proj", std::nullopt};
  std::vector<std::string> seen;
  // The limit of 64 is far deeper than this tree, so whatever is absent from the result was
  // dropped for another reason.
  project_walk(root.path, root, internal_folder(paths_), 64, [&](const WalkItem& item) {
    if (item.entry)
      seen.push_back(display_relative_path(root, item.entry->canonical).value_or("?") +
                     (item.entry->type == EntryType::symlink ? "@" : ""));
    return true;
  });
  std::sort(seen.begin(), seen.end());
  // The "notes@" entry is notes_link, reported as a link with its target's path. Since notes/a.txt
  // appears only once, the walk does not descend through the link. The list is sorted beforehand,
  // so the order of the folder listing does not matter.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "back\\slash.txt", "notes", "notes/a.txt", "notes@",
                                            "team", "team/shadowed.txt"}));
}

// Depth counts components below the root: seven folders and x.txt make 8, which the limit still
// admits, while the file in h is at 9 and is left out.
TEST_F(ProjectFixture, WalkDepthLimit) {
  dir_.write("proj/a/b/c/d/e/f/g/x.txt", "8");
  dir_.write("proj/a/b/c/d/e/f/g/h/x.txt", "9");
  const WalkRoot root{dir_ / "proj", std::nullopt};
  std::vector<std::string> files;
  project_walk(root.path, root, internal_folder(paths_), 8, [&](const WalkItem& item) {
    if (item.entry && item.entry->type == EntryType::file)
      files.push_back(*display_relative_path(root, item.entry->canonical));
    return true;
  });
  EXPECT_NE(std::find(files.begin(), files.end(), "a/b/c/d/e/f/g/x.txt"), files.end());
  EXPECT_EQ(std::find(files.begin(), files.end(), "a/b/c/d/e/f/g/h/x.txt"), files.end());
}

}  // namespace
}  // namespace qm::tools
