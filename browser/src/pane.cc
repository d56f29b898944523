/*
 * Keeps the pane, the view that shows one chat's browser, in step with the tabs behind it. Frames
 * flow from a tab to the PaneSink only while should_stream holds, and the other details travel as
 * one JSON object built by pane_state. Switching or removing a tab first changes the active tab
 * under chats_mutex, and only then stops or starts screencasts, sends a still picture and
 * publishes the state. Locks are held for short reads and writes of shared state, and mostly
 * released before calls to the browser, with resize_mutex the exception. The last part carries a
 * page's file request to the user and the answer back to the page.
 */
#include "base/unicode.h"
#include "browser/manager.h"

namespace qm::browser {
namespace {

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Returns a reference into object or to one shared null, so the object must outlive the result.
// Because null is accepted as a parent too, lookups can be chained without checks between them.
const Json& member_or_null(const Json& object, const char* name) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

}  // namespace

// Takes state_mutex itself, and pane_state calls it with chats_mutex held. Code that needs both
// must therefore lock chats_mutex first.
Json BrowserTab::pane_entry() const {
  std::lock_guard lock(state_mutex);
  return {{"can_back", state.can_back},
          {"can_forward", state.can_forward},
          {"id", id},
          {"loading", state.loading},
          {"site", nullable(site_of_url(state.url))},
          {"title", state.title},
          {"url", state.url}};
}

bool BrowserTab::should_stream() const {
  if (!is_open()) return false;
  {
    // pane_mutex is released before is_active_tab is asked, so the two steps don't nest locks. The
    // answer may be out of date as soon as it is returned, which is why show_still asks
    // repeatedly.
    std::lock_guard lock(manager.pane_mutex);
    if (!manager.pane.visible || manager.pane.shown_chat != chat) return false;
  }
  return manager.is_active_tab(*this);
}

// Brings the screencast in line with should_stream, and does nothing when it already is, so it can
// be called after any change to the pane or the active tab.
void BrowserTab::sync_screencast(const CancellationToken& token) {
  PendingCall reply;
  {
    // The flag and the beginning of the call share one lock, so that concurrent callers begin
    // start and stop in the order in which they flipped the flag. The reply is awaited after the
    // lock is released, so a slow browser doesn't hold up the others.
    std::lock_guard lock(screencast_mutex);
    const bool wanted = should_stream();
    if (wanted == screencasting) return;
    screencasting = wanted;
    reply =
        wanted
            ? CdpConnection::begin(
                  connection, "Page.startScreencast",
                  {{"format", "jpeg"}, {"maxHeight", 3200}, {"maxWidth", 5120}, {"quality", 80}},
                  session_id)
            : CdpConnection::begin(connection, "Page.stopScreencast", Json::object(), session_id);
  }
  (void)reply.wait(token);
}

// Size comes before picture: the tab is brought forward, fitted and measured first, so that the
// still is taken at the size the pane expects.
void BrowserTab::show_still(const CancellationToken& token) {
  if (!should_stream()) return;
  (void)connection->call("Target.activateTarget", {{"targetId", target_id}}, std::nullopt, token);
  resize(token);
  (void)measure_viewport(token);
  sync_screencast(token);
  if (!should_stream() || token.cancelled()) return;
  auto shot = call("Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 80}}, token);
  // The capture takes time, during which the user may have switched tab or chat. Asking again
  // keeps an old tab's picture from replacing the new one's, and the sink is looked up only now
  // for the same reason.
  if (!shot.ok() || !should_stream()) return;
  auto sink = manager.pane_sink_for(chat);
  const Json& data = member_or_null(*shot, "data");
  if (!sink || !data.is_string()) return;
  auto jpeg = decode_base64(data.get_ref<const std::string&>(), kMaxFrameText);
  if (jpeg) sink->frame(std::move(*jpeg));
}

// resize_mutex is held across the browser calls so that two resizes can't interleave, while
// state_mutex is taken only briefly.
void BrowserTab::resize(const CancellationToken& token) {
  std::lock_guard resizing(resize_mutex);
  // The wanted size is read anew on each pass. If it goes from 1280x800 to 1440x900 during the
  // calls, the next pass fits the window again; otherwise applied_size equals the target and the
  // loop returns.
  while (!token.cancelled()) {
    const auto target = manager.default_viewport();
    {
      std::lock_guard lock(state_mutex);
      if (state.applied_size == target) return;
    }
    auto window = connection->call("Browser.getWindowForTarget", {{"targetId", target_id}},
                                   std::nullopt, token);
    if (!window.ok()) return;
    auto set = connection->call("Browser.setContentsSize",
                                {{"height", target.second},
                                 {"width", target.first},
                                 {"windowId", member_or_null(*window, "windowId")}},
                                std::nullopt, token);
    if (!set.ok()) return;
    {
      std::lock_guard lock(state_mutex);
      // The first fit leaves no note, as there was no earlier fitted size to change from. Without
      // refs there is no note either.
      const bool fitted_before = state.applied_size.has_value();
      state.applied_size = target;
      if (fitted_before && !state.refs.empty()) {
        constexpr std::string_view kResized = "The page was resized to";
        // Earlier resize notes are removed first, so several resizes in a row leave only the
        // latest size.
        std::erase_if(state.notes,
                      [&](const std::string& note) { return note.starts_with(kResized); });
        state.notes.push_back(std::string(kResized) + " " + std::to_string(target.first) + "x" +
                              std::to_string(target.second) +
                              " CSS pixels, so its layout may have changed.");
        // Only one note was added, so dropping the oldest one is enough to get back within the
        // limit.
        if (state.notes.size() > kMaxNotes) state.notes.erase(state.notes.begin());
      }
    }
    (void)record_viewport(target.first, target.second);
  }
}

std::optional<std::pair<uint32_t, uint32_t>> BrowserTab::measure_viewport(
    const CancellationToken& token) {
  auto metrics = call("Page.getLayoutMetrics", Json::object(), token);
  if (!metrics.ok()) return std::nullopt;
  const Json& layout = member_or_null(*metrics, "cssLayoutViewport");
  // A missing or non-numeric member becomes 0, which record_viewport refuses, so a malformed reply
  // leaves the stored viewport as it was.
  auto number = [&](const char* name) {
    const Json& value = member_or_null(layout, name);
    return value.is_number() ? value.get<double>() : 0.0;
  };
  return record_viewport(number("clientWidth"), number("clientHeight"));
}

std::optional<std::pair<uint32_t, uint32_t>> BrowserTab::record_viewport(double width,
                                                                         double height) {
  // Written as a negated comparison so that NaN is refused along with sizes below one pixel.
  if (!(width >= 1) || !(height >= 1)) return std::nullopt;
  const std::pair<uint32_t, uint32_t> size{clamp_pixels(width), clamp_pixels(height)};
  bool changed = false;
  {
    std::lock_guard lock(state_mutex);
    changed = state.viewport != size;
    state.viewport = size;
  }
  // Published after state_mutex is released, because pane_state locks the active tab's state_mutex
  // again. Other tabs stay silent, since the pane's state carries only the active tab's viewport.
  if (changed && manager.is_active_tab(*this)) manager.publish_pane_state(chat);
  return size;
}

Json BrowserManager::pane_state(const Uuid& chat) {
  Json tabs = Json::array();
  std::shared_ptr<BrowserTab> active;
  bool control = false;
  std::optional<std::string> request;
  {
    // Everything needed from the chat is copied under chats_mutex. The shared_ptr keeps the active
    // tab alive once the lock is gone, even if it is removed from the chat meanwhile.
    std::lock_guard lock(chats_mutex);
    const auto found = chats.find(chat);
    if (found != chats.end()) {
      for (const auto& tab : found->second.tabs)
        if (tab->is_attached()) tabs.push_back(tab->pane_entry());
      active = found->second.active_tab();
      control = found->second.user_has_control;
      request = found->second.user_request;
    }
  }
  // Stands in when the chat has no active tab.
  std::pair<uint32_t, uint32_t> viewport{1280, 800};
  Json dialog;
  Json active_id;
  if (active) {
    std::lock_guard lock(active->state_mutex);
    viewport = active->state.viewport;
    if (active->state.dialog)
      dialog = {{"default", active->state.dialog->default_prompt},
                {"kind", active->state.dialog->kind},
                {"message", active->state.dialog->message}};
    active_id = active->id;
  }
  Json entry;
  // The entry stays null when there is no active tab or when it isn't among the attached ones
  // listed above.
  for (const auto& tab : tabs)
    if (!active_id.is_null() && tab["id"] == active_id) entry = tab;
  Json state = {{"active", active_id},
                {"control", control ? "user" : "agent"},
                {"dialog", dialog},
                {"exists", !tabs.empty()},
                {"request", nullable(request)},
                {"session", chat.text()},
                {"sites", approved_sites(chat)},
                {"tabs", tabs},
                {"viewport", {{"height", viewport.second}, {"width", viewport.first}}}};
  // The active tab's fields are repeated at the top level. With a null entry each of them becomes
  // null, so the keys are present in every state.
  for (const char* key : {"url", "site", "title", "loading", "can_back", "can_forward"})
    state[key] = member_or_null(entry, key);
  return state;
}

void BrowserManager::publish_pane_state(const Uuid& chat) {
  // The sink is looked up first, so no state is built for a chat the pane isn't showing.
  // Visibility isn't tested here: a hidden pane still receives states, while should_stream
  // withholds its frames.
  auto sink = pane_sink_for(chat);
  if (!sink) return;
  sink->state(pane_state(chat));
}

// Hands out a shared owner, so the caller can use the sink without pane_mutex even if
// set_pane_view replaces it in the meantime.
std::shared_ptr<PaneSink> BrowserManager::pane_sink_for(const Uuid& chat) {
  std::lock_guard lock(pane_mutex);
  if (pane.shown_chat != chat) return nullptr;
  return pane.sink;
}

// Replaces sink, chat and visibility together, so no reader sees a mix of old and new. It starts
// or stops no screencast itself; a tab follows when its sync_screencast next runs.
void BrowserManager::set_pane_view(std::shared_ptr<PaneSink> sink, std::optional<Uuid> shown,
                                   bool visible) {
  std::lock_guard lock(pane_mutex);
  pane = PaneView{std::move(sink), shown, visible};
}

// Acts on the pending file chooser, not on the pane's view. Only the element is cleared: the
// record stays, so its id still matches and answer_file_chooser can retire it without touching a
// page. Without a tab_id, any tab of the chat matches.
void BrowserManager::clear_pane_if(const Uuid& chat, const std::optional<std::string>& tab_id) {
  std::lock_guard lock(file_chooser_mutex);
  if (file_chooser && file_chooser->chat == chat && (!tab_id || file_chooser->tab == *tab_id))
    file_chooser->element.reset();
}

BResult<std::shared_ptr<BrowserTab>> BrowserManager::activate_tab(const Uuid& chat,
                                                                  const std::string& tab_id,
                                                                  const CancellationToken& token) {
  std::shared_ptr<BrowserTab> tab;
  std::shared_ptr<BrowserTab> previous;
  {
    std::lock_guard lock(chats_mutex);
    const auto found = chats.find(chat);
    if (found != chats.end()) tab = found->second.live_tab(tab_id);
    if (!tab)
      return fail("There is no tab " + tab_id +
                  " in this chat's browser; call browser_tabs to see the open tabs");
    previous = found->second.active_tab();
    // The active id changes before any screencast is synced, since should_stream asks which tab is
    // active. The previous tab then finds itself inactive and stops, and show_still starts the new
    // one.
    found->second.active_tab_id = tab->id;
  }
  if (previous && previous != tab) previous->sync_screencast(token);
  tab->show_still(token);
  publish_pane_state(chat);
  return tab;
}

// Takes a tab out of its chat and, if it was the active one, chooses and shows its successor.
void BrowserManager::show_active_tab(const std::shared_ptr<BrowserTab>& tab,
                                     const CancellationToken& token) {
  {
    std::lock_guard lock(tab->state_mutex);
    tab->state.attached = false;
  }
  tab->stop_events();
  std::optional<std::string> opened_by;
  {
    std::lock_guard lock(tab->state_mutex);
    opened_by = tab->state.opened_by;
  }
  std::shared_ptr<BrowserTab> next;
  {
    std::lock_guard lock(chats_mutex);
    const auto found = chats.find(tab->chat);
    if (found == chats.end()) return;
    auto& tabs = found->second.tabs;
    const auto place = std::find(tabs.begin(), tabs.end(), tab);
    // A tab that is no longer listed was already removed, so a repeated call ends here without
    // choosing again or publishing.
    if (place == tabs.end()) return;
    const size_t position = static_cast<size_t>(place - tabs.begin());
    tabs.erase(place);
    if (found->second.active_tab_id == tab->id) {
      // The tab that opened this one is preferred, then the nearest attached tab to the right,
      // then the nearest to the left. With A B C D and C removed, position 2 now holds D, so D is
      // tried first, then B, then A.
      if (opened_by)
        for (const auto& other : tabs)
          if (other->id == *opened_by && other->is_attached()) next = other;
      for (size_t i = position; !next && i < tabs.size(); ++i)
        if (tabs[i]->is_attached()) next = tabs[i];
      for (size_t i = tabs.size(); !next && i > 0; --i)
        if (tabs[i - 1]->is_attached()) next = tabs[i - 1];
      found->second.active_tab_id =
          next ? std::optional<std::string>(next->id) : std::optional<std::string>();
    }
  }
  // A file chooser still waiting on this tab loses its element, so a late answer does nothing.
  clear_pane_if(tab->chat, tab->id);
  if (next) next->show_still(token);
  publish_pane_state(tab->chat);
  // The chat's last page went: what its pages started would otherwise run
  // on, unseen, until the chat is deleted.
  if (idle_context(tab->chat))
    (void)spawn(
        [this, chat = tab->chat](const CancellationToken& t) { end_idle_workers(chat, t); });
}

// Only one chooser can be pending at a time, across all chats; further requests are dropped until
// it is answered. The site is stored so that the answer can be checked against it.
void BrowserManager::offer_file_chooser(const std::shared_ptr<BrowserTab>& tab,
                                        std::optional<int64_t> element, bool multiple) {
  if (!element) return;
  auto sink = pane_sink_for(tab->chat);
  if (!sink) return;
  const auto site = tab->site();
  uint64_t id = 0;
  {
    std::lock_guard lock(file_chooser_mutex);
    if (file_chooser) return;
    id = next_file_chooser_id.fetch_add(1);
    file_chooser = PendingFileChooser{element, tab->id, site, id, tab->chat};
  }
  const int64_t node = *element;
  // The task owns the tab and the sink through its captures, so both outlive this call.
  spawn([tab, node, site, sink, id, multiple](const CancellationToken& token) {
    tab->file_input_accept(node, site, sink, id, multiple, token);
  });
}

BResult<std::monostate> BrowserManager::answer_file_chooser(
    uint64_t id, const std::optional<std::vector<std::filesystem::path>>& files,
    const CancellationToken& token) {
  std::optional<PendingFileChooser> chooser;
  {
    std::lock_guard lock(file_chooser_mutex);
    if (!file_chooser || file_chooser->id != id) return std::monostate{};
    // Taking the record out means that an id is answered at most once, and it frees the slot for
    // the next request even if one of the checks below ends the call.
    chooser = std::exchange(file_chooser, std::nullopt);
  }
  if (!chooser->element || !files || files->empty()) return std::monostate{};
  auto tab_found = tab(chooser->chat, chooser->tab);
  // Things may have changed while the user was choosing: the tab may be gone, control may have
  // passed back to the agent, or the page may have moved to another site. Each case ends quietly
  // as a success, with no file given to the page.
  if (!tab_found || !user_has_control(chooser->chat)) return std::monostate{};
  if (tab_found->site() != chooser->site) return std::monostate{};
  auto paths = upload_file_paths(*files);
  if (!paths.ok()) return Err(std::move(paths).error());
  std::string names;
  for (const auto& file : *files) {
    if (!names.empty()) names += ", ";
    // The note gives only the file's name, not its directory, and invalid bytes are replaced so
    // that the text stays valid Unicode.
    names += "\"" + unicode::lossy(file.filename().string()) + "\"";
  }
  auto set = tab_found->call("DOM.setFileInputFiles",
                             {{"backendNodeId", *chooser->element}, {"files", *paths}}, token);
  if (!set.ok())
    return fail("The page's file field wouldn't take the file", set.error().full_text());
  tab_found->push_note("The user chose " + names + " for a file field on " +
                       (chooser->site ? "the page on " + *chooser->site : "the page") + ".");
  return std::monostate{};
}

}  // namespace qm::browser
