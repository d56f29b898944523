/*
 * Shows GTK's native file picker and returns at once; the answer goes out later, from the response
 * handler on the main loop. Whatever that handler needs travels with the chooser, because
 * `options` may be gone by then.
 */
#include "dialogs.h"

namespace qm::desktop {

void show_open_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::shared_ptr<Responder> responder) {
  const std::string title = !options.title.empty()
                                ? options.title
                                : (options.directory ? "Choose a folder" : "Choose files");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent,
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
  // The first filter is the one shown at first, as the page listed them.
  for (const DialogFilter& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& pattern : f.patterns)
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  // Keeps the responder alive while the picker is open; the handler deletes this holder after
  // answering.
  auto* pending = new std::shared_ptr<Responder>(std::move(responder));
  // Zero is stored as a null pointer, so the handler reads any non-null value as `multiple`.
  g_object_set_data_full(G_OBJECT(chooser), "qm-multiple",
                         GINT_TO_POINTER(options.multiple ? 1 : 0), nullptr);
  g_signal_connect(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer d) {
        auto* r = static_cast<std::shared_ptr<Responder>*>(d);
        const bool many = g_object_get_data(G_OBJECT(dialog), "qm-multiple") != nullptr;
        // Stays null unless the user accepts, so cancelling and closing answer alike.
        Json answer = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          Json list = Json::array();
          for (GSList* f = files; f != nullptr; f = f->next) {
            // The name is copied into the list before GTK's string is freed.
            list.push_back(static_cast<char*>(f->data));
            g_free(f->data);
          }
          g_slist_free(files);
          answer = many ? list : (list.empty() ? Json() : list[0]);
        }
        (*r)->answer(Answer::json(answer));
        delete r;
        // Gives up the reference gtk_file_chooser_native_new returned, which had kept the picker
        // alive since it was shown.
        g_object_unref(dialog);
      }),
      pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace qm::desktop
