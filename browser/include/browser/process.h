// The browser's operating-system process: started in a process group of its
// own with the debugging pipe pair on its descriptors 3 and 4, and set to be
// killed when the thread that started it ends. That thread (a launcher of
// its own, never a pool thread that may retire) lives exactly as long as the
// child and reaps it, so the child leaves no zombie and dies with the
// application even when the application is killed. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "browser/cdp.h"
#include "browser/error.h"

namespace qm::browser {

inline constexpr std::string_view kNamespaceRefused =
    "this system refuses the browser a network namespace of its own";

// How the browser's process is held in; see BrowserProcess::start.
struct ProcessConfinement {
  bool network_namespace = false;
  uint16_t listen_port = 0;
  bool refuse_udp = false;
};

class BrowserProcess {
 public:
  // Runs `argv[0]` (a path, not searched) with `argv` and `environment`
  // (each "NAME=value"); commands reach the child on its descriptor 3, its
  // messages leave on its descriptor 4, and the other ends are handed back
  // through take_pipes().
  //
  // With `network_namespace`, the child first goes into a network namespace
  // of its own (and a user namespace, unless it runs as root) whose only
  // interface is its loopback, and makes the one socket there that it may
  // reach: a listener on 127.0.0.1:`listen_port`, handed back through
  // take_listening(). A system that refuses the namespace fails the start
  // with kNamespaceRefused, and nothing runs. With `refuse_udp` (where there
  // is no namespace) a system call filter refuses the whole process tree
  // every UDP socket, which no proxy setting of the browser's can carry.
  static BResult<std::unique_ptr<BrowserProcess>> start(const std::vector<std::string>& argv,
                                                        const std::vector<std::string>& environment,
                                                        ProcessConfinement confinement = {});
  // Ends the whole process group and reaps the child.
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  // The parent's ends (to the browser, from the browser), once; -1 after.
  std::pair<int, int> take_pipes();
  // The listening socket inside the child's network namespace, once; -1
  // after, or without a namespace.
  int take_listening();
  pid_t pid() const { return pid_; }

  // Waits on `clock` until the child has exited, `deadline` has come, or
  // `token` is cancelled; true when it exited.
  bool wait_for_exit(const CdpClock& clock, CdpClock::Instant deadline,
                     const CancellationToken& token = {});
  bool exited() const;
  // Kills every process of the child's group; harmless once they are gone.
  void terminate();
  // Blocks until the child has been reaped.
  void wait();

 private:
  BrowserProcess() = default;

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  int listening_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable_any exited_cv_;
  bool exited_ = false;
  std::thread launcher_;
};

}  // namespace qm::browser
