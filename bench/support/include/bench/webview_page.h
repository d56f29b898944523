// What the benchmarks that drive the real webview share: the application's
// shell with its window shown under the test switch, ready once the page's
// bridge is, and an async function body run in its page. Main thread only;
// include it only where the shell is linked.
#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <string>

#include "shell.h"

namespace qm::bench {

// Runs an async function body in the page and spins the main loop until it
// settles: its value as text, or none when it failed.
inline std::optional<std::string> page_value(desktop::Shell& shell, const std::string& body) {
  struct State {
    bool done = false;
    std::optional<std::string> value;
  } state;
  webkit_web_view_call_async_javascript_function(
      shell.view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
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

// The shell with its window shown, once the page's bridge is ready.
inline std::unique_ptr<desktop::Shell> shown_shell() {
  desktop::ShellOptions options;
  options.test_harness = true;
  auto shell = std::make_unique<desktop::Shell>(options);
  shell->create_window(nullptr);
  gtk_widget_show(GTK_WIDGET(shell->window()));
  for (int i = 0; i < 400; ++i) {
    if (page_value(*shell,
                   "if (document.body && document.body.dataset.bridge === 'ready') return 1; "
                   "throw 0;"))
      break;
    g_usleep(25000);
  }
  return shell;
}

}  // namespace qm::bench
