/*
 * Opens, adopts and closes browser pages over the DevTools protocol and reacts to the browser's
 * target events. A tab opened for a chat is first reserved, then its target is created, and the
 * session for it arrives separately through the event handler, which leaves it in a mutex-guarded
 * map until the opener claims it. Popups skip the map: their attach event names an opener, so a
 * spawned task sets them up. Deleting chats first removes their state under locks, then closes the
 * pages in tasks and waits for them before disposing the browser contexts.
 */
#include "base/log.h"
#include "browser/manager.h"

namespace qm::browser {
namespace {

// How long open_tab waits for the attach event of a target it just created before closing that
// target and giving up.
constexpr std::chrono::seconds kClaimLimit{5};
constexpr std::chrono::seconds kPopupBlankWait{1};
constexpr std::chrono::seconds kPaneTick{1};
// Targets the browser attached that no tab claimed yet; more than this
// are not remembered, and their tabs time out.
constexpr size_t kMaxUnclaimedSessions = 256;

// A missing field, a non-string and a real empty string all come back as empty, so a caller that
// must tell them apart has to check the JSON itself.
std::string text_in(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// The result refers into the argument or to the shared empty object, so it must not outlive the
// JSON passed in.
const Json& object_in(const Json& object, const char* name) {
  static const Json kEmpty = Json::object();
  if (!object.is_object()) return kEmpty;
  const auto found = object.find(name);
  return found == object.end() || !found->is_object() ? kEmpty : *found;
}

// Awaits every set-up reply in order; the first failure is kept.
std::optional<Error> await_set_up(SetUpCalls& calls, const CancellationToken& token) {
  std::optional<Error> first;
  // A failure doesn't end the loop: for the replies ok, error A, error B it waits for all three
  // and returns A.
  for (auto& call : calls) {
    auto reply = call.wait(token);
    if (!reply.ok() && !first) first = reply.error();
  }
  return first;
}

}  // namespace

// Once reserve_tab succeeds, each exit up to registration hands register_tab either the attached
// tab or an error, so the reservation is always settled.
BResult<std::shared_ptr<BrowserTab>> BrowserManager::open_tab(const Uuid& chat,
                                                              const CancellationToken& token) {
  auto reserved = reserve_tab(chat);
  if (!reserved.ok()) return Err(std::move(reserved).error());
  const auto [tab_id, generation] = *reserved;
  using Outcome = BResult<std::pair<std::shared_ptr<BrowserTab>, SetUpCalls>>;
  // Relies on register_tab failing whenever it is handed an error, because error() is read here
  // without a check.
  auto give_up = [&](Error error) -> BResult<std::shared_ptr<BrowserTab>> {
    auto refused = register_tab(chat, generation, Outcome(Err(std::move(error))));
    return Err(std::move(refused).error());
  };
  auto handle = ensure_browser(token);
  if (!handle.ok()) return give_up(handle.error());
  const auto& connection = handle->connection;
  auto context = chat_context(chat, connection, token);
  if (!context.ok()) return give_up(context.error());
  auto created = connection->call(
      "Target.createTarget",
      {{"browserContextId", *context}, {"newWindow", true}, {"url", "about:blank"}}, std::nullopt,
      token);
  if (!created.ok()) return give_up(created.error());
  const std::string target_id = text_in(*created, "targetId");
  // The type is tested on the reply itself because text_in has already turned a missing or
  // non-string id into an empty string.
  if (!created->is_object() || !created->contains("targetId") ||
      !(*created)["targetId"].is_string())
    return give_up(Error{"no target id", {}});

  std::optional<std::string> session;
  {
    std::unique_lock lock(unclaimed_sessions_mutex);
    // Both the wait's predicate and the claim: it erases the entry it finds, so a second call
    // after a success would return false. The attach event may be handled before the createTarget
    // reply arrives; the stored entry still lets this find it.
    auto take = [&] {
      const auto found = unclaimed_sessions.find(target_id);
      if (found == unclaimed_sessions.end()) return false;
      session = found->second;
      unclaimed_sessions.erase(found);
      return true;
    };
    const auto deadline = options_.clock->now() + kClaimLimit;
    options_.clock->wait(lock, unclaimed_sessions_cv, token.stop_token(), deadline, take);
    // A last look for a session that was stored just as the wait ended by deadline or
    // cancellation.
    if (!session) take();
  }
  // No tab owns the target yet, so it is closed by id. Should its attach event still come, the
  // entry is dropped when Target.targetDestroyed is handled.
  if (!session) {
    (void)connection->call("Target.closeTarget", {{"targetId", target_id}}, std::nullopt, token);
    return give_up(Error{"the new tab didn't start", {}});
  }
  auto attached = BrowserTab::attach(*this, chat, generation, tab_id, target_id, *session,
                                     connection, handle->user_agent, std::nullopt);
  auto registered = register_tab(chat, generation, Outcome(std::move(attached)));
  if (!registered.ok()) return Err(std::move(registered).error());
  auto tab = registered->first;
  SetUpCalls calls = std::move(registered->second);
  tab->resize(token);
  // Begun after attach and resize so that a target held at start doesn't run its page before the
  // set-up calls have been issued. Its reply is collected with theirs.
  calls.push_back(CdpConnection::begin(connection, "Runtime.runIfWaitingForDebugger",
                                       Json::object(), *session));
  // The tab is registered by now, so give_up no longer applies and the page is taken down through
  // the tab's own close_target.
  if (auto failed = await_set_up(calls, token)) {
    show_active_tab(tab, token);
    tab->close_target(token);
    return Err(std::move(*failed));
  }
  return activate_tab(chat, tab->id, token);
}

// Same course as open_tab, but the session is already known and there is no caller to return an
// error to; a refused reservation is reported as a note on the opener.
void BrowserManager::adopt_popup(const std::string& target_id, const std::string& session_id,
                                 const std::shared_ptr<BrowserTab>& opener,
                                 const CancellationToken& token) {
  const Uuid chat = opener->chat;
  auto reserved = reserve_tab(chat, opener->generation);
  if (!reserved.ok()) {
    (void)opener->connection->call("Target.closeTarget", {{"targetId", target_id}}, std::nullopt,
                                   token);
    opener->push_note("The page tried to open a new window, and it wasn't opened: " +
                      reserved.error().message);
    return;
  }
  const auto [tab_id, generation] = *reserved;
  using Outcome = BResult<std::pair<std::shared_ptr<BrowserTab>, SetUpCalls>>;
  auto handle = ensure_browser(token);
  if (!handle.ok()) {
    (void)register_tab(chat, generation, Outcome(Err(handle.error())));
    return;
  }
  auto attached = BrowserTab::attach(*this, chat, generation, tab_id, target_id, session_id,
                                     handle->connection, handle->user_agent, opener->id);
  auto registered = register_tab(chat, generation, Outcome(std::move(attached)));
  if (!registered.ok()) return;
  auto popup = registered->first;
  SetUpCalls calls = std::move(registered->second);
  popup->resize(token);
  calls.push_back(CdpConnection::begin(handle->connection, "Runtime.runIfWaitingForDebugger",
                                       Json::object(), session_id));
  if (await_set_up(calls, token)) {
    show_active_tab(popup, token);
    popup->close_target(token);
    return;
  }
  pause_until(*options_.clock, options_.clock->now() + kPopupBlankWait, token);
  if (token.cancelled()) return;
  {
    // The test and the reset share one lock, so only one side can settle the popup. If
    // state.opener was cleared during the pause, this returns without a note or activation.
    std::lock_guard lock(popup->state_mutex);
    if (!popup->state.opener) return;
    popup->state.opener.reset();
  }
  // The popup may have closed during the pause, and a closed tab must not be announced as the
  // active one.
  if (!popup->is_open()) return;
  push_note(chat, "The page in " + opener->id + " opened a blank window in a new tab, " +
                      popup->id + ", which is now the active tab.");
  (void)activate_tab(chat, popup->id, token);
}

void BrowserManager::finish_popup(const std::string& opener_id, const std::string& url,
                                  const std::shared_ptr<BrowserTab>& popup, bool allowed,
                                  const CancellationToken& token) {
  if (allowed) {
    push_note(popup->chat, "The page in " + opener_id + " opened " + url + " in a new tab, " +
                               popup->id + ", which is now the active tab.");
    (void)activate_tab(popup->chat, popup->id, token);
    return;
  }
  // Passes the popup's notes to the chat, one message each, before the tab they were left on is
  // closed.
  for (auto& note : popup->take_notes())
    push_note(popup->chat, "The page in " + opener_id + " tried to open a new window. " + note);
  show_active_tab(popup, token);
  popup->close_target(token);
}

// Handles events one at a time in stream order until the stream yields none, so a slow handler
// delays each event behind it.
void BrowserManager::on_target_event(const std::shared_ptr<CdpConnection>& connection,
                                     CdpEventStream events, const CancellationToken& token) {
  while (auto event = events.next(token)) handle_target_event(connection, *event, token);
}

void BrowserManager::handle_target_event(const std::shared_ptr<CdpConnection>& connection,
                                         const cdp::Event& event, const CancellationToken& token) {
  const Json& params = event.params;
  const Json& info = object_in(params, "targetInfo");
  if (event.method == "Target.attachedToTarget") {
    const std::string target = text_in(info, "targetId");
    const std::string session = text_in(params, "sessionId");
    // An event without a type is let through; a type such as "worker", or one that isn't a string,
    // is ignored.
    if (info.contains("type") && text_in(info, "type") != "page") return;
    const std::string opener_id = text_in(info, "openerId");
    if (!opener_id.empty()) {
      auto opener = tab_by_target(opener_id, true);
      if (opener) {
        // Runs as a task because adopt_popup waits for replies and pauses, which would hold up
        // later events. The captures are copies since the event may be gone by then.
        const bool started = spawn([this, target, session, opener](const CancellationToken& t) {
          adopt_popup(target, session, opener, t);
        });
        if (started) return;
      }
      (void)connection->call("Target.closeTarget", {{"targetId", target}}, std::nullopt, token);
      return;
    }
    {
      std::lock_guard lock(unclaimed_sessions_mutex);
      // At the limit, a target already stored can still get a newer session, while a 257th target
      // is dropped.
      if (unclaimed_sessions.size() < kMaxUnclaimedSessions || unclaimed_sessions.contains(target))
        unclaimed_sessions[target] = session;
    }
    // Several open_tab calls may be waiting, each for its own target, so waking just one could
    // wake the wrong one.
    unclaimed_sessions_cv.notify_all();
  } else if (event.method == "Target.targetDestroyed") {
    const std::string target = text_in(params, "targetId");
    {
      // Frees the slot of a target that went away before a tab claimed it.
      std::lock_guard lock(unclaimed_sessions_mutex);
      unclaimed_sessions.erase(target);
    }
    if (auto tab = tab_by_target(target)) show_active_tab(tab, token);
  } else if (event.method == "Target.targetCreated" || event.method == "Target.targetInfoChanged") {
    auto tab = tab_by_target(text_in(info, "targetId"));
    if (!tab) return;
    {
      std::lock_guard lock(tab->state_mutex);
      tab->state.title = clip_chars(text_in(info, "title"), BrowserTab::kMaxPageText);
    }
    publish_pane_state(tab->chat);
  }
}

void BrowserManager::pane_refresher(const std::shared_ptr<CdpConnection>& connection,
                                    const CancellationToken& token) {
  while (!connection->closed() && !token.cancelled()) {
    pause_until(*options_.clock, options_.clock->now() + kPaneTick, token);
    if (connection->closed() || token.cancelled()) return;
    std::optional<Uuid> shown;
    {
      // The chat id is copied out so that the tabs are refreshed without holding pane_mutex.
      std::lock_guard lock(pane_mutex);
      if (pane.visible) shown = pane.shown_chat;
    }
    if (!shown) continue;
    for (const auto& tab : live_tabs(*shown)) tab->refresh_history();
  }
}

// Blocks until each page's close request has finished. An id that is unknown or repeated finds no
// chat to remove and adds no pages.
void BrowserManager::close_chat_pages(const std::vector<Uuid>& chat_ids) {
  std::vector<std::shared_ptr<BrowserTab>> closing;
  std::vector<ChatContext> contexts;
  // Once the pages had their chance to close, the chats' contexts go with
  // whatever the pages left: cookies, storage, service workers.
  struct Dispose {
    BrowserManager& manager;
    // A reference, because the list is still empty here and is read on return. The guard is
    // declared after contexts, so it is destroyed first, and it also covers the early return when
    // there are no pages.
    std::vector<ChatContext>& contexts;
    ~Dispose() { manager.dispose_chat_contexts(contexts); }
  } dispose{*this, contexts};
  for (const Uuid& chat : chat_ids) {
    {
      std::lock_guard lock(site_approvals_mutex);
      site_approvals.erase(chat);
    }
    {
      std::lock_guard lock(chat_projects_mutex);
      chat_projects.erase(chat);
    }
    std::optional<ChatBrowser> removed;
    {
      std::lock_guard lock(chats_mutex);
      const auto found = chats.find(chat);
      if (found != chats.end()) {
        // Moved out under the lock so the slow closing runs without chats_mutex, while later
        // lookups no longer find the chat.
        removed = std::move(found->second);
        chats.erase(found);
      }
    }
    clear_pane_if(chat, std::nullopt);
    if (removed) closing.insert(closing.end(), removed->tabs.begin(), removed->tabs.end());
    if (removed && removed->browser_context)
      if (auto connection = removed->context_connection.lock())
        contexts.emplace_back(std::move(connection), *removed->browser_context);
    publish_pane_state(chat);
  }
  // Must be filled completely before the tasks start: they keep pointers to its elements, which
  // growth would move.
  std::vector<std::pair<std::string, PendingCall>> requests;
  for (const auto& tab : closing) {
    {
      std::lock_guard lock(tab->state_mutex);
      tab->state.attached = false;
    }
    tab->stop_events();
    requests.emplace_back(tab->target_id, tab->close_target_task());
  }
  if (requests.empty()) return;
  std::mutex mutex;
  std::condition_variable cv;
  size_t left = requests.size();
  auto finished = [&] {
    std::lock_guard lock(mutex);
    --left;
    // Notifies with the mutex still held; otherwise the waiter could return and destroy cv while
    // this call is using it.
    cv.notify_all();
  };
  for (auto& [target, request] : requests) {
    auto* target_ptr = &target;
    auto* request_ptr = &request;
    const bool started =
        spawn([this, target_ptr, request_ptr, &finished](const CancellationToken&) {
          (void)close_target_logged(*target_ptr, std::move(*request_ptr));
          finished();
        });
    // A refused task is closed inline and still counted. With three pages and one refusal, two
    // tasks and this branch bring left from 3 to 0; without it the wait below would never end.
    if (!started) {
      (void)close_target_logged(target, std::move(request));
      finished();
    }
  }
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return left == 0; });
}

// Gives nothing when the browser confirms the close, otherwise logs a warning and returns the
// target id. Only a boolean true in "success" counts as confirmation.
std::optional<std::string> BrowserManager::close_target_logged(const std::string& target_id,
                                                               PendingCall request) {
  auto reply = request.wait({}, kCloseLimit);
  std::string outcome;
  if (reply.ok()) {
    const auto success = reply->is_object() ? reply->find("success") : reply->end();
    if (reply->is_object() && success != reply->end() && success->is_boolean() &&
        success->get<bool>())
      return std::nullopt;
    outcome = "unsuccessful";
  } else {
    // Timeouts are told apart by the end of the error message, so rewording that message would log
    // them as "failed".
    outcome = reply.error().message.ends_with("timed out") ? "timed out" : "failed";
  }
  log::warn(kCloseLogTarget, "a deleted chat's page didn't close",
            {{"target_id", target_id}, {"outcome", outcome}});
  return target_id;
}

namespace manager::close {

void close_chat_pages(const std::vector<Uuid>& chats) { global().close_chat_pages(chats); }

}  // namespace manager::close

}  // namespace qm::browser
