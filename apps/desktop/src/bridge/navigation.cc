#include "desktop/bridge/navigation.h"

#include "desktop/app/app_config.h"

namespace qm::desktop {
namespace {

bool opens_outside(std::string_view uri) {
  return uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

// about:blank and about:srcdoc documents belong to whoever made them.
bool is_about(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

// What a frame inside the page may load: the dashboard previews, the page's
// own blob documents (the PDF and HTML previews) and about documents. A
// frame's own navigation is held to the same, so a dashboard can't take its
// frame anywhere else. The policy also names the dashboard scheme's
// http://qmdash.localhost form, which this shell does not serve: on this
// system that address would reach whatever listens on the machine's port
// 80, so no frame goes there.
bool frame_may_load(std::string_view uri) {
  return uri.starts_with("qmdash://localhost/") || uri.starts_with("blob:quenmoor://localhost/") ||
         is_about(uri);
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
      // Who started it comes first: a frame's navigation (a dashboard's
      // among them) never opens outside, with or without a modifier.
      if (r.from_interface && r.opener_click && r.user_gesture && opens_outside(r.uri))
        return NavigationVerdict::open_outside;
      if (r.stage == NavigationStage::new_window) return NavigationVerdict::refuse;
      return is_app_page(r.uri) || frame_may_load(r.uri) ? NavigationVerdict::allow
                                                         : NavigationVerdict::refuse;
    case NavigationStage::response:
      if (r.top_frame)
        return is_app_page(r.uri) || is_about(r.uri) ? NavigationVerdict::allow
                                                     : NavigationVerdict::refuse;
      return frame_may_load(r.uri) ? NavigationVerdict::allow : NavigationVerdict::refuse;
  }
  return NavigationVerdict::refuse;
}

}  // namespace qm::desktop
