// The run worker and the driver of one queued run: the network wait, the
// start, the body under its time limit (a panic caught at its edge, a turn
// that ignores its stop given up after a grace and shut out of its chat),
// the end recorded from the chat, one more attempt after a run that failed
// offline, and the notification.
#include <atomic>
#include <cstdio>

#include "desktop/scheduler/dashboard_refresh.h"
#include "desktop/scheduler/scheduler.h"
#include "desktop/scheduler/scheduler_loop.h"
#include "desktop/scheduler/scheduler_records.h"
#include "diagnostics/app_log.h"

namespace qm::desktop {
namespace {

// How long a run that was told to stop may take to settle before it is given up on.
constexpr auto kStopGrace = std::chrono::seconds(10);

// What the end step hands back to run_scheduled_task: the row as reread from the store, whether to
// queue the run again, whether the chat was closed here, and what to notify, if anything.
struct RunEndRecord {
  std::optional<store::TaskRun> run;
  bool retry = false;
  bool chat_closed = false;
  std::optional<RunEnd> tell;
};

}  // namespace

// What the driver's end step needs of the scheduler besides the store.
struct DriverAccess {
  // Closes the chat of a timed-out run if it can, writes the run's end, rereads the row and, for a
  // first attempt that failed offline, puts the row back in the queue. An error return means that
  // a store step failed, and the caller then does not retry the run.
  static Result<RunEndRecord, std::string> record_scheduled_run_end(
      Scheduler& s, store::Store& store, const store::TaskRun& run, const Uuid& chat,
      const RunEnd& outcome, const RunStop& stop, const std::string& stop_text, bool timed_out,
      bool first_attempt) {
    // Deferred because the two cases lock differently: a timed-out run may only try, while a run
    // that ended waits. Once taken, the lock is kept until this function returns.
    std::unique_lock<std::mutex> lock(stop.event_lock(), std::defer_lock);
    RunEndRecord out;
    if (timed_out) {
      // The preparation may still hold the lock; the chat is then closed
      // later, by the close guard.
      if (lock.try_lock()) {
        auto closed = close_chat_with_error(store, chat, stop_text);
        if (closed.ok()) {
          out.chat_closed = true;
        } else {
          s.report_trouble(SchedulerTrouble::run_end_not_recorded, "could not close a run's chat",
                           closed.error().headline());
        }
      }
    } else {
      lock.lock();
    }
    const Instant ended = s.clock().now();
    // Limited to the first attempt, so a run that fails offline again is recorded as ended instead
    // of being queued without end.
    const bool offline = first_attempt && chat_failed_offline(store, chat, outcome);
    // A refresh that ended by itself has its own record; one given up on
    // past its time limit is recorded as any run is.
    auto refreshed = take_refresh_outcome(run.run_id);
    auto written = refreshed && !timed_out
                       ? refresh_outcome_summary(store, run, chat, *refreshed, ended)
                       : finish_run_record(store, run, chat, outcome, ended);
    if (!written.ok()) return Err(written.error().headline());
    out.tell = std::move(*written);
    // The run passed in dates from the start, so the row is read again to get what was just
    // written.
    auto reread = store.run(run.run_id);
    if (!reread.ok()) return Err(reread.error().headline());
    out.run = std::move(*reread);
    // The row was written as ended a moment ago; here it goes back to queued with no end time. The
    // caller then marks the run and queues its id.
    if (offline && out.tell && out.run) {
      out.run->status = store::RunStatus::queued;
      out.run->ended_at.reset();
      out.run->reason = kNetworkRetryReason;
      if (auto put = store.update_run(*out.run); !put.ok()) return Err(put.error().headline());
      out.retry = true;
    }
    return out;
  }
};

void Scheduler::run_worker(const CancellationToken& stop) {
  while (!stop.cancelled()) {
    std::optional<std::string> id;
    {
      // dispatch_mu_ is taken before queue_mu_. Popping the id and setting starting_run_id under
      // the same lock means that whoever holds dispatch_mu_ finds the run either queued or
      // starting, never in between.
      std::lock_guard dispatch(dispatch_mu_);
      if (!dispatch_.update_hold) {
        std::lock_guard queue(queue_mu_);
        if (!start_queue_.empty()) {
          id = std::move(start_queue_.front());
          start_queue_.pop_front();
          // An empty name stands for a run whose task is not yet known. run_scheduled_task puts
          // the real name in after the start, and the loop clears it afterwards.
          dispatch_.going_task_name = std::string();
          dispatch_.starting_run_id = *id;
        }
      }
    }
    if (!id) {
      wait_wake(stop);
      continue;
    }
    run_scheduled_task(*id);
    // Cleared here rather than in run_scheduled_task, so that its early returns are covered too.
    set_going_task_name(std::nullopt);
  }
}

void Scheduler::wait_for_network() {
  // The namespace is spelled out because the plain name would find this member function.
  desktop::wait_for_network(*clock_, account_base_url_, stopping());
}

void Scheduler::run_scheduled_task(const std::string& run_id) {
  // A body that is given up on can outlast this call, so it and its late callback hold the
  // scheduler through this pointer.
  auto self = shared_from_this();

  // 1-2: the network first after a wake, for a catch-up and for a second attempt.
  bool wait = network_wait(run_id);
  if (!wait) {
    const auto woke = woke_at();
    wait = woke && clock_->now() - *woke < kWakeGap;
  }
  if (!wait) {
    // The row is read only when neither the mark nor a recent wake has already decided. If the
    // read fails, the run goes on without waiting.
    auto read = with_store(
        [run_id](store::Store& store) -> Result<std::optional<store::TaskRun>, std::string> {
          auto r = store.run(run_id);
          if (!r.ok()) return Err(r.error().headline());
          return std::move(*r);
        });
    wait = read.ok() && *read && (*read)->origin == store::RunOrigin::catch_up;
  }
  if (wait) wait_for_network();

  // 3: the start.
  auto started = with_store(
      [this, run_id](store::Store& store) -> Result<std::optional<StartedRun>, std::string> {
        // An empty answer during shutdown leaves the row as it was, without trying to start it.
        if (stopping_.cancelled()) return std::optional<StartedRun>{};
        auto s = start_queued_run(store, run_id, clock_->now());
        if (!s.ok()) return Err(s.error().headline());
        return std::move(*s);
      });
  // Done before the outcome is looked at, so a failed start and an empty one clear it as well.
  clear_starting_run();
  if (!started.ok()) {
    report_trouble(SchedulerTrouble::run_not_started, "could not start a run", started.error());
    record_notice(store::AppNoticeKind::scheduled_run_not_started);
    return;
  }
  if (!*started) {
    // The run will not go on, so its second-attempt mark is taken off and the answer ignored.
    take_network_wait(run_id);
    emit_tasks_changed(nullptr, std::nullopt);
    return;
  }
  StartedRun going = std::move(**started);
  const store::ScheduledTask& task = going.task;

  // 4-9.
  set_going_task_name(task.name);
  // The random id stands when the row has no session id or has one that does not parse.
  Uuid chat = Uuid::random();
  if (going.run.session_id) {
    if (auto parsed = Uuid::parse(*going.run.session_id)) chat = *parsed;
  }
  emit_tasks_changed(&task, going.run.session_id);
  AwakeGuard awake = keep_awake_ ? keep_awake_() : keep_awake(*runtime_);
  RunStop stop = RunStop::around(stopping());
  // Must come before the body starts: run_refresh_body and run_limited_task look up this run's
  // stop by its chat.
  set_going_run(GoingRun{run_id, task.task_id, stop, chat});
  const TimeLimit limit = time_limit(task.limits);

  // 10-11: the body on a thread of its own, so that a turn that ignores its
  // stop can be given up on.
  auto finished = std::make_shared<CancellationSource>();
  // Set by the body's own callback: the pending step counts as settled
  // only once all its callbacks have run, so a body that ended would look
  // unsettled to a check made between this callback and the others.
  auto body_ended = std::make_shared<std::atomic<bool>>(false);
  auto pending =
      runtime_->long_task([self, body = RunBody{task, going.run, chat, going.last_success,
                                                stop.token()}]() { return self->run_body(body); });
  // The flag is set before the cancel, so a sleep woken by the cancel already sees the body as
  // ended. Shared pointers are captured because this may run after the driver has returned.
  pending->then([finished, body_ended](const StepOutcome<RunEnd>&) {
    body_ended->store(true);
    finished->cancel();
  });
  // Shutdown wakes the same sleeps as the body's end does, so a sleep that was cut short does not
  // prove that the body is done. That is why body_done is asked separately.
  OnCancel exiting(stopping(), [finished] { finished->cancel(); });
  const auto body_done = [&] { return body_ended->load() || pending->settled(); };
  bool ended = clock_->sleep_for(limit.duration, finished->token());
  if (!ended || !body_done()) {
    // The body may have ended just as the limit passed, so it is asked again before the stop. The
    // text given here becomes the reason that later marks the run as timed out; shutdown sets none
    // here.
    if (!body_done() && !stopping_.cancelled()) stop.stop(limit.text);
    ended = clock_->sleep_for(kStopGrace, finished->token());
  }
  // Read once, so that the steps below agree even if the body ends a moment later.
  const bool settled = body_done();
  if (!settled && stopping_.cancelled()) {
    // The application is going: the row stays running and the next start
    // closes it as interrupted.
    stop.seal();
    set_going_run(std::nullopt);
    return;
  }
  if (!settled) {
    // Given up: nothing the turn still does reaches its chat or the run's
    // row, and nobody else may take a turn in the chat until it returns.
    stop.seal();
    // The hold comes before the callback is registered. If the body has ended meanwhile, the
    // callback could run at once, and a release ahead of the hold would leave the chat held.
    hold_chat(chat);
    pending->then([self, chat](const StepOutcome<RunEnd>&) { self->release_chat(chat); });
  }

  // 12.
  RunEnd outcome = std::string(kRunPanicked);
  // Decided by the stop's reason, not by whether the body settled. A turn that passes its limit
  // and ends 3 s into the 10 s grace is settled, yet still recorded with the limit's text.
  const bool timed_out = stop.reason().has_value();
  if (timed_out) {
    std::fputs("scheduled tasks: a run went past its deadline\n", stderr);
    outcome = limit.text;
  } else if (settled) {
    // body_ended can be set shortly before the step counts as settled, and wait() bridges that
    // gap. The turn itself is already over here.
    auto result = pending->wait();
    if (result.ok()) {
      outcome = std::move(result).value();
    } else if (result.is_panicked()) {
      diagnostics::record(diagnostics::records::Scheduler{SchedulerTrouble::run_panicked});
      outcome = std::string(kRunPanicked);
    } else {
      outcome = worker_failure_text(result);
    }
  }

  // 13-15.
  std::optional<ChatCloseGuard> guard;
  bool held = false;
  if (timed_out) {
    // Stays armed unless the end step reports the chat closed, for instance when the preparation
    // still holds the event lock.
    guard.emplace(self, chat, stop, run_id, limit.text);
  } else {
    // Taken before the going run is cleared, so the chat is not left free between the body's end
    // and its recording.
    hold_chat(chat);
    held = true;
  }
  set_going_run(std::nullopt);
  awake.reset();
  // A mark found here means that this was the second attempt. It was set when the first one was
  // queued again.
  const bool first_attempt = !take_network_wait(run_id);

  // 16-19.
  auto recorded = with_store([&](store::Store& store) {
    return DriverAccess::record_scheduled_run_end(*this, store, going.run, chat, outcome, stop,
                                                  limit.text, timed_out, first_attempt);
  });
  // Released whether or not the recording worked; otherwise a store error would leave the chat
  // held.
  if (held) release_chat(chat);
  if (!recorded.ok()) {
    report_trouble(SchedulerTrouble::run_end_not_recorded, "could not record a run's end",
                   recorded.error());
    record_notice(store::AppNoticeKind::scheduled_run_not_recorded);
  } else if (recorded->chat_closed && guard) {
    guard->disarm();
  }
  emit_tasks_changed(&task,
                     recorded.ok() && recorded->run ? recorded->run->session_id : std::nullopt);

  // 20.
  if (recorded.ok() && recorded->retry) {
    // The mark is set before the id is queued, since the next attempt reads it to wait for the
    // network and to count as the second. Nothing is notified for the first attempt.
    set_network_wait(run_id, true);
    enqueue_run(run_id);
  } else if (!recorded.ok()) {
    // With no record to go by, the user is told the outcome as the driver saw it.
    host_->notify_run_outcome(chat, task.name, outcome);
  } else if (recorded->tell) {
    host_->notify_run_outcome(chat, task.name, *recorded->tell);
  }
  // 21: an armed guard hands the chat's closing on as it goes.
}

// A body_ that is set replaces both real kinds of run. Otherwise a task with a dashboard is
// refreshed, and the rest run their prompt as a turn.
RunEnd Scheduler::run_body(const RunBody& body) {
  if (body_) return body_(body);
  if (body.task.dashboard) return run_refresh_body(body);
  return run_limited_task(body.task, body.run, body.chat, body.task.prompt, body.last_success,
                          body.token);
}

RunContext Scheduler::run_context_of(const store::ScheduledTask& task, const store::TaskRun& run,
                                     std::optional<Instant> last_success) const {
  RunContext context;
  context.task_id = task.task_id;
  context.run_id = run.run_id;
  context.task_name = task.name;
  context.scheduled_for = run.scheduled_for;
  // Falls back to the present when the row carries no start time.
  context.started_at = run.started_at.value_or(clock_->now());
  context.last_success = last_success;
  context.manual = false;
  context.zone = &clock_->zone();
  return context;
}

// Gathers the services a dashboard refresh needs, runs it, and keeps its outcome under the run id,
// where record_scheduled_run_end picks it up.
RunEnd Scheduler::run_refresh_body(const RunBody& body) {
  RunStop stop = going_run_handle(body.chat, body.token);
  auto cell = turn_.cell;
  RefreshRunServices services;
  services.runtime = runtime_;
  services.store = [cell] { return cell->handle(); };
  services.checker = turn_.layout_checker;
  std::vector<core::Event> openings =
      task_summary(run_context_of(body.task, body.run, body.last_success));
  auto project = read_uuid(body.task.project_id);
  std::shared_ptr<core::EventSink> log;
  // If the store cannot be had or the project id does not parse, log stays null. The toolbox below
  // returns an error when it is given no sink.
  if (auto store = cell->handle(); store.ok() && project.ok()) {
    auto chat_log =
        std::make_shared<ChatLog>(std::make_shared<StoreChatEventLog>(*store), body.chat, nullptr);
    log = std::make_shared<OpeningChatSink>(std::make_shared<LimitedEventSink>(chat_log, stop),
                                            *project, std::move(openings));
  }
  services.chat_log = log;
  TurnEnvironment env = turn_;
  // Captures copies of the environment and the cell, and opens the store and key when called, so a
  // failure there comes back as this call's error.
  services.toolbox = [env, cell](const DashboardDetails& details,
                                 std::shared_ptr<core::EventSink> sink)
      -> Result<std::shared_ptr<const tools::dashboard::RecipeRunner>, std::string> {
    if (!sink) return Err(std::string("the run's chat can't be written"));
    auto store = cell->handle();
    if (!store.ok()) return Err(store.error());
    auto key = cell->project_memory_key();
    if (!key.ok()) return Err(key.error());
    SetupInput input;
    input.kind = TurnKind::recipe;
    input.root = details.root;
    input.folders = details.folders;
    input.sink = std::move(sink);
    input.store = *store;
    input.memory_key = std::move(*key);
    take_environment(input, env);
    auto toolbox = build_recipe_toolbox(input);
    if (!toolbox.ok()) return Err(toolbox.error().message);
    return std::move(*toolbox);
  };
  // Holds body by reference, so it must not be called after run_refresh_body returns. It passes
  // the dashboard on as the refresh scope, which an ordinary run leaves empty.
  services.agent_run = [this, &body](const std::string& prompt, const std::string& dashboard) {
    return run_limited_task(body.task, body.run, body.chat, prompt, body.last_success, body.token,
                            dashboard);
  };
  RefreshOutcome outcome = run_dashboard_refresh(body, services);
  // Worked out before the outcome is moved away on the next line.
  RunEnd end = refresh_run_end(outcome);
  keep_refresh_outcome(body.run.run_id, std::move(outcome));
  return end;
}

// Prepares one turn and drives it to its end. A failure with a message comes back as text;
// otherwise the result is the reason the turn ended.
RunEnd Scheduler::run_limited_task(const store::ScheduledTask& task, const store::TaskRun& run,
                                   const Uuid& chat, const std::string& prompt,
                                   std::optional<Instant> last_success,
                                   const CancellationToken& token,
                                   std::optional<std::string> refresh_scope) {
  RunContext context = run_context_of(task, run, last_success);
  RunStop stop = going_run_handle(chat, token);
  TurnEnvironment env = turn_;

  TurnRequest request{task.project_root,
                      task.project_id,
                      prompt,
                      {},
                      kDefaultModel,
                      chat,
                      nullptr,
                      context,
                      task.limits.max_steps,
                      std::move(refresh_scope)};
  auto prepared = runtime_->run_blocking([&]() -> std::optional<Prepared> {
    // Held through the whole preparation. This is the lock that the end step only tries for after
    // a timeout, so a slow preparation cannot block the recording.
    std::lock_guard lock(stop.event_lock());
    // Checked under the lock, so a run already stopped prepares nothing; the empty answer is
    // turned into cancelled below.
    if (stop.cancelled()) return std::nullopt;
    return prepare_turn(request, env);
  });
  if (!prepared.ok()) return "Run setup failed: " + worker_failure_text(prepared);
  auto& answer = prepared.value();
  if (!answer) return core::TurnEndReason::cancelled;
  if (auto* failed = std::get_if<PreparedFailed>(&*answer)) return failed->message;
  if (std::holds_alternative<PreparedEnded>(*answer)) return core::TurnEndReason::error;
  auto& ready = std::get<PreparedReady>(*answer);
  // Put in place before the turn is driven, so that the turn's sink is tied to this run's stop
  // from its first event.
  ready.setup.services.sink = std::make_shared<LimitedEventSink>(ready.log, stop);
  // A drive function in the environment takes the place of core::drive_turn.
  auto drive = env.drive ? env.drive : core::drive_turn;
  auto result = drive(ready.setup.context, ready.setup.services, stop.token());
  if (!result.ok()) return result.error().message;
  return result->reason;
}

}  // namespace qm::desktop
