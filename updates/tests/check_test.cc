/*
 * Tests the update check against a fake feed server, and the manifest and version parsers
 * directly. Most of the tests set the feed's answer for version 0.12.0 and then run the check as
 * that version. A result has two layers: an error when the feed can't be used, and otherwise an
 * optional that is empty when there is nothing newer. One test runs the check on a second thread
 * to show that it ends by its own time limit.
 */
#include "updates/check.h"

#include <gtest/gtest.h>

#include <future>

#include "connectors_common/http.h"
#include "fake_updates/fake_updates.h"
#include "update_kit.h"

namespace qm::updates::check_test {

using qm::testing::FakeUpdates;
using qm::testing::FeedReply;
namespace kit = qm::updates::kit;

class UpdateCheck : public ::testing::Test {
 protected:
  Result<std::optional<FoundUpdate>, std::string> check(const std::string& current) {
    // `current` has to be a valid version, as the parsed value is used without a test.
    return check_for_update(*client_, feed_url(fake_.base_url(), current), *parse_version(current),
                            {});
  }

  Json manifest(const std::string& version) {
    // A manifest that the check accepts as it stands. The signature is only a placeholder in the
    // right shape: finding an update does not verify it, since there are no bundle bytes to verify
    // yet.
    return Json{{"version", version},
                {"notes", "Faster and smaller."},
                {"url", "https://updates.example/q.tar.gz"},
                {"signature", "untrusted comment: x\nRUS\ntrusted comment: y\nZZ\n"}};
  }

  FakeUpdates fake_;
  // Declared after fake_, because its initializer asks the fake for the certificate the client is
  // to trust.
  std::unique_ptr<router::HttpClient> client_ = kit::client_trusting(fake_.ca_pem());
};

TEST_F(UpdateCheck, AsksForThisBuildsTargetArchitectureAndVersion) {
  // The base address ends in a slash here, which must not show up twice in the path.
  EXPECT_EQ(feed_url("https://u.example/", "0.12.0"),
            "https://u.example/update/stable/linux/x86_64/0.12.0");
  fake_.answer_feed("0.12.0", FeedReply::manifest(manifest("0.13.0")));
  auto found = check("0.12.0");
  ASSERT_TRUE(found.ok()) << found.error();
  // A successful check may still hold no update, so the optional is tested before it is
  // dereferenced.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.13.0");
  EXPECT_EQ((*found)->notes, "Faster and smaller.");
  EXPECT_EQ((*found)->url, "https://updates.example/q.tar.gz");
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/update/stable/linux/x86_64/0.12.0");
  // The request must carry no credentials.
  EXPECT_EQ(requests[0].header("Authorization"), nullptr);
}

TEST_F(UpdateCheck, OffersOnlyAGreaterVersion) {
  const struct {
    const char* offered;
    bool offers;
  } cases[] = {{"0.13.0", true},      {"0.12.1", true},       {"0.12.0", false},
               {"0.11.0", false},     {"0.12.0-rc.1", false}, {"0.12.0+build.7", false},
               {"0.12.1-beta", true}, {"1.0.0+meta", true}};
  // A version that is not greater is a success without an update, not an error. "0.12.0+build.7"
  // equals 0.12.0 because builds don't count, and "0.12.0-rc.1" ranks below it; "0.12.1-beta" is a
  // pre-release, but of a later patch, and so is offered.
  for (const auto& c : cases) {
    fake_.answer_feed("0.12.0", FeedReply::manifest(manifest(c.offered)));
    auto found = check("0.12.0");
    ASSERT_TRUE(found.ok()) << c.offered << ": " << found.error();
    EXPECT_EQ(found->has_value(), c.offers) << c.offered;
  }
}

TEST_F(UpdateCheck, NoContentIsNoUpdateAndOtherStatusesFail) {
  fake_.answer_feed("0.12.0", FeedReply::none());
  auto none = check("0.12.0");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  fake_.answer_feed("0.12.0", FeedReply{503, "{}"});
  auto busy = check("0.12.0");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "The update check failed with status: 503 Service Unavailable");

  // The fake knows no feed for another version: 404.
  auto other = check("0.11.0");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "The update check failed with status: 404 Not Found");
}

// A feed that sends its answer a byte at a time never goes quiet for long
// enough to trip the silence limit; the check's own limit ends it, and the
// worker it ran on is free again.
TEST_F(UpdateCheck, ATricklingFeedEndsAtTheChecksLimit) {
  using namespace std::chrono_literals;
  // Must equal the path that feed_url builds, or the fault would not apply to the check's request.
  const std::string path = "/update/stable/linux/x86_64/0.12.0";
  fake_.answer_feed("0.12.0", FeedReply::manifest(manifest("0.13.0")));
  fake_.http().fault(
      "GET", path,
      qm::testing::Fault{.kind = qm::testing::FaultKind::endless, .interval = 50ms, .times = -1});
  CancellationSource give_up;
  const auto started = std::chrono::steady_clock::now();
  // Runs on its own thread so that the test can stop waiting; called directly, a check without a
  // limit would block here.
  auto checking = std::async(std::launch::async, [&] {
    return check_for_update(*client_, feed_url(fake_.base_url(), "0.12.0"),
                            *parse_version("0.12.0"), give_up.token(), 1500ms);
  });
  // A safety limit far off, so that a check without a limit fails the test
  // instead of hanging it.
  if (checking.wait_for(60s) != std::future_status::ready) {
    // Cancelled before get(), which waits for the check to end however long that takes.
    give_up.cancel();
    ADD_FAILURE() << "the check was still running after a minute";
  }
  auto found = checking.get();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), "The release server didn't answer in time.");
  // The lower bound shows that the limit ended the check and not an earlier failure; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 20s);
}

TEST_F(UpdateCheck, HostileManifestsAreRefused) {
  // The Json variants start from the good manifest and change one member each, so a refusal can
  // only come from that member.
  Json http_url = manifest("0.13.0");
  http_url["url"] = "http://updates.example/q.tar.gz";
  Json leading_zero = manifest("0.13.0");
  leading_zero["version"] = "01.2.3";
  Json huge_notes = manifest("0.13.0");
  huge_notes["notes"] = std::string(10'000'000, 'n');
  Json number_version = manifest("0.13.0");
  number_version["version"] = 13;
  Json no_signature = manifest("0.13.0");
  no_signature.erase("signature");
  Json long_signature = manifest("0.13.0");
  long_signature["signature"] = std::string(9000, 's');
  // Nested deep enough to exhaust the stack of a parser that calls itself for each level.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The bodies written out by hand are those a Json value can't hold, such as broken text or a
  // member given twice, where a lenient parser might take 9.0.0 over 0.13.0.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"malformed", "{\"version\": \"0.13.0\", "},
      {"not an object", "[1, 2]"},
      {"100,000 deep", deep},
      {"2 MiB", "{\"version\":\"0.13.0\",\"notes\":\"" + std::string(2u << 20, 'x') + "\"}"},
      {"10 MB notes", huge_notes.dump()},
      {"a version 01.2.3", leading_zero.dump()},
      {"a version that is a number", number_version.dump()},
      {"an http url", http_url.dump()},
      {"no signature", no_signature.dump()},
      {"a signature too long", long_signature.dump()},
      {"a member twice",
       R"({"version":"0.13.0","version":"9.0.0","url":"https://a/b","signature":"s"})"},
      {"trailing text", manifest("0.13.0").dump() + " x"},
  };
  // Each body is tried on the parser alone and then through the feed, where the different causes
  // must all give the same text.
  for (const auto& c : cases) {
    EXPECT_FALSE(read_manifest(c.body).ok()) << c.name;
    fake_.answer_feed("0.12.0", FeedReply{200, c.body});
    auto found = check("0.12.0");
    ASSERT_FALSE(found.ok()) << c.name;
    EXPECT_EQ(found.error(), "The update service's answer can't be read.") << c.name;
  }
}

TEST_F(UpdateCheck, VersionsReadStrictly) {
  for (const char* good : {"0.12.0", "1.4.10-beta", "2.0.0-rc.3", "1.0.0+build.5", "1.0.0-a-b.0",
                           "18446744073709551615.0.0"}) {
    auto v = parse_version(good);
    ASSERT_TRUE(v) << good;
    // Writing the version back must give the same text, which shows that no part was lost or
    // changed. The last one holds the largest 64-bit number.
    EXPECT_EQ(version_text(*v), good);
  }
  // Among these are missing, empty and surplus parts, leading zeros, spaces at either end, and a
  // first number one above the 64-bit range.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3",
                          "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "1.2.3 ", " 1.2.3",
                          "1.2.3-beta!", "18446744073709551616.0.0", "1.2.3/../x", "-1.2.3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST_F(UpdateCheck, OnlyAStrictlyGreaterVersionIsNewer) {
  const struct {
    const char* offered;
    const char* current;
    bool newer;
  } cases[] = {
      {"0.13.0", "0.12.0", true},
      {"0.12.1", "0.12.0", true},
      {"1.0.0", "0.99.99", true},
      {"0.12.0", "0.12.0", false},
      {"0.11.9", "0.12.0", false},
      {"0.12.0", "0.12.0-rc.1", true},
      {"0.12.0-rc.1", "0.12.0", false},
      {"0.12.0-rc.2", "0.12.0-rc.1", true},
      {"0.12.0-rc.10", "0.12.0-rc.9", true},
      {"0.12.0-rc.1.1", "0.12.0-rc.1", true},
      {"0.12.0-beta", "0.12.0-alpha", true},
      {"0.12.0-alpha", "0.12.0-1", true},
      {"0.12.0+build.2", "0.12.0+build.1", false},
      {"0.12.0+build.1", "0.12.0", false},
      {"0.10.0", "0.9.0", true},
  };
  // The pairs tell numeric order from text order: rc.10 is above rc.9 and 0.10.0 above 0.9.0,
  // though as text both would come out the other way. Builds differ in two pairs and change
  // nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer(*parse_version(c.offered), *parse_version(c.current)), c.newer)
        << c.offered << " over " << c.current;
  }
}

}  // namespace qm::updates::check_test
