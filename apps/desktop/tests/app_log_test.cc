// The application log's size limit, the limit on repeated warnings, and the
// crash marker a fatal signal leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "base/random.h"
#include "desktop/state/app_log.h"
#include "desktop/state/startup_log.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LogsDir {
  LogsDir() : path(fs::path(::testing::TempDir()) / ("qm-app-log-" + random_hex(8))) {}
  ~LogsDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(AppLogFile, MovesAsideAtTheLimit) {
  LogsDir dir;
  AppLog::reset_for_tests();
  AppLog::open(dir.path);
  const fs::path log = dir.path / "app.log";
  const std::string filler(1000, 'x');
  size_t appended = 0;
  while (!fs::exists(dir.path / "app.log.1")) {
    ASSERT_TRUE(AppLog::append("test", {{"filler", filler}}));
    ASSERT_LE(fs::file_size(log), kAppLogMaxBytes);
    ASSERT_LT(++appended, 2000u) << "the log never moved aside";
  }
  EXPECT_GT(fs::file_size(dir.path / "app.log.1"), kAppLogMaxBytes - 2000);
  EXPECT_LE(fs::file_size(dir.path / "app.log.1"), kAppLogMaxBytes);
  // And again: the second move replaces the first, nothing else grows.
  for (size_t i = 0; i < appended; ++i) ASSERT_TRUE(AppLog::append("test", {{"filler", filler}}));
  EXPECT_LE(fs::file_size(log), kAppLogMaxBytes);
  EXPECT_FALSE(fs::exists(dir.path / "app.log.2"));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);
  AppLog::reset_for_tests();
}

TEST(WarningLimiter, AFewOfAKindPerMinuteThenTheCount) {
  WarningLimiter limiter;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (size_t i = 0; i < WarningLimiter::kBurst; ++i) {
    auto v = limiter.admit("bridge\nrefused", t0 + std::chrono::seconds(i));
    EXPECT_TRUE(v.write);
    EXPECT_EQ(v.dropped_before, 0u);
  }
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.admit("bridge\nrefused", t0 + 10s).write);
  // Another kind is not held back by the first.
  EXPECT_TRUE(limiter.admit("store\nslow", t0 + 10s).write);
  // The next minute writes again and says how many were dropped.
  auto next = limiter.admit("bridge\nrefused", t0 + 61s);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.dropped_before, 1000u);
  EXPECT_EQ(limiter.admit("bridge\nrefused", t0 + 62s).dropped_before, 0u);
}

bool died(int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }

TEST(CrashMarker, AFatalSignalLeavesOne) {
  // Forked without exec, so the child writes where this process looks.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    int sig;
    const char* location;
  } cases[] = {{SIGSEGV, "signal SIGSEGV"}, {SIGABRT, "signal SIGABRT"}, {SIGBUS, "signal SIGBUS"}};
  for (const auto& c : cases) {
    LogsDir dir;
    const fs::path logs = dir.path / "logs";
    EXPECT_EXIT(
        {
          install_crash_signal_handlers(logs);
          raise(c.sig);
        },
        died, "");
    auto marker = take_crash_marker(logs);
    ASSERT_TRUE(marker.has_value()) << c.location;
    EXPECT_EQ(marker->location, c.location);
    EXPECT_EQ(marker->version, "0.12.0");
  }
}

}  // namespace
}  // namespace qm::desktop
