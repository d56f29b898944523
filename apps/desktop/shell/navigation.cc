// The webview's navigation and response decisions, handed to the rule of
// desktop/bridge/navigation.h.
#include "desktop/bridge/navigation.h"

#include "base/log.h"
#include "navigation_policy.h"
#include "shell.h"

namespace qm::desktop {
namespace {

constexpr const char* kTarget = "desktop::navigation";

void open_outside(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    log::warn(kTarget, "could not open a link outside the app", {{"error", error->message}});
    g_error_free(error);
  }
}

}  // namespace

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  NavigationRequest r;
  const char* uri = nullptr;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    r.stage = NavigationStage::response;
    r.top_frame = webkit_response_policy_decision_is_main_frame_main_resource(response) != FALSE;
  } else {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const guint button = webkit_navigation_action_get_mouse_button(action);
    r.stage = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationStage::new_window
                                                                    : NavigationStage::start;
    r.opener_click = (r.stage == NavigationStage::new_window ||
                      (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0) &&
                     (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) == 0 &&
                     button <= 1;
    r.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
  }
  if (uri == nullptr) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  r.uri = uri;
  switch (decide_navigation(r)) {
    case NavigationVerdict::allow:
      return FALSE;
    case NavigationVerdict::open_outside:
      open_outside(uri);
      break;
    case NavigationVerdict::refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace qm::desktop
