/*
 * Keeps tokens by key, ignoring ASCII case, and hands one back only while more than kMargin of its
 * lifetime is left. put turns a lifetime into an absolute expiry, get holds it against the
 * injected clock, and one mutex guards the entries.
 */
#include "connectors_common/tokens.h"

#include "base/ascii.h"

namespace qm::connectors {

namespace {

std::string cache_key(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace

TokenCache::TokenCache(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

std::optional<std::string> TokenCache::get(std::string_view key) const {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(cache_key(key));
  if (it == entries_.end()) return std::nullopt;
  // Compared as a remaining time, so that no instant past the clock's end is made.
  if (it->second.expiry <= now || it->second.expiry - now <= kMargin) return std::nullopt;
  return it->second.token;
}

void TokenCache::put(std::string_view key, std::string token, uint64_t lifetime_seconds) {
  const auto now = now_();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  // A lifetime that reaches the clock's end is pinned to its maximum, because adding it could
  // overflow. The same test keeps the cast to int64_t in range.
  const Clock::time_point expiry =
      room.count() <= 0 || lifetime_seconds >= static_cast<uint64_t>(room.count())
          ? Clock::time_point::max()
          : now + std::chrono::seconds(static_cast<int64_t>(lifetime_seconds));
  std::lock_guard lock(mutex_);
  entries_[cache_key(key)] = Entry{std::move(token), expiry};
}

void TokenCache::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  entries_.erase(cache_key(key));
}

}  // namespace qm::connectors
