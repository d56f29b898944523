// The file a download streams its body into, so that a body without a
// length (chunked, or ended by a close) never grows in memory on its way to
// the size cap. It is an unnamed file in the staging folder: nothing under
// its name can be planted or swapped, and a process killed mid-download
// leaves nothing behind. The folder is made 0700 and opened without
// following a link. Not thread-safe; one download owns one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_ops.h"
#include "base/result.h"

namespace qm::updates {

inline constexpr const char* kStagingNotWritten =
    "The update could not be written to its staging folder.";
// Out of space, inodes or quota.
inline constexpr const char* kStagingDiskFull =
    "The update could not be downloaded: the disk is full. Free some space and try again.";

class StagingFile {
 public:
  // A new empty file in `folder` (made where missing, its parents too).
  static Result<StagingFile, std::string> create(const std::filesystem::path& folder);

  uint64_t size() const { return size_; }
  // Each fails with kStagingDiskFull or kStagingNotWritten.
  Status append(std::string_view bytes);
  // Empties the file for a body sent again from its start.
  Status clear();
  // The whole file, read back once the body is complete.
  Result<std::string, std::string> read_all() const;

 private:
  explicit StagingFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  uint64_t size_ = 0;
};

}  // namespace qm::updates
