// MailError: what a mail or calendar back end answers when an operation
// fails. The message is written for the model; the causes (outermost first)
// stay behind it, so the model reads why as well as what. A write whose
// effect may have happened although no answer says so (the request went out,
// the answer was lost) is marked outcome-unknown, so the tool does not
// report a plain failure that invites a second, duplicate write. Plain
// values, safe to move between threads.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qm::mail {

struct MailError {
  std::string message;
  std::vector<std::string> causes;
  bool outcome_unknown = false;

  static MailError failure(std::string message, std::vector<std::string> causes = {}) {
    return MailError{std::move(message), std::move(causes), false};
  }
  // The write may have taken effect; `message` says what was being done.
  static MailError unknown_outcome(std::string message, std::vector<std::string> causes = {}) {
    return MailError{std::move(message), std::move(causes), true};
  }

  // `context` over this error: it becomes the message, the old message the
  // first cause. The outcome mark is kept.
  MailError within(std::string context) && {
    causes.insert(causes.begin(), std::move(message));
    message = std::move(context);
    return std::move(*this);
  }

  // The message, then each cause after ": ".
  std::string text() const {
    std::string out = message;
    for (const auto& cause : causes) {
      if (cause.empty()) continue;
      out += ": ";
      out += cause;
    }
    return out;
  }

  bool operator==(const MailError&) const = default;
};

}  // namespace qm::mail
