// The page's channel in tests: every message as sent, in order, and a
// switch that makes it answer as a page that has gone away would.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "desktop/app/channel.h"

namespace qm::desktop {

class RecordingChannel final : public Channel {
 public:
  bool send(const Json& message) override {
    std::lock_guard lock(mu);
    sent.push_back(message);
    return open;
  }
  bool send_bytes(std::vector<uint8_t>) override { return open; }
  std::vector<Json> taken() {
    std::lock_guard lock(mu);
    return sent;
  }
  void clear() {
    std::lock_guard lock(mu);
    sent.clear();
  }

  std::mutex mu;
  std::vector<Json> sent;
  bool open = true;
};

}  // namespace qm::desktop
