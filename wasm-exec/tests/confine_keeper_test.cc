// A confined sidecar whose keeper is killed ends with it, whichever user
// it runs as (as root the sidecar becomes nobody, and that change of user
// clears a death signal set before it) and whatever its code tries. The sidecar reads nothing, so
// the end of its input does not end it; the test process is the sidecar's reaper once the keeper is
// gone, so it sees whether it ended.
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "confine.h"
#include "sidecar.h"

namespace qm::wasm::confine_keeper_test {
namespace {

// Answers the host's first frame without reading it, then idles for ever.
constexpr const char* kStill = R"js(
const text = Buffer.from(JSON.stringify({ id: 1, blobs: [] }));
const len = Buffer.alloc(4);
len.writeUInt32LE(text.length);
process.stdout.write(Buffer.concat([len, text]));
setInterval(() => {}, 1 << 30);
)js";

// This process's children, as the kernel lists them for each thread.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return found;
  while (dirent* t = readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/children");
    for (pid_t pid; in >> pid;) found.push_back(pid);
  }
  closedir(tasks);
  return found;
}

// Reaps what ends within `within`; answers the children left, which are
// killed.
std::vector<pid_t> left_after(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    pid_t reaped = 0;
    while ((reaped = waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (reaped < 0 && errno == ECHILD) return {};
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto left = children();
  for (pid_t pid : left) kill(pid, SIGKILL);
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  return left;
}

// Kills the keeper of node at once (while the sidecar may still be
// confining itself) and once the sidecar has answered, and of native code
// that tried to clear its death signal (standing for an exploited V8);
// what went wrong, one line each.
std::vector<std::string> sidecars_left() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return {"the test could not reap orphans"};
  auto node = prepare_confinement("node");
  if (!node.ok()) return {node.error()};
  auto native = prepare_confinement(QM_ESCAPED_PROBE);
  if (!native.ok()) return {native.error()};
  const struct {
    const char* when;
    const Confinement& confinement;
    std::vector<std::string> argv;
    bool answered;
  } cases[] = {
      {"at once", *node, {"node", "--no-warnings", "-e", kStill}, false},
      {"once it had answered", *node, {"node", "--no-warnings", "-e", kStill}, true},
      {"once native code had tried to clear its death signal",
       *native,
       {QM_ESCAPED_PROBE, "linger"},
       true},
  };
  std::vector<std::string> wrong;
  for (const auto& c : cases) {
    auto sidecar = Sidecar::start(c.argv, &c.confinement);
    if (!sidecar.ok()) return {sidecar.error()};
    if (c.answered) {
      const Json request = {{"op", "hold"}, {"id", 1}};
      if (auto sent = (*sidecar)->send(1, frame_of(request, {})); !sent.ok()) return {sent.error()};
      auto answer = (*sidecar)->wait(1, Sidecar::Clock::now() + std::chrono::seconds(60));
      if (!answer.ok() || !answer->has_value()) return {"the sidecar did not answer"};
      if ((*answer)->header.value("linger", "") == "ok")
        wrong.push_back("the sidecar cleared its death signal");
    }
    (*sidecar)->kill();
    sidecar->reset();  // reaps the keeper
    const auto left = left_after(std::chrono::seconds(10));
    if (!left.empty())
      wrong.push_back(std::to_string(left.size()) + " process(es) outlived the keeper killed " +
                      c.when + ", the first " + std::to_string(left.front()));
  }
  return wrong;
}

[[noreturn]] void report(const std::vector<std::string>& wrong) {
  for (const auto& w : wrong) std::fprintf(stderr, "%s\n", w.c_str());
  std::fflush(stderr);
  _exit(wrong.empty() ? 0 : 1);
}

[[noreturn]] void as_host_user() { report(sidecars_left()); }

[[noreturn]] void as_nobody() {
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0) {
    std::fprintf(stderr, "could not become nobody\n");
    _exit(2);
  }
  report(sidecars_left());
}

class KeeperKilled : public ::testing::Test {
 protected:
  void SetUp() override {
    style_ = GTEST_FLAG_GET(death_test_style);
    // A fresh process of its own: it reaps every orphan of its descendants.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, style_); }

 private:
  std::string style_;
};

TEST_F(KeeperKilled, LeavesNoSidecarAsTheHostsUser) {
  EXPECT_EXIT(as_host_user(), ::testing::ExitedWithCode(0), "");
}

TEST_F(KeeperKilled, LeavesNoSidecarAsAnOrdinaryUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can become another user";
  }
  EXPECT_EXIT(as_nobody(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::wasm::confine_keeper_test
