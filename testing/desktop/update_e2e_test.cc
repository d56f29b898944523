// An update in the real application, run from the installed form: the check
// against the fake update service over TLS, the download with its events,
// the install that turns `current`, and the resource table's close; then the
// whole update as a user sees it, from an install made by scripts/install to
// the next version's first start, with a scheduled run in the way and a
// tampered bundle after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "desktop/state/store_cell.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "fake_updates/fake_updates.h"
#include "harness.h"
#include "keys/keychain.h"
#include "store/store.h"
#include "tools/project_config.h"
#include "update_kit.h"

namespace qm::testing::update_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace kit = qm::updates::kit;
using namespace std::chrono_literals;

// The application's executable as version 0.12.0 of a program folder.
fs::path install_app(const fs::path& data_home) {
  // The folder layout is the one an install has, versions/0.12.0/bin/quenmoor, with `current`
  // beside `versions`. The function returns the folder that holds both, so callers can read
  // `current` and `previous` directly under it.
  const fs::path bin = data_home / "quenmoor" / "versions" / "0.12.0" / "bin";
  fs::create_directories(bin);
  std::error_code ec;
  // A hard link saves copying the whole executable. It can't cross file systems, so an error there
  // falls back to a real copy.
  fs::create_hard_link(desktop_binary(), bin / "quenmoor", ec);
  if (ec) fs::copy_file(desktop_binary(), bin / "quenmoor");
  // The link's target is relative, resolved from the folder the link sits in. That is why
  // read_symlink later gives plain text such as "versions/0.13.0" and not a full path.
  fs::create_directory_symlink("versions/0.12.0", data_home / "quenmoor" / "current");
  return data_home / "quenmoor";
}

// A single script makes the whole run of bridge calls and returns their outcomes as one object,
// which the checks then take apart. The bundle holds a small probe program rather than the
// application, so the restart at the end is judged by the file that program leaves.
TEST(UpdateE2e, CheckDownloadInstallFromTheInstalledForm) {
  DesktopEnvironment env;
  FakeUpdates fake;
  kit::TempDir work;
  const auto key = kit::make_key(work.path, "release");
  const auto bundle = kit::package(work.path, key, "0.13.0");
  // The answer is registered under the version that asks, 0.12.0, and offers 0.13.0. The manifest
  // carries the bundle's signature, made with the same key that is given to the application below.
  fake.answer_feed("0.12.0", FeedReply::manifest(Json{{"version", "0.13.0"},
                                                      {"notes", "Smaller."},
                                                      {"url", fake.serve_bundle("q", bundle.bytes)},
                                                      {"signature", bundle.signature}}));
  const fs::path root = install_app(env.home() / "data");
  // The update service speaks TLS under its own authority, so the certificate has to be on disk
  // and named in the environment before the session starts the application.
  kit::write_file(env.home() / "ca.pem", fake.ca_pem());
  env.set("QUENMOOR_TEST_CA_FILE", (env.home() / "ca.pem").string());
  env.set("QUENMOOR_TEST_UPDATE_ENDPOINT", fake.base_url());
  env.set("QUENMOOR_TEST_UPDATE_KEY", key.setting);
  env.set("QM_PROBE_RECORD", (env.home() / "restarted").string());

  // Started through `current`, as a launcher would, so the running copy is the one inside
  // versions/0.12.0.
  WebDriverSession s(env, {}, root / "current" / "bin" / "quenmoor");
  // Two resource ids are in play: `found.rid` from the check and `staged` from the download.
  // Installing with the first must be refused and with the second must work. Closing `found.rid`
  // succeeds once and fails the second time. The two expected refusals are caught where they
  // happen; any other failure reaches the last catch and comes back as `error`.
  const Json got = s.execute_async(R"JS(
    const done = arguments[0];
    (async () => {
      const found = await __QM__.invoke('plugin:updater|check');
      const events = [];
      const ch = new __QM__.Channel(m => events.push(m));
      const staged = await __QM__.invoke('update_download', {rid: found.rid, onEvent: ch});
      let wrong = null;
      try { await __QM__.invoke('update_install', {rid: found.rid}); } catch (e) { wrong = String(e); }
      const installed = await __QM__.invoke('update_install', {rid: staged});
      const closed = await __QM__.invoke('core:resources|close', {rid: found.rid});
      let closedAgain = null;
      try { await __QM__.invoke('core:resources|close', {rid: found.rid}); } catch (e) { closedAgain = String(e); }
      done({found, staged, events, wrong, installed, closed, closedAgain});
    })().catch(e => done({error: String(e)}));
  )JS");
  // The checks that follow read keys that are set when the whole script succeeds, so an error has
  // to end the test here.
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(got["found"]["version"], "0.13.0");
  EXPECT_EQ(got["found"]["body"], "Smaller.");
  const Json& events = got["events"];
  // Three is the least that shows progress: the start, at least one event between, and the finish.
  ASSERT_GE(events.size(), 3u) << got;
  // The whole object is compared, so the announced length must equal the bundle's real size and no
  // extra field may appear.
  EXPECT_EQ(events.front(),
            (Json{{"event", "Started"}, {"data", {{"contentLength", bundle.bytes.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  // The id is written into the message as a number: for a rid of 7 the text is "The resource id 7
  // is invalid." An id of the wrong kind gets the same words as one already closed, which
  // `closedAgain` checks.
  EXPECT_EQ(got["wrong"], "The resource id " + got["found"]["rid"].dump() + " is invalid.");
  EXPECT_TRUE(got["installed"].is_null()) << got;
  EXPECT_TRUE(got["closed"].is_null()) << got;
  EXPECT_EQ(got["closedAgain"], "The resource id " + got["found"]["rid"].dump() + " is invalid.");
  // The running copy is still the old one; what launchers start is the new one.
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.13.0");
  EXPECT_EQ(kit::current_answer(root), "0.13.0");
  // The version that was replaced stays reachable through `previous`.
  EXPECT_EQ(fs::read_symlink(root / "previous"), "versions/0.12.0");
  const auto feed = fake.requests();
  ASSERT_FALSE(feed.empty());
  // The path ends in the version that is running, which is why the feed's answer was registered
  // under 0.12.0. The platform part is written out, so this check expects a 64-bit x86 Linux
  // machine.
  EXPECT_EQ(feed.front().path, "/update/stable/linux/x86_64/0.12.0");

  // A restart starts what `current` names, not this executable again: here
  // the bundle's small program, which records that it was started.
  const pid_t pid = s.app_pid();
  // Both outcomes of the call finish the script, and its result is not looked at. What counts is
  // what the restart leaves behind, checked next.
  s.execute_async(
      "const d = arguments[0]; __QM__.invoke('plugin:process|restart').then(() => d(1), () => "
      "d(0));");
  const fs::path record = env.home() / "restarted";
  // Both halves are needed: the record shows that the new program ran, and the vanished pid shows
  // that the old copy did not live on beside it.
  EXPECT_TRUE(wait_for([&] { return fs::exists(record) && process_gone(pid); }, 20000ms));
  EXPECT_NE(kit::read_file(record).find("--test-harness"), std::string::npos);
}

// A program tree as scripts/package takes it: `binary` as bin/quenmoor and
// the build's resource folder.
fs::path program_tree(const fs::path& folder, const std::string& name, const fs::path& binary) {
  // The name keeps trees apart inside one work folder, so two builds can be laid out side by side.
  const fs::path tree = folder / name;
  fs::create_directories(tree / "bin");
  std::error_code ec;
  fs::create_hard_link(binary, tree / "bin" / "quenmoor", ec);
  if (ec) fs::copy_file(binary, tree / "bin" / "quenmoor");
  fs::create_directories(tree / "share" / "quenmoor");
  // Without the recursive option, fs::copy would take just the files directly in the resource
  // folder and leave its subfolders out.
  fs::copy(QM_RESOURCES_DIR, tree / "share" / "quenmoor", fs::copy_options::recursive);
  return tree;
}

// The archive lands beside the tree, not in it: the tree work/a with version 1.2.3 gives
// work/quenmoor-1.2.3.tar.gz. The version in the name keeps two bundles from overwriting each
// other, and the signature is later read from the same path with .minisig added.
fs::path package_tree(const fs::path& tree, const std::string& version,
                      const kit::SigningKey& key) {
  const fs::path out = tree.parent_path() / ("quenmoor-" + version + ".tar.gz");
  kit::run_or_throw(std::string(QM_PACKAGE_SCRIPT) + " --tree " + tree.string() + " --version " +
                    version + " --out " + out.string() + " --key " + key.secret_file.string());
  return out;
}

// The store the installed application opens, before it starts: automatic
// updates off, a connections reset notice, and a project with one task.
struct UpdateSeed {
  // The saved task's id, which the test needs to start a run and to ask how it went.
  std::string task_id;
};

// This writes straight to the database file through the store's own classes, so it must run after
// the keyring is up and before the application starts. The cell and the handle are locals, gone
// when the function returns. A failed step throws, which ends the test before it can run on half a
// seed.
UpdateSeed seed_update_store(DesktopEnvironment& env) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  // The libsecret keychain finds its service over the session bus, so this process needs the test
  // environment's bus address first; otherwise it would talk to another keyring than the
  // application does.
  desktop::StoreCell cell(env.home() / "data" / "Tolvane Co" / "events.db",
                          std::make_shared<keys::LibsecretKeychain>());
  auto store = cell.handle();
  if (!store.ok()) throw std::runtime_error(store.error());
  const auto root = env.home() / "Quenmoor" / "Ledger";
  fs::create_directories(root);
  // The layout supplies the project's id. The same id goes into the known projects and into the
  // task, which ties the task to this project.
  auto layout = tools::create_project_layout(root.string(), "Ledger");
  if (!layout.ok()) throw std::runtime_error(layout.error().message);
  (void)(*store)->kv_set("quenmoor.project-paths", Json::array({root.string()}).dump());
  (void)(*store)->kv_set(
      "quenmoor.known-projects",
      Json{{root.string(), {{"id", layout->id.text()}, {"title", "Ledger"}}}}.dump());
  (void)(*store)->kv_set("settings.auto_update", "off");
  if (auto added = (*store)->add_notice(store::AppNoticeKind::connections_reset); !added.ok())
    throw std::runtime_error(added.error().headline());
  // No schedule is set here: the run in this test starts when the test asks for it.
  store::ScheduledTask t;
  t.task_id = Uuid::random().text();
  t.project_id = layout->id.text();
  t.project_root = root.string();
  t.name = "Month-end close";
  t.prompt = "Summarise the month.";
  t.enabled = true;
  // One instant, cut to whole microseconds, fills all three times, so they are equal to one
  // another.
  t.active_since = t.created_at = t.updated_at =
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  if (auto saved = (*store)->save_task(t); !saved.ok())
    throw std::runtime_error(saved.error().headline());
  return {t.task_id};
}

// Gives an empty string for a hidden banner and its title otherwise. The checks print it on
// failure, to show what the banner said instead.
constexpr const char* kBannerText =
    "const b = document.getElementById('updateBanner'); return b.hidden ? '' : "
    "b.querySelector('strong').textContent;";

// The banner must be visible and its title must match exactly. Dumping the title as JSON gives a
// quoted and escaped literal that can be placed in the script as it is.
bool banner_reads(WebDriverSession& s, const std::string& title,
                  std::chrono::milliseconds deadline) {
  return s.wait_until(
      "const b = document.getElementById('updateBanner'); return !b.hidden && "
      "b.querySelector('strong').textContent === " +
          Json(title).dump() + ";",
      deadline);
}

// The kernel's link names the real file, with `current` already resolved to a version folder. The
// error code overload returns an empty path once the process is gone, so a comparison in a polling
// loop is false instead of throwing.
fs::path exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

// Waits for a card slot as well as the click, so a caller that then looks for a notice, or for its
// absence, looks at a section that has been drawn.
bool open_connections(WebDriverSession& s) {
  s.execute("document.getElementById('settingsBtn').click();");
  return s.click_when_there("#modal [data-section=connections]") &&
         s.wait_until("return !!document.querySelector('#modal .connections [data-card-slot]');",
                      15000ms);
}

// The stages build on one another and share one home folder, store and install: version `a` is
// installed and seeded, updated to `b`, started again as `b`, then offered a bad bundle. Most
// steps are therefore ASSERTs, since a later stage means nothing if an earlier one failed.
TEST(UpdateE2e, AnInstalledAppUpdatesToTheNextBuildOnlyWhenNothingIsLost) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  const std::string a = QM_APP_VERSION, b = QM_APP_VERSION_NEXT;
  FakeUpdates fake;
  FakeRouter router;
  kit::TempDir work;
  const auto key = kit::make_key(work.path, "release");
  const fs::path bundle_a = package_tree(program_tree(work.path, "a", desktop_binary()), a, key);
  const fs::path bundle_b =
      package_tree(program_tree(work.path, "b", QM_DESKTOP_NEXT_BINARY), b, key);
  // HOME and XDG_DATA_HOME are replaced for the script, so it installs into the test's own folders
  // and not into those of the user running the test.
  kit::run_or_throw("env HOME=" + env.home().string() +
                    " XDG_DATA_HOME=" + env.env()["XDG_DATA_HOME"] + " " + QM_INSTALL_SCRIPT +
                    " --key " + key.public_file.string() + " " + bundle_a.string() + " >/dev/null");
  const fs::path root = fs::path(env.env()["XDG_DATA_HOME"]) / "quenmoor";
  ASSERT_EQ(fs::read_symlink(root / "current"), "versions/" + a);
  // Kept in memory because the bytes are used twice: served whole now, and with one byte changed
  // at the end.
  const std::string b_bytes = kit::read_file(bundle_b);
  // The notes hold Markdown on purpose: the bold word is looked for later as a <strong> element in
  // the notes dialog.
  fake.answer_feed(
      a, FeedReply::manifest(Json{{"version", b},
                                  {"notes", "**Faster** start, and a calmer sidebar."},
                                  {"url", fake.serve_bundle("b", b_bytes)},
                                  {"signature", kit::read_file(bundle_b.string() + ".minisig")}}));
  const UpdateSeed seed = seed_update_store(env);
  kit::write_file(env.home() / "ca.pem", fake.ca_pem());
  env.set("QUENMOOR_TEST_CA_FILE", (env.home() / "ca.pem").string());
  env.set("QUENMOOR_TEST_UPDATE_ENDPOINT", fake.base_url());
  env.set("QUENMOOR_TEST_UPDATE_KEY", key.setting);
  env.set("QUENMOOR_TEST_ROUTER_URL", router.base_url());
  env.set("QUENMOOR_TEST_ROUTER_TOKEN", "e2e-update-token");
  const fs::path screens = QM_SCREENS_DIR;

  // Held by pointer because the session has to be ended and a second one started partway through
  // the test.
  auto s = std::make_unique<WebDriverSession>(env, std::vector<std::string>{},
                                              root / "current" / "bin" / "quenmoor");
  const pid_t pid = s->app_pid();
  ASSERT_EQ(exe_of(pid), root / "versions" / a / "bin" / "quenmoor");
  ASSERT_TRUE(s->wait_until("return document.body.dataset.ready === 'ready';", 30000ms));

  // The notice seeded before the start, at the top of Settings › Connections.
  ASSERT_TRUE(open_connections(*s));
  ASSERT_TRUE(
      s->wait_until("return !!document.querySelector('.connections > .connections-notices "
                    ".app-notice[data-kind=connections_reset]');",
                    10000ms));
  const std::string notice = s->execute(
      "return document.querySelector('.connections-notices .app-notice p').textContent;");
  // The date's form depends on the locale, so the pattern leaves it loose. In "Tuesday, March 3,
  // 9:05 AM", \w+ takes the weekday, [\w ,]+ takes "March 3," and the optional group takes " AM";
  // a 24-hour time matches without that group.
  EXPECT_TRUE(std::regex_match(
      notice, std::regex("Quenmoor couldn't read its list of connected accounts on \\w+, [\\w ,]+ "
                         "\\d+:\\d+( [AP]M)?, so the list was reset\\. Connect your accounts "
                         "again to use them\\.")))
      << notice;
  EXPECT_TRUE(picture(*s, screens, "update-connections-notice"));
  s->execute("document.querySelector('.connections-notices [data-act=dismiss-notice]').click();");
  ASSERT_TRUE(s->wait_until("return !document.querySelector('.connections-notices .app-notice');",
                            10000ms));
  s->execute("location.reload();");
  ASSERT_TRUE(s->wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  ASSERT_TRUE(open_connections(*s));
  // The reload above makes the page ask for its notices afresh, so this shows that the dismissal
  // was kept and was not just a change to the page. A pass takes the full two seconds, as the wait
  // has to run out.
  EXPECT_FALSE(s->wait_until("return !!document.querySelector('.connections-notices .app-notice');",
                             2000ms));
  s->press(kEscape);

  // Automatic updates off: found, fetched on a click, then ready.
  s->execute(R"JS(
    window.__bannerSeen = [];
    const b = document.getElementById('updateBanner');
    new MutationObserver(() => {
      const t = b.hidden ? '' : b.textContent;
      if (window.__bannerSeen[window.__bannerSeen.length - 1] !== t) window.__bannerSeen.push(t);
    }).observe(b, {subtree: true, childList: true, characterData: true, attributes: true});
    document.getElementById('checkUpdatesBtn').click();
  )JS");
  ASSERT_TRUE(banner_reads(*s, "Update available", 20000ms)) << s->execute(kBannerText);
  EXPECT_EQ(s->execute("return document.querySelector('#updateBanner span').textContent;"),
            "Download version " + b);
  s->execute("document.querySelector('#updateBanner button').click();");
  ASSERT_TRUE(banner_reads(*s, "Restart to update", 60000ms)) << s->execute(kBannerText);
  const Json seen = s->execute("return window.__bannerSeen;");
  bool percent = false;
  // Progress can come and go between two polls, so the check reads the texts the observer
  // collected. textContent joins the banner's elements without spaces, hence a form like
  // "Downloading update42% of version" followed by the number.
  for (const auto& t : seen)
    percent = percent || std::regex_search(t.get<std::string>(),
                                           std::regex("^Downloading update\\d+% of version " + b));
  EXPECT_TRUE(percent) << seen;

  // A scheduled run going: the restart is refused with the task's name. The
  // router holds its reply a while.
  ScriptedReply reply = ScriptedReply::event_stream(
      message_start_event() + text_delta_event(0, "The month is closed.") + block_stop_event(0) +
      message_stop_event("end_turn") + metadata_event(12, 5));
  // The router holds back the start of its reply for six seconds, which keeps the run going while
  // the restart is tried and refused.
  reply.head_delay = 6000ms;
  router.push(reply);
  ASSERT_TRUE(invoke(*s, "scheduled_task_run_now", {{"taskId", seed.task_id}}).contains("ok"));
  // The request reaching the router proves that the run is under way; a click before that could
  // come too early to be refused.
  ASSERT_TRUE(router.wait_for_requests(1, 15000ms));
  s->execute("document.querySelector('#updateBanner button').click();");
  ASSERT_TRUE(
      s->wait_until("const t = document.getElementById('errorToast'); return !!t && "
                    "!t.hidden && t.textContent.startsWith('A scheduled run');",
                    10000ms));
  EXPECT_EQ(s->execute("return document.getElementById('errorToast').textContent;"),
            "A scheduled run of “Month-end close” is still going. Let it finish or stop it in its "
            "task, then restart to update.");
  // The refusal must leave the update ready, because the same button is pressed again once the run
  // is over.
  EXPECT_TRUE(banner_reads(*s, "Restart to update", 5000ms)) << s->execute(kBannerText);
  EXPECT_TRUE(picture(*s, screens, "update-restart-refused"));
  ASSERT_TRUE(wait_for(
      [&] {
        // The array and emptiness checks come before runs[0], so an answer without runs just leads
        // to another poll. Any status other than queued or running counts as ended.
        const Json runs = invoke(*s, "scheduled_task_runs", {{"taskId", seed.task_id}})["ok"];
        return runs.is_array() && !runs.empty() && runs[0]["status"] != "queued" &&
               runs[0]["status"] != "running";
      },
      30000ms));

  // Once the run has ended, the restart goes ahead into the next version.
  s->execute("document.querySelector('#updateBanner button').click();");
  // The restarted copy is ended at once, before its page gets far: the next
  // start, under a new session, is the one that shows the notes.
  EXPECT_TRUE(wait_for(
      [&] {
        // The pid is still the one from the first start: the restart swaps the program inside the
        // same process, so the change shows in its exe link and not in a new pid.
        if (exe_of(pid) != root / "versions" / b / "bin" / "quenmoor") return false;
        ::kill(pid, SIGTERM);
        return true;
      },
      30000ms))
      << exe_of(pid);
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/" + b);
  s.reset();
  // The old process must be gone before the next session, or the new start could meet an instance
  // that is still running.
  ASSERT_TRUE(wait_for([&] { return process_gone(pid); }, 20000ms));

  // The next version's first start shows its notes, once.
  s = std::make_unique<WebDriverSession>(env, std::vector<std::string>{},
                                         root / "current" / "bin" / "quenmoor");
  EXPECT_EQ(exe_of(s->app_pid()), root / "versions" / b / "bin" / "quenmoor");
  const std::string whats_new = "What’s new in Quenmoor " + b;
  ASSERT_TRUE(
      s->wait_until("const h = document.querySelector('#modal[open] #modalBody h2'); "
                    "return !!h && h.textContent === " +
                        Json(whats_new).dump() + ";",
                    30000ms));
  // The word stands in its own element, so the notes were rendered and not shown as raw Markdown.
  EXPECT_EQ(s->execute("return document.querySelector('#modalBody .release-notes strong')"
                       ".textContent;"),
            "Faster");
  EXPECT_TRUE(picture(*s, screens, "update-whats-new"));
  s->execute("document.querySelector('#modalBody [data-act=got-it]').click();");
  s->execute("location.reload();");
  ASSERT_TRUE(s->wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  // Another wait that is meant to run out: after the click on got-it, a reload must not bring the
  // notes back.
  EXPECT_FALSE(
      s->wait_until("return !!document.querySelector('#modal[open] .release-notes');", 3000ms));

  // A tampered bundle of the version after ends in Update failed; the
  // running version stays the one that starts.
  std::string tampered = b_bytes;
  // XOR with a value other than zero always changes the byte, and the length stays the same. The
  // signature sent along is still the one for the unchanged bundle, so the two no longer agree.
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x5a);
  // Registered under `b`, since that is now the version asking. The offer itself is well formed,
  // so the banner first reads "Update available" and the failure comes after the download is
  // started.
  fake.answer_feed(
      b, FeedReply::manifest(Json{{"version", "9.0.0"},
                                  {"notes", "Never shown."},
                                  {"url", fake.serve_bundle("c", tampered)},
                                  {"signature", kit::read_file(bundle_b.string() + ".minisig")}}));
  s->execute("document.getElementById('checkUpdatesBtn').click();");
  ASSERT_TRUE(banner_reads(*s, "Update available", 20000ms)) << s->execute(kBannerText);
  s->execute("document.querySelector('#updateBanner button').click();");
  EXPECT_TRUE(banner_reads(*s, "Update failed", 60000ms)) << s->execute(kBannerText);
  s->execute("document.getElementById('settingsBtn').click();");
  ASSERT_TRUE(s->click_when_there("#modal [data-section=about]"));
  EXPECT_TRUE(
      s->wait_until("const r = document.querySelector('#modal [data-update-row]'); return "
                    "!!r && r.querySelector('h4').textContent === 'Update failed';",
                    10000ms));
  EXPECT_TRUE(picture(*s, screens, "update-about-failed"));
  // The failed update must leave both the link and the version it answers with as they were.
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/" + b);
  EXPECT_EQ(kit::current_answer(root), b);
}

}  // namespace
}  // namespace qm::testing::update_e2e_test
