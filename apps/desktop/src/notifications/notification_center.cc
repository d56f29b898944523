/*
 * Decides when a chat's outcome becomes a desktop notification and keeps the overlay of waiting
 * chats current. Outcomes come in through the notify methods, which first ask for a recount and
 * then, in work queued on the host, consult should_notify before showing anything. A click comes
 * back through open_from_notification, which raises the window and names the chat to the
 * interface. Queued work holds the centre through shared_from_this, so a shared_ptr must own it.
 */
#include "desktop/notifications/notification_center.h"

#include <cstdio>

#include "desktop/notifications/store_reads.h"
#include "desktop/projects/projects.h"
#include "tools/project_config.h"

namespace qm::desktop {

NotificationCenter::NotificationCenter(std::shared_ptr<NotificationHost> host,
                                       std::shared_ptr<Notifications> state,
                                       std::shared_ptr<StoreCell> store, std::string sender)
    : host_(std::move(host)),
      state_(std::move(state)),
      store_(std::move(store)),
      sender_(std::move(sender)) {}

// Folds a burst of requests into one: while a recount is queued but not begun, further calls
// return at once.
void NotificationCenter::refresh_notifications() {
  {
    std::lock_guard lock(refresh_mu_);
    if (recount_queued_) return;
    recount_queued_ = true;
  }
  host_->run_blocking([self = shared_from_this()] {
    {
      std::lock_guard lock(self->refresh_mu_);
      // The flag drops before the count starts. A change that arrives during the count then queues
      // another; dropped afterwards, that change could be missed.
      self->recount_queued_ = false;
    }
    self->recount_waiting_chats();
  });
}

void NotificationCenter::recount_waiting_chats() {
  if (!state_ || !store_) return;
  // Held over both the count and the overlay update; otherwise two recounts could overlap and the
  // older number be set last.
  std::lock_guard recount(state_->recount_lock());
  auto store = store_->handle();
  if (!store.ok()) return;
  auto count = count_waiting_chats(**store);
  // A failed count leaves the overlay as it was instead of showing zero.
  if (!count.ok()) {
    std::fprintf(stderr, "notifications: could not count the approvals: %s\n",
                 count.error().c_str());
    return;
  }
  host_->set_waiting_overlay(*count);
}

// Returns the open store when a notification may be shown, so the caller can go on reading from
// it. Null means the main window is in front, the store isn't available or the setting is off.
std::shared_ptr<store::Store> NotificationCenter::should_notify() {
  if (host_->main_window_in_front()) return nullptr;
  if (!store_) return nullptr;
  auto store = store_->handle();
  if (!store.ok()) return nullptr;
  auto setting = read_setting(**store, "settings.notifications");
  // An unreadable setting leaves notifications on.
  if (setting.ok() && notifications_switched_off(*setting)) return nullptr;
  return *store;
}

void NotificationCenter::notify_turn(const Uuid& chat, std::filesystem::path project_root,
                                     core::TurnEndReason reason,
                                     std::chrono::milliseconds elapsed) {
  // Asked for whatever the outcome, since a turn that earns no notification can still change how
  // many chats wait.
  refresh_notifications();
  host_->run_blocking([self = shared_from_this(), chat, root = std::move(project_root), reason,
                       elapsed] { self->notify_chat_outcome(chat, root, reason, elapsed); });
}

void NotificationCenter::notify_chat_outcome(const Uuid& chat,
                                             const std::filesystem::path& project_root,
                                             core::TurnEndReason reason,
                                             std::chrono::milliseconds elapsed) {
  auto store = should_notify();
  if (!store) return;
  auto title = chat_title(*store, chat);
  // A missing or unreadable title falls back to the project's name, so the notification still goes
  // out.
  std::string name = title.ok() && title->has_value()
                         ? **title
                         : "a chat in " + project_title_or_default(project_root.string());
  auto text = chat_notification_text(name, reason, elapsed);
  if (!text) return;
  start_notification(chat, std::move(*text));
}

void NotificationCenter::notify_run_outcome(const Uuid& chat, const std::string& task_name,
                                            std::optional<core::TurnEndReason> reason,
                                            const std::optional<std::string>& failure) {
  refresh_notifications();
  // The text needs no store, so it is made before queueing; an outcome without one, such as a
  // cancelled run, queues no notification.
  auto text = run_notification_text(task_name, reason, failure);
  if (!text) return;
  host_->run_blocking([self = shared_from_this(), chat, text = std::move(*text)]() mutable {
    if (self->should_notify()) self->start_notification(chat, std::move(text));
  });
}

void NotificationCenter::show_main_window() {
  host_->raise_main_window();
  refresh_notifications();
}

// The window comes up in any case. The event carries both ids, so it is sent only when the chat's
// project is found.
void NotificationCenter::open_from_notification(const Uuid& chat) {
  show_main_window();
  if (!store_) return;
  auto store = store_->handle();
  if (!store.ok()) return;
  auto project = chat_project(**store, chat);
  if (!project.ok() || !project->has_value()) return;
  host_->emit_to_main("notification-opened",
                      Json{{"project_id", (*project)->text()}, {"session_id", chat.text()}});
}

void NotificationCenter::start_notification(const Uuid& chat, std::string text) {
  // Weak, so a notification left on screen doesn't keep the centre alive; a click after the centre
  // is gone does nothing.
  std::weak_ptr<NotificationCenter> weak = weak_from_this();
  auto worker = [host = host_](std::function<void(const CancellationToken&)> work,
                               std::function<void()> on_cancel) {
    host->run_waiting(std::move(work), std::move(on_cancel));
  };
  desktop::start_notification(worker, state_, chat.text(), std::move(text), sender_, [weak, chat] {
    if (auto self = weak.lock()) self->open_from_notification(chat);
  });
}

}  // namespace qm::desktop
