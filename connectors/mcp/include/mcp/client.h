// The wire of an MCP session: one JSON-RPC 2.0 request per HTTP POST, the
// answer read from a JSON reply or picked from an event stream. Everything
// the server sends is bounded: a reply, JSON or stream, may bring at most
// kReplyLimit bytes, counted as they arrive, and a stream is read only up
// to its answer, so a server may leave it open. A client serves one request
// at a time (its id counter is a plain increment); its owner keeps it behind
// a lock. Blocking; every wait wakes on the caller's token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "mcp/error.h"
#include "router-client/http_client.h"

namespace qm::mcp {

inline constexpr size_t kReplyLimit = 8388608;
inline constexpr const char* kProtocolVersion = "2025-06-18";

struct McpReply {
  Json result;
  std::optional<std::string> session_id;  // visible ASCII or tab only
};

// Visible ASCII (0x20 to 0x7E), and tab when `tab` is set.
bool visible_ascii(std::string_view text, bool tab);
// A server's text made fit to show in a sentence, a card or the log:
// invalid UTF-8 replaced, control characters (C0, DEL, C1: CR and LF among
// them) and characters that display as nothing (direction marks and
// overrides, zero-width characters, the byte order mark) dropped, at most
// `max_chars` characters kept.
std::string shown_text(std::string_view text, size_t max_chars);

class McpClient {
 public:
  std::string url;
  std::string access_token;
  std::string protocol_version = kProtocolVersion;
  std::optional<std::string> session_id;
  std::shared_ptr<router::HttpClient> http;
  uint64_t next_id = 0;

  // The POST of `body`, built but not sent.
  router::HttpRequest post(const Json& body) const;
  // One exchange: the answer's result, or why there is none.
  Result<McpReply, McpFailure> request(std::string_view method, const Json& params,
                                       const CancellationToken& stop);
};

// None for a reply to accept; the refusal otherwise.
std::optional<McpFailure> check_reply_status(const router::HttpResponse& reply, bool had_session);
// Just past the first complete event, or none.
std::optional<size_t> find_event_end(std::string_view buffer);
// The JSON message an event carries, or none.
std::optional<Json> sse_event_json(std::string_view event);
// The answer's result, or why it is none.
Result<Json, McpFailure> parse_rpc_reply(const Json& message, uint64_t id);
McpFailure reply_too_large();
// "could not reach the server" over the transport's failure.
McpFailure unreachable(const router::HttpFailure& failure);

// The reply's body read as one JSON document, or as an event stream up to
// the message that answers `id`.
Result<Json, McpFailure> read_rpc_body(router::HttpResponse& reply, uint64_t id,
                                       const CancellationToken& stop);

}  // namespace qm::mcp
