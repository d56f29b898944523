/*
 * The shared steps of a browser sign-in: a time limit, the wait for the redirect on the loopback
 * listener, and the fetch of the signed-in user's profile. SignInLimit joins the timer and the
 * caller's stop into one cancellation token, which the wait takes and later requests can take too.
 * Failures leave here as ConnectorError, with the texts the calling provider passes in.
 */
#include "desktop/connections/browser_sign_in.h"

#include "connectors_common/http.h"
#include "connectors_common/sign_in_values.h"

namespace qm::desktop {

ConnectorError from_loopback(const connectors::LoopbackError& error) {
  ConnectorError out(error.message);
  out.causes = error.causes;
  return out;
}

// The callbacks share ownership of the source instead of pointing at this object, so one that runs
// late still has a source to cancel.
SignInLimit::SignInLimit(Runtime& runtime, std::chrono::milliseconds limit,
                         const CancellationToken& stop)
    : runtime_(runtime),
      stop_(stop),
      source_(std::make_shared<CancellationSource>()),
      follow_(stop, [source = source_] { source->cancel(); }),
      timer_(runtime.after(limit,
                           [source = source_](const CancellationToken&) { source->cancel(); })) {
  // A timer id of 0 counts as no timer: cancel at once, or the wait would have no limit.
  if (timer_ == 0) source_->cancel();
}

SignInLimit::~SignInLimit() { runtime_.cancel_timer(timer_); }

Result<connectors::PendingRedirect, ConnectorError> wait_for_browser(connectors::Loopback loopback,
                                                                     const std::string& state,
                                                                     const SignInLimit& limit,
                                                                     const char* timed_out) {
  auto waited = connectors::wait_for_redirect(std::move(loopback), state, limit.token());
  if (!waited.ok()) {
    // The caller's stop reaches the wait through the same token, so it is reported as a timeout
    // too.
    if (waited.error().cancelled) return Err(ConnectorError(timed_out));
    return Err(from_loopback(waited.error()));
  }
  return std::move(*waited);
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

std::vector<std::string> granted_scopes(const std::optional<std::string>& scope,
                                        std::vector<std::string> requested) {
  // In OAuth 2.0 a token reply without a scope means that the requested scopes were granted.
  if (!scope) return requested;
  return connectors::split_scopes(*scope);
}

Result<Json, ConnectorError> profile_json(const std::string& url, const std::string& access_token,
                                          const char* refused, const char* not_json,
                                          const CancellationToken& stop) {
  router::HttpRequest request;
  request.url = url;
  request.headers.push_back({"Authorization", "Bearer " + access_token});
  auto reply = connectors::http_client().send(request, stop);
  if (!reply.ok()) return Err(connectors::from_http_failure(reply.error()));
  if ((*reply)->status() >= 400 && (*reply)->status() <= 599) return Err(ConnectorError(refused));
  router::HttpFailure too_large;
  too_large.too_large = true;
  too_large.message = "the profile is larger than " + router::size_text(kMaxProfile);
  auto body = connectors::read_limited_body(**reply, kMaxProfile, too_large, stop);
  if (!body.ok()) return Err(connectors::from_http_failure(body.error()));
  // Parsing without exceptions: malformed text gives a discarded value, which the next line tests.
  Json profile = Json::parse(*body, nullptr, false);
  if (profile.is_discarded()) return Err(ConnectorError(not_json));
  return profile;
}

}  // namespace qm::desktop
