// Replaying recipes on a real temporary project, the recipe chain's real
// hooks (with recording ones where a case needs to see who ran), the real
// encrypted store as the chat's log and the replay sandbox's recorded
// executions. Each case asserts the exact text and the events in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "core/outcomes.h"
#include "core/tool_arguments.h"
#include "hooks/hooks.h"
#include "store/store.h"
#include "store/store_event_sink.h"
#include "testing/engine/doubles.h"
#include "tools/dashboard/recipe_run.h"
#include "wasm-exec/replay_python_runner.h"

namespace qm::tools::dashboard::recipe_run_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// Each case runs a recipe through run_recipe against scripted tools and a table of recorded
// executions, then compares the returned data or failure text, and mostly the logged events too. A
// case first sets the fixture's fields (tools, extra hooks, recordings, log), then calls run() or
// failure(), which build a new runner from those fields, so a change made after the call doesn't
// reach that run. events() reads the log back from the store as one line per event. The log grows
// over the whole test, so a case with several runs looks at its last entry.
const Uuid kChat = *Uuid::parse("55555555-5555-4555-8555-555555555555");
// Relative dates are computed from this day, so {{days_ago:7}} gives 2026-03-03 whatever the
// machine's clock says.
constexpr std::chrono::year_month_day kRunDate{year{2026}, month{3}, day{10}};
// The text matters only as part of the key a recording is filed under; the replay runner looks the
// result up instead of running Python.
constexpr const char* kTransform = "import json\n";
// "total" has to be a number, which lets the "schema mismatch" case fail with the string "many".
constexpr const char* kSchema =
    R"({"type":"object","properties":{"total":{"type":"number","description":"d"}}})";

// A read tool whose answer the case sets; it records every call it gets.
class ScriptedTool final : public core::Tool {
 public:
  explicit ScriptedTool(std::string name) : name_(std::move(name)) {}
  core::ToolSpec spec() const override {
    // "path" and "limit" are required and "after" is not. "limit" also accepts null, so a step
    // that leaves it out runs with "limit":null, while a missing "after" stays out of the
    // arguments.
    return {name_, "reads",
            core::object_schema({{"path", Json{{"type", "string"}}},
                                 {"after", Json{{"type", "string"}}},
                                 {"limit", Json{{"type", Json::array({"integer", "null"})}}}},
                                {"path", "limit"})};
  }
  core::ToolEffect effect() const override { return core::ToolEffect::read_only; }
  // Independent of effect(): with overwrites_ set, the tool still calls itself read-only, yet the
  // runner has to refuse it.
  bool overwrites(const core::ToolContext&, const Json&) const override { return overwrites_; }
  std::string retry_hint() const override { return "Look at the file again."; }
  // The call is recorded before on_call or an error can end it, so an empty `calls` proves the
  // tool was not reached, not merely that it failed.
  Result<core::ToolOutput, core::ToolError> call(core::ToolContext ctx, Json args,
                                                 CancellationToken stop) override {
    calls.push_back(args);
    contexts.push_back(ctx);
    // Runs inside the call, so a case can cancel the run or block here while the tool is busy.
    if (on_call) on_call(stop);
    // An error wins over `output`. It stands for a call that failed outright, unlike an output
    // whose ok flag is false, which is a failure the tool itself reports.
    if (error) return Err(*error);
    return output;
  }

  bool overwrites_ = false;
  // The content's compact text, {"rows":3}, is what the transform receives as "<save_as>.json", so
  // the recordings repeat it byte for byte.
  core::ToolOutput output{{}, Json{{"rows", 3}}, true};
  std::optional<std::string> error;
  std::function<void(const CancellationToken&)> on_call;
  std::vector<Json> calls;
  std::vector<core::ToolContext> contexts;

 private:
  std::string name_;
};

// Answers one decision and records that it was asked.
class ScriptedHook final : public core::Hook {
 public:
  explicit ScriptedHook(core::HookDecision answer) : answer_(std::move(answer)) {}
  core::HookDecision evaluate(core::HookPoint, const core::HookContext& ctx) override {
    // Kept on every evaluation, so an empty `seen` means the chain ended before this hook.
    seen.push_back(ctx.payload);
    return answer_;
  }
  std::vector<Json> seen;

 private:
  core::HookDecision answer_;
};

// One line per event: its kind, the call id and what matters of it.
std::string event_line(const core::Event& event) {
  if (const auto* call = std::get_if<core::events::ToolCall>(&event))
    return "tool_call " + call->id + " " + call->name + " " + call->args.dump();
  if (const auto* hook = std::get_if<core::events::HookDecisionRecorded>(&event)) {
    std::string line = "hook_decision " + hook->tool_id.value_or("-") + " ";
    // Each decision prints only the part that belongs to it: a reason for deny and approval, the
    // recorded value for a rewrite, nothing more for allow.
    switch (hook->decision.type) {
      case core::HookDecision::Type::deny:
        return line + "deny " + hook->decision.reason;
      case core::HookDecision::Type::require_approval:
        return line + "approval " + hook->decision.reason;
      case core::HookDecision::Type::rewrite:
        return line + "rewrite " + hook->decision.value.dump();
      case core::HookDecision::Type::allow:
        return line + "allow";
    }
  }
  if (const auto* result = std::get_if<core::events::ToolResult>(&event)) {
    std::string content = result->content.dump();
    // Keeps a huge result out of the assertion output. The size limit case also relies on the "
    // bytes)" ending to see that a large result was logged.
    if (content.size() > 1000) content = "(" + std::to_string(content.size()) + " bytes)";
    return "tool_result " + result->id + (result->ok ? " ok " : " failed ") + content;
  }
  return "other";
}

class RecipeRun : public ::testing::Test {
 protected:
  // Builds the project before the store, because the database file lies in the project's root. A
  // failed assertion here makes gtest skip the test body, so cases can use store_ and sink_
  // unchecked.
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time in separate
    // directories; remove_all then clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() /
            ("qm-recipe-run-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "reports" / "2026");
    put("sales.csv", "region,units\nnorth,10\n");
    keys::DatabaseKey key;
    for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(i + 3);
    auto opened = store::Store::open(root_ / ".quenmoor-test-events.db", key);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    store_ = *opened;
    sink_ = std::make_shared<store::StoreEventSink>(store_);
    // These two are the only tools the runner gets, so a step that names another one, such as
    // email_search, finds it missing.
    read_file_ = std::make_shared<ScriptedTool>("read_file");
    search_files_ = std::make_shared<ScriptedTool>("search_files");
    schema_ = Json::parse(kSchema);
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(root_);
  }

  // Creates the file but not its parent directories, which must exist. Binary mode keeps the bytes
  // as given, and the recordings' inputs depend on that.
  void put(const std::string& path, const std::string& bytes) {
    std::ofstream out(root_ / path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // The recipe chain's three hooks, with `extra` after them.
  core::HookChain chain(std::vector<std::shared_ptr<core::Hook>> extra = {}) {
    core::HookChain hooks{
        {"tolvane_hooks::FullAccessDeny", std::make_shared<hooks::FullAccessDeny>()},
        {"tolvane_hooks::PathGuard", std::make_shared<hooks::PathGuard>()},
        {"tolvane_hooks::WebEgressRedact", std::make_shared<hooks::WebEgressRedact>(true)}};
    // Scripted hooks come last, so they are asked only about calls that the three real hooks let
    // through.
    for (auto& hook : extra) hooks.push_back({"scripted", std::move(hook)});
    return hooks;
  }

  // Records `execution` for the transform over exactly `inputs`.
  void record(const std::vector<wasm::PythonInput>& inputs, wasm::Execution execution) {
    // The key comes from the transform's text and the inputs, so a run that gets its data back has
    // also handed over the recorded inputs. A second recording for the same inputs replaces the
    // first.
    recorded_[wasm::execution_key(kTransform, inputs)] = std::move(execution);
  }
  // An execution that ended normally and left data.json as its one file, the name the runner looks
  // for.
  static wasm::Execution wrote(std::string data_json) {
    wasm::Execution execution;
    execution.outcome = wasm::outcome::Completed{};
    execution.files = {{"data.json", std::move(data_json)}};
    return execution;
  }

  // Runs the recipe to its end on the fixture's current state. `logged` false leaves the run
  // without a log, and a null `runtime` is passed on as it is; the two cases that stop blocking
  // work supply a real one.
  Result<Json, core::RecipeFailure> run(const Recipe& recipe, bool logged = true,
                                        Runtime* runtime = nullptr) {
    auto runner = std::make_shared<RecipeRunner>(
        RecipeRunner{{read_file_, search_files_},
                     chain(extra_hooks_),
                     std::make_shared<wasm::ReplayPythonRunner>(recorded_)});
    const std::string transform = kTransform;
    dashboard::RecipeRun run;
    // The run holds plain pointers to the recipe, the transform and the schema; all three outlive
    // the run_recipe call below.
    run.recipe = &recipe;
    run.transform = &transform;
    run.schema = &schema_;
    run.runner = runner;
    run.context.scope.root = root_.string();
    run.context.session_id = kChat;
    run.date = kRunDate;
    run.stop = stop_.token();
    // log_ takes the store's place when a case sets it, and events() then sees nothing of that
    // run.
    if (logged) run.log = RecipeLog{log_ ? log_ : sink_, kChat};
    run.runtime = runtime;
    return run_recipe(run);
  }
  // An unexpected success comes back as "(data ...)", so the comparison fails and shows the data
  // instead of reading an error that isn't there.
  std::string failure(const Recipe& recipe, Runtime* runtime = nullptr) {
    auto ran = run(recipe, true, runtime);
    return ran.ok() ? "(data " + ran->dump() + ")" : ran.error().text();
  }
  // Reads the whole log from its start, across all runs of the test, and from the store's sink
  // even when log_ is set.
  std::vector<std::string> events() {
    std::vector<std::string> lines;
    auto stored = sink_->events_from(kChat, 0);
    // ASSERT_TRUE can't be used in a function that returns a value, hence the EXPECT and the
    // separate check before the result is read.
    EXPECT_TRUE(stored.ok());
    if (stored.ok())
      for (const auto& e : *stored) lines.push_back(event_line(e.event));
    return lines;
  }

  static RecipeStep file(std::string path) { return RecipeFileStep{std::move(path)}; }
  static RecipeStep tool(std::string name, Json args, std::string save_as) {
    return RecipeToolStep{std::move(name), std::move(args), std::move(save_as)};
  }

  fs::path root_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<store::StoreEventSink> sink_;
  std::shared_ptr<core::EventSink> log_;  // none: the store's
  std::shared_ptr<ScriptedTool> read_file_, search_files_;
  std::vector<std::shared_ptr<core::Hook>> extra_hooks_;
  std::map<std::string, wasm::Execution> recorded_;
  // Belongs to one test, since gtest builds a new fixture for each; cancelling it here doesn't
  // stop another case's run.
  CancellationSource stop_;
  Json schema_;
};

TEST_F(RecipeRun, StepsReachTheTransformInOrderAndItsDataComesBack) {
  // A file step, then two tool steps: the ids count the file step, which
  // records nothing; the nullable required argument is filled with null.
  record({{"sales.csv", "region,units\nnorth,10\n"},
          {"found.json", R"({"rows":3})"},
          {"page.json", R"({"rows":3})"}},
         wrote(R"({"total": 12})"));
  // A save_as of "found" reaches the transform as found.json, while the file step keeps its own
  // name, sales.csv.
  auto data = run({file("sales.csv"), tool("search_files", Json{{"path", "a"}}, "found"),
                   tool("read_file", Json{{"path", "b"}}, "page")});
  ASSERT_TRUE(data.ok()) << data.error().text();
  EXPECT_EQ(*data, Json::parse(R"({"total": 12})"));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(tool_call recipe-2 search_files {"limit":null,"path":"a"})",
                          R"(tool_result recipe-2 ok {"rows":3})",
                          R"(tool_call recipe-3 read_file {"limit":null,"path":"b"})",
                          R"(tool_result recipe-3 ok {"rows":3})"}));
  ASSERT_EQ(read_file_->contexts.size(), 1u);
  // The number is the step's place in the recipe, not a count of calls: this is the first
  // read_file call, yet its id is recipe-3, the same id its events carry.
  EXPECT_EQ(read_file_->contexts[0].call_id, "recipe-3");
  EXPECT_EQ(read_file_->contexts[0].session_id, kChat);
}

TEST_F(RecipeRun, DateTokensReachTheToolAndItsEvent) {
  record({{"found.json", R"({"rows":3})"}}, wrote(R"({"total": 1})"));
  auto data = run({tool("search_files",
                        Json{{"path", "x"}, {"after", "{{days_ago:7}}"}, {"limit", 5}}, "found")});
  ASSERT_TRUE(data.ok()) << data.error().text();
  ASSERT_EQ(search_files_->calls.size(), 1u);
  // 2026-03-10 less 7 days. The event below holds the same date, so tokens are expanded before the
  // call is logged. Its keys are in sorted order, not in the order the recipe gave them.
  EXPECT_EQ(search_files_->calls[0]["after"], "2026-03-03");
  EXPECT_EQ(events()[0],
            R"(tool_call recipe-1 search_files {"after":"2026-03-03","limit":5,"path":"x"})");
}

TEST_F(RecipeRun, AMissingToolFailsItsStepWithNoEvent) {
  // The first step still runs and keeps its events, so a tool is looked up when its step is
  // reached, not for the whole recipe at the start.
  EXPECT_EQ(failure({tool("read_file", Json{{"path", "a"}}, "page"),
                     tool("email_search", Json{{"query", "x"}}, "mail")}),
            "step 2 (email_search) failed: the email_search tool isn't available; is its account "
            "still connected?");
  EXPECT_EQ(events(),
            (std::vector<std::string>{R"(tool_call recipe-1 read_file {"limit":null,"path":"a"})",
                                      R"(tool_result recipe-1 ok {"rows":3})"}));
}

TEST_F(RecipeRun, AFirstHookDenyStopsTheChainAndTheCall) {
  auto later = std::make_shared<ScriptedHook>(core::HookDecision::allow());
  // Would allow the call if asked. It shows that a deny ends the chain, since a later allow never
  // gets a say.
  extra_hooks_ = {later};
  // PathGuard, the chain's second hook, refuses a path out of the project.
  EXPECT_EQ(failure({tool("read_file", Json{{"path", "/etc/passwd"}}, "page")}),
            "step 1 (read_file) failed: refused: path must be a relative path inside the project");
  EXPECT_TRUE(later->seen.empty());
  EXPECT_TRUE(read_file_->calls.empty());
  // The call is logged before the hooks judge it, so a refused call still leaves a complete trail:
  // call, decision, failed result. The step's message adds "refused: ", while the events carry the
  // bare policy text.
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          R"(tool_call recipe-1 read_file {"limit":null,"path":"/etc/passwd"})",
          "hook_decision recipe-1 deny path must be a relative path inside the project",
          R"(tool_result recipe-1 failed {"denied":true,"policy":"path must be a relative path inside the project"})"}));
}

TEST_F(RecipeRun, ApprovalReasonsAreListedOnceAndNothingIsCalled) {
  // Unlike a deny, a request for approval doesn't end the chain: all three hooks are asked, and
  // only then does the step fail.
  extra_hooks_ = {std::make_shared<ScriptedHook>(core::HookDecision::require_approval("a reason")),
                  std::make_shared<ScriptedHook>(core::HookDecision::require_approval("a reason")),
                  std::make_shared<ScriptedHook>(core::HookDecision::require_approval("another"))};
  EXPECT_EQ(failure({tool("read_file", Json{{"path", "a"}}, "page")}),
            "step 1 (read_file) failed: it needs approval, which a refresh can't ask for: a "
            "reason; another");
  EXPECT_TRUE(read_file_->calls.empty());
  const auto lines = events();
  // One call, three decisions and one result. The repeated reason is logged for each hook that
  // gave it and is merged only in the message.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "hook_decision recipe-1 approval a reason");
  EXPECT_EQ(lines[3], "hook_decision recipe-1 approval another");
  EXPECT_EQ(
      lines[4],
      R"(tool_result recipe-1 failed {"error":"it needs approval, which a refresh can't ask for: a reason; another"})");
}

TEST_F(RecipeRun, ARewriteReachesTheToolAndIsRecordedAsItsChanges) {
  // The hook's value replaces the arguments as a whole. "limit" was already filled with null, so
  // "/path" is the one difference and changed_count is 1.
  extra_hooks_ = {std::make_shared<ScriptedHook>(
      core::HookDecision::rewrite(Json{{"path", "b"}, {"limit", nullptr}}))};
  record({{"page.json", R"({"rows":3})"}}, wrote(R"({"total": 1})"));
  ASSERT_TRUE(run({tool("read_file", Json{{"path", "a"}}, "page")}).ok());
  ASSERT_EQ(read_file_->calls.size(), 1u);
  EXPECT_EQ(read_file_->calls[0]["path"], "b");
  const auto lines = events();
  ASSERT_EQ(lines.size(), 3u);
  // The log names the changed paths, not the new values; the value "b" is seen only in the tool's
  // own record above.
  EXPECT_EQ(lines[1], R"(hook_decision recipe-1 rewrite {"changed":["/path"],"changed_count":1})");
}

TEST_F(RecipeRun, AToolThatOverwritesIsNeverCalled) {
  // No hook asks for approval here. The refusal comes from the tool's own answer, so the message
  // ends without a list of reasons.
  read_file_->overwrites_ = true;
  EXPECT_EQ(failure({tool("read_file", Json{{"path", "a"}}, "page")}),
            "step 1 (read_file) failed: it needs approval, which a refresh can't ask for");
  EXPECT_TRUE(read_file_->calls.empty());
  EXPECT_EQ(
      events().back(),
      R"(tool_result recipe-1 failed {"error":"it needs approval, which a refresh can't ask for"})");
}

TEST_F(RecipeRun, ToolFailuresAndRefusalsBecomeTheStepsMessage) {
  struct Case {
    const char* name;
    std::function<void(ScriptedTool&)> set;
    Json args;
    std::string text;
  };
  // 400 characters against a limit of 300: the message keeps 300 and gains an ellipsis.
  const std::string long_error(400, 'e');
  // The first four cases differ in what the tool answers. The last two leave the tool alone and
  // fail on the arguments, by type or by date token.
  const std::vector<Case> cases = {
      {"error string",
       [](ScriptedTool& t) {
         t.output = {{}, Json{{"error", "quota exceeded"}}, false};
       },
       Json{{"path", "a"}}, "step 1 (read_file) failed: quota exceeded"},
      {"error not a string",
       [](ScriptedTool& t) {
         // Only a string under "error" is quoted to the user; the number 5 gives the general
         // sentence instead.
         t.output = {{}, Json{{"error", 5}}, false};
       },
       Json{{"path", "a"}}, "step 1 (read_file) failed: the tool reported a failure"},
      {"the call failed", [](ScriptedTool& t) { t.error = "disk gone"; }, Json{{"path", "a"}},
       "step 1 (read_file) failed: disk gone"},
      {"long message", [&](ScriptedTool& t) { t.error = long_error; }, Json{{"path", "a"}},
       "step 1 (read_file) failed: " + std::string(300, 'e') + "…"},
      {"wrong argument type", [](ScriptedTool&) {}, Json{{"path", 7}},
       "step 1 (read_file) failed: Invalid arguments: path must be string. Nothing was done; "
       "call the tool again with arguments that fit its schema."},
      {"bad date token", [](ScriptedTool&) {}, Json{{"path", "{{tomorrow}}"}},
       "step 1 (read_file) failed: {{tomorrow}} isn't a date token; use {{today}}, "
       "{{start_of_week}}, {{start_of_month}}, {{start_of_year}} or {{days_ago:N}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tool for each case, so that an output or error set by the case before doesn't carry
    // over.
    read_file_ = std::make_shared<ScriptedTool>("read_file");
    c.set(*read_file_);
    EXPECT_EQ(failure({tool("read_file", c.args, "page")}), c.text);
  }
  // A call that failed leaves its own message as the result's content.
  read_file_ = std::make_shared<ScriptedTool>("read_file");
  read_file_->error = "disk gone";
  failure({tool("read_file", Json{{"path", "a"}}, "page")});
  // back(), because the log still holds the events of every case in the table above.
  EXPECT_EQ(events().back(), R"(tool_result recipe-1 failed {"error":"disk gone"})");
}

TEST_F(RecipeRun, AResultOfTwentyMebibytesPassesAndOneByteMoreFails) {
  // A JSON string's compact form is its text and two quotes.
  const std::string fits(kRecipeResultMaxBytes - 2, 'x');
  // The limit less 2 characters, plus the 2 quotes, is exactly the limit, so this result must
  // pass.
  read_file_->output = {{}, Json(fits), true};
  // The recording is keyed on the full text, so the transform must get the whole result even
  // though the log keeps a shorter copy.
  record({{"page.json", Json(fits).dump()}}, wrote(R"({"total": 1})"));
  auto passed = run({tool("read_file", Json{{"path", "a"}}, "page")});
  ASSERT_TRUE(passed.ok()) << passed.error().text();
  // The log holds the clipped copy, never the whole result.
  const auto lines = events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" bytes)"), std::string::npos);
  auto stored = sink_->events_from(kChat, 0);
  ASSERT_TRUE(stored.ok());
  // Refers into `stored`, which has to stay alive until the check below.
  const auto& logged = std::get<core::events::ToolResult>(stored->back().event);
  EXPECT_LT(logged.content.dump().size(), 1u << 20);

  // One more character puts the compact form one byte over the limit.
  read_file_->output = {{}, Json(fits + "x"), true};
  EXPECT_EQ(failure({tool("read_file", Json{{"path", "a"}}, "page")}),
            "step 1 (read_file) failed: its result is over 20 MB");
}

TEST_F(RecipeRun, FileStepsTakeOnlyReadableProjectFiles) {
  fs::create_directories(root_ / "big");
  {
    std::ofstream big(root_ / "big" / "huge.bin", std::ios::binary);
    // Seeking to 20971520 and writing one byte makes a file of 20971521 bytes, one over 20 MiB,
    // without writing the rest. The enclosing block closes the stream, so the size is on disk
    // before the run.
    big.seekp(20 * 1024 * 1024);
    big.put('x');
  }
  struct Case {
    std::string path, text;
  };
  // The three ways a path can fail: it exists but is a directory, it doesn't exist, or it is too
  // large.
  const std::vector<Case> cases = {
      {"reports/2026",
       "step 1 (the file reports/2026) failed: input is not a readable project file: "
       "reports/2026"},
      {"missing.csv",
       "step 1 (the file missing.csv) failed: No such file or directory (os error 2)"},
      {"big/huge.bin", "step 1 (the file big/huge.bin) failed: input big/huge.bin exceeds 20 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(failure({file(c.path)}), c.text);
  }
  // File steps leave no events, and that holds when they fail too.
  EXPECT_TRUE(events().empty());
}

TEST_F(RecipeRun, StopBetweenStepsEndsTheRunBeforeTheNextStep) {
  // Cancels the run from inside the first call. That call still returns normally, so the stop has
  // to be noticed before step 2 starts.
  read_file_->on_call = [this](const CancellationToken&) { stop_.cancel(); };
  EXPECT_EQ(failure({tool("read_file", Json{{"path", "a"}}, "page"),
                     tool("search_files", Json{{"path", "b"}}, "found")}),
            "the refresh was stopped");
  EXPECT_TRUE(search_files_->calls.empty());
}

TEST_F(RecipeRun, StopDuringACallRecordsTheStoppedNote) {
  Runtime runtime(1, 2);
  // Signals that the tool is really running; without it the stop could arrive before the call and
  // test a different path.
  std::promise<void> started;
  read_file_->on_call = [&](const CancellationToken& token) {
    started.set_value();
    // The worker left behind finishes once its own token is cancelled.
    while (!token.wait_for(std::chrono::seconds(1))) {
    }
  };
  // Needs its own thread, because failure() below blocks this one until the run ends.
  auto stopper = std::async(std::launch::async, [&] {
    started.get_future().wait();
    stop_.cancel();
  });
  EXPECT_EQ(failure({tool("read_file", Json{{"path", "a"}}, "page")}, &runtime),
            "the refresh was stopped");
  stopper.get();
  const auto lines = events();
  ASSERT_EQ(lines.size(), 2u);
  // The call is already logged and its outcome is unknown, so it gets a failed result whose note
  // is built from the tool's retry_hint().
  EXPECT_EQ(lines[1], "tool_result recipe-1 failed " +
                          core::stopped_action_note("Look at the file again.").dump());
}

TEST_F(RecipeRun, StopDuringAFileCopyDropsItsResult) {
  Runtime runtime(1, 2);
  // Cancelled before the run begins, so the stop is already set when the copy is waited for.
  // sales.csv is readable and nothing is recorded for it, so a run that went on would end with the
  // transform's failure text instead.
  stop_.cancel();
  EXPECT_EQ(failure({file("sales.csv")}, &runtime), "the refresh was stopped");
}

TEST_F(RecipeRun, TheTransformsEndsAndOutputs) {
  // Has to match the bytes SetUp wrote to sales.csv; otherwise every case below would end as
  // "nothing recorded".
  const std::vector<wasm::PythonInput> inputs = {{"sales.csv", "region,units\nnorth,10\n"}};
  auto exited = [](uint32_t code, std::string stderr_text) {
    wasm::Execution e;
    e.outcome = wasm::outcome::Exited{code};
    e.stderr_text = std::move(stderr_text);
    return e;
  };
  auto only = [](std::string name, std::string bytes) {
    wasm::Execution e;
    e.outcome = wasm::outcome::Completed{};
    e.files = {{std::move(name), std::move(bytes)}};
    return e;
  };
  wasm::Execution deadline;
  deadline.outcome = wasm::outcome::Stopped{wasm::StopReason::deadline};
  deadline.stderr_text = "working\n";
  wasm::Execution chatty;
  chatty.outcome = wasm::outcome::Stopped{wasm::StopReason::output_size};
  // Three MiB on one line, then blank lines. The message takes the last line that isn't blank and
  // cuts it to 200 characters and an ellipsis.
  chatty.stderr_text = std::string(3 << 20, 'z') + "\r\n  \n";
  wasm::Execution trapped;
  trapped.outcome = wasm::outcome::Trapped{"unreachable"};
  struct Case {
    const char* name;
    std::optional<wasm::Execution> execution;
    // Empty means that only the start of the message is checked.
    std::string text;
  };
  const std::vector<Case> cases = {
      {"traceback",
       exited(1,
              "Traceback (most recent call last):\n  File \"transform.py\", line 3\nKeyError: "
              "'units'\r\n\n   \n"),
       "transform.py failed: Python exited with code 1 (KeyError: 'units')"},
      {"silent exit", exited(1, ""), "transform.py failed: Python exited with code 1"},
      {"deadline", deadline,
       "transform.py failed: it was stopped at the 30s wall-clock deadline (working)"},
      {"megabytes of stderr", chatty,
       "transform.py failed: it was stopped at the 1MB stdout+stderr cap (" +
           std::string(200, 'z') + "…)"},
      {"trap", trapped, "transform.py failed: it trapped: unreachable"},
      {"out.json", only("out.json", R"({"total": 1})"),
       "transform.py failed: it didn't write /work/data.json"},
      {"Data.json", only("Data.json", R"({"total": 1})"),
       "transform.py failed: it didn't write /work/data.json"},
      {"invalid JSON", only("data.json", "{\"total\":\n  1,,}"),
       "transform.py's data.json isn't valid JSON: syntax error while parsing object key - "
       "unexpected ','; expected string literal at line 2 column 5"},
      {"schema mismatch", only("data.json", R"({"total": "many"})"), ""},
      {"nothing recorded", std::nullopt,
       "transform.py failed: replay sessions are offline and only return recorded executions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one key, so a recording left from the case before would answer the "nothing
    // recorded" case.
    recorded_.clear();
    if (c.execution) record(inputs, *c.execution);
    const std::string text = failure({file("sales.csv")});
    // The rest of this message is the schema check's own wording, so only the start is fixed.
    if (c.text.empty()) {
      EXPECT_TRUE(text.starts_with("transform.py's data doesn't match schema.json: ")) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST_F(RecipeRun, HostileToolContentNeverThrows) {
  // Bytes that are not UTF-8 can't be written as JSON.
  read_file_->output = {{}, Json(std::string("\xff\xfe")), true};
  // The content fails when the step turns it into text, and that has to come back as the step's
  // failure rather than as an exception out of run_recipe.
  const std::string text = failure({tool("read_file", Json{{"path", "a"}}, "page")});
  EXPECT_TRUE(text.starts_with("step 1 (read_file) failed: ")) << text;
}

TEST_F(RecipeRun, AFailedAppendFailsTheStep) {
  auto memory = std::make_shared<qm::testing::MemorySink>();
  // Refuses only tool_call events, the first append of a tool step.
  memory->fail_appends_where(
      [](const core::Event& e) { return std::holds_alternative<core::events::ToolCall>(e); });
  log_ = memory;
  auto ran = run({tool("read_file", Json{{"path", "a"}}, "page")});
  ASSERT_FALSE(ran.ok());
  EXPECT_TRUE(ran.error().text().starts_with("step 1 (read_file) failed: ")) << ran.error().text();
  // The call has to be in the log before the tool runs, so a failed append means the tool isn't
  // touched.
  EXPECT_TRUE(read_file_->calls.empty());
}

TEST_F(RecipeRun, WithoutALogTheRunIsTheSameAndRecordsNothing) {
  record({{"page.json", R"({"rows":3})"}}, wrote(R"({"total": 4})"));
  auto data = run({tool("read_file", Json{{"path", "a"}}, "page")}, false);
  ASSERT_TRUE(data.ok()) << data.error().text();
  EXPECT_EQ((*data)["total"], 4);
  // The store is open and working but empty, so the run left the log out by choice and still
  // produced its data.
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace qm::tools::dashboard::recipe_run_test
