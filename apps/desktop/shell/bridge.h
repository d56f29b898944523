// The page bridge: messages from the page's top frame in (each checked by
// read_bridge_message before anything else looks at it), answers back
// through a responder, and channel messages and events out through the
// delivery queue, in the order they were queued.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/commands/dispatcher.h"

namespace qm::desktop {

class Shell;

// The page's answer for one call, sent back on the main loop.
class WebResponder final : public Responder {
 public:
  WebResponder(Shell* shell, WebKitScriptMessageReply* reply, JSCContext* context);
  ~WebResponder() override;
  void answer(Answer answer) override;

 private:
  Shell* shell_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// A channel of the page that was current when it was made; once another
// page has loaded, sends fail.
class WebChannel final : public Channel {
 public:
  WebChannel(Shell* shell, uint64_t id);
  bool send(const Json& message) override;
  bool send_text(const std::string& json_text) override;
  bool send_bytes(std::vector<uint8_t> bytes) override;

 private:
  Shell* shell_;
  uint64_t id_;
  uint64_t generation_;
};

}  // namespace qm::desktop
