// The layout check's measuring host: each check gets a hidden view of its
// own in a web context of its own (an ephemeral one, made once), so a page
// that loops for ever blocks only that view's web process, which is ended
// at the check's deadline. The context serves the dashboard previews and,
// of the application's own files, the check host page alone; a view shows
// that page in its top frame and the measured copy in its frames, and takes
// one message: the check's answer, carrying the token given to its top
// frame only.
//
// Threading: `start` and `finish` may be called from any thread; the views
// are made, driven and dropped on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/previews/layout_check.h"

namespace qm::desktop {

class Shell;

class CheckHostViews final : public MeasuringHost,
                             public std::enable_shared_from_this<CheckHostViews> {
 public:
  explicit CheckHostViews(Shell* shell);
  ~CheckHostViews() override;

  Result<void, std::string> start(const Request& request) override;
  void finish(const std::string& id, bool timed_out) override;

  // Live views; main thread.
  size_t live_views() const;

  struct View;
  // From a view's signals; main thread.
  void answer(const Json& args);
  void process_ended(const std::string& id);

 private:
  void open(const Request& request);  // main thread
  void drop(const std::string& id, bool end_process);
  WebKitWebContext* context();

  Shell* shell_;
  WebKitWebContext* context_ = nullptr;                 // main thread
  std::map<std::string, std::unique_ptr<View>> views_;  // main thread
};

// The check host page and the files it loads: all the check's context
// serves of the application's own.
bool is_check_host_file(std::string_view path);

}  // namespace qm::desktop
