// The policy hook that makes three browser actions of the model wait for
// the user: opening a site the chat has not approved, typing with Enter
// pressed after it, and uploading a file. Every other call passes. It
// sends nothing and waits for nothing; its one shared read is the chat's
// approved sites. Safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "core/hook.h"

namespace qm::browser {

class BrowserManager;

namespace tools {
// The site a `browser_open` call would open: its "url" argument when that
// is a public http or https address with a host; none otherwise.
std::optional<std::string> open_target(const Json& arguments);
}  // namespace tools

inline constexpr std::string_view kSiteGateName = "tolvane_browser::BrowserSiteGate";

class BrowserSiteGate final : public core::Hook {
 public:
  explicit BrowserSiteGate(BrowserManager& manager) : manager_(manager) {}
  core::HookDecision evaluate(core::HookPoint point, const core::HookContext& ctx) override;

 private:
  BrowserManager& manager_;
};

}  // namespace qm::browser
