#include "desktop/task_view.h"

#include <gtest/gtest.h>

namespace qm::desktop {
namespace {

class Source : public TaskViewSource {
 public:
  Result<std::optional<Json>, std::string> newest_run(const std::string& task_id) override {
    asked = task_id;
    if (fail) return Err(std::string("database is locked"));
    return run;
  }
  std::optional<core::Timestamp> next_slot(const Json&, core::Timestamp now) override {
    return now + std::chrono::hours(1);
  }
  std::optional<std::string> project_title(const std::string& root) override {
    if (root == "/gone") return std::nullopt;
    return "Plans";
  }
  std::optional<Json> run;
  std::string asked;
  bool fail = false;
};

const core::Timestamp kNow{std::chrono::seconds(1'700'000'000)};

Json task(bool enabled, const std::string& root = "/p") {
  return {{"task_id", "t1"}, {"name", "Weekly"}, {"enabled", enabled}, {"project_root", root},
          {"schedule", {{"kind", "daily"}, {"time", "09:00"}}}};
}

TEST(TaskView, FlattensTheTaskAndAddsWhatItDoesNotHold) {
  Source s;
  s.run = Json{{"run_id", "r9"}, {"status", "succeeded"}};
  auto v = task_view(s, task(true), kNow);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["name"], "Weekly");
  EXPECT_EQ((*v)["schedule"]["kind"], "daily");
  EXPECT_EQ((*v)["project_title"], "Plans");
  EXPECT_EQ((*v)["next_run"], "2023-11-14T23:13:20Z");
  EXPECT_EQ((*v)["last_run"]["run_id"], "r9");
  EXPECT_EQ(s.asked, "t1");
}

TEST(TaskView, DisabledNeverRunAndMissingProject) {
  Source s;
  auto v = task_view(s, task(false, "/gone"), kNow);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)["next_run"].is_null());
  EXPECT_TRUE((*v)["last_run"].is_null());
  EXPECT_EQ((*v)["project_title"], "Untitled project");
  s.fail = true;
  EXPECT_EQ(task_view(s, task(true), kNow).error(), "database is locked");
}

}  // namespace
}  // namespace qm::desktop
