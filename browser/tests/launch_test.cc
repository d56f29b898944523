/*
 * Checks the way from finding a browser executable to having a connected browser set up. The
 * search runs against a made-up environment and folders of small script files, and the refusal to
 * start without user namespaces is provoked in a separate process, whose printed answer is
 * matched. The set-up tests start no browser: a scripted peer reads each command from the
 * connection and answers it by hand while the set-up runs on another thread. Those answers must
 * come in the order the set-up asks for them.
 */
#include "browser/launch.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "browser/manager.h"
#include "scripted_peer.h"

namespace qm::browser::launch_test {
namespace {

namespace fs = std::filesystem;

// A new folder for one test, removed with everything in it when the object goes out of scope.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "qm-launch-XXXXXX").string();
    // `mkdtemp` writes the final name over the X's, so it needs the string's own writable buffer.
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw out of a
    // destructor.
    fs::remove_all(path, ignored);
  }
  // Makes the folders above `name` as needed, writes a minimal script and then sets exactly
  // `perms`, so the caller decides whether the file counts as executable.
  fs::path file(const std::string& name, fs::perms perms) const {
    fs::create_directories((path / name).parent_path());
    std::ofstream(path / name) << "#!/bin/sh\n";
    fs::permissions(path / name, perms);
    return path / name;
  }
};

TEST(BrowserLaunch, WhereTheExecutableIsFound) {
  TempFolder temp;
  const auto runnable = temp.file("good/chromium", fs::perms::owner_all);
  // A file with the right name but no execute permission, and below it a folder with the right
  // name. Neither may be taken for a browser.
  temp.file("plain/chromium", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(temp.path / "folder/chromium");
  // Each browser under its usual Linux names, the first in each folder taken.
  const auto chrome = temp.file("chrome/google-chrome-stable", fs::perms::owner_all);
  temp.file("chrome/chromium", fs::perms::owner_all);
  const auto edge = temp.file("edge/microsoft-edge", fs::perms::owner_all);
  const auto debian = temp.file("debian/chromium-browser", fs::perms::owner_all);
  const std::string chrome_dir = (temp.path / "chrome").string(),
                    edge_dir = (temp.path / "edge").string(),
                    debian_dir = (temp.path / "debian").string();
  const std::string good = (temp.path / "good").string(), plain = (temp.path / "plain").string(),
                    folder = (temp.path / "folder").string();
  const fs::path started_in = fs::current_path();
  // From here the relative entries "good" and "./good" do lead to a runnable file, so the row
  // expecting nothing shows that they are passed over and not merely missing.
  fs::current_path(temp.path);

  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<std::string> expected;
  };
  // The variable wins over PATH and is returned as it stands, even when empty: "" is an answer and
  // does not fall back to the search. In PATH the order of folders decides first, so edge before
  // chrome gives edge; within one folder the order of names decides, so `google-chrome-stable`
  // wins over `chromium`. A trailing slash does not double up in the result.
  const std::vector<Case> cases = {
      {{{"QUENMOOR_CHROME", "/opt/browser/chrome"}, {"PATH", good}}, "/opt/browser/chrome"},
      {{{"QUENMOOR_CHROME", ""}, {"PATH", good}}, ""},
      {{{"PATH", good}}, runnable.string()},
      {{{"PATH", good + "/"}}, runnable.string()},
      {{{"PATH", plain + ":" + folder + "::" + good}}, runnable.string()},
      {{{"PATH", plain + ":" + folder}}, std::nullopt},
      {{{"PATH", chrome_dir}}, chrome.string()},
      {{{"PATH", edge_dir + ":" + chrome_dir}}, edge.string()},
      {{{"PATH", debian_dir}}, debian.string()},
      {{{"PATH", plain + ":" + debian_dir + ":" + good}}, debian.string()},
      // relative entries, the current folder among them, are passed over
      {{{"PATH", "good:./good:"}}, std::nullopt},
      {{{"PATH", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Tells a variable that is not set from one set to "", a difference the second row depends on.
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(find_browser_executable(lookup), c.expected)
        << (c.environment.count("PATH") ? c.environment.at("PATH") : "<no PATH>");
  }
  // Goes back before `temp` is destroyed, so that the process and the tests after this one are not
  // left in a removed folder.
  fs::current_path(started_in);
}

// Whether this process may make a user namespace: a child tries, so that
// this one stays as it is.
bool user_namespaces_here() {
  const pid_t child = ::fork();
  // `_exit` ends the child without running the exit handlers and buffer flushes it inherited from
  // the test process.
  if (child == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  // A failed fork, a failed wait and a child ended by a signal all count as no.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// For a user who is not root on a system that refuses unprivileged user
// namespaces: as root, a user namespace holding this machine's ids 0 and
// 65534 whose own nested ones are refused (its limit of them is 0), where
// id 65534 launches `executable`. Prints what the launch answered, and
// "started" when it started.
void launch_as_nobody_without_user_namespaces(const fs::path& folder, const std::string& executable,
                                              bool through_manager = false) {
  // Two pipes keep the processes in step: on `ready` the child says that its namespace exists, on
  // `go` the parent says that the id maps are written. The maps cannot be written earlier, and the
  // child cannot change to id 65534 before they are.
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) ::_exit(2);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte = 0;
    if (::unshare(CLONE_NEWUSER) != 0 || ::write(ready[1], "u", 1) != 1 ||
        ::read(go[0], &byte, 1) != 1)
      ::_exit(2);
    // Must come before the ids are dropped, since setting the limit takes privileges in the
    // namespace that id 65534 does not have.
    std::ofstream("/proc/sys/user/max_user_namespaces") << "0";
    // Groups first, then the group id, then the user id: once the user id is dropped, the process
    // may no longer change the other two. Setting the real, effective and saved ids together
    // leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    if (through_manager) {
      // What the tools and Settings are told: the manager's failure.
      BrowserManager::Options options;
      options.environment = [executable](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "QUENMOOR_CHROME") return executable;
        return std::nullopt;
      };
      options.browser_environment = {"PATH=/usr/bin:/bin"};
      BrowserManager manager(options);
      manager.set_profile_dir(folder / "profile");
      const auto started = manager.ensure_browser();
      // Standard error is what the death test matches, and it is unbuffered, so the text is out
      // before `_exit`, which flushes nothing.
      std::fprintf(stderr, "message: %s\nremembered: %s\n",
                   started.ok() ? "started" : started.error().message.c_str(),
                   manager.start_failure().value_or("none").c_str());
      ::_exit(0);
    }
    LaunchRequest request{.executable = executable,
                          .profile_dir = folder / "profile",
                          .proxy_port = 1,
                          .as_root = false,
                          .network_namespace = true};
    const auto launched = launch_browser(request, {"PATH=/usr/bin:/bin"}, steady_cdp_clock());
    std::fprintf(stderr, "%s\n", launched.ok() ? "started" : launched.error().full_text().c_str());
    ::_exit(0);
  }
  char byte = 0;
  if (child < 0 || ::read(ready[0], &byte, 1) != 1) ::_exit(2);
  // Each line gives the first id inside, the first id outside and how many follow. Ids 0 and 65534
  // therefore mean the same on both sides, and no other id exists in the namespace.
  const std::string map = "0 0 1\n65534 65534 1\n";
  // Each stream is a temporary that is flushed and closed at the end of its statement, so both
  // maps are in place before the "g" is sent.
  for (const char* file : {"uid_map", "gid_map"})
    std::ofstream("/proc/" + std::to_string(child) + "/" + file) << map;
  if (::write(go[1], "g", 1) != 1) ::_exit(2);
  // Passes on the child's exit code, because the caller's death test sees only this process. A
  // child ended by a signal becomes 3, which fails the expected 0.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
}

// The datagram filter needs no_new_privs from anyone but root, which takes
// from the browser's setuid sandbox helper the privileges it starts with;
// without user namespaces the browser has no other sandbox.
TEST(BrowserLaunch, WithoutUserNamespacesABrowserNotRunAsRootDoesNotStartUnconfined) {
  // Root is needed to map two ids into the new namespace; an ordinary user may map only their own.
  if (::geteuid() != 0 || !user_namespaces_here()) {
    GTEST_SKIP() << "needs root and user namespaces to make a system without them";
  }
  TempFolder temp;
  const auto executable = temp.file("chromium", fs::perms::all);
  // `mkdtemp` makes a folder only its owner can enter. Id 65534 has to reach the executable in it
  // and make the profile folder there.
  fs::permissions(temp.path, fs::perms::all);
  // In this style the test program is run again for the death test instead of just forked, which
  // avoids forking a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(launch_as_nobody_without_user_namespaces(temp.path, executable.string()),
              ::testing::ExitedWithCode(0),
              "the browser could not start: this system refuses it the user namespaces it "
              "needs, both for a network of its own and for its sandbox");
  // The manager makes that reason the failure's own sentence, the one a
  // tool's caller is shown, and remembers it for Settings.
  EXPECT_EXIT(launch_as_nobody_without_user_namespaces(temp.path, executable.string(), true),
              ::testing::ExitedWithCode(0),
              "message: The browser cannot start here: this system refuses it the user "
              "namespaces it needs, both for a network of its own and for its sandbox under the "
              "filter that keeps it from sending UDP; allow unprivileged user namespaces to use "
              "the browser\nremembered: The browser cannot start here: this system refuses it");
}

// Every occurrence of the marker is replaced, so a doubled one becomes "ChromeChrome". A user
// agent that is a number, one that is absent and a version that is an array all give an empty
// string instead of an error.
TEST(BrowserLaunch, UserAgentWithoutTheHeadlessMarker) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"userAgent", "Mozilla/5.0 (X11; Linux x86_64) HeadlessChrome/120.0.0.0 Safari/537.36"}},
       "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0 Safari/537.36"},
      {{{"userAgent", "HeadlessChromeHeadlessChrome x"}}, "ChromeChrome x"},
      {{{"userAgent", "Mozilla/5.0 Chrome/120"}}, "Mozilla/5.0 Chrome/120"},
      {{{"userAgent", 5}}, ""},
      {{{"product", "HeadlessChrome/120"}}, ""},
      {Json::array(), ""},
  };
  for (const auto& [version, agent] : cases)
    EXPECT_EQ(browser_user_agent(version), agent) << version.dump();
}

// `connection` is built from the peer's two ends and the clock, so it has to stay declared after
// them. It is then also destroyed first, while they still exist.
struct SetUpFixture : ::testing::Test {
  SetUpFixture() { log::silence_stderr(); }
  ~SetUpFixture() override { log::set_stderr_level(log::Level::info); }
  std::shared_ptr<test_peer::FakeCdpClock> clock = std::make_shared<test_peer::FakeCdpClock>();
  test_peer::ScriptedPeer peer;
  CdpConnection connection{peer.to_browser(), peer.from_browser(), clock};

  // Reads the next command, checks it, answers it with `result`.
  void expect_and_answer(const std::string& method, const Json& params, const std::string& result) {
    // Blocks until a command arrives. A command without `params` would read as null here, which
    // differs from `{}`, so even commands without arguments must send an empty object.
    const Json command = peer.read_command();
    EXPECT_EQ(command.value("method", ""), method);
    EXPECT_EQ(command.value("params", Json()), params) << method;
    EXPECT_FALSE(command.contains("sessionId")) << method;
    // The answer carries the command's own id, by which the connection matches it to the waiting
    // call.
    peer.reply(command.value("id", uint64_t{0}), result);
  }
};

// Only targets of type page are attached, and each new one waits until it is told to run.
const Json kAutoAttach = Json::parse(
    R"({"autoAttach":true,"filter":[{"exclude":false,"type":"page"}],"flatten":true,"waitForDebuggerOnStart":true})");

TEST_F(SetUpFixture, ANewBrowserGetsItsCommandsInOrder) {
  // The set-up blocks on each answer, so it runs on its own thread while this one plays the
  // browser.
  auto set_up =
      std::async(std::launch::async, [this] { return set_up_connected_browser(connection, {}); });
  expect_and_answer("Browser.getVersion", Json::object(),
                    R"({"userAgent":"A HeadlessChrome/1 B"})");
  expect_and_answer("Target.setDiscoverTargets", {{"discover", true}}, "{}");
  expect_and_answer("Target.setAutoAttach", kAutoAttach, "{}");
  expect_and_answer("Browser.setDownloadBehavior", {{"behavior", "deny"}}, "{}");
  auto browser = set_up.get();
  ASSERT_TRUE(browser.ok()) << browser.error().full_text();
  EXPECT_EQ(browser->user_agent, "A Chrome/1 B");
  // Sent after the set-up has returned: `events` must go on receiving what the browser reports
  // later.
  peer.write_message(R"({"method":"Target.attachedToTarget","params":{"sessionId":"S"}})");
  const auto event = browser->events.next({});
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->method, "Target.attachedToTarget");
}

TEST_F(SetUpFixture, AFailingCommandEndsTheSetUp) {
  auto set_up =
      std::async(std::launch::async, [this] { return set_up_connected_browser(connection, {}); });
  expect_and_answer("Browser.getVersion", Json::object(), R"({"userAgent":"x"})");
  expect_and_answer("Target.setDiscoverTargets", {{"discover", true}}, "{}");
  // Read without checks, since only its id is needed to send back an error in place of a result.
  const Json attach = peer.read_command();
  peer.write_message("{\"id\":" + std::to_string(attach.value("id", 0)) +
                     R"(,"error":{"code":-32601,"message":"Not allowed"}})");
  const auto browser = set_up.get();
  ASSERT_FALSE(browser.ok());
  // The text names the command that failed, followed by the browser's own message; the numeric
  // code is left out.
  EXPECT_EQ(browser.error().full_text(), "Target.setAutoAttach failed: Not allowed");
  // Nothing after the failure: the next command the browser sees is ours.
  auto next =
      std::async(std::launch::async, [this] { return connection.call("Sentinel.next", {}); });
  // Had the set-up gone on to `Browser.setDownloadBehavior`, that command would be read here first
  // and fail the check of the method.
  expect_and_answer("Sentinel.next", Json::object(), "{}");
  EXPECT_TRUE(next.get().ok());
}

}  // namespace
}  // namespace qm::browser::launch_test
