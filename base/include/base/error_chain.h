// A failure value for layered readers: one sentence that callers show, and
// the errors behind it, outermost first, kept for notes and full renderings.
// The Word engine and the workbook module both report with it. Plain value,
// safe to move between threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qm {

struct ErrorChain {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  // The message and each cause joined by ": ".
  std::string full_text() const;
};

inline Err<ErrorChain> chain_error(std::string message) {
  return Err<ErrorChain>(ErrorChain{std::move(message), {}});
}
// `message` above `cause`: the cause's message and its own causes follow.
Err<ErrorChain> chain_error_with_cause(std::string message, ErrorChain cause);
Err<ErrorChain> chain_error_with_cause(std::string message, std::string cause);

}  // namespace qm
