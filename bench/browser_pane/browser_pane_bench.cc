// The browser pane's frame path through the real webview: a 30 fps stream of
// 1280 x 800 JPEG pictures sent on a channel, counted as they reach an idle
// page, and then decoded and drawn by a browser pane of the page's own.
// Prints both rates and their ratio. Needs an X display; without one it
// starts a private Xvfb for the run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/xvfb.h"
#include "shell.h"

namespace {

using qm::desktop::Shell;

Shell* g_shell = nullptr;

// Runs an async function body in the page and spins the main loop until it
// settles; its value as text, or none.
std::optional<std::string> run_in_page(const std::string& body) {
  struct State {
    bool done = false;
    std::optional<std::string> value;
  } state;
  webkit_web_view_call_async_javascript_function(
      g_shell->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          s->value = text;
          g_free(text);
          g_object_unref(value);
        }
        if (error) g_error_free(error);
        s->done = true;
      },
      &state);
  while (!state.done) g_main_context_iteration(nullptr, TRUE);
  return state.value;
}

}  // namespace

int main(int argc, char** argv) {
  qm::bench::PrivateDisplay display;
  gtk_init(&argc, &argv);
  qm::desktop::ShellOptions options;
  options.test_harness = true;
  auto shell = std::make_unique<Shell>(options);
  g_shell = shell.get();
  shell->create_window(nullptr);
  gtk_window_resize(shell->window(), 1400, 900);
  gtk_widget_show(GTK_WIDGET(shell->window()));
  for (int i = 0; i < 400; ++i) {
    if (run_in_page("if (document.body && document.body.dataset.bridge === 'ready') return 1; "
                    "throw 0;"))
      break;
    g_usleep(25000);
  }
  const int frames = argc > 1 ? std::atoi(argv[1]) : 150;
  const std::string count = std::to_string(frames);
  // The plain page first: its ratio is the benchmark's figure.
  for (const char* busy : {"false", "true"}) {
    const auto size = run_in_page(
        std::string("window.__qmFrame = await window.__QM_BENCH__.paneFrame(1280, 800, ") + busy +
        "); return window.__qmFrame.length;");
    if (!size) {
      std::fprintf(stderr, "the page made no picture\n");
      return 1;
    }
    const auto raw = run_in_page(
        "return await window.__QM_BENCH__.rawFrameRate(window.__qmFrame, " + count + ", 30);");
    const auto pane = run_in_page(
        "return await window.__QM_BENCH__.paneFrameRate(window.__qmFrame, " + count + ", 30);");
    if (!raw || !pane) {
      std::fprintf(stderr, "a stream failed\n");
      return 1;
    }
    const double raw_rate = std::atof(raw->c_str());
    const double pane_rate = std::atof(pane->c_str());
    const bool plain = std::string(busy) == "false";
    std::printf("%s page: %zu bytes of base64 JPEG, %d frames at 30 fps\n",
                plain ? "plain" : "busy", static_cast<size_t>(std::atol(size->c_str())), frames);
    std::printf("  raw channel messages reaching an idle page: %.1f per second\n", raw_rate);
    std::printf("  frames drawn in the pane: %.1f per second\n", pane_rate);
    std::printf("%s / raw = %.2fx\n", plain ? "pane" : "busy pane",
                raw_rate > 0 ? pane_rate / raw_rate : 0.0);
  }
  shell.reset();
  return 0;
}
