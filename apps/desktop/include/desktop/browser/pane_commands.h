// The browser pane's side of the engine: the pane's commands (its view and
// size, the address bar, the tab strip, page dialogs, history and the
// user's input), the sink through which the engine reaches the pane's
// channel, and the native file dialog a page's file field opens. Every
// command acts on one `BrowserManager` and holds none of its locks across
// a wait on the browser. Safe from any thread; the commands block on the
// browser and run as the runtime's tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "browser/manager.h"
#include "desktop/app/channel.h"

namespace qm::desktop {

// A command's answer (JSON) or its sentence.
using PaneOutcome = Result<Json, std::string>;

// What a native file-open dialog is asked to show.
struct FileDialogRequest {
  std::string title;
  // The one named filter of extensions (without dots), when there is one.
  std::optional<std::pair<std::string, std::vector<std::string>>> filter;
  bool multiple = false;
  bool operator==(const FileDialogRequest&) const = default;
};

using PickedFiles = std::optional<std::vector<std::filesystem::path>>;

// The platform's file dialog. `open` returns at once; `done` runs once,
// with the picks (none when cancelled), when the user closes the dialog.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  virtual void open(FileDialogRequest request, std::function<void(PickedFiles)> done) = 0;
};

inline constexpr const char* kSiteFilesFilter = "Files this site accepts";

// The dialog a page's file chooser opens.
FileDialogRequest file_dialog_request(const browser::FileChooserRequest& request);

class BrowserPane {
 public:
  // The longest texts taken from the page's side.
  static constexpr size_t kMaxPromptText = 10'000;
  static constexpr size_t kMaxInsertedText = 10'000;
  static constexpr size_t kMaxCompositionText = 1'000;
  static constexpr size_t kMaxKeyName = 32;
  static constexpr double kMaxWheelDelta = 5000;

  // `dialogs` may be null: a page's file chooser then finds no dialog and
  // is answered as cancelled.
  BrowserPane(browser::BrowserManager& manager, std::shared_ptr<FileDialogs> dialogs);

  PaneOutcome view(const std::optional<std::string>& session,
                   const std::optional<std::string>& project, bool visible,
                   std::shared_ptr<Channel> channel, const CancellationToken& token = {});
  PaneOutcome resize(uint32_t width, uint32_t height, const CancellationToken& token = {});
  PaneOutcome navigate(const std::string& session, const std::optional<std::string>& tab_id,
                       const std::string& input, const CancellationToken& token = {});
  PaneOutcome tab(const std::string& session, const std::string& action,
                  const std::optional<std::string>& tab_id, const CancellationToken& token = {});
  PaneOutcome dialog(const std::string& session, bool accept,
                     const std::optional<std::string>& text, const CancellationToken& token = {});
  PaneOutcome input(const std::string& session, const Json& event,
                    const CancellationToken& token = {});
  PaneOutcome history(const std::string& session, const std::string& action,
                      const CancellationToken& token = {});

  browser::BrowserManager& manager() { return manager_; }

 private:
  // What a press or key activation in the page will start, or nothing.
  std::optional<browser::Activation> analyse_press(browser::BrowserTab& tab, double x, double y,
                                                   const CancellationToken& token);
  std::optional<browser::Activation> analyse_key(browser::BrowserTab& tab,
                                                 browser::DomIndex::Key key,
                                                 const CancellationToken& token);

  browser::BrowserManager& manager_;
  std::shared_ptr<FileDialogs> dialogs_;
};

}  // namespace qm::desktop
