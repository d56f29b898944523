// The session lock: a fair mutex (tickets served in arrival order) whose
// wait wakes on the caller's CancellationToken. A caller that stops while
// waiting leaves the queue, and the callers behind it are served in order
// as if it had never come. Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "base/cancellation.h"

namespace qm::account {

class SessionLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(SessionLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    explicit operator bool() const { return lock_ != nullptr; }
    void release();

   private:
    SessionLock* lock_ = nullptr;
  };

  // The lock in arrival order, or an empty guard when `stop` came first.
  Guard acquire(const CancellationToken& stop);
  // How many callers hold or wait for the lock.
  size_t queued() const;

 private:
  void unlock();
  void advance_locked();

  mutable std::mutex mutex_;
  std::condition_variable_any turn_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  std::set<uint64_t> left_;  // tickets whose callers stopped waiting
};

}  // namespace qm::account
