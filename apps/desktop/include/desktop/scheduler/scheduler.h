// Scheduler: the shared service behind saved tasks. It is created once, last
// in the setup hook, and shared with its loop (every 30 seconds the due slots
// of the enabled tasks become queued or skipped runs), its run worker (one
// run at a time, each in a new chat, under the task's limits, with the
// computer kept awake), the task commands, the tray menu, the interactive
// turn runner (which asks it whether a chat may take a turn and hands it the
// end of a task run the user started) and the window's close handler (which
// reads `resident`).
//
// Threads: the loop and the run worker each hold a thread of the runtime's
// elastic pool for as long as the scheduler lives; every store step runs on
// a blocking worker (`with_store`). Each mutable part of the state has its
// own short-held lock, never held across a store call or a wait; the only
// nesting is the dispatch lock before the start queue's lock. All members
// may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/uuid.h"
#include "core/model_types.h"
#include "desktop/scheduler/scheduler_awake.h"
#include "desktop/scheduler/scheduler_clock.h"
#include "desktop/scheduler/scheduler_limits.h"
#include "desktop/state/store_cell.h"
#include "desktop/turns/scheduler_run_context.h"
#include "desktop/turns/turn_runner.h"
#include "diagnostics/app_log.h"
#include "store/notices.h"
#include "store/store.h"
#include "store/tasks.h"

namespace qm::desktop {

inline constexpr const char* kRunGoingInChat =
    "This chat's scheduled run is still going. Wait for it to finish, or stop it in its task.";
inline constexpr const char* kTaskNotFound = "Task could not be found";
inline constexpr const char* kRunAlreadyActive = "This task already has a run waiting or going";
inline constexpr const char* kRunPanicked = "Quenmoor hit an internal error.";
inline constexpr auto kTickEvery = std::chrono::seconds(30);
inline constexpr auto kWakeGap = std::chrono::seconds(120);
inline constexpr size_t kMaxMemoryNotices = 50;

// How a run's turn ended: the engine's end reason, or a failure text.
using RunEnd = std::variant<core::TurnEndReason, std::string>;

using diagnostics::scheduler_trouble_text;
using diagnostics::SchedulerTrouble;

// "Quenmoor hit an internal error. Try again." for a worker that panicked,
// "Quenmoor stopped this work before it finished. Try again." otherwise.
template <class T>
std::string worker_failure_text(const StepOutcome<T>& outcome) {
  return step_failure_text(outcome);
}

// One entry of the tray's "Run task" submenu.
struct TrayTaskItem {
  std::string id;     // "run:<task id>" or "chat:<task id>"
  std::string label;  // the task's name
  bool operator==(const TrayTaskItem&) const = default;
};
std::vector<TrayTaskItem> tray_task_items(const std::vector<store::ScheduledTask>& tasks);

// What the scheduler needs of the running application.
class SchedulerHost {
 public:
  virtual ~SchedulerHost() = default;
  // Sends an event to the interface; failures are ignored.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual void show_main_window() = 0;
  virtual void quit() = 0;
  // Asks for a desktop notification about a run's end; never fails.
  virtual void notify_run_outcome(const Uuid& chat, const std::string& task_name,
                                  const RunEnd& end) = 0;
  // Shows the tray icon with this submenu (creating it when needed), or
  // removes it (none). The failure's text otherwise.
  virtual Result<void, std::string> set_tray(
      const std::optional<std::vector<TrayTaskItem>>& tasks) = 0;
};

// What the driver hands the body of a run.
struct RunBody {
  store::ScheduledTask task;
  store::TaskRun run;
  Uuid chat;
  std::optional<Instant> last_success;
  CancellationToken token;
};

struct SchedulerServices {
  Runtime* runtime = nullptr;
  std::shared_ptr<StoreCell> cell;
  std::shared_ptr<SchedulerHost> host;
  std::shared_ptr<SchedulerClock> clock;  // none: the system's
  // The account service's base address, probed before a run that must wait
  // for the network; none: no account service, the wait returns at once.
  std::optional<std::string> account_base_url;
  // What runs need of the turn machinery (skills, router access, and the
  // engine and provider seams tests use); runtime and cell are filled in.
  TurnEnvironment turn;
  // Tests: replaces the run's body (a prompt task's turn).
  std::function<RunEnd(const RunBody&)> body;
  // The keep-awake lock of a run; none: login1 on the system bus.
  std::function<AwakeGuard()> keep_awake;
};

class Scheduler final : public TurnScheduler, public std::enable_shared_from_this<Scheduler> {
 public:
  // The state, and the loop spawned on the runtime (which starts the run
  // worker once it has closed the interrupted runs and built the tray).
  static std::shared_ptr<Scheduler> start(SchedulerServices services, bool background);
  // The state alone; tests start the loop or the worker themselves.
  static std::shared_ptr<Scheduler> create(SchedulerServices services);
  ~Scheduler() override;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void start_loop(bool background);
  void start_worker();
  // Ends the loop and the worker at their next wait (the application exits).
  void shutdown();
  CancellationToken stopping() const { return stopping_.token(); }

  // ---- the interactive turn runner's side ----
  std::optional<std::string> refuse_if_run_going(const Uuid& session) override;
  Result<void, std::string> start_task_run(const std::string& task_id,
                                           const std::string& project_id,
                                           const Uuid& session) override;
  std::optional<RunContext> take_run_context(const Uuid& session) override;
  Result<std::optional<std::string>, std::string> resume_chat_run(const Uuid& session) override;
  void emit_tasks_changed(const std::string& task_id) override;
  void report_trouble(const std::string& description, const std::string& error) override;
  bool finish_run(const RunEnd& outcome, const Uuid& session) override;
  bool stop_chat_run(const Uuid& chat, std::chrono::milliseconds bound) override;

  // ---- shared operations ----
  // None and the hold set when no run is being driven; otherwise the going
  // task's name (empty while its run is still being started).
  std::optional<std::string> hold_for_update();
  void release_update_hold();
  void enqueue_run(const std::optional<std::string>& run_id);
  void enqueue_runs(const std::vector<std::string>& run_ids);
  // One line on standard error and a "scheduler" record in the application log.
  void report_trouble(SchedulerTrouble kind, const std::string& what, const std::string& error);
  // scheduled-tasks-changed with all three keys, null where not given.
  void emit_tasks_changed(const store::ScheduledTask* task,
                          const std::optional<std::string>& session);
  // The going run's handle when its chat is `chat`, else a new one around `token`.
  RunStop going_run_handle(const Uuid& chat, const CancellationToken& token);
  // The notice in the store, or kept in memory when the store won't take it.
  void record_notice(store::AppNoticeKind kind);
  std::vector<store::AppNotice> memory_notices() const;
  // Marks seen every notice kept in memory whose kind is one of `kinds`.
  void mark_notices_seen(const std::vector<store::AppNoticeKind>& kinds);

  // ---- tray and run requests ----
  void refresh_tray();
  bool resident() const;
  // The tray menu's handler for the item `id`; never blocks.
  void tray_item_chosen(const std::string& id);
  struct RunNowError {
    bool refusal = false;  // "Task could not be found" / already active
    std::string message;
  };
  Result<std::string, RunNowError> request_run_now(const std::string& task_id);

  // ---- the task commands' side ----
  // Cancels the going run's token when it is the run `run_id` / of `task_id`.
  bool cancel_going_run(const std::string& run_id);
  void cancel_going_task(const std::string& task_id);

  // Runs `fn(store::Store&)` (answering Result<T, std::string>) on a blocking
  // worker with the store opened; a worker that failed answers its text.
  // It waits for the step to end, even while the application stops, so a
  // step may use what its caller holds.
  template <class F>
  auto with_store(F fn) -> decltype(fn(std::declval<store::Store&>())) {
    using R = decltype(fn(std::declval<store::Store&>()));
    auto cell = cell_;
    auto outcome = runtime_->run_blocking([cell, fn = std::move(fn)]() mutable -> R {
      auto store = cell->handle();
      if (!store.ok()) return Err(store.error());
      return fn(**store);
    });
    if (!outcome.ok()) return Err(worker_failure_text(outcome));
    return std::move(outcome).value();
  }

  // ---- views for tests and the interface ----
  std::vector<std::string> queued_ids() const;
  std::optional<Instant> woke_at() const;
  // How many ticks have looked at the store's tasks and runs.
  size_t schedule_checks() const { return schedule_checks_.load(); }
  std::optional<std::string> going_task_name() const;
  std::optional<std::string> starting_run_id() const;
  bool in_run_chats(const Uuid& chat) const;
  bool network_wait(const std::string& run_id) const;
  Instant opened_at() const { return opened_at_; }
  SchedulerClock& clock() const { return *clock_; }
  Runtime& runtime() const { return *runtime_; }
  const std::shared_ptr<StoreCell>& cell() const { return cell_; }
  SchedulerHost& host() const { return *host_; }

  // ---- the loop's and the driver's steps (scheduler_loop.cc, scheduler_driver.cc) ----
  void loop(bool background, const CancellationToken& stop);
  void tick(Instant& last_tick);
  void run_worker(const CancellationToken& stop);
  void run_scheduled_task(const std::string& run_id);
  void wait_for_network();
  RunEnd run_body(const RunBody& body);
  // Drives one turn of the task in its chat under the run's step budget.
  RunEnd run_limited_task(const store::ScheduledTask& task, const store::TaskRun& run,
                          const Uuid& chat, const std::string& prompt,
                          std::optional<Instant> last_success, const CancellationToken& token,
                          std::optional<std::string> refresh_scope = std::nullopt);
  // The body of a task that names a dashboard: its refresh.
  RunEnd run_refresh_body(const RunBody& body);
  RunContext run_context_of(const store::ScheduledTask& task, const store::TaskRun& run,
                            std::optional<Instant> last_success) const;

  // run_chats is counted: the driver, a pending chat closing and a turn the
  // driver gave up on each hold the chat until they let go.
  void hold_chat(const Uuid& chat);
  void release_chat(const Uuid& chat);

 private:
  explicit Scheduler(SchedulerServices services);

  struct GoingRun {
    std::string run_id;
    std::string task_id;
    RunStop stop;
    Uuid session;
  };
  struct DispatchState {
    std::optional<std::string> going_task_name;
    std::optional<std::string> starting_run_id;
    bool update_hold = false;
  };

  friend class ChatCloseGuard;
  friend struct DriverAccess;
  void notify_wake();
  // Waits for the wake notification or `stop`; consumes the notification.
  void wait_wake(const CancellationToken& stop);
  void set_going_run(std::optional<GoingRun> run);
  void set_going_task_name(std::optional<std::string> name);
  void clear_starting_run();
  void set_network_wait(const std::string& run_id, bool on);
  bool take_network_wait(const std::string& run_id);
  void keep_memory_notice(store::AppNoticeKind kind);

  Runtime* runtime_;
  std::shared_ptr<StoreCell> cell_;
  std::shared_ptr<SchedulerHost> host_;
  std::shared_ptr<SchedulerClock> clock_;
  std::optional<std::string> account_base_url_;
  TurnEnvironment turn_;
  std::function<RunEnd(const RunBody&)> body_;
  std::function<AwakeGuard()> keep_awake_;
  Instant opened_at_;
  CancellationSource stopping_;
  std::optional<OnCancel> runtime_stop_link_;

  mutable std::mutex queue_mu_;
  std::deque<std::string> start_queue_;
  mutable std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_permit_ = false;
  mutable std::mutex going_mu_;
  std::optional<GoingRun> going_run_;
  mutable std::mutex dispatch_mu_;
  DispatchState dispatch_;
  mutable std::mutex notices_mu_;
  std::vector<store::AppNotice> notices_;
  mutable std::mutex woke_mu_;
  std::optional<Instant> woke_at_;
  mutable std::mutex waits_mu_;
  std::set<std::string> network_waits_;
  mutable std::mutex chats_mu_;
  std::map<Uuid, int> run_chats_;
  mutable std::mutex contexts_mu_;
  std::map<Uuid, RunContext> run_contexts_;  // user-started runs, until their turn is prepared
  std::atomic<bool> resident_{false};
  // The loop's alone: the last look at the tasks, when it found none
  // enabled and no run waiting: the store it read and the count of task
  // writes before it (store::task_writes).
  struct IdleLook {
    std::weak_ptr<store::Store> store;
    uint64_t task_writes = 0;
  };
  std::optional<IdleLook> idle_;
  std::atomic<size_t> schedule_checks_{0};
};

// Held by the driver while a run's end is recorded: keeps the chat out of
// reach of new turns, and when dropped still armed hands the closing of the
// chat to close_run_chat, which keeps it out of reach until it is closed.
class ChatCloseGuard {
 public:
  ChatCloseGuard(std::shared_ptr<Scheduler> scheduler, Uuid chat, RunStop stop, std::string run_id,
                 std::string text);
  ~ChatCloseGuard();
  ChatCloseGuard(const ChatCloseGuard&) = delete;
  ChatCloseGuard& operator=(const ChatCloseGuard&) = delete;
  // The chat is closed: it leaves run_chats now and nothing is spawned.
  void disarm();

 private:
  struct Payload {
    std::string run_id;
    std::string text;
    RunStop stop;
  };
  std::shared_ptr<Scheduler> scheduler_;
  Uuid chat_;
  std::optional<Payload> payload_;
  bool released_ = false;
};

// Closes the chat of a run whose driver gave up on its turn, every 30
// seconds until the store takes it; then lets the chat go and tells the
// interface. Runs on the runtime's elastic pool.
void close_run_chat(const std::shared_ptr<Scheduler>& scheduler, const Uuid& chat,
                    const std::string& run_id, const std::string& text, const RunStop& stop);

// The TCP probe of the account service: waits at most 120 seconds (one try
// every 5 seconds, each given 5 seconds) for `base_url`'s host to accept.
void wait_for_network(SchedulerClock& clock, const std::optional<std::string>& base_url,
                      const CancellationToken& stop);
// The host and port a base address names; none when it names none.
std::optional<std::pair<std::string, uint16_t>> probe_target(const std::string& base_url);

}  // namespace qm::desktop
