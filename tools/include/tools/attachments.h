// Attachments: a file the user attaches becomes a project file. A file that
// already lies in the project (or a linked folder) is taken in place and
// hashed while streaming; any other is copied into "attachments" under a
// free name (never overwriting), up to 50 MiB. Blocking; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "tools/error.h"
#include "tools/paths.h"

namespace qm::tools {

struct AttachedFile {
  std::string path;
  std::string sha256;
  uint64_t bytes = 0;
  bool copied = false;
  bool operator==(const AttachedFile&) const = default;
};

inline constexpr uint64_t kAttachmentLimit = 52'428'800;

TResult<AttachedFile> attach_file(const ProjectPaths& project, const std::string& picked);

}  // namespace qm::tools
