// The joined page and its measured copy: every piece in its place byte for
// byte, hostile data that must not change the page's structure, the size
// limit at its edge, the digest following the libraries, and the nonce
// rules. The built-in libraries' own texts and the build's check of them.
#include "tools/dashboard/page.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strict_json.h"
#include "core/digests.h"
#include "tools/dashboard/layout.h"
#include "tools/dashboard/state.h"

namespace qm::tools::dashboard::page_test {
namespace {

const std::string kDataSlot = R"(<script type="application/json" data-quenmoor-data></script>)";
const std::string kChartsSlot = R"(<script data-quenmoor-lib="charts"></script>)";
const std::string kLayoutSlot = R"(<script data-quenmoor-lib="layout"></script>)";
// Built from the constant the page code uses, so a change of the policy needs no edit here.
const std::string kPolicy =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kDashboardCsp) + "\">";

// Small stand-ins, so a page can be compared whole.
const LibraryTexts kStandIns{"<script>CHARTS</script>", "<style>LAYOUT</style>"};

std::string joined(const std::string& html, const Json& data,
                   const std::optional<std::string>& as_of = std::nullopt,
                   const LibraryTexts& libraries = builtin_library_texts()) {
  auto checked = check_dashboard_template(html);
  EXPECT_TRUE(checked.ok()) << checked.error().message;
  auto page = assemble_dashboard_page(*checked, data, as_of, libraries);
  EXPECT_TRUE(page.ok()) << page.error().message;
  return page.ok() ? *page : std::string();
}

// The fixed text the joining puts right after the head's start tag, read
// from a joined page so the WebRTC removal's exact text is not restated.
std::string fixed_head(const std::string& page, size_t head_end) {
  // The text before head_end is the template's own, so an offset found in the template also holds
  // in the joined page. The first closing tag after it ends the WebRTC removal, and the 9 added
  // below is the length of that tag.
  const size_t close = page.find("</script>", head_end);
  return page.substr(head_end, close + 9 - head_end);
}

// Counts occurrences, moving on by one character after a hit, so overlapping ones count too: "aa"
// stands twice in "aaa".
size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(DashboardTemplate, JoinedPagePutsEveryPieceInPlace) {
  // The upper-case tag and the attribute on the head must not hide where the head begins. The
  // charts placeholder stands twice, and both are filled.
  const std::string html = "<!doctype html><HTML><head lang=\"en\"><title>T</title>" + kLayoutSlot +
                           "</head><body><p>x</p>" + kChartsSlot + kDataSlot + kChartsSlot +
                           "</body></html>";
  // The keys are given as b, a and expected as a, b below, so the written data doesn't depend on
  // the order of insertion.
  const std::string page =
      joined(html, Json{{"b", 1}, {"a", "x"}}, "2026-03-01T00:00:00+00:00", kStandIns);
  const size_t head_end = html.find("<title>");
  const std::string head = fixed_head(page, head_end);
  const std::string meta =
      "<meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
      "initial-scale=1\">";
  // The 8 is the length of the script start tag. The character set, the viewport and the policy
  // all come before the first script, since a policy in a meta element doesn't govern what
  // precedes it.
  EXPECT_EQ(head.substr(0, meta.size() + kPolicy.size() + 8), meta + kPolicy + "<script>");
  EXPECT_EQ(page, html.substr(0, head_end) + head +
                      "<title>T</title><style>LAYOUT</style></head><body><p>x</p>"
                      "<script>CHARTS</script><script type=\"application/json\" data-quenmoor-data "
                      "data-as-of=\"2026-03-01T00:00:00+00:00\">{\"a\":\"x\",\"b\":1}</script>"
                      "<script>CHARTS</script></body></html>");
  // Every global that reaches a peer-to-peer connection is named.
  for (const char* name :
       {"RTCPeerConnection", "webkitRTCPeerConnection", "mozRTCPeerConnection", "RTCDataChannel",
        "RTCRtpSender", "RTCRtpReceiver", "RTCRtpTransceiver", "RTCIceTransport",
        "RTCDtlsTransport", "RTCSctpTransport", "RTCRtpScriptTransform"}) {
    EXPECT_NE(head.find(std::string("'") + name + "'"), std::string::npos) << name;
  }

  // Without a time the data element has no data-as-of; a time that holds
  // markup is escaped.
  const std::string plain = joined(html, Json::object(), std::nullopt, kStandIns);
  // No space and no attribute may stand between the marker and the JSON when there is no time.
  EXPECT_NE(plain.find("data-quenmoor-data>{}</script>"), std::string::npos);
  EXPECT_EQ(plain.find("data-as-of"), std::string::npos);
  const std::string odd = joined(html, Json::object(), "a\"b<c&", kStandIns);
  EXPECT_NE(odd.find("data-as-of=\"a&quot;b&lt;c&amp;\">"), std::string::npos) << odd;
}

TEST(DashboardTemplate, HostileDataLeavesThePageStructureAlone) {
  const std::string html = "<!doctype html><html><head><title>T</title></head><body>" + kDataSlot +
                           "<script>run()</script></body></html>";
  // Keys are covered as well as values, at the top and nested, along with a closing tag in
  // capitals with a space, which HTML accepts too.
  const Json data = {
      {"close", "</script><!--"},
      {"</script>", "key"},
      {"comment", "<!-- <script> -->"},
      {"amp", "a&b>c"},
      {"separators", "line\u2028para\u2029end"},
      {"nested", {{"deep", Json::array({"</SCRIPT >", "<!--", 1.5})}}},
  };
  const std::string page = joined(html, data, std::nullopt, kStandIns);
  // The markup around the data is exactly the template's.
  const size_t open = page.find("data-quenmoor-data>");
  ASSERT_NE(open, std::string::npos);
  // The marker with its closing bracket is 19 characters long, so body is the first byte of the
  // JSON.
  const size_t body = open + 19;
  // Takes the first closing tag after the data starts. If one had slipped through from the data,
  // the search would stop inside the JSON and the comparison below would fail.
  const size_t close = page.find("</script>", body);
  EXPECT_EQ(page.substr(close), "</script><script>run()</script></body></html>");
  EXPECT_EQ(count(page, "<!--"), 0u);
  EXPECT_EQ(count(page, "</script"), 3u);  // WebRTC removal, data, the template's script
  const std::string json = page.substr(body, close - body);
  EXPECT_NE(json.find("\\u003c/script\\u003e\\u003c!--"), std::string::npos) << json;
  EXPECT_NE(json.find("a\\u0026b\\u003ec"), std::string::npos) << json;
  // The two Unicode separators stay as they are: JSON allows them in strings, and they mean
  // nothing to the HTML parser.
  EXPECT_NE(json.find("line\u2028para\u2029end"), std::string::npos) << json;
  for (char c : json) EXPECT_TRUE(c != '<' && c != '>' && c != '&') << json;
  // The escaped text reads back as the very same value.
  auto back = parse_strict_json(json);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_TRUE(json_identical(*back, data));
}

// A data value of `filler` bytes in a template joined with the real
// libraries.
std::string page_of(size_t filler) {
  const std::string html = "<!doctype html><html><head><title>T</title>" + kLayoutSlot +
                           "</head><body>" + kChartsSlot + kDataSlot + "</body></html>";
  auto checked = check_dashboard_template(html);
  auto page = assemble_dashboard_page(*checked, Json{{"s", std::string(filler, 'x')}}, "t");
  // A refusal comes back as its message in place of the page, so the edge test can compare either
  // outcome as a string.
  return page.ok() ? *page : page.error().message;
}

TEST(DashboardTemplate, JoinedPageSizeLimitEdge) {
  // With no filler this is the fixed cost of the page. An x is written as a single byte, so a
  // filler of the limit minus this base lands exactly on the limit.
  const size_t base = page_of(0).size();
  ASSERT_LT(base, kPageMaxBytes);
  const std::string at_limit = page_of(kPageMaxBytes - base);
  EXPECT_EQ(at_limit.size(), kPageMaxBytes);
  // One byte more is refused. The size in the message is rounded, which is why it reads 10.0 MB
  // against a limit of 10 MB.
  EXPECT_EQ(page_of(kPageMaxBytes - base + 1),
            "the joined dashboard is 10.0 MB, over the 10 MB limit; aggregate the data (monthly "
            "totals, top 10) instead of embedding raw rows");
  // Escapes count at their written length.
  const std::string html = "<head>" + kDataSlot;
  auto checked = check_dashboard_template(html);
  auto escaped =
      assemble_dashboard_page(*checked, Json(std::string(kPageMaxBytes / 6, '<')), std::nullopt);
  ASSERT_FALSE(escaped.ok());
  // The first 27 characters end right after "10.", so the decimal, which depends on the size of
  // the fixed markup, is left open.
  EXPECT_EQ(escaped.error().message.substr(0, 27), "the joined dashboard is 10.");
}

// A stored layout result is found again by the digest of the page it measured. New library text
// must therefore make the old result count as missing, even when template, data and time are the
// same.
TEST(DashboardTemplate, PageDigestFollowsTheLibraries) {
  const std::string html = "<head>" + kLayoutSlot + kChartsSlot + kDataSlot;
  const Json data = {{"a", 1}};
  const std::string page = joined(html, data, "t");
  const LibraryTexts& builtin = builtin_library_texts();
  // Offset 8 is just behind the script start tag and, on the next line, 7 just behind the style
  // start tag, so a single space is added inside the element.
  const std::string changed_charts = std::string(builtin.charts).insert(8, " ");
  const std::string changed_layout = std::string(builtin.layout).insert(7, " ");
  DashboardState state;
  state.check = LayoutCheckRecord{core::sha256_hex(page), true, "t", {}};
  // The record has to be found for the unchanged page first, or its absence for the changed ones
  // would prove nothing.
  ASSERT_TRUE(stored_layout_result(state, page).has_value());
  // The libraries are changed one at a time, which shows that either of them alone moves the
  // digest.
  for (const LibraryTexts& other : {LibraryTexts{changed_charts, builtin.layout},
                                    LibraryTexts{builtin.charts, changed_layout}}) {
    const std::string moved = joined(html, data, "t", other);
    EXPECT_NE(core::sha256_hex(moved), core::sha256_hex(page));
    EXPECT_EQ(stored_layout_result(state, moved), std::nullopt);
  }
}

TEST(DashboardTemplate, MeasuredCopy) {
  const std::string page = joined("<head><title>T</title>" + kDataSlot, {{"a", 1}}, "t");
  struct Case {
    std::string page;
    std::string nonce;
    std::string error;
  };
  // Besides the empty nonce these try a hyphen, a trailing line feed, which a loose pattern match
  // could let through, and an accented letter, which is two bytes outside ASCII. The last two have
  // a good nonce but no joined page.
  const Case refusals[] = {
      {page, "", "the layout check nonce must be letters and digits"},
      {page, "abc-123", "the layout check nonce must be letters and digits"},
      {page, "abc\n", "the layout check nonce must be letters and digits"},
      {page, "\xc3\xa9", "the layout check nonce must be letters and digits"},
      {"<head><title>T</title>" + kDataSlot, "abc123", "not a joined dashboard page"},
      {"", "abc123", "not a joined dashboard page"},
  };
  for (const auto& c : refusals) {
    auto copy = page_with_layout_check(c.page, c.nonce);
    ASSERT_FALSE(copy.ok()) << c.nonce;
    EXPECT_EQ(copy.error().message, c.error) << c.nonce;
  }

  const std::string nonce = "Zq09aB";
  auto copy = page_with_layout_check(page, nonce);
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  // The script belongs right behind the policy element, so the copy is the page split at this
  // offset with the script between the halves.
  const size_t after_policy = page.find(kPolicy) + kPolicy.size();
  std::string script(kLayoutCheckScript);
  // The marker is 18 characters long. Replacing it once and searching again shows that the nonce
  // goes into the script at a single place.
  const size_t marker = script.find("__QUENMOOR_NONCE__");
  ASSERT_NE(marker, std::string::npos);
  script.replace(marker, 18, nonce);
  ASSERT_EQ(script.find("__QUENMOOR_NONCE__"), std::string::npos);
  EXPECT_EQ(*copy, page.substr(0, after_policy) + "<script>" + script + "</script>" +
                       page.substr(after_policy));
  // Its script runs before the WebRTC removal and every script of the page.
  EXPECT_LT(copy->find(nonce), copy->find("RTCPeerConnection"));
}

TEST(DashboardLibraries, PlaceholdersGetTheirLibraries) {
  const LibraryTexts& texts = builtin_library_texts();
  // A template without placeholders asks for nothing and gets an empty list.
  EXPECT_EQ(builtin_dashboard_library({}), std::vector<LibraryReplacement>{});
  const std::vector<LibraryPlaceholder> slots = {{10, 20, DashboardLibrary::charts},
                                                 {30, 40, DashboardLibrary::layout},
                                                 {50, 60, DashboardLibrary::charts}};
  // The replacements keep the order and the offsets of the placeholders, and a library asked for
  // twice is given twice.
  EXPECT_EQ(builtin_dashboard_library(slots),
            (std::vector<LibraryReplacement>{
                {10, 20, texts.charts}, {30, 40, texts.layout}, {50, 60, texts.charts}}));

  const std::string both =
      joined("<head>" + kLayoutSlot + "</head><body>" + kChartsSlot + kDataSlot, Json::object());
  EXPECT_EQ(count(both, std::string(texts.layout)), 1u);
  EXPECT_EQ(count(both, std::string(texts.charts)), 1u);
  // The placeholder is replaced as a whole element; its attribute must not survive in the page.
  EXPECT_EQ(count(both, "data-quenmoor-lib"), 0u);
  const std::string neither = joined("<head>" + kDataSlot, Json::object());
  // A library is added only on request. The two words searched for stand in for the chart library
  // and the layout's style sheet.
  EXPECT_EQ(neither.find("Chart.js"), std::string::npos);
  EXPECT_EQ(neither.find("--qm-bg"), std::string::npos);
}

TEST(DashboardLibraries, TextsAreWholeElementsThatNothingBreaksOutOf) {
  const LibraryTexts& texts = builtin_library_texts();
  // The pinned chart library, a line feed, then the helper, in one element.
  EXPECT_EQ(texts.charts.substr(0, 30), "<script>/*!\n * Chart.js v4.5.1");
  EXPECT_NE(texts.charts.find("window.Chart="), std::string_view::npos);
  const size_t helper = texts.charts.find(
      "\n/* Quenmoor dashboard helper: comes with the "
      "application and is never loaded\n   from the network.");
  ASSERT_NE(helper, std::string_view::npos);
  // The source map note is a line comment. Without the line feed after it, the start of the helper
  // would belong to that comment and never run. If the note were missing, find would return npos
  // and this check would fail.
  EXPECT_GT(helper, texts.charts.find("sourceMappingURL"));
  EXPECT_NE(texts.charts.find("window.Quenmoor = Object.freeze(api);", helper),
            std::string_view::npos);
  EXPECT_TRUE(texts.layout.starts_with(
      "<style>/* Quenmoor dashboard layout: comes with the application and is never loaded"));
  EXPECT_NE(texts.layout.find("--qm-gap: clamp(12px, 2vw, 20px);"), std::string_view::npos);

  struct Text {
    std::string_view text;
    std::string_view close;
  };
  // The measuring script has no element around it here, so its closing text is empty and the whole
  // of it is searched.
  for (const Text& t : {Text{texts.charts, "</script>"}, Text{texts.layout, "</style>"},
                        Text{kLayoutCheckScript, ""}}) {
    std::string lowered(t.text);
    // HTML matches tag names without regard to case, so the search is done on a lower-case copy.
    // The cast is needed because tolower is undefined for negative char values.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t end = lowered.size() - t.close.size();
    EXPECT_EQ(lowered.substr(end), t.close);
    // Only the element's own closing tag ends it.
    const std::string inside = lowered.substr(0, end);
    // A closing tag ends the element early, and a comment opener can change how the parser looks
    // for the end of a script.
    for (std::string_view breaker : {"</script", "<!--", "</style"}) {
      EXPECT_EQ(inside.find(breaker), std::string::npos) << breaker;
    }
  }
  // With a second marker, filling in one would leave the other standing in the script as plain
  // text.
  EXPECT_EQ(count(kLayoutCheckScript, "__QUENMOOR_NONCE__"), 1u);
}

}  // namespace
}  // namespace qm::tools::dashboard::page_test
