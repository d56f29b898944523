// The webview's navigation and response decisions, handed to the rule of
// desktop/bridge/navigation.h, and the interface's link opener.
#include "desktop/bridge/navigation.h"

#include "base/json.h"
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

// The link opener: a script of the interface's top document only, in a
// world of its own, so that neither the interface's scripts nor any frame's
// can post to its handler (a frame's scripts run in their own document's
// main world). A trusted primary click on a link to a new window, or one
// made with Ctrl or Shift and without Alt or Meta, to a web, mail or phone
// address, that the page has not handled itself, is not followed in the
// webview: the script reports it and the shell opens it outside. Clicks
// inside frames never reach this document's listeners.
constexpr const char* kOpenerWorld = "quenmoor-link-opener";
constexpr const char* kOpenerHandler = "qmopen";
constexpr size_t kMaxOpenerMessage = 16384;
constexpr const char* kOpenerScript = R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.qmopen;
  window.addEventListener('click', (e) => {
    if (!e.isTrusted || e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const a = e.target instanceof Element ? e.target.closest('a[href], area[href]') : null;
    if (!a || typeof a.href !== 'string') return;
    const blank = (a.getAttribute('target') || '').trim().toLowerCase() === '_blank';
    if (!blank && !e.ctrlKey && !e.shiftKey) return;
    if (!/^(https?|mailto|tel):/i.test(a.href)) return;
    e.preventDefault();
    handler.postMessage(JSON.stringify({href: a.href, blank: blank}));
  });
})();)JS";

}  // namespace

struct LinkOpenerSignals {
  static void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    try {
      JSCValue* value = webkit_javascript_result_get_js_value(result);
      if (!jsc_value_is_string(value)) return;
      gchar* raw = jsc_value_to_string(value);
      const std::string text = raw != nullptr ? raw : "";
      g_free(raw);
      if (text.size() > kMaxOpenerMessage || !shell->from_app_origin()) return;
      const Json message = Json::parse(text, nullptr, false);
      if (!message.is_object() || !message.contains("href") || !message["href"].is_string()) return;
      const std::string uri = message["href"].get<std::string>();
      NavigationRequest r;
      r.stage =
          message.value("blank", false) ? NavigationStage::new_window : NavigationStage::start;
      r.uri = uri;
      r.opener_click = true;
      r.user_gesture = true;
      r.from_interface = true;
      if (decide_navigation(r) == NavigationVerdict::open_outside) open_outside(uri.c_str());
    } catch (const std::exception& e) {
      log::warn(kTarget, "could not read a link the interface opened", {{"error", e.what()}});
    }
  }
};

void Shell::install_link_opener(WebKitUserContentManager* manager) {
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kOpenerScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOpenerWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, (std::string("script-message-received::") + kOpenerHandler).c_str(),
                   G_CALLBACK(LinkOpenerSignals::message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, kOpenerHandler,
                                                                       kOpenerWorld);
}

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
