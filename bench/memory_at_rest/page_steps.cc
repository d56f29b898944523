/*
 * Carries out user steps in the page by running scripts and sending keys through the WebDriver
 * session. Each step polls the page for a visible outcome before it returns true, so the next step
 * can rely on the state it left. A step that times out prints what was missing, in several cases
 * with the end of the text on screen, and returns false.
 */
#include "page_steps.h"

#include <chrono>
#include <cstdio>

#include "base/json.h"
#include "harness.h"

namespace qm::bench {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApprove = "#messages [data-act='approve']:not([disabled])";

std::string shown(testing::WebDriverSession& s, const std::string& selector) {
  // Answers the last 600 characters of the element's text as quoted JSON. An element that is not
  // there gives an empty string, so a failure message can be printed even when the selector
  // matches nothing.
  return s
      .execute("return document.querySelector(" + Json(selector).dump() +
               ")?.textContent.slice(-600) ?? '';")
      .dump();
}

std::string last_answer_start(const SeededChat& seeded) {
  // Recovers the number of the last turn from the event count, at three events a turn and two
  // besides: 200 events give 198 / 3 = 66, and 2,000 give 666. It must stay in step with the turn
  // counts passed to seed_chat. The first 12 characters of that answer serve as the mark that the
  // chat is on screen.
  return seeded_answer((seeded.events - 2) / 3).substr(0, 12);
}

}  // namespace

bool page_ready(testing::WebDriverSession& s) {
  if (s.wait_until("return document.body.dataset.ready === 'ready';", 60000ms)) return true;
  std::fprintf(stderr, "the page never became ready\n");
  return false;
}

bool open_seeded_chat(testing::WebDriverSession& s, const SeededChat& seeded) {
  const std::string row = ".chat-row[data-session=\"" + seeded.chat.text() + "\"] .chat-open";
  if (!s.click_when_there(row)) {
    std::fprintf(stderr, "the chat's row never showed: %s\n",
                 s.execute("return document.body.innerText.slice(0, 400);").dump().c_str());
    return false;
  }
  if (!s.wait_until("return document.getElementById('messages').textContent.includes(" +
                        Json(last_answer_start(seeded)).dump() + ");",
                    30000ms)) {
    std::fprintf(stderr, "the chat was never drawn\n");
    return false;
  }
  return true;
}

bool scroll_to_first_turn(testing::WebDriverSession& s) {
  // Each older page is drawn above the reading position, which stays where
  // it was: the view is taken to the top again until the start is there.
  const std::string first = Json(seeded_question(1).substr(0, 11)).dump();
  if (s.wait_until("const m = document.getElementById('messages'); m.scrollTop = 0; "
                   "return m.textContent.includes(" +
                       first + ");",
                   90000ms))
    return true;
  std::fprintf(stderr, "the chat's first turn never showed: %s\n", shown(s, "#messages").c_str());
  return false;
}

bool close_seeded_chat(testing::WebDriverSession& s, const SeededChat& seeded) {
  // Enter is sent only once the picker's field has the focus. Sent earlier, the key would go to
  // whatever element held the focus before.
  if (!s.click_when_there("#newChat") ||
      !s.wait_until("return document.activeElement?.classList.contains('picker-field');",
                    10000ms)) {
    std::fprintf(stderr, "the New chat button offered no projects\n");
    return false;
  }
  s.press(testing::kEnter);
  // The chat counts as closed when its last answer has left the message list. This means something
  // only if that answer was there before, so open_seeded_chat has to come first.
  if (!s.wait_until("return !document.getElementById('messages').textContent.includes(" +
                        Json(last_answer_start(seeded)).dump() + ");",
                    15000ms)) {
    std::fprintf(stderr, "the chat was never closed\n");
    return false;
  }
  return true;
}

bool ask(testing::WebDriverSession& s, const std::string& text, const std::string& reply,
         int replies) {
  if (!s.wait_until("document.getElementById('prompt').focus(); "
                    "return document.activeElement.id === 'prompt';",
                    5000ms)) {
    std::fprintf(stderr, "the message field took no focus\n");
    return false;
  }
  s.press(text + testing::kEnter);
  // The turn is over only when enough messages hold the reply and the send button no longer has
  // its stop class. The text alone could already show while the turn is still running.
  const std::string done =
      "[...document.querySelectorAll('#messages .assistant-message')].filter(e => "
      "e.textContent.includes(" +
      Json(reply).dump() + ")).length >= " + std::to_string(replies) +
      " && !document.getElementById('send').classList.contains('stop')";
  const std::string card = "document.querySelector(" + Json(kApprove).dump() + ")";
  // Each round ends in success or in one approved card, and the end is tested before any card is
  // clicked. A turn with one card takes two rounds: the first approves it, the second finds the
  // reply.
  for (int cards = 0; cards < 4; ++cards) {
    if (!s.wait_until("return (" + done + ") || !!" + card + ";", 90000ms)) break;
    if (s.execute("return " + done + ";") == true) return true;
    s.execute(card + ".click();");
    // Waits for the clicked button to go or become disabled, since kApprove matches enabled
    // buttons only. Without this the next round could find the same card and use itself up on it.
    s.wait_until("return !" + card + ";", 10000ms);
  }
  std::fprintf(stderr, "%s: the reply never came: %s\n", text.c_str(),
               shown(s, "#messages").c_str());
  return false;
}

bool preview_file(testing::WebDriverSession& s, const std::string& path) {
  // The button is clicked only when it is not already pressed, so that a files panel already open
  // is not toggled shut.
  s.execute(
      "const b = document.querySelector(\".panel-toolbar [data-panel='files']\"); if "
      "(b.getAttribute('aria-pressed') !== 'true') b.click();");
  if (!s.click_when_there("#filesPane [data-scope='project']") ||
      !s.click_when_there("#filesPane [data-preview=" + Json(path).dump() + "]")) {
    std::fprintf(stderr, "%s was not in the files panel: %s\n", path.c_str(),
                 shown(s, "#filesPane").c_str());
    return false;
  }
  // Both conditions are needed: before the dialog opens there is no section-state element either,
  // so its absence alone would pass at once.
  if (!s.wait_until("return !!document.querySelector('dialog[open] .preview-head') && "
                    "!document.querySelector('dialog[open] .section-state');",
                    30000ms)) {
    std::fprintf(stderr, "%s was never previewed: %s\n", path.c_str(),
                 shown(s, "dialog[open]").c_str());
    return false;
  }
  s.press(testing::kEscape);
  if (!s.wait_until("return !document.querySelector('dialog[open]');", 5000ms)) {
    std::fprintf(stderr, "the preview of %s never closed\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace qm::bench
