// The failure value of the Word engine: one sentence that callers show, and
// the errors behind it, outermost first, kept for notes and full renderings.
// Plain value, safe to move between threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qm::docx {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  // The message and each cause joined by ": ".
  std::string full_text() const;
};

inline Err<Error> fail(std::string message) { return Err<Error>(Error{std::move(message), {}}); }
// `message` above `cause`: the cause's message and its own causes follow.
Err<Error> fail_with_cause(std::string message, Error cause);
Err<Error> fail_with_cause(std::string message, std::string cause);

template <class T>
using DResult = Result<T, Error>;
using DStatus = Result<void, Error>;

}  // namespace qm::docx
