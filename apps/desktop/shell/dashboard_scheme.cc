// The `qmdash` scheme: previews of the dashboards, served to frames inside
// the page.
#include "desktop/previews/dashboards.h"
#include "schemes.h"
#include "shell.h"

namespace qm::desktop {

void serve_dashboard_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto dashboards = shell->state().get<Dashboards>(Service::dashboards);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SchemeReply reply = serve_dashboard_preview(dashboards.get(), method != nullptr ? method : "GET",
                                              webkit_uri_scheme_request_get_uri(request));
  finish_scheme_reply(request, reply.status, reply.headers, std::move(reply.body));
}

}  // namespace qm::desktop
