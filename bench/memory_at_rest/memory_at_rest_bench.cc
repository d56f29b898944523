// The program's memory at rest: the demonstration started as scripts/run
// starts it, its window on a private display, nothing else done. Once the
// window's web process is up it waits QM_REST_SECONDS (30 unless set), then
// reads the memory of the program and of every process under it (the web
// and network processes, a prepared Python sidecar if one is alive, a
// browser if one was started) and prints each and the sums. Then it reads
// them again in a second run, after a chat of 200 events has been opened
// and closed (long_chat_run.h). Aims, for both readings: the program's own
// process at most 100 MB resident, all of them together at most 350 MB
// (the proportional set size is printed beside it). Under each process go
// its largest mappings by resident size, to show where the memory is.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/xvfb.h"
#include "long_chat_run.h"
#include "process_memory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kAppAimMb = 100;
constexpr double kAllAimMb = 350;
// Each process's largest mappings are listed under it: where its memory is.
constexpr size_t kMappingsShown = 8;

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

// `after` names the reading in the sums' lines ("" for the first).
void report(const char* when, pid_t app, const std::string& after) {
  const auto tree = qm::bench::process_tree_memory(app);
  std::printf("%s:\n", when);
  double app_rss = 0, all_rss = 0, all_pss = 0;
  for (const auto& p : tree) {
    std::printf("  %-18s pid %-7d RSS %7.1f MB  PSS %7.1f MB\n", p.name.c_str(), p.pid, p.rss_mb,
                p.pss_mb);
    for (const auto& m : qm::bench::largest_mappings(p.pid, kMappingsShown)) {
      std::printf("      %7.1f MB %4d x %s\n", m.rss_mb, m.regions, m.name.c_str());
    }
    if (p.pid == app) app_rss = p.rss_mb;
    all_rss += p.rss_mb;
    all_pss += p.pss_mb;
  }
  std::printf("app RSS%s = %.1f MB (aim: at most %.0f)\n", after.c_str(), app_rss, kAppAimMb);
  std::printf("all RSS%s = %.1f MB (aim: at most %.0f)\n", after.c_str(), all_rss, kAllAimMb);
  std::printf("all PSS%s = %.1f MB\n", after.c_str(), all_pss);
  std::fflush(stdout);
}

}  // namespace

int main() {
  const char* rest_env = std::getenv("QM_REST_SECONDS");
  const int rest = rest_env ? std::atoi(rest_env) : 30;
  qm::bench::PrivateDisplay display;
  char tmpl[] = "/tmp/quenmoor-memory.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path folder = tmpl;
  const std::string token = "memory-at-rest-" + std::to_string(getpid());

  int model_in = -1, model_out = -1;
  const pid_t model =
      start(QM_DEMO_MODEL_PATH, {}, {"QUENMOOR_DEMO_TOKEN=" + token}, &model_in, &model_out);
  const std::string router = read_line(model_out, 20s);
  if (model < 0 || router.empty()) {
    std::fprintf(stderr, "the demonstration model did not start\n");
    return 1;
  }
  const pid_t app =
      start(QM_APP_PATH, {"--demonstration"},
            {"TMPDIR=" + folder.string(), "QUENMOOR_DEMONSTRATION_FOLDER=" + folder.string(),
             "QUENMOOR_DEMONSTRATION_ROUTER=" + router, "QUENMOOR_DEMONSTRATION_TOKEN=" + token},
            nullptr, nullptr);
  int status = 0;
  bool opened = false;
  for (int i = 0; i < 600 && !opened; ++i) {
    if (waitpid(app, &status, WNOHANG) == app) break;
    opened = has_web_process(app);
    if (!opened) std::this_thread::sleep_for(50ms);
  }
  if (!opened) {
    std::fprintf(stderr, "the window's web process did not start\n");
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(rest));
    report(("memory at rest, " + std::to_string(rest) + " s after the window opened").c_str(), app,
           "");
  }
  kill(app, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(app, &status, WNOHANG) == app) break;
    std::this_thread::sleep_for(50ms);
    if (i == 199) {
      kill(app, SIGKILL);
      waitpid(app, &status, 0);
    }
  }
  close(model_in);
  kill(model, SIGTERM);
  waitpid(model, &status, 0);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!opened) return 1;
  const bool second = qm::bench::after_long_chat(std::chrono::seconds(rest), [rest](pid_t pid) {
    report(("memory at rest, " + std::to_string(rest) +
            " s after a chat of 200 events was opened and closed")
               .c_str(),
           pid, " after a long chat");
  });
  return second ? 0 : 1;
}
