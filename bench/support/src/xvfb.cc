/*
 * Forks Xvfb and blocks until it reports its display number over a pipe, then sets DISPLAY for
 * this process; the destructor ends and reaps only a server started here.
 */
#include "bench/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qm::bench {
namespace {

// Xvfb writes the display number it chose to the descriptor it is given.
pid_t start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, a failed exec shows at once as end of file instead of
  // after poll's ten seconds.
  close(fds[1]);
  std::string display;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') display.push_back(c);
  close(fds[0]);
  if (display.empty()) {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    return -1;
  }
  setenv("DISPLAY", (":" + display).c_str(), 1);
  return pid;
}

}  // namespace

PrivateDisplay::PrivateDisplay() {
  if (std::getenv("DISPLAY") == nullptr) xvfb_ = start_xvfb();
}

PrivateDisplay::~PrivateDisplay() {
  // Still -1 when DISPLAY was already set or the start failed.
  if (xvfb_ > 0) {
    kill(xvfb_, SIGTERM);
    waitpid(xvfb_, nullptr, 0);
  }
}

}  // namespace qm::bench
