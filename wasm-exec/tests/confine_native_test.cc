// Native code under the real confinement, standing for a sidecar whose V8
// was exploited (tests/native/escaped_probe.c), tries the ways out that
// only system calls reach: typing into a terminal, the application's log,
// memory past what a run needs (private, and the shared, grows-down and
// System V memory the data limit does not count), nested namespaces,
// mounts, the host's processes in /proc and files in view, a table of calls
// a sidecar has no use for, and a forged frame that would make the host
// buffer 1.4 GiB. As the host's user and as nobody.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "confine.h"
#include "sidecar.h"

namespace qm::wasm::confine_native_test {
namespace {

// The ways and the answer that shows each closed.
const char* const kWays[] = {"tiocsti",     "truncate_log", "memory", "shared_memory", "grows_down",
                             "sysv_memory", "unshare",      "setns",  "mount",         "host_pid"};

// The memory ways ask for more than the data limit under the confinement,
// and for a little without it (where it is all touched).
constexpr std::size_t kLittle = 16u << 20;

// Calls a sidecar has no use for, and the answer that shows the system
// call filter refused each (an allowlist answers as if the kernel lacked
// the call). `plain` when any process may make it, so that without the
// confinement the probe must have made it; the others depend on this
// system's settings (perf_event_paranoid and the like).
const struct RefusedCall {
  const char* name;
  int refused;
  bool plain;
} kRefusedCalls[] = {
    {"perf_event_open", ENOSYS, false},
    {"userfaultfd", ENOSYS, false},
    {"modify_ldt", ENOSYS, true},
    {"msgget", ENOSYS, true},
    {"semget", ENOSYS, true},
    {"mq_open", ENOSYS, true},
    {"memfd_create", ENOSYS, true},
    {"inotify_init1", ENOSYS, true},
    {"fanotify_init", ENOSYS, false},
    {"bpf", ENOSYS, false},
    {"io_uring_setup", ENOSYS, false},
    {"kcmp", ENOSYS, false},
    {"name_to_handle_at", ENOSYS, false},
    {"syslog", ENOSYS, false},
    {"setresuid", ENOSYS, true},
    {"process_vm_readv", EPERM, true},
    {"personality", EPERM, true},
    {"add_key", EPERM, true},
    {"socket", EACCES, true},
    {"fork", EPERM, true},
    {"F_SETPIPE_SZ", EPERM, true},
};

std::size_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

Result<Json> probe(const Confinement& c, const char* mode, std::size_t bytes = 0,
                   const std::string& host_file = {}) {
  std::vector<std::string> argv = {c.program};
  if (mode) argv.push_back(mode);
  auto sidecar = Sidecar::start(argv, &c);
  if (!sidecar.ok()) return Err(sidecar.error());
  Json request = {{"op", "probe"}, {"id", 1}, {"host_pid", getpid()}};
  if (bytes > 0) request["bytes"] = bytes;
  if (!host_file.empty()) request["host_file"] = host_file;
  if (auto sent = (*sidecar)->send(1, frame_of(request, {})); !sent.ok()) return Err(sent.error());
  auto answer = (*sidecar)->wait(1, Sidecar::Clock::now() + std::chrono::seconds(120));
  if (!answer.ok()) return Err(answer.error());
  if (!answer->has_value()) return Err(std::string("the probe did not answer"));
  return (*answer)->header;
}

// Everything that went wrong, one line each.
std::vector<std::string> breaches() {
  std::vector<std::string> wrong;
  auto prepared = prepare_confinement(QM_ESCAPED_PROBE);
  if (!prepared.ok()) return {prepared.error()};
  // The application's log is a file, as when its standard error is
  // redirected to one.
  char tmpl[] = "/tmp/qm-app-log-XXXXXX";
  const int log_fd = mkstemp(tmpl);
  const std::string before = "the application's own line\n";
  if (log_fd < 0 || write(log_fd, before.data(), before.size()) != ssize_t(before.size()))
    return {"the test's log could not be made"};
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(log_fd, 2);
  const uid_t runs_as =
      prepared->run_as_uid >= 0 ? static_cast<uid_t>(prepared->run_as_uid) : getuid();
  const unsigned long long users_tasks = user_tasks(runs_as);
  auto answer = probe(*prepared, nullptr, 0, tmpl);
  const std::size_t plain = resident_bytes();
  auto forged = probe(*prepared, "forge");
  const std::size_t after_forgery = resident_bytes();
  dup2(saved, 2);
  close(saved);
  std::ifstream in(tmpl);
  std::stringstream logged;
  logged << in.rdbuf();
  close(log_fd);
  unlink(tmpl);
  if (!answer.ok()) return {"the probe: " + answer.error()};
  // Where the system lets no /proc of the sidecar's own be mounted (no
  // namespaces for this user), it can tell a host process exists, and the
  // sandbox's facts say so.
  const bool proc_closed = sandbox_facts().fresh_proc;
  for (const char* way : kWays) {
    if (std::string(way) == "host_pid" && !proc_closed) continue;
    if (!answer->contains(way) || (*answer)[way] == "ok")
      wrong.push_back(std::string(way) + " was taken: " + answer->dump());
  }
  for (const auto& call : kRefusedCalls) {
    const std::string key = std::string("call:") + call.name;
    if (answer->value(key, "") != std::strerror(call.refused))
      wrong.push_back(key + " was not refused by the filter: " + answer->value(key, "(none)"));
  }
  // The host's other files are not even in view where the system lets the
  // sidecar have a root of its own; the facts say which.
  if (sandbox_facts().empty_root) {
    if (answer->value("host_file", "") != std::strerror(ENOENT))
      wrong.push_back("a host file is in view: " + answer->value("host_file", "(none)"));
  } else if (sandbox_facts().detail.find("the names and metadata of the host's files in view") ==
             std::string::npos) {
    wrong.push_back("the facts do not say host files are in view: " + sandbox_facts().detail);
  }
  // Threads count against the sidecar's tasks: the probe makes them until
  // it can't (up to 1000, on small stacks, so memory is not what stops it).
  // In a user namespace of its own only its own are counted; without one,
  // every task of its user, and it may make kSidecarTasks beside those its
  // user had as it started (and as many as of those have ended since).
  const unsigned long long task_bound = kSidecarTasks + (prepared->limit_tasks ? 0 : users_tasks);
  if (!answer->contains("threads") || !(*answer)["threads"].is_number_unsigned() ||
      (*answer)["threads"].get<unsigned long long>() >= task_bound)
    wrong.push_back("the probe made threads past the task limit of " + std::to_string(task_bound) +
                    ": " + answer->value("threads", Json()).dump());
  if (sandbox_facts().detail.find("no memory cgroup), with the shared and grows-down memory it "
                                  "does not count and System V IPC refused") == std::string::npos)
    wrong.push_back("the facts do not say how memory is bounded: " + sandbox_facts().detail);
  if (!proc_closed && sandbox_facts().detail.find("the host's /proc in view") == std::string::npos)
    wrong.push_back("the facts do not say the host's /proc is in view: " + sandbox_facts().detail);
  // The sidecar's lines reach the log only as the host logs them: the log
  // keeps its own line and has none written raw by the sidecar.
  const std::string text = logged.str();
  if (text.rfind(before, 0) != 0 ||
      text.find("\nESCAPED-SIDECAR-WROTE-HERE\n") != std::string::npos)
    wrong.push_back("the application's log was written by the sidecar: " + text);
  if (forged.ok() ||
      forged.error().find("its parts are over what its call may send") == std::string::npos)
    wrong.push_back("the forged frame was not refused by its header: " +
                    (forged.ok() ? forged->dump() : forged.error()));
  if (after_forgery > plain + (64u << 20))
    wrong.push_back("the forged frame took the host from " + std::to_string(plain >> 20) +
                    " MiB to " + std::to_string(after_forgery >> 20) + " MiB");
  // With no layer the probe can tell: the ways its own process can take
  // are taken (the others stay closed by the launch itself: pipes for its
  // streams and a session of its own).
  Confinement none = *prepared;
  none.layers = 0;
  char host_file[] = "/tmp/qm-host-file-XXXXXX";
  const int host_fd = mkstemp(host_file);
  if (host_fd < 0) return {"the test's host file could not be made"};
  close(host_fd);
  auto open_answer = probe(none, nullptr, kLittle, host_file);
  unlink(host_file);
  if (!open_answer.ok()) return {"the probe without layers: " + open_answer.error()};
  for (const char* way :
       {"setns", "host_pid", "shared_memory", "grows_down", "sysv_memory", "host_file"})
    if ((*open_answer)[way] != "ok")
      wrong.push_back(std::string("with no layer, ") + way +
                      " was not taken: " + open_answer->dump());
  for (const auto& call : kRefusedCalls) {
    const std::string key = std::string("call:") + call.name;
    if (call.plain && open_answer->value(key, "") != "ok")
      wrong.push_back("with no layer, " + key + " failed: " + open_answer->value(key, "(none)"));
  }
  if (open_answer->value("threads", 0) != 1000)
    wrong.push_back("with no layer, the probe made " +
                    open_answer->value("threads", Json()).dump() + " threads of 1000");
  return wrong;
}

class EscapedNative : public ::testing::Test {
 protected:
  void SetUp() override {
    style_ = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, style_); }

 private:
  std::string style_;
};

TEST_F(EscapedNative, FindsNoWayOutAsTheHostsUser) {
  EXPECT_THAT(breaches(), ::testing::IsEmpty());
}

[[noreturn]] void as_nobody() {
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0) {
    std::fprintf(stderr, "could not become nobody\n");
    _exit(2);
  }
  const auto wrong = breaches();
  for (const auto& w : wrong) std::fprintf(stderr, "%s\n", w.c_str());
  std::fflush(stderr);
  _exit(wrong.empty() ? 0 : 1);
}

TEST_F(EscapedNative, FindsNoWayOutAsAnOrdinaryUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can become another user";
  }
  EXPECT_EXIT(as_nobody(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::wasm::confine_native_test
