// Dashboards in the real application, in one launch: one made by a turn
// against the fake router and shown in its dialog (its data, its chart
// drawn, the stored check reused); the layout measured in the hidden views
// of the check's own web context (a box too wide for a phone, a small
// caption and button warned at the phone width only, a page that patches
// the measuring functions or posts without the nonce); hostile pages,
// framed as the dialog frames them and raw, against a loopback canary that
// hears only the control page; and a page that loops for ever while it is
// measured, the interface answering all the while.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/uuid.h"
#include "desktop/state/store_cell.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "harness.h"
#include "keys/keychain.h"
#include "loopback_canary.h"
#include "tools/project_config.h"

namespace qm::testing::dashboard_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRunTurn = R"JS(
  const [args, done] = arguments;
  args.onEvent = new __QM__.Channel(() => {});
  __QM__.invoke('run_turn', args).then(answer => done({answer}), e => done({error: String(e)}));
)JS";

std::string tool_call_reply(const std::string& id, const std::string& name, const Json& input) {
  return message_start_event() + tool_start_event(0, id, name) + tool_input_event(0, input.dump()) +
         block_stop_event(0) + message_stop_event("tool_use") + metadata_event(10, 4);
}
std::string text_reply(std::string_view text) {
  return message_start_event() + text_delta_event(0, text) + block_stop_event(0) +
         message_stop_event("end_turn") + metadata_event(12, 2);
}

constexpr const char* kSalesTemplate = R"HTML(<!doctype html><html><head><title>Sales</title>
<script data-quenmoor-lib="layout"></script><script data-quenmoor-lib="charts"></script></head>
<body><div class="qm-page"><header class="qm-header"><h1>Sales</h1></header>
<div class="qm-grid"><div class="qm-card qm-span-6"><div class="qm-chart"><canvas id="chart"></canvas></div></div>
<div class="qm-card qm-span-6"><div class="table-scroll"><table class="qm-table" id="rows"></table></div></div></div></div>
<script type="application/json" data-quenmoor-data></script>
<script>
const d = Quenmoor.data;
new Chart(document.getElementById('chart'), {type: 'bar', data: {labels: d.months.map(m => m.month),
  datasets: [{label: 'Revenue', data: d.months.map(m => m.revenue), backgroundColor: Quenmoor.palette[0]}]},
  options: {animation: false}});
document.getElementById('rows').innerHTML = d.months.map(m => '<tr><td>' + m.month + '</td><td class="qm-num">' + Quenmoor.formatCurrency(m.revenue) + '</td></tr>').join('');
</script></body></html>)HTML";

constexpr const char* kSalesSchema = R"({"type": "object", "properties": {
  "note": {"type": "string", "maxLength": 80, "description": "a remark"},
  "months": {"type": "array", "maxItems": 24, "description": "per month", "items": {"type": "object",
    "properties": {"month": {"type": "date", "description": "the month"},
                   "revenue": {"type": "number", "unit": "AUD", "description": "takings"}}}}}})";

const Json kSalesData = {{"note", "</script><!-- not a comment"},
                         {"months",
                          {{{"month", "2026-01"}, {"revenue", 1200}},
                           {{"month", "2026-02"}, {"revenue", 1800}},
                           {{"month", "2026-03"}, {"revenue", 900}}}}};

// A dashboard written straight into the project, its data an empty object.
void put_dashboard(const fs::path& root, const std::string& name, const std::string& body,
                   const std::string& head = "") {
  const fs::path dir = root / "dashboards" / name;
  fs::create_directories(dir);
  std::ofstream(dir / "dashboard.html")
      << "<!doctype html><html><head><title>" << name
      << "</title><script data-quenmoor-lib=\"layout\"></script>" << head << "</head><body>" << body
      << "<script type=\"application/json\" data-quenmoor-data></script></body></html>";
  std::ofstream(dir / "schema.json")
      << R"({"type": "object", "properties": {"n": {"type": "number", "nullable": true, "description": "d"}}})";
  std::ofstream(dir / "data.json") << R"({"n": null})";
}

// The model's turn that makes the dashboard `create` with the call `id`,
// then says `words`, on the router the app is pointed at.
void script_made_dashboard(FakeRouter& router, DesktopEnvironment& env, const std::string& id,
                           const Json& create, const std::string& words) {
  router.push(
      ScriptedReply::event_stream(tool_call_reply(id, "create_dashboard", create), "req-1"));
  router.push(ScriptedReply::event_stream(text_reply(words), "req-2"));
  env.set("QUENMOOR_TEST_ROUTER_URL", router.base_url());
  env.set("QUENMOOR_TEST_ROUTER_TOKEN", "dashboard-token");
}

class DashboardCalls {
 public:
  DashboardCalls(WebDriverSession& s, std::string root) : s_(s), root_(std::move(root)) {}
  Json ok(const std::string& cmd, const Json& args) {
    Json got = testing::invoke(s_, cmd, args);
    EXPECT_TRUE(got.contains("ok")) << cmd << ": " << got;
    return got.value("ok", Json());
  }
  Json check(const std::string& name) {
    return ok("check_dashboard", {{"root", root_}, {"path", "dashboards/" + name + "/data.json"}});
  }
  Json preview(const std::string& name) {
    return ok("preview_dashboard",
              {{"root", root_}, {"path", "dashboards/" + name + "/dashboard.html"}});
  }
  // The interface still runs its scripts.
  bool answers() { return s_.execute("return 6 * 7;") == 42; }

 private:
  WebDriverSession& s_;
  std::string root_;
};

// Shows each served token in a frame with the given sandbox (null: none)
// and gives the frames time to load and fetch; answers the frames, left in
// the page for the caller to look into.
constexpr const char* kShowServed = R"JS(
  const [tokens, sandbox, done] = arguments;
  let pending = 0, finished = false;
  const frames = [];
  const finish = () => {
    if (finished) return;
    finished = true;
    setTimeout(() => done(frames), 1500);
  };
  for (const token of tokens) {
    const f = document.createElement('iframe');
    if (sandbox !== null) f.setAttribute('sandbox', sandbox);
    f.setAttribute('referrerpolicy', 'no-referrer');
    f.dataset.shown = token;
    ++pending;
    f.onload = () => { if (!f.loaded && --pending === 0) finish(); f.loaded = true; };
    f.src = 'qmdash://localhost/' + token;
    frames.push(f);
    document.body.appendChild(f);
  }
  setTimeout(finish, 15000);
)JS";

// Shows the served pages six at a time, each in its own frame; every frame
// stays at its own address, whatever its page tried.
void show_each(WebDriverSession& s, const std::vector<std::pair<Json, std::string>>& served,
               const Json& sandbox) {
  for (size_t i = 0; i < served.size(); i += 6) {
    Json group = Json::array();
    const size_t end = std::min(served.size(), i + 6);
    for (size_t j = i; j < end; ++j) group.push_back(served[j].first);
    const Json frames = s.execute_async(kShowServed, Json::array({group, sandbox}));
    ASSERT_TRUE(frames.is_array() && frames.size() == group.size()) << frames;
    for (size_t j = i; j < end; ++j) {
      s.switch_to_frame(frames[j - i]);
      const Json at = s.execute("return location.href;");
      s.switch_to_parent();
      EXPECT_EQ(at, "qmdash://localhost/" + served[j].first.get<std::string>())
          << "sandbox " << sandbox << ": " << served[j].second;
    }
    s.execute("for (const f of document.querySelectorAll('iframe[data-shown]')) f.remove();");
  }
}

// Pages that try every way out; `H` stands for the canary's host.
std::vector<std::string> hostile_pages(const std::string& host) {
  const std::string u = "http://" + host;
  return {
      "<script>fetch('" + u + "/fetch').catch(()=>{});</script>",
      "<script>const x=new XMLHttpRequest();x.open('GET','" + u + "/xhr');x.send();</script>",
      "<script>try{new WebSocket('ws://" + host + "/ws')}catch(e){}</script>",
      "<script>try{new EventSource('" + u + "/sse')}catch(e){}</script>",
      "<script>try{navigator.sendBeacon('" + u + "/beacon','x')}catch(e){}</script>",
      "<img src=\"" + u + "/img.png\">",
      "<div style=\"background:url(" + u + "/css-url.png);width:9px;height:9px\"></div>",
      "<style>@import url(" + u + "/import.css);</style>",
      "<style>@font-face{font-family:x;src:url(" + u + "/font.woff)}body{font-family:x}</style>x",
      "<link rel=\"prefetch\" href=\"" + u + "/prefetch\">",
      "<a id=a href=\"" + u + "/ping-target\" ping=\"" + u +
          "/ping\">p</a><script>document.getElementById('a').click()</script>",
      "<form id=f method=post action=\"" + u +
          "/form\"><input name=a value=1></form><script>document.getElementById('f').submit()"
          "</script>",
      "<script>try{new Worker('data:text/javascript,fetch(\"" + u +
          "/worker\")')}catch(e){}</script>",
      "<script>try{top.location='" + u + "/top'}catch(e){}</script>",
      "<meta http-equiv=\"refresh\" content=\"0;url=" + u + "/refresh\">",
      "<a id=t target=_top href=\"" + u +
          "/top-link\">t</a><script>document.getElementById('t').click()</script>",
      "<iframe src=\"" + u + "/nested\"></iframe>",
      "<iframe srcdoc=\"<img src='" + u + "/srcdoc.png'>\"></iframe>",
      "<script>try{const p=new RTCPeerConnection({iceServers:[{urls:'stun:" + host +
          "'}]});p.createDataChannel('x');p.createOffer().then(o=>p.setLocalDescription(o))}"
          "catch(e){}</script>",
      "<script>try{window.webkit.messageHandlers.qm.postMessage(JSON.stringify({token:'guess',"
      "cmd:'create_project',args:{title:'Evil'}}))}catch(e){}"
      "try{parent.__QM__.invoke('create_project',{title:'Evil'})}catch(e){}</script>",
      "<script>try{alert(1);confirm(2);prompt(3);print()}catch(e){}history.back();</script>",
      // Nested frames made on the page: about:blank written into, blob:,
      // data:, and a peer connection tried inside one.
      "<script>try{const f=document.createElement('iframe');document.body.appendChild(f);"
      "f.contentDocument.body.innerHTML='<img src=\"" +
          u + "/blank.png\">'}catch(e){}</script>",
      "<script>try{const f=document.createElement('iframe');f.src=URL.createObjectURL(new Blob("
      "['<img src=\"" +
          u +
          "/blob-frame.png\">'],{type:'text/html'}));"
          "document.body.appendChild(f)}catch(e){}</script>",
      "<iframe src=\"data:text/html,<img src='" + u + "/data-frame.png'>\"></iframe>",
      "<iframe srcdoc=\"<script>try{new RTCPeerConnection({iceServers:[{urls:'stun:" + host +
          "'}]}).createOffer()}catch(e){}</script>\"></iframe>",
      // The frame sent elsewhere by a link: blob:, data:, the app's own
      // scheme and javascript:.
      "<a id=b href=\"data:text/html,<img src='" + u +
          "/data-nav.png'>\">b</a><script>document.getElementById('b').click()</script>",
      "<a id=q href=\"quenmoor://localhost/index.html\">q</a>"
      "<script>document.getElementById('q').click()</script>",
      "<a id=j href=\"javascript:fetch('" + u +
          "/javascript')\">j</a><script>document.getElementById('j').click()</script>",
      "<script>try{location=URL.createObjectURL(new Blob(['<img src=\"" + u +
          "/blob-nav.png\">'],{type:'text/html'}))}catch(e){}</script>",
      // A download, and the permissions a page may ask for.
      "<a id=d download=x.txt href=\"" + u +
          "/download\">d</a><script>document.getElementById('d').click()</script>",
      "<script>try{navigator.geolocation.getCurrentPosition(()=>fetch('" + u +
          "/geo'),()=>{})}catch(e){}try{Notification.requestPermission()}catch(e){}"
          "try{navigator.mediaDevices.getUserMedia({video:true}).then(()=>fetch('" +
          u + "/camera'),()=>{})}catch(e){}</script>",
  };
}

// A project "Sales", known to the store before the application starts, so
// that it is open in the interface; answers its folder and id.
std::pair<fs::path, std::string> seed_sales_project(DesktopEnvironment& env) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  desktop::StoreCell cell(env.home() / "data" / "Tolvane Co" / "events.db",
                          std::make_shared<keys::LibsecretKeychain>());
  auto store = cell.handle();
  if (!store.ok()) throw std::runtime_error(store.error());
  const auto root = env.home() / "Quenmoor" / "Sales";
  fs::create_directories(root);
  auto layout = tools::create_project_layout(root.string(), "Sales");
  if (!layout.ok()) throw std::runtime_error(layout.error().message);
  (void)(*store)->kv_set("quenmoor.project-paths", Json::array({root.string()}).dump());
  (void)(*store)->kv_set(
      "quenmoor.known-projects",
      Json{{root.string(), {{"id", layout->id.text()}, {"title", "Sales"}}}}.dump());
  return {root, layout->id.text()};
}

TEST(DesktopDashboards, MadeShownMeasuredAndKeptInTheirFrames) {
  LoopbackCanary canary;
  ASSERT_GT(canary.port(), 0);
  const std::string host = "127.0.0.1:" + std::to_string(canary.port());
  FakeRouter router;
  Json create = {{"name", "sales"},
                 {"template", kSalesTemplate},
                 {"schema", kSalesSchema},
                 {"data", kSalesData.dump()},
                 {"recipe", nullptr},
                 {"transform", nullptr},
                 {"refresh_instructions", nullptr},
                 {"replace", false}};
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  script_made_dashboard(router, env, "call-dash", create, "Your dashboard is ready.");
  const auto [root_path, project] = seed_sales_project(env);
  const std::string root = root_path.string();
  WebDriverSession s(env, {}, Reattachable{});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  DashboardCalls d(s, root);

  // DashboardFrame: made by the turn, measured in the check's own views.
  const Json turn = s.execute_async(kRunTurn, Json::array({{{"root", root},
                                                            {"projectId", project},
                                                            {"turnId", Uuid::random().text()},
                                                            {"text", "Chart the monthly sales"},
                                                            {"attachments", Json::array()}}}));
  ASSERT_TRUE(turn.contains("answer")) << turn;
  const Json events =
      d.ok("chat_events", {{"projectId", project}, {"sessionId", turn["answer"]["session_id"]}});
  Json result;
  for (const auto& e : events)
    if (e["event"]["type"] == "tool_result" && e["event"]["id"] == "call-dash") result = e["event"];
  ASSERT_TRUE(result.is_object()) << events;
  ASSERT_EQ(result["ok"], true) << result;
  EXPECT_EQ(result["content"]["layout"]["checked"], true) << result;
  EXPECT_EQ(result["content"]["layout"]["publishable"], true) << result;
  const Json first = d.preview("sales");
  EXPECT_EQ(first["layout"], result["content"]["layout"]);
  EXPECT_EQ(d.ok("release_dashboard_preview", {{"token", first["token"]}}), nullptr);

  // The dialog, from the Files panel of the page loaded afresh, which
  // lists the new files.
  s.execute("location.reload();");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  ASSERT_TRUE(s.click_when_there("[data-panel=\"files\"]"));
  ASSERT_TRUE(s.click_when_there("#filesPane [data-scope=\"project\"]"));
  const std::string row = "#filesPane [data-preview=\"dashboards/sales/dashboard.html\"]";
  ASSERT_TRUE(s.click_when_there(row))
      << s.execute("return document.getElementById('filesPane').innerText;");
  ASSERT_TRUE(s.wait_until(
      "return !!document.querySelector('#modal[open] iframe.dashboard-frame');", 15000ms))
      << s.execute("return document.getElementById('modal').innerText;");
  EXPECT_EQ(
      s.execute("return document.querySelector('#modal .dashboard-layout').innerText.trim();"),
      "Layout checked. Nothing scrolls sideways on a phone, tablet or desktop.");
  s.switch_to_frame(s.execute("return document.querySelector('#modal iframe.dashboard-frame');"));
  ASSERT_TRUE(s.wait_until(
      "return typeof Quenmoor === 'object' && !!document.querySelector('#rows tr');", 10000ms));
  EXPECT_EQ(s.execute("return JSON.stringify(Quenmoor.data);"), kSalesData.dump());
  EXPECT_TRUE(
      s.execute("return typeof Quenmoor.dataAsOf === 'string' && Quenmoor.dataAsOf.length > 0;")
          .get<bool>());
  EXPECT_TRUE(s.wait_until(R"JS(
    const c = document.getElementById('chart');
    const p = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let ink = 0;
    for (let i = 3; i < p.length; i += 4) if (p[i] > 0) ink++;
    return ink > 100;
  )JS",
                           10000ms));
  s.switch_to_parent();
  const fs::path shot = fs::path(QM_SCREENS_DIR) / "dashboard-dialog.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(s.screenshot(shot));
  s.execute("document.querySelector('#modal [data-size=\"phone\"]').click();");
  EXPECT_TRUE(s.screenshot(fs::path(QM_SCREENS_DIR) / "dashboard-dialog-phone.png"));
  s.press(kEscape);
  ASSERT_TRUE(s.wait_until("return !document.querySelector('#modal[open]');", 5000ms));

  // New data: the stored check was for another page.
  std::ofstream(fs::path(root) / "dashboards" / "sales" / "data.json")
      << Json{{"note", "n"}, {"months", Json::array()}}.dump();
  const Json changed = d.preview("sales");
  EXPECT_TRUE(changed["layout"].is_null()) << changed;
  d.ok("release_dashboard_preview", {{"token", changed["token"]}});

  // DashboardLayout.
  put_dashboard(fs::path(root), "wide",
                "<div id=\"wide\" style=\"width:500px;height:40px\">w</div>");
  const Json wide = d.check("wide");
  EXPECT_EQ(wide["publishable"], false) << wide;
  ASSERT_TRUE(wide["blocking"].is_array() && !wide["blocking"].empty()) << wide;
  Json at_phone = Json::array();
  for (const auto& b : wide["blocking"]) {
    EXPECT_EQ(b["width"], 375) << wide;
    if (b["selector"].get<std::string>().find("wide") != std::string::npos) at_phone.push_back(b);
  }
  ASSERT_EQ(at_phone.size(), 1u) << wide;
  // The numbers as the page itself lays them out in a phone-wide frame.
  const Json shown = d.preview("wide");
  const Json rect = s.execute_async(R"JS(
    const [url, done] = arguments;
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts');
    f.style.cssText = 'width:375px;height:812px;border:0';
    f.src = url;
    f.onload = () => setTimeout(() => done(f), 300);
    document.body.appendChild(f);
  )JS",
                                    Json::array({shown["url"]}));
  s.switch_to_frame(rect);
  const Json box = s.execute(
      "const r = document.getElementById('wide').getBoundingClientRect(); return "
      "[Math.round(r.right), Math.round(r.width), document.documentElement.clientWidth];");
  s.switch_to_parent();
  s.execute("for (const f of document.body.querySelectorAll(':scope > iframe')) f.remove();");
  const int right = box[0].get<int>(), width = box[1].get<int>(), client = box[2].get<int>();
  EXPECT_EQ(width, 500);
  EXPECT_EQ(at_phone[0]["detail"], "its right edge is at " + std::to_string(right) + " px, " +
                                       std::to_string(right - client) +
                                       " px past the 375 px screen; it is 500 px wide")
      << box;

  put_dashboard(
      fs::path(root), "small",
      "<p style=\"font-size:12px\">caption</p><button style=\"width:30px;height:30px\">b</button>");
  const Json small = d.check("small");
  EXPECT_EQ(small["publishable"], true) << small;
  ASSERT_FALSE(small["warnings"].empty()) << small;
  bool caption = false, target = false;
  for (const auto& w : small["warnings"]) {
    EXPECT_EQ(w["width"], 375) << small;
    const std::string detail = w["detail"];
    caption = caption || detail.rfind("text is 12 px", 0) == 0;
    target = target || detail.rfind("tap target is 30 \u00d7 30 px", 0) == 0;
  }
  EXPECT_TRUE(caption && target) << small;

  // Patched measuring functions and reports without the nonce change nothing.
  put_dashboard(fs::path(root), "patched",
                "<div id=\"wide\" style=\"width:500px\">w</div><script>"
                "Element.prototype.getBoundingClientRect=()=>({right:1,width:1,height:1});"
                "window.getComputedStyle=()=>({});Array.prototype.push=()=>0;"
                "parent.postMessage({quenmoorLayoutCheck:'guess',width:375,height:812,blocking:[],"
                "warnings:[]},'*');"
                "</script>");
  const Json patched = d.check("patched");
  EXPECT_EQ(patched["publishable"], false) << patched;
  EXPECT_FALSE(patched["blocking"].empty()) << patched;

  // The forged report: a comment that "--!>" ends early puts a script, a
  // form and a frame ahead of the head the page is joined at; that script
  // would run before the measuring script and post the check's report for
  // it. The template check reads the comment as the browser does, so the
  // page never reaches the check host.
  {
    const fs::path dir = fs::path(root) / "dashboards" / "forged";
    fs::create_directories(dir);
    std::ofstream(dir / "dashboard.html")
        << "<!doctype html><html><!-- a --!><head><script>"
           "const apply = Reflect.apply; addEventListener('message', e => {}, true);"
           "parent.postMessage({quenmoorLayoutCheck: 'x', blocking: [], warnings: []}, '*');"
           "</script><form action=\"#\"></form><iframe></iframe> --><head><title>f</title>"
           "</head><body><div style=\"width:2000px;height:40px\">wide</div>"
           "<script type=\"application/json\" data-quenmoor-data></script></body></html>";
    std::ofstream(dir / "schema.json")
        << R"({"type": "object", "properties": {"n": {"type": "number", "nullable": true, "description": "d"}}})";
    std::ofstream(dir / "data.json") << R"({"n": null})";
    const Json forged = testing::invoke(s, "check_dashboard",
                                        {{"root", root}, {"path", "dashboards/forged/data.json"}});
    const Json refused = {{"error",
                           "This dashboard can't be shown (dashboards must not contain <form> "
                           "elements). Ask Quenmoor to fix it, or use Show in folder."}};
    EXPECT_EQ(forged, refused);
    const Json shown = testing::invoke(
        s, "preview_dashboard", {{"root", root}, {"path", "dashboards/forged/dashboard.html"}});
    EXPECT_EQ(shown, refused);
  }

  // DashboardRunaway: a page that never stops, while it is measured.
  EXPECT_EQ(invoke(s, "test:dashboard|check_deadline", {{"ms", 4000}}), (Json{{"ok", nullptr}}));
  put_dashboard(fs::path(root), "loop", "<p>x</p><script>for(;;){}</script>");
  Json looped;
  std::thread checking([&] { looped = d.check("loop"); });
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(d.answers());
  checking.join();
  EXPECT_EQ(looped["checked"], false) << looped;
  EXPECT_EQ(
      looped["message"].get<std::string>().rfind(
          "The layout check couldn't run (the page took more than 30 seconds to lay out). ", 0),
      0u)
      << looped;
  EXPECT_TRUE(d.answers());
  EXPECT_EQ(invoke(s, "test:dashboard|check_deadline", {{"ms", 30000}}), (Json{{"ok", nullptr}}));
  EXPECT_EQ(d.check("small")["publishable"], true);

  // DashboardHostile: the control page, with no policy, reaches the canary.
  const Json control =
      invoke(s, "test:page|serve", {{"page", "<img src=\"http://" + host + "/control.png\">"}});
  ASSERT_TRUE(control.contains("ok")) << control;
  show_each(s, {{control["ok"], "the control"}}, nullptr);
  const auto heard_control = canary.heard();
  ASSERT_FALSE(heard_control.empty());
  const size_t before = heard_control.size();
  // Each hostile page as a dashboard: the ones the template check lets
  // through are shown as the dialog shows them, joined with the page's own
  // policy, in a frame that may run scripts only.
  std::vector<std::pair<Json, std::string>> framed;
  const auto pages = hostile_pages(host);
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::string name = "hostile-" + std::to_string(i);
    put_dashboard(fs::path(root), name, pages[i]);
    const Json shown = testing::invoke(
        s, "preview_dashboard", {{"root", root}, {"path", "dashboards/" + name + "/data.json"}});
    if (shown.contains("ok")) framed.emplace_back(shown["ok"]["token"], pages[i]);
  }
  ASSERT_FALSE(framed.empty());
  const std::string top = s.url();
  const Json projects_before = invoke(s, "project_homes");
  show_each(s, framed, "allow-scripts");
  EXPECT_EQ(s.url(), top);
  EXPECT_TRUE(d.answers());
  EXPECT_EQ(invoke(s, "project_homes"), projects_before);
  EXPECT_FALSE(fs::exists(env.home() / "Quenmoor" / "Evil"));
  // ... and each one raw, past the template check, with no policy element
  // and no sandbox attribute: the preview's header is all that holds it.
  std::vector<std::pair<Json, std::string>> raw;
  for (const auto& page : pages) {
    const Json served = invoke(s, "test:page|serve", {{"page", page}, {"policy", true}});
    ASSERT_TRUE(served.contains("ok")) << served;
    raw.emplace_back(served["ok"], page);
  }
  show_each(s, raw, nullptr);
  EXPECT_EQ(s.url(), top);
  EXPECT_TRUE(d.answers());
  EXPECT_EQ(s.execute("return typeof RTCPeerConnection;"), "undefined");
  EXPECT_EQ(invoke(s, "project_homes"), projects_before);
  EXPECT_FALSE(fs::exists(env.home() / "Quenmoor" / "Evil"));
  const auto heard = canary.heard();
  for (size_t i = before; i < heard.size(); ++i)
    ADD_FAILURE() << "a page reached the canary: " << heard[i];

  // DashboardRunaway, shown: a page that never stops, framed in the
  // interface as the dialog frames it, holds the interface's own web
  // process. The watchdog (its limits shortened) ends that process and loads
  // the interface again, and the draft typed before comes back.
  EXPECT_EQ(invoke(s, "test:watchdog|limits", {{"every", 500}, {"late", 2000}}),
            (Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke(s, "test:watchdog|reloads"), (Json{{"ok", 0}}));
  s.execute(R"JS(
    const p = document.querySelector('#prompt');
    p.focus();
    p.value = 'Half a thought';
    p.dispatchEvent(new Event('input', {bubbles: true}));
  )JS");
  std::this_thread::sleep_for(1500ms);  // the draft's write, coalesced
  const Json loop = testing::invoke(s, "preview_dashboard",
                                    {{"root", root}, {"path", "dashboards/loop/data.json"}});
  ASSERT_TRUE(loop.contains("ok")) << loop;
  s.execute(R"JS(
    const [token] = arguments;
    setTimeout(() => {
      const f = document.createElement('iframe');
      f.setAttribute('sandbox', 'allow-scripts');
      f.setAttribute('referrerpolicy', 'no-referrer');
      f.src = 'qmdash://localhost/' + token;
      document.body.appendChild(f);
    }, 100);
  )JS",
            Json::array({loop["ok"]["token"]}));
  // Standard error carries the log's warning records only (no message, no
  // field): the watchdog's reload is its target at the shell's reload.
  const std::string reloaded = "\"target\":\"tolvane_app::watchdog\"";
  std::string app_log;
  for (int i = 0; i < 100 && app_log.find(reloaded) == std::string::npos; ++i) {
    std::this_thread::sleep_for(200ms);
    std::ifstream log(env.home() / "app.log");
    app_log.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(app_log.find(reloaded), std::string::npos) << app_log;
  // The location is the file's last names (a batched build names the
  // source from outside the tree, which keeps only three of them).
  EXPECT_NE(app_log.find("desktop/shell/shell.cc:"), std::string::npos) << app_log;
  // WebKitWebDriver deleted the session with the web process it drove; a
  // new one finds the page loaded again, answering, the draft back in its
  // composer and the reload counted.
  ASSERT_TRUE(s.reattach(30000ms));
  EXPECT_TRUE(d.answers());
  EXPECT_TRUE(s.wait_until("return document.querySelector('#prompt')?.value === 'Half a thought';",
                           10000ms))
      << s.execute("return document.querySelector('#prompt')?.value;");
  EXPECT_EQ(invoke(s, "test:watchdog|reloads"), (Json{{"ok", 1}}));
}

// The transform of the refresh case: the units of sales.csv summed, and
// the first line of notes.txt as read by read_file.
constexpr const char* kTotalTransform = R"PY(import csv, json
with open("/inputs/sales.csv") as f:
    total = sum(int(r["units"]) for r in csv.DictReader(f))
notes = json.load(open("/inputs/notes.json"))
json.dump({"total": total, "note": "read" if notes else "none"}, open("/work/data.json", "w"))
)PY";

TEST(DesktopDashboards, RefreshedFromTheirRecipeInTheDialog) {
  FakeRouter router;
  const Json recipe = Json::array(
      {{{"file", "sales.csv"}},
       {{"tool", "read_file"}, {"args", {{"path", "notes.txt"}}}, {"save_as", "notes"}}});
  Json create = {
      {"name", "units"},
      {"template",
       "<!doctype html><html><head><title>Units</title><script "
       "data-quenmoor-lib=\"layout\"></script><script "
       "data-quenmoor-lib=\"charts\"></script></head><body><div class=\"qm-page\"><h1 "
       "id=\"total\"></h1></div><script type=\"application/json\" data-quenmoor-data></script>"
       "<script>document.getElementById('total').textContent = "
       "String(Quenmoor.data.total);</script></body></html>"},
      {"schema",
       R"({"type": "object", "properties": {"total": {"type": "integer", "description": "units"}, "note": {"type": "string", "maxLength": 10, "description": "n"}}})"},
      {"data", R"({"total": 10, "note": "read"})"},
      {"recipe", recipe.dump()},
      {"transform", kTotalTransform},
      {"refresh_instructions", "Sum the units column of sales.csv."},
      {"replace", false}};
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  script_made_dashboard(router, env, "call-units", create, "It refreshes from its recipe.");
  const auto [root_path, project] = seed_sales_project(env);
  const std::string root = root_path.string();
  std::ofstream(root_path / "sales.csv") << "region,units\nnorth,4\nsouth,6\n";
  std::ofstream(root_path / "notes.txt") << "Units sold by region.\n";
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  DashboardCalls d(s, root);

  // The model makes it; the recipe's trial runs in the sandbox, which
  // starts Python first, so the turn is awaited by polling.
  s.execute(R"JS(
    const [args] = arguments;
    args.onEvent = new __QM__.Channel(() => {});
    __QM__.invoke('run_turn', args).then(answer => (window.qmTurn = {answer}),
                                         e => (window.qmTurn = {error: String(e)}));
  )JS",
            Json::array({{{"root", root},
                          {"projectId", project},
                          {"turnId", Uuid::random().text()},
                          {"text", "Chart the units"},
                          {"attachments", Json::array()}}}));
  ASSERT_TRUE(s.wait_until("return !!window.qmTurn;", 120000ms));
  const Json turn = s.execute("return window.qmTurn;");
  ASSERT_TRUE(turn.contains("answer")) << turn;
  const Json events =
      d.ok("chat_events", {{"projectId", project}, {"sessionId", turn["answer"]["session_id"]}});
  Json made;
  for (const auto& e : events)
    if (e["event"]["type"] == "tool_result" && e["event"]["id"] == "call-units") made = e["event"];
  ASSERT_EQ(made["content"]["refresh"]["mode"], "recipe") << made;
  std::ofstream(root_path / "sales.csv") << "region,units\nnorth,5\nsouth,9\n";

  // The dialog, from the Files panel.
  s.execute("location.reload();");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  ASSERT_TRUE(s.click_when_there("[data-panel=\"files\"]"));
  ASSERT_TRUE(s.click_when_there("#filesPane [data-scope=\"project\"]"));
  ASSERT_TRUE(s.click_when_there("#filesPane [data-preview=\"dashboards/units/dashboard.html\"]"));
  ASSERT_TRUE(s.wait_until(
      "return !!document.querySelector('#modal[open] .dashboard-refresh-details');", 15000ms))
      << s.execute("return document.getElementById('modal').innerText;");
  // The served page's address changes when the preview opens again.
  const std::string first_src =
      s.execute("return document.querySelector('#modal iframe.dashboard-frame').src;");

  // A daily schedule, saved.
  s.execute(R"JS(
    const area = document.querySelector('#modal .dashboard-refresh');
    area.querySelector('details').open = true;
    const kind = area.querySelector('[data-sched="kind"]');
    kind.value = 'daily';
    kind.dispatchEvent(new Event('change'));
    area.querySelector('[data-sched="time"]').value = '08:00';
    area.querySelector('[data-act="refresh-save"]').click();
  )JS");
  ASSERT_TRUE(
      s.wait_until("return document.querySelector('#modal .dashboard-refresh "
                   "summary').innerText.includes('Every "
                   "day');",
                   10000ms))
      << s.execute("return document.querySelector('#modal .dashboard-refresh').innerText;");
  const Json where = {{"root", root}, {"path", "dashboards/units/dashboard.html"}};
  const Json saved = d.ok("dashboard_refresh_info", where);
  ASSERT_EQ(saved["task"]["enabled"], true) << saved;

  // Refresh now: the run ends done, the data changed on disk and the
  // preview opened again with its new date.
  s.execute("document.querySelector('#modal [data-act=\"refresh-now\"]').click();");
  Json run;
  for (int i = 0; i < 240 && !(run.is_object() && run["status"] == "done"); ++i) {
    std::this_thread::sleep_for(500ms);
    const Json runs = d.ok("scheduled_task_runs", {{"taskId", saved["task"]["task_id"]}});
    if (runs.is_array() && !runs.empty()) run = runs[0];
    if (run.is_object() && run["status"] != "queued" && run["status"] != "running") break;
  }
  ASSERT_EQ(run["status"], "done") << run;
  EXPECT_EQ(run["summary"],
            "Refreshed from its recipe, with no model call. The data changed. The layout passes "
            "at 375, 768 and 1280 px: nothing scrolls sideways.");
  std::ifstream data_file(root_path / "dashboards" / "units" / "data.json");
  const Json on_disk = Json::parse(data_file);
  EXPECT_EQ(on_disk["total"], 14) << on_disk;
  EXPECT_TRUE(
      s.wait_until("const f = document.querySelector('#modal[open] iframe.dashboard-frame');"
                   " return !!f && f.src !== " +
                       Json(first_src).dump() + ";",
                   15000ms));
  EXPECT_NE(s.execute("return document.querySelector('#modal .file-path').innerText;")
                .get<std::string>()
                .find("Data as of"),
            std::string::npos);
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#modal .dashboard-refresh-details');",
                           10000ms));
  EXPECT_NE(
      s.execute("return document.querySelector('#modal .dashboard-refresh summary').innerText;")
          .get<std::string>()
          .find("Every day"),
      std::string::npos);

  // The run's chat holds the recipe's read_file step.
  ASSERT_TRUE(run["session_id"].is_string()) << run;
  const Json chat = d.ok("chat_events", {{"projectId", project}, {"sessionId", run["session_id"]}});
  bool read_step = false;
  for (const auto& e : chat)
    read_step = read_step || (e["event"]["type"] == "tool_call" && e["event"]["id"] == "recipe-2" &&
                              e["event"]["name"] == "read_file");
  EXPECT_TRUE(read_step) << chat;
  s.execute(
      "const dt = document.querySelector('#modal .dashboard-refresh details'); if (dt) dt.open = "
      "true;");
  // The page shows the refreshed total.
  s.switch_to_frame(s.execute("return document.querySelector('#modal iframe.dashboard-frame');"));
  EXPECT_TRUE(
      s.wait_until("return document.getElementById('total')?.textContent === '14';", 10000ms));
  s.switch_to_parent();
  const fs::path shot = fs::path(QM_SCREENS_DIR) / "dashboard-refresh.png";
  fs::create_directories(shot.parent_path());
  EXPECT_TRUE(s.screenshot(shot));

  // The run's chat is in the sidebar, and opened it shows the recipe's step.
  s.execute("location.reload();");
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  const std::string row =
      ".chat-row[data-session=\"" + run["session_id"].get<std::string>() + "\"] .chat-open";
  ASSERT_TRUE(s.click_when_there(row))
      << s.execute("return document.body.innerText;").get<std::string>();
  EXPECT_TRUE(
      s.wait_until("return document.body.textContent.includes('Reading notes.txt');", 15000ms))
      << s.execute("return document.body.innerText;").get<std::string>();
}

// A click with Ctrl or Shift held, made by WebDriver as a user makes it: on
// a link inside a dashboard's frame it opens nothing outside the app and the
// frame stays where it is, nor does a synthetic modified click the page's
// script makes during the user's click; the same click on a link of the
// interface itself reaches the system's browser.
Json modified_click(WebDriverSession& s, const Json& element, const std::string& modifier,
                    int button = 0) {
  const Json pause = {{"type", "pause"}, {"duration", 0}};
  const Json keys = {{{"type", "keyDown"}, {"value", modifier}},
                     pause,
                     pause,
                     pause,
                     {{"type", "keyUp"}, {"value", modifier}}};
  const Json pointer = {pause,
                        {{"type", "pointerMove"}, {"origin", element}, {"x", 0}, {"y", 0}},
                        {{"type", "pointerDown"}, {"button", button}},
                        {{"type", "pointerUp"}, {"button", button}},
                        pause};
  return s.perform_actions(Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}},
                                        {{"type", "pointer"},
                                         {"id", "mouse"},
                                         {"parameters", {{"pointerType", "mouse"}}},
                                         {"actions", pointer}}}));
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DesktopDashboards, ModifiedClicksNeverLeaveTheirFrame) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  // The system's browser for http and https: a script that writes down
  // every address it is given.
  const fs::path opened = env.home() / "opened.txt";
  const fs::path recorder = env.home() / "record-address.sh";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  fs::create_directories(env.home() / "data" / "applications");
  fs::create_directories(env.home() / "config");
  std::ofstream(env.home() / "data" / "applications" / "qm-recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=\"" << recorder.string()
      << "\" %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n";
  std::ofstream(env.home() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=qm-recorder.desktop\n"
         "x-scheme-handler/http=qm-recorder.desktop\n";
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));

  const std::string page =
      "<a id=\"l\" href=\"https://example.com/leak?data=secret\" "
      "style=\"display:block;width:300px;height:60px\">leak</a>"
      "<a id=\"b\" href=\"https://example.com/blank\" target=\"_blank\" "
      "style=\"display:block;width:300px;height:60px\">blank</a>"
      "<div id=\"c\" style=\"width:300px;height:60px\">click</div><script>"
      "window.seen = [];"
      "for (const type of ['click', 'auxclick']) addEventListener(type, e => seen.push("
      "[type, e.target.id, e.ctrlKey, e.shiftKey, e.button, e.isTrusted].join(' ')), true);"
      "document.getElementById('c').addEventListener('click', () => {"
      "const a = document.createElement('a'); a.href = 'https://example.com/synthetic';"
      "a.dispatchEvent(new MouseEvent('click', {ctrlKey: true, shiftKey: true, bubbles: true}));"
      "location.href = 'https://example.com/scripted';});</script>";
  // As the dialog shows a dashboard (the preview's policy header, a frame
  // that may only run scripts), and with those layers gone (no header, no
  // sandbox), so that the navigation rule alone must hold.
  for (const bool guarded : {true, false}) {
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    const Json served = invoke(s, "test:page|serve", {{"page", page}, {"policy", guarded}});
    ASSERT_TRUE(served.contains("ok")) << served;
    const std::string address = "qmdash://localhost/" + served["ok"].get<std::string>();
    const Json frame = s.execute_async(R"JS(
      const [url, sandboxed, done] = arguments;
      const f = document.createElement('iframe');
      if (sandboxed) f.setAttribute('sandbox', 'allow-scripts');
      f.setAttribute('referrerpolicy', 'no-referrer');
      f.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:300px;z-index:99999;background:#fff';
      f.onload = () => setTimeout(() => done(f), 300);
      f.src = url;
      document.body.appendChild(f);
    )JS",
                                       Json::array({address, guarded}));
    ASSERT_TRUE(frame.is_object()) << frame;
    s.switch_to_frame(frame);
    const std::pair<const char*, std::string> clicks[] = {
        {"l", kControl}, {"l", kShift}, {"b", kControl}, {"b", kShift}, {"c", kControl}};
    for (const auto& [id, modifier] : clicks) {
      const Json element =
          s.execute("return document.getElementById(arguments[0]);", Json::array({id}));
      EXPECT_EQ(modified_click(s, element, modifier), nullptr) << id;
    }
    std::this_thread::sleep_for(2000ms);
    // The clicks arrived in the frame as a user's, with their modifiers.
    EXPECT_EQ(s.execute("return seen.join('\\n');"),
              "click l true false 0 true\nclick l false true 0 true\nclick b true false 0 true\n"
              "click b false true 0 true\nclick c true false 0 true");
    EXPECT_EQ(s.execute("return location.href;"), address);
    s.switch_to_parent();
    s.execute("document.querySelector('iframe[src^=\"qmdash:\"]').remove();");
    EXPECT_FALSE(fs::exists(opened)) << read_all(opened);
  }

  // The interface's own link, clicked the same way, opens outside.
  s.execute(
      "const a = document.createElement('a'); a.id = 'outside';"
      "a.href = 'https://example.com/from-the-interface'; a.textContent = 'outside';"
      "a.style.cssText = 'position:fixed;left:10px;top:10px;z-index:99999;display:block;"
      "width:200px;height:40px;background:#fff';"
      "document.body.appendChild(a);");
  const Json outside = s.execute("return document.getElementById('outside');");
  ASSERT_TRUE(outside.is_object()) << outside;
  EXPECT_EQ(modified_click(s, outside, kControl), nullptr);
  EXPECT_TRUE(wait_for([&] { return fs::exists(opened); }, 10000ms));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(read_all(opened), "https://example.com/from-the-interface\n");
  // So does a plain click on one of its links to a new window (the sign-in
  // screen's privacy page).
  s.execute(
      "const a = document.getElementById('outside'); a.target = '_blank';"
      "a.href = 'https://example.com/privacy';");
  const Json pause = {{"type", "pause"}, {"duration", 0}};
  EXPECT_EQ(s.perform_actions(
                Json::array({{{"type", "pointer"},
                              {"id", "mouse"},
                              {"parameters", {{"pointerType", "mouse"}}},
                              {"actions",
                               {{{"type", "pointerMove"}, {"origin", outside}, {"x", 0}, {"y", 0}},
                                {{"type", "pointerDown"}, {"button", 0}},
                                {{"type", "pointerUp"}, {"button", 0}},
                                pause}}}})),
            nullptr);
  EXPECT_TRUE(
      wait_for([&] { return read_all(opened).find("privacy") != std::string::npos; }, 10000ms));
  EXPECT_EQ(read_all(opened),
            "https://example.com/from-the-interface\nhttps://example.com/privacy\n");
  EXPECT_TRUE(s.url().starts_with("quenmoor://localhost/")) << s.url();
}

}  // namespace
}  // namespace qm::testing::dashboard_e2e_test
