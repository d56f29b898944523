/*
 * Asks a release feed over https whether a newer version exists and turns its JSON answer into a
 * FoundUpdate. check_for_update sends one request, caps how much of the reply it reads, hands the
 * body to read_manifest and compares the parsed version with the caller's. An empty optional means
 * there is nothing to install, while an error is a sentence of text. The signature is only bounded
 * in length and carried along here; it is checked once the bundle has been downloaded.
 */
#include "updates/check.h"

#include <algorithm>

#include "base/strict_json.h"
#include "base/url.h"
#include "connectors_common/http.h"
#include "updates/signature.h"

namespace qm::updates {
namespace {

constexpr const char* kUnreadable = "The update service's answer can't be read.";
constexpr const char* kTooSlow = "The release server didn't answer in time.";

// A cancelled request keeps its own text even if it also counts as timed out, so kTooSlow is not
// shown for a stop the caller asked for.
std::string failure_text(const router::HttpFailure& failure) {
  if (failure.timed_out && !failure.cancelled) return kTooSlow;
  return failure.text();
}

bool is_https_url(const std::string& text) {
  auto parsed = url::parse(text);
  return parsed && parsed->scheme == "https" && parsed->host && !parsed->host->empty();
}

}  // namespace

std::string feed_url(std::string_view base, std::string_view current_version) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/update/stable/" + kTarget + "/" + kArch + "/" + std::string(current_version);
}

Result<FoundUpdate, std::string> read_manifest(std::string_view body) {
  const auto bad = [] { return Err(std::string(kUnreadable)); };
  if (body.size() > kMaxManifest) return bad();
  auto json = parse_strict_json(body);
  if (!json.ok() || !json->is_object()) return bad();
  const Json& m = *json;
  // The pointer leads into the parsed JSON itself, so it is good only while `json` lives. A key
  // that is missing or holds no string gives null.
  const auto text = [&](const char* key) -> const std::string* {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* version = text("version");
  const std::string* url = text("url");
  const std::string* signature = text("signature");
  if (!version || !url || !signature) return bad();
  FoundUpdate found;
  // Notes may be missing or null, but any other value that is not a string refuses the whole
  // manifest.
  if (auto notes = m.find("notes"); notes != m.end() && !notes->is_null()) {
    if (!notes->is_string()) return bad();
    found.notes = notes->get<std::string>();
  }
  auto parsed = parse_version(*version);
  if (!parsed || !is_https_url(*url) || signature->size() > kMaxSignatureText) return bad();
  found.version = *version;
  found.parsed = std::move(*parsed);
  found.url = *url;
  found.signature = *signature;
  return found;
}

Result<std::optional<FoundUpdate>, std::string> check_for_update(router::HttpClient& client,
                                                                 const std::string& url,
                                                                 const Version& current,
                                                                 const CancellationToken& stop,
                                                                 std::chrono::milliseconds limit) {
  if (!is_https_url(url)) return Err(std::string("The update service's address is not https."));
  // A client of its own for the one request, with the limit on the whole
  // of it: a check runs a few times a day, so nothing is lost by not
  // reusing a connection.
  router::HttpSettings settings = client.settings();
  // The client's own limit can only get shorter: 30 s with a `limit` of 10 s becomes 10 s, and 5 s
  // stays 5 s.
  settings.total_timeout = std::min(settings.total_timeout.value_or(limit), limit);
  router::HttpClient bounded(std::move(settings));
  router::HttpRequest request;
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  auto sent = bounded.send(request, stop);
  if (!sent) return Err(failure_text(sent.error()));
  auto& reply = **sent;
  // This must come before the next test, which takes every status but 200 for a failure.
  if (reply.status() == 204) return std::optional<FoundUpdate>();
  if (reply.status() != 200) {
    return Err("The update check failed with status: " + router::status_text(reply.status()));
  }
  auto body = connectors::read_limited_body(
      reply, kMaxManifest, connectors::HttpFailure{.too_large = true, .message = kUnreadable},
      stop);
  if (!body)
    return Err(body.error().too_large ? std::string(kUnreadable) : failure_text(body.error()));
  auto found = read_manifest(*body);
  if (!found) return Err(found.error());
  if (!is_newer(found->parsed, current)) return std::optional<FoundUpdate>();
  return std::optional<FoundUpdate>(std::move(found).value());
}

}  // namespace qm::updates
