/*
 * Posts a JSON body to a Firecrawl endpoint through router_post, reads the whole reply and returns
 * its "data" member. post_firecrawl only serialises its body and joins post_firecrawl_text, which
 * does the sending, reading and wrapping of errors; parse_firecrawl_reply judges status and body
 * together. The only shared state is the default client, used when the caller passes none.
 */
#include "router-client/firecrawl.h"

#include <mutex>

#include "base/json_limits.h"

namespace qm::router {

std::shared_ptr<HttpClient> web_research_client() {
  static std::once_flag once;
  static std::shared_ptr<HttpClient> client;
  std::call_once(once, [] {
    HttpSettings settings;
    settings.connect_timeout = std::chrono::seconds(15);
    settings.total_timeout = std::chrono::seconds(90);
    client = std::make_shared<HttpClient>(settings);
  });
  return client;
}

Result<Json, std::string> parse_firecrawl_reply(int status, std::string_view body) {
  const bool ok_status = status >= 200 && status <= 299;
  const std::string http_error = "HTTP error " + std::to_string(status);
  // Nesting is checked before the parser sees the body. Too deep a body and malformed JSON both
  // end as a discarded value, without an exception.
  Json reply = json_nesting_beyond(body)
                   ? Json(Json::value_t::discarded)
                   : Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded())
    return Err(ok_status ? std::string("the reply was not JSON") : http_error);
  const Json* success = nullptr;
  if (reply.is_object()) {
    auto it = reply.find("success");
    if (it != reply.end()) success = &*it;
  }
  // A missing "success" passes, but a present one must be the boolean true; 1 or "true" fails.
  // With status 200, {"data":[1]} gives [1], {"success":true} gives null, and
  // {"success":false,"error":"x"} falls through to the error "x".
  if ((!success || *success == Json(true)) && ok_status) {
    if (reply.is_object()) {
      auto data = reply.find("data");
      if (data != reply.end()) return *data;
    }
    return Json(nullptr);
  }
  // The reply's own error text is preferred to the bare status, but only when it is a string.
  if (reply.is_object()) {
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) return Err(error->get<std::string>());
  }
  return Err(http_error);
}

Result<Json, RouterError> post_firecrawl(RouterAuth* auth, std::string_view endpoint,
                                         const Json& body, const CancellationToken& stop,
                                         HttpClient* client) {
  return post_firecrawl_text(auth, endpoint, to_json_text(body), stop, client);
}

Result<Json, RouterError> post_firecrawl_text(RouterAuth* auth, std::string_view endpoint,
                                              std::string body_text, const CancellationToken& stop,
                                              HttpClient* client) {
  const std::string label = "Firecrawl " + std::string(endpoint);
  const std::string bytes = std::move(body_text);
  if (!auth) return Err(sign_in_required());
  std::shared_ptr<HttpClient> shared;
  if (!client) {
    // The local shared_ptr holds a reference for as long as the raw pointer is in use.
    shared = web_research_client();
    client = shared.get();
  }
  const std::string path = "/v1/firecrawl/" + std::string(endpoint);
  auto outcome = router_post(*client, *auth, path, "application/json", bytes, stop);
  auto failed = [&](std::vector<std::string> causes) {
    return Err(RouterError::plain(label + " failed", std::move(causes)));
  };
  if (!outcome) {
    // Passed on unwrapped, so that the caller still finds the marker of a blocked account or a
    // refusal.
    if (auto* error = std::get_if<RouterError>(&outcome.error())) return Err(std::move(*error));
    const auto& transport = std::get<HttpFailure>(outcome.error());
    // The 90 s repeats web_research_client's total limit in words, here and after read_all; change
    // them together.
    if (transport.timed_out) return failed({"Firecrawl did not answer within 90 s"});
    std::vector<std::string> causes = {"the request to Firecrawl failed",
                                       "error sending request for url (" + transport.url + ")",
                                       transport.message};
    causes.insert(causes.end(), transport.causes.begin(), transport.causes.end());
    return failed(std::move(causes));
  }
  auto response = std::move(outcome).value();
  auto text = read_all(*response, stop, kMaxFirecrawlReply);
  if (!text) {
    // A body that stops coming, or stops short, is a failed exchange, not
    // an empty reply to be judged.
    const HttpFailure& failure = text.error();
    if (failure.too_large) return failed({failure.message});
    if (failure.timed_out) return failed({"Firecrawl did not answer within 90 s"});
    std::vector<std::string> causes = {"the request to Firecrawl failed", failure.message};
    causes.insert(causes.end(), failure.causes.begin(), failure.causes.end());
    return failed(std::move(causes));
  }
  // router_post returns a response of any status when it carries no refusal, so a 502 with an HTML
  // page arrives here and fails with the cause "HTTP error 502".
  auto data = parse_firecrawl_reply(response->status(), *text);
  if (!data) return failed({std::move(data).error()});
  return std::move(data).value();
}

}  // namespace qm::router
