// The floor under the program's own process: the least a window of GTK and
// WebKitGTK holds when it shows a page of its own the way ours does, to
// measure beside the program in the same run. A window with one webview in
// a web context with the program's memory settings, its page served from a
// URI scheme of its own, a user script injected at document start, and a
// script-message handler with replies: the page sends a few messages and
// each is answered, as the page's bridge is. Nothing else of ours.
//
// What the program does to the libraries' own memory it shares: the same
// heap policy, GTK without GL, the same web context and view settings
// (compiled from the shell's own sources), the heap handed back once the
// page is quiet with the clean pages of its own file and of the libraries
// the program's own work runs on (those it maps of them too), and the
// toolkit's drawing pool once the window stops drawing. So the floor is what any such window must
// hold, and what the program holds above it is its own.
//
// It prints "ready" once the page's last message was answered, then runs
// until its standard input closes (the benchmark's end, whatever way it
// ends) or it is signalled.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "code_pages.h"
#include "desktop/app/app_config.h"
#include "drawing_pool.h"
#include "heap_trim.h"
#include "web_memory.h"
#include "window_gl.h"

namespace {

constexpr char kScheme[] = "floor";

// A page of text and a form, and a script that sends its messages one
// after another, each when the one before was answered.
constexpr char kPage[] = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Floor</title>
<style>body{font:16px system-ui,sans-serif;margin:2em}</style></head>
<body><h1>Floor</h1><p id="said">Waiting.</p>
<form><label>Message <textarea rows="3"></textarea></label><button type="button">Send</button></form>
<script>
(async () => {
  let last = "";
  for (let i = 0; i < __FLOOR__.messages; i++) {
    last = await window.webkit.messageHandlers.floor.postMessage(JSON.stringify({cmd: "ping", args: {i}}));
  }
  document.getElementById("said").textContent = last;
  window.webkit.messageHandlers.floor.postMessage(JSON.stringify({cmd: "ready"}));
})();
</script></body></html>
)HTML";

// What the user script sets before the page's own script runs.
constexpr char kUserScript[] = "window.__FLOOR__ = Object.freeze({messages: 20});";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, body, sizeof kPage - 1, "text/html");
  g_object_unref(body);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  gchar* text = jsc_value_to_string(value);
  const bool ready = text != nullptr && std::strstr(text, "\"ready\"") != nullptr;
  // The answer is JSON text, as the bridge's are.
  gchar* answer = g_strdup_printf("{\"v\":%zu}", text != nullptr ? std::strlen(text) : 0);
  JSCValue* reply_value = jsc_value_new_string(jsc_value_get_context(value), answer);
  webkit_script_message_reply_return_value(reply, reply_value);
  g_object_unref(reply_value);
  g_free(answer);
  g_free(text);
  if (ready) {
    // As the program's heap is trimmed and its start's code handed back
    // after a quiet spell.
    g_timeout_add_seconds(
        qm::desktop::HeapTrimWait::kQuiet.count() / 1000,
        +[](gpointer) -> gboolean {
          qm::desktop::trim_heap();
          qm::desktop::hand_back_start_pages();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
  }
  return TRUE;
}

gboolean input_closed(gint, GIOCondition, gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean signalled(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  qm::desktop::set_heap_policy();  // as the program's main does
  if (!qm::desktop::init_gtk_without_gl()) return 1;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = qm::desktop::new_lean_web_context(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kUserScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-with-reply-received::floor", G_CALLBACK(on_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "floor", nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", manager, nullptr));
  qm::desktop::lean_view_settings(webkit_web_view_get_settings(view));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), qm::desktop::config::kWidth,
                              qm::desktop::config::kHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // As the program's window lets go of its drawing pool when it stops drawing.
  qm::desktop::hand_back_drawing_pool_when_quiet(window, qm::desktop::HeapTrimWait::kQuiet);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  // It takes the keyboard focus as the program's window does: WebKit keeps a
  // copy of the page in the window's process only while its window has it.
  gtk_window_present(GTK_WINDOW(window));
  webkit_web_view_load_uri(view, "floor://page/index.html");

  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR | G_IO_IN), input_closed, nullptr);
  g_unix_signal_add(SIGTERM, signalled, nullptr);
  gtk_main();
  g_object_unref(manager);
  g_object_unref(context);
  return 0;
}
