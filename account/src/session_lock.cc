/*
 * A first-come, first-served lock: each caller takes a ticket, and a release moves serving_ on to
 * the next ticket that has not been given up.
 */
#include "account/session_lock.h"

namespace qm::account {

SessionLock::Guard& SessionLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = other.lock_;
    other.lock_ = nullptr;
  }
  return *this;
}

void SessionLock::Guard::release() {
  if (lock_ != nullptr) lock_->unlock();
  lock_ = nullptr;
}

SessionLock::Guard SessionLock::acquire(const CancellationToken& stop) {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  turn_.wait(lock, stop.stop_token(), [&] { return serving_ == ticket; });
  if (serving_ == ticket) return Guard(this);
  // A cancelled ticket is remembered so advance_locked can skip it: with 5 serving and 6 in left_,
  // the next unlock serves 7.
  left_.insert(ticket);
  return Guard();
}

size_t SessionLock::queued() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(next_ticket_ - serving_) - left_.size();
}

void SessionLock::advance_locked() {
  ++serving_;
  while (left_.erase(serving_) > 0) ++serving_;
}

void SessionLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    advance_locked();
  }
  // Each waiter wakes only for its own ticket, so waking just one could miss the right one.
  turn_.notify_all();
}

}  // namespace qm::account
