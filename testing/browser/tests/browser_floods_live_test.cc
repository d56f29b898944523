// Real headless chromium with pages whose events would cost every other
// chat: a page that fetches huge addresses in a loop, one that changes its
// history every few milliseconds, one that opens dialog after dialog; and a
// page too large to read in time beside one that never stops its script.
// A bystander chat works beside each; what is checked is how its calls end
// and what the engine holds, never how long anything took.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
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

namespace qm::testing::browser::browser_floods_live_test {
namespace {

using namespace std::chrono_literals;
using qm::browser::BrowserTab;
using qm::browser::CdpEventStream;

const IpAddress kShopAddress = ip("203.0.113.20");
const IpAddress kNewsAddress = ip("203.0.113.21");

// How long the bystander works beside a flood.
constexpr auto kBesideTheFlood = 12s;

const std::string kRunner =
    // Four fetches at a time, each as soon as the last ended.
    "function run(address) { const go = () => fetch(address).then((r) => r.text(),"
    " () => '').then(() => { window.fetched = (window.fetched || 0) + 1; go(); });"
    " for (let i = 0; i < 4; i++) go(); }";

struct FloodsWorld {
  FakeHttp shop{FakeHttp::Options{.tls = true, .server_names = {"shop.test"}}};
  FakeHttp news{FakeHttp::Options{.tls = true, .server_names = {"news.test"}}};
  NameTable names;
  TestNetDialer dialer;
  TestBrowser browser{names.resolver(), dialer.dialer()};
  Runtime runtime;

  ~FloodsWorld() { runtime.stop(); }
  FloodsWorld() {
    browser.run_engine_tasks(runtime);
    const auto page = [this](const char* path, std::string body) {
      shop.route("GET", path, [body](const FakeRequest&) {
        return FakeReply::text(200, "<!doctype html><button>Flood</button>" + body, "text/html");
      });
    };
    page("/data", "<title>Data</title><script>" + kRunner +
                      "run('data:text/plain,' + 'a'.repeat(1900000));</script>");
    page("/http", "<title>Http</title><script>" + kRunner +
                      "run('https://shop.test/echo?' + 'a'.repeat(1900000));</script>");
    page("/history",
         "<title>History</title><script>let n = 0; setInterval(() => {"
         " for (let i = 0; i < 50; i++) history.pushState({}, '', '?step=' + (n++)); }, 5);"
         "</script>");
    page("/dialogs",
         "<title>Dialogs</title><script>addEventListener('load', () => setTimeout(() => {"
         " for (;;) { confirm('Sure?'); prompt('Name?', 'x'); alert('Done'); } }, 300));"
         "</script>");
    // Thousands of frames of the page's own.
    shop.route("GET", "/frames", [](const FakeRequest&) {
      return FakeReply::text(
          200,
          "<!doctype html><title>Frames</title><button>Top</button><script>"
          "for (let i = 0; i < 2000; i++) { const f = document.createElement('iframe');"
          " f.srcdoc = '<p>frame ' + i; document.body.appendChild(f); }"
          "document.title = 'Frames ready';</script>",
          "text/html");
    });
    shop.route("GET", "/echo", [](const FakeRequest&) { return FakeReply::text(200, "ok"); });
    // 300,000 nodes built once, then nothing runs.
    shop.route("GET", "/idle", [](const FakeRequest&) {
      return FakeReply::text(
          200,
          "<!doctype html><title>Idle</title><h1>Catalogue</h1><div id=wide></div><script>"
          "const f = document.createDocumentFragment();"
          "for (let i = 0; i < 150000; i++) { const s = document.createElement('span');"
          " s.textContent = 'item ' + i; s.setAttribute('aria-label', 'label ' + i + ' '"
          " + 'x'.repeat(200)); f.appendChild(s); }"
          "wide.appendChild(f); window.built = true; document.title = 'Idle ready';</script>",
          "text/html");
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

FloodsWorld* world = nullptr;

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedWorld<FloodsWorld>(world));

// The process's threads now.
size_t thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

struct Flood {
  const char* name;
  const char* path;
  const char* title;
};

struct FloodingPage : ::testing::TestWithParam<Flood> {
  qm::browser::BrowserManager& manager = world->browser.manager();
  Uuid flooding = Uuid::random();
  Uuid bystander = Uuid::random();
  ~FloodingPage() override { manager.close_chat_pages({flooding, bystander}); }
};

// One round of the bystander's usual work; the failure when a call failed.
std::optional<std::string> bystander_round(BrowserTab& tab) {
  if (auto opened = tab.navigate("https://news.test/"); !opened.ok())
    return "navigate: " + opened.error().full_text();
  if (!eventually([&] { return tab.display_title() == "News"; }, 60s))
    return "the news page never loaded";
  tab.wait_until_settled();
  auto read = tab.snapshot();
  if (!read.ok()) return "snapshot: " + read.error().full_text();
  const std::string text = (*read)["text"];
  if (text.find("button \"Read\"") == std::string::npos) return "snapshot: " + text;
  auto sum = tab.call("Runtime.evaluate", {{"expression", "1+1"}, {"returnByValue", true}});
  if (!sum.ok()) return "evaluate: " + sum.error().full_text();
  if ((*sum)["result"]["value"] != 2) return "evaluate: " + sum->dump();
  if (auto targets = tab.connection->call("Target.getTargets", Json::object()); !targets.ok())
    return "Target.getTargets: " + targets.error().full_text();
  return std::nullopt;
}

TEST_P(FloodingPage, LeavesAnotherChatsCallsAnsweringAndGoesWithItsChat) {
  ASSERT_NE(world, nullptr);
  const Flood flood = GetParam();
  manager.approve_site(bystander, "news.test");
  auto quiet = manager.open_tab(bystander);
  ASSERT_TRUE(quiet.ok()) << flood.name << ": " << quiet.error().full_text();
  ASSERT_EQ(bystander_round(**quiet), std::nullopt) << flood.name;
  const size_t threads_before = thread_count();

  auto loud = manager.open_tab(flooding);
  ASSERT_TRUE(loud.ok()) << loud.error().full_text();
  manager.approve_site(flooding, "shop.test");
  ASSERT_TRUE((*loud)->navigate(std::string("https://shop.test") + flood.path).ok());
  ASSERT_TRUE(eventually([&] { return (*loud)->display_title() == flood.title; }, 60s))
      << (*loud)->display_title();

  // The flooding page's own snapshot answers too: a page opening one dialog
  // after another has its script stopped to be read.
  auto own = (*loud)->snapshot();
  ASSERT_TRUE(own.ok()) << flood.name << ": " << own.error().full_text();
  EXPECT_NE((*own)["text"].get<std::string>().find("button \"Flood\""), std::string::npos)
      << (*own)["text"];

  std::atomic<bool> working{true};
  size_t most_queued = 0, most_threads = 0;
  auto watcher = std::async(std::launch::async, [&] {
    while (working) {
      most_queued = std::max(most_queued, (*loud)->queued_event_bytes());
      most_threads = std::max(most_threads, thread_count());
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto until = std::chrono::steady_clock::now() + kBesideTheFlood;
  int rounds = 0;
  std::optional<std::string> failed;
  while (!failed && (rounds == 0 || std::chrono::steady_clock::now() < until)) {
    failed = bystander_round(**quiet);
    ++rounds;
  }
  working = false;
  watcher.get();
  EXPECT_EQ(failed, std::nullopt) << flood.name << " after " << rounds << " rounds";
  // What the page's events may hold of the engine's memory, and of its
  // threads: one history refresh at a time, not one a change.
  EXPECT_LE(most_queued, CdpEventStream::kMaxBytes) << flood.name;
  EXPECT_LE(most_threads, threads_before + 24) << flood.name;

  // Deleting the chat drops what its page still had queued at once, and
  // its event task ends.
  auto gone = *loud;
  manager.close_chat_pages({flooding});
  EXPECT_EQ(gone->queued_event_bytes(), 0u);
  EXPECT_TRUE(eventually([&] { return gone->events_ended(); }, 30s));
  EXPECT_EQ(bystander_round(**quiet), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodingPage,
                         ::testing::Values(Flood{"data", "/data", "Data"},
                                           Flood{"http", "/http", "Http"},
                                           Flood{"history", "/history", "History"},
                                           Flood{"dialogs", "/dialogs", "Dialogs"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SlowPage : ::testing::Test {
  qm::browser::BrowserManager& manager = world->browser.manager();
  Uuid chat = Uuid::random();
  ~SlowPage() override { manager.close_chat_pages({chat}); }
};

TEST_F(SlowPage, TooLargeToReadInTimeAnswersCutAndLeavesItsScriptsAlone) {
  ASSERT_NE(world, nullptr);
  auto tab = manager.open_tab(chat);
  ASSERT_TRUE(tab.ok()) << tab.error().full_text();
  manager.approve_site(chat, "shop.test");
  ASSERT_TRUE((*tab)->navigate("https://shop.test/idle").ok());
  ASSERT_TRUE(eventually([&] { return (*tab)->display_title() == "Idle ready"; }, 120s));
  // Past the layout that follows the page's script: from here on it is idle.
  ASSERT_TRUE((*tab)->call("Runtime.evaluate", {{"expression", "1"}}).ok());
  for (int round = 0; round < 2; ++round) {
    const auto read = (*tab)->snapshot();
    ASSERT_TRUE(read.ok()) << read.error().full_text();
    const std::string text = (*read)["text"];
    EXPECT_EQ((*read)["truncated"], true);
    EXPECT_TRUE(text.ends_with(qm::browser::kReadOutOfTime) ||
                text.ends_with("(The page is longer than one snapshot; scroll or act on what is "
                               "shown.)"))
        << text.substr(text.size() - std::min<size_t>(text.size(), 400));
    EXPECT_EQ((*tab)->scripts_stopped(), 0u);
  }
}

TEST_F(SlowPage, ThousandsOfFramesAreRead) {
  ASSERT_NE(world, nullptr);
  auto tab = manager.open_tab(chat);
  ASSERT_TRUE(tab.ok()) << tab.error().full_text();
  manager.approve_site(chat, "shop.test");
  ASSERT_TRUE((*tab)->navigate("https://shop.test/frames").ok());
  ASSERT_TRUE(eventually([&] { return (*tab)->display_title() == "Frames ready"; }, 300s));
  const auto read = (*tab)->snapshot();
  ASSERT_TRUE(read.ok()) << read.error().full_text();
  const std::string text = (*read)["text"];
  EXPECT_NE(text.find("button \"Top\""), std::string::npos) << text.substr(0, 2000);
  EXPECT_EQ(text.find(qm::browser::kReadOutOfTime), std::string::npos)
      << text.substr(text.size() - std::min<size_t>(text.size(), 400));
  EXPECT_EQ((*tab)->scripts_stopped(), 0u);
}

}  // namespace
}  // namespace qm::testing::browser::browser_floods_live_test
