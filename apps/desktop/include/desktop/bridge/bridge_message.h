// Reading one message of the page's bridge: the JSON text
// {"token": <this launch's token>, "cmd": <name>, "args": <value>} that the
// bridge script posts. Everything in it comes from a page and is checked
// here, once: its size, its nesting, its form and the token. A message that
// fails any check is refused with a sentence; nothing here throws.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace qm::desktop {

// The largest message the bridge reads. Most calls are short; the largest
// is a pasted image, which the core takes up to 50 MB, sent as base64
// (about 67 MiB), so the cap leaves room for that and its envelope.
inline constexpr size_t kBridgeMessageMaxBytes = 72u << 20;

// The sentence every message that is not signed by the top frame gets.
inline constexpr std::string_view kBridgeNotSigned = "This frame may not call Quenmoor";

struct BridgeMessage {
  std::string cmd;
  // The call's arguments as sent; an absent or null "args" reads as {}.
  Json args = Json::object();
};

struct BridgeRefusal {
  // False when the message did carry this launch's token: the page is ours
  // and the refusal is an ordinary error answer, not a forgery.
  bool unsigned_message = true;
  std::string sentence;
};

// Reads `text`; `token` is this launch's token (never empty).
Result<BridgeMessage, BridgeRefusal> read_bridge_message(std::string_view text,
                                                         std::string_view token);

}  // namespace qm::desktop
