// Desktop notifications and the waiting-chat dot. A notification is one line
// of text about one chat, shown through the desktop's notification service
// (org.freedesktop.Notifications on the session bus) by a worker of the
// runtime that waits for the user's response; at most one per chat is on
// screen, and the wait ends when the application stops. The
// dot is a small red disc the window shows while any chat waits for an
// approval.
//
// Thread safety: `Notifications` guards its own state; everything here may be
// called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "base/result.h"
#include "core/model_types.h"

namespace qm::desktop {

// The picture a notification carries, the application's icon: packed rows of
// RGBA pixels (not premultiplied), as the service's "image-data" hint holds
// them.
struct NotificationImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// The managed state of the notifications.
class Notifications {
 public:
  // The picture every notification carries from now on; one whose pixels do
  // not fill its size is not kept.
  void set_image(NotificationImage image);
  std::shared_ptr<const NotificationImage> image() const;
  // Marks a chat's notification as in flight; false when one already is.
  bool begin(const std::string& chat_id);
  void end(const std::string& chat_id);
  bool in_flight(const std::string& chat_id) const;
  // Held for the whole of one recount, so recounts never overlap.
  std::mutex& recount_lock() { return recount_; }
  // The application is closing: every wait for an answer ends now (rather
  // than holding the exit up to its deadline) and no notification starts.
  void stop_waiting() { closing_.cancel(); }
  CancellationToken closing() const { return closing_.token(); }

 private:
  mutable std::mutex mu_;
  std::set<std::string> in_flight_;
  std::shared_ptr<const NotificationImage> image_;
  std::mutex recount_;
  CancellationSource closing_;
};

// The store as the waiting-chat count reads it.
class WaitingChatsSource {
 public:
  virtual ~WaitingChatsSource() = default;
  virtual Result<std::optional<std::string>, std::string> kv_get(const std::string& key) = 0;
  // (chat id, project id) of every chat with an unresolved approval request.
  virtual Result<std::vector<std::pair<std::string, std::string>>, std::string>
  pending_approvals() = 0;
};

// How many chats wait for an approval, leaving out archived projects and
// chats, and chats of projects the interface does not know (when it lists any).
Result<size_t, std::string> count_waiting_chats(WaitingChatsSource& store);

// The 16 x 16 RGBA image of the dot (#D93025, a smooth filled disc).
std::array<uint8_t, 1024> waiting_dot_rgba();

// Whether `settings.notifications` turns notifications off: only the exact
// text "off" does.
bool notifications_switched_off(const std::optional<std::string>& setting);

// The text about a scheduled run of task `name`; none when there is nothing to say.
std::optional<std::string> run_notification_text(const std::string& name,
                                                 std::optional<core::TurnEndReason> reason,
                                                 const std::optional<std::string>& failure);

// The text about a chat's turn; none for a completed turn shorter than 20 s.
std::optional<std::string> chat_notification_text(const std::string& chat,
                                                  core::TurnEndReason reason,
                                                  std::chrono::milliseconds elapsed);

// The sender named in notifications: the identifier, or the service's default
// (empty) when the executable runs from a build tree.
std::string notification_sender(const std::string& executable_path);

enum class NotificationResponse { activated, dismissed };

// What the wait for a notification's answer knows of the notification
// service. A service started on demand by the bus is not there yet when the
// wait begins watching its name, so the watcher's first report is that the
// name has no owner; that is no reason to stop waiting. Only a service that
// was seen and then went away ends the wait.
class ServiceWatch {
 public:
  void appeared() { seen_ = true; }
  void vanished() {
    if (seen_) gone_ = true;
  }
  // The wait's deadline for a service that never showed itself (one that
  // answered and quit at once): counted as gone then.
  void unseen_deadline() {
    if (!seen_) gone_ = true;
  }
  bool gone() const { return gone_; }

 private:
  bool seen_ = false;
  bool gone_ = false;
};

// Shows one notification on the session bus and waits for the user's
// response, or until `stop` is cancelled. Failures come back as "failed to
// get notification response: ..." or the bus's own message.
// `image`, when given, goes with it as the service's "image-data" hint.
Result<NotificationResponse, std::string> show_notification(
    const std::string& sender, const std::string& text, const NotificationImage* image = nullptr,
    const CancellationToken& stop = {});

// Hands work that may wait long (a notification waits for the user's answer)
// to a worker and returns at once. The work's token is cancelled when the
// application stops, and the work is joined then; `on_cancel` runs instead of
// the work when it cannot start.
using WaitingWorker = std::function<void(std::function<void(const CancellationToken&)> work,
                                         std::function<void()> on_cancel)>;

// Shows a notification about `chat_id` on `worker`, unless one about that
// chat is on screen already; `on_activate` runs on the worker when the user
// clicks it. When the worker's token or `notifications->closing()` is
// cancelled first, the wait ends and a later click does nothing. Failures go
// to standard error as one line.
void start_notification(const WaitingWorker& worker, std::shared_ptr<Notifications> notifications,
                        std::string chat_id, std::string text, std::string sender,
                        std::function<void()> on_activate);

}  // namespace qm::desktop
