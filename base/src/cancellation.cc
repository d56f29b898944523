/*
 * Sleeps for a set time, cut short when the token is cancelled.
 */
#include "base/cancellation.h"

namespace qm {

bool CancellationToken::wait_for(std::chrono::steady_clock::duration timeout) const {
  if (cancelled()) return true;
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate stays false, so only the timeout or the token ends the wait.
  return cv.wait_for(lock, token_, timeout, [] { return false; }) || cancelled();
}

}  // namespace qm
