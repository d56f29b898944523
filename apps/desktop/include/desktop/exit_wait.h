// Waiting for shutdown work at exit, up to a deadline: a browser that does not
// close must not keep the process from ending.
#pragma once

#include <chrono>
#include <functional>

namespace qm::desktop {

// Runs `work` on a thread of its own and waits for it at most `deadline`.
// Answers true when it finished in time; otherwise the thread is left to end
// on its own (it must own everything it touches) and the caller goes on.
bool run_with_deadline(std::function<void()> work, std::chrono::milliseconds deadline);

}  // namespace qm::desktop
