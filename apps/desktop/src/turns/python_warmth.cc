#include "desktop/turns/python_warmth.h"

#include <memory>

#include "desktop/turns/turn_setup.h"
#include "wasm-exec/live_python_runner.h"

namespace qm::desktop {
namespace {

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

void keep_python_warm(Runtime& runtime, const std::string& wasm_exec_dir) {
  auto live = live_runner(wasm_exec_dir, true);
  if (!live) return;
  std::weak_ptr<wasm::LivePythonRunner> weak = live;
  live->keep_warm([&runtime, weak](wasm::LivePythonRunner::Clock::duration delay) {
    runtime.after(delay, [weak](const CancellationToken& token) {
      if (token.cancelled()) return;
      if (auto runner = weak.lock()) runner->end_spare_if_quiet();
    });
  });
}

void end_python_warmth(const std::string& wasm_exec_dir) {
  auto live = live_runner(wasm_exec_dir, false);
  if (!live) return;
  live->keep_warm(nullptr);
}

void python_run_likely(Runtime& runtime, const std::string& wasm_exec_dir,
                       std::chrono::steady_clock::duration delay) {
  auto live = live_runner(wasm_exec_dir, false);
  if (!live || !live->run_likely()) return;
  prepare_process_python_runner(runtime, wasm_exec_dir, delay);
}

}  // namespace qm::desktop
