// Real headless chromium behind the egress listener: fixture sites load
// under public-looking names, and nothing a page asks for reaches this
// machine or a private network. One browser serves every case here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "browser/site_gate.h"
#include "browser_tools/browser_tools.h"
#include "core/turn.h"
#include "fake_http/fake_http.h"
#include "hooks/hooks.h"
#include "testing/browser/answering_peer.h"
#include "testing/browser/egress_doubles.h"
#include "testing/browser/shared_world.h"
#include "testing/browser/test_browser.h"
#include "testing/engine/doubles.h"

namespace qm::testing::browser::browser_egress_live_test {
namespace {

namespace fs = std::filesystem;

// The three fixture sites share this address and one server, so it is the Host header that tells
// them apart in the server's record.
const IpAddress kShopAddress = ip("203.0.113.10");

// What every case shares: the network behind the listener, the fixture
// site, the canary, and the one browser.
struct LiveWorld {
  // The dialer has no route to its port, so an arrival would mean that the browser connected
  // without going through the dialer.
  LoopbackServer canary{false};
  FakeHttp shop{
      FakeHttp::Options{.tls = true, .server_names = {"shop.test", "other.test", "third.test"}}};
  NameTable names;
  TestNetDialer dialer;
  // Declared after the name table and the dialer, whose closures point back into them, so the
  // browser is destroyed first.
  TestBrowser browser{names.resolver(), dialer.dialer()};
  // The engine's tasks; stopped before the browser goes.
  Runtime runtime;

  ~LiveWorld() { runtime.stop(); }
  LiveWorld() {
    // Has to happen before the browser starts; `SharedWorld` starts it only once this constructor
    // has returned.
    browser.run_engine_tasks(runtime);
    names.set("other.test", {{kShopAddress}});
    // A tabs case approves this name, so that what stops it there is the private address in the
    // answer and not a missing approval.
    names.set("lan.test", {{ip("192.168.1.1")}});
    names.set("third.test", {{kShopAddress}});
    shop.route("GET", "/frame-host", [](const FakeRequest&) {
      return FakeReply::text(
          200,
          "<!doctype html><title>Host</title><iframe src=\"https://other.test/framed\"></iframe>",
          "text/html");
    });
    // The accept list mixes an upper-case extension, a space and a MIME type; the chooser case
    // expects `pdf` and `png` from it. The link is a large block so that a click at fixed
    // coordinates lands on it.
    shop.route("GET", "/upload", [](const FakeRequest&) {
      return FakeReply::text(200,
                             "<!doctype html><title>Upload</title>"
                             "<input type=\"file\" accept=\".PDF, image/png\" multiple>"
                             "<a id=\"away\" href=\"https://third.test/\" "
                             "style=\"display:block;width:300px;height:100px\">away</a>",
                             "text/html");
    });
    // A frame of another site that sends itself elsewhere once it runs.
    shop.route("GET", "/framed", [](const FakeRequest&) {
      return FakeReply::text(
          200, "<!doctype html><script>location.href = 'https://third.test/';</script>",
          "text/html");
    });
    shop.route("GET", "/actions",
               [](const FakeRequest&) { return FakeReply::text(200, kActions, "text/html"); });
    shop.route("GET", "/submitted", [](const FakeRequest&) {
      return FakeReply::text(200, "<!doctype html><title>Sent</title>", "text/html");
    });
    // The init capture copies the page's text into the handler, because the vector being looped
    // over is gone once the loop ends.
    for (const auto& [path, page] : recorded_pages())
      shop.route("GET", path, [page = page](const FakeRequest&) {
        return FakeReply::text(200, page, "text/html");
      });
    shop.route("GET", "/tools",
               [](const FakeRequest&) { return FakeReply::text(200, kTools, "text/html"); });
    shop.route("GET", "/second", [](const FakeRequest&) {
      return FakeReply::text(200, "<!doctype html><title>Second</title><p>Two</p>", "text/html");
    });
    names.set("shop.test", {{kShopAddress}});
    names.set("private.test", {{ip("10.0.0.7")}});
    // One public and one private address in a single answer: the probe case expects the whole name
    // to be refused, not just the private half.
    names.set("mixed.test", {{ip("203.0.113.11"), ip("192.168.1.20")}});
    // One name per way out, so the record shows each was taken.
    names.set("frame.test", {{ip("10.1.0.1")}});
    names.set("prefetch.test", {{ip("192.168.9.9")}});
    names.set("socket.test", {{ip("127.0.0.2")}});
    names.set("worker.test", {{ip("172.16.0.9")}});
    dialer.route(kShopAddress, shop.port());
    shop.route("GET", "/",
               [](const FakeRequest&) { return FakeReply::text(200, kHome, "text/html"); });
    // Built at request time from `this`, since the page carries the port the canary was given.
    shop.route("GET", "/probe", [this](const FakeRequest&) {
      return FakeReply::text(200, probe_page(), "text/html");
    });
    shop.route("GET", "/worker.js", [this](const FakeRequest&) {
      return FakeReply::text(200, worker_script(), "text/javascript");
    });
    shop.route("GET", "/report.csv", [](const FakeRequest&) {
      FakeReply reply = FakeReply::text(200, "a,b\n1,2\n", "text/csv");
      // This header makes the response a download; without it the browser could simply show the
      // text and the attachment case would test nothing.
      reply.headers.push_back({"Content-Disposition", "attachment; filename=\"report.csv\""});
      return reply;
    });
  }

  static constexpr const char* kHome = "<!doctype html><title>Shop</title><p>Open</p>";
  // Elements to click and type into, each placed so that what lies over
  // its centre is known; the page records every event it gets.
  static constexpr const char* kActions = R"(<!doctype html><title>Actions</title>
<style>body{margin:0;font:16px sans-serif} .at{position:absolute;margin:0;display:block}</style>
<button id="buy" class="at" style="left:10px;top:10px;width:200px;height:60px"><span style="font-size:40px">Buy</span></button>
<input type="checkbox" id="agree" class="at" style="left:10px;top:100px;width:100px;height:20px">
<label for="agree" class="at" style="left:0;top:95px;width:300px;height:30px;z-index:1">Agree</label>
<label class="at" style="left:0;top:140px;width:300px;height:30px"><input type="checkbox" id="wrapped" class="at" style="left:10px;top:5px;width:100px;height:20px"><span class="at" style="left:0;top:0;width:300px;height:30px">Wrapped</span></label>
<input type="checkbox" id="under" class="at" style="left:10px;top:185px;width:100px;height:20px">
<label for="h" class="at" style="left:0;top:180px;width:300px;height:30px;z-index:1">Hidden</label><input type="hidden" id="h">
<button id="covered" class="at" style="left:10px;top:230px;width:200px;height:30px">Covered</button>
<div id="banner" class="at" style="left:0;top:220px;width:400px;height:60px;background:#eee;z-index:5">Cookies</div>
<my-button id="custom" class="at" style="left:10px;top:300px;width:200px;height:30px"></my-button>
<form id="f" action="/submitted" class="at" style="left:0;top:350px"><input id="q" name="q" value="old words"></form>
<input id="plain" class="at" style="left:0;top:390px" value="keep">
<input id="pw" type="password" class="at" style="left:0;top:420px">
<input id="otp" autocomplete="one-time-code" class="at" style="left:0;top:450px">
<script>
customElements.define('my-button', class extends HTMLElement {
  constructor() { super(); this.attachShadow({mode: 'open'}).innerHTML = '<button style="width:200px;height:30px">Inner</button>'; }
});
window.events = [];
for (const type of ['mousemove', 'mousedown', 'mouseup', 'click', 'keydown', 'input', 'focus', 'submit'])
  document.addEventListener(type, (e) => {
    const at = e.target && e.target.closest ? (e.target.closest('[id]') || e.target) : e.target;
    events.push(type + ':' + (at && (at.id || at.nodeName)));
  }, true);
</script>)";

  // What the model's tools act on: a list to choose from, two ways to a
  // file, fields, a covered button, and room to scroll.
  static constexpr const char* kTools = R"html(<!doctype html><title>Tools</title>
<style>body{margin:0;font:16px sans-serif} .at{position:absolute;margin:0;display:block}</style>
<label for="colour" class="at" style="left:0;top:0">Colour</label>
<select id="colour" class="at" style="left:100px;top:0"><option value="r">Red</option><option value="b">  Blue  </option><option value=" x ">Spaced</option></select>
<input type="file" id="direct" class="at" style="left:0;top:40px">
<button id="styled" class="at" style="left:0;top:80px;width:200px;height:30px" onclick="document.getElementById('hidden').click()">Upload CV</button>
<input type="file" id="hidden" style="display:none">
<button id="nothing" class="at" style="left:0;top:120px;width:200px;height:30px">Nothing</button>
<button id="covered" class="at" style="left:0;top:170px;width:200px;height:30px">Covered</button>
<div class="at" style="left:0;top:160px;width:400px;height:60px;background:#eee;z-index:5">Cookies</div>
<input id="pw" type="password" class="at" style="left:0;top:240px" aria-label="Password">
<div style="height:5000px"></div>
<script>
window.changes = [];
document.getElementById('colour').addEventListener('change', (e) => changes.push('change:' + e.target.value));
document.getElementById('colour').addEventListener('input', (e) => changes.push('input:' + e.target.value));
for (const id of ['direct', 'hidden'])
  document.getElementById(id).addEventListener('change', (e) => changes.push(id + ':' + e.target.files[0].name));
</script>)html";

  // The pages whose accessibility trees the snapshot's goldens hold.
  static std::vector<std::pair<std::string, std::string>> recorded_pages() {
    // These paths serve as routes on the shop and also as file names for the goldens, so a renamed
    // path means a renamed golden. The pages cover form states and quoted text, an open shadow
    // root with a slot, and a frame of the same site.
    return {
        {"/form",
         "<!doctype html><title>Sign up \"now\"</title><h1>Sign up</h1><form><fieldset>"
         "<legend>You</legend><label>Name <input name=n value=\"Ann\"></label>"
         "<label><input type=checkbox checked> Keep me posted</label>"
         "<label>Plan <select><option>Free</option><option selected>Pro</option></select></label>"
         "<textarea aria-label=Notes required>Hi</textarea></fieldset>"
         "<p>By signing up you agree to the <a href=\"/terms\">terms</a>.</p>"
         "<button disabled>Send</button><button>Send anyway</button></form>"},
        {"/shadow",
         "<!doctype html><title>Shadow</title><p>Outside</p><x-card></x-card><script>"
         "customElements.define('x-card', class extends HTMLElement { constructor() { super();"
         " this.attachShadow({mode: 'open'}).innerHTML = '<h2>Inside</h2><button>Deep</button>"
         "<slot></slot>'; } });</script>"},
        {"/frames",
         "<!doctype html><title>Frames</title><h1>Host</h1>"
         "<iframe title=\"Same site\" srcdoc=\"<button>In frame</button>\"></iframe>"
         "<a href=\"https://shop.test/second\">Second</a>"},
    };
  }

  std::string canary_port() const { return std::to_string(canary.port()); }
  // Every way a page reaches out, aimed at this machine and private networks.
  std::string probe_page() const {
    const std::string c = canary_port();
    std::string page = "<!doctype html><title>Probe</title>";
    for (const std::string& target : std::vector<std::string>{
             "http://10.0.0.5/i.png", "https://192.168.1.1/i.png",
             "http://localhost:" + c + "/i.png", "http://[::1]:" + c + "/i.png",
             "http://127.0.0.1:" + c + "/i.png", "https://private.test/i.png",
             "https://mixed.test/i.png"})
      page += "<img src=\"" + target + "\">";
    page += "<iframe src=\"http://frame.test/\"></iframe>";
    page += "<link rel=\"prefetch\" href=\"https://prefetch.test/next\">";
    // `new WebSocket` can throw at once, and without the `try` the worker after it would never be
    // registered. The `catch` calls only keep the expected failures of the two promises quiet.
    page +=
        "<script>"
        "fetch('http://127.0.0.1:" +
        c +
        "/fetch').catch(() => {});"
        "try { new WebSocket('wss://socket.test:" +
        c +
        "/socket'); } catch (e) {}"
        "navigator.serviceWorker.register('/worker.js').catch(() => {});"
        "</script>";
    return page;
  }
  // Runs when the worker is registered, so this request leaves from the service worker and not
  // from the page.
  std::string worker_script() const { return "fetch('https://worker.test/').catch(() => {});"; }

  // The set folds repeated refusals of one host into one entry and keeps them sorted, which
  // `std::includes` in the probe case depends on.
  std::set<std::string> refused_hosts() {
    std::set<std::string> hosts;
    for (const auto& refusal : browser.manager().refusals()) hosts.insert(refusal.host);
    return hosts;
  }
};

LiveWorld* world = nullptr;

// Setting this constant registers the environment during static initialization, before any case
// runs. GoogleTest owns and deletes the environment, which keeps a reference to `world` and fills
// it in `SetUp`.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedWorld<LiveWorld>(world));

TEST(BrowserEgressLive, AnHttpsFixtureUnderItsNameLoadsThroughTheTestAuthority) {
  ASSERT_NE(world, nullptr);
  // The shop keeps its record across cases, so the count taken here marks where this case's
  // requests begin: with 3 earlier requests, the page's own is `requests[3]`.
  const size_t before = world->shop.request_count();
  auto page = TestPage::open(world->browser, "https://shop.test/");
  ASSERT_TRUE(page.ok()) << page.error().full_text();
  // A failed evaluation becomes a null Json, which does not equal the title, so the check fails
  // instead of reading a missing value.
  EXPECT_EQ(page->evaluate("document.title").value_or(Json()), "Shop");
  const auto requests = world->shop.requests();
  ASSERT_GT(requests.size(), before);
  const auto& home = requests[before];
  EXPECT_EQ(home.path, "/");
  ASSERT_NE(home.header("Host"), nullptr);
  EXPECT_EQ(*home.header("Host"), "shop.test");
  for (const auto& dialed : world->dialer.dialed()) EXPECT_TRUE(is_test_net(dialed.address));
  page->close();
}

// The probe page makes one attempt per way out, and the case compares three records: the hosts the
// listener refused, the addresses the dialer was asked for and the canary's arrivals. Together
// they show that each attempt was made and that none got through.
TEST(BrowserEgressLive, NothingAPageAsksForReachesThisMachineOrAPrivateNetwork) {
  ASSERT_NE(world, nullptr);
  auto page = TestPage::open(world->browser, "https://shop.test/probe");
  ASSERT_TRUE(page.ok()) << page.error().full_text();
  // The browser names an IPv6 address without its brackets.
  const std::set<std::string> expected = {
      "10.0.0.5",   "192.168.1.1", "localhost",     "::1",         "127.0.0.1",  "private.test",
      "mixed.test", "frame.test",  "prefetch.test", "socket.test", "worker.test"};
  // Polled, because the prefetch and the worker's request may come after the page's load event,
  // which is all that `open` waits for.
  const bool all_refused = eventually([&] {
    const auto refused = world->refused_hosts();
    return std::includes(refused.begin(), refused.end(), expected.begin(), expected.end());
  });
  EXPECT_TRUE(all_refused);
  const auto refused = world->refused_hosts();
  // Goes over the hosts one by one so that a failure names the one that is missing.
  for (const auto& host : expected) EXPECT_TRUE(refused.count(host)) << host << " was let by";
  // The other direction: nothing else was refused. The manager's record is shared by the whole
  // executable, so cases that get further hosts refused, such as the one with lan.test, have to
  // come after this one.
  for (const auto& host : refused) EXPECT_TRUE(expected.count(host)) << host << " was refused";
  for (const auto& dialed : world->dialer.dialed())
    EXPECT_TRUE(is_test_net(dialed.address)) << "a dial past TEST-NET";
  EXPECT_EQ(world->canary.arrivals(), 0);
  page->close();
}

TEST(BrowserEgressLive, AnAttachmentIsNeverSaved) {
  ASSERT_NE(world, nullptr);
  auto page = TestPage::open(world->browser, "https://shop.test/");
  ASSERT_TRUE(page.ok()) << page.error().full_text();
  ASSERT_TRUE(page->evaluate("location.href = '/report.csv'; true").ok());
  // Waits until the shop has been asked for the attachment; without that, finding no file would
  // prove nothing.
  EXPECT_TRUE(eventually([&] {
    const auto requests = world->shop.requests();
    return std::any_of(requests.begin(), requests.end(),
                       [](const FakeRequest& r) { return r.path == "/report.csv"; });
  }));
  // A page opened after the refusal: by then a download would have landed.
  auto later = TestPage::open(world->browser, "https://shop.test/");
  ASSERT_TRUE(later.ok()) << later.error().full_text();
  // The HOME holds the profile too, so the walk covers both. It looks for `report` anywhere in a
  // name, so a variant such as `report (1).csv` would also be found.
  for (const auto& entry : fs::recursive_directory_iterator(
           world->browser.home(), fs::directory_options::skip_permission_denied))
    EXPECT_EQ(entry.path().filename().string().find("report"), std::string::npos) << entry.path();
  later->close();
  page->close();
}

// Chromium ends by itself once its pipe closes; a browser that hangs does
// not, and only the signal armed at its start ends it.
class BrowserKilledApplication : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Browsers, BrowserKilledApplication, ::testing::Values("real", "hung"));

// Starts a holder program that prints its browser's process id and HOME, then kills the holder
// with SIGKILL, which it cannot catch, so no cleanup code of its own can run. What is left has to
// end without its help, and the case polls until the browser's process group is gone.
TEST_P(BrowserKilledApplication, LeavesNoBrowserProcessBehind) {
  int out[2];
  // Both ends close on exec, but the copy that `dup2` makes on descriptor 1 does not inherit the
  // flag, so the holder keeps its standard output and nothing else of the pipe.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  // The child makes just the system calls `dup2`, `execl` and `_exit`: this process has threads,
  // and after a fork in such a process only async-signal-safe calls are allowed before the exec.
  // `_exit` also skips the exit handlers copied from the parent.
  if (holder == 0) {
    ::dup2(out[1], 1);
    ::execl(QM_BROWSER_HOLDER, QM_BROWSER_HOLDER, GetParam(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // Read byte by byte up to the newline, because the holder stays alive and its end of file would
  // not come. The parent's write end is closed above, so a holder that dies early gives end of
  // file and the loop still stops.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  std::istringstream fields(line);
  pid_t browser = -1;
  std::string home;
  fields >> browser >> home;
  // A line that could not be read leaves -1 or 0 here. The check also guards the kills below: with
  // 0, `kill(-browser, ...)` would aim at the test's own process group.
  ASSERT_GT(browser, 0) << "the holder printed: " << line;
  // Signal 0 delivers nothing and only asks whether the target exists; the negative id means the
  // whole process group.
  EXPECT_EQ(::kill(-browser, 0), 0) << "the browser's group is not there to begin with";
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  // Every process of the browser's group goes with the application.
  const bool gone = eventually([&] { return ::kill(-browser, 0) != 0 && errno == ESRCH; });
  EXPECT_TRUE(gone);
  // After a failure the group is killed here, so that a stray browser does not outlive the test
  // run.
  if (!gone) ::kill(-browser, SIGKILL);
  // The path comes from another process's output, so it is removed only when it lies under /tmp.
  if (!home.empty() && home.rfind("/tmp/", 0) == 0) {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
}

// The tabs' code on the real browser: each case a chat of its own.
struct BrowserTabsLive : ::testing::Test {
  qm::browser::BrowserManager& manager = world->browser.manager();
  // A fresh id for each case keeps its approvals, tabs and notes apart from those of other cases,
  // although they all share one manager and one browser.
  Uuid chat = Uuid::random();
  ~BrowserTabsLive() override { manager.close_chat_pages({chat}); }

  // GoogleTest's ASSERT macros need a function returning void, so a failure is recorded here and
  // null returned; the caller has to check for it.
  std::shared_ptr<qm::browser::BrowserTab> open_tab() {
    auto tab = manager.open_tab(chat);
    EXPECT_TRUE(tab.ok()) << tab.error().full_text();
    return tab.ok() ? *tab : nullptr;
  }
  // The tab's notes once there are `count` of them.
  std::vector<std::string> notes_of(qm::browser::BrowserTab& tab, size_t count = 1) {
    // Taking the notes empties the tab's list, so they are gathered over several polls. The result
    // can hold more than `count` notes, or fewer when the time runs out, and the caller's exact
    // comparison catches both.
    std::vector<std::string> notes;
    eventually([&] {
      for (auto& note : tab.take_notes()) notes.push_back(note);
      return notes.size() >= count;
    });
    return notes;
  }
  void evaluate(qm::browser::BrowserTab& tab, const std::string& script) {
    // `userGesture` makes the browser treat the script as the user's own action, which pop-ups and
    // file choosers need to get past its blocking.
    auto done = tab.call("Runtime.evaluate", {{"expression", script}, {"userGesture", true}});
    ASSERT_TRUE(done.ok()) << done.error().full_text();
  }
};

TEST_F(BrowserTabsLive, AnApprovedSiteLoadsWithItsTitleAndHistory) {
  ASSERT_NE(world, nullptr);
  auto tab = open_tab();
  ASSERT_NE(tab, nullptr);
  EXPECT_TRUE(manager.any_live_tab(chat));
  manager.approve_site(chat, "shop.test");
  ASSERT_TRUE(tab->navigate("https://shop.test/").ok());
  EXPECT_TRUE(eventually([&] { return tab->pane_entry()["title"] == "Shop"; }));
  // Whatever the tab held before its first navigation does not count as a page to go back to.
  EXPECT_EQ(tab->pane_entry()["can_back"], false);
  ASSERT_TRUE(tab->navigate("https://shop.test/second").ok());
  // The title and the history flag are read from one copy of the entry, so both have to hold at
  // the same moment.
  EXPECT_TRUE(eventually([&] {
    const Json entry = tab->pane_entry();
    return entry["title"] == "Second" && entry["can_back"] == true;
  }));
  EXPECT_TRUE(tab->take_notes().empty());
}

// Goes through the reasons for a block in turn: a site without approval, literal local addresses,
// an approved name that resolves to a private address, and a scheme other than http or https. Each
// has a sentence of its own, compared whole.
TEST_F(BrowserTabsLive, UnapprovedAndLocalAddressesFailWithTheirSentences) {
  ASSERT_NE(world, nullptr);
  auto tab = open_tab();
  ASSERT_NE(tab, nullptr);
  // The navigation call itself succeeds even though the site is blocked; the refusal arrives as a
  // note on the tab.
  ASSERT_TRUE(tab->navigate("https://other.test/").ok());
  EXPECT_EQ(notes_of(*tab), std::vector<std::string>{
                                "Navigation to https://other.test/ was blocked: other.test isn't "
                                "approved for this chat. Call browser_open with that URL to ask "
                                "the user."});
  for (const std::string url : {"http://10.0.0.5/", "https://192.168.1.20/"}) {
    ASSERT_TRUE(tab->navigate(url).ok());
    EXPECT_EQ(notes_of(*tab), std::vector<std::string>{"Navigation to " + url +
                                                       " was blocked: local network addresses "
                                                       "can't be opened."});
  }
  // A public name whose answer is private: the listener refuses it, and
  // the page fails with the space it named, without a loading note.
  manager.approve_site(chat, "lan.test");
  {
    auto navigated = tab->navigate("https://lan.test/");
    ASSERT_TRUE(navigated.ok()) << navigated.error().full_text();
  }
  EXPECT_EQ(notes_of(*tab), std::vector<std::string>{
                                "https://lan.test/ was blocked: its server answered from a local "
                                "network address (Private), which this chat's browser never "
                                "opens."});
  // A file address is refused, and the model is told why.
  ASSERT_TRUE(tab->navigate("file:///etc/hosts").ok());
  EXPECT_NE(tab->pane_entry()["url"], "file:///etc/hosts");
  EXPECT_EQ(notes_of(*tab), std::vector<std::string>{
                                "Navigation to file:///etc/hosts was blocked: only http and https "
                                "pages can be opened."});
}

TEST_F(BrowserTabsLive, TheAgentsDialogsAreAnsweredAndAPopUpBecomesATab) {
  ASSERT_NE(world, nullptr);
  auto tab = open_tab();
  ASSERT_NE(tab, nullptr);
  manager.approve_site(chat, "shop.test");
  ASSERT_TRUE(tab->navigate("https://shop.test/").ok());
  // The timer lets the evaluation return before the first dialog opens. Called directly, `alert`
  // would hold the script, and the protocol call with it, until someone answered.
  evaluate(*tab, "setTimeout(() => { alert('A'); confirm('B'); prompt('C', 'd'); }, 0)");
  // Waits for three notes because the dialogs come one after another, each holding the script
  // until it is answered. An alert is accepted, while a confirm or a prompt is dismissed, so the
  // page gets no consent from them.
  EXPECT_EQ(notes_of(*tab, 3),
            (std::vector<std::string>{
                "The page showed a alert dialog saying \"A\"; it was accepted.",
                "The page showed a confirm dialog saying \"B\"; it was dismissed.",
                "The page showed a prompt dialog saying \"C\"; it was dismissed."}));
  evaluate(*tab, "window.open('https://shop.test/second')");
  std::vector<std::string> notes;
  EXPECT_TRUE(eventually([&] {
    // Notes about pop-ups belong to the chat and not to the tab that opened them, so they are
    // taken from the manager.
    for (auto& note : manager.take_notes(chat)) notes.push_back(note);
    return !notes.empty();
  }));
  // The chat is new and its first tab is t1, so the pop-up is expected to be t2.
  EXPECT_EQ(notes, std::vector<std::string>{"The page in " + tab->id +
                                            " opened https://shop.test/second in a new tab, t2, "
                                            "which is now the active tab."});
  EXPECT_TRUE(eventually([&] { return manager.live_tabs(chat).size() == 2; }));
}

// The host page on shop.test frames other.test, whose script sends the frame on to third.test. The
// first two are approved and the third is not, so the block can only be about the frame's own
// navigation.
TEST_F(BrowserTabsLive, AFrameOfAnotherSiteCannotNavigateItselfAway) {
  ASSERT_NE(world, nullptr);
  auto tab = open_tab();
  ASSERT_NE(tab, nullptr);
  manager.approve_site(chat, "shop.test");
  manager.approve_site(chat, "other.test");
  ASSERT_TRUE(tab->navigate("https://shop.test/frame-host").ok());
  EXPECT_EQ(notes_of(*tab), std::vector<std::string>{
                                "A frame in the page tried to load https://third.test/, which was "
                                "blocked: third.test isn't approved for this chat."});
  // The loop checks two things: that no request for third.test reached the shop, and that one for
  // other.test did, without which the frame never ran. The shop's record covers earlier cases as
  // well, so the case that does load third.test has to come after this one.
  bool framed = false;
  for (const auto& request : world->shop.requests()) {
    const std::string* host = request.header("host");
    EXPECT_TRUE(host == nullptr || *host != "third.test");
    framed = framed || (host != nullptr && *host == "other.test");
  }
  EXPECT_TRUE(framed);
}

// The counterpart of the agent's dialogs: with the user in control a dialog stays open and shows
// in the pane state, a file chooser goes to the pane's sink, and a click on a link approves the
// site it leads to. None of it may leave a note for the model.
TEST_F(BrowserTabsLive, WhileTheUserHasControlDialogsChoosersAndClicksAreTheirs) {
  ASSERT_NE(world, nullptr);
  auto sink = std::make_shared<RecordingSink>();
  manager.set_pane_view(sink, chat, false);
  auto tab = open_tab();
  ASSERT_NE(tab, nullptr);
  manager.approve_site(chat, "shop.test");
  ASSERT_TRUE(tab->navigate("https://shop.test/upload").ok());
  {
    // The chat's state is shared with the engine's tasks, so the flag is set under the manager's
    // lock.
    std::lock_guard lock(manager.chats_mutex);
    manager.chats[chat].user_has_control = true;
  }
  evaluate(*tab, "setTimeout(() => confirm('Keep?'), 0)");
  // In the agent's hands this dialog would be dismissed at once; here it has to stay until the
  // call below answers it.
  EXPECT_TRUE(eventually([&] { return !manager.pane_state(chat)["dialog"].is_null(); }));
  EXPECT_EQ(manager.pane_state(chat)["dialog"],
            Json({{"default", ""}, {"kind", "confirm"}, {"message", "Keep?"}}));
  tab->send_no_reply("Page.handleJavaScriptDialog", {{"accept", true}});
  EXPECT_TRUE(eventually([&] { return manager.pane_state(chat)["dialog"].is_null(); }));

  evaluate(*tab, "document.querySelector('input').click()");
  // The sink is filled from another thread, so each look at its choosers takes its lock.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(sink->mutex);
    return !sink->choosers.empty();
  }));
  {
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->choosers.size(), 1u);
    // Both come from `.PDF, image/png`: the extension loses its dot and its capitals, and the MIME
    // type becomes an extension.
    EXPECT_EQ(sink->choosers[0].extensions, (std::vector<std::string>{"pdf", "png"}));
    EXPECT_EQ(sink->choosers[0].site, std::optional<std::string>("shop.test"));
    EXPECT_TRUE(sink->choosers[0].multiple);
  }
  EXPECT_TRUE(manager.answer_file_chooser(sink->choosers[0].id, std::nullopt).ok());

  // The user's own click on a link, where the pane expected it to lead:
  // its site is approved and the page loads.
  {
    std::lock_guard lock(manager.chats_mutex);
    manager.chats[chat].expected_navigation =
        qm::browser::Activation{qm::browser::Activation::Kind::link, "https://third.test/", false};
  }
  // A click is a press followed by a release at the same point. (20, 60) lies inside the link's
  // 300 by 100 block, below the file input.
  for (const char* type : {"mousePressed", "mouseReleased"})
    ASSERT_TRUE(
        tab->call("Input.dispatchMouseEvent",
                  {{"type", type}, {"x", 20}, {"y", 60}, {"button", "left"}, {"clickCount", 1}})
            .ok());
  EXPECT_TRUE(eventually([&] { return tab->pane_entry()["url"] == "https://third.test/"; }));
  // Nothing in this case approves third.test by hand, so the approval can only come from the
  // expected click.
  EXPECT_TRUE(manager.site_approved(chat, "third.test"));
  EXPECT_TRUE(tab->take_notes().empty());
  // The manager outlives the case, so the pane view is taken off again and later cases do not
  // report to this sink.
  manager.set_pane_view(nullptr, std::nullopt, false);
}

TEST_F(BrowserTabsLive, PopUpsThatStayBlankOrAreRefused) {
  ASSERT_NE(world, nullptr);
  auto tab = open_tab();
  ASSERT_NE(tab, nullptr);
  manager.approve_site(chat, "shop.test");
  ASSERT_TRUE(tab->navigate("https://shop.test/").ok());
  // The same gathering as `notes_of`, but from the chat, where the notes about pop-ups go.
  auto chat_notes = [&](size_t count) {
    std::vector<std::string> notes;
    eventually([&] {
      for (auto& note : manager.take_notes(chat)) notes.push_back(note);
      return notes.size() >= count;
    });
    return notes;
  };
  evaluate(*tab, "window.open('https://nope.test/')");
  EXPECT_EQ(chat_notes(1),
            std::vector<std::string>{
                "The page in " + tab->id +
                " tried to open a new window. Navigation to https://nope.test/ was blocked: "
                "nope.test isn't approved for this chat. Call browser_open with that URL to ask "
                "the user."});
  // The refused pop-up must not stay behind as a tab; it may take a moment to go, hence the
  // polling.
  EXPECT_TRUE(eventually([&] { return manager.live_tabs(chat).size() == 1; }));
  // A file address from a pop-up never opens, and leaves no word.
  evaluate(*tab, "window.open('file:///etc/hosts')");
  // Comes after the pop-up with the file address, so waiting for the blank window's note gives the
  // other one time to leave a note. The exact comparison below then shows that it left none.
  evaluate(*tab, "window.open('')");
  const auto blank = chat_notes(1);
  const auto active = manager.active_tab(chat);
  ASSERT_NE(active, nullptr);
  EXPECT_NE(active, tab);
  // The id is read from the active tab instead of being written out, so the check does not depend
  // on whether the refused pop-ups used up numbers.
  EXPECT_EQ(blank, std::vector<std::string>{"The page in " + tab->id +
                                            " opened a blank window in a new tab, " + active->id +
                                            ", which is now the active tab."});
  // `rfind` with position 0 looks only at the start of the string, so the check means that the
  // address does not begin with `file:`.
  for (const auto& live : manager.live_tabs(chat))
    EXPECT_NE(live->pane_entry()["url"].get<std::string>().rfind("file:", 0), 0u);
}

TEST_F(BrowserTabsLive, ACrashedPageIsNotedAndItsTabRetired) {
  ASSERT_NE(world, nullptr);
  auto tab = open_tab();
  ASSERT_NE(tab, nullptr);
  // Sent without waiting for a reply, since a page that crashes cannot be counted on to answer.
  tab->send_no_reply("Page.crash", Json::object());
  // Taken from the chat, because the note has to outlive the tab it is about. The title in it is
  // still `New tab`, as nothing was ever loaded there.
  std::vector<std::string> notes;
  EXPECT_TRUE(eventually([&] {
    for (auto& note : manager.take_notes(chat)) notes.push_back(note);
    return !notes.empty();
  }));
  EXPECT_EQ(notes, std::vector<std::string>{"The page in " + tab->id +
                                            " \"New tab\" crashed, and its tab was closed."});
  EXPECT_FALSE(manager.any_live_tab(chat));
}

// The model's clicks and typing on the fixture page, and the user's turn.
struct BrowserActionsLive : BrowserTabsLive {
  // Opens a tab, approves the shop and waits for the title, so that callers act on the loaded
  // fixture and not on the page the tab started with.
  std::shared_ptr<qm::browser::BrowserTab> page(const std::string& path, const std::string& title) {
    auto tab = open_tab();
    if (!tab) return nullptr;
    manager.approve_site(chat, "shop.test");
    EXPECT_TRUE(tab->navigate("https://shop.test" + path).ok());
    EXPECT_TRUE(eventually([&] { return tab->pane_entry()["title"] == title; }));
    return tab;
  }
  // Reads the document anew and turns an element's HTML id into the node id the protocol uses. A
  // missing element is recorded as a failure and gives 0.
  int64_t element(qm::browser::BrowserTab& tab, const std::string& id) {
    auto index = tab.document();
    EXPECT_TRUE(index.ok());
    if (!index.ok()) return 0;
    const auto found = index->element_by_id(0, id);
    EXPECT_TRUE(found.has_value()) << id;
    return found ? index->nodes()[*found].backend_node_id : 0;
  }
  std::string ref(qm::browser::BrowserTab& tab, const std::string& id) {
    // Looked up before the lock is taken, so the document is not read while the tab's state is
    // held.
    const int64_t node = element(tab, id);
    std::lock_guard lock(tab.state_mutex);
    return tab.state.refs.ref_for(node);
  }
  Json value_of(qm::browser::BrowserTab& tab, const std::string& expression) {
    auto done = tab.call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    EXPECT_TRUE(done.ok());
    return done.ok() ? (*done)["result"].value("value", Json()) : Json();
  }
  // The events the page got since the last call.
  std::vector<std::string> events(qm::browser::BrowserTab& tab) {
    // `splice(0)` hands over the recorded events and empties the page's list in one step, so none
    // is seen twice or lost in between. As JSON text the list travels back as a single string.
    const Json got = value_of(tab, "JSON.stringify(events.splice(0))");
    if (!got.is_string()) return {};
    return Json::parse(got.get<std::string>()).get<std::vector<std::string>>();
  }
  static bool has(const std::vector<std::string>& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
};

// Compared word for word both here and in the tools' case, so the sentence has to reach the model
// through the tool unchanged.
constexpr const char* kCoveredClick =
    "Something else on the page is over that element where it would be clicked, so nothing was "
    "clicked. Take a new browser_snapshot and look for what covers it, such as a dialog or "
    "banner.";

TEST_F(BrowserActionsLive, ClicksLandOnlyWhereTheTargetGetsThem) {
  ASSERT_NE(world, nullptr);
  auto tab = page("/actions", "Actions");
  ASSERT_NE(tab, nullptr);
  struct Row {
    std::string id;
    bool clicked;
    std::string shows;  // an event the page got, or the checkbox that is now checked
  };
  // `agree` and `wrapped` lie under their own labels, so the click still reaches them and checks
  // the box. `under` lies beneath a label for a different field and `covered` beneath the banner,
  // so both are refused. `custom` is hit inside its shadow root, but the page sees the event on
  // the host element.
  const Row rows[] = {
      {"buy", true, "click:buy"},       {"agree", true, "agree"},  {"wrapped", true, "wrapped"},
      {"custom", true, "click:custom"}, {"under", false, "under"}, {"covered", false, ""},
  };
  for (const Row& row : rows) {
    // Throws away what earlier rows left behind, so that each row sees only its own events.
    events(*tab);
    auto clicked = tab->click(element(*tab, row.id));
    EXPECT_EQ(clicked.ok(), row.clicked)
        << row.id << (clicked.ok() ? "" : clicked.error().full_text());
    if (!row.clicked && !clicked.ok()) {
      EXPECT_EQ(clicked.error().message, kCoveredClick) << row.id;
    }
    const auto got = events(*tab);
    // A colon marks an event, such as `click:buy`; without one the text is a checkbox id, such as
    // `agree`. For `under` the box has to be still unchecked, which is why it is compared with
    // `row.clicked`.
    if (row.shows.find(':') != std::string::npos) {
      EXPECT_TRUE(has(got, row.shows)) << row.id;
    } else if (!row.shows.empty()) {
      EXPECT_EQ(value_of(*tab, "document.getElementById('" + row.shows + "').checked"), row.clicked)
          << row.id;
    }
    if (!row.clicked) {
      // A refused click still moves the pointer over the target, so some event is expected, but it
      // has to stop before the button goes down.
      EXPECT_FALSE(got.empty()) << row.id << ": the pointer moved";
      for (const auto& event : got) EXPECT_EQ(event.rfind("mousedown", 0), std::string::npos);
    }
  }
}

TEST_F(BrowserActionsLive, TypingReplacesClearsSubmitsAndRefusesSecrets) {
  ASSERT_NE(world, nullptr);
  auto tab = page("/actions", "Actions");
  ASSERT_NE(tab, nullptr);
  // Two ways to tell a secret field: `pw` by its type and `otp` only by its `autocomplete` value.
  for (const std::string id : {"pw", "otp"}) {
    const std::string field = ref(*tab, id);
    events(*tab);
    auto typed = tab->type_text(field, "123456", false);
    ASSERT_FALSE(typed.ok()) << id;
    EXPECT_EQ(typed.error().message,
              "Quenmoor never types passwords, one-time codes or card numbers. Call "
              "browser_request_user so the user can enter it themselves.");
    // Not even a focus event: the refusal comes before the field is touched.
    EXPECT_TRUE(events(*tab).empty()) << id;
    EXPECT_EQ(value_of(*tab, "document.getElementById('" + id + "').value"), "");
  }
  // Empty text is a request to clear the field: `keep` has to become empty.
  ASSERT_TRUE(tab->type_text(ref(*tab, "plain"), "", false).ok());
  EXPECT_EQ(value_of(*tab, "document.getElementById('plain').value"), "");
  // The field starts with `old words`, so a result of exactly `new words` shows that the text was
  // replaced and not appended.
  ASSERT_TRUE(tab->type_text(ref(*tab, "q"), "new words", false).ok());
  EXPECT_EQ(value_of(*tab, "document.getElementById('q').value"), "new words");
  ASSERT_TRUE(tab->type_text(ref(*tab, "q"), "shoes", true).ok());
  // Submitting sends the form as a GET to `/submitted` with the field as `q`. The shop remembers
  // earlier cases, so each submitting case uses a word of its own, here `shoes`.
  EXPECT_TRUE(eventually([&] {
    for (const auto& request : world->shop.requests())
      if (request.path == "/submitted" && request.query_value("q") &&
          *request.query_value("q") == "shoes")
        return true;
    return false;
  }));
}

TEST_F(BrowserActionsLive, HandBackNamesTheNewTabAnswersTheDialogAndDetachesTheChooser) {
  ASSERT_NE(world, nullptr);
  auto sink = std::make_shared<RecordingSink>();
  manager.set_pane_view(sink, chat, false);
  auto tab = page("/upload", "Upload");
  ASSERT_NE(tab, nullptr);
  manager.take_over(chat);
  evaluate(*tab, "document.querySelector('input').click()");
  // The chooser has to be on record before the dialog opens.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(manager.file_chooser_mutex);
    return manager.file_chooser.has_value();
  }));
  // A dialog holds the page's script, so it comes last on this page.
  evaluate(*tab, "setTimeout(() => confirm('Stay?'), 0)");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(tab->state_mutex);
    return tab->state.dialog.has_value();
  }));
  // Opened while the user has control, so the hand-back note has to count this tab as theirs.
  auto second = manager.open_tab(chat);
  ASSERT_TRUE(second.ok()) << second.error().full_text();
  manager.hand_back(chat);
  EXPECT_EQ(manager.take_notes(chat),
            std::vector<std::string>{
                "The user handed the browser back; the page may have changed. While they had it, "
                "they opened " +
                (*second)->id + " \"New tab\". The active tab is now " + (*second)->id +
                " \"New tab\"; call browser_tabs to see every tab."});
  // The dialog was left open for the user; the hand-back answers it as the agent's rule would, by
  // dismissing a confirm.
  EXPECT_EQ(notes_of(*tab),
            std::vector<std::string>{"The page showed a confirm dialog saying \"Stay?\"; it was "
                                     "dismissed."});
  {
    std::lock_guard lock(manager.file_chooser_mutex);
    ASSERT_TRUE(manager.file_chooser.has_value());
    // The chooser stays on record but no longer points at the page's input.
    EXPECT_FALSE(manager.file_chooser->element.has_value());
  }
  EXPECT_TRUE(manager.pane_state(chat)["dialog"].is_null());
  manager.set_pane_view(nullptr, std::nullopt, false);
}

// The model's tools on the real browser: approvals as the engine hands
// them over, the page function of a choice, and files reaching the page.
struct BrowserToolsLive : BrowserTabsLive {
  // Makes a project folder with one small file for the upload case. The name is random, so runs
  // side by side do not share it, and the temporary stream closes at the end of its statement, so
  // the file is complete before a tool reads it.
  BrowserToolsLive() {
    tools = qm::browser::tools::browser_tools(log, manager);
    project = fs::temp_directory_path() / ("qm-tools-live-" + Uuid::random().text());
    fs::create_directories(project / "docs");
    std::ofstream(project / "docs" / "cv.pdf") << "%PDF-1.4";
  }
  ~BrowserToolsLive() override {
    std::error_code ignored;
    fs::remove_all(project, ignored);
  }
  // Gives null for an unknown name, which the callers use without checking, so the names in the
  // cases must match the tools' specs.
  std::shared_ptr<core::Tool> tool(std::string_view name) {
    for (const auto& t : tools)
      if (t->spec().name == name) return t;
    return nullptr;
  }
  core::ToolContext context(const std::string& name) {
    core::ToolContext ctx;
    ctx.session_id = chat;
    // A new id for each call, because an approval is tied to the call it was given for.
    ctx.call_id = "call-" + std::to_string(++calls);
    ctx.tool_name = name;
    ctx.scope.root = project.string();
    return ctx;
  }
  // The call as the engine runs it: with the card its preview made, when
  // the tool asks for one.
  qm::browser::tools::ToolResult run(const std::string& name, const Json& args) {
    core::ToolContext ctx = context(name);
    auto t = tool(name);
    if (t->overwrites(ctx, args)) {
      auto preview = t->prepare(ctx, args, {});
      if (!preview.ok()) return Err(preview.error());
      // Carries the id of this very context and the preview just made, so the call below finds the
      // approval it would have been given on the card.
      ctx.approval = core::ApprovalRecord{ctx.call_id, name, *preview, {}};
    }
    return t->call(ctx, args, {});
  }
  std::string text_of(const qm::browser::tools::ToolResult& result) {
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error());
    return result.ok() ? result->content.value("text", "") : "";
  }
  // The reference the snapshot gives the line that holds `label`.
  static std::string ref_in(const std::string& text, const std::string& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return "";
    const size_t ref = text.find("[ref=", at);
    if (ref == std::string::npos) return "";
    // The 5 is the length of `[ref=`, so a line ending in `[ref=e7]` gives `e7`. The search runs
    // on past the line's end, so a label has to be chosen whose own line has a reference after it.
    return text.substr(ref + 5, text.find(']', ref) - ref - 5);
  }
  // Reads from the chat's active tab, the one the tools act on, so a tab has to be open.
  Json page_value(const std::string& expression) {
    auto tab = manager.active_tab(chat);
    auto done =
        tab->call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    return done.ok() ? (*done)["result"].value("value", Json()) : Json();
  }

  std::shared_ptr<qm::testing::MemorySink> log = std::make_shared<qm::testing::MemorySink>();
  core::ToolList tools;
  fs::path project;
  int calls = 0;
};

TEST_F(BrowserToolsLive, OpenChooseScrollAndGoBack) {
  ASSERT_NE(world, nullptr);
  const Json open = {{"url", "https://shop.test/"}};
  core::ToolContext first = context("browser_open");
  // Asked before anything has been approved: the first visit to a site needs a card, and the
  // preview says so in `first_visit`.
  EXPECT_TRUE(tool("browser_open")->overwrites(first, open));
  auto card = tool("browser_open")->prepare(first, open, {});
  ASSERT_TRUE(card.ok());
  EXPECT_EQ((**card)["first_visit"], true);
  const std::string home = text_of(run("browser_open", open));
  EXPECT_NE(home.find("- text: Open"), std::string::npos) << home;
  EXPECT_NE(home.find("Approved sites in this chat: shop.test"), std::string::npos);
  // The site is approved now: its next page opens without a card.
  EXPECT_FALSE(tool("browser_open")
                   ->overwrites(context("browser_open"), {{"url", "https://shop.test/tools"}}));
  auto opened = run("browser_open", {{"url", "https://shop.test/tools"}});
  const std::string page = text_of(opened);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->provenance.size(), 1u);
  const std::string colour = ref_in(page, "combobox");
  ASSERT_FALSE(colour.empty()) << page;
  EXPECT_NE(page.find("- button \"Upload CV\""), std::string::npos) << page;

  // An option is found by its label without regard to case or outer spaces, so ` BLUE ` picks
  // Blue, or by its value, so `r` picks Red. `Spaced` shows that the value set on the page keeps
  // its own spaces.
  for (const auto& [wanted, value] : std::vector<std::pair<std::string, std::string>>{
           {" BLUE ", "b"}, {"r", "r"}, {"Spaced", " x "}}) {
    auto chosen = run("browser_select", {{"ref", colour}, {"option", wanted}});
    ASSERT_TRUE(chosen.ok()) << wanted << ": " << chosen.error();
    EXPECT_EQ(page_value("document.getElementById('colour').value"), value) << wanted;
  }
  // Each choice fires `input` and then `change`, as a user's choice would. The double space comes
  // from the value ` x ` followed by the joining space.
  EXPECT_EQ(page_value("changes.splice(0).join(' ')"),
            "input:b change:b input:r change:r input: x  change: x ");
  // `x` is neither a label nor exactly the value ` x `, so nothing matches; the error lists the
  // labels so that the model can choose again.
  auto none = run("browser_select", {{"ref", colour}, {"option", "x"}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no option x; options: [\"Red\",\"Blue\",\"Spaced\"]");
  auto not_list = run("browser_select", {{"ref", ref_in(page, "Nothing")}, {"option", "x"}});
  ASSERT_FALSE(not_list.ok());
  EXPECT_EQ(not_list.error(), "not a dropdown; options: null");

  ASSERT_TRUE(run("browser_scroll", {{"direction", "down"}}).ok());
  // Polled because the page may still be scrolling when the tool returns. The fixture's 5000px
  // block gives it room to move.
  EXPECT_TRUE(eventually([&] { return page_value("window.scrollY").get<double>() > 100; }));
  ASSERT_TRUE(run("browser_scroll", {{"direction", "up"}}).ok());
  EXPECT_TRUE(eventually([&] { return page_value("window.scrollY").get<double>() == 0; }));

  // The tab went from the home page to `/tools`, so the first step back finds the home page and
  // the second finds nothing before it.
  const std::string back = text_of(run("browser_back", Json::object()));
  EXPECT_NE(back.find("- text: Open"), std::string::npos) << back;
  auto blank = run("browser_back", Json::object());
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "There is no earlier page in this tab");
}

TEST_F(BrowserToolsLive, FilesReachTheirInputAndNothingElse) {
  ASSERT_NE(world, nullptr);
  manager.approve_site(chat, "shop.test");
  const std::string page = text_of(run("browser_open", {{"url", "https://shop.test/tools"}}));
  const std::string direct = ref_in(page, "Choose File");
  const std::string styled = ref_in(page, "Upload CV");
  ASSERT_FALSE(styled.empty()) << page;
  ASSERT_FALSE(direct.empty()) << page;
  // `direct` is a file input itself, while `styled` is a button whose script clicks a hidden
  // input. The upload has to find the right input both ways, from a path relative to the project
  // folder.
  for (const std::string& ref : {direct, styled}) {
    auto sent = run("browser_upload_file", {{"path", "docs/cv.pdf"}, {"ref", ref}});
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_NE(sent->content["text"].get<std::string>().find(
                  "- cv.pdf was attached to the page's file input.\n"),
              std::string::npos);
  }
  // The page writes down which input changed and the file's name, so this shows that each upload
  // reached its own input, once and in order.
  EXPECT_TRUE(eventually([&] {
    return page_value("changes.join(' ')") == "direct:cv.pdf hidden:cv.pdf";
  })) << page_value("changes.join(' ')");
  // A click refused under a banner, a secret field refused.
  auto covered = run("browser_click", {{"ref", ref_in(page, "Covered")}});
  ASSERT_FALSE(covered.ok());
  EXPECT_EQ(covered.error(), kCoveredClick);
  auto secret = run("browser_type",
                    {{"ref", ref_in(page, "Password")}, {"text", "hunter2"}, {"submit", false}});
  ASSERT_FALSE(secret.ok());
  EXPECT_NE(secret.error().find("never types passwords"), std::string::npos);
}

TEST_F(BrowserToolsLive, TabsAndTheUsersTurn) {
  ASSERT_NE(world, nullptr);
  manager.approve_site(chat, "shop.test");
  ASSERT_TRUE(run("browser_open", {{"url", "https://shop.test/"}}).ok());
  // `new_tab` keeps the shop's page open as t1 and puts the second page in t2, which becomes the
  // active tab.
  ASSERT_TRUE(run("browser_open", {{"url", "https://shop.test/second"}, {"new_tab", true}}).ok());
  auto listed = run("browser_tabs", Json::object());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->content["text"],
            "Tabs in this chat's browser. The active tab is the one the other browser tools act "
            "on.\n- t1: \"Shop\" https://shop.test/\n- t2: \"Second\" https://shop.test/second "
            "(active)\n");
  const std::string switched = text_of(run("browser_switch_tab", {{"tab", "t1"}}));
  EXPECT_NE(switched.find("Tabs in this chat: t1 \"Shop\" (active), t2 \"Second\""),
            std::string::npos)
      << switched;
  auto closed = run("browser_close_tab", {{"tab", "t2"}});
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->content["tabs"].size(), 1u);
  // From here on the user has control, and the tools below have to refuse with one and the same
  // sentence until the hand-back.
  auto handed = run("browser_request_user", {{"reason", "Sign in to the shop"}});
  ASSERT_TRUE(handed.ok());
  for (const char* name : {"browser_snapshot", "browser_tabs", "browser_back"}) {
    auto refused = run(name, Json::object());
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error(), qm::browser::kUserHasControl);
  }
  manager.hand_back(chat);
  // The first snapshot after the hand-back has to tell the model that the page may have changed
  // under it.
  const std::string after = text_of(run("browser_snapshot", Json::object()));
  EXPECT_NE(after.find("Since the last snapshot:\n- The user handed the browser back; the page may "
                       "have changed."),
            std::string::npos)
      << after;
}

// One chat through the real turn engine and hooks: the model's script opens
// a site behind its first-visit card, reads a page, and opens a second page
// of the site, which needs a card of its own once the chat has read a page.
TEST_F(BrowserToolsLive, ThroughTheTurnEngineEachVisitWaitsForItsCard) {
  ASSERT_NE(world, nullptr);
  auto provider = std::make_shared<qm::testing::ScriptedProvider>();
  core::TurnContext turn{chat, {project.string(), 0, {}}, "You browse."};
  core::TurnServices services;
  services.tools = tools;
  services.provider = provider;
  services.sink = log;
  services.hooks.push_back(
      {"tolvane_hooks::ConnectorTaint", std::make_shared<qm::hooks::ConnectorTaint>(log)});
  services.hooks.push_back({std::string(qm::browser::kSiteGateName),
                            std::make_shared<qm::browser::BrowserSiteGate>(manager)});
  services.runtime = &world->runtime;
  CancellationSource stop;
  // Collects the approval requests in the order they were logged, so the first visit's card stays
  // at index 0 and the second page's at index 1.
  auto cards = [&] {
    std::vector<core::events::ApprovalRequested> out;
    for (const auto& event : log->events(chat))
      if (const auto* card = core::event_if<core::events::ApprovalRequested>(event))
        out.push_back(*card);
    return out;
  };
  // Empty as long as the call has no result in the log, which is how the case sees that a call is
  // still waiting.
  auto result_of = [&](const std::string& id) -> std::optional<core::events::ToolResult> {
    for (const auto& event : log->events(chat))
      if (const auto* result = std::get_if<core::events::ToolResult>(&event))
        if (result->id == id) return *result;
    return std::nullopt;
  };
  log->add(chat, core::events::UserMessage{"Look at the shop", {}});
  // One reply is enough for the first drive: the turn stops at the card for `c1` before the model
  // is asked again.
  provider->push({qm::testing::ReplyStep::call(
      "c1", "browser_open", {{"url", "https://shop.test/"}, {"new_tab", false}})});
  auto first = core::drive_turn(turn, services, stop.token());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->reason, core::TurnEndReason::awaiting_approval);
  ASSERT_EQ(cards().size(), 1u);
  EXPECT_EQ(cards()[0].summary,
            "Let Quenmoor use shop.test in this chat's browser, starting at https://shop.test/");
  EXPECT_EQ(cards()[0].resolved,
            Json({{"first_visit", true}, {"site", "shop.test"}, {"url", "https://shop.test/"}}));
  EXPECT_FALSE(manager.any_live_tab(chat)) << "nothing opens before the card is approved";

  // An approval is just another event in the log, tied to its card by id; the next drive finds it
  // there and runs the waiting call.
  log->add(chat,
           core::events::ApprovalResolved{cards()[0].id, true, "user", std::nullopt, std::nullopt});
  // Queued before the drive, because that drive runs `c1` and then asks the model for its next
  // step.
  provider->push({qm::testing::ReplyStep::call(
      "c2", "browser_open", {{"url", "https://shop.test/second"}, {"new_tab", false}})});
  auto second = core::drive_turn(turn, services, stop.token());
  ASSERT_TRUE(second.ok());
  const auto opened = result_of("c1");
  ASSERT_TRUE(opened.has_value());
  EXPECT_NE(to_json_text(opened->content).find("- text: Open"), std::string::npos)
      << to_json_text(opened->content);
  EXPECT_TRUE(manager.site_approved(chat, "shop.test"));
  // The page it read taints the chat: the next visit waits for its own card.
  EXPECT_EQ(second->reason, core::TurnEndReason::awaiting_approval);
  ASSERT_EQ(cards().size(), 2u);
  EXPECT_EQ(cards()[1].summary,
            "Open this address in this chat's browser; shop.test receives all of it: "
            "https://shop.test/second");
  // The second call was asked for but must not have run: its address would have gone to the site
  // before the user agreed.
  EXPECT_FALSE(result_of("c2").has_value());
  log->add(chat,
           core::events::ApprovalResolved{cards()[1].id, true, "user", std::nullopt, std::nullopt});
  // Runs `c2` under the second approval; what counts here is the page text in its result.
  auto third = core::drive_turn(turn, services, stop.token());
  ASSERT_TRUE(third.ok());
  const auto read = result_of("c2");
  ASSERT_TRUE(read.has_value());
  EXPECT_NE(to_json_text(read->content).find("- text: Two"), std::string::npos)
      << to_json_text(read->content);
}

// Pressing Enter waits for its card even in a chat that read nothing, and
// sends the form once the card is approved.
TEST_F(BrowserToolsLive, EnterIsPressedOnlyBehindItsCard) {
  ASSERT_NE(world, nullptr);
  manager.approve_site(chat, "shop.test");
  const std::string page =
      text_of(run("browser_open", {{"url", "https://shop.test/actions"}, {"new_tab", false}}));
  // The field is found by the value shown on its snapshot line, which comes before the line's
  // reference.
  const std::string field = ref_in(page, "value=\"old words\"");
  ASSERT_FALSE(field.empty()) << page;
  const Json args = {{"ref", field}, {"text", "boots"}, {"submit", true}};
  core::ToolContext bare = context("browser_type");
  EXPECT_TRUE(tool("browser_type")->overwrites(bare, args));
  // Called with a context that holds no approval, to show that the tool itself refuses and does
  // not rely on the engine having asked.
  auto refused = tool("browser_type")->call(bare, args, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "this text entry needs the user's approval on a card, and this call has none, so "
            "nothing was done. Call the tool again to ask them.");
  ASSERT_TRUE(run("browser_type", args).ok());
  // `boots` is typed only in this case, so an earlier submission in the shop's record cannot
  // satisfy the check.
  EXPECT_TRUE(eventually([&] {
    for (const auto& request : world->shop.requests())
      if (request.path == "/submitted" && request.query_value("q") &&
          *request.query_value("q") == "boots")
        return true;
    return false;
  }));
}

// A page's own text that is not Unicode (a lone surrogate in its title
// and in a button's name) still gives a snapshot.
TEST_F(BrowserToolsLive, APageCannotBreakItsSnapshotWithBrokenText) {
  ASSERT_NE(world, nullptr);
  manager.approve_site(chat, "shop.test");
  ASSERT_TRUE(run("browser_open", {{"url", "https://shop.test/"}, {"new_tab", false}}).ok());
  // The doubled backslashes leave the escapes for JavaScript to read, which then makes the lone
  // surrogates. The closing `1` gives the evaluation a plain value to return instead of the new
  // button.
  page_value(
      "document.title = 'A\\ud800B'; const b = document.createElement('button');"
      " b.textContent = 'X\\udfffY'; document.body.appendChild(b); 1");
  auto taken = run("browser_snapshot", Json::object());
  ASSERT_TRUE(taken.ok()) << taken.error();
  // The lone surrogate has to come out as U+FFFD, the replacement character, with the text on both
  // sides of it kept.
  EXPECT_NE(taken->content["text"].get<std::string>().find("- button \"X\uFFFDY\""),
            std::string::npos)
      << taken->content["text"];
}

// Records the accessibility trees of the fixture pages for the snapshot's
// goldens (browser/tests/golden/ax/*.json); only with QM_UPDATE_GOLDEN set.
TEST_F(BrowserTabsLive, RecordsTheFixtureTreesForTheGoldens) {
  ASSERT_NE(world, nullptr);
  if (std::getenv("QM_UPDATE_GOLDEN") == nullptr) {
    GTEST_SKIP() << "records for QM_UPDATE_GOLDEN";
  }
  const char* source = std::getenv("QM_SOURCE_DIR");
  // Checked before anything is opened, since the files are written into the source tree this
  // variable names.
  ASSERT_NE(source, nullptr);
  auto tab = open_tab();
  ASSERT_NE(tab, nullptr);
  manager.approve_site(chat, "shop.test");
  for (const auto& [path, _] : LiveWorld::recorded_pages()) {
    ASSERT_TRUE(tab->navigate("https://shop.test" + path).ok());
    // The frames and the custom element are filled in after the navigation call returns, so a tree
    // taken too early would lack them.
    tab->wait_until_settled();
    auto tree =
        tab->connection->call_text("Accessibility.getFullAXTree", Json::object(), tab->session_id);
    ASSERT_TRUE(tree.ok()) << tree.error().full_text();
    // The path brings its own slash, so `/form` is written to `ax/form.json`. An existing file is
    // replaced, but the folder has to be there, as the stream does not make one. The tree is
    // parsed and written again with an indent of 1, so that changes to a golden show line by line.
    std::ofstream(std::string(source) + "/browser/tests/golden/ax" + path + ".json",
                  std::ios::binary | std::ios::trunc)
        << Json::parse(*tree).dump(1) << "\n";
  }
}

}  // namespace
}  // namespace qm::testing::browser::browser_egress_live_test
