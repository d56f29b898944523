// Replaying a dashboard's recipe without the model: each tool step runs as
// the turn engine runs the same call (argument check, the policy hooks, the
// same events in the chat's log) except that what needs the user's approval
// is refused, each file step copies a project file, and the results go to
// transform.py in the Python sandbox, whose data.json must match the
// dashboard's schema. Either data that matches or the failure whose text the
// callers show. The runner is shared read-only; a run holds its inputs
// until it ends and keeps nothing afterwards.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/uuid.h"
#include "core/event_sink.h"
#include "core/neighbours.h"
#include "core/tool.h"
#include "tools/building_blocks_recipe.h"
#include "tools/dashboard/recipe.h"
#include "wasm-exec/python.h"

namespace qm::tools::dashboard {

// The read tools a recipe may call (in the tool set's order), the chain
// every step's call passes, and the sandbox's runner for the transform.
using RecipeRunner = RecipeKit<wasm::PythonRunner>;

// A tool result whose compact JSON is longer than this fails its step.
inline constexpr size_t kRecipeResultMaxBytes = 20'971'520;

// Where a run's events go: the chat's log under its session id.
struct RecipeLog {
  std::shared_ptr<core::EventSink> sink;
  Uuid session;
};

struct RecipeRun {
  const Recipe* recipe = nullptr;
  const std::string* transform = nullptr;
  const Json* schema = nullptr;
  std::shared_ptr<const RecipeRunner> runner;
  core::ToolContext context;  // every call and file copy runs against it
  std::chrono::year_month_day date;
  CancellationToken stop;
  std::optional<RecipeLog> log;  // none: every event is dropped
  // Where tool calls, file copies and the script run, raced against `stop`;
  // none: on the caller's thread, Stop seen between waits.
  Runtime* runtime = nullptr;
};

// Today's date in the computer's time zone.
std::chrono::year_month_day local_date_today();

// Blocking. The data the transform wrote, or the first failure; a step or
// script left running after Stop finishes on its worker and its result is
// dropped. Nothing is retried.
Result<Json, core::RecipeFailure> run_recipe(const RecipeRun& run);

}  // namespace qm::tools::dashboard
