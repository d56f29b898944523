// The office runs under `timeout`, which leads a process group of its own:
// ending the session signals that group, so LibreOffice's own child
// processes go with it. It is ready for batches once it listens on its
// UNO pipe, which it opens only after its start-up; a batch handed over
// before then would start a second office instead.
#include "testing/office/office_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "profile.h"
#include "testing/office/office_suite.h"

extern char** environ;

namespace qm::testing::office {
namespace {

constexpr const char* kOfficeSeconds = "600";  // the longest a session's office lives
constexpr const char* kBatchSeconds = "180";
constexpr auto kStartLimit = std::chrono::seconds(180);
constexpr auto kStopLimit = std::chrono::seconds(20);

// A pipe name no other session of this machine uses.
std::string pipe_name() {
  static std::atomic<int> sessions{0};
  return "qm-office-" + std::to_string(::getpid()) + "-" + std::to_string(sessions++) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Whether the process has ended, leaving it unreaped: its id, and so its
// group's, stays taken until it is reaped.
bool ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

}  // namespace

OfficeSession::~OfficeSession() { stop(); }

Result<void, std::string> OfficeSession::start() {
  auto profile = make_profile();
  if (!profile.ok()) return Err(profile.error());
  profile_ = *profile;
  const std::string hold = profile_ + "/hold.txt";
  std::ofstream(hold) << "held open so that the office stays between batches\n";
  const std::string name = pipe_name();
  pipe_ = "/tmp/OSL_PIPE_" + std::to_string(::getuid()) + "_" + name;
  std::vector<std::string> argv = {"timeout",
                                   kOfficeSeconds,
                                   "soffice",
                                   "--headless",
                                   "--norestore",
                                   "--nologo",
                                   "--accept=pipe,name=" + name + ";urp;",
                                   "-env:UserInstallation=file://" + profile_,
                                   hold};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return Err(std::string("cannot start soffice"));
  group_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  struct stat st {};
  while (::stat(pipe_.c_str(), &st) != 0) {
    if (ended(group_)) return Err(std::string("LibreOffice ended while it started"));
    if (std::chrono::steady_clock::now() > deadline)
      return Err(std::string("LibreOffice did not start in time"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

void OfficeSession::stop() {
  if (group_ > 0) {
    ::kill(-group_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    while (!ended(group_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Whatever is left of the group goes too, before the leader is reaped
    // and the group's id is free again.
    ::kill(-group_, SIGKILL);
    int status = 0;
    while (::waitpid(group_, &status, 0) < 0 && errno == EINTR) {
    }
    group_ = 0;
  }
  // An office ended by a signal leaves its pipe behind.
  if (!pipe_.empty()) {
    ::unlink(pipe_.c_str());
    pipe_.clear();
  }
  if (!profile_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
    profile_.clear();
  }
}

Result<std::vector<std::string>, std::string> OfficeSession::convert(
    const std::vector<std::string>& inputs, const std::string& format, const std::string& out_dir) {
  if (group_ == 0) {
    if (auto started = start(); !started.ok()) {
      stop();
      return Err(started.error());
    }
  }
  std::vector<std::string> argv = {"timeout",      kBatchSeconds,
                                   "soffice",      "--headless",
                                   "--norestore",  "-env:UserInstallation=file://" + profile_,
                                   "--convert-to", format,
                                   "--outdir",     out_dir};
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  const RunResult run = run_captured(argv);
  if (run.status != 0)
    return Err("soffice failed (" + std::to_string(run.status) + "): " + run.output);
  return converted_files(inputs, format, out_dir, run.output);
}

}  // namespace qm::testing::office
