// The demonstration switch's own parts: which router access it accepts, and
// the folder it keeps everything in.
#include "demonstration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// Kept at namespace scope because the cases hold its `c_str()` pointer, which stays valid only
// while the string lives unchanged.
const std::string kToken = "0123456789abcdefXYZ";

TEST(DemonstrationRouter, OnlyPlainHttpOnALoopbackIpWithAVisibleToken) {
  struct Case {
    const char* url;
    const char* token;
    const char* base;  // null: refused
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", kToken.c_str(), "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", kToken.c_str(), "http://127.0.0.1:8080"},
      {"http://127.3.4.5:9", kToken.c_str(), "http://127.3.4.5:9"},
      {"http://[::1]:9/", kToken.c_str(), "http://[::1]:9"},
      {"http://0x7f.1:9", kToken.c_str(),
       "http://127.0.0.1:9"},  // the same address, spelt otherwise
      {"https://127.0.0.1:8080", kToken.c_str(), nullptr},
      {"http://localhost:8080", kToken.c_str(), nullptr},
      {"http://10.0.0.1:8080", kToken.c_str(), nullptr},
      {"http://127.0.0.1.example.com:8080", kToken.c_str(), nullptr},
      {"http://user:pw@127.0.0.1:8080", kToken.c_str(), nullptr},
      {"http://127.0.0.1:8080/v1", kToken.c_str(), nullptr},
      {"http://127.0.0.1:8080/?a=b", kToken.c_str(), nullptr},
      {"http://127.0.0.1:8080/#x", kToken.c_str(), nullptr},
      {"127.0.0.1:8080", kToken.c_str(), nullptr},
      {"", kToken.c_str(), nullptr},
      {nullptr, kToken.c_str(), nullptr},
      {"http://127.0.0.1:8080", nullptr, nullptr},
      {"http://127.0.0.1:8080", "short", nullptr},
      {"http://127.0.0.1:8080", "0123456789abcdef\r\nX-Injected: 1", nullptr},
      {"http://127.0.0.1:8080", "0123456789 abcdef", nullptr},
  };
  for (const auto& c : cases) {
    auto got = check_demonstration_router(c.url, c.token);
    // Null is a case of its own here, and a `std::string` must not be built from a null pointer,
    // so the label replaces it with text.
    const std::string label =
        std::string(c.url ? c.url : "(none)") + " / " + (c.token ? c.token : "(none)");
    if (c.base == nullptr) {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_FALSE(got.error().empty()) << label;
    } else {
      ASSERT_TRUE(got.ok()) << label << ": " << got.error();
      EXPECT_EQ(got->base_url, c.base) << label;
      EXPECT_EQ(got->token, c.token) << label;
    }
  }
  // The longest token accepted is 512 characters; 513 is one too many.
  EXPECT_FALSE(
      check_demonstration_router("http://127.0.0.1:1", std::string(513, 'a').c_str()).ok());
  EXPECT_TRUE(check_demonstration_router("http://127.0.0.1:1", std::string(512, 'a').c_str()).ok());
}

// Sets the environment a launcher gives and puts the old one back after.
class DemonstrationFolder : public ::testing::Test {
 protected:
  // The old values are saved before anything is set, otherwise TearDown would put the test's own
  // values back.
  void SetUp() override {
    char tmpl[] = "/tmp/qm-demo-test-XXXXXX";
    tmp_ = mkdtemp(tmpl);
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      // Unset and empty are kept apart, so a variable that did not exist is removed again rather
      // than left empty.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("TMPDIR", tmp_.c_str(), 1);
    // A recognisable home that does not exist: the tests compare against this exact text to see
    // whether HOME was left alone or put back.
    setenv("HOME", "/nonexistent-home", 1);
    unsetenv("XAUTHORITY");
    setenv("QUENMOOR_DEMONSTRATION_ROUTER", "http://127.0.0.1:4321", 1);
    setenv("QUENMOOR_DEMONSTRATION_TOKEN", kToken.c_str(), 1);
    // Without this variable `begin()` makes its own folder under TMPDIR. Tests of the launcher's
    // folder set it themselves.
    unsetenv("QUENMOOR_DEMONSTRATION_FOLDER");
  }
  // googletest runs this after a failed ASSERT in the test body too, so one failing test does not
  // leak its environment into the next.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
    fs::remove_all(tmp_);
  }
  // Counts direct entries only, which is enough to tell whether a demonstration folder was made or
  // left behind.
  size_t entries_in_tmp() const {
    return std::distance(fs::directory_iterator(tmp_), fs::directory_iterator());
  }

  // The order matters: `saved_` follows it, and a test reads `saved_[2]` as XDG_DATA_HOME. A
  // variable that a test or `begin()` changes must be listed here to be restored.
  static constexpr const char* kVars[] = {"TMPDIR",
                                          "HOME",
                                          "XDG_DATA_HOME",
                                          "XDG_CONFIG_HOME",
                                          "XDG_CACHE_HOME",
                                          "XDG_STATE_HOME",
                                          "XAUTHORITY",
                                          "QUENMOOR_DEMONSTRATION_ROUTER",
                                          "QUENMOOR_DEMONSTRATION_TOKEN",
                                          "QUENMOOR_DEMONSTRATION_FOLDER"};
  fs::path tmp_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(DemonstrationFolder, EverythingLivesUnderOneFolderThatGoesAtTheEnd) {
  fs::path folder;
  {
    auto d = Demonstration::begin();
    ASSERT_TRUE(d.ok()) << d.error();
    // Copied out of the block because the path is checked again after the object that owns the
    // folder is gone.
    folder = d->folder();
    EXPECT_EQ(folder.parent_path(), tmp_);
    EXPECT_EQ((fs::status(folder).permissions() & fs::perms::all), fs::perms::owner_all);
    for (const char* var :
         {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      const fs::path p = std::getenv(var);
      EXPECT_EQ(p.parent_path(), folder) << var;
      EXPECT_TRUE(fs::is_directory(p)) << var;
    }
    // The router access left the environment, so no child process sees it.
    EXPECT_EQ(std::getenv("QUENMOOR_DEMONSTRATION_TOKEN"), nullptr);
    EXPECT_EQ(std::getenv("QUENMOOR_DEMONSTRATION_ROUTER"), nullptr);
    EXPECT_EQ(d->router().base_url, "http://127.0.0.1:4321");
    EXPECT_EQ(d->router().token, kToken);
    // A file two levels down means the clean-up has to remove a filled tree, not just empty
    // folders.
    fs::create_directories(fs::path(std::getenv("XDG_DATA_HOME")) / "Tolvane Co");
    std::ofstream(fs::path(std::getenv("XDG_DATA_HOME")) / "Tolvane Co" / "events.db") << "x";

    // A moved-from value removes nothing; the one it moved to does.
    Demonstration moved(std::move(d).value());
    // The move itself must not remove the folder. At the end of the block locals go in reverse
    // order, so `moved` is destroyed first and the emptied `d` after it.
    EXPECT_TRUE(fs::exists(folder));
    moved.restore_environment();
    EXPECT_STREQ(std::getenv("HOME"), "/nonexistent-home");
    // Compares only whether the variable is set, as it may have been either way before the test.
    // Index 2 is its place in `kVars`.
    EXPECT_EQ(std::getenv("XDG_DATA_HOME") == nullptr, saved_[2].second == std::nullopt);
    EXPECT_STREQ(std::getenv("QUENMOOR_DEMONSTRATION_TOKEN"), kToken.c_str());
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(entries_in_tmp(), 0u);
}

TEST_F(DemonstrationFolder, RefusedRouterAccessMakesNoFolderAndStillClearsTheToken) {
  // A private network address is still not loopback, so the access is refused although the token
  // is good.
  setenv("QUENMOOR_DEMONSTRATION_ROUTER", "http://192.168.1.10:4321", 1);
  auto d = Demonstration::begin();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().find("QUENMOOR_DEMONSTRATION_ROUTER"), std::string::npos) << d.error();
  // The token has to leave the environment on failure as well, or child processes started later
  // would inherit it.
  EXPECT_EQ(std::getenv("QUENMOOR_DEMONSTRATION_TOKEN"), nullptr);
  EXPECT_STREQ(std::getenv("HOME"), "/nonexistent-home");
  EXPECT_EQ(entries_in_tmp(), 0u);
}

TEST_F(DemonstrationFolder, AnUnusableTemporaryFolderIsSaidSo) {
  // The router access from SetUp is valid, so the missing TMPDIR is what makes `begin()` fail.
  setenv("TMPDIR", (tmp_ / "missing").c_str(), 1);
  auto d = Demonstration::begin();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().find("could not make its folder"), std::string::npos) << d.error();
  EXPECT_STREQ(std::getenv("HOME"), "/nonexistent-home");
}

// The launcher's folder is the one folder: everything goes straight in it,
// and at the end it is emptied and left for the launcher (or a restarted
// process) to handle.
TEST_F(DemonstrationFolder, TheLaunchersFolderIsUsedAsItIs) {
  const fs::path given = tmp_ / "quenmoor-demonstration.launcher";
  fs::create_directory(given);
  // `create_directory` leaves the mode to the umask, and a folder open to others is refused, so
  // the mode is set outright.
  fs::permissions(given, fs::perms::owner_all);
  setenv("QUENMOOR_DEMONSTRATION_FOLDER", given.c_str(), 1);
  {
    auto d = Demonstration::begin();
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->folder(), given);
    // The home sits directly in the given folder, with no further folder in between.
    EXPECT_EQ(fs::path(std::getenv("HOME")), given / "home");
    EXPECT_EQ(std::getenv("QUENMOOR_DEMONSTRATION_FOLDER"), nullptr);
    std::ofstream(given / "home" / "notes.md") << "x";
    d->restore_environment();
    EXPECT_STREQ(std::getenv("QUENMOOR_DEMONSTRATION_FOLDER"), given.c_str());
  }
  // Unlike a folder that `begin()` made itself, this one survives; only its contents go, the
  // `home` folder and the note in it included.
  EXPECT_TRUE(fs::is_directory(given));
  EXPECT_TRUE(fs::is_empty(given));
}

TEST(DemonstrationFolderCheck, RefusesAFolderThatIsNotPlainlyTheUsers) {
  char tmpl[] = "/tmp/qm-demo-check-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path good = root / "good", full = root / "full", open = root / "open",
                 link = root / "link", file = root / "file";
  for (const fs::path& p : {good, full, open}) fs::create_directory(p);
  fs::permissions(good, fs::perms::owner_all);
  fs::permissions(full, fs::perms::owner_all);
  std::ofstream(full / "left.txt") << "x";
  // Gives mode 0724, so group and others have some access to an otherwise empty folder of the
  // user's.
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_write | fs::perms::others_read);
  // The link leads to the folder that passes, so it can only be refused for being a link.
  fs::create_directory_symlink(good, link);
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    bool ok;
  };
  // `good/../good` resolves to the accepted folder and is refused for its spelling alone. The last
  // path, at 5001 characters, is longer than Linux takes.
  const Case cases[] = {{good.string(), true},
                        {full.string(), false},
                        {open.string(), false},
                        {link.string(), false},
                        {file.string(), false},
                        {(root / "missing").string(), false},
                        {"relative/folder", false},
                        {(root / "good" / ".." / "good").string(), false},
                        {"", false},
                        {"/" + std::string(5000, 'a'), false}};
  for (const Case& c : cases) {
    auto got = check_demonstration_folder(c.path.c_str());
    // The label is cut to 80 characters so that the very long path does not flood the output.
    EXPECT_EQ(got.ok(), c.ok) << c.path.substr(0, 80);
    if (!got.ok()) {
      EXPECT_NE(got.error().find("QUENMOOR_DEMONSTRATION_FOLDER"), std::string::npos);
    }
  }
  EXPECT_FALSE(check_demonstration_folder(nullptr).ok());
  fs::remove_all(root);
}

// A refused folder stops the start before anything changed, and nothing in
// it is touched.
TEST_F(DemonstrationFolder, ARefusedLaunchersFolderStopsTheStart) {
  const fs::path given = tmp_ / "full";
  fs::create_directory(given);
  fs::permissions(given, fs::perms::owner_all);
  // The mode is right, so this file is the one thing wrong with the folder. It must also still be
  // there after the refusal.
  std::ofstream(given / "keep.txt") << "x";
  setenv("QUENMOOR_DEMONSTRATION_FOLDER", given.c_str(), 1);
  auto d = Demonstration::begin();
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().find("is not empty"), std::string::npos) << d.error();
  EXPECT_STREQ(std::getenv("HOME"), "/nonexistent-home");
  EXPECT_EQ(std::getenv("QUENMOOR_DEMONSTRATION_TOKEN"), nullptr);
  EXPECT_TRUE(fs::exists(given / "keep.txt"));
}

// The samples come from beside the executable, where anyone with the build's
// folder could put something else: only plain files within the cap are
// copied, and nothing in the project is replaced or followed.
TEST(DemonstrationSamples, CopiesPlainFilesAndReplacesNothing) {
  char tmpl[] = "/tmp/qm-demo-samples-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path from = dir / "from", root = dir / "root";
  fs::create_directories(from);
  fs::create_directories(root);
  // Each sample holds its own name, so the text read back shows whether a file came from the
  // samples or was there before.
  for (const char* name : kDemonstrationSamples) std::ofstream(from / name) << "sample " << name;
  std::ofstream(root / "Invoices.xlsx") << "mine";
  auto copied = copy_demonstration_samples(from, root);
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(*copied, 3);
  std::ifstream mine(root / "Invoices.xlsx");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mine), {}), "mine");
  std::ifstream notes(root / "Meeting notes.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "sample Meeting notes.md");

  // A link in the project is not followed.
  const fs::path other = dir / "other";
  fs::create_directories(other);
  // `fs::remove` returns false for a missing name instead of throwing, so the loop works whichever
  // samples are present.
  for (const char* name : kDemonstrationSamples) fs::remove(root / name);
  // The link's target does not exist, so a plain write through the link would create it. The copy
  // must succeed and still leave the target missing.
  fs::create_symlink(other / "target.docx", root / "Letter to client.docx");
  ASSERT_TRUE(copy_demonstration_samples(from, root).ok());
  EXPECT_FALSE(fs::exists(other / "target.docx"));

  // A sample that is a link, too large or missing stops the copy with a sentence.
  for (int fault = 0; fault < 3; ++fault) {
    // Empties the project first, so that the check at the end of the round cannot see a file from
    // an earlier copy.
    for (const char* name : kDemonstrationSamples) fs::remove(root / name);
    const fs::path bad = from / "Meeting notes.md";
    // Must come before the next fault is set up: in round 1 the stream would otherwise open the
    // link left by round 0 and write to its target.
    fs::remove(bad);
    if (fault == 0) fs::create_symlink("/etc/passwd", bad);
    if (fault == 1) std::ofstream(bad) << std::string(kDemonstrationSampleCap + 1, 'x');
    auto refused = copy_demonstration_samples(from, root);
    ASSERT_FALSE(refused.ok()) << fault;
    EXPECT_NE(refused.error().find("sample"), std::string::npos) << refused.error();
    EXPECT_FALSE(fs::exists(root / "Meeting notes.md")) << fault;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qm::desktop
