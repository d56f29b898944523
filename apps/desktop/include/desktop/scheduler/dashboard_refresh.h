// A dashboard's refresh run, the scheduler's body for a task that names a
// dashboard: read the dashboard's details, replay its recipe in the run's
// own chat with no model call, save the new data, check the layout of the
// page that now shows it; or, in agent mode or after a failed recipe with
// refresh instructions, an agent run in the same chat. The outcome is
// written into the run's record by refresh_outcome_summary. Everything here
// blocks; the scheduler runs it on its run's task and its store work on
// blocking workers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "core/event_sink.h"
#include "core/tool.h"
#include "desktop/scheduler/scheduler.h"
#include "desktop/scheduler/scheduler_limits.h"
#include "store/store.h"
#include "tools/dashboard/folder.h"
#include "tools/dashboard/layout.h"
#include "tools/dashboard/recipe_run.h"
#include "tools/dashboard/state.h"

namespace qm::desktop {

inline constexpr const char* kNoRefreshSetup =
    "This dashboard has no recipe or refresh instructions. Ask Quenmoor to add them.";
inline constexpr const char* kNoUpdateByAgent = "The agent run ended without updating the data";

struct RefreshedByRecipe {
  bool changed = false;
  std::string message;  // the layout check's
};
struct RefreshedByAgent {
  std::string dashboard;
  RunEnd run;
  std::optional<std::string> recipe_failure;  // none in agent mode
};
struct RefreshFailed {
  std::string text;
};
struct RefreshStopped {};
using RefreshOutcome =
    std::variant<RefreshedByRecipe, RefreshedByAgent, RefreshFailed, RefreshStopped>;

struct DashboardDetails {
  std::string root;  // canonical
  std::vector<core::LinkedFolder> folders;
  std::string title;  // the page's, else the name
  std::string template_text;
  Json schema;
  tools::dashboard::DashboardState state;
  std::optional<tools::dashboard::RefreshFiles> refresh_files;  // none: no recipe.json
};

// The project's identity first (a moved folder fails with its sentence),
// then the dashboard's files, its record and its recipe.
Result<DashboardDetails, std::string> read_dashboard_details(std::shared_ptr<store::Store> store,
                                                             const store::ScheduledTask& task,
                                                             std::string_view name);

// The context of the recipe's calls: the project and only its linked
// folders, under the run chat's id.
core::ToolContext refresh_tool_context(const DashboardDetails& details, const Uuid& chat);

// What the refresh run needs from the scheduler.
struct RefreshRunServices {
  Runtime* runtime = nullptr;
  std::function<Result<std::shared_ptr<store::Store>, std::string>()> store;
  // The recipe's toolbox for the project of `details`, its events into `sink`.
  std::function<Result<std::shared_ptr<const tools::dashboard::RecipeRunner>, std::string>(
      const DashboardDetails& details, std::shared_ptr<core::EventSink> sink)>
      toolbox;
  // The run chat's log; its first append opens the chat.
  std::shared_ptr<core::EventSink> chat_log;
  std::shared_ptr<const tools::dashboard::LayoutChecker> checker;  // none: can't render
  // The limited agent run in the run's chat with this prompt, scoped to the
  // dashboard.
  std::function<RunEnd(const std::string& prompt, const std::string& dashboard)> agent_run;
};

RefreshOutcome run_dashboard_refresh(const RunBody& body, const RefreshRunServices& services);

// The outcome a refresh body left for its run's record step, by run id;
// taking it removes it.
void keep_refresh_outcome(const std::string& run_id, RefreshOutcome outcome);
std::optional<RefreshOutcome> take_refresh_outcome(const std::string& run_id);

// What the driver tells the user of a refresh's outcome before the record
// is written (the notification follows the record's notice).
RunEnd refresh_run_end(const RefreshOutcome& outcome);

// Writes the run's end (status, reason, summary, ended_at and session_id,
// kept when the chat holds events) unless the row is final already; the
// notice to tell, none for a stop or when nothing was written.
Result<std::optional<RunEnd>, store::StoreError> refresh_outcome_summary(
    store::Store& store, const store::TaskRun& run, const Uuid& chat, const RefreshOutcome& outcome,
    Instant ended_at);

// The agent branch: the chat's own summary, failed when the run never
// updated this dashboard's data, and the recipe's failure in front.
Result<std::optional<RunEnd>, store::StoreError> agent_refresh_summary(
    store::Store& store, const store::TaskRun& run, const Uuid& chat, const RunEnd& agent_run,
    const std::optional<std::string>& recipe_failure, const std::string& dashboard,
    Instant ended_at);

// A sink that opens the run's chat (the project's session_started, then
// `openings`) right before the first event it passes on.
class OpeningChatSink final : public FrontEventSink {
 public:
  OpeningChatSink(std::shared_ptr<core::EventSink> inner, Uuid project,
                  std::vector<core::Event> openings)
      : FrontEventSink(std::move(inner)), project_(project), openings_(std::move(openings)) {}

  Result<int64_t, core::SinkError> append(const Uuid& session_id, core::Event event) override;

 private:
  Uuid project_;
  std::vector<core::Event> openings_;
  std::mutex mutex_;
  bool opened_ = false;
};

}  // namespace qm::desktop
