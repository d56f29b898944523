// The Graph request layer: the guarded send with its one repeat after a
// refused token, Graph's error sentence, the JSON and download forms, and
// the readers of a `$batch` reply.
#include "connectors_microsoft/graph.h"

#include "base/ascii.h"
#include "base/json_limits.h"
#include "base/unicode.h"
#include "base/url.h"
#include "connectors_microsoft/state.h"

namespace qm::connectors::microsoft {
namespace {

using router::HttpFailure;
using router::HttpMethod;
using router::HttpRequest;

// Reads one piece of a reply's JSON: the most of it that is read is
// capped, and a body that breaks off counts as unreadable.
Result<Json, MicrosoftError> read_graph_body(router::HttpResponse& reply, bool empty_is_null,
                                             const CancellationToken& stop) {
  // Passed to the reader as the error to give when the body passes kMaxGraphReply, so the message
  // names the limit in readable units.
  HttpFailure too_large;
  too_large.too_large = true;
  too_large.message = "the reply is larger than " + router::size_text(kMaxGraphReply);
  auto body = read_limited_body(reply, kMaxGraphReply, too_large, stop);
  // Whatever stops the read, whether size, a broken connection or a cancelled token, is reported
  // under kInvalidGraphResponse; the cause survives only in the text.
  if (!body.ok()) return Err(MicrosoftError(kInvalidGraphResponse, body.error().text()));
  // White space alone counts as empty. Only graph_json asks for this, so a write answered without
  // content gives null there, while get_json, post_json and post_json_once hand the empty text to
  // the parser.
  if (empty_is_null && unicode::trim_white_space(*body).empty()) return Json(nullptr);
  auto value = parse_json_bounded(*body);
  if (!value.ok()) return Err(MicrosoftError(kInvalidGraphResponse, value.error().message));
  return std::move(*value);
}

// Builds the request without credentials; send adds the Authorization header afterwards, once per
// attempt.
HttpRequest json_request(const std::string& address, HttpMethod method, const Json& body) {
  HttpRequest request;
  request.url = address;
  request.method = method;
  request.headers.push_back({"Content-Type", "application/json"});
  // Compact output. The replace handler matters: with the library's default, a string holding
  // invalid UTF-8 would make dump throw, while here the bad bytes become replacement characters.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return request;
}

// Digits after at most one leading "+", within 64 bits.
std::optional<uint64_t> whole_number_text(const Json& value) {
  // A JSON number is refused as well: "7" gives 7, a bare 7 gives nothing.
  if (!value.is_string()) return std::nullopt;
  return decimal_count(value.get_ref<const std::string&>());
}

}  // namespace

// Either pointer may be null, and then api() or transfer() falls back to the shared client at each
// call. The pointers are kept as they are and not owned, so whatever they point to must outlive
// this object.
GraphClient::GraphClient(std::string base, GraphTokens tokens, router::HttpClient* api,
                         const TransferClient* transfer)
    : base_(std::move(base)), tokens_(std::move(tokens)), api_(api), transfer_(transfer) {}

router::HttpClient& GraphClient::api() const { return api_ ? *api_ : http_client(); }

const TransferClient& GraphClient::transfer() const {
  return transfer_ ? *transfer_ : transfer_client();
}

// Runs up to two attempts and gives back the reply with a flag saying whether the request may have
// reached Graph. The flag is false for each failure before client.send, so a caller that writes
// can tell "nothing happened" from "perhaps it did". An HTTP error status is still a reply here;
// callers pass it to graph_error.
GraphSent GraphClient::send(router::HttpClient& client, std::string_view account_id,
                            const std::string& address, const GraphRequestStep& step,
                            const CancellationToken& stop) const {
  // Byte for byte, unparsed: whatever is not plainly under the root, in
  // its exact spelling, is not Graph.
  const std::string prefix = base_ + "/";
  // The slash belongs to the prefix: with a root R, "R/me" passes and "Rx/me" does not. Because
  // this comes before the token is fetched, an address from elsewhere, such as a next link, cannot
  // draw the bearer token to another host.
  if (address.size() < prefix.size() || address.compare(0, prefix.size(), prefix) != 0)
    return {Err(MicrosoftError(kOutsideGraph)), false};
  for (int attempt = 0;; ++attempt) {
    // Fetched inside the loop, since the second attempt needs the token that replaces the
    // forgotten one.
    auto token = tokens_(account_id, stop);
    if (!token.ok()) return {Err(std::move(token).error()), false};
    // The step builds a new request for each attempt, so the Authorization header of the first
    // never lingers beside the second's.
    auto request = step(address);
    if (!request.ok()) return {Err(std::move(request).error()), false};
    // Fetching a token can take time, so a stop is looked for once more while nothing has gone out
    // and the flag can still truthfully be false.
    if (stop.cancelled()) return {Err(MicrosoftError("the request was stopped")), false};
    request->headers.push_back({"Authorization", "Bearer " + *token});
    auto reply = client.send(*request, stop);
    if (!reply.ok()) {
      // Read before the next line moves the error away.
      const bool out = reply.error().may_have_gone_out();
      return {Err(from_http_failure(download_error(std::move(reply).error()))), out};
    }
    // Only the first 401 is repeated. A second one is returned like any other reply and becomes an
    // error in graph_error, which bounds the loop at two sends. Repeating is fine for writes too,
    // as a 401 means the request was turned down.
    if ((*reply)->status() == 401 && attempt == 0) {
      // The refused token may have been revoked early; the reply is
      // dropped unread and the next attempt redeems a new one.
      forget_token(account_id);
      continue;
    }
    return {std::move(*reply), true};
  }
}

Result<Json, MicrosoftError> GraphClient::get_json(std::string_view account_id,
                                                   std::string_view path, const QueryPairs& query,
                                                   const std::optional<std::string>& zone,
                                                   const CancellationToken& stop) const {
  // The path must begin with a slash: base and path are simply joined, and send refuses a result
  // that lacks the slash after the root.
  return get_url_json(account_id, with_query(base_ + std::string(path), query), zone, stop);
}

// Takes a whole address, which lets busy_times follow the next link of a page as Graph wrote it.
// The root check in send applies to it unchanged.
Result<Json, MicrosoftError> GraphClient::get_url_json(std::string_view account_id,
                                                       const std::string& address,
                                                       const std::optional<std::string>& zone,
                                                       const CancellationToken& stop) const {
  auto sent = send(
      api(), account_id, address,
      [&zone](const std::string& url) -> Result<HttpRequest, MicrosoftError> {
        HttpRequest request;
        request.url = url;
        // A zone that cannot be a header fails here, inside the step, so the request is never
        // sent.
        if (auto preferred = prefer_time_zone(request, zone); !preferred.ok())
          return Err(std::move(preferred).error());
        return request;
      },
      stop);
  if (!sent.reply.ok()) return Err(std::move(sent.reply).error());
  // Must come before the body is read: on a refusal graph_error consumes the body for its message,
  // and on success it leaves the body untouched for the reader below.
  if (auto failed = graph_error(**sent.reply, stop); !failed.ok())
    return Err(std::move(failed).error());
  return read_graph_body(**sent.reply, false, stop);
}

namespace {

// The returned step keeps references to `body` and `zone`, not copies, so both must live until
// send has returned. The callers hand the step straight to send, which satisfies that.
GraphRequestStep json_post_step(const Json& body, const std::optional<std::string>& zone,
                                bool fresh) {
  return [&body, &zone, fresh](const std::string& url) -> Result<HttpRequest, MicrosoftError> {
    HttpRequest request = json_request(url, HttpMethod::post, body);
    request.fresh_connection = fresh;
    if (auto preferred = prefer_time_zone(request, zone); !preferred.ok())
      return Err(std::move(preferred).error());
    return request;
  };
}

}  // namespace

// For posts that only ask for something, such as the schedule lookup: it drops the
// may-have-gone-out flag, so a failed write could not be told from one that took effect. Writes
// use post_json_once.
Result<Json, MicrosoftError> GraphClient::post_json(std::string_view account_id,
                                                    std::string_view path, const Json& body,
                                                    const std::optional<std::string>& zone,
                                                    const CancellationToken& stop) const {
  auto sent =
      send(api(), account_id, base_ + std::string(path), json_post_step(body, zone, false), stop);
  if (!sent.reply.ok()) return Err(std::move(sent.reply).error());
  if (auto failed = graph_error(**sent.reply, stop); !failed.ok())
    return Err(std::move(failed).error());
  return read_graph_body(**sent.reply, false, stop);
}

// Sends the write on a fresh connection and reports, beside any error, whether the write may have
// happened. "Once" refers to doubtful outcomes, which are not repeated; the single repeat after a
// 401 in send still applies.
GraphOutcome GraphClient::post_json_once(std::string_view account_id, std::string_view path,
                                         const Json& body, const CancellationToken& stop) const {
  const std::optional<std::string> no_zone;
  auto sent =
      send(api(), account_id, base_ + std::string(path), json_post_step(body, no_zone, true), stop);
  if (!sent.reply.ok()) return {Err(std::move(sent.reply).error()), sent.may_have_gone_out};
  // Taken before graph_error, because the error it returns carries the status only as text. With
  // it, a 400 is reported as a definite failure and a 503 as an unknown outcome.
  const int status = (**sent.reply).status();
  if (auto failed = graph_error(**sent.reply, stop); !failed.ok()) {
    // A refusal did nothing; a server's failure may follow a write that
    // happened.
    return {Err(std::move(failed).error()), status >= 500};
  }
  auto value = read_graph_body(**sent.reply, false, stop);
  // Graph reported success but the answer could not be read, so the write probably stands although
  // the caller gets an error; the flag says so.
  const bool lost = !value.ok();
  return {std::move(value), lost};
}

namespace {

// The mail form of one request; `fresh`: on a connection of its own.
GraphRequestStep mail_step(HttpMethod method, const std::optional<Json>& body,
                           const QueryPairs& query, bool fresh) {
  // `body` and `query` are held by reference and must outlive the send, as in json_post_step.
  return [method, &body, &query,
          fresh](const std::string& url) -> Result<HttpRequest, MicrosoftError> {
    HttpRequest request;
    if (body) {
      request = json_request(url, method, *body);
    } else {
      // The HTTP client states a length of zero for every method but GET
      // when there is no body.
      request.method = method;
    }
    // Set for both branches: it gives the bodiless request its address and replaces the plain one
    // that json_request stored.
    request.url = with_query(url, query);
    request.fresh_connection = fresh;
    request.headers.insert(request.headers.begin(), {"Prefer", kMailPrefer});
    return request;
  };
}

}  // namespace

// Unlike get_json and post_json this takes the full address, root included, and nothing is put in
// front of it.
Result<Json, MicrosoftError> GraphClient::mail_request(
    std::string_view account_id, HttpMethod method, const std::string& address,
    const QueryPairs& query, const std::optional<Json>& body, const CancellationToken& stop) const {
  auto sent = send(api(), account_id, address, mail_step(method, body, query, false), stop);
  if (!sent.reply.ok()) return Err(std::move(sent.reply).error());
  if (auto failed = graph_error(**sent.reply, stop); !failed.ok())
    return Err(std::move(failed).error());
  // Reads an empty success as null, so a reply such as 204 is a result and not an error.
  return graph_json(**sent.reply, stop);
}

// The mail counterpart of post_json_once, with two differences: an empty success is a null value
// instead of a lost answer, and among refused statuses only 500 to 504 leave the outcome unknown.
GraphOutcome GraphClient::mail_write_once(std::string_view account_id, HttpMethod method,
                                          const std::string& address,
                                          const std::optional<Json>& body,
                                          const CancellationToken& stop) const {
  // Named because mail_step keeps a reference to it until send is done.
  const QueryPairs no_query;
  auto sent = send(api(), account_id, address, mail_step(method, body, no_query, true), stop);
  if (!sent.reply.ok()) return {Err(std::move(sent.reply).error()), sent.may_have_gone_out};
  const int status = (**sent.reply).status();
  if (auto failed = graph_error(**sent.reply, stop); !failed.ok())
    return {Err(std::move(failed).error()), status >= 500 && status <= 504};
  auto value = graph_json(**sent.reply, stop);
  const bool lost = !value.ok();
  return {std::move(value), lost};
}

Result<std::string, MicrosoftError> GraphClient::download(std::string_view account_id,
                                                          std::string_view path, size_t limit,
                                                          const CancellationToken& stop) const {
  // The `this->` is needed: the local variable hides the method of the same name even inside its
  // own initializer.
  const TransferClient& transfer = this->transfer();
  auto sent = send(
      transfer.client, account_id, base_ + std::string(path),
      [](const std::string& url) -> Result<HttpRequest, MicrosoftError> {
        HttpRequest request;
        request.url = url;
        return request;
      },
      stop);
  if (!sent.reply.ok()) return Err(std::move(sent.reply).error());
  if (auto failed = graph_error(**sent.reply, stop); !failed.ok())
    return Err(std::move(failed).error());
  // Here the caller sets the limit, and passing it gives the file-too-large error instead of the
  // invalid-response one used for JSON.
  auto body = read_limited_body(**sent.reply, limit, file_too_large_error(), stop);
  if (!body.ok()) return Err(from_http_failure(body.error()));
  return std::move(*body);
}

// An address that already has a query is extended: "/me?a=1" with the pair b, 2 becomes
// "/me?a=1&b=2", and without the "?" check it would get a second question mark. The pairs keep
// their order.
std::string with_query(const std::string& address, const QueryPairs& query) {
  if (query.empty()) return address;
  url::FormPairs pairs(query.begin(), query.end());
  return address + (address.find('?') == std::string::npos ? "?" : "&") + url::form_encode(pairs);
}

Result<void, MicrosoftError> prefer_time_zone(HttpRequest& request,
                                              const std::optional<std::string>& zone) {
  if (!zone) return {};
  // Unsigned on purpose: where char is signed, bytes of 0x80 and above would be negative and fail
  // the test for control bytes.
  for (unsigned char c : *zone) {
    // A line break or another control byte would end the header early
    // and let the rest pass as headers of its own.
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return Err(MicrosoftError("the time-zone preference cannot be sent as a header"));
  }
  request.headers.push_back({"Prefer", "outlook.timezone=\"" + *zone + "\""});
  return {};
}

// Prefers Graph's own error object, so {"error":{"code":"A","message":"B"}} gives "A: B". Anything
// else, including a body that is not JSON, is quoted as it came. Either way the detail is cut to
// kGraphErrorChars.
MicrosoftError graph_error_message(int status, std::string_view body) {
  std::string detail;
  // A body that does not parse becomes null, which is no object, and so takes the raw-text path
  // below. `error` points into this value, which therefore has to stay alive.
  const Json parsed = parse_json_bounded(body).value_or(Json());
  const Json* error = nullptr;
  if (parsed.is_object()) {
    auto it = parsed.find("error");
    if (it != parsed.end() && it->is_object()) error = &*it;
  }
  // The parsed.end() only gives the expression a value when there is no error object; the test
  // below looks at `error` first, so it is never dereferenced.
  auto code = error ? error->find("code") : parsed.end();
  if (error && code != error->end() && code->is_string()) {
    auto message = error->find("message");
    detail = code->get<std::string>() + ": " +
             (message != error->end() && message->is_string() ? message->get<std::string>() : "");
  } else {
    detail = std::string(body);
  }
  // Repaired before it is cut, so the limit counts whole characters and cannot leave half a UTF-8
  // sequence at the end.
  detail = unicode::lossy(detail);
  detail.resize(unicode::offset_of_char(detail, kGraphErrorChars));
  return MicrosoftError("Microsoft Graph returned " + router::status_text(status) + ": " + detail);
}

Result<void, MicrosoftError> graph_error(router::HttpResponse& reply,
                                         const CancellationToken& stop) {
  const int status = reply.status();
  // Redirects and other 3xx replies count as errors too. For those, up to 30 seconds are allowed
  // for reading the text that goes into the message.
  if (status >= 200 && status <= 299) return {};
  return Err(graph_error_message(status, read_error_text(reply, Millis(30000), stop)));
}

Result<Json, MicrosoftError> graph_json(router::HttpResponse& reply,
                                        const CancellationToken& stop) {
  return read_graph_body(reply, true, stop);
}

std::optional<uint64_t> decimal_count(std::string_view text) {
  // One sign at most: "+5" gives 5, while "++5" fails in the loop and "+" alone fails on the next
  // line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying, so `n` cannot wrap. With 1844674407370955161 read so far, a next
    // digit of 5 gives exactly UINT64_MAX and passes; for 6 the bound drops to 1844674407370955160
    // and the text is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// An item without a usable id or status is skipped without an error. Its position is then absent
// from the map, which graph_batch reports as unanswered.
void batch_item(BatchReplies& replies, const Json& item) {
  if (!item.is_object()) return;
  auto id_member = item.find("id");
  if (id_member == item.end()) return;
  const auto id = whole_number_text(*id_member);
  if (!id) return;
  auto status = item.find("status");
  // True for signed and unsigned integers alike, but not for 200.0 or "200". The range test after
  // it needs both forms, because reading a large unsigned value as signed could turn it negative.
  if (status == item.end() || !status->is_number_integer()) return;
  // A status past 16 bits would wrap into another, perhaps a success.
  if (status->is_number_unsigned()
          ? status->get<uint64_t>() > UINT16_MAX
          : status->get<int64_t>() < 0 || status->get<int64_t>() > UINT16_MAX)
    return;
  BatchReply reply;
  // Exact after the range test: 65736, which would wrap to 200 in 16 bits, does not get this far.
  reply.status = static_cast<uint16_t>(status->get<int64_t>());
  if (auto headers = item.find("headers"); headers != item.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      // Header names are compared without regard to case, as HTTP treats them.
      if (!ascii_iequals(name, "Retry-After")) continue;
      // Only whole seconds in a string are taken. A date, which HTTP also allows here, leaves the
      // default, and the search still ends at this header.
      if (auto seconds = whole_number_text(value)) reply.retry_after = *seconds;
      break;
    }
  }
  if (auto body = item.find("body"); body != item.end()) reply.body = *body;
  // When two items carry the same id, the later one replaces the earlier.
  replies[*id] = std::move(reply);
}

// Keeps length and order, so result i belongs to slot i. A slot that was never filled becomes an
// error, which callers can treat like any other failed item.
std::vector<Result<Json, MicrosoftError>> mark_unsent(std::vector<BatchSlot> slots) {
  std::vector<Result<Json, MicrosoftError>> out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    if (slot) {
      out.push_back(std::move(*slot));
    } else {
      out.push_back(Err(MicrosoftError("not sent")));
    }
  }
  return out;
}

MicrosoftError page_token_error() {
  return MicrosoftError("page_token must be the next_page_token from a previous email_search call");
}

MicrosoftError graph_file_too_large_error() { return from_http_failure(file_too_large_error()); }

}  // namespace qm::connectors::microsoft
