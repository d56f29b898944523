// The Google connector's requests: the access token of one account (from
// the cache, else redeemed with the refresh token the Secret Service keeps)
// and the two authorised requests every Gmail and Calendar call goes
// through, which send the token as a bearer token and repeat a request once
// with a fresh token when Google answers 401.
//
// A connector holds no account data and no token; it is immutable and may
// be used from any number of threads at once. Its calls block the calling
// task (on the runtime's long pool); the keychain is read on a blocking
// worker. No lock is held across a request.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "connectors_google/client_config.h"
#include "connectors_google/errors.h"
#include "keys/keychain.h"
#include "router-client/http_client.h"

namespace qm::connectors::google {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The most of an API reply that is read.
inline constexpr size_t kMaxApiReply = 16 * 1024 * 1024;
// The most characters of an API error body put into its sentence.
inline constexpr size_t kApiErrorChars = 300;

class GoogleConnector {
 public:
  GoogleConnector(GoogleHosts hosts, std::shared_ptr<keys::Keychain> keychain, Runtime& runtime)
      : hosts_(std::move(hosts)), keychain_(std::move(keychain)), runtime_(runtime) {}

  const GoogleHosts& hosts() const { return hosts_; }
  std::string gmail_base() const { return hosts_.gmail_base(); }
  std::string calendar_base() const { return hosts_.calendar_base(); }

  // The account's access token. A disconnected account is refused before
  // the cache is read; a cache miss reads the keychain with the address as
  // given and redeems the stored refresh token, caching what Google gives.
  Result<std::string, GoogleError> refresh(std::string_view account,
                                           const CancellationToken& stop = {}) const;
  // GET with the query pairs appended in order, or POST of a JSON body.
  Result<Json, GoogleError> get_json(std::string_view account, const std::string& url,
                                     const QueryPairs& query,
                                     const CancellationToken& stop = {}) const;
  Result<Json, GoogleError> post_json(std::string_view account, const std::string& url,
                                      const Json& body, const CancellationToken& stop = {}) const;

 private:
  Result<Json, GoogleError> authorised(std::string_view account, router::HttpRequest request,
                                       const CancellationToken& stop) const;

  GoogleHosts hosts_;
  std::shared_ptr<keys::Keychain> keychain_;
  Runtime& runtime_;
};

// "Google API returned <status>: " and the body's first 300 characters.
GoogleError google_api_error(int status, std::string_view body);
// The reply as JSON: the API error outside 2xx, "invalid API response"
// when a 2xx body cannot be read or is not JSON.
Result<Json, GoogleError> google_json(router::HttpResponse& reply,
                                      const CancellationToken& stop = {});

}  // namespace qm::connectors::google
