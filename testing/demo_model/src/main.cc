// The demonstration model as a process: serves until it is ended (SIGTERM,
// SIGINT) or its standard input closes, so it never outlives the launcher.
// The token comes from QUENMOOR_DEMO_TOKEN, never from the command line.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "demo_model/demo_model.h"

int main() {
  const char* token = std::getenv("QUENMOOR_DEMO_TOKEN");
  if (token == nullptr || std::strlen(token) < 16) {
    std::fprintf(stderr,
                 "demo model: QUENMOOR_DEMO_TOKEN must hold a token of 16 characters or more\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  qm::testing::DemoModel model(token);
  std::printf("%s\n", model.base_url().c_str());
  std::fflush(stdout);
  // Waits for a signal, or for the launcher's end of standard input.
  for (;;) {
    struct timespec wait = {0, 200 * 1000 * 1000};
    if (sigtimedwait(&set, nullptr, &wait) > 0) break;
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 0) > 0) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) break;
    }
  }
  return 0;
}
