/*
 * Checks event names and keeps the table of who listens to which event, under one mutex.
 * listeners_of copies the matching targets out, so the caller can send to them without holding the
 * lock; a listener removed in the meantime may still be in that copy.
 */
#include "desktop/bridge/event_listeners.h"

#include "base/quote.h"

namespace qm::desktop {

std::optional<std::string> check_event_name(std::string_view name) {
  constexpr size_t kMaxName = 256;
  bool ok = !name.empty() && name.size() <= kMaxName;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
    if (!allowed) ok = false;
  }
  if (ok) return std::nullopt;
  return "Event name " + quote_for_message(name.substr(0, kMaxName)) +
         " may only hold letters, digits, '-', '/', ':' and '_' (at most 256)";
}

std::optional<uint32_t> EventListeners::listen(std::string event, uint64_t channel) {
  std::lock_guard lock(mu_);
  // An id is not given out twice: once next_ wraps round to 0 no more listeners are taken, and
  // clear doesn't reset it.
  if (by_id_.size() >= kMaxListeners || next_ == 0) return std::nullopt;
  const uint32_t id = next_++;
  by_id_.emplace(id, Listener{std::move(event), channel});
  return id;
}

bool EventListeners::unlisten(std::string_view event, uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  // The event must match as well, so an id given with another event's name removes nothing.
  if (it == by_id_.end() || it->second.event != event) return false;
  by_id_.erase(it);
  return true;
}

std::vector<EventListeners::Target> EventListeners::listeners_of(std::string_view event) const {
  std::lock_guard lock(mu_);
  std::vector<Target> out;
  for (const auto& [id, l] : by_id_) {
    if (l.event == event) out.push_back({id, l.channel});
  }
  return out;
}

void EventListeners::clear() {
  std::lock_guard lock(mu_);
  by_id_.clear();
}

}  // namespace qm::desktop
