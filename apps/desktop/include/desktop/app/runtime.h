// The desktop runs its command bodies, turns and background work on the
// shared runtime (base/runtime.h); this header keeps the desktop's name for it.
#pragma once

#include "base/runtime.h"

namespace qm::desktop {

using ::qm::Runtime;
using ::qm::StepOutcome;

}  // namespace qm::desktop
