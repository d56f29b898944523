/*
 * Runs one browser tab over its DevTools connection: it follows the page's events, keeps the tab's
 * state from them, and holds document requests until they are allowed or refused. attach() starts
 * the event task and the set-up calls. event_loop(), and a child_frame_loop() for each frame taken
 * on, feed handle_event(), which deals with one event at a time under event_mutex. The tab's state
 * is read from other tasks too and is guarded by state_mutex, which is let go before the manager
 * is called. What was blocked or answered on the page's behalf is left as a note.
 */
#include "browser/tab.h"

#include "base/log.h"
#include "base/url.h"
#include "browser/manager.h"
#include "browser/web_address.h"

namespace qm::browser {
namespace {

constexpr std::string_view kTabLogTarget = "browser::tab";

// A missing member and one that is not text both read as empty, so callers that must tell these
// from real empty text check is_string() as well.
std::string text_of(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// The reference is into the object passed in, or to one shared null, so that object has to outlive
// it.
const Json& member_of(const Json& object, const char* name) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

bool has_member(const Json& object, const char* name) {
  return object.is_object() && object.contains(name);
}

double number_of(const Json& object, const char* name) {
  const Json& value = member_of(object, name);
  return value.is_number() ? value.get<double>() : 0.0;
}

// Addresses the page may use without any check: they reach no server.
bool is_local_scheme(std::string_view scheme) {
  return scheme == "data" || scheme == "blob" || scheme == "about";
}

// Any other scheme reaches the computer's own files (file:), the browser's
// own pages (chrome:, devtools:) or wraps another address past these checks
// (view-source:, filesystem:): refused, with a word to the model so it knows
// why the page did not change.
constexpr const char* kOnlyWebPages = "only http and https pages can be opened";

Json fetch_patterns() {
  Json patterns = Json::array();
  // A document request is paused twice: before it is sent, and again when its answer comes, as
  // only then is it known where the answer came from. Document covers the pages of frames as well
  // as the tab's own; images, scripts and the like are not paused.
  for (const char* stage : {"Request", "Response"})
    patterns.push_back(
        {{"requestStage", stage}, {"resourceType", "Document"}, {"urlPattern", "*"}});
  return {{"patterns", patterns}};
}

}  // namespace

BrowserTab::BrowserTab(BrowserManager& owner, std::string tab_id, std::string target,
                       std::string session, std::shared_ptr<CdpConnection> conn, Uuid chat_id,
                       uint64_t chat_generation, std::optional<std::string> opener_id)
    : id(std::move(tab_id)),
      target_id(std::move(target)),
      session_id(std::move(session)),
      connection(std::move(conn)),
      chat(chat_id),
      generation(chat_generation),
      manager(owner) {
  // The opener is kept twice, and copied before it is moved. paused_request() clears opener once
  // the popup's first page request is judged, while opened_by stays.
  state.opener = opener_id;
  state.opened_by = std::move(opener_id);
  state.last_network_activity = manager.clock()->now();
}

std::pair<std::shared_ptr<BrowserTab>, SetUpCalls> BrowserTab::attach(
    BrowserManager& manager, const Uuid& chat, uint64_t generation, const std::string& tab_id,
    const std::string& target_id, const std::string& session_id,
    const std::shared_ptr<CdpConnection>& connection, const std::string& user_agent,
    const std::optional<std::string>& opener) {
  // Subscribed before the calls below are begun, so that the events they bring about have
  // somewhere to go.
  CdpEventStream events = connection->subscribe(session_id, &cdp::page_events());
  auto tab = std::make_shared<BrowserTab>(manager, tab_id, target_id, session_id, connection, chat,
                                          generation, opener);
  tab->events_view = events;
  // The task holds a share in the tab, which keeps it alive while its events are being read.
  const bool started = manager.spawn([tab, events](const CancellationToken& token) mutable {
    tab->event_loop(std::move(events), token);
  });
  if (!started) log::warn(kTabLogTarget, "a tab's event task could not start", {{"tab", tab_id}});
  SetUpCalls calls;
  // The calls are begun one after another without waiting for replies, and handed back with the
  // tab for the caller to wait on.
  auto send = [&](const char* method, Json params) {
    calls.push_back(CdpConnection::begin(connection, method, params, session_id));
  };
  send("Page.enable", Json::object());
  // Keeps the browser from showing its own file dialog; Page.fileChooserOpened comes instead.
  send("Page.setInterceptFileChooserDialog", {{"enabled", true}});
  send("Network.enable", Json::object());
  send("Network.setUserAgentOverride", {{"acceptLanguage", "en-AU,en"}, {"userAgent", user_agent}});
  send("Fetch.enable", fetch_patterns());
  // A frame of another site runs in a renderer of its own, outside the
  // page's session: it is attached paused so that its requests are held too.
  send("Target.setAutoAttach", {{"autoAttach", true},
                                {"filter", Json::array({{{"exclude", false}, {"type", "iframe"}}})},
                                {"flatten", true},
                                {"waitForDebuggerOnStart", true}});
  return {tab, std::move(calls)};
}

bool BrowserTab::is_open() const {
  std::lock_guard lock(state_mutex);
  return state.attached && !connection->closed();
}

// Stricter than is_open(): a popup still has its opener set until paused_request() has judged its
// first page request, and until then it is not counted among the chat's live tabs.
bool BrowserTab::is_attached() const {
  std::lock_guard lock(state_mutex);
  return state.attached && !connection->closed() && !state.opener;
}

// A blank page is a new tab whatever its title says, and a page without a title goes by its
// address.
std::string BrowserTab::display_title() const {
  std::lock_guard lock(state_mutex);
  if (state.url == "about:blank") return "New tab";
  return state.title.empty() ? state.url : state.title;
}

std::pair<uint32_t, uint32_t> BrowserTab::viewport() const {
  std::lock_guard lock(state_mutex);
  return state.viewport;
}

std::optional<std::string> BrowserTab::site() const {
  std::string url;
  {
    std::lock_guard lock(state_mutex);
    url = state.url;
  }
  return site_of_url(url);
}

// The set of frames is taken out whole under the lock and unsubscribed after it. A detach event
// that comes late then finds its session gone from the set and does nothing.
void BrowserTab::stop_events() {
  std::set<std::string> children;
  {
    std::lock_guard lock(state_mutex);
    children = std::exchange(state.child_sessions, {});
  }
  connection->unsubscribe(session_id);
  for (const auto& child : children) connection->unsubscribe(child);
}

void BrowserTab::push_note(std::string note) {
  std::lock_guard lock(state_mutex);
  state.notes.push_back(std::move(note));
  if (state.notes.size() > kMaxNotes) state.notes.erase(state.notes.begin());
}

std::vector<std::string> BrowserTab::take_notes() {
  std::lock_guard lock(state_mutex);
  return std::exchange(state.notes, {});
}

void BrowserTab::send_no_reply(std::string_view method, const Json& params) const {
  connection->send_no_reply(method, params, session_id);
}

BResult<Json> BrowserTab::call(std::string_view method, const Json& params,
                               const CancellationToken& token) const {
  return connection->call(method, params, session_id, token);
}

BResult<Json> BrowserTab::call_capped(std::string_view method, const Json& params,
                                      size_t max_reply_bytes,
                                      const CancellationToken& token) const {
  // The usual time limit is spelled out because the cap on the reply comes after it in the
  // parameters.
  return connection->call(method, params, session_id, token, CdpConnection::kCallLimit,
                          max_reply_bytes);
}

BResult<Json> BrowserTab::call_within(std::string_view method, const Json& params,
                                      std::chrono::nanoseconds limit,
                                      const CancellationToken& token) const {
  return connection->call(method, params, session_id, token, limit);
}

// No session is given, because closing a target is asked of the browser and not of the page. The
// reply is left for the caller to wait for, while close_target() waits itself.
PendingCall BrowserTab::close_target_task() const {
  return CdpConnection::begin(connection, "Target.closeTarget", {{"targetId", target_id}});
}

void BrowserTab::close_target(const CancellationToken& token) const {
  (void)connection->call("Target.closeTarget", {{"targetId", target_id}}, std::nullopt, token);
}

void BrowserTab::event_loop(CdpEventStream events, const CancellationToken& token) {
  while (auto event = events.next(token)) handle_event(*event, token);
  // Set before the manager is called, so that the end of the events can already be seen while the
  // active tab is shown.
  events_done = true;
  manager.show_active_tab(shared_from_this(), token);
}

void BrowserTab::handle_event(const cdp::Event& event, const CancellationToken& token) {
  const std::string& method = event.method;
  const Json& params = event.params;
  // The page's loop and its frames' loops run in tasks of their own and meet here. The lock is
  // held for the whole event, so the steps of two events never mix, and it is taken before
  // state_mutex.
  std::lock_guard serial(event_mutex);
  if (method == "Fetch.requestPaused") {
    // The answer has to go to the session that reported the pause, which for a frame of another
    // site is not the page's.
    paused_request(params, event.session.empty() ? session_id : event.session);
  } else if (method == "Network.requestWillBeSent") {
    request_started(params);
  } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    const Json& request = member_of(params, "requestId");
    if (!request.is_string()) return;
    std::lock_guard lock(state_mutex);
    // A request that is over leaves both maps, so they do not grow for as long as the page stays
    // open.
    state.requests.erase(request.get<std::string>());
    state.address_spaces.erase(request.get<std::string>());
  } else if (method == "Network.responseReceivedExtraInfo") {
    const Json& request = member_of(params, "requestId");
    const Json& space = member_of(params, "resourceIPAddressSpace");
    if (!request.is_string() || !space.is_string()) return;
    const std::string text = space.get<std::string>();
    if (text == "Public" || text == "Unknown") return;
    std::lock_guard lock(state_mutex);
    if (state.address_spaces.size() >= kMaxTrackedRequests &&
        !state.address_spaces.contains(request.get<std::string>()))
      return;
    // An entry here is what makes check_navigation_request() refuse the answer to this request.
    state.address_spaces[request.get<std::string>()] = clip_chars(text, 64);
  } else if (method == "Page.frameNavigated") {
    const Json& frame = member_of(params, "frame");
    // A frame with a parent is not the page itself, and must not change the tab's address or refs.
    if (!frame.is_object() || frame.contains("parentId")) return;
    {
      std::lock_guard lock(state_mutex);
      // The browser gives the fragment apart from the rest of the address, with its # in front.
      state.url = text_of(frame, "url") + text_of(frame, "urlFragment");
      // The refs and the chooser's element belong to the document that has just been replaced.
      state.refs.reset();
      state.file_chooser.reset();
    }
    manager.clear_pane_if(chat, id);
    manager.publish_pane_state(chat);
    refresh_history();
  } else if (method == "Page.navigatedWithinDocument") {
    // The page's main frame has the same id as its target, which is how its events are told from
    // those of its frames. The document stays the same here, so the refs are kept.
    if (text_of(params, "frameId") != target_id || !member_of(params, "frameId").is_string())
      return;
    {
      std::lock_guard lock(state_mutex);
      state.url = text_of(params, "url");
    }
    manager.publish_pane_state(chat);
    refresh_history();
  } else if (method == "Page.frameStartedLoading" || method == "Page.frameStoppedLoading") {
    if (!member_of(params, "frameId").is_string() || text_of(params, "frameId") != target_id)
      return;
    const bool started = method == "Page.frameStartedLoading";
    {
      std::lock_guard lock(state_mutex);
      state.loading = started;
    }
    manager.publish_pane_state(chat);
    if (!started) refresh_history();
  } else if (method == "Page.frameRequestedNavigation") {
    if (!member_of(params, "frameId").is_string() || text_of(params, "frameId") != target_id)
      return;
    std::lock_guard lock(state_mutex);
    // Held for the document request that should follow: request_started() takes it to learn
    // whether the page announced that request, and for what reason.
    state.requested_navigation = RequestedNavigation{url_without_fragment(text_of(params, "url")),
                                                     text_of(params, "reason")};
  } else if (method == "Page.javascriptDialogOpening") {
    dialog_opening(params);
  } else if (method == "Page.javascriptDialogClosed") {
    bool had = false;
    {
      std::lock_guard lock(state_mutex);
      had = state.dialog.has_value();
      state.dialog.reset();
    }
    // A dialog that answer_dialog() dealt with was not put in the state, so its closing changes
    // nothing in the pane.
    if (had) manager.publish_pane_state(chat);
  } else if (method == "Page.fileChooserOpened") {
    file_chooser_opened(params);
  } else if (method == "Page.screencastFrame") {
    screencast_frame(params, token);
  } else if (method == "Inspector.targetCrashed") {
    crashed(token);
  } else if (method == "Target.attachedToTarget") {
    attach_child_frame(params);
  } else if (method == "Target.detachedFromTarget") {
    const Json& child = member_of(params, "sessionId");
    if (!child.is_string()) return;
    {
      std::lock_guard lock(state_mutex);
      // A session that is not in the set was turned away by attach_child_frame() or already let go
      // by stop_events(), so there is nothing to undo.
      if (state.child_sessions.erase(child.get<std::string>()) == 0) return;
      state.child_targets.erase(text_of(params, "targetId"));
    }
    connection->unsubscribe(child.get<std::string>());
  }
}

// Takes on a frame that the browser has attached and paused. A frame that is turned away stays
// paused, as child_frame_loop() is what lets it run.
void BrowserTab::attach_child_frame(const Json& params) {
  const Json& info = member_of(params, "targetInfo");
  const Json& child_session = member_of(params, "sessionId");
  const Json& child_target = member_of(info, "targetId");
  if (text_of(info, "type") != "iframe" || !child_session.is_string() ||
      !child_target.is_string() || child_session.get<std::string>().empty())
    return;
  const std::string session = child_session.get<std::string>();
  CdpEventStream events = connection->subscribe(session, &cdp::page_events());
  {
    std::lock_guard lock(state_mutex);
    // Checked under the same lock as the inserts below, so that two frames arriving together
    // cannot both take the last place.
    if (!state.attached || state.child_sessions.size() >= kMaxChildFrames) {
      connection->unsubscribe(session);
      return;
    }
    state.child_targets.insert(child_target.get<std::string>());
    state.child_sessions.insert(session);
  }
  auto self = shared_from_this();
  const bool started =
      manager.spawn([self, session, events](const CancellationToken& token) mutable {
        self->child_frame_loop(session, std::move(events), token);
      });
  if (!started) connection->unsubscribe(session);
}

// Puts the same hold on requests in the frame's session as attach() does in the page's, and lets
// the frame run once that is in place.
void BrowserTab::child_frame_loop(const std::string& session, CdpEventStream events,
                                  const CancellationToken& token) {
  SetUpCalls calls;
  calls.push_back(CdpConnection::begin(connection, "Fetch.enable", fetch_patterns(), session));
  calls.push_back(CdpConnection::begin(connection, "Network.enable", Json::object(), session));
  // Asked again in the frame's own session, so that frames inside this frame are attached paused
  // too.
  calls.push_back(
      CdpConnection::begin(connection, "Target.setAutoAttach",
                           {{"autoAttach", true},
                            {"filter", Json::array({{{"exclude", false}, {"type", "iframe"}}})},
                            {"flatten", true},
                            {"waitForDebuggerOnStart", true}},
                           session));
  bool ready = true;
  // wait() stands first so that it runs for each call even after one has failed; with ready in
  // front, the first failure would cut the rest short.
  for (auto& call : calls) ready = call.wait(token).ok() && ready;
  // A frame whose requests would not be held never runs.
  if (ready && !token.cancelled())
    connection->send_no_reply("Runtime.runIfWaitingForDebugger", Json::object(), session);
  while (auto event = events.next(token)) {
    // The frame's Page events are passed over, because handle_event() would store them as the
    // state of the whole tab.
    if (event->method.rfind("Fetch.", 0) == 0 || event->method.rfind("Network.", 0) == 0 ||
        event->method == "Target.attachedToTarget" ||
        event->method == "Target.detachedFromTarget") {
      // Without a name here paused_request() would answer in the page's session, where this
      // request is not held.
      if (event->session.empty()) event->session = session;
      handle_event(*event, token);
    }
    if (!is_open()) break;
  }
  connection->unsubscribe(session);
}

// A paused request hangs until it is answered, so each way through the choice below ends in one
// continue or one fail. An answer goes to check_navigation_request(), the page's own request to
// on_request_paused(), and a frame's to check_subframe_request().
void BrowserTab::paused_request(const Json& params, const std::string& answer_session) {
  const Json request_id = member_of(params, "requestId");
  const std::string url = text_of(member_of(params, "request"), "url");
  const std::string network_id = text_of(params, "networkId");
  const bool main_frame =
      member_of(params, "frameId").is_string() && text_of(params, "frameId") == target_id;
  // The browser marks the response stage just by the presence of one of these members: a status
  // when the server answered, an error when it could not be reached.
  const bool response_stage =
      has_member(params, "responseStatusCode") || has_member(params, "responseErrorReason");
  bool allowed = false;
  if (response_stage) {
    allowed = check_navigation_request(url, network_id, has_member(params, "responseErrorReason"));
  } else if (main_frame) {
    allowed = on_request_paused(url, has_member(params, "redirectedRequestId"), network_id);
  } else {
    allowed = check_subframe_request(url);
  }
  if (allowed) {
    // At the response stage the same call lets the answer through.
    connection->send_no_reply("Fetch.continueRequest", {{"requestId", request_id}}, answer_session);
  } else {
    connection->send_no_reply("Fetch.failRequest",
                              {{"errorReason", "Aborted"}, {"requestId", request_id}},
                              answer_session);
  }
  // From here on it is about popups, which are settled by the first request of the page itself,
  // allowed or not.
  if (response_stage || !main_frame || answer_session != session_id) return;
  std::optional<std::string> opener;
  {
    std::lock_guard lock(state_mutex);
    // Taken out as it is read, so finish_popup() is started once even when redirects bring further
    // requests.
    opener = std::exchange(state.opener, std::nullopt);
  }
  if (!opener) return;
  auto self = shared_from_this();
  const std::string opener_id = *opener;
  // Done in a task of its own, so that event_mutex is not held while the popup is finished.
  manager.spawn([self, opener_id, url, allowed](const CancellationToken& token) {
    self->manager.finish_popup(opener_id, url, self, allowed, token);
  });
}

void BrowserTab::request_started(const Json& params) {
  const Json& request = member_of(params, "requestId");
  if (!request.is_string()) return;
  const auto now = manager.clock()->now();
  std::lock_guard lock(state_mutex);
  const std::string request_id = request.get<std::string>();
  // A full map takes no new request but still renews the time of one it holds. The time of the
  // last activity below moves either way.
  if (state.requests.size() < kMaxTrackedRequests || state.requests.contains(request_id))
    state.requests[request_id] = now;
  state.last_network_activity = now;
  if (text_of(params, "type") != "Document" || !member_of(params, "frameId").is_string() ||
      text_of(params, "frameId") != target_id)
    return;
  // An announced navigation is used up by the next document request of the page, whether or not
  // the two match, so it cannot be credited to a later one.
  auto requested = std::exchange(state.requested_navigation, std::nullopt);
  const bool own =
      !has_member(params, "redirectResponse") && matches_requested_navigation(params, requested);
  // The reason is stored with the request's id for on_request_paused(). A redirect, or a request
  // the page did not announce, clears what was stored before.
  if (own)
    state.page_navigation = PageNavigation{request_id, requested->reason};
  else
    state.page_navigation.reset();
}

// Decides whether the page may go to an address: it must be a web page on a public host, and its
// site must be approved for the chat. The one way past a missing approval is a navigation of the
// user's own, which approves the site as it goes.
bool BrowserTab::on_request_paused(const std::string& url, bool is_redirect,
                                   const std::string& network_id) {
  std::optional<std::string> gesture_reason;
  std::optional<std::string> opener;
  {
    std::lock_guard lock(state_mutex);
    auto taken = std::exchange(state.page_navigation, std::nullopt);
    // The paused request's networkId is the same as the requestId in Network.requestWillBeSent,
    // which ties this request to the reason stored by request_started().
    if (taken && taken->request_id == network_id) gesture_reason = taken->reason;
    opener = state.opener;
  }
  std::optional<ExpectedNavigation> expected;
  {
    // state_mutex has been let go by now: where both are held, chats_mutex comes first.
    std::lock_guard lock(manager.chats_mutex);
    const auto found = manager.chats.find(chat);
    // The expected navigation is for the active tab. A popup may also use the one of its opener,
    // since the click that opened it was made there. It is taken out, so it serves once.
    if (found != manager.chats.end() && found->second.active_tab_id &&
        (*found->second.active_tab_id == id || *found->second.active_tab_id == opener))
      expected = std::exchange(found->second.expected_navigation, std::nullopt);
  }
  const bool users_own =
      gesture_reason && expected && navigation_reason_matches(*expected, url, *gesture_reason);
  const auto parsed = url::parse(url);
  if (!parsed) return false;
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    if (is_local_scheme(parsed->scheme)) return true;
    push_note("Navigation to " + url + " was blocked: " + kOnlyWebPages + ".");
    return false;
  }
  const auto site = site_of_host(*parsed);
  // Comes before the look at approvals, so that an approval cannot open a local address.
  if (!site || !is_public_host(*parsed)) {
    push_note("Navigation to " + url + " was blocked: local network addresses can't be opened.");
    return false;
  }
  if (manager.site_approved(chat, *site)) return true;
  // Three things must hold together: the page's reason fits the expected navigation, the user has
  // control, and this is no redirect. A click on site A approves A, but if A then redirects to
  // site B, B is blocked unless it was approved already.
  if (users_own && !is_redirect && manager.user_has_control(chat)) {
    manager.approve_site(chat, *site);
    return true;
  }
  push_note("Navigation to " + url + " was blocked: " + *site +
            " isn't approved for this chat. Call browser_open with that URL to ask the user.");
  return false;
}

// Much like on_request_paused(), but a frame cannot bring its site an approval: it must have one
// already. A page on an approved site that embeds a frame from another one stays open, with that
// frame blocked and a note left.
bool BrowserTab::check_subframe_request(const std::string& url) {
  const auto parsed = url::parse(url);
  if (!parsed) return false;
  const bool web = parsed->scheme == "http" || parsed->scheme == "https";
  if (!web && is_local_scheme(parsed->scheme)) return true;
  const auto site = site_of_host(*parsed);
  std::string reason;
  if (!web) {
    reason = kOnlyWebPages;
  } else if (!site || !is_public_host(*parsed)) {
    reason = "local network addresses can't be opened";
  } else if (manager.site_approved(chat, *site)) {
    return true;
  } else {
    reason = *site + " isn't approved for this chat";
  }
  push_note("A frame in the page tried to load " + url + ", which was blocked: " + reason + ".");
  return false;
}

// Judges the answer instead of the address, because a public name can still lead to a local one,
// and that shows only once a connection has been tried.
bool BrowserTab::check_navigation_request(const std::string& url, const std::string& network_id,
                                          bool response_failed) {
  auto blocked = [&](const std::string& space) {
    push_note(url + " was blocked: its server answered from a local network address (" + space +
              "), which this chat's browser never opens.");
    return false;
  };
  if (response_failed) {
    // The listener refuses a private answer before any connection, so the
    // browser sees only a failed tunnel: the refusal names the space.
    if (const auto parsed = url::parse(url); parsed && parsed->host) {
      // Refusals are matched by host and port, so an address without a port gets the usual one of
      // its scheme: 443 for https.
      const uint16_t port = parsed->port.value_or(url::default_port(parsed->scheme).value_or(0));
      std::string host = *parsed->host;
      // An IPv6 host stands in square brackets in an address; the refusal is looked for both with
      // and without them.
      if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      for (const auto& refusal : manager.refusals())
        if (refusal.port == port && (refusal.host == host || refusal.host == *parsed->host)) {
          {
            std::lock_guard lock(state_mutex);
            // Dropped here because the return skips the code below that would take it out.
            state.address_spaces.erase(network_id);
          }
          return blocked(refusal.reason);
        }
    }
  }
  std::optional<std::string> space;
  {
    std::lock_guard lock(state_mutex);
    const auto found = state.address_spaces.find(network_id);
    if (found != state.address_spaces.end()) {
      space = found->second;
      // Used up by this answer, so the entry does not stay behind in the map.
      state.address_spaces.erase(found);
    }
  }
  if (!space) return true;
  return blocked(*space);
}

// Success means that the browser took the call, not that the page loaded: a failed load becomes a
// note instead of an error.
BResult<std::monostate> BrowserTab::navigate(const std::string& url,
                                             const CancellationToken& token) {
  auto reply = call("Page.navigate", {{"url", url}}, token);
  if (!reply.ok()) return Err(std::move(reply).error());
  const Json& error = member_of(*reply, "errorText");
  // net::ERR_ABORTED is what comes back when paused_request() fails a request, and the check that
  // refused it has already left a note saying why.
  if (error.is_string() && error.get<std::string>() != "net::ERR_ABORTED")
    push_note("Loading " + url + " failed: " + clip_chars(error.get<std::string>(), 300) + ".");
  return std::monostate{};
}

void BrowserTab::refresh_history() {
  // One refresh at a time for each tab: the asks that come while one runs
  // are all answered by one more run after it, a moment later, so a page
  // that changes its history every few milliseconds costs one task, not one
  // each, and the browser a few readings of its history a second.
  if (history_asks.fetch_add(1) != 0) return;
  auto self = shared_from_this();
  const bool started = manager.spawn([self](const CancellationToken& token) {
    const CdpClock& clock = *self->manager.clock();
    uint32_t seen = self->history_asks.load();
    while (!token.cancelled()) {
      const auto began = clock.now();
      self->history_refresh(token);
      // Ends the task only if no ask has come since seen was read. With seen at 1 and the count
      // still 1, the count goes to 0. If two more asks came, it is 3, the exchange fails, and one
      // further run answers both.
      if (self->history_asks.compare_exchange_strong(seen, 0)) return;
      // Counted from the start of the reading, so the time a slow one took is part of the gap.
      pause_until(clock, began + kHistoryGap, token);
      seen = self->history_asks.load();
    }
    self->history_asks = 0;
  });
  // Left above zero, the count would make later asks return at the top, and the history would not
  // be read again.
  if (!started) history_asks = 0;
}

void BrowserTab::history_refresh(const CancellationToken& token) {
  if (token.cancelled()) return;
  auto history = call("Page.getNavigationHistory", Json::object(), token);
  if (!history.ok()) return;
  // The number is a step from the present entry: -1 is the one before it, 1 the one after, and 0
  // the entry itself.
  const bool back = parse_navigation_history(*history, -1).has_value();
  const bool forward = parse_navigation_history(*history, 1).has_value();
  const auto current = parse_navigation_history(*history, 0);
  std::string title;
  if (current) title = clip_chars(text_of(*current, "title"), kMaxPageText);
  bool changed = false;
  {
    std::lock_guard lock(state_mutex);
    changed = state.can_back != back || state.can_forward != forward;
    state.can_back = back;
    state.can_forward = forward;
    // An empty title does not wipe out the one already known.
    if (!title.empty() && title != state.title) {
      state.title = title;
      changed = true;
    }
  }
  if (changed) manager.publish_pane_state(chat);
}

void BrowserTab::dialog_opening(const Json& params) {
  PageDialog dialog;
  const Json& kind = member_of(params, "type");
  dialog.kind = kind.is_string() ? clip_chars(kind.get<std::string>(), 64) : "alert";
  dialog.message = clip_chars(text_of(params, "message"), kMaxPageText);
  dialog.default_prompt = clip_chars(text_of(params, "defaultPrompt"), kMaxPageText);
  // With the user in control the dialog is kept for them to answer in the pane. Otherwise it is
  // answered at once, since the page's script stands still until the dialog is closed.
  if (manager.user_has_control(chat)) {
    {
      std::lock_guard lock(state_mutex);
      state.dialog = std::move(dialog);
    }
    manager.publish_pane_state(chat);
    return;
  }
  answer_dialog(dialog);
}

void BrowserTab::answer_dialog(const PageDialog& dialog) {
  // An alert leaves nothing to choose, and accepting beforeunload lets the page be left. Other
  // kinds, such as confirm and prompt, ask for a decision and are dismissed.
  const bool accept = dialog.kind == "alert" || dialog.kind == "beforeunload";
  if (readers.load() > 0) {
    // Asked first, so that the script is stopped as soon as it runs again.
    ++stops;
    send_no_reply("Runtime.terminateExecution", Json::object());
    stopped_script = true;
  }
  send_no_reply("Page.handleJavaScriptDialog", {{"accept", accept}});
  push_note("The page showed a " + dialog.kind + " dialog saying " + quote_clipped(dialog.message) +
            "; it was " + (accept ? "accepted" : "dismissed") + ".");
}

void BrowserTab::file_chooser_opened(const Json& params) {
  std::optional<int64_t> element;
  const Json& node = member_of(params, "backendNodeId");
  // An unsigned id above INT64_MAX does not fit the signed type, and is treated as no element.
  if (node.is_number_integer() &&
      (node.is_number_unsigned() ? node.get<uint64_t>() <= uint64_t(INT64_MAX) : true))
    element = node.get<int64_t>();
  const bool user = manager.user_has_control(chat);
  {
    std::lock_guard lock(state_mutex);
    state.file_chooser = element;
    // The element is stored before this check, so it is there for the pending upload, which needs
    // neither the note nor a question to the user.
    if (state.upload_pending) return;
    if (!user) {
      // Added and trimmed by hand, because push_note() would take state_mutex, which is held here.
      state.notes.push_back(
          "The page asked for a file, and none was given. To send it a project file, call "
          "browser_upload_file with the ref you clicked.");
      if (state.notes.size() > kMaxNotes) state.notes.erase(state.notes.begin());
      return;
    }
  }
  manager.offer_file_chooser(shared_from_this(), element,
                             text_of(params, "mode") == "selectMultiple");
}

void BrowserTab::screencast_frame(const Json& params, const CancellationToken& token) {
  // Acknowledged before the early returns below: the browser stops sending frames when they go
  // unanswered, so a dropped frame must be acknowledged as well.
  send_no_reply("Page.screencastFrameAck", {{"sessionId", member_of(params, "sessionId")}});
  const Json& metadata = member_of(params, "metadata");
  const std::pair<uint32_t, uint32_t> size{clamp_pixels(number_of(metadata, "deviceWidth")),
                                           clamp_pixels(number_of(metadata, "deviceHeight"))};
  // A frame of another size than the known viewport may come from before or after a resize. The
  // page is measured again, and the frame goes on only if its size is what the page has now.
  if (size != viewport()) {
    const auto measured = measure_viewport(token);
    if (!measured || *measured != size) return;
  }
  if (!should_stream()) return;
  auto sink = manager.pane_sink_for(chat);
  if (!sink) return;
  const Json& data = member_of(params, "data");
  if (!data.is_string()) return;
  // Decoded last, so that no work is spent on a frame that has no pane to go to.
  auto jpeg = decode_base64(data.get_ref<const std::string&>(), kMaxFrameText);
  if (!jpeg) return;
  sink->frame(std::move(*jpeg));
}

void BrowserTab::crashed(const CancellationToken& token) {
  // The note goes to the chat and not to the tab, whose own notes would be of little use once it
  // is closed.
  manager.push_note(chat, "The page in " + id + " " + quote_clipped(display_title()) +
                              " crashed, and its tab was closed.");
  manager.show_active_tab(shared_from_this(), token);
  close_target(token);
}

// Refs are reset when the page navigates, so one from an earlier page has to be replaced from a
// new snapshot, as the message says.
BResult<int64_t> BrowserTab::check_ref(const std::string& ref) const {
  std::lock_guard lock(state_mutex);
  if (const auto element = state.refs.resolve(ref)) return *element;
  return fail("No element " + ref +
              " on the current page; take a new browser_snapshot and use a ref from it");
}

void BrowserTab::disable_dom() const { send_no_reply("DOM.disable", Json::object()); }

void BrowserTab::file_input_accept(int64_t element, std::optional<std::string> site,
                                   std::shared_ptr<PaneSink> sink, uint64_t chooser_id,
                                   bool multiple, const CancellationToken& token) {
  // Stays empty when the element cannot be described or has no accept attribute; the user is
  // offered the choice all the same.
  std::string accept;
  auto described = call("DOM.describeNode", {{"backendNodeId", element}}, token);
  if (described.ok()) {
    const auto attributes = node_attributes(member_of(*described, "node"));
    const auto found = attributes.find("accept");
    if (found != attributes.end()) accept = found->second;
  }
  // The call above may have been waiting when the task was cancelled, and then no chooser should
  // appear.
  if (token.cancelled()) return;
  sink->choose_file(
      FileChooserRequest{chooser_id, file_chooser_extensions(accept), std::move(site), multiple});
}

}  // namespace qm::browser
