/*
 * Turns failures from the system, given as errno values or std::error_code, into the Error that
 * the tools pass back. An Error made from an errno carries readable text, an IoKind that callers
 * can branch on, and the number itself. from_errno does that mapping for last_os_error and for
 * system codes in from_file_error, while wrap and io_error_at derive a new Error from one already
 * made and keep its kind.
 */
#include "tools/error.h"

#include <cerrno>
#include <cstring>

#include "base/file_ops.h"

namespace qm::tools {

std::string io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::not_found:
      return "NotFound";
    case IoKind::already_exists:
      return "AlreadyExists";
    case IoKind::crosses_devices:
      return "CrossesDevices";
    case IoKind::unsupported:
      return "Unsupported";
    case IoKind::permission_denied:
      return "PermissionDenied";
    case IoKind::directory_not_empty:
      return "DirectoryNotEmpty";
    case IoKind::is_a_directory:
      return "IsADirectory";
    case IoKind::not_a_directory:
      return "NotADirectory";
    case IoKind::file_too_large:
      return "FileTooLarge";
    case IoKind::storage_full:
      return "StorageFull";
    case IoKind::interrupted:
      return "Interrupted";
    case IoKind::other:
      return "Other";
  }
  // Reached only by a value outside the enumerators, since the switch has no default.
  return "Other";
}

IoKind io_kind_from_errno(int e) {
  switch (e) {
    case ENOENT:
      return IoKind::not_found;
    case EEXIST:
      return IoKind::already_exists;
    case EXDEV:
      return IoKind::crosses_devices;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoKind::unsupported;
    case EACCES:
    case EPERM:
      return IoKind::permission_denied;
    case ENOTEMPTY:
      return IoKind::directory_not_empty;
    case EISDIR:
      return IoKind::is_a_directory;
    case ENOTDIR:
      return IoKind::not_a_directory;
    case EFBIG:
      return IoKind::file_too_large;
    case ENOSPC:
    case EDQUOT:
      return IoKind::storage_full;
    case EINTR:
      return IoKind::interrupted;
    default:
      return IoKind::other;
  }
}

namespace {

// The system's own words, except where plainer ones tell the user what
// stands in the way: a read-only drive and a full disk. They read on when a
// caller adds the path ("... at path \"...\"").
std::string errno_text(int e) {
  switch (e) {
    case EROFS:
      return "the drive is read-only, so nothing can be written";
    case ENOSPC:
    case EDQUOT:
      return "the disk is full, so nothing more can be written";
    default:
      return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
  }
}

}  // namespace

Error Error::from_errno(int e) { return Error{errno_text(e), io_kind_from_errno(e), e, {}}; }

// The cause's kind and errno carry over, so the kind can still be tested after wrapping; the
// cause's own cause is dropped.
Error Error::wrap(std::string message, const Error& cause) {
  return Error{std::move(message), cause.io, cause.os_errno, cause.message};
}

// Call this straight after the failing call, because a library call in between may change errno.
Error last_os_error() { return Error::from_errno(errno); }

Error from_file_error(const std::error_code& code) {
  // On POSIX both categories hold errno numbers, so the value can go through the same mapping.
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return Error::from_errno(code.value());
  Error e = Error::plain(code.message());
  e.io = code == FileOpsErrc::over_cap ? IoKind::file_too_large : IoKind::other;
  return e;
}

// Quotes and backslashes in the path are escaped, so the quoted part has one clear end; the bare
// message is kept in cause.
Error io_error_at(const Error& error, const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  Error out = error;
  out.message = error.message + " at path " + quoted;
  out.cause = error.message;
  return out;
}

}  // namespace qm::tools
