// Python in the sandbox against its anchors, each pair in the same run:
// - 3,000,000 pure-Python additions in pyodide with the fuel pass against
//   the host's python3 (aim: at most 4x), and against the same pyodide
//   without the pass in the same Node.js (aim: at most 1.4x);
// - a one-line script through LivePythonRunner, its realm warmed, against
//   starting `python3 -c pass` (aim: at most 3x);
// - the first run of a session, the runner prepared as the application
//   prepares it once start-up is over, and a while given to the sidecar it
//   left warming (aim: at most 1.5 s); beside it the first run of a runner
//   that was not prepared, how long the preparation took, and a run after
//   the warm sidecar was ended for a quiet period (it starts its own from
//   the kept snapshot);
// - the processor time a warm one-line run costs, its sidecar's whole life
//   (its start from the snapshot, its warm-up and the run), without an aim.
// Counters report our time over the anchor's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wasm-exec/artifacts.h"
#include "wasm-exec/guest.h"
#include "wasm-exec/instrument.h"
#include "wasm-exec/live_python_runner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kShare = std::string(QM_SHARE_DIR) + "/wasm-exec";
const std::string kSources = QM_WASM_BENCH_SOURCES;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch folder of this process's own, gone when the benchmark ends.
struct Scratch {
  fs::path dir;
  explicit Scratch(const std::string& name)
      : dir(fs::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// pyodide's five checked files in `dir`, the interpreter module put through
// the fuel pass when `metered`. The pass gets the engine's caps; its fuel is
// set high so that no round runs out.
std::string stage_pyodide(const fs::path& dir, bool metered) {
  fs::create_directories(dir);
  for (const auto& row : qm::wasm::python_artifacts()) {
    if (row.file_name.ends_with("-site.zip")) continue;
    auto bytes = qm::wasm::verify_artifact(kShare, row);
    if (!bytes.ok()) return bytes.error();
    if (metered && row.file_name == "pyodide.asm.wasm") {
      qm::wasm::InstrumentOptions options;
      options.fuel = std::uint64_t{1} << 62;
      options.memory_cap_bytes = qm::wasm::kPythonBudget.memory_cap;
      auto instrumented = qm::wasm::instrument_module(*bytes, options);
      if (!instrumented.ok()) return instrumented.error();
      *bytes = std::move(*instrumented);
    }
    std::ofstream(dir / row.file_name, std::ios::binary) << *bytes;
  }
  return {};
}

// The program's standard output, or empty when it could not run.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  return pclose(p) == 0 ? out : std::string();
}

// Seconds from starting a program (output to /dev/null) to its end, with no
// shell in between; negative when it could not run or failed.
double spawn_seconds(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PythonAdditionsFuelPass(benchmark::State& state) {
  Scratch scratch("qm-python-bench");
  for (const auto& [name, metered] : {std::pair{"plain", false}, std::pair{"metered", true}}) {
    if (auto error = stage_pyodide(scratch.dir / name, metered); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  const std::string program = kSources + "/additions.py";
  const std::string timer = "node " + kSources + "/python_timer.mjs 7 " +
                            (scratch.dir / "plain" / "pyodide.mjs").string() + " " +
                            (scratch.dir / "plain").string() + " " +
                            (scratch.dir / "metered").string() + " < " + program;
  double plain = 0, metered = 0, host = 0;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (std::sscanf(output_of(timer).c_str(), "%lf %lf", &a, &b) != 2) {
      state.SkipWithError("node did not time pyodide");
      return;
    }
    plain += a;
    metered += b;
    {
      double h = 0;
      if (std::sscanf(output_of("python3 " + program + " 7").c_str(), "%lf", &h) != 1) {
        state.SkipWithError("python3 did not time the additions");
        return;
      }
      host += h;
    }
  }
  state.counters["pass_vs_none"] = plain > 0 ? metered / plain : 0;
  state.counters["with_pass_vs_host"] = host > 0 ? metered / host : 0;
  state.counters["none_vs_host"] = host > 0 ? plain / host : 0;
  state.counters["host_s"] = host / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PythonAdditionsFuelPass)->Iterations(2)->Unit(benchmark::kMillisecond);

// The processor time of the Python sidecars that ended. A sidecar ends with
// its keeper, which the host kills; this process is made their subreaper,
// so each comes back to it when it ends and is reaped here, into the
// children's times.
class SidecarCpu {
 public:
  SidecarCpu() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~SidecarCpu() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  // Waits (up to five seconds) until `count` more sidecars have ended, and
  // answers the seconds of processor time of every child reaped so far.
  double after(int count) {
    for (int i = 0; i < 500 && count > 0; ++i) {
      count -= reap();
      if (count > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return children_seconds();
  }
  double now() {
    reap();
    return children_seconds();
  }

 private:
  static double children_seconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
  }
  // Reaps the sidecars that have ended (Node's processes; the keepers are
  // their owners' to reap); answers how many.
  static int reap() {
    int reaped = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::ifstream children(it->path() / "children");
      for (pid_t pid; children >> pid;) {
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        const auto open = stat.find(" (");
        const auto close = stat.rfind(") ");
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
          continue;
        if (stat.substr(open + 2, close - open - 2) == "node" && stat[close + 2] == 'Z' &&
            waitpid(pid, nullptr, WNOHANG) == pid)
          ++reaped;
      }
    }
    return reaped;
  }
};

// Seconds of a runner's first run of "pass", or negative (with the error
// on standard error) when it failed.
double first_run_seconds(qm::wasm::LivePythonRunner& runner) {
  const auto start = Clock::now();
  auto first = runner.run("pass", {});
  if (!first.ok()) {
    std::fprintf(stderr, "the first run failed: %s\n", first.error().c_str());
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The product path: each timed run waits first, so that the realm the
// previous run left warming is ready, as it is when runs are spaced.
void BM_PythonRunnerAgainstHost(benchmark::State& state) {
  Scratch cache("qm-python-bench-cache");
  double unprepared_s = 0;
  {
    qm::wasm::LivePythonRunner cold(kShare, cache.dir.string());
    unprepared_s = first_run_seconds(cold);
  }
  // The session's runner, prepared first; a user's first question takes
  // longer than the wait before its run.
  // Its quiet period is asked for by hand below.
  qm::wasm::LivePythonRunner::Options options;
  options.spare_quiet = std::chrono::seconds(0);
  qm::wasm::LivePythonRunner runner(kShare, cache.dir.string(), options);
  // At idle priority the preparation takes as long as the machine is busy;
  // past the bound the first run does it all, as it would in the app.
  const auto prepare_start = Clock::now();
  const auto prepare_bound = prepare_start + std::chrono::seconds(150);
  if (auto prepared = runner.prepare([&] { return Clock::now() > prepare_bound; }); !prepared.ok())
    std::fprintf(stderr, "the preparation did not finish: %s\n", prepared.error().c_str());
  const double prepare_s = std::chrono::duration<double>(Clock::now() - prepare_start).count();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const double first_s = first_run_seconds(runner);
  if (unprepared_s < 0 || first_s < 0) {
    state.SkipWithError("a first run failed");
    return;
  }
  const std::string additions = slurp(kSources + "/additions.py") + "\n_qm_add()\n";
  SidecarCpu cpu;
  double one_line_cpu = 1e9;
  auto timed_run = [&](std::string_view script) {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const double cpu_before = cpu.now();
    const auto t = Clock::now();
    auto r = runner.run(script, {});
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    if (script == "pass") one_line_cpu = std::min(one_line_cpu, cpu.after(1) - cpu_before);
    if (!r.ok())
      std::fprintf(stderr, "the run failed: %s\n", r.error().c_str());
    else if (!std::holds_alternative<qm::wasm::outcome::Completed>(r->outcome))
      std::fprintf(stderr, "the run did not complete: %s\n", r->stderr_text.c_str());
    return r.ok() && std::holds_alternative<qm::wasm::outcome::Completed>(r->outcome) ? s : -1.0;
  };
  // The least of each over the iterations: one slow start of a process on a
  // busy machine would otherwise decide the ratio.
  double one_line = 1e9, added = 1e9, host_pass = 1e9, host_added = 1e9;
  for (auto _ : state) {
    const double a = timed_run("pass"), b = timed_run(additions);
    const double c = spawn_seconds({"python3", "-c", "pass"});
    const double d = spawn_seconds({"python3", kSources + "/additions.py", "1"});
    if (a < 0 || b < 0 || c < 0 || d < 0) {
      std::fprintf(stderr, "one line %g, additions %g, python3 -c pass %g, python3 additions %g\n",
                   a, b, c, d);
      state.SkipWithError("a run failed");
      return;
    }
    one_line = std::min(one_line, a);
    added = std::min(added, b);
    host_pass = std::min(host_pass, c);
    host_added = std::min(host_added, d);
  }
  state.counters["warm_one_line_vs_python_pass"] = one_line / host_pass;
  state.counters["runner_additions_vs_host"] =
      host_added > host_pass ? (added - one_line) / (host_added - host_pass) : 0;
  state.counters["one_line_ms"] = 1000 * one_line;
  state.counters["python_pass_ms"] = 1000 * host_pass;
  state.counters["one_line_cpu_s"] = one_line_cpu;
  // The warm sidecar ended as a quiet period ends it. The message that
  // asks for the next run makes one likely, and its sidecar starts warming
  // from the kept snapshot while the model answers (as long as before the
  // session's first run); a run that came at once would start its own.
  runner.keep_warm([](qm::wasm::LivePythonRunner::Clock::duration) {});
  runner.end_spare_if_quiet();
  double after_quiet_s = -1, at_once_after_quiet_s = -1;
  if (!runner.spare_warm()) {
    at_once_after_quiet_s = first_run_seconds(runner);
    runner.end_spare_if_quiet();
  }
  if (!runner.spare_warm() && runner.run_likely()) {
    if (auto warmed = runner.prepare([] { return false; }); !warmed.ok())
      std::fprintf(stderr, "warming after a quiet period failed: %s\n", warmed.error().c_str());
    std::this_thread::sleep_for(std::chrono::seconds(4));
    after_quiet_s = first_run_seconds(runner);
  }
  if (after_quiet_s < 0 || at_once_after_quiet_s < 0)
    std::fprintf(stderr, "a run after a quiet period failed\n");
  state.counters["after_quiet_run_s"] = after_quiet_s;
  state.counters["at_once_after_quiet_run_s"] = at_once_after_quiet_s;
  state.counters["first_run_s"] = first_s;
  state.counters["unprepared_first_run_s"] = unprepared_s;
  state.counters["prepare_s"] = prepare_s;
}
BENCHMARK(BM_PythonRunnerAgainstHost)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
