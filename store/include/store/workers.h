// Threads lent to the store for the part of a long read that needs no
// connection: decoding the rows a whole chat's read steps through.
#pragma once

#include <functional>

namespace qm::store {

// `spawn(job)` runs `job` once, later, on some other thread, and answers
// true; or answers false, and `job` never runs. A store given none, or
// answered false, does that work on the reading thread. It never waits for
// a job that has not started, so a pool that is busy, stopped or the
// reader's own costs only time.
using Workers = std::function<bool(std::function<void()>)>;

}  // namespace qm::store
