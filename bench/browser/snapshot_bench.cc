// The tab's snapshot of a page of 5,000 elements in real headless chromium,
// against the bare accessibility-tree call on the same page over the same
// connection: what rendering the outline, the header and the notes costs
// beyond asking the browser for the tree. And, cold (a page just loaded,
// its tree never asked for), the same for a page of about 240,000 nodes and
// for a flat page of 300,000 nodes side by side, whose trees take the
// browser longer than one call may wait: the snapshot then reads them in
// pieces, and must stay near the bare read given all the time it needs,
// while another chat's calls answer as they do when it is alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "browser/manager.h"
#include "fake_http/fake_http.h"
#include "testing/browser/egress_doubles.h"
#include "testing/browser/test_browser.h"

namespace {

using qm::testing::FakeHttp;
using qm::testing::FakeReply;
using qm::testing::FakeRequest;
namespace tb = qm::testing::browser;

constexpr int kElements = 5000;
// Each item is about ten nodes of the document: the item, its link, button,
// field and span, and their texts.
constexpr int kLargeNodes = 240'000;

std::string fixture_page(int elements = kElements) {
  std::string page = "<!doctype html><title>Catalogue</title><main><h1>Catalogue</h1><ul>";
  for (int i = 0; i < elements / 5; ++i) {
    const std::string n = std::to_string(i);
    page += "<li><a href=\"/item/" + n + "\">Item " + n +
            "</a> <span>in stock</span> <button>Add " + n +
            "</button> <input aria-label=\"Quantity " + n + "\" value=\"1\"></li>";
  }
  return page + "</ul></main>";
}

// 300,000 nodes side by side: 150,000 items of one list, each with its text.
std::string flat_page() {
  return "<!doctype html><title>Flat</title><h1>Catalogue</h1><div id=flat></div><script>"
         "const f = document.createDocumentFragment();"
         "for (let i = 0; i < 150000; i++) { const s = document.createElement('span');"
         " s.textContent = 'item ' + i; f.appendChild(s); }"
         "flat.appendChild(f); document.title = 'Catalogue';</script>";
}

using Clock = std::chrono::steady_clock;

// One browser with the fixture pages, and the chats that read them.
struct World {
  FakeHttp site{FakeHttp::Options{.tls = true, .server_names = {"shop.test"}}};
  FakeHttp news{FakeHttp::Options{.tls = true, .server_names = {"news.test"}}};
  tb::NameTable names;
  tb::TestNetDialer dialer;
  tb::TestBrowser browser{names.resolver(), dialer.dialer()};
  qm::Runtime runtime;
  qm::Uuid chat = qm::Uuid::random();
  qm::Uuid bystander = qm::Uuid::random();
  std::shared_ptr<qm::browser::BrowserTab> tab;
  std::shared_ptr<qm::browser::BrowserTab> news_tab;
  long long large_nodes = 0;
  double bystander_alone_ms = 0;
  double bystander_beside_ms = 0;

  World() {
    const auto address = tb::ip("203.0.113.10");
    const auto news_address = tb::ip("203.0.113.11");
    names.set("shop.test", {{address}});
    names.set("news.test", {{news_address}});
    dialer.route(address, site.port());
    dialer.route(news_address, news.port());
    const std::string page = fixture_page();
    site.route("GET", "/",
               [page](const FakeRequest&) { return FakeReply::text(200, page, "text/html"); });
    const std::string large_page = fixture_page(kLargeNodes / 2);
    site.route("GET", "/large", [large_page](const FakeRequest&) {
      return FakeReply::text(200, large_page, "text/html");
    });
    site.route("GET", "/flat",
               [](const FakeRequest&) { return FakeReply::text(200, flat_page(), "text/html"); });
    news.route("GET", "/", [](const FakeRequest&) {
      return FakeReply::text(200, "<!doctype html><title>News</title><button>Read</button>",
                             "text/html");
    });
    browser.run_engine_tasks(runtime);
    if (!browser.start().ok()) return;
    auto& manager = browser.manager();
    manager.approve_site(chat, "shop.test");
    manager.approve_site(bystander, "news.test");
    tab = open("https://shop.test/", "Catalogue");
    if (!tab) return;
    // The browser builds its accessibility tree on the first request.
    (void)tab->snapshot();
    if (auto opened = manager.open_tab(bystander); opened.ok()) {
      news_tab = *opened;
      if (!news_tab->navigate("https://news.test/").ok()) news_tab = nullptr;
      if (news_tab) news_tab->wait_until_settled();
    }
    if (auto large = open("https://shop.test/large", "Catalogue")) {
      auto counted =
          large->call("Runtime.evaluate",
                      {{"expression",
                        "(() => { let n = 0; const w = document.createTreeWalker(document); "
                        "while (w.nextNode()) n++; return n; })()"},
                       {"returnByValue", true}});
      if (counted.ok()) large_nodes = (*counted)["result"].value("value", 0LL);
      close(large);
    }
  }
  // A tab of the chat on a page just loaded, its tree never asked for.
  std::shared_ptr<qm::browser::BrowserTab> open(const std::string& url, const std::string& title) {
    auto opened = browser.manager().open_tab(chat);
    if (!opened.ok() || !(*opened)->navigate(url).ok()) return nullptr;
    if (!tb::eventually([&] { return (*opened)->display_title() == title; },
                        std::chrono::seconds(120)))
      return nullptr;
    (*opened)->wait_until_settled();
    return *opened;
  }
  void close(const std::shared_ptr<qm::browser::BrowserTab>& done) {
    if (done) done->close_target();
  }
  static qm::browser::BResult<qm::Json> bare_tree(qm::browser::BrowserTab& on) {
    return on.connection->call("Accessibility.getFullAXTree", qm::Json::object(), on.session_id, {},
                               std::chrono::minutes(5));
  }
  // The bystander's slowest call while `work` runs: it reads its own page
  // again and again.
  template <class Work>
  double bystander_slowest_ms(const Work& work) {
    if (!news_tab) return -1;
    std::atomic<bool> working{true};
    auto done = std::async(std::launch::async, [&] {
      work();
      working = false;
    });
    Clock::duration slowest{};
    do {
      const auto started = Clock::now();
      (void)news_tab->snapshot();
      slowest = std::max(slowest, Clock::now() - started);
    } while (working);
    done.get();
    return std::chrono::duration<double, std::milli>(slowest).count();
  }
  ~World() {
    browser.manager().close_chat_pages({chat, bystander});
    runtime.stop();
  }
};

World& world() {
  static auto* w = new World();
  return *w;
}

void BM_BareAxTree(benchmark::State& state) {
  auto& tab = world().tab;
  if (!tab) return state.SkipWithError("the fixture page did not open");
  for (auto _ : state) {
    auto reply =
        tab->connection->call("Accessibility.getFullAXTree", qm::Json::object(), tab->session_id);
    if (!reply.ok()) return state.SkipWithError("the tree call failed");
    benchmark::DoNotOptimize(reply);
  }
}

void BM_Snapshot(benchmark::State& state) {
  auto& tab = world().tab;
  if (!tab) return state.SkipWithError("the fixture page did not open");
  for (auto _ : state) {
    auto taken = tab->snapshot();
    if (!taken.ok()) return state.SkipWithError("the snapshot failed");
    benchmark::DoNotOptimize(taken);
  }
}

// Each of the cold rows opens its page in a tab of its own first, untimed.
void cold_bare(benchmark::State& state, const char* path) {
  for (auto _ : state) {
    state.PauseTiming();
    auto tab = world().open(std::string("https://shop.test") + path, "Catalogue");
    state.ResumeTiming();
    if (!tab) return state.SkipWithError("the page did not open");
    auto reply = World::bare_tree(*tab);
    state.PauseTiming();
    world().close(tab);
    state.ResumeTiming();
    if (!reply.ok()) return state.SkipWithError(reply.error().full_text().c_str());
    benchmark::DoNotOptimize(reply);
  }
}

void cold_snapshot(benchmark::State& state, const char* path) {
  for (auto _ : state) {
    state.PauseTiming();
    auto tab = world().open(std::string("https://shop.test") + path, "Catalogue");
    state.ResumeTiming();
    if (!tab) return state.SkipWithError("the page did not open");
    auto taken = tab->snapshot();
    state.PauseTiming();
    if (taken.ok() && std::string_view(path) == "/flat")
      std::fprintf(stderr, "%s\n", (*taken)["text"].get<std::string>().substr(0, 800).c_str());
    world().close(tab);
    state.ResumeTiming();
    if (!taken.ok()) return state.SkipWithError(taken.error().full_text().c_str());
    benchmark::DoNotOptimize(taken);
  }
}

void BM_BareAxTreeLargeCold(benchmark::State& state) { cold_bare(state, "/large"); }
void BM_SnapshotLargeCold(benchmark::State& state) { cold_snapshot(state, "/large"); }
void BM_BareAxTreeFlatCold(benchmark::State& state) { cold_bare(state, "/flat"); }
void BM_SnapshotFlatCold(benchmark::State& state) { cold_snapshot(state, "/flat"); }

// The other chat alone, then beside the cold snapshot of the flat page.
void BM_BystanderBesideFlatSnapshot(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    w.bystander_alone_ms =
        w.bystander_slowest_ms([] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
    state.PauseTiming();
    auto tab = w.open("https://shop.test/flat", "Catalogue");
    state.ResumeTiming();
    if (!tab) return state.SkipWithError("the page did not open");
    w.bystander_beside_ms = w.bystander_slowest_ms([&] { (void)tab->snapshot(); });
    w.close(tab);
  }
}

BENCHMARK(BM_BareAxTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_BareAxTreeLargeCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SnapshotLargeCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BareAxTreeFlatCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SnapshotFlatCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BystanderBesideFlatSnapshot)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (const auto ratio = reporter.time_ratio("BM_Snapshot/iterations:8/real_time",
                                             "BM_BareAxTree/iterations:8/real_time"))
    std::printf("BrowserTab::snapshot / bare getFullAXTree = %.2fx (aim: 1.5x or better)\n",
                *ratio);
  if (const auto ratio = reporter.time_ratio("BM_SnapshotLargeCold/iterations:1/real_time",
                                             "BM_BareAxTreeLargeCold/iterations:1/real_time"))
    std::printf(
        "cold page of %lld nodes: snapshot over the bare tree read = %.2fx (aim: 3x or better)\n",
        world().large_nodes, *ratio);
  if (const auto ratio = reporter.time_ratio("BM_SnapshotFlatCold/iterations:1/real_time",
                                             "BM_BareAxTreeFlatCold/iterations:1/real_time"))
    std::printf(
        "cold flat page of 300,000 nodes: snapshot over the bare tree read = %.2fx (aim: 3x or "
        "better)\n",
        *ratio);
  std::printf(
      "another chat's slowest call: %.0f ms alone, %.0f ms beside the flat page's snapshot\n",
      world().bystander_alone_ms, world().bystander_beside_ms);
  std::printf(
      "another chat's slowest call beside the flat page's snapshot = %.0f ms (aim: under "
      "1000 ms)\n",
      world().bystander_beside_ms);
  return 0;
}
