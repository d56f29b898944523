// The held access token and its expiry, for the many readers that only want
// a token still fresh: a sequence lock over atomic words, so a reader takes
// no lock and writes no shared memory, and retries in the rare case a write
// overlapped its copy. Writers are serialised by their caller (the session
// lock); a token longer than kMaxBytes is not kept here, and its readers go
// the slow way.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::account {

class FreshToken {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr size_t kMaxBytes = 16 * 1024;

  // Writers: one at a time. Neither leaves any byte of an earlier token.
  void store(std::string_view token, TimePoint expires_at);
  void clear();

  // The token when one is kept and it expires after `after`.
  std::optional<std::string> read(TimePoint after) const;

 private:
  void begin_write();
  void end_write();
  void zero_from(size_t from);

  std::atomic<uint64_t> sequence_{0};
  std::atomic<bool> present_{false};
  std::atomic<int64_t> expires_{0};  // ticks of the steady clock
  std::atomic<uint32_t> length_{0};
  std::array<std::atomic<uint64_t>, kMaxBytes / 8> words_{};
};

}  // namespace qm::account
