// The tray icon and its menu, shown while the scheduler keeps the
// application resident, and the scheduler's view of the shell.
#include <libayatana-appindicator/app-indicator.h>

#include "app_icon.h"
#include "desktop/app/app_config.h"
#include "main_loop.h"
#include "shell.h"
#include "tray_host.h"

namespace qm::desktop {
namespace {

// The menu item's id, kept on the widget for its handler.
constexpr const char* kItemId = "qm-tray-id";

// The watch of the process's one tray, kept on the indicator: a close reads
// the answer the watcher last gave instead of asking it then. Main thread.
constexpr const char* kHostWatch = "qm-tray-host";
TrayHostWatch* tray_host = nullptr;

void drop_host_watch(gpointer watch) {
  if (tray_host == watch) tray_host = nullptr;
  delete static_cast<TrayHostWatch*>(watch);
}

void on_item(GtkMenuItem* item, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId));
  if (id != nullptr) shell->tray_item_chosen(id);
}

GtkWidget* menu_item(Shell* shell, const std::string& label, const std::string& id) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  g_object_set_data_full(G_OBJECT(item), kItemId, g_strdup(id.c_str()), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(on_item), shell);
  return item;
}

}  // namespace

// The scheduler reaches the window, the tray and the notifications through
// this; the shell detaches it when it goes.
class ShellSchedulerHost final : public SchedulerHost,
                                 public std::enable_shared_from_this<ShellSchedulerHost> {
 public:
  explicit ShellSchedulerHost(Shell* shell) : shell_(shell) {}
  void detach() {
    std::lock_guard lock(mu_);
    shell_ = nullptr;
  }
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    if (shell_ != nullptr) shell_->emit(event, payload);
  }
  void show_main_window() override {
    on_main([self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      if (self->shell_ != nullptr) self->shell_->show_main_window();
    });
  }
  void quit() override {
    on_main([self = shared_from_this()] {
      std::lock_guard lock(self->mu_);
      if (self->shell_ != nullptr) self->shell_->quit();
    });
  }
  void notify_run_outcome(const Uuid& chat, const std::string& name, const RunEnd& end) override {
    std::lock_guard lock(mu_);
    if (shell_ == nullptr || !shell_->notifications()) return;
    std::optional<core::TurnEndReason> reason;
    std::optional<std::string> failure;
    if (const auto* r = std::get_if<core::TurnEndReason>(&end))
      reason = *r;
    else
      failure = std::get<std::string>(end);
    shell_->notifications()->notify_run_outcome(chat, name, reason, failure);
  }
  Result<void, std::string> set_tray(
      const std::optional<std::vector<TrayTaskItem>>& tasks) override {
    on_main([self = shared_from_this(), tasks] {
      std::lock_guard lock(self->mu_);
      if (self->shell_ != nullptr) self->shell_->show_tray(tasks);
    });
    return {};
  }

 private:
  std::mutex mu_;
  Shell* shell_;
};

std::shared_ptr<SchedulerHost> Shell::make_scheduler_host() {
  auto host = std::make_shared<ShellSchedulerHost>(this);
  scheduler_host_detach_ = [host] { host->detach(); };
  return host;
}

void Shell::create_tray() {
  AppIndicator* indicator =
      app_indicator_new(std::string(config::kIdentifier).c_str(), "applications-office",
                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, "Quenmoor");
  // The app's own picture, from a file the host reads; the stock icon stays
  // when it cannot be written.
  const std::string icon = tray_icon_path();
  if (write_icon_png(icon, kTrayIcon))
    app_indicator_set_icon_full(indicator, icon.c_str(), "Quenmoor");
  // Hidden until the scheduler says a task keeps the application resident.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  tray_ = G_OBJECT(indicator);
  // Without a host a hidden window could not be brought back or quit, so a
  // close then ends the application; the watch says which it is.
  auto* watch = new TrayHostWatch(g_application_get_dbus_connection(G_APPLICATION(app_)));
  g_object_set_data_full(tray_, kHostWatch, watch, drop_host_watch);
  tray_host = watch;
  show_tray(std::nullopt);
}

void Shell::show_tray(const std::optional<std::vector<TrayTaskItem>>& tasks) {
  if (tray_ == nullptr) return;
  auto* indicator = APP_INDICATOR(tray_);
  if (!tasks) {
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    return;
  }
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(this, "Open Quenmoor", "open"));
  GtkWidget* run = gtk_menu_item_new_with_label("Run task");
  GtkWidget* submenu = gtk_menu_new();
  for (const auto& t : *tasks)
    gtk_menu_shell_append(GTK_MENU_SHELL(submenu), menu_item(this, t.label, t.id));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(run), submenu);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), run);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(this, "Quit Quenmoor", "quit"));
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  tray_menu_ = menu;
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void Shell::tray_item_chosen(const std::string& id) {
  if (scheduler_) {
    scheduler_->tray_item_chosen(id);
  } else if (id == "open") {
    show_main_window();
  } else if (id == "quit") {
    quit();
  }
}

bool tray_host_present() { return tray_host != nullptr && tray_host->present(); }

}  // namespace qm::desktop
