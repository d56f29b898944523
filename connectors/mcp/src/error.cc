/*
 * Turns a server's refusals into short texts and into failures that carry a message, a chain of
 * causes and flags that callers can test instead of the wording.
 */
#include "mcp/error.h"

namespace qm::mcp {

std::string McpError::text() const {
  switch (kind) {
    case Kind::unauthorized:
      return "the server refused the sign-in token";
    case Kind::session_gone:
      return "the server ended the session";
    case Kind::forbidden:
      return "the server refused access";
  }
  return {};
}

std::string McpError::debug() const {
  switch (kind) {
    case Kind::unauthorized:
      return www_authenticate
                 ? "Unauthorized { www_authenticate: Some(\"" + *www_authenticate + "\") }"
                 : "Unauthorized { www_authenticate: None }";
    case Kind::session_gone:
      return "SessionGone";
    case Kind::forbidden:
      return "Forbidden";
  }
  return {};
}

McpFailure McpFailure::of(McpError error) {
  // The text has to be taken before error is moved from on the next line.
  McpFailure failure(error.text());
  failure.mcp = std::move(error);
  return failure;
}

McpFailure McpFailure::reconnect() {
  McpFailure failure(kNeedsReconnectText);
  failure.needs_reconnect = true;
  return failure;
}

// The inner message and its causes follow the new text, so text() reads from the outside in, as
// "a: b: c". Cancellation carries over, but mcp and needs_reconnect are not copied, so test those
// on the inner failure.
McpFailure McpFailure::wrap(std::string text, const McpFailure& inner) {
  McpFailure failure(std::move(text));
  failure.causes.push_back(inner.message);
  for (const auto& cause : inner.causes) failure.causes.push_back(cause);
  failure.cancelled = inner.cancelled;
  return failure;
}

std::string McpFailure::text() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

// An ended session is not a refusal and gives false.
bool is_auth_refusal(const McpFailure& failure) {
  return failure.mcp && (failure.mcp->kind == McpError::Kind::unauthorized ||
                         failure.mcp->kind == McpError::Kind::forbidden);
}

}  // namespace qm::mcp
