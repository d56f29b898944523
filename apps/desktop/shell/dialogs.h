// The framework's file and folder pickers (`plugin:dialog|open`).
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "dialog_filters.h"

#include "desktop/commands/dispatcher.h"

namespace qm::desktop {

struct OpenDialogOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;                  // empty: "Choose a folder" or "Choose files"
  std::vector<DialogFilter> filters;  // none: every file
};

// Shows the picker over `parent` and answers the chosen path (or paths when
// `multiple`), or null when the user cancels. Main thread.
void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::shared_ptr<Responder> responder);

}  // namespace qm::desktop
