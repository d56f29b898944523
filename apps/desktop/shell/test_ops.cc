// Operations the end-to-end tests drive the shell with; they exist only when
// the process was started with the test switch.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "browser/page_records.h"

#include "desktop/commands/command_args.h"
#include "desktop/previews/dashboards.h"
#include "desktop/previews/layout_check.h"
#include "desktop/projects/project_records.h"
#include "framework_ops.h"
#include "pane_dialogs.h"
#include "shell.h"

namespace qm::desktop {
namespace {

void channel_flood(OpCall& c) {
  auto count = read_arg(c.name, "count", ArgType::opt_uint64, c.args);
  auto id = read_arg(c.name, "onEvent", ArgType::channel, c.args);
  auto progress = read_arg(c.name, "progress", ArgType::opt_bool, c.args);
  if (!count.ok()) return c.responder->answer(Answer::fail(count.error()));
  if (!id.ok()) return c.responder->answer(Answer::fail("onEvent is not a channel"));
  if (!progress.ok()) return c.responder->answer(Answer::fail(progress.error()));
  const uint64_t n = count.value().is_number() ? count.value().get<uint64_t>() : 0;
  // With `progress`, a download's messages: Started, then n one-byte Progress.
  const bool as_download = progress.value().is_boolean() && progress.value().get<bool>();
  auto ch = c.shell.channel(id.value().get<uint64_t>());
  c.shell.runtime().spawn([ch, n, as_download, responder = c.responder] {
    if (as_download) ch->send(Json{{"event", "Started"}, {"data", {{"contentLength", n}}}});
    for (uint64_t i = 0; i < n; ++i)
      ch->send(as_download ? Json{{"event", "Progress"}, {"data", {{"chunkLength", 1}}}}
                           : Json{{"n", i}});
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

// The page as it is drawn, as base64 PNG: the tests keep pictures of the
// screens. (WebDriver's own screenshot never answers under Xvfb without
// compositing, so the shell takes it.)
void window_snapshot(OpCall& c) {
  if (c.shell.view() == nullptr)
    return c.responder->answer(Answer::fail("No page to take a picture of"));
  auto* responder = new std::shared_ptr<Responder>(c.responder);
  webkit_web_view_get_snapshot(
      c.shell.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Responder>> r(
            static_cast<std::shared_ptr<Responder>*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (surface == nullptr) {
          (*r)->answer(Answer::fail(std::string("The picture failed: ") +
                                    (error != nullptr ? error->message : "no surface")));
          if (error != nullptr) g_error_free(error);
          return;
        }
        std::string png;
        cairo_surface_write_to_png_stream(
            surface,
            [](void* out, const unsigned char* bytes, unsigned int n) {
              static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(bytes), n);
              return CAIRO_STATUS_SUCCESS;
            },
            &png);
        cairo_surface_destroy(surface);
        (*r)->answer(Answer::json(base64_standard(png)));
      },
      responder);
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

// Serves `page` under the qmdash scheme as it stands, past the template
// check. Without `policy` it goes without the preview's policy header: the
// page tests show pages there with nothing but the frame's sandbox around
// them. With it, the header is the page's only guard.
void served_page(OpCall& c) {
  auto page = read_arg(c.name, "page", ArgType::opt_string, c.args);
  auto policy = read_arg(c.name, "policy", ArgType::opt_bool, c.args);
  if (!page.ok() || !page.value().is_string())
    return c.responder->answer(Answer::fail("page is not a text"));
  if (!policy.ok()) return c.responder->answer(Answer::fail(policy.error()));
  auto dashboards = c.shell.state().get<Dashboards>(Service::dashboards);
  if (!dashboards) return c.responder->answer(Answer::fail("no dashboards service"));
  std::string text = page.value().get<std::string>();
  const bool guarded = policy.value().is_boolean() && policy.value().get<bool>();
  c.responder->answer(Answer::json(guarded ? dashboards->insert_preview_page(std::move(text))
                                           : dashboards->insert_unguarded_page(std::move(text))));
}

// Puts a picture (base64 PNG or JPEG) on the desktop's clipboard, as a
// screenshot tool would, so that a test can paste it with the keyboard. The
// clipboard is the shell's own X selection, served by its main loop.
void clipboard_set_image(OpCall& c) {
  auto data = read_arg(c.name, "data", ArgType::opt_string, c.args);
  if (!data.ok() || !data.value().is_string())
    return c.responder->answer(Answer::fail("data is not a text"));
  gsize size = 0;
  guchar* bytes = g_base64_decode(data.value().get_ref<const std::string&>().c_str(), &size);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool read = gdk_pixbuf_loader_write(loader, bytes, size, &error) &&
                    gdk_pixbuf_loader_close(loader, &error);
  g_free(bytes);
  GdkPixbuf* picture = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (picture != nullptr)
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), picture);
  if (!read) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (picture == nullptr) {
    std::string why = error != nullptr ? error->message : "no picture";
    if (error != nullptr) g_error_free(error);
    return c.responder->answer(Answer::fail("The picture could not be read: " + why));
  }
  c.responder->answer(Answer::json(nullptr));
}

// The text on the desktop's clipboard, or null when it holds none, as a
// paste into another program would get it.
void clipboard_text(OpCall& c) {
  auto* responder = new std::shared_ptr<Responder>(c.responder);
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<std::shared_ptr<Responder>> r(
            static_cast<std::shared_ptr<Responder>*>(data));
        (*r)->answer(text != nullptr ? Answer::json(std::string(text)) : Answer::json(nullptr));
      },
      responder);
}

// A layout check's deadline in milliseconds, so a page that never answers
// is seen running into it without waiting half a minute.
// The watchdog's look interval and lateness in milliseconds, so a stuck
// page is reloaded within a test's patience.
void watchdog_limits(OpCall& c) {
  auto every = read_arg(c.name, "every", ArgType::uint32, c.args);
  auto late = read_arg(c.name, "late", ArgType::uint32, c.args);
  if (!every.ok()) return c.responder->answer(Answer::fail(every.error()));
  if (!late.ok()) return c.responder->answer(Answer::fail(late.error()));
  const auto every_ms = every.value().get<uint32_t>(), late_ms = late.value().get<uint32_t>();
  if (every_ms == 0 || late_ms == 0)
    return c.responder->answer(Answer::fail("the limits must be at least a millisecond"));
  c.shell.set_watchdog_limits(
      {std::chrono::milliseconds(every_ms), std::chrono::milliseconds(late_ms)});
  c.responder->answer(Answer::json(nullptr));
}

// How often the watchdog has loaded the page again.
void watchdog_reloads(OpCall& c) {
  c.responder->answer(Answer::json(c.shell.watchdog().reloads()));
}

void check_deadline(OpCall& c) {
  auto ms = read_arg(c.name, "ms", ArgType::opt_uint64, c.args);
  if (!ms.ok() || !ms.value().is_number_unsigned())
    return c.responder->answer(Answer::fail("ms is not a whole number"));
  auto dashboards = c.shell.state().get<Dashboards>(Service::dashboards);
  auto checks = dashboards ? dashboards->layout_checks() : nullptr;
  if (!checks) return c.responder->answer(Answer::fail("no layout checks"));
  checks->set_deadline(std::chrono::milliseconds(ms.value().get<uint64_t>()));
  c.responder->answer(Answer::json(nullptr));
}

// `count` copies of the picture `bytes` (base64) as binary messages on
// `onEvent`, `fps` a second: a screencast's pace without a browser.
void channel_frames(OpCall& c) {
  auto id = read_arg(c.name, "onEvent", ArgType::channel, c.args);
  auto count = read_arg(c.name, "count", ArgType::opt_uint64, c.args);
  auto fps = read_arg(c.name, "fps", ArgType::opt_uint64, c.args);
  auto bytes = read_arg(c.name, "bytes", ArgType::opt_string, c.args);
  if (!id.ok()) return c.responder->answer(Answer::fail("onEvent is not a channel"));
  if (!count.ok() || !fps.ok() || !bytes.ok() || !bytes.value().is_string())
    return c.responder->answer(Answer::fail("count, fps and bytes are needed"));
  auto picture = browser::decode_base64(bytes.value().get<std::string>(), size_t{32} << 20);
  if (!picture) return c.responder->answer(Answer::fail("bytes is not base64"));
  const uint64_t n =
      count.value().is_number() ? std::min<uint64_t>(count.value().get<uint64_t>(), 100'000) : 0;
  const uint64_t rate =
      fps.value().is_number() ? std::clamp<uint64_t>(fps.value().get<uint64_t>(), 1, 1000) : 30;
  auto ch = c.shell.channel(id.value().get<uint64_t>());
  c.shell.runtime().spawn_long([ch, n, rate, picture = std::move(*picture),
                                responder = c.responder](const CancellationToken& stop) {
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < n && !stop.cancelled(); ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / rate));
      ch->send_bytes(std::vector<uint8_t>(picture.begin(), picture.end()));
    }
    responder->answer(Answer::json(n));
  });
}

// The next native dialog of the browser pane is answered with `paths`
// (null: cancelled) instead of being shown.
void pane_dialog_answer(OpCall& c) {
  auto paths = read_arg(c.name, "paths", ArgType::opt_json, c.args);
  if (!paths.ok()) return c.responder->answer(Answer::fail(paths.error()));
  PickedFiles files;
  if (paths.value().is_array()) {
    std::vector<std::filesystem::path> list;
    for (const Json& p : paths.value()) {
      if (!p.is_string()) return c.responder->answer(Answer::fail("paths holds a non-text"));
      list.emplace_back(p.get<std::string>());
    }
    files = std::move(list);
  }
  c.shell.pane_dialogs().answer_next(std::move(files));
  c.responder->answer(Answer::json(nullptr));
}

// What the pane's last native dialog was asked to show.
void pane_dialog_last(OpCall& c) {
  const auto last = c.shell.pane_dialogs().last_request();
  if (!last) return c.responder->answer(Answer::json(nullptr));
  OrderedJson filter;
  if (last->filter) filter = {{"name", last->filter->first}, {"extensions", last->filter->second}};
  c.responder->answer(Answer::json(
      OrderedJson{{"title", last->title}, {"filter", filter}, {"multiple", last->multiple}}));
}

constexpr FrameworkOp kTest[] = {
    {"test:dialog|answer_next", pane_dialog_answer},
    {"test:channel|frames", channel_frames},
    {"test:dialog|last_pane", pane_dialog_last},
    {"test:clipboard|set_image", clipboard_set_image},
    {"test:clipboard|text", clipboard_text},
    {"test:channel|flood", channel_flood},
    {"test:window|state", window_state},
    {"test:window|close", window_close},
    {"test:window|snapshot", window_snapshot},
    {"test:app|pid",
     [](OpCall& c) { c.responder->answer(Answer::json(static_cast<int64_t>(getpid()))); }},
    {"test:event|emit", event_emit},
    {"test:page|serve", served_page},
    {"test:dashboard|check_deadline", check_deadline},
    {"test:watchdog|limits", watchdog_limits},
    {"test:watchdog|reloads", watchdog_reloads},
};

}  // namespace

std::span<const FrameworkOp> test_ops() { return kTest; }

}  // namespace qm::desktop
