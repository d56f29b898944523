// The joined page's scripts run in a real headless Chromium: the helper's
// Quenmoor global and chart defaults, WebRTC gone before the dashboard's
// scripts, and the measuring script in sandboxed frames at phone and tablet
// widths, with a dashboard script that patches what it measures with and
// forges a report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/strict_json.h"
#include "tools/dashboard/page.h"

namespace qm::tools::dashboard::page_browser_test {
namespace {

namespace fs = std::filesystem;

// The template's empty data element. Joining fills it with the JSON and, when a time is given,
// adds the data-as-of attribute.
const std::string kDataSlot = R"(<script type="application/json" data-quenmoor-data></script>)";

// The page's results travel as encodeURIComponent(JSON.stringify(...)) in
// <pre id="out">, so the dumped markup escapes nothing of them.
const char* const kReport =
    "function report(value) { document.getElementById('out').textContent = "
    "encodeURIComponent(JSON.stringify(value)); }";

// A private directory of pages for one test, with the browser profile beside them. Write the pages
// with put first, then load one with run; the destructor removes everything, including the
// profile.
class BrowserPages {
 public:
  // The process id and the test name keep tests running at once apart. current_test_info is null
  // outside a running test, so an object of this class must be made inside a test body.
  BrowserPages() {
    dir_ = fs::temp_directory_path() /
           ("qm-dashboard-browser-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers of an earlier run under the same name are
    // cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~BrowserPages() { fs::remove_all(dir_); }

  void put(const std::string& file, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before a browser reads it. Binary mode keeps the bytes as given.
    std::ofstream(dir_ / file, std::ios::binary) << text;
  }

  // Loads `file` in headless Chromium and answers the value the page
  // reported, or null when it reported nothing.
  Json run(const std::string& file, int width = 1280) {
    // The environment variable names another browser binary; without it, chromium is looked up on
    // the path.
    const char* chosen = std::getenv("QUENMOOR_CHROME");
    // timeout ends a hung browser after 90 seconds. The virtual time budget is in milliseconds,
    // and the page is dumped once it is spent, so timers and messages between frames have run by
    // then.
    const std::string command =
        // West of Greenwich, where a calendar date read as UTC is the day before.
        "TZ=America/New_York timeout 90 " + std::string(chosen ? chosen : "chromium") +
        " --headless --no-sandbox --disable-gpu --no-first-run --allow-file-access-from-files"
        // Headless virtual time does not run the timers of a frame in a
        // process of its own.
        " --disable-features=IsolateOrigins,site-per-process --disable-site-isolation-trials"
        " --user-data-dir=" +
        (dir_ / "profile").string() +
        " --virtual-time-budget=5000 --window-size=" + std::to_string(width) +
        ",900 --dump-dom file://" + (dir_ / file).string() + " 2>/dev/null";
    std::string dom;
    // When the pipe can't be opened, dom stays empty, and the search below reports that as a
    // missing report.
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char buffer[65536];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) dom.append(buffer, n);
      ::pclose(out);
    }
    // The scripts name the element as 'out' in single quotes, so this exact markup matches the
    // element and not the script text. The opening tag is 14 characters long, the offset used
    // below.
    const size_t open = dom.find("<pre id=\"out\">");
    const size_t close = dom.find("</pre>", open);
    if (open == std::string::npos || close == std::string::npos) {
      // This failure doesn't stop the test, so callers get null and should check the type before
      // they look inside.
      ADD_FAILURE() << "no report in the page: " << dom.substr(0, 2000);
      return nullptr;
    }
    const std::string encoded = dom.substr(open + 14, close - open - 14);
    std::string text;
    // Undoes encodeURIComponent byte by byte: "%7B" becomes 0x7B, an opening brace, and the index
    // skips the two digits. Characters beyond ASCII arrive as several escapes, such as %C2%A0,
    // whose bytes join up again as UTF-8.
    for (size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '%' && i + 2 < encoded.size()) {
        text += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        text += encoded[i];
      }
    }
    auto value = parse_strict_json(text);
    EXPECT_TRUE(value.ok()) << text;
    return value.ok() ? *value : Json(nullptr);
  }

 private:
  fs::path dir_;
};

// Checks a template and joins it with the data, using the default libraries. A refusal at either
// step is recorded as a failure and gives an empty page, so the test goes on to fail at its own
// checks.
std::string joined(const std::string& html, const Json& data, const std::string& as_of) {
  auto checked = check_dashboard_template(html);
  EXPECT_TRUE(checked.ok()) << checked.error().message;
  if (!checked.ok()) return {};
  auto page = assemble_dashboard_page(*checked, data, as_of);
  EXPECT_TRUE(page.ok()) << page.error().message;
  return page.ok() ? *page : std::string();
}

// One page collects all its observations in the object r and reports it once, at the end. The
// browser is started a single time, and the checks below take the values apart.
TEST(DashboardLibraries, HelperAndChartDefaultsInABrowser) {
  BrowserPages pages;
  // The first script stands before the data element, so it sees Quenmoor before any data is
  // parsed. The second is in strict mode, because assigning to a frozen object throws there and is
  // silently ignored in sloppy mode; the refused list depends on the throw.
  const std::string html =
      "<!doctype html><html><head><script data-quenmoor-lib=\"charts\"></script>"
      "<script>var early = Quenmoor.data; var rtc = typeof RTCPeerConnection;"
      "try { window.RTCPeerConnection = function () {}; } catch (e) {}</script>" +
      kDataSlot + "</head><body><pre id=\"out\"></pre><script>'use strict';" + kReport +
      "var r = {early: early, rtc: rtc, rtcAfter: typeof RTCPeerConnection,"
      " data: Quenmoor.data, asOf: Quenmoor.dataAsOf,"
      " aud: Quenmoor.formatCurrency(1234.5),"
      " usd: Quenmoor.formatCurrency(1234.5, 'USD', {maximumFractionDigits: 2}),"
      " month: Quenmoor.formatDate('2026-03'), day: Quenmoor.formatDate('2024-02-29'),"
      " bad: Quenmoor.formatDate('not a date'), palette: Quenmoor.palette.slice()};"
      "var refused = [];"
      "try { Quenmoor.data = 5; } catch (e) { refused.push('data'); }"
      "try { Quenmoor.palette[0] = 'x'; } catch (e) { refused.push('palette'); }"
      "try { Quenmoor.extra = 1; } catch (e) { refused.push('extra'); }"
      "r.refused = refused; r.paletteAfter = Quenmoor.palette[0];"
      "var d = Chart.defaults;"
      "r.chart = [d.responsive, d.maintainAspectRatio, d.font.family, d.font.size, d.color,"
      " d.borderColor, d.elements.line.borderWidth, d.elements.point.radius,"
      " d.elements.bar.borderRadius, d.plugins.legend.labels.boxWidth, d.plugins.tooltip.mode,"
      " d.plugins.tooltip.intersect];"
      "r.chartVersion = Chart.version; report(r);</script></body></html>";
  // The first value would close the data element if it were written raw, and the second holds
  // U+2028. Both have to come back unchanged through Quenmoor.data.
  const Json data = {{"close", "</script><!--"}, {"line", "a\u2028b"}, {"n", 1.5}};
  pages.put("helper.html", joined(html, data, "2026-03-01T00:00:00+00:00"));
  const Json r = pages.run("helper.html");
  // A failed run answers null, which the lookups by key below can't work on, so the test stops
  // here.
  ASSERT_TRUE(r.is_object());
  // The data element had not been parsed when the early script read it, and the helper answers
  // null then instead of throwing.
  EXPECT_EQ(r["early"], nullptr);
  EXPECT_EQ(r["rtc"], "undefined");
  // The early script tried to put its own function in place of the constructor. It is still
  // undefined, so the removal can't be undone by a plain assignment.
  EXPECT_EQ(r["rtcAfter"], "undefined");
  EXPECT_EQ(r["data"], data);
  EXPECT_EQ(r["asOf"], "2026-03-01T00:00:00+00:00");
  // Without options the amount is rounded to whole dollars: 1234.5 gives 1,235.
  EXPECT_EQ(r["aud"], "$1,235");
  // The currency is written as its code, followed by a no-break space. At most two decimals are
  // allowed but none are padded, hence 1,234.5 and not 1,234.50.
  EXPECT_EQ(r["usd"], "USD\u00a01,234.5");
  // A month without a day is shown as its first day.
  EXPECT_EQ(r["month"], "1 Mar 2026");
  // The browser runs on New York time. Midnight UTC on 29 February is still the evening of the
  // 28th there, so a date read as UTC would show up as 28 Feb 2024.
  EXPECT_EQ(r["day"], "29 Feb 2024");
  // Text that isn't a date is handed back as it came.
  EXPECT_EQ(r["bad"], "not a date");
  EXPECT_EQ(r["palette"], (Json{"#2a78d6", "#eb6834", "#1baf7a", "#eda100", "#e87ba4", "#008300",
                                "#6250d6", "#e34948"}));
  // The names stand in the order the script tried them; a missing one means that its assignment
  // went through without an error.
  EXPECT_EQ(r["refused"], (Json{"data", "palette", "extra"}));
  EXPECT_EQ(r["paletteAfter"], "#2a78d6");
  // The values stand in the order in which the page's script lists the defaults. The parentheses
  // around Json keep the macro from splitting the braces at their commas.
  EXPECT_EQ(r["chart"],
            (Json{true, false, "system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif", 13,
                  "#52514e", "#e6e4df", 2, 3, 4, 12, "index", false}));
  EXPECT_EQ(r["chartVersion"], "4.5.1");
}

// Two frames of different widths load the same measured page, and the host page gathers what both
// of them post. A true measurement is told from the page's own forged message by the
// quenmoorLayoutCheck key.
TEST(DashboardLibraries, MeasuringScriptInSandboxedFrames) {
  BrowserPages pages;
  // The page's script searches for this nonce as 'Zq0' + '9aB', in two parts, since the whole word
  // in its own source would be found there and spoil the check.
  const std::string nonce = "Zq09aB";
  // The box of 500 px sticks out; the table scrolls inside its box; the
  // element hidden with display none takes no room, the one hidden with
  // visibility does (the page scrolls), but neither is reported itself.
  // After the measuring script ran, this page patches what it measures
  // with (and the language's own methods it could lean on), forges a
  // report and looks for the nonce in the document.
  const std::string html =
      "<!doctype html><html><head><script data-quenmoor-lib=\"layout\"></script>"
      "<script>var seen = document.documentElement.outerHTML.indexOf('Zq0' + '9aB');"
      "Element.prototype.getBoundingClientRect = function () {"
      " return {right: 0, width: 0, height: 0}; };"
      "RegExp.prototype.exec = function () { throw new Error('patched'); };"
      "String.prototype.split = function () { return []; };"
      "Array.prototype.join = function () { return ''; };"
      "Math.round = function () { return 0; };"
      "Object.defineProperty(NodeList.prototype, 'length', {get: function () { return 0; }});"
      "Object.defineProperty(HTMLCollection.prototype, 'length',"
      " {get: function () { return 0; }});"
      "Object.defineProperty(Array.prototype, '0', {set: function () {}, configurable: true});"
      "Object.defineProperty(Object.prototype, 'quenmoorLayoutCheck',"
      " {set: function (v) { parent.postMessage({leaked: String(v)}, '*'); },"
      " configurable: true});"
      "parent.postMessage({width: innerWidth, height: 1, blocking: [], warnings: [], seen: seen},"
      " '*');</script></head><body><div class=\"qm-page\"><div class=\"qm-grid\">"
      "<div class=\"qm-card\" id=\"wide\" style=\"width:500px\">wide</div>"
      "<div class=\"qm-card\"><span style=\"font-size:12px\">caption</span>"
      "<button style=\"width:30px;height:30px;padding:0;font-size:16px\">b</button></div></div>"
      "<div class=\"table-scroll\"><table class=\"qm-table\"><tr><td style=\"width:900px\">x</td>"
      "</tr></table></div><div style=\"display:none;width:2000px\">hidden</div>"
      "<div style=\"visibility:hidden;width:2000px\">hidden</div></div>" +
      kDataSlot + "</body></html>";
  // The check is added after the joining, so its script comes before the page's patches in
  // document order and runs ahead of them.
  auto copy = page_with_layout_check(joined(html, Json::object(), "t"), nonce);
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  pages.put("measured.html", *copy);
  // Frames with allow-scripts alone have an opaque origin, so they can reach the host only by
  // postMessage. The host reports anew after each message, and the last report holds them all.
  // Arrival order isn't fixed, so it sorts by width, which puts the 375 px frame first.
  pages.put("host.html",
            "<!doctype html><html><body>"
            "<iframe sandbox=\"allow-scripts\" src=\"measured.html\" width=\"375\" height=\"812\""
            " style=\"border:0\"></iframe>"
            "<iframe sandbox=\"allow-scripts\" src=\"measured.html\" width=\"768\" height=\"1024\""
            " style=\"border:0\"></iframe><pre id=\"out\"></pre><script>" +
                std::string(kReport) +
                "var got = [];"
                "window.addEventListener('message', function (e) { got.push(e.data);"
                " got.sort(function (a, b) { return a.width - b.width ||"
                " String(a.quenmoorLayoutCheck).localeCompare(String(b.quenmoorLayoutCheck)); });"
                " report(got); });</script></body></html>");
  const Json got = pages.run("host.html");
  ASSERT_TRUE(got.is_array());
  Json measured = Json::array();
  size_t forged = 0;
  for (const auto& message : got) {
    // The forged message leaves out this key, so it lands in the other branch even though it
    // copies the remaining shape of a result.
    if (message.contains("quenmoorLayoutCheck")) {
      measured.push_back(message);
    } else {
      ++forged;
      // The copy carries the nonce inside its inserted script. A search result of -1 means that
      // text was already gone from the document when the page's first own script ran.
      EXPECT_EQ(message["seen"], -1) << "the nonce stood in the document";
      // The page puts a setter for the key on Object.prototype. If the measuring script set the
      // key by ordinary assignment, the setter would catch the nonce and post it as leaked.
      EXPECT_FALSE(message.contains("leaked")) << message.dump();
    }
  }
  // One forged message from each of the two frames; fewer would mean that the page's script broke
  // off before it posted.
  EXPECT_EQ(forged, 2u);
  ASSERT_EQ(measured.size(), 2u) << got.dump();
  // The caption and the button both sit in the second card of the grid, so their selectors share
  // this path.
  const std::string cell =
      "div.qm-page > div.qm-grid:nth-of-type(1) > div.qm-card:nth-of-type(2) > ";
  // Content starts 12 px from the left. The invisible 2000 px box therefore ends at 2012, which is
  // 1637 past 375, and the 500 px card ends at 512, which is 137 past. The 900 px table cell isn't
  // listed, as its box scrolls. The button's text is 16 px, so only its size is warned about.
  EXPECT_EQ(
      measured[0],
      (Json{{"width", 375},
            {"height", 812},
            {"quenmoorLayoutCheck", nonce},
            {"blocking",
             {{{"selector", "html"},
               {"detail",
                "the page is 2012 px wide, 1637 px wider than the 375 px screen, so "
                "it scrolls sideways"}},
              {{"selector", "div#wide"},
               {"detail",
                "its right edge is at 512 px, 137 px past the 375 px screen; it "
                "is 500 px wide"}}}},
            {"warnings",
             {{{"selector", cell + "span"},
               {"detail", "text is 12 px; use at least 14 px (16 px for body text)"}},
              {{"selector", cell + "button"},
               {"detail", "tap target is 30 \u00d7 30 px; make it at least 44 \u00d7 44 px"}}}}}))
      << measured[0].dump(2);
  EXPECT_EQ(measured[1]["width"], 768);
  // The caption and the button are as small here as in the first frame, yet no warning is expected
  // at the tablet width.
  EXPECT_EQ(measured[1]["warnings"], Json::array());
  EXPECT_EQ(measured[1]["quenmoorLayoutCheck"], nonce);
}

// The body has no margin here, so an element's width is also its right edge and the limit can be
// tested to the pixel.
TEST(DashboardLibraries, MeasuringScriptAtTheRightEdge) {
  BrowserPages pages;
  // One pixel past the edge is tolerated, two are not; what lies inside a
  // reported element is not reported again.
  const std::string html =
      "<!doctype html><html><head><style>body{margin:0}div{height:10px}</style></head><body>"
      "<div style=\"width:376px\"></div>"
      "<div style=\"width:377px\" class=\"a b c\"><p style=\"width:377px;margin:0\">x</p></div>" +
      kDataSlot + "</body></html>";
  auto copy = page_with_layout_check(joined(html, Json::object(), "t"), "n1");
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  pages.put("edge.html", *copy);
  // This page forges nothing and there is one frame, so the host reports the message itself and
  // not a list.
  pages.put("host.html",
            "<!doctype html><html><body><iframe sandbox=\"allow-scripts\" src=\"edge.html\""
            " width=\"375\" height=\"812\" style=\"border:0\"></iframe><pre id=\"out\"></pre>"
            "<script>" +
                std::string(kReport) +
                "window.addEventListener('message', function (e) { report(e.data); });"
                "</script></body></html>");
  const Json got = pages.run("host.html");
  // At 375 px the 376 px box passes and the 377 px box is reported as 2 px over, along with the
  // page it widens. The paragraph inside is just as wide but isn't listed. The selector keeps the
  // first two of the three classes, and nth-of-type(2) counts the passing box.
  EXPECT_EQ(got["blocking"],
            (Json::array({{{"selector", "html"},
                           {"detail",
                            "the page is 377 px wide, 2 px wider than the 375 px screen, "
                            "so it scrolls sideways"}},
                          {{"selector", "body > div.a.b:nth-of-type(2)"},
                           {"detail",
                            "its right edge is at 377 px, 2 px past the 375 px screen; "
                            "it is 377 px wide"}}})))
      << got.dump(2);
  EXPECT_EQ(got["quenmoorLayoutCheck"], "n1");
}

}  // namespace
}  // namespace qm::tools::dashboard::page_browser_test
