// The listener that receives the redirect of a browser sign-in (Google,
// Microsoft, MCP servers): a TCP listener on a loopback address at a port
// the system chooses, alive for one wait. Every connection has its own
// deadline for the request line, so a silent or slow connection never
// delays another; a request that is no redirect gets a 404 page and the
// wait goes on. The first redirect decides: a wrong or missing state ends
// the wait with an error, a code or a refusal is handed back with the
// browser's connection still open, for the sign-in to answer with its own
// page.
//
// The whole wait is one poll loop on the caller's thread: any local program
// can open connections to the port, so they must cost neither a thread of
// the app's pools nor descriptors without end. At most kLiveConnections are
// read at a time, each until its deadline; what is accepted is read at once.
// A connection that has sent part of its request line takes the place of
// one that has sent nothing. One that has sent nothing never takes anyone's
// place: with none free it goes on trial, for kTrialGrace, among at most
// kTrialConnections, the oldest giving way to the newest once a poll has
// looked at it (else the newest is closed); it gets a place once it sends,
// or when one is free at the end of its trial, and is closed otherwise. A
// flood of connections that say nothing therefore never closes the
// browser's, which sends its request line as soon as it connects.
// Running short of descriptors or memory on accept (EMFILE, ENFILE,
// ENOBUFS, ENOMEM) passes: the listener rests a moment and accepts again.
// Only the request line is read: reads of 1,024 bytes, given up past
// 16,384 bytes without a CR LF. Whenever the wait ends, or its caller stops
// waiting, every connection still being read is dropped unanswered and the
// port is closed.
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
// Connections read at the same time, and how long a listener rests after
// the process or the system ran short of descriptors or memory.
inline constexpr size_t kLiveConnections = 8;
inline constexpr size_t kTrialConnections = 64;
inline constexpr Millis kTrialGrace{250};
inline constexpr Millis kAcceptRest{100};

// Waits for the redirect whose `state` is `expected_state`, byte for byte.
// No time limit of its own: the caller bounds it by cancelling `stop`,
// which ends the wait at once with a cancelled error.
Result<PendingRedirect, LoopbackError> wait_for_redirect(Loopback loopback,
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

// Classifies one request line against the expected state.
RedirectOutcome parse_redirect(std::string_view request_line, std::string_view expected_state);
// The decoded value of the first query pair named exactly `name`.
std::optional<std::string> redirect_query_value(std::string_view request_line,
                                                std::string_view name);

}  // namespace qm::connectors
