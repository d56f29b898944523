/*
 * Builds errors as a message with its causes, outermost first, and joins them into one text.
 */
#include "base/error_chain.h"

namespace qm {

std::string ErrorChain::full_text() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

Err<ErrorChain> chain_error_with_cause(std::string message, ErrorChain cause) {
  // The cause's message goes ahead of its own causes: "c" over "b" caused by "a" reads "c: b: a".
  ErrorChain out{std::move(message), {std::move(cause.message)}};
  for (auto& c : cause.causes) out.causes.push_back(std::move(c));
  return Err<ErrorChain>(std::move(out));
}

Err<ErrorChain> chain_error_with_cause(std::string message, std::string cause) {
  return Err<ErrorChain>(ErrorChain{std::move(message), {std::move(cause)}});
}

}  // namespace qm
