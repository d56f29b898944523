// Operations the end-to-end tests drive the shell with; they exist only when
// the process was started with the test switch.
#include <unistd.h>

#include "desktop/command_args.h"
#include "framework_ops.h"
#include "shell.h"

namespace qm::desktop {
namespace {

void channel_flood(OpCall& c) {
  auto count = read_arg(c.name, "count", ArgType::opt_uint64, c.args);
  auto id = read_arg(c.name, "onEvent", ArgType::channel, c.args);
  if (!count.ok()) return c.responder->answer(Answer::fail(count.error()));
  if (!id.ok()) return c.responder->answer(Answer::fail("onEvent is not a channel"));
  const uint64_t n = count.value().is_number() ? count.value().get<uint64_t>() : 0;
  auto ch = c.shell.channel(id.value().get<uint64_t>());
  c.shell.runtime().spawn([ch, n, responder = c.responder] {
    for (uint64_t i = 0; i < n; ++i) ch->send(Json{{"n", i}});
    responder->answer(Answer::json(n));
  });
}

void window_state(OpCall& c) {
  GtkWindow* w = c.shell.window();
  Json icon_sizes = Json::array();
  if (w != nullptr) {
    GList* icons = gtk_window_get_icon_list(w);
    for (GList* i = icons; i != nullptr; i = i->next)
      icon_sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
    g_list_free(icons);
  }
  Json state = {{"visible", w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w))},
                {"mapped", w != nullptr && gtk_widget_get_mapped(GTK_WIDGET(w))},
                {"ever_mapped", c.shell.ever_mapped()},
                {"waiting_dot", c.shell.waiting_dot_shown()},
                {"icon_sizes", icon_sizes}};
  c.responder->answer(Answer::json(state));
}

void window_close(OpCall& c) {
  c.responder->answer(Answer::json(nullptr));
  if (c.shell.window() != nullptr) gtk_window_close(c.shell.window());
}

void event_emit(OpCall& c) {
  auto event = read_arg(c.name, "event", ArgType::opt_string, c.args);
  auto payload = read_arg(c.name, "payload", ArgType::opt_json, c.args);
  if (!event.ok()) return c.responder->answer(Answer::fail(event.error()));
  if (!payload.ok()) return c.responder->answer(Answer::fail(payload.error()));
  const std::string name =
      event.value().is_string() ? event.value().get<std::string>() : "test-event";
  c.shell.emit(name, payload.value());
  c.responder->answer(Answer::json(nullptr));
}

constexpr FrameworkOp kTest[] = {
    {"test:channel|flood", channel_flood},
    {"test:window|state", window_state},
    {"test:window|close", window_close},
    {"test:app|pid",
     [](OpCall& c) { c.responder->answer(Answer::json(static_cast<int64_t>(getpid()))); }},
    {"test:event|emit", event_emit},
};

}  // namespace

std::span<const FrameworkOp> test_ops() { return kTest; }

}  // namespace qm::desktop
