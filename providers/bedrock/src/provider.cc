/*
 * Turns an allowed model id into a provider and a core request into a stream of engine events. The
 * id is checked once in create, which also derives the features that shape the request body. Each
 * call to stream then builds the body and path, sends them with retries, and wraps the response in
 * a ReplyReader, a resend layer and an EngineStream. Failures before a response exists travel the
 * same way, as a stream holding a single item.
 */
#include "bedrock/provider.h"

#include "bedrock/converse_request.h"
#include "bedrock/resend.h"

namespace qm::bedrock {

namespace {

bool allowed_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

// A decimal number of one or two characters, a leading "+" counting as one.
std::optional<int> version_number(std::string_view piece) {
  // The size limit keeps a date out of the version: in "claude-sonnet-4-20250514" the fourth piece
  // has eight characters, so there is no minor version.
  if (piece.empty() || piece.size() > 2) return std::nullopt;
  if (piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  int n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Splits the id at dashes and expects a word, then a family, then a major and perhaps a minor
// version. "claude-opus-4-6-v1" gives opus, 4 and 6, so the answer is true. "claude-3-5-sonnet"
// has "3" where the family belongs, so it is false.
bool adaptive_thinking_for(std::string_view after_vendor) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t dash = after_vendor.find('-', start);
    // On the last piece dash is npos, and substr clamps the oversized count to the rest of the
    // text.
    pieces.push_back(after_vendor.substr(start, dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() < 3) return false;
  const std::string_view family = pieces[1];
  if (family.empty()) return false;
  for (char c : family) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  const auto major = version_number(pieces[2]);
  if (!major) return false;
  const auto minor = pieces.size() > 3 ? version_number(pieces[3]) : std::nullopt;
  if (family == "opus" || family == "sonnet") {
    // A missing minor version does not pass for major 4, so plain "claude-opus-4" answers false
    // while "claude-opus-5" answers true.
    return *major > 4 || (*major == 4 && minor && *minor >= 6);
  }
  return *major >= 5;
}

core::ReplyEvent to_engine(ReplyItem item) {
  return std::visit(
      [](auto&& v) -> core::ReplyEvent {
        using T = std::decay_t<decltype(v)>;
        // ReplyAssembly sends a ThinkingDelta without text for a redacted piece, which is why
        // emptiness decides the event here.
        if constexpr (std::is_same_v<T, ThinkingDelta>) {
          // The engine records only that thinking was redacted.
          if (v.text.empty()) return core::reply::RedactedThinking{};
          return core::reply::Other{};
        } else if constexpr (std::is_same_v<T, Done>) {
          return core::reply::Other{};
        } else {
          return std::move(v);
        }
      },
      std::move(item));
}

// The reply as the engine reads it.
class EngineStream final : public core::ReplyStream {
 public:
  explicit EngineStream(std::unique_ptr<ReplySource> source) : source_(std::move(source)) {}
  explicit EngineStream(core::ReplyItem only) : only_(std::move(only)) {}

  // Hands out either the single prepared item or the steps of the source. Once a final step has
  // been returned, later calls answer ReplyEnd without touching the source again.
  core::ReplyItem next(const CancellationToken& stop) override {
    if (only_) {
      core::ReplyItem item = std::move(*only_);
      only_.reset();
      done_ = true;
      return item;
    }
    if (done_ || !source_) return core::ReplyEnd{};
    for (;;) {
      ReplyStep step = source_->next(stop);
      if (auto* item = std::get_if<ReplyItem>(&step)) {
        // Done only marks completeness; the end follows once the body is drained.
        if (std::holds_alternative<Done>(*item)) continue;
        return to_engine(std::move(*item));
      }
      // A step that is not an item is final, whether it is a failure, a cancellation or the end.
      done_ = true;
      if (auto* failure = std::get_if<ModelError>(&step)) return std::move(*failure);
      if (std::holds_alternative<ReplyCancelled>(step)) return core::ReplyStopped{};
      return core::ReplyEnd{};
    }
  }

 private:
  std::unique_ptr<ReplySource> source_;
  std::optional<core::ReplyItem> only_;
  bool done_ = false;
};

}  // namespace

Result<ModelProfile, std::string> model_profile(std::string_view id) {
  const std::string refusal = "the Bedrock model " + std::string(id) +
                              " is not allowed: Quenmoor only uses models served from Australia, "
                              "whose ids start with \"au.\" or \"anthropic.\"";
  if (id.empty()) return Err(refusal);
  for (char c : id) {
    if (!allowed_char(c)) return Err(refusal);
  }
  std::string_view routed;
  if (id.starts_with("au.")) {
    routed = id.substr(3);
  } else if (id.starts_with("anthropic.")) {
    routed = id;
  } else {
    return Err(refusal);
  }
  // Something must stand on both sides of the first dot after the routing prefix. "au.anthropic"
  // leaves "anthropic" with no dot, and "anthropic." has nothing after it, so both are refused.
  const size_t dot = routed.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= routed.size()) return Err(refusal);
  ModelProfile profile;
  // A model from another vendor, or one outside this name prefix, is still accepted but keeps the
  // default profile.
  if (routed.starts_with("anthropic.claude-")) {
    profile.large_context = profile.prompt_caching = true;
    profile.adaptive_thinking =
        adaptive_thinking_for(routed.substr(std::string_view("anthropic.").size()));
  }
  return profile;
}

// The colon is the one character escaped, because model_profile admits nothing else beyond
// letters, digits, dash, dot and underscore. "anthropic.claude-v2:1" therefore ends in "v2%3A1".
// An id that skipped that check could break the path.
std::string converse_path(std::string_view model_id) {
  std::string path = "/v1/bedrock/converse-stream/";
  for (char c : model_id) {
    if (c == ':') {
      path += "%3A";
    } else {
      path.push_back(c);
    }
  }
  return path;
}

BedrockProvider::BedrockProvider(std::string model, ModelProfile profile,
                                 std::shared_ptr<router::RouterAuth> auth,
                                 std::shared_ptr<const Transport> transport)
    : model_(std::move(model)),
      profile_(profile),
      auth_(std::move(auth)),
      transport_(std::move(transport)) {}

Result<std::shared_ptr<BedrockProvider>, std::string> BedrockProvider::create(
    std::string model, std::shared_ptr<router::RouterAuth> auth,
    std::shared_ptr<const Transport> transport) {
  auto profile = model_profile(model);
  if (!profile) return Err(std::move(profile).error());
  if (!transport) transport = shared_transport();
  return std::make_shared<BedrockProvider>(std::move(model), *profile, std::move(auth),
                                           std::move(transport));
}

std::unique_ptr<core::ReplyStream> BedrockProvider::stream(core::ModelRequest request,
                                                           const CancellationToken& stop) {
  // Without credentials nothing is sent, and the sign-in refusal becomes the only item of the
  // stream.
  if (!auth_) {
    const router::RouterError refusal = router::sign_in_required();
    core::ModelError failure;
    failure.message = refusal.message;
    failure.marker = *refusal.account_blocked();
    return std::make_unique<EngineStream>(core::ReplyItem(std::move(failure)));
  }
  const Json body_value =
      build_converse_request(request, profile_.prompt_caching, profile_.adaptive_thinking);
  // The body is serialized once, and the same text serves the first send, its retries and a later
  // resend.
  std::string body = to_json_text(body_value);
  std::string path = converse_path(model_);
  auto sent = send_with_retry(*transport_, *auth_, path, body, stop);
  if (!sent) {
    // Cancellation is tested before the error is used, so a send that the caller stopped is
    // reported as stopped and not as a failure.
    if (stop.cancelled())
      return std::make_unique<EngineStream>(core::ReplyItem(core::ReplyStopped{}));
    return std::make_unique<EngineStream>(core::ReplyItem(std::move(sent).error()));
  }
  std::unique_ptr<router::HttpResponse> response = std::move(sent).value();
  // The id must be read before the response is moved into the reader. The reader gets a copy to
  // stamp on failures, and the resend layer takes the original for its log lines.
  auto request_id = router::router_request_id(response->headers());
  auto reader =
      std::make_unique<ReplyReader>(std::move(response), transport_->first_byte_wait, request_id);
  return std::make_unique<EngineStream>(
      reply_resend_stream(std::move(reader), std::move(request_id), transport_, auth_,
                          std::move(path), std::move(body)));
}

core::ProviderInfo BedrockProvider::info() const {
  return core::ProviderInfo{"AWS Bedrock", model_, std::string("ap-southeast-2"), std::nullopt};
}

std::vector<std::string> BedrockProvider::endpoints() const {
  return {auth_ ? router::router_host(*auth_) : std::string()};
}

}  // namespace qm::bedrock
