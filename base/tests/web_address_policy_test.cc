// The one address policy of the program, for web research and the browser
// alike: every row is judged as a parsed URL's host, so each textual form
// the URL parser accepts (hex, dotless, bracketed) is judged as both would
// see it.
#include "base/web_address_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::net::web_address_policy_test {
namespace {

constexpr HostVerdict ok = HostVerdict::public_host;
constexpr HostVerdict P = HostVerdict::private_address;
constexpr HostVerdict L = HostVerdict::local_name;
constexpr HostVerdict none = HostVerdict::no_host;

TEST(WebAddressPolicy, HostsJudged) {
  const std::vector<std::pair<std::string, HostVerdict>> cases = {
      // Addresses: the whole of 0/8, private blocks and their edges,
      // multicast, broadcast and benchmarking, public ones, and forms the
      // parser turns into dotted IPv4.
      {"http://0.0.0.0/", P},
      {"http://0.1.2.3/", P},
      {"http://10.0.0.1/", P},
      {"http://10.1.2.3/", P},
      {"http://11.0.0.1/", ok},
      {"http://100.63.255.255/", ok},
      {"http://100.64.0.1/", P},
      {"http://100.100.0.1/", P},
      {"http://100.127.255.255/", P},
      {"http://100.128.0.1/", ok},
      {"http://127.0.0.1/", P},
      {"http://127.255.0.9/", P},
      {"http://169.254.1.1/", P},
      {"http://169.253.1.1/", ok},
      {"http://172.15.255.255/", ok},
      {"http://172.16.0.1/", P},
      {"http://172.31.0.1/", P},
      {"http://172.32.0.1/", ok},
      {"http://192.168.0.1/", P},
      {"http://192.169.0.1/", ok},
      {"http://255.255.255.255/", P},
      {"http://240.0.0.1/", P},
      {"http://250.1.2.3/", P},
      {"http://239.255.255.255/", P},
      {"http://192.0.0.170/", P},
      {"http://192.0.0.1/", P},
      {"http://192.0.1.1/", ok},
      {"http://[::ffff:240.0.0.1]/", P},
      {"http://224.0.0.1/", P},
      {"http://239.255.255.255/", P},
      {"http://223.255.255.255/", ok},
      {"http://198.18.0.1/", P},
      {"http://198.19.255.255/", P},
      {"http://198.17.255.255/", ok},
      {"http://198.20.0.0/", ok},
      {"http://192.0.2.1/", ok},
      {"http://198.51.100.7/", ok},
      {"http://203.0.113.9/", ok},
      {"http://8.8.8.8/", ok},
      {"http://0x7f.1/", P},
      {"http://2130706433/", P},
      {"http://0300.0250.1.1/", P},
      {"http://[::]/", P},
      {"http://[::1]/", P},
      {"http://[fc00::1]/", P},
      {"http://[fdff::1]/", P},
      {"http://[fe80::1]/", P},
      {"http://[febf::1]/", P},
      {"http://[fec0::1]/", P},
      {"http://[feff::1]/", P},
      {"http://[ff02::1]/", P},
      {"http://[ff0e::1]/", P},
      {"http://[fbff::1]/", ok},
      {"http://[2001:db8::1]/", ok},
      {"http://[2606:4700::1111]/", ok},
      {"http://[::ffff:127.0.0.1]/", P},
      {"http://[::ffff:10.0.0.1]/", P},
      {"http://[::ffff:8.8.8.8]/", ok},
      {"http://[::127.0.0.1]/", P},
      {"http://[::8.8.8.8]/", ok},
      {"http://[64:ff9b::a00:5]/", P},
      {"http://[64:ff9b::7f00:1]/", P},
      {"http://[64:ff9b::808:808]/", ok},
      {"http://[64:ff9b:1::a00:5]/", P},
      {"http://[64:ff9b:1::808:808]/", ok},
      {"http://[64:ff9b:2::a00:5]/", ok},
      {"http://[2002:c0a8:101::1]/", P},
      {"http://[2002:7f00:1::]/", P},
      {"http://[2002:808:808::1]/", ok},
      // Names.
      {"http://example.com/", ok},
      {"https://WWW.Example.COM/", ok},
      {"https://example.com./", ok},
      {"http://localhost/", L},
      {"http://LOCALHOST./", L},
      {"http://intranet/", L},
      {"http://a.localhost/", L},
      {"http://printer.local/", L},
      {"http://printer.LOCAL./", L},
      {"http://x.internal/", L},
      {"http://x.Internal../", L},
      {"http://local.example.com/", ok},
      {"http://10.0.0.5/", P},
      {"http://203.0.113.9/", ok},
      {"http://[::1]/", P},
      {"http://[2001:db8::1]/", ok},
      {"file:///etc/passwd", none},
      // Web research's rows. IPv6 addresses that carry a loopback or
      // private IPv4 address inside them.
      {"http://[::127.0.0.1]/", P},
      {"http://[::10.0.0.1]/", P},
      {"http://[64:ff9b::127.0.0.1]/", P},
      {"http://[::ffff:0:127.0.0.1]/", P},
      {"http://[::ffff:0:10.1.2.3]/", P},
      {"http://[::ffff:0:8.8.8.8]/", ok},
      {"http://[2002:7f00:1::]/", P},
      {"http://[2002:a00:1::]/", P},
      // Multicast and broadcast.
      {"http://224.0.0.1/", P},
      {"http://255.255.255.255/", P},
      {"http://[ff02::1]/", P},
      // The edges of the research tool's own list.
      {"http://172.15.0.1/", ok},
      {"http://172.32.0.1/", ok},
      {"http://172.16.0.1/", P},
      {"http://172.31.255.255/", P},
      {"http://169.254.1.1/", P},
      {"http://127.0.0.2/", P},
      {"http://0.0.0.0/", P},
      {"http://[fd00::1]/", P},
      {"http://[fe80::1]/", P},
      // Loopback names, with every trailing dot, and names of one label.
      {"http://localhost../", L},
      {"http://localhost.../", L},
      {"http://LOCALHOST/", L},
      {"http://localhost.localdomain/", L},
      {"http://localhost6.localdomain6./", L},
      {"http://ip6-localhost/", L},
      {"http://ip6-loopback/", L},
      {"http://printer/", L},
      {"http://a.b.localhost/", L},
      {"http://nas.local/", L},
      {"http://router.home.arpa/", L},
      {"http://HOME.ARPA./", L},
      {"http://nas.lan/", L},
      {"http://nas.lan./", L},
      {"http://myhome.arpa/", ok},
      {"http://plan.example.com/", ok},
      {"http://lan.example.com/", ok},
      {"http://db.internal/", L},
      {"http://mylocal.example.com/", ok},
      {"http://localhost.example.com/", ok},
      // A private address that only trailing dots keep from reading as one.
      {"http://127.0.0.1../", P},
      {"http://10.0.0.1.../", P},
      {"http://8.8.8.8../", ok},
      // Addresses with no host at all.
      {"mailto:a@example.com", none},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = url::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(judge_host(*parsed), expected) << text << " host " << parsed->hostname();
  }
  EXPECT_EQ(judge_host(url::Url{}), none);
}

TEST(WebAddressPolicy, AddressLiterals) {
  EXPECT_EQ(ip_of_host("10.0.0.1"), IpAddress::v4({10, 0, 0, 1}));
  EXPECT_TRUE(ip_of_host("[::1]").has_value());
  for (const char* text : {"", "[", "[]", "[::1", "example.com", "1.2.3", "[1.2.3.4]"})
    EXPECT_FALSE(ip_of_host(text).has_value()) << text;
  EXPECT_FALSE(ip_of_host(std::string("10.0.0.1\0", 9)).has_value());
  EXPECT_FALSE(ip_of_host("[" + std::string(100, '1') + "]").has_value());
}

}  // namespace
}  // namespace qm::net::web_address_policy_test
