// The tray icon and its menu.
#include <libayatana-appindicator/app-indicator.h>

#include "desktop/app_config.h"
#include "shell.h"

namespace qm::desktop {

void Shell::create_tray() {
  AppIndicator* indicator =
      app_indicator_new(std::string(config::kIdentifier).c_str(), "applications-office",
                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  tray_menu_ = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label("Open Quenmoor");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit Quenmoor");
  g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                     static_cast<Shell*>(d)->show_main_window();
                   }),
                   this);
  g_signal_connect(quit, "activate",
                   G_CALLBACK(+[](GtkMenuItem*, gpointer d) { static_cast<Shell*>(d)->quit(); }),
                   this);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(tray_menu_), quit);
  gtk_widget_show_all(tray_menu_);
  app_indicator_set_menu(indicator, GTK_MENU(tray_menu_));
  app_indicator_set_title(indicator, "Quenmoor");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray_ = G_OBJECT(indicator);
}

}  // namespace qm::desktop
