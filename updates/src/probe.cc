/*
 * Runs a program once with a single argument and collects its standard output within a time limit.
 * run_probe reads the pipe until it closes, then waits for the child to exit; both steps share one
 * deadline, and a child that passes it is killed and reaped.
 */
#include "probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file_ops.h"

extern char** environ;

namespace qm::updates {

ProbeOutcome run_probe(const std::string& program, const std::string& argument,
                       std::chrono::milliseconds limit, size_t cap) {
  using Clock = std::chrono::steady_clock;
  ProbeOutcome out;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return out;
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipe ends close on exec, but the copy made as descriptor 1 does not, so it is the one the
  // child writes to.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = program;
  std::string arg1 = argument;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop would not see the pipe close when the
  // child is done.
  write_end = UniqueFd();
  if (spawned != 0) return out;
  out.started = true;

  const auto deadline = Clock::now() + limit;
  const auto left_ms = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // poll takes a negative timeout as no limit, so time overrun is clamped to 0.
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  bool timed_out = false;
  for (bool open = true; open;) {
    pollfd watch{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&watch, 1, left_ms());
    if (ready == 0) {
      timed_out = true;
      break;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buffer[1024];
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With a cap of 1500 and 1024 bytes held, a read of 1024 adds 476. Output past the cap is
    // still read and dropped, so a talkative child does not block on a full pipe.
    out.output.append(buffer,
                      std::min(static_cast<size_t>(n), cap - std::min(cap, out.output.size())));
  }
  int status = 0;
  // A closed pipe does not prove an exit, as a child can close its output and run on; hence the
  // wait that does not block.
  while (!timed_out) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    if (left_ms() == 0) {
      timed_out = true;
      break;
    }
    ::usleep(10000);
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return out;
  }
  out.exited = WIFEXITED(status);
  if (out.exited) out.exit_code = WEXITSTATUS(status);
  return out;
}

}  // namespace qm::updates
