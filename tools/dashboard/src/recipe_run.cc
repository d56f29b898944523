/*
 * Runs a dashboard's recipe from first step to checked data. run_recipe takes the steps in order
 * and turns the StepEnd of each into a named input file, a stop or a numbered failure;
 * run_transform then hands the inputs to a Python script and checks the data.json it writes
 * against the schema. Tool steps pass argument checks, hooks and the approval test before they
 * execute, and their events go to the run's log or to a sink that drops them. The first step that
 * stops or fails ends the run, so the transform starts with the results of the whole recipe or not
 * at all.
 */
#include "tools/dashboard/recipe_run.h"

#include <ctime>
#include <utility>
#include <variant>
#include <vector>

#include "base/unicode.h"
#include "core/execute.h"
#include "core/hook_chain.h"
#include "core/tool_arguments.h"
#include "tools/dashboard/schema.h"
#include "xlsx/python_tool.h"

namespace qm::tools::dashboard {
namespace {

using core::RecipeFailure;

constexpr size_t kStepMessageMaxChars = 300;
constexpr size_t kStderrLineMaxChars = 200;
// Stands alone when a tool would overwrite something, and is followed by the hooks' reasons when
// they asked for approval.
constexpr std::string_view kNeedsApproval = "it needs approval, which a refresh can't ask for";

// The trial of create_dashboard keeps no log: every event is accepted and
// dropped, so the run behaves as a logged one does.
class DroppingSink final : public core::EventSink {
 public:
  // The first event gets 1 and the next one 2, so callers see a rising sequence although nothing
  // is stored.
  Result<int64_t, core::SinkError> append(const Uuid&, core::Event) override { return ++seq_; }
  Result<std::vector<core::StoredEvent>, core::SinkError> events_from(const Uuid&,
                                                                      int64_t) override {
    return std::vector<core::StoredEvent>{};
  }
  Result<std::vector<core::SessionSummary>, core::SinkError> sessions(const Uuid&) override {
    return std::vector<core::SessionSummary>{};
  }

 private:
  int64_t seq_ = 0;
};

// A step's bytes, its stop, or its error chain (not yet cut).
struct StepEnd {
  enum class Kind { bytes, stopped, failed } kind = Kind::failed;
  std::string text;  // the bytes, or the failure's message
  static StepEnd bytes(std::string b) { return {Kind::bytes, std::move(b)}; }
  static StepEnd stopped() { return {Kind::stopped, {}}; }
  static StepEnd failed(std::string m) { return {Kind::failed, std::move(m)}; }
};

// What a worker that never answered a value tells the user; the exception's
// own text is for the log only.
template <class T>
std::string worker_failure(const StepOutcome<T>& step) {
  if (step.is_cancelled()) return "Quenmoor was closing before it finished";
  return "its worker failed unexpectedly";
}

// `fn` on a blocking worker (or here, without a runtime), raced against
// `stop`: none when Stop came first, whose worker keeps running on its own
// copies and is dropped.
template <class F>
auto raced(Runtime* runtime, F fn, const CancellationToken& stop)
    -> std::optional<decltype(runtime_detail::call_step(fn, stop))> {
  if (runtime) {
    auto step = runtime->run_blocking(std::move(fn), stop);
    // Read again after the step has ended: a result that arrives together with Stop is dropped, so
    // a stopped run doesn't go on with it.
    if (stop.cancelled()) return std::nullopt;
    return step;
  }
  auto step = runtime_detail::call_step(fn, stop);
  if (stop.cancelled()) return std::nullopt;
  return step;
}

// Records the failure under the call's id and gives the step's end. When the sink can't take that
// record, the sink's own error replaces the step's message.
StepEnd failed_step(core::EventSink& sink, const Uuid& session, const std::string& call_id,
                    Json content, std::string message) {
  auto recorded =
      core::record_failed_step(sink, session, call_id, std::move(content), std::move(message));
  if (auto* failure = std::get_if<core::SinkError>(&recorded.error))
    return StepEnd::failed(failure->message);
  return StepEnd::failed(std::get<std::string>(std::move(recorded.error)));
}

// Three layers are unwrapped from the outside in: no value means Stop came first, an outer error
// means the worker broke, an inner one means the file couldn't be staged. An inner layer may be
// read only once the one around it holds.
StepEnd run_file_step(const RecipeFileStep& step, const RecipeRun& run) {
  auto staged = raced(
      run.runtime,
      [ctx = run.context, path = step.path] { return xlsx::stage_python_inputs(ctx, Json(path)); },
      run.stop);
  if (!staged) return StepEnd::stopped();
  if (!staged->ok()) return StepEnd::failed(worker_failure(*staged));
  auto& result = staged->value();
  if (!result.ok()) return StepEnd::failed(result.error().full_text());
  return StepEnd::bytes(std::move(result->bytes));
}

StepEnd run_tool_step(const RecipeToolStep& step, uint32_t number, const RecipeRun& run,
                      core::EventSink& sink, const Uuid& session) {
  std::shared_ptr<core::Tool> tool = core::find_tool(run.runner->tools, step.tool);
  if (!tool)
    return StepEnd::failed("the " + step.tool + " tool isn't available; is its account still " +
                           "connected?");
  // Date tokens and missing nullable members are filled in before the call is logged, checked and
  // shown to the hooks, so these three see the same arguments.
  auto expanded = expand_date_tokens(step.arguments, run.date);
  if (!expanded.ok()) return StepEnd::failed(expanded.error());
  Json args = std::move(expanded).value();
  core::fill_nullable_required(tool->spec().input_schema, args);
  // File steps count too: a tool step that follows one file step gets "recipe-2", which matches
  // the number in a failure message.
  const std::string id = "recipe-" + std::to_string(number);

  // From here on the log holds the call, so a refusal below goes through failed_step, which writes
  // its outcome under the same id.
  auto called = sink.append(session, core::events::ToolCall{id, step.tool, args});
  if (!called.ok()) return StepEnd::failed(called.error().message);
  if (auto invalid = core::check_tool_arguments(*tool, args))
    return failed_step(sink, session, id, Json{{"error", *invalid}}, *invalid);

  core::HookContext hook_context{
      run.context.scope.root, run.context.scope.setting, id, step.tool, std::move(args), session};
  auto hooks = core::run_hooks(std::move(hook_context), run.runner->hooks, sink);
  if (!hooks.ok()) return StepEnd::failed(hooks.error().message);
  core::HookOutcome outcome = std::move(hooks).value();
  // The arguments were moved into the hook context, so they must be taken back here; the overwrite
  // test and the execution use them as the hooks left them.
  args = std::move(outcome.args);

  core::ToolContext ctx = run.context;
  ctx.call_id = id;
  ctx.tool_name = step.tool;
  ctx.session_id = session;
  // Tested before the approvals: a call that is both denied and in need of approval is reported as
  // refused.
  if (outcome.denial) {
    return failed_step(sink, session, id, Json{{"denied", true}, {"policy", *outcome.denial}},
                       "refused: " + *outcome.denial);
  }
  if (!outcome.approvals.empty()) {
    std::string message(kNeedsApproval);
    message += ": ";
    // Two reasons A and B give "it needs approval, which a refresh can't ask for: A; B".
    for (size_t i = 0; i < outcome.approvals.size(); ++i) {
      if (i) message += "; ";
      message += outcome.approvals[i];
    }
    return failed_step(sink, session, id, Json{{"error", message}}, message);
  }
  // An overwrite ends the step even when no hook asked for approval.
  if (tool->overwrites(ctx, args)) {
    return failed_step(sink, session, id, Json{{"error", kNeedsApproval}},
                       std::string(kNeedsApproval));
  }

  auto executed =
      core::execute_tool_call(id, std::move(args), tool, ctx, sink, run.stop, session, run.runtime);
  if (!executed.ok()) return StepEnd::failed(executed.error().message);
  if (std::holds_alternative<core::ExecStopped>(*executed)) return StepEnd::stopped();
  core::ToolOutput output = std::get<core::ExecCompleted>(std::move(*executed)).output;
  // A call can complete and still report a failure. Its "error" member becomes the message when it
  // is text; another shape gets the general sentence.
  if (!output.ok) {
    const Json* error = output.content.is_object() && output.content.contains("error")
                            ? &output.content["error"]
                            : nullptr;
    if (error && error->is_string()) return StepEnd::failed(error->get<std::string>());
    return StepEnd::failed("the tool reported a failure");
  }
  std::string bytes;
  // dump throws on text that isn't valid UTF-8; caught here, that becomes this step's failure and
  // doesn't leave run_recipe as an exception.
  try {
    bytes = output.content.dump();
  } catch (const std::exception& e) {
    return StepEnd::failed(std::string("its result can't be written as JSON: ") + e.what());
  }
  // Measured on the JSON text, which is what the transform would receive.
  if (bytes.size() > kRecipeResultMaxBytes) return StepEnd::failed("its result is over 20 MB");
  return StepEnd::bytes(std::move(bytes));
}

// " (<line>)" for the last line of standard error that is not blank.
std::string stderr_detail(std::string_view text) {
  std::string_view last;
  size_t start = 0;
  // With `<=` a text that ends in a newline gets one more round on an empty line, where find
  // returns npos and ends the loop. "Traceback\r\nValueError: x\n\n" gives " (ValueError: x)".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = unicode::trim_white_space(line);
    if (!line.empty()) last = line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (last.empty()) return {};
  return " (" + truncate_text(last, kStderrLineMaxChars) + ")";
}

// Needs run.transform and run.schema to be set, as both are dereferenced. A script that breaks
// gives transform_failed, while data that doesn't fit the schema gives transform_output, so the
// caller can tell the two apart.
Result<Json, RecipeFailure> run_transform(const RecipeRun& run,
                                          std::shared_ptr<std::vector<wasm::PythonInput>> inputs) {
  if (!run.runner->runner)
    return Err(RecipeFailure::transform_failed("the Python sandbox isn't available"));
  auto ran = raced(
      run.runtime,
      [python = run.runner->runner, script = *run.transform, inputs] {
        return python->run(script, *inputs);
      },
      run.stop);
  if (!ran) return Err(RecipeFailure::stopped());
  if (!ran->ok()) return Err(RecipeFailure::transform_failed(worker_failure(*ran)));
  auto& result = ran->value();
  // The sandbox's own sentence may quote what the script wrote: cut as a
  // step's message is.
  if (!result.ok())
    return Err(
        RecipeFailure::transform_failed(truncate_text(result.error(), kStepMessageMaxChars)));
  const wasm::Execution& execution = *result;
  // Empty when standard error is blank, so the messages below can append it without a test.
  const std::string detail = stderr_detail(execution.stderr_text);
  // Exited, Stopped and Trapped each end in a failure, Exited whatever its code; another outcome
  // goes on to the output files.
  if (const auto* exited = std::get_if<wasm::outcome::Exited>(&execution.outcome)) {
    return Err(RecipeFailure::transform_failed("Python exited with code " +
                                               std::to_string(exited->code) + detail));
  }
  if (const auto* stopped = std::get_if<wasm::outcome::Stopped>(&execution.outcome)) {
    return Err(RecipeFailure::transform_failed(
        "it was stopped at the " + std::string(wasm::stop_reason_text(stopped->reason)) + detail));
  }
  if (const auto* trapped = std::get_if<wasm::outcome::Trapped>(&execution.outcome))
    return Err(RecipeFailure::transform_failed("it trapped: " + trapped->message + detail));

  const wasm::OutputFile* written = nullptr;
  for (const auto& file : execution.files) {
    if (file.name == "data.json") {
      written = &file;
      break;
    }
  }
  if (!written) return Err(RecipeFailure::transform_failed("it didn't write /work/data.json"));
  auto data = core::transform_json_result(core::read_json_text(written->bytes));
  if (!data.ok()) return data;
  if (auto checked = check_data_against_schema(*run.schema, *data); !checked.ok())
    return Err(RecipeFailure::transform_output(checked.error().message));
  return data;
}

}  // namespace

// The date in the machine's own time zone, which near midnight can differ from the UTC date.
// tm_year counts from 1900 and tm_mon from 0, so 124 and 2 become March 2024.
std::chrono::year_month_day local_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::chrono::year_month_day{std::chrono::year{local.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
}

Result<Json, RecipeFailure> run_recipe(const RecipeRun& run) {
  std::shared_ptr<core::EventSink> sink =
      run.log ? run.log->sink : std::make_shared<DroppingSink>();
  const Uuid session = run.log ? run.log->session : run.context.session_id;
  auto inputs = std::make_shared<std::vector<wasm::PythonInput>>();
  const Recipe& recipe = *run.recipe;
  for (size_t i = 0; i < recipe.size(); ++i) {
    const auto number = static_cast<uint32_t>(i + 1);
    // Tested before each step and once more before the transform, so that a stop between two
    // pieces of work starts nothing new.
    if (run.stop.cancelled()) return Err(RecipeFailure::stopped());
    const RecipeStep& step = recipe[i];
    StepEnd end = std::holds_alternative<RecipeFileStep>(step)
                      ? run_file_step(std::get<RecipeFileStep>(step), run)
                      : run_tool_step(std::get<RecipeToolStep>(step), number, run, *sink, session);
    switch (end.kind) {
      case StepEnd::Kind::stopped:
        return Err(RecipeFailure::stopped());
      case StepEnd::Kind::failed:
        return Err(RecipeFailure::failed_step(number, step_description(step),
                                              truncate_text(end.text, kStepMessageMaxChars)));
      case StepEnd::Kind::bytes:
        // Inputs keep the order of the steps, and the bytes are moved because they can be large.
        inputs->push_back({recipe_input_name(step), std::move(end.text)});
        break;
    }
  }
  if (run.stop.cancelled()) return Err(RecipeFailure::stopped());
  return run_transform(run, std::move(inputs));
}

}  // namespace qm::tools::dashboard
