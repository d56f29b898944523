// Files dropped on the webview. WebKit asks for the drag's data while the
// drag moves over it, and hands the page File objects without paths; the
// shell keeps the URI list of the drag in progress and, when the drop
// lands, sends its local paths to the page as "drag-drop" {paths}. WebKit
// still handles the drop itself (the page's drop event fires as usual).
#include "dropped_files.h"
#include "shell.h"

namespace qm::desktop {

struct DropSignals {
  static void data_received(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data,
                            guint, guint, gpointer d) {
    auto* self = static_cast<Shell*>(d);
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return;
    std::vector<std::string> list;
    for (gchar** u = uris; *u != nullptr && list.size() < kMaxDroppedFiles; ++u)
      list.emplace_back(*u);
    g_strfreev(uris);
    self->drag_ = drag;
    self->drag_paths_ = dropped_paths(list);
  }

  static gboolean drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint, gpointer d) {
    auto* self = static_cast<Shell*>(d);
    if (drag == self->drag_ && !self->drag_paths_.empty()) {
      self->emit("drag-drop", Json{{"paths", self->drag_paths_}});
    }
    self->drag_ = nullptr;
    self->drag_paths_.clear();
    return FALSE;  // WebKit's own handling goes on
  }
};

void Shell::watch_drops() {
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(DropSignals::data_received), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(DropSignals::drop), this);
}

}  // namespace qm::desktop
