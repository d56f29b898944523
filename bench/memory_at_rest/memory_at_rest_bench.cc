// The program's memory at rest and after use, each reading beside its
// floor. Three readings of the program and of every process under it (the
// web and network processes, a prepared Python sidecar if one is alive, a
// browser if one was started), each process printed:
//  1. the demonstration started as scripts/run starts it, its window on a
//     private display, nothing else done, QM_REST_SECONDS (30 unless set)
//     after its window's web process came up;
//  2. as long after a chat of 200 events was opened and closed
//     (long_chat_run.h);
//  3. QM_QUIET_SECONDS (60 unless set) after an ordinary session
//     (ordinary_session_run.h), beside the same program's reading at rest
//     before the session.
// The floor runs through all of them: a bare GTK and WebKitGTK window with
// a bridge of script messages like ours (memory_floor_window), read at the
// same moments. What the program's own process holds above the floor's is
// ours. Aims: the program's own process at most 10 MB above the floor at
// rest and 30 MB after use; all its processes at most 350 MB at rest, and
// after the session at most 400 MB and within 10% of their reading before
// it (the proportional set size is printed beside them). Under each of the
// program's processes go its largest mappings by resident size, to show
// where the memory is, and the largest stretches of its anonymous memory
// (process_memory.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/xvfb.h"
#include "long_chat_run.h"
#include "ordinary_session_run.h"
#include "process_memory.h"
#include "seed_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kOverFloorAtRestAimMb = 10;
constexpr double kOverFloorAfterUseAimMb = 30;
constexpr double kAllAtRestAimMb = 350;
constexpr double kAllAfterSessionAimMb = 400;
constexpr double kAfterSessionOverRestAim = 1.1;
// Each process's largest mappings are listed under it: where its memory is;
// then its anonymous memory's largest stretches, to tell a heap scattered in
// many pieces from a few large buffers.
constexpr size_t kMappingsShown = 8;
constexpr size_t kStretchesShown = 4;

// Starts `path` with `env` added to this process's environment; its
// standard input and output are pipes whose other ends go to `*in`/`*out`
// when asked for.
pid_t start(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env, int* in, int* out) {
  int to[2] = {-1, -1}, from[2] = {-1, -1};
  if ((in && pipe2(to, O_CLOEXEC) != 0) || (out && pipe2(from, O_CLOEXEC) != 0)) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (in) dup2(to[0], 0);
    if (out) dup2(from[1], 1);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  if (in) {
    close(to[0]);
    *in = to[1];
  }
  if (out) {
    close(from[1]);
    *out = from[0];
  }
  return pid;
}

// Asks `pid` to end and waits for it, killing it after ten seconds.
void end(pid_t pid) {
  if (pid <= 0) return;
  int status = 0;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

std::string read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < until) {
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      break;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  return {};
}

bool has_web_process(pid_t app) {
  for (const auto& p : qm::bench::process_tree_memory(app)) {
    if (p.name.rfind("WebKitWebProces", 0) == 0) return true;
  }
  return false;
}

// The sums of one process tree.
struct TreeMemory {
  double own_rss = 0;  // the root's
  double all_rss = 0, all_pss = 0;
};

// With QM_MEMORY_SMAPS_DIR set, each reading's /proc/<pid>/smaps of every
// process of the program is copied there (as <reading>-<pid>-<name>), to
// look into what the largest mappings hold.
void keep_smaps(const std::string& reading, const qm::bench::ProcessMemory& p) {
  const char* dir = std::getenv("QM_MEMORY_SMAPS_DIR");
  if (dir == nullptr || *dir == '\0') return;
  // Read as a stream: the kernel gives the file no size to copy by.
  std::ifstream in("/proc/" + std::to_string(p.pid) + "/smaps", std::ios::binary);
  std::ofstream out(fs::path(dir) / (reading + "-" + std::to_string(p.pid) + "-" + p.name),
                    std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
}

// Prints every process of the tree of `root`, each with its largest
// mappings (only the root's when `root_mappings_only`), and answers the sums.
TreeMemory print_tree(pid_t root, bool root_mappings_only, const std::string& reading) {
  TreeMemory sums;
  for (const auto& p : qm::bench::process_tree_memory(root)) {
    if (!root_mappings_only) keep_smaps(reading, p);
    std::printf("  %-18s pid %-7d RSS %7.1f MB  PSS %7.1f MB\n", p.name.c_str(), p.pid, p.rss_mb,
                p.pss_mb);
    if (!root_mappings_only || p.pid == root) {
      for (const auto& m : qm::bench::largest_mappings(p.pid, kMappingsShown)) {
        std::printf("      %7.1f MB %4d x %s\n", m.rss_mb, m.regions, m.name.c_str());
      }
      for (const auto& a : qm::bench::largest_anonymous_stretches(p.pid, kStretchesShown)) {
        std::printf("      %7.1f MB of %.1f MB anonymous in %d resident pieces%s\n", a.rss_mb,
                    a.reserved_mb, a.resident_pieces, a.executable ? ", code among them" : "");
      }
    }
    if (p.pid == root) sums.own_rss = p.rss_mb;
    sums.all_rss += p.rss_mb;
    sums.all_pss += p.pss_mb;
  }
  return sums;
}

// One reading of the program at `app` and of the floor at `floor`: each
// process, then the sums, their lines named with `after` ("" for the first
// reading) and held to `over_floor_aim` and `all_aim`.
TreeMemory report(const std::string& when, pid_t app, pid_t floor, const std::string& after,
                  double over_floor_aim, double all_aim) {
  std::printf("%s:\n", when.c_str());
  const TreeMemory ours = print_tree(app, false, after.empty() ? "at rest" : after.substr(1));
  std::printf(" the floor:\n");
  const TreeMemory base = print_tree(floor, true, "");
  std::printf("app RSS%s = %.1f MB\n", after.c_str(), ours.own_rss);
  std::printf("floor RSS%s = %.1f MB (all its processes %.1f MB)\n", after.c_str(), base.own_rss,
              base.all_rss);
  std::printf("app RSS over the floor%s = %.1f MB (aim: at most %.0f)\n", after.c_str(),
              ours.own_rss - base.own_rss, over_floor_aim);
  std::printf("all RSS%s = %.1f MB (aim: at most %.0f)\n", after.c_str(), ours.all_rss, all_aim);
  std::printf("all PSS%s = %.1f MB\n", after.c_str(), ours.all_pss);
  std::fflush(stdout);
  return ours;
}

// The floor window on `screen` (the program's when empty), its home under
// `folder`, once its page has sent and been answered; its standard input in
// `*in` (it ends when that closes).
pid_t start_floor(const fs::path& folder, const std::string& screen, int* in) {
  const fs::path home = folder / "floor";
  fs::create_directories(home);
  int out = -1;
  std::vector<std::string> env{
      "HOME=" + home.string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string()};
  if (!screen.empty()) env.push_back("DISPLAY=" + screen);
  const pid_t pid = start(QM_FLOOR_WINDOW_PATH, {}, env, in, &out);
  const bool ready = pid > 0 && read_line(out, 60s) == "ready";
  if (out >= 0) close(out);
  if (ready) return pid;
  std::fprintf(stderr, "the floor window did not start\n");
  end(pid);
  return -1;
}

// The first reading: the demonstration as scripts/run starts it, with the
// model at `router`. False when its window never came.
bool at_rest(const fs::path& folder, const std::string& router, const std::string& token, int rest,
             pid_t floor) {
  const fs::path own = folder / "demonstration";
  fs::create_directory(own);
  fs::permissions(own, fs::perms::owner_all);
  const pid_t app =
      start(QM_APP_PATH, {"--demonstration"},
            {"TMPDIR=" + own.string(), "QUENMOOR_DEMONSTRATION_FOLDER=" + own.string(),
             "QUENMOOR_DEMONSTRATION_ROUTER=" + router, "QUENMOOR_DEMONSTRATION_TOKEN=" + token},
            nullptr, nullptr);
  int status = 0;
  bool opened = false;
  for (int i = 0; i < 600 && !opened && app > 0; ++i) {
    if (waitpid(app, &status, WNOHANG) == app) break;
    opened = has_web_process(app);
    if (!opened) std::this_thread::sleep_for(50ms);
  }
  if (!opened) {
    std::fprintf(stderr, "the window's web process did not start\n");
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(rest));
    report("memory at rest, " + std::to_string(rest) + " s after the window opened", app, floor, "",
           kOverFloorAtRestAimMb, kAllAtRestAimMb);
  }
  end(app);
  return opened;
}

int seconds_from(const char* name, int otherwise) {
  const char* text = std::getenv(name);
  return text ? std::atoi(text) : otherwise;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == qm::bench::kSeedSwitch)
    return qm::bench::seed_chat_main(argc, argv);
  const int rest = seconds_from("QM_REST_SECONDS", 30);
  const int quiet = seconds_from("QM_QUIET_SECONDS", 60);
  // Without a display of the caller's, the floor gets a private screen of
  // its own: each window then has the keyboard focus, as a window in use
  // does, and WebKit keeps the same copy of the page in both processes
  // (only a focused window keeps it). On one screen only the program's
  // window would have it.
  const bool private_screens = std::getenv("DISPLAY") == nullptr;
  qm::bench::PrivateDisplay floor_display;
  const char* given = private_screens ? std::getenv("DISPLAY") : nullptr;
  const std::string floor_screen = given ? given : "";
  if (private_screens) unsetenv("DISPLAY");
  qm::bench::PrivateDisplay display;
  char tmpl[] = "/tmp/quenmoor-memory.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path folder = tmpl;
  const std::string token = "memory-at-rest-" + std::to_string(getpid());

  int model_in = -1, model_out = -1, floor_in = -1;
  const pid_t model =
      start(QM_DEMO_MODEL_PATH, {}, {"QUENMOOR_DEMO_TOKEN=" + token}, &model_in, &model_out);
  const std::string router = model > 0 ? read_line(model_out, 20s) : "";
  const pid_t floor = router.empty() ? -1 : start_floor(folder, floor_screen, &floor_in);
  bool ok = false;
  if (router.empty()) {
    std::fprintf(stderr, "the demonstration model did not start\n");
  } else if (floor > 0 && at_rest(folder, router, token, rest, floor)) {
    ok = qm::bench::after_long_chat(std::chrono::seconds(rest), [&](pid_t app) {
      report("memory at rest, " + std::to_string(rest) +
                 " s after a chat of 200 events was opened and closed",
             app, floor, " after a long chat", kOverFloorAfterUseAimMb, kAllAtRestAimMb);
    });
    double before = 0;
    ok = qm::bench::after_ordinary_session(
             router, token, std::chrono::seconds(rest), std::chrono::seconds(quiet),
             {[&](pid_t app) {
                before = report("memory before the session, " + std::to_string(rest) +
                                    " s after the page was ready",
                                app, floor, " before the session", kOverFloorAtRestAimMb,
                                kAllAtRestAimMb)
                             .all_rss;
              },
              [&](pid_t app) {
                const double after =
                    report("memory " + std::to_string(quiet) +
                               " s after an ordinary session (a chat of 2,000 events opened, "
                               "scrolled to its top and closed, three run_python runs, a "
                               "document previewed)",
                           app, floor, " after a session", kOverFloorAfterUseAimMb,
                           kAllAfterSessionAimMb)
                        .all_rss;
                std::printf("all RSS after a session over at rest = %.2fx (aim: at most %.1f)\n",
                            before > 0 ? after / before : 0.0, kAfterSessionOverRestAim);
                std::fflush(stdout);
              }}) &&
         ok;
  }
  if (floor_in >= 0) close(floor_in);
  end(floor);
  if (model_in >= 0) close(model_in);
  end(model);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return ok ? 0 : 1;
}
