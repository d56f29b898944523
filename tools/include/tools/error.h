// Error: the failure value of the tool host. One sentence for the model or
// the interface, and optionally the operating-system error behind it. Only
// `message` is ever shown; the cause is kept for notes and logs. Plain value.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "base/result.h"

namespace qm::tools {

// Kinds of operating-system I/O errors the callers tell apart.
enum class IoKind {
  not_found,
  already_exists,
  crosses_devices,
  unsupported,
  permission_denied,
  directory_not_empty,
  is_a_directory,
  not_a_directory,
  file_too_large,
  storage_full,
  interrupted,
  other,
};

// The kind as capitalised words run together ("NotFound").
std::string io_kind_name(IoKind kind);
IoKind io_kind_from_errno(int errno_value);

struct Error {
  std::string message;
  // The first operating-system error of this error or its causes.
  std::optional<IoKind> io;
  int os_errno = 0;
  std::string cause;  // text of the cause, never shown to the model
  std::string tag;    // names an error callers recognise by kind

  // The system's own text for errno_value, with its kind.
  static Error from_errno(int errno_value);
  // `message` with `cause` as its cause (kind carried over).
  static Error wrap(std::string message, const Error& cause);
  static Error plain(std::string message) { return Error{std::move(message), {}, 0, {}}; }
  bool is(IoKind kind) const { return io && *io == kind; }
};

template <class T>
using TResult = Result<T, Error>;
using TStatus = Result<void, Error>;

// The error for the current errno.
Error last_os_error();
// The error for a FileOps failure: the system's text for an errno value,
// else the refusal's own sentence (FileTooLarge for a file over its cap).
Error from_file_error(const std::error_code& code);

// `error`'s text, " at path ", and the path in quoted, escaped form; same kind.
Error io_error_at(const Error& error, const std::string& path);

}  // namespace qm::tools
