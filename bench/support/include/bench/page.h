// The page of the real webview, for the benchmarks that drive it through
// the shell (only those link the shell, so only they include this): the
// test harness's shell, a function body run in the page with the main loop
// spun until it settles, the window opened and waited on until the page's
// bridge is ready, and the whole run of a benchmark of the page alone.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "bench/xvfb.h"
#include "shell.h"

namespace qm::bench {

// What an async function body settled to: whether it returned rather than
// threw, its result when that is a number, and its result as text.
struct PageAnswer {
  bool ok = false;
  std::optional<double> number;
  std::string text;
};

inline PageAnswer run_in_page(desktop::Shell& shell, const std::string& body) {
  struct State {
    bool done = false;
    PageAnswer answer;
  } state;
  webkit_web_view_call_async_javascript_function(
      shell.view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        s->answer.ok = value != nullptr;
        if (value && jsc_value_is_number(value)) s->answer.number = jsc_value_to_double(value);
        if (value) {
          char* text = jsc_value_to_string(value);
          s->answer.text = text;
          g_free(text);
        }
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        s->done = true;
      },
      &state);
  while (!state.done) g_main_context_iteration(nullptr, TRUE);
  return state.answer;
}

// Creates and shows the shell's window, then waits (ten seconds at most)
// until the page's first command has been answered.
inline void open_page(desktop::Shell& shell) {
  shell.create_window(nullptr);
  gtk_widget_show(GTK_WIDGET(shell.window()));
  for (int i = 0; i < 400; ++i) {
    if (run_in_page(shell,
                    "if (document.body && document.body.dataset.bridge === 'ready') return 1; "
                    "throw 0;")
            .ok)
      break;
    g_usleep(25000);
  }
}

// GTK started and the test harness's shell made, its window not yet.
inline std::unique_ptr<desktop::Shell> make_bench_shell(int& argc, char**& argv) {
  gtk_init(&argc, &argv);
  desktop::ShellOptions options;
  options.test_harness = true;
  return std::make_unique<desktop::Shell>(options);
}

// A benchmark's whole run when it needs the page and nothing more: a
// display of its own when there is none, the shell (in `*shell` meanwhile)
// with its page open, then every benchmark.
inline int run_page_benchmarks(int argc, char** argv, desktop::Shell** shell) {
  PrivateDisplay display;
  auto made = make_bench_shell(argc, argv);
  *shell = made.get();
  open_page(*made);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  made.reset();
  *shell = nullptr;
  return 0;
}

}  // namespace qm::bench
