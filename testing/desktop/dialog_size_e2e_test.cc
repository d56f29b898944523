// Each dialog draws at its content's size in the real webview: its box holds
// all of its content without a scroll bar, and every button in it can be seen.
// The pictures of the first screen and of the project dialog are kept with the
// build for a reviewer to look at.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"

namespace qm::testing::dialog_size_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What is wrong with the topmost open dialog's box: none when it holds all of
// its content and every button lies inside it and inside the window.
Json dialog_faults(WebDriverSession& s) {
  // The dialog judged is the last open one in document order. One pixel of slack on the scroll
  // heights and half a pixel on the edges absorb the rounding of fractional layout. A button that
  // draws no box is hidden and is skipped. Having no open dialog is itself reported as a fault, so
  // a step whose dialog failed to open cannot pass as an empty list.
  return s.execute(R"JS(
    const open = [...document.querySelectorAll('dialog[open]')];
    if (!open.length) return ['no dialog is open'];
    const d = open[open.length - 1];
    const box = d.getBoundingClientRect();
    const body = d.querySelector('.modal-body');
    const faults = [];
    const name = d.querySelector('h2, h1')?.textContent ?? d.getAttribute('aria-label');
    if (d.scrollHeight > d.clientHeight + 1)
      faults.push(`${name}: ${d.clientHeight}px high for ${d.scrollHeight}px of content`);
    if (body && body.scrollHeight > body.clientHeight + 1)
      faults.push(`${name}: its body is ${body.clientHeight}px high for ${body.scrollHeight}px`);
    if (box.height < 100) faults.push(`${name}: drawn ${box.height}px high`);
    const within = (r, o) => r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5 &&
                             r.left >= o.left - 0.5 && r.right <= o.right + 0.5;
    const view = {top: 0, left: 0, bottom: innerHeight, right: innerWidth};
    const label = e => `"${e.textContent.trim().slice(0, 30) || e.getAttribute('aria-label')}"`;
    for (const b of d.querySelectorAll('button')) {
      if (!b.getClientRects().length) continue;
      // A button in a pane that scrolls inside the dialog (a long settings
      // section) is seen by scrolling that pane, which itself must be seen.
      let pane = b.parentElement;
      while (pane && pane !== d && !(/auto|scroll/.test(getComputedStyle(pane).overflowY) &&
                                     pane.scrollHeight > pane.clientHeight + 1))
        pane = pane.parentElement;
      const r = b.getBoundingClientRect();
      if (pane && pane !== d) {
        const p = pane.getBoundingClientRect();
        if (!within(p, box) || !within(p, view))
          faults.push(`${name}: the pane of ${label(b)} reaches outside the dialog`);
        continue;
      }
      if (!within(r, box) || !within(r, view))
        faults.push(`${name}: ${label(b)} at ${Math.round(r.top)}..${Math.round(r.bottom)} ` +
                    `outside ${Math.round(box.top)}..${Math.round(box.bottom)}`);
    }
    return faults;
  )JS");
}

// Names the dialog by the same rule as dialog_faults: its heading, or its aria-label when it has
// none. The title goes through Json so that quotes in it still make a valid script string.
bool dialog_titled(WebDriverSession& s, const std::string& title) {
  return s.wait_until(
      "const open = [...document.querySelectorAll('dialog[open]')]; const d = open[open.length - "
      "1]; return !!d && (d.querySelector('h2, h1')?.textContent ?? d.getAttribute('aria-label')) "
      "=== " +
          Json(title).dump() + ";",
      10000ms);
}

// A frame callback runs before its frame is painted, so the second callback shows that the first
// frame has gone through. Measuring earlier could read a layout that is still settling.
bool drawn(WebDriverSession& s) {
  return s.wait_until(
      "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
      "r(true))));",
      2000ms);
}

// Covers the main and the stacked dialog alike. It polls because a dialog may close a moment after
// the key press.
bool no_dialog(WebDriverSession& s) {
  return s.wait_until("return !document.querySelector('dialog[open]');", 5000ms);
}

TEST(DialogSize, EveryDialogHoldsItsContentAndShowsItsButtons) {
  DesktopEnvironment env;
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 20000ms));
  // Set before anything is measured: dialog_faults compares the buttons with the window's inner
  // size, so its verdict depends on this size.
  s.set_window_size(1280, 800);
  const fs::path dir = QM_SCREENS_DIR;
  fs::create_directories(dir);
  ASSERT_TRUE(drawn(s));
  EXPECT_TRUE(s.screenshot(dir / "first-screen.png"));

  ASSERT_TRUE(s.click_when_there("[data-act='create']"));
  ASSERT_TRUE(dialog_titled(s, "Create a project"));
  ASSERT_TRUE(drawn(s));
  EXPECT_EQ(dialog_faults(s), Json::array());
  EXPECT_TRUE(s.screenshot(dir / "project-dialog.png"));
  s.press(kEscape);
  ASSERT_TRUE(no_dialog(s));

  // Settings and the delete dialog below are opened with this project; an empty string means it
  // was created and opened.
  ASSERT_EQ(create_project_by_keyboard(s, "Harbour Lane"), "");
  s.press(",", kControl);
  ASSERT_TRUE(dialog_titled(s, "Settings"));
  ASSERT_TRUE(s.click_when_there("#modal [data-section='security']"));
  // The section's content can arrive after the click, so its button is awaited before the box is
  // measured.
  ASSERT_TRUE(
      s.wait_until("return !!document.querySelector('#modal [data-act=\"recovery\"]');", 15000ms));
  ASSERT_TRUE(drawn(s));
  EXPECT_EQ(dialog_faults(s), Json::array());
  ASSERT_TRUE(s.click_when_there("#modal [data-act='recovery']"));
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#stackedModal[open]');", 10000ms));
  ASSERT_TRUE(drawn(s));
  EXPECT_EQ(dialog_faults(s), Json::array());
  // One Escape for the stacked dialog and one for the settings under it.
  s.press(kEscape);
  s.press(kEscape);
  ASSERT_TRUE(no_dialog(s));

  ASSERT_TRUE(s.click_when_there("#projectMenuBtn"));
  // The menu item has no selector of its own here and is found by its text. Looking and clicking
  // happen in one script that returns true once it has clicked, so the polling stops and the item
  // is clicked once.
  ASSERT_TRUE(s.wait_until(
      "const b = [...document.querySelectorAll('.popup-item')].find(e => e.textContent.trim() === "
      "'Delete'); if (b) b.click(); return !!b;",
      5000ms));
  // The deletion is measured but not confirmed; the project's files go with the environment's
  // folder.
  ASSERT_TRUE(dialog_titled(s, "Delete Harbour Lane?"));
  ASSERT_TRUE(drawn(s));
  EXPECT_EQ(dialog_faults(s), Json::array());
}

}  // namespace
}  // namespace qm::testing::dialog_size_e2e_test
