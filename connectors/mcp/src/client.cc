/*
 * Carries one JSON-RPC call to an MCP server over HTTP and finds its answer. McpClient::request
 * numbers the call, post adds the headers, check_reply_status sorts out refusals before a body is
 * read, read_rpc_body picks the JSON or the event-stream reader, and parse_rpc_reply checks the id
 * and takes out the result. The client's token, protocol version and session id go into the
 * headers of a post, so the caller has to set them as the handshake yields them. Both readers stop
 * at kReplyLimit.
 */
#include "mcp/client.h"

#include <limits>

#include "base/ascii.h"
#include "base/json_limits.h"
#include "base/unicode.h"
#include "connectors_common/http.h"
#include "router-client/http_client.h"

namespace qm::mcp {

namespace {

McpFailure from_http(const router::HttpFailure& failure) {
  McpFailure out(failure.message, failure.causes);
  out.cancelled = failure.cancelled;
  return out;
}

// The connection's client has one limit, the total time of a request: a
// reply that runs out of it may still be sending, a byte at a time, so it
// took too long rather than went quiet.
std::optional<McpFailure> over_time(const router::HttpFailure& failure) {
  // A cancelled request is left to the other failure paths, even if it also timed out, so that it
  // is reported as stopped.
  if (!failure.timed_out || failure.cancelled) return std::nullopt;
  // The body reader's own sentence for a time-out is about silence.
  if (failure.message == connectors::kDownloadWentQuiet) {
    return McpFailure("the server's reply took too long");
  }
  return McpFailure("the server's reply took too long", {failure.text()});
}

// A non-negative JSON integer equal to `id`.
bool id_matches(const Json& message, uint64_t id) {
  if (!message.is_object()) return false;
  auto it = message.find("id");
  if (it == message.end()) return false;
  if (it->is_number_unsigned()) return it->get<uint64_t>() == id;
  // The sign is tested before the cast, since -1 cast to uint64_t would become the largest
  // possible id. Text such as "1" and fractions such as 1.0 reach neither branch and do not match.
  if (it->is_number_integer()) {
    const int64_t value = it->get<int64_t>();
    return value >= 0 && static_cast<uint64_t>(value) == id;
  }
  return false;
}

// A request sent by the server may bear the same id, so the id alone is not enough; a result or an
// error marks a reply.
bool answers(const Json& message, uint64_t id) {
  return id_matches(message, id) && (message.contains("result") || message.contains("error"));
}

Result<Json, McpFailure> read_json_document(router::HttpResponse& reply,
                                            const CancellationToken& stop) {
  router::HttpFailure too_large;
  too_large.too_large = true;
  too_large.message = reply_too_large().message;
  auto body = connectors::read_limited_body(reply, kReplyLimit, too_large, stop);
  if (!body) {
    if (body.error().too_large) return Err(reply_too_large());
    if (auto late = over_time(body.error())) return Err(std::move(*late));
    return Err(from_http(body.error()));
  }
  auto parsed = parse_json_bounded(*body);
  if (!parsed) return Err(McpFailure("the server's reply is not JSON", {parsed.error().message}));
  return std::move(*parsed);
}

// What has already arrived after the answer, read without waiting: when
// the stream's end is among it, the connection can serve the next request
// instead of being closed with the unread rest. A server that keeps
// sending is left after a little more.
void drain_arrived(router::HttpResponse& reply, size_t total, const CancellationToken& stop) {
  constexpr size_t kDrainLimit = 65536;
  for (size_t drained = 0; drained <= kDrainLimit && total <= kReplyLimit;) {
    // A deadline of now makes this return only what is already there. Anything but a chunk, be it
    // the end, a failure or nothing yet, stops the drain without harm to the answer already found.
    router::BodyRead step = reply.read_until(stop, std::chrono::steady_clock::now());
    auto* chunk = std::get_if<std::string>(&step);
    if (chunk == nullptr) return;
    drained += chunk->size();
    total += chunk->size();
  }
}

// Alternates between taking whole events out of the buffer and reading one more chunk, since an
// event may be split over chunks and one chunk may hold several. Events that are not JSON or do
// not answer this id are skipped. An event still lacking its blank line when the stream ends is
// not used.
Result<Json, McpFailure> read_event_stream(router::HttpResponse& reply, uint64_t id,
                                           const CancellationToken& stop) {
  std::string buffer;
  size_t total = 0;
  for (;;) {
    while (auto end = find_event_end(buffer)) {
      auto message = sse_event_json(std::string_view(buffer).substr(0, *end));
      buffer.erase(0, *end);
      if (message && answers(*message, id)) {
        drain_arrived(reply, total, stop);
        return std::move(*message);
      }
    }
    router::BodyRead step = reply.read(stop);
    if (auto* failure = std::get_if<router::HttpFailure>(&step)) {
      if (auto late = over_time(*failure)) return Err(std::move(*late));
      McpFailure out("the server's reply stopped", {failure->text()});
      out.cancelled = failure->cancelled;
      return Err(std::move(out));
    }
    if (std::holds_alternative<router::BodyEnd>(step)) {
      return Err(McpFailure("the server's reply ended without an answer"));
    }
    std::string& chunk = std::get<std::string>(step);
    // Counts the bytes of erased events too, so a server cannot go on without end by sending
    // events that are skipped.
    total += chunk.size();
    if (total > kReplyLimit) return Err(reply_too_large());
    buffer += chunk;
  }
}

}  // namespace

// Accepts 0x20 to 0x7E, so a space passes and so does an empty text; callers that need a value,
// such as token_request, test for emptiness themselves.
bool visible_ascii(std::string_view text, bool tab) {
  for (unsigned char c : text) {
    if ((c < 0x20 || c > 0x7E) && !(tab && c == '\t')) return false;
  }
  return true;
}

// Repairs the UTF-8 first, then counts only the code points it keeps: with max_chars 3, the text
// a, newline, b, c, d gives abc, as the newline is dropped without being counted. The cut falls
// between code points, not inside one.
std::string shown_text(std::string_view text, size_t max_chars) {
  const std::string valid = unicode::lossy(text);
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < valid.size() && kept < max_chars;) {
    const size_t start = i;
    const char32_t c = unicode::next(valid, i);
    if (unicode::is_control(c) || unicode::is_invisible(c)) continue;
    out.append(valid, start, i - start);
    ++kept;
  }
  return out;
}

router::HttpRequest McpClient::post(const Json& body) const {
  router::HttpRequest request;
  request.url = url;
  request.method = router::HttpMethod::post;
  request.headers.push_back({"Authorization", "Bearer " + access_token});
  request.headers.push_back({"Accept", "application/json, text/event-stream"});
  request.headers.push_back({"MCP-Protocol-Version", protocol_version});
  request.headers.push_back({"Content-Type", "application/json"});
  if (session_id) request.headers.push_back({"Mcp-Session-Id", *session_id});
  request.body = to_json_text(body);
  return request;
}

Result<McpReply, McpFailure> McpClient::request(std::string_view method, const Json& params,
                                                const CancellationToken& stop) {
  // Raised before use and not given back on failure, so a later call on this client does not reuse
  // the id of a failed one.
  const uint64_t id = ++next_id;
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = id;
  body["method"] = std::string(method);
  body["params"] = params;
  auto sent = http->send(post(body), stop);
  if (!sent) return Err(unreachable(sent.error()));
  router::HttpResponse& reply = **sent;
  if (auto refused = check_reply_status(reply, session_id.has_value())) return Err(*refused);
  McpReply answer;
  if (const std::string* value = reply.headers().first("Mcp-Session-Id");
      value && visible_ascii(*value, true)) {
    answer.session_id = *value;
  }
  auto message = read_rpc_body(reply, id, stop);
  if (!message) return Err(std::move(message).error());
  auto result = parse_rpc_reply(*message, id);
  if (!result) return Err(std::move(result).error());
  answer.result = std::move(*result);
  return answer;
}

// Returns nothing for a 2xx. A 404 or 400 has a special meaning only when a session id was sent:
// the 404 then says that the session is gone, and the 400 sets session_refused. Without a session
// both are plain failures.
std::optional<McpFailure> check_reply_status(const router::HttpResponse& reply, bool had_session) {
  const int status = reply.status();
  if (status == 403) return McpFailure::of({McpError::Kind::forbidden, std::nullopt});
  if (status == 401) {
    McpError error{McpError::Kind::unauthorized, std::nullopt};
    if (const std::string* value = reply.headers().first("www-authenticate");
        value && visible_ascii(*value, true)) {
      error.www_authenticate = *value;
    }
    return McpFailure::of(std::move(error));
  }
  if (status == 404 && had_session) {
    return McpFailure::of({McpError::Kind::session_gone, std::nullopt});
  }
  if (status >= 200 && status <= 299) return std::nullopt;
  McpFailure failure("the server answered " + router::status_text(status));
  failure.session_refused = status == 400 && had_session;
  return failure;
}

// Returns the offset just past the first blank line, whichever line ending comes first. In "data:
// 1\n\ndata" the break is found at 7, so 9 is returned and the caller takes and erases nine bytes.
std::optional<size_t> find_event_end(std::string_view buffer) {
  const size_t lf = buffer.find("\n\n");
  const size_t crlf = buffer.find("\r\n\r\n");
  const size_t a = lf == std::string_view::npos ? std::string_view::npos : lf + 2;
  const size_t b = crlf == std::string_view::npos ? std::string_view::npos : crlf + 4;
  const size_t end = std::min(a, b);
  if (end == std::string_view::npos) return std::nullopt;
  return end;
}

// Joins the data lines of one event with newlines and parses the whole; other fields are ignored.
// The lines "data: [1," and "data:2]" give [1, newline, 2], as one space after the colon is
// optional and removed. An event without data lines, or whose data is not JSON, gives nothing.
std::optional<Json> sse_event_json(std::string_view event) {
  const std::string text = unicode::lossy(event);
  std::string data;
  bool any = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.rfind("data:", 0) == 0) {
      line.remove_prefix(5);
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (any) data += '\n';
      data += line;
      any = true;
    }
    pos = end + 1;
  }
  if (!any) return std::nullopt;
  auto parsed = parse_json_bounded(data);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Result<Json, McpFailure> parse_rpc_reply(const Json& message, uint64_t id) {
  // The event reader has matched the id already, but the plain JSON reader has not, so this check
  // is what covers that path.
  if (!id_matches(message, id)) return Err(McpFailure("the server answered another request"));
  if (auto error = message.find("error"); error != message.end()) {
    // Stays 0 when the code is missing, not an integer or too large for int64_t. The server's own
    // error text is left out of the failure.
    int64_t code = 0;
    if (error->is_object()) {
      if (auto c = error->find("code"); c != error->end()) {
        if (c->is_number_unsigned()) {
          const uint64_t value = c->get<uint64_t>();
          if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            code = static_cast<int64_t>(value);
        } else if (c->is_number_integer()) {
          code = c->get<int64_t>();
        }
      }
    }
    return Err(McpFailure("the server refused the request (error " + std::to_string(code) + ")"));
  }
  auto result = message.find("result");
  if (result == message.end()) return Err(McpFailure("the server's answer had no result"));
  return *result;
}

McpFailure reply_too_large() {
  return McpFailure("the server's reply is larger than Quenmoor reads");
}

McpFailure unreachable(const router::HttpFailure& failure) {
  McpFailure out("could not reach the server", {failure.text()});
  out.cancelled = failure.cancelled;
  return out;
}

Result<Json, McpFailure> read_rpc_body(router::HttpResponse& reply, uint64_t id,
                                       const CancellationToken& stop) {
  const std::string* type = reply.headers().first("Content-Type");
  // The media type before any parameter; its letter case means nothing.
  bool stream = false;
  // A missing or unprintable type falls back to plain JSON. "Text/Event-Stream; charset=utf-8" is
  // cut at the semicolon and compared without case, so it picks the stream reader; without a
  // semicolon the whole value is compared.
  if (type && visible_ascii(*type, false)) {
    const std::string_view media = std::string_view(*type).substr(0, type->find(';'));
    stream = ascii_iequals(unicode::trim_white_space(media), "text/event-stream");
  }
  return stream ? read_event_stream(reply, id, stop) : read_json_document(reply, stop);
}

}  // namespace qm::mcp
