/*
 * Runs the real application on a private display, session bus and optional keyring, and drives its
 * page over WebDriver. DesktopEnvironment starts the servers in order, each adding its address to
 * the environment that the next one and the application inherit. WebDriverSession then starts a
 * driver, opens a session and sends page scripts and key presses as HTTP calls, on which the free
 * helpers at the end are built. Child processes are started through one function that gives each
 * its own group and a mark, so that both an orderly stop and an abrupt end of the test can find
 * them.
 */
#include "harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include "file-guard/answers.h"
#include "keys/install_key.h"
#include "keys/keychain.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qm::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed because the process given this number must bind it itself; nothing reserves it
// after that, so it should be used at once.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// Reads what a child writes on `fd` up to a newline, within the deadline.
std::string read_line(int fd, std::chrono::milliseconds deadline) {
  // Reads one byte at a time so that nothing after the newline is taken, and polls in slices of
  // 100 ms so that the deadline is noticed. At the end of the stream or the deadline it returns
  // what has come so far, which callers read as a failed start when it is empty.
  std::string out;
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return out;
    out.push_back(c);
  }
  return out;
}

// What a test starts outlives it when the test is ended from outside (at
// its time limit, or a run stopped): each child leads a process group of
// its own, and its descendants (the application WebKitWebDriver starts, its
// web and network processes, the demonstration model, a bus's activated
// services) are further away still. So every process started here carries
// this test process's mark in its environment, which descendants inherit,
// and a guard outside the test, in a group of its own, waits for the test
// to go (the end of a pipe only the test holds, however it ended) and then
// kills every process still marked as this test's, with the group of each
// that leads one.
class Guard {
 public:
  // Built at the first spawn and kept for the life of the process, so one guard serves every
  // child.
  static Guard& get() {
    static Guard guard;
    return guard;
  }
  const std::string& mark() const { return mark_; }

 private:
  Guard() {
    std::random_device random;
    // The random numbers keep the mark distinct when a process id is used again by a later test.
    mark_ = "QM_E2E_OWNER=" + std::to_string(::getpid()) + "." + std::to_string(random()) +
            std::to_string(random());
    int ends[2];
    // Close-on-exec keeps the write end out of the programs started later; one that held it would
    // keep the guard waiting after the test had gone. If the pipe fails there is no guard, but
    // children still get the mark.
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    // Again while it finds some: one may have started another meanwhile.
    static constexpr const char* kScript =
        "m=$1; cat <&3 >/dev/null; "
        "for pass in 1 2 3 4; do found=; "
        "for e in $(grep -lzxF -- \"$m\" /proc/[0-9]*/environ 2>/dev/null); do "
        "d=${e%/environ}; p=${d#/proc/}; found=1; "
        "read -r s < \"$d/stat\" 2>/dev/null || continue; f=(${s##*) }); "
        "[ \"${f[2]}\" = \"$p\" ] && kill -KILL -- \"-$p\" 2>/dev/null; "
        "kill -KILL \"$p\" 2>/dev/null; "
        "done; [ -n \"$found\" ] || break; done; exit 0";
    // The strings are prepared before the fork, where allocating is still sound. The mark is
    // passed as an argument and not in the environment, so the script's search of environments
    // does not find the guard itself. In the script, cutting the stat line after its last ") "
    // leaves state, parent and group, so f[2] is the process group, and a process whose group
    // equals its own id leads one.
    std::vector<std::string> argv = {"/bin/bash", "-c", kScript, "qm-e2e-guard", mark_};
    std::vector<char*> a;
    for (auto& arg : argv) a.push_back(arg.data());
    a.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(ends[0]);
      ::close(ends[1]);
      return;
    }
    // The flag on descriptor 3 is cleared explicitly because dup2 does nothing when the read end
    // already is 3, and close-on-exec would then shut it.
    if (pid == 0) {
      // A group of its own: a stopped run's Ctrl-C ends the test, not it.
      ::setpgid(0, 0);
      ::dup2(ends[0], 3);
      ::fcntl(3, F_SETFD, 0);
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
      }
      // This closes the guard's own copy of the write end, without which its read would never end.
      // It also drops the pipe a caller may have opened for the child whose start created the
      // guard.
      for (int fd = 4; fd < 1024; ++fd) ::close(fd);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    // The write end is held, never written, until this process ends.
    ::close(ends[0]);
  }

  std::string mark_;
};

// Starts argv with exactly the given environment plus the mark, and with its output appended to
// log. keep_fd is the one descriptor above 2 that the child inherits, or -1 for none. Parent and
// child both set the process group, so it exists whichever of them runs first, and Child::stop can
// signal the whole group.
Child spawn_with_fd(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env, const fs::path& log,
                    int keep_fd) {
  Guard& guard = Guard::get();
  std::vector<std::string> env_text;
  // An owner already in the map is dropped, so that the child carries one mark, the one this
  // test's guard looks for.
  for (const auto& [k, v] : env)
    if (k != "QM_E2E_OWNER") env_text.push_back(k + "=" + v);
  env_text.push_back(guard.mark());
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    // Append mode lets several processes share a log, as the application and its driver do with
    // app.log, without writing over each other.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // A child that inherited the write end of another child's pipe would keep its reader from
    // seeing the end of the stream.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) ::close(fd);
    // A bare program name is looked up on the test process's own PATH, not the one in env. When
    // the program cannot be run, the child ends with status 127.
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env_text) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    ::execvpe(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return Child(pid);
}

}  // namespace

// The child held so far is stopped first. The source is left without a process id, so that two
// objects never signal the same process.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

// Gives the exit status, or 128 plus the signal number as a shell does: a child killed by SIGKILL,
// signal 9, gives 137. Nothing is returned when there is no child or when it still runs at the
// deadline, which is stretched by patient.
std::optional<int> Child::wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + patient(deadline);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the number may belong to another process, so it is forgotten at once and
      // cannot be signalled by a later stop.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

void Child::stop() {
  // This check also protects the negated ids below: zero would signal the test's own group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  // The group gets three seconds, stretched by patient, to end after SIGTERM. Reaching SIGKILL
  // means that wait did not reap the child, so pid_ is still its id; the blocking waitpid then
  // leaves no zombie.
  if (!wait(3000ms)) {
    ::kill(-pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log) {
  return spawn_with_fd(argv, env, log, -1);
}

// The variable wins over the path fixed at build time, so a test can be pointed at another build.
fs::path desktop_binary() {
  const char* bin = std::getenv("QM_DESKTOP_BINARY");
  return bin ? fs::path(bin) : fs::path(QM_DESKTOP_BINARY_DEFAULT);
}

// Puts temporary files under the environment's home, so that they are removed with it. Call it
// before opening a session, which hands the environment on as it stands then. The result is empty
// when QM_SOURCE_DIR is not set.
fs::path prepare_demonstration_run(DesktopEnvironment& env) {
  const fs::path tmp = env.home() / "tmp";
  fs::create_directories(tmp);
  env.set("TMPDIR", tmp.string());
  env.set("QM_RUN_BIN", desktop_binary().parent_path().string());
  const char* source = std::getenv("QM_SOURCE_DIR");
  return source ? fs::path(source) : fs::path();
}

namespace {

// A Secret Service of its own on the bus of `env`, secrets only, unlocked
// with the test password; whether it answered on the bus.
bool start_keyring_on(const std::map<std::string, std::string>& env, const fs::path& logs,
                      Child& keyring) {
  // The daemon reads the new keyring's password from its standard input.
  keyring = spawn({"bash", "-c",
                   "printf quenmoor-test | exec gnome-keyring-daemon --foreground --unlock "
                   "--components=secrets"},
                  env, logs / "keyring.log");
  const fs::path probe_log = logs / "keyring-probe.log";
  // Up to 200 probes with 50 ms between them. The log is removed before each one because spawn
  // appends to it, and an earlier answer would otherwise be read again.
  for (int i = 0; i < 200; ++i) {
    fs::remove(probe_log);
    Child probe = spawn({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                         "string:org.freedesktop.secrets"},
                        env, probe_log);
    // A status of zero says only that the bus replied. The name has an owner once the printed
    // reply holds "boolean true"; until then the loop goes on.
    if (probe.wait(5000ms) == 0) {
      std::ifstream log(probe_log);
      const std::string text((std::istreambuf_iterator<char>(log)),
                             std::istreambuf_iterator<char>());
      if (text.find("boolean true") != std::string::npos) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A session bus of its own with the environment `env`; its address, empty
// when it did not start.
std::string start_bus(const std::map<std::string, std::string>& env, const fs::path& log,
                      Child& bus) {
  // A plain pipe, because the daemon must inherit the write end across exec. The parent closes its
  // own copy after the spawn, so a daemon that dies early ends the stream and read_line returns
  // without waiting out the deadline.
  int bfd[2];
  if (::pipe(bfd) != 0) throw std::runtime_error("pipe failed");
  bus = spawn_with_fd(
      {"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(bfd[1])}, env,
      log, bfd[1]);
  ::close(bfd[1]);
  std::string address = read_line(bfd[0], patient(30s));
  ::close(bfd[0]);
  return address;
}

}  // namespace

DesktopEnvironment::DesktopEnvironment(bool with_keyring) {
  char tmpl[] = "/tmp/qm-e2e-XXXXXX";
  home_ = ::mkdtemp(tmpl);
  // The runtime folder must be open to its owner only, as the XDG rules for XDG_RUNTIME_DIR ask.
  fs::create_directories(home_ / "run");
  fs::permissions(home_ / "run", fs::perms::owner_all);
  // The environment is written from nothing apart from PATH, so the display, bus and settings of
  // the desktop running the tests do not reach the application.
  env_ = {{"HOME", home_.string()},
          {"XDG_CONFIG_HOME", (home_ / "config").string()},
          {"XDG_DATA_HOME", (home_ / "data").string()},
          {"XDG_CACHE_HOME", (home_ / "cache").string()},
          {"XDG_RUNTIME_DIR", (home_ / "run").string()},
          {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
          {"LANG", "C.UTF-8"},
          {"NO_AT_BRIDGE", "1"},
          {"GTK_A11Y", "none"},
          {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
          // The app's GTK and WebKit libraries keep caches until exit.
          {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"},
          {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"}};

  // The waits below end as soon as the server answers; they are long because
  // the full suite starts many displays, buses and webviews at once.
  int xfd[2];
  if (::pipe(xfd) != 0) throw std::runtime_error("pipe failed");
  // With -displayfd the server picks a free display number itself and writes it to the pipe, so
  // tests running side by side do not collide. A line reading 99 becomes the display :99.
  xvfb_ = spawn_with_fd({"Xvfb", "-displayfd", std::to_string(xfd[1]), "-screen", "0",
                         "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                        env_, home_ / "xvfb.log", xfd[1]);
  ::close(xfd[1]);
  std::string display = read_line(xfd[0], patient(30s));
  ::close(xfd[0]);
  if (display.empty()) throw std::runtime_error("Xvfb did not start");
  env_["DISPLAY"] = ":" + display;

  // Started after DISPLAY is set, since services that the bus activates inherit the bus's
  // environment.
  std::string address = start_bus(env_, home_ / "dbus.log", bus_);
  if (address.empty()) throw std::runtime_error("dbus-daemon did not start");
  env_["DBUS_SESSION_BUS_ADDRESS"] = address;
  // A keyring that does not start throws nothing; the flag lets a test skip itself instead.
  if (with_keyring) keyring_ready_ = start_keyring();
}

bool DesktopEnvironment::start_keyring() { return start_keyring_on(env_, home_, keyring_); }

// Copies the first environment, so home, data and display are shared while the bus, the runtime
// folder and the keyring are separate. Its folders lie in the first one's home, which that
// environment's destructor removes, so this object must go first.
OtherSession::OtherSession(const DesktopEnvironment& first) : env_(first.env()) {
  // Its own runtime folder, where its keyring's control socket goes.
  const fs::path run = first.home() / "run-other";
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all);
  env_["XDG_RUNTIME_DIR"] = run.string();
  const fs::path logs = first.home() / "other";
  fs::create_directories(logs);
  const std::string address = start_bus(env_, logs / "dbus.log", bus_);
  if (address.empty()) throw std::runtime_error("the other session's dbus-daemon did not start");
  env_["DBUS_SESSION_BUS_ADDRESS"] = address;
  if (first.keyring()) keyring_ready_ = start_keyring_on(env_, logs, keyring_);
}

OtherSession::~OtherSession() {
  keyring_.stop();
  bus_.stop();
}

// Stops the servers in the reverse of their starting order, so that none loses the one it depends
// on while it still runs.
DesktopEnvironment::~DesktopEnvironment() {
  keyring_.stop();
  bus_.stop();
  xvfb_.stop();
  // Setting QM_E2E_KEEP to anything leaves the folder and its logs to be looked at. The error code
  // keeps a failed removal from throwing out of the destructor.
  if (!std::getenv("QM_E2E_KEEP")) {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
}

// argv must hold at least the program's name, as the port option is inserted right after it. The
// driver is polled until /status gets an HTTP answer, whatever that answer says.
void WebDriverSession::start_driver(const std::map<std::string, std::string>& env,
                                    const fs::path& log, std::vector<std::string> argv) {
  port_ = free_port();
  log_ = log;
  argv.insert(argv.begin() + 1, "--port=" + std::to_string(port_));
  driver_ = spawn(argv, env, log_);
  httplib::Client probe("127.0.0.1", port_);
  bool up = false;
  for (const auto until = std::chrono::steady_clock::now() + patient(5s);
       !up && std::chrono::steady_clock::now() < until;) {
    if (probe.Get("/status"))
      up = true;
    else
      std::this_thread::sleep_for(25ms);
  }
  if (!up) throw std::runtime_error("WebKitWebDriver did not start");
}

// Returns an empty string on success and otherwise the reason. When the page does not get ready,
// the new session is deleted again so that a later attempt, as in reattach, can open one.
std::string WebDriverSession::open_session(const Json& capabilities,
                                           std::chrono::milliseconds deadline) {
  Json reply = call("POST", "/session", capabilities);
  if (!reply.contains("value") || !reply["value"].contains("sessionId"))
    return "no WebDriver session: " + reply.dump();
  session_ = reply["value"]["sessionId"];
  // The page is ready once the bridge has answered its first call.
  if (!wait_until("return !!document.body && document.body.dataset.bridge === 'ready';",
                  deadline)) {
    call("DELETE", "/session/" + session_);
    return "the page never became ready";
  }
  return "";
}

WebDriverSession::WebDriverSession(const DesktopEnvironment& env,
                                   const std::vector<std::string>& args, const fs::path& binary) {
  // The driver launches the application itself here, so the log also takes the application's
  // output.
  start_driver(env.env(), env.home() / "app.log", {"WebKitWebDriver"});
  open_app_session(args, binary);
}

WebDriverSession::WebDriverSession(const OtherSession& other, const fs::path& log,
                                   const std::vector<std::string>& args) {
  start_driver(other.env(), log, {"WebKitWebDriver"});
  open_app_session(args, desktop_binary());
}

void WebDriverSession::open_app_session(const std::vector<std::string>& args,
                                        const fs::path& binary) {
  Json app_args = Json::array({"--test-harness", "--automation"});
  for (const auto& a : args) app_args.push_back(a);
  Json caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", app_args}}}}}}}};
  if (std::string failed = open_session(caps, 60000ms); !failed.empty())
    throw std::runtime_error(failed);
  // The driver is the application's parent, so the process id has to be asked of the application.
  // A refused call gives -1, which the destructor does not signal.
  app_pid_ =
      execute_async("const d=arguments[0]; __QM__.invoke('test:app|pid').then(d, e => d(-1));")
          .get<int>();
}

WebDriverSession::WebDriverSession(const DesktopEnvironment& env,
                                   const std::vector<std::string>& args, Reattachable) {
  // Here the test starts the application itself and the driver connects to its inspector port. The
  // process therefore does not depend on one WebDriver session, and reattach can open another on
  // it.
  const int inspector_port = free_port();
  const std::string inspector = "127.0.0.1:" + std::to_string(inspector_port);
  auto app_env = env.env();
  app_env["WEBKIT_INSPECTOR_SERVER"] = inspector;
  std::vector<std::string> argv = {desktop_binary().string(), "--test-harness", "--automation"};
  argv.insert(argv.end(), args.begin(), args.end());
  app_ = spawn(argv, app_env, env.home() / "app.log");
  // The inspector listens once the application's web context is made.
  bool listening = false;
  // Connecting is tried until it succeeds, because the driver started next needs a listening
  // target. Each try uses a new socket.
  for (const auto until = std::chrono::steady_clock::now() + patient(30s);
       !listening && std::chrono::steady_clock::now() < until;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(inspector_port));
    listening = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  if (!listening) throw std::runtime_error("the application's inspector never listened");
  start_driver(env.env(), env.home() / "app.log",
               {"WebKitWebDriver", "--target=" + inspector, "--replace-on-new-session"});
  if (std::string failed = open_session({{"capabilities", Json::object()}}, 60000ms);
      !failed.empty())
    throw std::runtime_error(failed);
  app_pid_ = app_.pid();
}

// False at once for a session whose application was launched by the driver, as app_ is then empty.
// The deadline is checked between attempts, and one attempt may wait a stretched five seconds for
// the page, so the call can return later than asked.
bool WebDriverSession::reattach(std::chrono::milliseconds deadline) {
  if (app_.pid() <= 0) return false;
  // The first attempts may come while the page is still loading again.
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (open_session({{"capabilities", Json::object()}}, 5000ms).empty()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// The application is asked to end before its driver is stopped. An id of zero or less is passed
// over.
WebDriverSession::~WebDriverSession() {
  if (app_pid_ > 0) ::kill(app_pid_, SIGTERM);
  driver_.stop();
}

// Returns an object with a "value" even when no reply comes or the body is not JSON; the value
// then holds an "error". Callers can thus index the result directly, and a failed call shows up as
// an unexpected value and not as an exception. A POST without a body sends an empty object, which
// WebDriver requires.
Json WebDriverSession::call(const std::string& method, const std::string& path, const Json& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  httplib::Result r = method == "GET"      ? client.Get(path)
                      : method == "DELETE" ? client.Delete(path)
                                           : client.Post(path, body.is_null() ? "{}" : body.dump(),
                                                         "application/json");
  if (!r) return Json{{"value", {{"error", "no reply"}}}};
  Json j = Json::parse(r->body, nullptr, false);
  return j.is_discarded() ? Json{{"value", {{"error", r->body}}}} : j;
}

// The page gets a callback as the last of its arguments, and the result is what the script hands
// to it.
Json WebDriverSession::execute_async(const std::string& script, const Json& args) {
  return call("POST", "/session/" + session_ + "/execute/async",
              {{"script", script}, {"args", args}})["value"];
}

// A promise returned by the script is awaited before the reply, which the waits for animation
// frames rely on.
Json WebDriverSession::execute(const std::string& script, const Json& args) {
  return call("POST", "/session/" + session_ + "/execute/sync",
              {{"script", script}, {"args", args}})["value"];
}

std::string WebDriverSession::url() {
  Json v = call("GET", "/session/" + session_ + "/url")["value"];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

void WebDriverSession::switch_to_frame(const Json& id) {
  call("POST", "/session/" + session_ + "/frame", {{"id", id}});
}

void WebDriverSession::switch_to_parent() {
  call("POST", "/session/" + session_ + "/frame/parent", Json::object());
}

// Only the JSON value true ends the wait. A script that throws, for example while the page is
// still loading, yields an error object and counts as not yet. The script may run many times, so
// one with side effects must return true as soon as it has done its work.
bool WebDriverSession::wait_until(const std::string& script, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + patient(deadline);
  while (std::chrono::steady_clock::now() < until) {
    if (execute(script) == true) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The DELETE releases whatever keys or buttons the actions left down, so that they do not leak
// into the next call. The returned value is that of the actions themselves.
Json WebDriverSession::perform_actions(const Json& sources) {
  Json v = call("POST", "/session/" + session_ + "/actions", Json{{"actions", sources}})["value"];
  call("DELETE", "/session/" + session_ + "/actions");
  return v;
}

// Modifiers are held down around all of the keys: a comma with kControl becomes Control down,
// comma down, comma up, Control up.
Json WebDriverSession::press(const std::string& keys, const std::string& modifiers) {
  Json actions = Json::array();
  auto key = [&](const char* type, const std::string& value) {
    actions.push_back({{"type", type}, {"value", value}});
  };
  // One action per code point: a key is one character, however many bytes.
  auto each = [](const std::string& text, auto&& f) {
    for (size_t i = 0; i < text.size();) {
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so n grows over them. The two bytes
      // of "é" give n = 2 and one key, and WebDriver's special keys are three bytes each.
      size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
      f(text.substr(i, n));
      i += n;
    }
  };
  each(modifiers, [&](const std::string& m) { key("keyDown", m); });
  each(keys, [&](const std::string& k) {
    key("keyDown", k);
    key("keyUp", k);
  });
  each(modifiers, [&](const std::string& m) { key("keyUp", m); });
  Json body = {
      {"actions", Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}};
  Json v = call("POST", "/session/" + session_ + "/actions", body)["value"];
  call("DELETE", "/session/" + session_ + "/actions");
  return v;
}

bool WebDriverSession::screenshot(const fs::path& path) {
  // The picture comes from the application's own test command as base64 text. A refused command
  // gives null, and the function returns false without touching the file.
  Json v = execute_async(
      "const d = arguments[0]; __QM__.invoke('test:window|snapshot').then(d, () => d(null));");
  if (!v.is_string()) return false;
  const std::optional<std::string> png = fileguard::decode_canonical_base64(v.get<std::string>());
  if (!png || png->empty()) return false;
  std::ofstream out(path, std::ios::binary);
  out << *png;
  return static_cast<bool>(out);
}

// Clicks through the page's click(), not a pointer, so the element need not be in view and the
// page sees no user gesture. Code that needs a real gesture should use press.
bool WebDriverSession::click_when_there(const std::string& selector) {
  if (!wait_until("return !!document.querySelector(" + Json(selector).dump() + ");", 15000ms))
    return false;
  // The element is looked up again here, so one that a redraw removed after the wait makes this
  // return false.
  return execute("document.querySelector(arguments[0]).click(); return true;",
                 Json::array({selector})) == true;
}

Json WebDriverSession::set_window_size(int width, int height) {
  return call("POST", "/session/" + session_ + "/window/rect",
              {{"width", width}, {"height", height}})["value"];
}

namespace {

// An undefined result is turned into null because JSON would drop the key, and callers compare
// with an "ok" that holds null.
constexpr const char* kInvoke = R"JS(
  const [cmd, args, done] = arguments;
  __QM__.invoke(cmd, args).then(v => done({ok: v === undefined ? null : v}), e => done({error: String(e)}));
)JS";

}  // namespace

// Gives an object with either "ok" or "error", so a refused command can be compared like any other
// result. When the driver itself fails, the error object comes from call.
Json invoke(WebDriverSession& s, const std::string& cmd, const Json& args) {
  return s.execute_async(kInvoke, Json::array({cmd, args}));
}

Json set_theme(WebDriverSession& s, const Json& theme) {
  return invoke(s, "core:window|set_theme", Json{{"theme", theme}});
}

Json window_state(WebDriverSession& s) { return invoke(s, "test:window|state")["ok"]; }

// A zombie counts as gone, since it has ended and only waits to be reaped.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain them, so the last one is sought.
  // In "12 (a) b) Z 1" the state is the Z two characters after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Stretches each deadline by one shared factor. A wait that succeeds still ends early, so the
// factor costs time only on failure.
std::chrono::milliseconds patient(std::chrono::milliseconds deadline) {
  return kPatience * deadline;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + patient(deadline);
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look after the deadline, so the condition is tested at least once even with a deadline
  // of zero.
  return condition();
}

// The focus is tested before each press, so a control that already has it needs none. With most =
// 3, a control up to two presses away is found.
bool tab_to(WebDriverSession& s, const std::string& selector, int most) {
  for (int i = 0; i < most; ++i) {
    if (s.execute("return document.activeElement.matches(arguments[0]);",
                  Json::array({selector})) == true)
      return true;
    s.press(kTab);
  }
  return false;
}

// Walks the page with Tab from start and reports the visible controls in scope that were not
// reached, the focused elements that showed no focus ring, and the number of controls judged.
// presses should be large enough to go round the whole scope, or controls beyond the last press
// are listed as unreached.
Json tab_through(WebDriverSession& s, const std::string& start, const std::string& scope,
                 int presses, const std::string& ring_exempt) {
  // What has the focus after each press, read from the page: a control
  // whose focus sits in its own shadow tree (a time field) fires no focusin
  // here.
  //
  // A control the scope hid before the first press is left out: one that
  // shows only while the walk has scrolled the view (Jump to latest, while a
  // message high in the chat has the focus) is not part of the view the
  // user started from, and hides again before the walk comes round to it.
  // Controls are judged at the end, since a redraw may replace them.
  const Json focused = s.execute(R"JS(
    const [start, exempt, scope] = arguments;
    const el = document.querySelector(start);
    if (!el) return false;
    window.__tabShown = e =>
      e.tabIndex >= 0 && !e.disabled && !e.closest('[inert]') && e.getClientRects().length &&
      getComputedStyle(e).visibility === 'visible';
    window.__tabAll = scope => {
      const root = document.querySelector(scope);
      return root ? [...root.querySelectorAll('button, textarea, input, select, a[href], [tabindex]')] : null;
    };
    window.__tabHidden = new Set((window.__tabAll(scope) || []).filter(e => !window.__tabShown(e)));
    el.focus();
    window.__tabbed = [];
    window.__tabNote = () => {
      const e = document.activeElement;
      if (!e || e === document.body) return;
      const cs = getComputedStyle(e);
      const ring = (cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0) ||
                   cs.boxShadow !== 'none' || (!!exempt && !!e.closest(exempt));
      window.__tabbed.push({el: e, ring});
    };
    return document.activeElement === el;
  )JS",
                                 Json::array({start, ring_exempt, scope}));
  if (focused != true) return {{"error", "could not focus " + start}};
  for (int i = 0; i < presses; ++i) {
    s.press(kTab);
    // Noted after every press, as the page keeps no history of the focus; the final script reads
    // the collected list.
    s.execute("window.__tabNote(); return null;");
  }
  // The starting control counts as reached, since it had the focus before the first note. Elements
  // visited twice are listed once under no_ring when their markup is the same.
  return s.execute(R"JS(
    const [scope, start] = arguments;
    const all = window.__tabAll(scope);
    if (!all) return {error: 'no ' + scope};
    const controls = all.filter(e => window.__tabShown(e) && !window.__tabHidden.has(e));
    const reached = new Set(window.__tabbed.map(f => f.el));
    reached.add(document.querySelector(start));
    const describe = e => e.outerHTML.slice(0, 100);
    return {unreached: controls.filter(e => !reached.has(e)).map(describe),
            no_ring: [...new Set(window.__tabbed.filter(f => !f.ring).map(f => describe(f.el)))],
            count: controls.length};
  )JS",
                   Json::array({scope, start}));
}

// Gives one line for each rule broken, with at most three of its places. Trouble with loading axe
// or finding the scope is returned as an entry too, so a test that expects an empty list fails
// instead of passing unchecked. The library stays in the page, and a reload makes the next call
// load it again.
Json axe_violations(WebDriverSession& s, const std::string& scope) {
  if (s.execute("return typeof window.axe;") != "object") {
    const char* source = std::getenv("QM_SOURCE_DIR");
    if (source == nullptr) return Json::array({"QM_SOURCE_DIR is not set"});
    std::ifstream in(fs::path(source) / "apps/desktop/ui/node_modules/axe-core/axe.min.js");
    const std::string axe{std::istreambuf_iterator<char>(in), {}};
    if (axe.empty()) return Json::array({"axe-core is not in the source tree"});
    // The line break keeps the return from being swallowed if the library's text ends in a line
    // comment.
    s.execute(axe + "\nreturn null;");
  }
  return s.execute_async(R"JS(
    const [scope, done] = arguments;
    if (typeof window.axe !== 'object') return done(['axe-core did not load']);
    const root = document.querySelector(scope);
    if (!root) return done(['no ' + scope]);
    axe.run(root, {resultTypes: ['violations']}).then(r => done(r.violations
        .map(v => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(', ')}`)),
      e => done([String(e)]));
  )JS",
                         Json::array({scope}));
}

bool picture(WebDriverSession& s, const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  // Waits for a frame so that the latest change is drawn. The result is ignored: a picture is
  // attempted even when the frame is late.
  s.wait_until("return new Promise(r => requestAnimationFrame(() => r(true)));",
               std::chrono::seconds(2));
  return s.screenshot(dir / (name + ".png"));
}

// Takes four pictures, two window sizes in two themes, named like "about-1280-light", and returns
// the names of those that failed. An empty list means that all were written.
std::vector<std::string> pictures_in_both_themes(WebDriverSession& s, const fs::path& dir,
                                                 const std::string& name) {
  std::vector<std::string> missing;
  for (const auto& [w, h] : {std::pair{1280, 800}, std::pair{1000, 650}}) {
    s.set_window_size(w, h);
    for (const char* theme : {"light", "dark"}) {
      const std::string shot = name + "-" + std::to_string(w) + "-" + theme;
      const bool dark = theme[0] == 'd';
      // The theme and the size take effect some time after their calls, so the page is asked until
      // it reports both. At 1000 this waits until the window has shrunk from 1280.
      if (set_theme(s, theme) != Json{{"ok", nullptr}} ||
          !s.wait_until(std::string("return ") + (dark ? "" : "!") +
                            "matchMedia('(prefers-color-scheme: dark)').matches && "
                            "innerWidth <= " +
                            std::to_string(w) + ";",
                        std::chrono::seconds(5)) ||
          !picture(s, dir, shot))
        missing.push_back(shot);
    }
  }
  // Puts back the unforced theme and the usual size, then waits for a frame, so that later steps
  // do not start in the last picture's state.
  set_theme(s, nullptr);
  s.set_window_size(1280, 800);
  s.wait_until("return new Promise(r => requestAnimationFrame(() => r(true)));",
               std::chrono::seconds(2));
  return missing;
}

// Returns an empty string on success, else the step that failed with the markup of the focused
// element. Each step waits for the focus before typing, because keys go to whatever has it.
std::string create_project_by_keyboard(WebDriverSession& s, const std::string& title) {
  if (!tab_to(s, "[data-act='create']")) return "no Create project button: " + focused_markup(s);
  s.press(kEnter);
  if (!s.wait_until("return document.activeElement.name === 'title';", std::chrono::seconds(10)))
    return "the title field never took the focus: " + focused_markup(s);
  s.press(title + kEnter);
  if (!s.wait_until("return document.getElementById('projectName').textContent === " +
                        Json(title).dump() + " && document.activeElement.id === 'prompt';",
                    std::chrono::seconds(15)))
    return "the project never opened with the message field focused: " + focused_markup(s);
  return "";
}

std::string focused_markup(WebDriverSession& s) {
  // dump is used instead of taking a string, so an error object from the page is shown as well and
  // nothing throws.
  return s.execute("return document.activeElement.outerHTML.slice(0, 160);").dump();
}

// Removes the install key from the test's keyring and returns an empty string, or the reason when
// that failed.
std::string lose_install_key(const DesktopEnvironment& env) {
  // The keychain runs in the test process, so this process's own environment must name the private
  // bus before the keychain connects; otherwise it would look for the key on the bus of the
  // desktop running the tests.
  setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  keys::LibsecretKeychain keychain;
  auto removed = keychain.remove(keys::kInstallKeyService, keys::kInstallKeyAccount);
  if (!removed.ok()) return removed.error().full_text();
  // A removal that succeeds but found nothing is reported too, since a test relying on a lost key
  // would otherwise prove nothing.
  return *removed ? std::string() : "the keyring held no install key";
}

}  // namespace qm::testing
