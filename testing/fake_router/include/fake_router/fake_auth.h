// A RouterAuth for tests: a fixed base address, tokens handed out in order
// ("token-1", then "token-2" after the first refusal, ...), an optional
// failure of access_token, and a record of what the router client told it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "router-client/router.h"

namespace qm::testing {

class FakeAuth : public router::RouterAuth {
 public:
  explicit FakeAuth(std::string base_url) : base_url_(std::move(base_url)) {}

  std::string api_base_url() const override { return base_url_; }
  Result<std::string, router::RouterError> access_token(const CancellationToken& stop) override;
  void token_refused(const std::string& token, bool retried,
                     const CancellationToken& stop) override;
  void note_refusal(router::RouterCode code) override;

  // Makes every later access_token fail with `error`.
  void fail_with(router::RouterError error);

  std::vector<std::pair<std::string, bool>> refused() const;
  std::vector<router::RouterCode> noted() const;
  int tokens_handed_out() const;

 private:
  std::string base_url_;
  mutable std::mutex mutex_;
  int generation_ = 1;
  int handed_out_ = 0;
  std::optional<router::RouterError> failure_;
  std::vector<std::pair<std::string, bool>> refused_;
  std::vector<router::RouterCode> noted_;
};

}  // namespace qm::testing
