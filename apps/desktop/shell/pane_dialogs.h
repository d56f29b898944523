// The native file dialog a page's file field opens in the browser pane:
// a GtkFileChooserNative over the main window, built on the main loop.
// Under the test switch the next dialog can be answered with given paths
// instead of being shown; the last request is kept for the tests to read.
// Thread-safe: `open` may be called from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/browser/pane_commands.h"

namespace qm::desktop {

class Shell;

class PaneFileDialogs final : public FileDialogs {
 public:
  explicit PaneFileDialogs(Shell& shell) : shell_(shell) {}
  void open(FileDialogRequest request, std::function<void(PickedFiles)> done) override;

  // The test switch's answer to the next dialog: its paths, or a cancel.
  void answer_next(PickedFiles files);
  std::optional<FileDialogRequest> last_request();

 private:
  Shell& shell_;
  std::mutex mutex_;
  std::optional<PickedFiles> next_answer_;
  std::optional<FileDialogRequest> last_;
};

}  // namespace qm::desktop
