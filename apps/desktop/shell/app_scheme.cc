// The `quenmoor` scheme: the interface's own files, embedded in the
// executable, each under the content security policy.
#include "desktop/bridge/embedded_files.h"
#include "schemes.h"

namespace qm::desktop {

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = find_embedded_file(path ? path : "/");
  auto bytes = file != nullptr ? read_embedded_file(*file) : std::nullopt;
  if (!bytes) {
    finish_scheme_request(request, 404, "text/plain; charset=utf-8", "Not found", true);
    return;
  }
  finish_scheme_request(request, 200, file->mime, std::move(*bytes), true);
}

}  // namespace qm::desktop
