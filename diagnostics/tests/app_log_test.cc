// The application log: each record's bytes and key order, rotation through
// four generations at the threshold, the folder taken away under it, the
// tail over missing, cut and damaged files, lines under eight writers, the
// short source locations, and the warning sink.
#include "diagnostics/app_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/random.h"

namespace qm::diagnostics::app_log_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempLogs {
  TempLogs() : path(fs::path(::testing::TempDir()) / ("qm-diag-log-" + random_hex(8)) / "logs") {}
  ~TempLogs() {
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
  }
  fs::path file(int n = 0) const {
    return path / (n == 0 ? std::string("app.log") : "app.log." + std::to_string(n));
  }
  fs::path path;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

const Uuid kChat = *Uuid::parse("0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
// 2026-03-01T09:30:05.120Z
const auto kAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772357405120));

TEST(AppLogRecords, EveryRecordWithItsKeyOrder) {
  struct Case {
    ReporterEvent event;
    std::string line;
  } cases[] = {
      {records::AppStarted{"0.12.0", "linux", "x86_64"},
       R"({"arch":"x86_64","at":"2026-03-01T09:30:05.120Z","code":"app_started","os":"linux","version":"0.12.0"})"},
      {records::CrashedLastRun{"0.11.2", "src/app/window:88"},
       R"({"at":"2026-03-01T09:30:05.120Z","code":"crashed_last_run","location":"src/app/window:88","version":"0.11.2"})"},
      {records::CrashedLastRun{"", ""},
       R"({"at":"2026-03-01T09:30:05.120Z","code":"crashed_last_run","location":"","version":""})"},
      {records::Panic{"src/app/window:88", true},
       R"({"at":"2026-03-01T09:30:05.120Z","code":"panic","fatal":true,"location":"src/app/window:88"})"},
      {records::TurnPanicked{kChat},
       R"({"at":"2026-03-01T09:30:05.120Z","chat":"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","code":"turn_panicked"})"},
      {records::TurnError{kChat, core::ErrorKind::server_busy,
                          "9d5ad0f4-7a37-4a8e-9d51-0c1f5b9c8f00"},
       R"({"at":"2026-03-01T09:30:05.120Z","chat":"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","code":"turn_error","kind":"server_busy","request_id":"9d5ad0f4-7a37-4a8e-9d51-0c1f5b9c8f00"})"},
      // No request id: the key is left out, not written as null.
      {records::TurnError{kChat, core::ErrorKind::network, std::nullopt},
       R"({"at":"2026-03-01T09:30:05.120Z","chat":"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","code":"turn_error","kind":"network"})"},
      {records::TurnEnded{kChat, core::TurnEndReason::awaiting_approval},
       R"({"at":"2026-03-01T09:30:05.120Z","chat":"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","code":"turn_ended","reason":"awaiting_approval"})"},
      {records::ModelCall{kChat, 1200, 340, 850, 4100},
       R"({"at":"2026-03-01T09:30:05.120Z","chat":"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","code":"model_call","input":1200,"latency_ms":850,"output":340,"total_ms":4100})"},
      {records::Warning{log::Level::error, "desktop::store", "src/state/store_cell.cc:41", 0},
       R"({"at":"2026-03-01T09:30:05.120Z","code":"warning","level":"error","location":"src/state/store_cell.cc:41","target":"desktop::store"})"},
      {records::Warning{log::Level::warn, "bridge", "src/bridge/x.cc:9", 12},
       R"({"at":"2026-03-01T09:30:05.120Z","code":"warning","dropped_before":12,"level":"warn","location":"src/bridge/x.cc:9","target":"bridge"})"},
      {records::Scheduler{SchedulerTrouble::run_end_not_recorded},
       R"({"at":"2026-03-01T09:30:05.120Z","code":"scheduler","trouble":"run_end_not_recorded"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_line(c.event, kAt), c.line + "\n");
  // Three decimals whatever the clock holds: none dropped, none added.
  EXPECT_EQ(record_line(records::Scheduler{}, std::chrono::system_clock::time_point(
                                                  std::chrono::microseconds(1772357405000999)))
                .substr(7, 24),
            "2026-03-01T09:30:05.000Z");
}

size_t line_size(const ReporterEvent& e) { return record_line(e, kAt).size(); }

TEST(AppLogRecords, RotatesAfterTheWriteThatReachesTheThreshold) {
  const ReporterEvent event = records::Scheduler{SchedulerTrouble::run_not_started};
  const size_t line = line_size(event);
  struct Case {
    uint64_t before;
    bool rotates;
  } cases[] = {{kAppLogRotateBytes - 1 - line, false}, {kAppLogRotateBytes - line, true}};
  for (const auto& c : cases) {
    TempLogs logs;
    put(logs.file(), std::string(c.before, 'x'));
    for (int n = 1; n <= 4; ++n) put(logs.file(n), "generation " + std::to_string(n) + "\n");
    AppLog log(logs.path);
    log.record(event);
    if (!c.rotates) {
      EXPECT_EQ(fs::file_size(logs.file()), kAppLogRotateBytes - 1);
      EXPECT_EQ(slurp(logs.file(4)), "generation 4\n");
      continue;
    }
    // The old fourth is gone, the others moved up one, no app.log is left
    // until the next record.
    EXPECT_FALSE(fs::exists(logs.file()));
    EXPECT_EQ(fs::file_size(logs.file(1)), kAppLogRotateBytes);
    EXPECT_EQ(slurp(logs.file(2)), "generation 1\n");
    EXPECT_EQ(slurp(logs.file(3)), "generation 2\n");
    EXPECT_EQ(slurp(logs.file(4)), "generation 3\n");
    log.record(event);
    EXPECT_EQ(fs::file_size(logs.file()), line);
  }
}

TEST(AppLogRecords, AnOldFileCountsTowardsTheNextRotation) {
  TempLogs logs;
  put(logs.file(), std::string(1000000, 'x'));
  AppLog log(logs.path);
  const ReporterEvent event = records::Panic{"src/a.cc:1", false};
  const size_t line = line_size(event);
  const size_t before_rotation = (kAppLogRotateBytes - 1000000 + line - 1) / line;
  for (size_t i = 0; i + 1 < before_rotation; ++i) log.record(event);
  EXPECT_FALSE(fs::exists(logs.file(1)));
  log.record(event);
  EXPECT_TRUE(fs::exists(logs.file(1)));
  EXPECT_GE(fs::file_size(logs.file(1)), kAppLogRotateBytes);
  EXPECT_LT(fs::file_size(logs.file(1)), kAppLogRotateBytes + line);
}

TEST(AppLogRecords, AFolderDeletedUnderTheLogIsMadeAgain) {
  // Missing when the file has to be opened: at the first record, and after
  // a rotation. It is made again with every missing parent.
  TempLogs logs;
  const ReporterEvent event = records::Scheduler{SchedulerTrouble::run_not_started};
  put(logs.file(), std::string(kAppLogRotateBytes - line_size(event), 'x'));
  AppLog log(logs.path);
  log.record(event);
  ASSERT_FALSE(fs::exists(logs.file()));
  fs::remove_all(logs.path.parent_path());
  log.record(event);
  EXPECT_EQ(slurp(logs.file()).size(), line_size(event));
}

// The logs folder is the user's: whatever is planted under the log's names
// is never written through. A link in the place of the current file gives
// way to a file of the log's own; the folder itself as a link takes nothing.
TEST(AppLogRecords, PlantedLinksAreNeverWrittenThrough) {
  const ReporterEvent event = records::Scheduler{SchedulerTrouble::run_not_started};
  const size_t line = line_size(event);
  enum class Plant { current, current_dangling, current_hard, folder, generation, fifo };
  const struct {
    const char* name;
    Plant plant;
    bool rotate;     // the first record carries the file past the threshold
    bool logs_line;  // the record reaches a file in the logs folder
  } cases[] = {
      {"app.log a link to a file", Plant::current, false, true},
      {"app.log a link to no file", Plant::current_dangling, false, true},
      {"app.log a hard link to a file", Plant::current_hard, false, true},
      {"the logs folder a link", Plant::folder, false, false},
      {"app.log.1 .. app.log.4 links, across a rotation", Plant::generation, true, true},
      {"app.log a FIFO", Plant::fifo, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempLogs logs;
    const fs::path outside = logs.path.parent_path() / "outside";
    fs::create_directories(outside);
    const fs::path precious = outside / "precious";
    put(precious, "precious\n");
    switch (c.plant) {
      case Plant::current:
        fs::create_directories(logs.path);
        fs::create_symlink(precious, logs.file());
        break;
      case Plant::current_dangling:
        fs::create_directories(logs.path);
        fs::create_symlink(outside / "made", logs.file());
        break;
      case Plant::current_hard:
        fs::create_directories(logs.path);
        fs::create_hard_link(precious, logs.file());
        break;
      case Plant::folder:
        fs::create_directory_symlink(outside, logs.path);
        break;
      case Plant::generation:
        put(logs.file(), std::string(kAppLogRotateBytes - line, 'x'));
        for (int n = 1; n <= 4; ++n) fs::create_symlink(precious, logs.file(n));
        break;
      case Plant::fifo:
        fs::create_directories(logs.path);
        ASSERT_EQ(::mkfifo(logs.file().c_str(), 0600), 0);
        break;
    }
    AppLog log(logs.path);
    log.record(event);
    log.record(event);
    EXPECT_EQ(slurp(precious), "precious\n");
    EXPECT_FALSE(fs::exists(outside / "made"));
    EXPECT_FALSE(fs::exists(outside / "app.log"));
    if (!c.logs_line) continue;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(logs.file())));
    EXPECT_EQ(fs::hard_link_count(logs.file()), 1u);
    EXPECT_EQ(slurp(logs.file()).size(), c.rotate ? line : 2 * line);
  }
}

TEST(AppLogRecords, FailuresAreSilentAndTheNextRecordRetries) {
  TempLogs logs;
  // The logs folder is a file: nothing can be made, nothing is thrown.
  put(logs.path, "not a folder");
  AppLog log(logs.path);
  log.record(records::Scheduler{});
  EXPECT_TRUE(log.try_record(records::Scheduler{})) << "the lock was left free";
  fs::remove(logs.path);
  log.record(records::Scheduler{SchedulerTrouble::run_not_started});
  EXPECT_EQ(app_log_tail(logs.path, 10).size(), 1u);
}

TEST(AppLogRecords, TheTailReadsOldestFirstAndSkipsWhatIsMissing) {
  TempLogs logs;
  auto lines = [](int from, int to) {
    std::string s;
    for (int i = from; i < to; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  };
  put(logs.file(4), lines(0, 30));
  put(logs.file(3), lines(30, 60));
  put(logs.file(1), lines(60, 90));
  put(logs.file(), lines(90, 120));
  auto all = app_log_tail(logs.path, 300);
  ASSERT_EQ(all.size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(all[i], "line " + std::to_string(i));
  auto last = app_log_tail(logs.path, 5);
  EXPECT_EQ(last,
            (std::vector<std::string>{"line 115", "line 116", "line 117", "line 118", "line 119"}));
  EXPECT_TRUE(app_log_tail(logs.path / "nowhere", 300).empty());
}

TEST(AppLogRecords, TheTailOfDamagedFiles) {
  struct Case {
    const char* name;
    std::string older;  // app.log.1
    std::string current;
    std::vector<std::string> expected;
  } cases[] = {
      // A line that is not UTF-8 ends that file; the next is read.
      {"not utf-8", "a\nb\xff\xfe\nc\n", "d\n", {"a", "d"}},
      {"overlong utf-8", "a\n\xc0\xaf\nc\n", "d\n", {"a", "d"}},
      // A write cut short: the last line without its line feed still counts.
      {"cut short", "a\n", "b\n{\"at\":\"2026", {"a", "b", "{\"at\":\"2026"}},
      // A line far longer than any record ends its file.
      {"huge line", "a\n" + std::string(kAppLogMaxLine + 10, 'z') + "\nq\n", "d\n", {"a", "d"}},
      {"huge unterminated", "a\n" + std::string(kAppLogMaxLine + 10, 'z'), "d\n", {"a", "d"}},
      {"nul bytes", std::string("a\0b\n", 4), "d\n", {std::string("a\0b", 3), "d"}},
      {"empty", "", "", {}},
  };
  for (const auto& c : cases) {
    TempLogs logs;
    put(logs.file(1), c.older);
    put(logs.file(), c.current);
    EXPECT_EQ(app_log_tail(logs.path, 300), c.expected) << c.name;
  }
  // Something else under the names: a folder and a FIFO are skipped, and
  // the reader never waits on the FIFO.
  TempLogs logs;
  fs::create_directories(logs.file(2));
  ASSERT_EQ(mkfifo(logs.file(1).c_str(), 0600), 0);
  put(logs.file(), "d\n");
  EXPECT_EQ(app_log_tail(logs.path, 300), std::vector<std::string>{"d"});
}

// The tail goes into the text the user sends to support: a link planted
// under a generation's name (symbolic or hard), or as the logs folder, is
// never read through.
TEST(AppLogRecords, TheTailNeverFollowsALink) {
  const struct {
    const char* name;
    int linked;  // the generation that is a link; -1: the logs folder
    std::vector<std::string> expected;
    bool hard = false;  // a hard link rather than a symbolic one
  } cases[] = {
      {"app.log.2 a link", 2, {"older", "current"}},
      {"app.log a link", 0, {"older"}},
      {"the logs folder a link", -1, {}},
      {"app.log.2 a hard link", 2, {"older", "current"}, true},
      {"app.log a hard link", 0, {"older"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempLogs logs;
    const fs::path outside = logs.path.parent_path() / "outside";
    put(outside / "private.txt", "someone's private line\n");
    if (c.linked < 0) {
      put(outside / "app.log", "someone's private line\n");
      fs::create_directory_symlink(outside, logs.path);
    } else {
      put(logs.file(1), "older\n");
      if (c.linked != 0) put(logs.file(), "current\n");
      if (c.hard) {
        fs::create_hard_link(outside / "private.txt", logs.file(c.linked));
      } else {
        fs::create_symlink(outside / "private.txt", logs.file(c.linked));
      }
    }
    EXPECT_EQ(app_log_tail(logs.path, 300), c.expected);
  }
}

TEST(AppLogRecords, EightWritersAcrossRotationsLoseNoLine) {
  TempLogs logs;
  AppLog log(logs.path);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;  // about 3.4 MiB: three rotations, within five files
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing.load()) {
      for (const auto& line : app_log_tail(logs.path, 300)) {
        // A line being written may be missing or cut; never another's bytes.
        ASSERT_EQ(line.find("}{"), std::string::npos);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kPerThread; ++i) {
        log.record(
            records::ModelCall{kChat, static_cast<uint64_t>(t), static_cast<uint64_t>(i), 0, 0});
      }
    });
  }
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();
  auto lines = app_log_tail(logs.path, kThreads * kPerThread + 10);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    Json j = Json::parse(line);
    const int t = j["input"].get<int>();
    ASSERT_EQ(j["output"].get<int>(), next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
}

TEST(AppLogRecords, ShortLocations) {
  struct Case {
    std::optional<std::string_view> file;
    std::optional<uint32_t> line;
    std::string expected;
  } cases[] = {
      {"C:\\build\\registry\\pkg-1.2.3\\src\\io\\read", 42, "src/io/read:42"},
      {"/home/builder/registry/pkg-1.2.3/src/lib", 7, "pkg-1.2.3/src/lib:7"},
      {"src/app/log_writer", 207, "src/app/log_writer:207"},
      {std::nullopt, std::nullopt, "unknown:0"},
      {"", 5, "unknown:5"},
      {"/a/b", 1, "/a/b:1"},
      {"/x", 3, "/x:3"},
      {"apps/desktop/src/state/store_cell.cc", 41, "apps/desktop/src/state/store_cell.cc:41"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_location(c.file, c.line), c.expected);
}

TEST(AppLogRecords, AWarningKeepsItsLevelTargetAndPlaceOnly) {
  // Marker values in the message and the fields: none may reach the record.
  log::Record r;
  r.level = log::Level::error;
  r.target = "connectors::google";
  r.message = "refresh failed for MARKER-SECRET-TOKEN at /home/someone/MARKER-PATH/notes.txt";
  r.fields = {{"token", "MARKER-SECRET-TOKEN"}, {"path", "/home/someone/MARKER-PATH"}};
  r.file = "/home/someone/checkout/connectors/google/src/auth.cc";
  r.line = 120;
  auto w = warning_record(r);
  ASSERT_TRUE(w.has_value());
  const std::string line = record_line(*w, kAt);
  EXPECT_EQ(
      line,
      R"({"at":"2026-03-01T09:30:05.120Z","code":"warning","level":"error","location":"google/src/auth.cc:120","target":"connectors::google"})"
      "\n");
  EXPECT_EQ(line.find("MARKER"), std::string::npos);
  EXPECT_EQ(line.find("someone"), std::string::npos);
  // A call site in this tree keeps its path within the tree.
  r.file = std::source_location::current().file_name();
  r.line = 7;
  ASSERT_TRUE(warning_record(r).has_value());
  EXPECT_EQ(warning_record(r)->location, "diagnostics/tests/app_log_test.cc:7");
  EXPECT_EQ(project_relative("/elsewhere/src/x.cc"), "/elsewhere/src/x.cc");
  // Below warning nothing is made.
  r.level = log::Level::info;
  EXPECT_FALSE(warning_record(r).has_value());
  // A call site that fires in a loop: a few a minute, then the count.
  r.level = log::Level::warn;
  r.line = 121;
  for (size_t i = 0; i < WarningLimiter::kBurst; ++i) EXPECT_TRUE(warning_record(r).has_value());
  EXPECT_FALSE(warning_record(r).has_value());
  // Another place of the same target is its own kind.
  r.line = 122;
  EXPECT_TRUE(warning_record(r).has_value());
}

TEST(WarningLimiter, AFewOfAKindPerMinuteThenTheCount) {
  WarningLimiter limiter;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (size_t i = 0; i < WarningLimiter::kBurst; ++i) {
    auto v = limiter.admit("bridge\nsrc/a.cc:1", t0 + std::chrono::seconds(i));
    EXPECT_TRUE(v.write);
    EXPECT_EQ(v.dropped_before, 0u);
  }
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.admit("bridge\nsrc/a.cc:1", t0 + 10s).write);
  EXPECT_TRUE(limiter.admit("store\nsrc/b.cc:2", t0 + 10s).write);
  auto next = limiter.admit("bridge\nsrc/a.cc:1", t0 + 61s);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.dropped_before, 1000u);
  EXPECT_EQ(limiter.admit("bridge\nsrc/a.cc:1", t0 + 62s).dropped_before, 0u);
}

}  // namespace qm::diagnostics::app_log_test
