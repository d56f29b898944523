// A test's stand-in for the browser: the far end of the protocol pipe pair,
// which the test reads commands from and writes messages to, and a clock
// the test moves by hand.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/strict_json.h"
#include "browser/cdp.h"

namespace qm::browser::test_peer {

// Time that moves only when the test says so; a waiter wakes when it does.
class FakeCdpClock final : public CdpClock {
 public:
  Instant now() const override { return Instant(std::chrono::nanoseconds(now_.load())); }

  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
            const std::stop_token& stop, Instant deadline,
            const std::function<bool()>& done) const override {
    Waiter waiter{lock.mutex(), &cv, deadline};
    lock.unlock();
    {
      std::lock_guard guard(mutex_);
      waiters_.insert(&waiter);
      changed_.notify_all();
    }
    lock.lock();
    cv.wait(lock, stop, [&] { return done() || now() >= deadline; });
    lock.unlock();
    {
      std::lock_guard guard(mutex_);
      waiters_.erase(&waiter);
    }
    lock.lock();
  }

  void advance(std::chrono::nanoseconds by) {
    std::lock_guard guard(mutex_);
    now_.fetch_add(by.count());
    for (Waiter* waiter : waiters_) {
      std::lock_guard waiter_lock(*waiter->mutex);
      waiter->cv->notify_all();
    }
  }

  // The soonest time a waiter waits for, none when nobody waits.
  std::optional<Instant> earliest_deadline() const {
    std::lock_guard guard(mutex_);
    std::optional<Instant> soonest;
    for (const Waiter* waiter : waiters_)
      if (!soonest || waiter->deadline < *soonest) soonest = waiter->deadline;
    return soonest;
  }

  void await_waiters(size_t count) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return waiters_.size() >= count; });
  }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable_any* cv;
    Instant deadline;
  };
  std::atomic<int64_t> now_{int64_t{3600} * 1000000000};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::set<Waiter*> waiters_;
};

// The browser's end of the pipe pair, driven by the test.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ours_ = pair[0];
    peer_ = pair[1];
  }
  ~ScriptedPeer() { close_peer(); }

  // The connection's two descriptors (the connection takes them).
  int to_browser() const { return ::dup(ours_); }
  int from_browser() const { return ours_; }

  Json read_command() {
    std::string text;
    char c = 0;
    while (::recv(peer_, &c, 1, 0) == 1 && c != '\0') text.push_back(c);
    auto json = parse_strict_json(text);
    EXPECT_TRUE(json.ok()) << text;
    return json.ok() ? *json : Json();
  }
  bool write_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t put = ::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (put <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }
  void write_message(std::string_view text) { write_raw(std::string(text) + std::string(1, '\0')); }
  void reply(uint64_t id, std::string_view result) {
    write_message("{\"id\":" + std::to_string(id) + ",\"result\":" + std::string(result) + "}");
  }
  // Ends both directions, waking a send blocked on a full buffer.
  void shut_down_peer() { ::shutdown(peer_, SHUT_RDWR); }
  void close_peer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

 private:
  int ours_ = -1;
  int peer_ = -1;
};

}  // namespace qm::browser::test_peer
