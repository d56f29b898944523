// The interactive turn: run_user_turn carries one run_turn call from its
// arguments to its answer. It registers the turn so cancel_turn can stop it,
// settles the session id, asks the scheduler whether a run holds the chat,
// prepares the turn on a blocking worker (identity check, store, the chat's
// opening events and the user's message, the skill step, the setup), drives
// the engine with the chat log as its sink while catching any panic, then
// releases the turn, records the run's end, asks for a notification and
// answers the session id and the first and last sequence numbers streamed.
//
// run_user_turn blocks for the whole turn: callers run it on the runtime's
// elastic pool (spawn_long), never on a fixed pool or the GTK main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/uuid.h"
#include "core/event.h"
#include "core/turn.h"
#include "desktop/state/store_cell.h"
#include "desktop/turns/active_turns.h"
#include "desktop/turns/chat_log.h"
#include "desktop/turns/mail_step.h"
#include "desktop/turns/scheduler_run_context.h"
#include "desktop/turns/turn_setup.h"

namespace qm::router {
class RouterAuth;
}

namespace qm::desktop {

inline constexpr const char* kDefaultModel = "au.anthropic.claude-sonnet-4-6";
inline constexpr const char* kStepPanicked = "Quenmoor hit an internal error. Try again.";
inline constexpr const char* kStepCancelled =
    "Quenmoor stopped this work before it finished. Try again.";
inline constexpr const char* kEnginePanicked = "Quenmoor hit an internal error.";
inline constexpr const char* kNotThisProjectsChat = "Chat does not belong to this project";
inline constexpr const char* kTasksNotInThisBuild =
    "Saved tasks can't be started from a chat in this build.";

// The sentence of a blocking step that did not answer a value.
template <class T>
std::string step_failure_text(const StepOutcome<T>& outcome) {
  return outcome.is_cancelled() ? kStepCancelled : kStepPanicked;
}

struct TurnAnswer {
  std::string session_id;  // lowercase hyphenated
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
  bool operator==(const TurnAnswer&) const = default;
};
nlohmann::ordered_json turn_answer_json(const TurnAnswer& answer);

// What run_turn read from the page.
struct TurnArgs {
  std::string root;
  std::string project_id;
  std::optional<std::string> session_id;
  std::string turn_id;
  std::string text;
  std::vector<core::FileRef> attachments;
  std::optional<std::string> model;
  std::optional<std::string> task_id;
  std::shared_ptr<Channel> channel;
};

// The scheduler as the runner sees it. Until scheduled tasks are part of the
// build, `NoScheduler` stands in: no run is ever going, nothing resumes,
// nothing finishes and a task id is refused.
class TurnScheduler {
 public:
  virtual ~TurnScheduler() = default;
  virtual std::optional<std::string> refuse_if_run_going(const Uuid& session) = 0;
  // Starts the task's run in this new chat; its failure sentence otherwise.
  virtual Result<void, std::string> start_task_run(const std::string& task_id,
                                                   const std::string& project_id,
                                                   const Uuid& session) = 0;
  // The task of the chat's run when it was going or is going again.
  virtual Result<std::optional<std::string>, std::string> resume_chat_run(const Uuid& session) = 0;
  // The run a successful start_task_run began in this chat, taken once, for
  // the chat's opening events and the run's preamble.
  virtual std::optional<RunContext> take_run_context(const Uuid&) { return std::nullopt; }
  virtual void emit_tasks_changed(const std::string& task_id) = 0;
  virtual void report_trouble(const std::string& description, const std::string& error) = 0;
  // True exactly when it recorded the end of a run whose chat this is.
  virtual bool finish_run(const std::variant<core::TurnEndReason, std::string>& outcome,
                          const Uuid& session) = 0;
  // Stops the scheduled run going in the chat and waits until nothing of a
  // run holds the chat, `bound` at most; whether nothing does.
  virtual bool stop_chat_run(const Uuid&, std::chrono::milliseconds) { return true; }
};

class NoScheduler final : public TurnScheduler {
 public:
  std::optional<std::string> refuse_if_run_going(const Uuid&) override { return std::nullopt; }
  Result<void, std::string> start_task_run(const std::string&, const std::string&,
                                           const Uuid&) override {
    return Err(std::string(kTasksNotInThisBuild));
  }
  Result<std::optional<std::string>, std::string> resume_chat_run(const Uuid&) override {
    return std::optional<std::string>{};
  }
  void emit_tasks_changed(const std::string&) override {}
  void report_trouble(const std::string&, const std::string&) override {}
  bool finish_run(const std::variant<core::TurnEndReason, std::string>&, const Uuid&) override {
    return false;
  }
};

// Everything a turn reaches besides its arguments.
struct TurnEnvironment {
  Runtime* runtime = nullptr;
  std::shared_ptr<StoreCell> cell;
  std::string skills_dir;
  std::string wasm_exec_dir;
  std::shared_ptr<router::RouterAuth> router;  // the account's access; none: accounts off
  ActiveTurns* table = nullptr;                // none: the process's table
  TurnScheduler* scheduler = nullptr;          // none: the stand-in
  // notify_turn: (session, project folder, end reason, seconds the turn took).
  std::function<void(const Uuid&, const std::string&, core::TurnEndReason,
                     std::chrono::steady_clock::duration)>
      notify;
  std::shared_ptr<const tools::ImageGuard> image_guard;  // none: the process-wide one
  // Measures dashboards for the dashboard tools; none: the app can't.
  std::shared_ptr<const tools::dashboard::LayoutChecker> layout_checker;
  // Test seams: the engine, the provider factory and the clock.
  std::function<core::TurnResult(const core::TurnContext&, const core::TurnServices&,
                                 const CancellationToken&)>
      drive;
  std::function<ProviderFactory(const std::string& model, std::shared_ptr<router::RouterAuth>)>
      provider_for;
  std::function<std::chrono::steady_clock::time_point()> clock;
  // The turn's mail and calendar back ends; none: the build's connectors.
  MailBackends mail_backends;
  // The sandbox's runner; none: the process's own.
  std::shared_ptr<wasm::PythonRunner> python_runner;
};

// Turn preparation's input and answer.
struct TurnRequest {
  std::string root;
  std::string project_id;
  std::string text;
  std::vector<core::FileRef> attachments;
  std::string model;
  Uuid session;
  std::shared_ptr<Channel> channel;
  // A task's run: its chat opens with the run's events and its system prompt
  // ends with the run's preamble; a scheduled run also has its step budget.
  std::optional<RunContext> run;
  uint32_t step_limit = 0;
  // An agent refresh of this dashboard: its scope and narrowed tools.
  std::optional<std::string> refresh_scope;
};
struct PreparedReady {
  TurnSetup setup;
  std::shared_ptr<ChatLog> log;
};
struct PreparedFailed {
  std::string message;
};
struct PreparedEnded {
  TurnAnswer answer;
};
using Prepared = std::variant<PreparedReady, PreparedFailed, PreparedEnded>;

// The services of `env` a turn's setup takes as they are: the router, the
// skills, the sandbox and its runner, the image guard, the layout checker,
// the runtime and the mail back ends.
void take_environment(SetupInput& input, const TurnEnvironment& env);

Prepared prepare_turn(const TurnRequest& request, TurnEnvironment& env);

// Appends skill_invoked when the message invokes a skill; the failure's
// sentence otherwise.
std::optional<std::string> apply_skill_invocation(core::EventSink& log, const Uuid& session,
                                                  const std::string& project_root,
                                                  const std::string& skills_dir,
                                                  const std::string& text);

Result<TurnAnswer, std::string> run_user_turn(const TurnArgs& args, TurnEnvironment& env);

// How long a chat's deletion waits for the chat's turns and run to end.
inline constexpr std::chrono::seconds kChatStopWait{10};
// Stops the chat's running turns and its scheduled run and waits until
// they have ended, `bound` at most in all; whether they have.
bool stop_chat_work(ActiveTurns& turns, TurnScheduler* scheduler, const Uuid& chat,
                    std::chrono::milliseconds bound);

}  // namespace qm::desktop
