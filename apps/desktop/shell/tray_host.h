// Whether a tray host (a panel that shows status icons) is there, as the
// session's StatusNotifierWatcher reports it. A close asks on the main
// thread, so the answer is kept from the watcher's own signals instead of
// being fetched then: under load a call made at that moment can time out,
// and a timeout read as "no host" would end the application.
// Main thread: the watch runs on the main context of the thread that makes it.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>

namespace qm::desktop {

class TrayHostWatch {
 public:
  // Watches on `bus` (a reference is kept); null watches nothing and never
  // reports a host.
  explicit TrayHostWatch(GDBusConnection* bus);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // The watcher's last answer; none while it has not answered yet.
  std::optional<bool> known() const { return state_; }
  // The last answer, or, before the first, the watcher asked and waited for
  // (up to two seconds; no answer is no host).
  bool present();

 private:
  static void on_appeared(GDBusConnection*, const char*, const char*, gpointer self);
  static void on_vanished(GDBusConnection*, const char*, gpointer self);
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                        GVariant* params, gpointer self);
  static void on_reply(GObject* bus, GAsyncResult* result, gpointer query);
  // Asks for IsStatusNotifierHostRegistered; the reply counts only while no
  // later news came in.
  void ask();
  void settle(bool present);

  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  guint watcher_signals_ = 0;
  guint property_signals_ = 0;
  GCancellable* cancel_ = nullptr;
  std::optional<bool> state_;
  // Bumped by every piece of news; a reply to an older question is stale.
  uint64_t news_ = 0;
};

// The watcher's IsStatusNotifierHostRegistered, as a reply carries it
// ("(v)" holding a boolean); anything else is no host.
bool host_registered_in(GVariant* reply);

}  // namespace qm::desktop
