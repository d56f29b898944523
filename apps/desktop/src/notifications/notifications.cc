/*
 * Shows desktop notifications over the session D-Bus, words them, and counts the chats that wait
 * for an approval. start_notification admits one notification per chat at a time through the
 * in-flight set, then hands a worker the call to show_notification, which blocks until a response,
 * the loss of the service or a stop. The chat's place is taken before the worker gets the job and
 * given back when the job ends or is cancelled. The text functions return no value where the user
 * is to hear nothing.
 */
#include "desktop/notifications/notifications.h"

#include <gio/gio.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

#include "base/json.h"

namespace qm::desktop {

// True only for the caller that put the id in. A caller that gets false must not call end, which
// would free the place of the one still showing.
bool Notifications::begin(const std::string& chat_id) {
  std::lock_guard lock(mu_);
  return in_flight_.insert(chat_id).second;
}

void Notifications::end(const std::string& chat_id) {
  std::lock_guard lock(mu_);
  in_flight_.erase(chat_id);
}

void Notifications::set_image(NotificationImage image) {
  // Each side must be 1 to 1024 and the buffer must hold exactly four bytes a pixel, so 16 by 16
  // needs 1024 bytes. An image that fails this clears the stored one.
  const bool fills = image.width > 0 && image.height > 0 && image.width <= 1024 &&
                     image.height <= 1024 &&
                     image.rgba.size() == static_cast<size_t>(image.width) * image.height * 4;
  std::lock_guard lock(mu_);
  image_ = fills ? std::make_shared<const NotificationImage>(std::move(image)) : nullptr;
}

// The shared pointer lets a worker go on using its image after set_image has swapped in another.
std::shared_ptr<const NotificationImage> Notifications::image() const {
  std::lock_guard lock(mu_);
  return image_;
}

bool Notifications::in_flight(const std::string& chat_id) const {
  std::lock_guard lock(mu_);
  return in_flight_.count(chat_id) > 0;
}

namespace {

// A failed read, a missing key, broken JSON or a value that isn't an array gives an empty set. One
// element that isn't a string empties the whole set too, so a damaged list archives nothing.
std::set<std::string> text_array(WaitingChatsSource& store, const std::string& key) {
  std::set<std::string> out;
  auto value = store.kv_get(key);
  if (!value.ok() || !value->has_value()) return out;
  Json j = Json::parse(**value, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_string()) return {};
    out.insert(e.get<std::string>());
  }
  return out;
}

}  // namespace

// Failing to read the known projects or the pending approvals is an error, while the two archive
// lists fall back to empty.
Result<size_t, std::string> count_waiting_chats(WaitingChatsSource& store) {
  auto known_text = store.kv_get("quenmoor.known-projects");
  if (!known_text.ok()) return Err(std::move(known_text).error());
  // Unset and empty differ. Unset, from a missing key or text that isn't a JSON object, turns the
  // project filter off; an object without usable ids gives an empty set, which filters out every
  // chat.
  std::optional<std::set<std::string>> known;
  if (known_text->has_value()) {
    Json j = Json::parse(**known_text, nullptr, false);
    if (j.is_object()) {
      known.emplace();
      for (const auto& [folder, entry] : j.items()) {
        if (entry.is_object() && entry.contains("id") && entry["id"].is_string())
          known->insert(entry["id"]);
      }
    }
  }
  auto pending = store.pending_approvals();
  if (!pending.ok()) return Err(std::move(pending).error());
  const auto archived_projects = text_array(store, "tolvane.archived-project-ids");
  const auto archived_chats = text_array(store, "tolvane.archived-chat-ids");
  size_t count = 0;
  // With A and B known and B archived, one approval each in A, B and C gives 1: B is archived and
  // C isn't known.
  for (const auto& [chat, project] : *pending) {
    if (known && known->count(project) == 0) continue;
    if (archived_projects.count(project) || archived_chats.count(chat)) continue;
    ++count;
  }
  return count;
}

// Draws a dot of 16 by 16 pixels, row by row at four bytes each, which makes the 1024 bytes. The
// colour is the same in every pixel; alpha alone gives the shape.
std::array<uint8_t, 1024> waiting_dot_rgba() {
  std::array<uint8_t, 1024> px{};
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // The half moves to the pixel's centre, and 8 is the middle of the image.
      const float dx = static_cast<float>(x) + 0.5f - 8.0f;
      const float dy = static_cast<float>(y) + 0.5f - 8.0f;
      const float d = std::sqrt(dx * dx + dy * dy);
      // Alpha fades over one pixel around radius 7: full up to 6.5, none from 7.5. At x 7, y 7 the
      // distance is 0.71 and alpha 255; at x 1, y 7 it is 6.52, which leaves 0.98 and alpha 250;
      // in the corner it is 10.6 and alpha 0.
      float a = 255.0f * std::min(1.0f, std::max(0.0f, (7.0f - d) + 0.5f));
      a = std::min(255.0f, std::max(0.0f, a));
      uint8_t* p = &px[static_cast<size_t>((y * 16 + x) * 4)];
      p[0] = 0xD9;
      p[1] = 0x30;
      p[2] = 0x25;
      p[3] = static_cast<uint8_t>(a);
    }
  }
  return px;
}

// Only the exact text off counts; an absent setting or any other value leaves notifications on.
bool notifications_switched_off(const std::optional<std::string>& setting) {
  return setting.has_value() && *setting == "off";
}

// A reason wins over a failure text, which is looked at only when no reason is given. So a
// cancelled run stays quiet even if failure is set.
std::optional<std::string> run_notification_text(const std::string& name,
                                                 std::optional<core::TurnEndReason> reason,
                                                 const std::optional<std::string>& failure) {
  using R = core::TurnEndReason;
  if (reason) {
    switch (*reason) {
      case R::complete:
        return name + " finished";
      case R::awaiting_approval:
        return name + " is waiting for your approval";
      case R::awaiting_user:
        return name + " is waiting for your answer";
      case R::cancelled:
        return std::nullopt;
      case R::limit:
      case R::error:
      case R::account_blocked:
        return name + " failed";
    }
  }
  if (failure) return name + " failed";
  return std::nullopt;
}

std::optional<std::string> chat_notification_text(const std::string& chat,
                                                  core::TurnEndReason reason,
                                                  std::chrono::milliseconds elapsed) {
  using R = core::TurnEndReason;
  switch (reason) {
    case R::complete:
      // The cast drops the fraction: 19,999 ms becomes 19 and stays quiet, 20,000 ms becomes 20
      // and notifies.
      if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < 20)
        return std::nullopt;
      return "Reply ready in " + chat;
    case R::awaiting_approval:
      return "Approval needed in " + chat;
    case R::limit:
    case R::error:
    case R::account_blocked:
      return "Reply failed in " + chat;
    // A question stays quiet here, while run_notification_text announces one.
    case R::awaiting_user:
    case R::cancelled:
      return std::nullopt;
  }
  return std::nullopt;
}

// Gives an empty sender for a program run from one of the listed build trees. For
// /work/build/debug/bin/app the folder is /work/build/debug/bin, whose end matches the last entry.
std::string notification_sender(const std::string& executable_path) {
  const std::string folder = executable_path.substr(0, executable_path.rfind('/'));
  for (const char* tree :
       {"/build/release/bin", "/build/test/bin", "/build/bench/bin", "/build/debug/bin"}) {
    const std::string t(tree);
    // The size test comes first, since the subtraction would wrap for a folder shorter than the
    // tree.
    if (folder.size() >= t.size() && folder.compare(folder.size() - t.size(), t.size(), t) == 0)
      return "";
  }
  return "tolvane-app";
}

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kStopped =
    "stopped waiting for the notification's response: the application is stopping";

// Shared by the bus callbacks and the wait loop without a lock, because the callbacks run on the
// thread that iterates the context. Responses are kept by id, as signals about other notifications
// can arrive too.
struct Waiting {
  std::map<guint32, NotificationResponse> responses;
  ServiceWatch service;
};

void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
               GVariant* params, gpointer data) {
  auto* w = static_cast<Waiting*>(data);
  guint32 id = 0;
  if (g_strcmp0(signal, "ActionInvoked") == 0) {
    const gchar* action = nullptr;
    // The action's name isn't compared, because show_notification offers just one.
    g_variant_get(params, "(u&s)", &id, &action);
    // emplace keeps the first response for an id, so a close signal that follows a click doesn't
    // turn activated into dismissed.
    w->responses.emplace(id, NotificationResponse::activated);
  } else if (g_strcmp0(signal, "NotificationClosed") == 0) {
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    w->responses.emplace(id, NotificationResponse::dismissed);
  }
}

}  // namespace

Result<NotificationResponse, std::string> show_notification(const std::string& sender,
                                                            const std::string& text,
                                                            const NotificationImage* image,
                                                            const CancellationToken& stop) {
  if (stop.cancelled()) return Err(std::string(kStopped));
  // GDBus delivers signals to the context that was the thread's default when they were subscribed
  // to. This private one must therefore be pushed before the subscriptions and iterated on this
  // same thread.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // Undoes the setup in reverse order; each return after the push has to call it once.
  auto cleanup = [&](GDBusConnection* bus) {
    if (bus != nullptr) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  };
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    cleanup(nullptr);
    return Err(message);
  }
  Waiting waiting;
  // Subscribed before Notify is sent, because a response may come in before the id is known here.
  // It then waits in the map until the loop looks for it.
  const guint action_sub =
      g_dbus_connection_signal_subscribe(bus, kService, kService, "ActionInvoked", kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &waiting, nullptr);
  const guint closed_sub = g_dbus_connection_signal_subscribe(
      bus, kService, kService, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_signal, &waiting, nullptr);
  const guint watch = g_bus_watch_name_on_connection(
      bus, kService, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer d) {
        static_cast<Waiting*>(d)->service.appeared();
      },
      [](GDBusConnection*, const gchar*, gpointer d) {
        static_cast<Waiting*>(d)->service.vanished();
      },
      &waiting, nullptr);
  auto unsubscribe = [&] {
    g_bus_unwatch_name(watch);
    g_dbus_connection_signal_unsubscribe(bus, action_sub);
    g_dbus_connection_signal_unsubscribe(bus, closed_sub);
  };

  // Connecting may have blocked for a while, so a stop is looked for again before anything appears
  // on screen.
  if (stop.cancelled()) {
    unsubscribe();
    cleanup(bus);
    return Err(std::string(kStopped));
  }
  const gchar* actions[] = {"default", "Open", nullptr};
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (image != nullptr) {
    // (width, height, rowstride, has alpha, bits per sample, channels, data)
    GVariant* data =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image->rgba.data(), image->rgba.size(), 1);
    // Rows have no padding, so the rowstride is width times 4, or 64 for a width of 16.
    g_variant_builder_add(&hints, "{sv}", "image-data",
                          g_variant_new("(iiibii@ay)", image->width, image->height,
                                        image->width * 4, TRUE, 8, 4, data));
  }
  // The 0 asks for a new notification instead of replacing one, and the -1 leaves the display time
  // to the service. The call gives up after 10,000 ms. Building the message consumes hints, so no
  // return path has to clear it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, kPath, kService, "Notify",
      g_variant_new("(susss^asa{sv}i)", sender.c_str(), 0u, "", text.c_str(), "", actions, &hints,
                    -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    unsubscribe();
    cleanup(bus);
    return Err(message);
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // Blocks until the user answers, the notification expires, or the service goes.
  GSource* deadline = g_timeout_source_new_seconds(30);
  g_source_set_callback(
      deadline,
      [](gpointer d) -> gboolean {
        static_cast<Waiting*>(d)->service.unseen_deadline();
        return G_SOURCE_REMOVE;
      },
      &waiting, nullptr);
  g_source_attach(deadline, context);
  {
    // A stop wakes the wait, which then leaves the notification on screen
    // and answers nothing: the worker must be free for the runtime to join.
    OnCancel wake(stop, [context] { g_main_context_wakeup(context); });
    // Each pass sleeps until a signal, the timer or a wakeup, then tests again, since a signal
    // about another notification also ends the sleep.
    while (!waiting.responses.count(id) && !waiting.service.gone() && !stop.cancelled())
      g_main_context_iteration(context, TRUE);
  }
  // The timer and the subscriptions hold a pointer to waiting, so they are removed before this
  // function returns.
  g_source_destroy(deadline);
  g_source_unref(deadline);
  unsubscribe();
  // Let the unsubscriptions settle before the context goes.
  while (g_main_context_iteration(context, FALSE)) {
  }
  cleanup(bus);
  // A stop wins even over a response that has already arrived.
  if (stop.cancelled()) return Err(std::string(kStopped));
  auto it = waiting.responses.find(id);
  if (it == waiting.responses.end())
    return Err(
        std::string("failed to get notification response: the notification service went away"));
  return it->second;
}

void start_notification(const WaitingWorker& worker, std::shared_ptr<Notifications> notifications,
                        std::string chat_id, std::string text, std::string sender,
                        std::function<void()> on_activate) {
  // Tested before begin, so this early return leaves no place taken.
  if (!notifications || notifications->closing().cancelled()) return;
  if (!notifications->begin(chat_id)) return;
  auto work = [notifications, chat_id, text = std::move(text), sender = std::move(sender),
               on_activate = std::move(on_activate)](const CancellationToken& worker_stop) {
    // show_notification takes a single token, so this source joins the worker's stop with the
    // closing of the application. Both handlers are declared after it and are therefore destroyed
    // first.
    CancellationSource either;
    OnCancel by_worker(worker_stop, [&either] { either.cancel(); });
    OnCancel by_closing(notifications->closing(), [&either] { either.cancel(); });
    const CancellationToken stop = either.token();
    const auto image = notifications->image();
    auto response = show_notification(sender, text, image.get(), stop);
    if (stop.cancelled()) {
      // The application is going: a click now would reach a closing window.
    } else if (!response.ok()) {
      std::fprintf(stderr, "notifications: could not show one: %s\n", response.error().c_str());
    } else if (*response == NotificationResponse::activated && on_activate) {
      on_activate();
    }
    notifications->end(chat_id);
  };
  // The second callback frees the chat when the job is cancelled without running; otherwise the
  // chat would stay in flight and get no further notification.
  worker(std::move(work), [notifications, chat_id] { notifications->end(chat_id); });
}

}  // namespace qm::desktop
