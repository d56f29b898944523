// The calling window's resource table: objects that the page refers to by a
// number across calls (an update the check found, a staged update). Ids are
// unsigned 32-bit, handed out once each; a lookup names the type it wants,
// and an id that is missing or holds another type is refused with the same
// sentence, so the page cannot use one kind of object as another.
//
// Thread-safe: the lock is held only to add, look up or remove an entry,
// never while an object is used.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

#include "base/result.h"

namespace qm::desktop {

class ResourceTable {
 public:
  // "The resource id " + id + " is invalid."
  static std::string invalid(uint32_t rid) {
    return "The resource id " + std::to_string(rid) + " is invalid.";
  }

  // Adds `value`; answers its new id.
  template <class T>
  uint32_t add(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    const uint32_t rid = next_++;
    entries_[rid] = Entry{typeid(T), std::static_pointer_cast<void>(std::move(value))};
    return rid;
  }

  // The object under `rid` when it is a `T`; otherwise invalid(rid).
  template <class T>
  Result<std::shared_ptr<T>, std::string> get(uint32_t rid) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) {
      return Err(invalid(rid));
    }
    return std::static_pointer_cast<T>(it->second.value);
  }

  // Removes the entry of any type; false when there is none.
  bool remove(uint32_t rid) {
    std::lock_guard lock(mu_);
    return entries_.erase(rid) > 0;
  }

  // Drops every entry (the window's page went away); ids are not reused.
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::type_index type = typeid(void);
    std::shared_ptr<void> value;
  };
  mutable std::mutex mu_;
  std::map<uint32_t, Entry> entries_;
  uint32_t next_ = 1;
};

}  // namespace qm::desktop
