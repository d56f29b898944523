// A test ended from outside, as at its time limit or when its run is
// stopped, leaves nothing of what it started: Xvfb, the bus, the keyring,
// WebKitWebDriver, the application with its web processes, and a process
// that left the group it was started in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "harness.h"

namespace qm::testing::left_behind_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every process descended from `root`, by their parents as /proc has them.
std::set<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    // After the name: the state, then the parent.
    const pid_t parent = std::atoi(line.c_str() + close + 4);
    children.emplace(parent, std::stoi(name));
  }
  std::set<pid_t> found;
  std::vector<pid_t> next = {root};
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it)
      if (found.insert(it->second).second) next.push_back(it->second);
  }
  return found;
}

std::string names(const std::set<pid_t>& pids) {
  std::string out;
  for (const pid_t p : pids) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    out += (out.empty() ? "" : ", ") + name + " (" + std::to_string(p) + ")";
  }
  return out;
}

// What the process at `fd`'s other end wrote before it closed it or
// `deadline` passed.
std::string read_until_closed(int fd, std::chrono::milliseconds deadline) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until && out.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The test that is ended from outside: a desktop with the application on
// it and a process in a session of its own, then "ready" on `ready`, then
// nothing until it is killed.
[[noreturn]] void hold_a_desktop(int ready) {
  std::string failed;
  try {
    DesktopEnvironment env;
    WebDriverSession s(env, {});
    Child away = spawn({"setsid", "--wait", "sleep", "600"}, env.env(), env.home() / "away.log");
    (void)!::write(ready, "ready", 5);
    ::close(ready);
    for (;;) ::pause();
  } catch (const std::exception& e) {
    failed = e.what();
  }
  (void)!::write(ready, failed.data(), failed.size());
  ::_exit(1);
}

TEST(EndedFromOutside, ATestKilledAtItsLimitLeavesNothingItStarted) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Forked before this process starts a thread of its own.
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(ends[0]);
    hold_a_desktop(ends[1]);
  }
  ::close(ends[1]);
  const std::string said = read_until_closed(ends[0], 180s);
  ::close(ends[0]);
  const std::set<pid_t> started = descendants(test);
  ::kill(test, SIGKILL);
  int status = 0;
  ::waitpid(test, &status, 0);
  ASSERT_EQ(said, "ready") << "the desktop did not come up";
  // Xvfb, the bus, the keyring, WebKitWebDriver, the application, its web
  // process, the process on its own and its parent, and the guard.
  EXPECT_GE(started.size(), 9u) << names(started);
  std::set<pid_t> left;
  const bool gone = wait_for(
      [&] {
        left.clear();
        for (const pid_t p : started)
          if (!process_gone(p)) left.insert(p);
        return left.empty();
      },
      60s);
  EXPECT_TRUE(gone) << "still running: " << names(left) << " of " << names(started);
  // Whatever the guard missed goes now, so that this test leaves nothing
  // either.
  for (const pid_t p : left) ::kill(p, SIGKILL);
}

}  // namespace
}  // namespace qm::testing::left_behind_e2e_test
