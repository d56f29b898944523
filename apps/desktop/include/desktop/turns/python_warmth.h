// When the Python sandbox's first run is made ready ahead of it. A prepared
// sidecar holds a few hundred megabytes while it waits, so it is prepared
// only once a run is likely: when a project is opened (every project's
// tools include Python), never merely because the program started. The
// shell allows it once start-up is over; the end-to-end runs never do
// (each launch would pay for a sidecar most never use).
#pragma once

#include <string>

#include "desktop/app/runtime.h"

namespace qm::desktop {

// Lets python_run_likely prepare (false again stops it from starting
// another preparation).
void allow_python_preparation(bool allowed);

// A run is likely soon: prepares the process's Python runner at idle
// priority, once, when the shell allowed it. Any thread.
void python_run_likely(Runtime& runtime, const std::string& wasm_exec_dir);

}  // namespace qm::desktop
