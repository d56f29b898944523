// BedrockProvider: the engine's ModelProvider over the maker's router, which
// speaks Amazon Bedrock's Converse streaming format. Creation checks the
// model id and derives the model's profile; each call builds the Converse
// body, sends it with retries and hands the engine the reply as a stream,
// guarded by one resend of a reply that broke off before any content.
//
// A provider is immutable after creation and may be used from any thread;
// each call's stream belongs to the thread that reads it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bedrock/retry.h"
#include "core/model_provider.h"
#include "router-client/router.h"

namespace qm::bedrock {

struct ModelProfile {
  bool large_context = false;      // a 200000-token window instead of 128000
  bool prompt_caching = false;     // cache points in the request body
  bool adaptive_thinking = false;  // the thinking fields in the request body
  bool operator==(const ModelProfile&) const = default;
};

// The profile of an allowed model id, or the sentence refusing it.
Result<ModelProfile, std::string> model_profile(std::string_view model_id);
// "/v1/bedrock/converse-stream/" and the id, ":" written "%3A".
std::string converse_path(std::string_view model_id);

class BedrockProvider final : public core::ModelProvider {
 public:
  // Fails with the refusal sentence when the model id is not allowed. With
  // no account handle every call fails with the sign-in refusal. Without a
  // transport the process-wide one is used.
  static Result<std::shared_ptr<BedrockProvider>, std::string> create(
      std::string model, std::shared_ptr<router::RouterAuth> auth,
      std::shared_ptr<const Transport> transport = nullptr);

  // Sends the request (honouring `stop` while it does) and answers the reply;
  // a failure before the reply is the stream's only item.
  std::unique_ptr<core::ReplyStream> stream(core::ModelRequest request,
                                            const CancellationToken& stop) override;
  core::ProviderInfo info() const override;
  std::vector<std::string> endpoints() const override;
  std::optional<std::string> model() const override { return std::nullopt; }
  uint64_t context_window() const override { return profile_.large_context ? 200000 : 128000; }

  const ModelProfile& profile() const { return profile_; }

  BedrockProvider(std::string model, ModelProfile profile, std::shared_ptr<router::RouterAuth> auth,
                  std::shared_ptr<const Transport> transport);

 private:
  std::string model_;
  ModelProfile profile_;
  std::shared_ptr<router::RouterAuth> auth_;
  std::shared_ptr<const Transport> transport_;
};

}  // namespace qm::bedrock
