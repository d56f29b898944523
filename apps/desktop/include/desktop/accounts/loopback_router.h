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

// A loopback number as the URL parser writes hosts out: 127.x.x.x or [::1].
inline bool loopback_number(std::string_view host) {
  if (host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

// "scheme://host:port" of `text`, or none: an http address (https too when
// allowed) on a loopback number, with nothing besides a scheme, a host and a
// port.
inline std::optional<std::string> loopback_router_origin(std::string_view text, bool allow_https) {
  auto parsed = url::parse(text);
  if (!parsed || !parsed->host || !loopback_number(*parsed->host)) return std::nullopt;
  if (parsed->scheme != "http" && !(allow_https && parsed->scheme == "https")) return std::nullopt;
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment ||
      parsed->pathname() != "/")
    return std::nullopt;
  return parsed->scheme + "://" + parsed->host_and_port();
}

}  // namespace qm::desktop
