// Access tokens in memory, one cache per connector: a token counts while
// more than 60 s of its lifetime remain. Keys are account keys with ASCII
// letters lower-cased. One short lock per cache, held for one map
// operation only; safe from any thread. Nothing is written anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm::connectors {

class TokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  // The monotonic clock it reads; tests hand in their own.
  explicit TokenCache(std::function<Clock::time_point()> now = &Clock::now);

  std::optional<std::string> get(std::string_view key) const;
  // Replaces any entry of the key. A lifetime too long for the clock to
  // add keeps the latest instant it can hold.
  void put(std::string_view key, std::string token, uint64_t lifetime_seconds);
  void remove(std::string_view key);

  static constexpr std::chrono::seconds kMargin{60};

 private:
  struct Entry {
    std::string token;
    Clock::time_point expiry;
  };
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace qm::connectors
