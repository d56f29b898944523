#include "docx/error.h"

namespace qm::docx {

std::string Error::full_text() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

Err<Error> fail_with_cause(std::string message, Error cause) {
  Error out{std::move(message), {std::move(cause.message)}};
  for (auto& c : cause.causes) out.causes.push_back(std::move(c));
  return Err<Error>(std::move(out));
}

Err<Error> fail_with_cause(std::string message, std::string cause) {
  return Err<Error>(Error{std::move(message), {std::move(cause)}});
}

}  // namespace qm::docx
