// Command round trips and channel messages through the real webview, and the
// anchor: an empty JavaScript round trip from the core into the page and back.
// Needs an X display; without one it starts a private Xvfb for the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/webview_page.h"
#include "bench/xvfb.h"
#include "shell.h"

namespace {

using qm::desktop::Shell;

Shell* g_shell = nullptr;

// Runs an async function body in the page; answers whether it succeeded.
bool run_in_page(const char* body) { return qm::bench::page_value(*g_shell, body).has_value(); }

// The anchor's time per round trip, in seconds, from the first benchmark;
// the others report their time per round trip as a multiple of it.
double g_empty_seconds = 0;

// Runs `body` once per iteration; the wall time of one round trip (`per`
// round trips in each body).
double time_round_trips(benchmark::State& state, const char* body, int per, const char* failure) {
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!run_in_page(body)) state.SkipWithError(failure);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * per);
  return state.iterations() ? total / static_cast<double>(state.iterations() * per) : 0;
}

void report_ratio(benchmark::State& state, double seconds) {
  if (g_empty_seconds > 0) state.counters["ratio_to_empty_js"] = seconds / g_empty_seconds;
}

void BM_EmptyJavascriptRoundTrip(benchmark::State& state) {
  g_empty_seconds = time_round_trips(state, "return 1;", 1, "the page did not answer");
}
BENCHMARK(BM_EmptyJavascriptRoundTrip)->UseRealTime();

// The core asks the page, which calls a command and answers: two round
// trips, one of each kind.
void BM_CommandRoundTrip(benchmark::State& state) {
  report_ratio(state,
               time_round_trips(state, "return await window.__QM__.invoke('security_status');", 1,
                                "the command failed"));
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

// One trigger from the page, then many round trips inside it: a command's
// own round trip from the page to the core and back (the aim: at most twice
// the empty JavaScript round trip).
void BM_CommandRoundTripsInPage(benchmark::State& state) {
  report_ratio(state, time_round_trips(state,
                                       "for (let i = 0; i < 100; i++) await "
                                       "window.__QM__.invoke('security_status'); return 1;",
                                       100, "the command failed"));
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

}  // namespace

int main(int argc, char** argv) {
  qm::bench::PrivateDisplay display;
  gtk_init(&argc, &argv);
  auto shell = qm::bench::shown_shell();
  g_shell = shell.get();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  shell.reset();
  return 0;
}
