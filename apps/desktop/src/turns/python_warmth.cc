#include "desktop/turns/python_warmth.h"

#include <atomic>
#include <memory>

#include "desktop/turns/turn_setup.h"
#include "wasm-exec/document_guard.h"
#include "wasm-exec/live_python_runner.h"

namespace qm::desktop {
namespace {

std::atomic<bool> prepare_python_ahead{false};

// The runtime's timer for a quiet period of `T`, which it reaches through
// `weak` (gone with it, the timer does nothing).
template <typename T, typename Call>
wasm::QuietPeriod::Timer runtime_timer(Runtime& runtime, std::weak_ptr<T> weak, Call call) {
  return [&runtime, weak, call](wasm::QuietPeriod::Clock::duration delay) {
    runtime.after(delay, [weak, call](const CancellationToken& token) {
      if (token.cancelled()) return;
      if (auto kept = weak.lock()) call(*kept);
    });
  };
}

// The process's runner when it runs real Python, made when `make` (else
// only when something made it already: keep_python_warm has).
std::shared_ptr<wasm::LivePythonRunner> live_runner(const std::string& wasm_exec_dir, bool make) {
  auto& once = process_python_runner(wasm_exec_dir);
  std::shared_ptr<wasm::PythonRunner> runner;
  if (make) {
    auto got = once.get();
    if (got.ok()) runner = *got;  // otherwise every turn says why
  } else {
    runner = once.made();
  }
  return std::dynamic_pointer_cast<wasm::LivePythonRunner>(runner);
}

}  // namespace

void keep_python_warm(Runtime& runtime, const std::string& wasm_exec_dir, bool prepare_ahead) {
  prepare_python_ahead = prepare_ahead;
  auto guard = wasm::document_guard();
  guard->keep_warm(runtime_timer(runtime, std::weak_ptr<wasm::FileGuard>(guard),
                                 [](wasm::FileGuard& g) { g.end_sidecar_if_quiet(); }));
  auto live = live_runner(wasm_exec_dir, true);
  if (!live) return;
  live->keep_warm(runtime_timer(runtime, std::weak_ptr<wasm::LivePythonRunner>(live),
                                [](wasm::LivePythonRunner& r) { r.end_spare_if_quiet(); }));
}

bool prepares_python_ahead(bool test_harness, bool reaches_model) {
  return reaches_model && !test_harness;
}

void end_python_warmth(const std::string& wasm_exec_dir) {
  prepare_python_ahead = false;
  wasm::document_guard()->keep_warm(nullptr);
  auto live = live_runner(wasm_exec_dir, false);
  if (!live) return;
  live->keep_warm(nullptr);
}

void python_run_likely(Runtime& runtime, const std::string& wasm_exec_dir,
                       std::chrono::steady_clock::duration delay) {
  auto live = live_runner(wasm_exec_dir, false);
  if (!live || !live->run_likely() || !prepare_python_ahead) return;
  prepare_process_python_runner(runtime, wasm_exec_dir, delay);
}

}  // namespace qm::desktop
