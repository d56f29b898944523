// The layout check's pass rule and its wording for the model, case by case,
// and the stored result given again only for the page that was measured.
#include "tools/dashboard/layout.h"

#include <gtest/gtest.h>

#include "core/digests.h"

namespace qm::tools::dashboard::layout_test {
namespace {

const std::string kFails =
    "The layout fails the check: content is wider than the screen. Fix every blocking item so it "
    "fits on a phone, a tablet and a desktop. Use .qm-grid cards, .qm-chart boxes and "
    ".table-scroll wrappers from the layout library instead of fixed widths, then call "
    "create_dashboard again with replace true.";
const std::string kPasses = "The layout passes at 375, 768 and 1280 px: nothing scrolls sideways.";
// Starts with a space because it is appended to the verdict sentence.
const std::string kWarned = " The warnings don't fail the check, but fix them if you can.";

// An error means that this width couldn't be measured. The height is the same throughout, as the
// verdict doesn't depend on it.
WidthReport report(uint32_t width, std::vector<LayoutFinding> blocking = {},
                   std::vector<LayoutFinding> warnings = {},
                   std::optional<std::string> error = std::nullopt) {
  return WidthReport{width, 800, std::move(blocking), std::move(warnings), std::move(error)};
}

// The three widths that a passing check must include, with no findings.
std::vector<WidthReport> clean() { return {report(375), report(768), report(1280)}; }

// Takes the verdict from the pass rule, so these cases test the rule and the wording together.
Json wording(const std::vector<WidthReport>& reports,
             const std::optional<std::string>& save_failure = std::nullopt) {
  return layout_check_message(reports, layout_passes_all_widths(reports), save_failure);
}

TEST(DashboardLayoutWording, PassRuleAndMessages) {
  auto warned = clean();
  // Both warnings sit in the 375 px report; the message lists each with its width added, in the
  // order given. They leave the layout publishable and add one sentence.
  warned[0].warnings = {{"p", "text is 12 px"}, {"a", "tap target is 20 × 20 px"}};
  const Json passes = wording(warned);
  EXPECT_EQ(passes["checked"], true);
  EXPECT_EQ(passes["publishable"], true);
  EXPECT_EQ(passes["blocking"], Json::array());
  EXPECT_EQ(passes["warnings"],
            Json::parse(R"([{"width":375,"selector":"p","detail":"text is 12 px"},)"
                        R"({"width":375,"selector":"a","detail":"tap target is 20 × 20 px"}])"));
  EXPECT_EQ(passes["message"], kPasses + kWarned);

  // Without 1280 px the layout can't pass, though nothing blocks. It still counts as checked,
  // because no width reported an error.
  const Json two_widths = wording({report(375), report(768)});
  EXPECT_EQ(two_widths["publishable"], false);
  EXPECT_EQ(two_widths["checked"], true);
  EXPECT_EQ(two_widths["message"], kFails);

  // No reports at all is a failure and not an empty pass.
  const Json none = wording({});
  EXPECT_EQ(none, (Json{{"checked", true},
                        {"publishable", false},
                        {"blocking", Json::array()},
                        {"warnings", Json::array()},
                        {"message", kFails}}));

  auto extra = clean();
  // Widths beyond the three required ones count as well: one blocking finding at 1024 px fails a
  // check that is otherwise clean.
  extra.push_back(report(1024, {{"div.wide", "its right edge is at 1400 px"}}));
  const Json wide = wording(extra);
  EXPECT_EQ(wide["publishable"], false);
  EXPECT_EQ(
      wide["blocking"],
      Json::parse(
          R"([{"width":1024,"selector":"div.wide","detail":"its right edge is at 1400 px"}])"));

  // An error at one width makes the whole check unchecked and takes over the message, but the
  // blocking finding from the other width is still listed.
  const Json unmeasured =
      wording({report(768, {}, {}, "x"), report(375, {{"html", "the page is 500 px wide"}})});
  EXPECT_EQ(unmeasured["checked"], false);
  EXPECT_EQ(unmeasured["publishable"], false);
  EXPECT_EQ(unmeasured["message"],
            "The layout couldn't be measured (768 px: x). The layout stays unchecked until the "
            "check passes.");
  EXPECT_EQ(unmeasured["blocking"].size(), 1u);

  // Names just the widths with an error, joined by a semicolon; 768 px was measured and is left
  // out.
  const Json two_errors =
      wording({report(375, {}, {}, "a"), report(768), report(1280, {}, {}, "b")});
  EXPECT_EQ(two_errors["message"],
            "The layout couldn't be measured (375 px: a; 1280 px: b). The layout stays unchecked "
            "until the check passes.");

  // Failing to save doesn't change the verdict: the layout stays publishable, and the message adds
  // that the check will run again.
  const Json unsaved = wording(clean(), "the store is locked: database is locked");
  EXPECT_EQ(unsaved["publishable"], true);
  EXPECT_EQ(unsaved["message"],
            kPasses +
                " The result couldn't be saved (the store is locked: database is locked), so it "
                "runs again when the dashboard is previewed or its data is updated.");

  // Heights never count; a width given twice is fine; the verdict handed in
  // decides the sentence.
  auto twice = clean();
  twice.push_back(report(375));
  twice[1].height = 0;
  EXPECT_TRUE(layout_passes_all_widths(twice));
  // The reports are clean, so the failing sentence can come only from the false that is passed in.
  EXPECT_EQ(layout_check_message(clean(), false, std::nullopt)["message"], kFails);
}

TEST(DashboardLayoutWording, NotRunAndStored) {
  const Json not_run = layout_check_not_run("this app can't render dashboards");
  // Exactly checked, publishable and message: with no measurement there are no lists of findings
  // to give.
  EXPECT_EQ(not_run.size(), 3u);
  EXPECT_EQ(not_run["checked"], false);
  EXPECT_EQ(not_run["publishable"], false);
  EXPECT_EQ(not_run["message"],
            "The layout check couldn't run (this app can't render dashboards). The dashboard works "
            "in the app, but its layout is unchecked until the check passes; it runs again when "
            "the dashboard is previewed or its data is updated.");

  const std::string page = "<html><head></head><body>measured</body></html>";
  DashboardState state;
  // A record without a check has no result to give again.
  EXPECT_EQ(stored_layout_result(state, page), std::nullopt);
  // The stored check is tied to its page by the SHA-256 of the page's whole text.
  state.check = LayoutCheckRecord{core::sha256_hex(page), true, "t", clean()};
  EXPECT_EQ(stored_layout_result(state, page), layout_check_message(clean(), true, std::nullopt));
  std::string other = page;
  // Replacing the last character keeps the length but changes the digest, so the stored result no
  // longer applies.
  other.back() = ' ';
  EXPECT_EQ(stored_layout_result(state, other), std::nullopt);
  // The stored verdict decides, even against the reports.
  state.check->passed = false;
  EXPECT_EQ((*stored_layout_result(state, page))["message"], kFails);
}

}  // namespace
}  // namespace qm::tools::dashboard::layout_test

namespace qm::tools::dashboard::layout_test {
namespace {

// The answer of a check is read as if the interface had fallen: every
// limit at its edge, and what the record readers refuse.
TEST(DashboardLayoutWording, CheckAnswerReaderHoldsItsLimits) {
  // Builds a finding from two lengths, so a case can sit exactly on a limit or one past it.
  const auto finding = [](size_t selector, size_t detail) {
    return Json{{"selector", std::string(selector, 's')}, {"detail", std::string(detail, 'd')}};
  };
  // Hides the function of the same name above: the reader takes raw JSON, not WidthReport values.
  const auto report = [](Json blocking, Json warnings) {
    return Json{{"width", 375}, {"height", 812}, {"blocking", blocking}, {"warnings", warnings}};
  };
  const auto many = [&](size_t count) {
    Json list = Json::array();
    for (size_t i = 0; i < count; ++i) list.push_back(finding(1, 1));
    return list;
  };
  std::string emoji_selector;
  // Four bytes each, so 800 bytes for 200 characters. The case passes only if the limit counts
  // code points.
  for (int i = 0; i < 200; ++i) emoji_selector += "\xf0\x9f\x98\x80";  // 200 code points
  struct Case {
    Json widths;
    std::string expected;  // empty: read
  };
  // Limits are tried in pairs, the last allowed value and the first refused: 10 and 11 blocking,
  // 20 and 21 warnings, 200 and 201 for a selector, 300 and 301 for a detail. Reports are counted
  // from 0 in the messages. Two cases take their reason from read_width_report itself, so they fix
  // the prefix and leave that wording free.
  const Case cases[] = {
      {Json::array({report(many(10), many(20))}), ""},
      {Json::array({report(many(11), Json::array())}),
       "widths[0]: blocking holds more than 10 findings"},
      {Json::array({report(Json::array(), many(21))}),
       "widths[0]: warnings holds more than 20 findings"},
      {Json::array({report(Json::array({finding(200, 300)}), Json::array())}), ""},
      {Json::array({report(Json::array({Json{{"selector", emoji_selector}, {"detail", ""}}}),
                           Json::array())}),
       ""},
      {Json::array({report(Json::array(), Json::array({finding(201, 1)}))}),
       "widths[0]: warnings: a selector is longer than 200 characters"},
      {Json::array({report(Json::array({finding(1, 301)}), Json::array())}),
       "widths[0]: blocking: a detail is longer than 300 characters"},
      {Json::array({Json{{"width", 375}, {"height", 812}, {"error", std::string(301, 'e')}}}),
       "widths[0]: error is longer than 300 characters"},
      {Json::array({Json{{"width", 375}}}), "widths[0]: missing field `height`"},
      {Json::array({report(Json::array(), Json::array()), Json{{"width", -1}, {"height", 1}}}),
       "widths[1]: " + read_width_report(Json{{"width", -1}, {"height", 1}}).error()},
      {Json::object(), "widths must be a list of reports"},
      {Json::array({1}), "widths[0]: " + read_width_report(Json(1)).error()},
  };
  for (const auto& c : cases) {
    auto read = read_check_widths(c.widths);
    EXPECT_EQ(read.ok() ? std::string() : read.error(), c.expected)
        << c.widths.dump().substr(0, 200);
  }
  // Eight reports are the most that is read. They share one width, so repeats are accepted here as
  // well.
  Json eight = Json::array(), nine;
  for (int i = 0; i < 8; ++i) eight.push_back(report(Json::array(), Json::array()));
  nine = eight;
  nine.push_back(report(Json::array(), Json::array()));
  EXPECT_EQ(read_check_widths(eight)->size(), 8u);
  EXPECT_EQ(read_check_widths(nine).error(), "widths holds more than 8 reports");
  Json thousands = Json::array();
  for (int i = 0; i < 10000; ++i) thousands.push_back(report(Json::array(), Json::array()));
  // Far over the limit gives the same message as nine.
  EXPECT_EQ(read_check_widths(thousands).error(), "widths holds more than 8 reports");
}

}  // namespace
}  // namespace qm::tools::dashboard::layout_test
