// Projects over real folders: the title and folder-name rules, creation with
// its numbered names, the identity check, the list of the projects home, the
// bounded file walk and the view's JSON form.
#include "desktop/projects/projects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/random.h"
#include "desktop/projects/project_records.h"
#include "tools/paths.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// Creates projects in a fresh temporary folder, changes their files or settings on disk, and
// checks what project_view, load_project and list_project_homes then report. Tests that need a
// folder share the ProjectsTest fixture, whose create helper makes a project with the same key and
// linked-folder records that later views are given. Settings are changed either through
// load_project_config and write_project_config or by overwriting project.json with raw bytes, and
// a new view has to be taken to see the effect. The title and folder-name rules are plain
// functions, tested from tables without the fixture.
tools::MemoryKey test_key() {
  std::array<uint8_t, 32> k{};
  std::array<uint8_t, 16> id{};
  k.fill(7);
  id.fill(3);
  return tools::MemoryKey(k, id);
}

// Makes missing parent folders and replaces a file that is already there. The stream is a
// temporary, so it is flushed and closed at the end of its statement and the bytes can be read as
// soon as this returns.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class ProjectsTest : public ::testing::Test {
 protected:
  // The folder must exist before canonical can resolve it. Resolving links here keeps them out of
  // home_ and of the other paths the tests build from dir_. The random suffix keeps tests that run
  // side by side apart.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("qm-projects-" + random_hex(8));
    fs::create_directories(dir_);
    dir_ = fs::canonical(dir_);
    // Only the path is set. The folder itself isn't made, which ListingTheHome relies on for its
    // first check.
    home_ = (dir_ / "Quenmoor").string();
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code doesn't throw, so a failed cleanup can't turn a passed test
    // into a failed one.
    fs::remove_all(dir_, ec);
  }
  // A fatal assertion can't be used in a function that returns a value, so a failure is recorded
  // and an empty view handed back; the calling test goes on with empty fields. Tests that expect
  // creation to fail call create_project_folder themselves.
  ProjectView create(std::string_view title) {
    auto view = create_project_folder(home_, title, key_, records_);
    EXPECT_TRUE(view.ok()) << view.error();
    return view.ok() ? *view : ProjectView{};
  }
  fs::path dir_;
  std::string home_;
  tools::MemoryKey key_ = test_key();
  // GoogleTest builds a new fixture object for each test, so the records start empty and no folder
  // counts as linked until a test records it.
  tools::InMemoryLinkedFolderRecords records_;
};

TEST(ProjectTitle, Rules) {
  // Each emoji is one character of four UTF-8 bytes, so this title has 100 characters in 400
  // bytes. It is accepted and one more "x" is refused, which shows that the limit counts
  // characters and not bytes.
  const std::string emoji100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  }();
  // Control characters are judged by place: a tab or U+0085 at either end is trimmed away, but
  // inside the title it is refused, with the same sentence as a title that is too long. A title of
  // spaces alone is empty after trimming and gets the sentence for an empty one.
  struct Case {
    std::string title;
    std::optional<std::string> stored;  // none: refused with `error`
    std::string error;
  } cases[] = {
      {std::string(100, 'a'), std::string(100, 'a'), ""},
      {std::string(101, 'a'), std::nullopt, kTitleTooLong},
      {emoji100, emoji100, ""},
      {emoji100 + "x", std::nullopt, kTitleTooLong},
      {"  My plan  ", "My plan", ""},
      {"a\tb", std::nullopt, kTitleTooLong},
      {"a\xC2\x85"
       "b",
       std::nullopt, kTitleTooLong},
      {"\tMy plan\xC2\x85", "My plan", ""},
      {"", std::nullopt, kEnterProjectTitle},
      {"   ", std::nullopt, kEnterProjectTitle},
      {"a\x7f"
       "b",
       std::nullopt, kTitleTooLong},
  };
  for (const auto& c : cases) {
    auto got = validate_project_title(c.title);
    if (c.stored) {
      ASSERT_TRUE(got.ok()) << c.title;
      EXPECT_EQ(*got, *c.stored);
    } else {
      ASSERT_FALSE(got.ok()) << c.title;
      EXPECT_EQ(got.error(), c.error) << c.title;
    }
  }
}

// Characters such as the colon, slash and question mark become one hyphen each, without merging:
// the six between x and y give six hyphens. Dots at the start, and dots and spaces at the end, are
// dropped; if nothing is left the name is "Project".
TEST(ProjectFolderName, Rules) {
  std::pair<std::string, std::string> cases[] = {
      {"Q3: plan / budget", "Q3- plan - budget"},
      {"...hidden", "hidden"},
      {"notes. . .", "notes"},
      {"...", "Project"},
      {"a/b", "a-b"},
      {"Q&A: why?", "Q&A- why-"},
      {". . .", "Project"},
      {"x\"*<>|\\y", "x------y"},
  };
  for (const auto& [title, name] : cases) EXPECT_EQ(folder_name_for_title(title), name) << title;
}

TEST_F(ProjectsTest, CreationTakesTheFirstFreeNumber) {
  fs::create_directories(fs::path(home_) / "Budget");
  fs::create_directories(fs::path(home_) / "Budget 2");
  auto view = create("Budget");
  EXPECT_EQ(fs::path(view.root).filename(), "Budget 3");
  // The number belongs to the folder only; the title stays as it was typed.
  EXPECT_EQ(view.title, "Budget");
  EXPECT_TRUE(is_project_folder(view.root));
  auto loaded = load_project(view.root, view.config.id.text());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
}

// A plain file blocks a name just as a folder does, so creation moves on to number 2 and doesn't
// fail or overwrite it.
TEST_F(ProjectsTest, AFileTakesTheNameToo) {
  write_file(fs::path(home_) / "Notes", "x");
  auto view = create("Notes");
  EXPECT_EQ(fs::path(view.root).filename(), "Notes 2");
}

TEST_F(ProjectsTest, NinetyNineTakenNamesFail) {
  fs::create_directories(fs::path(home_) / "Budget");
  // Numbering starts at 2, so the bare name and 2 to 99 make 99 taken names.
  for (int i = 2; i <= 99; ++i)
    fs::create_directories(fs::path(home_) / ("Budget " + std::to_string(i)));
  auto view = create_project_folder(home_, "Budget", key_, records_);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error(), kNoFreeFolderName);
  // The search ends at 99: "Budget 100" is free and still isn't used.
  EXPECT_FALSE(fs::exists(fs::path(home_) / "Budget 100"));
}

// The id is compared by its value and not by its spelling, so capitals or missing hyphens still
// match the project.
TEST_F(ProjectsTest, IdentityCheck) {
  auto view = create("Plan");
  std::string id = view.config.id.text();
  std::string upper = id;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string plain;
  for (char c : id) {
    if (c != '-') plain += c;
  }
  EXPECT_TRUE(load_project(view.root, upper).ok());
  EXPECT_TRUE(load_project(view.root, plain).ok());
  // This id is well formed but belongs to no project here, so the refusal is about identity and
  // not about parsing.
  auto other = load_project(view.root, Uuid::random().text());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), kIdentityMismatch);
  // A missing root fails before the id is read, a bad id before the settings.
  auto gone = load_project((dir_ / "nope").string(), "abc");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
  // dir_ exists but holds no project settings, so getting the id's parse error shows which check
  // comes first.
  auto bad = load_project(dir_.string(), "abc");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), uuid_parse_error("abc"));
}

TEST_F(ProjectsTest, ListingTheHome) {
  // A home that doesn't exist yet is an empty list and not an error.
  auto none = list_project_homes(home_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // "b" is made before "a" so that the expected order can't come from the order of creation.
  auto b = create("b");
  auto a = create("a");
  // Two folders that must not be listed: one has the internal folder without a settings file, the
  // other has a folder in the place of project.json.
  fs::create_directories(fs::path(home_) / "plain" / ".quenmoor");
  fs::create_directories(fs::path(home_) / "folder-file" / ".quenmoor" / "project.json");
  auto list = list_project_homes(home_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<std::string>{a.root, b.root}));
}

// A damaged settings file is named with what is wrong in it, never told as a
// folder that is gone; a missing one is still "not a project".
TEST_F(ProjectsTest, ADamagedSettingsFileIsNamedWithWhatIsWrong) {
  const ProjectView made = create("Harbour");
  const fs::path file = fs::path(made.root) / ".quenmoor" / "project.json";
  const std::string id = made.config.id.text();
  // The message is checked in three parts: this head with the file's path, the fault itself, and
  // the advice in the tail.
  const std::string head =
      "Quenmoor can't read this project's settings file, " + file.string() + ": ";
  const std::string tail =
      ". Mend the file, or put back a copy from a backup, then choose Try again. The project's "
      "chats are kept and can still be read.";
  // The title and the folders are put in as raw JSON, so a row can give either the wrong type
  // while the rest of the record, with the project's real id, stays valid.
  auto record = [&](const std::string& title, const std::string& folders) {
    return "{\"schema_version\":2,\"id\":\"" + id + "\",\"title\":" + title +
           ",\"created_by\":\"Quenmoor 0.12.0\",\"folders\":" + folders + "}";
  };
  // An empty `what` means that only the start of the fault is checked. The record cut to 40 bytes
  // ends inside the id's text. The too-large row is 1,048,577 spaces, one byte over 1 MB; it is
  // told as too large and not as invalid JSON, so the size is judged before the content.
  struct Case {
    std::string name, bytes, what;
  } cases[] = {
      {"a list for the title", record("[\"Harbour\"]", "[]"), "its \u201ctitle\u201d isn't text"},
      {"text for the folders", record("\"Harbour\"", "\"Documents\""),
       "its \u201cfolders\u201d isn't a list of folders"},
      {"no id", "{\"schema_version\":2,\"title\":\"H\",\"created_by\":\"Q\"}",
       "its \u201cid\u201d is missing"},
      {"the title twice",
       "{\"schema_version\":2,\"id\":\"" + id +
           "\",\"title\":\"a\",\"title\":\"b\",\"created_by\":\"Q\"}",
       "it names \u201ctitle\u201d twice"},
      {"cut short", record("\"Harbour\"", "[").substr(0, 40),
       ""},  // the parser's own place of the fault follows "it isn't valid JSON ("
      {"empty", "", ""},
      {"too large", std::string(1'048'577, ' '),
       "it is larger than a project's settings can be (1 MB)"},
  };
  for (const auto& c : cases) {
    // Each row overwrites the same project.json, so the rows don't build on one another.
    write_file(file, c.bytes);
    auto view = project_view(made.root, key_, records_);
    ASSERT_FALSE(view.ok()) << c.name;
    ASSERT_EQ(view.error().rfind(head, 0), 0u) << c.name << ": " << view.error();
    // Head and tail must both fit without overlapping; otherwise the unsigned subtractions below
    // would wrap round.
    ASSERT_GE(view.error().size(), head.size() + tail.size()) << c.name;
    EXPECT_EQ(view.error().substr(view.error().size() - tail.size()), tail) << c.name;
    const std::string what =
        view.error().substr(head.size(), view.error().size() - head.size() - tail.size());
    if (c.what.empty()) {
      // rfind with position 0 matches only at the start, so this asks whether the text begins with
      // these words.
      EXPECT_EQ(what.rfind("it isn't valid JSON (", 0), 0u) << c.name << ": " << what;
    } else {
      EXPECT_EQ(what, c.what) << c.name;
    }
  }
  // With the file gone the folder is no longer a damaged project, so the message must not speak of
  // a settings file.
  fs::remove(file);
  auto gone = project_view(made.root, key_, records_);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().find("settings file"), std::string::npos) << gone.error();
}

TEST_F(ProjectsTest, ViewOfAFolderThatIsNoProject) {
  auto view = project_view(dir_.string(), key_, records_);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error(), kNotAProjectFolder);
  // The title lookup gives a default where the view gives an error, so a caller has something to
  // show for a folder without settings.
  EXPECT_EQ(project_title_or_default(dir_.string()), "Untitled project");
}

// Builds up to the limit one file at a time: 4,999 files, then 5,000, then 5,001. The list may be
// full without being cut, so the flag must stay false at exactly 5,000.
TEST_F(ProjectsTest, FileWalkIsBoundedAt5000AndSixLevels) {
  auto made = create("Walk");
  const fs::path root = made.root;
  // The files are empty because only their number matters. The folder "many" that holds them isn't
  // counted itself.
  for (int i = 0; i < 4998; ++i) write_file(root / "many" / ("f" + std::to_string(i)), "");
  write_file(root / ".DS_Store", "x");
  write_file(root / "1/2/3/4/5/six.txt", "x");      // 6 levels below the root
  write_file(root / "1/2/3/4/5/6/seven.txt", "x");  // 7 levels
  auto view = project_view(root.string(), key_, records_);
  ASSERT_TRUE(view.ok()) << view.error();
  // 4998 + six.txt; .DS_Store and seven.txt are not listed; nothing internal.
  EXPECT_EQ(view->files.size(), 4999u);
  EXPECT_FALSE(view->files_truncated);
  EXPECT_NE(std::find(view->files.begin(), view->files.end(), "1/2/3/4/5/six.txt"),
            view->files.end());
  // Entries are paths relative to the project's root, so a file of the internal folder would show
  // up by its name.
  for (const auto& f : view->files) {
    EXPECT_EQ(f.find(".quenmoor"), std::string::npos);
    EXPECT_NE(f, ".DS_Store");
  }
  write_file(root / "one-more", "");  // 5000
  view = project_view(root.string(), key_, records_);
  EXPECT_EQ(view->files.size(), 5000u);
  EXPECT_FALSE(view->files_truncated);
  write_file(root / "and-another", "");  // 5001
  view = project_view(root.string(), key_, records_);
  // The extra file sets the flag and isn't added to the list.
  EXPECT_EQ(view->files.size(), 5000u);
  EXPECT_TRUE(view->files_truncated);
}

TEST_F(ProjectsTest, IconImageIsReadOnlyByABareName) {
  auto made = create("Icons");
  const fs::path internal = fs::path(made.root) / ".quenmoor";
  // The bytes start like a JPEG although the name ends in .png. The view still labels them
  // image/png, so the type in the data URL doesn't follow the content.
  write_file(internal / "icon.png", "\xFF\xD8\xFFjpeg");
  write_file(internal / "sub" / "icon.png", "png");
  auto config = tools::load_project_config(made.root);
  ASSERT_TRUE(config.ok());
  config->icon = tools::ProjectIcon{"image", std::nullopt, "icon.png"};
  ASSERT_TRUE(tools::write_project_config(made.root, *config).ok());
  auto view = project_view(made.root, key_, records_);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->icon_image, "data:image/png;base64," + base64_standard("\xFF\xD8\xFFjpeg"));
  // This file does exist, written above, so the missing icon comes from the slash in its name and
  // not from a failed read.
  config->icon.file = "sub/icon.png";
  ASSERT_TRUE(tools::write_project_config(made.root, *config).ok());
  view = project_view(made.root, key_, records_);
  EXPECT_EQ(view->icon_image, std::nullopt);
}

// The icon named by project.json is read only as a regular file of the
// internal folder, at most 10 MB: anything else shows no icon, and none of
// it holds the view up.
TEST_F(ProjectsTest, AnIconThatIsNoPlainSmallFileShowsNoIcon) {
  auto made = create("Odd icons");
  const fs::path internal = fs::path(made.root) / ".quenmoor";
  write_file(dir_ / "outside.png", "outside bytes");
  // Opening a FIFO to read normally waits until someone opens it to write, so a careless reader
  // would hang here.
  ASSERT_EQ(::mkfifo((internal / "fifo.png").c_str(), 0600), 0);
  // The target is an ordinary readable file, so showing no icon means that the link itself was
  // refused. The next link leads to a device that yields bytes without end.
  fs::create_symlink(dir_ / "outside.png", internal / "link.png");
  fs::create_symlink("/dev/zero", internal / "zero.png");
  fs::create_directories(internal / "folder.png");
  // 10 MB is 10 x 1,048,576 = 10,485,760 bytes; this file is one byte over.
  write_file(internal / "big.png", std::string(10'485'761, 'x'));
  for (const char* name : {"fifo.png", "link.png", "zero.png", "folder.png", "big.png"}) {
    SCOPED_TRACE(name);
    auto config = tools::load_project_config(made.root);
    ASSERT_TRUE(config.ok());
    config->icon = tools::ProjectIcon{"image", std::nullopt, name};
    ASSERT_TRUE(tools::write_project_config(made.root, *config).ok());
    std::atomic<bool> done{false};
    // The starting text differs from "no icon", so a view that failed and didn't set it can't pass
    // the last check.
    std::optional<std::string> icon = "unset";
    // The view runs on its own thread so that a read that hangs is noticed and doesn't hang the
    // whole test.
    std::thread viewer([&] {
      auto view = project_view(made.root, key_, records_);
      if (view.ok()) icon = view->icon_image;
      done = true;
    });
    // Waits up to 2,000 times 5 ms, about ten seconds, and leaves as soon as the view is done.
    for (int i = 0; i < 2000 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Noted before the stuck reader is released, because `done` turns true after that and would
    // hide the hang.
    const bool blocked = !done;
    if (blocked) {
      // A reader stuck on the FIFO is let go by a writer that comes and goes.
      const int fd = ::open((internal / "fifo.png").c_str(), O_WRONLY | O_NONBLOCK);
      // A non-blocking open for writing fails when nobody is reading the FIFO, so there may be
      // nothing to close.
      if (fd >= 0) ::close(fd);
    }
    // The thread must be joined before this scope ends: it uses the locals by reference, and
    // destroying a joinable thread ends the program. `icon` is read only after this.
    viewer.join();
    EXPECT_FALSE(blocked);
    EXPECT_EQ(icon, std::nullopt);
  }
}

TEST_F(ProjectsTest, LinkedFolderWithoutThisComputersRecordIsShownButNotWalked) {
  auto made = create("Linked");
  const fs::path outside = dir_ / "outside";
  write_file(outside / "secret.txt", "x");
  auto config = tools::load_project_config(made.root);
  ASSERT_TRUE(config.ok());
  // The settings name the folder, but that alone doesn't link it on this computer; the link is
  // kept in records_.
  config->folders.push_back({"outside", outside.string(), true});
  ASSERT_TRUE(tools::write_project_config(made.root, *config).ok());
  auto view = project_view(made.root, key_, records_);
  ASSERT_TRUE(view.ok());
  ASSERT_EQ(view->folders.size(), 1u);
  // Available says that the folder exists on disk, linked_here that this computer has a record of
  // it. Only the second lets its files into the list.
  EXPECT_TRUE(view->folders[0].available);
  EXPECT_FALSE(view->folders[0].linked_here);
  EXPECT_EQ(std::find(view->files.begin(), view->files.end(), "outside/secret.txt"),
            view->files.end());
  // Nothing but the record changes between the two views, so it alone brings the file in, listed
  // under the linked folder's name.
  records_.record(config->id, outside.string());
  view = project_view(made.root, key_, records_);
  EXPECT_TRUE(view->folders[0].linked_here);
  EXPECT_NE(std::find(view->files.begin(), view->files.end(), "outside/secret.txt"),
            view->files.end());
}

TEST_F(ProjectsTest, ViewJsonIsCompactWithKeysInOrder) {
  auto made = create("Golden");
  auto config = tools::load_project_config(made.root);
  ASSERT_TRUE(config.ok());
  // The path doesn't exist, so the view's own folder entry must say that it isn't available, while
  // the copy inside "config" has no such field.
  config->folders.push_back({"Data", "/nowhere/Data", false});
  config->color = "sea-green";
  ASSERT_TRUE(tools::write_project_config(made.root, *config).ok());
  auto view = project_view(made.root, key_, records_);
  ASSERT_TRUE(view.ok());
  auto json = project_view_json(*view);
  ASSERT_TRUE(json.ok());
  const std::string id = config->id.text();
  // The whole text is compared, so a new, missing or moved key fails. The memory text goes through
  // the JSON library to get the same escaping as the view's.
  EXPECT_EQ(
      json->dump(),
      "{\"root\":\"" + made.root + "\",\"title\":\"Golden\",\"config\":{\"schema_version\":" +
          std::to_string(config->schema_version) + ",\"id\":\"" + id +
          "\",\"title\":\"Golden\",\"created_by\":\"" + config->created_by +
          "\",\"folders\":[{\"name\":\"Data\",\"path\":\"/nowhere/Data\",\"writable\":false}],"
          "\"icon\":{\"kind\":\"initials\"},\"color\":\"sea-green\"},"
          "\"folders\":[{\"name\":\"Data\",\"path\":\"/nowhere/"
          "Data\",\"writable\":false,\"available\":false,"
          "\"linked_here\":false}],\"icon_image\":null,\"files\":[],\"files_truncated\":false,"
          "\"memory\":" +
          nlohmann::json(view->memory).dump() + ",\"memory_notice\":null,\"memory_revision\":\"" +
          view->memory_revision + "\",\"memory_error\":null}");
  // The byte FF can't occur in UTF-8. Only the view in memory is changed, and the result must be
  // an error value and not an exception from the JSON library.
  view->config.folders[0].path = "/bad\xFF";
  auto bad = project_view_json(*view);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), kInvalidUtf8Path);
}

}  // namespace
}  // namespace qm::desktop
