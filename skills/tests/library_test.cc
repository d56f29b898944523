/*
 * Runs the skill library, the SKILL.md reader and writer, the name rule and the settings file
 * against real files in temporary folders. Most library tests lay out skills through one small
 * fixture, load them, and look at the resulting list or at the exact error text. Several change
 * the disk and load again, which shows that trust, review and on/off state are worked out anew at
 * each load. Others capture log records, because a skipped skill or a missing built-in folder
 * shows only as a warning.
 */
#include "skills/library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "skills_test_util.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;
using testing::fixtures;
using testing::read_all;
using testing::skill_text;
using testing::TestDir;

// Fresh project and user folders for each test, with the built-in skills taken from the fixtures.
// The user folder stands for the one that directly holds "skills" and the settings file, whereas
// project skills sit below ".quenmoor".
struct Library {
  TestDir project;
  TestDir user;
  std::string builtin = fixtures() + "/bundled";
  SkillLocations locations() const { return skill_locations(project.path(), builtin, user.path()); }
  void add_project(const std::string& folder, const std::string& text) const {
    project.write(".quenmoor/skills/" + folder + "/SKILL.md", text);
  }
  void add_user(const std::string& folder, const std::string& text) const {
    user.write("skills/" + folder + "/SKILL.md", text);
  }
};

// The pointer refers into the vector passed in, so it is void once that vector is assigned again.
// Null means there is no such skill.
const Skill* named(const std::vector<Skill>& skills, const std::string& name) {
  for (const auto& s : skills) {
    if (s.meta.name == name) return &s;
  }
  return nullptr;
}

TEST(SkillLibrary, BundledFixturesLoadSortedWithTheirFields) {
  Library lib;
  auto skills = load_skill_library(lib.locations());
  ASSERT_TRUE(skills.ok()) << skills.error().message;
  // Project and user folders are empty here, so all three come from the fixtures.
  ASSERT_EQ(skills->size(), 3u);
  EXPECT_EQ((*skills)[0].meta.name, "engagement-letter");
  EXPECT_EQ((*skills)[1].meta.name, "plain");
  EXPECT_EQ((*skills)[2].meta.name, "shared-name");

  const Skill& letter = (*skills)[0];
  EXPECT_EQ(letter.meta.description, "Drafts an engagement letter for a new client.");
  EXPECT_EQ(letter.meta.trigger_hints, (std::vector<std::string>{"engagement", "new client"}));
  EXPECT_EQ(letter.meta.argument_hint, "client name");
  EXPECT_EQ(letter.body, "# Engagement letter\n\nUse the firm terms.\n");
  EXPECT_EQ(letter.tier, SkillTier::bundled);
  EXPECT_TRUE(letter.trusted());
  EXPECT_TRUE(letter.invocable());
  EXPECT_EQ(letter.dir, lib.builtin + "/engagement-letter");
  EXPECT_EQ(letter.hash.size(), 64u);
  // Hidden files and other extensions are never listed; MD in capitals is.
  std::vector<std::string> resources = letter.resources;
  // The listing order isn't under test, so a copy is sorted before comparing.
  std::sort(resources.begin(), resources.end());
  EXPECT_EQ(resources, (std::vector<std::string>{"NOTES.MD", "fees.csv", "refs/terms.md"}));

  // No final line feed: the body is the rest as it stands; an extra key is ignored.
  const Skill& plain = (*skills)[1];
  // The body keeps its missing line feed; reading doesn't add one.
  EXPECT_EQ(plain.body, "Last line without a line feed");
  EXPECT_TRUE(plain.meta.trigger_hints.empty());
  EXPECT_EQ(plain.meta.argument_hint, std::nullopt);
}

// Each case puts one broken project skill beside a working user skill. The load has to fail as a
// whole, not return the working one alone.
TEST(SkillLibrary, OneBrokenSkillFileMakesTheLibraryUnavailable) {
  struct Case {
    std::string fixture;  // under broken/, or empty for inline text
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"crlf", "", "skill missing YAML front matter"},
      {"bom", "", "skill missing YAML front matter"},
      {"unterminated", "", "skill has unterminated front matter"},
      {"bad-yaml", "", "invalid skill front matter"},
      {"", "---\nname: twice\nname: twice\ndescription: d\n---\n", "invalid skill front matter"},
      {"", "---\nname: no-description\n---\n", "invalid skill front matter"},
      {"", "---\n\n---\nbody\n", "invalid skill front matter"},
      {"", "---\nname: [a]\ndescription: d\n---\n", "invalid skill front matter"},
      {"", "---\nname: ok\ndescription: d\ntrigger_hints: one\n---\n",
       "invalid skill front matter"},
      {"", "---\nname: Bad \"Name\"\ndescription: d\n---\n",
       "invalid skill name \"Bad \\\"Name\\\"\""},
      {"", "no front matter\n", "skill missing YAML front matter"},
      {"", "---\nname: x\ndescription: d\n", "skill has unterminated front matter"},
  };
  for (const auto& c : cases) {
    // Names the failing case, since all cases share the same assertions.
    SCOPED_TRACE(c.fixture + c.text);
    Library lib;
    lib.add_user("fine", skill_text("fine", "A working skill."));
    // A fixture name reads the file from the broken folder; an empty one uses the inline text.
    const std::string text =
        c.fixture.empty() ? c.text : read_all(fixtures() + "/broken/" + c.fixture + "/SKILL.md");
    lib.add_project("broken", text);
    auto skills = load_skill_library(lib.locations());
    ASSERT_FALSE(skills.ok());
    // The message must match in full. The bad-name case also shows that quotes inside a name are
    // escaped in it.
    EXPECT_EQ(skills.error().message, c.message);
  }
}

TEST(SkillLibrary, FrontMatterErrorsKeepTheReaderErrorAsCause) {
  Library lib;
  lib.add_project("twice", "---\nname: twice\nname: twice\ndescription: d\n---\n");
  auto skills = load_skill_library(lib.locations());
  ASSERT_FALSE(skills.ok());
  // The general message stays the same for all front matter errors, so the detail, here the
  // repeated key, has to be in the cause.
  EXPECT_NE(skills.error().cause.find("name"), std::string::npos);
}

// Three sources offer "shared-name": user, built-in and project, in that order of precedence. The
// folders are called "mine" and "theirs", so the match is on the name in the front matter, not on
// the folder.
TEST(SkillLibrary, FirstSourceWinsForOneName) {
  Library lib;
  lib.add_user("mine", skill_text("shared-name", "The user's one."));
  lib.add_project("theirs", skill_text("shared-name", "The project's one."));
  auto skills = load_skill_library(lib.locations());
  ASSERT_TRUE(skills.ok());
  const Skill* s = named(*skills, "shared-name");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->tier, SkillTier::user);
  EXPECT_EQ(s->meta.description, "The user's one.");
  // The losing skills are dropped, not listed as duplicates.
  EXPECT_EQ(std::count_if(skills->begin(), skills->end(),
                          [](const Skill& x) { return x.meta.name == "shared-name"; }),
            1);

  // Without the user's skill the built-in one hides the project's.
  fs::remove_all(lib.user / "skills");
  skills = load_skill_library(lib.locations());
  ASSERT_TRUE(skills.ok());
  EXPECT_EQ(named(*skills, "shared-name")->tier, SkillTier::bundled);
}

// A project skill starts out unreviewed. Approving its hash makes it invocable but not trusted,
// and the approval holds only while SKILL.md keeps the bytes that were hashed.
TEST(SkillLibrary, AcknowledgementFollowsTheExactFileBytes) {
  Library lib;
  lib.add_project("review-me", skill_text("review-me", "From the project."));
  auto skills = load_skill_library(lib.locations());
  ASSERT_TRUE(skills.ok());
  const Skill* s = named(*skills, "review-me");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->tier, SkillTier::project);
  EXPECT_FALSE(s->trusted());
  EXPECT_FALSE(s->acknowledged);
  EXPECT_FALSE(s->invocable());

  // The hash is used before skills is loaded again, because s points into the old list.
  ASSERT_TRUE(save_skill_acknowledged(lib.locations().settings_file, s->hash).ok());
  skills = load_skill_library(lib.locations());
  ASSERT_TRUE(skills.ok());
  EXPECT_TRUE(named(*skills, "review-me")->acknowledged);
  EXPECT_TRUE(named(*skills, "review-me")->invocable());

  // One byte more in SKILL.md withdraws the review; a reference file does not.
  lib.project.write(".quenmoor/skills/review-me/notes.md", "added\n");
  skills = load_skill_library(lib.locations());
  EXPECT_TRUE(named(*skills, "review-me")->acknowledged);
  // Changing the body gives a new hash, which isn't among the approved ones.
  lib.add_project("review-me", skill_text("review-me", "From the project.", "Do the thing!\n"));
  skills = load_skill_library(lib.locations());
  ASSERT_TRUE(skills.ok());
  EXPECT_FALSE(named(*skills, "review-me")->acknowledged);
}

// The marker file alone makes a user skill untrusted. It still counts as acknowledged without an
// approved hash, so it can be invoked.
TEST(SkillLibrary, MadeInChatMarkerAndSwitchingOff) {
  Library lib;
  lib.add_user("chat", skill_text("chat-made", "Written in a chat."));
  lib.user.write("skills/chat/.made-in-chat", "");
  ASSERT_TRUE(save_skill_enabled(lib.locations().settings_file, "engagement-letter", false).ok());
  auto skills = load_skill_library(lib.locations());
  ASSERT_TRUE(skills.ok());
  const Skill* chat = named(*skills, "chat-made");
  EXPECT_TRUE(chat->made_in_chat);
  EXPECT_TRUE(chat->acknowledged);
  EXPECT_FALSE(chat->trusted());
  EXPECT_TRUE(chat->invocable());
  // Being built in and trusted isn't enough: switching the skill off still blocks it, though it
  // remains in the list.
  const Skill* letter = named(*skills, "engagement-letter");
  EXPECT_FALSE(letter->enabled);
  EXPECT_FALSE(letter->invocable());
}

// Covers three limits on listed files: their number, their depth and the exclusion of links.
TEST(SkillLibrary, ReferenceFilesStopAtFiftyAndSkipLinksAndDeepFiles) {
  Library lib;
  lib.add_user("many", skill_text("many", "Lots of files."));
  // Sixty files exceed the cap by ten. The load still succeeds and keeps fifty.
  for (int i = 0; i < 60; ++i) lib.user.write("skills/many/r" + std::to_string(i) + ".txt", "x");
  lib.add_user("linked", skill_text("linked", "Has a link."));
  // "a/b/c.md" is the deepest place still listed; one folder further down is left out.
  lib.user.write("skills/linked/a/b/c.md", "three levels");
  lib.user.write("skills/linked/a/b/c/d.md", "four levels");
  // The target is an ordinary .txt file and the link ends in .md, so being a link is the only
  // ground for leaving it out.
  fs::create_symlink(lib.user / "skills/many/r0.txt", lib.user / "skills/linked/link.md");
  auto skills = load_skill_library(lib.locations());
  ASSERT_TRUE(skills.ok()) << skills.error().message;
  EXPECT_EQ(named(*skills, "many")->resources.size(), 50u);
  EXPECT_EQ(named(*skills, "linked")->resources, (std::vector<std::string>{"a/b/c.md"}));
}

// Counted from the source folder, "SKILL.md" is at level one, "group/deeper/SKILL.md" at level
// three and "a/b/c/SKILL.md" at level four, which is too deep.
TEST(SkillLibrary, SkillFilesAreFoundDownToThreeLevels) {
  Library lib;
  lib.user.write("skills/SKILL.md", skill_text("top", "In the source itself."));
  lib.user.write("skills/group/deeper/SKILL.md", skill_text("deeper", "One folder deeper."));
  lib.user.write("skills/a/b/c/SKILL.md", skill_text("too-deep", "Below the walk."));
  lib.user.write("skills/lower/skill.md", skill_text("other-spelling", "Not SKILL.md."));
  auto skills = load_skill_library(lib.locations());
  ASSERT_TRUE(skills.ok());
  EXPECT_NE(named(*skills, "top"), nullptr);
  EXPECT_NE(named(*skills, "deeper"), nullptr);
  EXPECT_EQ(named(*skills, "too-deep"), nullptr);
  // The file name must be SKILL.md in capitals; another spelling is no skill.
  EXPECT_EQ(named(*skills, "other-spelling"), nullptr);
}

// A broken file nested in another skill's folder, or one that isn't a regular file, costs only
// itself. The healthy skills around it still load.
TEST(SkillLibrary, ABadSkillInsideAnotherSkillIsSkippedWithAWarning) {
  Library lib;
  lib.add_user("outer", skill_text("outer", "Holds a broken file."));
  lib.user.write("skills/outer/refs/SKILL.md", "no front matter\n");
  lib.add_project("fine", skill_text("fine", "Fine."));
  // Opening a named pipe for reading normally blocks until a writer appears, so a library that
  // simply opened these would hang the test. One pipe stands where a skill folder would be, the
  // other is itself named SKILL.md.
  ASSERT_EQ(::mkfifo((lib.project / ".quenmoor/skills/pipe").c_str(), 0700), 0);
  fs::create_directories(lib.project / ".quenmoor/skills/piped");
  ASSERT_EQ(::mkfifo((lib.project / ".quenmoor/skills/piped/SKILL.md").c_str(), 0600), 0);
  std::vector<log::Record> records;
  const int sink =
      log::add_sink(log::Level::warn, [&](const log::Record& r) { records.push_back(r); });
  auto skills = load_skill_library(lib.locations());
  // The sink writes to the local records, so it is removed before an assertion can leave the test.
  log::remove_sink(sink);
  ASSERT_TRUE(skills.ok()) << skills.error().message;
  EXPECT_NE(named(*skills, "outer"), nullptr);
  EXPECT_NE(named(*skills, "fine"), nullptr);
  // Three odd entries give exactly two warnings.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "a skill file can't be read, so that skill is skipped");

  // A top-level skill that is broken still makes the library unavailable.
  lib.add_user("broken", "no front matter\n");
  // The difference from the nested case is the position: this file sits directly in a skill folder
  // of the source.
  EXPECT_FALSE(load_skill_library(lib.locations()).ok());
}

TEST(SkillLibrary, AnOversizedSkillFileIsRefused) {
  Library lib;
  // The filler alone is 1,048,576 bytes, so the front matter takes the file over 1 MiB.
  lib.add_user("big", skill_text("big", "Big.") + std::string(1'048'576, 'x'));
  auto skills = load_skill_library(lib.locations());
  ASSERT_FALSE(skills.ok());
  // The kind of error is checked rather than its wording, since callers can branch on it.
  EXPECT_TRUE(skills.error().is(tools::IoKind::file_too_large)) << skills.error().message;
}

// A missing built-in folder is only a warning, unlike a broken skill, so the user's own skills
// would still work.
TEST(SkillLibrary, MissingBundledFolderWarnsAndLoads) {
  Library lib;
  lib.builtin = lib.project / "no-such-folder";
  std::vector<log::Record> records;
  const int sink =
      log::add_sink(log::Level::warn, [&](const log::Record& r) { records.push_back(r); });
  auto skills = load_skill_library(lib.locations());
  log::remove_sink(sink);
  ASSERT_TRUE(skills.ok());
  // The other two sources are empty as well, so an empty list is the right result and not an
  // error.
  EXPECT_TRUE(skills->empty());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tolvane_skills");
  EXPECT_EQ(records[0].message,
            "bundled skills folder is missing, so the built-in skills are unavailable");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "folder");
  EXPECT_EQ(records[0].fields[0].value, lib.builtin);
}

// The length limit is 64: that many letters pass and 65 fail. Hyphens may only stand singly
// between other characters, and letters outside ASCII are refused.
TEST(SkillNames, FollowTheKebabRule) {
  const std::pair<std::string, bool> cases[] = {
      {"engagement-letter", true},
      {std::string(64, 'a'), true},
      {"a1-b2", true},
      {std::string(65, 'a'), false},
      {"", false},
      {"Capital", false},
      {"with space", false},
      {"-leading", false},
      {"trailing-", false},
      {"two--hyphens", false},
      {"under_score", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_skill_name(name), valid) << name;
}

// Written without quotes, many of these would come back from YAML as something else: "123" as a
// number, "null" as nothing, "#x" as a comment. The one with "---" on its own line could also end
// the front matter early.
TEST(SkillRendering, AwkwardValuesReadBackUnchanged) {
  const std::vector<std::string> awkward = {
      "123",
      "yes",
      "null",
      "~",
      "- a",
      "a: b",
      "#x",
      "line one\n---\nline three",
      "caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac",
      "\"quoted\" and \\back",
      "  spaced  ",
      "",
      "tab\there",
      "[not, a, list]",
      "{not: map}",
      "*alias",
      "&anchor",
      "!tag",
      "%directive",
      "@at",
      "`tick`",
      "'single'",
      ">folded",
      "|literal",
  };
  for (const auto& value : awkward) {
    SCOPED_TRACE(value);
    // The same value goes into the description, a hint and the argument hint, so each place that
    // is written gets tested. The plain hint shows that list items stay apart.
    SkillMeta meta{"round-trip", value, {value, "plain hint"}, value};
    auto text = render_skill_file(meta, "Body text.\n\n  \n");
    ASSERT_TRUE(text.ok());
    // Blank lines at the end of the body shrink to a single line feed, and the reader must then
    // return just that.
    EXPECT_TRUE(text->ends_with("---\nBody text.\n"));

    TestDir dir;
    dir.write("s/SKILL.md", *text);
    // The reader is called directly, so neither the settings nor the other sources play a part.
    // The folder is "s" while the skill is "round-trip".
    auto skill = read_skill_file(dir / "s/SKILL.md", SkillTier::user, {});
    ASSERT_TRUE(skill.ok()) << skill.error().message << ": " << skill.error().cause;
    EXPECT_EQ(skill->meta, meta);
    EXPECT_EQ(skill->body, "Body text.\n");
  }
}

TEST(SkillRendering, LayoutAndRefusals) {
  auto text = render_skill_file({"short-name", "Says hi.", {}, std::nullopt}, "Hi.");
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("---\n"));
  // An absent argument hint leaves its key out altogether.
  EXPECT_EQ(text->find("argument_hint"), std::string::npos);
  EXPECT_LT(text->find("name"), text->find("description"));
  EXPECT_LT(text->find("description"), text->find("trigger_hints"));
  // The writer applies the name rule itself, so it can't produce a file that the library would
  // refuse for its name.
  auto bad = render_skill_file({"Bad", "d", {}, std::nullopt}, "b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "skill names must be short kebab-case, like engagement-letter");
}

// Follows one settings file through creation, changes, damage and an unreadable path.
TEST(SkillSettingsFile, ReadingAndWriting) {
  TestDir home;
  const std::string path = home / ".quenmoor/skills.json";
  // No file: empty settings. Switching off creates folder and file.
  auto empty = load_skill_settings(path);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, SkillSettings{});
  ASSERT_TRUE(save_skill_enabled(path, "b-skill", false).ok());
  // Compares exact bytes: two spaces of indent, an empty array on one line and no final line feed.
  EXPECT_EQ(read_all(path),
            "{\n  \"disabled\": [\n    \"b-skill\"\n  ],\n  \"approved_hashes\": []\n}");
  ASSERT_TRUE(save_skill_enabled(path, "a-skill", false).ok());
  ASSERT_TRUE(save_skill_acknowledged(path, "ff").ok());
  // Switching on removes the name again, while the other name and the approved hash survive each
  // rewrite.
  ASSERT_TRUE(save_skill_enabled(path, "b-skill", true).ok());
  EXPECT_EQ(
      read_all(path),
      "{\n  \"disabled\": [\n    \"a-skill\"\n  ],\n  \"approved_hashes\": [\n    \"ff\"\n  ]\n}");

  // An unknown member is ignored and a missing one reads as empty.
  home.write(".quenmoor/skills.json", "{\"disabled\":[\"x\"],\"other\":1}");
  auto only_disabled = load_skill_settings(path);
  ASSERT_TRUE(only_disabled.ok());
  EXPECT_EQ(only_disabled->disabled, std::set<std::string>{"x"});
  EXPECT_TRUE(only_disabled->approved_hashes.empty());

  const std::string damaged =
      "the skill settings in " + path +
      " are damaged; fix the file, or delete it to start again with every skill on";
  // In turn: no JSON at all, a repeated member, an array instead of an object, a number among the
  // names, and a string where a list belongs.
  for (const std::string text : {"not json", "{\"disabled\":[],\"disabled\":[]}", "[]",
                                 "{\"disabled\":[1]}", "{\"approved_hashes\":\"x\"}"}) {
    home.write(".quenmoor/skills.json", text);
    auto loaded = load_skill_settings(path);
    ASSERT_FALSE(loaded.ok()) << text;
    EXPECT_EQ(loaded.error().message, damaged);
    // The library does not load either.
    auto library =
        load_skill_library(skill_locations(home.path(), home / "none", home / ".quenmoor"));
    ASSERT_FALSE(library.ok());
    // The library passes the settings error on unchanged instead of loading with every skill on.
    EXPECT_EQ(library.error().message, damaged);
  }

  // A folder in the file's place exists but can't be read as a file, so it is neither "no
  // settings" nor "damaged".
  fs::remove(path);
  fs::create_directories(path);
  auto unreadable = load_skill_settings(path);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message, "the skill settings in " + path + " can't be read");
  auto no_folder = save_skill_settings({}, "skills.json");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().message, "the skill settings path has no folder");
}

// Eight threads make two changes each to one file. If loading and saving weren't one step under
// the lock, a save could overwrite another thread's change and a set would end up with fewer than
// eight entries.
TEST(SkillSettingsFile, ConcurrentChangesAreAllKept) {
  TestDir home;
  const std::string path = home / "skills.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it; path may be captured by
    // reference because the threads are joined before it goes away.
    threads.emplace_back([&, i] {
      ASSERT_TRUE(save_skill_enabled(path, "skill-" + std::to_string(i), false).ok());
      ASSERT_TRUE(save_skill_acknowledged(path, "hash-" + std::to_string(i)).ok());
    });
  }
  for (auto& t : threads) t.join();
  auto settings = load_skill_settings(path);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->disabled.size(), 8u);
  EXPECT_EQ(settings->approved_hashes.size(), 8u);
}

// The user folder is ".quenmoor" below the home folder, and both the skills and the settings file
// derive from it. The block ends the first override before the second begins.
TEST(SkillLocationsTest, HomeFolderAndPaths) {
  {
    testing::HomeOverride home(std::string("/home/someone"));
    auto user = user_skills_dir();
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(*user, "/home/someone/.quenmoor");
    auto where = project_skill_locations("/p", "/app/skills");
    ASSERT_TRUE(where.ok());
    EXPECT_EQ(where->project_skills, "/p/.quenmoor/skills");
    EXPECT_EQ(where->user_skills, "/home/someone/.quenmoor/skills");
    EXPECT_EQ(where->builtin_skills, "/app/skills");
    EXPECT_EQ(where->settings_file, "/home/someone/.quenmoor/skills.json");
  }
  // A relative home folder is refused, since the paths built from it would depend on the current
  // directory.
  testing::HomeOverride relative(std::string("relative/home"));
  auto user = user_skills_dir();
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error().message,
            "Quenmoor can't find your home folder, so it can't find your skills library or skill "
            "settings");
}

}  // namespace
}  // namespace qm::skills
