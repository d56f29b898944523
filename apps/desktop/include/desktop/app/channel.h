// A streaming channel the page created, as the roles below the commands
// send on it (a turn's events, a scheduled run's progress), and the JSON
// whose members keep the order they were written in, which every answer
// and every message to the page uses.
//
// Thread safety: a channel may be sent on from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace qm::desktop {

using OrderedJson = nlohmann::ordered_json;

// Messages arrive in the order sent. `send` answers false once the page has
// gone away.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(const Json& message) = 0;
  // A message already written as JSON text, whose member order is kept.
  virtual bool send_text(const std::string& json_text) { return send(Json::parse(json_text)); }
  virtual bool send_bytes(std::vector<uint8_t> bytes) = 0;
};

}  // namespace qm::desktop
