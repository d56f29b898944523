// How a command tells a worker's failure after its prefix ("Store task
// failed: " and the rest): what the step threw, or this sentence when the
// runtime dropped the work before it ran.
#pragma once

namespace qm::desktop {

inline constexpr const char* kWorkCancelled = "the work was cancelled before it ran";

}  // namespace qm::desktop
