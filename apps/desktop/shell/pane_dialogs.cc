/*
 * Answers a request for files either from a prepared answer or by showing a native chooser. Each
 * request is recorded first, and a prepared answer is used up by the first request that finds it.
 * Both paths end on the main loop, where the callback gets the result. The mutex guards only the
 * recorded request and the prepared answer, which other threads may touch.
 */
#include "pane_dialogs.h"

#include <gtk/gtk.h>

#include <cctype>

#include "main_loop.h"
#include "shell.h"

namespace qm::desktop {
namespace {

// GTK's patterns match case-sensitively; a site that accepts ".pdf" takes
// "REPORT.PDF" too.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  // As unsigned char, bytes above 127 stay valid arguments for isalpha. "pdf" becomes
  // "*.[pP][dD][fF]".
  for (const unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // A pattern character in the extension becomes "?", which matches any one character, so it
      // cannot open a bracket set or match a longer run.
      pattern += '?';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

struct PendingDialog {
  std::function<void(PickedFiles)> done;
};

}  // namespace

void PaneFileDialogs::answer_next(PickedFiles files) {
  std::lock_guard lock(mutex_);
  next_answer_ = std::move(files);
}

std::optional<FileDialogRequest> PaneFileDialogs::last_request() {
  std::lock_guard lock(mutex_);
  return last_;
}

void PaneFileDialogs::open(FileDialogRequest request, std::function<void(PickedFiles)> done) {
  std::optional<PickedFiles> scripted;
  {
    // The lock ends with this block: on_main may run the callback at once, and a callback that
    // came back to answer_next or last_request would deadlock on a held mutex.
    std::lock_guard lock(mutex_);
    last_ = request;
    scripted = std::exchange(next_answer_, std::nullopt);
  }
  if (scripted) {
    on_main([done = std::move(done), files = std::move(*scripted)] { done(files); });
    return;
  }
  on_main([this, request = std::move(request), done = std::move(done)]() mutable {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.c_str(), shell_.window(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), request.multiple);
    if (request.filter) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, request.filter->first.c_str());
      for (const std::string& extension : request.filter->second)
        gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    // The handler owns the PendingDialog and the chooser's reference, and releases both once the
    // callback has run.
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer d) {
                       auto* pending = static_cast<PendingDialog*>(d);
                       PickedFiles picked;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         std::vector<std::filesystem::path> paths;
                         // The caller owns the list and its strings: each string is freed once
                         // copied into a path, then the list itself.
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         for (GSList* f = files; f != nullptr; f = f->next) {
                           paths.emplace_back(static_cast<char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                         // Accepting without any local file name leaves the result as it is after
                         // a cancel.
                         if (!paths.empty()) picked = std::move(paths);
                       }
                       pending->done(std::move(picked));
                       delete pending;
                       g_object_unref(dialog);
                     }),
                     new PendingDialog{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

}  // namespace qm::desktop
