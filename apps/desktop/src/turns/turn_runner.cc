/*
 * Carries a user's message from the request to a finished turn. run_user_turn registers the turn,
 * settles the chat and the run bookkeeping, then has prepare_turn write the opening events and
 * build the setup on a blocking worker. Preparation either fails, ends in the chat with a recorded
 * error, or is ready for the engine, which is skipped if Stop came first. At the end the setup and
 * the turn are released before the run is finished and the user notified. stop_chat_work is the
 * other side: it cancels a chat's work and waits for it.
 */
#include "desktop/turns/turn_runner.h"

#include "base/log.h"
#include "desktop/app/app_config.h"
#include "desktop/projects/project_files.h"
#include "desktop/projects/project_records.h"
#include "desktop/projects/projects.h"
#include "desktop/state/store_write_failure.h"
#include "diagnostics/app_log.h"
#include "diagnostics/panic.h"
#include "skills/library.h"
#include "skills/prompt.h"
#include "tools/text.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;
constexpr const char* kTarget = "tolvane_app::turns";

using Outcome = std::variant<core::TurnEndReason, std::string>;

// A text outcome means the turn has an error to return to the caller; for the notification it
// counts as an error.
core::TurnEndReason reason_of(const Outcome& outcome) {
  if (const auto* r = std::get_if<core::TurnEndReason>(&outcome)) return *r;
  return core::TurnEndReason::error;
}

// Reads the range the log has tracked so far, so call it after the last append that should count.
TurnAnswer answer_from(const Uuid& session, const ChatLog& log) {
  return TurnAnswer{session.text(), log.first_seq(), log.last_seq()};
}

// Runs `fn` on a blocking worker and waits; a step that did not answer
// gives its sentence.
template <class F>
auto blocking_step(TurnEnvironment& env, F fn) {
  auto outcome = env.runtime->run_blocking(std::move(fn));
  using V = std::decay_t<decltype(outcome.value())>;
  if (!outcome.ok()) {
    // The panic's text is never told: it can hold what the step was working on.
    if (outcome.is_panicked()) log::error(kTarget, "a turn's blocking step panicked");
    return Result<V, std::string>(Err(step_failure_text(outcome)));
  }
  return Result<V, std::string>(std::move(outcome).value());
}

}  // namespace

nlohmann::ordered_json turn_answer_json(const TurnAnswer& answer) {
  nlohmann::ordered_json out;
  out["session_id"] = answer.session_id;
  out["first_seq"] = answer.first_seq;
  out["last_seq"] = answer.last_seq;
  return out;
}

// Returns text only on failure. Nothing comes back both when the message invokes no skill and when
// the invocation was logged, whatever its `found` flag says.
std::optional<std::string> apply_skill_invocation(core::EventSink& log, const Uuid& session,
                                                  const std::string& project_root,
                                                  const std::string& skills_dir,
                                                  const std::string& text) {
  auto locations = skills::project_skill_locations(project_root, skills_dir);
  if (!locations.ok()) return locations.error().message;
  auto invoked = skills::invoke_skill_message(*locations, text);
  if (!invoked.ok()) return invoked.error().message;
  if (!*invoked) return std::nullopt;
  const auto& s = **invoked;
  auto appended = log.append(session, ev::SkillInvoked{s.name, s.args, s.body, s.trusted, s.found});
  if (!appended.ok()) return appended.error().message;
  return std::nullopt;
}

void take_environment(SetupInput& input, const TurnEnvironment& env) {
  input.router = env.router;
  input.skills_dir = env.skills_dir;
  input.wasm_exec_dir = env.wasm_exec_dir;
  input.image_guard = env.image_guard;
  input.layout_checker = env.layout_checker;
  input.runtime = env.runtime;
  input.mail_backends = env.mail_backends;
  input.python_runner = env.python_runner;
}

// Writes in a fixed order: the session start, a run's opening events, the user's message, then a
// skill invocation. Everything up to the message goes straight to the store, so it is neither
// streamed nor part of the answer's sequence range. A failure before the chat log exists goes back
// to the caller; later ones are mostly recorded in the chat through end_in_chat.
Prepared prepare_turn(const TurnRequest& request, TurnEnvironment& env) {
  // A write that failed says why, naming the data folder when it is its disk.
  auto not_written = [&](const store::StoreError& error) -> Prepared {
    return PreparedFailed{
        store_write_failure_text(error.code(), error.headline(), env.cell->db_path())};
  };
  // 1-4: identity, store, memory key.
  auto project_id = read_uuid(request.project_id);
  if (!project_id.ok()) return PreparedFailed{project_id.error()};
  auto project = load_project(request.root, request.project_id);
  if (!project.ok()) return PreparedFailed{project.error()};
  auto store = env.cell->handle();
  if (!store.ok()) return PreparedFailed{store.error()};
  auto key = env.cell->project_memory_key();
  if (!key.ok()) return PreparedFailed{key.error()};

  // 5: a new chat starts its log; an old one must be this project's.
  auto first = (*store)->first_event(request.session);
  if (!first.ok()) return PreparedFailed{first.error().headline()};
  if (*first) {
    const auto* started = std::get_if<ev::SessionStarted>(&**first);
    // A chat that doesn't begin with a session start, or begins with another project's, is refused
    // before anything is written to it.
    if (started == nullptr || started->project != *project_id)
      return PreparedFailed{kNotThisProjectsChat};
  } else {
    auto appended =
        (*store)->append(request.session, ev::SessionStarted{*project_id, "desktop-user",
                                                             std::string(config::kVersion),
                                                             request.model, std::nullopt});
    if (!appended.ok()) return not_written(appended.error());
    // Only a new chat gets the opening events; a run that continues in an existing chat adds none.
    if (request.run) {
      for (auto& opening : task_summary(*request.run)) {
        auto added = (*store)->append(request.session, opening);
        if (!added.ok()) return not_written(added.error());
      }
    }
  }

  // 6: the message, exactly as sent, unless it is empty of everything.
  const bool has_message =
      !tools::trim_unicode(request.text).empty() || !request.attachments.empty();
  // Trimming only decides whether there is a message. Blank text with an attachment is stored with
  // its blanks; blank text alone writes nothing and skips the skill step, yet the turn goes on.
  if (has_message) {
    auto appended =
        (*store)->append(request.session, ev::UserMessage{request.text, request.attachments});
    if (!appended.ok()) return not_written(appended.error());
  }

  // 8: the chat log streams everything from here on.
  auto log = std::make_shared<ChatLog>(std::make_shared<StoreChatEventLog>(*store), request.session,
                                       request.channel);

  // Recorded in the chat, the turn ended before the engine.
  auto end_in_chat = [&](const std::string& message) -> Prepared {
    // The error comes before the end of the turn, so the log says why it ended. If either append
    // fails, the caller gets that failure's text instead of `message`.
    auto error = log->append(request.session,
                             ev::Error{core::ErrorKind::turn_setup, message, true, std::nullopt});
    if (!error.ok()) return PreparedFailed{error.error().message};
    auto ended = log->append(request.session, ev::TurnEnded{core::TurnEndReason::error});
    if (!ended.ok()) return PreparedFailed{ended.error().message};
    return PreparedEnded{answer_from(request.session, *log)};
  };

  // 10: the skill step, only after a message.
  if (has_message) {
    if (auto failed = apply_skill_invocation(*log, request.session, project->root, env.skills_dir,
                                             request.text))
      return end_in_chat(*failed);
  }

  // 9, 11: the setup.
  SetupInput input;
  // A run started by hand counts as a chat, though it still gets its preamble.
  input.kind = request.run && !request.run->manual ? TurnKind::scheduled_run : TurnKind::chat;
  if (request.run) input.preamble = scheduled_run_prompt(*request.run);
  input.step_limit = request.step_limit;
  input.refresh_scope = request.refresh_scope;
  input.root = project->root;
  StoreLinkedFolderRecords records(*store);
  input.folders = tools::linked_folders_on_this_computer(project->config, records).linked;
  input.project_id = *project_id;
  input.session = request.session;
  // The setup shares this log, so what it appends is streamed and counted like the events above.
  input.sink = log;
  input.provider = env.provider_for ? env.provider_for(request.model, env.router)
                                    : make_model_provider(request.model, env.router);
  input.store = *store;
  input.memory_key = std::move(*key);
  take_environment(input, env);
  auto setup = build_turn_setup(std::move(input));
  if (!setup.ok()) {
    // Some setup errors go only to the caller and leave no error event in the chat; the others end
    // the turn there.
    if (setup.error().report_to_caller) return PreparedFailed{setup.error().message};
    return end_in_chat(setup.error().message);
  }
  return PreparedReady{std::move(*setup), std::move(log)};
}

bool stop_chat_work(ActiveTurns& turns, TurnScheduler* scheduler, const Uuid& chat,
                    std::chrono::milliseconds bound) {
  // One deadline covers both waits. With a bound of 5 s, a run that takes 3 s to stop leaves 2 s
  // for the turns; if the time is used up, the second wait gets 0 and not a negative value.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  turns.cancel_chat(chat);
  const bool run_ended = scheduler == nullptr || scheduler->stop_chat_run(chat, bound);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Waits even when the run did not end in time, because `run_ended` is only combined with it at
  // the return.
  const bool turns_ended =
      turns.wait_chat_ended(chat, std::max(left, std::chrono::milliseconds(0)));
  return run_ended && turns_ended;
}

Result<TurnAnswer, std::string> run_user_turn(const TurnArgs& args, TurnEnvironment& env) {
  // Stands in when the environment has no scheduler, so the calls below need no null checks. It
  // must live as long as the reference bound to it.
  NoScheduler stand_in;
  TurnScheduler& scheduler = env.scheduler != nullptr ? *env.scheduler : stand_in;
  ActiveTurns& table = env.table != nullptr ? *env.table : ActiveTurns::global();
  auto now = [&] { return env.clock ? env.clock() : std::chrono::steady_clock::now(); };

  // 1-2.
  const auto started = now();
  auto active = table.register_turn(args.turn_id);

  // 3-4. Every way out before the engine releases the turn last.
  Uuid session;
  if (args.session_id) {
    auto parsed = read_uuid(*args.session_id);
    if (!parsed.ok()) return Err(parsed.error());
    session = *parsed;
  } else {
    session = Uuid::random();
  }
  // Asked before the chat is attached or anything is written, so a refused request leaves no trace
  // in the log.
  if (auto refused = scheduler.refuse_if_run_going(session)) return Err(*refused);

  // 5-6.
  active->attach_chat(env.cell, session);
  const std::string model = args.model.value_or(kDefaultModel);
  const std::string folder = args.root;

  // 7: run bookkeeping.
  std::optional<RunContext> run;
  if (args.task_id) {
    auto begun = blocking_step(
        env, [&] { return scheduler.start_task_run(*args.task_id, args.project_id, session); });
    // Two layers can fail: the outer result is the blocking step itself, the inner one is the
    // scheduler's reply. Starting a task run must succeed, so either failure ends the request.
    if (!begun.ok()) return Err(begun.error());
    if (!begun->ok()) return Err(begun->error());
    scheduler.emit_tasks_changed(*args.task_id);
    run = scheduler.take_run_context(session);
  } else {
    // Resuming is only bookkeeping for an existing chat: trouble is reported and the turn goes on.
    // In the last branch `**resumed` is an optional, and the third star reads the task id in it.
    auto resumed = blocking_step(env, [&] { return scheduler.resume_chat_run(session); });
    if (!resumed.ok()) {
      scheduler.report_trouble("could not mark a run as going", resumed.error());
    } else if (!resumed->ok()) {
      scheduler.report_trouble("could not mark a run as going", resumed->error());
    } else if (**resumed) {
      scheduler.emit_tasks_changed(***resumed);
    }
  }

  // 8-9: preparation.
  TurnRequest request{args.root, args.project_id, args.text,    args.attachments,
                      model,     session,         args.channel, std::move(run)};
  auto prepared = blocking_step(env, [&] { return prepare_turn(request, env); });
  if (!prepared.ok()) {
    // From here on every return goes through finish_run, so a run that was begun is not left
    // going.
    scheduler.finish_run(prepared.error(), session);
    return Err(prepared.error());
  }
  if (auto* failed = std::get_if<PreparedFailed>(&*prepared)) {
    scheduler.finish_run(failed->message, session);
    return Err(failed->message);
  }
  if (auto* ended = std::get_if<PreparedEnded>(&*prepared)) {
    // The user is notified here only when finish_run returns false; the end of the function
    // follows the same rule.
    if (!scheduler.finish_run(core::TurnEndReason::error, session) && env.notify)
      env.notify(session, folder, core::TurnEndReason::error, now() - started);
    return ended->answer;
  }
  auto& ready = std::get<PreparedReady>(*prepared);
  ChatLog& log = *ready.log;

  // 10-11: Stop before the engine, else the engine.
  Outcome outcome = core::TurnEndReason::complete;
  // Catches a Stop that came during preparation. Open calls are closed before the turn's end is
  // logged, and the engine never starts.
  if (active->cancelled()) {
    auto closed = close_stopped_calls(log, session);
    if (!closed.ok()) {
      outcome = closed.error();
    } else {
      auto ended = log.append(session, ev::TurnEnded{core::TurnEndReason::cancelled});
      outcome =
          ended.ok() ? Outcome(core::TurnEndReason::cancelled) : Outcome(ended.error().message);
    }
  } else {
    bool panicked = false;
    try {
      // Tool calls and image loading run on the runtime's blocking workers,
      // so a tool Stop left behind is joined when the runtime stops.
      ready.setup.services.runtime = env.runtime;
      auto drive = env.drive ? env.drive : core::drive_turn;
      auto result = drive(ready.setup.context, ready.setup.services, active->token());
      // A reply whose log could not be written says why (a full disk names
      // the data folder); the log ends inside the turn, which the next
      // request and the next start read as cut short.
      outcome = result.ok()
                    ? Outcome(result->reason)
                    : Outcome(store_write_failure_text(result.error().code, result.error().message,
                                                       env.cell->db_path()));
    } catch (...) {
      panicked = true;  // the payload is discarded
      diagnostics::caught_panic();
    }
    if (panicked) {
      diagnostics::record(diagnostics::records::TurnPanicked{session});
      // After a panic the log still gets an error and an end, so the chat doesn't stop in the
      // middle of a turn. If one of these can't be written, its message becomes the outcome.
      auto error = log.append(
          session, ev::Error{core::ErrorKind::unknown, kEnginePanicked, true, std::nullopt});
      if (!error.ok()) {
        outcome = error.error().message;
      } else {
        auto ended = log.append(session, ev::TurnEnded{core::TurnEndReason::error});
        outcome = ended.ok() ? Outcome(core::TurnEndReason::error) : Outcome(ended.error().message);
      }
    }
  }

  // 12-15: release, run end, notification, answer.
  const TurnAnswer answer = answer_from(session, log);
  // Drops what the setup holds before the turn is released. The log stays alive, since `ready`
  // owns it separately.
  ready.setup = TurnSetup{};
  active->release();
  const bool run_ended = scheduler.finish_run(outcome, session);
  if (!run_ended && env.notify) env.notify(session, folder, reason_of(outcome), now() - started);
  // Only a text outcome is returned as an error. A turn that ended with an error recorded in its
  // log still returns its answer, and the caller finds the error in that range.
  if (const auto* text = std::get_if<std::string>(&outcome)) return Err(*text);
  return answer;
}

}  // namespace qm::desktop
