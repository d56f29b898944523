// scripts/run as a user starts it, under a private X server and a bus with no
// keyring: the scripted model, then the application with its demonstration
// switch. The launcher passes its arguments on to the application, so
// WebKitWebDriver can start the launcher and drive the page it shows.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "harness.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parent's id from /proc/<pid>/stat, or -1.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return std::atoi(stat.c_str() + close + 4);
}

bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// `root` and every process below it.
std::set<pid_t> process_tree(pid_t root) {
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (!tree.contains(pid) && tree.contains(parent_of(pid)))
        grew = tree.insert(pid).second || grew;
    }
  }
  return tree;
}

std::string environment_of(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/environ");
}

bool bus_name_owned(const DesktopEnvironment& env, const std::string& name) {
  const fs::path log = env.home() / "name-probe.log";
  fs::remove(log);
  Child probe =
      spawn({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
            env.env(), log);
  probe.wait(5000ms);
  return read_file(log).find("boolean true") != std::string::npos;
}

TEST(Launcher, DemonstrationReachesThePageAndLeavesNothingBehind) {
  DesktopEnvironment env(/*with_keyring=*/false);
  const fs::path tmp = env.home() / "tmp";
  fs::create_directories(tmp);
  env.set("TMPDIR", tmp.string());
  env.set("QM_RUN_BIN", desktop_binary().parent_path().string());
  const char* source = std::getenv("QM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);

  {
    WebDriverSession s(env, {}, fs::path(source) / "scripts" / "run");
    const pid_t app = s.app_pid();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(s.wait_until("return !!document.body.dataset.ready;", 20000ms)) << s.execute(
        "return [document.body.dataset.ready, document.getElementById('errorToast').textContent, "
        "document.body.innerText.slice(0, 400)];");
    EXPECT_EQ(
        s.execute(
            "const b = document.getElementById('demoBadge'); return !b.hidden && b.textContent;"),
        "Demonstration");
    // The page is drawn with its own style sheet and fonts.
    EXPECT_EQ(s.execute("return getComputedStyle(document.body).fontFamily.split(',')[0];"),
              "Geist");

    // The processes the app starts (WebKit's) write under the launcher's
    // folder, and the token left the environment before any of them began.
    // (A process's own /proc environ shows what it was started with.)
    std::set<pid_t> children = process_tree(app);
    children.erase(app);
    ASSERT_FALSE(children.empty());
    for (pid_t child : children) {
      const std::string environ = std::string(1, '\0') + environment_of(child);
      EXPECT_EQ(environ.find("QUENMOOR_DEMONSTRATION_TOKEN"), std::string::npos) << child;
      EXPECT_NE(environ.find(std::string(1, '\0') + "HOME=" + tmp.string() + "/"),
                std::string::npos)
          << child;
    }

    // Every process the launcher started, before quitting.
    const pid_t launcher = parent_of(app);
    ASSERT_GT(launcher, 1);
    const std::set<pid_t> started = process_tree(launcher);
    EXPECT_GE(started.size(), 3u) << "the launcher, the model and the app at least";
    s.execute_async(
        "const d = arguments[0]; __QM__.invoke('test:window|close').then(() => d(1), () => d(0));");
    for (int i = 0; i < 300; ++i) {
      bool any = false;
      for (pid_t p : started) any = any || alive(p);
      if (!any) break;
      std::this_thread::sleep_for(50ms);
    }
    // Looked at before the session goes: the driver's end would end them all.
    for (pid_t p : started)
      EXPECT_FALSE(alive(p)) << "process " << p << " outlived the demonstration";
    EXPECT_TRUE(fs::is_empty(tmp)) << "the demonstration's folder is still there";
  }
  // The install key never went near a keyring: none was started on the bus.
  EXPECT_FALSE(bus_name_owned(env, "org.freedesktop.secrets"));
}

}  // namespace
}  // namespace qm::testing
