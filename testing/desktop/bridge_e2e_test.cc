// The bridge and the navigation rule in the real application: hostile
// messages are answered, frames inside the page load previews, the top frame
// stays on the application's page, and the framework's event operations.
#include <gtest/gtest.h>

#include "harness.h"

namespace qm::testing {
namespace {

// Posts `text` to the bridge's handler as it is, around the bridge script.
Json post_raw(WebDriverSession& s, const std::string& text) {
  // WebDriver appends its completion callback after the given arguments, so `done` is the last
  // one. Both outcomes of the promise call it: a refusal comes back as {"error": ...} instead of
  // leaving the script to time out.
  return s.execute_async(R"JS(
    const [text, done] = arguments;
    window.webkit.messageHandlers.qm.postMessage(text)
      .then(v => done({ok: v}), e => done({error: String(e.message || e)}));
  )JS",
                         Json::array({text}));
}

TEST(DesktopBridge, HostileMessagesAreAnsweredAndTheAppLives) {
  DesktopEnvironment env;
  WebDriverSession s(env, {});
  // Three have a token of the wrong type (number, array, object); the other three are valid JSON
  // but not objects at all.
  for (const char* text : {R"({"token":1,"cmd":"x"})", R"({"token":["a"],"cmd":"x"})", "[1,2]",
                           "null", "\"x\"", "{\"token\":{\"a\":1}}"}) {
    // All six go through one session, so a message that brought the application down would also
    // fail the ones after it.
    EXPECT_EQ(post_raw(s, text), (Json{{"error", "This frame may not call Quenmoor"}})) << text;
  }
  // Signed calls whose arguments are not an object.
  EXPECT_EQ(
      invoke(s, "core:event|emit", Json::array({1})),
      (Json{{"error",
             "invalid args `event` for command `core:event|emit`: command core:event|emit missing "
             "required key event"}}));
  // rfind with position 0 gives 0 only when the text starts with this prefix, which leaves the
  // rest of the wording free.
  EXPECT_EQ(invoke(s, "core:event|listen", {{"event", 5}})["error"].get<std::string>().rfind(
                "invalid args `event` for command `core:event|listen`", 0),
            0u);
  EXPECT_EQ(invoke(s, "core:app|version", Json::array({1})), (Json{{"ok", "0.12.0"}}));
  EXPECT_EQ(invoke(s, "security_status", Json::array({1}))["ok"]["filesystem_read"], false);
}

TEST(DesktopBridge, FramesInsideThePageLoadBlobPreviews) {
  DesktopEnvironment env;
  WebDriverSession s(env, {});
  // The frame is polled because its document may at first be the initial empty one. After five
  // seconds the script answers with the frame's URL, so a failure tells what was there instead.
  Json shown = s.execute_async(R"JS(
    const done = arguments[0];
    const url = URL.createObjectURL(new Blob(['<p id="x">preview</p>'], {type: 'text/html'}));
    const f = document.createElement('iframe');
    f.src = url;
    document.body.appendChild(f);
    const until = Date.now() + 5000;
    const poll = () => {
      const d = f.contentDocument;
      const p = d && d.getElementById('x');
      if (p) done(p.textContent);
      else if (Date.now() > until) done('not loaded: ' + (d ? d.URL : 'no document'));
      else setTimeout(poll, 20);
    };
    poll();
  )JS");
  EXPECT_EQ(shown, "preview");
}

TEST(DesktopBridge, TheTopFrameStaysOnTheAppsPage) {
  DesktopEnvironment env;
  WebDriverSession s(env, {});
  // The timer lets this script return before the navigation is tried, so the command's own answer
  // does not depend on it.
  s.execute(R"JS(
    const url = URL.createObjectURL(new Blob(['<p>elsewhere</p>'], {type: 'text/html'}));
    setTimeout(() => { window.location.href = url; }, 0);
    return null;
  )JS");
  // Passing means the wait runs out: the full two seconds go by without the address changing to
  // the blob's.
  EXPECT_FALSE(s.wait_until("return !location.href.startsWith('quenmoor://localhost/');",
                            std::chrono::seconds(2)));
  EXPECT_EQ(s.url(), "quenmoor://localhost/index.html");
  EXPECT_EQ(invoke(s, "core:app|version", Json::object()), (Json{{"ok", "0.12.0"}}));
}

TEST(DesktopBridge, FrameworkEventOperations) {
  DesktopEnvironment env;
  WebDriverSession s(env, {});
  // Two listeners hear the same event: the channel gets the whole envelope, the page's own
  // listener just the payload. The awaits fix the order of the calls, and the last 100 ms let late
  // deliveries arrive.
  Json got = s.execute_async(R"JS(
    const done = arguments[0];
    const heard = [], local = [];
    const ch = new __QM__.Channel(m => heard.push(m));
    __QM__.listen('task-run-requested', p => local.push(p));
    (async () => {
      const id = await __QM__.invoke('core:event|listen', {event: 'task-run-requested', handler: ch});
      await __QM__.invoke('core:event|emit', {event: 'task-run-requested', payload: {task_id: 't1'}});
      await __QM__.invoke('core:event|emit_to', {target: 'main', event: 'task-run-requested', payload: 2});
      await __QM__.invoke('core:event|emit_to', {target: 'other', event: 'task-run-requested', payload: 3});
      await __QM__.invoke('core:event|emit_to', {target: {kind: 'Any'}, event: 'task-run-requested', payload: 4});
      await __QM__.invoke('core:event|unlisten', {event: 'task-run-requested', eventId: id});
      await __QM__.invoke('core:event|emit', {event: 'task-run-requested', payload: 5});
      let bad = null;
      try { await __QM__.invoke('core:event|emit', {event: 'no spaces'}); } catch (e) { bad = String(e); }
      setTimeout(() => done({id, heard, local, bad}), 100);
    })().catch(e => done({error: String(e)}));
  )JS");
  ASSERT_TRUE(got.contains("id")) << got;
  const Json id = got["id"];
  // Payload 3 is missing because it went to another target, and 5 because it was sent after the
  // unlisten.
  EXPECT_EQ(
      got["heard"],
      Json::array({{{"event", "task-run-requested"}, {"id", id}, {"payload", {{"task_id", "t1"}}}},
                   {{"event", "task-run-requested"}, {"id", id}, {"payload", 2}},
                   {{"event", "task-run-requested"}, {"id", id}, {"payload", 4}}}));
  // This listener was not removed by the unlisten, which names one id, so it still hears 5.
  EXPECT_EQ(got["local"], Json::array({{{"task_id", "t1"}}, 2, 4, 5}));
  EXPECT_EQ(got["bad"],
            "Event name \"no spaces\" may only hold letters, digits, '-', '/', ':' and '_' (at "
            "most 256)");
}

}  // namespace
}  // namespace qm::testing
