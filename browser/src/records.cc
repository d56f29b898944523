/*
 * Keeps what the browser knows about each chat: its tabs, the opens still under way, its notes,
 * approved sites and project. A tab is opened in two halves. reserve_tab() holds a place and hands
 * out an id and a generation, and register_tab() gives the place back and files the finished tab
 * if that generation still stands. Chat records, site approvals, chat projects and the pane's size
 * have a mutex each, and no method here holds two of those together. Where a tab's own state is
 * needed as well, chats_mutex is taken first and the tab's state_mutex second.
 */
#include "browser/manager.h"

namespace qm::browser {

// The methods below call this with chats_mutex held. A closed tab may stay in the list until the
// next reserve_tab() sweeps it out, so being listed is not enough.
std::shared_ptr<BrowserTab> ChatBrowser::live_tab(const std::string& id) const {
  for (const auto& tab : tabs)
    if (tab->id == id && tab->is_open()) return tab;
  return nullptr;
}

// Null both when no tab is active and when the active id names a tab that is no longer open. The
// id itself is left as it is.
std::shared_ptr<BrowserTab> ChatBrowser::active_tab() const {
  if (!active_tab_id) return nullptr;
  return live_tab(*active_tab_id);
}

void BrowserManager::set_runtime(Runtime* runtime) { runtime_.store(runtime); }

// On false for want of a runtime the job will not run, so a caller that set something up for it
// has to undo that.
bool BrowserManager::spawn(std::function<void(const CancellationToken&)> job) {
  Runtime* runtime = runtime_.load();
  if (!runtime) return false;
  return runtime->spawn_long(std::move(job));
}

// With an expected generation the chat must be the very one the caller knew: a missing record, or
// one with another generation, is refused. Without it a missing record is made.
BResult<std::pair<std::string, uint64_t>> BrowserManager::reserve_tab(
    const Uuid& chat, std::optional<uint64_t> expected_generation) {
  std::lock_guard lock(chats_mutex);
  auto found = chats.find(chat);
  if (expected_generation) {
    if (found == chats.end() || found->second.generation != *expected_generation)
      return fail(std::string(kChatDeleted));
  } else if (found == chats.end()) {
    found = chats.emplace(chat, ChatBrowser{}).first;
  }
  ChatBrowser& record = found->second;
  // Zero means no number has been given yet, as with a record that push_note() made.
  if (record.generation == 0) record.generation = next_generation.fetch_add(1);
  std::erase_if(record.tabs,
                [](const std::shared_ptr<BrowserTab>& tab) { return !tab->is_open(); });
  // Opens under way count as tabs. With one place left, the second of two opens made together is
  // refused here instead of both going past the limit.
  if (record.tabs.size() + record.pending_opens >= ChatBrowser::kMaxTabs)
    return fail(std::string(kTooManyTabs));
  ++record.pending_opens;
  // The counter is not wound back when a tab closes or fails to open: after t2 comes t3.
  ++record.tab_counter;
  return std::pair{"t" + std::to_string(record.tab_counter), record.generation};
}

// Must follow a reservation whether the open worked or failed, or the place stays taken.
BResult<std::pair<std::shared_ptr<BrowserTab>, SetUpCalls>> BrowserManager::register_tab(
    const Uuid& chat, uint64_t generation,
    BResult<std::pair<std::shared_ptr<BrowserTab>, SetUpCalls>> outcome) {
  // Carried out of the block so that stopping its events and closing its target happen without
  // chats_mutex.
  std::shared_ptr<BrowserTab> refused;
  {
    std::lock_guard lock(chats_mutex);
    const auto found = chats.find(chat);
    if (found != chats.end() && found->second.generation == generation) {
      ChatBrowser& record = found->second;
      if (record.pending_opens > 0) --record.pending_opens;
      if (!outcome.ok()) return outcome;
      record.tabs.push_back(outcome->first);
      return outcome;
    }
    if (outcome.ok()) {
      refused = outcome->first;
      std::lock_guard tab_lock(refused->state_mutex);
      // From here is_open() is false for whoever still holds the tab.
      refused->state.attached = false;
    }
  }
  if (refused) {
    refused->stop_events();
    PendingCall close = refused->close_target_task();
    spawn([close = std::move(close)](const CancellationToken& token) mutable {
      (void)close.wait(token);
    });
  }
  return fail(std::string(kChatDeleted));
}

std::shared_ptr<BrowserTab> BrowserManager::active_tab(const Uuid& chat) {
  std::lock_guard lock(chats_mutex);
  const auto found = chats.find(chat);
  if (found == chats.end()) return nullptr;
  return found->second.active_tab();
}

std::shared_ptr<BrowserTab> BrowserManager::tab(const Uuid& chat, const std::string& id) {
  std::lock_guard lock(chats_mutex);
  const auto found = chats.find(chat);
  if (found == chats.end()) return nullptr;
  return found->second.live_tab(id);
}

// Leaves out a popup whose opener is still set, which is_open() alone would let in.
std::vector<std::shared_ptr<BrowserTab>> BrowserManager::live_tabs(const Uuid& chat) {
  std::lock_guard lock(chats_mutex);
  std::vector<std::shared_ptr<BrowserTab>> out;
  const auto found = chats.find(chat);
  if (found == chats.end()) return out;
  for (const auto& tab : found->second.tabs)
    if (tab->is_attached()) out.push_back(tab);
  return out;
}

bool BrowserManager::any_live_tab(const Uuid& chat) { return !live_tabs(chat).empty(); }

bool BrowserManager::is_active_tab(const BrowserTab& tab) {
  std::lock_guard lock(chats_mutex);
  const auto found = chats.find(tab.chat);
  return found != chats.end() && found->second.active_tab_id == tab.id;
}

std::shared_ptr<BrowserTab> BrowserManager::tab_by_target(const std::string& target_id,
                                                          bool frames) {
  std::lock_guard lock(chats_mutex);
  for (const auto& [_, record] : chats)
    for (const auto& tab : record.tabs) {
      // Matches a closed tab too, if it has not been swept out yet.
      if (tab->target_id == target_id) return tab;
      if (!frames) continue;
      std::lock_guard tab_lock(tab->state_mutex);
      if (tab->state.child_targets.contains(target_id)) return tab;
    }
  return nullptr;
}

std::vector<TabSummary> BrowserManager::tab_summaries(const Uuid& chat) {
  std::lock_guard lock(chats_mutex);
  std::vector<TabSummary> out;
  const auto found = chats.find(chat);
  if (found == chats.end()) return out;
  for (const auto& tab : found->second.tabs) {
    // is_attached() takes and releases state_mutex itself, so it is asked before the lock below.
    if (!tab->is_attached()) continue;
    std::lock_guard tab_lock(tab->state_mutex);
    out.push_back({tab->id, tab->state.title, tab->state.url, site_of_url(tab->state.url),
                   found->second.active_tab_id == tab->id});
  }
  return out;
}

void BrowserManager::approve_site(const Uuid& chat, const std::string& site) {
  std::lock_guard lock(site_approvals_mutex);
  site_approvals[chat].insert(site);
}

bool BrowserManager::site_approved(const Uuid& chat, const std::string& site) {
  std::lock_guard lock(site_approvals_mutex);
  const auto found = site_approvals.find(chat);
  return found != site_approvals.end() && found->second.contains(site);
}

std::vector<std::string> BrowserManager::approved_sites(const Uuid& chat) {
  std::lock_guard lock(site_approvals_mutex);
  const auto found = site_approvals.find(chat);
  if (found == site_approvals.end()) return {};
  return {found->second.begin(), found->second.end()};
}

void BrowserManager::push_note(const Uuid& chat, std::string note) {
  std::lock_guard lock(chats_mutex);
  auto& notes = chats[chat].notes;
  notes.push_back(std::move(note));
  // Drops the oldest, so the latest kMaxNotes remain.
  if (notes.size() > ChatBrowser::kMaxNotes) notes.erase(notes.begin());
}

std::vector<std::string> BrowserManager::take_notes(const Uuid& chat) {
  std::lock_guard lock(chats_mutex);
  const auto found = chats.find(chat);
  if (found == chats.end()) return {};
  // Read and emptied under one lock, so a note is handed out once.
  return std::exchange(found->second.notes, {});
}

bool BrowserManager::user_has_control(const Uuid& chat) {
  std::lock_guard lock(chats_mutex);
  const auto found = chats.find(chat);
  return found != chats.end() && found->second.user_has_control;
}

void BrowserManager::remember_chat_project(const Uuid& chat, const Uuid& project) {
  std::lock_guard lock(chat_projects_mutex);
  chat_projects[chat] = project;
}

std::vector<Uuid> BrowserManager::chats_of_project(const Uuid& project) {
  std::lock_guard lock(chat_projects_mutex);
  std::vector<Uuid> out;
  for (const auto& [chat, owner] : chat_projects)
    if (owner == project) out.push_back(chat);
  return out;
}

std::pair<uint32_t, uint32_t> BrowserManager::default_viewport() {
  std::lock_guard lock(pane_viewport_mutex);
  return pane_viewport;
}

void BrowserManager::set_default_viewport(uint32_t width, uint32_t height) {
  std::lock_guard lock(pane_viewport_mutex);
  pane_viewport = {width, height};
}

}  // namespace qm::browser
