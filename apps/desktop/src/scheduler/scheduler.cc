/*
 * Holds the scheduler's shared state and the operations that other threads call on it: queueing
 * runs, stopping them, recording their end, and waking the loop. Each piece of state has its own
 * mutex, and `enqueue_runs` is the one place here that holds two at a time. Whoever changes
 * something the loop must look at calls `notify_wake` after letting its lock go. A chat counts as
 * busy while its run is going and also while it is held in `run_chats_`, which lasts until its
 * closing is finished or given up.
 */
#include "desktop/scheduler/scheduler.h"

#include <algorithm>

#include <cstdio>
#include <thread>

#include "base/log.h"
#include "desktop/scheduler/scheduler_records.h"
#include "desktop/scheduler/scheduler_tasks.h"
#include "diagnostics/app_log.h"

namespace qm::desktop {
namespace {

constexpr const char* kTarget = "desktop::scheduler";

Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// A missing clock is replaced by the system one. The turn services get this scheduler's own
// runtime and cell, whatever the caller had put there. The link at the end makes a stopping
// runtime stop the scheduler too.
Scheduler::Scheduler(SchedulerServices services)
    : runtime_(services.runtime),
      cell_(std::move(services.cell)),
      host_(std::move(services.host)),
      clock_(services.clock ? std::move(services.clock)
                            : std::make_shared<SystemSchedulerClock>(services.runtime)),
      account_base_url_(std::move(services.account_base_url)),
      turn_(std::move(services.turn)),
      body_(std::move(services.body)),
      keep_awake_(std::move(services.keep_awake)) {
  opened_at_ = clock_->now();
  turn_.runtime = runtime_;
  turn_.cell = cell_;
  runtime_stop_link_.emplace(runtime_->stopping(), [this] { stopping_.cancel(); });
}

Scheduler::~Scheduler() {
  stopping_.cancel();
  // The link's callback uses `this`, so it is cut before the members go away.
  runtime_stop_link_.reset();
}

std::shared_ptr<Scheduler> Scheduler::create(SchedulerServices services) {
  return std::shared_ptr<Scheduler>(new Scheduler(std::move(services)));
}

std::shared_ptr<Scheduler> Scheduler::start(SchedulerServices services, bool background) {
  auto scheduler = create(std::move(services));
  scheduler->start_loop(background);
  return scheduler;
}

// Needs the object to be owned by a `shared_ptr`, as `create` makes it, because of
// `shared_from_this`. The task keeps its own reference, so the scheduler lives at least as long as
// its loop.
void Scheduler::start_loop(bool background) {
  auto self = shared_from_this();
  runtime_->spawn_long([self, background](const CancellationToken& pool_stop) {
    // The loop watches a single token, so the pool's stop is passed on into `stopping_` for as
    // long as the task runs.
    OnCancel link(pool_stop, [self] { self->stopping_.cancel(); });
    self->loop(background, self->stopping_.token());
  });
}

void Scheduler::start_worker() {
  auto self = shared_from_this();
  runtime_->spawn_long([self](const CancellationToken& pool_stop) {
    OnCancel link(pool_stop, [self] { self->stopping_.cancel(); });
    self->run_worker(self->stopping_.token());
  });
}

// Asks for the end and returns without waiting for the loop to finish.
void Scheduler::shutdown() {
  stopping_.cancel();
  notify_wake();
}

// ---- the turn runner's side ----

std::optional<std::string> Scheduler::refuse_if_run_going(const Uuid& session) {
  {
    std::lock_guard lock(going_mu_);
    if (going_run_ && going_run_->session == session) return std::string(kRunGoingInChat);
  }
  // The going run may already be cleared while its chat is still being closed, so the held chats
  // are asked as well.
  if (in_run_chats(session)) return std::string(kRunGoingInChat);
  return std::nullopt;
}

// Blocks the calling thread, for `bound` at most plus one short sleep, looking every 10
// milliseconds whether the chat is free. A chat with no run gives true at once. False means the
// run was told to stop but hasn't let go of the chat yet, so writing into it is still too early.
bool Scheduler::stop_chat_run(const Uuid& chat, std::chrono::milliseconds bound) {
  auto held = [&] {
    {
      std::lock_guard lock(going_mu_);
      if (going_run_ && going_run_->session == chat) {
        // Repeated on every look, so a run that only becomes the going one during the wait is
        // stopped as well.
        going_run_->stop.cancel();
        return true;
      }
    }
    return in_run_chats(chat);
  };
  // The run lets the chat go only after its last write into it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (held()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Prepares a run started by hand in a chat: the store checks and records the start, and the
// context is left under the session's id for `take_run_context`. Nothing is left behind when the
// check fails.
Result<void, std::string> Scheduler::start_task_run(const std::string& task_id,
                                                    const std::string& project_id,
                                                    const Uuid& session) {
  auto store = cell_->handle();
  if (!store.ok()) return Err(store.error());
  auto started = check_task_start(**store, task_id, project_id, session, clock_->now());
  if (!started.ok()) return Err(std::move(started).error());
  RunContext context;
  context.task_id = started->task.task_id;
  context.run_id = started->run.run_id;
  context.task_name = started->task.name;
  context.scheduled_for = started->run.scheduled_for;
  // A run without a recorded start is taken to have begun at its scheduled time.
  context.started_at = started->run.started_at.value_or(started->run.scheduled_for);
  context.last_success = started->last_success;
  context.manual = true;
  // Points into the clock, so the context must not be used after the clock is gone.
  context.zone = &clock_->zone();
  std::lock_guard lock(contexts_mu_);
  run_contexts_[session] = std::move(context);
  return {};
}

// Hands the context out once; a second call for the same session finds nothing.
std::optional<RunContext> Scheduler::take_run_context(const Uuid& session) {
  std::lock_guard lock(contexts_mu_);
  auto it = run_contexts_.find(session);
  if (it == run_contexts_.end()) return std::nullopt;
  RunContext context = std::move(it->second);
  run_contexts_.erase(it);
  return context;
}

Result<std::optional<std::string>, std::string> Scheduler::resume_chat_run(const Uuid& session) {
  auto store = cell_->handle();
  if (!store.ok()) return Err(store.error());
  auto task = mark_run_going(**store, session);
  if (!task.ok()) return Err(task.error().headline());
  // No task and no error: the session has no run to carry on, which callers must tell apart from a
  // failure.
  if (!*task) return std::optional<std::string>{};
  return std::optional<std::string>((*task)->task_id);
}

void Scheduler::emit_tasks_changed(const std::string& task_id) {
  // The runner knows only the task's id; its project comes from the store.
  std::optional<store::ScheduledTask> task;
  if (auto store = cell_->if_open()) {
    if (auto read = store->task(task_id); read.ok()) task = std::move(*read);
  }
  if (task) {
    emit_tasks_changed(&*task, std::nullopt);
  } else {
    // The event goes out even if the task can't be read, with a null project, so listeners still
    // learn that something changed.
    Json payload{{"task_id", task_id}, {"project_id", nullptr}, {"session_id", nullptr}};
    host_->emit("scheduled-tasks-changed", payload);
  }
}

void Scheduler::report_trouble(const std::string& description, const std::string& error) {
  report_trouble(SchedulerTrouble::run_not_marked_going, description, error);
}

bool Scheduler::finish_run(const RunEnd& outcome, const Uuid& session) {
  {
    std::lock_guard lock(contexts_mu_);
    // Dropped before the store is asked, so a context that was never taken doesn't outlive its
    // run, even if recording the end fails.
    run_contexts_.erase(session);
  }
  auto finished =
      with_store([&](store::Store& store) -> Result<std::optional<FinishedRun>, std::string> {
        auto done = finish_scheduled_run(store, session, outcome, clock_->now());
        if (!done.ok()) return Err(done.error().headline());
        return std::move(*done);
      });
  if (!finished.ok()) {
    report_trouble(SchedulerTrouble::run_end_not_recorded, "could not record a run's end",
                   finished.error());
    // The run's end is lost to the store at this point, so a notice is left for the user as well
    // as the log line.
    record_notice(store::AppNoticeKind::scheduled_run_not_recorded);
    return false;
  }
  // The session belonged to no scheduled run, so there is nothing to announce.
  if (!*finished) return false;
  const auto& f = **finished;
  emit_tasks_changed(f.task ? &*f.task : nullptr, std::nullopt);
  host_->notify_run_outcome(session, f.task ? f.task->name : std::string(), f.end);
  return true;
}

// ---- shared operations ----

std::optional<std::string> Scheduler::hold_for_update() {
  std::lock_guard lock(dispatch_mu_);
  if (!dispatch_.going_task_name) {
    dispatch_.update_hold = true;
    return std::nullopt;
  }
  return dispatch_.going_task_name;
}

void Scheduler::release_update_hold() {
  {
    std::lock_guard lock(dispatch_mu_);
    dispatch_.update_hold = false;
  }
  // Runs may have queued up during the hold, and nothing else would wake the loop for them.
  notify_wake();
}

void Scheduler::enqueue_run(const std::optional<std::string>& run_id) {
  if (run_id) enqueue_runs({*run_id});
}

// Adds each run at most once. With "a" queued and "b" starting, the ids a, b, c, c add just one
// "c" and wake the loop once; a, b alone add nothing and wake nobody.
void Scheduler::enqueue_runs(const std::vector<std::string>& run_ids) {
  bool grew = false;
  {
    // `dispatch_mu_` is taken before `queue_mu_`. Other code that needs both must keep this order,
    // or two threads can block each other.
    std::lock_guard dispatch(dispatch_mu_);
    std::lock_guard queue(queue_mu_);
    for (const auto& id : run_ids) {
      if (dispatch_.starting_run_id && *dispatch_.starting_run_id == id) continue;
      if (std::find(start_queue_.begin(), start_queue_.end(), id) != start_queue_.end()) continue;
      start_queue_.push_back(id);
      grew = true;
    }
  }
  if (grew) notify_wake();
}

// The full text goes to stderr, while the diagnostics record gets only the kind of trouble.
void Scheduler::report_trouble(SchedulerTrouble kind, const std::string& what,
                               const std::string& error) {
  const std::string line = "scheduled tasks: " + what + ": " + error + "\n";
  std::fputs(line.c_str(), stderr);
  diagnostics::record(diagnostics::records::Scheduler{kind});
}

void Scheduler::emit_tasks_changed(const store::ScheduledTask* task,
                                   const std::optional<std::string>& session) {
  Json payload = Json::object();
  payload["task_id"] = task != nullptr ? Json(task->task_id) : Json(nullptr);
  payload["project_id"] = task != nullptr ? Json(task->project_id) : Json(nullptr);
  payload["session_id"] = text_or_null(session);
  host_->emit("scheduled-tasks-changed", payload);
}

// For the chat of the going run this is the run's own stop handle, the same one that
// `cancel_going_run` uses. For another chat a handle is made around the given token.
RunStop Scheduler::going_run_handle(const Uuid& chat, const CancellationToken& token) {
  {
    std::lock_guard lock(going_mu_);
    if (going_run_ && going_run_->session == chat) return going_run_->stop;
  }
  return RunStop::around(token);
}

void Scheduler::record_notice(store::AppNoticeKind kind) {
  auto stored = with_store([kind](store::Store& store) -> Result<void, std::string> {
    auto added = store.add_notice(kind);
    if (!added.ok()) return Err(added.error().headline());
    return {};
  });
  // A store that can't take the notice may be the very trouble being reported, so the notice is
  // kept in memory instead.
  if (!stored.ok()) keep_memory_notice(kind);
}

void Scheduler::keep_memory_notice(store::AppNoticeKind kind) {
  // These kinds are kept once while unseen, so a failure that repeats doesn't fill the list. After
  // `mark_notices_seen` the next one is added again.
  const bool once = kind == store::AppNoticeKind::database_moved_aside ||
                    kind == store::AppNoticeKind::scheduled_run_not_started ||
                    kind == store::AppNoticeKind::scheduled_run_not_recorded;
  std::lock_guard lock(notices_mu_);
  if (once) {
    for (const auto& n : notices_)
      if (n.kind == kind && !n.seen) return;
  }
  notices_.push_back(store::AppNotice{kind, clock_->now(), false});
  // The oldest notices go first, seen or not.
  if (notices_.size() > kMaxMemoryNotices)
    notices_.erase(notices_.begin(), notices_.end() - kMaxMemoryNotices);
}

std::vector<store::AppNotice> Scheduler::memory_notices() const {
  std::lock_guard lock(notices_mu_);
  return notices_;
}

void Scheduler::mark_notices_seen(const std::vector<store::AppNoticeKind>& kinds) {
  std::lock_guard lock(notices_mu_);
  for (auto& notice : notices_) {
    if (std::find(kinds.begin(), kinds.end(), notice.kind) != kinds.end()) notice.seen = true;
  }
}

bool Scheduler::cancel_going_run(const std::string& run_id) {
  // The lock is held through the cancel, so the run whose id was compared is the one that gets
  // stopped and not a successor.
  std::lock_guard lock(going_mu_);
  if (!going_run_ || going_run_->run_id != run_id) return false;
  going_run_->stop.cancel();
  return true;
}

void Scheduler::cancel_going_task(const std::string& task_id) {
  std::lock_guard lock(going_mu_);
  if (going_run_ && going_run_->task_id == task_id) going_run_->stop.cancel();
}

// ---- small state ----

void Scheduler::notify_wake() {
  {
    std::lock_guard lock(wake_mu_);
    // The permit remembers a wake that comes while nobody waits, so the next `wait_wake` returns
    // at once. Several wakes before that count as one.
    wake_permit_ = true;
  }
  wake_cv_.notify_all();
}

void Scheduler::wait_wake(const CancellationToken& stop) {
  // Set up before the lock below, because its callback locks the same mutex. Locking there also
  // keeps a cancel from slipping in between the waiter's test and its sleep, which would leave it
  // asleep.
  OnCancel woken(stop, [this] {
    std::lock_guard lock(wake_mu_);
    wake_cv_.notify_all();
  });
  std::unique_lock lock(wake_mu_);
  wake_cv_.wait(lock, [&] { return wake_permit_ || stop.cancelled(); });
  // The permit is used up here, so the caller has to look at all pending work after each return,
  // not just one item.
  wake_permit_ = false;
}

void Scheduler::set_going_run(std::optional<GoingRun> run) {
  // Outlives the locked block, so the old run is destroyed after `going_mu_` is free and its
  // destructor can't run under the lock.
  std::optional<GoingRun> previous;
  {
    std::lock_guard lock(going_mu_);
    previous = std::move(going_run_);
    going_run_ = std::move(run);
  }
}

void Scheduler::set_going_task_name(std::optional<std::string> name) {
  std::lock_guard lock(dispatch_mu_);
  dispatch_.going_task_name = std::move(name);
}

void Scheduler::clear_starting_run() {
  std::lock_guard lock(dispatch_mu_);
  dispatch_.starting_run_id.reset();
}

void Scheduler::set_network_wait(const std::string& run_id, bool on) {
  std::lock_guard lock(waits_mu_);
  if (on)
    network_waits_.insert(run_id);
  else
    network_waits_.erase(run_id);
}

bool Scheduler::take_network_wait(const std::string& run_id) {
  std::lock_guard lock(waits_mu_);
  // Asking and clearing are one step: only the first caller after a wait was set gets true.
  return network_waits_.erase(run_id) > 0;
}

void Scheduler::hold_chat(const Uuid& chat) {
  std::lock_guard lock(chats_mu_);
  // Holds are counted, since the run and a `ChatCloseGuard` can hold the same chat at once. After
  // two holds and one release the chat still counts as busy.
  ++run_chats_[chat];
}

void Scheduler::release_chat(const Uuid& chat) {
  std::lock_guard lock(chats_mu_);
  auto it = run_chats_.find(chat);
  if (it == run_chats_.end()) return;
  if (--it->second <= 0) run_chats_.erase(it);
}

std::vector<std::string> Scheduler::queued_ids() const {
  std::lock_guard lock(queue_mu_);
  return {start_queue_.begin(), start_queue_.end()};
}

std::optional<Instant> Scheduler::woke_at() const {
  std::lock_guard lock(woke_mu_);
  return woke_at_;
}

std::optional<std::string> Scheduler::going_task_name() const {
  std::lock_guard lock(dispatch_mu_);
  return dispatch_.going_task_name;
}

std::optional<std::string> Scheduler::starting_run_id() const {
  std::lock_guard lock(dispatch_mu_);
  return dispatch_.starting_run_id;
}

bool Scheduler::in_run_chats(const Uuid& chat) const {
  std::lock_guard lock(chats_mu_);
  return run_chats_.count(chat) > 0;
}

bool Scheduler::network_wait(const std::string& run_id) const {
  std::lock_guard lock(waits_mu_);
  return network_waits_.count(run_id) > 0;
}

bool Scheduler::resident() const { return resident_.load(); }

// ---- closing a run's chat ----

ChatCloseGuard::ChatCloseGuard(std::shared_ptr<Scheduler> scheduler, Uuid chat, RunStop stop,
                               std::string run_id, std::string text)
    : scheduler_(std::move(scheduler)),
      chat_(chat),
      payload_(Payload{std::move(run_id), std::move(text), std::move(stop)}) {
  scheduler_->hold_chat(chat_);
}

// For a run that closed its chat itself: gives back the hold and leaves the destructor nothing to
// do. Calling it again does no harm.
void ChatCloseGuard::disarm() {
  payload_.reset();
  if (!released_) {
    released_ = true;
    scheduler_->release_chat(chat_);
  }
}

ChatCloseGuard::~ChatCloseGuard() {
  if (released_) return;
  if (!payload_) {
    scheduler_->release_chat(chat_);
    return;
  }
  // The chat stays held until close_run_chat has closed it.
  auto scheduler = scheduler_;
  auto chat = chat_;
  auto payload = std::move(*payload_);
  const bool spawned = scheduler->runtime().spawn_long(
      [scheduler, chat, payload](const CancellationToken&) {
        close_run_chat(scheduler, chat, payload.run_id, payload.text, payload.stop);
      },
      [scheduler, chat] { scheduler->release_chat(chat); });
  (void)spawned;
}

// Expects the caller to hold the chat and gives that one hold back on both ways out. A failed try
// is reported and repeated after `kTickEvery`, for as long as the application runs, so a store
// that is unavailable for a while only delays the closing.
void close_run_chat(const std::shared_ptr<Scheduler>& scheduler, const Uuid& chat,
                    const std::string& run_id, const std::string& text, const RunStop& stop) {
  while (true) {
    auto closed = scheduler->with_store(
        [&](store::Store& store) { return close_run_chat_step(store, chat, run_id, text, stop); });
    if (closed.ok()) {
      // Released before the event goes out, so a listener that reacts by using the chat isn't
      // refused on account of this hold.
      scheduler->release_chat(chat);
      scheduler->emit_tasks_changed(*closed ? &**closed : nullptr, chat.text());
      return;
    }
    scheduler->report_trouble(SchedulerTrouble::run_end_not_recorded,
                              "could not close a run's chat", closed.error());
    // True here means the sleep was cut short by the stop, not that the time passed.
    if (scheduler->clock().sleep_for(kTickEvery, scheduler->stopping())) {
      // The application is going: the chat is closed at the next start.
      scheduler->release_chat(chat);
      log::info(kTarget, "a run's chat was left open at exit", {{"chat", chat.text()}});
      return;
    }
  }
}

}  // namespace qm::desktop
