// Whether a tray host is there, kept from a fake status-notifier watcher on
// a private bus: its first answer, hosts coming and going by either kind of
// announcement, a watcher that leaves, a stale reply, and a watcher too slow
// to answer at the moment of a close; and what a reply may hold.
#include "tray_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "testing/bus/bus_service.h"
#include "testing/bus/fake_status_watcher.h"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeStatusWatcher;
using testing::PrivateBus;

// Runs this thread's main context (where the watch gets its news) until
// `condition` holds or ten seconds pass.
bool pump_until(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

class TrayHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    client_ = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (client_ == nullptr) {
      const std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("no client connection: " + message);
    }
  }
  void TearDown() override {
    watch_.reset();
    g_dbus_connection_close_sync(client_, nullptr, nullptr);
    g_object_unref(client_);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  TrayHostWatch& watch() {
    if (!watch_) watch_ = std::make_unique<TrayHostWatch>(client_);
    return *watch_;
  }
  bool settles_to(bool present) {
    return pump_until([&] { return watch().known() == present; });
  }
  // Everything the watcher sent before this is in this thread's main
  // context once the peer has answered a ping.
  void drain() {
    GVariant* pong = g_dbus_connection_call_sync(
        client_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (pong != nullptr) g_variant_unref(pong);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  PrivateBus bus_;
  GDBusConnection* client_ = nullptr;
  std::unique_ptr<TrayHostWatch> watch_;
};

TEST_F(TrayHostTest, NoWatcherOnTheBusIsNoHost) {
  ASSERT_TRUE(settles_to(false));
  EXPECT_FALSE(watch().present());
}

TEST(TrayHostWatchAlone, NoBusIsNoHost) {
  TrayHostWatch watch(nullptr);
  EXPECT_EQ(watch.known(), false);
  EXPECT_FALSE(watch.present());
}

TEST_F(TrayHostTest, TheFirstAnswerIsReadAsTheWatcherGivesIt) {
  struct Case {
    const char* what;
    std::optional<bool> answer;  // none: an error instead of a value
    bool present;
  };
  const Case cases[] = {
      {"a host", true, true}, {"no host", false, false}, {"an error", std::nullopt, false}};
  FakeStatusWatcher watcher(bus_.address(), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    watcher.answer_host_with(c.answer);
    watch_.reset();
    EXPECT_TRUE(settles_to(c.present));
    EXPECT_EQ(watch().present(), c.present);
    // Asked before any answer came, too.
    watch_.reset();
    EXPECT_EQ(watch().present(), c.present);
  }
}

// A watcher is another program: whatever its reply holds, only a boxed
// true is a host.
TEST(TrayHostReply, OnlyABoxedTrueIsAHost) {
  struct Case {
    const char* what;
    GVariant* (*reply)();
    bool present;
  };
  const Case cases[] = {
      {"true", [] { return g_variant_new("(v)", g_variant_new_boolean(TRUE)); }, true},
      {"false", [] { return g_variant_new("(v)", g_variant_new_boolean(FALSE)); }, false},
      {"a string", [] { return g_variant_new("(v)", g_variant_new_string("true")); }, false},
      {"a number", [] { return g_variant_new("(v)", g_variant_new_int32(1)); }, false},
      {"boxed twice",
       [] { return g_variant_new("(v)", g_variant_new_variant(g_variant_new_boolean(TRUE))); },
       false},
      {"a bare boolean", [] { return g_variant_new_boolean(TRUE); }, false},
      {"an unboxed tuple", [] { return g_variant_new("(b)", TRUE); }, false},
      {"two values",
       [] {
         return g_variant_new("(vv)", g_variant_new_boolean(TRUE), g_variant_new_boolean(TRUE));
       },
       false},
      {"nothing", [] { return static_cast<GVariant*>(nullptr); }, false},
  };
  for (const auto& c : cases) {
    GVariant* reply = c.reply();
    if (reply != nullptr) g_variant_ref_sink(reply);
    EXPECT_EQ(host_registered_in(reply), c.present) << c.what;
    if (reply != nullptr) g_variant_unref(reply);
  }
}

TEST_F(TrayHostTest, HostsComingAndGoingAreFollowed) {
  FakeStatusWatcher watcher(bus_.address(), false);
  ASSERT_TRUE(settles_to(false));
  watcher.set_host(true);
  EXPECT_TRUE(settles_to(true));
  watcher.set_host(false);
  EXPECT_TRUE(settles_to(false)) << "an unregistered host is asked about again";
  watcher.announce_host(true);
  EXPECT_TRUE(settles_to(true));
  watcher.announce_host(false);
  EXPECT_TRUE(settles_to(false));
}

TEST_F(TrayHostTest, AWatcherThatLeavesTakesTheHostWithItAndANewOneIsAsked) {
  auto watcher = std::make_unique<FakeStatusWatcher>(bus_.address(), true);
  ASSERT_TRUE(settles_to(true));
  watcher.reset();
  EXPECT_TRUE(settles_to(false));
  watcher = std::make_unique<FakeStatusWatcher>(bus_.address(), true);
  EXPECT_TRUE(settles_to(true));
}

TEST_F(TrayHostTest, OnceAnsweredAWatcherTooSlowToAnswerDoesNotTurnACloseIntoAQuit) {
  FakeStatusWatcher watcher(bus_.address(), true);
  ASSERT_TRUE(settles_to(true));
  watcher.stall(true);
  EXPECT_TRUE(watch().present());
  watcher.stall(false);
}

TEST_F(TrayHostTest, ACloseBeforeTheFirstAnswerAsksAndKeepsTheAnswer) {
  FakeStatusWatcher watcher(bus_.address(), true);
  // Nothing has run on this thread's context yet: the watch knows nothing.
  ASSERT_EQ(watch().known(), std::nullopt);
  EXPECT_TRUE(watch().present());
  EXPECT_EQ(watch().known(), true);
}

TEST_F(TrayHostTest, AReplyOlderThanTheLatestNewsIsIgnored) {
  FakeStatusWatcher watcher(bus_.address(), false);
  watcher.stall(true);
  // The watch's first question waits at the watcher while a host registers.
  (void)watch();
  ASSERT_TRUE(pump_until([&] { return watcher.stalled_calls() == 1; }));
  watcher.set_host(true);
  ASSERT_TRUE(settles_to(true));
  // The old question is answered "no host" only now.
  watcher.answer_host_with(false);
  watcher.stall(false);
  drain();
  EXPECT_EQ(watch().known(), true);
}

}  // namespace
}  // namespace qm::desktop
