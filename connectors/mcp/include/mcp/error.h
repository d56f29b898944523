// The error value of the MCP client: a sentence, the lower-level failures
// beneath it, and, recognisable by type rather than by text, the server's
// three refusals and the lost sign-in. What the model or the interface reads
// is the outermost sentence; the causes are for logs and tests. A plain
// value, safe to move between threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::mcp {

// A refusal of the server that the connection reacts to.
struct McpError {
  enum class Kind { unauthorized, session_gone, forbidden };
  Kind kind = Kind::unauthorized;
  // Unauthorized only: the challenge header when it was visible ASCII.
  std::optional<std::string> www_authenticate;
  std::string text() const;
  // The variant's name and, for Unauthorized, its challenge.
  std::string debug() const;
  bool operator==(const McpError&) const = default;
};

inline constexpr const char* kNeedsReconnectText = "the connection's sign-in is no longer accepted";

struct McpFailure {
  std::string message;
  std::vector<std::string> causes;
  std::optional<McpError> mcp;   // one of the server's refusals
  bool needs_reconnect = false;  // the stored sign-in no longer works
  bool cancelled = false;        // the caller stopped waiting
  // A 400 to a request that carried a session: servers built on the
  // protocol's own examples answer a session they have forgotten so, where
  // the protocol asks for 404.
  bool session_refused = false;

  McpFailure() = default;
  explicit McpFailure(std::string text, std::vector<std::string> below = {})
      : message(std::move(text)), causes(std::move(below)) {}
  static McpFailure of(McpError error);
  static McpFailure reconnect();
  // This sentence over `inner`, whose sentence and causes become causes.
  static McpFailure wrap(std::string text, const McpFailure& inner);

  // The message followed by each cause after ": ".
  std::string text() const;
};

// An McpError that is Unauthorized or Forbidden.
bool is_auth_refusal(const McpFailure& failure);

}  // namespace qm::mcp
