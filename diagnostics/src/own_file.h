// Opening the files the diagnostics write in the logs folder without ever
// following a link: the folder is the user's, and a link planted under the
// name of the log or the crash marker would make every write land on the
// file it points to. Only system calls, so the fatal-signal handler may use
// them too.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qm::diagnostics {

// The folder `path` itself, never through a link in its last component;
// -1 when it is a link, not a folder or missing.
inline int open_own_folder(const char* path) {
  return ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// `name` in the folder `dir` for writing with `flags` (O_APPEND or O_TRUNC),
// created when missing. A link under the name is removed and a file of our
// own made in its place, so that the write neither follows it nor is lost.
// O_NONBLOCK: a FIFO under the name must not hold the writer (it is
// refused, as is anything else that is not a regular file, by the caller's
// fstat). -1 when nothing could be opened.
inline int open_own_file(int dir, const char* name, int flags) {
  const int base = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags;
  int fd;
  do {
    fd = ::openat(dir, name, base, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno != ELOOP) return fd;
  if (::unlinkat(dir, name, 0) != 0) return -1;
  do {
    fd = ::openat(dir, name, base | O_EXCL, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace qm::diagnostics
