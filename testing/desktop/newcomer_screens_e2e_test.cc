// What a newcomer sees, screen by screen, in the demonstration started as
// the README says (scripts/run), at the two window sizes the README names:
// the welcome screen and its keyboard order, the chat, the Files panel, a
// card that waits, the reply after Approve, the Word review and PDF
// previews, and every section of Settings. Each screen is measured for what
// clips or overlaps, and its picture is kept with the build (screens/) for
// a reviewer to look at.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "file-guard/answers.h"
#include "harness.h"

namespace qm::testing::newcomer_screens_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The README's size, and the smallest window the application allows.
constexpr std::pair<int, int> kSizes[] = {{1280, 800}, {1000, 650}};

// A 24 × 16 picture in two colours, as a PNG file holds it.
constexpr const char* kPicture =
    "iVBORw0KGgoAAAANSUhEUgAAABgAAAAQCAIAAACDRijCAAAAKElEQVR42mP4n9SMhuzyWtEQMWoYhrFB5GnDVDOcDRpNR6"
    "PpiAoGAQBpak/fXlTTJQAAAABJRU5ErkJggg==";

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Site plan</title></head><body>"
    "<h1>Harbour Lane: site plan</h1><p>The extension runs along the north wall.</p>"
    "<ul><li>Site visit: Tuesday</li><li>Deposit: before the visit</li></ul></body></html>";

std::string transcript(WebDriverSession& s) {
  return s.execute("return document.getElementById('messages').textContent;").get<std::string>();
}

// What overlaps or clips on screen: a visible button or kbd hint whose box
// leaves its container (the search field's hint, the sidebar's buttons), or
// a switch not beside its heading.
Json layout_faults(WebDriverSession& s) {
  return s.execute(R"JS(
    const faults = [];
    const inside = (r, o) => r.left >= o.left - 0.5 && r.right <= o.right + 0.5 &&
                             r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5;
    const field = document.querySelector('.sidebar .search-field');
    const hint = field?.querySelector('kbd');
    if (hint && hint.getClientRects().length &&
        !inside(hint.getBoundingClientRect(), field.getBoundingClientRect()))
      faults.push('the search hint leaves its field');
    const side = document.querySelector('.sidebar').getBoundingClientRect();
    for (const b of document.querySelectorAll('.sidebar button')) {
      if (!b.getClientRects().length) continue;
      const r = b.getBoundingClientRect();
      if (r.right > side.right + 0.5) faults.push(`"${b.textContent.trim()}" leaves the sidebar`);
    }
    // A switch is drawn as one (not the platform's checkbox), beside the
    // words of its row, and within the window.
    for (const sw of document.querySelectorAll('input.switch, label.switch > input')) {
      if (!sw.getClientRects().length) continue;
      const name = sw.getAttribute('aria-label') || sw.id || 'a switch';
      if (getComputedStyle(sw).appearance !== 'none') faults.push(`${name} is a plain checkbox`);
      const r = sw.getBoundingClientRect();
      if (r.width < 30) faults.push(`${name} is ${r.width}px wide`);
      if (r.right > innerWidth + 0.5) faults.push(`${name} leaves the window`);
      const row = sw.closest('.row');
      const words = row && [...row.children].find(c => c !== sw && c.contains(row.querySelector('h4, span')));
      if (words) {
        const w = words.getBoundingClientRect();
        if (r.top > w.bottom || r.left < w.right - 0.5)
          faults.push(`${name} is not beside its words`);
      }
    }
    return faults;
  )JS");
}

bool drawn(WebDriverSession& s) {
  return s.wait_until(
      "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
      "r(true))));",
      2000ms);
}

// At each size: the picture `name`-<width>.png and no layout fault; the
// window goes back to the first size.
void at_each_size(WebDriverSession& s, const std::string& name) {
  for (const auto& [w, h] : kSizes) {
    s.set_window_size(w, h);
    ASSERT_TRUE(drawn(s));
    EXPECT_EQ(layout_faults(s), Json::array()) << name << " at " << w << "x" << h;
    EXPECT_TRUE(picture(s, QM_SCREENS_DIR, name + "-" + std::to_string(w))) << name;
  }
  s.set_window_size(kSizes[0].first, kSizes[0].second);
  ASSERT_TRUE(drawn(s));
}

// The Files panel shown on the project's files.
void open_files(WebDriverSession& s) {
  s.execute(
      "const b = document.querySelector(\".panel-toolbar [data-panel='files']\"); if "
      "(b.getAttribute('aria-pressed') !== 'true') b.click();");
  ASSERT_TRUE(s.click_when_there("#filesPane [data-scope='project']"));
}

// The controls Tab reaches from the start of the page, in order, up to and
// including one matching `until`, each by its id or its words.
Json tab_order(WebDriverSession& s, const std::string& until, int most) {
  s.execute("document.activeElement?.blur(); window.getSelection()?.removeAllRanges();");
  Json seen = Json::array();
  for (int i = 0; i < most; ++i) {
    s.press(kTab);
    Json at = s.execute(
        "const e = document.activeElement; return [e.id || e.getAttribute('aria-label') || "
        "e.textContent.trim().slice(0, 40), e.matches(arguments[0])];",
        Json::array({until}));
    seen.push_back(at[0]);
    if (at[1] == true) break;
  }
  return seen;
}

TEST(NewcomerScreens, EachScreenAtBothSizesDrawsWhole) {
  DesktopEnvironment env(/*with_keyring=*/false);
  const fs::path source = prepare_demonstration_run(env);
  ASSERT_FALSE(source.empty());
  WebDriverSession s(env, {}, source / "scripts" / "run");
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 60000ms));
  s.set_window_size(kSizes[0].first, kSizes[0].second);

  // The welcome screen's main action has the keyboard; from the start of
  // the page, Tab reaches it past only the sidebar's working controls: not
  // the badge, nor the panels that need a project.
  ASSERT_TRUE(s.wait_until(
      "return document.activeElement?.textContent === 'Create your first project';", 10000ms))
      << focused_markup(s);
  EXPECT_EQ(tab_order(s, ".welcome-actions .button.primary", 20),
            Json::array({"sideSearch", "newProject", "newChat", "settingsBtn",
                         "Create your first project"}));
  s.press(kTab);
  EXPECT_EQ(s.execute("return document.activeElement.textContent;"), "Open a project folder…");
  // The stop after it shows where the keyboard is, like every other.
  s.press(kTab);
  const Json after = s.execute(R"JS(
    const e = document.activeElement;
    // A field's ring may be its box's (drawn on focus-within).
    const ringed = el => {
      const st = getComputedStyle(el);
      return (st.outlineStyle !== 'none' && parseFloat(st.outlineWidth) > 0) ||
             st.boxShadow !== 'none';
    };
    const ring = ringed(e) || (!!e.parentElement && e.parentElement.matches(':focus-within') &&
                               ringed(e.parentElement));
    return [e === document.body ? 'the page itself' :
            (e.id || e.getAttribute('aria-label') || e.textContent.trim().slice(0, 40) ||
             e.outerHTML.slice(0, 80)), ring || e === document.body];
  )JS");
  EXPECT_EQ(after[1], true) << after[0] << " has the keyboard and shows no ring";
  // The order comes round to the first control, never to a stop on the
  // page itself.
  EXPECT_EQ(after[0], "sideSearch");
  EXPECT_TRUE(picture(s, QM_SCREENS_DIR, "welcome-tab-after-open-folder"));
  at_each_size(s, "welcome");

  ASSERT_EQ(create_project_by_keyboard(s, "Acme Contracts"), "");
  EXPECT_EQ(s.execute("return document.getElementById('projectPath').textContent;"),
            "~/Quenmoor/Acme Contracts");
  // The Files panel opens on the project's files: the chat has none yet.
  ASSERT_TRUE(s.click_when_there(".panel-toolbar [data-panel='files']"));
  ASSERT_TRUE(s.wait_until(
      "return document.querySelector('#filesPane h4')?.textContent === 'Project files 4 items';",
      10000ms))
      << s.execute("return document.getElementById('filesPane').textContent;");
  at_each_size(s, "files-panel");
  ASSERT_TRUE(s.click_when_there(".panel-toolbar [data-panel='files']"));
  ASSERT_TRUE(s.wait_until(
      "document.getElementById('prompt').focus(); return document.activeElement.id === 'prompt';",
      5000ms));
  // A page and a picture beside the samples, for their previews.
  const fs::path root =
      s.execute("return document.getElementById('projectPath').title;").get<std::string>();
  std::ofstream(root / "Site plan.html", std::ios::binary) << kPage;
  std::ofstream(root / "Site photo.png", std::ios::binary)
      << fileguard::decode_canonical_base64(kPicture).value();
  s.press(std::string("What is in this project?") + kEnter);
  ASSERT_TRUE(s.wait_until(
      "return document.getElementById('messages').textContent.includes('there to be stopped') "
      "&& !document.getElementById('send').classList.contains('stop');",
      60000ms))
      << transcript(s);
  at_each_size(s, "chat-opening");

  // The review waits on its card; its row says so, with no spinner.
  ASSERT_TRUE(s.wait_until(
      "document.getElementById('prompt').focus(); return document.activeElement.id === 'prompt';",
      5000ms));
  s.press(std::string("review the letter") + kEnter);
  ASSERT_TRUE(s.wait_until(
      "return !!document.querySelector(\"#messages [data-act='approve']:not([disabled])\");",
      60000ms))
      << transcript(s);
  EXPECT_EQ(s.execute("const r = document.querySelector('.work-row[data-tool=\"edit_docx\"]'); "
                      "return [r.classList.contains('waiting'), "
                      "r.querySelector('.work-state').textContent, "
                      "getComputedStyle(r.querySelector('.work-state'), '::before').content];"),
            Json::array({true, "Waiting for your approval", "none"}));
  at_each_size(s, "approval-card");

  // After Approve the reply that goes on stays in view while it streams:
  // moving the keyboard up to the button scrolled the view away, so "Jump
  // to latest" may show until then, and goes with the decision for good.
  ASSERT_TRUE(tab_to(s, "#messages [data-act='approve']:not([disabled])")) << focused_markup(s);
  s.press(kEnter);
  EXPECT_TRUE(s.wait_until("return document.getElementById('jumpLatest').hidden;", 5000ms));
  s.execute(R"JS(
    window.__jumped = false;
    window.__jumpWatch = new MutationObserver(() => {
      if (!document.getElementById('jumpLatest').hidden) window.__jumped = true;
    });
    window.__jumpWatch.observe(document.getElementById('jumpLatest'), {attributes: true});
  )JS");
  ASSERT_TRUE(s.wait_until(
      "return document.getElementById('messages').textContent.includes('accept or reject it') "
      "&& !document.getElementById('send').classList.contains('stop');",
      60000ms))
      << transcript(s);
  EXPECT_EQ(s.execute("return window.__jumped || !document.getElementById('jumpLatest').hidden;"),
            false);
  // The view follows on the frame after the reply's last piece is drawn.
  EXPECT_TRUE(
      s.wait_until("const m = document.getElementById('messages'); return m.scrollHeight - "
                   "m.clientHeight - m.scrollTop <= 2;",
                   3000ms));
  at_each_size(s, "after-approve");

  // The review copy in the Word review; the terms in the PDF preview.
  const auto preview = [&](const std::string& path, const std::string& name,
                           const std::string& says) {
    open_files(s);
    ASSERT_TRUE(s.click_when_there("#filesPane [data-preview=" + Json(path).dump() + "]"))
        << s.execute("return document.getElementById('filesPane').textContent;");
    ASSERT_TRUE(
        s.wait_until("return !!document.querySelector('dialog[open] .preview-head');", 20000ms));
    ASSERT_TRUE(
        s.wait_until("return !document.querySelector('dialog[open] .section-state');", 20000ms));
    EXPECT_TRUE(s.wait_until("return document.querySelector('dialog[open]').textContent.includes(" +
                                 Json(says).dump() + ");",
                             20000ms))
        << s.execute("return document.querySelector('dialog[open]').textContent;");
    at_each_size(s, name);
    s.press(kEscape);
    ASSERT_TRUE(s.wait_until("return !document.querySelector('dialog[open]');", 5000ms));
  };
  // The letter's own earlier changes are its author's, not the app's.
  preview("Letter to client (Quenmoor review).docx", "word-review", "by Dana Moss");
  preview("Terms of engagement.pdf", "pdf-preview", "Terms of engagement");
  preview("Site plan.html", "html-preview", "Site plan");
  // A picture opens in the side panel.
  open_files(s);
  ASSERT_TRUE(s.click_when_there("#filesPane [data-preview='Site photo.png']"));
  ASSERT_TRUE(
      s.wait_until("return !!document.querySelector('#imagePane .image-body img');", 20000ms))
      << s.execute("return document.getElementById('imagePane').textContent;");
  at_each_size(s, "image-preview");

  // With every panel open beside the picture the tabs share the strip: each
  // keeps one line, and each opens with a click wherever it sits.
  for (const char* panel : {"memory", "skills", "tasks", "browser"}) {
    s.execute("document.querySelector(\".panel-toolbar [data-panel='" + std::string(panel) +
              "']\")?.click();");
    ASSERT_TRUE(drawn(s));
  }
  const std::string tabs_fault = R"JS(
    const strip = document.getElementById('panelTabs').getBoundingClientRect();
    const tabs = [...document.querySelectorAll('#panelTabs .panel-tab')];
    if (tabs.length < 4) return `only ${tabs.length} tabs`;
    for (const t of tabs) {
      const label = t.querySelector('.tab-label');
      const r = label.getBoundingClientRect();
      if (r.height > 24) return `"${label.textContent}" takes ${r.height}px: more than one line`;
      if (r.bottom > strip.bottom + 0.5) return `"${label.textContent}" sits below the strip`;
    }
    return '';
  )JS";
  for (const auto& [w, h] : kSizes) {
    s.set_window_size(w, h);
    ASSERT_TRUE(drawn(s));
    EXPECT_EQ(s.execute(tabs_fault), "") << "at " << w << "x" << h;
    const int count =
        s.execute("return document.querySelectorAll('#panelTabs .panel-tab').length;").get<int>();
    for (int i = 0; i < count; ++i) {
      const std::string tab =
          s.execute(
               "return document.querySelectorAll('#panelTabs .panel-tab')[arguments[0]]"
               ".dataset.tab;",
               Json::array({i}))
              .get<std::string>();
      // A real pointer's click in the middle of the tab's words, after the
      // strip is scrolled to show it as a user would.
      const Json at = s.execute(
          "const l = document.querySelector(arguments[0]); l.scrollIntoView({inline: 'nearest'});"
          "const r = l.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
          "Math.round(r.top + r.height / 2)];",
          Json::array({"#panelTabs [data-tab='" + tab + "'] .tab-label"}));
      s.perform_actions(Json::array(
          {{{"type", "pointer"},
            {"id", "mouse"},
            {"parameters", {{"pointerType", "mouse"}}},
            {"actions", Json::array({{{"type", "pointerMove"}, {"x", at[0]}, {"y", at[1]}},
                                     {{"type", "pointerDown"}, {"button", 0}},
                                     {{"type", "pointerUp"}, {"button", 0}}})}}}));
      EXPECT_TRUE(s.wait_until("return document.querySelector(\"#panelTabs [data-tab='" + tab +
                                   "']\").classList.contains('active');",
                               3000ms))
          << tab << " at " << w << "x" << h;
    }
    EXPECT_TRUE(picture(s, QM_SCREENS_DIR, "panel-tabs-" + std::to_string(w)));
  }
  s.set_window_size(kSizes[0].first, kSizes[0].second);
}

// Every section of Settings; About in a build without a release feed and
// in the demonstration offers neither an update nor error reports.
TEST(NewcomerScreens, EverySettingsSectionAtBothSizesDrawsWhole) {
  DesktopEnvironment env(/*with_keyring=*/false);
  const fs::path source = prepare_demonstration_run(env);
  ASSERT_FALSE(source.empty());
  WebDriverSession s(env, {}, source / "scripts" / "run");
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 60000ms));
  s.set_window_size(kSizes[0].first, kSizes[0].second);
  ASSERT_EQ(create_project_by_keyboard(s, "Acme Contracts"), "");
  s.press(",", kControl);
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#modal .settings-tab');", 10000ms));
  const Json ids = s.execute(
      "return [...document.querySelectorAll('#modal .settings-tab')].map(t => "
      "t.dataset.section);");
  ASSERT_GE(ids.size(), 7u) << ids;
  for (const Json& id : ids) {
    const std::string section = id.get<std::string>();
    ASSERT_TRUE(s.click_when_there("#modal [data-section='" + section + "']"));
    ASSERT_TRUE(s.wait_until(
        "return !document.querySelector('#modal .settings-panel > .section-state:not(.failed)');",
        15000ms))
        << section;
    EXPECT_EQ(s.execute("return document.querySelector('#modal .settings-panel .section-state."
                        "failed')?.textContent ?? '';"),
              "")
        << section;
    at_each_size(s, "settings-" + section);
  }
  // The protection layer, below the approvals: the browser's network among
  // the facts, said before the browser has first started.
  ASSERT_TRUE(s.click_when_there("#modal [data-section='security']"));
  ASSERT_TRUE(
      s.wait_until("return !!document.querySelector('#modal .settings-panel .cells');", 15000ms));
  EXPECT_EQ(s.execute(R"JS(
    const cells = document.querySelector('#modal .settings-panel .cells');
    cells.scrollIntoView({block: 'end'});
    return [...cells.querySelectorAll('.cell')].find(c =>
        c.querySelector('.cell-label').textContent === 'browser network detail')
      ?.querySelector('.cell-value').textContent ?? '';)JS"),
            "Decided when the browser first starts: in a network namespace of its own where this "
            "system allows one, otherwise through Quenmoor's egress listener with UDP refused");
  EXPECT_TRUE(picture(s, QM_SCREENS_DIR, "settings-security-protection-1280"));
  ASSERT_TRUE(s.click_when_there("#modal [data-section='about']"));
  ASSERT_TRUE(s.wait_until(
      "return document.querySelector('#modal [data-update-detail]')?.textContent.includes('no "
      "release feed');",
      30000ms))
      << s.execute("return document.querySelector('#modal .settings-panel').textContent;");
  EXPECT_EQ(
      s.execute("return [document.querySelector('#modal [data-act=\"update-action\"]').hidden, "
                "!!document.querySelector('#reportsSwitch'), "
                "document.getElementById('checkUpdatesBtn').hidden, "
                "document.getElementById('updateBanner').hidden];"),
      Json::array({true, false, true, true}));
  at_each_size(s, "settings-about-no-feed");
}

}  // namespace
}  // namespace qm::testing::newcomer_screens_e2e_test
