/*
 * Plays the browser's part in a consent sign-in: it fetches the consent address with ca_pem as the
 * client's trusted roots, takes the Location of the 302 answer, and fetches that second address
 * for its status and page. The optional callbacks can rewrite each address just before it is
 * requested. A step that fails ends the walk with error set, so the other fields hold only what
 * was reached.
 */
#include "opener/opener.h"

#include "router-client/http_client.h"

namespace qm::testing {
namespace {

constexpr size_t kMaxPage = 64 * 1024;

}  // namespace

OpenedPage open_in_test_browser(const std::string& consent_url, const std::string& ca_pem,
                                const Alter& alter, const Alter& alter_redirect) {
  OpenedPage out;
  router::HttpSettings settings;
  settings.trusted_roots_pem = ca_pem;
  settings.total_timeout = router::Millis(60000);
  router::HttpClient client(settings);
  router::HttpRequest consent;
  consent.url = alter ? alter(consent_url) : consent_url;
  auto first = client.send(consent, {});
  if (!first.ok()) {
    out.error = "consent page: " + first.error().text();
    return out;
  }
  const std::string* location = (*first)->headers().first("Location");
  if ((*first)->status() != 302 || location == nullptr) {
    out.error = "consent page answered " + std::to_string((*first)->status());
    // The body is added as a hint to the cause; when it can't be read, the status alone stands as
    // the error.
    auto body = router::read_all(**first, {}, kMaxPage);
    if (body.ok()) out.error += ": " + *body;
    return out;
  }
  // Stored before the loopback test, so a caller still sees where a refused redirect pointed.
  out.redirect = *location;
  // A browser sent anywhere but this computer's loopback listener has been
  // led astray: it stops there, as the sign-in must never depend on it.
  const auto on_loopback = [&](const char* prefix) { return location->rfind(prefix, 0) == 0; };
  if (!on_loopback("http://127.0.0.1:") && !on_loopback("http://localhost:") &&
      !on_loopback("http://[::1]:")) {
    out.error = "the consent page redirected off this computer";
    return out;
  }
  router::HttpRequest back;
  back.url = alter_redirect ? alter_redirect(*location) : *location;
  auto page = client.send(back, {});
  if (!page.ok()) {
    out.error = "redirect: " + page.error().text();
    return out;
  }
  out.status = (*page)->status();
  auto body = router::read_all(**page, {}, kMaxPage);
  if (body.ok()) {
    out.body = std::move(*body);
  } else {
    // status is already set here, so a result can carry both a status and an error.
    out.error = "redirect page: " + body.error().text();
  }
  return out;
}

}  // namespace qm::testing
