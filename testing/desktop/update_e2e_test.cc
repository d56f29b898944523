// An update in the real application, run from the installed form: the check
// against the fake update service over TLS, the download with its events,
// the install that turns `current`, and the resource table's close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fake_updates/fake_updates.h"
#include "harness.h"
#include "update_kit.h"

namespace qm::testing::update_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace kit = qm::updates::kit;
using namespace std::chrono_literals;

// The application's executable as version 0.12.0 of a program folder.
fs::path install_app(const fs::path& data_home) {
  const fs::path bin = data_home / "quenmoor" / "versions" / "0.12.0" / "bin";
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_hard_link(desktop_binary(), bin / "quenmoor", ec);
  if (ec) fs::copy_file(desktop_binary(), bin / "quenmoor");
  fs::create_directory_symlink("versions/0.12.0", data_home / "quenmoor" / "current");
  return data_home / "quenmoor";
}

TEST(UpdateE2e, CheckDownloadInstallFromTheInstalledForm) {
  DesktopEnvironment env;
  FakeUpdates fake;
  kit::TempDir work;
  const auto key = kit::make_key(work.path, "release");
  const auto bundle = kit::package(work.path, key, "0.13.0");
  fake.answer_feed("0.12.0", FeedReply::manifest(Json{{"version", "0.13.0"},
                                                      {"notes", "Smaller."},
                                                      {"url", fake.serve_bundle("q", bundle.bytes)},
                                                      {"signature", bundle.signature}}));
  const fs::path root = install_app(env.home() / "data");
  kit::write_file(env.home() / "ca.pem", fake.ca_pem());
  env.set("QUENMOOR_TEST_CA_FILE", (env.home() / "ca.pem").string());
  env.set("QUENMOOR_TEST_UPDATE_ENDPOINT", fake.base_url());
  env.set("QUENMOOR_TEST_UPDATE_KEY", key.setting);
  env.set("QM_PROBE_RECORD", (env.home() / "restarted").string());

  WebDriverSession s(env, {}, root / "current" / "bin" / "quenmoor");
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
  ASSERT_FALSE(got.contains("error")) << got;
  EXPECT_EQ(got["found"]["version"], "0.13.0");
  EXPECT_EQ(got["found"]["body"], "Smaller.");
  const Json& events = got["events"];
  ASSERT_GE(events.size(), 3u) << got;
  EXPECT_EQ(events.front(),
            (Json{{"event", "Started"}, {"data", {{"contentLength", bundle.bytes.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  EXPECT_EQ(got["wrong"], "The resource id " + got["found"]["rid"].dump() + " is invalid.");
  EXPECT_TRUE(got["installed"].is_null()) << got;
  EXPECT_TRUE(got["closed"].is_null()) << got;
  EXPECT_EQ(got["closedAgain"], "The resource id " + got["found"]["rid"].dump() + " is invalid.");
  // The running copy is still the old one; what launchers start is the new one.
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.13.0");
  EXPECT_EQ(kit::current_answer(root), "0.13.0");
  EXPECT_EQ(fs::read_symlink(root / "previous"), "versions/0.12.0");
  const auto feed = fake.requests();
  ASSERT_FALSE(feed.empty());
  EXPECT_EQ(feed.front().path, "/update/stable/linux/x86_64/0.12.0");

  // A restart starts what `current` names, not this executable again: here
  // the bundle's small program, which records that it was started.
  const pid_t pid = s.app_pid();
  s.execute_async(
      "const d = arguments[0]; __QM__.invoke('plugin:process|restart').then(() => d(1), () => "
      "d(0));");
  const fs::path record = env.home() / "restarted";
  EXPECT_TRUE(wait_for([&] { return fs::exists(record) && process_gone(pid); }, 20000ms));
  EXPECT_NE(kit::read_file(record).find("--test-harness"), std::string::npos);
}

}  // namespace
}  // namespace qm::testing::update_e2e_test
