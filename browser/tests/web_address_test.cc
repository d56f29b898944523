/*
 * Runs tables of address texts through the browser's address functions and compares each answer
 * with an exact string. Where a function can refuse, one expected string stands for either the
 * resulting address or the error's sentence, so a row fixes both which way the decision goes and
 * its wording. The later tests go below that, to the site a host belongs to, the short text of
 * IPv6 addresses and the host texts that are not IP addresses. The tests share only constants and
 * two small helpers, so they can run in any order.
 */
#include "browser/web_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::browser::web_address_test {
namespace {

std::string address_repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A text that doesn't parse is recorded as a failure without stopping the test, since EXPECT_TRUE
// carries on. The default Url then stands in, so the caller never reads an empty optional.
url::Url must_parse(const std::string& text) {
  auto url = url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(url::Url{});
}

// The address policy itself is tested in one table with web research's rows,
// in base/tests/web_address_policy_test.cc.

struct OutcomeCase {
  std::string input;
  std::string expected;  // the address given, or the error's sentence
};

constexpr const char* kLocalModel =
    "local network addresses can't be opened in the Quenmoor browser";

TEST(WebAddressPolicy, AddressesTheModelGives) {
  const std::vector<OutcomeCase> cases = {
      {"https://example.com/a?b#c", "https://example.com/a?b#c"},
      {" \t\u00a0https://example.com\u3000\n", "https://example.com/"},
      {"HTTPS://EXAMPLE.com", "https://example.com/"},
      {"example.com", "invalid URL"},
      {"", "invalid URL"},
      {"http://", "invalid URL"},
      {"ftp://example.com/", "only http and https pages can be opened"},
      {"javascript:alert(1)", "only http and https pages can be opened"},
      {"file:///etc/passwd", "only http and https pages can be opened"},
      {"http://10.1.2.3/", kLocalModel},
      {"http://172.31.0.1/", kLocalModel},
      {"http://100.100.0.1/", kLocalModel},
      {"http://169.254.1.1/", kLocalModel},
      {"http://0.1.2.3/", kLocalModel},
      {"http://[::ffff:127.0.0.1]/", kLocalModel},
      {"http://0x7f000001/", kLocalModel},
      {"http://localhost:8080/", kLocalModel},
      {"http://router.local/", kLocalModel},
      {"http://172.32.0.1/", "http://172.32.0.1/"},
      {"http://100.128.0.1/", "http://100.128.0.1/"},
      {"http://192.169.0.1/", "http://192.169.0.1/"},
      {"http://240.0.0.1/", kLocalModel},
      {"http://192.0.0.170/", kLocalModel},
      {"http://nas.lan/", kLocalModel},
      {"http://router.home.arpa/", kLocalModel},
      // One cap for every check of an address: the research tool's.
      {"https://example.com/" + std::string(8192 - 20, 'a'),
       "https://example.com/" + std::string(8192 - 20, 'a')},
      {"https://example.com/" + std::string(8192 - 19, 'a'),
       "URL is longer than 8192 bytes; open the page at a shorter address"},
      {std::string(100'000, ' ') + "https://example.com/",
       "URL is longer than 8192 bytes; open the page at a shorter address"},
      // Measured as it is sent: 3,020 bytes typed, 9,020 once encoded.
      {"https://example.com/" + address_repeated("\u00e9", 1500),
       "URL is longer than 8192 bytes; open the page at a shorter address"},
      // Typed longer than the cap, within it once read.
      {"https://example.com/" + address_repeated("./", 5000) + "a", "https://example.com/a"},
  };
  for (const auto& c : cases) {
    // An address that is wrongly accepted is compared with the error sentence, so the failure
    // shows what was let through.
    const auto result = check_page_url(c.input);
    EXPECT_EQ(result.ok() ? result->href() : result.error().message, c.expected) << c.input;
  }
}

constexpr const char* kTypeAnAddress = "Type a web address, like example.com";
constexpr const char* kOnlyWebPages =
    "Only web pages (http and https addresses) can be opened here";
// A std::string, not a literal, so that rows can append the host. What follows is the host alone:
// no scheme, path or port, but with the brackets of an IPv6 address.
const std::string kLocalPane =
    "Quenmoor's browser opens public websites only, not local network addresses like ";

TEST(WebAddressPolicy, WhatThePersonTypes) {
  // Unlike the model, a person may leave out the scheme and gets https. By URL syntax
  // "example.com:8443/x" and "localhost:3000" could be read as a scheme and a path, so these rows
  // require host and port, while "mailto:" and "about:" must stay schemes. White space inside the
  // text is refused, though a URL parser drops a tab and would make "a\tb.com" into ab.com.
  const std::vector<OutcomeCase> cases = {
      {"", kTypeAnAddress},
      {"   ", kTypeAnAddress},
      {"\u3000\u00a0", kTypeAnAddress},
      {"two words", kTypeAnAddress},
      {"a\tb.com", kTypeAnAddress},
      {"a\u00a0b.com", kTypeAnAddress},
      {"search\u3000this", kTypeAnAddress},
      {"example.com", "https://example.com/"},
      {"  Example.COM/path  ", "https://example.com/path"},
      {"example.com:8443/x", "https://example.com:8443/x"},
      {"http://example.com", "http://example.com/"},
      {"HTTP://Example.com", "http://example.com/"},
      {"intranet", kTypeAnAddress},
      {"localhost", kLocalPane + "localhost"},
      {"localhost:3000", kLocalPane + "localhost"},
      {"http://localhost/", kLocalPane + "localhost"},
      {"192.168.1.20:8080", kLocalPane + "192.168.1.20"},
      {"[::1]", kLocalPane + "[::1]"},
      {"http://[::1]:8080/", kLocalPane + "[::1]"},
      {"10.0.0.1", kLocalPane + "10.0.0.1"},
      {"printer.local", kLocalPane + "printer.local"},
      {"x.internal", kLocalPane + "x.internal"},
      {"mailto:someone@example.com", kOnlyWebPages},
      {"javascript:alert(1)", kOnlyWebPages},
      {"data:text/html,hi", kOnlyWebPages},
      {"about:blank", kOnlyWebPages},
      {"ftp://example.com", kOnlyWebPages},
      {"view-source:https://example.com", kOnlyWebPages},
      {"https://exa mple.com", kTypeAnAddress},
      {"https://", kTypeAnAddress},
      {"example.com:99999", kTypeAnAddress},
      {"203.0.113.9", "https://203.0.113.9/"},
  };
  for (const auto& c : cases) {
    const auto result = normalize_address_input(c.input);
    EXPECT_EQ(result.ok() ? result->href() : result.error().message, c.expected) << c.input;
  }
}

TEST(WebAddressPolicy, SitesOfAddresses) {
  // The expected site is the public suffix plus one label: co.uk is a suffix, so a.b.example.co.uk
  // belongs to example.co.uk. A host that is itself a suffix, a single label or an IP address is
  // its own site. For a.b.c.kawasaki.jp the wildcard makes c.kawasaki.jp the suffix, which adds b;
  // the exception makes city.kawasaki.jp a site itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://www.example.com/", "example.com"},
      {"https://WWW.Example.COM../", "example.com"},
      {"https://a.b.example.co.uk/", "example.co.uk"},
      {"https://co.uk/", "co.uk"},
      {"https://com/", "com"},
      {"https://com./", "com"},
      // a private-section suffix: two customers are two sites
      {"https://alice.github.io/", "alice.github.io"},
      {"https://x.alice.github.io/", "alice.github.io"},
      {"https://github.io/", "github.io"},
      // a wildcard rule and its exception
      {"https://a.b.c.kawasaki.jp/", "b.c.kawasaki.jp"},
      {"https://www.city.kawasaki.jp/", "city.kawasaki.jp"},
      // a top-level label no rule names is its own suffix
      {"https://a.b.notarealtld/", "b.notarealtld"},
      {"http://intranet/", "intranet"},
      {"http://10.0.0.1:8080/", "10.0.0.1"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:127.0.0.1]"},
  };
  for (const auto& [text, site] : cases)
    EXPECT_EQ(site_of_host(must_parse(text)).value_or("<none>"), site) << text;
  // 50,000 labels put 100,000 bytes before the real name, and the answer must still come from the
  // last few labels alone.
  std::string many_labels;
  for (int i = 0; i < 50000; ++i) many_labels += "a.";
  EXPECT_EQ(site_of_host(must_parse("https://" + many_labels + "example.co.uk/")), "example.co.uk");
  EXPECT_EQ(site_of_host(must_parse("https://" + many_labels + "alice.github.io/")),
            "alice.github.io");
  // A label of 300 bytes is past the 63 that DNS allows, yet the site is still worked out and the
  // label is kept whole.
  const std::string long_label(300, 'b');
  EXPECT_EQ(site_of_host(must_parse("https://" + long_label + ".example.com/")), "example.com");
  EXPECT_EQ(site_of_host(must_parse("https://x." + long_label + "/")), "x." + long_label);
  EXPECT_EQ(site_of_host(must_parse("file:///tmp/x")), std::nullopt);
  EXPECT_EQ(site_of_host(url::Url{}), std::nullopt);
}

TEST(WebAddressPolicy, CompressedIpv6Text) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:DB8::ABCD", "2001:db8::abcd"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& [in, out] : cases) {
    const auto ip = ip_of_host("[" + in + "]");
    // Has to be an ASSERT, because the next line reads through the optional.
    ASSERT_TRUE(ip.has_value()) << in;
    EXPECT_EQ(ipv6_text(ip->bytes), out) << in;
  }
}

TEST(WebAddressPolicy, HostTextsThatAreNoAddress) {
  const std::vector<std::string> hosts = {"",
                                          "[",
                                          "[]",
                                          "[::1",
                                          "::1",
                                          "example.com",
                                          "1.2.3",
                                          "[1.2.3.4]",
                                          std::string(200, '1'),
                                          std::string("1.2.3.4\0", 8)};
  for (const std::string& host : hosts) EXPECT_FALSE(ip_of_host(host).has_value()) << host;
}

}  // namespace
}  // namespace qm::browser::web_address_test
