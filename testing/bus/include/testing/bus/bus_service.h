// Fakes of desktop services for tests: `PrivateBus` is a bus daemon of the
// test's own (nothing on it is started on demand), and `BusService` serves
// one object with a handler of the test's on a connection to such a bus,
// dispatched on its own thread until it goes.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

// A dbus-daemon of its own (started with exec, never a bare fork, so it is
// safe in a threaded, sanitized test), with no service folders: a call to a
// name nobody owns fails at once instead of starting the machine's service.
// Ended by its process id when this goes.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::string folder_;
  int pid_ = -1;
  std::string address_;
};

// A method call as the handler sees it; it answers through the invocation
// (g_dbus_method_invocation_return_*), on the service's thread.
struct BusCall {
  std::string interface;  // org.freedesktop.DBus.Properties for a property read
  std::string method;
  GVariant* parameters;  // borrowed
  GDBusMethodInvocation* invocation;
};

class BusService {
 public:
  using Handler = std::function<void(const BusCall&)>;
  // Connects to `address`, registers `path` with the interfaces of
  // `introspection_xml`, and owns `name` (empty: none); every call goes to
  // `handler`. Throws std::runtime_error when any of it fails.
  BusService(const std::string& address, const std::string& name, const std::string& path,
             const std::string& introspection_xml, Handler handler);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // The connection's unique name (":1.N").
  std::string unique_name() const;
  GDBusConnection* connection() const { return bus_; }
  // Sends a signal from `path` and waits until it has left.
  void emit(const std::string& path, const std::string& interface, const std::string& signal,
            GVariant* body);
  // Calls a method of another peer on this bus and waits for its reply (null
  // and `error` set on failure); the reply is the caller's to unref.
  GVariant* call(const std::string& destination, const std::string& path,
                 const std::string& interface, const std::string& method, GVariant* parameters,
                 std::string* error = nullptr);

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char* interface,
                      const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self);

  Handler handler_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::vector<guint> objects_;
  std::thread thread_;
};

}  // namespace qm::testing
