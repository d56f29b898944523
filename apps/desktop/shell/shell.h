// The desktop shell: the one window `main` with the webview that shows the
// embedded interface, the application's own URI scheme and the `qmdash`
// scheme, the IPC bridge (commands in, answers, events and channel messages
// out), close handling, window state, the tray and the framework operations
// the page may use.
//
// One file per role: options.cc (switches), bridge.cc (page messages,
// responder, delivery queue), schemes.cc with app_scheme.cc and
// dashboard_scheme.cc (one handler per scheme), check_host.cc (the layout
// check's hidden views in a web context of their own), navigation.cc (the GTK side
// of desktop/bridge/navigation.h), window.cc (geometry, close, the dot), tray.cc,
// dialogs.cc, browser_opener.cc (sign-ins in the system browser),
// framework_ops.cc (the framework's operations, a table per
// namespace), heap_trim.cc (when freed heap goes back, on the watchdog's
// tick) and test_ops.cc (the test switch's operations); this file
// builds the window and runs the setup hook.
//
// Threading: everything GTK or WebKit is touched on the main thread only.
// Answers, events and channel messages may come from any thread; they are
// queued and handed to the main loop, and delivered to the page in the order
// they were queued.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "color_scheme.h"
#include "demonstration.h"
#include "desktop/app/runtime.h"
#include "desktop/bridge/event_listeners.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/diagnostics/reporter.h"
#include "desktop/notifications/notification_center.h"
#include "desktop/scheduler/scheduler.h"
#include "desktop/state/store_cell.h"
#include "desktop/state/window_state.h"
#include "heap_trim.h"
#include "options.h"
#include "page_watchdog.h"

namespace qm::desktop {

class ShellNotificationHost;
class PaneFileDialogs;
class CheckHostViews;

class Shell final : public App {
 public:
  explicit Shell(ShellOptions options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the hidden window and its webview and starts loading the page.
  // `app` may be null (tools that host the page without an application).
  void create_window(GtkApplication* app);
  // The setup hook: start-up records, services, the saved geometry, and the
  // window shown unless started in the background.
  void setup();
  // Brings the window back and refreshes the waiting-chat dot.
  void show_main_window();
  // Unminimizes, shows and focuses the window; main thread.
  void raise_window();
  // The window icon with or without the waiting-chat dot; main thread.
  void show_waiting_dot(bool shown);
  // The icon in every size the desktop may ask for, without the dot.
  void show_app_icon();
  // Whether the window is visible and focused; any thread.
  bool window_in_front() const;
  void quit();

  // Whether a close hides the window instead of ending the application.
  void set_resident_source(std::function<bool()> resident);
  // Makes this run a demonstration: the install key in memory only, model
  // requests to `router`. Before setup().
  void set_demonstration(DemonstrationRouter router) { demonstration_ = std::move(router); }
  bool demonstration() const { return demonstration_.has_value(); }
  // The tray icon with the scheduler's "Run task" items, or hidden (none);
  // main thread.
  void show_tray(const std::optional<std::vector<TrayTaskItem>>& tasks);
  // A click on a tray menu item; main thread.
  void tray_item_chosen(const std::string& id);

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  ManagedState& state() { return state_; }
  Runtime& runtime() { return runtime_; }
  // The browser pane's native file dialogs.
  PaneFileDialogs& pane_dialogs() { return *pane_dialogs_; }
  ColorScheme& color_scheme() { return color_scheme_; }
  const ShellOptions& options() const { return options_; }
  // Null until the setup hook has run.
  const std::shared_ptr<NotificationCenter>& notifications() const { return notifications_; }
  const std::shared_ptr<StoreCell>& store_cell() const { return store_cell_; }
  bool restart_requested() const { return restart_requested_; }
  void request_restart() { restart_requested_ = true; }
  bool ever_mapped() const { return ever_mapped_; }
  bool waiting_dot_shown() const { return dot_shown_; }
  // Listeners of the framework's event operations; emptied by every new page.
  EventListeners& listeners() { return listeners_; }

  // Saves size, position, maximized and fullscreen; best effort.
  void save_window_state_now();
  // Work at exit: waits for shutdown hooks up to their deadline.
  void prepare_exit();

  // App. An event reaches the page's own listeners and the channels of the
  // listeners registered through `core:event|listen`.
  std::shared_ptr<Channel> channel(uint64_t id) override;
  void emit(std::string_view event, const Json& payload) override;
  void refresh_notifications() override;
  void notify_turn(const Uuid& chat, const std::string& project_root, core::TurnEndReason reason,
                   std::chrono::milliseconds elapsed) override;
  ResourceTable* resource_table() override { return &resources_; }

  // What a restart starts: the installed form's current program, or none
  // (this executable again); and the program folder it belongs to.
  std::optional<std::filesystem::path> restart_program() const;
  std::filesystem::path program_folder() const;

  // Queues one delivery for the page of `generation`; any thread.
  void queue_delivery(std::string item, uint64_t generation);
  // Hands every queued delivery to the page; main thread.
  void flush_deliveries();
  uint64_t generation() const { return generation_.load(); }

  // Called on the main thread for each message of the page.
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  // A new page has committed: what was queued or registered for the old one
  // is dropped; main thread.
  void page_committed();

  // The page's watchdog (main thread): new limits take effect at once.
  PageWatchdog& watchdog() { return watchdog_; }
  void set_watchdog_limits(PageWatchdog::Limits limits);

 private:
  friend struct WindowSignals;
  friend struct DropSignals;
  friend struct LinkOpenerSignals;

  void install_bridge(WebKitUserContentManager* manager);
  // The interface's link opener (navigation.cc).
  void install_link_opener(WebKitUserContentManager* manager);
  // Pings the page every so often and loads it again when it stops
  // answering or its web process ends.
  void watch_page();
  void look_at_page();
  // Hands back what the process holds only to be quick next time (the
  // store's page caches, the allocator's free pages) once the page has been
  // quiet a while.
  void let_go_when_quiet();
  void reload_page(const char* why);
  // Once this version's page is up: versions older than the previous one go.
  void prune_old_versions_once();
  void install_builtin_bodies();
  void connect_window_signals(GtkWidget* window);
  void watch_drops();
  void create_tray();
  std::shared_ptr<SchedulerHost> make_scheduler_host();
  void restore_window_state();
  bool from_app_origin() const;
  void framework_operation(const std::string& name, const Json& args,
                           std::shared_ptr<Responder> responder);

  ShellOptions options_;
  Runtime runtime_;
  ManagedState state_;
  Dispatcher dispatcher_;
  std::string token_;
  std::function<bool()> resident_;
  std::optional<DemonstrationRouter> demonstration_;

  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  PageWatchdog watchdog_;
  guint watchdog_source_ = 0;
  // Looked at on the watchdog's tick.
  HeapTrimWait heap_trim_;
  WebKitWebContext* context_ = nullptr;
  ColorScheme color_scheme_;
  // The drag over the webview and its local paths, kept until it drops
  // (drop_target.cc); compared, never dereferenced.
  GdkDragContext* drag_ = nullptr;
  std::vector<std::string> drag_paths_;
  GObject* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;

  std::atomic<uint64_t> generation_{0};
  std::mutex queue_mu_;
  std::vector<std::pair<uint64_t, std::string>> queue_;
  bool flush_scheduled_ = false;

  WindowState geometry_{};
  bool ever_mapped_ = false;
  bool dot_shown_ = false;
  // Kept on the main thread from the window's signals, read from any thread.
  std::atomic<bool> window_visible_{false};
  std::atomic<bool> window_active_{false};
  std::shared_ptr<ShellNotificationHost> notification_host_;
  std::shared_ptr<StoreCell> store_cell_;
  std::shared_ptr<Notifications> notification_state_;
  std::shared_ptr<NotificationCenter> notifications_;
  EventListeners listeners_;
  // The page's resources (found and staged updates); dropped with the page.
  ResourceTable resources_;
  bool old_versions_pruned_ = false;
  bool restart_requested_ = false;
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<Reporter> reporter_;
  std::function<void()> scheduler_host_detach_;
  std::shared_ptr<CheckHostViews> check_host_;
  std::shared_ptr<PaneFileDialogs> pane_dialogs_;
};

// Whether the session bus's StatusNotifierWatcher reports a tray host.
bool tray_host_present();

}  // namespace qm::desktop
