// Command round trips and channel messages through the real webview, and the
// anchor: an empty JavaScript round trip from the core into the page and back.
// Needs an X display; without one it starts a private Xvfb for the run.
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

// Runs an async function body in the page and spins the main loop until it
// settles; answers whether it succeeded.
bool run_in_page(const char* body) {
  struct State {
    bool done = false;
    bool ok = false;
  } state;
  webkit_web_view_call_async_javascript_function(
      g_shell->view(), body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        s->ok = value != nullptr;
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        s->done = true;
      },
      &state);
  while (!state.done) g_main_context_iteration(nullptr, TRUE);
  return state.ok;
}

void BM_EmptyJavascriptRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_in_page("return 1;")) state.SkipWithError("the page did not answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyJavascriptRoundTrip)->UseRealTime();

void BM_CommandRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_in_page("return await window.__QM__.invoke('security_status');"))
      state.SkipWithError("the command failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

// One trigger from the page, then many round trips inside it: the bridge's
// own cost per command without the core-to-page hop.
void BM_CommandRoundTripsInPage(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_in_page("for (let i = 0; i < 100; i++) await window.__QM__.invoke('security_status'); "
                     "return 1;"))
      state.SkipWithError("the command failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_CommandRoundTripsInPage)->UseRealTime();

void BM_ChannelMessages(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_in_page(
            "let n = 0; const ch = new window.__QM__.Channel(() => { n++; });"
            "await window.__QM__.invoke('test:channel|flood', {count: 10000, onEvent: ch});"
            "if (n !== 10000) throw new Error('lost messages'); return n;"))
      state.SkipWithError("the channel lost messages");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ChannelMessages)->UseRealTime();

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
            "if (document.body && document.body.dataset.bridge === 'ready') return 1; throw 0;"))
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
