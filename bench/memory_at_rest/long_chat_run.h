// The second reading of the memory at rest: the real program, started by
// the end-to-end harness over a store that holds a project and one chat of
// 200 events, opens that chat as a user does (its row in the sidebar),
// closes it (a new chat), and rests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace qm::bench {

// Calls `read(app_pid)` once the chat has been opened, drawn, closed and
// `rest` has passed. False (with the reason on standard error) when the
// program could not be driven so far.
bool after_long_chat(std::chrono::seconds rest, const std::function<void(pid_t)>& read);

}  // namespace qm::bench
