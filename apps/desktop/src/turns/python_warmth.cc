#include "desktop/turns/python_warmth.h"

#include <atomic>
#include <chrono>

#include "desktop/turns/turn_setup.h"

namespace qm::desktop {
namespace {

std::atomic<bool> g_allowed{false};
std::atomic<bool> g_prepared{false};

}  // namespace

void allow_python_preparation(bool allowed) { g_allowed = allowed; }

void python_run_likely(Runtime& runtime, const std::string& wasm_exec_dir) {
  if (!g_allowed || g_prepared.exchange(true)) return;
  // A moment after the project opened, so that its first screen is drawn
  // before the interpreter's start competes for the processor.
  prepare_process_python_runner(runtime, wasm_exec_dir, std::chrono::seconds(2));
}

}  // namespace qm::desktop
