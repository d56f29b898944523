// Desktop notifications against a fake notification service on a private
// session bus: what reaches the service, one notification per chat at a time,
// and what a click and a dismissal do.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "base/runtime.h"
#include "desktop/notifications/notification_center.h"
#include "desktop/notifications/notifications.h"
#include "fake_notifications.h"
#include "harness.h"
#include "keys/keychain.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;

// The runtime's elastic pool, where the application's notifications wait.
desktop::WaitingWorker long_pool(Runtime& runtime) {
  return [&runtime](std::function<void(const CancellationToken&)> work,
                    std::function<void()> on_cancel) {
    runtime.spawn_long(std::move(work), std::move(on_cancel));
  };
}

TEST(DesktopNotifications, ReachTheServiceOncePerChatAndAClickOpensTheChat) {
  DesktopEnvironment env;
  const std::string address = env.env()["DBUS_SESSION_BUS_ADDRESS"];
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  FakeNotificationService service(address);
  ASSERT_TRUE(service.ready());

  Runtime runtime;
  const auto worker = long_pool(runtime);
  auto notifications = std::make_shared<desktop::Notifications>();
  std::atomic<int> opened{0};
  auto open = [&] { ++opened; };
  desktop::start_notification(worker, notifications, "chat-1", "Reply ready in Plan", "tolvane-app",
                              open);
  auto shown = service.wait_for_notification(0, 10s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->app_name, "tolvane-app");
  EXPECT_EQ(shown->summary, "Reply ready in Plan");
  EXPECT_EQ(shown->body, "");
  EXPECT_EQ(shown->actions, (std::vector<std::string>{"default", "Open"}));

  // While it is on screen, the same chat gets no second one.
  EXPECT_TRUE(notifications->in_flight("chat-1"));
  desktop::start_notification(worker, notifications, "chat-1", "Approval needed in Plan",
                              "tolvane-app", open);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service.count(), 1u);

  service.emit("ActionInvoked", g_variant_new("(us)", shown->id, "default"));
  EXPECT_TRUE(wait_for([&] { return opened.load() == 1; }, 10s));
  EXPECT_TRUE(wait_for([&] { return !notifications->in_flight("chat-1"); }, 10s));

  // Dismissed: nothing opens, and the chat can be notified again.
  desktop::start_notification(worker, notifications, "chat-1", "Reply failed in Plan", "", open);
  auto second = service.wait_for_notification(1, 10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->app_name, "");
  service.emit("NotificationClosed", g_variant_new("(uu)", second->id, 2u));
  EXPECT_TRUE(wait_for([&] { return !notifications->in_flight("chat-1"); }, 10s));
  EXPECT_EQ(opened.load(), 1);
  EXPECT_TRUE(second->image.empty()) << "no picture was given";

  // With the application's picture: it goes as the image-data hint; one whose
  // pixels do not fill its size is not kept, and the text still goes.
  desktop::NotificationImage image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  notifications->set_image(image);
  desktop::start_notification(worker, notifications, "chat-2", "Reply ready in Plan", "", open);
  auto third = service.wait_for_notification(2, 10s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->image, (std::vector<int>{2, 1, 8, 1, 8, 4}));
  EXPECT_EQ(third->pixels, image.rgba);
  service.emit("NotificationClosed", g_variant_new("(uu)", third->id, 2u));
  EXPECT_TRUE(wait_for([&] { return !notifications->in_flight("chat-2"); }, 10s));
  notifications->set_image({2, 2, {1, 2, 3, 4}});
  EXPECT_EQ(notifications->image(), nullptr);
  desktop::start_notification(worker, notifications, "chat-2", "Reply failed in Plan", "", open);
  auto fourth = service.wait_for_notification(3, 10s);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(fourth->image.empty());
  service.emit("NotificationClosed", g_variant_new("(uu)", fourth->id, 2u));
  EXPECT_TRUE(wait_for([&] { return !notifications->in_flight("chat-2"); }, 10s));
}

TEST(DesktopNotifications, TextsAndTheDot) {
  using R = core::TurnEndReason;
  EXPECT_EQ(desktop::run_notification_text("Weekly report", R::complete, std::nullopt),
            "Weekly report finished");
  EXPECT_EQ(desktop::run_notification_text("W", R::awaiting_approval, std::nullopt),
            "W is waiting for your approval");
  EXPECT_EQ(desktop::run_notification_text("W", R::awaiting_user, std::nullopt),
            "W is waiting for your answer");
  EXPECT_EQ(desktop::run_notification_text("W", R::cancelled, std::nullopt), std::nullopt);
  EXPECT_EQ(desktop::run_notification_text("W", R::limit, std::nullopt), "W failed");
  EXPECT_EQ(desktop::run_notification_text("W", std::nullopt, std::string("no network")),
            "W failed");
  EXPECT_EQ(desktop::run_notification_text("W", std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(desktop::chat_notification_text("Plan", R::complete, 19999ms), std::nullopt);
  EXPECT_EQ(desktop::chat_notification_text("Plan", R::complete, 20000ms), "Reply ready in Plan");
  EXPECT_EQ(desktop::chat_notification_text("Plan", R::account_blocked, 1ms),
            "Reply failed in Plan");
  EXPECT_EQ(desktop::chat_notification_text("Plan", R::awaiting_user, 60s), std::nullopt);
  for (const char* on : {"on", "Off", "false", ""})
    EXPECT_FALSE(desktop::notifications_switched_off(std::string(on)));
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
  Result<std::vector<std::pair<std::string, std::string>>, std::string> pending_approvals()
      override {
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
  explicit RecordingHost(Runtime& runtime) : runtime(runtime) {}
  bool main_window_in_front() override { return false; }
  void set_waiting_overlay(size_t count) override { overlay = static_cast<int>(count); }
  void raise_main_window() override { ++raised; }
  void emit_to_main(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu);
    emitted.push_back(Json{{"event", std::string(event)}, {"payload", payload}});
  }
  void run_blocking(std::function<void()> work) override { work(); }
  void run_waiting(std::function<void(const CancellationToken&)> work,
                   std::function<void()> on_cancel) override {
    runtime.spawn_long(std::move(work), std::move(on_cancel));
  }
  Json events() {
    std::lock_guard lock(mu);
    return emitted;
  }

  std::atomic<int> overlay{-1}, raised{0};
  std::mutex mu;
  Json emitted = Json::array();
  // Not owned: a wait on one of its workers may hold the last reference to
  // the host, and a runtime cannot be stopped from one of its own workers.
  Runtime& runtime;
};

// A scheduled run that needs the user reaches the service with the task's
// name, and clicking it brings the window back and opens the run's chat.
TEST(DesktopNotifications, ARunOutcomeIsShownAndItsClickOpensTheChat) {
  DesktopEnvironment env;
  const std::string address = env.env()["DBUS_SESSION_BUS_ADDRESS"];
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  FakeNotificationService service(address);
  ASSERT_TRUE(service.ready());

  auto cell = std::make_shared<desktop::StoreCell>(env.home() / "events.db",
                                                   std::make_shared<keys::MemoryKeychain>());
  auto store = cell->handle();
  ASSERT_TRUE(store.ok()) << store.error();
  const Uuid chat = Uuid::random(), project = Uuid::random();
  auto seeded = (*store)->append_event(
      chat, core::events::SessionStarted{project, "desktop-user", "0.12.0", "m", std::nullopt});
  ASSERT_TRUE(seeded.ok());

  Runtime runtime;  // outlives the host: it joins the waits before the rest goes
  auto host = std::make_shared<RecordingHost>(runtime);
  auto center = std::make_shared<desktop::NotificationCenter>(
      host, std::make_shared<desktop::Notifications>(), cell, "tolvane-app");
  center->notify_run_outcome(chat, "Weekly report", core::TurnEndReason::cancelled, std::nullopt);
  center->notify_run_outcome(chat, "Weekly report", core::TurnEndReason::awaiting_approval,
                             std::nullopt);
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

// A notification waits on a worker of the runtime, never beyond it: when the
// runtime stops, or the application begins to close, the wait ends at once,
// the chat may be notified again, and a click that comes later opens nothing.
TEST(DesktopNotifications, TheWaitEndsWhenTheRuntimeStopsOrTheApplicationCloses) {
  DesktopEnvironment env;
  const std::string address = env.env()["DBUS_SESSION_BUS_ADDRESS"];
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  FakeNotificationService service(address);
  ASSERT_TRUE(service.ready());

  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "the application closes" : "the runtime stops");
    const size_t index = service.count();
    auto runtime = std::make_unique<Runtime>();
    auto notifications = std::make_shared<desktop::Notifications>();
    std::atomic<int> opened{0};
    desktop::start_notification(long_pool(*runtime), notifications, "chat-1", "Reply ready in Plan",
                                "", [&] { ++opened; });
    auto shown = service.wait_for_notification(index, 10s);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(notifications->in_flight("chat-1"));

    // Nobody answers. Stopping must not wait for an answer; should it hang,
    // the dismissal below lets it end so the test fails instead of hanging.
    auto stopped = std::async(std::launch::async, [&] {
      if (closing) {
        notifications->stop_waiting();
        EXPECT_TRUE(wait_for([&] { return !notifications->in_flight("chat-1"); }, 10s));
      }
      runtime->stop();
    });
    const bool in_time = stopped.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the wait outlived the stop";
    EXPECT_FALSE(notifications->in_flight("chat-1")) << "the wait outlived the stop";
    service.emit("ActionInvoked", g_variant_new("(us)", shown->id, "default"));
    stopped.wait();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(opened.load(), 0);

    // Nothing new starts once the runtime or the application is going.
    desktop::start_notification(long_pool(*runtime), notifications, "chat-2",
                                "Reply failed in Plan", "", [&] { ++opened; });
    EXPECT_FALSE(notifications->in_flight("chat-2"));
    runtime.reset();
  }
}

}  // namespace
}  // namespace qm::testing
