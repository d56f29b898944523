// The web interface in the real webview: a 2,000-event chat drawn as on
// opening it, at its end, through the first frame drawn after it, against
// inserting its texts as escaped paragraphs in the same view (goal: at
// most 4x), and one update of a 20,000-character streaming reply, against
// rendering the whole message again with marked and DOMPurify (goal: at most
// a fifth). Prints the ratios of the least of the rounds, in the page's own
// wall time and in the web processes' processor time, and where the
// drawing's time goes (reveal: the frames after the first until the older
// items the page holds back at first are all shown); and a download's
// progress messages into the update banner, against a handler that does
// nothing (goal: at most 1.5x). Needs an X display; without one it starts a
// private Xvfb for the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "bench/process_cpu.h"
#include "bench/xvfb.h"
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

// One measured call in the page: its own wall time (ms, from the page) and
// the processor time of the web processes meanwhile (ms).
struct Cost {
  double wall = -1;
  double cpu = 0;
};

Cost measure(const std::string& body) {
  const double before = qm::bench::descendants_cpu_seconds();
  Cost c;
  c.wall = run_in_page(body.c_str());
  c.cpu = (qm::bench::descendants_cpu_seconds() - before) * 1000.0;
  return c;
}

// The least of the rounds, of wall and processor time each: on a shared
// machine the least is the one the neighbours disturbed least.
struct Least {
  double wall = 1e300, cpu = 1e300;
  void add(const Cost& c) {
    wall = std::min(wall, c.wall);
    cpu = std::min(cpu, c.cpu);
  }
};

void counters(benchmark::State& state, const char* parts) {
  const double got = run_in_page(
      (std::string("window.__qmP = await window.__QM_BENCH__.") + parts + "; return 1;").c_str());
  if (got < 0) return;
  for (const char* part : {"markdown", "parse", "clean", "build", "layout", "reveal", "prepare"}) {
    const double v = run_in_page(("const v = window.__qmP." + std::string(part) +
                                  "; if (typeof v !== 'number') throw 0; return v;")
                                     .c_str());
    if (v >= 0) state.counters[std::string(part) + "_ms"] = v;
  }
}

// The least processor time of each side, and the measured side's wall and
// processor time as multiples of the baseline's.
void ratio_counters(benchmark::State& state, const std::string& measured_name,
                    const std::string& baseline_name, const std::string& ratio_name,
                    const Least& measured, const Least& baseline) {
  state.counters[measured_name + "_cpu_ms"] = measured.cpu;
  state.counters[baseline_name + "_cpu_ms"] = baseline.cpu;
  if (baseline.wall > 0) state.counters["ratio_to_" + ratio_name] = measured.wall / baseline.wall;
  if (baseline.cpu > 0) state.counters["cpu_ratio_to_" + ratio_name] = measured.cpu / baseline.cpu;
}

// Each iteration's time is the page's own measurement of the drawing.
void BM_ChatHistory2000(benchmark::State& state) {
  Least drawn, baseline;
  for (auto _ : state) {
    const Cost d = measure("return window.__QM_BENCH__.historyDraw(2000);");
    const Cost b = measure("return window.__QM_BENCH__.historyBaseline(2000);");
    if (d.wall < 0 || b.wall < 0) {
      state.SkipWithError("the page did not answer");
      break;
    }
    state.SetIterationTime(d.wall / 1000.0);
    drawn.add(d);
    baseline.add(b);
  }
  counters(state, "historyParts(2000)");
  ratio_counters(state, "drawn", "baseline", "escaped_paragraphs", drawn, baseline);
}
BENCHMARK(BM_ChatHistory2000)->UseManualTime()->Iterations(5);

// The Word review of a 20,000-paragraph document with 2,000 changes against
// its paragraphs drawn as escaped plain paragraphs, and the switch from
// markup to final against the first drawing.
void BM_WordReview20000(benchmark::State& state) {
  Least drawn, baseline, switched;
  for (auto _ : state) {
    const Cost d = measure("return window.__QM_BENCH__.reviewDraw(20000, 2000, 'markup');");
    const Cost b = measure("return window.__QM_BENCH__.reviewBaseline(20000);");
    const Cost w = measure("return window.__QM_BENCH__.reviewSwitch(20000, 2000);");
    if (d.wall < 0 || b.wall < 0 || w.wall < 0) {
      state.SkipWithError("the page did not answer");
      break;
    }
    state.SetIterationTime(d.wall / 1000.0);
    drawn.add(d);
    baseline.add(b);
    switched.add(w);
  }
  ratio_counters(state, "drawn", "baseline", "escaped_paragraphs", drawn, baseline);
  if (drawn.wall > 0) state.counters["switch_ratio_to_first_draw"] = switched.wall / drawn.wall;
  state.counters["switch_ms"] = switched.wall;
}
BENCHMARK(BM_WordReview20000)->UseManualTime()->Iterations(3);

// Updates and full renders are measured fifty and ten at a time, so that
// processor time (read in clock ticks) resolves them.
constexpr int kUpdates = 50;
constexpr int kFulls = 10;

void BM_StreamingUpdate20000(benchmark::State& state) {
  Least update, full;
  for (auto _ : state) {
    Cost u = measure("return window.__QM_BENCH__.streamUpdates(20000, " + std::to_string(kUpdates) +
                     ");");
    Cost f =
        measure("return window.__QM_BENCH__.streamFulls(20000, " + std::to_string(kFulls) + ");");
    if (u.wall < 0 || f.wall < 0) {
      state.SkipWithError("the page did not answer");
      break;
    }
    u.wall /= kUpdates;
    u.cpu /= kUpdates;
    f.wall /= kFulls;
    f.cpu /= kFulls;
    state.SetIterationTime(u.wall / 1000.0);
    update.add(u);
    full.add(f);
  }
  counters(state, "streamParts(20000)");
  ratio_counters(state, "update", "full", "full_render", update, full);
}
BENCHMARK(BM_StreamingUpdate20000)->UseManualTime()->Iterations(5);

// Work done in a chat already drawn, `k` times, against the same in its
// baseline: the page's own time per step, least of the rounds (processor
// time would count the drawing of the chat too).
void per_step_ratio(benchmark::State& state, const std::string& measured,
                    const std::string& baseline, int k, const std::string& ratio_name) {
  double least_measured = 1e300, least_baseline = 1e300;
  for (auto _ : state) {
    const double m = run_in_page(measured.c_str());
    const double b = run_in_page(baseline.c_str());
    if (m < 0 || b < 0) {
      state.SkipWithError("the page did not answer");
      break;
    }
    state.SetIterationTime(m / k / 1000.0);
    least_measured = std::min(least_measured, m / k);
    least_baseline = std::min(least_baseline, b / k);
  }
  state.counters["step_ms"] = least_measured;
  state.counters["baseline_step_ms"] = least_baseline;
  if (least_baseline > 0)
    state.counters["ratio_to_" + ratio_name] = least_measured / least_baseline;
}

// A reply streaming at the end of a 2,000-event chat against the same at
// the end of a 2-event one.
void BM_HistoryUpdate2000(benchmark::State& state) {
  const std::string k = std::to_string(kUpdates);
  per_step_ratio(state, "return window.__QM_BENCH__.historyUpdates(2000, " + k + ");",
                 "return window.__QM_BENCH__.historyUpdates(2, " + k + ");", kUpdates,
                 "short_chat");
}
BENCHMARK(BM_HistoryUpdate2000)->UseManualTime()->Iterations(5);

// The view's width changing (the side panel opening and closing) under a
// 2,000-event chat against the same under its texts as escaped paragraphs:
// messages away from the view keep their heights until they come near it.
constexpr int kResizes = 4;

void BM_HistoryResize2000(benchmark::State& state) {
  const std::string k = std::to_string(kResizes);
  per_step_ratio(state, "return window.__QM_BENCH__.historyResize(2000, " + k + ", false);",
                 "return window.__QM_BENCH__.historyResize(2000, " + k + ", true);", kResizes,
                 "escaped_paragraphs");
}
BENCHMARK(BM_HistoryResize2000)->UseManualTime()->Iterations(5);

// A download's 10,000 progress messages from the core through a channel
// into the page's update state and its banner, against the same messages
// into a handler that does nothing: the page's own time, least of the rounds.
constexpr int kProgressMessages = 10000;

void BM_UpdateProgress10000(benchmark::State& state) {
  const std::string n = std::to_string(kProgressMessages);
  per_step_ratio(state, "return window.__QM_BENCH__.updateProgress(" + n + ", false);",
                 "return window.__QM_BENCH__.updateProgress(" + n + ", true);", kProgressMessages,
                 "noop_handler");
}
BENCHMARK(BM_UpdateProgress10000)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  qm::bench::PrivateDisplay display;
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
  return 0;
}
