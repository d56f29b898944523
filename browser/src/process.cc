#include "browser/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace qm::browser {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A descriptor above the two the child's ends are moved to, so that moving
// one cannot overwrite the other.
int above_child_slots(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

BResult<std::unique_ptr<BrowserProcess>> BrowserProcess::start(
    const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  if (argv.empty()) return fail("the browser could not start", "no executable");
  int commands[2], messages[2];
  if (::pipe2(commands, O_CLOEXEC) != 0)
    return fail("the browser could not start", std::strerror(errno));
  if (::pipe2(messages, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(commands[0]);
    ::close(commands[1]);
    return fail("the browser could not start", std::strerror(error));
  }
  int child_reads = above_child_slots(commands[0]);
  int child_writes = above_child_slots(messages[1]);

  // Everything the child needs is made before the fork: between fork and
  // exec a child of a threaded process may only make plain system calls.
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  const pid_t parent = ::getpid();

  std::unique_ptr<BrowserProcess> process(new BrowserProcess());
  process->to_browser_ = commands[1];
  process->from_browser_ = messages[0];
  std::promise<std::pair<pid_t, int>> started;
  auto forked = started.get_future();
  process->launcher_ = std::thread([&, self = process.get()] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      // The signal follows this thread: it fires when the launcher ends,
      // which is only when the application goes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (child_reads < 0 || child_writes < 0 || ::dup2(child_reads, 3) != 3 ||
          ::dup2(child_writes, 4) != 4)
        ::_exit(127);
      ::syscall(SYS_close_range, 5U, ~0U, 0U);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    if (pid < 0) {
      started.set_value({-1, errno});
      return;
    }
    // The parent sets the group too, so that a kill of the group right
    // after the start cannot miss a child that has not run yet.
    ::setpgid(pid, pid);
    started.set_value({pid, 0});
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(self->mutex_);
    self->exited_ = true;
    self->exited_cv_.notify_all();
  });
  const auto [pid, error] = forked.get();
  close_fd(child_reads);
  close_fd(child_writes);
  if (pid < 0) {
    process->launcher_.join();
    return fail("the browser could not start", std::strerror(error));
  }
  process->pid_ = pid;
  return process;
}

BrowserProcess::~BrowserProcess() {
  terminate();
  wait();
  close_fd(to_browser_);
  close_fd(from_browser_);
}

std::pair<int, int> BrowserProcess::take_pipes() {
  std::lock_guard lock(mutex_);
  return {std::exchange(to_browser_, -1), std::exchange(from_browser_, -1)};
}

bool BrowserProcess::exited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

bool BrowserProcess::wait_for_exit(const CdpClock& clock, CdpClock::Instant deadline,
                                   const CancellationToken& token) {
  std::unique_lock lock(mutex_);
  clock.wait(lock, exited_cv_, token.stop_token(), deadline, [&] { return exited_; });
  return exited_;
}

void BrowserProcess::terminate() {
  // The browser's helpers share its group; they go with it.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
}

void BrowserProcess::wait() {
  if (launcher_.joinable()) launcher_.join();
}

}  // namespace qm::browser
