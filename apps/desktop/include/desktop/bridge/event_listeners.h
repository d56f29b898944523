// The page's listeners registered through the framework's event operations
// (`core:event|listen`): each is an event name and the channel its events are
// sent on, under an id the page later gives back to `core:event|unlisten`.
// Events from the native side and from `core:event|emit` reach them, as well
// as the page's own in-page listeners.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::desktop {

// Event names: letters, digits, "-", "/", ":" and "_", at most 256 bytes.
// The sentence for a name that is not one, or none.
std::optional<std::string> check_event_name(std::string_view name);

class EventListeners {
 public:
  // The id of the new listener (1 upwards). A page may hold at most
  // kMaxListeners; none beyond.
  std::optional<uint32_t> listen(std::string event, uint64_t channel);
  // Forgets the listener; false when no such listener of that event exists.
  bool unlisten(std::string_view event, uint32_t id);
  struct Target {
    uint32_t id = 0;
    uint64_t channel = 0;
  };
  // The listeners of `event`, oldest first.
  std::vector<Target> listeners_of(std::string_view event) const;
  // A new page starts with no listeners.
  void clear();

  static constexpr size_t kMaxListeners = 4096;

 private:
  struct Listener {
    std::string event;
    uint64_t channel = 0;
  };
  mutable std::mutex mu_;
  uint32_t next_ = 1;
  std::map<uint32_t, Listener> by_id_;
};

}  // namespace qm::desktop
