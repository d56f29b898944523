// What the demonstration says is true of what it does, in the real window
// started as the README says: Tab from the welcome screen's last action
// comes round to Search; an iPhone photo's image view gives its reason
// once; the work log's file search reads as words, not a pattern; a search
// hit shows its match; the tone question's answer promises nothing that
// does not follow; Approvals says that documents made from read files
// pause. Each screen's pictures are kept at both sizes in both themes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "harness.h"

namespace qm::testing::newcomer_words_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string transcript(WebDriverSession& s) {
  return s.execute("return document.getElementById('messages').textContent;").get<std::string>();
}

void pictures(WebDriverSession& s, const std::string& name) {
  EXPECT_EQ(pictures_in_both_themes(s, QM_SCREENS_DIR, name), std::vector<std::string>()) << name;
}

// Sends `text` and waits until the transcript holds `reply` and the turn
// has ended.
void ask(WebDriverSession& s, const std::string& text, const std::string& reply) {
  ASSERT_TRUE(s.wait_until(
      "document.getElementById('prompt').focus(); return document.activeElement.id === 'prompt';",
      5000ms));
  s.press(text + kEnter);
  ASSERT_TRUE(s.wait_until("return document.getElementById('messages').textContent.includes(" +
                               Json(reply).dump() +
                               ") && !document.getElementById('send').classList.contains('stop');",
                           60000ms))
      << text << ":\n"
      << transcript(s);
}

TEST(NewcomerWords, WhatTheDemonstrationSaysHolds) {
  DesktopEnvironment env(/*with_keyring=*/false);
  const fs::path source = prepare_demonstration_run(env);
  ASSERT_FALSE(source.empty());
  WebDriverSession s(env, {}, source / "scripts" / "run");
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 60000ms));
  s.set_window_size(1280, 800);

  // From the main action, two Tabs: the second action, then Search.
  ASSERT_TRUE(s.wait_until(
      "return document.activeElement?.textContent === 'Create your first project';", 10000ms))
      << focused_markup(s);
  s.press(std::string(kTab) + kTab);
  EXPECT_EQ(s.execute("return document.activeElement.id;"), "sideSearch") << focused_markup(s);
  pictures(s, "welcome-tab-comes-round");
  s.press(kTab, kShift);
  EXPECT_EQ(s.execute("return document.activeElement.textContent;"), "Open a project folder…")
      << focused_markup(s);

  ASSERT_EQ(create_project_by_keyboard(s, "Harbour Lane"), "");
  const fs::path root =
      s.execute("return document.getElementById('projectPath').title;").get<std::string>();

  // An iPhone photo: the image view's own words, then the reason once.
  std::ofstream(root / "IMG_0001.heic", std::ios::binary)
      << std::string("\0\0\0\x18", 4) << "ftypheic" << std::string(20, '\0');
  ASSERT_TRUE(s.click_when_there(".panel-toolbar [data-panel='files']"));
  ASSERT_TRUE(s.click_when_there("#filesPane [data-scope='project']"));
  ASSERT_TRUE(s.click_when_there("#filesPane [data-preview='IMG_0001.heic']"))
      << s.execute("return document.getElementById('filesPane').textContent;");
  ASSERT_TRUE(
      s.wait_until("return !!document.querySelector('#imagePane .notice.error');", 15000ms));
  EXPECT_EQ(
      s.execute("return document.querySelector('#imagePane .notice.error').textContent.trim();"),
      "This image can't be shown: iPhone photos (HEIC) can only be read on a Mac. Export it "
      "as JPEG and attach that.");
  pictures(s, "image-view-heic");

  // The details search: its row says what it looks for in words.
  ask(s, "Find the key details across the project files", "Details across the files");
  const Json row = s.execute(
      "const r = document.querySelector('.work-row[data-tool=\"search_files\"]'); return r ? "
      "r.querySelector('.work-detail')?.textContent ?? '' : null;");
  ASSERT_TRUE(row.is_string()) << transcript(s);
  EXPECT_TRUE(row.get<std::string>().starts_with("“$” then a digit, “January”, “February”")) << row;
  EXPECT_EQ(row.get<std::string>().find('|'), std::string::npos) << row;
  s.execute("document.querySelector('.work-toggle')?.click();");
  pictures(s, "work-log-search-in-words");

  // A hit inside messages shows its match.
  s.execute("document.getElementById('sideSearch').focus();");
  s.press("deposit");
  ASSERT_TRUE(s.wait_until(
      "return [...document.querySelectorAll('#searchResults .snippet mark')].some(m => "
      "m.textContent.toLowerCase() === 'deposit');",
      15000ms))
      << s.execute("return document.getElementById('searchResults').textContent;");
  EXPECT_EQ(s.execute(R"JS(
    const m = document.querySelector('#searchResults .snippet mark');
    const box = m.closest('.snippet').getBoundingClientRect();
    const r = m.getBoundingClientRect();
    return r.width > 0 && r.bottom <= box.bottom + 0.5 && r.right <= box.right + 0.5;)JS"),
            true)
      << "the match is cut off";
  pictures(s, "search-snippet-shows-its-match");
  s.press(kEscape);
  s.execute(
      "const f = document.getElementById('sideSearch'); f.value = ''; f.dispatchEvent(new "
      "Event('input'));");

  // The tone question: the answer named, and no letter promised.
  ASSERT_TRUE(s.wait_until(
      "document.getElementById('prompt').focus(); return document.activeElement.id === 'prompt';",
      5000ms));
  s.press(std::string("Ask me which tone to use") + kEnter);
  ASSERT_TRUE(s.click_when_there("#messages .question-card [data-option='Formal']"))
      << transcript(s);
  ASSERT_TRUE(s.click_when_there("#messages .question-card [data-act='continue']:not([disabled])"));
  ASSERT_TRUE(s.wait_until(
      "return document.getElementById('messages').textContent.includes('You chose Formal.') && "
      "!document.getElementById('send').classList.contains('stop');",
      60000ms))
      << transcript(s);
  EXPECT_EQ(transcript(s).find("I'll write it in"), std::string::npos);
  pictures(s, "tone-answer");

  // Approvals says when a new document pauses.
  s.press(",", kControl);
  ASSERT_TRUE(s.click_when_there("#modal [data-section='security']"));
  ASSERT_TRUE(s.wait_until(
      "return !!document.querySelector('#modal input[name=\"mode\"][value=\"standard\"]');",
      15000ms));
  EXPECT_NE(s.execute("return document.querySelector('#modal .settings-panel').textContent;")
                .get<std::string>()
                .find("until the chat has read something you didn't type"),
            std::string::npos);
  pictures(s, "settings-approvals");
  s.press(kEscape);
}

}  // namespace
}  // namespace qm::testing::newcomer_words_e2e_test
