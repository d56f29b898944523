// The tab's snapshot of a page of 5,000 elements in real headless chromium,
// against the bare accessibility-tree call on the same page over the same
// connection: what rendering the outline, the header and the notes costs
// beyond asking the browser for the tree. And the same for a page of about
// 240,000 nodes, whose tree takes the browser longer than one call may wait:
// the snapshot then reads it in pieces, and must stay near the bare read
// (given all the time it needs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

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

// One browser with the fixture page open in a tab of one chat.
struct World {
  FakeHttp site{FakeHttp::Options{.tls = true, .server_names = {"shop.test"}}};
  tb::NameTable names;
  tb::TestNetDialer dialer;
  tb::TestBrowser browser{names.resolver(), dialer.dialer()};
  qm::Runtime runtime;
  qm::Uuid chat = qm::Uuid::random();
  std::shared_ptr<qm::browser::BrowserTab> tab;
  std::shared_ptr<qm::browser::BrowserTab> large;
  long long large_nodes = 0;

  World() {
    const auto address = tb::ip("203.0.113.10");
    names.set("shop.test", {{address}});
    dialer.route(address, site.port());
    const std::string page = fixture_page();
    site.route("GET", "/",
               [page](const FakeRequest&) { return FakeReply::text(200, page, "text/html"); });
    const std::string large_page = fixture_page(kLargeNodes / 2);
    site.route("GET", "/large", [large_page](const FakeRequest&) {
      return FakeReply::text(200, large_page, "text/html");
    });
    browser.run_engine_tasks(runtime);
    if (!browser.start().ok()) return;
    auto& manager = browser.manager();
    auto opened = manager.open_tab(chat);
    if (!opened.ok()) return;
    manager.approve_site(chat, "shop.test");
    if (!(*opened)->navigate("https://shop.test/").ok()) return;
    tb::eventually([&] { return (*opened)->display_title() == "Catalogue"; });
    (*opened)->wait_until_settled();
    // The browser builds its accessibility tree on the first request.
    (void)(*opened)->snapshot();
    tab = *opened;
    auto second = manager.open_tab(chat);
    if (!second.ok() || !(*second)->navigate("https://shop.test/large").ok()) return;
    tb::eventually([&] { return (*second)->display_title() == "Catalogue"; },
                   std::chrono::seconds(120));
    (*second)->wait_until_settled();
    auto counted = (*second)->call(
        "Runtime.evaluate", {{"expression",
                              "(() => { let n = 0; const w = document.createTreeWalker(document); "
                              "while (w.nextNode()) n++; return n; })()"},
                             {"returnByValue", true}});
    if (counted.ok()) large_nodes = (*counted)["result"].value("value", 0LL);
    (void)bare_tree(**second);
    large = *second;
    // The snapshot's outline, for a look at what it shows.
    if (auto taken = large->snapshot(); taken.ok())
      std::fprintf(stderr, "%s\n", (*taken)["text"].get<std::string>().substr(0, 1500).c_str());
    else
      std::fprintf(stderr, "large snapshot: %s\n", taken.error().full_text().c_str());
  }
  static qm::browser::BResult<qm::Json> bare_tree(qm::browser::BrowserTab& on) {
    return on.connection->call("Accessibility.getFullAXTree", qm::Json::object(), on.session_id, {},
                               std::chrono::minutes(5));
  }
  ~World() {
    browser.manager().close_chat_pages({chat});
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

void BM_BareAxTreeLarge(benchmark::State& state) {
  auto& tab = world().large;
  if (!tab) return state.SkipWithError("the large page did not open");
  for (auto _ : state) {
    auto reply = World::bare_tree(*tab);
    if (!reply.ok()) return state.SkipWithError("the tree call failed");
    benchmark::DoNotOptimize(reply);
  }
}

void BM_SnapshotLarge(benchmark::State& state) {
  auto& tab = world().large;
  if (!tab) return state.SkipWithError("the large page did not open");
  for (auto _ : state) {
    auto taken = tab->snapshot();
    if (!taken.ok()) return state.SkipWithError(taken.error().full_text().c_str());
    benchmark::DoNotOptimize(taken);
  }
}

BENCHMARK(BM_BareAxTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_BareAxTreeLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SnapshotLarge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (const auto ratio = reporter.time_ratio("BM_Snapshot/iterations:8/real_time",
                                             "BM_BareAxTree/iterations:8/real_time"))
    std::printf("BrowserTab::snapshot / bare getFullAXTree = %.2fx (aim: 1.5x or better)\n",
                *ratio);
  if (const auto ratio = reporter.time_ratio("BM_SnapshotLarge/iterations:1/real_time",
                                             "BM_BareAxTreeLarge/iterations:1/real_time"))
    std::printf(
        "large page of %lld nodes: snapshot over the bare tree read = %.2fx (aim: 3x or better)\n",
        world().large_nodes, *ratio);
  return 0;
}
