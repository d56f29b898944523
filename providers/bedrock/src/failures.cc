/*
 * Builds the ModelError values that the provider hands back and classifies and shortens the
 * service text that goes into them. A failure is often made before its router request id is at
 * hand, so stamp_request_id adds the id afterwards.
 */
#include "bedrock/failures.h"

#include "base/unicode.h"

namespace qm::bedrock {

ModelError model_failure(ErrorKind kind, std::string detail,
                         std::optional<std::string> request_id) {
  ModelError e;
  // The message is copied first, because detail is moved into the marker on the next line.
  e.message = detail;
  e.marker = ModelFailure{kind, std::move(request_id), std::move(detail)};
  return e;
}

ModelError context_overflow(std::string message, std::optional<std::string> request_id) {
  ModelError e;
  e.message = message;
  e.marker = ContextOverflow{std::move(message), std::move(request_id)};
  return e;
}

ModelError plain_failure(std::string text) {
  ModelError e;
  e.message = std::move(text);
  return e;
}

std::string clip_detail(std::string_view text) {
  // The offset is counted in characters while the comparison below is in bytes, so text within 500
  // characters comes back whole, with no ellipsis.
  const size_t cut = unicode::offset_of_char(text, 500);
  if (cut == text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "\u2026";
}

bool is_context_overflow(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view needle : {"input is too long", "prompt is too long", "too many tokens",
                                  "context window", "context length"}) {
    if (lowered.find(needle) != std::string::npos) return true;
  }
  return false;
}

ModelError stamp_request_id(ModelError failure, const std::optional<std::string>& request_id) {
  if (auto* overflow = std::get_if<ContextOverflow>(&failure.marker)) {
    // Context added around an overflow leaves it as it was.
    if (failure.causes.empty()) overflow->request_id = request_id;
    return failure;
  }
  if (auto* model = std::get_if<ModelFailure>(&failure.marker)) {
    model->request_id = request_id;
    return failure;
  }
  // A failure with neither marker has nowhere to hold an id, so it is rebuilt as a server_error
  // whose detail is the old text.
  return model_failure(ErrorKind::server_error, failure.text(), request_id);
}

}  // namespace qm::bedrock
