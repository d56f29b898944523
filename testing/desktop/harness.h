// The end-to-end harness of the desktop application: a temporary home, a
// private X server (Xvfb) and session bus (dbus-daemon), WebKitWebDriver, and
// a WebDriver session that starts the real executable with the test switch
// and drives its page. Every wait has a deadline; every process started here
// is ended here by its own id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace qm::testing {

// A child process, ended (SIGTERM, then SIGKILL) when this object goes.
class Child {
 public:
  Child() = default;
  Child(pid_t pid) : pid_(pid) {}  // NOLINT
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  void stop();
  // Waits for the child to end by itself, within `deadline` made patient
  // (below); its exit status, none on timeout.
  std::optional<int> wait(std::chrono::milliseconds deadline);

 private:
  pid_t pid_ = -1;
};

// Starts `argv` with `env` (whole environment), stdout and stderr to `log`.
Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& log);

class DesktopEnvironment {
 public:
  // With `with_keyring` false the private bus has no Secret Service at all.
  explicit DesktopEnvironment(bool with_keyring = true);
  ~DesktopEnvironment();
  const std::filesystem::path& home() const { return home_; }
  // The environment every process of the test runs with.
  std::map<std::string, std::string> env() const { return env_; }
  void set(const std::string& key, const std::string& value) { env_[key] = value; }
  // Whether the private bus has its own unlocked Secret Service
  // (gnome-keyring, secrets only), where the app keeps its install key.
  // Without one, the bus would start the system's keyring daemon, whose
  // first-use prompt nobody answers.
  bool keyring() const { return keyring_ready_; }

 private:
  bool start_keyring();

  std::filesystem::path home_;
  std::map<std::string, std::string> env_;
  Child xvfb_, bus_, keyring_;
  bool keyring_ready_ = false;
};

// Another login of the same user on the same display: a session bus and a
// Secret Service of its own over the same home and data folders (the
// keyring's file, so the same install key), so that the desktop's
// single-instance check cannot see the program of the first login.
class OtherSession {
 public:
  explicit OtherSession(const DesktopEnvironment& first);
  ~OtherSession();
  std::map<std::string, std::string> env() const { return env_; }
  bool keyring() const { return keyring_ready_; }

 private:
  std::map<std::string, std::string> env_;
  Child bus_, keyring_;
  bool keyring_ready_ = false;
};

// The executable under test.
std::filesystem::path desktop_binary();

// Readies `env` for the app started through the source tree's scripts/run,
// as a user starts the demonstration: a TMPDIR of its own (home/tmp),
// and the build's programs to run. The source tree (QM_SOURCE_DIR), or an
// empty path when it is not set.
std::filesystem::path prepare_demonstration_run(DesktopEnvironment& env);

// WebDriver's codes of the keys that have no character.
inline constexpr const char* kTab = "\uE004";
inline constexpr const char* kEnter = "\uE007";
inline constexpr const char* kShift = "\uE008";
inline constexpr const char* kControl = "\uE009";
inline constexpr const char* kEscape = "\uE00C";
inline constexpr const char* kArrowUp = "\uE013";
inline constexpr const char* kArrowDown = "\uE015";

// Asks for a session whose application the harness starts itself, with
// its remote inspector open, and WebKitWebDriver attaches to that: after
// WebKitWebDriver has deleted a session whose page's web process ended,
// `reattach` opens a new one on the same running application. Without it,
// WebKitWebDriver starts the application, for one session.
struct Reattachable {};

class WebDriverSession {
 public:
  // Starts WebKitWebDriver and a session on the application with `args`
  // (after the test switches); `binary` is what WebKitWebDriver starts (the
  // application, or a launcher that passes its arguments on to it).
  WebDriverSession(const DesktopEnvironment& env, const std::vector<std::string>& args,
                   const std::filesystem::path& binary = desktop_binary());
  WebDriverSession(const DesktopEnvironment& env, const std::vector<std::string>& args,
                   Reattachable);
  // The same in another login's session; its log is `log`.
  WebDriverSession(const OtherSession& other, const std::filesystem::path& log,
                   const std::vector<std::string>& args);
  ~WebDriverSession();

  // A new session on the running application once the page is ready again
  // (a reattachable session only); false when none came within `deadline`.
  bool reattach(std::chrono::milliseconds deadline);

  // Runs an async script (its last argument is the callback) in the current
  // frame; the value it answers.
  Json execute_async(const std::string& script, const Json& args = Json::array());
  Json execute(const std::string& script, const Json& args = Json::array());
  // Raw WebDriver call.
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr);
  std::string url();
  void switch_to_frame(const Json& id);
  void switch_to_parent();
  // The application's process id, asked through the test switch.
  pid_t app_pid() const { return app_pid_; }
  // Waits until `script` (sync, answering a boolean) holds, within
  // `deadline` made patient.
  bool wait_until(const std::string& script, std::chrono::milliseconds deadline);
  // Types `keys` as a user would, into whatever has the focus: each
  // character is pressed and released, and the WebDriver key codes (e.g.
  // kTab, kEnter) stand for their keys. `modifiers` (e.g. kControl) are held
  // down for the whole sequence. The WebDriver answer (null when it worked).
  Json press(const std::string& keys, const std::string& modifiers = "");
  // Performs WebDriver input actions (`sources`, the "actions" array of
  // input sources) in the current frame, then releases every key and
  // button. The WebDriver answer (null when it worked).
  Json perform_actions(const Json& sources);
  // The page's picture as the shell draws it, a PNG written to `path`;
  // false if none came.
  bool screenshot(const std::filesystem::path& path);
  // Resizes the window (its outer size, in CSS pixels).
  Json set_window_size(int width, int height);
  // Clicks the page's first element matching `selector` once it is drawn
  // (waiting up to 15 s); false when none came.
  bool click_when_there(const std::string& selector);

 private:
  void start_driver(const std::map<std::string, std::string>& env, const std::filesystem::path& log,
                    std::vector<std::string> argv);
  void open_app_session(const std::vector<std::string>& args, const std::filesystem::path& binary);
  // Opens a session with `capabilities` and waits for the bridge's first
  // answer; the error, or empty.
  std::string open_session(const Json& capabilities, std::chrono::milliseconds deadline);

  Child app_;  // the application, when the harness started it
  Child driver_;
  int port_ = 0;
  std::string session_;
  pid_t app_pid_ = -1;
  std::filesystem::path log_;
};

// A command through the page's bridge, answered as {"ok": value} or
// {"error": text}.
Json invoke(WebDriverSession& s, const std::string& cmd, const Json& args = Json::object());
// The window's theme set as the Appearance setting sets it ("light",
// "dark", or null for the system's), answered as invoke answers.
Json set_theme(WebDriverSession& s, const Json& theme);
// The test switch's view of the window (visible, ever_mapped, ...).
Json window_state(WebDriverSession& s);
// Whether the process has ended (gone, or a zombie waiting for its parent).
bool process_gone(pid_t pid);
// The keyring of `env` loses the app's install key, as a reset keyring
// would: the Secret Service's own removal, from this process. Empty when an
// entry was removed, else what went wrong.
std::string lose_install_key(const DesktopEnvironment& env);
// Presses Tab until the focus is on an element matching `selector`, as a
// keyboard user would move to it; false after `most` presses.
bool tab_to(WebDriverSession& s, const std::string& selector, int most = 60);
// Focuses `start`, presses Tab `presses` times as a keyboard user would, and
// answers what the focus missed inside `scope` (a selector): {"unreached":
// the visible, enabled controls in the tab order it never reached (leaving out those hidden before
// the first press), "no_ring": those it reached (in scope or not) that showed no focus ring,
// "count": how many controls there are}, each control as the start of its markup. Inside
// `ring_exempt` (a selector) the surrounding box draws the ring.
Json tab_through(WebDriverSession& s, const std::string& start, const std::string& scope,
                 int presses, const std::string& ring_exempt = "");
// Every violation axe-core (from the interface's node_modules in the source
// tree, QM_SOURCE_DIR) finds inside `scope` (a selector), whatever its
// impact, each as "id (impact): the first targets".
Json axe_violations(WebDriverSession& s, const std::string& scope);
// The window's picture, once a frame is drawn, as `dir`/`name`.png; false if
// none came.
bool picture(WebDriverSession& s, const std::filesystem::path& dir, const std::string& name);
// The window's pictures at 1280 × 800 and 1000 × 650, each in the light and
// the dark theme, as `dir`/`name`-<width>-<theme>.png; afterwards the window
// is 1280 × 800 again and follows the system's theme. The names of the
// pictures that did not come (empty when all did).
std::vector<std::string> pictures_in_both_themes(WebDriverSession& s,
                                                 const std::filesystem::path& dir,
                                                 const std::string& name);
// Creates a project named `title` from the first-run welcome's button, by
// keyboard, and waits until it is open with the message field focused. Empty
// when it was, else what went wrong.
std::string create_project_by_keyboard(WebDriverSession& s, const std::string& title);
// The start of the focused element's markup, for failure messages.
std::string focused_markup(WebDriverSession& s);
// Every wait for a state here (wait_until, wait_for, a process's start)
// lasts this many times the deadline it is given: a deadline is what the
// state takes on a quiet machine, and a two-core machine busy with a build
// or the rest of the suite takes several times that. A wait ends as soon as
// its state holds, so a passing test is no slower for it.
inline constexpr int kPatience = 4;
std::chrono::milliseconds patient(std::chrono::milliseconds deadline);
// Asks `condition` until it holds or `deadline` (made patient) passes; its
// last answer.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds deadline);

}  // namespace qm::testing
