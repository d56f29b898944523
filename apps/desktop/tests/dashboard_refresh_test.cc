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

#include "bedrock/provider.h"
#include "bedrock/retry.h"
#include "core/event_types.h"
#include "core/outcomes.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/commands.h"
#include "desktop/scheduler/dashboard_refresh.h"
#include "desktop/scheduler/refresh_settings.h"
#include "desktop/scheduler/scheduler_records.h"
#include "desktop/turns/turn_setup.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_auth.h"
#include "fake_router/fake_router.h"
#include "scheduler_fixture.h"
#include "testing/engine/doubles.h"
#include "testing/fake_mail/scripted_backends.h"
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

// The data script element is empty here; the refresh fills it before the page reaches the layout
// checker, so a checked page carries the new values. The title "Sales" also names the refresh task
// in the settings cases.
constexpr const char* kTemplate =
    "<!doctype html><html><head><title>Sales</title></head><body>"
    "<script type=\"application/json\" data-quenmoor-data></script></body></html>";
// The scripted data in these cases has a numeric total, so it fits this schema and a case fails
// only for the reason it sets up.
constexpr const char* kSchema =
    R"({"type": "object", "properties": {"total": {"type": "number", "description": "d"}}})";
// The three widths named here must match the reports the recording checker in refresh_services
// answers; changing one without the other breaks the summary comparisons.
constexpr const char* kPasses =
    "Refreshed from its recipe, with no model call. The data changed. The layout passes at 375, "
    "768 and 1280 px: nothing scrolls sideways.";

// Answers what the case sets for every script and records the inputs.
class FixedPythonRunner final : public wasm::PythonRunner {
 public:
  Result<wasm::Execution> run(std::string_view,
                              const std::vector<wasm::PythonInput>& inputs) override {
    // Held for the whole call, on_run included, so a hook must not lock mu itself. The recording
    // layout checker borrows the same mutex for checked_pages_.
    std::lock_guard lock(mu);
    seen.push_back(inputs);
    // Runs after the inputs are recorded and before the answer goes back, which lets a case act
    // while the transform counts as still running. The scripted execution is returned whatever the
    // hook did.
    if (on_run) on_run();
    return execution;
  }
  std::mutex mu;
  // Set by the case before the run starts; each run answers a copy, so one setting serves repeated
  // runs.
  wasm::Execution execution;
  // One entry per run of the transform, holding that run's inputs. Empty means Python was not
  // reached.
  std::vector<std::vector<wasm::PythonInput>> seen;
  std::function<void()> on_run;
};

// The members are public because the case tables' lambdas reach them through a
// DashboardRefreshRun&, which C++ would not let a derived test class do with protected members.
// Cases set up files and scripts, call refresh(), then compare the stored run, the files and what
// the fakes recorded.
class DashboardRefreshRun : public SchedulerFixture {
 public:
  using ProjectHome::project_id_;
  using ProjectHome::root_;
  void SetUp() override {
    SchedulerFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before building on a fixture that is not ready.
    if (HasFatalFailure()) return;
    fresh_case();
  }
  // The dashboard, its record and the fakes as each case starts.
  void fresh_case() {
    // Table cases call this again for each entry. The old scheduler is shut down first because its
    // services hold callbacks into this fixture, and its worker must not run while the files and
    // fakes they use are replaced.
    if (scheduler_) {
      scheduler_->shutdown();
      scheduler_.reset();
    }
    python_ = std::make_shared<FixedPythonRunner>();
    host_ = std::make_shared<desktop::testing::RecordingHost>();
    checked_pages_.clear();
    folder_ = fs::path(root_) / "dashboards" / "sales";
    // Recreated each time because one failure case removes the whole folder.
    fs::create_directories(folder_);
    put("dashboard.html", kTemplate);
    put("schema.json", kSchema);
    // This exact text, two-space indent and no final newline, is what later cases compare against
    // to show that the saved data was left alone.
    put("data.json", "{\n  \"total\": 1\n}");
    put("recipe.json", R"([{"file": "sales.csv"}])");
    put("transform.py", "import json\n");
    std::ofstream(fs::path(root_) / "sales.csv") << "region,units\nnorth,10\n";
    // With instructions in place a failed recipe may fall back to the agent; cases that must not
    // fall back for want of instructions clear them.
    set_refresh(RefreshMode::recipe, "Sum the units of sales.csv.");
    python_->execution.outcome = wasm::outcome::Completed{};
    // The total differs from the 1 in data.json, so a plain refresh counts as a change. A case
    // that wants no change sets 1 here.
    python_->execution.files = {{"data.json", R"({"total": 10})"}};
    // A new provider drops the replies and requests of the case before, so requests() speaks for
    // the current case alone.
    provider_ = std::make_shared<ScriptedProvider>();
  }

  // Binary and truncating, so the file holds exactly these bytes and nothing of a longer earlier
  // version.
  void put(const std::string& file, const std::string& bytes) {
    std::ofstream out(folder_ / file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // A file that can't be opened reads as an empty string, so comparing with expected data also
  // fails when the file is missing.
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Replaces the whole setup, which also clears any stored recipe error. The assertion ends just
  // this helper; the calling case goes on after a failure.
  void set_refresh(RefreshMode mode, std::optional<std::string> instructions) {
    auto saved = tools::dashboard::update_dashboard_state(
        *store_, *Uuid::parse(project_id_), "sales", [&](tools::dashboard::DashboardState& state) {
          state.refresh = tools::dashboard::RefreshSetup{mode, instructions, std::nullopt};
        });
    ASSERT_TRUE(saved.ok());
  }

  // The base services with the Python runner, layout checker, model and mail replaced by this
  // fixture's fakes. Without the checker the app counts as unable to render dashboards, which has
  // its own summary text.
  SchedulerServices refresh_services(bool with_checker = true) {
    auto s = services();
    s.turn.python_runner = python_;
    if (with_checker) {
      s.turn.layout_checker = std::make_shared<const tools::dashboard::LayoutChecker>(
          [this](const std::string& page) -> Result<std::vector<WidthReport>, std::string> {
            // The checker is called from the worker while the test body owns the vector, so the
            // push is guarded; the runner's mutex serves, as the transform has returned by then.
            std::lock_guard lock(python_->mu);
            checked_pages_.push_back(page);
            // One report per width with nothing listed as wrong, which is what makes the layout
            // pass in the summary.
            return std::vector<WidthReport>{
                {375, 600, {}, {}, {}}, {768, 600, {}, {}, {}}, {1280, 600, {}, {}, {}}};
          });
    }
    // The model name and the auth are ignored. The inner factory reads provider_ when it is
    // called, so it hands out the provider of the current case, and the case can inspect the
    // requests afterwards through the same object.
    s.turn.provider_for = [this](const std::string&,
                                 std::shared_ptr<router::RouterAuth>) -> ProviderFactory {
      return [this]() -> Result<std::shared_ptr<core::ModelProvider>, std::string> {
        return std::shared_ptr<core::ModelProvider>(provider_);
      };
    };
    // The calendar is offered once an account is connected.
    s.turn.mail_backends = [this](mail::ProviderRegistry& registry,
                                  const std::vector<store::ConnectedAccount>&) {
      registry.add_mail("google", gmail_);
      registry.add_calendar("google", gcal_);
    };
    return s;
  }

  // Runs the refresh task once by hand and answers its finished record.
  store::TaskRun refresh(bool with_checker = true) {
    // The worker is started before the run is queued; enqueue_run then wakes it with a run whose
    // record is already stored.
    auto s = make(refresh_services(with_checker));
    s->start_worker();
    auto t = task("Refresh sales", std::nullopt, clock_->now());
    // Naming the dashboard is what turns an ordinary scheduled task into a dashboard refresh.
    t.dashboard = "sales";
    saved(t);
    auto r = queued_run(t);
    // Set before the run is queued, because the stopping hooks read it on another thread as soon
    // as the run gets going.
    current_run_ = r.run_id;
    s->enqueue_run(r.run_id);
    // Waits for two things: a status that is neither queued nor running, and the scheduler no
    // longer naming a going task. Checking the status alone could let the asserts overlap the
    // worker's last steps. EXPECT is used because a function that returns a value can't hold a
    // fatal assertion.
    EXPECT_TRUE(eventually([&] {
      const auto run = stored_run(r.run_id);
      return run.status != RunStatus::queued && run.status != RunStatus::running &&
             !scheduler_->going_task_name();
    }));
    return stored_run(r.run_id);
  }
  // The event type names of a chat from its first event on, in stored order, so cases can check
  // positions such as the first or the last two.
  std::vector<std::string> tags(const std::string& chat) {
    std::vector<std::string> out;
    auto events = store_->events_from(*Uuid::parse(chat), 0);
    for (const auto& e : *events) out.emplace_back(core::event_type_text(e.event));
    return out;
  }

  fs::path folder_;
  std::shared_ptr<FixedPythonRunner> python_ = std::make_shared<FixedPythonRunner>();
  std::shared_ptr<ScriptedProvider> provider_;
  // The full pages handed to the layout checker, in order. Its size tells how often the layout was
  // checked.
  std::vector<std::string> checked_pages_;
  // The id the stop hooks pass to cancel_going_run; they run before refresh() has returned the
  // record, so they can't take it from there.
  std::string current_run_;
  std::shared_ptr<qm::testing::ScriptedMailProvider> gmail_ =
      std::make_shared<qm::testing::ScriptedMailProvider>(qm::testing::gmail_info());
  std::shared_ptr<qm::testing::ScriptedCalendarProvider> gcal_ =
      std::make_shared<qm::testing::ScriptedCalendarProvider>("gcal");
};

TEST_F(DashboardRefreshRun, ARecipeThatChangesTheDataEndsDoneInItsOwnChat) {
  const auto run = refresh();
  EXPECT_EQ(run.status, RunStatus::done);
  EXPECT_EQ(run.summary, kPasses);
  // The transform answered compact text and the file holds the indented form: the data is
  // formatted again on saving, not copied byte for byte.
  EXPECT_EQ(read(folder_ / "data.json"), "{\n  \"total\": 10\n}");
  ASSERT_EQ(python_->seen.size(), 1u);
  EXPECT_EQ(python_->seen[0][0].name, "sales.csv");
  ASSERT_EQ(checked_pages_.size(), 1u);
  // Inside the page the data is compact, with no space after the colon, unlike the saved file.
  // Finding 10 shows the layout was checked with the new data and not the old 1.
  EXPECT_NE(checked_pages_[0].find("\"total\":10"), std::string::npos);
  // A file step records nothing, so nothing opened the chat.
  EXPECT_FALSE(run.session_id);
  ASSERT_EQ(host_->notified.size(), 1u);
}

TEST_F(DashboardRefreshRun, UnchangedDataEndsNothingNew) {
  // The same value as the stored data in different spacing. That it ends as nothing_new shows that
  // formatting alone is no change.
  python_->execution.files = {{"data.json", R"({"total": 1})"}};
  const auto run = refresh();
  EXPECT_EQ(run.status, RunStatus::nothing_new);
  EXPECT_EQ(run.summary,
            "Refreshed from its recipe, with no model call. Nothing changed. The layout passes at "
            "375, 768 and 1280 px: nothing scrolls sideways.");
}

TEST_F(DashboardRefreshRun, ToolStepsRecordInTheRunsChatWhichDeletionRemoves) {
  // A file step followed by a tool step. The file step leaves no event, so the tool step alone is
  // what opens the chat.
  put("recipe.json",
      R"([{"file": "sales.csv"}, {"tool": "read_file", "args": {"path": "sales.csv"}, "save_as": "page"}])");
  const auto run = refresh();
  ASSERT_EQ(run.status, RunStatus::done) << run.reason.value_or("");
  ASSERT_TRUE(run.session_id);
  const auto lines = tags(*run.session_id);
  // At least the opening event, something between, the call and its result. The exact count is
  // left open, while the first and the last two positions are fixed below.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "session_started");
  EXPECT_EQ(lines[lines.size() - 2], "tool_call");
  EXPECT_EQ(lines.back(), "tool_result");
  auto events = store_->events_from(*Uuid::parse(*run.session_id), 0);
  const auto& call = std::get<ev::ToolCall>((*events)[events->size() - 2].event);
  // Ids count the recipe's steps from 1, file steps included. The tool step is second, so it is
  // recipe-2 although it is the first one recorded.
  EXPECT_EQ(call.id, "recipe-2");
  // The chat is listed with the project's chats, and deleting it deletes the recipe's events.
  auto sessions = store_->sessions(*Uuid::parse(project_id_));
  ASSERT_TRUE(sessions.ok());
  bool listed = false;
  for (const auto& s : *sessions) listed = listed || s.id == *Uuid::parse(*run.session_id);
  EXPECT_TRUE(listed);
  // What the recipe read is kept in the chat's events, so deleting the chat must leave none
  // behind.
  ASSERT_TRUE(store_->delete_session(*Uuid::parse(*run.session_id)).ok());
  EXPECT_TRUE(store_->events_from(*Uuid::parse(*run.session_id), 0)->empty());
}

// Each case must end failed with no model request. Python may have run only where the transform
// itself is what failed.
TEST_F(DashboardRefreshRun, FailuresBeforeAndAfterTheRecipe) {
  struct Case {
    const char* name;
    // Applied after fresh_case, so it changes a complete, working dashboard in one respect.
    std::function<void(DashboardRefreshRun&)> set;
    std::string reason;
    bool prefix = false;  // the reason goes on with the file error's own words
  };
  const std::vector<Case> cases = {
      {"no recipe, no instructions",
       [](DashboardRefreshRun& t) {
         // With both files gone the dashboard has no recipe, which counts as a failed recipe;
         // clearing the instructions as well removes the fallback. With instructions present the
         // same state goes to the agent, as a later case shows.
         fs::remove(t.folder_ / "recipe.json");
         fs::remove(t.folder_ / "transform.py");
         t.set_refresh(RefreshMode::recipe, std::nullopt);
       },
       "The recipe failed, and there are no refresh instructions to fall back on: its "
       "recipe.json and transform.py are missing"},
      {"a missing transform",
       [](DashboardRefreshRun& t) { fs::remove(t.folder_ / "transform.py"); },
       "Its recipe can't be read (", true},
      {"the dashboard's folder gone", [](DashboardRefreshRun& t) { fs::remove_all(t.folder_); },
       "dashboards/sales can't be read (", true},
      {"no refresh setup",
       [](DashboardRefreshRun& t) {
         // Resets the whole setup, unlike clearing the instructions: there is then neither a
         // recipe nor an agent mode to choose, and the run is refused for that.
         ASSERT_TRUE(tools::dashboard::update_dashboard_state(
                         *t.store_, *Uuid::parse(t.project_id_), "sales",
                         [](tools::dashboard::DashboardState& s) { s.refresh.reset(); })
                         .ok());
       },
       kNoRefreshSetup},
      {"a transform that fails without instructions",
       [](DashboardRefreshRun& t) {
         t.set_refresh(RefreshMode::recipe, std::nullopt);
         // The transform is reached and exits with 1. The last line of its error output goes into
         // the reason without the trailing newline.
         t.python_->execution.outcome = wasm::outcome::Exited{1};
         t.python_->execution.stderr_text = "ValueError: no units\n";
       },
       "The recipe failed, and there are no refresh instructions to fall back on: transform.py "
       "failed: Python exited with code 1 (ValueError: no units)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the case's own change, since it rewrites the folder, the record and the
    // fakes.
    fresh_case();
    c.set(*this);
    const auto run = refresh();
    EXPECT_EQ(run.status, RunStatus::failed);
    if (c.prefix) {
      // The rest of the text comes from the file system's error, which differs between platforms,
      // so only the beginning is compared.
      EXPECT_TRUE(run.reason && run.reason->starts_with(c.reason)) << run.reason.value_or("");
    } else {
      EXPECT_EQ(run.reason, c.reason);
    }
    // Also holds for the missing transform, where instructions exist: a recipe that is there but
    // can't be read ends the run and does not hand over to the agent.
    EXPECT_TRUE(provider_->requests().empty());
    EXPECT_TRUE(python_->seen.empty() || c.reason.find("transform.py failed") != std::string::npos);
  }
}

TEST_F(DashboardRefreshRun, AMovedProjectFolderFailsBeforeAnyDashboardFileIsRead) {
  const std::string moved = root_ + "-moved";
  // Renaming keeps the contents intact at another path, so the failure comes from the project's
  // root being gone and not from a damaged dashboard.
  fs::rename(root_, moved);
  const auto run = refresh();
  EXPECT_EQ(run.status, RunStatus::failed);
  // Only that a reason is given is checked here, not its wording.
  ASSERT_TRUE(run.reason);
  EXPECT_FALSE(run.session_id);
  EXPECT_TRUE(python_->seen.empty());
  // Nothing was recorded, so no chat was opened.
  EXPECT_TRUE(store_->sessions(*Uuid::parse(project_id_))->empty());
  // Puts the folder back under root_, where the fixture expects it.
  fs::rename(moved, root_);
}

TEST_F(DashboardRefreshRun, WithoutALayoutCheckerTheDataIsStillSaved) {
  // With no checker the result still counts as done: an unchecked layout is told in the summary
  // and does not hold back the data.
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
  // Called on the worker from inside the transform. The runner still answers a successful
  // execution with a total of 10 afterwards, so the run must notice the stop after the transform
  // returns and before it saves.
  python_->on_run = [this] {
    // The user's stop of the going run.
    scheduler_->cancel_going_run(current_run_);
  };
  const auto run = refresh();
  EXPECT_EQ(run.status, RunStatus::failed);
  EXPECT_EQ(run.reason, "Stopped");
  // A stop is the user's own act, so it brings no notice, unlike other failed runs. The stop must
  // not be taken for a failed recipe either, which would start the agent.
  EXPECT_TRUE(host_->notified.empty());
  EXPECT_TRUE(provider_->requests().empty());
  EXPECT_EQ(read(folder_ / "data.json"), "{\n  \"total\": 1\n}");
}

TEST_F(DashboardRefreshRun, StopInTheThirdStepEndsStoppedWithItsNoteAndNoFallback) {
  // The calendar tool is offered once an account is connected, so without this record the third
  // step would fail before it could be stopped.
  ASSERT_TRUE(store_
                  ->save_connected_account(
                      qm::testing::connected_account("google", "g-1", "ann@example.com"))
                  .ok());
  // The first two steps succeed, so the stop lands in a recipe that has already recorded a call
  // and a result. The third needs the account above.
  put("recipe.json", R"([{"file": "sales.csv"},
    {"tool": "read_file", "args": {"path": "sales.csv"}, "save_as": "page"},
    {"tool": "calendar_list_events", "args": {"account": "ann@example.com",
      "range_start": "{{days_ago:7}}", "range_end": "{{today}}"}, "save_as": "week"}])");
  // The calendar's call is left behind on its worker when the user stops
  // the run; it finishes once the run has ended, and its answer is dropped.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> listed{0};
  // The shared future is captured by value so that the call left waiting has its own copy. The
  // cancel comes before the wait: the run must be able to end while this handler is still blocked.
  gcal_->on_list_events = [&, released](const store::ConnectedAccount&, mail::Instant,
                                        mail::Instant, uint32_t) {
    ++listed;
    scheduler_->cancel_going_run(current_run_);
    released.wait();
    return mail::MailResult<mail::EventList>(mail::EventList{});
  };
  const auto run = refresh();
  // Released only after refresh() has returned. If the run waited for the abandoned call,
  // refresh() would run out of time instead, because nothing else lets the handler go on.
  release.set_value();
  // Exactly one call: the stopped step is not tried again.
  EXPECT_EQ(listed.load(), 1);
  EXPECT_EQ(run.status, RunStatus::failed);
  EXPECT_EQ(run.reason, "Stopped");
  EXPECT_TRUE(host_->notified.empty());
  EXPECT_TRUE(provider_->requests().empty());
  EXPECT_TRUE(python_->seen.empty());
  EXPECT_EQ(read(folder_ / "data.json"), "{\n  \"total\": 1\n}");
  // The stopped call's note is the last word of the run's chat.
  ASSERT_TRUE(run.session_id);
  auto events = *store_->events_from(*Uuid::parse(*run.session_id), 0);
  ASSERT_FALSE(events.empty());
  // The call left behind is answered in the chat by a failed result, so the recorded call does not
  // stay without one, and the late answer adds nothing after it.
  const auto* last = std::get_if<ev::ToolResult>(&events.back().event);
  ASSERT_NE(last, nullptr) << core::event_type_text(events.back().event);
  EXPECT_EQ(last->id, "recipe-3");
  EXPECT_FALSE(last->ok);
  EXPECT_NE(last->content.dump().find(
                "the user pressed Stop while this action was running, before it finished"),
            std::string::npos)
      << last->content.dump();
}

// In agent mode a run counts as a refresh only if the agent updated this dashboard. Each case is a
// way to end without that, through silence, the wrong dashboard or a tool it was not given.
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
    // The first script answers the first model request, and "Done." is there for a second one. It
    // is used after a tool result goes back to the model; a plain text reply or a run stopped on a
    // card ends without needing it.
    provider_->push(c.reply);
    provider_->push({ReplyStep::text("Done.")});
    auto s = make(refresh_services());
    s->start_worker();
    auto t = task("Refresh sales", std::nullopt, clock_->now());
    t.dashboard = "sales";
    saved(t);
    auto r = queued_run(t);
    s->enqueue_run(r.run_id);
    // Waits for the status the case expects, not for any final one, so a wrong ending shows up as
    // a timeout with the actual status printed.
    ASSERT_TRUE(eventually([&] {
      const auto run = stored_run(r.run_id);
      return run.status == c.status && !scheduler_->going_task_name();
    })) << static_cast<int>(stored_run(r.run_id).status);
    const auto run = stored_run(r.run_id);
    EXPECT_EQ(run.reason, c.reason);
    ASSERT_TRUE(run.session_id);
    EXPECT_EQ(tags(*run.session_id)[0], "session_started");
    const auto requests = provider_->requests();
    ASSERT_FALSE(requests.empty());
    // The tool list sent with the first request is what the model is offered; the scripted model
    // calls run_python anyway in the last case.
    for (const auto& tool : requests[0].tools) EXPECT_NE(tool.name, "run_python");
    if (std::string(c.name) == "run_python") {
      const auto events = *store_->events_from(*Uuid::parse(*run.session_id), 0);
      // Points into events, which is held by value for the rest of the block, so the pointer stays
      // valid.
      const ev::ToolResult* result = nullptr;
      for (const auto& e : events)
        if (const auto* r = std::get_if<ev::ToolResult>(&e.event); r && r->id == "c1") result = r;
      ASSERT_NE(result, nullptr);
      // A call to a tool that was not offered gets an error result under its own id and the turn
      // goes on, which is why this case ends failed and not blocked.
      EXPECT_EQ(result->content, (Json{{"error", "unknown tool"}}));
    }
  }
}

// Calls agent_refresh_summary directly on a chat written by hand. It holds a successful update of
// another dashboard and a failed update of this one, and neither may count as a refresh of
// "sales".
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
  // True marks the update of "other" as successful, so the name is the only thing that rules it
  // out.
  ASSERT_TRUE(store_->append(chat, ev::ToolResult{"c1", true, Json::object(), {}}).ok());
  ASSERT_TRUE(store_
                  ->append(chat, ev::ToolCall{"c2", "update_dashboard_data",
                                              Json{{"name", "sales"}, {"data", "{}"}}})
                  .ok());
  // Here the name is right and the result is not ok, so a check of the name alone would wrongly
  // accept it.
  ASSERT_TRUE(store_->append(chat, ev::ToolResult{"c2", false, Json::object(), {}}).ok());
  auto t = saved(task("Refresh sales", std::nullopt, clock_->now()));
  auto r = queued_run(t);
  // The summary is written for a run that is going, so the local record is put in that state by
  // hand; no worker takes part here.
  r.status = RunStatus::running;
  // The 700 characters stand for a recipe error, long enough to push the composed reason past its
  // limit.
  auto written = agent_refresh_summary(*store_, r, chat, core::TurnEndReason::complete,
                                       std::string(700, 'f'), "sales", clock_->now());
  ASSERT_TRUE(written.ok());
  ASSERT_TRUE(*written);
  // The returned text is the short reason on its own; the recipe's error is put in front only in
  // the stored record.
  EXPECT_EQ(std::get<std::string>(**written), kNoUpdateByAgent);
  const auto run = stored_run(r.run_id);
  EXPECT_EQ(run.status, RunStatus::failed);
  const std::string reason = "The recipe failed (" + std::string(700, 'f') +
                             "), so an agent run took over. " + kNoUpdateByAgent + ".";
  // The reason is cut to 600 characters and an ellipsis follows. The opening "The recipe failed ("
  // takes 19, so 581 of the 700 letters are kept and everything after them is lost, including the
  // sentence on the missing update.
  EXPECT_EQ(run.reason, reason.substr(0, 600) + "…");
}

TEST_F(DashboardRefreshRun, AnAgentRunThatUpdatesAfterAFailedRecipeSaysSo) {
  // Both files gone means no recipe at all, and with instructions set this goes to the agent.
  // Removing transform.py alone would end the run instead.
  fs::remove(folder_ / "recipe.json");
  fs::remove(folder_ / "transform.py");
  provider_->push({ReplyStep::call("c1", "update_dashboard_data",
                                   Json{{"name", "sales"}, {"data", R"({"total": 7})"}})});
  provider_->push({ReplyStep::text("Updated.")});
  const auto run = refresh();
  EXPECT_EQ(run.status, RunStatus::done) << run.reason.value_or("");
  // A run that is done still carries a reason here, so the user can see that the recipe needs
  // attention although the data is new.
  EXPECT_EQ(run.reason,
            "The recipe failed (its recipe.json and transform.py are missing), so an agent run "
            "refreshed it.");
  EXPECT_EQ(read(folder_ / "data.json"), "{\n  \"total\": 7\n}");
  // The agent was offered only reading tools and the update.
  const auto requests = provider_->requests();
  ASSERT_FALSE(requests.empty());
  // Checked by name, so a writing tool that slips into the narrowed list fails here.
  for (const auto& tool : requests[0].tools)
    EXPECT_TRUE(tool.name == "update_dashboard_data" || tool.name.starts_with("read_") ||
                tool.name == "list_files" || tool.name == "search_files")
        << tool.name;
}

TEST_F(DashboardRefreshRun, AFallbackContinuesTheRecipesChat) {
  // The recipe can be read but its only step fails at run time, and it has by then opened the chat
  // with its tool call.
  put("recipe.json",
      R"([{"tool": "read_file", "args": {"path": "missing.csv"}, "save_as": "page"}])");
  provider_->push({ReplyStep::call("c1", "update_dashboard_data",
                                   Json{{"name", "sales"}, {"data", R"({"total": 7})"}})});
  provider_->push({ReplyStep::text("Updated.")});
  const auto run = refresh();
  EXPECT_EQ(run.status, RunStatus::done) << run.reason.value_or("");
  ASSERT_TRUE(run.reason);
  // The error between the two fixed ends comes from the file tool, so the start and the end are
  // checked on their own.
  EXPECT_TRUE(run.reason->starts_with("The recipe failed (step 1 (read_file) failed: "))
      << *run.reason;
  EXPECT_TRUE(run.reason->ends_with("), so an agent run refreshed it.")) << *run.reason;
  ASSERT_TRUE(run.session_id);
  const auto lines = tags(*run.session_id);
  // A second opening event would mean that the agent started its chat over instead of continuing
  // the recipe's.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "session_started"), 1);
  // find answers the first tool call, which is the recipe's; the agent's own update call comes
  // later. It must lie before the message that starts the agent's turn.
  const auto call = std::find(lines.begin(), lines.end(), "tool_call");
  const auto message = std::find(lines.begin(), lines.end(), "user_message");
  ASSERT_NE(call, lines.end());
  ASSERT_NE(message, lines.end());
  EXPECT_LT(call, message);
}

// The model's waits between attempts pass at once.
class NoWait final : public bedrock::Sleeper {
 public:
  // Answers without sleeping, and false once the run is cancelled, so a stop is still noticed
  // between attempts.
  bool sleep_for(bedrock::Nanos, const CancellationToken& stop) override {
    return !stop.cancelled();
  }
};

// One complete streamed reply with a single tool call in block 0: the whole input goes in one
// piece, and the stop reason tool_use tells the provider that the call is to be run.
std::string routed_tool_call(const std::string& id, const std::string& name, const Json& input) {
  namespace wire = qm::testing;
  return wire::message_start_event() + wire::tool_start_event(0, id, name) +
         wire::tool_input_event(0, input.dump()) + wire::block_stop_event(0) +
         wire::message_stop_event("tool_use") + wire::metadata_event(10, 4);
}

// Agent refreshes whose model, the real provider over the fake router,
// fails half-way: the run ends failed with the failure's own text, and a
// reply that never comes is ended by the task's time limit on the virtual
// clock and recorded with the scheduler's limit text.
TEST_F(DashboardRefreshRun, AgentRunsWhoseModelFailsMidRun) {
  namespace wire = qm::testing;
  wire::FakeRouter router;
  router::HttpSettings settings;
  settings.connect_timeout = router::Millis(5000);
  // Real time, not the virtual clock. Two minutes is far more than the silent case needs, so the
  // task's own limit ends that run and not the connection.
  settings.read_timeout = router::Millis(120000);
  settings.keep_alive = router::KeepAlive{};
  auto transport = std::make_shared<bedrock::Transport>();
  transport->client = std::make_shared<router::HttpClient>(settings);
  transport->sleeper = std::make_shared<NoWait>();
  transport->diagnostic = [](const std::string&) {};
  auto auth = std::make_shared<wire::FakeAuth>(router.base_url());
  // Used as the first reply where the failure should come half-way: the agent reads a file, and
  // its second request meets the error.
  const std::string read_call = routed_tool_call("c1", "read_file", Json{{"path", "sales.csv"}});
  // A reply that has begun and not ended: the opening and some text, with no block or message
  // stop.
  const std::string frames =
      wire::message_start_event() + wire::text_delta_event(0, "The total is ");
  struct Case {
    const char* name;
    std::function<void()> script;
    bool stalls;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a 500 after the first call",
       [&] {
         router.push(wire::ScriptedReply::event_stream(read_call));
         // Queued several times because the provider tries again after a 500, and the retries
         // should meet the same error. NoWait makes the pauses between them pass at once.
         for (int i = 0; i < 4; ++i) router.push(wire::ScriptedReply::with_status(500, "boom"));
       },
       false, "Bedrock 500 Internal Server Error: boom"},
      {"the stream cut mid-reply",
       [&] {
         router.push(wire::ScriptedReply::event_stream(read_call));
         auto cut = wire::ScriptedReply::event_stream(frames + wire::block_stop_event(0));
         // The cut falls 10 bytes into the event that follows the text. The text has arrived whole
         // and the next frame is broken, so the reply ends in the middle of a frame.
         cut.close_after = frames.size() + 10;
         router.push(std::move(cut));
       },
       false, ""},
      {"a reply that never comes",
       [&] {
         auto silent = wire::ScriptedReply::event_stream(read_call);
         // Ten minutes before the first byte, well past the task's limit of one minute.
         silent.head_delay = wire::Millis(600000);
         router.push(std::move(silent));
       },
       true, "It ran past its 1-minute limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    set_refresh(RefreshMode::agent, "Sum the units of sales.csv.");
    c.script();
    // The router is shared by the cases and its count keeps growing, so the wait below has to be
    // relative to this value.
    const size_t before = router.request_count();
    auto services = refresh_services();
    // Replaces the scripted model of refresh_services with a real provider. The factory holds auth
    // and transport by value, so they stay alive for as long as a turn may still call it.
    services.turn.provider_for = [auth, transport](const std::string& model,
                                                   std::shared_ptr<router::RouterAuth>) {
      return ProviderFactory(
          [model, auth, transport]() -> Result<std::shared_ptr<core::ModelProvider>, std::string> {
            auto made = bedrock::BedrockProvider::create(model, auth, transport);
            if (!made.ok()) return Err(made.error());
            return std::shared_ptr<core::ModelProvider>(std::move(*made));
          });
    };
    auto s = make(std::move(services));
    s->start_worker();
    auto t = task("Refresh sales", std::nullopt, clock_->now());
    t.dashboard = "sales";
    t.limits.max_minutes = 1;
    saved(t);
    auto r = queued_run(t);
    s->enqueue_run(r.run_id);
    if (c.stalls) {
      // The request must have arrived before the clock moves; otherwise the limit could pass
      // before the model call is under way.
      ASSERT_TRUE(router.wait_for_requests(before + 1, wire::Millis(20000)));
      ASSERT_TRUE(clock_->wait_sleeping(1));  // the driver waits out the limit
      // Exactly the one minute set as the task's limit. Virtual time is moved only for the
      // stalling case, so the limit can't end the other two.
      clock_->advance(std::chrono::seconds(60));
    }
    ASSERT_TRUE(eventually([&] {
      const auto run = stored_run(r.run_id);
      return run.status != RunStatus::queued && run.status != RunStatus::running &&
             !scheduler_->going_task_name();
    }));
    const auto run = stored_run(r.run_id);
    EXPECT_EQ(run.status, RunStatus::failed);
    // An empty reason marks the cut stream, whose message ends in words that vary; only its
    // beginning is compared.
    if (c.reason.empty()) {
      EXPECT_TRUE(run.reason &&
                  run.reason->starts_with("the connection to Bedrock broke off mid-reply"))
          << run.reason.value_or("(none)");
    } else {
      EXPECT_EQ(run.reason, c.reason);
    }
    EXPECT_EQ(read(folder_ / "data.json"), "{\n  \"total\": 1\n}");
    ASSERT_TRUE(run.session_id);
    EXPECT_EQ(tags(*run.session_id)[0], "session_started");
    // These are failures and not stops, so the user is told once.
    ASSERT_EQ(host_->notified.size(), 1u);
  }
}

}  // namespace
}  // namespace qm::desktop::dashboard_refresh_test

namespace qm::desktop::dashboard_refresh_test {
namespace {

TEST(RefreshScopeChain, TheScopeComesFirstOnlyForAScopedScheduledRun) {
  // The chain a scheduled run has without a scope, in its order. The scoped one must be this same
  // list with a single entry put in front.
  const std::vector<std::string> turn = {
      "tolvane_hooks::FullAccessDeny",   "tolvane_hooks::PathGuard",
      "tolvane_hooks::ApprovalGate",     "tolvane_hooks::PiiRedact",
      "tolvane_hooks::WebEgressRedact",  "tolvane_hooks::ConnectorTaint",
      "tolvane_browser::BrowserSiteGate"};
  std::vector<std::string> scoped = turn;
  scoped.insert(scoped.begin(), "tolvane_tools::dashboard::refresh::RefreshScope");
  // No dashboard name is passed, so no scope is added even though this is a scheduled run.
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
  // chain[0] is the scope itself, as the order check above proves. It is asked alone, so the
  // decision is its own and not that of a later hook.
  EXPECT_EQ(chain[0].hook->evaluate(core::HookPoint::pre_tool_call, other).type,
            core::HookDecision::Type::require_approval);
  core::HookContext own{"/p", 0, "c1", "update_dashboard_data", Json{{"name", "sales"}}, {}};
  EXPECT_EQ(chain[0].hook->evaluate(core::HookPoint::pre_tool_call, own).type,
            core::HookDecision::Type::allow);
  // A tool beyond the read tools, were the model to reach one, waits for
  // the user on the scope's card.
  core::HookContext python{"/p", 0, "c1", "run_python", Json{{"code", "print(1)"}}, {}};
  const auto decision = chain[0].hook->evaluate(core::HookPoint::pre_tool_call, python);
  EXPECT_EQ(decision.type, core::HookDecision::Type::require_approval);
  EXPECT_EQ(decision.reason,
            "A refresh of the sales dashboard can only read its sources and update its data");
}

}  // namespace
}  // namespace qm::desktop::dashboard_refresh_test

namespace qm::desktop::dashboard_refresh_test {
namespace {

// Keeps the tray rebuilds and the events in one record of their order.
class OrderHost final : public SchedulerHost {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu);
    // Written as the event name, a space and the task id, or "-" if the payload has none, so an
    // order check also shows which task was named.
    order.push_back(std::string(event) + " " + payload.value("task_id", std::string("-")));
  }
  void show_main_window() override {}
  void quit() override {}
  void notify_run_outcome(const Uuid&, const std::string&, const RunEnd&) override {}
  // Records that the tray was rebuilt, not what it shows, and reports success.
  Result<void, std::string> set_tray(const std::optional<std::vector<TrayTaskItem>>&) override {
    std::lock_guard lock(mu);
    order.push_back("tray");
    return {};
  }
  // Empties the record as it answers, so each check sees only what happened since the last one.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(order, {});
  }

  std::mutex mu;
  std::vector<std::string> order;
};

// The three commands through the dispatcher over the real store, with a
// host whose tray and events share one record of their order.
class DashboardRefreshSettings : public DashboardRefreshRun {
 protected:
  void SetUp() override {
    DashboardRefreshRun::SetUp();
    if (HasFatalFailure()) return;
    // The base SetUp makes no scheduler, so it is made here with the order-keeping host in place.
    // The worker is not started: runs stay queued until a case starts it.
    auto services = refresh_services();
    services.host = order_;
    scheduler_ = make(std::move(services));
    serve_commands(state_, dispatcher_, cell_, scheduler_);
  }
  Answer call(const std::string& name, Json args) {
    return dispatch_and_wait(dispatcher_, name, std::move(args));
  }
  // The root and path a dashboard command needs, with the case's own fields laid over them. A
  // field of the same name replaces the default, as with where({{"path", "notes/a.txt"}}).
  Json where(Json extra = Json::object()) {
    Json args{{"root", root_}, {"path", "dashboards/sales/dashboard.html"}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  }
  // Answers the error text. A call that succeeds gives "(ok …)" with its answer instead, so a
  // command that should have refused fails the comparison and shows what it returned.
  std::string failure(const std::string& name, Json args) {
    auto a = call(name, std::move(args));
    return a.ok() ? "(ok " + a.json_text() + ")" : a.value.get<std::string>();
  }

  std::shared_ptr<OrderHost> order_ = std::make_shared<OrderHost>();
  SchedulerCommandApp app_;
  ManagedState state_;
  // Takes app_ and state_, so it must be declared after them: members are initialised in the order
  // they are declared.
  Dispatcher dispatcher_{app_, state_, runtime_};
};

// The JSON form of the schedule that the cases compare with daily(9, 0) in the store.
const Json kDaily = Json{{"kind", "daily"}, {"time", "09:00"}};

TEST_F(DashboardRefreshSettings, InfoAnswersEachModeAndTheTask) {
  struct Case {
    const char* name;
    std::optional<tools::dashboard::RefreshSetup> setup;
    // What the dialog is told. An agent setup without instructions can't refresh anything, so it
    // answers "none", and its recipe error is left out as well.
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
    // Written straight to the store and not through a command, so setups can be tried that the
    // commands themselves might not produce.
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
    // Asking for the information must not create a task.
    EXPECT_TRUE(a.value["task"].is_null());
  }
  EXPECT_EQ(failure("dashboard_refresh_info", where({{"path", "notes/a.txt"}})), "Not a dashboard");
  EXPECT_EQ(failure("dashboard_refresh_info", where({{"root", root_ + "-gone"}})),
            "Project folder is unavailable");
  fs::remove(folder_ / "dashboard.html");
  // Without the page there is no title to read, so the folder's name stands in: "sales" and not
  // "Sales".
  EXPECT_EQ(call("dashboard_refresh_info", where()).value["title"], "sales");
}

TEST_F(DashboardRefreshSettings, SavingCreatesSwitchesOffAndKeepsTheSchedule) {
  order_->take();
  auto saved = call("dashboard_refresh_save", where({{"schedule", kDaily}}));
  ASSERT_TRUE(saved.ok()) << saved.json_text();
  const Json task = saved.value["task"];
  // The tray is rebuilt before the interface hears of the change.
  EXPECT_EQ(order_->take(),
            (std::vector<std::string>{
                "tray", "scheduled-tasks-changed " + task["task_id"].get<std::string>()}));
  EXPECT_EQ(task["name"], "Refresh Sales");
  EXPECT_EQ(task["enabled"], true);
  EXPECT_EQ(task["prompt"],
            "Refresh the data of the dashboard in dashboards/sales/ from its sources, with "
            "update_dashboard_data.");
  auto stored = **store_->task(task["task_id"].get<std::string>());
  EXPECT_EQ(stored.limits, (store::RunLimits{40, 30}));
  const Instant first_active = stored.active_since;

  // The same schedule on an enabled task keeps active_since; off keeps the schedule.
  clock_->advance(std::chrono::hours(1));
  ASSERT_TRUE(call("dashboard_refresh_save", where({{"schedule", kDaily}})).ok());
  EXPECT_EQ((**store_->task(stored.task_id)).active_since, first_active);
  // A null schedule switches the refresh off. The task and its schedule stay, so it can be
  // switched on again later.
  ASSERT_TRUE(call("dashboard_refresh_save", where({{"schedule", nullptr}})).ok());
  stored = **store_->task(stored.task_id);
  EXPECT_FALSE(stored.enabled);
  EXPECT_EQ(stored.schedule, daily(9, 0));
  EXPECT_EQ(stored.active_since, first_active);
  // The same schedule on a switched-off task starts it afresh.
  ASSERT_TRUE(call("dashboard_refresh_save", where({{"schedule", kDaily}})).ok());
  // Switching on counts as a new start although the schedule is the same, so time spent switched
  // off does not count as active.
  EXPECT_NE((**store_->task(stored.task_id)).active_since, first_active);
}

TEST_F(DashboardRefreshSettings, RefusalsWriteNothing) {
  ASSERT_TRUE(tools::dashboard::update_dashboard_state(
                  *store_, *Uuid::parse(project_id_), "sales",
                  [](tools::dashboard::DashboardState& st) { st.refresh.reset(); })
                  .ok());
  EXPECT_EQ(failure("dashboard_refresh_save", where({{"schedule", kDaily}})),
            kDashboardCantRefresh);
  // Switching off is refused too when the dashboard has no setup, and no switched-off task is left
  // behind.
  EXPECT_EQ(failure("dashboard_refresh_save", where({{"schedule", nullptr}})),
            kDashboardCantRefresh);
  EXPECT_EQ(failure("dashboard_refresh_now", where()), kDashboardCantRefresh);
  EXPECT_FALSE(*store_->dashboard_task(project_id_, "sales"));
  EXPECT_TRUE(order_->take().empty());

  // Now a refresh is possible, so the refusal below comes from the schedule itself: it can be
  // read, but it names no day.
  set_refresh(RefreshMode::recipe, std::nullopt);
  EXPECT_EQ(
      failure(
          "dashboard_refresh_save",
          where({{"schedule", {{"kind", "weekly"}, {"days", Json::array()}, {"time", "09:00"}}}})),
      "Choose at least one day of the week");
  EXPECT_FALSE(*store_->dashboard_task(project_id_, "sales"));
}

TEST_F(DashboardRefreshSettings, SchedulesThatCantBeReadChangeNothing) {
  ASSERT_TRUE(call("dashboard_refresh_save", where({{"schedule", kDaily}})).ok());
  const auto before = **store_->dashboard_task(project_id_, "sales");
  order_->take();
  // The prefix for a schedule that can't be read. The empty list of days has no prefix in its
  // text, because that schedule is read and refused only afterwards.
  const std::string bad = "invalid args `schedule` for command `dashboard_refresh_save`: ";
  struct Case {
    Json schedule;
    std::string text;
  };
  // The two bad minutes fail differently: -1 does not fit an unsigned byte, while 60 does and is
  // refused as a value for the minute.
  const std::vector<Case> cases = {
      {"daily", bad + "invalid type: string \"daily\", expected internally tagged enum Schedule"},
      {Json{{"kind", 5}}, bad + "invalid type: integer `5`, expected variant identifier"},
      {Json{{"kind", "daily"}, {"time", 900}},
       bad + "invalid type: integer `900`, expected a string"},
      {Json{{"kind", "daily"}, {"time", "25:00"}}, bad + "not a time of day: \"25:00\""},
      {Json{{"kind", "daily"}, {"time", "9"}}, bad + "not a time of day: \"9\""},
      {Json{{"kind", "hourly"}, {"minute", 60}},
       bad + "invalid value for `minute`: an integer, expected a non-negative integer that fits "
             "in 32 bits"},
      {Json{{"kind", "hourly"}, {"minute", -1}}, bad + "invalid value: integer `-1`, expected u8"},
      {Json{{"kind", "monthly"}, {"time", "09:00"}, {"day", 32}},
       bad + "invalid value for `day`: an integer, expected a non-negative integer that fits in "
             "32 bits"},
      {Json{{"kind", "weekly"}, {"time", "09:00"}, {"days", Json::array({"mon", "funday"})}},
       bad + "short or long weekday names expected"},
      {Json{{"kind", "weekly"}, {"time", "09:00"}, {"days", Json::array()}},
       "Choose at least one day of the week"},
      {Json{{"kind", "weekly"}, {"time", "09:00"}}, bad + "missing field `days`"},
      {Json{{"kind", "yearly"}, {"time", "09:00"}},
       bad + "unknown variant `yearly`, expected one of `hourly`, `daily`, `weekdays`, `weekly`, "
             "`monthly`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule.dump());
    EXPECT_EQ(failure("dashboard_refresh_save", where({{"schedule", c.schedule}})), c.text);
    const auto after = **store_->dashboard_task(project_id_, "sales");
    EXPECT_TRUE(after.enabled);
    EXPECT_EQ(after.schedule, before.schedule);
    // Together with the schedule and the enabled flag this shows that the stored task was not
    // written at all.
    EXPECT_EQ(after.updated_at, before.updated_at);
  }
  EXPECT_TRUE(order_->take().empty());
}

TEST_F(DashboardRefreshSettings, RefreshNowMakesAQuietTaskAndNamesItsRunOnce) {
  order_->take();
  auto run = call("dashboard_refresh_now", where());
  ASSERT_TRUE(run.ok()) << run.json_text();
  auto task = **store_->dashboard_task(project_id_, "sales");
  // The task exists to carry the run and is switched off, so asking for one refresh does not start
  // a daily one.
  EXPECT_FALSE(task.enabled);
  EXPECT_EQ(task.schedule, daily(7, 0));
  // The command's answer is the run's id, which the dialog can follow.
  EXPECT_EQ(store_->task_runs(task.task_id, 10)->at(0).run_id, run.value.get<std::string>());
  // No tray rebuild; the run request's one event names the new task.
  EXPECT_EQ(order_->take(), (std::vector<std::string>{"scheduled-tasks-changed " + task.task_id}));
}

// A refresh started from the dialog runs in its own chat, which the
// project's chats list: deleting that chat deletes what the recipe read,
// and the chat outlives its project's folder as every chat does.
TEST_F(DashboardRefreshSettings, TheRunsChatGoesWithItsChatOrItsProject) {
  put("recipe.json",
      R"([{"file": "sales.csv"}, {"tool": "read_file", "args": {"path": "sales.csv"}, "save_as": "page"}])");
  // SetUp leaves the worker off; here the runs have to finish.
  scheduler_->start_worker();
  // Starts a refresh, waits for its end and answers its chat's id. Failures answer an empty
  // string, since a function that returns a value can't use fatal assertions; the callers check
  // for that.
  auto ran = [&]() -> std::string {
    auto started = call("dashboard_refresh_now", where());
    EXPECT_TRUE(started.ok()) << started.json_text();
    if (!started.ok()) return {};
    const std::string id = started.value.get<std::string>();
    EXPECT_TRUE(eventually([&] {
      const auto r = stored_run(id);
      return r.status != RunStatus::queued && r.status != RunStatus::running &&
             !scheduler_->going_task_name();
    }));
    const auto r = stored_run(id);
    // Both endings are right: the first run changes the total from 1 to 10 and is done, and the
    // second finds 10 already saved and has nothing new.
    EXPECT_TRUE(r.status == RunStatus::done || r.status == RunStatus::nothing_new)
        << r.reason.value_or("");
    return r.session_id.value_or("");
  };
  auto listed = [&](const std::string& chat) {
    auto chats = call("sessions", {{"projectId", project_id_}});
    EXPECT_TRUE(chats.ok()) << chats.json_text();
    for (const auto& c : chats.value)
      if (c["id"] == chat) return true;
    return false;
  };
  // Asks the store directly, so it tells whether the events are gone and not just whether the chat
  // is left out of the list.
  auto held = [&](const std::string& chat) {
    return !store_->events_from(*Uuid::parse(chat), 0)->empty();
  };

  const std::string first = ran();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(listed(first));
  const auto opening = tags(first);
  ASSERT_GE(opening.size(), 4u);
  EXPECT_EQ(opening[0], "session_started");
  EXPECT_EQ(opening[1], "scheduled_run_started");
  EXPECT_EQ(opening[opening.size() - 2], "tool_call");
  ASSERT_TRUE(call("delete_chat", {{"projectId", project_id_}, {"sessionId", first}}).ok());
  EXPECT_FALSE(listed(first));
  EXPECT_FALSE(held(first));

  // A deleted project's folder lies in the trash, restorable with its chats:
  // the run's chat stays with them, and goes when it is deleted.
  clock_->advance(std::chrono::minutes(1));
  const std::string second = ran();
  ASSERT_FALSE(second.empty());
  auto deleted = call("delete_project", {{"root", root_}, {"projectId", project_id_}});
  ASSERT_TRUE(deleted.ok()) << deleted.json_text();
  EXPECT_TRUE(listed(second));
  ASSERT_TRUE(call("delete_chat", {{"projectId", project_id_}, {"sessionId", second}}).ok());
  EXPECT_FALSE(held(second));
}

TEST_F(DashboardRefreshSettings, ALongTitleIsCutToNinetyCharacters) {
  const std::string title(120, 't');
  put("dashboard.html", "<!doctype html><html><head><title>" + title +
                            "</title></head><body><script type=\"application/json\" "
                            "data-quenmoor-data></script></body></html>");
  auto saved = call("dashboard_refresh_save", where({{"schedule", nullptr}}));
  ASSERT_TRUE(saved.ok()) << saved.json_text();
  // The cut applies to the title alone: 90 of the 120 letters after "Refresh ", 98 characters in
  // all.
  EXPECT_EQ(saved.value["task"]["name"], "Refresh " + std::string(90, 't'));
  // A null schedule with no task yet creates one that is switched off, with 07:00 daily as its
  // schedule.
  EXPECT_EQ(saved.value["task"]["enabled"], false);
  EXPECT_EQ(saved.value["task"]["schedule"], (Json{{"kind", "daily"}, {"time", "07:00"}}));
}

TEST_F(DashboardRefreshSettings, TwoRefreshesAtOnceMakeOneTaskAndOneRun) {
  // No worker runs: the queued run stays queued.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    if (auto task = *store_->dashboard_task(project_id_, "sales")) {
      // Each round must start with no task, so that both calls find none and race to create it.
      ASSERT_TRUE(*store_->delete_task(task->task_id));
    }
    std::promise<void> go;
    // Both threads wait on the gate, so neither gets a head start from being launched first.
    auto gate = go.get_future().share();
    auto press = [&] {
      gate.wait();
      return call("dashboard_refresh_now", where());
    };
    // launch::async gives each call its own thread. A deferred call would run inside get(), one
    // after the other, and there would be no race.
    auto a = std::async(std::launch::async, press), b = std::async(std::launch::async, press);
    go.set_value();
    const Answer first = a.get(), second = b.get();
    // Exactly one call may succeed; which one is left open.
    ASSERT_NE(first.ok(), second.ok()) << first.json_text() << " / " << second.json_text();
    EXPECT_EQ((first.ok() ? second : first).value, "This task already has a run waiting or going");
    auto tasks = *store_->tasks();
    // The refused call must not leave a second task or a second run behind.
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(store_->task_runs(tasks[0].task_id, 10)->size(), 1u);
  }
}

}  // namespace
}  // namespace qm::desktop::dashboard_refresh_test
