// FileOps: the file-system seam. Every read of a file the user, a project or
// another program may have placed goes through it, and so do the writes
// whose failures must lose nothing (write, flush, rename, unlink). The
// system operations refuse what a path-based program on Linux otherwise gets
// wrong: a NUL inside a path (never truncated), a link or a FIFO where a
// regular file is expected (never followed, never blocked on), a file longer
// than its reader expects (never read whole), a link where a folder of our
// own is expected (opened component by component without following links).
//
// `file_ops()` is the process-wide instance: the system's, unless a test has
// installed a double with `ScopedFileOps` (see base/faulty_file_ops.h). The
// system instance is stateless and safe from any thread; installing a double
// is meant for a test's main thread before the code under test runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace qm {

// Refusals of our own, beside the system's errno values.
enum class FileOpsErrc {
  nul_in_path = 1,   // the path holds a NUL byte
  not_regular_file,  // a link, FIFO, device, socket or folder where a file was expected
  over_cap,          // the file holds more bytes than its reader accepts
  not_real_folder,   // a link or a non-folder where a folder was expected
};
const std::error_category& file_ops_category();
std::error_code make_error_code(FileOpsErrc e);

}  // namespace qm

template <>
struct std::is_error_code_enum<qm::FileOpsErrc> : std::true_type {};

namespace qm {

template <class T>
using FileResult = Result<T, std::error_code>;
using FileStatus = Result<void, std::error_code>;

// An open file descriptor, closed on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// True when `path` holds no NUL byte; every operation below refuses one.
bool path_has_no_nul(std::string_view path);

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Opens `path` for reading when it names a regular file. A link as the
  // last component is refused (not followed), and a FIFO or device is
  // refused without blocking on it: not_regular_file.
  virtual FileResult<UniqueFd> open_regular(const std::string& path);
  // Reads the open file from its current offset to its end, failing with
  // over_cap once more than `cap` bytes came (nothing past cap + 1 is read).
  virtual FileResult<std::string> read_capped(int fd, uint64_t cap);
  // Creates `path` exclusively (O_EXCL, no link followed) with `mode`
  // (minus the umask), open for reading and writing.
  virtual FileResult<UniqueFd> create_exclusive(const std::string& path, mode_t mode);
  // Writes every byte, retrying short writes.
  virtual FileStatus write_all(int fd, std::string_view bytes);
  // fsync of the file's data and metadata.
  virtual FileStatus sync(int fd);
  // Renames without ever replacing `to` (renameat2 RENAME_NOREPLACE, or a
  // hard link and unlink where the file system lacks it): already exists.
  virtual FileStatus rename_no_replace(const std::string& from, const std::string& to);
  // Renames over `to` in one step.
  virtual FileStatus rename_replace(const std::string& from, const std::string& to);
  virtual FileStatus unlink(const std::string& path);
  // Opens the folder `below` (relative, "/" separated) under the folder
  // `base`, one component at a time with O_NOFOLLOW, making the missing
  // ones (mode 0777 minus the umask) when `create`. A link or non-folder on
  // the way fails with not_real_folder; `base` itself is trusted.
  virtual FileResult<UniqueFd> open_real_folder(const std::string& base, std::string_view below,
                                                bool create);
  // Opens the folder `path` to read its entries. A link as the last
  // component is refused (not_real_folder), never followed, so a walk that
  // checked an entry cannot be led elsewhere by a link put in its place.
  virtual FileResult<UniqueFd> open_folder_to_list(const std::string& path);

  // open_regular, then read_capped from the start.
  FileResult<std::string> read_regular(const std::string& path, uint64_t cap);
};

// The process-wide instance.
FileOps& file_ops();
FileOps& system_file_ops();

// Installs `ops` as file_ops() for its lifetime (tests).
class ScopedFileOps {
 public:
  explicit ScopedFileOps(FileOps& ops);
  ~ScopedFileOps();
  ScopedFileOps(const ScopedFileOps&) = delete;
  ScopedFileOps& operator=(const ScopedFileOps&) = delete;

 private:
  FileOps* previous_;
};

}  // namespace qm
