// The Word review in the real application: a document with tracked changes,
// found by the sidebar search, opens in the review; one change rejected and
// the rest accepted are saved as a review copy that LibreOffice reads back
// with exactly the decided text; a save from a preview the file has moved on
// from is refused and keeps the decisions; a PDF preview draws its pages in
// the frame; Escape closes the review with the focus back on the file row
// that opened it, where axe finds nothing in it and Tab reaches every control;
// a review closed without saving does nothing in the dialogs shown after it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/file_ops.h"
#include "desktop/state/store_cell.h"
#include "docx_fixture.h"
#include "harness.h"
#include "keys/keychain.h"
#include "store/store.h"
#include "testing/office/office_suite.h"
#include "tools/project_config.h"

namespace qm::testing::word_review_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A project "Plans" with Docs/Memo.docx in it, known to the store before the
// application starts.
fs::path seed_review_project(DesktopEnvironment& env) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  desktop::StoreCell cell(env.home() / "data" / "Tolvane Co" / "events.db",
                          std::make_shared<keys::LibsecretKeychain>());
  auto store = cell.handle();
  if (!store.ok()) throw std::runtime_error(store.error());
  const auto root = env.home() / "Quenmoor" / "Plans";
  fs::create_directories(root / "Docs");
  auto layout = tools::create_project_layout(root.string(), "Plans");
  if (!layout.ok()) throw std::runtime_error(layout.error().message);
  (void)(*store)->kv_set("quenmoor.project-paths", Json::array({root.string()}).dump());
  (void)(*store)->kv_set(
      "quenmoor.known-projects",
      Json{{root.string(), {{"id", layout->id.text()}, {"title", "Plans"}}}}.dump());
  std::ofstream(root / "Docs" / "Memo.docx", std::ios::binary) << docx::testing::memo_package();
  return root;
}

// A row of the Files panel's project scope clicked once it is drawn.
bool click_file(WebDriverSession& s, const std::string& path) {
  s.execute(
      "const b = document.querySelector(\".panel-toolbar [data-panel='files']\"); if "
      "(b.getAttribute('aria-pressed') !== 'true') b.click();");
  return s.click_when_there("#filesPane [data-scope='project']") &&
         s.click_when_there("#filesPane [data-preview=" + Json(path).dump() + "]");
}

std::string review_text(WebDriverSession& s) {
  return s.execute("return document.querySelector('#modal .review-doc')?.innerText ?? '';");
}

TEST(DesktopWordReview, DecisionsSavedFromTheReviewAreWhatTheOfficeSuiteReads) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  const fs::path root = seed_review_project(env);
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));

  // Found by the search, and opened with Enter from the keyboard.
  s.execute("document.getElementById('sideSearch').focus();");
  s.press("Memo");
  ASSERT_TRUE(s.wait_until(
      "return [...document.querySelectorAll('#searchResults .result .meta')].some(m => "
      "m.textContent === 'Docs/Memo.docx');",
      10000ms));
  s.press(std::string(kArrowDown) + kEnter);
  ASSERT_TRUE(
      s.wait_until("return !!document.querySelector('#modal[open] .review-doc article');", 15000ms))
      << s.execute("return document.getElementById('errorToast').textContent;");
  const Json changes = s.execute(
      "return [...document.querySelectorAll('#modal .change-pick strong')].map(e => "
      "e.textContent);");
  ASSERT_EQ(changes, (Json::array({"Inserted by Bo", "Deleted by Cy"}))) << changes;
  const std::string inserted = s.execute(
      "return document.querySelector('#modal .change-list [data-reject]').dataset.reject;");
  const std::string deleted = s.execute(
      "return document.querySelectorAll('#modal .change-list [data-reject]')[1].dataset.reject;");

  // Reject the deletion, accept everything else.
  s.execute("document.querySelector(`#modal [data-reject=\"${arguments[0]}\"]`).click();",
            Json::array({deleted}));
  s.execute("document.querySelector('#modal [data-all=\"accept\"]').click();");
  EXPECT_EQ(s.execute("return document.querySelector('#modal [data-act=\"save\"]').textContent;"),
            "Save 2 decisions");
  s.execute("document.querySelector('#modal [data-act=\"save\"]').click();");
  ASSERT_TRUE(s.wait_until(
      "return document.querySelector('#modal .status-line')?.textContent.startsWith('Saved');",
      15000ms))
      << s.execute("return document.querySelector('#modal .status-line')?.textContent;");
  EXPECT_EQ(s.execute("return document.querySelector('#modal .status-line').textContent;"),
            "Saved 2 decisions to Docs/Memo (Quenmoor review).docx.");
  const fs::path saved = root / "Docs" / "Memo (Quenmoor review).docx";
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(s.execute("return document.querySelectorAll('#modal .change-list li').length;"), 0)
      << "the review copy has no changes left";

  char dir[] = "/tmp/qm-word-review-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto converted = office::convert_batch({saved.string()}, "txt", dir);
  ASSERT_TRUE(converted.ok()) << converted.error();
  const std::string text =
      file_ops().read_regular((*converted)[0], 1 << 20).value_or(std::string("(unread)"));
  // The deleted run does not say to keep its leading space; given back as
  // text it does, so the office suite reads the space the review showed.
  EXPECT_EQ(text.substr(0, text.find_first_of("\r\n")),
            "\xEF\xBB\xBF"
            "added gone")
      << text;
  fs::remove_all(dir);

  // The original moves on while its review is open: a save is refused and
  // the decisions stay.
  s.press(kEscape);
  ASSERT_TRUE(s.wait_until("return !document.querySelector('#modal[open]');", 5000ms));
  s.execute("document.getElementById('sideSearch').focus();");
  s.press("Memo.docx");
  ASSERT_TRUE(s.wait_until(
      "return [...document.querySelectorAll('#searchResults .result .meta')].some(m => "
      "m.textContent === 'Docs/Memo.docx');",
      10000ms));
  s.press(std::string(kArrowDown) + kEnter);
  ASSERT_TRUE(
      s.wait_until("return !!document.querySelector('#modal[open] .change-list');", 15000ms));
  std::ofstream(root / "Docs" / "Memo.docx", std::ios::binary | std::ios::app) << " ";
  s.execute("document.querySelector(`#modal [data-accept=\"${arguments[0]}\"]`).click();",
            Json::array({inserted}));
  s.execute("document.querySelector('#modal [data-act=\"save\"]').click();");
  ASSERT_TRUE(s.wait_until(
      "return document.querySelector('#modal .status-line')?.textContent.startsWith('Nothing');",
      15000ms));
  EXPECT_EQ(s.execute("return document.querySelector('#modal .status-line').textContent;"),
            "Nothing was saved: the file changed since Quenmoor read it; read it again before "
            "editing");
  EXPECT_EQ(s.execute("return document.querySelector('#modal [data-act=\"save\"]').disabled;"),
            false);
  EXPECT_FALSE(fs::exists(root / "Docs" / "Memo (Quenmoor review 2).docx"));
  s.press(kEscape);
  EXPECT_TRUE(s.wait_until("return !document.querySelector('#modal[open]');", 5000ms));

  // Opened from its row in the Files panel, by keyboard: axe finds nothing,
  // Tab reaches every control, and Escape gives the focus back to the row.
  std::ofstream(root / "Docs" / "Memo.docx", std::ios::binary) << docx::testing::memo_package();
  ASSERT_TRUE(s.click_when_there("[data-panel=\"files\"]"));
  ASSERT_TRUE(s.click_when_there("#filesPane [data-scope=\"project\"]"));
  const std::string row = "#filesPane [data-preview=\"Docs/Memo.docx\"]";
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('" + row + "');", 10000ms))
      << s.execute("return document.getElementById('filesPane').innerText;");
  s.execute("document.querySelector(arguments[0]).focus();", Json::array({row}));
  s.press(kEnter);
  ASSERT_TRUE(
      s.wait_until("return !!document.querySelector('#modal[open] .review-doc article');", 15000ms))
      << focused_markup(s)
      << s.execute(
             "return [document.getElementById('errorToast').textContent, "
             "document.getElementById('modal').open, document.getElementById('modal').innerText];");
  EXPECT_EQ(axe_violations(s, "#modal"), Json::array()) << "the review";
  const Json missed = tab_through(s, "#modal [data-mode=\"markup\"]", "#modal", 40);
  ASSERT_TRUE(missed.is_object() && missed.contains("count")) << missed;
  EXPECT_EQ(missed["unreached"], Json::array()) << missed;
  EXPECT_EQ(missed["no_ring"], Json::array()) << missed;
  EXPECT_TRUE(picture(s, QM_SCREENS_DIR, "word-review")) << review_text(s);
  s.press(kEscape);
  ASSERT_TRUE(s.wait_until("return !document.querySelector('#modal[open]');", 5000ms));
  EXPECT_TRUE(s.wait_until("return document.activeElement.matches('" + row + "');", 5000ms))
      << focused_markup(s);
}

TEST(DesktopWordReview, APdfPreviewDrawsItsPagesInTheFrame) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  const fs::path root = seed_review_project(env);
  auto pdf = office::convert_batch({(root / "Docs" / "Memo.docx").string()}, "pdf",
                                   (root / "Docs").string());
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  s.execute("document.getElementById('sideSearch').focus();");
  s.press("Memo.pdf");
  ASSERT_TRUE(s.wait_until(
      "return [...document.querySelectorAll('#searchResults .result .meta')].some(m => "
      "m.textContent === 'Docs/Memo.pdf');",
      10000ms));
  s.press(std::string(kArrowDown) + kEnter);
  // Pages drawn, with ink on them: the canvas holds dark pixels, not a blank sheet.
  ASSERT_TRUE(s.wait_until(
      "return document.querySelectorAll('#modal .pdf-pages canvas').length >= 1;", 15000ms))
      << s.execute("return document.querySelector('#modal')?.innerText;");
  ASSERT_TRUE(s.wait_until(R"JS(
    const c = document.querySelector('#modal .pdf-pages canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let dark = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && d[i] < 128) dark++;
    return dark > 20;
  )JS",
                           15000ms));
  EXPECT_EQ(
      s.execute("return document.querySelector('#modal .pdf-pages').getAttribute('aria-label');"),
      "PDF preview for Memo.pdf");
  const fs::path shot = fs::path(QM_SCREENS_DIR) / "pdf-preview.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(s.screenshot(shot));
  // Escape closes it and the keyboard goes back to the search field.
  s.press(kEscape);
  EXPECT_TRUE(s.wait_until("return !document.querySelector('#modal[open]');", 5000ms));
  EXPECT_TRUE(s.wait_until("return document.activeElement.id === 'sideSearch';", 5000ms))
      << focused_markup(s);
}

TEST(DesktopWordReview, AReviewClosedWithoutSavingDoesNothingInLaterDialogs) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  const fs::path root = seed_review_project(env);
  std::ofstream(root / "Docs" / "Second.docx", std::ios::binary) << docx::testing::memo_package();
  std::ofstream(root / "Docs" / "Prices.html", std::ios::binary)
      << "<!doctype html><title>Prices</title><p>Hourly rate: 180</p>";
  const char* source = std::getenv("QM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  fs::copy_file(
      fs::path(source) / "testing" / "data" / "documents" / "pdf" / "libtext-pdf-perl--test.pdf",
      root / "Docs" / "Quote.pdf");
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  s.set_window_size(1280, 800);
  const std::string prompt = "return document.getElementById('prompt').value;";
  const auto clear_prompt = [&] {
    s.execute(
        "const p = document.getElementById('prompt'); p.value = ''; p.dispatchEvent(new "
        "Event('input'));");
  };

  // One change of Memo.docx rejected, and the review closed with × unsaved.
  ASSERT_TRUE(click_file(s, "Docs/Memo.docx"));
  ASSERT_TRUE(
      s.wait_until("return !!document.querySelector('#modal[open] .change-list');", 15000ms));
  s.execute("document.querySelector('#modal .change-list [data-reject]').click();");
  s.execute("document.querySelector('#modal .modal-close').click();");
  ASSERT_TRUE(s.wait_until("return !document.querySelector('#modal[open]');", 5000ms));

  // A PDF preview's and an HTML page's Revise in chat speak of their own file.
  const std::vector<std::pair<std::string, std::string>> revise = {
      {"Docs/Quote.pdf", "Read \"Docs/Quote.pdf\" and create a revised PDF as a new version. "},
      {"Docs/Prices.html",
       "Read \"Docs/Prices.html\" and update the page in place with these changes: "},
  };
  for (const auto& [path, want] : revise) {
    clear_prompt();
    ASSERT_TRUE(click_file(s, path));
    ASSERT_TRUE(s.wait_until(
        "return !!document.querySelector('#modal[open] .preview-head [data-act=\"revise\"]');",
        15000ms))
        << s.execute("return document.getElementById('errorToast').textContent;");
    s.execute("document.querySelector('#modal [data-act=\"revise\"]').click();");
    ASSERT_TRUE(s.wait_until("return !document.querySelector('#modal[open]');", 5000ms));
    EXPECT_EQ(s.execute(prompt), want) << path;
  }
  clear_prompt();

  // Another review saved over its original writes that file alone.
  ASSERT_TRUE(click_file(s, "Docs/Second.docx"));
  ASSERT_TRUE(
      s.wait_until("return !!document.querySelector('#modal[open] .change-list');", 15000ms));
  s.execute("document.querySelector('#modal .change-list [data-accept]').click();");
  s.execute("document.querySelector('#modal [data-act=\"overwrite\"]').checked = true;");
  s.execute("document.querySelector('#modal [data-act=\"save\"]').click();");
  ASSERT_TRUE(s.wait_until(
      "return document.querySelector('#modal .status-line')?.textContent.startsWith('Saved');",
      15000ms))
      << s.execute("return document.querySelector('#modal .status-line')?.textContent;");
  EXPECT_EQ(s.execute("return document.querySelector('#modal .status-line').textContent;"),
            "Saved 1 decision to Docs/Second.docx.");
  EXPECT_EQ(s.execute(prompt), "");
  const auto memo = file_ops().read_regular((root / "Docs" / "Memo.docx").string(), 1 << 20);
  ASSERT_TRUE(memo.ok());
  EXPECT_TRUE(*memo == docx::testing::memo_package()) << "the closed review wrote into Memo.docx";
  std::vector<std::string> trashed;
  if (fs::exists(root / ".quenmoor" / "trash"))
    for (const auto& e : fs::recursive_directory_iterator(root / ".quenmoor" / "trash"))
      if (e.is_regular_file()) trashed.push_back(e.path().filename().string());
  EXPECT_EQ(std::count_if(trashed.begin(), trashed.end(),
                          [](const std::string& n) { return n.find("Memo") != std::string::npos; }),
            0)
      << ::testing::PrintToString(trashed);

  // Files follows the folder: a file put there from outside shows once the
  // dialog over the pane closes, in name order.
  std::ofstream(root / "Docs" / "Outside note.txt") << "Call back on Tuesday.";
  s.press(kEscape);
  ASSERT_TRUE(s.wait_until("return !document.querySelector('#modal[open]');", 5000ms));
  const std::string names =
      "return [...document.querySelectorAll('#filesPane .file-row .file-path')].map(e => "
      "e.textContent);";
  ASSERT_TRUE(s.wait_until(
      "return document.getElementById('filesPane').textContent.includes('Outside note.txt');",
      10000ms))
      << s.execute(names);
  EXPECT_EQ(s.execute(names),
            (Json::array({"Docs/Memo.docx", "Docs/Outside note.txt", "Docs/Prices.html",
                          "Docs/Quote.pdf", "Docs/Second.docx"})));
  // And a review saved as a copy shows the copy in the pane under it.
  ASSERT_TRUE(click_file(s, "Docs/Memo.docx"));
  ASSERT_TRUE(
      s.wait_until("return !!document.querySelector('#modal[open] .change-list');", 15000ms));
  s.execute("document.querySelector('#modal .change-list [data-accept]').click();");
  s.execute("document.querySelector('#modal [data-act=\"save\"]').click();");
  EXPECT_TRUE(s.wait_until(
      "return !!document.querySelector('#filesPane [data-preview=\"Docs/Memo (Quenmoor "
      "review).docx\"]');",
      15000ms))
      << s.execute(names);
  EXPECT_TRUE(pictures_in_both_themes(s, QM_SCREENS_DIR, "word-review-saved-copy").empty());
  s.press(kEscape);
  ASSERT_TRUE(s.wait_until("return !document.querySelector('#modal[open]');", 5000ms));
  EXPECT_TRUE(pictures_in_both_themes(s, QM_SCREENS_DIR, "files-panel-after-review").empty());
}

}  // namespace qm::testing::word_review_e2e_test
