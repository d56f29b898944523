// The plain parts of the shell: the permission table and the opener's scope,
// launch at login, saved window state, start-up records.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "desktop/bridge/permissions.h"
#include "desktop/scheduler/autostart.h"
#include "desktop/state/startup_log.h"
#include "desktop/state/window_state.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// Exercises the shell's helpers directly, with no window or running app. The file helpers take
// their path as an argument, so each test points them into its own temporary directory, which is
// deleted when the test's scope ends. Those tests write through the helper or plant raw content,
// then read back through the helper or as plain text. The permission and window-fit tests touch no
// files and compare returned values with tables.
struct TempDir {
  TempDir() {
    // `mkdtemp` replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/qm-desktop-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// A file that cannot be opened gives an empty string, so a missing entry shows up as a failed
// search in the caller.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Permissions, GrantedOperationsOnlyForMainFromTheAppOrigin) {
  // An exact count, so granting or withdrawing an operation means changing this number too.
  EXPECT_EQ(granted_operations().size(), 98u);
  // No value means allowed; a refusal comes back as message text.
  EXPECT_EQ(check_operation("plugin:dialog|open", "main", true), std::nullopt);
  EXPECT_EQ(check_operation("plugin:clipboard|read_image", "main", true), std::nullopt);
  EXPECT_EQ(check_operation("core:window|set_theme", "main", true), std::nullopt);
  EXPECT_EQ(check_operation("plugin:updater|check", "main", true), std::nullopt);
  // Rows fail either on the operation itself or on who asks. `read_image` was allowed above and is
  // refused here because the origin flag is false, while `updater|download` is refused even from
  // the main window, although `updater|check` is granted.
  struct Case {
    std::string operation, label;
    bool app_origin;
  } refused[] = {
      {"core:window|close", "main", true},
      {"core:window|set_size", "main", true},
      {"plugin:updater|download", "main", true},
      {"plugin:updater|install", "main", true},
      {"plugin:process|exit", "main", true},
      {"plugin:dialog|save", "main", true},
      {"plugin:dialog|message", "main", true},
      {"plugin:opener|open_path", "main", true},
      {"plugin:autostart|enable", "main", true},
      {"plugin:window-state|save_window_state", "main", true},
      {"core:window|title", "other", true},
      {"core:app|version", "main", false},
      {"plugin:clipboard|read_image", "main", false},
      {"plugin:clipboard|write_text", "main", true},
  };
  for (const auto& c : refused) {
    // The message names the operation but not which condition failed, so a wrong label and a wrong
    // origin read the same.
    EXPECT_EQ(check_operation(c.operation, c.label, c.app_origin),
              "Command " + c.operation + " not allowed by ACL")
        << c.operation;
  }
}

TEST(Permissions, OpenerScope) {
  for (const char* url : {"https://example.com/a?b", "http://x", "mailto:someone@example.com"})
    EXPECT_TRUE(opener_allows(url)) << url;
  // Matching starts at the first character and respects case, which is why a leading space and an
  // upper-case scheme are both refused.
  for (const char* url : {"tel:+61255550000", "file:///etc/passwd", "ftp://x",
                          "javascript:alert(1)", " https://x", "HTTPS://x"})
    EXPECT_FALSE(opener_allows(url)) << url;
  // `*` takes "bbb", `c` matches, `?` takes "d" and `e` ends it. In the next line `?` has to take
  // the final "e", leaving nothing for the pattern's own `e`.
  EXPECT_TRUE(glob_matches("a*c?e", "abbbcde"));
  EXPECT_FALSE(glob_matches("a*c?e", "abbbce"));
}

TEST(LaunchAtLogin, EntryWithBackgroundArgument) {
  TempDir dir;
  // The space in the path is deliberate: unquoted, the Exec line would split there into two
  // arguments.
  const fs::path exe = "/opt/Quen moor/bin/quenmoor";
  // A directory with no entry reads as off, not as an error.
  EXPECT_EQ(*launch_at_login_enabled(dir.path), false);
  ASSERT_TRUE(set_launch_at_login(dir.path, exe, true).ok());
  EXPECT_EQ(*launch_at_login_enabled(dir.path), true);
  const std::string text = read_all(dir.path / "tolvane-app.desktop");
  // The closing quote comes before `--background`, keeping the flag a separate argument, and the
  // newline shows nothing follows it.
  EXPECT_NE(text.find("Exec=\"/opt/Quen moor/bin/quenmoor\" --background\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  ASSERT_TRUE(set_launch_at_login(dir.path, exe, false).ok());
  EXPECT_EQ(*launch_at_login_enabled(dir.path), false);
  // Switching off twice is no error.
  EXPECT_TRUE(set_launch_at_login(dir.path, exe, false).ok());
  // An entry the desktop switched off does not count.
  std::ofstream(dir.path / "tolvane-app.desktop") << "[Desktop Entry]\nHidden=true\n";
  // The file exists here, so the answer has to come from reading `Hidden`, not from the file being
  // present.
  EXPECT_EQ(*launch_at_login_enabled(dir.path), false);
}

TEST(LaunchAtLogin, ExecQuotingOfReservedCharacters) {
  // Desktop entries escape twice: once for the quoted argument, then again because a backslash is
  // itself special in a string value. So a double quote, a dollar sign or a backtick ends up
  // behind two backslashes in the file. A percent sign is doubled because a single one starts a
  // field code such as `%f`.
  const std::string text = autostart_entry("/home/a\"b/$x`y\\z%1/quenmoor");
  EXPECT_NE(text.find("Exec=\"/home/a\\\\\"b/\\\\$x\\\\`y\\\\\\z%%1/quenmoor\" --background"),
            std::string::npos)
      << text;
}

TEST(WindowStateFile, RoundTripAndUnusableFiles) {
  TempDir dir;
  // The "cfg" folder does not exist yet, so saving has to create it.
  const fs::path file = dir.path / "cfg" / ".window-state.json";
  EXPECT_EQ(load_window_state(file), std::nullopt);
  WindowState s{1200, 800, 40, 60, true, false};
  ASSERT_TRUE(save_window_state(file, s).ok());
  EXPECT_EQ(load_window_state(file), s);
  // In turn: not JSON, JSON without a main window, a zero width, and a width that is text. Each
  // gives no state at all, not a partly filled one.
  for (const char* bad :
       {"not json", "{}", "{\"main\":{\"width\":0,\"height\":10,\"x\":0,\"y\":0}}",
        "{\"main\":{\"width\":\"wide\"}}"}) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the load reads the file.
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_EQ(load_window_state(file), std::nullopt) << bad;
  }
}

// The first window fits the monitor it opens on, and never falls below the
// minimum; a size saved on a larger monitor is cut down to this one.
TEST(WindowFit, SizeAndPlaceFitTheWorkArea) {
  // Fields run width, height, x, y, then two flags. The four cover a size too large for a laptop,
  // one below the 1000 by 650 minimum, one that fits, and one that fits but lies off the monitor.
  const WindowState big{3000, 2000, 100, 50, false, false};
  const WindowState small{800, 500, 10, 20, true, false};
  const WindowState fits{1100, 700, 60, 40, false, false};
  const WindowState off{1100, 700, 5000, -300, false, false};
  // No `area` means the monitor's size is unknown, and no `saved` means a first run.
  struct Case {
    const char* what;
    std::optional<WorkArea> area;
    std::optional<WindowState> saved;
    WindowState want;
  };
  // A first run wants 1440 by 900, cut to the area less 48 and centred: 1280 - 48 = 1232 wide, at
  // (1280 - 1232) / 2 = 24. Areas with an offset add it, so a panel of 32 gives y = 32 + 24 = 56.
  // A saved place is pulled back until the window fits: x = 5000 becomes 1280 - 1100 = 180 and y =
  // -300 becomes 0. The minimum wins over a smaller area. In the last row, adding the width to the
  // largest int would overflow 32-bit arithmetic.
  const Case cases[] = {
      {"laptop, first run",
       WorkArea{0, 0, 1280, 800},
       std::nullopt,
       {1232, 752, 24, 24, false, false}},
      {"small laptop, first run",
       WorkArea{0, 0, 1366, 768},
       std::nullopt,
       {1318, 720, 24, 24, false, false}},
      {"large monitor, first run",
       WorkArea{0, 0, 3840, 2160},
       std::nullopt,
       {1440, 900, 1200, 630, false, false}},
      {"panel at the top",
       WorkArea{0, 32, 1280, 768},
       std::nullopt,
       {1232, 720, 24, 56, false, false}},
      {"second monitor to the right",
       WorkArea{1920, 0, 1280, 800},
       std::nullopt,
       {1232, 752, 1944, 24, false, false}},
      {"saved larger than the laptop",
       WorkArea{0, 0, 1280, 800},
       big,
       {1232, 752, 48, 48, false, false}},
      {"saved larger on the small laptop",
       WorkArea{0, 0, 1366, 768},
       big,
       {1318, 720, 48, 48, false, false}},
      {"saved larger, large monitor",
       WorkArea{0, 0, 3840, 2160},
       big,
       {3000, 2000, 100, 50, false, false}},
      {"saved below the minimum",
       WorkArea{0, 0, 1280, 800},
       small,
       {1000, 650, 10, 20, true, false}},
      {"saved and fitting", WorkArea{0, 0, 1366, 768}, fits, fits},
      {"saved off the monitor", WorkArea{0, 0, 1280, 800}, off, {1100, 700, 180, 0, false, false}},
      {"work area below the minimum",
       WorkArea{0, 0, 800, 600},
       std::nullopt,
       {1000, 650, 0, 0, false, false}},
      {"no work area known", std::nullopt, big, {3000, 2000, 100, 50, false, false}},
      {"no work area, nothing saved", std::nullopt, std::nullopt, {1440, 900, 0, 0, false, false}},
      {"a saved place at the edge of int",
       WorkArea{0, 0, 1280, 800},
       WindowState{1100, 700, INT32_MAX, INT32_MIN, false, false},
       {1100, 700, 180, 0, false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_window(c.saved, c.area), c.want) << c.what;
}

// Both files sit in folders the user can write to, so each reader is fed what
// could be found there instead: wrong types, numbers out of range, something
// that is not a file, and more bytes than either ever holds.
TEST(WindowStateFile, HostileFilesAreRefusedWithoutThrowing) {
  TempDir dir;
  const fs::path file = dir.path / ".window-state.json";
  // Left without its closing brace so that rows can add more fields before closing it.
  const std::string sized = "{\"width\":10,\"height\":10,\"x\":0,\"y\":0";
  // 4294967306 is 2^32 + 10 and would pass as 10 if cut to 32 bits; -2147483649 is one below the
  // smallest 32-bit int. The last row is valid JSON after 70 KiB of spaces, so it is refused for
  // its size alone.
  for (const std::string& bad : std::vector<std::string>{
           "{\"main\":{\"width\":1e20,\"height\":10,\"x\":0,\"y\":0}}",
           "{\"main\":{\"width\":10.5,\"height\":10,\"x\":0,\"y\":0}}",
           "{\"main\":{\"width\":4294967306,\"height\":10,\"x\":0,\"y\":0}}",
           "{\"main\":{\"width\":10,\"height\":10,\"x\":-2147483649,\"y\":0}}",
           "{\"main\":{\"width\":10,\"height\":10,\"x\":null,\"y\":0}}", "{\"main\":[]}", "[]",
           std::string(70 * 1024, ' ') + "{\"main\":" + sized + "}}"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    // Printing just 80 characters keeps the padded row from flooding a failure message.
    EXPECT_EQ(load_window_state(file), std::nullopt) << bad.substr(0, 80);
  }
  // Flags of the wrong type read as unset; the size and place are still good.
  std::ofstream(file, std::ios::trunc)
      << "{\"main\":" + sized + ",\"maximized\":\"yes\",\"fullscreen\":1}}";
  EXPECT_EQ(load_window_state(file), (WindowState{10, 10, 0, 0, false, false}));
  // `mkfifo` fails if the path already exists, so the ordinary file has to go first.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
  // plain open would hang the test.
  EXPECT_EQ(load_window_state(file), std::nullopt) << "a FIFO is never waited on";
}

TEST(StartUpLog, RecordsTheStartAndTheLastRunsCrashOnce) {
  TempDir dir;
  const fs::path logs = dir.path / "logs";
  fs::create_directories(logs);
  // The crashed version differs from the running 0.12.0, so the checks can tell whose version each
  // record carries.
  std::ofstream(logs / "crashed.json") << R"({"version":"0.11.2","location":"src/app/window:88"})";
  diagnostics::AppLog log(logs);
  diagnostics::ReportCounters counters;
  // Two starts: the first finds the marker, the second does not.
  for (int start = 0; start < 2; ++start)
    record_start(log, diagnostics::take_crash_marker(logs), counters);
  std::vector<Json> records;
  // Asks for up to 10 lines when 3 are expected, so surplus records would show in the count. A
  // line that is not valid JSON makes the parse throw.
  for (const auto& line : diagnostics::app_log_tail(logs, 10)) records.push_back(Json::parse(line));
  // Two records from the first start, the start itself and then the crash, and one from the
  // second.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["code"], "app_started");
  EXPECT_EQ(records[0]["version"], "0.12.0");
  // These two values tie the test to a Linux x86_64 build.
  EXPECT_EQ(records[0]["os"], "linux");
  EXPECT_EQ(records[0]["arch"], "x86_64");
  EXPECT_EQ(records[1]["code"], "crashed_last_run");
  EXPECT_EQ(records[1]["version"], "0.11.2");
  EXPECT_EQ(records[1]["location"], "src/app/window:88");
  EXPECT_EQ(records[2]["code"], "app_started");
  // Counted once over both starts, in step with the single crash record.
  EXPECT_EQ(counters.count_of(diagnostics::ReportCode::crashed_last_run), 1u);
  // Taking the marker deletes it, which is what keeps a later start from reporting the same crash
  // again.
  EXPECT_FALSE(fs::exists(logs / "crashed.json"));
}

}  // namespace
}  // namespace qm::desktop
