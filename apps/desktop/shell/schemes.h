// The two URI schemes the webview serves: the application's own pages
// (`quenmoor`, from the files embedded in the executable, under the content
// security policy) and the dashboards' previews (`qmdash`).
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::desktop {

class Shell;

void register_schemes(WebKitWebContext* context, Shell* shell);

// Answers `request` with one whole body; `with_policy` adds the
// interface's content security policy.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, std::string_view mime,
                           std::string body, bool with_policy);

// Answers `request` with these headers, in this order, and one whole body.
void finish_scheme_reply(WebKitURISchemeRequest* request, int status,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string body);

// The handlers, one per scheme (app_scheme.cc, dashboard_scheme.cc).
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer shell);
void serve_dashboard_scheme(WebKitURISchemeRequest* request, gpointer shell);

}  // namespace qm::desktop
