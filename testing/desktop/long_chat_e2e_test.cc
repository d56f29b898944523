// A long chat read in the real window, a screen at a time, to its first
// turn and back down to its end: the view lets go of the pages far from the
// reader and reads them again when the reader comes back, and through all of
// it the reading position holds still, the page never holds the whole chat,
// and every turn shows once, in order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "seeded_chat.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kTurns = 400;  // 1,202 events: six pages
// Four pages of events (the most the view draws, with a page coming) hold
// at most this many messages here; the whole chat has 800.
constexpr int kDrawnAtMost = 540;
// How far the item at the top of the view may move while the pages around
// it come and go.
constexpr double kSteady = 3;

// Scrolls #messages a screen (less a little overlap) up (dir -1) or down
// (+1) at a time until its start (or its end) is drawn and nothing more
// comes, or `budget` ms have passed. Before each step's pages settle, the
// item at the top of the view is noted with its offset; after, the same
// item (by its turn) must be where it was. Answers {"done", "steps",
// "moved": the items that moved, "drawn": any drawn run of questions out
// of order, "views": the questions in view after each step,
// "most": the most messages drawn at once}.
constexpr const char* kRead = R"JS(
const [dir, budget, turns, steady, done] = arguments;
const m = document.getElementById('messages');
const id = (el) => {
  const r = /^\s*(Question|Answer) (\d+):/.exec(el.textContent);
  return r ? r[1][0] + r[2] : null;
};
const viewTop = () => m.getBoundingClientRect().top;
const anchor = () => {
  const top = viewTop();
  for (const el of m.querySelectorAll('.message')) {
    const r = el.getBoundingClientRect();
    if (r.top >= top - 1 && id(el)) return {key: id(el), at: r.top - top};
  }
  return null;
};
const find = (key) => [...m.querySelectorAll('.message')].find((el) => id(el) === key);
const out = {done: false, steps: 0, moved: [], drawn: [], views: [], most: 0};
const note = () => {
  const top = viewTop(), bottom = m.getBoundingClientRect().bottom;
  const qs = [...m.querySelectorAll('.user-message')].map((el) => [el, Number(id(el)?.slice(1))]);
  out.most = Math.max(out.most, m.querySelectorAll('.message').length);
  for (let i = 1; i < qs.length; ++i) {
    if (qs[i][1] !== qs[i - 1][1] + 1 && out.drawn.length < 5) out.drawn.push([qs[i - 1][1], qs[i][1]]);
  }
  const inView = qs.filter(([el]) => {
    const r = el.getBoundingClientRect();
    return r.bottom > top && r.top < bottom;
  }).map(([, n]) => n);
  if (inView.length) out.views.push(inView);
  return qs;
};
let changed = performance.now();
const watch = new MutationObserver(() => { changed = performance.now(); });
watch.observe(m, {childList: true, subtree: true});
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
// The question drawn at the edge the reader goes towards.
const edge = () => {
  const qs = m.querySelectorAll('.user-message');
  const el = qs[dir < 0 ? 0 : qs.length - 1];
  return el ? Number(id(el).slice(1)) : 0;
};
// Within 600 px of the edge of what is drawn, the view asks for the page
// beyond it, unless the chat ends there.
const due = () => dir < 0
  ? m.scrollTop < 600 && edge() !== 1
  : m.scrollHeight - m.clientHeight - m.scrollTop < 600 && edge() !== turns;
// The step's pages settle: the page it asked for drawn (within 5 s), then
// two frames and nothing changed for 60 ms. The positions of the item
// watched go into the trace.
let trace = [];
const settle = async (key, pending) => {
  trace = [];
  const t0 = performance.now();
  const rec = () => { const el = key && find(key); trace.push([Math.round(performance.now() - t0), Math.round(m.scrollTop), m.scrollHeight, el ? Math.round(el.getBoundingClientRect().top - viewTop()) : null]); };
  rec();
  const was = edge();
  while (pending && edge() === was && performance.now() - t0 < 5000) { await frame(); rec(); }
  await frame(); rec(); await frame(); rec();
  while (performance.now() - changed < 60) { await frame(); rec(); }
};
const ends = (qs) => dir < 0
  ? m.scrollTop <= 0 && qs.length && qs[0][1] === 1
  : m.scrollHeight - m.clientHeight - m.scrollTop <= 1 && qs.length && qs[qs.length - 1][1] === turns;
(async () => {
  const start = performance.now();
  let qs = note();
  while (performance.now() - start < budget) {
    if (ends(qs)) {
      await settle();
      qs = note();
      if (ends(qs)) { out.done = true; break; }
    }
    m.scrollTo({top: m.scrollTop + dir * (m.clientHeight - 40), behavior: 'instant'});
    out.steps++;
    // What the step brings into view is drawn at its real size by the
    // second frame; from then on it is what the reader sees.
    await frame(); await frame();
    const before = anchor();
    await settle(before && before.key, due());
    const el = before && find(before.key);
    const at = el ? el.getBoundingClientRect().top - viewTop() : null;
    if (before && (at === null || Math.abs(at - before.at) > steady) && out.moved.length < 5)
      out.moved.push({key: before.key, before: before.at, after: at, step: out.steps, trace: trace.slice(0, 30)});
    qs = note();
  }
  watch.disconnect();
  done(out);
})();
)JS";

struct Reading {
  bool done = false;
  int steps = 0;
  int most = 0;
  int first = 0, last = 0;  // the turns at the top of the last view and the furthest seen
  std::vector<int> seen;    // reading down, each question as it came into view
};

// Reads the chat on screen to its start (dir -1) or its end (+1), each
// step's outcome checked as it goes; the turns seen, in order.
Reading read(WebDriverSession& s, int dir, std::chrono::milliseconds deadline) {
  Reading r;
  const auto until = std::chrono::steady_clock::now() + patient(deadline);
  while (!r.done && std::chrono::steady_clock::now() < until) {
    // In pieces shorter than the driver's script timeout.
    const Json out = s.execute_async(kRead, Json::array({dir, 8000, kTurns, kSteady}));
    if (!out.is_object()) {
      ADD_FAILURE() << "the reading script answered " << out.dump();
      return r;
    }
    EXPECT_EQ(out["moved"], Json::array())
        << "the item at the top of the view moved (direction " << dir << ")";
    EXPECT_EQ(out["drawn"], Json::array())
        << "questions drawn out of order (direction " << dir << ")";
    r.done = out["done"] == true;
    r.steps += out["steps"].get<int>();
    r.most = std::max(r.most, out["most"].get<int>());
    for (const auto& v : out["views"]) {
      const int lo = v.front().get<int>();
      if (dir > 0) {
        EXPECT_GE(lo, r.first) << "reading down, the view went back up to turn " << lo;
        // The turns new to this view, as they show.
        for (const auto& n : v) {
          if (n.get<int>() > r.last) r.seen.push_back(n.get<int>());
        }
      }
      r.first = lo;
      r.last = std::max(r.last, v.back().get<int>());
    }
  }
  return r;
}

// Whether the last answer's end is within the view, as a script.
constexpr const char* kLastAnswerEndsInView = R"JS(
  const m = document.getElementById('messages');
  const last = [...m.querySelectorAll('.assistant-message')].pop();
  return !!last && last.getBoundingClientRect().bottom <= m.getBoundingClientRect().bottom + 1;
)JS";

// Whether the answer starting `want` is in view, as a script.
std::string in_view(const std::string& want) {
  return R"JS(return ((want) => {
const m = document.getElementById('messages');
const v = m.getBoundingClientRect();
return [...m.querySelectorAll('.assistant-message')].some((el) => {
  const r = el.getBoundingClientRect();
  return el.textContent.trim().startsWith(want) && r.bottom > v.top && r.top < v.bottom;
});})()JS" +
         Json(want).dump() + ");";
}

// The chat's pictures in both themes at the smallest size, at `name`.
void pictures(WebDriverSession& s, const std::string& name) {
  for (const char* theme : {"light", "dark"}) {
    EXPECT_EQ(set_theme(s, theme), (Json{{"ok", nullptr}}));
    EXPECT_TRUE(s.wait_until(std::string("return ") + (theme[0] == 'd' ? "" : "!") +
                                 "matchMedia('(prefers-color-scheme: dark)').matches;",
                             5000ms));
    EXPECT_TRUE(picture(s, QM_SCREENS_DIR, name + "-" + theme)) << name << " " << theme;
  }
  EXPECT_EQ(set_theme(s, nullptr), (Json{{"ok", nullptr}}));
}

TEST(DesktopLongChat, ReadToTheTopAndBackKeepsItsPlaceAndEveryTurnOnce) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  const auto seeded = write_seeded_chat(env.home(), kTurns, {});
  ASSERT_TRUE(seeded);
  WebDriverSession s(env, {});
  ASSERT_GT(s.app_pid(), 0);
  s.set_window_size(1280, 960);
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 60000ms));
  ASSERT_TRUE(
      s.click_when_there(".chat-row[data-session=\"" + seeded->chat.text() + "\"] .chat-open"));
  const std::string last = in_view(seeded_answer(kTurns).substr(0, 11));
  ASSERT_TRUE(s.wait_until(last, 30000ms)) << "the chat opened at its end";

  const Reading up = read(s, -1, 70000ms);
  ASSERT_TRUE(up.done) << "the first turn never came, after " << up.steps << " steps";
  const int drawn =
      s.execute("return document.querySelectorAll('#messages .message').length;").get<int>();
  EXPECT_LE(drawn, kDrawnAtMost) << "at the top";
  EXPECT_LE(up.most, kDrawnAtMost) << "on the way up";
  s.set_window_size(820, 700);
  pictures(s, "long-chat-top");
  s.set_window_size(1280, 960);

  const Reading down = read(s, 1, 70000ms);
  ASSERT_TRUE(down.done) << "the end never came, after " << down.steps << " steps";
  std::vector<int> every(kTurns);
  for (int i = 0; i < kTurns; ++i) every[i] = i + 1;
  EXPECT_EQ(down.seen, every) << "each turn once, in order, on the way down";
  EXPECT_LE(down.most, kDrawnAtMost) << "on the way down";
  s.set_window_size(820, 700);
  EXPECT_TRUE(s.wait_until(kLastAnswerEndsInView, 5000ms))
      << "made smaller at the chat's end, the window left the last answer's end below the view";
  pictures(s, "long-chat-end");
  s.set_window_size(1280, 960);

  // Far up again, then straight back to the latest.
  ASSERT_TRUE(
      s.wait_until("const m = document.getElementById('messages'); m.scrollTop = 0; "
                   "return m.textContent.includes(" +
                       Json(seeded_question(1).substr(0, 11)).dump() + ");",
                   60000ms));
  ASSERT_TRUE(s.click_when_there("#jumpLatest:not([hidden])"));
  EXPECT_TRUE(s.wait_until(last, 30000ms)) << "Jump to latest showed the chat's last turn";
}

}  // namespace
}  // namespace qm::testing
