#include "connectors_microsoft/state.h"

#include "base/ascii.h"
#include "store/provider_accounts.h"

namespace qm::connectors::microsoft {

std::string lower_key(std::string_view account_id) {
  std::string out(account_id);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

TokenCache& microsoft_token_cache() {
  static TokenCache cache;
  return cache;
}

void cache_microsoft_token(std::string_view account_id, std::string token, uint64_t lifetime) {
  microsoft_token_cache().put(lower_key(account_id), std::move(token), lifetime);
}

std::optional<std::string> cached_microsoft_token(std::string_view account_id) {
  return microsoft_token_cache().get(lower_key(account_id));
}

void forget_token(std::string_view account_id) {
  microsoft_token_cache().remove(lower_key(account_id));
}

void DisconnectedMicrosoftAccounts::mark(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  ids_.insert(lower_key(account_id));
}

void DisconnectedMicrosoftAccounts::forget(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  ids_.erase(lower_key(account_id));
}

bool DisconnectedMicrosoftAccounts::contains(std::string_view account_id) const {
  std::lock_guard lock(mutex_);
  return ids_.count(lower_key(account_id)) > 0;
}

DisconnectedMicrosoftAccounts& disconnected_microsoft_accounts() {
  static DisconnectedMicrosoftAccounts record;
  return record;
}

Result<void, MicrosoftError> ensure_not_disconnected(std::string_view account_id) {
  if (!disconnected_microsoft_accounts().contains(account_id)) return {};
  return Err(MicrosoftError("the Microsoft account " + std::string(account_id) +
                            " was disconnected. Ask the user to reconnect it under Connections; "
                            "no other account was used"));
}

MicrosoftTokenLock::Guard::~Guard() {
  if (lock_ != nullptr) lock_->release();
}

std::optional<MicrosoftTokenLock::Guard> MicrosoftTokenLock::acquire(
    const CancellationToken& stop) {
  std::unique_lock lock(mutex_);
  if (!held_ && queue_.empty()) {
    held_ = true;
    return Guard(this);
  }
  Waiter me;
  const auto place = queue_.insert(queue_.end(), &me);
  // A grant and a stop at once: the grant counts, so the lock is never lost.
  if (!me.woken.wait(lock, stop.stop_token(), [&] { return me.granted; })) {
    queue_.erase(place);
    return std::nullopt;
  }
  return Guard(this);
}

size_t MicrosoftTokenLock::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void MicrosoftTokenLock::release() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  // Handed over: it stays held, by the first waiter now.
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  next->woken.notify_one();
}

class RefreshFlights::Flight {
 public:
  std::mutex mutex;
  std::condition_variable_any landed_cv;
  bool landed = false;
};

std::shared_ptr<RefreshFlights::Flight> RefreshFlights::follow_or_lead(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto [it, led] = flights_.try_emplace(key, nullptr);
  if (led) {
    it->second = std::make_shared<Flight>();
    return nullptr;
  }
  return it->second;
}

void RefreshFlights::land(const std::string& key) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mutex_);
    auto it = flights_.find(key);
    if (it == flights_.end()) return;
    flight = std::move(it->second);
    flights_.erase(it);
  }
  std::lock_guard lock(flight->mutex);
  flight->landed = true;
  flight->landed_cv.notify_all();
}

bool RefreshFlights::wait(Flight& flight, const CancellationToken& stop) {
  std::unique_lock lock(flight.mutex);
  return flight.landed_cv.wait(lock, stop.stop_token(), [&] { return flight.landed; });
}

RefreshFlights& microsoft_refresh_flights() {
  static RefreshFlights flights;
  return flights;
}

MicrosoftTokenLock& microsoft_token_lock() {
  static MicrosoftTokenLock lock;
  return lock;
}

std::vector<store::ConnectedAccount> microsoft_accounts(store::Store& store) {
  return store::provider_accounts(store, kProvider, "connectors::microsoft");
}

}  // namespace qm::connectors::microsoft
