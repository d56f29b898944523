/*
 * Runs each layout check in a hidden WebKit view and passes its answer to the core. A start is
 * posted to the main loop, where a view gets its token, script, signal handlers and load policy
 * before the host page is loaded. The page's signed message goes to the dispatcher as a command,
 * and a web process that ends is reported to the dashboards service. A finish, posted the same
 * way, takes the view down. Handlers hold raw pointers to view records, so they are disconnected
 * before a record is freed.
 */
#include "check_host.h"

#include "base/log.h"
#include "base/strict_json.h"
#include "desktop/app/app_config.h"
#include "desktop/bridge/embedded_files.h"
#include "main_loop.h"
#include "schemes.h"
#include "shell.h"

namespace qm::desktop {
namespace {

constexpr const char* kCheckTarget = "desktop::layout_check";
constexpr std::string_view kCheckPage = "quenmoor://localhost/check.html";
constexpr std::string_view kPreviewPrefix = "qmdash://localhost/";
// Three reports of ten findings each of at most 500 characters fit many
// times over.
constexpr size_t kMaxAnswerBytes = 1 << 20;

class IgnoredAnswer final : public Responder {
 public:
  void answer(Answer) override {}
};

void serve_check_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string_view wanted = path != nullptr ? path : "/";
  // The name is tested before the lookup, so an embedded file outside the check's set gets the
  // same 404 as one that does not exist.
  const EmbeddedFile* file = is_check_host_file(wanted) ? find_embedded_file(wanted) : nullptr;
  auto bytes = file != nullptr ? read_embedded_file(*file) : std::nullopt;
  if (!bytes) {
    finish_scheme_request(request, 404, "text/plain; charset=utf-8", "Not found", true);
    return;
  }
  finish_scheme_request(request, 200, file->mime, std::move(*bytes), true);
}

}  // namespace

// No slash may follow the prefix: "/assets/check-ab.js" passes, while "/assets/check-a/b.js"
// fails.
bool is_check_host_file(std::string_view path) {
  if (path == "/check.html") return true;
  constexpr std::string_view prefix = "/assets/check-";
  return path.starts_with(prefix) && path.ends_with(".js") &&
         path.find('/', prefix.size()) == std::string_view::npos;
}

// Signal handlers hold this record's address, so it lives on the heap and stays put while the map
// owning it changes. The owner is weak because the host already owns the record.
struct CheckHostViews::View {
  std::weak_ptr<CheckHostViews> owner;
  std::string id;
  std::string token;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* manager = nullptr;
};

namespace {

// The host page in the top frame, the measured copy in frames; nothing else
// anywhere, and no window of its own.
gboolean check_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                             WebKitPolicyDecisionType type, gpointer) {
  // Refused unless a branch below allows it; a request for a new window matches neither branch and
  // so is ignored.
  bool allow = false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const std::string_view u = uri != nullptr ? uri : "";
    // The top frame must hold exactly the host page, and a frame below it a preview address; a
    // preview in the top frame is refused here.
    allow = webkit_response_policy_decision_is_main_frame_main_resource(response) != FALSE
                ? u == kCheckPage
                : u.starts_with(kPreviewPrefix);
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view u = uri != nullptr ? uri : "";
    // This step does not ask which frame navigates, so both addresses pass; the response step then
    // decides by frame.
    allow = u == kCheckPage || u.starts_with(kPreviewPrefix);
  }
  if (allow) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

struct CheckSignals {
  static void message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* view = static_cast<CheckHostViews::View*>(data);
    auto owner = view->owner.lock();
    if (!owner) return;
    // Whatever arrives here may come from the measured page itself: only
    // the check's own answer, signed with this view's token, goes on.
    try {
      JSCValue* value = webkit_javascript_result_get_js_value(result);
      if (!jsc_value_is_string(value)) return;
      gchar* raw = jsc_value_to_string(value);
      std::string text = raw != nullptr ? raw : "";
      g_free(raw);
      if (text.size() > kMaxAnswerBytes) return;
      auto message = parse_strict_json(text);
      if (!message.ok() || !message->is_object()) return;
      const Json& m = *message;
      auto str = [&](const Json& v, const char* key) -> std::string {
        auto it = v.find(key);
        return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      if (str(m, "token") != view->token || str(m, "command") != "dashboard_check_done") {
        log::warn(kCheckTarget, "refused a message that did not carry the check's token");
        return;
      }
      auto args = m.find("args");
      // The token proves the view, and the id must name that same view's check, so one view cannot
      // answer for another.
      if (args == m.end() || !args->is_object() || str(*args, "id") != view->id) return;
      owner->answer(*args);
    } catch (const std::exception& e) {
      // GLib's C code called this handler, and an exception must not unwind through it.
      log::warn(kCheckTarget, "refused a check message that did not read", {{"error", e.what()}});
    }
  }

  static void terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* view = static_cast<CheckHostViews::View*>(data);
    if (auto owner = view->owner.lock()) owner->process_ended(view->id);
  }
};

}  // namespace

CheckHostViews::CheckHostViews(Shell* shell) : shell_(shell) {}

CheckHostViews::~CheckHostViews() {
  // Disconnected before the window goes, since destroying it could emit signals whose data is a
  // record about to be freed.
  for (auto& [id, view] : views_) {
    g_signal_handlers_disconnect_by_data(view->view, view.get());
    g_signal_handlers_disconnect_by_data(view->manager, view.get());
    gtk_widget_destroy(view->window);
  }
  if (context_ != nullptr) g_object_unref(context_);
}

WebKitWebContext* CheckHostViews::context() {
  if (context_ != nullptr) return context_;
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context_, std::string(config::kAppScheme).c_str(),
                                         serve_check_app_scheme, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context_, std::string(config::kDashboardScheme).c_str(),
                                         serve_dashboard_scheme, shell_, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        std::string(config::kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(
      security, std::string(config::kDashboardScheme).c_str());
  return context_;
}

// Success here means only that the open was posted. The request is copied because the caller's may
// be gone when the main loop runs, and the weak pointer makes a host destroyed meanwhile open
// nothing.
Result<void, std::string> CheckHostViews::start(const Request& request) {
  on_main([weak = weak_from_this(), request] {
    if (auto self = weak.lock()) self->open(request);
  });
  return {};
}

// The timeout flag becomes drop's end_process, so the web process is ended by force only for a
// check that ran out of time.
void CheckHostViews::finish(const std::string& id, bool timed_out) {
  on_main([weak = weak_from_this(), id, timed_out] {
    if (auto self = weak.lock()) self->drop(id, timed_out);
  });
}

void CheckHostViews::answer(const Json& args) {
  shell_->dispatcher().dispatch("dashboard_check_done", args, std::make_shared<IgnoredAnswer>());
}

void CheckHostViews::process_ended(const std::string& id) {
  if (auto dashboards = shell_->state().get<Dashboards>(Service::dashboards))
    dashboards->close_check(id);
}

void CheckHostViews::open(const Request& request) {
  auto view = std::make_unique<View>();
  view->owner = weak_from_this();
  view->id = request.id;
  view->token = random_hex_token();
  Json order = {{"token", view->token},
                {"id", request.id},
                {"url", request.url},
                {"nonce", request.nonce},
                {"sizes", Json::array()}};
  for (const auto& size : request.sizes)
    order["sizes"].push_back(Json{{"width", size.width}, {"height", size.height}});
  const std::string source = "window.__QM_CHECK__ = Object.freeze(" +
                             order.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
  view->manager = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(view->manager, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive unheard.
  g_signal_connect(view->manager, "script-message-received::qmcheck",
                   G_CALLBACK(CheckSignals::message), view.get());
  webkit_user_content_manager_register_script_message_handler(view->manager, "qmcheck");
  view->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(),
                                            "user-content-manager", view->manager, nullptr));
  // The view holds its own reference, so the stored pointer stays valid as long as the view does.
  g_object_unref(view->manager);
  WebKitSettings* settings = webkit_web_view_get_settings(view->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  g_signal_connect(view->view, "decide-policy", G_CALLBACK(check_decide_policy), nullptr);
  g_signal_connect(view->view, "web-process-terminated", G_CALLBACK(CheckSignals::terminated),
                   view.get());
  // Off screen, yet laid out and painted like a shown view; the frames'
  // own sizes carry the widths.
  view->window = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(view->window), 1280, 1024);
  gtk_container_add(GTK_CONTAINER(view->window), GTK_WIDGET(view->view));
  gtk_widget_show_all(view->window);
  webkit_web_view_load_uri(view->view, std::string(kCheckPage).c_str());
  views_[request.id] = std::move(view);
}

// An id without a view, such as one dropped before, does nothing.
void CheckHostViews::drop(const std::string& id, bool end_process) {
  auto it = views_.find(id);
  if (it == views_.end()) return;
  std::unique_ptr<View> view = std::move(it->second);
  views_.erase(it);
  // Disconnected before the process is ended: its termination signal would otherwise report a
  // finished check as a process that died. The local pointer keeps the record alive until the
  // window is gone.
  g_signal_handlers_disconnect_by_data(view->view, view.get());
  g_signal_handlers_disconnect_by_data(view->manager, view.get());
  if (end_process) webkit_web_view_terminate_web_process(view->view);
  gtk_widget_destroy(view->window);
}

size_t CheckHostViews::live_views() const { return views_.size(); }

}  // namespace qm::desktop
