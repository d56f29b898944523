/*
 * Keeps a download's body in a file reached only through its descriptor. create() makes and opens
 * the folder, then the file inside it; append() writes at the file's offset and counts in size_,
 * and read_all() reads by position, so the offset stays at the end. System errors are turned into
 * a few fixed texts for the user.
 */
#include "staging_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/random.h"

namespace qm::updates {
namespace {

constexpr const char* kStagingNotRead =
    "The update could not be read back from its staging folder.";

std::string not_written(int error) {
  return error == ENOSPC || error == EDQUOT ? kStagingDiskFull : kStagingNotWritten;
}

}  // namespace

Result<StagingFile, std::string> StagingFile::create(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return Err(std::string(kStagingNotWritten));
  std::error_code ec;
  // The error is dropped because the mkdir below fails too when a parent is missing. The last
  // folder is left to mkdir so that it starts out as 0700.
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Err(not_written(errno));
  // EEXIST above also lets a link or a plain file through; this open is what refuses them.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Err(std::string(kStagingNotWritten));
  UniqueFd file(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a fresh name, removed at once.
    const std::string name = ".download-" + random_hex(8);
    file = UniqueFd(::openat(dir.get(), name.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file) ::unlinkat(dir.get(), name.c_str(), 0);
  }
  if (!file) return Err(not_written(errno));
  return StagingFile(std::move(file));
}

// The file's offset always stands at its end: appends write there.
Status StagingFile::append(std::string_view bytes) {
  auto written = file_ops().write_all(fd_.get(), bytes);
  // Cutting the file does not move its offset. Without the seek, the next append would leave a gap
  // of zero bytes.
  if (!written) {
    // Whatever part went out is cut off again, so that size() stays true.
    (void)::ftruncate(fd_.get(), static_cast<off_t>(size_));
    (void)::lseek(fd_.get(), static_cast<off_t>(size_), SEEK_SET);
    return Err(not_written(written.error().value()));
  }
  size_ += bytes.size();
  return {};
}

Status StagingFile::clear() {
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return Err(not_written(errno));
  }
  size_ = 0;
  return {};
}

Result<std::string, std::string> StagingFile::read_all() const {
  std::string out(size_, '\0');
  uint64_t at = 0;
  while (at < size_) {
    const ssize_t n = ::pread(fd_.get(), out.data() + at, size_ - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before size_ is reached means the file is shorter than counted, which is an error
    // and not a reason to loop on.
    if (n <= 0) return Err(std::string(kStagingNotRead));
    at += static_cast<uint64_t>(n);
  }
  return out;
}

}  // namespace qm::updates
