/*
 * Wraps the system's file calls so that failures come back as error codes and opened descriptors
 * as owning UniqueFd values. Paths are checked for a NUL before they reach the kernel, and
 * refusals that have no errno of their own use the FileOpsErrc category. `file_ops()` gives the
 * object to work through: the one a ScopedFileOps has installed, or else the shared system one.
 */
#include "base/file_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qm {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file_ops"; }
  std::string message(int e) const override {
    switch (static_cast<FileOpsErrc>(e)) {
      case FileOpsErrc::nul_in_path:
        return "the path holds a NUL character";
      case FileOpsErrc::not_regular_file:
        return "not a regular file";
      case FileOpsErrc::over_cap:
        return "the file is larger than expected";
      case FileOpsErrc::not_real_folder:
        return "not a real folder";
    }
    return "file operation refused";
  }
};

// Call this straight after the failed call, before anything else can overwrite errno.
std::error_code last_errno() { return {errno, std::system_category()}; }

// The kernel reads a path only up to its first NUL, so "a", NUL, "b" would silently act on "a".
std::error_code check_path(std::string_view path) {
  if (!path_has_no_nul(path)) return FileOpsErrc::nul_in_path;
  return {};
}

int renameat2_call(const char* from, const char* to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, flags));
}

std::atomic<FileOps*> g_installed{nullptr};

}  // namespace

// Error categories compare by address, so there must be just this one instance.
const std::error_category& file_ops_category() {
  static const Category kCategory;
  return kCategory;
}

std::error_code make_error_code(FileOpsErrc e) {
  return {static_cast<int>(e), file_ops_category()};
}

// Without the self-check, moving an object onto itself would close the descriptor it goes on
// holding.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool path_has_no_nul(std::string_view path) { return path.find('\0') == std::string_view::npos; }

FileResult<UniqueFd> FileOps::open_regular(const std::string& path) {
  if (auto e = check_path(path)) return Err(e);
  // O_NONBLOCK so that opening a FIFO returns at once; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    // With O_NOFOLLOW a symbolic link as the last part of the path fails with ELOOP, which is told
    // as "not a regular file".
    if (errno == ELOOP) return Err(std::error_code(FileOpsErrc::not_regular_file));
    return Err(last_errno());
  }
  // The type is read from the open descriptor, not from the path, so replacing the file at that
  // path in between cannot change what was checked.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(last_errno());
  // O_NONBLOCK has no effect on a regular file, so it may stay set.
  if (!S_ISREG(st.st_mode)) return Err(std::error_code(FileOpsErrc::not_regular_file));
  return fd;
}

// The cap is inclusive: with 10, a file of 10 bytes is returned and one of 11 is refused. It is
// tested after each chunk, so memory holds at most the cap plus one 64 KiB buffer, however large
// the file is or grows.
FileResult<std::string> FileOps::read_capped(int fd, uint64_t cap) {
  std::string out;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_errno());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > cap) return Err(std::error_code(FileOpsErrc::over_cap));
  }
}

FileResult<UniqueFd> FileOps::create_exclusive(const std::string& path, mode_t mode) {
  if (auto e = check_path(path)) return Err(e);
  // O_EXCL makes this fail when the name exists in any form, a dangling link included; the umask
  // still narrows `mode`.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return Err(last_errno());
  return fd;
}

// The kernel may take fewer bytes than offered, so the rest is offered again. After an error, part
// of the bytes may already be in the file.
FileStatus FileOps::write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_errno());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

FileStatus FileOps::sync(int fd) {
  if (::fsync(fd) != 0) return Err(last_errno());
  return {};
}

FileStatus FileOps::rename_no_replace(const std::string& from, const std::string& to) {
  if (auto e = check_path(from)) return Err(e);
  if (auto e = check_path(to)) return Err(e);
  if (renameat2_call(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  // These three codes can mean that the kernel or filesystem lacks the flag; any other, such as
  // EEXIST, is the real answer and must not lead to the fallback.
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP)
    return Err(std::error_code(e, std::system_category()));
  // No RENAME_NOREPLACE here: a hard link fails atomically when `to` exists.
  if (::link(from.c_str(), to.c_str()) != 0) return Err(last_errno());
  if (::unlink(from.c_str()) != 0) {
    // The old name could not be removed, so the new one is taken away again. The error is saved
    // first because that second unlink may change errno.
    const std::error_code err = last_errno();
    ::unlink(to.c_str());
    return Err(err);
  }
  return {};
}

FileStatus FileOps::rename_replace(const std::string& from, const std::string& to) {
  if (auto e = check_path(from)) return Err(e);
  if (auto e = check_path(to)) return Err(e);
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(last_errno());
  return {};
}

FileStatus FileOps::unlink(const std::string& path) {
  if (auto e = check_path(path)) return Err(e);
  if (::unlink(path.c_str()) != 0) return Err(last_errno());
  return {};
}

FileResult<UniqueFd> FileOps::open_folder_to_list(const std::string& path) {
  if (auto e = check_path(path)) return Err(e);
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR)
      return Err(std::error_code(FileOpsErrc::not_real_folder));
    return Err(last_errno());
  }
  return dir;
}

// Walks `below` one name at a time, each opened relative to the folder before it, so no symbolic
// link under `base` is followed; `base` itself may be one. Empty names are skipped, so "a//b"
// means "a/b", and an empty `below` gives `base`.
FileResult<UniqueFd> FileOps::open_real_folder(const std::string& base, std::string_view below,
                                               bool create) {
  if (auto e = check_path(base)) return Err(e);
  if (auto e = check_path(below)) return Err(e);
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Err(last_errno());
  size_t i = 0;
  while (i < below.size()) {
    size_t j = below.find('/', i);
    if (j == std::string_view::npos) j = below.size();
    const std::string name(below.substr(i, j - i));
    i = j + 1;
    if (name.empty()) continue;
    // ".." would climb out of `base`, link or no link.
    if (name == "." || name == "..") return Err(std::make_error_code(std::errc::invalid_argument));
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(dir.get(), name.c_str(), flags));
    if (!next && errno == ENOENT && create) {
      // EEXIST means another process or thread made the name meanwhile; the open below still
      // decides whether it is a real folder.
      if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return Err(last_errno());
      next = UniqueFd(::openat(dir.get(), name.c_str(), flags));
    }
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR)
        return Err(std::error_code(FileOpsErrc::not_real_folder));
      return Err(last_errno());
    }
    // Closes the parent; the child's descriptor stays valid without it.
    dir = std::move(next);
  }
  return dir;
}

FileResult<std::string> FileOps::read_regular(const std::string& path, uint64_t cap) {
  auto fd = open_regular(path);
  if (!fd) return Err(fd.error());
  return read_capped(fd->get(), cap);
}

FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

FileOps& file_ops() {
  FileOps* installed = g_installed.load(std::memory_order_acquire);
  return installed ? *installed : system_file_ops();
}

// Keeps only a pointer, so `ops` must outlive this object. Nested scopes must end in reverse
// order, as each puts back what it found.
ScopedFileOps::ScopedFileOps(FileOps& ops)
    : previous_(g_installed.exchange(&ops, std::memory_order_acq_rel)) {}

ScopedFileOps::~ScopedFileOps() { g_installed.store(previous_, std::memory_order_release); }

}  // namespace qm
