#include "shell.h"

#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "app_icon.h"
#include "base/json_limits.h"
#include "base/log.h"
#include "base/random.h"
#include "bedrock/retry.h"
#include "bridge.h"
#include "bridge_script.h"
#include "browser/manager.h"
#include "browser_opener.h"
#include "check_host.h"
#include "code_pages.h"
#include "connectors_common/http.h"
#include "desktop/accounts/accounts.h"
#include "desktop/app/app_config.h"
#include "desktop/app/resources.h"
#include "desktop/bridge/embedded_files.h"
#include "desktop/bridge/permissions.h"
#include "desktop/browser/test_sites.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/commands.h"
#include "desktop/connections/google_account.h"
#include "desktop/connections/google_backends.h"
#include "desktop/connections/microsoft_account.h"
#include "desktop/diagnostics/reporter.h"
#include "desktop/notifications/notifications.h"
#include "desktop/previews/dashboards.h"
#include "desktop/previews/layout_check.h"
#include "desktop/projects/project_steps.h"
#include "desktop/scheduler/autostart.h"
#include "desktop/state/platform_paths.h"
#include "desktop/state/startup_log.h"
#include "desktop/turns/active_turns.h"
#include "desktop/turns/python_warmth.h"
#include "desktop/turns/turn_runner.h"
#include "desktop/turns/turn_setup.h"
#include "desktop/updates/updater.h"
#include "drawing_pool.h"
#include "keys/keychain.h"
#include "main_loop.h"
#include "mcp/connection.h"
#include "navigation_policy.h"
#include "pane_dialogs.h"
#include "schemes.h"
#include "store/store.h"
#include "web_memory.h"

namespace qm::desktop {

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
  void run_waiting(std::function<void(const CancellationToken&)> work,
                   std::function<void()> on_cancel) override {
    std::unique_lock lock(mu_);
    if (shell_ != nullptr) {
      shell_->runtime().spawn_long(std::move(work), std::move(on_cancel));
      return;
    }
    lock.unlock();
    on_cancel();
  }

 private:
  std::mutex mu_;
  Shell* shell_;
};

struct ShellSignals {
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(data)->page_committed();
  }

  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                 gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Quenmoor");
    webkit_application_info_set_version(info, 0, 12, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) {
                       return static_cast<Shell*>(d)->view();
                     }),
                     data);
  }
};

Shell::Shell(ShellOptions options)
    : options_(options), dispatcher_(*this, state_, runtime_), token_(random_hex(32)) {
  install_builtin_bodies();
}

Shell::~Shell() {
  // The store may outlive the shell in a job still holding it; the pool
  // does not.
  if (store_cell_) store_cell_->lend_workers({});
  if (scheduler_) scheduler_->shutdown();
  if (scheduler_host_detach_) scheduler_host_detach_();
  if (notification_host_) notification_host_->detach();
  if (tray_ != nullptr) g_object_unref(tray_);
}

void Shell::set_resident_source(std::function<bool()> resident) { resident_ = std::move(resident); }

void Shell::create_window(GtkApplication* app) {
  app_ = app;
  color_scheme_.start();
  // An ephemeral data manager: the interface keeps its state through the
  // store, never in browser storage.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  context_ = new_lean_web_context(data);
  g_object_unref(data);
  register_schemes(context_, this);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(ShellSignals::automation_started),
                     this);
  }
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  install_bridge(manager);
  install_link_opener(manager);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager,
                   "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, options_.test_harness ? TRUE : FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  lean_view_settings(settings);
  g_signal_connect(view_, "load-changed", G_CALLBACK(ShellSignals::load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), this);
  watch_drops();

  GtkWidget* window =
      app != nullptr ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, std::string(config::kWindowTitle).c_str());
  gtk_window_set_default_size(window_, config::kWidth, config::kHeight);
  GdkGeometry hints{};
  hints.min_width = config::kMinWidth;
  hints.min_height = config::kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  show_app_icon();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  connect_window_signals(window);
  // What the window drew through lately is let go once it stops drawing.
  hand_back_drawing_pool_when_quiet(window, HeapTrimWait::kQuiet);
  geometry_ = {config::kWidth, config::kHeight, 0, 0, false, false};

  webkit_web_view_load_uri(view_, std::string(config::kStartPage).c_str());
  watch_page();
}

namespace {

// One ping out, and whose answer it waits for.
struct PagePing {
  Shell* shell;
  uint64_t id;
};

}  // namespace

void Shell::watch_page() {
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        // Its own end, asked for by a reload, is followed by that reload.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        static_cast<Shell*>(data)->reload_page("its web process ended");
      }),
      this);
  set_watchdog_limits(watchdog_.limits());
}

void Shell::set_watchdog_limits(PageWatchdog::Limits limits) {
  watchdog_.set_limits(limits);
  if (watchdog_source_ != 0) g_source_remove(watchdog_source_);
  watchdog_source_ = g_timeout_add(
      static_cast<guint>(limits.every.count()),
      +[](gpointer data) -> gboolean {
        static_cast<Shell*>(data)->look_at_page();
        return G_SOURCE_CONTINUE;
      },
      this);
}

void Shell::let_go_when_quiet() {
  // On a blocking worker: a long read may hold the store's locks, and
  // trimming a large heap takes a while; neither belongs on this thread.
  runtime_.spawn_blocking([cell = store_cell_, stop = runtime_.stopping()] {
    if (stop.cancelled()) return;
    if (auto store = cell ? cell->if_open() : nullptr) {
      // What the log holds goes into the database file while nothing is
      // written, so that the file alone holds the chats (a copy, a backup)
      // until the next write.
      if (auto emptied = store->checkpoint(); !emptied.ok()) {
        log::warn("tolvane_app::store", "the store's log was not emptied while quiet",
                  {{"error", emptied.error().headline()}});
      }
      if (stop.cancelled()) return;
      // The pages of the chats read lately, decrypted: read again when needed.
      store->release_memory();
    }
    if (stop.cancelled()) return;
    trim_heap();
    if (stop.cancelled()) return;
    // The start's code and constants, ours and those of the libraries of
    // our own work, and whatever ran since: what runs at rest comes back
    // as it runs.
    hand_back_start_pages();
  });
}

void Shell::look_at_page() {
  if (heap_trim_.due(HeapTrimWait::Clock::now())) let_go_when_quiet();
  switch (watchdog_.look(PageWatchdog::Clock::now())) {
    case PageWatchdog::Step::wait:
      return;
    case PageWatchdog::Step::reload:
      // The page is stuck: a frame's script that never yields holds the
      // whole web process, so it is ended rather than waited for.
      webkit_web_view_terminate_web_process(view_);
      reload_page("it stopped answering");
      return;
    case PageWatchdog::Step::ping:
      break;
  }
  // A constant script: nothing of the page's goes into it.
  static constexpr char kPing[] = "1";
  webkit_web_view_evaluate_javascript(
      view_, kPing, -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PagePing> ping(static_cast<PagePing*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          ping->shell->watchdog().answered(ping->id);
          g_object_unref(value);
        }
        if (error != nullptr) g_error_free(error);
      },
      new PagePing{this, watchdog_.ping_id()});
}

void Shell::reload_page(const char* why) {
  log::warn("tolvane_app::watchdog", "the interface's page was loaded again", {{"why", why}});
  watchdog_.reloaded();
  webkit_web_view_load_uri(view_, std::string(config::kStartPage).c_str());
}

std::optional<std::filesystem::path> Shell::restart_program() const {
  auto updater = state_.get<Updater>(Service::updater);
  return updater ? desktop::restart_program(updater->settings()) : std::nullopt;
}

std::filesystem::path Shell::program_folder() const {
  auto updater = state_.get<Updater>(Service::updater);
  return updater ? updater->settings().program_root : std::filesystem::path();
}

void Shell::prune_old_versions_once() {
  if (old_versions_pruned_) return;
  old_versions_pruned_ = true;
  auto updater = state_.get<Updater>(Service::updater);
  if (!updater || !updater->installed()) return;
  runtime_.spawn_blocking(
      [root = updater->settings().program_root] { updates::remove_old_versions(root); });
}

void Shell::setup() {
  log_start_up();
  // Before anything makes the browser's manager: the test switch's sites.
  if (auto sites = browser_options_for_run(options_.test_harness))
    browser::manager::configure_global(std::move(*sites));
  install_browser_commands(
      dispatcher_, std::make_shared<BrowserPane>(browser::manager::global(), pane_dialogs_));
  // The browser keeps its profile beside the event database. Without a data
  // folder there is none, and the browser says so when a page is asked for.
  if (const auto db = events_db_path())
    browser::manager::global().set_profile_dir(db->parent_path() / "browser-profile");
  // Each tab's events, pop-ups and background closes run on the app's pools.
  browser::manager::global().set_runtime(&runtime_);
  // The store opens on first use, on a worker: a locked or missing database
  // never holds up the window.
  // A demonstration keeps its install key in memory: it needs no keyring,
  // and its database goes at exit anyway.
  std::shared_ptr<keys::Keychain> keychain;
  if (demonstration_) {
    keychain = std::make_shared<keys::MemoryKeychain>();
  } else {
    keychain = std::make_shared<keys::LibsecretKeychain>();
  }
  mcp::set_mcp_keychain(keychain);
  std::shared_ptr<keys::Keychain> account_keychain = keychain;
  store_cell_ = StoreCell::for_app_data(keychain);
  // A long chat opened whole is decoded on the short pool beside its read.
  store_cell_->lend_workers(
      [this](std::function<void()> job) { return runtime_.spawn(std::move(job)); });
  // The connectors keep their refresh tokens in the same credential store.
  auto connections = std::make_shared<ConnectionServices>();
  connections->keychain = keychain;
  connections->google_hosts = connectors::google::google_hosts_for_run(options_.test_harness);
  connections->microsoft = connectors::microsoft::microsoft_settings_for_run(options_.test_harness);
  connections->open_browser = &open_in_default_browser;
  state_.manage(Service::connections, std::move(connections));
  notification_state_ = std::make_shared<Notifications>();
  // Notifications show the application's own icon, drawn as the window's.
  notification_state_->set_image(
      {kNotificationIcon, kNotificationIcon, app_icon_rgba(kNotificationIcon)});
  state_.manage(Service::resources,
                std::make_shared<Resources>(Resources::folder_beside(executable_path())));
  state_.manage(Service::store, store_cell_);
  // Dashboards are measured in hidden views of their own web context.
  auto dashboards = std::make_shared<Dashboards>();
  check_host_ = std::make_shared<CheckHostViews>(this);
  dashboards->set_layout_checks(
      std::make_shared<LayoutChecks>(*dashboards, check_host_, steady_check_clock()));
  state_.manage(Service::dashboards, dashboards);
  notification_host_ = std::make_shared<ShellNotificationHost>(this);
  notifications_ = std::make_shared<NotificationCenter>(
      notification_host_, notification_state_, store_cell_, notification_sender(executable_path()));
  // Chats left waiting in the last run show the dot from the start.
  notifications_->refresh_notifications();
  if (demonstration_) {
    state_.manage(Service::accounts, std::make_shared<Accounts>(std::make_shared<FixedRouterAuth>(
                                         demonstration_->base_url, demonstration_->token)));
    // A new project of the demonstration starts with the sample files, so
    // that the tools have something real to show.
    dispatcher_.set_body("create_project", [cell = store_cell_](CommandContext& ctx) {
      auto made = create_project_step(*cell, text_arg(ctx, "title"));
      if (!made.ok()) return Answer::fail(made.error());
      const std::string root = made->value("root", "");
      auto copied = copy_demonstration_samples(
          std::filesystem::path(executable_path()).parent_path() / "demonstration-sample", root);
      if (!copied.ok()) {
        log::warn("desktop::demonstration", "the sample files were not copied",
                  {{"error", copied.error()}});
        return Answer::json(std::move(*made));
      }
      // The view again, now with the files.
      auto view = open_project_step(*cell, root);
      return view.ok() ? Answer::json(std::move(*view)) : Answer::json(std::move(*made));
    });
  } else {
    // The account service is never built under the demonstration switch.
    state_.manage(
        Service::accounts,
        Accounts::open(
            Accounts::for_run(options_.test_harness), store_cell_, account_keychain, runtime_,
            [this](const Json& state) { emit("account-state", state); }, &open_in_default_browser));
    // Model calls trust what the connectors trust: a test run's authority
    // under the test switch only.
    if (auto roots = connectors::connector_trust().roots_pem)
      bedrock::trust_for_model_calls(std::move(*roots));
  }
  // Error reports go with the account the accounts service holds; the task
  // starts once that service exists.
  Reporter::Services reporting;
  reporting.runtime = &runtime_;
  reporting.cell = store_cell_;
  reporting.auth = [accounts = state_.get<Accounts>(Service::accounts)] {
    return accounts ? accounts->router_auth() : nullptr;
  };
  reporter_ = std::make_shared<Reporter>(std::move(reporting));
  state_.manage(Service::reporter, reporter_);
  reporter_->ensure_uploader();
  state_.manage(Service::updater, std::make_shared<Updater>(updater_settings_from_environment(
                                      options_.test_harness, std::string(config::kVersion))));
  if (app_ != nullptr) create_tray();
  restore_window_state();
  if (!options_.background) raise_window();

  // The scheduler starts last; a close hides the window only while a task
  // keeps the application resident and a tray host can bring it back.
  SchedulerServices services;
  services.runtime = &runtime_;
  services.cell = store_cell_;
  services.host = make_scheduler_host();
  services.turn.skills_dir = state_.get<Resources>(Service::resources)->skills.string();
  services.turn.wasm_exec_dir = state_.get<Resources>(Service::resources)->wasm_exec.string();
  services.turn.mail_backends =
      google_mail_backends(runtime_, state_.get<ConnectionServices>(Service::connections));
  services.turn.layout_checker = layout_checker_of(dashboards, dashboards->layout_checks());
  if (auto accounts = state_.get<Accounts>(Service::accounts)) {
    services.turn.router = accounts->router_auth();
    // Runs that wait for the network probe the account service's address.
    if (accounts->service()) services.account_base_url = accounts->service()->api_base_url();
  }
  scheduler_ = Scheduler::start(std::move(services), options_.background);
  state_.manage<Scheduler, TurnScheduler>(Service::scheduler, scheduler_);
  // The sandbox's first run is made ready when a project opens
  // (python_warmth.h), not at start-up, and its sidecars ended after a
  // quiet period. The end-to-end runs leave the first run's preparation to
  // the run itself: each launch would pay for a sidecar most never use; a
  // run with no model to reach never prepares it.
  const auto accounts = state_.get<Accounts>(Service::accounts);
  keep_python_warm(
      runtime_, state_.get<Resources>(Service::resources)->wasm_exec.string(),
      prepares_python_ahead(options_.test_harness,
                            accounts != nullptr && accounts->router_auth() != nullptr));
  if (!resident_)
    resident_ = [this] { return scheduler_ && scheduler_->resident() && tray_host_present(); };
}

void Shell::show_main_window() {
  if (notifications_) {
    notifications_->show_main_window();
  } else {
    raise_window();
  }
}

void Shell::quit() {
  if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
}

void Shell::prepare_exit() {
  save_window_state_now();
  // A turn still running ends as a stopped one: its chat records the end and
  // its open approved calls their interrupted results, and the exit's wait
  // for idle work lasts only as long as that takes.
  ActiveTurns::global().cancel_all();
  // The scheduler's loop and worker end at their next wait.
  if (scheduler_) scheduler_->shutdown();
  // Notifications on screen stop waiting for a click that could only reach a
  // closing window.
  if (notification_state_) notification_state_->stop_waiting();
  // The browser gets two seconds to save its profile and go; then its
  // processes are ended, so none outlives the application.
  browser::manager::global().shutdown();
  // The Python runner and the document checker outlive the runtime whose
  // timer they were given.
  if (auto resources = state_.get<Resources>(Service::resources))
    end_python_warmth(resources->wasm_exec.string());
}

void Shell::refresh_notifications() {
  if (notifications_) notifications_->refresh_notifications();
}

void Shell::notify_turn(const Uuid& chat, const std::string& project_root,
                        core::TurnEndReason reason, std::chrono::milliseconds elapsed) {
  if (notifications_) notifications_->notify_turn(chat, project_root, reason, elapsed);
}

std::shared_ptr<Channel> Shell::channel(uint64_t id) {
  return std::make_shared<WebChannel>(this, id);
}

void Shell::install_builtin_bodies() {
  qm::desktop::install_builtin_bodies(dispatcher_);
  install_command_bodies(dispatcher_);
  pane_dialogs_ = std::make_shared<PaneFileDialogs>(*this);

  dispatcher_.set_body("launch_at_login", [](CommandContext&) {
    auto dir = autostart_dir();
    if (!dir)
      return Answer::fail("Quenmoor can't find your home folder, so it can't check the login item");
    auto enabled = launch_at_login_enabled(*dir);
    if (!enabled.ok()) return Answer::fail(enabled.error());
    return Answer::json(*enabled);
  });
  dispatcher_.set_body("set_launch_at_login", [this](CommandContext& ctx) {
    auto dir = autostart_dir();
    if (!dir)
      return Answer::fail(
          "Quenmoor can't find your home folder, so it can't change the login item");
    // The installed form's launcher, so that a login after an update starts the new version.
    const auto installed = restart_program();
    auto done = set_launch_at_login(*dir, installed ? installed->string() : executable_path(),
                                    ctx.args["enabled"].get<bool>());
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

}  // namespace qm::desktop
