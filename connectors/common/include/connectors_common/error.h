// The error of every connector operation: one sentence for the user or the
// model, and the failures below it, outermost first, which travel with it
// for the log but never reach a command's answer. No sentence or cause ever
// holds a token or a client secret.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "router-client/http_client.h"

namespace qm::connectors {

struct ConnectorError {
  std::string message;
  std::vector<std::string> causes;

  ConnectorError() = default;
  explicit ConnectorError(std::string sentence) : message(std::move(sentence)) {}
  ConnectorError(std::string sentence, std::string cause) : message(std::move(sentence)) {
    causes.push_back(std::move(cause));
  }
  // The message followed by each cause after ": ".
  std::string text() const {
    std::string out = message;
    for (const auto& c : causes) out += ": " + c;
    return out;
  }
  bool operator==(const ConnectorError&) const = default;
};

// The HTTP client's failure as it stands: its own words, its causes.
inline ConnectorError from_http_failure(const router::HttpFailure& failure) {
  ConnectorError error(failure.message);
  error.causes = failure.causes;
  return error;
}

}  // namespace qm::connectors
