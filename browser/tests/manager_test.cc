/*
 * Runs the browser manager against a real child process, a script that plays the browser and logs
 * its pid, arguments and the methods it receives. The tests compare that log with what the manager
 * reports, from the first checks through start, reuse, failure and shutdown to a restart after the
 * browser dies. The manager's time comes from a fake clock, so a limit passes only when a test
 * advances it, while the child process runs in real time. State shared with the manager, such as
 * its chats, is touched under the manager's own mutexes.
 */
#include "browser/manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "scripted_peer.h"

namespace qm::browser::manager_test {
namespace {

namespace fs = std::filesystem;

// Without the variable the script is looked for under the current folder, so the tests then have
// to be run from the top of the source tree.
fs::path fake_browser_path() {
  const char* source = std::getenv("QM_SOURCE_DIR");
  return fs::path(source ? source : ".") / "browser/tests/fake_browser.py";
}

// Signal 0 delivers nothing and only asks whether the pid exists. A process that has ended but has
// not been waited for still exists, so true means that it was also reaped. Any error other than
// ESRCH, such as a lack of permission, counts as still there.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A manager whose browser is the scripted stand-in, writing what it was
// sent to a log in a folder of the test's own.
struct ManagerFixture : ::testing::Test {
  ManagerFixture() {
    log::silence_stderr();
    std::string pattern = (fs::temp_directory_path() / "qm-manager-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
  }
  ~ManagerFixture() override {
    // The manager goes first, because its browser's profile and log are in the folder removed
    // next.
    manager.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    log::set_stderr_level(log::Level::info);
  }

  // `mode` reaches the script through its environment and selects how it misbehaves; the tests of
  // normal behaviour pass "". A second call replaces the earlier manager, which is destroyed in
  // the process.
  void make_manager(const std::string& mode, std::optional<std::string> executable = std::nullopt,
                    bool as_root = false) {
    BrowserManager::Options options;
    const std::string chosen = executable.value_or(fake_browser_path().string());
    // Captures the path by value, since the manager keeps using the function after this one has
    // returned. Other names, PATH among them, read as not set.
    options.environment = [chosen](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "QUENMOOR_CHROME") return chosen;
      return std::nullopt;
    };
    options.clock = clock;
    options.browser_environment = {"PATH=/usr/bin:/bin",
                                   "FAKE_BROWSER_LOG=" + (folder / "log").string(),
                                   "FAKE_BROWSER_MODE=" + mode};
    options.as_root = as_root;
    manager.emplace(options);
  }

  // Returns the rest of each line that starts with `kind` and a space, in file order: for "pid",
  // the line "pid 412" gives "412". A log that does not exist yet gives an empty list.
  std::vector<std::string> log_lines(const std::string& kind) const {
    std::ifstream in(folder / "log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(kind + " ", 0) == 0) out.push_back(line.substr(kind.size() + 1));
    return out;
  }
  // Takes the last pid logged, so after a restart it is the newer browser's; -1 means that none
  // was logged.
  pid_t logged_pid() const {
    const auto pids = log_lines("pid");
    return pids.empty() ? -1 : static_cast<pid_t>(std::stol(pids.back()));
  }

  fs::path folder;
  std::shared_ptr<test_peer::FakeCdpClock> clock = std::make_shared<test_peer::FakeCdpClock>();
  std::optional<BrowserManager> manager;
};

// With both the browser and the profile missing, the missing browser is reported, which fixes the
// order of the two checks.
TEST_F(ManagerFixture, TheChecksComeBeforeAnyStart) {
  struct Case {
    std::optional<std::string> executable;  // none: no browser installed
    bool profile;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, std::string(kNoBrowserInstalled)},
      {std::nullopt, true, std::string(kNoBrowserInstalled)},
      {fake_browser_path().string(), false, std::string(kNoProfileFolder)},
  };
  for (const auto& c : cases) {
    BrowserManager::Options options;
    // Gives the same answer for every name, so in the rows without an executable PATH is unset too
    // and the search has nowhere to look.
    options.environment = [&](const char*) { return c.executable; };
    options.clock = clock;
    BrowserManager checked(options);
    if (c.profile) checked.set_profile_dir(folder / "profile");
    const auto started = checked.ensure_browser();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().full_text(), c.expected);
    EXPECT_FALSE(fs::exists(folder / "log"));
    EXPECT_FALSE(checked.browser_pid());
  }
}

TEST_F(ManagerFixture, AStartedBrowserIsSetUpOnceAndReused) {
  make_manager("");
  // A folder made earlier by anyone, readable by all, is closed up.
  fs::create_directories(folder / "browser-profile");
  // Mode 0755 lets others list and enter the folder. The start has to bring it down to 0700, which
  // the check after it compares exactly.
  fs::permissions(folder / "browser-profile", fs::perms(0755));
  manager->set_profile_dir(folder / "browser-profile");
  const auto first = manager->ensure_browser();
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  EXPECT_EQ(first->user_agent, "Fake Chrome/1");
  EXPECT_EQ(fs::status(folder / "browser-profile").permissions() & fs::perms::all,
            fs::perms::owner_all);

  // The first four are the set-up of the connection, in its fixed order. The last two are the
  // manager's own: it asks which targets exist and closes one.
  const std::vector<std::string> set_up = {"Browser.getVersion",   "Target.setDiscoverTargets",
                                           "Target.setAutoAttach", "Browser.setDownloadBehavior",
                                           "Target.getTargets",    "Target.closeTarget"};
  EXPECT_EQ(log_lines("method"), set_up);
  const auto second = manager->ensure_browser();
  ASSERT_TRUE(second.ok());
  // The same connection, not just an equal answer: the second call hands back the running browser.
  EXPECT_EQ(second->connection, first->connection);
  EXPECT_EQ(second->user_agent, first->user_agent);
  EXPECT_EQ(log_lines("method"), set_up) << "a second start sent something";
  // The script logs its own pid, so equality means that the manager holds the browser itself and
  // not some process in between.
  EXPECT_EQ(manager->browser_pid(), logged_pid());
}

TEST_F(ManagerFixture, TheCommandLineSendsEverythingThroughTheListener) {
  for (const bool as_root : {false, true}) {
    std::error_code ignored;
    // Starts each round with an empty log, so that exactly one "args" line is expected below.
    fs::remove(folder / "log", ignored);
    make_manager("", std::nullopt, as_root);
    manager->set_profile_dir(folder / "profile");
    ASSERT_TRUE(manager->ensure_browser().ok());
    const auto lines = log_lines("args");
    ASSERT_EQ(lines.size(), 1u);
    const Json args = Json::parse(lines[0]);
    const auto has = [&](const std::string& flag) {
      return std::find(args.begin(), args.end(), flag) != args.end();
    };
    std::string proxy;
    for (const auto& a : args)
      if (a.get<std::string>().rfind("--proxy-server=", 0) == 0) proxy = a.get<std::string>();
    EXPECT_EQ(proxy.rfind("--proxy-server=socks5://127.0.0.1:", 0), 0u) << proxy;
    // The listener's port must be known before the command line is built. Port 0 would mean that
    // an unbound one was passed on.
    EXPECT_NE(proxy, "--proxy-server=socks5://127.0.0.1:0");
    for (const char* flag :
         {"--headless", "--remote-debugging-pipe", "--proxy-bypass-list=<-loopback>",
          "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--disable-quic",
          "--disable-background-networking", "--disable-component-update",
          "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
          "--password-store=gnome-libsecret"})
      EXPECT_TRUE(has(flag)) << flag;
    EXPECT_TRUE(has("--user-data-dir=" + (folder / "profile").string()));
    // The comparison works both ways: the flag must be there for root and must be absent for
    // anyone else.
    EXPECT_EQ(has("--no-sandbox"), as_root);
    EXPECT_EQ(args.back(), "about:blank");
    manager.reset();
  }
}

// The failure comes at the third set-up command, when the process is already running, so the
// manager has to end it and not just report the error.
TEST_F(ManagerFixture, AFailedSetUpEndsTheNewBrowser) {
  make_manager("fail_auto_attach");
  manager->set_profile_dir(folder / "profile");
  const auto started = manager->ensure_browser();
  ASSERT_FALSE(started.ok());
  // The tools show a failure's message alone: why is part of it.
  EXPECT_EQ(started.error().message, "Target.setAutoAttach failed: Not today");
  const pid_t pid = logged_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(manager->browser_pid());
}

TEST_F(ManagerFixture, AProfileFolderThatCannotBeMadeSaysWhyInItsMessage) {
  make_manager("");
  // An ordinary file where a parent folder is needed makes creating the profile fail for any user,
  // root included.
  std::ofstream(folder / "a file") << "in the way";
  manager->set_profile_dir(folder / "a file" / "profile");
  const auto started = manager->ensure_browser();
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().message.starts_with("the browser profile folder could not be made: "))
      << started.error().message;
  // Something has to follow the prefix, but its wording comes from the system and is not compared.
  EXPECT_GT(started.error().message.size(),
            std::string("the browser profile folder could not be made: ").size());
  EXPECT_EQ(manager->start_failure(), started.error().message);
}

TEST_F(ManagerFixture, ABrowserIgnoringCloseIsEndedAfterTwoSeconds) {
  make_manager("ignore_close");
  manager->set_profile_dir(folder / "profile");
  ASSERT_TRUE(manager->ensure_browser().ok());
  const pid_t pid = logged_pid();
  {
    // The lock is released at the end of this block, before the shutdown starts on its other
    // thread. The note is there so that the empty map at the end is the shutdown's doing.
    std::lock_guard lock(manager->chats_mutex);
    manager->chats[Uuid::random()].notes.push_back("kept until shutdown");
  }
  // Runs on another thread because the shutdown blocks until the clock is advanced here.
  auto closing = std::async(std::launch::async, [&] { manager->shutdown(); });
  // Returns once the manager is waiting on the clock. Advancing before that could move the time
  // before the limit had begun to run.
  clock->await_waiters(1);
  // Waiting for the answer that never comes: the browser is still there.
  EXPECT_FALSE(process_gone(pid));
  // The request is on its way; the fake writes it down when it reads it,
  // which may come after the manager begins to wait (five seconds at most).
  const auto asked = [&] {
    const auto methods = log_lines("method");
    return !methods.empty() && methods.back() == "Browser.close";
  };
  for (int i = 0; i < 500 && !asked(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(asked()) << "the browser was never asked to close";
  // Moves the fake time by the whole limit at once, so the test does not sleep through it.
  clock->advance(BrowserManager::kCloseLimit);
  closing.get();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(manager->browser_pid());
  std::lock_guard lock(manager->chats_mutex);
  EXPECT_TRUE(manager->chats.empty());
}

// The shutdown runs on this thread, with no one left to advance the clock, so a wait that depended
// on the limit would hang here.
TEST_F(ManagerFixture, ABrowserThatAnswersCloseGoesWithoutBeingKilled) {
  make_manager("");
  manager->set_profile_dir(folder / "profile");
  ASSERT_TRUE(manager->ensure_browser().ok());
  const pid_t pid = logged_pid();
  // The fake clock never moves: the browser's own exit must end the wait.
  manager->shutdown();
  EXPECT_TRUE(process_gone(pid));
  manager->shutdown();  // nothing left to close
}

TEST_F(ManagerFixture, ADeadBrowserIsForgottenBeforeTheNextStart) {
  make_manager("");
  manager->set_profile_dir(folder / "profile");
  const auto first = manager->ensure_browser();
  ASSERT_TRUE(first.ok());
  const pid_t first_pid = logged_pid();
  const Uuid chat = Uuid::random();
  {
    std::lock_guard lock(manager->chats_mutex);
    auto& record = manager->chats[chat];
    // A null entry is enough, since only the emptying of the list is checked.
    record.tabs.push_back(nullptr);
    record.active_tab_id = "t1";
    record.notes.push_back("stays");
  }
  {
    std::lock_guard lock(manager->unclaimed_sessions_mutex);
    manager->unclaimed_sessions["T"] = "S";
  }
  ::kill(first_pid, SIGKILL);
  first->connection->close();  // as the reader does once the pipe ends
  const auto second = manager->ensure_browser();
  ASSERT_TRUE(second.ok()) << second.error().full_text();
  EXPECT_NE(second->connection, first->connection);
  EXPECT_NE(logged_pid(), first_pid);
  EXPECT_TRUE(process_gone(first_pid));
  {
    std::lock_guard lock(manager->chats_mutex);
    // Tabs, the active tab and unclaimed sessions belong to the dead browser and would mean
    // nothing to the new one. The chat's record and its notes outlive it.
    EXPECT_TRUE(manager->chats[chat].tabs.empty());
    EXPECT_FALSE(manager->chats[chat].active_tab_id);
    EXPECT_EQ(manager->chats[chat].notes, std::vector<std::string>{"stays"});
  }
  std::lock_guard lock(manager->unclaimed_sessions_mutex);
  EXPECT_TRUE(manager->unclaimed_sessions.empty());
}

}  // namespace
}  // namespace qm::browser::manager_test
