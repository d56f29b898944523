// scripts/run as a user starts it, under a private X server and a bus with no
// keyring: the scripted model, then the application with its demonstration
// switch. The launcher passes its arguments on to the application, so
// WebKitWebDriver can start the launcher and drive the page it shows.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "base/file_ops.h"
#include "fake_account/fake_account_api.h"
#include "harness.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Empty when the file cannot be read: a /proc entry goes away with its
// process, even in the middle of the read.
std::string read_file(const fs::path& p) {
  return file_ops().read_regular(p.string(), 1 << 20).value_or(std::string());
}

// The parent's id from /proc/<pid>/stat, or -1.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return std::atoi(stat.c_str() + close + 4);
}

bool alive(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// `root` and every process below it.
std::set<pid_t> process_tree(pid_t root) {
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (!tree.contains(pid) && tree.contains(parent_of(pid)))
        grew = tree.insert(pid).second || grew;
    }
  }
  return tree;
}

std::string environment_of(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/environ");
}

bool bus_name_owned(const DesktopEnvironment& env, const std::string& name) {
  const fs::path log = env.home() / "name-probe.log";
  fs::remove(log);
  Child probe =
      spawn({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
            env.env(), log);
  probe.wait(5000ms);
  return read_file(log).find("boolean true") != std::string::npos;
}

bool focused(WebDriverSession& s, const std::string& selector) {
  return s.execute("return document.activeElement.matches(arguments[0]);",
                   Json::array({selector})) == true;
}

// The transcript's text is read from the document, not from what is drawn:
// messages away from the view are not laid out (and innerText leaves them
// out), yet they are there to find, select and read aloud.
bool page_says(WebDriverSession& s, const std::string& text,
               std::chrono::milliseconds deadline = 15000ms) {
  return s.wait_until(
      "return document.getElementById('messages').textContent.includes(" + Json(text).dump() + ");",
      deadline);
}

// The turn in the open chat has ended (the button sends again).
bool turn_over(WebDriverSession& s, std::chrono::milliseconds deadline = 15000ms) {
  return s.wait_until("return !document.getElementById('send').classList.contains('stop');",
                      deadline);
}

std::string transcript_text(WebDriverSession& s) {
  return s.execute("return document.getElementById('messages').textContent;").get<std::string>();
}

// Texts drawn in anything but the interface's own fonts and sizes: the
// families and sizes of its tokens (the display size scales with the
// window between 30 and 40 px).
Json off_token_texts(WebDriverSession& s) {
  return s.execute(R"JS(
    const families = new Set(['Geist', 'Geist Mono', 'Gloock', 'Black Han Sans']);
    const sizes = new Set([10.5, 11, 12, 13, 14, 16, 20, 26]);
    const bad = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const el = n.parentElement;
      if (!n.textContent.trim() || !el || !el.getClientRects().length) continue;
      const cs = getComputedStyle(el);
      if (cs.visibility !== 'visible') continue;
      const family = cs.fontFamily.split(',')[0].trim().replace(/^["']|["']$/g, '');
      const size = parseFloat(cs.fontSize);
      const display = family === 'Black Han Sans' && size >= 30 && size <= 40;
      if (!families.has(family) || !(sizes.has(size) || display))
        bad.push(`${family} ${cs.fontSize}: ${n.textContent.trim().slice(0, 40)}`);
    }
    return bad;
  )JS");
}

// What axe-core finds serious or critical in the page as it is now (and
// any failure to run it).
Json serious_accessibility_faults(WebDriverSession& s) {
  Json out = Json::array();
  for (const Json& v : axe_violations(s, "html")) {
    const std::string text = v.get<std::string>();
    if (text.find(" (") == std::string::npos || text.find(" (serious)") != std::string::npos ||
        text.find(" (critical)") != std::string::npos)
      out.push_back(v);
  }
  return out;
}

void set_scheme(WebDriverSession& s, const char* scheme) {
  s.execute_async(
      "const [t, d] = arguments; __QM__.invoke('core:window|set_theme', {theme: t}).then(d, d);",
      Json::array({scheme}));
  EXPECT_TRUE(s.wait_until(
      std::string("return document.documentElement.dataset.scheme === '") + scheme + "';", 5000ms))
      << scheme;
}

// One of the main screens in both schemes: its pictures at the two window
// sizes the interface is designed for, its texts in token fonts and sizes,
// and nothing serious for axe-core.
void check_screen(WebDriverSession& s, const std::string& name) {
  const fs::path dir = QM_SCREENS_DIR;
  fs::create_directories(dir);
  for (const char* scheme : {"light", "dark"}) {
    set_scheme(s, scheme);
    for (auto [w, h] : {std::pair{820, 700}, std::pair{1280, 800}}) {
      s.set_window_size(w, h);
      s.wait_until("return new Promise(r => requestAnimationFrame(() => r(true)));", 2000ms);
      const std::string file =
          name + "-" + scheme + "-" + std::to_string(w) + "x" + std::to_string(h) + ".png";
      EXPECT_TRUE(s.screenshot(dir / file)) << file;
      EXPECT_EQ(off_token_texts(s), Json::array()) << file;
    }
    EXPECT_EQ(serious_accessibility_faults(s), Json::array()) << name << " " << scheme;
  }
}

// Tab from the message field goes through every control of the chat view,
// and each shows where the focus is.
void tab_reaches_every_control(WebDriverSession& s) {
  const Json missed =
      tab_through(s, "#prompt", "main.conversation", 120, ".input-area, .search-field");
  ASSERT_TRUE(missed.is_object() && missed.contains("count")) << missed;
  EXPECT_EQ(missed["unreached"], Json::array()) << missed;
  EXPECT_EQ(missed["no_ring"], Json::array()) << missed;
  EXPECT_GT(missed["count"].get<int>(), 5) << missed;
}

// From the first-run welcome to a stopped reply, by keyboard alone, against
// the scripted model: create a project, a streamed reply, an approval card
// and its continuation, a second chat from Ctrl+N and the picker, Ctrl+K
// finding the first chat by a word of its reply, and Stop.
void keyboard_flow(WebDriverSession& s) {
  ASSERT_TRUE(page_says(s, "Welcome to Quenmoor"));
  ASSERT_EQ(create_project_by_keyboard(s, "Harbour Lane"), "");
  // The header shows the project from the home folder; its tooltip holds
  // the folder whole: in the one folder of the demonstration, never a
  // folder inside another.
  EXPECT_EQ(s.execute("return document.getElementById('projectPath').textContent;"),
            "~/Quenmoor/Harbour Lane");
  const std::string path =
      s.execute("return document.getElementById('projectPath').title;").get<std::string>();
  const auto first = path.find("quenmoor-demonstration.");
  EXPECT_NE(first, std::string::npos) << path;
  EXPECT_EQ(path.find("quenmoor-demonstration.", first + 1), std::string::npos) << path;
  EXPECT_NE(path.find("/home/Quenmoor/Harbour Lane"), std::string::npos) << path;
  // A file the opening answer must find there, beside the samples.
  std::ofstream(fs::path(path) / "Site plan.txt") << "x";

  // Every change the stream makes to the reply is recorded in the page, so
  // the renders between the first delta and the last are seen. (The window
  // holds the observer: WebKit may collect one nothing refers to.)
  s.execute(R"JS(
    window.__renders = [];
    window.__watch = new MutationObserver(() => {
      const all = document.querySelectorAll('#messages .assistant-message .markdown');
      if (all.length) window.__renders.push(all[all.length - 1].textContent.length);
    });
    window.__watch.observe(document.getElementById('messages'), {subtree: true, childList: true, characterData: true});
    return null;
  )JS");
  s.press(std::string("What is in this project?") + kEnter);
  ASSERT_TRUE(page_says(s, "there to be stopped")) << transcript_text(s);
  ASSERT_TRUE(turn_over(s));
  const Json shape = s.execute(R"JS(
    const all = document.querySelectorAll('#messages .assistant-message .markdown');
    const m = all[all.length - 1];
    return {h2: m.querySelectorAll('h2').length, li: m.querySelectorAll('li').length,
            rows: m.querySelectorAll('tbody tr').length, code: m.querySelectorAll('pre code').length,
            stray: /\*\*|\|:--|```/.test(m.textContent), length: m.textContent.length,
            cells: [...m.querySelectorAll('tbody td:first-child')].map(td => td.textContent),
            renders: window.__renders};
  )JS");
  EXPECT_EQ(shape["h2"], 1) << shape;
  EXPECT_EQ(shape["li"], 8) << shape;  // one item for each path it offers
  EXPECT_EQ(shape["rows"], 5) << shape;
  EXPECT_EQ(shape["code"], 0) << shape;
  EXPECT_EQ(shape["stray"], false) << shape;
  EXPECT_EQ(shape["cells"],
            Json::array({"Invoices.xlsx", "Letter to client.docx", "Meeting notes.md",
                         "Site plan.txt", "Terms of engagement.pdf"}))
      << shape;
  std::set<int> partial;
  for (const Json& n : shape["renders"])
    if (n.get<int>() > 0 && n.get<int>() < shape["length"].get<int>()) partial.insert(n.get<int>());
  EXPECT_GE(partial.size(), 3u) << "the reply appeared at once: " << shape["renders"];
  EXPECT_NE(transcript_text(s).find("Checking project files"), std::string::npos);

  // The approval card, approved from the keyboard, and the continuation.
  ASSERT_TRUE(focused(s, "#prompt")) << focused_markup(s);
  s.press(std::string("Make me a skill for meeting notes") + kEnter);
  ASSERT_TRUE(s.wait_until(
      "return !!document.querySelector(\"#messages [data-act='approve']:not([disabled])\");",
      15000ms))
      << transcript_text(s);
  // The view follows the card to its end: no "Jump to latest" under it.
  EXPECT_TRUE(s.wait_until(R"JS(
    const m = document.getElementById('messages');
    return document.getElementById('jumpLatest').hidden && m.scrollHeight - m.clientHeight - m.scrollTop <= 2;
  )JS",
                           5000ms))
      << s.execute(
             "const m = document.getElementById('messages'); return [m.scrollHeight, "
             "m.clientHeight, m.scrollTop];");
  ASSERT_TRUE(tab_to(s, "[data-act='approve']")) << focused_markup(s);
  s.press(kEnter);
  ASSERT_TRUE(page_says(s, "You approved it")) << transcript_text(s);
  ASSERT_TRUE(turn_over(s));
  EXPECT_TRUE(focused(s, "#prompt")) << "the keyboard was left nowhere: " << focused_markup(s);

  // A second chat: Ctrl+N opens the picker on this project.
  s.press("n", kControl);
  ASSERT_TRUE(
      s.wait_until("return document.activeElement.classList.contains('picker-field');", 5000ms))
      << focused_markup(s);
  s.press(kEnter);
  ASSERT_TRUE(page_says(s, "What should we work on in Harbour Lane?")) << transcript_text(s);
  EXPECT_TRUE(focused(s, "#prompt")) << focused_markup(s);

  // Ctrl+K finds the first chat by a word of its reply, "In messages".
  s.press("k", kControl);
  ASSERT_TRUE(focused(s, "#sideSearch")) << focused_markup(s);
  s.press("sandbox");
  // Every keystroke restarts the search, and a full suite on a loaded machine
  // can keep the last one waiting for many seconds.
  ASSERT_TRUE(s.wait_until(R"JS(
    const box = document.getElementById('searchResults');
    const head = [...box.querySelectorAll('h4')].find(h => h.textContent === 'In messages');
    return !!head && !!head.nextElementSibling && head.nextElementSibling.classList.contains('result');
  )JS",
                           30000ms))
      << s.execute("return document.getElementById('searchResults').innerText;");
  s.press(std::string(kArrowDown) + kEnter);
  ASSERT_TRUE(page_says(s, "What is in this project")) << transcript_text(s);
  ASSERT_TRUE(s.wait_until("return document.activeElement.id === 'prompt';", 5000ms))
      << focused_markup(s);

  // Stop during a long reply.
  s.press(std::string("Write me a long answer") + kEnter);
  ASSERT_TRUE(page_says(s, "Paragraph 2:")) << transcript_text(s);
  ASSERT_TRUE(tab_to(s, "#send.stop")) << focused_markup(s);
  s.press(kEnter);
  ASSERT_TRUE(page_says(s, "You stopped this reply.")) << transcript_text(s);
  ASSERT_TRUE(turn_over(s));
  EXPECT_EQ(transcript_text(s).find("Paragraph 60:"), std::string::npos);
}

TEST(Launcher, DemonstrationReachesThePageAndLeavesNothingBehind) {
  DesktopEnvironment env(/*with_keyring=*/false);
  const fs::path source = prepare_demonstration_run(env);
  ASSERT_FALSE(source.empty());
  const fs::path tmp = env.home() / "tmp";  // the run's TMPDIR
  // Account settings in the environment, pointing at working fakes: the
  // demonstration still never builds the account service.
  FakeCognito pool;
  FakeAccountApi api(pool);
  env.set("QUENMOOR_ACCOUNT_CONFIG", Json{{"region", "ap-southeast-2"},
                                          {"user_pool_id", "pool"},
                                          {"client_id", pool.client_id()},
                                          {"api_base_url", api.base_url()},
                                          {"cognito_endpoint", pool.endpoint()}}
                                         .dump());

  {
    WebDriverSession s(env, {}, source / "scripts" / "run");
    const pid_t app = s.app_pid();
    ASSERT_GT(app, 0);
    ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 20000ms))
        << s.execute(
               "return [document.body.dataset.ready, "
               "document.getElementById('errorToast').textContent, "
               "document.body.innerText.slice(0, 400)];");
    EXPECT_EQ(
        s.execute(
            "const b = document.getElementById('demoBadge'); return !b.hidden && b.textContent;"),
        "Demonstration");
    // The page is drawn with its own style sheet and fonts.
    EXPECT_EQ(s.execute("return getComputedStyle(document.body).fontFamily.split(',')[0];"),
              "Geist");
    ASSERT_TRUE(fs::exists(source / "apps/desktop/ui/node_modules/axe-core/axe.min.js"))
        << "axe-core is not installed (scripts/setup)";
    EXPECT_EQ(s.execute_async("const d = arguments[0]; __QM__.invoke('account_session')"
                              ".then(v => d(JSON.stringify(v)), e => d('failed: ' + e));"),
              R"({"enabled":false,"signed_in":false,"email":null,"sub":null})");
    EXPECT_EQ(
        s.execute_async("const d = arguments[0]; __QM__.invoke('account_me')"
                        ".then(v => d('answered'), e => d(String(e)));"),
        R"({"code":"not_configured","message":"Quenmoor accounts aren't set up in this build."})");
    check_screen(s, "welcome");
    set_scheme(s, "light");
    s.set_window_size(1280, 800);
    keyboard_flow(s);
    if (HasFatalFailure()) return;
    check_screen(s, "chat");
    tab_reaches_every_control(s);
    s.press(",", kControl);
    EXPECT_TRUE(s.wait_until("return !!document.querySelector('dialog[open]');", 5000ms));
    check_screen(s, "settings");
    EXPECT_FALSE(
        s.execute("return !!document.querySelector(\"#modal [data-section='account'], #signIn, "
                  "#accountBanner:not([hidden]), #accountNotice:not([hidden])\");"))
        << "no account screens without accounts";
    s.press(kEscape);

    // The processes the app starts (WebKit's) write under the launcher's
    // folder, and the token left the environment before any of them began.
    // (A process's own /proc environ shows what it was started with.)
    std::set<pid_t> children = process_tree(app);
    children.erase(app);
    ASSERT_FALSE(children.empty());
    for (pid_t child : children) {
      const std::string environ = std::string(1, '\0') + environment_of(child);
      EXPECT_EQ(environ.find("QUENMOOR_DEMONSTRATION_TOKEN"), std::string::npos) << child;
      EXPECT_NE(environ.find(std::string(1, '\0') + "HOME=" + tmp.string() + "/"),
                std::string::npos)
          << child;
    }

    // Every process the launcher started, before quitting.
    const pid_t launcher = parent_of(app);
    ASSERT_GT(launcher, 1);
    const std::set<pid_t> started = process_tree(launcher);
    EXPECT_GE(started.size(), 3u) << "the launcher, the model and the app at least";
    s.execute_async(
        "const d = arguments[0]; __QM__.invoke('test:window|close').then(() => d(1), () => d(0));");
    for (int i = 0; i < 300; ++i) {
      bool any = false;
      for (pid_t p : started) any = any || alive(p);
      if (!any) break;
      std::this_thread::sleep_for(50ms);
    }
    // Looked at before the session goes: the driver's end would end them all.
    for (pid_t p : started)
      EXPECT_FALSE(alive(p)) << "process " << p << " outlived the demonstration";
    EXPECT_TRUE(fs::is_empty(tmp)) << "the demonstration's folder is still there";
    EXPECT_EQ(pool.http().request_count(), 0u) << "the demonstration asked the sign-in service";
    EXPECT_EQ(api.http().request_count(), 0u) << "the demonstration asked the account service";
  }
  // The install key never went near a keyring: none was started on the bus.
  EXPECT_FALSE(bus_name_owned(env, "org.freedesktop.secrets"));
}

}  // namespace
}  // namespace qm::testing
