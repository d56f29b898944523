/*
 * Puts files in place whole, so that a target name shows either what was there before or the
 * complete new file. The bytes go to a temporary file in the target's own folder, are synced, and
 * reach the target by a rename that either replaces it or fails when the name is taken. A
 * temporary file that is not persisted is unlinked by its destructor, so an early error return
 * needs no cleanup of its own. Moving an existing file tries the rename first and copies through
 * such a temporary file only when renaming cannot do it.
 */
#include "tools/atomic_write.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "base/random.h"

namespace qm::tools {
namespace {

constexpr int kMaxTempAttempts = 65536;
const char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// One generator per thread, so drawing a name takes no lock.
std::mt19937_64& name_generator() {
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed;
    fill_random({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
    return std::mt19937_64(seed);
  }();
  return gen;
}

void reseed_name_generator() {
  uint64_t seed;
  fill_random({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
  name_generator().seed(seed);
}

std::string temp_name() {
  std::string name = ".tmp";
  auto& gen = name_generator();
  // 62 is 26 + 26 + 10 symbols; the terminating NUL of kSymbols stays out of range.
  for (int i = 0; i < 6; ++i) name += kSymbols[gen() % 62];
  return name;
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives an empty string, which callers either turn
// into "." or refuse.
std::string parent_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int renameat2_call(const char* from, const char* to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, flags));
}

}  // namespace

// Makes a rename in the folder durable: syncing the file alone does not cover its directory entry.
TStatus sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_os_error());
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int e = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (rc != 0 && e != EINVAL && e != EROFS) return Err(Error::from_errno(e));
  return {};
}

// Fails when `to` exists. The check and the move are one step in the kernel, so nothing can take
// the name in between.
TStatus rename_no_replace(const std::string& from, const std::string& to) {
  if (renameat2_call(from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return Err(Error::from_errno(e));
  // No RENAME_NOREPLACE here: a hard link fails atomically when `to` exists.
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int le = errno;
    // Neither way works here; reported as unsupported, which move_file_no_replace takes as its cue
    // to copy.
    if (le == EPERM || le == EOPNOTSUPP || le == ENOSYS)
      return Err(Error{"this file system can't rename without replacing", IoKind::unsupported, le,
                       Error::from_errno(le).message});
    return Err(Error::from_errno(le));
  }
  // Until this unlink the file has both names. If the old one cannot be removed, the new one is
  // taken back, and the error is saved first because the second unlink may change errno.
  if (::unlink(from.c_str()) != 0) {
    const Error err = last_os_error();
    ::unlink(to.c_str());
    return Err(err);
  }
  return {};
}

TResult<SiblingTempFile> SiblingTempFile::create(const std::string& folder_in) {
  std::string folder = folder_in;
  if (folder.empty() || folder[0] != '/') {
    std::error_code ec;
    // Made absolute so that the later rename or unlink still finds the file if the working
    // directory changes.
    folder = (std::filesystem::current_path(ec) / folder).string();
    if (ec) return Err(Error::from_errno(ec.value()));
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
    // A forked child inherits the generator's state and would draw the same names as its parent;
    // after three collisions a fresh seed parts them.
    if (attempt == 3) reseed_name_generator();
    std::string path = (folder == "/" ? "" : folder) + "/" + temp_name();
    // O_EXCL refuses a name that exists, even as a dangling symbolic link, so the file opened is a
    // new one. The umask narrows 0666.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return SiblingTempFile(std::move(path), fd);
    if (errno != EEXIST && errno != EADDRINUSE) return Err(last_os_error());
  }
  Error e = Error::plain("too many temporary files exist");
  e.io = IoKind::already_exists;
  e.os_errno = EEXIST;
  return Err(io_error_at(e, folder));
}

// The source is left with no descriptor and marked kept, so its destructor neither unlinks nor
// closes what now belongs to this object.
SiblingTempFile::SiblingTempFile(SiblingTempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), kept_(other.kept_) {
  other.fd_ = -1;
  other.kept_ = true;
}

SiblingTempFile::~SiblingTempFile() {
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

// One write may take fewer bytes than asked, so the loop goes on from `done`.
TStatus SiblingTempFile::write_all(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(io_error_at(last_os_error(), path_));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Keeps the nine permission bits only: 04755 becomes 0755. The umask does not apply to fchmod.
TStatus SiblingTempFile::set_mode(mode_t mode) {
  if (::fchmod(fd_, mode & 0777) != 0) return Err(io_error_at(last_os_error(), path_));
  return {};
}

TStatus SiblingTempFile::flush() {
  if (::fsync(fd_) != 0) return Err(last_os_error());
  return {};
}

TStatus SiblingTempFile::persist(const std::string& target, bool replace) {
  if (replace) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return Err(last_os_error());
  } else {
    QM_TRY_VOID(rename_no_replace(path_, target));
  }
  // Set only after the rename succeeded; before that, the destructor still has to remove the
  // temporary file.
  kept_ = true;
  // The file is in place; a folder that cannot be synced must not turn that
  // into a reported failure the caller would retry.
  const std::string folder = parent_folder(target);
  static_cast<void>(sync_folder(folder.empty() ? "." : folder));
  return {};
}

namespace {

TStatus write_through_temp(const std::string& target, std::string_view bytes, bool replace,
                           std::optional<mode_t> mode = std::nullopt) {
  const std::string folder = parent_folder(target);
  auto temp = SiblingTempFile::create(folder.empty() ? "." : folder);
  if (!temp) return Err(temp.error());
  // The mode comes before the bytes, so the content is not readable under the wider default
  // meanwhile. The flush comes before the rename, so that the target name does not appear ahead of
  // its data.
  if (mode) QM_TRY_VOID(temp->set_mode(*mode));
  QM_TRY_VOID(temp->write_all(bytes));
  QM_TRY_VOID(temp->flush());
  return temp->persist(target, replace);
}

}  // namespace

TStatus write_new_file_atomically(const std::string& target, std::string_view bytes,
                                  std::optional<mode_t> mode) {
  const std::string folder = parent_folder(target);
  if (folder.empty() || target == "/") return Err(Error::plain("no parent"));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err(Error::from_errno(ec.value()));
  return write_through_temp(target, bytes, false, mode);
}

TStatus replace_file_atomically(const std::string& target, std::string_view bytes) {
  if (parent_folder(target).empty() || target == "/") return Err(Error::plain("no parent"));
  return write_through_temp(target, bytes, true);
}

TStatus move_file_no_replace(const std::string& from, const std::string& to) {
  auto moved = rename_no_replace(from, to);
  // Any other error, a taken destination included, is final and goes back as it is.
  if (moved.ok() ||
      !(moved.error().is(IoKind::crosses_devices) || moved.error().is(IoKind::unsupported)))
    return moved;
  const std::string folder = parent_folder(to);
  if (folder.empty()) {
    Error e = Error::plain("the destination has no folder");
    e.io = IoKind::other;
    return Err(e);
  }
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Err(last_os_error());
  struct InGuard {
    int fd;
    ~InGuard() { ::close(fd); }
  } in_guard{in};
  struct stat st;
  if (::fstat(in, &st) != 0) return Err(last_os_error());
  // Created beside the destination, so that the last step is a rename within one file system.
  auto temp = SiblingTempFile::create(folder);
  if (!temp) return Err(temp.error());
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (n == 0) break;
    QM_TRY_VOID(temp->write_all({buf, static_cast<size_t>(n)}));
  }
  // Unlike set_mode this carries over the setuid, setgid and sticky bits. It follows the writes
  // because writing to a file can clear the set-ID bits.
  if (::fchmod(temp->fd(), st.st_mode & 07777) != 0) return Err(last_os_error());
  QM_TRY_VOID(temp->flush());
  QM_TRY_VOID(temp->persist(to, false));
  // The source goes last, so a failure in an earlier step leaves it where it was.
  if (::unlink(from.c_str()) != 0) return Err(last_os_error());
  return {};
}

}  // namespace qm::tools
