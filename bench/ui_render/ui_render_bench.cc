// The web interface in the real webview: a 2,000-event chat drawn as on
// opening it, against inserting its texts as escaped paragraphs (goal: at
// most 4x), and one update of a 20,000-character streaming reply, against
// rendering the whole message again with marked and DOMPurify (goal: at most
// a fifth). Prints the ratios. Needs an X display; without one it starts a
// private Xvfb for the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shell.h"

namespace {

using qm::desktop::Shell;

Shell* g_shell = nullptr;

// Runs an async function body in the page and answers its number result, or
// a negative number when it failed.
double run_in_page(const char* body) {
  struct State {
    bool done = false;
    double value = -1;
  } state;
  webkit_web_view_call_async_javascript_function(
      g_shell->view(), body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (value && jsc_value_is_number(value)) s->value = jsc_value_to_double(value);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        s->done = true;
      },
      &state);
  while (!state.done) g_main_context_iteration(nullptr, TRUE);
  return state.value;
}

// Each iteration's time is the page's own measurement of the drawing.
void BM_ChatHistory2000(benchmark::State& state) {
  double drawn = 0, baseline = 0;
  for (auto _ : state) {
    double d = run_in_page(
        "const r = window.__QM_BENCH__.history(2000); window.__qmBase = r.baseline; window.__qmMd "
        "= r.markdown; return r.drawn;");
    double m = run_in_page("return window.__qmMd;");
    state.counters["markdown_ms"] = m;
    double b = run_in_page("return window.__qmBase;");
    if (d < 0 || b < 0) {
      state.SkipWithError("the page did not answer");
      break;
    }
    state.SetIterationTime(d / 1000.0);
    drawn += d;
    baseline += b;
  }
  if (baseline > 0) state.counters["ratio_to_escaped_paragraphs"] = drawn / baseline;
}
BENCHMARK(BM_ChatHistory2000)->UseManualTime()->Iterations(5);

void BM_StreamingUpdate20000(benchmark::State& state) {
  double update = 0, full = 0;
  for (auto _ : state) {
    double u = run_in_page(
        "const r = window.__QM_BENCH__.streamUpdate(20000); window.__qmFull = r.full; return "
        "r.update;");
    double f = run_in_page("return window.__qmFull;");
    if (u < 0 || f < 0) {
      state.SkipWithError("the page did not answer");
      break;
    }
    state.SetIterationTime(u / 1000.0);
    update += u;
    full += f;
  }
  if (full > 0) state.counters["ratio_to_full_render"] = update / full;
}
BENCHMARK(BM_StreamingUpdate20000)->UseManualTime()->Iterations(20);

pid_t start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string display;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') display.push_back(c);
  close(fds[0]);
  if (display.empty()) return -1;
  setenv("DISPLAY", (":" + display).c_str(), 1);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t xvfb = -1;
  if (std::getenv("DISPLAY") == nullptr) xvfb = start_xvfb();
  gtk_init(&argc, &argv);
  qm::desktop::ShellOptions options;
  options.test_harness = true;
  auto shell = std::make_unique<Shell>(options);
  g_shell = shell.get();
  shell->create_window(nullptr);
  gtk_widget_show(GTK_WIDGET(shell->window()));
  // Ready once the page's first command has been answered.
  for (int i = 0; i < 400; ++i) {
    if (run_in_page(
            "if (document.body && document.body.dataset.bridge === 'ready') return 1; throw 0;") >
        0)
      break;
    g_usleep(25000);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  shell.reset();
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return 0;
}
