// Pages whose events would cost every chat, in real headless chromium: one
// fetching 1.9 MB data: addresses in a loop, one fetching 1.9 MB http
// addresses, one changing its history fifty times every 5 ms, one opening
// dialog after dialog. Beside each, another chat opens its page, reads it
// and evaluates, again and again: its slowest call is printed, with how far
// the application's memory rose over its level before the flood, and the
// application's processor time in the second after the flooding chat was
// deleted. And two reads that must stay quick: the first snapshot of the
// dialog page, and that of a page of 10,000 frames.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "browser/manager.h"
#include "fake_http/fake_http.h"
#include "testing/browser/egress_doubles.h"
#include "testing/browser/test_browser.h"

namespace {

using qm::testing::FakeHttp;
using qm::testing::FakeReply;
using qm::testing::FakeRequest;
namespace tb = qm::testing::browser;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Measures how far one flooding page slows another chat in the same browser. World serves the
// flooding pages and a quiet news page from two local servers and opens tabs on them. For a flood,
// main opens the page in a chat of its own, runs rounds of calls on the bystander's tab for
// kBesideTheFlood, closes the flooding chat and then samples CPU time twice. The bystander's tab
// is timed alone first and stays open across the floods. The page of many frames comes last.
constexpr auto kBesideTheFlood = 20s;

// Starts four chains of fetches. A chain starts its next fetch when the last one has been read or
// refused, so about four are under way while the page lives.
const std::string kRunner =
    "function run(address) { const go = () => fetch(address).then((r) => r.text(),"
    " () => '').then(go); for (let i = 0; i < 4; i++) go(); }";

// name is both the label in the output and the word the command line picks by. title must equal
// the title that the page at path sets, since open() waits for it.
struct Flood {
  const char* name;
  const char* path;
  const char* title;
};
constexpr Flood kFloods[] = {{"data", "/data", "Data"},
                             {"http", "/http", "Http"},
                             {"history", "/history", "History"},
                             {"dialog", "/dialogs", "Dialogs"}};

// The kernel gives VmRSS in kB, so 204800 reads as 200 MB. stod skips the blanks before the number
// and stops at the unit. Without such a line the result is 0.
double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Adds user and system time over all threads of this process; RUSAGE_SELF leaves child processes
// out.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The order of the members matters: browser is built from names and dialer, so they must come
// before it, and runtime, declared last, is destroyed first, after the destructor has stopped it.
struct World {
  FakeHttp shop{FakeHttp::Options{.tls = true, .server_names = {"shop.test"}}};
  FakeHttp news{FakeHttp::Options{.tls = true, .server_names = {"news.test"}}};
  tb::NameTable names;
  tb::TestNetDialer dialer;
  tb::TestBrowser browser{names.resolver(), dialer.dialer()};
  qm::Runtime runtime;

  World() {
    const auto page = [this](const char* path, std::string body) {
      // The handler keeps its own copy of body, as it runs after the constructor's strings are
      // gone.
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
    // The loop starts 300 ms after load and has no end, so from then on the page's script doesn't
    // return.
    page("/dialogs",
         "<title>Dialogs</title><script>addEventListener('load', () => setTimeout(() => {"
         " for (;;) { confirm('Sure?'); prompt('Name?', 'x'); alert('Done'); } }, 300));"
         "</script>");
    // The title changes after the last frame is appended, so open(), waiting for the new title,
    // can't return while frames are still being added.
    page("/frames",
         "<title>Frames</title><script>for (let i = 0; i < 10000; i++) {"
         " const f = document.createElement('iframe'); f.srcdoc = '<p>frame ' + i;"
         " document.body.appendChild(f); } document.title = 'Frames ready';</script>");
    shop.route("GET", "/echo", [](const FakeRequest&) { return FakeReply::text(200, "ok"); });
    news.route("GET", "/", [](const FakeRequest&) {
      return FakeReply::text(200, "<!doctype html><title>News</title><button>Read</button>",
                             "text/html");
    });
    names.set("shop.test", {{tb::ip("203.0.113.30")}});
    names.set("news.test", {{tb::ip("203.0.113.31")}});
    // A name and its route must agree on the address: the name table gives the address, and the
    // route ties it to the port of the right local server.
    dialer.route(tb::ip("203.0.113.30"), shop.port());
    dialer.route(tb::ip("203.0.113.31"), news.port());
    browser.run_engine_tasks(runtime);
  }
  ~World() { runtime.stop(); }

  // Null covers a tab that didn't open, a failed navigation and a title that didn't appear within
  // 120 s.
  std::shared_ptr<qm::browser::BrowserTab> open(const qm::Uuid& chat, const std::string& url,
                                                const std::string& title) {
    auto& manager = browser.manager();
    manager.approve_site(chat, "shop.test");
    manager.approve_site(chat, "news.test");
    auto opened = manager.open_tab(chat);
    if (!opened.ok() || !(*opened)->navigate(url).ok()) return nullptr;
    if (!tb::eventually([&] { return (*opened)->display_title() == title; }, 120s)) return nullptr;
    return *opened;
  }

  // The bystander's slowest call of one round, or a negative number when
  // one failed, and which call it was.
  static double round_slowest_ms(qm::browser::BrowserTab& tab, const char** which = nullptr) {
    Clock::duration slowest{};
    // Times one step and keeps the longest so far with its name. A failed step is timed too,
    // though the round then returns -1 in place of the time.
    const auto timed = [&](const char* name, const auto& step) {
      const auto started = Clock::now();
      const bool ok = step();
      if (Clock::now() - started > slowest) {
        slowest = Clock::now() - started;
        if (which) *which = name;
      }
      return ok;
    };
    // The chain stops at the first failure. The wait for the title is left out of the timing, so a
    // slow page load counts only as far as it holds up a call.
    const bool ok =
        timed("navigate", [&] { return tab.navigate("https://news.test/").ok(); }) &&
        tb::eventually([&] { return tab.display_title() == "News"; }, 60s) &&
        timed("snapshot", [&] { return tab.snapshot().ok(); }) &&
        timed("evaluate",
              [&] {
                auto sum =
                    tab.call("Runtime.evaluate", {{"expression", "1+1"}, {"returnByValue", true}});
                return sum.ok();
              }) &&
        timed("Target.getTargets",
              [&] { return tab.connection->call("Target.getTargets", qm::Json::object()).ok(); });
    return ok ? ms(slowest) : -1;
  }
};

}  // namespace

// With an argument, only the flood of that name.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  World world;
  if (!world.browser.start().ok()) {
    std::fprintf(stderr, "the browser did not start\n");
    return 1;
  }
  auto& manager = world.browser.manager();
  const qm::Uuid bystander = qm::Uuid::random();
  auto quiet = world.open(bystander, "https://news.test/", "News");
  if (!quiet) return 1;
  double alone = 0;
  for (int i = 0; i < 5; ++i) alone = std::max(alone, World::round_slowest_ms(*quiet));
  std::printf("the bystander's slowest call alone = %.0f ms\n", alone);

  for (const Flood& flood : kFloods) {
    if (!only.empty() && only != flood.name) continue;
    const qm::Uuid flooding = qm::Uuid::random();
    // Taken before the page opens, so the rise includes what opening it costs.
    const double rss_before = rss_mb();
    auto loud = world.open(flooding, std::string("https://shop.test") + flood.path, flood.title);
    if (!loud) {
      std::printf("%s flood: the page did not open\n", flood.name);
      continue;
    }
    // Compares the text; == between the two plain char pointers would compare addresses.
    if (std::string_view(flood.name) == "dialog") {
      const auto started = Clock::now();
      const auto read = loud->snapshot();
      std::printf("the dialog page's first snapshot = %.1f s (%s; aim: under 10 s)\n",
                  ms(Clock::now() - started) / 1000, read.ok() ? "read" : "failed");
    }
    double slowest = 0, rss_most = rss_before;
    bool failed = false;
    const char* slowest_call = "none";
    const double cpu_flood_start = cpu_seconds();
    const auto until = Clock::now() + kBesideTheFlood;
    // The clock is checked between rounds, so the last round may run past the 20 seconds.
    while (Clock::now() < until) {
      const char* which = "none";
      const double round = World::round_slowest_ms(*quiet, &which);
      // A failed round is negative, so it sets the flag but can't raise slowest, which starts at
      // 0. The call's name must be taken before slowest is updated, as afterwards round is never
      // the greater.
      if (round < 0) failed = true;
      if (round > slowest) slowest_call = which;
      slowest = std::max(slowest, round);
      // Sampled once a round, so a peak between two samples goes unseen.
      rss_most = std::max(rss_most, rss_mb());
    }
    const double cpu_before = cpu_seconds();
    std::printf("%s flood: the app's CPU beside it = %.0f%% of a core\n", flood.name,
                (cpu_before - cpu_flood_start) * 100 /
                    std::chrono::duration<double>(kBesideTheFlood).count());
    // The second is counted from before the close: a close of 0.3 s leaves 0.7 s of sleep, and one
    // longer than a second leaves none.
    const auto closed_at = Clock::now();
    manager.close_chat_pages({flooding});
    std::this_thread::sleep_until(closed_at + 1s);
    const double cpu_after = cpu_seconds();
    // The first second after the close, less the close itself.
    std::this_thread::sleep_for(1s);
    const double cpu_next = cpu_seconds();
    std::printf("%s flood: bystander's slowest call = %.0f ms (%s)%s (aim: under 1000 ms)\n",
                flood.name, slowest, slowest_call, failed ? ", and a call failed" : "");
    std::printf(
        "%s flood: the app's memory rose by %.0f MB over %.0f MB before (aim: under 100 MB)\n",
        flood.name, rss_most - rss_before, rss_before);
    // With windows of a second, CPU seconds times 100 is the percentage: 0.08 s prints as 8%.
    std::printf(
        "%s flood: the app's CPU after its chat went = %.0f%% in the first second, %.0f%% "
        "in the next (aim: under 10%%)\n",
        flood.name, (cpu_after - cpu_before) * 100, (cpu_next - cpu_after) * 100);
  }

  const qm::Uuid framed = qm::Uuid::random();
  // A flood named on the command line leaves the frames page out, hence the empty branch.
  if (!only.empty()) {
  } else if (auto frames = world.open(framed, "https://shop.test/frames", "Frames ready")) {
    const auto started = Clock::now();
    const auto read = frames->snapshot();
    std::printf("the 10,000-frame page's snapshot = %.1f s (%s; aim: under 15 s)\n",
                ms(Clock::now() - started) / 1000,
                read.ok() ? "read" : read.error().full_text().c_str());
  }
  manager.close_chat_pages({framed, bystander});
  return 0;
}
