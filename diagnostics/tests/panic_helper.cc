// A program that panics the way the test asks, for the panic hook's tests:
// each crash runs in a process of its own, as a real one would.
//   panic_helper <mode> <logs folder>
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"
#include "base/thread.h"
#include "browser/cdp.h"
#include "browser/egress.h"
#include "browser/process.h"
#include "diagnostics/app_log.h"
#include "diagnostics/panic.h"

namespace {

// The exception's text must never reach standard error, the log or the marker.
constexpr const char* kSecret = "MARKER-SECRET-c0ffee /home/someone/private.txt";

void throw_and_catch() {
  try {
    throw std::runtime_error(kSecret);
  } catch (...) {
    qm::diagnostics::caught_panic();
  }
}

// Runaway recursion: every frame keeps a kilobyte, so the thread's stack
// runs out; the flag only keeps the compiler from seeing an endless loop.
volatile bool g_bottom = false;
int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (g_bottom) return frame[0];
  return recurse(depth + 1) + frame[0];
}

// Overflows the stack of the thread named `name` (one of the program's own,
// started by the code under test): a signal whose handler runs on that
// thread's own stack recurses until the stack is gone. Ends the process.
void on_overflow_signal(int) { (void)recurse(0); }

int overflow_named_thread(const char* name) {
  struct sigaction action = {};
  action.sa_handler = on_overflow_signal;  // no SA_ONSTACK: on the thread's stack
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
  for (int tries = 0; tries < 500; ++tries) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 3;
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string seen;
      std::getline(comm, seen);
      if (seen != name) continue;
      const long tid = std::strtol(entry->d_name, nullptr, 10);
      ::closedir(tasks);
      ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::seconds(30));
      return 4;  // the overflow did not end the process
    }
    ::closedir(tasks);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "no thread named %s\n", name);
  return 5;
}

// A store to an unmapped page that is not null, as "segv" makes: GCC's
// null check would stop a store to null before it faults.
void fault() {
  volatile uintptr_t nowhere = 16;
  *reinterpret_cast<volatile int*>(nowhere) = 1;
}

// Several threads that crash at the same moment: the marker must still be
// written whole, by one of them, before the process ends.
void crash_together(int threads) {
  std::atomic<int> ready{0};
  std::vector<std::thread> crashing;
  for (int i = 0; i < threads; ++i) {
    crashing.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < threads) {
      }
      fault();
    });
  }
  for (auto& t : crashing) t.join();
}

// An uncaught exception on one thread and, `delay` after its terminate
// handler starts, a fault on another.
std::atomic<bool> g_terminating{false};
std::terminate_handler g_hook_terminate = nullptr;

void crash_while_terminating(std::chrono::microseconds delay) {
  g_hook_terminate = std::get_terminate();
  std::set_terminate([] {
    g_terminating.store(true);
    g_hook_terminate();
  });
  std::thread faulting([delay] {
    while (!g_terminating.load()) {
    }
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
    }
    fault();
  });
  std::thread throwing([] { throw std::runtime_error(kSecret); });
  throwing.join();
  faulting.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  // The browser process of "overflow-browser-wait": it only has to live.
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  const std::filesystem::path logs = argv[2];
  qm::diagnostics::install_panic_hook(logs, "0.12.0");
  if (mode != "caught-main-before-log") qm::diagnostics::install_app_log(logs);
  if (mode == "caught-worker") {
    std::thread worker(throw_and_catch);
    worker.join();
    return 0;
  }
  if (mode == "caught-main" || mode == "caught-main-before-log") {
    throw_and_catch();
    return 0;
  }
  if (mode == "caught-main-twice") {
    throw_and_catch();
    try {
      throw std::logic_error(kSecret);
    } catch (...) {
      qm::diagnostics::panic_hook("src/app/window:88", qm::diagnostics::on_main_thread());
    }
    return 0;
  }
  if (mode == "uncaught-worker") {
    std::thread worker([] { throw std::runtime_error(kSecret); });
    worker.join();
    return 0;
  }
  if (mode == "warnings") {
    // A burst from one place with a secret in its message and fields, and
    // an error from another.
    qm::diagnostics::install_report_layer();
    for (int i = 0; i < 1000; ++i) {
      qm::log::warn("tolvane_test::burst", std::string("refused ") + kSecret,
                    {{"token", "sk-MARKER-SECRET"}, {"path", kSecret}});
    }
    qm::log::error("tolvane_test::other", kSecret, {{"body", kSecret}});
    qm::log::info("tolvane_test::other", kSecret);
    return 0;
  }
  if (mode == "overflow-main") return recurse(0);
  if (mode == "overflow-pool") {
    qm::WorkerPool pool({.name = "qm-overflow", .min_threads = 1, .max_threads = 1});
    pool.post({[](const qm::CancellationToken&) { (void)recurse(0); }, nullptr});
    (void)pool.wait_idle(std::chrono::seconds(30));
    return 0;
  }
  if (mode == "overflow-app-context") {
    // The shell builds its application context on such a thread.
    auto ran = qm::run_on_new_thread("qm-app-context", 8 * 1024 * 1024, [] { (void)recurse(0); });
    return ran ? 0 : 6;
  }
  if (mode == "overflow-cdp-read" || mode == "overflow-cdp-write") {
    int to_browser[2], from_browser[2];
    if (::pipe(to_browser) != 0 || ::pipe(from_browser) != 0) return 7;
    qm::browser::CdpConnection connection(to_browser[1], from_browser[0],
                                          qm::browser::steady_cdp_clock());
    return overflow_named_thread(mode == "overflow-cdp-read" ? "qm-cdp-read" : "qm-cdp-write");
  }
  if (mode == "overflow-egress") {
    qm::browser::EgressListener listener(qm::browser::system_resolver(),
                                         qm::browser::direct_dialer());
    if (!listener.start()) return 8;
    return overflow_named_thread("qm-egress");
  }
  if (mode == "overflow-browser-wait") {
    auto browser = qm::browser::BrowserProcess::start({"/proc/self/exe", "sleep", argv[2]}, {});
    if (!browser) return 9;
    return overflow_named_thread("qm-browser-wait");
  }
  if (mode == "crash-together") {
    crash_together(4);
    return 0;
  }
  if (mode.starts_with("terminate-and-crash-")) {
    crash_while_terminating(std::chrono::microseconds(std::atoi(mode.c_str() + 20)));
    return 0;
  }
  if (mode == "segv") {
    // A store to an unmapped page that is not null: GCC's null check stops a
    // store to null before it faults, and the fault is what is tested here.
    volatile uintptr_t nowhere = 16;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
    return 0;
  }
  return 2;
}
