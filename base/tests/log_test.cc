/*
 * Checks which log records reach a registered sink and what they carry. Sinks and the stderr level
 * are shared by the whole process, so each test silences stderr, removes its own sink and then
 * sets the stderr level to info.
 */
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
  // The error that follows is above the sink's level, so only the removal can keep it out of seen.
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

TEST(Log, RecordsCarryTheirCallSiteAndNothingBelowEverySinkIsMade) {
  silence_stderr();
  std::vector<Record> seen;
  int id = add_sink(Level::warn, [&](const Record& r) { seen.push_back(r); });
  // With stderr silenced, the warn sink alone decides what is enabled.
  EXPECT_FALSE(enabled(Level::info));
  EXPECT_TRUE(enabled(Level::warn));
  // The error call must stay on the very next line, or the expected number is wrong.
  const uint32_t line = __LINE__ + 1;
  error("test::log", "with a place");
  remove_sink(id);
  EXPECT_FALSE(enabled(Level::error)) << "no sink at all";
  set_stderr_level(Level::info);
  EXPECT_TRUE(enabled(Level::info));
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_NE(seen[0].file, nullptr);
  EXPECT_TRUE(std::string_view(seen[0].file).ends_with("base/tests/log_test.cc")) << seen[0].file;
  EXPECT_EQ(seen[0].line, line);
}

}  // namespace
}  // namespace qm::log
