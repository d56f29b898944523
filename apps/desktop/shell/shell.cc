#include "shell.h"

#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "base/json_limits.h"
#include "base/log.h"
#include "base/random.h"
#include "bridge_script.h"
#include "desktop/accounts.h"
#include "desktop/app_config.h"
#include "desktop/autostart.h"
#include "desktop/command_bodies.h"
#include "desktop/commands.h"
#include "desktop/dashboards.h"
#include "desktop/embedded_files.h"
#include "desktop/exit_wait.h"
#include "desktop/notifications.h"
#include "desktop/permissions.h"
#include "desktop/platform_paths.h"
#include "desktop/resources.h"
#include "desktop/startup_log.h"
#include "keys/keychain.h"

namespace qm::desktop {
namespace {

constexpr const char* kTarget = "desktop::shell";
constexpr auto kExitDeadline = std::chrono::seconds(5);

std::string base64(const uint8_t* data, size_t size) {
  gchar* text = g_base64_encode(data, size);
  std::string out(text);
  g_free(text);
  return out;
}

// Runs `fn` on the main loop; at once when called there.
void on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The page's answer for one call, sent back on the main loop.
class WebResponder final : public Responder {
 public:
  WebResponder(Shell* shell, WebKitScriptMessageReply* reply, JSCContext* context)
      : shell_(shell), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~WebResponder() override {
    // Unanswered (should not happen): the page's promise still settles.
    if (reply_ != nullptr) {
      auto* reply = reply_;
      auto* context = context_;
      on_main([reply, context] {
        webkit_script_message_reply_return_error_message(reply, "The call ended without an answer");
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    }
  }

  void answer(Answer answer) override {
    std::string text;
    switch (answer.kind) {
      case Answer::Kind::json: text = "{\"v\":" + answer.json_text() + "}"; break;
      case Answer::Kind::bytes: text = "{\"b\":\"" + base64(answer.bytes.data(), answer.bytes.size()) + "\"}"; break;
      case Answer::Kind::error: text = "{\"e\":" + answer.json_text() + "}"; break;
    }
    auto* reply = std::exchange(reply_, nullptr);
    auto* context = std::exchange(context_, nullptr);
    if (reply == nullptr) return;
    Shell* shell = shell_;
    on_main([shell, reply, context, text = std::move(text)] {
      // Whatever a command streamed reaches the page before its answer.
      shell->flush_deliveries();
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  Shell* shell_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class WebChannel final : public Channel {
 public:
  WebChannel(Shell* shell, uint64_t id) : shell_(shell), id_(id), generation_(shell->generation()) {}
  bool send(const Json& message) override {
    if (shell_->generation() != generation_) return false;
    shell_->queue_delivery("[0," + std::to_string(id_) + "," + to_json_text(message) + "]", generation_);
    return true;
  }
  bool send_text(const std::string& json_text) override {
    if (shell_->generation() != generation_) return false;
    shell_->queue_delivery("[0," + std::to_string(id_) + "," + json_text + "]", generation_);
    return true;
  }
  bool send_bytes(std::vector<uint8_t> bytes) override {
    if (shell_->generation() != generation_) return false;
    shell_->queue_delivery(
        "[1," + std::to_string(id_) + ",\"" + base64(bytes.data(), bytes.size()) + "\"]", generation_);
    return true;
  }

 private:
  Shell* shell_;
  uint64_t id_;
  uint64_t generation_;
};

void finish_with(WebKitURISchemeRequest* request, int status, std::string_view mime, std::string body,
                 bool with_policy) {
  auto* heap = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (with_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(config::kContentSecurityPolicy).c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool scheme_is_external(std::string_view uri) {
  return uri.starts_with("http:") || uri.starts_with("https:") || uri.starts_with("mailto:") ||
         uri.starts_with("tel:");
}

void open_externally(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
    log::warn(kTarget, "could not open a link outside the app", {{"error", error->message}});
    g_error_free(error);
  }
}

}  // namespace

// The notifications' view of the shell. The shell detaches it when it goes, so
// that work still queued on the runtime or waiting on a notification finds no
// window instead of a dangling one.
class ShellNotificationHost final : public NotificationHost,
                                    public std::enable_shared_from_this<ShellNotificationHost> {
 public:
  explicit ShellNotificationHost(Shell* shell) : shell_(shell) {}
  void detach() {
    std::lock_guard lock(mu_);
    shell_ = nullptr;
  }

  bool main_window_in_front() override {
    std::lock_guard lock(mu_);
    // While the shell goes away nobody is told anything.
    return shell_ == nullptr || shell_->window_in_front();
  }
  void set_waiting_overlay(size_t count) override {
    on_main([self = shared_from_this(), count] {
      std::lock_guard lock(self->mu_);
      if (self->shell_ != nullptr) self->shell_->show_waiting_dot(count != 0);
    });
  }
  void raise_main_window() override {
    on_main([self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      if (self->shell_ != nullptr) self->shell_->raise_window();
    });
  }
  void emit_to_main(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    if (shell_ != nullptr) shell_->emit(event, payload);
  }
  void run_blocking(std::function<void()> work) override {
    std::lock_guard lock(mu_);
    if (shell_ != nullptr) shell_->runtime().spawn_blocking(std::move(work));
  }

 private:
  std::mutex mu_;
  Shell* shell_;
};

// C callbacks with access to the shell's insides.
struct ShellCallbacks {
  static void app_scheme(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedFile* file = find_embedded_file(path ? path : "/");
    if (file == nullptr) {
      finish_with(request, 404, "text/plain; charset=utf-8", "Not found", true);
      return;
    }
    auto bytes = read_embedded_file(*file);
    if (!bytes) {
      finish_with(request, 404, "text/plain; charset=utf-8", "Not found", true);
      return;
    }
    finish_with(request, 200, file->mime, std::move(*bytes), true);
  }

  static void dashboard_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    auto dashboards = self->state_.get<Dashboards>(Service::dashboards);
    SchemeReply reply = serve_dashboard_preview(dashboards.get(), webkit_uri_scheme_request_get_uri(request));
    finish_with(request, reply.status, reply.content_type, std::move(reply.body), false);
  }

  static gboolean script_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<Shell*>(data)->on_script_message(value, reply);
    return TRUE;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) {
      auto* self = static_cast<Shell*>(data);
      self->generation_.fetch_add(1);
      std::lock_guard lock(self->queue_mu_);
      self->queue_.clear();
    }
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr) return FALSE;
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    const guint button = webkit_navigation_action_get_mouse_button(action);
    const bool opener_click = (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                               (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0) &&
                              (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) == 0 &&
                              button <= 1;
    if (opener_click && scheme_is_external(uri) && webkit_navigation_action_is_user_gesture(action)) {
      open_externally(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // The window only ever shows the application's own pages.
    std::string_view target(uri);
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_OTHER ||
        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      if (!target.starts_with(config::kAppOrigin) && !target.starts_with("about:")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (!self->resident_ || !self->resident_()) return FALSE;
    self->save_window_state_now();
    gtk_widget_hide(GTK_WIDGET(self->window_));
    return TRUE;
  }

  static gboolean configure_event(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(self->window_));
    const bool plain = gdk != nullptr &&
                       (gdk_window_get_state(gdk) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
    if (plain) {
      gtk_window_get_size(self->window_, &self->geometry_.width, &self->geometry_.height);
      gtk_window_get_position(self->window_, &self->geometry_.x, &self->geometry_.y);
    }
    return FALSE;
  }

  static gboolean window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    self->geometry_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    self->geometry_.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }

  static void visibility_changed(GtkWidget* widget, gpointer data) {
    static_cast<Shell*>(data)->window_visible_ = gtk_widget_get_visible(widget) != FALSE;
  }

  static void active_changed(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    self->window_active_ = gtk_window_is_active(self->window_) != FALSE;
  }

  static gboolean map_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Shell*>(data)->ever_mapped_ = true;
    return FALSE;
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Quenmoor");
    webkit_application_info_set_version(info, 0, 12, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                       return static_cast<Shell*>(d)->view_;
                     }),
                     data);
  }
};

ShellOptions parse_options(int argc, char** argv) {
  ShellOptions o;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--background") == 0) o.background = true;
    if (std::strcmp(argv[i], "--test-harness") == 0) o.test_harness = true;
    if (std::strcmp(argv[i], "--automation") == 0) o.automation = true;
  }
  if (!o.test_harness) o.automation = false;
  return o;
}

Shell::Shell(ShellOptions options)
    : options_(options), dispatcher_(*this, state_, runtime_), token_(random_hex(32)) {
  install_builtin_bodies();
}

Shell::~Shell() {
  if (notification_host_) notification_host_->detach();
  if (tray_ != nullptr) g_object_unref(tray_);
}

bool Shell::window_in_front() const { return window_visible_.load() && window_active_.load(); }

void Shell::set_resident_source(std::function<bool()> resident) { resident_ = std::move(resident); }

void Shell::register_schemes(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, std::string(config::kAppScheme).c_str(),
                                         ShellCallbacks::app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(config::kDashboardScheme).c_str(),
                                         ShellCallbacks::dashboard_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quenmoor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quenmoor");
  webkit_security_manager_register_uri_scheme_as_secure(security, "qmdash");
}

void Shell::install_bridge(WebKitUserContentManager* manager) {
  std::string source = bridge_script(token_);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-with-reply-received::qm",
                   G_CALLBACK(ShellCallbacks::script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "qm", nullptr);
}

void Shell::create_window(GtkApplication* app) {
  app_ = app;
  // An ephemeral data manager: the interface keeps its state through the
  // store, never in browser storage.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  register_schemes(context_);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(ShellCallbacks::automation_started), this);
  }
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  install_bridge(manager);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", manager, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, options_.test_harness ? TRUE : FALSE);
  g_signal_connect(view_, "load-changed", G_CALLBACK(ShellCallbacks::load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(ShellCallbacks::decide_policy), this);

  GtkWidget* window = app != nullptr ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, std::string(config::kWindowTitle).c_str());
  gtk_window_set_default_size(window_, config::kWidth, config::kHeight);
  GdkGeometry hints{};
  hints.min_width = config::kMinWidth;
  hints.min_height = config::kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window, "delete-event", G_CALLBACK(ShellCallbacks::delete_event), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(ShellCallbacks::configure_event), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(ShellCallbacks::window_state_event), this);
  g_signal_connect(window, "map-event", G_CALLBACK(ShellCallbacks::map_event), this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* self = static_cast<Shell*>(d);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                     self->window_visible_ = false;
                     self->window_active_ = false;
                   }),
                   this);
  g_signal_connect(window, "show", G_CALLBACK(ShellCallbacks::visibility_changed), this);
  g_signal_connect(window, "hide", G_CALLBACK(ShellCallbacks::visibility_changed), this);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(ShellCallbacks::active_changed), this);
  geometry_ = {config::kWidth, config::kHeight, 0, 0, false, false};

  webkit_web_view_load_uri(view_, std::string(config::kStartPage).c_str());
}

void Shell::setup() {
  log_start_up();
  // The store opens on first use, on a worker: a locked or missing database
  // never holds up the window.
  store_cell_ = StoreCell::for_app_data(std::make_shared<keys::LibsecretKeychain>());
  notification_state_ = std::make_shared<Notifications>();
  state_.manage(Service::resources, std::make_shared<Resources>(Resources::folder_beside(executable_path())));
  state_.manage(Service::store, store_cell_);
  state_.manage(Service::dashboards, std::make_shared<Dashboards>());
  notification_host_ = std::make_shared<ShellNotificationHost>(this);
  notifications_ = std::make_shared<NotificationCenter>(notification_host_, notification_state_, store_cell_,
                                                        notification_sender(executable_path()));
  // Chats left waiting in the last run show the dot from the start.
  notifications_->refresh_notifications();
  state_.manage(Service::accounts, Accounts::for_run(options_.test_harness));
  if (app_ != nullptr) create_tray();
  restore_window_state();
  if (!options_.background) raise_window();
}

void Shell::restore_window_state() {
  auto dir = app_config_dir();
  if (!dir) return;
  auto saved = load_window_state(*dir / ".window-state.json");
  if (!saved) return;
  geometry_ = *saved;
  gtk_window_resize(window_, std::max(saved->width, config::kMinWidth), std::max(saved->height, config::kMinHeight));
  gtk_window_move(window_, saved->x, saved->y);
  if (saved->maximized) gtk_window_maximize(window_);
  if (saved->fullscreen) gtk_window_fullscreen(window_);
}

void Shell::save_window_state_now() {
  auto dir = app_config_dir();
  if (!dir) return;
  // After the window is gone, the geometry its last events reported is saved.
  if (window_ != nullptr && gtk_widget_get_visible(GTK_WIDGET(window_))) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    const auto flags = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
    geometry_.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    geometry_.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (!geometry_.maximized && !geometry_.fullscreen) {
      gtk_window_get_size(window_, &geometry_.width, &geometry_.height);
      gtk_window_get_position(window_, &geometry_.x, &geometry_.y);
    }
  }
  auto saved = save_window_state(*dir / ".window-state.json", geometry_);
  if (!saved.ok()) log::warn(kTarget, "could not save the window state", {{"error", saved.error()}});
}

void Shell::show_main_window() {
  if (notifications_) {
    notifications_->show_main_window();
  } else {
    raise_window();
  }
}

void Shell::raise_window() {
  if (window_ != nullptr) {
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
}

void Shell::show_waiting_dot(bool shown) {
  if (window_ == nullptr || shown == dot_shown_) return;
  if (!shown) {
    gtk_window_set_icon(window_, nullptr);
    dot_shown_ = false;
    return;
  }
  // Linux has no taskbar overlay: the dot goes on the window's own icon, in
  // the corner where the overlay would sit.
  constexpr int kIcon = 32;
  GdkPixbuf* icon = gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), "applications-office", kIcon,
                                             GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
  GdkPixbuf* canvas = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIcon, kIcon);
  if (canvas == nullptr) {
    if (icon != nullptr) g_object_unref(icon);
    return;
  }
  gdk_pixbuf_fill(canvas, 0);
  if (icon != nullptr) {
    gdk_pixbuf_composite(icon, canvas, 0, 0, kIcon, kIcon, 0, 0, 1, 1, GDK_INTERP_BILINEAR, 255);
    g_object_unref(icon);
  }
  auto* rgba = new std::array<uint8_t, 1024>(waiting_dot_rgba());
  GdkPixbuf* dot = gdk_pixbuf_new_from_data(
      rgba->data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4,
      [](guchar*, gpointer data) { delete static_cast<std::array<uint8_t, 1024>*>(data); }, rgba);
  gdk_pixbuf_composite(dot, canvas, kIcon - 16, kIcon - 16, 16, 16, kIcon - 16, kIcon - 16, 1, 1,
                       GDK_INTERP_NEAREST, 255);
  g_object_unref(dot);
  gtk_window_set_icon(window_, canvas);
  g_object_unref(canvas);
  dot_shown_ = true;
}

void Shell::quit() {
  if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
}

void Shell::create_tray() {
  AppIndicator* indicator = app_indicator_new(std::string(config::kIdentifier).c_str(), "applications-office",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  tray_menu_ = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("Open Quenmoor");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit Quenmoor");
  g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                     static_cast<Shell*>(d)->show_main_window();
                   }),
                   this);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                     static_cast<Shell*>(d)->quit();
                   }),
                   this);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), quit);
  gtk_widget_show_all(tray_menu_);
  app_indicator_set_menu(indicator, GTK_MENU(tray_menu_));
  app_indicator_set_title(indicator, "Quenmoor");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray_ = G_OBJECT(indicator);
}

void Shell::prepare_exit() {
  save_window_state_now();
  // The in-app browser's shutdown joins here once it exists; whatever it
  // does, the process ends after the deadline.
  const bool finished = run_with_deadline([] {}, kExitDeadline);
  if (!finished) log::warn(kTarget, "the browser did not close in time; quitting anyway");
}

void Shell::refresh_notifications() {
  if (notifications_) notifications_->refresh_notifications();
}

std::shared_ptr<Channel> Shell::channel(uint64_t id) { return std::make_shared<WebChannel>(this, id); }

void Shell::emit(std::string_view event, const Json& payload) {
  queue_delivery("[2," + to_json_text(Json(std::string(event))) + "," + to_json_text(payload) + "]",
                 generation());
}

void Shell::queue_delivery(std::string item, uint64_t generation) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mu_);
    queue_.emplace_back(generation, std::move(item));
    if (!flush_scheduled_) {
      flush_scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) on_main([this] { flush_deliveries(); });
}

void Shell::flush_deliveries() {
  std::vector<std::pair<uint64_t, std::string>> items;
  {
    std::lock_guard lock(queue_mu_);
    items.swap(queue_);
    flush_scheduled_ = false;
  }
  if (items.empty() || view_ == nullptr) return;
  const uint64_t current = generation();
  std::string script = "window.__QM__&&window.__QM__.deliver([";
  bool first = true;
  for (auto& [gen, item] : items) {
    if (gen != current) continue;
    if (!first) script += ',';
    script += item;
    first = false;
  }
  if (first) return;
  script += "]);";
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

bool Shell::from_app_origin() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u.starts_with(config::kAppOrigin) &&
         (u.size() == config::kAppOrigin.size() || u[config::kAppOrigin.size()] == '/');
}

void Shell::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  Json message = jsc_value_is_string(value) ? [&] {
    gchar* text = jsc_value_to_string(value);
    // Nesting past the limit is refused like any unreadable message: the
    // arguments are copied and walked recursively afterwards.
    Json parsed = json_nesting_beyond(text) ? Json() : Json::parse(text, nullptr, false);
    g_free(text);
    return parsed;
  }() : Json();
  // Only the top frame holds this launch's token, and only while it shows
  // the application's own page.
  const bool signed_by_top_frame = message.is_object() && message.value("token", "") == token_;
  if (!signed_by_top_frame || !from_app_origin() || !message.contains("cmd") || !message["cmd"].is_string()) {
    log::warn(kTarget, "refused a message that did not come from the interface's top frame");
    webkit_script_message_reply_return_error_message(reply, "This frame may not call Quenmoor");
    return;
  }
  auto responder = std::make_shared<WebResponder>(this, reply, jsc_value_get_context(value));
  std::string cmd = message["cmd"];
  Json args = message.contains("args") ? message["args"] : Json::object();
  if (cmd.find(':') != std::string::npos) {
    framework_operation(cmd, args, responder);
    return;
  }
  dispatcher_.dispatch(cmd, std::move(args), responder);
}

void Shell::install_builtin_bodies() {
  qm::desktop::install_builtin_bodies(dispatcher_);
  install_command_bodies(dispatcher_);

  dispatcher_.set_body("launch_at_login", [](CommandContext&) {
    auto dir = autostart_dir();
    if (!dir) return Answer::fail("Quenmoor can't find your home folder, so it can't check the login item");
    auto enabled = launch_at_login_enabled(*dir);
    if (!enabled.ok()) return Answer::fail(enabled.error());
    return Answer::json(*enabled);
  });
  dispatcher_.set_body("set_launch_at_login", [](CommandContext& ctx) {
    auto dir = autostart_dir();
    if (!dir) return Answer::fail("Quenmoor can't find your home folder, so it can't change the login item");
    auto done = set_launch_at_login(*dir, executable_path(), ctx.args["enabled"].get<bool>());
    if (!done.ok()) return Answer::fail(done.error());
    return Answer::json(nullptr);
  });
  dispatcher_.set_body("save_window_layout", [this](CommandContext&) {
    // The window lives on the main thread; the worker waits for the save.
    auto done = std::make_shared<std::promise<void>>();
    auto saved = done->get_future();
    on_main([this, done] {
      save_window_state_now();
      done->set_value();
    });
    saved.wait();
    return Answer::json(nullptr);
  });
}

void Shell::framework_operation(const std::string& name, const Json& args,
                                std::shared_ptr<Responder> responder) {
  if (options_.test_harness && name.starts_with("test:")) {
    test_operation(name, args, std::move(responder));
    return;
  }
  if (auto refused = check_operation(name, config::kMainWindow, from_app_origin())) {
    responder->answer(Answer::fail(*refused));
    return;
  }
  if (name == "core:app|name") return responder->answer(Answer::json(std::string(config::kProductName)));
  if (name == "core:app|version") return responder->answer(Answer::json(std::string(config::kVersion)));
  if (name == "core:app|identifier") return responder->answer(Answer::json(std::string(config::kIdentifier)));
  if (name == "core:window|title") return responder->answer(Answer::json(gtk_window_get_title(window_)));
  if (name == "core:window|is_visible")
    return responder->answer(Answer::json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)))));
  if (name == "core:window|is_focused")
    return responder->answer(Answer::json(static_cast<bool>(gtk_window_is_active(window_))));
  if (name == "core:window|theme" || name == "core:window|set_theme") {
    GtkSettings* settings = gtk_settings_get_default();
    if (name == "core:window|set_theme") {
      const Json theme = args.value("theme", Json());
      if (!theme.is_null() && theme != "light" && theme != "dark")
        return responder->answer(Answer::fail("unknown theme " + theme.dump()));
      g_object_set(settings, "gtk-application-prefer-dark-theme", theme == "dark" ? TRUE : FALSE, nullptr);
      return responder->answer(Answer::json(nullptr));
    }
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return responder->answer(Answer::json(dark ? "dark" : "light"));
  }
  if (name == "core:event|listen" || name == "core:event|unlisten" || name == "core:event|emit" ||
      name == "core:event|emit_to") {
    return responder->answer(Answer::json(nullptr));
  }
  if (name == "plugin:opener|open_url") {
    const Json url = args.value("url", Json());
    if (!url.is_string()) return responder->answer(Answer::fail("the url to open is missing"));
    const std::string& u = url.get_ref<const std::string&>();
    if (!opener_allows(u)) return responder->answer(Answer::fail("Not allowed to open url " + u));
    open_externally(u.c_str());
    return responder->answer(Answer::json(nullptr));
  }
  if (name == "plugin:process|restart") {
    restart_requested_ = true;
    responder->answer(Answer::json(nullptr));
    quit();
    return;
  }
  if (name == "plugin:dialog|open") {
    const bool directory = args.value("directory", false);
    const bool multiple = args.value("multiple", false);
    const std::string title = args.value("title", std::string(directory ? "Choose a folder" : "Choose files"));
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), window_, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    auto* pending = new std::shared_ptr<Responder>(std::move(responder));
    g_object_set_data_full(G_OBJECT(chooser), "qm-multiple", GINT_TO_POINTER(multiple ? 1 : 0), nullptr);
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer d) {
                       auto* r = static_cast<std::shared_ptr<Responder>*>(d);
                       const bool many = g_object_get_data(G_OBJECT(dialog), "qm-multiple") != nullptr;
                       Json answer = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         Json list = Json::array();
                         for (GSList* f = files; f != nullptr; f = f->next) {
                           list.push_back(static_cast<char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                         answer = many ? list : (list.empty() ? Json() : list[0]);
                       }
                       (*r)->answer(Answer::json(answer));
                       delete r;
                       g_object_unref(dialog);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return;
  }
  if (name == "plugin:updater|check") {
    return responder->answer(Answer::fail("Updates are not in this build of Quenmoor yet."));
  }
  responder->answer(Answer::fail(name + " is not in this build of Quenmoor yet."));
}

// Operations the end-to-end tests drive the shell with; they exist only when
// the process was started with the test switch.
void Shell::test_operation(const std::string& name, const Json& args, std::shared_ptr<Responder> responder) {
  if (name == "test:channel|flood") {
    const uint64_t count = args.value("count", uint64_t{0});
    auto id = channel_id(args.value("onEvent", Json()));
    if (!id) return responder->answer(Answer::fail("onEvent is not a channel"));
    auto ch = channel(*id);
    runtime_.spawn([ch, count, responder] {
      for (uint64_t i = 0; i < count; ++i) ch->send(Json{{"n", i}});
      responder->answer(Answer::json(count));
    });
    return;
  }
  if (name == "test:window|state") {
    Json state = {{"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)))},
                  {"mapped", static_cast<bool>(gtk_widget_get_mapped(GTK_WIDGET(window_)))},
                  {"ever_mapped", ever_mapped_},
                  {"waiting_dot", dot_shown_}};
    return responder->answer(Answer::json(state));
  }
  if (name == "test:window|close") {
    responder->answer(Answer::json(nullptr));
    gtk_window_close(window_);
    return;
  }
  if (name == "test:app|pid") return responder->answer(Answer::json(static_cast<int64_t>(getpid())));
  if (name == "test:event|emit") {
    emit(args.value("event", std::string("test-event")), args.value("payload", Json()));
    return responder->answer(Answer::json(nullptr));
  }
  responder->answer(Answer::fail("Command " + name + " not allowed by ACL"));
}

}  // namespace qm::desktop
