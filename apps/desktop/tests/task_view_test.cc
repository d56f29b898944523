// The task view of saved tasks and their runs in the real encrypted store.
#include "desktop/scheduler/task_view.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "desktop/state/store_cell.h"
#include "tools/project_config.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// Saves a task and its runs in a real store and checks the JSON that task_view builds from them.
// The fixture opens the store, task() and run() fill it, and view() asks for the result at one
// fixed moment in UTC, so the expected dates hold on whatever day the tests run.
Instant at(const char* text) { return *parse_rfc3339(text); }

class TaskViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("qm-taskview-" + random_hex(8));
    fs::create_directories(dir_ / "Plans");
    ASSERT_TRUE(tools::create_project_layout((dir_ / "Plans").string(), "Plans").ok());
    cell_ =
        std::make_shared<StoreCell>(dir_ / "events.db", std::make_shared<keys::MemoryKeychain>());
    ASSERT_TRUE(cell_->handle().ok());
  }
  void TearDown() override {
    // The cell goes first, so that its hold on the store ends before the database files are
    // deleted.
    cell_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The reference outlives the temporary pointer because the cell keeps the store it opened; SetUp
  // has checked that opening works.
  store::Store& store() { return **cell_->handle(); }

  store::ScheduledTask task(bool enabled, const fs::path& root) {
    store::ScheduledTask t;
    t.task_id = "task-1";
    // The id is random and does not come from the project, so the title has to be found through
    // project_root.
    t.project_id = Uuid::random().text();
    t.project_root = root.string();
    t.name = "Weekly";
    t.prompt = "Sum up the week";
    t.schedule.emplace();
    t.schedule->rule.emplace<store::Daily>().time = *store::ClockTime::make(9, 0);
    t.enabled = enabled;
    t.state = Json::object();
    t.active_since = t.created_at = t.updated_at = at("2026-12-01T00:00:00Z");
    auto saved = store().save_task(t);
    EXPECT_TRUE(saved.ok()) << saved.error().full_text();
    return t;
  }
  void run(const std::string& id, const char* slot) {
    store::TaskRun r;
    r.run_id = id;
    r.task_id = "task-1";
    r.origin = store::RunOrigin::schedule;
    r.scheduled_for = at(slot);
    r.status = store::RunStatus::done;
    auto done = store().insert_run(r);
    ASSERT_TRUE(done.ok()) << done.error().full_text();
  }
  Json view(const store::ScheduledTask& t) {
    // Now is 10:00 on 15 December. The task runs daily at 09:00, which has passed for that day, so
    // the next run is 09:00 on the 16th.
    auto v = task_view(store(), t, at("2026-12-15T10:00:00Z"), *date::locate_zone("UTC"));
    EXPECT_TRUE(v.ok());
    return v.ok() ? Json::parse(v->dump()) : Json();
  }

  fs::path dir_;
  std::shared_ptr<StoreCell> cell_;
};

TEST_F(TaskViewTest, FlattensTheTaskAndAddsTitleNextRunAndNewestRun) {
  auto t = task(true, dir_ / "Plans");
  run("r-old", "2026-12-13T09:00:00Z");
  run("r-new", "2026-12-14T09:00:00Z");
  Json v = view(t);
  EXPECT_EQ(v["task_id"], "task-1");
  EXPECT_EQ(v["name"], "Weekly");
  EXPECT_TRUE(v.contains("schedule"));
  EXPECT_EQ(v["project_title"], "Plans");
  EXPECT_EQ(v["next_run"], "2026-12-16T09:00:00Z");
  EXPECT_EQ(v["last_run"]["run_id"], "r-new");
}

// The root "gone" is never created, so no title can be read there and the fallback is used.
TEST_F(TaskViewTest, DisabledNeverRunAndMissingProject) {
  Json v = view(task(false, dir_ / "gone"));
  EXPECT_TRUE(v["next_run"].is_null()) << "a disabled task has no next run even with a schedule";
  EXPECT_TRUE(v["last_run"].is_null());
  EXPECT_EQ(v["project_title"], "Untitled project");
}

}  // namespace
}  // namespace qm::desktop
