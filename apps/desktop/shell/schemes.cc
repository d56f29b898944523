/*
 * Registers the two schemes with a web context and turns a status, headers and a body into a
 * WebKit reply. The shell pointer is handed to both handlers as their user data, with no destroy
 * notify, so the context does not own it. The simpler reply function builds a header list and
 * passes it to the general one, which does all the WebKit work.
 */
#include "schemes.h"

#include "desktop/app/app_config.h"

namespace qm::desktop {

void register_schemes(WebKitWebContext* context, Shell* shell) {
  webkit_web_context_register_uri_scheme(context, std::string(config::kAppScheme).c_str(),
                                         serve_app_scheme, shell, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(config::kDashboardScheme).c_str(),
                                         serve_dashboard_scheme, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        std::string(config::kAppScheme).c_str());
  // Only the application's scheme is CORS-enabled; the dashboards' scheme is registered as secure
  // and no more.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      security, std::string(config::kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(
      security, std::string(config::kDashboardScheme).c_str());
}

void finish_scheme_request(WebKitURISchemeRequest* request, int status, std::string_view mime,
                           std::string body, bool with_policy) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (with_policy)
    headers.emplace_back("Content-Security-Policy", std::string(config::kContentSecurityPolicy));
  // Sent with or without the policy, so the MIME type given must be right: the webview will not
  // guess another.
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  headers.emplace_back("Content-Type", std::string(mime));
  finish_scheme_reply(request, status, headers, std::move(body));
}

void finish_scheme_reply(WebKitURISchemeRequest* request, int status,
                         const std::vector<std::pair<std::string, std::string>>& header_list,
                         std::string body) {
  // The body moves to the heap so that the GBytes can point into its buffer without a copy; the
  // string is deleted when the last reference to the bytes goes.
  auto* heap = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given here replace the response's own, content type
  // included; without it, nosniff leaves every style sheet empty.
  for (const auto& [name, value] : header_list) {
    // The name is compared exactly, case included. A match is set on the response and also
    // appended below with the others.
    if (name == "Content-Type")
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes ownership of the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the local references; the response holds the stream, and the stream the bytes,
  // for as long as WebKit reads them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace qm::desktop
