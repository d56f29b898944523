#include "dropped_files.h"

#include <glib.h>

namespace qm::desktop {

std::vector<std::string> dropped_paths(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const std::string& uri : uris) {
    if (out.size() == kMaxDroppedFiles) break;
    // Only a URI of this computer names a file here: a path with another
    // host in front of it would be read from this computer's disk instead.
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    const bool here = host == nullptr || g_ascii_strcasecmp(host, "localhost") == 0 ||
                      g_ascii_strcasecmp(host, g_get_host_name()) == 0;
    if (path != nullptr && here) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  return out;
}

}  // namespace qm::desktop
