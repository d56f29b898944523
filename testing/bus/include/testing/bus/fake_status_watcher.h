// The desktop's status-notifier watcher, faked on a private bus: tray items
// register with it, and it says whether a host (a panel that shows them) is
// there, announcing changes with its signals. A test then talks to the
// registered item itself, as a panel would.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/bus/bus_service.h"

namespace qm::testing {

class FakeStatusWatcher {
 public:
  // Owns org.kde.StatusNotifierWatcher on the bus at `address`.
  FakeStatusWatcher(const std::string& address, bool host);
  ~FakeStatusWatcher();
  FakeStatusWatcher(const FakeStatusWatcher&) = delete;
  FakeStatusWatcher& operator=(const FakeStatusWatcher&) = delete;

  // A host comes or goes, announced as a real watcher does
  // (StatusNotifierHostRegistered / StatusNotifierHostUnregistered).
  void set_host(bool host);
  // A host comes or goes, announced by PropertiesChanged only.
  void announce_host(bool host);
  // What a read of IsStatusNotifierHostRegistered answers from now on,
  // whatever the host (none: an error), with no announcement.
  void answer_host_with(std::optional<bool> value);
  // While on, property reads are left unanswered, as a watcher that is slow
  // to answer; turning it off answers them.
  void stall(bool on);
  // How many reads wait unanswered.
  size_t stalled_calls();

  // The registered item's bus name and object path.
  std::optional<std::pair<std::string, std::string>> item();
  // A property of the item (org.kde.StatusNotifierItem); null on failure.
  GVariant* item_property(const std::string& name);
  // A string or object-path property of the item; empty on failure.
  std::string item_text(const std::string& name);
  BusService& service() { return service_; }

 private:
  void handle(const BusCall& call);
  void answer_property(GDBusMethodInvocation* invocation, const std::string& name);
  GVariant* items_variant();
  void release_stalled();

  std::mutex mu_;
  bool host_;
  std::optional<std::optional<bool>> host_answer_;  // overrides host_ once set
  bool stalled_ = false;
  std::vector<std::pair<GDBusMethodInvocation*, std::string>> waiting_;
  std::optional<std::pair<std::string, std::string>> item_;
  BusService service_;  // last: it stops serving before the rest goes
};

}  // namespace qm::testing
