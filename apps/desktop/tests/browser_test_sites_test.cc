// The test switch's fixture sites: what the variable may say, and the
// lookups and connections they give the browser, which reach nothing else.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/browser/test_sites.h"

namespace qm::desktop::browser_test_sites_test {
namespace {

TEST(BrowserTestSites, ReadsNamesAndPortsAndRefusesAnythingElse) {
  // Empty entries are skipped, so the doubled comma and the trailing one do no harm.
  auto read = read_test_sites("shop.test=8123,,other.test=1,");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, (TestSites{{"shop.test", 8123}, {"other.test", 1}}));
  EXPECT_TRUE(read_test_sites("").ok());
  struct Row {
    std::string text, error;
  };
  // Each row breaks one rule, and the sentence quotes the offending part. 65536 is one past the
  // largest port, and 99999999999 no longer fits 32 bits, so it must not wrap into range. The last
  // row has no "=" but gets the length sentence, so length is checked before the text is split.
  for (const Row& row : std::vector<Row>{
           {"shop.test", "a test site has no port: shop.test"},
           {"shop.test=0", "not a port: 0"},
           {"shop.test=65536", "not a port: 65536"},
           {"shop.test=99999999999", "not a port: 99999999999"},
           {"shop.test=-1", "not a port: -1"},
           {"shop.test=", "not a port: "},
           {"Shop.test=1", "not a site name: Shop.test"},
           {"sh op=1", "not a site name: sh op"},
           {"=1", "not a site name: "},
           {".x=1", "not a site name: .x"},
           {"a..b=1", "not a site name: a..b"},
           {std::string(254, 'a') + "=1", "not a site name: " + std::string(254, 'a')},
           {std::string(5000, 'a'), "the test sites are too long"},
       }) {
    auto refused = read_test_sites(row.text);
    ASSERT_FALSE(refused.ok()) << row.text;
    EXPECT_EQ(refused.error(), row.error);
  }
  std::string many;
  // 33 well-formed, distinct sites in about 350 characters, so the count is what refuses them and
  // not the length.
  for (int i = 0; i < 33; ++i) many += "s" + std::to_string(i) + ".test=1,";
  EXPECT_EQ(read_test_sites(many).error(), "too many test sites");
}

TEST(BrowserTestSites, EachSiteReachesItsOwnPortAndNothingElseIsReached) {
  // The dialer sees just an address and a port, so the resolver must give each site an address of
  // its own for the dialer to recognise.
  const auto options = browser_options_for_sites({{"shop.test", 8123}, {"other.test", 9000}});
  const auto shop = options.resolver("shop.test");
  const auto other = options.resolver("other.test");
  // Stops here if a lookup failed, since front() is read through both below.
  ASSERT_TRUE(shop && other);
  EXPECT_FALSE(options.resolver("example.com"));
  // The port asked for is replaced: 443 at the shop's address becomes 8123 on the loopback
  // address.
  const auto to_shop = options.dialer({shop->front(), 443});
  ASSERT_TRUE(to_shop);
  EXPECT_EQ(to_shop->port, 8123);
  EXPECT_EQ(to_shop->address, browser::IpAddress::v4({127, 0, 0, 1}));
  EXPECT_EQ(options.dialer({other->front(), 80})->port, 9000);
  // An address the resolver never gave out gets no connection target.
  EXPECT_FALSE(options.dialer({browser::IpAddress::v4({93, 184, 216, 34}), 443}));
}

TEST(BrowserTestSites, OnlyTheTestSwitchReadsTheVariableAndItIsRemoved) {
  ::setenv(kTestBrowserSitesVar, "shop.test=8123", 1);
  EXPECT_FALSE(browser_options_for_run(false));
  // The variable goes even when the switch is off, so processes started later don't inherit it.
  EXPECT_EQ(std::getenv(kTestBrowserSitesVar), nullptr);
  ::setenv(kTestBrowserSitesVar, "shop.test=8123", 1);
  const auto options = browser_options_for_run(true);
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->resolver("shop.test"));
  EXPECT_EQ(std::getenv(kTestBrowserSitesVar), nullptr);
  ::setenv(kTestBrowserSitesVar, "bad", 1);
  // With the switch on, a value that can't be read gives no options at all.
  EXPECT_FALSE(browser_options_for_run(true));
}

}  // namespace
}  // namespace qm::desktop::browser_test_sites_test
