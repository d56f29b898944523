/*
 * Refreshes a dashboard's data for a scheduled run and turns the result into the run's record.
 * `run_dashboard_refresh` reads the dashboard, tries its recipe if that is the mode, and hands
 * over to an agent run when the recipe fails and instructions exist. The outcome then goes through
 * `refresh_outcome_summary`, which writes the record and answers with the notice to give, if any.
 * Outcomes can also be parked by run id in a process-wide map, to be collected once.
 */
#include "desktop/scheduler/dashboard_refresh.h"

#include <algorithm>
#include <utility>

#include "desktop/app/app_config.h"
#include "desktop/projects/project_files.h"
#include "desktop/projects/projects.h"
#include "desktop/scheduler/scheduler_records.h"
#include "desktop/turns/scheduler_run_context.h"
#include "desktop/turns/turn_runner.h"
#include "desktop/turns/turn_setup.h"
#include "tools/dashboard/data.h"
#include "tools/dashboard/folder.h"
#include "tools/dashboard/refresh.h"
#include "tools/dashboard/template.h"
#include "tools/project_config.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;
namespace dash = tools::dashboard;
using store::RunStatus;

// The message and the errors it stems from.
std::string error_text(const tools::Error& error) {
  // A cause that only repeats the message is dropped, so "no access" with the cause "no access"
  // isn't printed twice.
  if (error.cause.empty() || error.cause == error.message) return error.message;
  return error.message + ": " + error.cause;
}

// The recipe's own end: the outcome to answer, or the failure that leads
// to the fallback.
using RecipeEnd = std::variant<RefreshOutcome, std::string>;

// A string returned from here is a failure that the caller may answer with an agent run; a
// `RefreshOutcome` is final. That is why a stop is returned as `RefreshStopped` and not as text:
// it must not start the fallback.
RecipeEnd refresh_by_recipe(const RunBody& body, const RefreshRunServices& services,
                            const DashboardDetails& details, const Uuid& project,
                            const std::string& name) {
  if (!details.refresh_files) return std::string("its recipe.json and transform.py are missing");
  auto toolbox = services.toolbox(details, services.chat_log);
  if (!toolbox.ok()) return toolbox.error();

  // The run holds pointers into `details`, so `details` has to outlive `run_recipe`.
  dash::RecipeRun run;
  run.recipe = &details.refresh_files->recipe;
  run.transform = &details.refresh_files->transform;
  run.schema = &details.schema;
  run.runner = *toolbox;
  run.context = refresh_tool_context(details, body.chat);
  run.date = dash::local_date_today();
  run.stop = body.token;
  run.log = dash::RecipeLog{services.chat_log, body.chat};
  run.runtime = services.runtime;
  auto data = dash::run_recipe(run);
  if (!data.ok()) {
    if (data.error().kind == core::RecipeFailure::Kind::stopped) return RefreshStopped{};
    return data.error().text();
  }

  // The data is saved before the layout is checked: a slow or failed check
  // never loses it.
  std::shared_ptr<store::Store> store;
  // The closure works on this frame's locals by reference and fills `store`, which the layout
  // check below uses again. Two layers of failure come back: the outer one when the worker itself
  // failed, the inner one from opening the store or replacing the data.
  auto saved = services.runtime->run_blocking(
      [&]() -> Result<std::optional<dash::ReplacedData>, std::string> {
        auto opened = services.store();
        if (!opened.ok()) return Err(opened.error());
        store = *opened;
        const CancellationToken token = body.token;
        auto replaced = dash::replace_dashboard_data(
            *store, project,
            dash::DataReplacement{details.root, name, details.template_text, details.schema, *data,
                                  [token] { return !token.cancelled(); }});
        if (!replaced.ok()) return Err(error_text(replaced.error()));
        return std::move(*replaced);
      });
  if (!saved.ok()) return "the new data couldn't be saved: " + worker_failure_text(saved);
  if (!saved.value().ok()) return "the new data couldn't be saved: " + saved.value().error();
  // No replaced data and no error means the write was given up through the token check handed over
  // above, so it counts as a stop and not as a failed recipe.
  if (!*saved.value()) return RefreshStopped{};
  const dash::ReplacedData& replaced = **saved.value();

  // The check's own 30 seconds are the one wait outside the stop token.
  Json checked =
      dash::check_layout_through_app(*store, project, name, replaced.page, services.checker.get());
  // The check can't fail the refresh at this point: an answer without a text `message` gives an
  // empty message, and the outcome is still `RefreshedByRecipe`.
  const auto message = checked.find("message");
  return RefreshOutcome(
      RefreshedByRecipe{replaced.changed, message != checked.end() && message->is_string()
                                              ? message->get<std::string>()
                                              : std::string()});
}

// A call alone proves nothing, so this pairs it with its result: ids of `update_dashboard_data`
// calls for this dashboard are collected, and a later result with such an id must be ok. If call
// c1 fails and c2 for the same name succeeds, the answer is true; a successful update of another
// dashboard doesn't count.
bool updated_dashboard(const std::vector<core::StoredEvent>& events, const std::string& name) {
  std::vector<std::string> marked;
  for (const auto& stored : events) {
    if (const auto* call = std::get_if<ev::ToolCall>(&stored.event)) {
      if (call->name != "update_dashboard_data" || !call->args.is_object()) continue;
      const auto it = call->args.find("name");
      if (it != call->args.end() && it->is_string() && it->get<std::string>() == name)
        marked.push_back(call->id);
    } else if (const auto* result = std::get_if<ev::ToolResult>(&stored.event)) {
      if (result->ok && std::find(marked.begin(), marked.end(), result->id) != marked.end())
        return true;
    }
  }
  return false;
}

bool ends_a_sentence(const std::string& text) {
  return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
}

// Shared by the whole process, so `by_run` is touched only with `mutex` held. An outcome stays in
// the map until it is taken.
struct KeptOutcomes {
  std::mutex mutex;
  std::map<std::string, RefreshOutcome> by_run;
};
KeptOutcomes& kept_outcomes() {
  static KeptOutcomes kept;
  return kept;
}

}  // namespace

void keep_refresh_outcome(const std::string& run_id, RefreshOutcome outcome) {
  auto& kept = kept_outcomes();
  std::lock_guard lock(kept.mutex);
  // A second outcome for the same run replaces the first.
  kept.by_run.insert_or_assign(run_id, std::move(outcome));
}

// Taking removes the entry, so a second call for the same run gets nothing unless a new outcome
// was kept in between.
std::optional<RefreshOutcome> take_refresh_outcome(const std::string& run_id) {
  auto& kept = kept_outcomes();
  std::lock_guard lock(kept.mutex);
  auto it = kept.by_run.find(run_id);
  if (it == kept.by_run.end()) return std::nullopt;
  RefreshOutcome outcome = std::move(it->second);
  kept.by_run.erase(it);
  return outcome;
}

// The opening events are written lazily, just before the first real event, so a run that appends
// nothing leaves its chat empty. `refresh_outcome_summary` relies on this when it decides whether
// to keep the chat's id.
Result<int64_t, core::SinkError> OpeningChatSink::append(const Uuid& session_id,
                                                         core::Event event) {
  {
    // The lock spans the whole opening, so a second thread's event waits until the session start
    // and the openings are in place.
    std::lock_guard lock(mutex_);
    if (!opened_) {
      auto started = inner_->append(
          session_id, ev::SessionStarted{project_, "desktop-user", std::string(config::kVersion),
                                         kDefaultModel, std::nullopt});
      if (!started.ok()) return started;
      for (const auto& opening : openings_) {
        auto added = inner_->append(session_id, opening);
        if (!added.ok()) return added;
      }
      // Set only after every opening event went in; an earlier error is returned and the caller's
      // event isn't written.
      opened_ = true;
    }
  }
  return inner_->append(session_id, std::move(event));
}

// Gathers everything a refresh needs in one go, so that `run_dashboard_refresh` can do it all on a
// blocking worker. The first part that can't be read ends it with a text meant for the run's
// reason.
Result<DashboardDetails, std::string> read_dashboard_details(std::shared_ptr<store::Store> store,
                                                             const store::ScheduledTask& task,
                                                             std::string_view name) {
  auto project = load_project(task.project_root, task.project_id);
  if (!project.ok()) return Err(project.error());
  auto project_id = read_uuid(task.project_id);
  if (!project_id.ok()) return Err(project_id.error());
  auto files = dash::load_dashboard_files(project->root, name);
  if (!files.ok())
    return Err("dashboards/" + std::string(name) + " can't be read (" + error_text(files.error()) +
               ")");
  auto state = dash::load_dashboard_state(*store, *project_id, name);
  if (!state.ok()) return Err(state.error().full_text());
  auto refresh = dash::load_refresh_files(project->root, name, notion_recipe_fit);
  if (!refresh.ok()) return Err("Its recipe can't be read (" + error_text(refresh.error()) + ")");

  DashboardDetails details;
  details.root = project->root;
  StoreLinkedFolderRecords records(store);
  details.folders = tools::linked_folders_on_this_computer(project->config, records).linked;
  // The title has to be taken from the HTML before the next line moves the HTML away. A page
  // without a title goes by the dashboard's name.
  details.title = dash::extract_page_title(files->html).value_or(std::string(name));
  details.template_text = std::move(files->html);
  details.schema = std::move(files->schema);
  details.state = std::move(*state);
  details.refresh_files = std::move(*refresh);
  return details;
}

// Gives the recipe's tools the project root and the linked folders found on this computer, with
// the run's chat as their session.
core::ToolContext refresh_tool_context(const DashboardDetails& details, const Uuid& chat) {
  core::ToolContext ctx;
  ctx.scope.root = details.root;
  ctx.scope.linked_folders = details.folders;
  ctx.session_id = chat;
  return ctx;
}

RefreshOutcome run_dashboard_refresh(const RunBody& body, const RefreshRunServices& services) {
  const std::string name = body.task.dashboard.value_or(std::string());
  auto read = services.runtime->run_blocking([&]() -> Result<DashboardDetails, std::string> {
    auto store = services.store();
    if (!store.ok()) return Err(store.error());
    return read_dashboard_details(*store, body.task, name);
  });
  if (!read.ok()) return RefreshFailed{worker_failure_text(read)};
  if (!read.value().ok()) return RefreshFailed{read.value().error()};
  const DashboardDetails details = std::move(read.value()).value();

  const auto& setup = details.state.refresh;
  // Recipe mode passes without instructions, since they are needed only if the recipe fails. Agent
  // mode has nothing to run on without them.
  if (!setup || (setup->mode == tools::RefreshMode::agent && !setup->instructions))
    return RefreshFailed{kNoRefreshSetup};
  auto project = read_uuid(body.task.project_id);
  if (!project.ok()) return RefreshFailed{project.error()};

  std::optional<std::string> failure;
  if (setup->mode == tools::RefreshMode::recipe) {
    RecipeEnd ended = refresh_by_recipe(body, services, details, *project, name);
    if (auto* outcome = std::get_if<RefreshOutcome>(&ended)) return std::move(*outcome);
    // Kept for two uses: the agent's prompt is built with it, and the run's record later says why
    // the recipe was not enough.
    failure = std::get<std::string>(std::move(ended));
  }

  // A stopped recipe never falls back.
  if (body.token.cancelled()) return RefreshStopped{};
  auto prompt =
      dash::agent_refresh_prompt(name, details.title, details.schema, setup->instructions, failure);
  if (!prompt) {
    return RefreshFailed{
        "The recipe failed, and there are no refresh instructions to fall back on: " +
        failure.value_or(std::string())};
  }
  return RefreshedByAgent{name, services.agent_run(*prompt, name), failure};
}

// Reduces an outcome to the end of a run: a failure becomes its text, an agent refresh keeps the
// end of its own run, and what remains, a stop, becomes `cancelled`.
RunEnd refresh_run_end(const RefreshOutcome& outcome) {
  if (std::holds_alternative<RefreshedByRecipe>(outcome)) return core::TurnEndReason::complete;
  if (const auto* agent = std::get_if<RefreshedByAgent>(&outcome)) return agent->run;
  if (const auto* failed = std::get_if<RefreshFailed>(&outcome)) return failed->text;
  return core::TurnEndReason::cancelled;
}

Result<std::optional<RunEnd>, store::StoreError> refresh_outcome_summary(
    store::Store& store, const store::TaskRun& run, const Uuid& chat, const RefreshOutcome& outcome,
    Instant ended_at) {
  // An agent run is judged by its chat, not by the outcome alone, so it has its own summary.
  if (const auto* agent = std::get_if<RefreshedByAgent>(&outcome)) {
    return agent_refresh_summary(store, run, chat, agent->run, agent->recipe_failure,
                                 agent->dashboard, ended_at);
  }
  store::TaskRun record = run;
  record.ended_at = ended_at;
  // The recipe ran in the run's chat: it is kept while the chat holds events.
  auto events = store.events_from(chat, 0);
  if (events.ok() && !events->empty())
    record.session_id = chat.text();
  else
    record.session_id.reset();
  RunEnd notice = core::TurnEndReason::complete;
  bool tell = true;
  if (const auto* recipe = std::get_if<RefreshedByRecipe>(&outcome)) {
    // Unchanged data is still a success, but gets its own status, `nothing_new`, so the record
    // differs from a run that brought new data.
    record.status = recipe->changed ? RunStatus::done : RunStatus::nothing_new;
    record.reason.reset();
    record.summary = std::string("Refreshed from its recipe, with no model call. ") +
                     (recipe->changed ? "The data changed." : "Nothing changed.") + " " +
                     recipe->message;
  } else if (const auto* failed = std::get_if<RefreshFailed>(&outcome)) {
    record.status = RunStatus::failed;
    record.reason = truncate_with_ellipsis(failed->text, kSummaryChars);
    record.summary.reset();
    // The notice carries the shortened reason, the same text as the record.
    notice = *record.reason;
  } else {
    record.status = RunStatus::failed;
    record.reason = "Stopped";
    record.summary.reset();
    tell = false;
  }
  auto written = store_run_summary(store, record, notice);
  if (!written.ok() || tell) return written;
  // A stop is written to the record like the others, but the empty answer tells the caller to give
  // no notice. A failed write is returned as an error even then.
  return std::optional<RunEnd>{};
}

Result<std::optional<RunEnd>, store::StoreError> agent_refresh_summary(
    store::Store& store, const store::TaskRun& run, const Uuid& chat, const RunEnd& agent_run,
    const std::optional<std::string>& recipe_failure, const std::string& dashboard,
    Instant ended_at) {
  // Starts from the general summary of the run's chat and then corrects it for a dashboard: a run
  // that ended well without updating the data has not done its job.
  store::TaskRun record = summarise_run_chat(store, run, chat, agent_run, ended_at);
  RunEnd notice = agent_run;
  bool updated = false;
  if (record.status == RunStatus::done) {
    auto events = store.events_from(chat, 0);
    // Unreadable events count as no update, so the run is marked failed rather than done on a
    // guess.
    updated = events.ok() && updated_dashboard(*events, dashboard);
    if (!updated) {
      record.status = RunStatus::failed;
      record.reason = kNoUpdateByAgent;
      notice = std::string(kNoUpdateByAgent);
    }
  }
  // Puts the recipe's failure before the reason already there. With the failure "timeout" and the
  // reason "No network", the result is "The recipe failed (timeout), so an agent run took over. No
  // network." After a successful update the record stays `done` but still carries this reason.
  if (recipe_failure) {
    std::string reason = "The recipe failed (" + *recipe_failure + "), " +
                         (updated ? "so an agent run refreshed it" : "so an agent run took over") +
                         ".";
    if (record.reason && !record.reason->empty()) {
      reason += " " + *record.reason;
      if (!ends_a_sentence(*record.reason)) reason += ".";
    }
    record.reason = truncate_with_ellipsis(reason, kSummaryChars);
  }
  return store_run_summary(store, record, notice);
}

}  // namespace qm::desktop
