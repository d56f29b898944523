// The failure value of the Word engine: base's chained error under the
// engine's own names.
#pragma once

#include <string>
#include <utility>

#include "base/error_chain.h"

namespace qm::docx {

using Error = ErrorChain;

inline Err<Error> fail(std::string message) { return chain_error(std::move(message)); }
inline Err<Error> fail_with_cause(std::string message, Error cause) {
  return chain_error_with_cause(std::move(message), std::move(cause));
}
inline Err<Error> fail_with_cause(std::string message, std::string cause) {
  return chain_error_with_cause(std::move(message), std::move(cause));
}

template <class T>
using DResult = Result<T, Error>;
using DStatus = Result<void, Error>;

}  // namespace qm::docx
