// A program that panics the way the test asks, for the panic hook's tests:
// each crash runs in a process of its own, as a real one would.
//   panic_helper <mode> <logs folder>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/runtime.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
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
  if (mode == "segv") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  return 2;
}
