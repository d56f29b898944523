// The check every writing tool makes right before each write, so that a
// turn the user stopped changes nothing more. Safe from any thread.
#pragma once

#include <string>

#include "base/cancellation.h"
#include "base/result.h"

namespace qm::tools {

// Fails with the engine's stop sentence once `stop` is cancelled.
Result<void, std::string> not_stopped(const CancellationToken& stop);

}  // namespace qm::tools
