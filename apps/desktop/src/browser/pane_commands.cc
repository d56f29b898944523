/*
 * Carries out what the page's browser pane asks for: showing a chat, resizing, navigating, and
 * acting on tabs, history and page dialogs. Session text is read into a chat id before anything
 * changes, and the work then goes through the shared BrowserManager. Most calls return empty JSON,
 * because the outcome reaches the page as pictures and states through the sink that view installs;
 * view thus has to come first for the page to see them. The shared pane, its size and a tab's
 * state each have their own mutex, held only for the short read or swap.
 */
#include "desktop/browser/pane_commands.h"

#include <algorithm>
#include <atomic>

#include "base/uuid.h"
#include "browser/web_address.h"

namespace qm::desktop {
namespace {

using browser::BrowserTab;

constexpr const char* kExampleDomain = "example.com";

// The pane's sink over its channel: pictures as binary messages, states as
// JSON text; a channel the page dropped swallows them.
class ChannelPaneSink final : public browser::PaneSink {
 public:
  ChannelPaneSink(browser::BrowserManager& manager, std::shared_ptr<Channel> channel,
                  std::shared_ptr<FileDialogs> dialogs)
      : manager_(manager), channel_(std::move(channel)), dialogs_(std::move(dialogs)) {}

  // Pictures aren't held back by opened_, as view sends the first one before it opens the sink to
  // states.
  void frame(std::string jpeg) override {
    if (channel_) (void)channel_->send_bytes(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
  }
  void state(Json pane_state) override {
    // Until the view has sent its picture, a state from elsewhere (a page
    // event) is left out: the view sends the state that is current then.
    if (!opened_.load()) return;
    // Bytes that aren't valid UTF-8 are replaced here; the default handler would throw on them.
    if (channel_)
      (void)channel_->send_text(pane_state.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  void choose_file(browser::FileChooserRequest request) override {
    const uint64_t id = request.id;
    // The answer captures the manager and not this sink, since a dialog may outlast the view that
    // opened it. The manager must outlive both.
    browser::BrowserManager* manager = &manager_;
    auto answer = [manager, id](PickedFiles files) {
      // A cancel only frees the chooser, so it is done at once: a field the user clicks
      // right after opens its own dialog instead of finding this one still pending.
      if (!files || files->empty()) return (void)manager->answer_file_chooser(id, std::nullopt);
      // The dialog's thread only hands over: the page is set on a task.
      const bool started = manager->spawn([manager, id, files](const CancellationToken& token) {
        (void)manager->answer_file_chooser(id, files, token);
      });
      // If no task can be started the chooser is answered as cancelled, or it would stay pending.
      if (!started) (void)manager->answer_file_chooser(id, std::nullopt);
    };
    // With no dialogs to show, the request counts as cancelled at once.
    if (!dialogs_) return answer(std::nullopt);
    dialogs_->open(file_dialog_request(request), std::move(answer));
  }
  // The view's own picture is out: states go through from here on.
  void open() { opened_.store(true); }

 private:
  // Atomic because a page event may bring a state on another thread while view is opening the
  // sink.
  std::atomic<bool> opened_{false};
  browser::BrowserManager& manager_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<FileDialogs> dialogs_;
};

Result<Uuid, std::string> chat_of(const std::string& text) { return read_uuid(text); }

}  // namespace

FileDialogRequest file_dialog_request(const browser::FileChooserRequest& request) {
  FileDialogRequest dialog;
  dialog.title = request.site ? "Choose a file to upload to " + *request.site
                              : std::string("Choose a file to upload");
  if (!request.extensions.empty())
    dialog.filter = std::pair{std::string(kSiteFilesFilter), request.extensions};
  dialog.multiple = request.multiple;
  return dialog;
}

BrowserPane::BrowserPane(browser::BrowserManager& manager, std::shared_ptr<FileDialogs> dialogs)
    : manager_(manager), dialogs_(std::move(dialogs)) {}

// Points the pane at a chat, or at none when session is absent; project is looked at only together
// with a session. Each call makes a fresh sink, closed to states until the first picture has been
// asked for.
PaneOutcome BrowserPane::view(const std::optional<std::string>& session,
                              const std::optional<std::string>& project, bool visible,
                              std::shared_ptr<Channel> channel, const CancellationToken& token) {
  std::optional<Uuid> chat;
  if (session) {
    auto parsed = chat_of(*session);
    if (!parsed.ok()) return Err(std::move(parsed).error());
    chat = *parsed;
    if (project) {
      auto owner = read_uuid(*project);
      if (!owner.ok()) return Err(std::move(owner).error());
      manager_.remember_chat_project(*chat, *owner);
    }
  }
  auto sink = std::make_shared<ChannelPaneSink>(manager_, std::move(channel), dialogs_);
  std::optional<Uuid> before;
  {
    // One step, so the engine never sees the new view with the old sink.
    std::lock_guard lock(manager_.pane_mutex);
    before = manager_.pane.shown_chat;
    manager_.pane = browser::PaneView{sink, chat, visible};
  }
  // The chat shown before is let go when another or none takes its place, and also when it is the
  // same one but now hidden. Only the same chat, still visible, skips this.
  if (before && !(chat == before && visible)) {
    manager_.clear_pane_if(*before, std::nullopt);
    // Comes after the swap and outside pane_mutex, so the tabs find the new view in place and can
    // take the lock themselves.
    for (const auto& tab : manager_.live_tabs(*before)) tab->sync_screencast(token);
  }
  if (chat) {
    // A new view shows the page's picture first, then its state.
    if (auto active = manager_.active_tab(*chat)) active->show_still(token);
    sink->open();
    manager_.publish_pane_state(*chat);
  } else {
    sink->open();
  }
  return Json();
}

// Sizes are clamped before they are compared: 320 by 2000 becomes 500 by 1600, and a later 400 by
// 1700 gives the same pair, so it returns without a new picture.
PaneOutcome BrowserPane::resize(uint32_t width, uint32_t height, const CancellationToken& token) {
  const std::pair<uint32_t, uint32_t> size{std::clamp<uint32_t>(width, 500, 2560),
                                           std::clamp<uint32_t>(height, 300, 1600)};
  {
    std::lock_guard lock(manager_.pane_viewport_mutex);
    if (manager_.pane_viewport == size) return Json();
    manager_.pane_viewport = size;
  }
  std::optional<Uuid> shown;
  {
    std::lock_guard lock(manager_.pane_mutex);
    // A hidden pane only has its new size stored; no picture is taken for it.
    if (manager_.pane.visible) shown = manager_.pane.shown_chat;
  }
  if (shown)
    if (auto active = manager_.active_tab(*shown)) active->show_still(token);
  return Json();
}

PaneOutcome BrowserPane::navigate(const std::string& session,
                                  const std::optional<std::string>& tab_id,
                                  const std::string& input, const CancellationToken& token) {
  auto chat = chat_of(session);
  if (!chat.ok()) return Err(std::move(chat).error());
  auto address = browser::normalize_address_input(input);
  if (!address.ok()) return Err(address.error().full_text());
  const auto site = browser::site_of_host(*address);
  // An address can be well formed and still have no site to approve, so it is refused here, before
  // control changes hands or a tab is opened.
  if (!site) return Err(std::string("Type a web address, like ") + kExampleDomain);
  const std::string url = address->href();
  manager_.hand_to_user(*chat);
  // The user's own navigation approves its site.
  manager_.approve_site(*chat, *site);
  std::shared_ptr<BrowserTab> tab;
  // A tab id that is no longer known is not an error: the load goes to the active tab, or to a new
  // one if the chat has none.
  if (tab_id) tab = manager_.tab(*chat, *tab_id);
  if (!tab) tab = manager_.active_tab(*chat);
  if (!tab) {
    auto opened = manager_.open_tab(*chat, token);
    if (!opened.ok()) return Err(opened.error().full_text());
    tab = *opened;
  }
  if (!manager_.is_active_tab(*tab)) {
    auto activated = manager_.activate_tab(*chat, tab->id, token);
    if (!activated.ok()) return Err(activated.error().full_text());
  }
  manager_.publish_pane_state(*chat);
  // The pane learns of the load from the states that follow.
  const bool started =
      manager_.spawn([tab, url](const CancellationToken& stop) { (void)tab->navigate(url, stop); });
  // With no task to run it on, the load runs within this call and under its token. Its result is
  // dropped here too, so both ways look alike to the caller.
  if (!started) (void)tab->navigate(url, token);
  return Json();
}

PaneOutcome BrowserPane::tab(const std::string& session, const std::string& action,
                             const std::optional<std::string>& tab_id,
                             const CancellationToken& token) {
  auto chat = chat_of(session);
  if (!chat.ok()) return Err(std::move(chat).error());
  manager_.hand_to_user(*chat);
  manager_.publish_pane_state(*chat);
  if (action == "new") {
    auto opened = manager_.open_tab(*chat, token);
    if (!opened.ok()) return Err(opened.error().full_text());
    // The one action that returns something: the new tab's id.
    return Json((*opened)->id);
  }
  if (action != "activate" && action != "close") return Err("unknown tab action " + action);
  if (!tab_id) return Err(std::string("missing tab"));
  if (action == "activate") {
    auto activated = manager_.activate_tab(*chat, *tab_id, token);
    if (!activated.ok()) return Err(activated.error().full_text());
    return Json();
  }
  auto found = manager_.tab(*chat, *tab_id);
  // Closing looks the tab up itself and so words its own error, whereas activate passes on the
  // manager's.
  if (!found)
    return Err("There is no tab " + *tab_id +
               " in this chat's browser; call browser_tabs to see the open tabs");
  manager_.show_active_tab(found, token);
  found->close_target(token);
  return Json();
}

PaneOutcome BrowserPane::dialog(const std::string& session, bool accept,
                                const std::optional<std::string>& text,
                                const CancellationToken& token) {
  auto chat = chat_of(session);
  if (!chat.ok()) return Err(std::move(chat).error());
  // No control, no tab and no pending dialog all end quietly, since an answer may simply arrive
  // after the dialog has gone.
  if (!manager_.user_has_control(*chat)) return Json();
  auto tab = manager_.active_tab(*chat);
  if (!tab) return Json();
  std::optional<browser::PageDialog> pending;
  {
    std::lock_guard lock(tab->state_mutex);
    // Taking the dialog out under the lock means that of two answers only one is sent; the second
    // finds nothing pending.
    pending = std::exchange(tab->state.dialog, std::nullopt);
  }
  if (!pending) return Json();
  Json params = {{"accept", accept}};
  // Text goes along only when a prompt is accepted. A missing text is sent as an empty one, and a
  // long one is cut to kMaxPromptText.
  if (accept && pending->kind == "prompt")
    params["promptText"] = browser::clip_chars(text.value_or(""), kMaxPromptText);
  auto answered = tab->call("Page.handleJavaScriptDialog", params, token);
  if (!answered.ok()) return Err(answered.error().full_text());
  manager_.publish_pane_state(*chat);
  return Json();
}

PaneOutcome BrowserPane::history(const std::string& session, const std::string& action,
                                 const CancellationToken& token) {
  auto chat = chat_of(session);
  if (!chat.ok()) return Err(std::move(chat).error());
  // Checked before hand_to_user, so an unknown action leaves control where it was.
  if (action != "back" && action != "forward" && action != "reload")
    return Err("unknown history action " + action);
  manager_.hand_to_user(*chat);
  manager_.publish_pane_state(*chat);
  auto tab = manager_.active_tab(*chat);
  // A chat without a tab has no history to move in, which counts as done and not as a failure.
  if (!tab) return Json();
  if (action == "reload") {
    auto reloaded = tab->call("Page.reload", Json::object(), token);
    if (!reloaded.ok()) return Err(reloaded.error().full_text());
    return Json();
  }
  // The step is relative to the current entry: -1 for back, 1 for forward.
  auto moved = tab->go_history(action == "back" ? -1 : 1, token);
  if (!moved.ok()) return Err(moved.error().full_text());
  return Json();
}

}  // namespace qm::desktop
