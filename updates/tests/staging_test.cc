/*
 * Checks stage_update from a signed archive to either a staged update or a refusal sentence.
 * Bundles come from the packaging script for the accepted case and from hand-made tars for the
 * version table, all signed with one key made for the suite. Refusals are checked twice: by their
 * exact text and by the failure counter, which must rise by one.
 */
#include <gtest/gtest.h>

#include "diagnostics/report_counters.h"
#include "update_kit.h"
#include "updates/bundle.h"

namespace qm::updates::staging_test {

namespace kit = qm::updates::kit;
using diagnostics::ReportCode;

class UpdateStaging : public ::testing::Test {
 protected:
  // make_key writes into the folder, so dir_ has to exist before key_.
  static void SetUpTestSuite() {
    dir_ = new kit::TempDir;
    key_ = new kit::SigningKey(kit::make_key(dir_->path, "stage"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete dir_;
  }

  // The parse result is dereferenced unchecked, so `version` must be one that parse_version
  // accepts; unreadable versions belong inside the archive instead.
  static FoundUpdate update_of(const std::string& version, const std::string& signature) {
    FoundUpdate u;
    u.version = version;
    u.parsed = *parse_version(version);
    u.url = "https://u.example/b.tar.gz";
    u.signature = signature;
    return u;
  }

  // Stages `bytes`, signed with the test key, as `version`.
  Result<std::shared_ptr<Staged>, std::string> stage(const std::string& version,
                                                     const std::string& bytes) {
    // The signature is made over the very bytes being staged, so a refusal through this helper
    // points at the contents and not at the signature.
    return stage_update(update_of(version, kit::sign(*key_, dir_->path, bytes)), bytes, key_->key);
  }

  // The defaults match what the tests expect to be accepted, so a row names only the field it
  // wants wrong.
  static std::string info(const std::string& version, const std::string& target = "linux",
                          const std::string& arch = "x86_64") {
    return Json{{"version", version}, {"target", target}, {"arch", arch}}.dump();
  }

  static kit::TempDir* dir_;
  static kit::SigningKey* key_;
};
kit::TempDir* UpdateStaging::dir_ = nullptr;
kit::SigningKey* UpdateStaging::key_ = nullptr;

TEST_F(UpdateStaging, APackagedBundleOfTheAnnouncedVersionIsStaged) {
  // Each pass packages a new tree under its own serial number, so the second bundle doesn't
  // overwrite the first.
  for (bool legacy : {false, true}) {
    const auto bundle = kit::package(dir_->path, *key_, "0.13.0", "", legacy);
    EXPECT_EQ(read_bundle_version(bundle.bytes), "0.13.0");
    auto staged = stage_update(update_of("0.13.0", bundle.signature), bundle.bytes, key_->key);
    ASSERT_TRUE(staged.ok()) << staged.error();
    // The staged bytes must be the archive exactly as signed, not a repacked or unpacked form.
    EXPECT_EQ((*staged)->bytes, bundle.bytes);
  }
}

TEST_F(UpdateStaging, TheVersionTables) {
  // Shared by the rows where no single usable version record is found; rows that do yield a
  // version must name it in the error instead.
  const std::string cant =
      "The update to version 1.4.0 was not installed: its version can't be read.";
  // A version is compared by its full text: 1.4.0+b2 is refused for 1.4.0 although semantic
  // versioning ranks the two equal. An unreadable one such as 1.4 is still quoted as found. Wrong
  // target, wrong architecture, duplicates and misplaced or oversized records all fall to the
  // general sentence.
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"another version",
       kit::make_tar({{"q/share/quenmoor/bundle.json", AE_IFREG, info("1.3.9")}}),
       "The update to version 1.4.0 was not installed: it holds version 1.3.9."},
      {"the same version with other build metadata",
       kit::make_tar({{"q/share/quenmoor/bundle.json", AE_IFREG, info("1.4.0+b2")}}),
       "The update to version 1.4.0 was not installed: it holds version 1.4.0+b2."},
      {"a version that does not read",
       kit::make_tar({{"q/share/quenmoor/bundle.json", AE_IFREG, info("1.4")}}),
       "The update to version 1.4.0 was not installed: it holds version 1.4."},
      {"another target",
       kit::make_tar({{"q/share/quenmoor/bundle.json", AE_IFREG, info("1.4.0", "windows")}}), cant},
      {"another architecture",
       kit::make_tar(
           {{"q/share/quenmoor/bundle.json", AE_IFREG, info("1.4.0", "linux", "aarch64")}}),
       cant},
      {"two records",
       kit::make_tar({{"q/share/quenmoor/bundle.json", AE_IFREG, info("1.4.0")},
                      {"r/share/quenmoor/bundle.json", AE_IFREG, info("1.4.0")}}),
       cant},
      {"none", kit::make_tar({{"q/bin/quenmoor", AE_IFREG, "x"}}), cant},
      {"the record at the top",
       kit::make_tar({{"share/quenmoor/bundle.json", AE_IFREG, info("1.4.0")}}), cant},
      {"a record that is a link",
       kit::make_tar({{"q/share/quenmoor/bundle.json", AE_IFLNK, "", 0777, "other.json"}}), cant},
      {"a record that is not JSON",
       kit::make_tar({{"q/share/quenmoor/bundle.json", AE_IFREG, "{"}}), cant},
      {"a record too large",
       kit::make_tar({{"q/share/quenmoor/bundle.json", AE_IFREG,
                       "{\"version\":\"1.4.0\",\"target\":\"linux\",\"arch\":\"x86_64\",\"n\":\"" +
                           std::string(70000, 'n') + "\"}"}}),
       cant},
      {"a Windows program", "MZ" + std::string(200, '\0'), cant},
      {"other bytes", std::string(200, 'x'), cant},
      {"a gzip stream cut short",
       kit::make_tar({{"q/share/quenmoor/bundle.json", AE_IFREG, info("1.4.0")}}).substr(0, 30),
       cant},
  };
  for (const auto& c : cases) {
    // Earlier rows and tests also raise this counter, so it is read anew for each row and only the
    // difference is checked.
    const uint32_t before =
        diagnostics::report_counters().count_of(ReportCode::update_install_failed);
    auto staged = stage("1.4.0", c.bytes);
    // Ends the whole test at the first row accepted by mistake, since error() has no refusal to
    // report there.
    ASSERT_FALSE(staged.ok()) << c.name;
    EXPECT_EQ(staged.error(), c.error) << c.name;
    EXPECT_EQ(diagnostics::report_counters().count_of(ReportCode::update_install_failed),
              before + 1)
        << c.name;
  }
  // Path components compare one by one: doubled slashes do not hide the record.
  EXPECT_TRUE(
      stage("1.4.0", kit::make_tar({{"q//share/quenmoor/bundle.json", AE_IFREG, info("1.4.0")}}))
          .ok());
}

TEST_F(UpdateStaging, ABadSignatureIsRefusedAndCounted) {
  const auto bundle = kit::package(dir_->path, *key_, "0.13.0");
  std::string flipped = bundle.bytes;
  // Changes the lowest bit of the middle byte, so the length stays the same and only the content
  // differs from what was signed.
  flipped[flipped.size() / 2] ^= 1;
  const uint32_t before =
      diagnostics::report_counters().count_of(ReportCode::update_install_failed);
  // Calls stage_update directly because the stage helper would sign the altered bytes and make
  // them valid again.
  auto staged = stage_update(update_of("0.13.0", bundle.signature), flipped, key_->key);
  ASSERT_FALSE(staged.ok());
  // The signature's own sentence is expected here, not one about the version, even though the
  // damaged archive may no longer unpack.
  EXPECT_EQ(staged.error(), kSignatureRefused);
  EXPECT_EQ(diagnostics::report_counters().count_of(ReportCode::update_install_failed), before + 1);
}

}  // namespace qm::updates::staging_test
