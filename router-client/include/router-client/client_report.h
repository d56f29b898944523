// The error reports' one router call: the report body POSTed to
// "/v1/client-report" through router_post, with its headers and its second
// attempt after a refused token. Safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/cancellation.h"
#include "base/result.h"
#include "router-client/http_client.h"
#include "router-client/router.h"

namespace qm::router {

inline constexpr std::string_view kClientReportPath = "/v1/client-report";

// The router's reply as it is, whatever its status, when it carries no
// refusal; the refusal or the client's failure otherwise.
Result<std::unique_ptr<HttpResponse>, RouterPostError> post_client_report(
    RouterAuth& auth, HttpClient& client, std::string_view body, const CancellationToken& stop);

}  // namespace qm::router
