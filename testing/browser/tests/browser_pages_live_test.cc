// Real headless chromium with pages that would hold the browser's one
// connection up: a page far too wide to read at once, read by one chat
// while another chat goes on working beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "base/uuid.h"
#include "browser/tab.h"
#include "fake_http/fake_http.h"
#include "testing/browser/egress_doubles.h"
#include "testing/browser/shared_world.h"
#include "testing/browser/test_browser.h"

namespace qm::testing::browser::browser_pages_live_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const IpAddress kShopAddress = ip("203.0.113.10");
const IpAddress kNewsAddress = ip("203.0.113.11");
// Far longer than a call of the bystander takes on its own (a few tens of
// milliseconds), far shorter than one held behind a wide page's reply.
constexpr auto kUsualCall = 8s;

struct PagesWorld {
  FakeHttp shop{FakeHttp::Options{.tls = true, .server_names = {"shop.test"}}};
  FakeHttp news{FakeHttp::Options{.tls = true, .server_names = {"news.test"}}};
  NameTable names;
  TestNetDialer dialer;
  TestBrowser browser{names.resolver(), dialer.dialer()};
  Runtime runtime;
  std::atomic<int> counted{0};

  ~PagesWorld() { runtime.stop(); }
  PagesWorld() {
    browser.run_engine_tasks(runtime);
    // 300,000 nodes side by side: one list of 150,000 items, each with its
    // text, after a heading.
    shop.route("GET", "/wide", [](const FakeRequest&) {
      return FakeReply::text(
          200,
          "<!doctype html><title>Wide</title><h1>Catalogue</h1><div id=wide></div><script>"
          "const f = document.createDocumentFragment();"
          "for (let i = 0; i < 150000; i++) { const s = document.createElement('span');"
          " s.textContent = 'item ' + i; f.appendChild(s); }"
          "wide.appendChild(f); document.title = 'Wide ready';</script>",
          "text/html");
    });
    // Drawn first, then busy in a script that never ends.
    shop.route("GET", "/loop", [](const FakeRequest&) {
      return FakeReply::text(200,
                             "<!doctype html><title>Loop</title><button>Stay</button>"
                             "<script>addEventListener('load', () => setTimeout(() => {"
                             " for (;;) {} }, 300));</script>",
                             "text/html");
    });
    // A page that leaves a cookie and a service worker behind.
    shop.route("GET", "/worker", [](const FakeRequest&) {
      return FakeReply::text(200,
                             "<!doctype html><title>Worker</title><script>"
                             "document.cookie = 'left=behind; Secure; Max-Age=3600';"
                             "navigator.serviceWorker.register('/sw.js')"
                             ".then(() => { document.title = 'Registered'; },"
                             " (e) => { document.title = 'Refused: ' + e; });</script>",
                             "text/html");
    });
    shop.route("GET", "/sw.js", [](const FakeRequest&) {
      return FakeReply::text(200, "self.addEventListener('fetch', () => {});", "text/javascript");
    });
    // A page whose worker keeps asking the counter for as long as it runs,
    // long after the page itself is gone, and a cookie of a signed-in user.
    shop.route("GET", "/busy", [](const FakeRequest&) {
      return FakeReply::text(200,
                             "<!doctype html><title>Busy</title><script>"
                             "document.cookie = 'signed=in; Secure; Max-Age=3600';"
                             "navigator.serviceWorker.register('/busy-sw.js');"
                             "navigator.serviceWorker.ready.then((r) => {"
                             " r.active.postMessage('go'); });"
                             "</script>",
                             "text/html");
    });
    shop.route("GET", "/busy-sw.js", [](const FakeRequest&) {
      return FakeReply::text(
          200,
          "self.addEventListener('message', (e) => e.waitUntil(new Promise((done) => {"
          " const ask = setInterval(() => fetch('/count').catch(() => {}), 100);"
          " setTimeout(() => { clearInterval(ask); done(); }, 120000); })));",
          "text/javascript");
    });
    shop.route("GET", "/count", [this](const FakeRequest&) {
      ++counted;
      return FakeReply::text(200, "ok", "text/plain");
    });
    shop.route("GET", "/plain", [](const FakeRequest&) {
      return FakeReply::text(200, "<!doctype html><title>Plain</title>", "text/html");
    });
    news.route("GET", "/", [](const FakeRequest&) {
      return FakeReply::text(200, "<!doctype html><title>News</title><button>Read</button>",
                             "text/html");
    });
    names.set("shop.test", {{kShopAddress}});
    names.set("news.test", {{kNewsAddress}});
    dialer.route(kShopAddress, shop.port());
    dialer.route(kNewsAddress, news.port());
  }
};

PagesWorld* world = nullptr;

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedWorld<PagesWorld>(world));

struct WidePage : ::testing::Test {
  qm::browser::BrowserManager& manager = world->browser.manager();
  Uuid reader = Uuid::random();
  Uuid bystander = Uuid::random();
  ~WidePage() override { manager.close_chat_pages({reader, bystander}); }
};

TEST_F(WidePage, IsReadInPagesWhileAnotherChatsCallsAnswerInTheirUsualTime) {
  ASSERT_NE(world, nullptr);
  auto wide = manager.open_tab(reader);
  ASSERT_TRUE(wide.ok()) << wide.error().full_text();
  manager.approve_site(reader, "shop.test");
  ASSERT_TRUE((*wide)->navigate("https://shop.test/wide").ok());
  ASSERT_TRUE(eventually([&] { return (*wide)->display_title() == "Wide ready"; }, 120s));

  std::atomic<bool> reading{true};
  const auto started = Clock::now();
  auto snapshot = std::async(std::launch::async, [&] {
    auto taken = (*wide)->snapshot();
    reading = false;
    return taken;
  });
  // The bystander opens a tab, loads a page and reads it, again and again,
  // for as long as the wide page is being read; each call is timed.
  Clock::duration slowest{};
  int rounds = 0;
  manager.approve_site(bystander, "news.test");
  std::shared_ptr<qm::browser::BrowserTab> tab;
  const auto timed = [&](const auto& step) {
    const auto started = Clock::now();
    const bool ok = step();
    slowest = std::max(slowest, Clock::now() - started);
    return ok;
  };
  do {
    if (!tab) {
      ASSERT_TRUE(timed([&] {
        auto opened = manager.open_tab(bystander);
        if (opened.ok()) tab = *opened;
        return opened.ok();
      }));
    }
    ASSERT_TRUE(timed([&] { return tab->navigate("https://news.test/").ok(); }));
    ASSERT_TRUE(eventually([&] { return tab->display_title() == "News"; }, kUsualCall));
    tab->wait_until_settled();
    std::string seen;
    ASSERT_TRUE(timed([&] {
      auto read = tab->snapshot();
      seen = read.ok() ? (*read)["text"].get<std::string>() : read.error().full_text();
      return read.ok() && seen.find("button \"Read\"") != std::string::npos;
    })) << seen;
    ASSERT_TRUE(
        timed([&] { return tab->connection->call("Target.getTargets", Json::object()).ok(); }));
    ++rounds;
  } while (reading);
  EXPECT_LT(slowest, kUsualCall);
  std::fprintf(stderr, "bystander: %d rounds, slowest call %lld ms\n", rounds,
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));

  const auto taken = snapshot.get();
  std::fprintf(
      stderr, "the wide page's snapshot took %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
  if (taken.ok())
    std::fprintf(stderr, "%s\n", (*taken)["text"].get<std::string>().substr(0, 600).c_str());
  ASSERT_TRUE(taken.ok()) << taken.error().full_text();
  const std::string text = (*taken)["text"];
  EXPECT_EQ((*taken)["truncated"], true);
  EXPECT_NE(text.find("heading \"Catalogue\""), std::string::npos) << text.substr(0, 2000);
  // The first items are shown, read a page of children at a time.
  EXPECT_NE(text.find("item 0 item 1 item 2"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("(The page is longer than one snapshot;"), std::string::npos)
      << text.substr(text.size() - std::min<size_t>(text.size(), 400));
}

struct HangingPage : ::testing::Test {
  qm::browser::BrowserManager& manager = world->browser.manager();
  Uuid chat = Uuid::random();
  ~HangingPage() override { manager.close_chat_pages({chat}); }
  std::shared_ptr<qm::browser::BrowserTab> open_loop() {
    auto tab = manager.open_tab(chat);
    EXPECT_TRUE(tab.ok()) << tab.error().full_text();
    if (!tab.ok()) return nullptr;
    manager.approve_site(chat, "shop.test");
    EXPECT_TRUE((*tab)->navigate("https://shop.test/loop").ok());
    EXPECT_TRUE(eventually([&] { return (*tab)->display_title() == "Loop"; }));
    // The loop starts a moment after the load.
    std::this_thread::sleep_for(2s);
    return *tab;
  }
};

double seconds_since(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

TEST_F(HangingPage, StopsItsScriptAtTheFirstTimeOutAndSaysSo) {
  ASSERT_NE(world, nullptr);
  auto tab = open_loop();
  ASSERT_NE(tab, nullptr);
  const auto started = Clock::now();
  const auto stuck = tab->snapshot();
  const double took = seconds_since(started);
  ASSERT_FALSE(stuck.ok()) << (*stuck)["text"];
  EXPECT_EQ(stuck.error().message, qm::browser::kPageStoppedResponding);
  // One call's limit, not one after another.
  EXPECT_LT(took, 45.0);
  // The script was stopped: the page reads again at once.
  const auto again = tab->snapshot();
  ASSERT_TRUE(again.ok()) << again.error().full_text();
  EXPECT_NE((*again)["text"].get<std::string>().find("button \"Stay\""), std::string::npos)
      << (*again)["text"];
}

TEST_F(HangingPage, ACallOnATabClosedWhileItWaitsEndsAtOnce) {
  ASSERT_NE(world, nullptr);
  auto tab = open_loop();
  ASSERT_NE(tab, nullptr);
  auto waiting = std::async(std::launch::async, [&] { return tab->snapshot(); });
  std::this_thread::sleep_for(1s);
  const auto closed_at = Clock::now();
  manager.close_chat_pages({chat});
  const auto ended = waiting.get();
  EXPECT_LT(seconds_since(closed_at), 10.0);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "the tab was closed");
}

struct ChatState : ::testing::Test {
  qm::browser::BrowserManager& manager = world->browser.manager();
  Uuid first = Uuid::random();
  Uuid second = Uuid::random();
  ~ChatState() override { manager.close_chat_pages({first, second}); }
  std::shared_ptr<qm::browser::BrowserTab> open(const Uuid& chat, const std::string& path,
                                                const std::string& title) {
    auto tab = manager.open_tab(chat);
    EXPECT_TRUE(tab.ok()) << tab.error().full_text();
    if (!tab.ok()) return nullptr;
    manager.approve_site(chat, "shop.test");
    EXPECT_TRUE((*tab)->navigate("https://shop.test" + path).ok());
    EXPECT_TRUE(eventually([&] { return (*tab)->display_title() == title; }, 20s))
        << (*tab)->display_title();
    return *tab;
  }
  // What the page sees of what other pages of its site left.
  static Json leftovers(qm::browser::BrowserTab& tab) {
    auto seen = tab.call(
        "Runtime.evaluate",
        {{"expression",
          "navigator.serviceWorker.getRegistrations().then((r) => ({registrations: r.length, "
          "active: r.filter((one) => one.active).length, cookie: document.cookie, "
          "controlled: !!navigator.serviceWorker.controller}))"},
         {"awaitPromise", true},
         {"returnByValue", true}});
    if (!seen.ok()) return seen.error().full_text();
    return (*seen)["result"]["value"];
  }
  static size_t workers_of_site(const qm::browser::BrowserTab& tab) {
    auto targets = tab.connection->call("Target.getTargets", Json::object());
    size_t n = 0;
    if (targets.ok())
      for (const auto& target : (*targets)["targetInfos"])
        if (target.value("type", "") == "service_worker" &&
            target.value("url", "").find("shop.test") != std::string::npos)
          ++n;
    return n;
  }
};

TEST_F(ChatState, NoChatSeesAnothersCookiesOrWorkersAndTheyEndWithTheirChat) {
  ASSERT_NE(world, nullptr);
  auto left = open(first, "/worker", "Worker");
  ASSERT_NE(left, nullptr);
  // The worker runs, and would control the site's next pages.
  EXPECT_TRUE(eventually([&] { return leftovers(*left)["active"] == 1; }, 20s)) << leftovers(*left);
  EXPECT_EQ(leftovers(*left)["cookie"], "left=behind");
  EXPECT_EQ(workers_of_site(*left), 1u);
  auto other = open(second, "/plain", "Plain");
  ASSERT_NE(other, nullptr);
  const Json none = {{"registrations", 0}, {"active", 0}, {"cookie", ""}, {"controlled", false}};
  EXPECT_EQ(leftovers(*other), none);
  // Deleting the chat ends its worker; nothing of it reaches a page opened
  // on its site afterwards.
  manager.close_chat_pages({first});
  EXPECT_TRUE(eventually([&] { return workers_of_site(*other) == 0; }, 10s));
  auto later = open(second, "/plain", "Plain");
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(leftovers(*later), none);
}

std::string context_of(qm::browser::BrowserManager& manager, const Uuid& chat) {
  std::lock_guard lock(manager.chats_mutex);
  const auto found = manager.chats.find(chat);
  if (found == manager.chats.end() || !found->second.browser_context) return {};
  return *found->second.browser_context;
}

size_t workers_of_context(const qm::browser::BrowserTab& tab, const std::string& context) {
  auto targets = tab.connection->call("Target.getTargets", Json::object());
  size_t n = 0;
  if (targets.ok())
    for (const auto& target : (*targets)["targetInfos"]) {
      const std::string type = target.value("type", "");
      if (target.value("browserContextId", "") == context &&
          (type == "service_worker" || type == "shared_worker" || type == "worker"))
        ++n;
    }
  return n;
}

// The two ways a chat's last page goes: the model or the pane closes it
// (the tab is retired, then its page closed), or the page goes away and
// the browser says so.
enum class LastPage { closed_by_us, went_away };

struct IdleChat : ChatState, ::testing::WithParamInterface<LastPage> {};

TEST_P(IdleChat, EndsItsWorkersWhenItsLastPageClosesAndKeepsItsCookies) {
  ASSERT_NE(world, nullptr);
  auto busy = open(first, "/busy", "Busy");
  ASSERT_NE(busy, nullptr);

  const std::string context = context_of(manager, first);
  ASSERT_FALSE(context.empty());
  const int before = world->counted;
  ASSERT_TRUE(eventually([&] { return world->counted >= before + 5; }, 20s)) << world->counted;
  EXPECT_EQ(workers_of_context(*busy, context), 1u);

  if (GetParam() == LastPage::closed_by_us) {
    manager.show_active_tab(busy);
    busy->close_target();
  } else {
    ASSERT_TRUE(busy->connection->call("Target.closeTarget", {{"targetId", busy->target_id}}).ok());
  }
  EXPECT_TRUE(eventually([&] { return workers_of_context(*busy, context) == 0; }, 15s));
  // A request already on its way may still land; none after it.
  std::this_thread::sleep_for(1s);
  const int stopped = world->counted;
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(world->counted, stopped);

  // The chat is still signed in: its context stayed, and a page of the site
  // may start the worker again.
  auto later = open(first, "/plain", "Plain");
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(context_of(manager, first), context);
  const Json seen = leftovers(*later);
  EXPECT_EQ(seen["cookie"], "signed=in") << seen;
  EXPECT_EQ(seen["registrations"], 1) << seen;
}

INSTANTIATE_TEST_SUITE_P(LastPages, IdleChat,
                         ::testing::Values(LastPage::closed_by_us, LastPage::went_away));

TEST_F(ChatState, KeepsItsWorkersWhileOneOfItsPagesIsLeft) {
  ASSERT_NE(world, nullptr);
  auto busy = open(first, "/busy", "Busy");
  ASSERT_NE(busy, nullptr);
  auto stays = open(first, "/plain", "Plain");
  ASSERT_NE(stays, nullptr);
  const std::string context = context_of(manager, first);
  int before = world->counted;
  ASSERT_TRUE(eventually([&] { return world->counted >= before + 5; }, 20s)) << world->counted;
  manager.show_active_tab(busy);
  busy->close_target();
  // Longer than the last page's close takes to end them.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(workers_of_context(*stays, context), 1u);
  before = world->counted;
  EXPECT_TRUE(eventually([&] { return world->counted >= before + 5; }, 5s)) << world->counted;
}

}  // namespace
}  // namespace qm::testing::browser::browser_pages_live_test
