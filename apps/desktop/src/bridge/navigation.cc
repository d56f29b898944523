#include "desktop/bridge/navigation.h"

#include "desktop/app/app_config.h"

namespace qm::desktop {
namespace {

bool opens_outside(std::string_view uri) {
  return uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

// about:blank and about:srcdoc documents belong to whoever made them.
bool is_about(std::string_view uri) { return uri.starts_with("about:"); }

// What a frame inside the page may load (the content policy's frame-src).
// The policy also names the dashboard scheme's http://qmdash.localhost form,
// which this shell does not serve: on this system that address would reach
// whatever listens on the machine's port 80, so no frame goes there.
bool frame_may_load(std::string_view uri) {
  return uri.starts_with("blob:") || (uri.starts_with(config::kDashboardScheme) &&
                                      uri.substr(config::kDashboardScheme.size()).starts_with(":"));
}

}  // namespace

bool is_app_page(std::string_view uri) {
  return uri.starts_with(config::kAppOrigin) &&
         (uri.size() == config::kAppOrigin.size() || uri[config::kAppOrigin.size()] == '/');
}

NavigationVerdict decide_navigation(const NavigationRequest& r) {
  switch (r.stage) {
    case NavigationStage::new_window:
    case NavigationStage::start:
      if (r.opener_click && r.user_gesture && opens_outside(r.uri))
        return NavigationVerdict::open_outside;
      if (r.stage == NavigationStage::new_window) return NavigationVerdict::refuse;
      return is_app_page(r.uri) || is_about(r.uri) || frame_may_load(r.uri)
                 ? NavigationVerdict::allow
                 : NavigationVerdict::refuse;
    case NavigationStage::response:
      if (r.top_frame)
        return is_app_page(r.uri) || is_about(r.uri) ? NavigationVerdict::allow
                                                     : NavigationVerdict::refuse;
      return is_about(r.uri) || frame_may_load(r.uri) ? NavigationVerdict::allow
                                                      : NavigationVerdict::refuse;
  }
  return NavigationVerdict::refuse;
}

}  // namespace qm::desktop
