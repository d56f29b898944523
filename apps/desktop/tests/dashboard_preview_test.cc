// Dashboard previews: the registry's tokens, the qmdash scheme's answer to
// every kind of request, the preview command's answer over a real project
// and store, and the layout check on a clock the test moves, against a
// measuring host that records what it was asked.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "commands_fixture.h"
#include "core/digests.h"
#include "desktop/previews/layout_check.h"
#include "measuring_host_fixture.h"
#include "tools/dashboard/page.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::desktop::dashboard_preview_test {
namespace {

using namespace command_testing;
using measuring_testing::MovedClock;
using measuring_testing::RecordedHost;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Inline scripts may run, but the sandbox does not grant allow-same-origin, so the page gets an
// opaque origin; connect-src 'none' stops its fetches, and only the listed origins may frame it.
// The tests compare the whole string, so reordering the directives fails them too.
constexpr const char* kPolicy =
    "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src "
    "'unsafe-inline'; img-src data: blob:; font-src data:; connect-src 'none'; form-action "
    "'none'; base-uri 'none'; frame-ancestors quenmoor://localhost http://localhost "
    "https://localhost";
// The one body for every refused request, whatever the reason for refusing it.
constexpr const char* kClosed = "This dashboard preview has closed.";

// Compared as a vector, so the order counts. The policy must stay last: the test for unguarded
// pages gets its expected headers by cutting off the final entry.
const Headers kServedHeaders = {{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Content-Type", "text/html; charset=utf-8"},
                                {"Content-Security-Policy", kPolicy}};
const Headers kClosedHeaders = {{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Content-Type", "text/plain; charset=utf-8"}};

// The empty data-quenmoor-data element is where the joined page carries its data. The title
// differs from the folder name "sales" by its capital, which lets a test tell the two apart.
constexpr const char* kSalesTemplate =
    "<!doctype html><html><head><title>Sales</title></head><body><p>Sales</p>"
    "<script type=\"application/json\" data-quenmoor-data></script></body></html>";
// total must be a number, which is what makes the later value "many" a broken file.
constexpr const char* kSalesSchema =
    R"({"type": "object", "properties": {"total": {"type": "number", "description": "d"}}})";

// Goes through the scheme's answer and not the registry alone, so it is true only if a request
// would really get the page.
bool served(const Dashboards& d, const std::string& token) {
  return serve_dashboard_preview(&d, "GET", preview_url(token)).status == 200;
}

TEST(DashboardPreview, TokensAreThirtyTwoLowerCaseHexDigits) {
  Dashboards d;
  const std::regex form("[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // Takes turns between the two ways of storing a page. The ten counted pages are more than the
    // six kept, so older ones are dropped on the way; the test is about the tokens handed out, not
    // the pages still live.
    std::string token = i % 2 ? d.register_counted_page("p") : d.insert_preview_page("p");
    EXPECT_TRUE(std::regex_match(token, form)) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(DashboardPreview, EachRequestGetsItsStatusHeadersAndBody) {
  Dashboards d;
  const std::string page = "<!doctype html><p>the page</p>";
  const std::string t = d.register_counted_page(page);
  // A well-formed token that was once valid, to show that release alone is enough to refuse it.
  const std::string released = d.register_counted_page("gone");
  d.release_preview(released);
  std::string upper = t;
  // The cast matters because toupper is undefined for a negative char value.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the first character is escaped. A token starting with '0' gets "%30" here; for any other
  // start this value is replaced below, so 'a' becomes "%61". A decoder would turn either back
  // into the valid token, and the request must still be refused.
  std::string encoded = "%" + std::string(t[0] == '0' ? "30" : "") + t.substr(1);
  if (t[0] != '0') {
    // Room for '%', two hex digits and the closing null; a token character is ASCII, so two digits
    // are enough.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02x", static_cast<unsigned char>(t[0]));
    encoded = hex + t.substr(1);
  }
  struct Row {
    const char* what;
    std::string method;
    std::string uri;
    bool ok;
  } rows[] = {
      {"GET of the token", "GET", "qmdash://localhost/" + t, true},
      {"two slashes", "GET", "qmdash://localhost//" + t, true},
      {"a query", "GET", "qmdash://localhost/" + t + "?v=2&x=<y>", true},
      {"a fragment", "GET", "qmdash://localhost/" + t + "#part", true},
      {"HEAD", "HEAD", "qmdash://localhost/" + t, false},
      {"POST", "POST", "qmdash://localhost/" + t, false},
      {"lower-case get", "get", "qmdash://localhost/" + t, false},
      {"an empty path", "GET", "qmdash://localhost", false},
      {"the root", "GET", "qmdash://localhost/", false},
      {"a path after the token", "GET", "qmdash://localhost/" + t + "/x", false},
      {"a slash after the token", "GET", "qmdash://localhost/" + t + "/", false},
      {"a percent-encoded token", "GET", "qmdash://localhost/" + encoded, false},
      {"the token in capitals", "GET", "qmdash://localhost/" + upper, false},
      {"a part of the token", "GET", "qmdash://localhost/" + t.substr(0, 31), false},
      {"a released token", "GET", "qmdash://localhost/" + released, false},
      {"a query in place of the token", "GET", "qmdash://localhost/?" + t, false},
  };
  // Each refused row expects the same status, headers and body, so a reply does not reveal whether
  // the method, the path or the token was at fault.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SchemeReply reply = serve_dashboard_preview(&d, row.method, row.uri);
    EXPECT_EQ(reply.status, row.ok ? 200 : 404);
    EXPECT_EQ(reply.headers, row.ok ? kServedHeaders : kClosedHeaders);
    EXPECT_EQ(reply.body, row.ok ? page : kClosed);
  }
  // Without the registry every request is a closed preview.
  SchemeReply none = serve_dashboard_preview(nullptr, "GET", preview_url(t));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.headers, kClosedHeaders);
}

TEST(DashboardPreview, ThePolicyHeaderIsLeftOutOnlyForTheTestSwitchsPages) {
  Dashboards d;
  const std::string t = d.insert_unguarded_page("<p>raw</p>");
  SchemeReply reply = serve_dashboard_preview(&d, "GET", preview_url(t));
  EXPECT_EQ(reply.status, 200);
  // The expected headers are the served ones without their last entry, the policy. The other four
  // must still be there.
  EXPECT_EQ(reply.headers, Headers(kServedHeaders.begin(), kServedHeaders.end() - 1));
  EXPECT_EQ(reply.body, "<p>raw</p>");
  // Leaving out the policy does not loosen the method rule.
  EXPECT_EQ(serve_dashboard_preview(&d, "POST", preview_url(t)).status, 404);
}

TEST(DashboardPreview, TheSeventhRegistrationDropsTheOldestAndCheckCopiesAreNotCounted) {
  Dashboards d;
  std::vector<std::string> shown;
  // Fills all six counted places, so the next counted registration has to push one out.
  for (int i = 0; i < 6; ++i) shown.push_back(d.register_counted_page("page " + std::to_string(i)));
  // Three check copies while six previews are up: none of the six goes.
  std::vector<std::string> copies;
  for (int i = 0; i < 3; ++i) copies.push_back(d.insert_preview_page("copy"));
  for (const auto& t : shown) EXPECT_TRUE(served(d, t));
  shown.push_back(d.register_counted_page("page 6"));
  EXPECT_FALSE(served(d, shown[0]));
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_TRUE(served(d, shown[i])) << i;
  for (const auto& t : copies) EXPECT_TRUE(served(d, t));
  // Six counted pages and three check copies: live_pages counts both kinds, though only the first
  // kind has a limit.
  EXPECT_EQ(d.live_pages(), 9u);
  // A released token leaves a place free: the next registration drops none.
  d.release_preview(shown[3]);
  // Releasing a token twice, or one that was already dropped, must change nothing. Five counted
  // pages remain (1, 2, 4, 5 and 6), so page 7 makes six and pushes none out.
  d.release_preview(shown[3]);
  d.release_preview(shown[0]);
  shown.push_back(d.register_counted_page("page 7"));
  for (size_t i : {1u, 2u, 4u, 5u, 6u, 7u}) EXPECT_TRUE(served(d, shown[i])) << i;
  for (const auto& t : copies) d.release_preview(t);
  // With the copies gone, the six counted pages are what is left.
  EXPECT_EQ(d.live_pages(), 6u);
}

TEST(DashboardPreview, AServedPageOutlivesItsReleaseMidRequest) {
  Dashboards d;
  const std::string t = d.register_counted_page(std::string(1 << 16, 'x'));
  // The result shares ownership of the page's text, so releasing the token removes the registry's
  // entry while a request that has already looked it up can finish reading. A plain reference into
  // the registry would dangle here.
  auto found = d.find_page(t);
  ASSERT_TRUE(found.has_value());
  d.release_preview(t);
  EXPECT_EQ(found->page->size(), size_t{1} << 16);
}

// A project "Plans" with the dashboard "sales", through the dispatcher.
class DashboardCommands : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    root_ = dir_ / "home" / "Quenmoor" / "Plans";
    // The id is kept because the stored check record is later read back by project and dashboard
    // name.
    project_ = make_project(root_);
    fs::create_directories(root_ / "dashboards" / "sales");
    put("dashboard.html", kSalesTemplate);
    put("schema.json", kSalesSchema);
    put("data.json", R"({"total": 1})");
  }
  // Truncates, so a second call replaces the file. The temporary stream closes at the end of the
  // statement, which puts the bytes on disk before the next command reads them.
  void put(const std::string& file, const std::string& bytes) {
    std::ofstream(root_ / "dashboards" / "sales" / file, std::ios::binary | std::ios::trunc)
        << bytes;
  }
  Json at(const std::string& path) { return {{"root", root_.string()}, {"path", path}}; }
  std::shared_ptr<Dashboards> dashboards() { return state_.get<Dashboards>(Service::dashboards); }
  // The path names a file inside the dashboard, not its folder; the tests also pass dashboard.html
  // and schema.json and reach the same dashboard.
  Answer preview(const std::string& path = "dashboards/sales/data.json") {
    return call("preview_dashboard", at(path));
  }

  fs::path root_;
  Uuid project_;
};

TEST_F(DashboardCommands, ThePreviewAnswersItsMembersInOrderAndServesTheJoinedPage) {
  Answer a = preview();
  ASSERT_TRUE(a.ok()) << a.json_text();
  const std::string token = a.value["token"].get<std::string>();
  auto page = dashboards()->find_page(token);
  ASSERT_TRUE(page.has_value());
  // Compared as text, because comparing parsed objects would not pin the order of the members. The
  // byte count is that of the joined page in the registry, not of the template file, and layout is
  // null since no check has run.
  EXPECT_EQ(a.json_text(), "{\"name\":\"sales\",\"title\":\"Sales\",\"url\":\"qmdash://localhost/" +
                               token + "\",\"token\":\"" + token +
                               "\",\"bytes\":" + std::to_string(page->page->size()) +
                               ",\"data_as_of\":null,\"layout\":null}");
  // The file has a space after the colon and the page has none: the data is written out anew when
  // joined, not copied byte for byte.
  EXPECT_NE(page->page.get()->find("{\"total\":1}"), std::string::npos);
  EXPECT_EQ(call("release_dashboard_preview", {{"token", token}}).json_text(), "null");
  // A second release answers null as well, so a caller may release without knowing whether the
  // preview is still up.
  EXPECT_EQ(call("release_dashboard_preview", {{"token", token}}).json_text(), "null");
  EXPECT_FALSE(dashboards()->find_page(token).has_value());
}

TEST_F(DashboardCommands, APageWithoutATitleIsNamedAfterItsDashboard) {
  put("dashboard.html",
      "<!doctype html><html><head></head><body>"
      "<script type=\"application/json\" data-quenmoor-data></script></body></html>");
  Answer a = preview("dashboards/sales/dashboard.html");
  ASSERT_TRUE(a.ok()) << a.json_text();
  // The name is taken from the folder, hence the small s.
  EXPECT_EQ(a.value["title"], "sales");
}

TEST_F(DashboardCommands, PathsThatAreNoDashboardAndBrokenFilesAreRefusedInTheirWords) {
  // Both files are really there, so they are refused for their place or name and not for being
  // missing.
  std::ofstream(root_ / "dashboard.html") << kSalesTemplate;
  std::ofstream(root_ / "dashboards" / "sales" / "notes.txt") << "n";
  check({
      {"preview_dashboard", at("dashboards/sales/notes.txt"), "Not a dashboard", true},
      {"preview_dashboard", at("dashboard.html"), "Not a dashboard", true},
      {"preview_dashboard", at("dashboards/Sales/data.json"), "Not a dashboard", true},
      {"preview_dashboard",
       {{"root", (dir_ / "nowhere").string()}, {"path", "dashboards/sales/data.json"}},
       "Project folder is unavailable",
       true},
  });
  // Text where the schema wants a number. Only the start and end of the sentence are checked,
  // since the reason in the brackets varies with the fault.
  put("data.json", R"({"total": "many"})");
  Answer bad = preview();
  ASSERT_FALSE(bad.ok());
  const std::string text = bad.value.get<std::string>();
  // rfind with position 0 can match only at the very start, so this asks whether the text begins
  // with the words.
  EXPECT_EQ(text.rfind("This dashboard can't be shown (", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("). Ask Quenmoor to fix it, or use Show in folder.")) << text;
}

// A report with no findings, for a width that passes.
tools::WidthReport measured(uint32_t width, uint32_t height) {
  return tools::WidthReport{width, height, {}, {}, std::nullopt};
}
// The same three sizes, in the same order, that a check asks its host to measure.
std::vector<tools::WidthReport> three_passing() {
  return {measured(375, 812), measured(768, 1024), measured(1280, 800)};
}

class LayoutCheck : public DashboardCommands {
 protected:
  void SetUp() override {
    DashboardCommands::SetUp();
    // Loads the joined page without registering a preview, so the registry starts empty and the
    // counts of live pages in these tests hold only what the tests add.
    auto loaded = load_dashboard_preview(store(), root_.string(), "dashboards/sales/data.json");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    page_ = loaded->page;
    host_ = std::make_shared<RecordedHost>();
    checks_ = std::make_shared<LayoutChecks>(*dashboards(), host_, clock_);
  }
  // Runs a check on its own thread; the test drives the host and clock.
  std::future<Result<std::vector<tools::WidthReport>, std::string>> start(std::string page) {
    // run blocks until the check ends, so it needs a thread of its own; launch::async guarantees
    // one. The page is copied into the lambda, and the future's destructor waits for the thread,
    // so the fixture outlives the call.
    return std::async(std::launch::async, [this, page] { return checks_->run(page); });
  }
  // Turns each outcome into text, so a wrong one shows up readably in the failed comparison. The
  // 20 seconds are real time, apart from the moved clock, and get empties the future, so call this
  // once for each check.
  std::string answered_error(std::future<Result<std::vector<tools::WidthReport>, std::string>>& f) {
    if (f.wait_for(20s) != std::future_status::ready) return "(still waiting)";
    auto r = f.get();
    return r.ok() ? std::string("(measured)") : r.error();
  }

  // Polls for about 20 seconds of real time. Tests call it before moving the clock, so that the
  // queued check has begun counting its deadline from the earlier time.
  void wait_queued(size_t n) {
    for (int i = 0; i < 20000 && checks_->queued() != n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(checks_->queued(), n);
  }

  // Declared before checks_, so it is destroyed after it. Deadlines follow this clock only, so
  // thirty seconds pass in one call to advance.
  MovedClock clock_;
  std::shared_ptr<RecordedHost> host_;
  std::shared_ptr<LayoutChecks> checks_;
  std::string page_;
};

TEST_F(LayoutCheck, AnAnswerComesBackAndNothingOfTheCheckRemains) {
  std::vector<std::string> shown;
  // All six places are taken, so if the measured copy were counted, one of these pages would be
  // gone below.
  for (int i = 0; i < 6; ++i) shown.push_back(dashboards()->register_counted_page("p"));
  auto running = start(page_);
  ASSERT_TRUE(host_->wait_started(1));
  const auto request = host_->started_now()[0];
  EXPECT_EQ(request.id.size(), 32u);
  EXPECT_EQ(request.nonce.size(), 32u);
  ASSERT_EQ(request.sizes.size(), 3u);
  EXPECT_EQ(request.sizes[0].width, 375u);
  EXPECT_EQ(request.sizes[0].height, 812u);
  EXPECT_EQ(request.sizes[1].width, 768u);
  EXPECT_EQ(request.sizes[1].height, 1024u);
  EXPECT_EQ(request.sizes[2].width, 1280u);
  EXPECT_EQ(request.sizes[2].height, 800u);
  // The measured copy is served while the check runs, with its nonce.
  const std::string token = request.url.substr(std::string("qmdash://localhost/").size());
  ASSERT_EQ(request.url, preview_url(token));
  auto copy = dashboards()->find_page(token);
  ASSERT_TRUE(copy.has_value());
  // The copy is the page with the check's script and this request's nonce added, so it differs
  // from what a user's preview serves.
  EXPECT_EQ(*copy->page, *tools::dashboard::page_with_layout_check(page_, request.nonce));
  for (const auto& t : shown) EXPECT_TRUE(served(*dashboards(), t));
  EXPECT_EQ(dashboards()->waiting_checks(), 1u);

  // This hands over the widths and wakes the waiting run, which then removes the copy and tells
  // the host it has finished.
  ASSERT_TRUE(dashboards()->finish_layout_check(request.id, three_passing()).ok());
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  auto widths = running.get();
  ASSERT_TRUE(widths.ok()) << widths.error();
  EXPECT_EQ(*widths, three_passing());
  EXPECT_FALSE(dashboards()->find_page(token).has_value());
  EXPECT_EQ(dashboards()->waiting_checks(), 0u);
  for (const auto& t : shown) EXPECT_TRUE(served(*dashboards(), t));
  // The flag is false after an answer; the deadline case in the next test expects true.
  EXPECT_EQ(host_->finished_now(),
            (std::vector<std::pair<std::string, bool>>{{request.id, false}}));
  // Answered once: a second answer finds nothing waiting.
  EXPECT_EQ(dashboards()->finish_layout_check(request.id, three_passing()).error(),
            "That layout check is no longer waiting");
}

TEST_F(LayoutCheck, EveryWayACheckFailsIsWordedAndLeavesNothingBehind) {
  // No host: at once, nothing stored.
  LayoutChecks hostless(*dashboards(), nullptr, clock_);
  EXPECT_EQ(hostless.run(page_).error(), "the app window isn't open");
  // A page that is no joined page.
  EXPECT_EQ(checks_->run("<p>loose</p>").error(), "not a joined dashboard page");
  // The host can't start.
  host_->refusal = "the check's view could not be made";
  // The host's own words come back unchanged, and the copy and the waiting entry made before
  // asking it are taken away again.
  EXPECT_EQ(checks_->run(page_).error(), "the check's view could not be made");
  host_->refusal.reset();
  EXPECT_EQ(dashboards()->live_pages(), 0u);
  EXPECT_EQ(dashboards()->waiting_checks(), 0u);

  // No answer: the deadline, counted on the check's clock.
  auto silent = start(page_);
  // The refused start was recorded as well, at index 0, so this check is the second. The hostless
  // run and the loose page never reached this host.
  ASSERT_TRUE(host_->wait_started(2));
  const std::string silent_id = host_->started_now()[1].id;
  // One millisecond short of the deadline the check must still wait; the next one brings it to
  // exactly 30,000 ms, which already counts as too late.
  clock_.advance(29999ms);
  EXPECT_EQ(silent.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1ms);
  EXPECT_EQ(answered_error(silent), "the page took more than 30 seconds to lay out");
  // An answer that arrives after the deadline finds no entry, just like a second answer.
  EXPECT_EQ(dashboards()->finish_layout_check(silent_id, three_passing()).error(),
            "That layout check is no longer waiting");
  EXPECT_EQ(host_->finished_now().back(), std::make_pair(silent_id, true));

  // The host's process ended first.
  auto closed = start(page_);
  ASSERT_TRUE(host_->wait_started(3));
  dashboards()->close_check(host_->started_now()[2].id);
  EXPECT_EQ(answered_error(closed), "the app window closed before the check finished");
  EXPECT_EQ(host_->finished_now().back().second, false);

  // Stopped by the runtime: ends its wait at once.
  CancellationSource stop;
  // The lambda refers to stop on this stack frame, so the future has to be waited for before the
  // test ends.
  auto stopped = std::async(std::launch::async, [&] { return checks_->run(page_, stop.token()); });
  ASSERT_TRUE(host_->wait_started(4));
  stop.cancel();
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  // Only the failure is required here, not its wording.
  EXPECT_FALSE(stopped.get().ok());
  EXPECT_EQ(dashboards()->live_pages(), 0u);
  EXPECT_EQ(dashboards()->waiting_checks(), 0u);
}

TEST_F(LayoutCheck, AFifthCheckWaitsForAHostWithinItsOwnDeadline) {
  std::vector<std::future<Result<std::vector<tools::WidthReport>, std::string>>> four;
  for (int i = 0; i < 4; ++i) four.push_back(start(page_));
  ASSERT_TRUE(host_->wait_started(4));
  auto fifth = start(page_);
  // The fifth check must be in the queue before the clock moves, or its deadline would be counted
  // from a later time.
  wait_queued(1);
  clock_.advance(10000ms);
  // Real time, to give a fifth check that wrongly started the chance to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(host_->started_now().size(), 4u);
  // One of the four ends; the fifth starts, its deadline already ten
  // seconds nearer.
  // The four start in any order, so the finished one is found by its answer.
  ASSERT_TRUE(dashboards()->finish_layout_check(host_->started_now()[0].id, three_passing()).ok());
  ASSERT_TRUE(host_->wait_started(5));
  // four.size() stands for "none found yet", and both loops stop as soon as done holds a real
  // index.
  size_t done = four.size();
  for (int tries = 0; tries < 10000 && done == four.size(); ++tries) {
    for (size_t i = 0; i < four.size() && done == four.size(); ++i)
      if (four[i].wait_for(1ms) == std::future_status::ready) done = i;
  }
  ASSERT_LT(done, four.size());
  EXPECT_TRUE(four[done].get().ok());
  // 10,000 and 20,000 ms make the full 30,000 since the fifth check was queued. Had its deadline
  // begun when its host started, it would have ten seconds left and still be waiting. The three
  // unanswered checks run out at the same moment.
  clock_.advance(20000ms);
  EXPECT_EQ(answered_error(fifth), "the page took more than 30 seconds to lay out");
  for (size_t i = 0; i < four.size(); ++i)
    if (i != done) {
      EXPECT_EQ(answered_error(four[i]), "the page took more than 30 seconds to lay out");
    }

  // With four hosts busy for a whole deadline, a further check never starts.
  std::vector<std::future<Result<std::vector<tools::WidthReport>, std::string>>> busy;
  for (int i = 0; i < 4; ++i) busy.push_back(start(page_));
  // Five starts came before, so these four bring the count to nine.
  ASSERT_TRUE(host_->wait_started(9));
  auto starved = start(page_);
  wait_queued(1);
  clock_.advance(30000ms);
  EXPECT_EQ(answered_error(starved), "the page took more than 30 seconds to lay out");
  for (auto& f : busy) f.wait();
  // Places come free when the four run out, but the queued check's own deadline has passed by
  // then, so there is no tenth start.
  EXPECT_EQ(host_->started_now().size(), 9u);
}

// check_dashboard over the dispatcher: the host answers as soon as asked.
TEST_F(LayoutCheck, TheCommandStoresTheRecordForExactlyThisPage) {
  std::vector<tools::WidthReport> answer = three_passing();
  // A warning and not a blocking finding, so the page stays publishable while the text still has
  // something to report.
  answer[0].warnings.push_back({"p.caption", "text is 12 px"});
  // The answer is given inside the host's start call, before run can begin to wait. It is accepted
  // only if the check was entered as waiting before the host was asked.
  host_->on_start = [this, answer](const MeasuringHost::Request& r) {
    EXPECT_TRUE(dashboards()->finish_layout_check(r.id, answer).ok());
  };
  // No checks have been set yet. The command still succeeds and puts the reason in its message.
  Answer none = call("check_dashboard", at("dashboards/sales/data.json"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value["message"].get<std::string>().rfind(
                "The layout check couldn't run (this app can't render dashboards).", 0),
            0u)
      << none.json_text();

  dashboards()->set_layout_checks(checks_);
  // Named by schema.json this time; the record belongs to the dashboard, so the preview by
  // data.json finds it. Each warning is listed with the width it was seen at.
  Answer checked = call("check_dashboard", at("dashboards/sales/schema.json"));
  ASSERT_TRUE(checked.ok()) << checked.json_text();
  EXPECT_EQ(checked.json_text(),
            "{\"checked\":true,\"publishable\":true,\"blocking\":[],\"warnings\":[{\"width\":375,"
            "\"selector\":\"p.caption\",\"detail\":\"text is 12 px\"}],\"message\":\"The layout "
            "passes at 375, 768 and 1280 px: nothing scrolls sideways. The warnings don't fail the "
            "check, but fix them if you can.\"}");
  // The next preview of the same page shows the stored result.
  Answer shown = preview();
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown.value["layout"].dump(), checked.value.dump());
  // New data: the record was made for another page.
  put("data.json", R"({"total": 2})");
  Answer changed = preview();
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed.value["layout"].is_null());
  // The record stays where it was, under the first page's digest.
  auto state = tools::dashboard::load_dashboard_state(store(), project_, "sales");
  ASSERT_TRUE(state.ok());
  ASSERT_TRUE(state->check.has_value());
  // page_ was joined in SetUp while total was 1. The digest is of that page, not of the measured
  // copy, whose nonce would make it differ on each check.
  EXPECT_EQ(state->check->sha256, core::sha256_hex(page_));
  EXPECT_EQ(state->check->widths, answer);
}

TEST_F(LayoutCheck, HostileReportsAreRefusedAndTheCheckRunsIntoItsDeadline) {
  dashboards()->set_layout_checks(checks_);
  auto running = start(page_);
  ASSERT_TRUE(host_->wait_started(1));
  const std::string id = host_->started_now()[0].id;
  // A well-formed finding, so that the row with twelve of them can be refused only for their
  // number.
  Json finding = {{"selector", "div"}, {"detail", "d"}};
  Json twelve = Json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back(finding);
  Json many = Json::array();
  // Each entry is valid alone; it is the length of the list that must be refused.
  for (int i = 0; i < 10000; ++i) many.push_back({{"width", 375}, {"height", 812}});
  const std::string long_selector(250, 's');
  struct Row {
    const char* what;
    Json widths;
  } rows[] = {
      {"not a list", Json{{"width", 375}}},
      {"a width as text", Json::array({{{"width", "375"}, {"height", 812}}})},
      {"a negative height", Json::array({{{"width", 375}, {"height", -1}}})},
      {"a fractional width", Json::array({{{"width", 375.5}, {"height", 812}}})},
      {"blocking not a list", Json::array({{{"width", 375}, {"height", 812}, {"blocking", "x"}}})},
      {"a selector that is a number",
       Json::array(
           {{{"width", 375}, {"height", 812}, {"blocking", {{{"selector", 1}, {"detail", ""}}}}}})},
      {"twelve blocking findings",
       Json::array({{{"width", 375}, {"height", 812}, {"blocking", twelve}}})},
      {"a 250-character selector",
       Json::array({{{"width", 375},
                     {"height", 812},
                     {"warnings", {{{"selector", long_selector}, {"detail", ""}}}}}})},
      {"10,000 entries", many},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The id is that of a check really waiting, so the refusal comes from the widths and not from
    // an unknown id.
    Answer a = call("dashboard_check_done", {{"id", id}, {"widths", row.widths}});
    EXPECT_FALSE(a.ok());
  }
  // A refused report neither ends the check nor takes it off the list: it is still waiting after
  // every row, and only the clock ends it.
  EXPECT_EQ(dashboards()->waiting_checks(), 1u);
  clock_.advance(30000ms);
  EXPECT_EQ(answered_error(running), "the page took more than 30 seconds to lay out");
}

}  // namespace
}  // namespace qm::desktop::dashboard_preview_test
