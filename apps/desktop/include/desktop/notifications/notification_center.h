// NotificationCenter: when to tell the user that something needs them, and
// the waiting-chat dot. It decides whether a finished turn or scheduled run is
// worth a desktop notification (not while the window is in front of the user,
// not when the user switched notifications off), recounts the chats that wait
// for an approval and hands the count to the window's dot, and turns a click
// on a notification into the window brought back and the chat opened.
//
// Everything that touches the store runs on a blocking worker of the host;
// the public operations return at once unless said otherwise.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/uuid.h"
#include "core/model_types.h"
#include "desktop/notifications/notifications.h"
#include "desktop/state/store_cell.h"

namespace qm::desktop {

// What the notifications need of the running application.
class NotificationHost {
 public:
  virtual ~NotificationHost() = default;
  // Whether the window `main` exists and is both visible and focused; a
  // failure of either question counts as no.
  virtual bool main_window_in_front() = 0;
  // Shows the dot on the window `main` when `count` is not zero, removes it
  // when it is; nothing without the window. Failures are ignored.
  virtual void set_waiting_overlay(size_t count) = 0;
  // Unminimizes, shows and focuses the window `main`, each best effort.
  virtual void raise_main_window() = 0;
  // Sends an event to the page of the window `main`; a failure is ignored.
  virtual void emit_to_main(std::string_view event, const Json& payload) = 0;
  // Runs `work` on a blocking worker and returns at once.
  virtual void run_blocking(std::function<void()> work) = 0;
  // Runs `work` on a worker that may wait long (a notification waits for the
  // user's answer, so never on the bounded blocking pool) and returns at
  // once. The work's token is cancelled when the application stops, which
  // joins it; `on_cancel` runs instead when the work cannot start.
  virtual void run_waiting(std::function<void(const CancellationToken&)> work,
                           std::function<void()> on_cancel) = 0;
};

class NotificationCenter : public std::enable_shared_from_this<NotificationCenter> {
 public:
  // `sender` names the application in notifications ("" for the service's
  // default). `host` must outlive every job this center starts.
  NotificationCenter(std::shared_ptr<NotificationHost> host, std::shared_ptr<Notifications> state,
                     std::shared_ptr<StoreCell> store, std::string sender);

  // Starts a recount of the waiting chats and an update of the dot. Refreshes
  // coalesce: while one recount waits for a worker, more refreshes add
  // nothing (it has not read anything yet, so it will see what they would
  // have), so at most one recount runs and one waits, however often the
  // window is brought back while the store is slow to open.
  void refresh_notifications();
  // The recount itself: under the recount lock, opens the store, counts and
  // sets the dot; a failed count goes to standard error, a store that cannot
  // be opened leaves the dot as it was. Blocks; runs on a blocking worker.
  void recount_waiting_chats();

  // The open store when a desktop notification is due now, else null. Blocks.
  std::shared_ptr<store::Store> should_notify();

  // A chat's turn ended: refreshes the dot and, on a worker, notifies when due.
  void notify_turn(const Uuid& chat, std::filesystem::path project_root, core::TurnEndReason reason,
                   std::chrono::milliseconds elapsed);
  // A scheduled run of the task named `task_name` ended with `reason`, or
  // failed with a message of its own, or neither.
  void notify_run_outcome(const Uuid& chat, const std::string& task_name,
                          std::optional<core::TurnEndReason> reason,
                          const std::optional<std::string>& failure);

  // Brings the window back and refreshes the dot.
  void show_main_window();
  // What a click on a notification about `chat` does: the window back, then
  // `notification-opened` with the chat's project, unless the chat is gone.
  // Blocks; runs on the notification's worker.
  void open_from_notification(const Uuid& chat);

  // Shows one notification about `chat` on a waiting worker of the host,
  // unless one is on screen already.
  void start_notification(const Uuid& chat, std::string text);

 private:
  void notify_chat_outcome(const Uuid& chat, const std::filesystem::path& project_root,
                           core::TurnEndReason reason, std::chrono::milliseconds elapsed);

  const std::shared_ptr<NotificationHost> host_;
  const std::shared_ptr<Notifications> state_;
  const std::shared_ptr<StoreCell> store_;
  const std::string sender_;
  std::mutex refresh_mu_;
  bool recount_queued_ = false;
};

}  // namespace qm::desktop
