// The router address that a test or demonstration switch hands over in the
// environment, kept only when it names this computer by number: a name could
// be made to resolve elsewhere, and the token handed over with it must never
// leave the computer. Header only, so the shell's parts tested without the
// command layer share it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace qm::desktop {

// "scheme://host:port" of `text`, or none: an http address (https too when
// allowed) on a loopback number, with nothing besides a scheme, a host and a
// port.
inline std::optional<std::string> loopback_router_origin(std::string_view text, bool allow_https) {
  if (allow_https) return url::loopback_origin(text, {"http", "https"});
  return url::loopback_origin(text, {"http"});
}

}  // namespace qm::desktop
