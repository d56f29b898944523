// Web research through the router: post_firecrawl sends a Firecrawl search
// or scrape request to "/v1/firecrawl/<endpoint>" with router_post and reads
// the router's reply. It never repeats a request; the only second request
// is router_post's renewal of a refused access token. Safe to call from any
// number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "router-client/http_client.h"
#include "router-client/router.h"

namespace qm::router {

// The one HTTP client of web research, built on first use: 15 s to connect,
// 90 s for a whole request.
std::shared_ptr<HttpClient> web_research_client();

// The longest Firecrawl reply read: a scraped page as text, with room to
// spare. A longer one fails with "the reply is larger than 16 MiB".
inline constexpr size_t kMaxFirecrawlReply = 16u << 20;

// The data of a Firecrawl reply, or the reason it failed.
Result<Json, std::string> parse_firecrawl_reply(int status, std::string_view body);

// Sends `body` (written as compact JSON with sorted keys) and answers the
// reply's data. Without an account handle it answers sign_in_required()
// and sends nothing. Refusals come back unchanged; every other failure is
// wrapped as "Firecrawl <endpoint> failed". `client` defaults to
// web_research_client().
Result<Json, RouterError> post_firecrawl(RouterAuth* auth, std::string_view endpoint,
                                         const Json& body, const CancellationToken& stop,
                                         HttpClient* client = nullptr);

// The same with the body already written as JSON text, for bodies whose
// members go in a fixed order.
Result<Json, RouterError> post_firecrawl_text(RouterAuth* auth, std::string_view endpoint,
                                              std::string body_text, const CancellationToken& stop,
                                              HttpClient* client = nullptr);

}  // namespace qm::router
