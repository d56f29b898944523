/*
 * Gives the app two tools, one that creates or replaces a dashboard and one that swaps only its
 * data, plus the function that builds both for a project. The save helpers do the writing; the
 * code here sequences the steps and shapes the JSON answer. Creating saves first, then tries the
 * saved recipe once, derives from that trial both the stored refresh setup and the reply, and
 * checks the layout last. Updating data saves and checks the layout, with no trial and no change
 * to the refresh setup here. A failed save ends either call with an error, while a failed recipe
 * is only reported in the answer.
 */
#include "tools/dashboard/tools.h"

#include <utility>

#include "core/tool_arguments.h"
#include "tools/dashboard/data.h"
#include "tools/dashboard/layout.h"
#include "tools/dashboard/recipe_run.h"
#include "tools/dashboard/save.h"
#include "tools/dashboard/state.h"
#include "tools/tool_frame.h"

namespace qm::tools::dashboard {
namespace {

// Lower case and without a full stop because refresh_answer places it mid-sentence, after "The
// recipe didn't produce the data: " and before ". ".
constexpr std::string_view kNoRecipeRunner = "this app can't run recipes";

Json string_property(std::string_view description) {
  return Json{{"type", "string"}, {"description", description}};
}
// For arguments the caller may have nothing to put in: the type array accepts null as well as a
// string, so null can stand for "no recipe" or "no instructions".
Json nullable_property(std::string_view description) {
  return Json{{"type", Json::array({"string", "null"})}, {"description", description}};
}

// What the recipe trial came to.
struct RecipeTrial {
  // none means the save produced no recipe files, so nothing was tried; failed covers both a run
  // that went wrong and an app with no runner to try it with.
  enum class Outcome { none, passed, failed } outcome = Outcome::none;
  // Only meaningful when outcome is passed; it stays false for the other two, where no output was
  // compared.
  bool matches_data = false;
  // Set only when outcome is failed. It ends up in the caller's answer and, if there are
  // instructions, in the stored setup.
  std::string error;
};

// Turns the trial into the setup stored in the dashboard's state. Its choices have to agree with
// the "mode" that refresh_answer reports: passed gives recipe, otherwise instructions give agent,
// and neither gives nullopt, reported as "none". Change one function and the other must follow, or
// the caller is told something the state doesn't hold.
std::optional<RefreshSetup> refresh_setup_for(const RecipeTrial& trial,
                                              const std::optional<std::string>& instructions) {
  // A working recipe wins even when instructions exist; they are still stored beside it, and the
  // error slot stays empty.
  if (trial.outcome == RecipeTrial::Outcome::passed) {
    return RefreshSetup{RefreshMode::recipe, instructions, std::nullopt};
  }
  // With a failed recipe and no instructions there is no setup to carry trial.error, so the error
  // reaches the caller only through refresh_answer.
  if (!instructions) return std::nullopt;
  // The error is kept only after a failed trial, so an agent setup that never had a recipe can be
  // told from one whose recipe broke.
  return RefreshSetup{RefreshMode::agent, instructions,
                      trial.outcome == RecipeTrial::Outcome::failed
                          ? std::optional<std::string>(trial.error)
                          : std::nullopt};
}

// Builds the "refresh" part of the create answer. recipe_passed appears only when a recipe was
// tried, matches_data only when it passed and recipe_error only when it failed.
Json refresh_answer(const RecipeTrial& trial, const std::optional<std::string>& instructions) {
  Json out = Json::object();
  switch (trial.outcome) {
    case RecipeTrial::Outcome::passed:
      out["mode"] = "recipe";
      out["recipe_passed"] = true;
      // A pass doesn't need equal data. If the caller gave {"total": 10} and the recipe yields
      // {"total": 12}, both can fit the schema: mode is still "recipe", matches_data is false, and
      // the message warns that the first refresh will change the page.
      out["matches_data"] = trial.matches_data;
      out["message"] =
          trial.matches_data
              ? "The recipe ran and its output matches the data, so the dashboard can refresh on "
                "a schedule with no model call. The user turns refreshing on in the dashboard's "
                "settings."
              : "The recipe ran and its output matches the schema, so the dashboard can refresh "
                "on a schedule with no model call. Its output isn't the same as the data you "
                "gave, so the first refresh will change what the dashboard shows: check the "
                "transform computes what the dashboard means to show.";
      break;
    // No recipe_passed key here: false would read as a recipe that was tried and failed.
    case RecipeTrial::Outcome::none:
      out["mode"] = instructions ? "agent" : "none";
      out["message"] =
          instructions
              ? "With no recipe, refreshes will be agent runs that follow refresh_instructions. "
                "If the data comes from fixed files, email or calendar searches, add a recipe so "
                "refreshes need no model call."
              : "This dashboard has no recipe or refresh_instructions, so it can't refresh on a "
                "schedule.";
      break;
    case RecipeTrial::Outcome::failed:
      out["mode"] = instructions ? "agent" : "none";
      out["recipe_passed"] = false;
      out["recipe_error"] = trial.error;
      // The brackets around the conditional matter: + binds tighter than ?:, so without them the
      // whole text before the question mark would become the condition.
      out["message"] =
          "The recipe didn't produce the data: " + trial.error + ". " +
          (instructions ? "Refreshes will be agent runs that follow refresh_instructions"
                        : "Without refresh_instructions, it can't refresh at all") +
          ". Fix the recipe or transform and call create_dashboard again with replace "
          "true so refreshes need no model call.";
      break;
  }
  return out;
}

// The recipe's one trial run: no log, the local date, nothing stops it.
RecipeTrial try_recipe(const SavedDashboard& saved, const ToolContext& ctx,
                       const std::shared_ptr<const RecipeRunner>& runner) {
  RecipeTrial trial;
  // Returns with outcome still none, which keeps "no recipe given" apart from "recipe failed".
  if (!saved.refresh_files) return trial;
  // Failure is assumed from here on, so each early return below only has to fill in error; outcome
  // becomes passed only once run_recipe has succeeded.
  trial.outcome = RecipeTrial::Outcome::failed;
  if (!runner) {
    trial.error = std::string(kNoRecipeRunner);
    return trial;
  }
  RecipeRun run;
  // These three are pointers into saved, not copies, so saved must stay alive and unchanged until
  // run_recipe returns.
  run.recipe = &saved.refresh_files->recipe;
  run.transform = &saved.refresh_files->transform;
  run.schema = &saved.schema;
  run.runner = runner;
  run.context = ctx;
  run.date = local_date_today();
  auto data = run_recipe(run);
  if (!data.ok()) {
    trial.error = data.error().text();
    return trial;
  }
  trial.outcome = RecipeTrial::Outcome::passed;
  // Compared only after success, since data holds no value when the run failed. A difference is
  // recorded, not treated as a failure.
  trial.matches_data = same_json_value(*data, saved.data);
  return trial;
}

// Holds what both tools need. Each subclass copies these members into the work it hands to
// run_tool_blocking.
class DashboardTool : public BasicTool {
 public:
  DashboardTool(std::shared_ptr<store::Store> store, Uuid project,
                std::shared_ptr<const LayoutChecker> checker)
      : store_(std::move(store)), project_(project), checker_(std::move(checker)) {}
  // Shared by both tools, as neither overrides it.
  core::ToolEffect effect() const override { return core::ToolEffect::create_or_update; }

 protected:
  std::shared_ptr<store::Store> store_;
  Uuid project_;
  std::shared_ptr<const LayoutChecker> checker_;  // none: the app can't render dashboards
};

// Saves a whole dashboard from the arguments and settles how it can refresh. It needs two things
// the data tool doesn't: the fit value passed on to the save, and the recipe runner.
class CreateDashboardTool final : public DashboardTool {
 public:
  CreateDashboardTool(std::shared_ptr<store::Store> store, Uuid project,
                      std::shared_ptr<const LayoutChecker> checker, NotionToolFit notion_fit,
                      std::shared_ptr<const RecipeRunner> runner)
      : DashboardTool(std::move(store), project, std::move(checker)),
        notion_fit_(std::move(notion_fit)),
        runner_(std::move(runner)) {}

  // Decided from the arguments alone, without looking at the project; the context is ignored.
  bool overwrites(const ToolContext&, const Json& args) const override {
    return replace_arg_overwrites(args);
  }

  ToolResult call(ToolContext ctx, Json args, CancellationToken stop) override {
    // Everything is captured by value or moved in, and this is not captured, so the work doesn't
    // depend on the tool object staying alive. Copying the shared pointers keeps the store,
    // checker and runner alive for as long as the work needs them.
    return run_tool_blocking(
        [store = store_, project = project_, checker = checker_, fit = notion_fit_,
         runner = runner_, ctx = std::move(ctx), args = std::move(args)]() -> ToolResult {
          // A failure here returns before any trial, state change or layout check.
          auto saved = save_dashboard_files(args, ctx, *store, project, fit);
          if (!saved) return Err(saved.error().message);
          // Runs after the save because it reads the recipe, transform, schema and data from
          // saved. Its result never fails the call.
          const RecipeTrial trial = try_recipe(*saved, ctx, runner);
          const auto setup = refresh_setup_for(trial, saved->refresh_instructions);
          // The setup is assigned even when it is nullopt, so replacing a dashboard with one that
          // has no recipe or instructions clears whatever refresh setup its state held before.
          auto recorded = update_dashboard_state(
              *store, project, saved->name, [&](DashboardState& state) { state.refresh = setup; });
          // The save has already succeeded by this point, so the error is combined with
          // saved->written instead of reading as if nothing had happened.
          if (!recorded)
            return Err(with_written_files(recorded.error().full_text(), saved->written));
          // Only answer is moved out of saved; its name, page and refresh_instructions are still
          // read below, so saved itself mustn't be moved here.
          Json answer = std::move(saved->answer);
          answer["refresh"] = refresh_answer(trial, saved->refresh_instructions);
          // The layout result is added to the answer and doesn't turn the call into an error. The
          // raw pointer may be null, when the app has no checker.
          answer["layout"] =
              check_layout_through_app(*store, project, saved->name, saved->page, checker.get());
          return plain_output(std::move(answer));
        },
        stop);
  }

 protected:
  // refresh_answer spells this name out in its failed-recipe message, so a rename has to change
  // both.
  std::string name() const override { return "create_dashboard"; }
  // Neighbouring literals join with nothing between them, so each piece needs its own trailing
  // space, and the "\n\n" pieces make the paragraph breaks. The argument names mentioned here must
  // stay in step with input_schema, and update_dashboard_data with the other tool's name.
  std::string description() const override {
    return "Create or replace a dashboard: a page of charts, numbers, tables and filters that the "
           "user previews in the app. It is saved as dashboards/<name>/ with three files: the "
           "template (dashboard.html: layout, charts, filters and scripts, with no data in it), "
           "the data (data.json) and the schema (schema.json, which describes every field; the "
           "data must always match it). The app joins them for the preview, with no network: "
           "nothing can load from outside the page, and fetch, images, links and forms that point "
           "elsewhere are refused."
           "\n\n"
           "Template rules: a complete HTML document with a <head>. Exactly one empty <script "
           "type=\"application/json\" data-quenmoor-data></script> placeholder, which the app "
           "fills with data.json; read it in your scripts as Quenmoor.data. Write scripts inline, "
           "at the end of <body>. Bundled libraries, each named by an empty placeholder: <script "
           "data-quenmoor-lib=\"layout\"></script> (in <head>) gives a mobile-first stylesheet; "
           "<script data-quenmoor-lib=\"charts\"></script> gives Chart.js 4 (window.Chart, "
           "responsive by default) plus Quenmoor.formatCurrency(n), Quenmoor.formatNumber(n), "
           "Quenmoor.formatDate(s) and Quenmoor.palette (assign colours in that order)."
           "\n\n"
           "Every dashboard must work on a phone, a tablet and a desktop. Use the layout library: "
           ".qm-page around everything, .qm-header, .qm-grid with .qm-card children (.qm-span-6, "
           ".qm-span-4, .qm-span-3 or .qm-span-8 for side-by-side cards on wider screens; every "
           "card is full width on a phone), .qm-kpi-label and .qm-kpi-value for headline numbers, "
           "a .qm-chart box around each <canvas>, .table-scroll around each table (with class "
           "qm-table, and qm-num on number cells), and .qm-filters or .qm-tabs for controls. Never "
           "set fixed widths. After saving, the app checks the layout at 375, 768 and 1280 px: "
           "anything wider than the screen fails the check, and small text or tap targets come "
           "back as warnings."
           "\n\n"
           "Schema: {\"type\":\"object\",\"properties\":{...}}. Every field needs a description. "
           "Types: number or integer (optional unit, e.g. \"AUD\"), boolean, date (YYYY-MM-DD, "
           "YYYY-MM or ISO date-time), string (maxLength required), enum (enum list required), "
           "object (properties), array of objects (maxItems and items required: "
           "{\"type\":\"object\",\"properties\":{...}}). Add \"nullable\": true where a value can "
           "be missing. Aggregate in the data (monthly totals, top 10) rather than embedding raw "
           "rows, and keep text fields to what the dashboard shows. To change only the data later, "
           "use update_dashboard_data. A new dashboard never overwrites; set replace to true to "
           "replace one, which pauses for the user's approval and moves the previous files to the "
           "project trash."
           "\n\n"
           "Refreshing: the user can have the dashboard refresh its data on a schedule. Whenever "
           "the data comes from project files, email or calendars, record how to fetch it again. A "
           "recipe (recipe.json) is a list of steps, each {\"file\": \"<project path>\"} for a "
           "copy of a project file, or {\"tool\": \"<name>\", \"args\": {...}, \"save_as\": "
           "\"<name>\"} for a call to one of list_files, search_files, read_file, read_xlsx, "
           "read_docx, read_pdf, calendar_list_events, email_search or email_read_thread with "
           "fixed arguments. Write dates in args as {{today}}, {{start_of_week}}, "
           "{{start_of_month}}, {{start_of_year}} or {{days_ago:30}} (each becomes YYYY-MM-DD on "
           "the day it runs). The transform (transform.py) is Python (openpyxl available, no "
           "network) that reads /inputs/<file name> for a file step and /inputs/<save_as>.json "
           "(the tool's result as JSON) for a tool step, and writes the complete data.json to "
           "/work/data.json. For a workbook, use a file step and read it with openpyxl rather than "
           "read_xlsx. The app runs the recipe once now: when its output matches the schema, "
           "refreshes replay it with no model call. Also write refresh_instructions: a few "
           "sentences on where the data comes from and how to build it, which an agent refresh "
           "follows when there's no working recipe (or the data needs judgement, like summarising "
           "this week's email). A refresh can only change data.json, never the template.";
  }
  // The list at the end repeats all eight property names, the nullable ones included, so adding or
  // renaming an argument means editing both places.
  Json input_schema() const override {
    return core::object_schema(
        {{"name", string_property("Folder name under dashboards/: lower-case letters, digits and "
                                  "hyphens, e.g. \"sales-2026\".")},
         {"template", string_property("dashboard.html: the complete HTML document, with the data "
                                      "placeholder and no data in it.")},
         {"schema", string_property("schema.json as a JSON string.")},
         {"data", string_property("data.json as a JSON string; must match the schema.")},
         {"recipe",
          nullable_property("recipe.json as a JSON string: the steps that fetch the data again. "
                            "Null when the data can't be fetched again with fixed steps.")},
         {"transform",
          nullable_property("transform.py: turns the recipe's results in /inputs/ into "
                            "/work/data.json. Required with a recipe; null without one.")},
         {"refresh_instructions",
          nullable_property("How an agent refresh gathers the data, in a few sentences: its "
                            "sources and what to compute. Null when the data can't be refreshed "
                            "(for example, typed in by the user).")},
         {"replace", Json{{"type", "boolean"},
                          {"description",
                           "Set true to replace an existing dashboard; the previous files are kept "
                           "in the project trash."}}}},
        {"name", "template", "schema", "data", "recipe", "transform", "refresh_instructions",
         "replace"});
  }

 private:
  NotionToolFit notion_fit_;
  std::shared_ptr<const RecipeRunner> runner_;  // none: recipes can't run
};

// Replaces the data of an existing dashboard. It takes the base constructor as it is, having no
// state of its own.
class UpdateDashboardDataTool final : public DashboardTool {
 public:
  using DashboardTool::DashboardTool;

  ToolResult call(ToolContext ctx, Json args, CancellationToken stop) override {
    // Captures by value for the same reason as the create tool, but without a runner or fit, as no
    // recipe is tried here.
    return run_tool_blocking(
        [store = store_, project = project_, checker = checker_, ctx = std::move(ctx),
         args = std::move(args)]() -> ToolResult {
          // Passes only the root from the context. A refusal, such as data that doesn't match the
          // schema, returns here, before the layout check.
          auto saved = save_dashboard_data(args, ctx.scope.root, *store, project);
          if (!saved) return Err(saved.error().message);
          Json answer = std::move(saved->answer);
          // Checked again because new data can alter the layout under an unchanged template, for
          // example when a longer label widens a table.
          answer["layout"] =
              check_layout_through_app(*store, project, saved->name, saved->page, checker.get());
          return plain_output(std::move(answer));
        },
        stop);
  }

 protected:
  // Also named in the create tool's description, which sends callers here for data-only changes.
  std::string name() const override { return "update_dashboard_data"; }
  std::string description() const override {
    return "Replace a dashboard's data.json with new data, leaving its template and schema "
           "unchanged. The data must match the dashboard's schema.json (read it first if you don't "
           "have it); a mismatch is refused with the fields named. The previous data.json is kept "
           "in the project trash, \"Data as of\" becomes now, and the layout check runs again on "
           "the new data.";
  }
  Json input_schema() const override {
    return core::object_schema(
        {{"name", string_property("The dashboard's folder name under dashboards/.")},
         {"data", string_property("The new data.json as a JSON string.")}},
        {"name", "data"});
  }
};

}  // namespace

// Builds both tools for one project; they share the same store and checker.
core::ToolList register_dashboard_tools(std::shared_ptr<store::Store> store, const Uuid& project,
                                        std::shared_ptr<const LayoutChecker> checker,
                                        NotionToolFit notion_fit,
                                        std::shared_ptr<const RecipeRunner> runner) {
  // store and checker are copied because the second tool needs them too. Only notion_fit and
  // runner are moved, as the create tool alone uses them; moving store or checker into the first
  // tool would leave the second with a null pointer.
  return {std::make_shared<CreateDashboardTool>(store, project, checker, std::move(notion_fit),
                                                std::move(runner)),
          std::make_shared<UpdateDashboardDataTool>(store, project, checker)};
}

}  // namespace qm::tools::dashboard
