// When the Python sandbox's first run is made ready ahead of it. A prepared
// sidecar holds a few hundred megabytes while it waits, so it is prepared
// only once a run is likely: when a project is opened (every project's
// tools include Python), never merely because the program started; and the
// runner ends it after a quiet period without a run
// (LivePythonRunner::keep_warm), on the runtime's timer. The shell turns
// this on once start-up is over; the end-to-end runs only have the quiet
// periods, never the preparation ahead (each launch would pay for a sidecar
// most never use).
//
// The document checker's sidecar (FileGuard::keep_warm) is ended after a
// quiet period without a check in the same way, on the same timer.
#pragma once

#include <chrono>
#include <string>

#include "desktop/app/runtime.h"

namespace qm::desktop {

// Hands the process's Python runner and document checker the runtime's
// timer for their quiet periods; with `prepare_ahead`, python_run_likely
// also prepares the runner. Before the runtime goes, end_python_warmth
// takes the timer back.
void keep_python_warm(Runtime& runtime, const std::string& wasm_exec_dir, bool prepare_ahead);

// Whether a run prepares the runner ahead: only one that can reach a model
// (a run without account settings or any router never starts a turn that
// could use it), and never an end-to-end run.
bool prepares_python_ahead(bool test_harness, bool reaches_model);
void end_python_warmth(const std::string& wasm_exec_dir);

// A run is likely soon (a project opened, a message sent in one): begins
// the runner's quiet period again and, when nothing is warm, prepares it
// `delay` later (the interpreter's first start at idle priority, or a
// sidecar from the kept snapshot). Any thread.
void python_run_likely(Runtime& runtime, const std::string& wasm_exec_dir,
                       std::chrono::steady_clock::duration delay);

}  // namespace qm::desktop
