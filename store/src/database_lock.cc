#include "database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace qm::store {

std::filesystem::path database_lock_path(const std::filesystem::path& database) {
  return database.parent_path() / (database.filename().string() + ".lock");
}

Result<int, StoreError> lock_database(const std::filesystem::path& database) {
  const std::filesystem::path path = database_lock_path(database);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Err(StoreError::io(std::error_code(errno, std::generic_category()),
                              "couldn't open " + path.string()));
  }
  // A copy that is ending (a quit just before a new start) lets go once its
  // last thread has: it is given a moment before this copy says it is open.
  const auto until = std::chrono::steady_clock::now() + kEndingCopyWait;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int saved = errno;
    if (saved == EWOULDBLOCK && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ::close(fd);
    if (saved == EWOULDBLOCK) return Err(StoreError(OpenElsewhere{}));
    return Err(StoreError::io(std::error_code(saved, std::generic_category()),
                              "couldn't lock " + path.string()));
  }
  return fd;
}

}  // namespace qm::store
