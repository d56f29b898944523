/*
 * Checks what the user enters for a task and saves it, and opens the record for a task started by
 * hand in a chat. Input arrives as JSON, is trimmed and measured, then is laid over a fresh task
 * or the stored one. Tasks that refresh a dashboard are refused both for editing and for starting
 * here. Refusals and store failures alike come back as text.
 */
#include "desktop/scheduler/scheduler_tasks.h"

#include <chrono>

#include "base/unicode.h"
#include "desktop/projects/projects.h"

namespace qm::desktop {
namespace {

// The order is the rule for the array form: element 0 is task_id and element 8 is catch_up. Moving
// a name would silently shift values into other fields, and adding one means changing each 9 in
// task_input_from_json.
constexpr std::string_view kInputFields[] = {"task_id", "project_root", "project_id",
                                             "name",    "prompt",       "schedule",
                                             "enabled", "shared",       "catch_up"};

// Decodes code points instead of testing bytes. "Ü" is stored as C3 9C, and its second byte alone
// would fall in the refused range 7F to 9F, while its code point DC does not.
bool has_control_char(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char32_t c = unicode::next(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

Instant whole_seconds(Instant t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

// Accepts an object or an array of exactly 9 values. An array is given its field names first, so
// both forms go through the same reader; 8 values fail with "invalid length 8".
Result<store::TaskInput, std::string> task_input_from_json(const Json& value) {
  if (!value.is_array()) return store::read_task_input(value);
  if (value.size() < 9)
    return Err("invalid length " + std::to_string(value.size()) +
               ", expected struct TaskInput with 9 elements");
  if (value.size() > 9)
    return Err("invalid length " + std::to_string(value.size()) +
               ", expected fewer elements in array");
  Json object = Json::object();
  for (size_t i = 0; i < 9; ++i) object[std::string(kInputFields[i])] = value[i];
  return store::read_task_input(object);
}

// Returns trimmed copies and leaves the input alone. Lengths are counted in characters after
// trimming, so outer spaces do not use up the limit. Control characters are refused only in the
// name, which leaves line breaks possible in the prompt. A task without a schedule is valid.
Result<ValidTaskText, std::string> validate_task_input(const store::TaskInput& input) {
  ValidTaskText out;
  out.name = std::string(unicode::trim_white_space(input.name));
  if (out.name.empty()) return Err(std::string("Enter a name for the task"));
  if (unicode::count_chars(out.name) > kMaxTaskNameChars || has_control_char(out.name))
    return Err(std::string("Task names must be 100 characters or fewer"));
  out.prompt = std::string(unicode::trim_white_space(input.prompt));
  if (out.prompt.empty()) return Err(std::string("Say what the task should do"));
  if (unicode::count_chars(out.prompt) > kMaxTaskPromptChars)
    return Err(std::string("Task instructions must be 8000 characters or fewer"));
  if (input.schedule) {
    if (auto refused = input.schedule->validate()) return Err(*refused);
  }
  return out;
}

// Fills the fields that the input does not carry. save_task_input calls it only for new tasks, as
// it would wipe the grants and state of a stored one.
void start_new_task(store::ScheduledTask& task, Instant now) {
  task.task_id = Uuid::random().text();
  task.grants = Json::object();
  task.limits = store::RunLimits{40, 30};
  task.state = nullptr;
  task.active_since = now;
  task.created_at = now;
}

// An update starts from the stored task, so grants, limits, state and creation time survive.
// Nothing is written until every check has passed.
Result<store::ScheduledTask, std::string> save_task_input(store::Store& store,
                                                          const store::TaskInput& input,
                                                          Instant now_given) {
  auto project = load_project(input.project_root, input.project_id);
  if (!project.ok()) return Err(project.error());
  auto text = validate_task_input(input);
  if (!text.ok()) return Err(text.error());
  const Instant now = whole_seconds(now_given);

  store::ScheduledTask task;
  if (!input.task_id) {
    start_new_task(task, now);
    task.catch_up = input.catch_up.value_or(store::CatchUp{});
  } else {
    auto stored = store.task(*input.task_id);
    if (!stored.ok()) return Err(stored.error().headline());
    if (!*stored) return Err(std::string("Task could not be found"));
    if ((*stored)->dashboard)
      return Err(std::string("Change how this dashboard refreshes in its settings"));
    task = std::move(**stored);
    // Compared before the input is copied over the task below; afterwards both tests would find no
    // difference.
    const bool schedule_changed = task.schedule != input.schedule;
    const bool switched_on = !task.enabled && input.enabled;
    // Only a new schedule or switching the task on restarts this time. Renaming a task leaves it,
    // and so does pausing it.
    if (schedule_changed || switched_on) task.active_since = now;
    // A missing value keeps the stored choice, whereas a new task falls back to the default.
    if (input.catch_up) task.catch_up = *input.catch_up;
  }
  task.project_id = input.project_id;
  task.project_root = project->root;
  task.name = std::move(text->name);
  task.prompt = std::move(text->prompt);
  task.schedule = input.schedule;
  task.enabled = input.enabled;
  task.shared = input.shared;
  task.updated_at = now;
  if (auto saved = store.save_task(task); !saved.ok()) return Err(saved.error().headline());
  return task;
}

// A task from another project may start only if it is shared, and the chat must hold no events
// yet. On success the run is already stored as running, so it never passes through the queue.
Result<TaskStart, std::string> check_task_start(store::Store& store, const std::string& task_id,
                                                const std::string& project_id, const Uuid& session,
                                                Instant now) {
  auto task = store.task(task_id);
  if (!task.ok()) return Err(task.error().headline());
  if (!*task) return Err(std::string("Task could not be found"));
  if ((*task)->dashboard) return Err(std::string("Refresh this dashboard from its preview"));
  if ((*task)->project_id != project_id && !(*task)->shared)
    return Err(std::string("This task belongs to another project"));
  auto first = store.first_event(session);
  if (!first.ok()) return Err(first.error().headline());
  if (*first) return Err(std::string("A task runs in a new chat"));
  auto last = store.last_successful_run(task_id);
  if (!last.ok()) return Err(last.error().headline());

  store::TaskRun run;
  run.run_id = Uuid::random().text();
  run.task_id = (*task)->task_id;
  run.origin = store::RunOrigin::manual;
  run.scheduled_for = whole_seconds(now);
  // Both times are the same whole second: a start at 10:00:07.9 is stored as 10:00:07 twice.
  run.started_at = run.scheduled_for;
  run.session_id = session.text();
  // Set only when a shared task runs outside its own project; otherwise the run leaves it unset.
  if ((*task)->project_id != project_id) run.project_id = project_id;
  run.status = store::RunStatus::running;
  if (auto inserted = store.insert_run(run); !inserted.ok())
    return Err(inserted.error().headline());
  std::optional<Instant> last_success;
  if (*last) last_success = (*last)->started_at;
  return TaskStart{std::move(**task), std::move(run), last_success};
}

}  // namespace qm::desktop
