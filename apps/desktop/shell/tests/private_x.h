// An X server of the test's own (Xvfb, on the first free display number),
// DISPLAY pointed at it while this lives, for tests whose process starts
// GTK: GTK opens its display once for the whole process.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qm::desktop::testing {

class PrivateX {
 public:
  PrivateX() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) {
      if (const char* old = std::getenv("DISPLAY")) old_ = old;
      setenv("DISPLAY", (":" + number).c_str(), 1);
      ok_ = true;
    }
  }
  ~PrivateX() {
    if (ok_) {
      if (old_) {
        setenv("DISPLAY", old_->c_str(), 1);
      } else {
        unsetenv("DISPLAY");
      }
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateX(const PrivateX&) = delete;
  PrivateX& operator=(const PrivateX&) = delete;
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
  std::optional<std::string> old_;
};

}  // namespace qm::desktop::testing
