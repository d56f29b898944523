#include "base/log.h"

#include <gtest/gtest.h>

namespace qm::log {
namespace {

TEST(Log, SinksReceiveRecordsAtOrAboveTheirLevel) {
  silence_stderr();
  std::vector<Record> seen;
  int id = add_sink(Level::warn, [&](const Record& r) { seen.push_back(r); });
  info("test::log", "not for the sink");
  warn("test::log", "could not do it", {{"error", "disk full"}, {"task_id", 7}});
  remove_sink(id);
  error("test::log", "after removal");
  set_stderr_level(Level::info);
  ASSERT_EQ(seen.size(), 1u);
  Json j = record_json(seen[0]);
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["target"], "test::log");
  EXPECT_EQ(j["message"], "could not do it");
  EXPECT_EQ(j["fields"], (Json{{"error", "disk full"}, {"task_id", 7}}));
  const std::string ts = j["ts"];
  ASSERT_EQ(ts.size(), 27u);
  EXPECT_EQ(ts.back(), 'Z');
}

}  // namespace
}  // namespace qm::log
