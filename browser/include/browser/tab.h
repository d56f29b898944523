// One page target of a chat: its fixed identity, the state its event task
// keeps in step with the page (behind the tab's own short-held lock, never
// held across a wait on the browser), and the pane's side of it. Shared by
// handle between the chat's list, its event task, the tools and the pane.
// Every page-facing operation is here; the chat-facing ones are on the
// manager. Safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/uuid.h"
#include "browser/cdp.h"
#include "browser/dom.h"
#include "browser/page_records.h"

namespace qm::browser {

class BrowserManager;

// A JavaScript dialog waiting for the user.
struct PageDialog {
  std::string kind;
  std::string message;
  std::string default_prompt;
  bool operator==(const PageDialog&) const = default;
};

// What the pane's native file dialog is given.
struct FileChooserRequest {
  uint64_t id = 0;
  std::vector<std::string> extensions;
  std::optional<std::string> site;
  bool multiple = false;
  bool operator==(const FileChooserRequest&) const = default;
};

// Where the pane's pictures and state go; the desktop implements it. Called
// from several tasks at once, never with one of the engine's locks held.
class PaneSink {
 public:
  virtual ~PaneSink() = default;
  virtual void frame(std::string jpeg) = 0;
  virtual void state(Json pane_state) = 0;
  virtual void choose_file(FileChooserRequest request) = 0;
};

// One live tab as the model's tools list it.
struct TabSummary {
  std::string id;
  std::string title;
  std::string url;
  std::optional<std::string> site;
  bool active = false;
};

struct TabState {
  // A file chooser nobody answered yet, with its input's node when known.
  std::optional<std::optional<int64_t>> file_chooser;
  std::string url = "about:blank";
  std::string title;
  std::vector<std::string> notes;
  std::optional<std::string> opener;
  std::optional<std::string> opened_by;
  std::optional<PageDialog> dialog;
  std::optional<RequestedNavigation> requested_navigation;
  std::optional<PageNavigation> page_navigation;
  CdpClock::Instant last_network_activity{};
  std::map<std::string, CdpClock::Instant> requests;
  RefTable refs;
  std::map<std::string, std::string> address_spaces;
  std::pair<uint32_t, uint32_t> viewport{1280, 800};
  std::optional<std::pair<uint32_t, uint32_t>> applied_size;
  bool loading = false;
  bool can_back = false;
  bool can_forward = false;
  bool upload_pending = false;
  bool attached = true;
  // Frames of other sites, each in a session of its own.
  std::set<std::string> child_targets;
  std::set<std::string> child_sessions;
};

// The failure of a snapshot of a page busy in a script of its own.
inline constexpr std::string_view kPageStoppedResponding =
    "The page stopped responding, so its running script was stopped. Take a new snapshot to read "
    "it as it is now.";

// What a snapshot of a page too large to read in time says after the part
// it read.
inline constexpr std::string_view kReadOutOfTime =
    "(The page was too large to read in time, so the snapshot stops there; scroll or act on what "
    "is shown.)";
inline constexpr std::string_view kReadTooLarge =
    "(Part of the page was too large to read, so the snapshot stops there; scroll or act on what "
    "is shown.)";

// The five calls a tab's set-up sends, awaited after it is registered.
using SetUpCalls = std::vector<PendingCall>;

struct BrowserTab : std::enable_shared_from_this<BrowserTab> {
  // What a page may leave in the tab's records: beyond these the oldest
  // note goes, and requests that never finish stop being counted.
  static constexpr size_t kMaxNotes = 64;
  static constexpr size_t kMaxTrackedRequests = 4096;
  // The longest page text (a title, a dialog's message) kept.
  static constexpr size_t kMaxPageText = 10'000;
  // The longest screencast frame, as base64 text.
  static constexpr size_t kMaxFrameText = size_t{24} << 20;
  static constexpr size_t kMaxChildFrames = 64;

  BrowserTab(BrowserManager& manager, std::string id, std::string target_id, std::string session_id,
             std::shared_ptr<CdpConnection> connection, Uuid chat, uint64_t generation,
             std::optional<std::string> opener);

  // Builds the tab, starts its event task and sends its set-up commands.
  static std::pair<std::shared_ptr<BrowserTab>, SetUpCalls> attach(
      BrowserManager& manager, const Uuid& chat, uint64_t generation, const std::string& tab_id,
      const std::string& target_id, const std::string& session_id,
      const std::shared_ptr<CdpConnection>& connection, const std::string& user_agent,
      const std::optional<std::string>& opener);

  const std::string id;
  const std::string target_id;
  const std::string session_id;
  const std::shared_ptr<CdpConnection> connection;
  const Uuid chat;
  const uint64_t generation;
  BrowserManager& manager;

  mutable std::mutex state_mutex;
  TabState state;
  std::mutex resize_mutex;
  std::mutex screencast_mutex;
  bool screencasting = false;
  // Events of the page and of its frames' sessions are handled one at a time.
  std::mutex event_mutex;
  // Snapshots reading the page now: a dialog answered meanwhile also stops
  // the script that opened it, or a page that opens one dialog after
  // another could never be read.
  std::atomic<int> readers{0};
  std::atomic<bool> stopped_script{false};
  // Asks for a history refresh since the running one started; 0 when none
  // runs.
  std::atomic<uint32_t> history_asks{0};
  // The tab's own event stream, seen from outside its task, whether that
  // task has ended, and how many times the page's script was stopped.
  CdpEventStream events_view;
  std::atomic<bool> events_done{false};
  std::atomic<size_t> stops{0};
  size_t queued_event_bytes() const { return events_view.queued_bytes(); }
  bool events_ended() const { return events_done.load(); }
  size_t scripts_stopped() const { return stops.load(); }
  // A read of a snapshot whose time ran out while the page was still
  // building its answer: until it comes, the page is slow, not stuck.
  std::mutex unfinished_mutex;
  std::optional<PendingCall> unfinished_read;

  bool is_open() const;
  // Open and not a pop-up awaiting adoption.
  bool is_attached() const;
  std::string display_title() const;
  std::pair<uint32_t, uint32_t> viewport() const;
  std::optional<std::string> site() const;
  bool should_stream() const;
  // Ends the event streams of the page and of its frames: their tasks end.
  void stop_events();
  void push_note(std::string note);
  std::vector<std::string> take_notes();

  // What one read of a snapshot may bring: the whole tree of a page, one
  // piece of it (a node's children), one child with its subtree. A larger
  // reply is skipped unread and the snapshot cut there.
  static constexpr size_t kTreeReplyBytes = size_t{8} << 20;
  static constexpr size_t kTreePieceBytes = size_t{4} << 20;
  static constexpr size_t kTreeChildBytes = size_t{1} << 20;
  // The whole of one snapshot's reading, and the part of it a trivial
  // evaluation has to answer in: a page that cannot even do that is busy in
  // a script of its own.
  static constexpr std::chrono::seconds kSnapshotLimit{60};
  static constexpr std::chrono::seconds kProbeLimit{10};
  // The least time from one history refresh of a tab to its next.
  static constexpr std::chrono::milliseconds kHistoryGap{250};
  // The accessibility nodes a snapshot reads; `cut` when some could not be
  // read because the page was too large, `late` when the reading's time ran
  // out first, with the read the page is still busy with.
  struct Tree {
    Json nodes = Json::array();
    bool cut = false;
    bool late = false;
    std::optional<PendingCall> unfinished;
  };
  // The tree read a node's children at a time, only as far as the outline
  // reaches, until `deadline`.
  BResult<Tree> read_tree_in_pieces(CdpClock::Instant deadline, const CancellationToken& token);
  // The elements of the page's document, asked in a world of our own within
  // kProbeLimit; none when it could not be asked, an error when the page
  // did not answer in time or the tab went.
  BResult<std::optional<int64_t>> count_elements(const CancellationToken& token);
  // Stops the page's running script and says why the snapshot failed.
  BResult<Json> stopped_responding();

  void send_no_reply(std::string_view method, const Json& params) const;
  BResult<Json> call(std::string_view method, const Json& params,
                     const CancellationToken& token = {}) const;
  // A call whose reply may hold `max_reply_bytes` at most.
  BResult<Json> call_capped(std::string_view method, const Json& params, size_t max_reply_bytes,
                            const CancellationToken& token = {}) const;
  // A call whose reply is awaited for `limit` at most.
  BResult<Json> call_within(std::string_view method, const Json& params,
                            std::chrono::nanoseconds limit,
                            const CancellationToken& token = {}) const;
  PendingCall close_target_task() const;
  void close_target(const CancellationToken& token = {}) const;

  // The event task's body and its handling of one event.
  void event_loop(CdpEventStream events, const CancellationToken& token);
  void handle_event(const cdp::Event& event, const CancellationToken& token = {});

  // The decisions on a paused document request.
  bool on_request_paused(const std::string& url, bool is_redirect, const std::string& network_id);
  bool check_subframe_request(const std::string& url);
  bool check_navigation_request(const std::string& url, const std::string& network_id,
                                bool response_failed = false);
  BResult<std::monostate> navigate(const std::string& url, const CancellationToken& token = {});
  void refresh_history();

  void answer_dialog(const PageDialog& dialog);
  void file_input_accept(int64_t element, std::optional<std::string> site,
                         std::shared_ptr<PaneSink> sink, uint64_t id, bool multiple,
                         const CancellationToken& token);
  // The element behind a reference of the model's last snapshot.
  BResult<int64_t> check_ref(const std::string& ref) const;
  void disable_dom() const;

  // The whole document, through frames and shadow roots.
  BResult<DomIndex> document(const CancellationToken& token = {}) const;
  // Scrolls the element into view and gives the centre of its first box.
  BResult<std::pair<double, double>> element_center(int64_t backend_node_id,
                                                    const CancellationToken& token = {}) const;
  // A left click at the element's centre, only when the element itself
  // would receive it.
  BResult<std::monostate> click(int64_t backend_node_id, const CancellationToken& token = {}) const;
  // Returns once the page has been quiet a while, or at a deadline.
  void wait_until_settled(const CancellationToken& token = {}) const;
  // Replaces the field's text, pressing Enter after it when `submit`.
  BResult<std::monostate> type_text(const std::string& ref, const std::string& text, bool submit,
                                    const CancellationToken& token = {}) const;
  // The page as the model reads it: {text, tab, url, title, truncated,
  // tabs}. The notes it shows are consumed only once the browser answered;
  // refused while the user has the browser.
  BResult<Json> snapshot(const CancellationToken& token = {});
  // Navigates `step` entries through the tab's history (-1 back, +1
  // forward) without waiting for the page; the blank start page is no
  // place to go back to.
  BResult<std::monostate> go_history(int64_t step, const CancellationToken& token = {}) const;
  // Chooses the option of a select element whose label or value is
  // `option`, in a script world of our own, then waits for the page.
  BResult<std::monostate> select_option(const std::string& ref, const std::string& option,
                                        const CancellationToken& token = {}) const;
  // Sets the file on the element when it is a file input, else on the
  // input behind the chooser a click on it opens (5 s at most); refused
  // once the page has left `site`.
  BResult<std::monostate> upload_file(const std::string& ref, const std::filesystem::path& file,
                                      const std::string& site, const CancellationToken& token = {});

  Json pane_entry() const;
  void sync_screencast(const CancellationToken& token = {});
  void show_still(const CancellationToken& token = {});
  void resize(const CancellationToken& token = {});
  std::optional<std::pair<uint32_t, uint32_t>> measure_viewport(
      const CancellationToken& token = {});
  std::optional<std::pair<uint32_t, uint32_t>> record_viewport(double width, double height);

 private:
  void paused_request(const Json& params, const std::string& answer_session);
  void attach_child_frame(const Json& params);
  void child_frame_loop(const std::string& session, CdpEventStream events,
                        const CancellationToken& token);
  void request_started(const Json& params);
  void dialog_opening(const Json& params);
  void file_chooser_opened(const Json& params);
  void screencast_frame(const Json& params, const CancellationToken& token);
  void crashed(const CancellationToken& token);
  void history_refresh(const CancellationToken& token);
};

// File paths as the protocol takes them: UTF-8 text, or the whole list
// refused at the first path that is not.
BResult<std::vector<std::string>> upload_file_paths(
    const std::vector<std::filesystem::path>& paths);

}  // namespace qm::browser
