// The third reading of the memory at rest: the real program, started by the
// end-to-end harness over a store that holds a project (with the
// demonstration's files) and one chat of 2,000 events, its model the
// demonstration's. At rest first; then an ordinary session through the
// window: the long chat opened, scrolled to its top and closed (a new chat
// in the same project), three run_python runs ("total the invoices", each
// approved), a Word document previewed and its preview closed; then a quiet
// spell, the project still open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace qm::bench {

struct SessionReadings {
  std::function<void(pid_t)> at_rest;  // `rest` after the page was ready
  std::function<void(pid_t)> after;    // `quiet` after the session
};

// The demonstration model at `router` with `token` answers the turns. False
// (with the reason on standard error) when the program could not be driven
// so far.
bool after_ordinary_session(const std::string& router, const std::string& token,
                            std::chrono::seconds rest, std::chrono::seconds quiet,
                            const SessionReadings& read);

}  // namespace qm::bench
