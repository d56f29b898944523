#include "base/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/corpus.h"

namespace qm::url {
namespace {

// A missing corpus fails the test that reads it.
Json load(const std::string& name) {
  auto text = qm::testing::read_corpus("url/" + name);
  if (!text.ok()) {
    ADD_FAILURE() << text.error();
    return Json::array();
  }
  return Json::parse(*text);
}

// Every case of the web-platform-tests URL data: failures fail, and every
// part of a parsed address is what browsers give.
TEST(UrlParser, WebPlatformTests) {
  const Json cases = load("urltestdata.json");
  ASSERT_GT(cases.size(), 500u);
  int checked = 0;
  for (const Json& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    std::optional<Url> base;
    if (c["base"].is_string()) {
      base = parse(c["base"].get<std::string>());
      if (!base) {
        EXPECT_TRUE(c.value("failure", false)) << "base of " << input;
        continue;
      }
    }
    const auto url = parse(input, base ? &*base : nullptr);
    ++checked;
    if (c.value("failure", false)) {
      EXPECT_FALSE(url.has_value()) << input << " gave " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << input << " did not parse";
      continue;
    }
    EXPECT_EQ(url->href(), c["href"].get<std::string>()) << input;
    EXPECT_EQ(url->protocol(), c["protocol"].get<std::string>()) << input;
    EXPECT_EQ(url->username, c["username"].get<std::string>()) << input;
    EXPECT_EQ(url->password, c["password"].get<std::string>()) << input;
    EXPECT_EQ(url->host_and_port(), c["host"].get<std::string>()) << input;
    EXPECT_EQ(url->hostname(), c["hostname"].get<std::string>()) << input;
    EXPECT_EQ(url->port_text(), c["port"].get<std::string>()) << input;
    EXPECT_EQ(url->pathname(), c["pathname"].get<std::string>()) << input;
    EXPECT_EQ(url->search(), c["search"].get<std::string>()) << input;
    EXPECT_EQ(url->hash(), c["hash"].get<std::string>()) << input;
  }
  EXPECT_GT(checked, 500);
}

TEST(UrlParser, WebPlatformToAscii) {
  const Json cases = load("toascii.json");
  for (const Json& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    const auto url = parse("https://" + input + "/x");
    if (c["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << input << " gave " << url->href();
    } else {
      if (!url) {
        ADD_FAILURE() << input << " did not parse";
        continue;
      }
      EXPECT_EQ(url->hostname(), c["output"].get<std::string>()) << input;
      EXPECT_EQ(url->pathname(), "/x") << input;
    }
  }
}

TEST(UrlParser, AFailureNamesItsValidationError) {
  struct Case {
    const char* input;
    const char* why;
  };
  for (const Case& c : std::vector<Case>{{"no scheme", "missing-scheme-non-relative-URL"},
                                         {"https://", "host-missing"},
                                         {"https://user@/x", "host-missing"},
                                         {"https://a b/", "host-invalid"},
                                         {"https://a.example:99999/", "port-out-of-range"},
                                         {"https://a.example:8x/", "port-invalid"}}) {
    std::string why;
    EXPECT_EQ(parse(c.input, nullptr, &why), std::nullopt) << c.input;
    EXPECT_EQ(why, c.why) << c.input;
  }
  std::string untouched = "kept";
  EXPECT_TRUE(parse("https://a.example/", nullptr, &untouched));
  EXPECT_EQ(untouched, "kept");
}

TEST(UrlParser, HostForms) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"EXAMPLE.com", "example.com"},
      {"0x7f.1", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"[::FFFF:127.0.0.1]", "[::ffff:7f00:1]"},
      {"b\u00fccher.example", "xn--bcher-kva.example"},
      {"\uff45\uff58\uff41\uff4d\uff50\uff4c\uff45.com", "example.com"},
      {"256.256.256.256", std::nullopt},
      {"a b", std::nullopt},
      {"", std::nullopt},
      // A byte 0xFF is a byte like any other, not the end of the input.
      {"[::1\xFFgarbage]", std::nullopt},
      {"[::1\xFF]", std::nullopt},
      {"[\xFF::1]", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(parse_host(input), expected) << input;
}

TEST(UrlParser, ByteFFInsideBracketsIsNoEnd) {
  EXPECT_FALSE(parse("http://[::1\xFFgarbage]/").has_value());
  EXPECT_EQ(parse("http://[::1]/")->href(), "http://[::1]/");
}

}  // namespace
}  // namespace qm::url
