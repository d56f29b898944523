/*
 * Fixes the path and the JSON content type, and returns router_post's result untouched, refusals
 * and failures included.
 */
#include "router-client/client_report.h"

namespace qm::router {

Result<std::unique_ptr<HttpResponse>, RouterPostError> post_client_report(
    RouterAuth& auth, HttpClient& client, std::string_view body, const CancellationToken& stop) {
  return router_post(client, auth, kClientReportPath, "application/json", body, stop);
}

}  // namespace qm::router
