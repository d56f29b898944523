/*
 * Decides, before a browser tool runs, whether the user has to be asked. An upload asks every
 * time, an open asks unless the chat has already approved the site that open_target() reads from
 * the address, and typing asks when it is to press Enter as well. Other tools and other hook
 * points are let through.
 */
#include "browser/site_gate.h"

#include "browser/manager.h"
#include "browser/web_address.h"

namespace qm::browser {

namespace tools {
// No site comes back for a missing url, one that is not text, or one that check_page_url() turns
// down.
std::optional<std::string> open_target(const Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find("url");
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  auto checked = check_page_url(found->get_ref<const std::string&>());
  if (!checked.ok()) return std::nullopt;
  return site_of_host(*checked);
}
}  // namespace tools

core::HookDecision BrowserSiteGate::evaluate(core::HookPoint point, const core::HookContext& ctx) {
  using core::HookDecision;
  if (point != core::HookPoint::pre_tool_call || !ctx.tool) return HookDecision::allow();
  const std::string& tool = *ctx.tool;
  if (tool == "browser_upload_file")
    return HookDecision::require_approval(
        "The site gets its own copy of this file once it is uploaded, and Quenmoor can't take it "
        "back.");
  if (tool == "browser_open") {
    const auto site = tools::open_target(ctx.payload);
    // Without a site there is none to name in a question. The navigation itself is judged later,
    // in BrowserTab::on_request_paused().
    if (!site || manager_.site_approved(ctx.session_id, *site)) return HookDecision::allow();
    return HookDecision::require_approval(
        "Quenmoor will browse " + *site + " in this chat's own browser. It can read pages on " +
        *site +
        " for the rest of this chat, including anything you are signed in to there, and asks you "
        "before each click, entry or choice; other sites need their own approval.");
  }
  if (tool == "browser_type") {
    const Json* submit = nullptr;
    if (ctx.payload.is_object())
      if (const auto found = ctx.payload.find("submit"); found != ctx.payload.end())
        submit = &*found;
    if (submit && submit->is_boolean() && submit->get<bool>())
      return HookDecision::require_approval(
          "Pressing Enter can submit the form to the site, and a sent form can't be taken back.");
  }
  return HookDecision::allow();
}

}  // namespace qm::browser
