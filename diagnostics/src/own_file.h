// Opening the files the diagnostics write in the logs folder without ever
// following a link: the folder is the user's, and a link planted under the
// name of the log or the crash marker would make every write land on the
// file it points to. A hard link is as much a link here as a symbolic one:
// a name that shares its file with another name is never written or read,
// so a victim's bytes are never touched. Only system calls, so the
// fatal-signal handler may use them too.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm::diagnostics {

// The folder `path` itself, never through a link in its last component;
// -1 when it is a link, not a folder or missing.
inline int open_own_folder(const char* path) {
  return ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether `fd` is a regular file with this one name only.
inline bool is_own_regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// A new, empty file under `name` in `dir`: whatever sat under the name (a
// file of ours, a symbolic or hard link to someone else's) loses the name
// first, so nothing is followed and no other file's bytes are cut.
// O_NONBLOCK: a FIFO put back under the name in between must not hold the
// writer (O_EXCL refuses it anyway). -1 when nothing could be made.
inline int make_own_file(int dir, const char* name) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  // Twice: something may put a name back between the removal and the open.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return -1;
    do {
      fd = ::openat(dir, name, flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  return fd;
}

// `name` in `dir` for appending, created when missing. A name that is a
// link of either kind, or anything but a regular file of this one name, is
// removed and a file of our own made in its place, so that the write
// neither lands elsewhere nor is lost. -1 when nothing could be opened.
inline int open_own_file_to_append(int dir, const char* name) {
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd;
  do {
    fd = ::openat(dir, name, flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && is_own_regular_file(fd)) return fd;
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != ELOOP && errno != ENXIO) {  // ENXIO: a FIFO with no reader
    return -1;
  }
  return make_own_file(dir, name);
}

// `name` in `dir` for reading: -1 unless it is a regular file with this one
// name (never through a link). O_NONBLOCK: a FIFO must not hold the reader.
inline int open_own_file_to_read(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (is_own_regular_file(fd)) return fd;
  ::close(fd);
  return -1;
}

}  // namespace qm::diagnostics
