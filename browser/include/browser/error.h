// The failure value of the browser engine: one sentence that callers show
// and, where a lower failure led to it, that failure's text as its cause.
// Plain value, safe to move between threads.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace qm::browser {

struct Error {
  std::string message;
  std::string cause;  // empty when nothing lower failed

  // The message, then ": " and the cause when there is one.
  std::string full_text() const { return cause.empty() ? message : message + ": " + cause; }
  bool operator==(const Error&) const = default;
};

inline Err<Error> fail(std::string message, std::string cause = {}) {
  return Err<Error>(Error{std::move(message), std::move(cause)});
}

template <class T>
using BResult = Result<T, Error>;

}  // namespace qm::browser
