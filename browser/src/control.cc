// Who drives a chat's browser, and the note the model gets when the user
// hands it back: which tabs the user opened and closed meanwhile and which
// one is in front now.
#include "browser/manager.h"

namespace qm::browser {
namespace {

using TabLabels = std::vector<std::pair<std::string, std::string>>;

// With the chats lock held; each tab's own lock is taken in turn.
TabLabels live_labels(const ChatBrowser& record) {
  // Copies id and title, so a tab closed later can still be named in the note.
  TabLabels out;
  for (const auto& tab : record.tabs)
    if (tab->is_attached()) out.emplace_back(tab->id, tab->display_title());
  return out;
}

// Compares ids alone: a tab whose title changed is still the same tab.
TabLabels missing_from(const TabLabels& labels, const TabLabels& others) {
  TabLabels out;
  for (const auto& label : labels) {
    bool found = false;
    for (const auto& other : others) found = found || other.first == label.first;
    if (!found) out.push_back(label);
  }
  return out;
}

}  // namespace

void BrowserManager::hand_to_user(const Uuid& chat, const std::optional<std::string>& request) {
  std::lock_guard lock(chats_mutex);
  ChatBrowser& record = chats[chat];
  // Only the first hand-over takes the snapshot. A repeated one keeps it, so the later note covers
  // the whole time the user had the browser.
  if (!record.user_has_control) {
    record.user_has_control = true;
    record.tabs_at_hand_over = live_labels(record);
  }
  // A call without a request leaves an earlier one standing.
  if (request) record.user_request = *request;
}

void BrowserManager::take_over(const Uuid& chat) {
  hand_to_user(chat);
  publish_pane_state(chat);
}

void BrowserManager::hand_back(const Uuid& chat) {
  {
    std::lock_guard lock(chats_mutex);
    const auto found = chats.find(chat);
    // Does nothing unless the user has control, so a second hand-back adds no second note.
    if (found == chats.end() || !found->second.user_has_control) return;
    ChatBrowser& record = found->second;
    record.user_has_control = false;
    record.expected_navigation.reset();
    record.user_request.reset();
    const TabLabels before = std::exchange(record.tabs_at_hand_over, {});
    const TabLabels now = live_labels(record);
    // With tabs 1 and 2 before and 2 and 3 now, opened is 3 and closed is 1. A tab both opened and
    // closed in between appears in neither.
    const TabLabels opened = missing_from(now, before);
    const TabLabels closed = missing_from(before, now);
    std::string note = "The user handed the browser back; the page may have changed.";
    if (!opened.empty()) note += " While they had it, they opened " + describe_tabs(opened) + ".";
    if (!closed.empty()) note += " They closed " + describe_tabs(closed) + ".";
    const auto active = record.active_tab();
    if (active)
      note += " The active tab is now " + active->id + " " +
              quote_clipped(active->display_title()) + "; call browser_tabs to see every tab.";
    else
      note += " No tabs are open now.";
    record.notes.push_back(std::move(note));
    // One note is added at a time, so dropping the oldest one is enough to keep the bound.
    if (record.notes.size() > ChatBrowser::kMaxNotes) record.notes.erase(record.notes.begin());
  }
  clear_pane_if(chat, std::nullopt);
  for (const auto& tab : live_tabs(chat)) {
    std::optional<PageDialog> dialog;
    {
      std::lock_guard lock(tab->state_mutex);
      // Taken out under the lock and answered after it is released, so answering does not hold the
      // tab's state.
      dialog = std::exchange(tab->state.dialog, std::nullopt);
    }
    if (dialog) tab->answer_dialog(*dialog);
  }
  publish_pane_state(chat);
}

// Tells how things stand at the moment of the call; it reserves nothing, and the user may take
// over right after.
BResult<std::monostate> BrowserManager::ensure_agent_turn(const Uuid& chat) {
  if (user_has_control(chat)) return fail(std::string(kUserHasControl));
  return std::monostate{};
}

}  // namespace qm::browser
