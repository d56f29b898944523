// The panic hook and the crash marker, each crash in a real process: a
// helper program that catches, throws or faults as asked, then the marker
// it left (or not) read back the way the next start reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/random.h"
#include "diagnostics/app_log.h"
#include "diagnostics/panic.h"

extern char** environ;

namespace qm::diagnostics::panic_test {

namespace fs = std::filesystem;

struct Folder {
  Folder() : root(fs::path(::testing::TempDir()) / ("qm-diag-panic-" + random_hex(8))) {
    fs::create_directories(root);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  fs::path logs() const { return root / "data" / "logs"; }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct HelperRun {
  int status = 0;
  std::string err;
};

HelperRun run_helper(const std::string& mode, const fs::path& logs, const fs::path& err_file,
                     char** env = environ) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = QM_PANIC_HELPER;
  std::string logs_text = logs.string();
  char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), logs_text.data(), nullptr};
  pid_t pid = 0;
  HelperRun run;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env), 0);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(waitpid(pid, &run.status, 0), pid);
  run.err = read_text(err_file);
  return run;
}

std::vector<Json> panic_records(const fs::path& logs) {
  std::vector<Json> out;
  for (const auto& line : app_log_tail(logs, 100)) {
    Json j = Json::parse(line);
    if (j["code"] == "panic") out.push_back(j);
  }
  return out;
}

TEST(PanicHook, EachCrashInAProcessOfItsOwn) {
  const std::regex helper_place(R"(^diagnostics/tests/panic_helper\.cc:[0-9]+$)");
  struct Case {
    std::string mode;
    bool exits_cleanly;
    int panic_records;  // -1: not looked at (a signal's handler writes none)
    bool fatal;
    bool marker;
    std::string location;  // empty: the helper's own call site
  } cases[] = {
      {"caught-worker", true, 1, false, false, ""},
      {"caught-main", true, 1, true, true, ""},
      // Before the log exists: the marker, but no record.
      {"caught-main-before-log", true, 0, true, true, ""},
      // An uncaught exception ends the process: fatal whatever its thread.
      {"uncaught-worker", false, 1, true, true, "unknown:0"},
      {"segv", false, 0, true, true, "signal SIGSEGV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Folder folder;
    const HelperRun run = run_helper(c.mode, folder.logs(), folder.root / "stderr");
    EXPECT_EQ(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0, c.exits_cleanly) << run.err;
    // One line, the place only: never the exception's text.
    EXPECT_EQ(run.err.find("MARKER-SECRET"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("someone"), std::string::npos) << run.err;
    std::smatch said;
    const std::regex line_re("Quenmoor panicked at ([^\n]*)\n");
    ASSERT_TRUE(std::regex_search(run.err, said, line_re)) << run.err;
    const std::string location = said[1];
    if (c.location.empty()) {
      EXPECT_TRUE(std::regex_search(location, helper_place)) << location;
    } else {
      EXPECT_EQ(location, c.location);
    }
    const auto records = panic_records(folder.logs());
    ASSERT_EQ(records.size(), static_cast<size_t>(c.panic_records));
    for (const auto& r : records) {
      EXPECT_EQ(r["location"].get<std::string>(), location);
      EXPECT_EQ(r["fatal"], c.fatal);
    }
    const fs::path marker_file = folder.logs() / "crashed.json";
    ASSERT_EQ(fs::exists(marker_file), c.marker);
    const std::string log_bytes =
        fs::exists(folder.logs() / "app.log") ? read_text(folder.logs() / "app.log") : "";
    EXPECT_EQ(log_bytes.find("MARKER-SECRET"), std::string::npos);
    if (!c.marker) continue;
    // Written whole, no line feed, keys in order.
    EXPECT_EQ(read_text(marker_file), R"({"version":"0.12.0","location":")" + location + "\"}");
    // The next start takes it once.
    EXPECT_EQ(take_crash_marker(folder.logs()), (CrashMarker{"0.12.0", location}));
    EXPECT_EQ(last_crash(), (CrashMarker{"0.12.0", location}));
    EXPECT_FALSE(fs::exists(marker_file));
    EXPECT_EQ(take_crash_marker(folder.logs()), std::nullopt);
  }
}

// This process's environment with more sanitizer settings for the helper.
class HelperEnvironment {
 public:
  explicit HelperEnvironment(const std::string& asan_options) {
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) text_.emplace_back(*e);
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    text_.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                    asan_options);
    for (auto& t : text_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

// A stack overflow leaves no room on the thread's own stack for a handler:
// the marker and the line come only from the alternate stack, on every kind
// of thread the program starts: the main thread, the pools', the thread the
// shell builds its context on, the browser connection's reader and writer,
// the browser's network listener and the thread that waits for the
// browser's process. The sanitizer's own alternate stack is turned off, as
// an optimised build has none.
TEST(PanicHook, AStackOverflowLeavesTheMarkerOnEveryThread) {
  HelperEnvironment env("use_sigaltstack=0");
  for (const char* mode :
       {"overflow-main", "overflow-pool", "overflow-app-context", "overflow-cdp-read",
        "overflow-cdp-write", "overflow-egress", "overflow-browser-wait"}) {
    SCOPED_TRACE(mode);
    Folder folder;
    const HelperRun run = run_helper(mode, folder.logs(), folder.root / "stderr", env.get());
    EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    EXPECT_NE(run.err.find("Quenmoor panicked at signal SIGSEGV\n"), std::string::npos) << run.err;
    EXPECT_EQ(take_crash_marker(folder.logs()), (CrashMarker{"0.12.0", "signal SIGSEGV"}));
  }
}

// Crashes on several threads at once: whichever writes the marker, the
// others wait for it to be written before they end the process, so every
// run leaves one whole marker. The same holds between an uncaught
// exception's terminate and a fault on another thread, which comes a little
// later on each run so as to land in the terminate's write on some. The
// sanitizer's handlers are off, as an optimised build has none: with them,
// its report alone takes long enough to hide the race.
TEST(PanicHook, CrashesAtOnceLeaveOneWholeMarker) {
  HelperEnvironment env("use_sigaltstack=0:handle_segv=0:handle_abort=0");
  const struct {
    std::string mode;
    std::vector<std::string> locations;  // whichever crash wins
  } cases[] = {
      {"crash-together", {"signal SIGSEGV"}},
      {"terminate-and-crash-", {"signal SIGSEGV", "unknown:0"}},
  };
  for (const auto& c : cases) {
    for (int run_number = 0; run_number < 20; ++run_number) {
      // The fault's delay after the terminate begins, in microseconds.
      const std::string mode =
          c.mode.ends_with("-") ? c.mode + std::to_string(run_number * 8) : c.mode;
      SCOPED_TRACE(mode + " run " + std::to_string(run_number));
      Folder folder;
      const HelperRun run = run_helper(mode, folder.logs(), folder.root / "stderr", env.get());
      EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
      const fs::path marker_file = folder.logs() / "crashed.json";
      ASSERT_TRUE(fs::exists(marker_file)) << run.err;
      const std::string text = read_text(marker_file);
      const auto marker = take_crash_marker(folder.logs());
      ASSERT_TRUE(marker.has_value());
      EXPECT_EQ(marker->version, "0.12.0") << text;
      EXPECT_NE(std::find(c.locations.begin(), c.locations.end(), marker->location),
                c.locations.end())
          << text;
    }
  }
}

// A link planted as the marker, symbolic or hard, is not written through: the
// marker takes its place, and the next start reports the crash. The logs folder as a link
// takes no marker at all.
TEST(PanicHook, APlantedLinkIsNeverWrittenThrough) {
  const struct {
    const char* name;
    bool folder_link;  // else crashed.json is the link
    bool marker;
    bool hard = false;  // crashed.json a hard link rather than a symbolic one
  } cases[] = {
      {"crashed.json a link to a file", false, true},
      {"the logs folder a link", true, false},
      {"crashed.json a hard link to a file", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const fs::path outside = folder.root / "outside";
    fs::create_directories(outside);
    const fs::path precious = outside / "precious";
    std::ofstream(precious) << "precious";
    fs::create_directories(folder.logs().parent_path());
    if (c.folder_link) {
      fs::create_directory_symlink(outside, folder.logs());
    } else {
      fs::create_directories(folder.logs());
      if (c.hard) {
        fs::create_hard_link(precious, folder.logs() / "crashed.json");
      } else {
        fs::create_symlink(precious, folder.logs() / "crashed.json");
      }
    }
    const HelperRun run = run_helper("caught-main", folder.logs(), folder.root / "stderr");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    EXPECT_EQ(read_text(precious), "precious");
    EXPECT_FALSE(fs::exists(outside / "crashed.json"));
    if (!c.marker) continue;
    EXPECT_EQ(fs::hard_link_count(folder.logs() / "crashed.json"), 1u);
    const auto marker = take_crash_marker(folder.logs());
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->version, "0.12.0");
  }
}

// A marker that shares its file with another name is not ours to read: the
// other file's bytes never become the last run's crash, and are left whole.
TEST(PanicHook, AHardLinkedMarkerIsNotRead) {
  Folder folder;
  fs::create_directories(folder.logs());
  const fs::path precious = folder.root / "precious.json";
  std::ofstream(precious) << R"({"version":"9.9.9","location":"someone's file"})";
  fs::create_hard_link(precious, folder.logs() / "crashed.json");
  EXPECT_EQ(take_crash_marker(folder.logs()), std::nullopt);
  EXPECT_EQ(read_text(precious), R"({"version":"9.9.9","location":"someone's file"})");
}

// Standard error gets the lines the log gets, no more: no message, no
// field, and a burst held back by the same limiter.
TEST(ReportLayer, StandardErrorGetsWhatTheLogGets) {
  Folder folder;
  const HelperRun run = run_helper("warnings", folder.logs(), folder.root / "stderr");
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  EXPECT_EQ(run.err.find("MARKER-SECRET"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("someone"), std::string::npos) << run.err;
  // Each line is the record; only the moment each was written may differ.
  const auto without_time = [](const std::string& line) {
    Json j = Json::parse(line);
    EXPECT_TRUE(j.contains("at")) << line;
    j.erase("at");
    return j;
  };
  std::vector<Json> printed, logged;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) printed.push_back(without_time(line));
  for (const auto& line : app_log_tail(folder.logs(), 100)) logged.push_back(without_time(line));
  EXPECT_EQ(printed, logged);
  ASSERT_EQ(logged.size(), WarningLimiter::kBurst + 1);
  EXPECT_EQ(logged.back()["target"], "tolvane_test::other");
}

TEST(PanicHook, TwoPanicsOnTheMainThreadLeaveTheFirstMarker) {
  Folder folder;
  const HelperRun run = run_helper("caught-main-twice", folder.logs(), folder.root / "stderr");
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
  const auto records = panic_records(folder.logs());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["location"], "src/app/window:88");
  auto marker = take_crash_marker(folder.logs());
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->location, records[0]["location"].get<std::string>());
  EXPECT_NE(marker->location, "src/app/window:88");
}

TEST(PanicHook, MarkersAsTheNextStartFindsThem) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    std::optional<CrashMarker> taken;
    bool stays;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, false},
      {"good", R"({"version":"0.11.2","location":"src/app/window:88"})",
       CrashMarker{"0.11.2", "src/app/window:88"}, false},
      {"white space after", "{\"version\":\"1\",\"location\":\"a:1\"}\n ", CrashMarker{"1", "a:1"},
       false},
      {"not json", "not json", CrashMarker{"", ""}, false},
      {"text after", R"({"version":"1","location":"a:1"}x)", CrashMarker{"", ""}, false},
      {"a field not text", R"({"version":1,"location":"a:1"})", CrashMarker{"", ""}, false},
      {"a field missing", R"({"version":"1"})", CrashMarker{"", ""}, false},
      {"a list", R"(["1","a:1"])", CrashMarker{"", ""}, false},
      {"empty", "", CrashMarker{"", ""}, false},
      {"not utf-8", "{\"version\":\"\xff\xfe\",\"location\":\"a:1\"}", std::nullopt, true},
      {"too large", std::string(kCrashMarkerCap + 1, ' '), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    fs::create_directories(folder.logs());
    const fs::path file = folder.logs() / "crashed.json";
    if (c.bytes) std::ofstream(file, std::ios::binary) << *c.bytes;
    EXPECT_EQ(take_crash_marker(folder.logs()), c.taken);
    EXPECT_EQ(fs::exists(file), c.stays);
  }
  // Something other than a file under the name is left alone, and a FIFO
  // is never waited on.
  Folder folder;
  fs::create_directories(folder.logs());
  ASSERT_EQ(mkfifo((folder.logs() / "crashed.json").c_str(), 0600), 0);
  EXPECT_EQ(take_crash_marker(folder.logs()), std::nullopt);
  EXPECT_TRUE(fs::exists(folder.logs() / "crashed.json"));
}

}  // namespace qm::diagnostics::panic_test
