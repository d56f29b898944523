// The desktop's notification service, faked on a private session bus: every
// Notify is kept in order, and the service's signals (a click, a dismissal)
// are sent when a test says so.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/bus/bus_service.h"

namespace qm::testing {

struct Shown {
  std::string app_name, summary, body;
  std::vector<std::string> actions;
  guint32 id = 0;
  // The "image-data" hint: width, height, rowstride, alpha, bits, channels, and its bytes.
  std::vector<int> image;
  std::vector<uint8_t> pixels;
};

// Owns org.freedesktop.Notifications from construction on (which throws
// when it cannot).
class FakeNotificationService {
 public:
  explicit FakeNotificationService(const std::string& address);

  bool ready() const { return true; }
  // The notification of that place in order, once it came.
  std::optional<Shown> wait_for_notification(size_t index, std::chrono::milliseconds deadline);
  size_t count();
  // Sends the service's signal `signal` with `params` (taken).
  void emit(const char* signal, GVariant* params);

 private:
  void handle(const BusCall& call);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Shown> shown_;
  guint32 next_id_ = 0;
  BusService service_;  // last: it stops serving before the rest goes
};

}  // namespace qm::testing
