// The one door from the browser to the network: a SOCKS5 listener on
// 127.0.0.1 that judges every address before anything is dialed. It serves
// CONNECT without authentication and nothing else. A local name or a private
// literal is refused without a lookup; any other name is resolved here and
// refused when any answer is private, and only an address that was checked is
// dialed, so an answer that changes between lookups cannot reach the local
// network. A name under "invalid" is unreachable without a lookup, as it is
// to every resolver. What cannot be decided is refused. One I/O thread and
// one lookup worker, both joined by stop(); the public functions are safe
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "browser/error.h"
#include "browser/web_address.h"

namespace qm::browser {

struct Endpoint {
  IpAddress address;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The addresses a name answers with; none when the lookup failed. Called on
// the lookup worker, and may block.
using Resolver = std::function<std::optional<std::vector<IpAddress>>(const std::string& name)>;
// Where to connect for an address that passed the checks; none refuses it.
using Dialer = std::function<std::optional<Endpoint>(const Endpoint& checked)>;

// getaddrinfo.
Resolver system_resolver();
// The checked address itself.
Dialer direct_dialer();

struct EgressLimits {
  size_t max_connections = 256;
  std::chrono::milliseconds handshake{10'000};  // from accept to the CONNECT reply
  std::chrono::milliseconds idle{300'000};      // a relay with no bytes either way
  std::chrono::milliseconds lookup{5'000};
  // Per direction: a relay moves at most this much per read, and a bulk
  // download pays a pair of system calls for each.
  size_t buffer_bytes = 256 * 1024;
  // Bytes go from socket to socket through a kernel pipe, never copied into
  // this process; off (or without pipes to be had) they are copied through
  // buffers of the same size.
  bool zero_copy = true;
  size_t refusals_kept = 64;
  // A refusal is wanted only while the page that met it is being answered.
  std::chrono::milliseconds refusal_lifetime{60'000};
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

struct Refusal {
  std::string host;  // as the client named it
  uint16_t port = 0;
  std::string reason;  // "Loopback" or "Private"
  bool operator==(const Refusal&) const = default;
};

class EgressListener {
 public:
  EgressListener(Resolver resolver, Dialer dialer, EgressLimits limits = {});
  ~EgressListener();
  EgressListener(const EgressListener&) = delete;
  EgressListener& operator=(const EgressListener&) = delete;

  // Binds 127.0.0.1 on a free port and starts serving.
  BResult<uint16_t> start();
  // Serves a listening socket made elsewhere too (the one a browser's own
  // network namespace reaches); takes the descriptor. Only once started.
  BResult<std::monostate> adopt(int listening);
  void stop();

  // The refusals still within their lifetime, oldest first.
  std::vector<Refusal> refusals() const;
  size_t open_connections() const;

  // Shared with the connections, which outlive a call into the listener.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm::browser
