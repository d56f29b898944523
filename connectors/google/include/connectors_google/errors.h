// The error of every Google operation: one sentence for the user or the
// model, and the failures below it, outermost first, which travel with it
// for the log but never reach a command's answer. No sentence or cause ever
// holds a token or the client secret.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qm::connectors::google {

struct GoogleError {
  std::string message;
  std::vector<std::string> causes;

  GoogleError() = default;
  explicit GoogleError(std::string sentence) : message(std::move(sentence)) {}
  GoogleError(std::string sentence, std::string cause) : message(std::move(sentence)) {
    causes.push_back(std::move(cause));
  }
  // The message followed by each cause after ": ".
  std::string text() const {
    std::string out = message;
    for (const auto& c : causes) out += ": " + c;
    return out;
  }
  bool operator==(const GoogleError&) const = default;
};

}  // namespace qm::connectors::google
