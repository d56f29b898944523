// The process-wide browser engine: at most one running browser with its
// protocol connection and its egress listener, the per-chat records the
// tabs' code keeps in it, and the start and close of that browser. Start-up
// and shutdown are serialised by one lock held across their waits, so a
// second caller waits and then finds the browser the first one started;
// every other field is behind a short-held lock of its own. Safe from any
// thread; the blocking operations run on a worker, never on the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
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
#include "base/runtime.h"
#include "base/uuid.h"
#include "browser/cdp.h"
#include "browser/egress.h"
#include "browser/error.h"
#include "browser/launch.h"
#include "browser/process.h"
#include "browser/tab.h"

namespace qm::browser {

inline constexpr std::string_view kNoProfileFolder = "the browser profile folder is not configured";

inline constexpr std::string_view kChatDeleted = "This chat was deleted.";
inline constexpr std::string_view kTooManyTabs =
    "This chat's browser already has 10 tabs open. Close one before opening another.";
inline constexpr std::string_view kUserHasControl =
    "The user is controlling the browser right now. Stop and wait: they will hand control back "
    "and tell you in the chat, then take a new snapshot.";
inline constexpr std::string_view kCloseLogTarget = "tolvane_browser::manager::close";

struct ChatBrowser {
  static constexpr size_t kMaxTabs = 10;
  static constexpr size_t kMaxNotes = 64;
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
  // The chat's own browser context, in the browser of that connection.
  std::optional<std::string> browser_context;
  std::weak_ptr<CdpConnection> context_connection;

  // With the chats lock held.
  std::shared_ptr<BrowserTab> live_tab(const std::string& id) const;
  std::shared_ptr<BrowserTab> active_tab() const;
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
    // Off only where a test stands for a system that refuses namespaces.
    bool network_namespace = true;
    size_t max_message_bytes = cdp::kMaxMessageBytes;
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
  // Takes a browser already connected by other means (a test's scripted
  // peer) as the running one; its tasks start as a started browser's do.
  void use_connection(std::shared_ptr<CdpConnection> connection, std::string user_agent,
                      CdpEventStream events);
  // Browser.close, up to two seconds for it to go, then the end of its
  // process group; every chat record goes too.
  void shutdown();

  // What the egress listener refused lately.
  std::vector<Refusal> refusals() const;
  // How the last browser started is held to the listener; none before one
  // has started.
  std::optional<NetworkIsolation> network_isolation() const;
  // Why the last start of the browser failed; none once one succeeded.
  std::optional<std::string> start_failure() const;
  // The running browser's process id, none when there is none.
  std::optional<pid_t> browser_pid() const;

  // Where the engine's tasks run: each tab's event task, the target-event
  // task, the pane ticker and the background closes and refreshes. Set
  // once, before the first browser starts; without it no task starts.
  void set_runtime(Runtime* runtime);
  // Starts a long task; false when it could not start.
  bool spawn(std::function<void(const CancellationToken&)> job);
  const std::shared_ptr<CdpClock>& clock() const { return options_.clock; }

  // Tab slots and lookups; none of these waits on the browser.
  BResult<std::pair<std::string, uint64_t>> reserve_tab(
      const Uuid& chat, std::optional<uint64_t> expected_generation = std::nullopt);
  BResult<std::pair<std::shared_ptr<BrowserTab>, SetUpCalls>> register_tab(
      const Uuid& chat, uint64_t generation,
      BResult<std::pair<std::shared_ptr<BrowserTab>, SetUpCalls>> outcome);
  std::shared_ptr<BrowserTab> active_tab(const Uuid& chat);
  std::shared_ptr<BrowserTab> tab(const Uuid& chat, const std::string& id);
  std::vector<std::shared_ptr<BrowserTab>> live_tabs(const Uuid& chat);
  bool any_live_tab(const Uuid& chat);
  bool is_active_tab(const BrowserTab& tab);
  // The tab whose page (or, with `frames`, one of whose frames) is the target.
  std::shared_ptr<BrowserTab> tab_by_target(const std::string& target_id, bool frames = false);
  std::vector<TabSummary> tab_summaries(const Uuid& chat);

  void approve_site(const Uuid& chat, const std::string& site);
  bool site_approved(const Uuid& chat, const std::string& site);
  std::vector<std::string> approved_sites(const Uuid& chat);
  void push_note(const Uuid& chat, std::string note);
  std::vector<std::string> take_notes(const Uuid& chat);
  bool user_has_control(const Uuid& chat);
  // Who drives the chat's browser. The user gets it from the pane or when
  // the model asks; it comes back only through the pane's hand-back, which
  // leaves the model a note of what changed meanwhile.
  void hand_to_user(const Uuid& chat, const std::optional<std::string>& request = std::nullopt);
  void take_over(const Uuid& chat);
  void hand_back(const Uuid& chat);
  BResult<std::monostate> ensure_agent_turn(const Uuid& chat);
  void remember_chat_project(const Uuid& chat, const Uuid& project);
  std::vector<Uuid> chats_of_project(const Uuid& project);
  std::pair<uint32_t, uint32_t> default_viewport();
  void set_default_viewport(uint32_t width, uint32_t height);

  // Opening tabs and the browser's own events.
  BResult<std::shared_ptr<BrowserTab>> open_tab(const Uuid& chat,
                                                const CancellationToken& token = {});
  // The chat's own browser context in the browser of `connection`, made
  // (with downloads refused in it) the first time.
  BResult<std::string> chat_context(const Uuid& chat,
                                    const std::shared_ptr<CdpConnection>& connection,
                                    const CancellationToken& token = {});
  using ChatContext = std::pair<std::shared_ptr<CdpConnection>, std::string>;
  // Ends deleted chats' contexts, each given two seconds.
  void dispose_chat_contexts(const std::vector<ChatContext>& contexts);
  // The chat's context while the chat has no page open or opening in it.
  std::optional<ChatContext> idle_context(const Uuid& chat);
  // Ends the workers the chat's pages left running in its context once
  // those pages are gone; the context with its cookies stays for the
  // chat's next tab.
  void end_idle_workers(const Uuid& chat, const CancellationToken& token = {});
  void adopt_popup(const std::string& target_id, const std::string& session_id,
                   const std::shared_ptr<BrowserTab>& opener, const CancellationToken& token);
  void finish_popup(const std::string& opener_id, const std::string& url,
                    const std::shared_ptr<BrowserTab>& popup, bool allowed,
                    const CancellationToken& token);
  void on_target_event(const std::shared_ptr<CdpConnection>& connection, CdpEventStream events,
                       const CancellationToken& token);
  void handle_target_event(const std::shared_ptr<CdpConnection>& connection,
                           const cdp::Event& event, const CancellationToken& token);
  void pane_refresher(const std::shared_ptr<CdpConnection>& connection,
                      const CancellationToken& token);

  // The pane.
  Json pane_state(const Uuid& chat);
  void publish_pane_state(const Uuid& chat);
  std::shared_ptr<PaneSink> pane_sink_for(const Uuid& chat);
  void set_pane_view(std::shared_ptr<PaneSink> sink, std::optional<Uuid> shown, bool visible);
  void clear_pane_if(const Uuid& chat, const std::optional<std::string>& tab_id);
  BResult<std::shared_ptr<BrowserTab>> activate_tab(const Uuid& chat, const std::string& tab_id,
                                                    const CancellationToken& token = {});
  void show_active_tab(const std::shared_ptr<BrowserTab>& tab, const CancellationToken& token = {});

  // Page file choosers.
  void offer_file_chooser(const std::shared_ptr<BrowserTab>& tab, std::optional<int64_t> element,
                          bool multiple);
  BResult<std::monostate> answer_file_chooser(
      uint64_t id, const std::optional<std::vector<std::filesystem::path>>& files,
      const CancellationToken& token = {});

  // Forgets the chats and closes their pages, each given two seconds;
  // a page that stays is only logged.
  void close_chat_pages(const std::vector<Uuid>& chats);
  // Awaits one close; the target id when the page did not close.
  std::optional<std::string> close_target_logged(const std::string& target_id, PendingCall request);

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
  // Woken when a target joins `unclaimed_sessions`.
  std::condition_variable_any unclaimed_sessions_cv;

 private:
  BResult<BrowserHandle> start_browser(const CancellationToken& token);
  void forget_dead_browser();
  void start_connected_tasks(const std::shared_ptr<CdpConnection>& connection,
                             CdpEventStream events);
  static void end_process(RunningBrowser& browser);

  Options options_;
  mutable std::mutex profile_dir_mutex_;
  std::optional<std::filesystem::path> profile_dir_;
  std::mutex tasks_mutex_;
  ConnectedTasks connected_tasks_;
  std::atomic<Runtime*> runtime_{nullptr};
  // Held across start-up and shutdown.
  mutable std::mutex browser_mutex_;
  std::optional<RunningBrowser> browser_;
  // The listener of the running browser, replaced by a fresh one for the
  // next browser after a shutdown.
  mutable std::mutex egress_mutex_;
  std::optional<NetworkIsolation> isolation_;  // under egress_mutex_
  std::optional<std::string> start_failure_;   // under egress_mutex_
  std::shared_ptr<EgressListener> egress_;
  std::optional<uint16_t> egress_port_;  // under the browser lock
};

namespace manager {
// The one manager of the application, made on first use.
BrowserManager& global();
// The options `global` makes the manager with, when called before its first
// use; false (and nothing changed) once it exists.
bool configure_global(BrowserManager::Options options);

namespace close {
// The global manager's `close_chat_pages`.
void close_chat_pages(const std::vector<Uuid>& chats);
}  // namespace close
}  // namespace manager

}  // namespace qm::browser
