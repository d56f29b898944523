// A twelve-step recipe (six 1 MiB project files, six reading calls) through
// run_recipe with the replay runner, against the same stagings, calls and
// replay made directly: what the recipe's argument checks, hooks, events
// and result copies cost on top of the work itself.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/tool_arguments.h"
#include "hooks/hooks.h"
#include "tools/dashboard/recipe_run.h"
#include "wasm-exec/replay_python_runner.h"
#include "xlsx/python_tool.h"

namespace {

namespace fs = std::filesystem;
using qm::Json;
namespace dash = qm::tools::dashboard;

// Both benchmarks must pass exactly this text, because the recorded execution is stored under a
// key made from the script and its inputs.
constexpr const char* kTransform = "import json\n";

// The run chat's log, kept in memory: the recipe's events are appended as
// a refresh appends them, without the store's own cost.
class KeepingSink final : public qm::core::EventSink {
 public:
  // Returns the number of events held so far, so the first append answers 1. The session id is
  // ignored, as each sink serves a single run.
  qm::Result<int64_t, qm::core::SinkError> append(const qm::Uuid&, qm::core::Event event) override {
    events_.push_back(std::move(event));
    return static_cast<int64_t>(events_.size());
  }
  qm::Result<std::vector<qm::core::StoredEvent>, qm::core::SinkError> events_from(
      const qm::Uuid&, int64_t) override {
    // Reads succeed with an empty list whatever has been appended; the kept events can be seen
    // only through size().
    return std::vector<qm::core::StoredEvent>{};
  }
  qm::Result<std::vector<qm::core::SessionSummary>, qm::core::SinkError> sessions(
      const qm::Uuid&) override {
    return std::vector<qm::core::SessionSummary>{};
  }
  size_t size() const { return events_.size(); }

 private:
  std::vector<qm::core::Event> events_;
};

// A reading tool answering a fixed page of text, as read_file does.
class PageTool final : public qm::core::Tool {
 public:
  // The name has to agree with the "read_file" in the recipe's tool steps that setup() writes.
  qm::core::ToolSpec spec() const override {
    return {"read_file", "reads",
            qm::core::object_schema({{"path", Json{{"type", "string"}}}}, {"path"})};
  }
  qm::core::ToolEffect effect() const override { return qm::core::ToolEffect::read_only; }
  bool overwrites(const qm::core::ToolContext&, const Json&) const override { return false; }
  qm::Result<qm::core::ToolOutput, qm::core::ToolError> call(qm::core::ToolContext, Json args,
                                                             qm::CancellationToken) override {
    // The answer depends only on the path, so the same call gives the same JSON each time, which
    // the recorded key relies on. Each call copies the whole page into its result, a cost that
    // both benchmarks pay.
    return qm::core::ToolOutput{{}, Json{{"path", args["path"]}, {"text", page_}}, true};
  }

 private:
  std::string page_ = std::string(64 * 1024, 'p');
};

// Shared by both benchmarks, so they use the same files, the same tool object and the same replay
// runner, and differ only in who drives the steps.
struct Setup {
  fs::path root;
  dash::Recipe recipe;
  std::shared_ptr<PageTool> tool = std::make_shared<PageTool>();
  std::shared_ptr<dash::RecipeRunner> runner;
  Json schema =
      Json::parse(R"({"type":"object","properties":{"n":{"type":"number","description":"d"}}})");
  std::vector<qm::wasm::PythonInput> inputs;
};

// Runs once, on the first call. It writes the project files, lists the recipe, works out the
// inputs that recipe must produce, and records an execution under the key of those inputs.
Setup& setup() {
  static Setup s = [] {
    Setup s;
    s.root = fs::temp_directory_path() / ("qm-refresh-bench-" + std::to_string(getpid()));
    fs::create_directories(s.root);
    qm::tools::ToolContext ctx;
    ctx.scope.root = s.root.string();
    for (int i = 0; i < 6; ++i) {
      const std::string name = "file" + std::to_string(i) + ".csv";
      // File i holds 1,048,576 copies of one letter, from 'a' for file0.csv to 'f' for file5.csv.
      // The stream closes at the end of the statement, so the file is complete on disk.
      std::ofstream(s.root / name, std::ios::binary)
          << std::string(1 << 20, static_cast<char>('a' + i));
      s.recipe.push_back(qm::tools::RecipeFileStep{name});
      // Each file step is followed at once by its tool step, giving file0.csv, page0, file1.csv,
      // page1 and so on. The loop below depends on this alternation.
      s.recipe.push_back(
          qm::tools::RecipeToolStep{"read_file", Json{{"path", name}}, "page" + std::to_string(i)});
    }
    // The inputs as the run hands them over, for the recorded execution.
    for (const auto& step : s.recipe) {
      if (const auto* file = std::get_if<qm::tools::RecipeFileStep>(&step)) {
        // Rebuilds the file's bytes without reading the disk. With file and tool steps
        // alternating, file i is reached when 2i inputs are held, so file2.csv sees 4 / 2 = 2 and
        // gets 'c', as written above. Another order of steps would give other bytes, and so
        // another key.
        s.inputs.push_back(
            {file->path, std::string(1 << 20, static_cast<char>('a' + (s.inputs.size() / 2)))});
      } else {
        const auto& call = std::get<qm::tools::RecipeToolStep>(step);
        // An empty context is enough, because the tool ignores it and answers from the arguments
        // alone.
        auto out = s.tool->call({}, call.arguments, {});
        s.inputs.push_back({call.save_as + ".json", out->content.dump()});
      }
    }
    qm::wasm::Execution wrote;
    wrote.outcome = qm::wasm::outcome::Completed{};
    // The recorded result is a small data.json that fits the schema in Setup, with n as a number.
    wrote.files = {{"data.json", R"({"n": 1})"}};
    std::map<std::string, qm::wasm::Execution> recorded;
    recorded[qm::wasm::execution_key(kTransform, s.inputs)] = wrote;
    // These hooks belong to the recipe path alone. The direct anchor calls the tool itself, so
    // their cost shows up in the ratio.
    qm::core::HookChain chain{
        {"tolvane_hooks::FullAccessDeny", std::make_shared<qm::hooks::FullAccessDeny>()},
        {"tolvane_hooks::PathGuard", std::make_shared<qm::hooks::PathGuard>()},
        {"tolvane_hooks::WebEgressRedact", std::make_shared<qm::hooks::WebEgressRedact>(true)}};
    // The runner shares s.tool with the anchor, which keeps the work of each call the same on both
    // sides.
    s.runner = std::make_shared<dash::RecipeRunner>(dash::RecipeRunner{
        {s.tool}, std::move(chain), std::make_shared<qm::wasm::ReplayPythonRunner>(recorded)});
    return s;
  }();
  return s;
}

// As a refresh runs it: its events into the run chat's log, and every
// copy, call and script on the runtime's workers, raced against Stop.
void BM_RunRecipe(benchmark::State& state) {
  Setup& s = setup();
  const std::string transform = kTransform;
  // Created outside the loop, so starting the runtime is not part of the measured time.
  qm::Runtime runtime(2, 2);
  const qm::Uuid chat = qm::Uuid::random();
  for (auto _ : state) {
    // A new log for each pass keeps events from piling up across iterations, which would make
    // later passes hold more memory.
    auto log = std::make_shared<KeepingSink>();
    dash::RecipeRun run;
    run.log = dash::RecipeLog{log, chat};
    run.runtime = &runtime;
    // The recipe, transform and schema are passed as pointers, so the objects behind them must
    // outlive the run. That is why the script is first copied into a local string.
    run.recipe = &s.recipe;
    run.transform = &transform;
    run.schema = &s.schema;
    run.runner = s.runner;
    run.context.scope.root = s.root.string();
    // A fixed date keeps every run's input the same, whatever day the benchmark is started.
    run.date = std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::month{3},
                                           std::chrono::day{1}};
    auto data = dash::run_recipe(run);
    if (!data.ok()) {
      state.SkipWithError(data.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(data->size());
    benchmark::DoNotOptimize(log->size());
  }
}

void BM_DirectStepsAnchor(benchmark::State& state) {
  Setup& s = setup();
  qm::tools::ToolContext ctx;
  ctx.scope.root = s.root.string();
  for (auto _ : state) {
    std::vector<qm::wasm::PythonInput> inputs;
    for (const auto& step : s.recipe) {
      if (const auto* file = std::get_if<qm::tools::RecipeFileStep>(&step)) {
        // Reads the file from disk on every pass. Its name and bytes must equal those setup()
        // predicted, or the inputs will not match the recorded key.
        auto staged = qm::xlsx::stage_python_inputs(ctx, Json(file->path));
        inputs.push_back({staged->name, std::move(staged->bytes)});
      } else {
        const auto& call = std::get<qm::tools::RecipeToolStep>(step);
        auto out = s.tool->call(ctx, call.arguments, {});
        // Uses the same naming and the same compact dump as setup(), so the first call becomes
        // "page0.json" with identical bytes.
        inputs.push_back({call.save_as + ".json", out->content.dump()});
      }
    }
    // Calls the replay runner held inside the recipe runner, going around the recipe's own checks,
    // hooks and events.
    auto ran = s.runner->runner->run(kTransform, inputs);
    benchmark::DoNotOptimize(ran.ok());
  }
}

BENCHMARK(BM_DirectStepsAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunRecipe)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Leaves on an unknown flag before setup() has run, so there is no folder to clean up yet.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_RunRecipe", "BM_DirectStepsAnchor", 1.3);
  std::error_code ec;
  // setup() gives the folder the benchmarks used, or creates it first if a filter ran neither of
  // them. Removal errors go into ec and do not change the exit status.
  fs::remove_all(setup().root, ec);
  benchmark::Shutdown();
  return 0;
}
