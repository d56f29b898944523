/*
 * Answers the operations the page calls by name, such as "core:window|title".
 * Shell::framework_operation wraps the call in an OpCall, checks that it is permitted, picks a
 * table by the part of the name before the bar and lets run_op find the handler there. Handlers
 * read their arguments one at a time through arg() and reply through the call's responder, either
 * before they return or later from a callback that keeps the responder. The listeners, colour
 * scheme, resource table and runtime they work on belong to the Shell.
 */
#include "framework_ops.h"

#include <cstdlib>

#include "base/log.h"
#include "clipboard_picture.h"
#include "desktop/app/app_config.h"
#include "desktop/app/worker_failure.h"
#include "desktop/bridge/event_listeners.h"
#include "desktop/bridge/permissions.h"
#include "desktop/commands/command_args.h"
#include "desktop/projects/attachment_steps.h"
#include "desktop/projects/project_files.h"
#include "desktop/projects/project_records.h"
#include "desktop/updates/updater.h"
#include "dialogs.h"
#include "file-guard/image.h"
#include "shell.h"

namespace qm::desktop {
namespace {

// Reads one argument; on failure answers the sentence and gives none.
std::optional<Json> arg(OpCall& c, std::string_view key, ArgType type) {
  // An empty result means the responder has already been used, so callers just return and must not
  // answer again.
  auto value = read_arg(c.name, key, type, c.args);
  if (!value.ok()) {
    c.responder->answer(Answer::fail(value.error()));
    return std::nullopt;
  }
  return std::move(value).value();
}

void answer(OpCall& c, Json value) { c.responder->answer(Answer::json(std::move(value))); }

// --- core:app
constexpr FrameworkOp kApp[] = {
    {"core:app|name", [](OpCall& c) { answer(c, std::string(config::kProductName)); }},
    {"core:app|version", [](OpCall& c) { answer(c, std::string(config::kVersion)); }},
    // The page tells a demonstration by its identifier.
    {"core:app|identifier",
     [](OpCall& c) {
       answer(c, std::string(c.shell.demonstration() ? kDemonstrationIdentifier
                                                     : config::kIdentifier));
     }},
};

// --- core:path
// The framework's number for the home folder; the page asks only for it,
// to show a project's folder as "~/...".
constexpr uint32_t kHomeDirectory = 21;

void path_resolve_directory(OpCall& c) {
  auto directory = arg(c, "directory", ArgType::uint32);
  if (!directory) return;
  if (directory->get<uint32_t>() != kHomeDirectory) {
    return c.responder->answer(Answer::fail("unknown path"));
  }
  // HOME first: a demonstration gives the process a home of its own.
  const char* home = std::getenv("HOME");
  // A HOME that is set but empty counts as unset and falls through to GLib's own lookup.
  answer(c, std::string(home && *home ? home : g_get_home_dir()));
}

constexpr FrameworkOp kPath[] = {{"core:path|resolve_directory", path_resolve_directory}};

// --- core:window
void window_theme(OpCall& c) { answer(c, scheme_name(c.shell.color_scheme().shown())); }

// "light" or "dark" holds the page's choice; null follows the desktop again.
void window_set_theme(OpCall& c) {
  auto theme = arg(c, "theme", ArgType::opt_json);
  if (!theme) return;
  if (!theme->is_null() && *theme != "light" && *theme != "dark") {
    return c.responder->answer(Answer::fail("unknown theme " + to_json_text(*theme)));
  }
  // Null leaves `choice` empty, and that empty value is what clears the page's hold on the theme.
  std::optional<Scheme> choice;
  if (!theme->is_null()) choice = *theme == "dark" ? Scheme::dark : Scheme::light;
  c.shell.color_scheme().set_page_choice(choice);
  answer(c, nullptr);
}

constexpr FrameworkOp kWindow[] = {
    {"core:window|title",
     [](OpCall& c) {
       GtkWindow* w = c.shell.window();
       answer(c, w != nullptr ? Json(gtk_window_get_title(w)) : Json());
     }},
    {"core:window|is_visible",
     [](OpCall& c) {
       GtkWindow* w = c.shell.window();
       // Without a window the answer is a plain false, not a failure.
       answer(c, w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w)));
     }},
    {"core:window|is_focused",
     [](OpCall& c) {
       GtkWindow* w = c.shell.window();
       answer(c, w != nullptr && gtk_window_is_active(w));
     }},
    {"core:window|theme", window_theme},
    {"core:window|set_theme", window_set_theme},
};

// --- core:event
void event_listen(OpCall& c) {
  auto event = arg(c, "event", ArgType::string);
  if (!event) return;
  if (auto bad = check_event_name(event->get_ref<const std::string&>())) {
    return c.responder->answer(Answer::fail(*bad));
  }
  auto handler = arg(c, "handler", ArgType::channel);
  if (!handler) return;
  // The id handed back here is what the page later sends as "eventId" to event_unlisten. No id
  // means the listener was not added, and the page gets a failure in its place.
  auto id = c.shell.listeners().listen(event->get<std::string>(), handler->get<uint64_t>());
  if (!id) return c.responder->answer(Answer::fail("The page listens to too many events already"));
  answer(c, *id);
}

void event_unlisten(OpCall& c) {
  auto event = arg(c, "event", ArgType::string);
  if (!event) return;
  auto id = arg(c, "eventId", ArgType::uint32);
  if (!id) return;
  // The result of the removal is not looked at: the page gets null whether or not a listener had
  // this id.
  c.shell.listeners().unlisten(event->get_ref<const std::string&>(), id->get<uint32_t>());
  answer(c, nullptr);
}

// Emits `event` with the call's "payload" to every listener of the page.
void emit_from_call(OpCall& c, const Json& event) {
  // `event` must hold a string, since get_ref throws on any other type; both callers read it with
  // ArgType::string first.
  if (auto bad = check_event_name(event.get_ref<const std::string&>())) {
    return c.responder->answer(Answer::fail(*bad));
  }
  auto payload = arg(c, "payload", ArgType::opt_json);
  if (!payload) return;
  c.shell.emit(event.get_ref<const std::string&>(), *payload);
  answer(c, nullptr);
}

void event_emit(OpCall& c) {
  if (auto event = arg(c, "event", ArgType::string)) emit_from_call(c, *event);
}

// The target is a window label, or {"kind": ..., "label": ...}; the one
// window is `main`, and the kind "Any" means every window.
void event_emit_to(OpCall& c) {
  auto target = arg(c, "target", ArgType::json);
  if (!target) return;
  auto event = arg(c, "event", ArgType::string);
  if (!event) return;
  // Traced through: "main" reaches the window, and so do {"kind": "Any"} without a label and
  // {"kind": "Window", "label": "main"}. {"kind": "Window", "label": "other"} does not, and a
  // target that is neither string nor object is refused.
  bool reaches_main = false;
  if (target->is_string()) {
    reaches_main = *target == config::kMainWindow;
  } else if (target->is_object()) {
    auto kind = target->find("kind");
    auto label = target->find("label");
    reaches_main = (kind != target->end() && *kind == "Any") ||
                   (label != target->end() && label->is_string() && *label == config::kMainWindow);
  } else {
    return c.responder->answer(Answer::fail("invalid args `target` for command `" + c.name +
                                            "`: expected a window label or an object"));
  }
  // An event for some other window is no error: its name is still checked, so a bad name fails the
  // same way for any target, but the payload is not read and nothing is emitted.
  if (!reaches_main) {
    if (auto bad = check_event_name(event->get_ref<const std::string&>())) {
      return c.responder->answer(Answer::fail(*bad));
    }
    return answer(c, nullptr);
  }
  emit_from_call(c, *event);
}

constexpr FrameworkOp kEvent[] = {
    {"core:event|listen", event_listen},
    {"core:event|unlisten", event_unlisten},
    {"core:event|emit", event_emit},
    {"core:event|emit_to", event_emit_to},
};

// --- plugin:opener
void open_url(OpCall& c) {
  auto url = arg(c, "url", ArgType::string);
  if (!url) return;
  const std::string& u = url->get_ref<const std::string&>();
  // The address is checked before the desktop sees it; a refused one is a failure the page gets,
  // while a failed launch further down is merely logged.
  if (!opener_allows(u)) return c.responder->answer(Answer::fail("Not allowed to open url " + u));
  // Opening is best effort, as the window's other outside actions are.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
    log::warn("desktop::opener", "could not open a link outside the app",
              {{"error", error->message}});
    g_error_free(error);
  }
  answer(c, nullptr);
}

constexpr FrameworkOp kOpener[] = {{"plugin:opener|open_url", open_url}};

// --- plugin:process
constexpr FrameworkOp kProcess[] = {{"plugin:process|restart", [](OpCall& c) {
                                       // The order matters: `main` asks the shell whether a
                                       // restart was requested once the event loop has ended, so
                                       // the request is recorded before quit() and the page is
                                       // answered while the loop still runs.
                                       c.shell.request_restart();
                                       answer(c, nullptr);
                                       c.shell.quit();
                                     }}};

// --- plugin:dialog
void dialog_open(OpCall& c) {
  OpenDialogOptions o;
  auto directory = arg(c, "directory", ArgType::opt_bool);
  if (!directory) return;
  auto multiple = arg(c, "multiple", ArgType::opt_bool);
  if (!multiple) return;
  auto title = arg(c, "title", ArgType::opt_string);
  if (!title) return;
  auto filters = arg(c, "filters", ArgType::opt_json);
  if (!filters) return;
  auto read = read_dialog_filters(c.name, *filters);
  if (!read.ok()) return c.responder->answer(Answer::fail(read.error()));
  o.filters = std::move(read).value();
  // An optional argument can arrive as null, on which get<bool> would throw, so the type is tested
  // first and null counts as false.
  o.directory = directory->is_boolean() && directory->get<bool>();
  o.multiple = multiple->is_boolean() && multiple->get<bool>();
  if (title->is_string()) o.title = title->get<std::string>();
  // Nothing is answered here on success: the responder goes along with the options, and the reply
  // is left to the dialog.
  show_open_dialog(c.shell.window(), o, c.responder);
}

constexpr FrameworkOp kDialog[] = {{"plugin:dialog|open", dialog_open}};

// --- plugin:clipboard
// The clipboard's picture as base64 PNG, or null when it holds none; the
// page sends it on as a pasted image. The limits and sentences are those of
// a pasted image.
void clipboard_read_image(OpCall& c) {
  PictureLimits limits;
  limits.bytes = kAttachedImageLimit;
  limits.too_large = kPastedTooLarge;
  limits.unreadable = kPastedUnreadable;
  // Gives none for a size that fits, otherwise the whole sentence for the page: the paste prefix
  // followed by the checker's reason.
  limits.size_refusal = [](uint64_t width, uint64_t height) -> std::optional<std::string> {
    auto fits = fileguard::check_image_size(width, height);
    if (fits.ok()) return std::nullopt;
    return kPastedCantAttach + fits.error().sentence;
  };
  // The callback holds its own reference to the responder and does not touch `c`, which lives on
  // the stack of framework_operation and may be gone by the time the picture arrives.
  read_clipboard_picture(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), std::move(limits),
                         [responder = c.responder](auto picture) {
                           if (!picture.ok())
                             return responder->answer(Answer::fail(picture.error()));
                           const auto& png = picture.value();
                           // An empty clipboard is a success with null, kept apart from a picture
                           // that could not be read, which is a failure.
                           if (!png) return responder->answer(Answer::json(nullptr));
                           responder->answer(Answer::json(base64_standard(*png)));
                         });
}

constexpr FrameworkOp kClipboard[] = {{"plugin:clipboard|read_image", clipboard_read_image}};

// --- plugin:updater
// The check reaches the network: it runs on the runtime and answers from there.
void updater_check(OpCall& c) {
  auto updater = c.shell.state().get<Updater>(Service::updater);
  if (!updater) return c.responder->answer(Answer::fail(kUpdatesNotSetUp));
  // The work outlives this call, so it captures the shell's address and shared copies, never `c`
  // itself.
  Shell* shell = &c.shell;
  auto responder = c.responder;
  shell->runtime().spawn_long(
      [shell, updater, responder](const CancellationToken& stop) {
        // The check gets the same resource table that resources_close removes from.
        auto found = updater->check(*shell->resource_table(), stop);
        responder->answer(found.ok() ? Answer::json(std::move(found).value())
                                     : Answer::fail(found.error()));
      },
      [responder] { responder->answer(Answer::fail(kWorkCancelled)); });
}

constexpr FrameworkOp kUpdater[] = {{"plugin:updater|check", updater_check}};

// --- core:resources
void resources_close(OpCall& c) {
  auto rid = arg(c, "rid", ArgType::uint32);
  if (!rid) return;
  const uint32_t id = rid->get<uint32_t>();
  // An id the table does not hold is a failure, so the page learns that its close had no effect.
  if (!c.shell.resource_table()->remove(id)) {
    return c.responder->answer(Answer::fail(ResourceTable::invalid(id)));
  }
  answer(c, nullptr);
}

constexpr FrameworkOp kResources[] = {{"core:resources|close", resources_close}};

struct Namespace {
  std::string_view name;
  std::span<const FrameworkOp> ops;
};

// A new table must be listed here as well, or its operations are answered as not in this build.
constexpr Namespace kNamespaces[] = {
    {"core:app", kApp},           {"core:window", kWindow},         {"core:event", kEvent},
    {"plugin:opener", kOpener},   {"plugin:process", kProcess},     {"plugin:dialog", kDialog},
    {"plugin:updater", kUpdater}, {"plugin:clipboard", kClipboard}, {"core:resources", kResources},
    {"core:path", kPath},
};

}  // namespace

// The spans point at constant tables of static lifetime, so the result can be kept. An unknown
// namespace gives an empty span, in which run_op finds nothing.
std::span<const FrameworkOp> framework_ops(std::string_view ns) {
  for (const auto& n : kNamespaces) {
    if (n.name == ns) return n.ops;
  }
  return {};
}

// Compares the full name, namespace included. True means a handler was found and run, not that the
// operation succeeded: a handler reports its own failure through the responder.
bool run_op(std::span<const FrameworkOp> table, OpCall& call) {
  for (const auto& op : table) {
    if (op.name == call.name) {
      op.handler(call);
      return true;
    }
  }
  return false;
}

void Shell::framework_operation(const std::string& name, const Json& args,
                                std::shared_ptr<Responder> responder) {
  // The OpCall refers to `name` and `args` without copying them, so a handler that finishes later
  // must copy what it needs, as the clipboard and updater handlers do with the responder.
  OpCall call{*this, name, args, std::move(responder)};
  // Test operations are taken before the permission check and never reach it. With the switch off,
  // a "test:" name goes on through the check like any other.
  if (options_.test_harness && name.starts_with("test:")) {
    if (!run_op(test_ops(), call))
      call.responder->answer(Answer::fail("Command " + name + " not allowed by ACL"));
    return;
  }
  if (auto refused = check_operation(name, config::kMainWindow, from_app_origin())) {
    call.responder->answer(Answer::fail(*refused));
    return;
  }
  // "core:window|title" gives "core:window" and so kWindow. A name without a bar is used whole:
  // "core:app" does select kApp, but no entry there has that bare name, so it still ends in the
  // failure below.
  const auto bar = name.find('|');
  const auto ns =
      bar == std::string::npos ? std::string_view(name) : std::string_view(name).substr(0, bar);
  if (!run_op(framework_ops(ns), call)) {
    call.responder->answer(Answer::fail(name + " is not in this build of Quenmoor yet."));
  }
}

}  // namespace qm::desktop
