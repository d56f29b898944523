// Files dropped on the window reach the page as paths: WebKit's File
// objects carry none, so the shell takes the drag's URI list from GTK and
// sends the local ones to the page as the event "drag-drop" {paths}.
#pragma once

#include <string>
#include <vector>

namespace qm::desktop {

inline constexpr size_t kMaxDroppedFiles = 256;

// The local paths of a drag's URIs, in order: file: URIs only (other
// schemes and broken URIs are left out), at most kMaxDroppedFiles.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris);

}  // namespace qm::desktop
