// The listener that receives the redirect of a browser sign-in (Google,
// Microsoft, MCP servers): a TCP listener on a loopback address at a port
// the system chooses, alive for one wait. Each accepted connection gets a
// task of its own with its own deadline for the request line, so a silent
// or slow connection never delays another; a request that is no redirect
// gets a 404 page and the wait goes on. The first redirect decides: a
// wrong or missing state ends the wait with an error, a code or a refusal
// is handed back with the browser's connection still open, for the
// sign-in to answer with its own page.
//
// Only the request line is read: reads of 1,024 bytes, given up past
// 16,384 bytes without a CR LF. Accept loops and connection tasks run on
// the runtime's elastic pool; whenever the wait ends, or its caller stops
// waiting, every task is stopped and joined and the port is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancellation.h"
#include "base/file_ops.h"
#include "base/result.h"
#include "base/runtime.h"

namespace qm::connectors {

using Millis = std::chrono::milliseconds;

struct LoopbackError {
  std::string message;
  std::vector<std::string> causes;
  bool cancelled = false;  // the caller stopped waiting
  // The message followed by each cause after ": ".
  std::string text() const;
};

struct Loopback {
  std::vector<UniqueFd> listeners;  // all on `port`
  Millis request_timeout{5000};     // for one connection's request line
  uint16_t port = 0;
};

// One listener on 127.0.0.1 at a port the system picks.
Result<Loopback, LoopbackError> bind_loopback();
// A second listener on ::1 at the same port, for a redirect address that
// names "localhost", which a browser may reach over either address. False,
// and nothing added, when ::1 cannot be bound there.
bool add_ipv6_loopback_listener(Loopback& loopback);

struct RedirectOutcome {
  struct NotRedirect {
    bool operator==(const NotRedirect&) const = default;
  };
  struct StateMismatch {
    bool operator==(const StateMismatch&) const = default;
  };
  struct Code {
    std::string code;
    bool operator==(const Code&) const = default;
  };
  // The provider's refusal (the user declined).
  struct Error {
    std::string error;
    std::string description;  // empty when the request had none
    bool operator==(const Error&) const = default;
  };
  std::variant<NotRedirect, StateMismatch, Code, Error> value;
  bool operator==(const RedirectOutcome&) const = default;
};

struct PendingRedirect {
  UniqueFd connection;  // its request line read, nothing answered yet
  RedirectOutcome outcome;
  std::optional<std::string> iss;
};

inline constexpr size_t kRedirectReadSize = 1024;
inline constexpr size_t kRedirectLineCap = 16384;
inline constexpr size_t kRedirectChannel = 16;

// Waits for the redirect whose `state` is `expected_state`, byte for byte.
// No time limit of its own: the caller bounds it by cancelling `stop`,
// which ends the wait at once with a cancelled error.
Result<PendingRedirect, LoopbackError> wait_for_redirect(Runtime& runtime, Loopback loopback,
                                                         std::string expected_state,
                                                         const CancellationToken& stop);

// Answers the pending connection with the page and closes it; never fails.
void serve_redirect_connection(PendingRedirect pending, std::string_view status,
                               std::string_view message);
// The whole reply of one page.
std::string loopback_page(std::string_view status, std::string_view message);
// Writes the page, shuts the sending side down and closes the connection;
// failures are ignored.
void write_loopback_page(UniqueFd connection, std::string_view status, std::string_view message);

// The request line as it comes in, read by read.
class RequestLineReader {
 public:
  enum class Step { more, line, give_up };
  // One read's bytes (at most kRedirectReadSize).
  Step feed(std::string_view bytes);
  // The line before the first CR LF, invalid UTF-8 replaced; after `line`.
  const std::string& line() const { return line_; }

 private:
  std::string buffer_;
  std::string line_;
};

// Reads the request line from the connection: none at the end of the
// stream, on a read error, past the cap, once `deadline` passes, or when
// `wake_fd` (when not -1) becomes readable.
std::optional<std::string> read_redirect_request(
    int connection, std::optional<std::chrono::steady_clock::time_point> deadline, int wake_fd);

struct LoopbackConnection {
  UniqueFd connection;
  RedirectOutcome outcome;  // never NotRedirect
  std::string request_line;
};
// One accepted connection: its request line within `limit`, then a 404
// page for anything that is no redirect (the result is none), or the open
// connection with its outcome.
std::optional<LoopbackConnection> handle_loopback_connection(UniqueFd connection,
                                                             const std::string& expected_state,
                                                             Millis limit, int wake_fd);

// Classifies one request line against the expected state.
RedirectOutcome parse_redirect(std::string_view request_line, std::string_view expected_state);
// The decoded value of the first query pair named exactly `name`.
std::optional<std::string> redirect_query_value(std::string_view request_line,
                                                std::string_view name);

}  // namespace qm::connectors
