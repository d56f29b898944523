// The process-wide browser engine: at most one running browser with its
// protocol connection and its egress listener, the per-chat records the
// tabs' code keeps in it, and the start and close of that browser. Start-up
// and shutdown are serialised by one lock held across their waits, so a
// second caller waits and then finds the browser the first one started;
// every other field is behind a short-held lock of its own. Safe from any
// thread; the blocking operations run on a worker, never on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/uuid.h"
#include "browser/cdp.h"
#include "browser/egress.h"
#include "browser/error.h"
#include "browser/launch.h"
#include "browser/process.h"

namespace qm::browser {

inline constexpr std::string_view kNoProfileFolder = "the browser profile folder is not configured";

// A page target of a chat, and where the pane's pictures go: both belong to
// the tabs' and the pane's code.
struct BrowserTab;
class PaneSink;

struct ExpectedNavigation {
  enum class Kind { link, form };
  Kind kind = Kind::link;
  std::string address;
  bool get_form = false;
};

struct ChatBrowser {
  std::vector<std::shared_ptr<BrowserTab>> tabs;
  std::vector<std::pair<std::string, std::string>> tabs_at_hand_over;  // (id, title)
  std::vector<std::string> notes;
  std::optional<std::string> active_tab_id;
  std::optional<std::string> user_request;
  std::optional<ExpectedNavigation> expected_navigation;
  uint64_t generation = 0;
  unsigned pending_opens = 0;
  uint32_t tab_counter = 0;
  bool user_has_control = false;
};

struct PendingFileChooser {
  std::optional<int64_t> element;  // cleared once the chooser may no longer reach the page
  std::string tab;
  std::optional<std::string> site;
  uint64_t id = 0;
  Uuid chat;
};

struct PaneView {
  std::shared_ptr<PaneSink> sink;
  std::optional<Uuid> shown_chat;
  bool visible = false;
};

struct RunningBrowser {
  std::unique_ptr<BrowserProcess> process;
  std::string user_agent;
  std::shared_ptr<CdpConnection> connection;
};

// What a caller gets of the running browser.
struct BrowserHandle {
  std::shared_ptr<CdpConnection> connection;
  std::string user_agent;
};

class BrowserManager {
 public:
  static constexpr std::chrono::seconds kCloseLimit{2};

  // The tasks a newly set-up browser gets: they watch its own events for as
  // long as the connection lives.
  using ConnectedTasks = std::function<void(const std::shared_ptr<CdpConnection>&, CdpEventStream)>;

  struct Options {
    EnvironmentLookup environment = process_environment;
    std::shared_ptr<CdpClock> clock = steady_cdp_clock();
    // Where the listener looks names up and connects; tests map names here.
    Resolver resolver = system_resolver();
    Dialer dialer = direct_dialer();
    EgressLimits egress;
    // The browser's environment; the application's own when empty.
    std::vector<std::string> browser_environment;
    bool as_root = false;
  };

  BrowserManager();
  explicit BrowserManager(Options options);
  // Closes a browser still running, without its grace period.
  ~BrowserManager();
  BrowserManager(const BrowserManager&) = delete;
  BrowserManager& operator=(const BrowserManager&) = delete;

  void set_profile_dir(std::filesystem::path folder);
  std::optional<std::filesystem::path> profile_dir() const;
  void set_connected_tasks(ConnectedTasks tasks);

  // The running browser, started and set up when there is none (or its
  // connection closed); a running one is returned without a word to it.
  BResult<BrowserHandle> ensure_browser(const CancellationToken& token = {});
  // Browser.close, up to two seconds for it to go, then the end of its
  // process group; every chat record goes too.
  void shutdown();

  // What the egress listener refused lately.
  std::vector<Refusal> refusals() const;
  // The running browser's process id, none when there is none.
  std::optional<pid_t> browser_pid() const;

  // The records the tabs' code keeps here, each behind its own lock.
  std::mutex file_chooser_mutex;
  std::optional<PendingFileChooser> file_chooser;
  std::mutex pane_mutex;
  PaneView pane;
  std::mutex chats_mutex;
  std::map<Uuid, ChatBrowser> chats;
  std::mutex unclaimed_sessions_mutex;
  std::map<std::string, std::string> unclaimed_sessions;  // target id -> session id
  std::mutex site_approvals_mutex;
  std::map<Uuid, std::set<std::string>> site_approvals;
  std::atomic<uint64_t> next_generation{1};
  std::mutex chat_projects_mutex;
  std::map<Uuid, Uuid> chat_projects;
  std::atomic<uint64_t> next_file_chooser_id{1};
  std::mutex pane_viewport_mutex;
  std::pair<uint32_t, uint32_t> pane_viewport{1280, 800};

 private:
  BResult<BrowserHandle> start_browser(const CancellationToken& token);
  void forget_dead_browser();
  static void end_process(RunningBrowser& browser);

  Options options_;
  mutable std::mutex profile_dir_mutex_;
  std::optional<std::filesystem::path> profile_dir_;
  std::mutex tasks_mutex_;
  ConnectedTasks connected_tasks_;
  // Held across start-up and shutdown.
  mutable std::mutex browser_mutex_;
  std::optional<RunningBrowser> browser_;
  // The listener of the running browser, replaced by a fresh one for the
  // next browser after a shutdown.
  mutable std::mutex egress_mutex_;
  std::shared_ptr<EgressListener> egress_;
  std::optional<uint16_t> egress_port_;  // under the browser lock
};

namespace manager {
// The one manager of the application, made on first use.
BrowserManager& global();
}  // namespace manager

}  // namespace qm::browser
