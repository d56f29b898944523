// The `qmdash` scheme: previews of the dashboards, served to frames inside
// the page.
#include "desktop/previews/dashboards.h"
#include "schemes.h"
#include "shell.h"

namespace qm::desktop {

void serve_dashboard_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto dashboards = shell->state().get<Dashboards>(Service::dashboards);
  SchemeReply reply =
      serve_dashboard_preview(dashboards.get(), webkit_uri_scheme_request_get_uri(request));
  finish_scheme_request(request, reply.status, reply.content_type, std::move(reply.body), false);
}

}  // namespace qm::desktop
