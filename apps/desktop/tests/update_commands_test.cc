// The update commands over the dispatcher: the check's found update, the
// download's events and staged id, the install into a real program folder,
// and every wrong id, against the fake update service over TLS.
#include "commands_fixture.h"
#include "connectors_common/http.h"
#include "desktop/updates/updater.h"
#include "diagnostics/report_counters.h"
#include "fake_updates/fake_updates.h"
#include "update_kit.h"

namespace qm::desktop::update_commands_test {

using namespace command_testing;
namespace kit = qm::updates::kit;
using qm::testing::FakeReply;
using qm::testing::FakeRequest;
using qm::testing::FakeUpdates;
using qm::testing::FeedReply;

// Runs the update path from end to end: a check against a local TLS feed, a download that reports
// its progress and stages the bundle, and an install into a program folder made for the test. The
// check and the download each leave an entry in app_.resources, and its id is what the next step
// takes. Progress messages collect in the page channel. Failures are counted in report counters
// that outlast a single step, so tests compare the count before and after.
uint32_t failed_updates() {
  return diagnostics::report_counters().count_of(diagnostics::ReportCode::update_install_failed);
}

// Joins one updater to the fake service, a fresh signing key and a program folder at version
// 0.12.0. Commands sent with call and direct calls on updater_ work on the same object and the
// same app_.resources.
class UpdateCommands : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // The service's certificate comes from its own authority, so the client must be told to trust
    // that one for the TLS connection to succeed.
    client_ = kit::client_trusting(fake_.ca_pem());
    key_ = kit::make_key(work_.path, "app");
    root_ = kit::make_installed_form(work_.path, "0.12.0");
    UpdaterSettings s;
    s.endpoint = fake_.base_url();
    s.pubkey = key_.setting;
    // Must agree with the version of the folder made above and with the version the feed answers
    // are set for, or the check would ask for a feed that has no answer.
    s.current_version = "0.12.0";
    s.program_root = root_;
    s.staging_dir = updates::staging_folder(root_);
    // The program's path lies inside the root. A test below points it elsewhere, and the updater
    // then no longer counts as installed.
    s.executable = root_ / "current" / "bin" / "quenmoor";
    updates::InstallOptions quick;
    quick.probe_limit = std::chrono::seconds(5);
    // The updater gets a bare pointer, and client_ keeps the ownership, so the client has to live
    // as long as requests are made.
    updater_ = std::make_shared<Updater>(s, client_.get(), quick);
    state_.manage(Service::updater, updater_);
  }

  // The feed offers `announced` with `bundle` at its address; answers the check's rid.
  uint32_t offer(const std::string& announced, const kit::Bundle& bundle,
                 const std::string& name = "b.tar.gz") {
    const std::string url = fake_.serve_bundle(name, bundle.bytes);
    // The announced version is set apart from the bundle's content, which lets a test offer 0.14.0
    // with a bundle that holds 0.13.0.
    fake_.answer_feed("0.12.0", FeedReply::manifest(Json{{"version", announced},
                                                         {"notes", "What is new."},
                                                         {"url", url},
                                                         {"signature", bundle.signature}}));
    auto found = updater_->check(app_.resources, {});
    EXPECT_TRUE(found.ok()) << (found.ok() ? "" : found.error());
    // A function that returns a value cannot use ASSERT, so a failed check is recorded above and
    // answered with 0, which spares the lines below from reading a missing value.
    if (!found.ok() || found->is_null()) return 0;
    EXPECT_EQ((*found)["version"], announced);
    EXPECT_EQ((*found)["body"], "What is new.");
    return (*found)["rid"].get<uint32_t>();
  }

  // Messages are kept as text, so tests can compare key order too. Reading does not empty the
  // channel, so after a second download the earlier messages may still be in front.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& m : app_.page_channel->taken()) out.push_back(m.dump());
    return out;
  }

  // Declared first and so destroyed last, after the members that were set up with paths inside it.
  kit::TempDir work_;
  FakeUpdates fake_;
  std::unique_ptr<router::HttpClient> client_;
  kit::SigningKey key_;
  std::filesystem::path root_;
  std::shared_ptr<Updater> updater_;
};

TEST_F(UpdateCommands, CheckDownloadAndInstall) {
  const auto bundle = kit::package(work_.path, key_, "0.13.0");
  const uint32_t found = offer("0.13.0", bundle);
  // The channel argument is an object with the channel's number, and 7 is the one this fixture's
  // page answers to.
  Answer staged = call("update_download", {{"rid", found}, {"onEvent", {{"__qmChannel", 7}}}});
  ASSERT_TRUE(staged.ok()) << staged.json_text();
  ASSERT_TRUE(staged.value.is_number_unsigned());
  const auto seen = events();
  // A start, at least one piece and an end. This also makes front and back below valid.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), R"({"data":{"contentLength":)" + std::to_string(bundle.bytes.size()) +
                              R"(},"event":"Started"})");
  EXPECT_EQ(seen.back(), R"({"event":"Finished"})");
  // How the bytes are split into pieces depends on the reads, so the sum is checked and not the
  // number of pieces. The loop leaves out the first and last message.
  size_t total = 0;
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    const Json m = Json::parse(seen[i]);
    EXPECT_EQ(m["event"], "Progress");
    total += m["data"]["chunkLength"].get<size_t>();
  }
  EXPECT_EQ(total, bundle.bytes.size());
  // The message text keeps the order it was written in.
  EXPECT_EQ(app_.page_channel->taken().size(), seen.size());

  // The install takes the id the download gave, not the one from the check.
  Answer installed = call("update_install", {{"rid", staged.value}});
  ASSERT_TRUE(installed.ok()) << installed.json_text();
  EXPECT_EQ(installed.json_text(), "null");
  EXPECT_EQ(kit::current_answer(root_), "0.13.0");
  // The staged entry went with the install; the check's stays.
  Answer again = call("update_install", {{"rid", staged.value}});
  // An install that succeeds uses up its staged entry, so the same id is unknown the second time.
  EXPECT_EQ(again.value, "The resource id " + staged.value.dump() + " is invalid.");
  EXPECT_TRUE(app_.resources.get<FoundUpdateResource>(found).ok());
  // The restart path is the same as before the install, although the program under the root now
  // answers 0.13.0.
  EXPECT_EQ(restart_program(updater_->settings()), root_ / "current" / "bin" / "quenmoor");
}

TEST_F(UpdateCommands, ThreeSlowPiecesWithoutALengthInOrder) {
  const std::string bytes = kit::package(work_.path, key_, "0.13.0").bytes;
  // The handler holds its own copy of the bytes, because it runs later, when the request arrives.
  fake_.http().route("GET", "/bundles/chunked", [bytes](const FakeRequest&) {
    FakeReply reply;
    // The pieces are 100, 100 and the rest, so the last progress message must say the full size
    // less 200.
    reply.chunks = {bytes.substr(0, 100), bytes.substr(100, 100), bytes.substr(200)};
    // Slowly, so that each piece is read on its own.
    reply.chunk_interval = std::chrono::milliseconds(50);
    return reply;
  });
  // The signature covers the whole bundle, not the separate pieces. The manifest has no notes,
  // which is why the body is null below.
  fake_.answer_feed("0.12.0",
                    FeedReply::manifest(Json{{"version", "0.13.0"},
                                             {"url", fake_.base_url() + "/bundles/chunked"},
                                             {"signature", kit::sign(key_, work_.path, bytes)}}));
  auto found = updater_->check(app_.resources, {});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE((*found)["body"].is_null());
  Answer staged =
      call("update_download", {{"rid", (*found)["rid"]}, {"onEvent", {{"__qmChannel", 7}}}});
  ASSERT_TRUE(staged.ok()) << staged.json_text();
  // A reply in chunks states no length, so contentLength is null. chunkLength is the size of one
  // piece and not a running total: the second message says 100, not 200.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"({"data":{"contentLength":null},"event":"Started"})",
                          R"({"data":{"chunkLength":100},"event":"Progress"})",
                          R"({"data":{"chunkLength":100},"event":"Progress"})",
                          R"({"data":{"chunkLength":)" + std::to_string(bytes.size() - 200) +
                              R"(},"event":"Progress"})",
                          R"({"event":"Finished"})"}));
}

TEST_F(UpdateCommands, NothingNewerIsNull) {
  fake_.answer_feed("0.12.0", FeedReply::none());
  auto none = updater_->check(app_.resources, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());
  // An older version in the feed is treated like no offer: 0.11.0 is below the current 0.12.0, so
  // the answer is null and not an error.
  fake_.answer_feed(
      "0.12.0", FeedReply::manifest(Json{
                    {"version", "0.11.0"}, {"url", "https://a.example/b"}, {"signature", "s"}}));
  auto older = updater_->check(app_.resources, {});
  ASSERT_TRUE(older.ok());
  EXPECT_TRUE(older->is_null());
  // Neither check left an entry behind, so a null answer gives the page nothing to release.
  EXPECT_EQ(app_.resources.size(), 0u);
}

TEST_F(UpdateCommands, WrongIdsAndTypes) {
  const auto bundle = kit::package(work_.path, key_, "0.13.0");
  const uint32_t found = offer("0.13.0", bundle);
  Answer staged = call("update_download", {{"rid", found}, {"onEvent", {{"__qmChannel", 7}}}});
  ASSERT_TRUE(staged.ok());
  const std::string s = staged.value.dump();
  const std::string f = std::to_string(found);
  // Both kinds of entry share one set of ids, but a command accepts just its own kind. A found id
  // given to the install, or a staged id given to the download, gets the same answer as the unused
  // 999.
  check({
      {"update_download",
       {{"rid", staged.value}, {"onEvent", {{"__qmChannel", 7}}}},
       "The resource id " + s + " is invalid.",
       true},
      {"update_install", {{"rid", found}}, "The resource id " + f + " is invalid.", true},
      {"update_install", {{"rid", 999}}, "The resource id 999 is invalid.", true},
      {"update_download",
       {{"rid", 999}, {"onEvent", {{"__qmChannel", 7}}}},
       "The resource id 999 is invalid.",
       true},
  });
  // An id must be an unsigned 32-bit whole number. 4294967296 is 2^32, one past the largest, and
  // must not wrap round to 0.
  for (const Json& bad : {Json("1"), Json(-1), Json(4294967296), Json(1.5), Json(nullptr)}) {
    EXPECT_FALSE(call("update_install", {{"rid", bad}}).ok()) << bad.dump();
  }
  // The id is valid here, so the refusal comes from the unknown channel 8.
  EXPECT_FALSE(call("update_download", {{"rid", found}, {"onEvent", {{"__qmChannel", 8}}}}).ok());
}

TEST_F(UpdateCommands, ADownloadRefusedBySignatureIsNotCountedAndStagesNothing) {
  auto bundle = kit::package(work_.path, key_, "0.13.0");
  auto other = kit::make_key(work_.path, "other");
  // The bundle's bytes are intact and the signature is well formed, but it was made with a key the
  // updater does not hold.
  bundle.signature = kit::sign(other, work_.path, bundle.bytes);
  const uint32_t found = offer("0.13.0", bundle);
  // Taken after the offer, so the check's own entry is already in the number.
  const size_t entries = app_.resources.size();
  const uint32_t counted = failed_updates();
  Answer staged = call("update_download", {{"rid", found}, {"onEvent", {{"__qmChannel", 7}}}});
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.value, updates::kSignatureRefused);
  // A refused signature leaves the counter alone, unlike the staging failure in the next test.
  EXPECT_EQ(failed_updates(), counted);
  EXPECT_EQ(app_.resources.size(), entries);
  // Finished marks the end of the transfer, not acceptance. Whether the update was staged is told
  // by the command's answer alone.
  EXPECT_EQ(events().back(), R"({"event":"Finished"})");
}

TEST_F(UpdateCommands, StagingAndInstallFailuresAreCountedAndTheStagedStays) {
  // The signature is right for these bytes, so the download gets as far as comparing the announced
  // version with the one inside.
  const uint32_t mismatched = offer("0.14.0", kit::package(work_.path, key_, "0.13.0"), "m");
  uint32_t counted = failed_updates();
  Answer refused =
      call("update_download", {{"rid", mismatched}, {"onEvent", {{"__qmChannel", 7}}}});
  EXPECT_EQ(refused.value,
            "The update to version 0.14.0 was not installed: it holds version 0.13.0.");
  EXPECT_EQ(failed_updates(), counted + 1);

  // This bundle's program ends with exit code 1. Staging still succeeds, and the failure shows
  // when the install tries it.
  const uint32_t broken =
      offer("0.13.0", kit::package(work_.path, key_, "0.13.0", "exit 1"), "broken");
  Answer staged = call("update_download", {{"rid", broken}, {"onEvent", {{"__qmChannel", 7}}}});
  ASSERT_TRUE(staged.ok()) << staged.json_text();
  // Read again, because the mismatch above has already raised the count by one.
  counted = failed_updates();
  // The second attempt must fail with the same message and not with an invalid id, which shows
  // that a failed install keeps the staged entry. The count goes up by one on each attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Answer installed = call("update_install", {{"rid", staged.value}});
    EXPECT_EQ(installed.value, "The update to version 0.13.0 was not installed: it did not start.");
    EXPECT_EQ(failed_updates(), counted + 1 + attempt);
  }
  // After two failed installs the old version is still the current one.
  EXPECT_EQ(kit::current_answer(root_), "0.12.0");
}

TEST_F(UpdateCommands, ACopyNotInstalledCannotInstall) {
  UpdaterSettings s = updater_->settings();
  // The executable is the one setting that differs from updater_, and it lies outside the program
  // root, which alone makes this copy count as not installed.
  s.executable = QM_UPDATE_PROBE_PROGRAM;
  Updater elsewhere(s, client_.get());
  EXPECT_FALSE(elsewhere.installed());
  EXPECT_EQ(restart_program(s), std::nullopt);
  const uint32_t found = offer("0.13.0", kit::package(work_.path, key_, "0.13.0"));
  // The regular updater does the download, so there is a valid staged entry and the refusal below
  // can be put down to the copy that tries to install it.
  auto staged = updater_->download(app_.resources, found, *app_.page_channel, {});
  ASSERT_TRUE(staged.ok()) << staged.error();
  auto installed = elsewhere.install(app_.resources, *staged);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), updates::kNotInstalledCopy);
  // The refusal comes without using up the staged entry, so the id can still be given to another
  // install.
  EXPECT_TRUE(app_.resources.get<StagedResource>(*staged).ok());
}

}  // namespace qm::desktop::update_commands_test

namespace qm::desktop::update_commands_test {

TEST(UpdaterSettings, OnlyTheTestSwitchLetsTheVariablesReplaceTheBuildsOwn) {
  // The variables are set anew in each pass, because reading the settings removes them from the
  // environment whether or not the switch is on.
  for (bool test_harness : {false, true}) {
    ::setenv(kTestUpdateEndpointVar, "https://127.0.0.1:9/feed", 1);
    ::setenv(kTestUpdateKeyVar, "a-key", 1);
    const UpdaterSettings s = updater_settings_from_environment(test_harness, "0.12.0");
    // Read once either way: nothing started later sees them.
    EXPECT_EQ(std::getenv(kTestUpdateEndpointVar), nullptr);
    EXPECT_EQ(std::getenv(kTestUpdateKeyVar), nullptr);
    // Compared with the switch itself: when it is on, the variable's value must be used, and when
    // it is off, the setting must be something else.
    EXPECT_EQ(s.endpoint == "https://127.0.0.1:9/feed", test_harness);
    EXPECT_EQ(s.pubkey == "a-key", test_harness);
    EXPECT_EQ(s.current_version, "0.12.0");
  }
}

}  // namespace qm::desktop::update_commands_test
