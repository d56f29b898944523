/*
 * Builds signed update bundles, good and bad, installs them into a small installed copy that
 * starts at version 0.12.0, and checks what is left on disk. The fixture turns a bundle into a
 * `Staged`, which `install_update` takes with the root folder and the key. A refusal is judged by
 * its sentence and often by a snapshot of the root taken before and compared after; a success by
 * what `current` and `previous` name. Trouble midway is made by file operations set to fail, by a
 * child process that kills itself or is refused new files, and by a lock held on `.install.lock`.
 */
#include "updates/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <future>

#include "base/faulty_file_ops.h"
#include "base/log.h"
#include "diagnostics/report_counters.h"
#include "update_kit.h"

namespace qm::updates::install_test {

namespace kit = qm::updates::kit;
namespace fs = std::filesystem;
using diagnostics::ReportCode;

// gtest makes a new fixture object for each test, so `home_` and `root_` start fresh each time,
// while the signing key is static and shared by the whole suite. A test may therefore spoil the
// installed copy but must leave the key as it is.
class UpdateInstall : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The folder comes first because the key is made inside
  // it.
  static void SetUpTestSuite() {
    keys_ = new kit::TempDir;
    key_ = new kit::SigningKey(kit::make_key(keys_->path, "install"));
  }
  // Goes in the reverse order of the setup, so the key is gone before the folder it was made in.
  static void TearDownTestSuite() {
    delete key_;
    delete keys_;
  }

  // Reads `home_.path`, which works because `home_` is declared before `root_` and members are
  // built in the order of declaration.
  UpdateInstall() : root_(kit::make_installed_form(home_.path, "0.12.0")) {}

  // Labels a bundle with the version the caller names, which nothing here compares with what the
  // bundle holds. The version must parse, as the result of `parse_version` is dereferenced without
  // a check.
  Staged staged_of(const std::string& version, kit::Bundle bundle) {
    Staged s;
    s.update.version = version;
    s.update.parsed = *parse_version(version);
    s.update.signature = std::move(bundle.signature);
    s.bytes = std::move(bundle.bytes);
    return s;
  }
  // `probe_answer` is handed to the packager and steers what the bundled program does when it is
  // asked its version: "print 0.12.0" makes it name another version, "exit 1" makes it fail.
  Staged packaged(const std::string& version, const std::string& probe_answer = "") {
    return staged_of(version, kit::package(home_.path, *key_, version, probe_answer));
  }
  // Signs exactly the bytes it made, so a hostile bundle still carries a matching signature. A
  // refusal then comes from what the bundle holds and not from the signature check.
  Staged hand_made(const std::string& version, const std::vector<kit::TarEntry>& entries) {
    const std::string bytes = kit::make_tar(entries);
    return staged_of(version, {bytes, kit::sign(*key_, home_.path, bytes)});
  }

  // A bundle holding a working program of `version` plus `extra`.
  std::vector<kit::TarEntry> working(const std::string& version,
                                     std::vector<kit::TarEntry> extra = {}) {
    // The program needs its execute bits (0755) to be started. The answer file beside it decides
    // what it says: for "0.13.0" it holds "print 0.13.0".
    std::vector<kit::TarEntry> entries = {
        {"q/bin/quenmoor", AE_IFREG, kit::read_file(QM_UPDATE_PROBE_PROGRAM), 0755},
        {"q/share/quenmoor/probe-answer", AE_IFREG, "print " + version + "\n"},
    };
    // The extra entries go last, so the good program precedes the bad entry in the archive. The
    // case with the same file twice needs this order too: its second `probe-answer` must follow
    // the first.
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  }

  // Tests take this count before an install and compare the difference, since earlier failures in
  // the same process may already have raised it.
  uint32_t failures() const {
    return diagnostics::report_counters().count_of(ReportCode::update_install_failed);
  }

  // Looks for the unfinished folders of an install, known by their ".incoming-" prefix directly
  // under `versions`. That folder must exist, as the iterator throws otherwise.
  bool incoming_left() const {
    for (const auto& e : fs::directory_iterator(root_ / "versions"))
      if (e.path().filename().string().starts_with(".incoming-")) return true;
    return false;
  }

  // Keep this above `root_`, which is initialised from its path.
  kit::TempDir home_;
  fs::path root_;
  static kit::TempDir* keys_;
  static kit::SigningKey* key_;
};
kit::TempDir* UpdateInstall::keys_ = nullptr;
kit::SigningKey* UpdateInstall::key_ = nullptr;

TEST_F(UpdateInstall, TurnsCurrentToTheNewVersionAndKeepsThePrevious) {
  // Pins the starting version, so that the change seen below can only come from the install.
  ASSERT_EQ(kit::current_answer(root_), "0.12.0");
  auto installed = install_update(root_, packaged("0.13.0"), key_->key);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(kit::current_answer(root_), "0.13.0");
  EXPECT_EQ(current_version(root_), "0.13.0");
  EXPECT_EQ(previous_version(root_), "0.12.0");
  EXPECT_TRUE(fs::exists(root_ / "versions" / "0.12.0" / "bin" / "quenmoor"));
  EXPECT_TRUE(
      fs::exists(root_ / "versions" / "0.13.0" / "share" / "quenmoor" / "skills" / "note.txt"));
  EXPECT_FALSE(incoming_left());
  // The path runs through the `current` link, so a program reached that way has to count as
  // installed too. The probe program used to build the bundles lies outside the root and must not.
  EXPECT_TRUE(is_installed_copy(root_, root_ / "current" / "bin" / "quenmoor"));
  EXPECT_FALSE(is_installed_copy(root_, QM_UPDATE_PROBE_PROGRAM));

  // The next one drops the oldest once asked to.
  ASSERT_TRUE(install_update(root_, packaged("0.14.0"), key_->key).ok());
  // By now `current` is 0.14.0 and `previous` is 0.13.0. Version 0.12.0 is neither and goes, while
  // 0.13.0 has to stay because the switch back below turns to it.
  remove_old_versions(root_);
  EXPECT_FALSE(fs::exists(root_ / "versions" / "0.12.0"));
  EXPECT_TRUE(fs::exists(root_ / "versions" / "0.13.0"));
  ASSERT_TRUE(switch_back(root_));
  EXPECT_EQ(kit::current_answer(root_), "0.13.0");
}

// Each case adds its entries to a bundle that is otherwise good, so the added entries alone can
// explain the refusal.
TEST_F(UpdateInstall, HostileEntriesAreRefusedAndTheFolderStaysAsItWas) {
  using E = kit::TarEntry;
  // The paths differ in where they lead. "q/../../escape" climbs above the folder that holds `q`,
  // while "q/share/../../escape" ends right beside `q`: up from `share` to `q`, then up once more.
  // Both are refused, so staying near the unpack folder is not enough.
  const struct {
    const char* name;
    std::vector<E> extra;
  } cases[] = {
      {"a path with ..", {{"q/../../escape", AE_IFREG, "x"}}},
      {"a path with .. inside", {{"q/share/../../escape", AE_IFREG, "x"}}},
      {"an absolute path", {{"/tmp/qm-update-escape", AE_IFREG, "x"}}},
      {"a second top folder", {{"other/file", AE_IFREG, "x"}}},
      {"a link out by ..", {{"q/share/out", AE_IFLNK, "", 0777, "../../.."}}},
      {"an absolute link", {{"q/share/out", AE_IFLNK, "", 0777, "/etc"}}},
      {"a file written through a link",
       {{"q/share/inside", AE_IFLNK, "", 0777, "quenmoor"}, {"q/share/inside/x", AE_IFREG, "x"}}},
      {"a hard link", {{"q/share/hard", AE_IFREG, "", 0644, "q/bin/quenmoor", true}}},
      {"a character device", {{"q/share/dev", AE_IFCHR, ""}}},
      {"a FIFO", {{"q/share/fifo", AE_IFIFO, ""}}},
      {"a set-uid file", {{"q/share/suid", AE_IFREG, "x", 04755}}},
      {"a set-gid folder", {{"q/share/sgid", AE_IFDIR, "", 02755}}},
      {"the same file twice", {{"q/share/quenmoor/probe-answer", AE_IFREG, "print 9.9.9\n"}}},
  };
  // Taken once for all cases: each refusal has to leave the folder as it was, so the same snapshot
  // serves the next round.
  const auto before = kit::snapshot(root_);
  for (const auto& c : cases) {
    const uint32_t counted = failures();
    auto installed =
        install_update(root_, hand_made("0.13.0", working("0.13.0", c.extra)), key_->key);
    // An ASSERT, because the next check reads `error()`, which only a failed result has.
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_EQ(
        installed.error(),
        "The update to version 0.13.0 was not installed: its bundle can't be unpacked safely.")
        << c.name;
    EXPECT_EQ(kit::snapshot(root_), before) << c.name;
    // Exactly one more: a refused bundle is counted once, however many entries it was refused for.
    EXPECT_EQ(failures(), counted + 1) << c.name;
  }
  // The snapshots cover only `root_`, so files that escaped it have to be looked for where the
  // hostile paths point.
  EXPECT_FALSE(fs::exists("/tmp/qm-update-escape"));
  EXPECT_FALSE(fs::exists(home_.path / "escape"));
}

// A bundle holds no symbolic link: the chained forms climb out one link at a
// time (`up` already stands for the top, so `up/..` is above it), and even a
// link that stays inside is refused, so nothing is judged from text alone.
TEST_F(UpdateInstall, EverySymbolicLinkRefusesTheBundle) {
  using E = kit::TarEntry;
  const auto link = [](std::string path, std::string target) {
    return E{"q/" + path, AE_IFLNK, "", 0777, std::move(target)};
  };
  // Text and file system can disagree about a link. Under `q/share`, "bin/../.." reads as `q`, but
  // with `share/bin` leading to `q/bin` the same path goes to `q/bin`, up to `q`, and up again to
  // the folder above it. Likewise "../up/.." from `q/share/quenmoor` goes through `share/up` to
  // `q` and then above it.
  const struct {
    const char* name;
    std::vector<E> extra;
  } cases[] = {
      {"up -> . then e1 -> up/..", {link("up", "."), link("e1", "up/..")}},
      {"a chain climbing one level a link",
       {link("up", "."), link("e1", "up/.."), link("e2", "e1/.."), link("e3", "e2/..")}},
      {"a deeper link naming a climbing one",
       {link("share/up", ".."), link("share/quenmoor/out", "../up/..")}},
      {"a link to a folder then .. through it",
       {link("share/bin", "../bin"), link("share/out", "bin/../..")}},
      {"a link to itself's folder", {link("share/here", "./")}},
      {"a link that stays inside", {link("share/up", "../bin/quenmoor")}},
      {"the top folder as a link", {{"q", AE_IFLNK, "", 0777, "."}}},
  };
  const auto before = kit::snapshot(root_);
  for (const auto& c : cases) {
    auto installed =
        install_update(root_, hand_made("0.13.0", working("0.13.0", c.extra)), key_->key);
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_EQ(
        installed.error(),
        "The update to version 0.13.0 was not installed: its bundle can't be unpacked safely.")
        << c.name;
    EXPECT_EQ(kit::snapshot(root_), before) << c.name;
    EXPECT_FALSE(incoming_left()) << c.name;
  }
  // The same bundle without the links installs.
  ASSERT_TRUE(install_update(root_, hand_made("0.13.0", working("0.13.0")), key_->key).ok());
}

// Each options object lowers one cap and leaves the rest at their defaults, so each refusal is
// down to a single limit. The sentence is not checked, only that the install fails and the folder
// is unchanged.
TEST_F(UpdateInstall, CapsOnEntriesAndBytesHold) {
  const auto before = kit::snapshot(root_);
  InstallOptions few;
  few.max_entries = 3;
  auto many = install_update(root_, packaged("0.13.0"), key_->key, few);
  ASSERT_FALSE(many.ok());
  InstallOptions small;
  small.max_bytes = 1000;
  auto big = install_update(root_, packaged("0.13.0"), key_->key, small);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(kit::snapshot(root_), before);
}

TEST_F(UpdateInstall, AProgramThatDoesNotStartIsRefused) {
  const auto before = kit::snapshot(root_);
  const std::string sentence = "The update to version 0.13.0 was not installed: it did not start.";
  InstallOptions quick;
  // The "hang" case ends only when this limit runs out, so the limit sets how long the test takes.
  quick.probe_limit = std::chrono::milliseconds(500);
  // The last part of "print 0.13.0 and more" matters: the whole answer has to match, not just its
  // beginning. "print 0.12.0" shows that a program which runs well but names another version is
  // refused as well.
  for (const char* answer : {"exit 1", "crash", "print 0.12.0", "print 0.13.0 and more", "hang"}) {
    auto installed = install_update(root_, packaged("0.13.0", answer), key_->key, quick);
    ASSERT_FALSE(installed.ok()) << answer;
    EXPECT_EQ(installed.error(), sentence) << answer;
    EXPECT_EQ(kit::snapshot(root_), before) << answer;
    EXPECT_EQ(kit::current_answer(root_), "0.12.0") << answer;
  }
  // Not a program for this computer at all.
  auto script = install_update(
      root_, hand_made("0.13.0", {{"q/bin/quenmoor", AE_IFREG, "#!/bin/sh\necho 0.13.0\n", 0755}}),
      key_->key);
  // The script is executable and would print 0.13.0 if run, so only the kind of file can be the
  // reason for the refusal. That is why its sentence differs from the one above.
  ASSERT_FALSE(script.ok());
  EXPECT_EQ(
      script.error(),
      "The update to version 0.13.0 was not installed: it is not a program for this computer.");
  EXPECT_EQ(kit::snapshot(root_), before);
}

// `previous` is turned to only when what it names starts: a version that is
// missing or half there, or does not answer as itself, leaves `current`.
TEST_F(UpdateInstall, SwitchingBackNeedsAPreviousThatStarts) {
  // What is done to version 0.11.0 before the switch back is tried; `nothing` leaves it working.
  enum class Spoil { nothing, folder_gone, program_gone, answers_other, fails, not_elf };
  // The working case has to stay last. It turns `current` to 0.11.0, while the other cases expect
  // 0.12.0 to be current still and each round begins by deleting the 0.11.0 folder.
  const struct {
    const char* name;
    Spoil spoil;
  } cases[] = {
      {"the folder is gone", Spoil::folder_gone},
      {"the program is gone", Spoil::program_gone},
      {"it answers another version", Spoil::answers_other},
      {"it exits with a failure", Spoil::fails},
      {"it is not a program for this computer", Spoil::not_elf},
      {"it starts", Spoil::nothing},
  };
  std::vector<std::string> warnings;
  // Keeps only the installer's own messages, so warnings from other parts can't upset the counts
  // below.
  const int sink = log::add_sink(log::Level::warn, [&](const log::Record& r) {
    if (r.target == "updates::install") warnings.push_back(r.message);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    warnings.clear();
    const fs::path versions = root_ / "versions";
    std::error_code ec;
    // Each round builds 0.11.0 anew. The old folder and link must go first, as a folder can't be
    // renamed onto one that is not empty and a symbolic link can't be made where a name exists.
    fs::remove_all(versions / "0.11.0", ec);
    fs::remove(root_ / "previous", ec);
    fs::rename(kit::make_tree(home_.path, "print 0.11.0"), versions / "0.11.0");
    // The target is relative and is read from the folder holding the link, so it means
    // `root_/versions/0.11.0` whatever the working directory is.
    fs::create_directory_symlink("versions/0.11.0", root_ / "previous");
    const fs::path program = versions / "0.11.0" / "bin" / "quenmoor";
    const fs::path answer = versions / "0.11.0" / "share" / "quenmoor" / "probe-answer";
    switch (c.spoil) {
      case Spoil::nothing:
        break;
      case Spoil::folder_gone:
        // Leaves `previous` pointing at nothing.
        fs::remove_all(versions / "0.11.0");
        break;
      case Spoil::program_gone:
        fs::remove(program);
        break;
      case Spoil::answers_other:
        // Names the version that is current, which is still wrong: the program in the 0.11.0
        // folder has to answer 0.11.0.
        kit::write_file(answer, "print 0.12.0\n");
        break;
      case Spoil::fails:
        kit::write_file(answer, "exit 1\n");
        break;
      case Spoil::not_elf:
        fs::remove(program);
        kit::write_file(program, "#!/bin/sh\necho 0.11.0\n");
        // With the execute bit set the script could run and print 0.11.0, so neither permissions
        // nor the answer explains the refusal.
        fs::permissions(program, fs::perms::owner_all);
        break;
    }
    const bool switched = switch_back(root_, std::chrono::milliseconds(5000));
    if (c.spoil == Spoil::nothing) {
      EXPECT_TRUE(switched);
      EXPECT_EQ(current_version(root_), "0.11.0");
      EXPECT_EQ(kit::current_answer(root_), "0.11.0");
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    EXPECT_FALSE(switched);
    EXPECT_EQ(current_version(root_), "0.12.0");
    EXPECT_EQ(kit::current_answer(root_), "0.12.0");
    // An ASSERT, since the next line reads the first element. One failed switch gives one warning,
    // not one for each check.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "The previous version does not start; the current one stays in place.");
  }
  log::remove_sink(sink);
}

// A previous version that hangs when asked its version holds up the
// restart that asked for it only for the switch back's short limit.
TEST_F(UpdateInstall, APreviousThatHangsIsGivenUpOnSoon) {
  fs::rename(kit::make_tree(home_.path, "hang"), root_ / "versions" / "0.11.0");
  fs::create_directory_symlink("versions/0.11.0", root_ / "previous");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(switch_back(root_));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the hanging program was really started and waited for, and not
  // turned down early for another reason. The upper bound allows five seconds on top for a slow
  // machine.
  EXPECT_GE(took, kSwitchBackProbeLimit);
  EXPECT_LT(took, kSwitchBackProbeLimit + std::chrono::seconds(5));
  EXPECT_EQ(current_version(root_), "0.12.0");
}

TEST_F(UpdateInstall, ABundleSwappedAfterStagingIsRefused) {
  Staged staged = packaged("0.13.0");
  // Flips a single bit and leaves length and signature alone. In a bundle of 9000 bytes, byte 3000
  // would change, for example from 0x41 to 0x51. An exclusive or with 0x10 changes the byte
  // whatever it held.
  staged.bytes[staged.bytes.size() / 3] ^= 0x10;
  const auto before = kit::snapshot(root_);
  const uint32_t counted = failures();
  auto installed = install_update(root_, staged, key_->key);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), kSignatureRefused);
  EXPECT_EQ(failures(), counted + 1);
  EXPECT_EQ(kit::snapshot(root_), before);
}

TEST_F(UpdateInstall, AnOlderVersionIsNotInstalled) {
  const auto before = kit::snapshot(root_);
  // A pre-release sorts before its release, so 0.12.0-rc.1 is older than the installed 0.12.0
  // though its numbers are equal. Both bundles are properly signed, which leaves the version as
  // the reason.
  for (const char* version : {"0.11.0", "0.12.0-rc.1"}) {
    auto installed = install_update(root_, packaged(version), key_->key);
    ASSERT_FALSE(installed.ok()) << version;
    EXPECT_EQ(installed.error(), std::string("The update to version ") + version +
                                     " was not installed: it is not newer than the version "
                                     "installed.");
  }
  EXPECT_EQ(kit::snapshot(root_), before);
}

TEST_F(UpdateInstall, ACopyNotInstalledCannotUpdate) {
  kit::TempDir elsewhere;
  // Nothing in this test creates the `quenmoor` folder, so the root given is not an installed
  // copy.
  auto installed = install_update(elsewhere.path / "quenmoor", packaged("0.13.0"), key_->key);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), kNotInstalledCopy);
}

// Walks through the install's steps in one process, letting a chosen file operation fail with "no
// space" each time. Unlike a killed process, the install still runs on and has to clean up after
// itself.
TEST_F(UpdateInstall, AFailureAfterEachStepLeavesTheOldVersionWhole) {
  const Staged staged = packaged("0.13.0");
  const auto before = kit::snapshot(root_);
  // `skip` is how many operations of that kind succeed before the failing one: 0 fails the first,
  // 2 the third.
  const struct {
    FileOp op;
    int skip;
  } faults[] = {
      {FileOp::write, 0},
      {FileOp::write, 2},
      {FileOp::sync, 0},  // the unpacked files
      {FileOp::sync, 1},  // the versions folder after the rename
      {FileOp::rename_no_replace, 0},
      {FileOp::rename_replace, 0},  // the previous link
      {FileOp::rename_replace, 1},  // the current link
  };
  for (const auto& f : faults) {
    FaultyFileOps faulty;
    faulty.fail(f.op, std::make_error_code(std::errc::no_space_on_device), f.skip);
    // Declared after `faulty` and so destroyed before it. It ends with each round, which lets the
    // last install of the test use working file operations.
    ScopedFileOps scoped(faulty);
    auto installed = install_update(root_, staged, key_->key);
    ASSERT_FALSE(installed.ok()) << static_cast<int>(f.op) << " " << f.skip;
    EXPECT_EQ(installed.error(),
              "The update to version 0.13.0 was not installed: its files could not be written.");
    EXPECT_FALSE(incoming_left()) << static_cast<int>(f.op) << " " << f.skip;
    // The second sync and both link renames come after the folder got its final name, so in those
    // rounds the install has to take a complete version away again.
    EXPECT_FALSE(fs::exists(root_ / "versions" / "0.13.0"));
    EXPECT_EQ(kit::current_answer(root_), "0.12.0");
  }
  // Only the previous link may have been turned to the version that is current.
  auto after = kit::snapshot(root_);
  // The failure at the second link rename comes when `previous` has already been turned. The copy
  // started without that link, so dropping it from the later snapshot makes the two comparable.
  after.erase("previous");
  EXPECT_EQ(after, before);
  // And a later attempt goes through.
  ASSERT_TRUE(install_update(root_, staged, key_->key).ok());
  EXPECT_EQ(kit::current_answer(root_), "0.13.0");
}

TEST_F(UpdateInstall, AProcessKilledMidInstallLeavesTheOldVersionRunnable) {
  const auto bundle = kit::package(home_.path, *key_, "0.13.0");
  kit::write_file(home_.path / "b.tar.gz", bundle.bytes);
  kit::write_file(home_.path / "b.tar.gz.minisig", bundle.signature);
  // A shell splits this string at spaces, so the paths and the key setting must not contain any.
  // Without an operation added, the child performs a plain install, which the end of the test
  // uses.
  const std::string command = std::string(QM_UPDATE_INSTALL_CHILD) + " " + root_.string() + " " +
                              (home_.path / "b.tar.gz").string() + " " +
                              (home_.path / "b.tar.gz.minisig").string() + " " + key_->setting +
                              " 0.13.0";
  // Here N counts from one and the process dies before that operation: "write 3" leaves two writes
  // done, the same point as a `skip` of 2 in the test above.
  for (const char* at : {"write 1", "write 3", "sync 1", "sync 2", "rename_no_replace 1",
                         "rename_replace 1", "rename_replace 2"}) {
    const int status = std::system((command + " " + at + " 2>/dev/null").c_str());
    // `std::system` reports on the shell. If the shell replaced itself with the child, the status
    // shows the signal; if it waited for the child, it exits with 128 plus the signal number, and
    // 128 + 9 is 137.
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 137)) << at;
    // Leftovers are not checked here, as a killed process can't tidy up. They stay for the
    // following rounds, whose installs must still get as far as their own kill point.
    EXPECT_EQ(kit::current_answer(root_), "0.12.0") << at;
  }
  // What the killed installs left behind goes, and the next install works.
  remove_old_versions(root_);
  EXPECT_FALSE(incoming_left());
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(kit::current_answer(root_), "0.13.0");
}

// A disk that runs out of inodes or quota, fails or turns read-only in the
// middle of the unpack is the computer's trouble, not the bundle's: the
// sentence says its files could not be written. A name made twice is the
// bundle's. Each in a process of its own, whose creations fail from the
// unpack's first write on.
TEST_F(UpdateInstall, ADiskThatRefusesNewFilesIsNoFaultOfTheBundle) {
  const auto bundle = kit::package(home_.path, *key_, "0.13.0");
  kit::write_file(home_.path / "b.tar.gz", bundle.bytes);
  kit::write_file(home_.path / "b.tar.gz.minisig", bundle.signature);
  // Ends with a space so that each case can add its error number; ENOSPC, for instance, gives
  // "refuse_create 28" on Linux.
  const std::string command = std::string(QM_UPDATE_INSTALL_CHILD) + " " + root_.string() + " " +
                              (home_.path / "b.tar.gz").string() + " " +
                              (home_.path / "b.tar.gz.minisig").string() + " " + key_->setting +
                              " 0.13.0 refuse_create ";
  // The line break at the end is the one the child prints after the sentence.
  const std::string not_written =
      "The update to version 0.13.0 was not installed: its files could not be written.\n";
  const std::string refused =
      "The update to version 0.13.0 was not installed: its bundle can't be unpacked safely.\n";
  // The bundle is the same good one in each case, and only the error number differs. EEXIST alone
  // is read as a name made twice and blamed on the bundle.
  const struct {
    const char* name;
    int error;
    // Refers to one of the two strings above, which therefore have to outlive the table.
    const std::string& said;
  } cases[] = {
      {"no space or inodes", ENOSPC, not_written}, {"over quota", EDQUOT, not_written},
      {"a failing disk", EIO, not_written},        {"read-only", EROFS, not_written},
      {"a name made twice", EEXIST, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of the redirections matters: standard error is first sent to where the output is
    // read, and only then is standard output dropped. The other way round both would be lost.
    const std::string said = kit::output_of(command + std::to_string(c.error) + " 2>&1 >/dev/null");
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(kit::current_answer(root_), "0.12.0");
    EXPECT_FALSE(incoming_left());
  }
}

TEST_F(UpdateInstall, AnInstallWaitsForTheOneHoldingTheLock) {
  const Staged staged = packaged("0.13.0");
  // Held as another install holds it: on an open file of its own.
  UniqueFd held(::open((root_ / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  // `flock` belongs to the open file and not to the process, so the install's own opening of the
  // file is shut out even though it runs in a thread of this process.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  auto waiting =
      std::async(std::launch::async, [&] { return install_update(root_, staged, key_->key); });
  // Still unfinished after 300 ms, which is how the test sees that the install is waiting.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(kit::current_answer(root_), "0.12.0");
  // Assigning an empty descriptor closes the held one, which releases the lock. Without this the
  // `get()` below would never return.
  held = UniqueFd();
  auto installed = waiting.get();
  EXPECT_TRUE(installed.ok()) << (installed.ok() ? "" : installed.error());
  EXPECT_EQ(kit::current_answer(root_), "0.13.0");
}

// The version already current is what an install of it is for: it is in
// place, nothing is written and nothing counts as failed, whether it was
// current all along or another copy installed it just before (a second
// install of one staged bundle).
TEST_F(UpdateInstall, TheVersionAlreadyCurrentIsInstalledAlready) {
  const uint32_t failed_before = failures();
  const auto before = kit::snapshot(root_);
  auto same = install_update(root_, packaged("0.12.0"), key_->key);
  EXPECT_TRUE(same.ok()) << (same.ok() ? "" : same.error());
  EXPECT_EQ(kit::snapshot(root_), before);
  const Staged staged = packaged("0.13.0");
  auto first = install_update(root_, staged, key_->key);
  ASSERT_TRUE(first.ok()) << first.error();
  // A new baseline with 0.13.0 in place. The repeated install must change nothing, not even turn
  // `previous` to 0.13.0.
  const auto installed = kit::snapshot(root_);
  auto again = install_update(root_, staged, key_->key);
  EXPECT_TRUE(again.ok()) << (again.ok() ? "" : again.error());
  EXPECT_EQ(kit::snapshot(root_), installed);
  EXPECT_EQ(failures(), failed_before);
  EXPECT_EQ(kit::current_answer(root_), "0.13.0");
}

// Another copy of the program installs the same version while this one
// waits for the lock: the version this install was for is in place, so it
// answers that it is installed, counting nothing as failed.
TEST_F(UpdateInstall, AnInstallThatWaitedForTheSameVersionFindsItInstalled) {
  const Staged staged = packaged("0.13.0");
  const uint32_t failed_before = failures();
  UniqueFd held(::open((root_ / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  auto waiting =
      std::async(std::launch::async, [&] { return install_update(root_, staged, key_->key); });
  // The install has to be under way before the files are changed, or it would simply find 0.13.0
  // current on arrival and the wait would go untested.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // What the other copy's install leaves: the version, `previous` and `current` turned.
  fs::rename(kit::make_tree(home_.path, "print 0.13.0"), root_ / "versions" / "0.13.0");
  // A link can't be created over an existing name, so each is made under a temporary name and
  // renamed into place. The rename replaces the old link in one step, leaving no moment without
  // `current`.
  fs::create_directory_symlink("versions/0.12.0", root_ / ".link-p");
  fs::rename(root_ / ".link-p", root_ / "previous");
  fs::create_directory_symlink("versions/0.13.0", root_ / ".link-c");
  fs::rename(root_ / ".link-c", root_ / "current");
  // The lock is let go only after both links are turned, so the waiting install sees the finished
  // result.
  held = UniqueFd();
  auto installed = waiting.get();
  EXPECT_TRUE(installed.ok()) << (installed.ok() ? "" : installed.error());
  EXPECT_EQ(failures(), failed_before);
  EXPECT_EQ(kit::current_answer(root_), "0.13.0");
  // Had the waiting install turned the links once more, `previous` would name 0.13.0 here.
  EXPECT_EQ(previous_version(root_), "0.12.0");
  EXPECT_FALSE(incoming_left());
}

// Either order is allowed. If 0.13.0 goes first, both succeed one after the other; if 0.14.0 goes
// first, 0.13.0 is then older than the current version and is refused.
TEST_F(UpdateInstall, TwoInstallsAtOnceRunOneAfterTheOther) {
  const Staged first = packaged("0.13.0");
  const Staged second = packaged("0.14.0");
  auto a = std::async(std::launch::async, [&] { return install_update(root_, first, key_->key); });
  auto b = std::async(std::launch::async, [&] { return install_update(root_, second, key_->key); });
  auto ra = a.get();
  auto rb = b.get();
  // Whichever went first, the newer one ends current, and the older one
  // never replaces it.
  EXPECT_TRUE(rb.ok()) << (rb.ok() ? "" : rb.error());
  // Only the order in which 0.14.0 went first leads here, so no other sentence is accepted.
  if (!ra.ok()) {
    EXPECT_EQ(ra.error(),
              "The update to version 0.13.0 was not installed: it is not newer than the version "
              "installed.");
  }
  EXPECT_EQ(kit::current_answer(root_), "0.14.0");
  EXPECT_FALSE(incoming_left());
  EXPECT_TRUE(fs::exists(root_ / "versions" / "0.14.0"));
}

}  // namespace qm::updates::install_test
