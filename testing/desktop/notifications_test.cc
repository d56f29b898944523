// Desktop notifications against a fake notification service on a private
// session bus: what reaches the service, one notification per chat at a time,
// and what a click and a dismissal do.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "desktop/notification_center.h"
#include "desktop/notifications.h"
#include "harness.h"
#include "keys/keychain.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)XML";

struct Shown {
  std::string app_name, summary, body;
  std::vector<std::string> actions;
  guint32 id = 0;
};

// The fake service, on its own connection and main loop thread.
class FakeNotificationService {
 public:
  explicit FakeNotificationService(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return owned_ || failed_; });
  }
  ~FakeNotificationService() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  std::optional<Shown> wait_for_notification(size_t index, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, deadline, [&] { return shown_.size() > index; })) return std::nullopt;
    return shown_[index];
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return shown_.size();
  }
  void emit(const char* signal, GVariant* params) {
    GMainContext* ctx = context_;
    struct Job {
      FakeNotificationService* self;
      std::string signal;
      GVariant* params;
    };
    auto* job = new Job{this, signal, g_variant_ref_sink(params)};
    g_main_context_invoke(ctx, [](gpointer d) -> gboolean {
      auto* j = static_cast<Job*>(d);
      g_dbus_connection_emit_signal(j->self->bus_, nullptr, "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", j->signal.c_str(), j->params, nullptr);
      g_variant_unref(j->params);
      delete j;
      return G_SOURCE_REMOVE;
    }, job);
  }

 private:
  void run(const std::string& address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_ == nullptr) {
      std::lock_guard lock(mu_);
      failed_ = true;
      cv_.notify_all();
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer d) {
          auto* self = static_cast<FakeNotificationService*>(d);
          const gchar *app, *icon, *summary, *body;
          guint32 replaces;
          GVariantIter* actions;
          GVariant* hints;
          gint32 timeout;
          g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                        &timeout);
          Shown shown{app, summary, body, {}, 0};
          const gchar* action;
          while (g_variant_iter_next(actions, "&s", &action)) shown.actions.push_back(action);
          g_variant_iter_free(actions);
          g_variant_unref(hints);
          {
            std::lock_guard lock(self->mu_);
            shown.id = ++self->next_id_;
            self->shown_.push_back(shown);
            self->cv_.notify_all();
          }
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", shown.id));
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
    g_bus_own_name_on_connection(
        bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer d) {
          auto* self = static_cast<FakeNotificationService*>(d);
          std::lock_guard lock(self->mu_);
          self->owned_ = true;
          self->cv_.notify_all();
        },
        nullptr, this, nullptr);
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Shown> shown_;
  guint32 next_id_ = 0;
  bool owned_ = false, failed_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
};

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(DesktopNotifications, ReachTheServiceOncePerChatAndAClickOpensTheChat) {
  DesktopEnvironment env;
  const std::string address = env.env()["DBUS_SESSION_BUS_ADDRESS"];
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  FakeNotificationService service(address);
  ASSERT_TRUE(service.ready());

  auto notifications = std::make_shared<desktop::Notifications>();
  std::atomic<int> opened{0};
  auto open = [&] { ++opened; };
  desktop::start_notification_thread(notifications, "chat-1", "Reply ready in Plan", "tolvane-app", open);
  auto shown = service.wait_for_notification(0, 10s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->app_name, "tolvane-app");
  EXPECT_EQ(shown->summary, "Reply ready in Plan");
  EXPECT_EQ(shown->body, "");
  EXPECT_EQ(shown->actions, (std::vector<std::string>{"default", "Open"}));

  // While it is on screen, the same chat gets no second one.
  EXPECT_TRUE(notifications->in_flight("chat-1"));
  desktop::start_notification_thread(notifications, "chat-1", "Approval needed in Plan", "tolvane-app", open);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service.count(), 1u);

  service.emit("ActionInvoked", g_variant_new("(us)", shown->id, "default"));
  EXPECT_TRUE(wait_for([&] { return opened.load() == 1; }, 10s));
  EXPECT_TRUE(wait_for([&] { return !notifications->in_flight("chat-1"); }, 10s));

  // Dismissed: nothing opens, and the chat can be notified again.
  desktop::start_notification_thread(notifications, "chat-1", "Reply failed in Plan", "", open);
  auto second = service.wait_for_notification(1, 10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->app_name, "");
  service.emit("NotificationClosed", g_variant_new("(uu)", second->id, 2u));
  EXPECT_TRUE(wait_for([&] { return !notifications->in_flight("chat-1"); }, 10s));
  EXPECT_EQ(opened.load(), 1);
}

TEST(DesktopNotifications, TextsAndTheDot) {
  using R = core::TurnEndReason;
  EXPECT_EQ(desktop::run_notification_text("Weekly report", R::complete, std::nullopt), "Weekly report finished");
  EXPECT_EQ(desktop::run_notification_text("W", R::awaiting_approval, std::nullopt), "W is waiting for your approval");
  EXPECT_EQ(desktop::run_notification_text("W", R::awaiting_user, std::nullopt), "W is waiting for your answer");
  EXPECT_EQ(desktop::run_notification_text("W", R::cancelled, std::nullopt), std::nullopt);
  EXPECT_EQ(desktop::run_notification_text("W", R::limit, std::nullopt), "W failed");
  EXPECT_EQ(desktop::run_notification_text("W", std::nullopt, std::string("no network")), "W failed");
  EXPECT_EQ(desktop::run_notification_text("W", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(desktop::chat_notification_text("Plan", R::complete, 19999ms), std::nullopt);
  EXPECT_EQ(desktop::chat_notification_text("Plan", R::complete, 20000ms), "Reply ready in Plan");
  EXPECT_EQ(desktop::chat_notification_text("Plan", R::account_blocked, 1ms), "Reply failed in Plan");
  EXPECT_EQ(desktop::chat_notification_text("Plan", R::awaiting_user, 60s), std::nullopt);
  for (const char* on : {"on", "Off", "false", ""}) EXPECT_FALSE(desktop::notifications_switched_off(std::string(on)));
  EXPECT_TRUE(desktop::notifications_switched_off(std::string("off")));
  EXPECT_FALSE(desktop::notifications_switched_off(std::nullopt));
  EXPECT_EQ(desktop::notification_sender("/work/q/build/release/bin/quenmoor"), "");
  EXPECT_EQ(desktop::notification_sender("/usr/bin/quenmoor"), "tolvane-app");

  auto dot = desktop::waiting_dot_rgba();
  auto alpha = [&](int x, int y) { return dot[static_cast<size_t>((y * 16 + x) * 4 + 3)]; };
  EXPECT_EQ(dot[0], 0xD9);
  EXPECT_EQ(dot[1], 0x30);
  EXPECT_EQ(dot[2], 0x25);
  EXPECT_EQ(alpha(8, 8), 255);
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(15, 15), 0);
  EXPECT_EQ(alpha(2, 8), 255);  // centre 5.5 from the middle: inside the disc
  EXPECT_EQ(alpha(1, 8), 250);  // about 6.52 away: the partly covered band
  EXPECT_EQ(alpha(0, 8), 0);    // about 7.52 away: outside
}

class FakeStore : public desktop::WaitingChatsSource {
 public:
  Result<std::optional<std::string>, std::string> kv_get(const std::string& key) override {
    auto it = kv.find(key);
    if (it == kv.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<std::vector<std::pair<std::string, std::string>>, std::string> pending_approvals() override {
    if (failing) return Err(std::string("database is locked"));
    return pending;
  }
  std::map<std::string, std::string> kv;
  std::vector<std::pair<std::string, std::string>> pending;
  bool failing = false;
};

TEST(DesktopNotifications, WaitingChatCount) {
  FakeStore store;
  store.pending = {{"c1", "p1"}, {"c2", "p2"}, {"c3", "p1"}};
  EXPECT_EQ(*desktop::count_waiting_chats(store), 3u);
  store.kv["tolvane.archived-chat-ids"] = R"(["c3"])";
  store.kv["tolvane.archived-project-ids"] = R"(["p2"])";
  EXPECT_EQ(*desktop::count_waiting_chats(store), 1u);
  store.kv["quenmoor.known-projects"] = "{}";
  EXPECT_EQ(*desktop::count_waiting_chats(store), 0u);
  store.kv["quenmoor.known-projects"] = R"({"/a": {"id": "p1"}, "/b": {"name": "no id"}})";
  EXPECT_EQ(*desktop::count_waiting_chats(store), 1u);
  store.kv["quenmoor.known-projects"] = "not json";
  store.kv["tolvane.archived-chat-ids"] = R"(["c3", 4])";  // not an array of texts: no filter
  EXPECT_EQ(*desktop::count_waiting_chats(store), 2u);
  store.failing = true;
  EXPECT_EQ(desktop::count_waiting_chats(store).error(), "database is locked");
}

class RecordingHost final : public desktop::NotificationHost {
 public:
  bool main_window_in_front() override { return false; }
  void set_waiting_overlay(size_t count) override { overlay = static_cast<int>(count); }
  void raise_main_window() override { ++raised; }
  void emit_to_main(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu);
    emitted.push_back(Json{{"event", std::string(event)}, {"payload", payload}});
  }
  void run_blocking(std::function<void()> work) override { work(); }
  Json events() {
    std::lock_guard lock(mu);
    return emitted;
  }

  std::atomic<int> overlay{-1}, raised{0};
  std::mutex mu;
  Json emitted = Json::array();
};

// A scheduled run that needs the user reaches the service with the task's
// name, and clicking it brings the window back and opens the run's chat.
TEST(DesktopNotifications, ARunOutcomeIsShownAndItsClickOpensTheChat) {
  DesktopEnvironment env;
  const std::string address = env.env()["DBUS_SESSION_BUS_ADDRESS"];
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  FakeNotificationService service(address);
  ASSERT_TRUE(service.ready());

  auto cell = std::make_shared<desktop::StoreCell>(env.home() / "events.db", std::make_shared<keys::MemoryKeychain>());
  auto store = cell->handle();
  ASSERT_TRUE(store.ok()) << store.error();
  const Uuid chat = Uuid::random(), project = Uuid::random();
  auto seeded =
      (*store)->append_event(chat, core::events::SessionStarted{project, "desktop-user", "0.12.0", "m", std::nullopt});
  ASSERT_TRUE(seeded.ok());

  auto host = std::make_shared<RecordingHost>();
  auto center = std::make_shared<desktop::NotificationCenter>(host, std::make_shared<desktop::Notifications>(), cell,
                                                              "tolvane-app");
  center->notify_run_outcome(chat, "Weekly report", core::TurnEndReason::cancelled, std::nullopt);
  center->notify_run_outcome(chat, "Weekly report", core::TurnEndReason::awaiting_approval, std::nullopt);
  auto shown = service.wait_for_notification(0, 10s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->summary, "Weekly report is waiting for your approval");
  EXPECT_EQ(host->overlay.load(), 0);  // refreshed first; nothing waits in this store

  service.emit("ActionInvoked", g_variant_new("(us)", shown->id, "default"));
  ASSERT_TRUE(wait_for([&] { return host->events().size() == 1; }, 10s));
  EXPECT_EQ(host->events()[0],
            (Json{{"event", "notification-opened"},
                  {"payload", {{"project_id", project.text()}, {"session_id", chat.text()}}}}));
  EXPECT_EQ(host->raised.load(), 1);
  EXPECT_EQ(service.count(), 1u);  // the cancelled run said nothing
}

}  // namespace
}  // namespace qm::testing
