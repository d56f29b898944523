// A dashboard's refresh run through the scheduler's worker on its virtual
// clock, over the real encrypted store and a real project: the recipe in
// the run's own chat, the data saved, the layout checked by a recording
// checker, the agent fallback on the scripted model, and the run's record.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <future>
#include <thread>

#include "core/event_types.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/commands.h"
#include "desktop/scheduler/dashboard_refresh.h"
#include "desktop/scheduler/refresh_settings.h"
#include "desktop/scheduler/scheduler_records.h"
#include "desktop/turns/turn_setup.h"
#include "scheduler_fixture.h"
#include "testing/engine/doubles.h"
#include "tools/dashboard/state.h"

namespace qm::desktop::dashboard_refresh_test {
namespace {

namespace fs = std::filesystem;
namespace ev = core::events;
using namespace desktop::testing;
using qm::testing::ReplyStep;
using qm::testing::ScriptedProvider;
using store::RunStatus;
using tools::RefreshMode;
using tools::WidthReport;

constexpr const char* kTemplate =
    "<!doctype html><html><head><title>Sales</title></head><body>"
    "<script type=\"application/json\" data-quenmoor-data></script></body></html>";
constexpr const char* kSchema =
    R"({"type": "object", "properties": {"total": {"type": "number", "description": "d"}}})";
constexpr const char* kPasses =
    "Refreshed from its recipe, with no model call. The data changed. The layout passes at 375, "
    "768 and 1280 px: nothing scrolls sideways.";

// Answers what the case sets for every script and records the inputs.
class FixedPythonRunner final : public wasm::PythonRunner {
 public:
  Result<wasm::Execution> run(std::string_view,
                              const std::vector<wasm::PythonInput>& inputs) override {
    std::lock_guard lock(mu);
    seen.push_back(inputs);
    if (on_run) on_run();
    return execution;
  }
  std::mutex mu;
  wasm::Execution execution;
  std::vector<std::vector<wasm::PythonInput>> seen;
  std::function<void()> on_run;
};

class DashboardRefreshRun : public SchedulerFixture {
 public:
  using ProjectHome::project_id_;
  using ProjectHome::root_;
  void SetUp() override {
    SchedulerFixture::SetUp();
    if (HasFatalFailure()) return;
    fresh_case();
  }
  // The dashboard, its record and the fakes as each case starts.
  void fresh_case() {
    if (scheduler_) {
      scheduler_->shutdown();
      scheduler_.reset();
    }
    python_ = std::make_shared<FixedPythonRunner>();
    host_ = std::make_shared<desktop::testing::RecordingHost>();
    checked_pages_.clear();
    folder_ = fs::path(root_) / "dashboards" / "sales";
    fs::create_directories(folder_);
    put("dashboard.html", kTemplate);
    put("schema.json", kSchema);
    put("data.json", "{\n  \"total\": 1\n}");
    put("recipe.json", R"([{"file": "sales.csv"}])");
    put("transform.py", "import json\n");
    std::ofstream(fs::path(root_) / "sales.csv") << "region,units\nnorth,10\n";
    set_refresh(RefreshMode::recipe, "Sum the units of sales.csv.");
    python_->execution.outcome = wasm::outcome::Completed{};
    python_->execution.files = {{"data.json", R"({"total": 10})"}};
    provider_ = std::make_shared<ScriptedProvider>();
  }

  void put(const std::string& file, const std::string& bytes) {
    std::ofstream out(folder_ / file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void set_refresh(RefreshMode mode, std::optional<std::string> instructions) {
    auto saved = tools::dashboard::update_dashboard_state(
        *store_, *Uuid::parse(project_id_), "sales", [&](tools::dashboard::DashboardState& state) {
          state.refresh = tools::dashboard::RefreshSetup{mode, instructions, std::nullopt};
        });
    ASSERT_TRUE(saved.ok());
  }

  SchedulerServices refresh_services(bool with_checker = true) {
    auto s = services();
    s.turn.python_runner = python_;
    if (with_checker) {
      s.turn.layout_checker = std::make_shared<const tools::dashboard::LayoutChecker>(
          [this](const std::string& page) -> Result<std::vector<WidthReport>, std::string> {
            std::lock_guard lock(python_->mu);
            checked_pages_.push_back(page);
            return std::vector<WidthReport>{
                {375, 600, {}, {}, {}}, {768, 600, {}, {}, {}}, {1280, 600, {}, {}, {}}};
          });
    }
    s.turn.provider_for = [this](const std::string&,
                                 std::shared_ptr<router::RouterAuth>) -> ProviderFactory {
      return [this]() -> Result<std::shared_ptr<core::ModelProvider>, std::string> {
        return std::shared_ptr<core::ModelProvider>(provider_);
      };
    };
    return s;
  }

  // Runs the refresh task once by hand and answers its finished record.
  store::TaskRun refresh(bool with_checker = true) {
    auto s = make(refresh_services(with_checker));
    s->start_worker();
    auto t = task("Refresh sales", std::nullopt, clock_->now());
    t.dashboard = "sales";
    saved(t);
    auto r = queued_run(t);
    current_run_ = r.run_id;
    s->enqueue_run(r.run_id);
    EXPECT_TRUE(eventually([&] {
      const auto run = stored_run(r.run_id);
      return run.status != RunStatus::queued && run.status != RunStatus::running &&
             !scheduler_->going_task_name();
    }));
    return stored_run(r.run_id);
  }
  std::vector<std::string> tags(const std::string& chat) {
    std::vector<std::string> out;
    auto events = store_->events_from(*Uuid::parse(chat), 0);
    for (const auto& e : *events) out.emplace_back(core::event_type_text(e.event));
    return out;
  }

  fs::path folder_;
  std::shared_ptr<FixedPythonRunner> python_ = std::make_shared<FixedPythonRunner>();
  std::shared_ptr<ScriptedProvider> provider_;
  std::vector<std::string> checked_pages_;
  std::string current_run_;
};

TEST_F(DashboardRefreshRun, ARecipeThatChangesTheDataEndsDoneInItsOwnChat) {
  const auto run = refresh();
  EXPECT_EQ(run.status, RunStatus::done);
  EXPECT_EQ(run.summary, kPasses);
  EXPECT_EQ(read(folder_ / "data.json"), "{\n  \"total\": 10\n}");
  ASSERT_EQ(python_->seen.size(), 1u);
  EXPECT_EQ(python_->seen[0][0].name, "sales.csv");
  ASSERT_EQ(checked_pages_.size(), 1u);
  EXPECT_NE(checked_pages_[0].find("\"total\":10"), std::string::npos);
  // A file step records nothing, so nothing opened the chat.
  EXPECT_FALSE(run.session_id);
  ASSERT_EQ(host_->notified.size(), 1u);
}

TEST_F(DashboardRefreshRun, UnchangedDataEndsNothingNew) {
  python_->execution.files = {{"data.json", R"({"total": 1})"}};
  const auto run = refresh();
  EXPECT_EQ(run.status, RunStatus::nothing_new);
  EXPECT_EQ(run.summary,
            "Refreshed from its recipe, with no model call. Nothing changed. The layout passes at "
            "375, 768 and 1280 px: nothing scrolls sideways.");
}

TEST_F(DashboardRefreshRun, ToolStepsRecordInTheRunsChatWhichDeletionRemoves) {
  put("recipe.json",
      R"([{"file": "sales.csv"}, {"tool": "read_file", "args": {"path": "sales.csv"}, "save_as": "page"}])");
  const auto run = refresh();
  ASSERT_EQ(run.status, RunStatus::done) << run.reason.value_or("");
  ASSERT_TRUE(run.session_id);
  const auto lines = tags(*run.session_id);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "session_started");
  EXPECT_EQ(lines[lines.size() - 2], "tool_call");
  EXPECT_EQ(lines.back(), "tool_result");
  auto events = store_->events_from(*Uuid::parse(*run.session_id), 0);
  const auto& call = std::get<ev::ToolCall>((*events)[events->size() - 2].event);
  EXPECT_EQ(call.id, "recipe-2");
  // The chat is listed with the project's chats, and deleting it deletes the recipe's events.
  auto sessions = store_->sessions(*Uuid::parse(project_id_));
  ASSERT_TRUE(sessions.ok());
  bool listed = false;
  for (const auto& s : *sessions) listed = listed || s.id == *Uuid::parse(*run.session_id);
  EXPECT_TRUE(listed);
  ASSERT_TRUE(store_->delete_session(*Uuid::parse(*run.session_id)).ok());
  EXPECT_TRUE(store_->events_from(*Uuid::parse(*run.session_id), 0)->empty());
}

TEST_F(DashboardRefreshRun, FailuresBeforeAndAfterTheRecipe) {
  struct Case {
    const char* name;
    std::function<void(DashboardRefreshRun&)> set;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no recipe, no instructions",
       [](DashboardRefreshRun& t) {
         fs::remove(t.folder_ / "recipe.json");
         fs::remove(t.folder_ / "transform.py");
         t.set_refresh(RefreshMode::recipe, std::nullopt);
       },
       "The recipe failed, and there are no refresh instructions to fall back on: its "
       "recipe.json and transform.py are missing"},
      {"a missing transform",
       [](DashboardRefreshRun& t) { fs::remove(t.folder_ / "transform.py"); }, ""},
      {"no refresh setup",
       [](DashboardRefreshRun& t) {
         ASSERT_TRUE(tools::dashboard::update_dashboard_state(
                         *t.store_, *Uuid::parse(t.project_id_), "sales",
                         [](tools::dashboard::DashboardState& s) { s.refresh.reset(); })
                         .ok());
       },
       kNoRefreshSetup},
      {"a transform that fails without instructions",
       [](DashboardRefreshRun& t) {
         t.set_refresh(RefreshMode::recipe, std::nullopt);
         t.python_->execution.outcome = wasm::outcome::Exited{1};
         t.python_->execution.stderr_text = "ValueError: no units\n";
       },
       "The recipe failed, and there are no refresh instructions to fall back on: transform.py "
       "failed: Python exited with code 1 (ValueError: no units)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    c.set(*this);
    const auto run = refresh();
    EXPECT_EQ(run.status, RunStatus::failed);
    if (c.reason.empty())
      EXPECT_TRUE(run.reason && run.reason->starts_with("Its recipe can't be read ("))
          << *run.reason;
    else
      EXPECT_EQ(run.reason, c.reason);
    EXPECT_TRUE(provider_->requests().empty());
  }
}

TEST_F(DashboardRefreshRun, AMovedProjectFolderFailsBeforeAnyDashboardFileIsRead) {
  const std::string moved = root_ + "-moved";
  fs::rename(root_, moved);
  const auto run = refresh();
  EXPECT_EQ(run.status, RunStatus::failed);
  ASSERT_TRUE(run.reason);
  EXPECT_FALSE(run.session_id);
  EXPECT_TRUE(python_->seen.empty());
  fs::rename(moved, root_);
}

TEST_F(DashboardRefreshRun, WithoutALayoutCheckerTheDataIsStillSaved) {
  const auto run = refresh(false);
  EXPECT_EQ(run.status, RunStatus::done);
  EXPECT_EQ(run.summary,
            "Refreshed from its recipe, with no model call. The data changed. The layout check "
            "couldn't run (this app can't render dashboards). The dashboard works in the app, but "
            "its layout is unchecked until the check passes; it runs again when the dashboard is "
            "previewed or its data is updated.");
  EXPECT_EQ(read(folder_ / "data.json"), "{\n  \"total\": 10\n}");
}

TEST_F(DashboardRefreshRun, StopDuringTheTransformEndsStoppedWithNoFallbackOrNotice) {
  python_->on_run = [this] {
    // The user's stop of the going run.
    scheduler_->cancel_going_run(current_run_);
  };
  const auto run = refresh();
  EXPECT_EQ(run.status, RunStatus::failed);
  EXPECT_EQ(run.reason, "Stopped");
  EXPECT_TRUE(host_->notified.empty());
  EXPECT_TRUE(provider_->requests().empty());
  EXPECT_EQ(read(folder_ / "data.json"), "{\n  \"total\": 1\n}");
}

TEST_F(DashboardRefreshRun, AgentRunsThatDoNotUpdateThisDashboard) {
  struct Case {
    const char* name;
    std::vector<ReplyStep> reply;
    RunStatus status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no update",
       {ReplyStep::text("I looked at the files.")},
       RunStatus::failed,
       kNoUpdateByAgent},
      // The scope lets the run update only its own dashboard and stops on a card.
      {"another dashboard",
       {ReplyStep::call("c1", "update_dashboard_data",
                        Json{{"name", "other"}, {"data", R"({"total": 3})"}})},
       RunStatus::blocked,
       "Waiting for your approval in its chat"},
      // Not offered at all: the narrowed tool list never holds it.
      {"run_python",
       {ReplyStep::call("c1", "run_python", Json{{"code", "print(1)"}})},
       RunStatus::failed,
       kNoUpdateByAgent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    set_refresh(RefreshMode::agent, "Sum the units of sales.csv.");
    provider_->push(c.reply);
    provider_->push({ReplyStep::text("Done.")});
    auto s = make(refresh_services());
    s->start_worker();
    auto t = task("Refresh sales", std::nullopt, clock_->now());
    t.dashboard = "sales";
    saved(t);
    auto r = queued_run(t);
    s->enqueue_run(r.run_id);
    ASSERT_TRUE(eventually([&] {
      const auto run = stored_run(r.run_id);
      return run.status == c.status && !scheduler_->going_task_name();
    })) << static_cast<int>(stored_run(r.run_id).status);
    const auto run = stored_run(r.run_id);
    EXPECT_EQ(run.reason, c.reason);
    ASSERT_TRUE(run.session_id);
    EXPECT_EQ(tags(*run.session_id)[0], "session_started");
  }
}

TEST_F(DashboardRefreshRun, AnUpdateOfAnotherDashboardDoesNotCount) {
  const Uuid chat = Uuid::random();
  ASSERT_TRUE(
      store_
          ->append(chat, ev::SessionStarted{*Uuid::parse(project_id_), "u", "v", "m", std::nullopt})
          .ok());
  ASSERT_TRUE(store_
                  ->append(chat, ev::ToolCall{"c1", "update_dashboard_data",
                                              Json{{"name", "other"}, {"data", "{}"}}})
                  .ok());
  ASSERT_TRUE(store_->append(chat, ev::ToolResult{"c1", true, Json::object(), {}}).ok());
  ASSERT_TRUE(store_
                  ->append(chat, ev::ToolCall{"c2", "update_dashboard_data",
                                              Json{{"name", "sales"}, {"data", "{}"}}})
                  .ok());
  ASSERT_TRUE(store_->append(chat, ev::ToolResult{"c2", false, Json::object(), {}}).ok());
  auto t = saved(task("Refresh sales", std::nullopt, clock_->now()));
  auto r = queued_run(t);
  r.status = RunStatus::running;
  auto written = agent_refresh_summary(*store_, r, chat, core::TurnEndReason::complete,
                                       std::string(700, 'f'), "sales", clock_->now());
  ASSERT_TRUE(written.ok());
  ASSERT_TRUE(*written);
  EXPECT_EQ(std::get<std::string>(**written), kNoUpdateByAgent);
  const auto run = stored_run(r.run_id);
  EXPECT_EQ(run.status, RunStatus::failed);
  const std::string reason = "The recipe failed (" + std::string(700, 'f') +
                             "), so an agent run took over. " + kNoUpdateByAgent + ".";
  EXPECT_EQ(run.reason, reason.substr(0, 600) + "…");
}

TEST_F(DashboardRefreshRun, AnAgentRunThatUpdatesAfterAFailedRecipeSaysSo) {
  fs::remove(folder_ / "recipe.json");
  fs::remove(folder_ / "transform.py");
  provider_->push({ReplyStep::call("c1", "update_dashboard_data",
                                   Json{{"name", "sales"}, {"data", R"({"total": 7})"}})});
  provider_->push({ReplyStep::text("Updated.")});
  const auto run = refresh();
  EXPECT_EQ(run.status, RunStatus::done) << run.reason.value_or("");
  EXPECT_EQ(run.reason,
            "The recipe failed (its recipe.json and transform.py are missing), so an agent run "
            "refreshed it.");
  EXPECT_EQ(read(folder_ / "data.json"), "{\n  \"total\": 7\n}");
  // The agent was offered only reading tools and the update.
  const auto requests = provider_->requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& tool : requests[0].tools)
    EXPECT_TRUE(tool.name == "update_dashboard_data" || tool.name.starts_with("read_") ||
                tool.name == "list_files" || tool.name == "search_files")
        << tool.name;
}

}  // namespace
}  // namespace qm::desktop::dashboard_refresh_test

namespace qm::desktop::dashboard_refresh_test {
namespace {

TEST(RefreshScopeChain, TheScopeComesFirstOnlyForAScopedScheduledRun) {
  const std::vector<std::string> turn = {
      "tolvane_hooks::FullAccessDeny",  "tolvane_hooks::PathGuard",
      "tolvane_hooks::ApprovalGate",    "tolvane_hooks::PiiRedact",
      "tolvane_hooks::WebEgressRedact", "tolvane_hooks::ConnectorTaint",
      "tolvane_browser::BrowserSiteGate"};
  std::vector<std::string> scoped = turn;
  scoped.insert(scoped.begin(), "tolvane_tools::dashboard::refresh::RefreshScope");
  EXPECT_EQ(core::hook_type_names(hook_chain(TurnKind::scheduled_run, false, nullptr)), turn);
  EXPECT_EQ(core::hook_type_names(hook_chain(TurnKind::scheduled_run, false, nullptr, "sales")),
            scoped);
  // A chat never carries a scope, and a recipe's chain asks for no approval.
  EXPECT_EQ(core::hook_type_names(hook_chain(TurnKind::chat, false, nullptr, "sales")), turn);
  EXPECT_EQ(core::hook_type_names(hook_chain(TurnKind::recipe, false, nullptr, "sales")),
            (std::vector<std::string>{"tolvane_hooks::FullAccessDeny", "tolvane_hooks::PathGuard",
                                      "tolvane_hooks::WebEgressRedact"}));
  // The scope is this dashboard's: an update of another one needs approval.
  auto chain = hook_chain(TurnKind::scheduled_run, false, nullptr, "sales");
  core::HookContext other{"/p", 0, "c1", "update_dashboard_data", Json{{"name", "other"}}, {}};
  EXPECT_EQ(chain[0].hook->evaluate(core::HookPoint::pre_tool_call, other).type,
            core::HookDecision::Type::require_approval);
  core::HookContext own{"/p", 0, "c1", "update_dashboard_data", Json{{"name", "sales"}}, {}};
  EXPECT_EQ(chain[0].hook->evaluate(core::HookPoint::pre_tool_call, own).type,
            core::HookDecision::Type::allow);
}

}  // namespace
}  // namespace qm::desktop::dashboard_refresh_test

namespace qm::desktop::dashboard_refresh_test {
namespace {

class NoApp final : public App {
 public:
  std::shared_ptr<Channel> channel(uint64_t) override { return nullptr; }
  void emit(std::string_view, const Json&) override {}
};

class Collect final : public Responder {
 public:
  void answer(Answer a) override { promise.set_value(std::move(a)); }
  std::promise<Answer> promise;
};

// The three commands through the dispatcher over the real store, with a
// host whose tray and events share one record of their order.
class DashboardRefreshSettings : public DashboardRefreshRun {
 protected:
  void SetUp() override {
    DashboardRefreshRun::SetUp();
    if (HasFatalFailure()) return;
    scheduler_ = make(refresh_services());
    state_.manage(Service::store, cell_);
    state_.manage<Scheduler, TurnScheduler>(Service::scheduler, scheduler_);
    install_builtin_bodies(dispatcher_);
    install_command_bodies(dispatcher_);
  }
  Answer call(const std::string& name, Json args) {
    auto collect = std::make_shared<Collect>();
    auto answer = collect->promise.get_future();
    dispatcher_.dispatch(name, std::move(args), collect);
    return answer.get();
  }
  Json where(Json extra = Json::object()) {
    Json args{{"root", root_}, {"path", "dashboards/sales/dashboard.html"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  }
  std::string failure(const std::string& name, Json args) {
    auto a = call(name, std::move(args));
    return a.ok() ? "(ok " + a.json_text() + ")" : a.value.get<std::string>();
  }

  NoApp app_;
  ManagedState state_;
  Dispatcher dispatcher_{app_, state_, runtime_};
};

const Json kDaily = Json{{"kind", "daily"}, {"time", "09:00"}};

TEST_F(DashboardRefreshSettings, InfoAnswersEachModeAndTheTask) {
  struct Case {
    const char* name;
    std::optional<tools::dashboard::RefreshSetup> setup;
    std::string mode;
    Json recipe_error;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, "none", nullptr},
      {"recipe", tools::dashboard::RefreshSetup{RefreshMode::recipe, std::nullopt, std::nullopt},
       "recipe", nullptr},
      {"agent", tools::dashboard::RefreshSetup{RefreshMode::agent, "Sum it.", "step 1 failed"},
       "agent", "step 1 failed"},
      {"agent without instructions",
       tools::dashboard::RefreshSetup{RefreshMode::agent, std::nullopt, "step 1 failed"}, "none",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tools::dashboard::update_dashboard_state(
                    *store_, *Uuid::parse(project_id_), "sales",
                    [&](tools::dashboard::DashboardState& st) { st.refresh = c.setup; })
                    .ok());
    auto a = call("dashboard_refresh_info", where());
    ASSERT_TRUE(a.ok()) << a.json_text();
    EXPECT_EQ(a.value["name"], "sales");
    EXPECT_EQ(a.value["title"], "Sales");
    EXPECT_EQ(a.value["mode"], c.mode);
    EXPECT_EQ(a.value["recipe_error"], c.recipe_error);
    EXPECT_TRUE(a.value["task"].is_null());
  }
  EXPECT_EQ(failure("dashboard_refresh_info", where({{"path", "notes/a.txt"}})), "Not a dashboard");
  EXPECT_EQ(failure("dashboard_refresh_info", where({{"root", root_ + "-gone"}})),
            "Project folder is unavailable");
  fs::remove(folder_ / "dashboard.html");
  EXPECT_EQ(call("dashboard_refresh_info", where()).value["title"], "sales");
}

TEST_F(DashboardRefreshSettings, SavingCreatesSwitchesOffAndKeepsTheSchedule) {
  host_->events.clear();
  auto saved = call("dashboard_refresh_save", where({{"schedule", kDaily}}));
  ASSERT_TRUE(saved.ok()) << saved.json_text();
  const Json task = saved.value["task"];
  EXPECT_EQ(task["name"], "Refresh Sales");
  EXPECT_EQ(task["enabled"], true);
  EXPECT_EQ(task["prompt"],
            "Refresh the data of the dashboard in dashboards/sales/ from its sources, with "
            "update_dashboard_data.");
  auto stored = **store_->task(task["task_id"].get<std::string>());
  EXPECT_EQ(stored.limits, (store::RunLimits{40, 30}));
  const Instant first_active = stored.active_since;
  ASSERT_EQ(host_->emitted("scheduled-tasks-changed"), 1u);
  EXPECT_GE(host_->tray_updates, 1u);

  // The same schedule on an enabled task keeps active_since; off keeps the schedule.
  clock_->advance(std::chrono::hours(1));
  ASSERT_TRUE(call("dashboard_refresh_save", where({{"schedule", kDaily}})).ok());
  EXPECT_EQ((**store_->task(stored.task_id)).active_since, first_active);
  ASSERT_TRUE(call("dashboard_refresh_save", where({{"schedule", nullptr}})).ok());
  stored = **store_->task(stored.task_id);
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(stored.schedule, daily(9, 0));
  EXPECT_EQ(stored.active_since, first_active);
  // The same schedule on a switched-off task starts it afresh.
  ASSERT_TRUE(call("dashboard_refresh_save", where({{"schedule", kDaily}})).ok());
  EXPECT_NE((**store_->task(stored.task_id)).active_since, first_active);
}

TEST_F(DashboardRefreshSettings, RefusalsWriteNothing) {
  ASSERT_TRUE(tools::dashboard::update_dashboard_state(
                  *store_, *Uuid::parse(project_id_), "sales",
                  [](tools::dashboard::DashboardState& st) { st.refresh.reset(); })
                  .ok());
  EXPECT_EQ(failure("dashboard_refresh_save", where({{"schedule", kDaily}})),
            kDashboardCantRefresh);
  EXPECT_EQ(failure("dashboard_refresh_save", where({{"schedule", nullptr}})),
            kDashboardCantRefresh);
  EXPECT_EQ(failure("dashboard_refresh_now", where()), kDashboardCantRefresh);
  EXPECT_FALSE(*store_->dashboard_task(project_id_, "sales"));
  EXPECT_EQ(host_->emitted("scheduled-tasks-changed"), 0u);

  set_refresh(RefreshMode::recipe, std::nullopt);
  EXPECT_EQ(
      failure(
          "dashboard_refresh_save",
          where({{"schedule", {{"kind", "weekly"}, {"days", Json::array()}, {"time", "09:00"}}}})),
      "Choose at least one day of the week");
  EXPECT_FALSE(*store_->dashboard_task(project_id_, "sales"));
}

TEST_F(DashboardRefreshSettings, ALongTitleIsCutToNinetyCharacters) {
  const std::string title(120, 't');
  put("dashboard.html", "<!doctype html><html><head><title>" + title +
                            "</title></head><body><script type=\"application/json\" "
                            "data-quenmoor-data></script></body></html>");
  auto saved = call("dashboard_refresh_save", where({{"schedule", nullptr}}));
  ASSERT_TRUE(saved.ok()) << saved.json_text();
  EXPECT_EQ(saved.value["task"]["name"], "Refresh " + std::string(90, 't'));
  EXPECT_EQ(saved.value["task"]["enabled"], false);
  EXPECT_EQ(saved.value["task"]["schedule"], (Json{{"kind", "daily"}, {"time", "07:00"}}));
}

TEST_F(DashboardRefreshSettings, TwoRefreshesAtOnceMakeOneTaskAndOneRun) {
  // No worker runs: the queued run stays queued.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    if (auto task = *store_->dashboard_task(project_id_, "sales"))
      ASSERT_TRUE(*store_->delete_task(task->task_id));
    std::promise<void> go;
    auto gate = go.get_future().share();
    auto press = [&] {
      gate.wait();
      return call("dashboard_refresh_now", where());
    };
    auto a = std::async(std::launch::async, press), b = std::async(std::launch::async, press);
    go.set_value();
    const Answer first = a.get(), second = b.get();
    ASSERT_NE(first.ok(), second.ok()) << first.json_text() << " / " << second.json_text();
    EXPECT_EQ((first.ok() ? second : first).value, "This task already has a run waiting or going");
    auto tasks = *store_->tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(store_->task_runs(tasks[0].task_id, 10)->size(), 1u);
  }
}

}  // namespace
}  // namespace qm::desktop::dashboard_refresh_test
