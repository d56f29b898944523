// Atomic file writes: every file is written to a flushed temporary file
// beside its target and put in place with one rename, so a reader never
// finds a half-written file under the target's name. New files use a rename
// that never replaces (renameat2 RENAME_NOREPLACE, or link+unlink where the
// file system lacks it). The operations block and take no locks; any thread
// may call them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "tools/error.h"

namespace qm::tools {

// A temporary file ".tmp" + six random letters or digits in one folder,
// created exclusively. Deleted on destruction unless persisted. Not copyable.
class SiblingTempFile {
 public:
  // Creates the file in `folder` (made absolute against the current folder).
  static TResult<SiblingTempFile> create(const std::string& folder);
  SiblingTempFile(SiblingTempFile&& other) noexcept;
  SiblingTempFile& operator=(SiblingTempFile&&) = delete;
  SiblingTempFile(const SiblingTempFile&) = delete;
  ~SiblingTempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Writes all bytes; failures name the temporary file (io_error_at).
  TStatus write_all(std::string_view bytes);
  // Sets the file's permission bits to `mode` & 0777: a copy keeps its
  // source's bits rather than the 0666 a new file gets.
  TStatus set_mode(mode_t mode);
  // fsync of the file's data and metadata.
  TStatus flush();
  // Renames onto `target`; with replace false never replaces an existing
  // entry (already-exists error). On failure the file stays and is deleted
  // on destruction. On success the target's folder is synced too.
  TStatus persist(const std::string& target, bool replace);

 private:
  SiblingTempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Creates `target` (and missing folders above it) holding exactly `bytes`;
// never replaces an existing file. "no parent" for a target without folder.
// With `mode`, the file gets those permission bits (& 0777) instead of
// 0666 minus the umask.
TStatus write_new_file_atomically(const std::string& target, std::string_view bytes,
                                  std::optional<mode_t> mode = std::nullopt);
// Replaces `target` with `bytes` in one rename; the folder must exist.
TStatus replace_file_atomically(const std::string& target, std::string_view bytes);
// Moves `from` to `to`, never replacing `to`; across file systems it copies
// through a temporary file (keeping the permission bits) and deletes `from`.
TStatus move_file_no_replace(const std::string& from, const std::string& to);

// The rename that never replaces, with the link+unlink fallback.
TStatus rename_no_replace(const std::string& from, const std::string& to);
// fsync of a folder, so a rename inside it survives a crash.
TStatus sync_folder(const std::string& folder);

}  // namespace qm::tools
