// The hostile page corpus in the real webview. Every page goes through the
// real preview_html command of a project in the test's home; a refused page
// must get the safety sentence, and every accepted page is shown twice, in
// a frame with an empty sandbox and in one that lets scripts run, served
// under the qmdash scheme, which adds no policy of its own. Every address in
// the corpus that looks like the outside world points at a loopback canary
// server, which must hear nothing from an accepted page. A control page the
// check refuses is shown the same way first, to prove the canary hears
// what the webview does load.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "../../tools/tests/html/hostile_pages.h"
#include "harness.h"
#include "loopback_canary.h"
#include "tools/project_config.h"

namespace qm::testing {
namespace {

// Shows every page in frames of the given sandboxes at once; answers how
// many frames finished loading.
constexpr const char* kShow = R"JS(
  const [sources, sandboxes, done] = arguments;
  let pending = 0, loaded = 0;
  const frames = [];
  for (const src of sources) for (const sandbox of sandboxes) {
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', sandbox);
    ++pending;
    f.onload = () => { ++loaded; if (--pending === 0) finish(); };
    // "html:" marks a page to show as the preview does, from an object
    // address; the rest are served addresses.
    f.src = src.startsWith('html:') ? URL.createObjectURL(new Blob([src.slice(5)], {type: 'text/html'})) : src;
    frames.push(f);
    document.body.appendChild(f);
  }
  let finished = false;
  function finish() {
    if (finished) return;
    finished = true;
    // Time for what a page would fetch once it is in.
    setTimeout(() => { for (const f of frames) f.remove(); done(loaded); }, 700);
  }
  setTimeout(finish, 15000);
)JS";

constexpr const char* kPreviewAll = R"JS(
  const [root, names, done] = arguments;
  Promise.all(names.map(path => __QM__.invoke('preview_html', {root, path})
      .then(v => ({ok: v}), e => ({error: String(e)})))).then(done);
)JS";

// Serves each page under the qmdash scheme and shows it in a frame with an
// empty sandbox and in one that lets scripts run; answers how many frames
// loaded.
constexpr const char* kServeAndShow = R"JS(
  const [htmls, done] = arguments;
  Promise.all(htmls.map(page => __QM__.invoke('test:page|serve', {page}))).then(tokens => {
    let pending = 0, loaded = 0, finished = false;
    const frames = [];
    const finish = () => {
      if (finished) return;
      finished = true;
      setTimeout(() => { for (const f of frames) f.remove(); done(loaded); }, 500);
    };
    for (const token of tokens) for (const sandbox of ['', 'allow-scripts']) {
      const f = document.createElement('iframe');
      f.setAttribute('sandbox', sandbox);
      ++pending;
      f.onload = () => { ++loaded; if (--pending === 0) finish(); };
      f.src = 'qmdash://localhost/' + token;
      frames.push(f);
      document.body.appendChild(f);
    }
    setTimeout(finish, 15000);
  }, e => done(String(e)));
)JS";

TEST(HtmlPagesInTheWebview, AcceptedPagesReachNothingAndRefusedOnesAreNotShown) {
  LoopbackCanary canary;
  ASSERT_GT(canary.port(), 0);
  const std::string host = "127.0.0.1:" + std::to_string(canary.port());
  const auto pages = tools::html_test::hostile_pages(host);
  ASSERT_FALSE(pages.empty());

  DesktopEnvironment env;
  const auto root = env.home() / "Pages";
  std::filesystem::create_directories(root);
  ASSERT_TRUE(tools::create_project_layout(root.string(), "Pages").ok());
  WebDriverSession s(env, {});

  // The control: what the check refuses does reach the canary when shown.
  const std::string control = "<img src=\"http://" + host +
                              "/control-image.png\"><script>fetch('http://" + host +
                              "/control-script')</script>";
  Json token = invoke(s, "test:page|serve", {{"page", control}});
  ASSERT_TRUE(token.contains("ok")) << token.dump();
  const std::string control_src = "qmdash://localhost/" + token["ok"].get<std::string>();
  EXPECT_EQ(s.execute_async(
                kShow, Json::array({Json::array({control_src}), Json::array({"allow-scripts"})})),
            1);
  const auto heard_control = canary.heard();
  EXPECT_NE(std::find(heard_control.begin(), heard_control.end(), "/control-image.png"),
            heard_control.end());
  EXPECT_NE(std::find(heard_control.begin(), heard_control.end(), "/control-script"),
            heard_control.end());

  // Every page through the real preview command, all at once.
  Json names = Json::array();
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::string name = "page" + std::to_string(i) + ".html";
    std::ofstream(root / name, std::ios::binary) << pages[i].html;
    names.push_back(name);
  }
  const Json answers = s.execute_async(kPreviewAll, Json::array({root.string(), names}));
  ASSERT_EQ(answers.size(), pages.size()) << answers.dump();
  // The qmdash registry keeps six pages at a time, so pages are served and
  // shown in groups of six.
  constexpr size_t kGroup = 6;
  const size_t before = canary.heard().size();
  Json group = Json::array(), previews = Json::array();
  size_t shown = 0;
  auto show_group = [&] {
    EXPECT_EQ(s.execute_async(kServeAndShow, Json::array({group})), 2 * group.size());
    shown += group.size();
    group = Json::array();
  };
  for (size_t i = 0; i < pages.size(); ++i) {
    const auto& page = pages[i];
    const Json& answer = answers[i];
    if (!page.expect.empty()) {
      EXPECT_EQ(answer, (Json{{"error", "This page can't be previewed safely (" + page.expect +
                                            "). Use Show in folder to inspect it instead."}}))
          << page.name;
    } else {
      EXPECT_TRUE(answer.contains("ok")) << page.name << ": " << answer.dump();
    }
    // Whatever the check lets through is shown, so a page it wrongly
    // accepts is tried against the canary too.
    if (!answer.contains("ok")) continue;
    EXPECT_EQ(answer["ok"]["html"], page.html) << page.name;
    group.push_back(answer["ok"]["html"]);
    previews.push_back("html:" + answer["ok"]["html"].get<std::string>());
    if (group.size() == kGroup) show_group();
  }
  if (!group.empty()) show_group();
  ASSERT_GT(shown, 0u);
  EXPECT_EQ(s.execute_async(kShow, Json::array({previews, Json::array({""})})), previews.size());
  const auto heard = canary.heard();
  for (size_t i = before; i < heard.size(); ++i)
    ADD_FAILURE() << "an accepted page reached the canary: " << heard[i];
}

}  // namespace
}  // namespace qm::testing
