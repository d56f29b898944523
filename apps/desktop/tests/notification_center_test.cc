// The waiting-chat count, the notification rules and a notification's click,
// over a real encrypted store in a temporary folder.
#include "desktop/notifications/notification_center.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "base/random.h"
#include "chat_steps.h"
#include "desktop/notifications/store_reads.h"
#include "desktop/projects/projects.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace ev = core::events;

// Records what the center asks of the window so that tests can read it back afterwards. The lock
// covers overlays and emitted only; in_front and raised are plain fields, which holds up because
// run_blocking does its work on the calling thread.
class FakeHost final : public NotificationHost {
 public:
  bool main_window_in_front() override { return in_front; }
  void set_waiting_overlay(size_t count) override {
    std::lock_guard lock(mu);
    overlays.push_back(count);
  }
  void raise_main_window() override { ++raised; }
  void emit_to_main(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu);
    emitted.emplace_back(std::string(event), payload);
  }
  // Inline, so every test sees the work done when the call returns.
  void run_blocking(std::function<void()> work) override { work(); }
  // No notification service here: a notification never starts.
  void run_waiting(std::function<void(const CancellationToken&)>,
                   std::function<void()> on_cancel) override {
    // The work is dropped and only the cancel path runs, so code that waits for its end is still
    // released.
    on_cancel();
  }

  bool in_front = false;
  int raised = 0;
  std::mutex mu;
  std::vector<size_t> overlays;
  std::vector<std::pair<std::string, Json>> emitted;
};

// Each test gets a folder with a random name, an empty memory keychain and a center over its own
// store, so no chat or setting carries over from one test to the next.
class NotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("qm-notify-" + random_hex(8));
    fs::create_directories(dir_);
    // Kept as a member because the database can only be reopened with the key held here; a cell
    // given another memory keychain finds no key for the same file.
    keychain_ = std::make_shared<keys::MemoryKeychain>();
    cell_ = std::make_shared<StoreCell>(dir_ / "events.db", keychain_);
    host_ = std::make_shared<FakeHost>();
    center_ =
        std::make_shared<NotificationCenter>(host_, std::make_shared<Notifications>(), cell_, "");
  }
  void TearDown() override {
    // The center and the cell are let go before the folder is removed, so the fixture no longer
    // holds the database when its files are deleted. The error_code overload keeps a failed
    // removal from throwing out of the teardown.
    center_.reset();
    cell_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Dereferences the handle without checking it, so it may only be used where the store is
  // expected to open.
  store::Store& store() { return **cell_->handle(); }

  void append(const Uuid& chat, core::Event event) {
    chat_steps::append(store(), chat, std::move(event));
  }
  Uuid chat_in(const Uuid& project) { return chat_steps::chat_in(store(), project); }
  void request(const Uuid& chat, const std::string& id) {
    ev::ApprovalRequested r;
    r.id = id;
    r.kind = "email_send";
    r.summary = "Send it";
    append(chat, r);
  }
  // Writes the resolution whether or not the id was ever requested; tests use this for a
  // resolution with a foreign id and for one that comes before its request.
  void resolve(const Uuid& chat, const std::string& id) {
    append(chat, ev::ApprovalResolved{id, true, "desktop-user", std::nullopt, std::nullopt});
  }
  // Writes the kv row directly, replacing an earlier value, so a loop can set the same key for
  // each case. A failed ASSERT here leaves only this helper; the calling test goes on.
  void set(const std::string& key, const std::string& value) {
    auto done =
        store().with_connection([&](store::Connection& c) -> Result<void, store::StoreError> {
          auto st = c.prepare("INSERT OR REPLACE INTO kv(key, value) VALUES(?1, ?2)");
          if (!st.ok()) return Err(std::move(st).error());
          st->bind(1, key).bind(2, value);
          return st->run();
        });
    ASSERT_TRUE(done.ok());
  }
  // Removes the row altogether, since an absent key is a case of its own beside an empty or
  // malformed value. Deleting a key that has no row succeeds too.
  void unset(const std::string& key) {
    auto done =
        store().with_connection([&](store::Connection& c) -> Result<void, store::StoreError> {
          auto st = c.prepare("DELETE FROM kv WHERE key = ?1");
          if (!st.ok()) return Err(std::move(st).error());
          st->bind(1, key);
          return st->run();
        });
    ASSERT_TRUE(done.ok());
  }
  size_t count() {
    auto n = count_waiting_chats(store());
    EXPECT_TRUE(n.ok()) << n.error();
    // 9999 stands for a failed count: no test expects it, so the comparison fails as well.
    return n.ok() ? *n : 9999;
  }

  fs::path dir_;
  std::shared_ptr<keys::MemoryKeychain> keychain_;
  std::shared_ptr<StoreCell> cell_;
  std::shared_ptr<FakeHost> host_;
  std::shared_ptr<NotificationCenter> center_;
};

TEST_F(NotificationCenterTest, ResolvedAndAnsweredApprovalsNoLongerCount) {
  const Uuid project = Uuid::random();
  const Uuid waiting = chat_in(project);
  request(waiting, "call-1");
  const Uuid resolved = chat_in(project);
  request(resolved, "call-2");
  resolve(resolved, "call-2");
  const Uuid answered = chat_in(project);
  request(answered, "call-3");
  // A tool result for the same call id closes the request just as a resolution does, with no
  // ApprovalResolved written.
  append(answered, ev::ToolResult{"call-3", true, Json("sent"), {}});
  // Another call's resolution does not answer this one; two open requests are one chat.
  const Uuid twice = chat_in(project);
  request(twice, "call-4");
  request(twice, "call-5");
  resolve(twice, "call-9");
  // The two are waiting and twice; resolved and answered have dropped out, and twice counts once
  // despite its two open requests.
  EXPECT_EQ(count(), 2u);

  // A resolution written before its request (a repeated call id) does not answer it.
  const Uuid again = chat_in(project);
  resolve(again, "call-6");
  request(again, "call-6");
  EXPECT_EQ(count(), 3u);
}

// Three chats wait throughout, c1 and c3 in p1 and c2 in p2, so each expected number shows which
// of them the filters let through.
TEST_F(NotificationCenterTest, KnownAndArchivedFilters) {
  const Uuid p1 = Uuid::random(), p2 = Uuid::random();
  const Uuid c1 = chat_in(p1), c2 = chat_in(p2), c3 = chat_in(p1);
  for (const Uuid& c : {c1, c2, c3}) request(c, "call");
  struct Case {
    const char* known;     // null: absent
    const char* projects;  // archived projects
    const char* chats;     // archived chats
    size_t expected;
  };
  // These strings must outlive the cases below, which keep only pointers from c_str().
  const std::string a1 = p1.text(), a2 = p2.text();
  const std::string known_p1 =
      "{\"/home/a\":{\"id\":\"" + a1 + "\"},\"/home/b\":{\"title\":\"no id\"}}";
  const std::string arch_p2 = "[\"" + a2 + "\"]";
  const std::string arch_c3 = "[\"" + c3.text() + "\"]";
  const std::string arch_bad = "[\"" + c3.text() + "\", 7]";
  // With only p1 known, c1 and c3 remain, giving 2. With p2 and c3 archived, only c1 remains,
  // giving 1. In the last case the 7 voids the whole list, so c3 still counts and the result is 3.
  const Case cases[] = {
      {nullptr, "[]", "[]", 3},
      {"{}", "[]", "[]", 0},              // an empty known set lets nothing through
      {known_p1.c_str(), "[]", "[]", 2},  // a member without a text id adds nothing
      {"[1,2]", "[]", "[]", 3},           // not an object: no filter
      {"not json", "[]", "[]", 3},
      {nullptr, arch_p2.c_str(), arch_c3.c_str(), 1},
      {nullptr, "{}", arch_bad.c_str(), 3},  // not arrays of texts: nothing archived
  };
  for (const auto& c : cases) {
    if (c.known)
      set("quenmoor.known-projects", c.known);
    else
      unset("quenmoor.known-projects");
    set("tolvane.archived-project-ids", c.projects);
    set("tolvane.archived-chat-ids", c.chats);
    EXPECT_EQ(count(), c.expected)
        << (c.known ? c.known : "(absent)") << " " << c.projects << " " << c.chats;
  }
}

TEST_F(NotificationCenterTest, RecountSetsTheDotAndLeavesItWhenTheStoreWillNotOpen) {
  const Uuid chat = chat_in(Uuid::random());
  request(chat, "call-1");
  center_->refresh_notifications();
  // Appending the resolution does not move the dot by itself; the recount made by show_main_window
  // does, which is why the overlays are exactly 1 and then 0.
  resolve(chat, "call-1");
  center_->show_main_window();
  EXPECT_EQ(host_->raised, 1);
  EXPECT_EQ(host_->overlays, (std::vector<size_t>{1, 0}));

  // A database whose key is gone: no count, the dot stays as it was.
  auto locked_host = std::make_shared<FakeHost>();
  // Same database file, but a new keychain that lacks its key, so the store will not open.
  auto locked =
      std::make_shared<StoreCell>(dir_ / "events.db", std::make_shared<keys::MemoryKeychain>());
  NotificationCenter(locked_host, std::make_shared<Notifications>(), locked, "")
      .recount_waiting_chats();
  EXPECT_TRUE(locked_host->overlays.empty());
  auto no_folder = std::make_shared<StoreCell>(std::nullopt, keychain_);
  EXPECT_EQ(no_folder->handle().error(), "No app data directory");
}

TEST_F(NotificationCenterTest, ShouldNotifyFollowsTheWindowAndTheSetting) {
  struct Case {
    bool in_front;
    std::optional<std::string> setting;
    bool due;
  };
  // A window in front rules out a notification whatever the setting says. Otherwise only the exact
  // text "off" does: "Off", "false" and an empty value leave notifications on.
  const Case cases[] = {
      {true, std::nullopt, false}, {false, std::nullopt, true}, {false, "off", false},
      {false, "Off", true},        {false, "false", true},      {false, "", true},
      {true, "on", false},
  };
  for (const auto& c : cases) {
    host_->in_front = c.in_front;
    // Clears the previous case's value first, so a case without a setting really runs with the row
    // absent.
    unset("settings.notifications");
    if (c.setting) set("settings.notifications", *c.setting);
    EXPECT_EQ(center_->should_notify() != nullptr, c.due)
        << c.in_front << " " << c.setting.value_or("(absent)");
  }
  auto gone = std::make_shared<StoreCell>(std::nullopt, keychain_);
  // The last case left the window in front; without this reset the null result would come from the
  // window and not from the store that cannot open.
  host_->in_front = false;
  EXPECT_EQ(NotificationCenter(host_, std::make_shared<Notifications>(), gone, "").should_notify(),
            nullptr);
}

TEST_F(NotificationCenterTest, OpeningANotificationSendsTheChatAndItsProject) {
  const Uuid project = Uuid::random();
  const Uuid chat = chat_in(project);
  center_->open_from_notification(chat);
  ASSERT_EQ(host_->emitted.size(), 1u);
  EXPECT_EQ(host_->emitted[0].first, "notification-opened");
  EXPECT_EQ(host_->emitted[0].second,
            (Json{{"project_id", project.text()}, {"session_id", chat.text()}}));
  EXPECT_EQ(host_->raised, 1);

  // A chat deleted since: the window still comes back, no event.
  center_->open_from_notification(Uuid::random());
  // Still the one event from the first click, while the raise count has gone up.
  EXPECT_EQ(host_->emitted.size(), 1u);
  EXPECT_EQ(host_->raised, 2);
}

TEST_F(NotificationCenterTest, ChatNamesForTurnNotifications) {
  const Uuid chat = chat_in(Uuid::random());
  // A chat never renamed has no title at all, unlike one renamed to blanks, which gets the default
  // "New chat". Other titles come back trimmed.
  EXPECT_EQ(chat_title(store(), chat).value(), std::nullopt);
  append(chat, ev::SessionRenamed{"  Budget  "});
  EXPECT_EQ(chat_title(store(), chat).value(), "Budget");
  append(chat, ev::SessionRenamed{"   "});
  EXPECT_EQ(chat_title(store(), chat).value(), "New chat");
  EXPECT_EQ(project_title_or_default((dir_ / "no-such-project").string()), "Untitled project");
}

}  // namespace
}  // namespace qm::desktop

namespace qm::desktop {
namespace {

// Holds the work instead of running it, as a busy runtime would.
class QueueHost final : public NotificationHost {
 public:
  bool main_window_in_front() override { return false; }
  void set_waiting_overlay(size_t count) override { overlays.push_back(count); }
  void raise_main_window() override {}
  void emit_to_main(std::string_view, const Json&) override {}
  void run_blocking(std::function<void()> work) override { queued.push_back(std::move(work)); }
  void run_waiting(std::function<void(const CancellationToken&)>,
                   std::function<void()> on_cancel) override {
    on_cancel();
  }
  // Takes the queue over before running it, so work that queues more work adds to a fresh list and
  // does not disturb the loop; the added work waits for the next run_all.
  void run_all() {
    auto work = std::move(queued);
    queued.clear();
    for (auto& w : work) w();
  }
  std::vector<std::function<void()>> queued;
  std::vector<size_t> overlays;
};

TEST(NotificationRefresh, RefreshesWaitingForAWorkerCoalesce) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("qm-refresh-" + random_hex(8));
  fs::create_directories(dir);
  {
    // The inner scope ends the center, the cell and the host before the folder is removed below.
    auto host = std::make_shared<QueueHost>();
    auto cell =
        std::make_shared<StoreCell>(dir / "events.db", std::make_shared<keys::MemoryKeychain>());
    auto center =
        std::make_shared<NotificationCenter>(host, std::make_shared<Notifications>(), cell, "");
    // Twenty calls leave one queued recount, because a recount that has not started yet will see
    // everything written before it runs.
    for (int i = 0; i < 20; ++i) center->show_main_window();
    EXPECT_EQ(host->queued.size(), 1u);
    host->run_all();
    // One recount ran and found no waiting chat: a single element of value 0.
    EXPECT_EQ(host->overlays, std::vector<size_t>{0});
    // Once the queued recount has started, the next refresh queues another.
    center->refresh_notifications();
    center->refresh_notifications();
    EXPECT_EQ(host->queued.size(), 1u);
    host->run_all();
    // Two in total, one for each run_all, although 22 refreshes were asked for.
    EXPECT_EQ(host->overlays.size(), 2u);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace qm::desktop

namespace qm::desktop {
namespace {

// Whether a missing owner means the service is gone depends on what came before: it counts once
// the service has been seen, or once the deadline passes without it ever appearing.
TEST(NotificationServiceWatch, AServiceStartedOnDemandIsWaitedFor) {
  // The bus starts the service for the notification: the watcher first
  // reports no owner, then the owner.
  ServiceWatch on_demand;
  on_demand.vanished();
  EXPECT_FALSE(on_demand.gone());
  on_demand.appeared();
  EXPECT_FALSE(on_demand.gone());
  // The deadline matters only while the service is unseen; after appeared() it changes nothing.
  on_demand.unseen_deadline();
  EXPECT_FALSE(on_demand.gone());
  // The same call that was ignored at the start now ends the watch, since the owner had appeared
  // in between.
  on_demand.vanished();
  EXPECT_TRUE(on_demand.gone());

  ServiceWatch never_seen;
  never_seen.vanished();
  never_seen.unseen_deadline();
  EXPECT_TRUE(never_seen.gone());
}

}  // namespace
}  // namespace qm::desktop
